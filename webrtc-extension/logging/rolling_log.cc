/*
 * Turns log records into text lines on the logging thread and writes them to a rotating file on a
 * second thread. RollingSink formats a record and pushes the line onto the queue in
 * LogGuard::State; run() takes it from there and hands it to CustomRollingFileAppender, which
 * buffers it and rotates first when needed. One mutex guards the queue and its flags, while the
 * appender belongs to the writer thread once that has started. init_logging sets this up in a
 * fixed order and returns the guard whose destruction stops the writer.
 */
#include "rolling_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace zul::webrtc::logging {

namespace {

constexpr const char *kLoggingTarget = "ZUL:webrtc-logging";
// Upper bound on lines waiting for the writer; at this length RollingSink::write drops the new
// line instead of blocking the thread that logs.
constexpr std::size_t kQueueLines = 128000;
// Bytes gathered before a system call. A line of this size or more bypasses the buffer, so the
// reserved capacity is not outgrown.
constexpr std::size_t kWriteBuffer = 8192;

// Takes the error number as an argument, so callers save errno before other calls can change it.
// For ENOENT the text ends in "(os error 2)".
LogIoError rolling_os_error(int err) {
  return LogIoError{std::error_code(err, std::generic_category()),
                    fmt::format("{} (os error {})", std::strerror(err), err)};
}

// A text as a debug form shows it: in double quotes, quotes and backslashes escaped.
std::string rolling_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Year, month, day, hour, minute in UTC, joined by "-".
std::string rolling_stamp(SystemTime t) {
  // Precision stops at the minute: 13:07:05 and 13:07:50 give the same stamp, which is why
  // rotate_files has to deal with names already taken.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M", &tm);
  return buf;
}

SystemTime rolling_mtime(const struct stat &st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// lstat does not follow links, so a dangling symbolic link still counts as a taken name. Any
// failure of the call reads as a free name.
bool rolling_exists(const std::string &path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Function-local statics are built on first use, so the tag and its lock are ready even for a line
// logged during static initialization.
std::shared_mutex &rolling_tag_lock() {
  static std::shared_mutex m;
  return m;
}
std::optional<std::string> &rolling_tag() {
  static std::optional<std::string> tag;
  return tag;
}

// _Exit runs no destructors and no exit handlers, hence the explicit flush of stderr. It also
// means a half-built log with a running thread is not torn down here.
[[noreturn]] void rolling_fatal(const char *text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

namespace defaults {
LoggingConfig logging() {
  LoggingConfig c;
  c.level = zul::log::Level::Info;
  c.directory = std::string(g_get_user_state_dir()) + "/zulviewer/logs";
  return c;
}
}  // namespace defaults

double FrequencyRollingCondition::whole_intervals(Interval interval, SystemTime t) {
  // With a 1200 s interval, 3599 s after the epoch gives 2 and 3600 s gives 3, so write() sees a
  // new slot between them. A zero interval divides to infinity for times after the epoch; infinity
  // equals itself, so no slot change is seen then.
  const double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
  const double step = static_cast<double>(interval.seconds) + static_cast<double>(interval.nanos) / 1e9;
  return std::floor(secs / step);
}

// Blocks until another holder lets go. The lock belongs to this open descriptor, so closing the
// descriptor releases it, and a second call made while the first descriptor is open would wait on
// it even within one process.
int acquire_rotate_lock(const std::string &directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

CustomRollingFileAppender::CustomRollingFileAppender(std::string directory, std::string file_name,
                                                     const LoggingConfig &settings, WallClock clock)
    : directory_(std::move(directory)), file_name_(std::move(file_name)), settings_(settings),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {
  // The parameters have been moved from by now, so the path is built from the members. A separator
  // is added only where the folder does not already end in one.
  live_path_ = directory_;
  if (!live_path_.empty() && live_path_.back() != '/') live_path_.push_back('/');
  live_path_ += file_name_;
  buffer_.reserve(kWriteBuffer);
}

CustomRollingFileAppender::~CustomRollingFileAppender() { close(); }

// Works in three steps under the folder lock: delete the oldest files beyond max_files, stamp what
// still ends in ".log", then move the live file away. An unreadable folder or an unusable file
// name skips the rotation with a warning and still returns Ok, so logging goes on in the live
// file.
LogResult CustomRollingFileAppender::rotate_files() {
  // Closes the descriptor, and so unlocks the folder, on each return path. A value of -1 means no
  // lock was obtained; the rotation then runs without one.
  struct Lock {
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{acquire_rotate_lock(directory_)};

  DIR *dir = ::opendir(directory_.c_str());
  if (dir == nullptr) {
    const int err = errno;
    ZUL_LOG_WARN(kLoggingTarget, "log rotation skipped: cannot read directory {}: {}", rolling_quoted(directory_),
                 rolling_os_error(err).text);
    return wuk::Ok{};
  }
  std::string stem;
  {
    // "a.b.log" gives the stem "a.b"; a name without a dot, or with its last dot in front such as
    // ".log", is kept whole.
    const auto dot = file_name_.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? file_name_ : file_name_.substr(0, dot);
  }
  if (stem.empty() || !g_utf8_validate(stem.data(), static_cast<gssize>(stem.size()), nullptr)) {
    ::closedir(dir);
    ZUL_LOG_WARN(kLoggingTarget, "log rotation skipped: non-UTF-8 log file name {}", rolling_quoted(file_name_));
    return wuk::Ok{};
  }
  struct Entry {
    std::string path;
    SystemTime time;
  };
  std::vector<Entry> entries;
  const SystemTime now = clock_();
  std::string base = directory_;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  while (const dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
    // A plain prefix test: for "webrtc.log" it takes "webrtc.log" and "webrtc.log.<stamp>", but
    // also "webrtc-2.log". Whatever passes here counts towards max_files and can be deleted below.
    if (name.compare(0, stem.size(), stem) != 0) continue;
    const std::string path = base + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // Gone since the listing: oldest; unreadable otherwise: newest.
      entries.push_back({path, errno == ENOENT ? SystemTime{} : now});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back({path, rolling_mtime(st)});
  }
  ::closedir(dir);
  // Newest first, so pruning takes from the back. Files with equal times keep the order of the
  // folder listing.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.time > b.time; });

  // With 22 entries and max_files 20, the two oldest go. An entry leaves the list even when its
  // deletion fails, so the loop ends in any case. The live file is normally among the entries and
  // counts as one.
  while (entries.size() > settings_.max_files) {
    const std::string victim = entries.back().path;
    entries.pop_back();
    if (::unlink(victim.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      ZUL_LOG_WARN(kLoggingTarget, "failed to remove old log {}: {}", rolling_quoted(victim),
                   rolling_os_error(err).text);
    }
  }
  for (const auto &e : entries) {
    // Stamped names no longer end in ".log", so a file is not stamped a second time at the next
    // rotation. A live file ending in ".log" is itself renamed here, after its modification time.
    if (e.path.size() < 4 || e.path.compare(e.path.size() - 4, 4, ".log") != 0) continue;
    struct stat st{};
    if (::stat(e.path.c_str(), &st) != 0) continue;
    // Rename failures are ignored; an existing file of that name is replaced.
    (void)::rename(e.path.c_str(), (e.path + "." + rolling_stamp(rolling_mtime(st))).c_str());
  }
  const std::string stamp = rolling_stamp(now);
  std::string candidate = live_path_ + "." + stamp;
  if (rolling_exists(candidate)) {
    // At least one numbered name is tried even when max_files is 0. With 20 files the numbers run
    // from 0 to 19; if all are taken the rotation fails with file_exists.
    const std::uint64_t tries = std::max<std::uint64_t>(settings_.max_files, 1);
    bool found = false;
    for (std::uint64_t n = 0; n < tries; ++n) {
      candidate = fmt::format("{}.{}.{}", live_path_, n, stamp);
      if (!rolling_exists(candidate)) {
        found = true;
        break;
      }
    }
    if (!found) return wuk::err(LogIoError{std::make_error_code(std::errc::file_exists), "already exists"});
  }
  // ENOENT is no failure: there may be no live file yet, or the loop above has already renamed it.
  if (::rename(live_path_.c_str(), candidate.c_str()) != 0 && errno != ENOENT) return wuk::err(rolling_os_error(errno));
  return wuk::Ok{};
}

LogResult CustomRollingFileAppender::open_writer_if_needed() {
  if (fd_ >= 0) return wuk::Ok{};
  // O_APPEND puts each write at the current end of the file, which matters when several processes
  // have the same live file open.
  const int fd = ::open(live_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return wuk::err(rolling_os_error(errno));
  fd_ = fd;
  struct stat st{};
  // Content already in the file counts towards max_file_size, so reopening a nearly full file
  // rotates it soon.
  bytes_written_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return wuk::Ok{};
}

// Loops because write may take only part of the data. On an error the bytes already written are
// removed from the buffer and the rest stay, so a later flush repeats nothing. With an empty
// buffer the descriptor is not touched, so a call without an open writer is harmless.
LogResult CustomRollingFileAppender::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return wuk::err(rolling_os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return wuk::Ok{};
}

// Discards whatever is still buffered; callers that want those bytes in the file must flush first.
void CustomRollingFileAppender::close_writer() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

wuk::Result<std::size_t, LogIoError> CustomRollingFileAppender::write(std::span<const char> line) {
  const SystemTime now = clock_();
  bool rotate = false;
  // The size is checked before the line is added: at 9999999 of 10000000 bytes a 300-byte line
  // still goes in, and the next line rotates. The first line after start has no earlier write to
  // compare with, so it cannot start a new slot.
  if (bytes_written_ < settings_.max_file_size) {
    if (last_write_) {
      rotate = FrequencyRollingCondition::whole_intervals(settings_.rotation_interval, now) !=
               FrequencyRollingCondition::whole_intervals(settings_.rotation_interval, *last_write_);
    }
    last_write_ = now;
  } else {
    last_write_ = now;
    rotate = true;
  }
  if (rotate) {
    auto warn = [&](const LogIoError &e) {
      std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", rolling_quoted(live_path_).c_str(),
                   e.text.c_str());
    };
    bool flushed = true;
    if (fd_ >= 0) {
      if (auto f = flush(); f.is_err()) {
        // The writer stays open: the line goes to the unrotated file.
        warn(f.error());
        flushed = false;
      }
    }
    // After a failed flush the byte count stays, so a full file tries to rotate again with the
    // next line. A rotation due to time waits for the next slot, since last_write_ has already
    // moved on.
    if (flushed) {
      close_writer();
      bytes_written_ = 0;
      if (auto r = rotate_files(); r.is_err()) {
        warn(r.error());
      } else if (auto o = open_writer_if_needed(); o.is_err()) {
        warn(o.error());
      }
    }
  }
  // Also the way back after a failed rotation: the live file is opened again and its size read
  // anew. It does nothing when a writer is open.
  if (auto o = open_writer_if_needed(); o.is_err()) return wuk::err(o.error());
  if (fd_ < 0) return wuk::err(LogIoError{std::make_error_code(std::errc::io_error), "unexpected condition: writer is missing"});
  // 8000 buffered bytes plus a 300-byte line exceed 8192, so the buffer goes out first. This also
  // leaves it empty before a long line is written directly below, which keeps the lines in order.
  if (buffer_.size() + line.size() > kWriteBuffer) {
    if (auto f = flush(); f.is_err()) return wuk::err(f.error());
  }
  if (line.size() >= kWriteBuffer) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return wuk::err(rolling_os_error(errno));
      }
      done += static_cast<std::size_t>(n);
    }
  } else {
    buffer_.insert(buffer_.end(), line.begin(), line.end());
  }
  bytes_written_ += line.size();
  return line.size();
}

void CustomRollingFileAppender::close() {
  if (closed_) return;
  // Set before the work, so the destructor's call after an explicit close does nothing.
  closed_ = true;
  if (fd_ >= 0) {
    if (auto f = flush(); f.is_err())
      std::fprintf(stderr, "WARNING: CustomRollingFileAppender::drop flush failed: %s\n", f.error().text.c_str());
  }
  close_writer();
  if (auto r = rotate_files(); r.is_err())
    std::fprintf(stderr, "WARNING: CustomRollingFileAppender::drop rotate_files failed: %s\n", r.error().text.c_str());
}

// Must run on the thread that logs, because gettid() names the caller. Pid 812 and tid 815 appear
// as "[   812:815   ]", and a time 1.25 s after the epoch as "1970-01-01 00:00:01,250000".
std::string EventFormatter::format(const zul::log::Record &record, SystemTime now, bool filter_at_trace) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%F %T", &tm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string tag;
  {
    std::shared_lock l(rolling_tag_lock());
    tag = rolling_tag().value_or("no_session");
  }
  std::string line = fmt::format("{},{:06} [{:>6}:{:<6}] {:>5} [{}] ", date, micros, ::getpid(), ::gettid(),
                                 zul::log::level_name(record.level), tag);
  if (filter_at_trace) {
    line += record.target;
    line += ':';
  }
  line += record.message;
  line += '\n';
  return line;
}

// ---- the writer thread and the sink ------------------------------------------

struct LogGuard::State {
  // Guards queue, stop and finished. The appender is used without it, by the writer thread alone
  // once that runs.
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<std::string> queue;
  bool stop = false;
  bool finished = false;
  std::unique_ptr<CustomRollingFileAppender> appender;
  std::thread thread;

  void run() {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return stop || !queue.empty(); });
      while (!queue.empty()) {
        std::string line = std::move(queue.front());
        queue.pop_front();
        // The lock must be free during file work: a warning logged inside rotate_files comes back
        // through RollingSink::write, which takes this same mutex, and logging threads would
        // otherwise wait for the disk.
        l.unlock();
        // A line the file cannot take is dropped.
        (void)appender->write(std::span<const char>(line.data(), line.size()));
        l.lock();
      }
      // Flushing when the queue has run dry gets lines into the file during quiet times, while a
      // burst shares its system calls.
      l.unlock();
      (void)appender->flush();
      l.lock();
      // Lines may have been queued while the lock was released for the flush, so the thread leaves
      // only when the queue is empty too.
      if (stop && queue.empty()) break;
    }
    l.unlock();
    appender->close();
    l.lock();
    // Set after close(), so a waiter that sees it knows the last flush and rotation are over.
    finished = true;
    done_cv.notify_all();
  }
};

namespace {

class RollingSink final : public zul::log::ProcessLogger {
 public:
  RollingSink(std::shared_ptr<LogGuard::State> state, std::optional<zul::log::Level> level, bool console, WallClock clock)
      : state_(std::move(state)), level_(level ? static_cast<int>(*level) : 0), console_(console),
        clock_(std::move(clock)) {}

  bool enabled(zul::log::Level level, std::string_view) const noexcept override {
    // A record passes when its numeric level is not above the stored one; a missing level is
    // stored as 0.
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  // Being noexcept, it must swallow what formatting or allocation throws, or logging could end the
  // process. The console gets its copy before the queue is checked, so it also shows lines the
  // full or stopped queue refuses.
  void write(const zul::log::Record &record) noexcept override {
    if (!enabled(record.level, record.target)) return;
    try {
      const SystemTime now = clock_ ? clock_() : std::chrono::system_clock::now();
      std::string line =
          EventFormatter::format(record, now, level_.load(std::memory_order_relaxed) == static_cast<int>(zul::log::Level::Trace));
      if (console_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::lock_guard l(state_->m);
      if (state_->stop || state_->queue.size() >= kQueueLines) return;
      state_->queue.push_back(std::move(line));
      state_->cv.notify_one();
    } catch (...) {
    }
  }
  void flush() noexcept override {
    if (console_) std::fflush(stdout);
  }

 private:
  std::shared_ptr<LogGuard::State> state_;
  std::atomic<int> level_;
  bool console_;
  WallClock clock_;
};

std::atomic<bool> g_rolling_reload_set{false};
std::terminate_handler g_rolling_previous_terminate = nullptr;

void rolling_terminate() {
  char name[64] = "<unnamed>";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    std::snprintf(name, sizeof name, "<unnamed>");
  std::string message = "terminate called";
  // Null when terminate was called without an active exception, for instance for a joinable
  // std::thread being destroyed; the default message then stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception &ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  ZUL_LOG_ERROR("panic", "thread '{}' panicked at '{}': {}:{}", name, message, "<unknown>", 0);
  // Give the writer a moment to put the line into the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The earlier handler normally does not return; abort covers the case where there is none or it
  // does.
  if (g_rolling_previous_terminate) g_rolling_previous_terminate();
  std::abort();
}

}  // namespace

LogGuard::LogGuard(LogGuard &&o) noexcept : state_(std::move(o.state_)) {}
LogGuard &LogGuard::operator=(LogGuard &&o) noexcept {
  if (this != &o) {
    // The old state moves into a local guard, whose destructor stops the old writer at the end of
    // this block. The assignment can therefore take up to a second.
    LogGuard dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (!state_) return;
  std::unique_lock l(state_->m);
  state_->stop = true;
  state_->cv.notify_all();
  // Bounds the wait, so a stalled disk cannot hold up the exit for longer. A writer that is not
  // done is detached and goes on; its State stays alive through the sink's shared pointer.
  const bool done = state_->done_cv.wait_for(l, std::chrono::seconds(1), [&] { return state_->finished; });
  l.unlock();
  if (done)
    state_->thread.join();
  else
    state_->thread.detach();
}

LogGuard init_logging(const LoggingConfig &config, bool console, std::string_view file_name, WallClock clock) {
  if (g_mkdir_with_parents(config.directory.c_str(), 0777) != 0)
    rolling_fatal("Logging initialization failed at directory creation");
  auto state = std::make_shared<LogGuard::State>();
  state->appender = std::make_unique<CustomRollingFileAppender>(config.directory, std::string(file_name), config, clock);
  // Runs before the thread exists, so the appender needs no lock here.
  if (state->appender->rotate_files().is_err() || state->appender->open_writer_if_needed().is_err())
    rolling_fatal("Logging initialization failed at rolling file init");
  if (g_rolling_reload_set.exchange(true)) rolling_fatal("Logging initialization failed");
  // The raw pointer is enough because the sink below shares ownership of the State and is not
  // deleted.
  state->thread = std::thread([s = state.get()] {
    pthread_setname_np(pthread_self(), "zul-log-writer");
    s->run();
  });
  // The sink lives as long as the process: the log front-end keeps it.
  auto *sink = new RollingSink(state, config.level, console, clock);
  if (!zul::log::plug_process_logger(sink, config.level.value_or(zul::log::Level::Error)))
    rolling_fatal("Logging initialization failed");
  g_rolling_previous_terminate = std::set_terminate(rolling_terminate);
  return LogGuard(std::move(state));
}

void change_log_tag(std::optional<std::string> tag) {
  // Logged before the lock is taken: EventFormatter::format takes the shared side on this thread,
  // and doing so while holding the unique side would deadlock. The line therefore still carries
  // the old tag.
  ZUL_LOG_INFO(kLoggingTarget, "Changing log tag to {}", tag ? fmt::format("Some({})", rolling_quoted(*tag)) : "None");
  std::unique_lock l(rolling_tag_lock());
  rolling_tag() = std::move(tag);
}

// Returns a copy made under the lock; a reference would let the caller read the tag while another
// thread replaces it.
std::optional<std::string> current_log_tag() {
  std::shared_lock l(rolling_tag_lock());
  return rolling_tag();
}

}  // namespace zul::webrtc::logging

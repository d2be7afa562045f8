#include "ivo/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include "ivo/label.h"
#include "zul/core/enum_text.hpp"

namespace ivo::log {

namespace {

std::atomic<int> g_log_level{-1};

thread_local std::string t_queue_label;

// The daemon's records carry their own level in the module path: the
// journal and the file get it back from there, not from the front-end's
// coarser level.
constexpr auto kLogModules = zul::enum_texts<int>({
    {kEmergency, "ivousbd:0"},
    {kAlert, "ivousbd:1"},
    {kCritical, "ivousbd:2"},
    {kError, "ivousbd:3"},
    {kWarning, "ivousbd:4"},
    {kNotice, "ivousbd:5"},
    {kInfo, "ivousbd:6"},
    {kDebug, "ivousbd:7"},
});

zul::log::Level log_front_level(int level) {
  if (level <= kError) return zul::log::Level::Error;
  if (level == kWarning) return zul::log::Level::Warn;
  if (level <= kInfo) return zul::log::Level::Info;
  return zul::log::Level::Debug;
}

int log_syslog_level(const zul::log::Record &r) {
  if (auto level = kLogModules.parse(r.module_path)) return *level;
  switch (r.level) {
    case zul::log::Level::Error: return kError;
    case zul::log::Level::Warn: return kWarning;
    case zul::log::Level::Info: return kInfo;
    default: return kDebug;
  }
}

// The labels of the levels that mark their lines; the others have none.
constexpr auto kLevelLabels = zul::enum_texts<int>({
    {kEmergency, "EMR"}, {kAlert, "ALR"}, {kCritical, "CRT"}, {kError, "ERR"}, {kWarning, "WAR"},
});


// The sink: one line per record, under one mutex.
class DaemonSink final : public zul::log::ProcessLogger {
 public:
  explicit DaemonSink(Setup s) : setup_(std::move(s)) {
    if (setup_.mode == Mode::File) {
      struct group *g = getgrnam("adm");
      adm_gid_ = g ? g->gr_gid : static_cast<gid_t>(-1);
      rotateIfFull(setup_.path);
      int fd = ::open(setup_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
      if (fd < 0) {
        journal_ = true;
        terminal_ = ::isatty(STDERR_FILENO) == 1;
        // Without its socket the journal drops lines without an error.
        journal_socket_ = ::access("/run/systemd/journal/socket", W_OK) == 0;
      } else {
        own_file(fd);
        ::close(fd);
        // Started by hand from a terminal (as root, so the file opened):
        // the lines that end a start are said there too, else a refused
        // start (a second instance, an unsafe socket directory) ends with an
        // exit status and not a word of why. Under systemd standard error
        // is the journal, not a terminal.
        terminal_ = ::isatty(STDERR_FILENO) == 1;
      }
    }
  }

  bool enabled(zul::log::Level, std::string_view) const noexcept override { return true; }

  void write(const zul::log::Record &r) noexcept override {
    try {
      int level = log_syslog_level(r);
      if (level > getLogLevel()) return;
      std::string text(r.message.substr(0, kMaxFormatted));
      if (text.empty()) return;
      std::string escaped = escapeText(text);
      std::string tag = r.target.empty() ? queueTag(currentQueueLabel()) : bracketTag(r.target);
      struct timeval tv {};
      gettimeofday(&tv, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      bool console = setup_.mode == Mode::Console;
      if (journal_) {
        // Run by hand (not root: the log file cannot be opened) the lines
        // must reach the person too: on the terminal it was started from,
        // and wherever no journal takes them (no systemd), else a refused
        // start ends with an exit status and not a word of why.
        if (journal_socket_) sd_journal_print(level, "%s", escaped.c_str());
        if (journal_socket_ && !terminal_) return;
        std::string line = formatLine(true, tv.tv_sec, tv.tv_usec, tag, level, escaped);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
      }
      if (terminal_ && level <= kCritical) {
        std::string said = formatLine(true, tv.tv_sec, tv.tv_usec, tag, level, escaped);
        std::fwrite(said.data(), 1, said.size(), stderr);
        std::fflush(stderr);
      }
      std::string line = formatLine(console, tv.tv_sec, tv.tv_usec, tag, level, escaped);
      FILE *out = stream();
      if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
        if (out == file_) {
          std::fclose(file_);
          file_ = nullptr;
        }
      }
    } catch (...) {
    }
  }

  void flush() noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fflush(file_);
    std::fflush(stdout);
  }

 private:
  void own_file(int fd) {
    if (fchown(fd, 0, adm_gid_) != 0) { /* not root (the simulator): keep the owner */ }
    fchmod(fd, 0640);
  }

  // The stream to write to: the log file (reopened when it was rotated or
  // removed from outside), standard output, or standard error.
  FILE *stream() {
    if (setup_.mode != Mode::File) return stdout;
    if (file_) {
      struct stat a {}, b {};
      if (fstat(fileno(file_), &a) != 0 || stat(setup_.path.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
          a.st_ino != b.st_ino) {
        std::fclose(file_);
        file_ = nullptr;
      }
    }
    if (!file_) {
      int fd = ::open(setup_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
      if (fd >= 0) {
        own_file(fd);
        file_ = fdopen(fd, "a");
        if (!file_) ::close(fd);
      }
      if (file_) setvbuf(file_, nullptr, _IOLBF, 0);
    }
    return file_ ? file_ : stderr;
  }

  Setup setup_;
  gid_t adm_gid_ = static_cast<gid_t>(-1);
  bool journal_ = false;
  bool terminal_ = false;
  bool journal_socket_ = false;
  FILE *file_ = nullptr;
  std::mutex mutex_;
};

}  // namespace

int levelFromSetting(int value) { return value >= 0 && value <= 6 ? value : 7; }

bool setup(const Setup &s) {
  static std::once_flag once;
  bool done = false;
  std::call_once(once, [&] {
    static DaemonSink *sink = new DaemonSink(s);
    g_log_level.store(s.level >= 0 && s.level <= 6 ? s.level : 7);
    zul::log::plug_process_logger(sink, zul::log::Level::Trace);
    done = true;
  });
  return done;
}

int setLogLevel(int level) {
  if (level > 7) {
    message(kError, "Can't change log level to: {}", level);
    return -1;
  }
  return g_log_level.exchange(level);
}

int getLogLevel() { return g_log_level.load(std::memory_order_relaxed); }

std::string_view levelLabel(int level) { return kLevelLabels.text(level, {}); }

std::string escapeText(std::string_view text) {
  constexpr std::size_t kMax = 4095;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    char piece[5];
    std::size_t n = 0;
    if (c == '\t' || c == '\r' || c == '\n') {
      piece[0] = '\\';
      piece[1] = c == '\t' ? 't' : c == '\r' ? 'r' : 'n';
      n = 2;
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = hex[c >> 4];
      piece[3] = hex[c & 0xF];
      n = 4;
    } else {
      piece[0] = static_cast<char>(c);
      n = 1;
    }
    if (out.size() + n > kMax) break;
    out.append(piece, n);
  }
  return out;
}

std::string bracketTag(std::string_view tag) {
  if (tag.empty()) return {};
  std::string t = "[" + std::string(tag) + "]";
  if (t.size() > 18) t.resize(18);
  return t;
}

std::string queueTag(std::string_view label) {
  constexpr std::string_view prefix = IVOUSBD_QUEUE_PREFIX;
  if (label.empty()) return {};
  if (label.size() > prefix.size() + 1 && label.starts_with(prefix)) label.remove_prefix(prefix.size());
  if (label == "main-thread") label = "main";
  return bracketTag(label);
}

std::string formatLine(bool console, std::int64_t seconds, long micros, std::string_view tag, int level,
                       std::string_view text) {
  std::string_view label = levelLabel(level);
  if (console) {
    if (!label.empty()) return fmt::format("{:<18}[{:>3}] {}\n", tag, label, text);
    return fmt::format("{:<18} {}\n", tag, text);
  }
  std::string when = "-";
  if (seconds > 0) {
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    when = buf;
  }
  return fmt::format("{},{:06} {:>18} {:>3} {}\n", when, micros, tag, label, text);
}

bool rotateIfFull(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size < kRotateSize) return false;
  std::remove(fmt::format("{}.9", path).c_str());
  for (int i = 8; i >= 0; --i) std::rename(fmt::format("{}.{}", path, i).c_str(), fmt::format("{}.{}", path, i + 1).c_str());
  std::rename(path.c_str(), fmt::format("{}.0", path).c_str());
  return true;
}

void setCurrentQueueLabel(std::string label) { t_queue_label = std::move(label); }
const std::string &currentQueueLabel() { return t_queue_label; }

void emit(int level, std::string_view tag, std::string text) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  if (text.size() > kMaxFormatted) text.resize(kMaxFormatted);
  ZUL_LOG_AT(log_front_level(level), tag, kLogModules.c_str(level), "{}", text);
}

}  // namespace ivo::log

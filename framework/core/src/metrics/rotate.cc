/*
 * Appends metric reports to a file and moves that file aside when it is due, keeping a limited
 * number of older ones. ZulMetricsRotate::write() decides before each line whether to rotate; if
 * so it closes the descriptor, calls rotate() and reopens the path, so rotation always works on a
 * closed file. With timestamp suffixes, files moved aside in one minute T form a group: P.T and
 * the companions P.1.T to P.10.T, pruned together. Rotation trouble is logged and writing goes on.
 * rotate_files_once() is a separate one-shot path that merges into an existing target instead of
 * making companions.
 */
#include "metrics/rotate.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "metrics/log.h"
#include "util/create_dir.h"
#include "util/rotation.h"
#include "util/utc_time.h"

namespace zul::metrics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRotateModule = "plov_zulmetrics::metrics_rotator";
constexpr int kMaxCompanions = 10;


// An empty clock means the system time; a supplied one lets the caller control the minute used in
// file names.
std::time_t now_of(const WallClock &clock) { return clock ? clock() : std::time(nullptr); }

bool is_regular(const fs::path &p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the link itself, so a dangling symbolic link still counts as an occupied name.
bool path_exists(const fs::path &p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Replaces an existing target and drops errors, so callers that must not overwrite check the
// target beforehand.
void rename_quiet(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  fs::rename(from, to, ec);
}

void remove_quiet(const fs::path &p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path companion(const fs::path &path, int k, const std::string &minute) {
  return add_extension(add_extension(path, std::to_string(k)), minute);
}

std::string errno_text(int err) { return std::string(g_strerror(err)); }

// Gives 0 when fstat() fails, which write() treats like an empty file.
std::uint64_t size_of_fd(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void create_parents(const fs::path &path) {
  // Errors show when the file is opened.
  if (path.has_parent_path()) create_dir_all_with_permissions(path.parent_path().native(), std::nullopt);
}

// Moves P to P.k.T for a further rotation within the minute T.
std::optional<std::string> shift_companions(const fs::path &path, const std::string &minute) {
  // Checked before anything moves: when the last slot is taken, all files stay where they are and
  // the live file keeps growing under its own name.
  if (path_exists(companion(path, kMaxCompanions, minute))) {
    return fmt::format("Reached maximum file rotations limit ({})", kMaxCompanions);
  }
  // Goes from the highest number down so that each target has already been vacated. With
  // companions 1 and 2 present, 2 becomes 3, then 1 becomes 2, and the live file takes 1, so a
  // lower number is newer.
  for (int k = kMaxCompanions; k >= 2; --k) {
    fs::path from = companion(path, k - 1, minute);
    if (path_exists(from)) rename_quiet(from, companion(path, k, minute));
  }
  rename_quiet(path, companion(path, 1, minute));
  return std::nullopt;
}

// Moves the live file into the group of the current minute, then prunes old groups. An error
// return comes before pruning, so in that case nothing is deleted.
std::optional<std::string> rotate_with_timestamp_suffix(const fs::path &path, std::uint64_t max_files,
                                                        const WallClock &clock) {
  if (!path.has_filename()) return fmt::format("Unable to get filename from '{}'", path.string());
  std::string prefix = path.filename().string() + ".";
  if (!path.has_parent_path() && !path.is_absolute()) {
    // A bare file name lives in the current directory.
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path() && path.parent_path().empty()) {
    return fmt::format("Unable to determine parent path of '{}'", path.string());
  }
  // Kept sorted: the last entry is taken as the newest group and the first as the oldest.
  std::set<std::string> minutes;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec.message();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto &entry = *it;
    if (!is_regular(entry.path())) continue;
    std::string name = entry.path().filename().string();
    // Requires at least one character after "name.", which also leaves out the live file itself.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    if (parse_minute_stamp(rest)) minutes.insert(rest);
  }
  std::string now = format_minute_stamp(now_of(clock));
  // A second rotation within the same minute: P.T already exists, so the live file becomes
  // companion 1 and the block below normally finds no live file left.
  if (!minutes.empty() && *minutes.rbegin() == now) {
    if (auto err = shift_companions(path, now)) return err;
  }
  fs::path target = add_extension(path, now);
  if (path_exists(path)) {
    if (path_exists(target)) {
      // The clock went back to a minute that already has a group: keep that
      // group's file and move P in as its newest companion instead.
      if (auto err = shift_companions(path, now)) return err;
    } else {
      rename_quiet(path, target);
    }
  }
  // The group that has just received the live file is never pruned, so a
  // rotation within one minute cannot delete the report it has just moved
  // aside: at most max_files groups remain, this one included.
  minutes.erase(now);
  // The loop leaves room for the current group, which was taken out of the set. With max_files 3
  // and three older groups, the oldest is removed (3 >= 3), two stay, and the current one makes
  // three. A limit of 0 acts like 1.
  while (!minutes.empty() && minutes.size() >= max_files) {
    std::string oldest = *minutes.begin();
    remove_quiet(add_extension(path, oldest));
    // Tries every possible companion number, as gaps are allowed and removing a missing file does
    // nothing.
    for (int k = 1; k <= kMaxCompanions; ++k) remove_quiet(companion(path, k, oldest));
    minutes.erase(minutes.begin());
  }
  return std::nullopt;
}

}  // namespace

fs::path add_extension(const fs::path &path, std::string_view suffix) {
  return zul::add_extension(path.native(), suffix);
}

// A missing path, or one that is not a regular file, counts as success with nothing to do, so
// callers need not check first. Only the timestamp scheme can return an error text.
std::optional<std::string> rotate(const fs::path &path, RotationSuffix suffix, std::uint64_t max_files,
                                  const WallClock &clock) {
  if (!is_regular(path)) return std::nullopt;
  if (suffix == RotationSuffix::Timestamp) return rotate_with_timestamp_suffix(path, max_files, clock);
  rotate_counter_suffix(path.native(), max_files);
  return std::nullopt;
}

ZulMetricsRotate::ZulMetricsRotate(fs::path path, RotationSuffix suffix, std::uint64_t max_reports,
                                   std::uint64_t max_files, std::optional<std::uint64_t> max_file_size,
                                   bool rotate_at_startup, WallClock clock)
    : max_file_size_(max_file_size),
      path_(std::move(path)),
      max_reports_(max_reports),
      max_files_(max_files),
      suffix_(suffix),
      clock_(std::move(clock)) {
  // Stays 0 when there is no size limit or the file cannot be examined, so a missing file does not
  // trigger a rotation at startup.
  std::uint64_t existing = 0;
  if (max_file_size_) {
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    if (!ec) existing = size;
  }
  if (rotate_at_startup || (max_file_size_ && existing > *max_file_size_)) {
    if (auto err = rotate(path_, suffix_, max_files_, clock_)) {
      ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kRotateModule, "Error rotating '{}' at startup: {}", path_.string(),
                 *err);
    }
  }
  std::string error;
  // Failure here is only logged; write() tries to open the file again whenever fd_ is negative.
  if (!open_file(error))
    ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kRotateModule, "Error opening '{}': {}", path_.string(), error);
  reports_written_ = 0;
}

ZulMetricsRotate::~ZulMetricsRotate() { close_file(); }

bool ZulMetricsRotate::open_file(std::string &error) {
  create_parents(path_);
  // O_APPEND keeps what an earlier run left in the file, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno_text(errno);
    file_size_ = 0;
    return false;
  }
  fd_ = fd;
  // Starts from the real size, so content from before this open counts towards the limit.
  file_size_ = size_of_fd(fd);
  return true;
}

void ZulMetricsRotate::close_file() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second close harmless and tells write() to reopen.
  fd_ = -1;
}

bool ZulMetricsRotate::write(std::string_view piece, std::string &error) {
  const std::uint64_t len = piece.size();
  bool oversized = max_file_size_ && len >= *max_file_size_;
  if (oversized) {
    // A line that can never fit is still kept whole, alone in its own file,
    // rather than dropped.
    ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kRotateModule,
               "Metrics report ({} bytes) is larger than the max-file-size limit ({})", len, *max_file_size_);
  }
  // The size test is made before writing. With a limit of 1000 and 900 bytes in the file, a
  // 100-byte line still fits, while a 150-byte line rotates first. An empty file is not rotated
  // for size, since that would only leave an empty file behind.
  bool due = (max_reports_ != 0 && reports_written_ >= max_reports_) ||
             (max_file_size_ && file_size_ > 0 && file_size_ + len > *max_file_size_);
  if (due) {
    // The descriptor follows the file through a rename, so keeping it open would send new lines
    // into the file just moved aside.
    close_file();
    file_size_ = 0;
    reports_written_ = 0;
    // After an error the live file is still in place, and the open below carries on appending to
    // it and reads its size again.
    if (auto err = rotate(path_, suffix_, max_files_, clock_)) {
      ZUL_LOG_AT(::zul::log::Level::Warn, kMetricsTarget, kRotateModule, "Error rotating '{}': {}", path_.string(), *err);
    }
  }
  if (fd_ < 0 && !open_file(error)) return false;
  std::size_t done = 0;
  if (const int err = write_all(fd_, piece, done)) {
    error = errno_text(err);
    // Counts the bytes that did reach the file before the failure, so the size stays right for the
    // next check.
    file_size_ += done;
    return false;
  }
  file_size_ += len;
  return true;
}

// zul_metrics_rotate_files ------------------------------------------------------

namespace {

// Copies up to the first NUL byte or the end of the file. The flag tells a failed read from an
// empty file.
std::string read_until_nul(const fs::path &p, bool &ok) {
  gchar *contents = nullptr;
  gsize length = 0;
  ok = g_file_get_contents(p.c_str(), &contents, &length, nullptr);
  if (!ok) return {};
  std::string out(contents, strnlen(contents, length));
  g_free(contents);
  return out;
}

}  // namespace

// Moves logdir/fname aside once, without keeping state between calls. max_size applies only when
// merging under the timestamp scheme, and max_rotations only under the counter scheme.
void rotate_files_once(const fs::path &fname, const fs::path &logdir, RotationSuffix suffix,
                       int max_rotations, unsigned max_size, const WallClock &clock) {
  fs::path path = logdir / fname;
  if (!path_exists(path)) return;
  if (suffix == RotationSuffix::Timestamp) {
    fs::path target = add_extension(path, format_minute_stamp(now_of(clock)));
    // link() moves without replacing an existing target.
    if (::link(path.c_str(), target.c_str()) == 0) {
      remove_quiet(path);
      return;
    }
    if (errno != EEXIST) {
      // Could not move it aside (e.g. no hard links here): try a rename that
      // cannot replace, else leave the live file as it is.
      if (!path_exists(target)) rename_quiet(path, target);
      return;
    }
    bool ok_target = false, ok_live = false;
    // The target was filled earlier in the same minute, so its text goes first and the live text
    // after it.
    std::string merged = read_until_nul(target, ok_target);
    std::string live = read_until_nul(path, ok_live);
    if (!ok_target || !ok_live) return;  // keep both files untouched
    merged += live;
    // max_size is in units of 1,000,000 bytes and 0 means no limit. The product is 64-bit, so 5000
    // gives 5,000,000,000 without wrapping.
    std::uint64_t limit = static_cast<std::uint64_t>(max_size) * 1000000ULL;
    if (limit != 0 && merged.size() > limit) {
      // Drops the oldest text up to a line end, so the result starts with a whole line and fits
      // the limit. For 2,000,100 bytes and a limit of 2,000,000 the search starts at offset 99; a
      // newline right there keeps exactly the last 2,000,000 bytes.
      std::size_t from = merged.size() - limit - 1;
      std::size_t nl = merged.find('\n', from);
      merged = nl == std::string::npos ? std::string() : merged.substr(nl + 1);
    }
    if (!merged.empty()) {
      if (!g_file_set_contents(target.c_str(), merged.data(), static_cast<gssize>(merged.size()), nullptr)) {
        return;  // the live file keeps its content
      }
    }
    // Comes after the target has been written, so a failed write cannot lose the live text.
    remove_quiet(path);
    return;
  }
  // A negative count is taken as 0; cast directly, -1 would become a huge unsigned number.
  rotate_counter_suffix(path.native(), max_rotations < 0 ? 0 : static_cast<std::uint64_t>(max_rotations));
}

}  // namespace zul::metrics

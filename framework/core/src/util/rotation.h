// File-level pieces shared by the rotating writers (the log file and the
// metrics report files): rotated-file names, the counter scheme, and writing
// a buffer whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zul {

// The counter scheme renames once per kept file; beyond this many the oldest
// numbers are simply not moved any more, so a huge configured count cannot
// stall a rotation.
inline constexpr std::uint64_t kMaxCounterRotations = 1024;

// "viewer.log" + "3" -> "viewer.log.3"; "viewer" + "3" -> "viewer.3".
std::string add_extension(std::string_view path, std::string_view suffix);

// Counter scheme: path.(n-1) becomes path.n for n = max .. 1, path.0 being the
// live file, so ".1" is the newest and the one numbered max is overwritten.
// With max 0 the live file is deleted. Rename and delete errors are ignored:
// a live file that could not be moved keeps its content and is appended to.
void rotate_counter_suffix(const std::string &path, std::uint64_t max);

// Writes all of `bytes`, retrying after signals. Returns 0, or the errno of
// the failed write with `written` telling how much went out before it.
int write_all(int fd, std::string_view bytes, std::size_t &written) noexcept;

}  // namespace zul

// Plain checks of the shape of a log line (cheaper to compile than <regex>).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zul::test {

// The file lines' time stamp, "2025-03-04 05:06:07,000123": each '9' stands
// for one ASCII digit, any other character for itself.
inline constexpr std::string_view kLogStampShape = "9999-99-99 99:99:99,999999";

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether text starts with the shape (see kLogStampShape).
inline bool starts_with_shape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '9' ? !is_ascii_digit(text[i]) : text[i] != shape[i]) return false;
  return true;
}

// How many digits text has from `at` on.
inline std::size_t digits_from(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && is_ascii_digit(text[at + n])) ++n;
  return n;
}

// The length of a file line's prefix: the time stamp, then
// " [<spaces><pid>:<tid><spaces>] "; none when the line does not start so.
inline std::optional<std::size_t> log_line_prefix_length(std::string_view line) {
  if (!starts_with_shape(line, kLogStampShape)) return std::nullopt;
  std::size_t i = kLogStampShape.size();
  if (line.substr(i, 2) != " [") return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t pid = digits_from(line, i);
  if (pid == 0 || i + pid >= line.size() || line[i + pid] != ':') return std::nullopt;
  i += pid + 1;
  const std::size_t tid = digits_from(line, i);
  if (tid == 0) return std::nullopt;
  i += tid;
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "] ") return std::nullopt;
  return i + 2;
}

}  // namespace zul::test

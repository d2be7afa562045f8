#include "util/utc_time.h"

#include <fmt/format.h>

namespace zul {

namespace {

// One to `max_digits` ASCII digits.
bool read_number(std::string_view &s, std::size_t max_digits, int &out) noexcept {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

bool read_dash(std::string_view &s) noexcept {
  if (s.empty() || s.front() != '-') return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

UtcTime utc_time(std::int64_t unix_micros) noexcept {
  std::int64_t seconds = unix_micros / 1000000;
  std::int64_t rest = unix_micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  UtcTime out;
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::gmtime_r(&t, &out.tm);
  out.micros_of_second = rest;
  return out;
}

std::string format_utc_micros(std::int64_t unix_micros) {
  const UtcTime u = utc_time(unix_micros);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:06}", u.tm.tm_year + 1900, u.tm.tm_mon + 1,
                     u.tm.tm_mday, u.tm.tm_hour, u.tm.tm_min, u.tm.tm_sec, u.micros_of_second);
}

std::string format_utc(std::int64_t unix_seconds, const char *format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string format_minute_stamp(std::int64_t unix_seconds) { return format_utc(unix_seconds, "%Y-%m-%d-%H-%M"); }

std::optional<std::int64_t> parse_minute_stamp(std::string_view text) noexcept {
  int year, month, day, hour, minute;
  std::string_view s = text;
  if (!read_number(s, 4, year) || !read_dash(s) || !read_number(s, 2, month) || !read_dash(s) ||
      !read_number(s, 2, day) || !read_dash(s) || !read_number(s, 2, hour) || !read_dash(s) ||
      !read_number(s, 2, minute) || !s.empty())
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  const std::time_t t = ::timegm(&tm);
  // timegm normalises out-of-range fields; a real date-time survives unchanged.
  if (tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day || tm.tm_hour != hour ||
      tm.tm_min != minute)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace zul

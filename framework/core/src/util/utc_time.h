// UTC date-time texts of the framework's files: log lines, report records and
// the minute stamps of rotated files. One place, so that they cannot drift.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zul {

// Broken-down UTC time of a time in microseconds since the epoch; times
// before the epoch round down to the earlier second.
struct UtcTime {
  std::tm tm{};
  std::int64_t micros_of_second = 0;
};
UtcTime utc_time(std::int64_t unix_micros) noexcept;

// "2025-03-04 10:15:00,123456".
std::string format_utc_micros(std::int64_t unix_micros);

// `unix_seconds` formatted with strftime's `format` in UTC.
std::string format_utc(std::int64_t unix_seconds, const char *format);

// "%Y-%m-%d-%H-%M": the minute stamp of timestamp-suffixed rotated files.
std::string format_minute_stamp(std::int64_t unix_seconds);
// The time of a minute stamp: "%Y-%m-%d-%H-%M" read the way strptime reads it
// (up to four digits of year, up to two of each other field, nothing else
// around them) and a real date-time; none for anything else.
std::optional<std::int64_t> parse_minute_stamp(std::string_view text) noexcept;

}  // namespace zul

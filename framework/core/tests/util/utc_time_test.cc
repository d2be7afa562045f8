#include <gtest/gtest.h>

#include "util/utc_time.h"

namespace {

TEST(UtcTime, TextsOfMicroseconds) {
  const struct {
    std::int64_t micros;
    const char *text;
  } cases[] = {
      {0, "1970-01-01 00:00:00,000000"},
      {1741083300123456, "2025-03-04 10:15:00,123456"},
      {-1, "1969-12-31 23:59:59,999999"},  // before the epoch: the earlier second
      {-1000000, "1969-12-31 23:59:59,000000"},
  };
  for (const auto &c : cases) EXPECT_EQ(zul::format_utc_micros(c.micros), c.text) << c.micros;
  EXPECT_EQ(zul::format_minute_stamp(1741083359), "2025-03-04-10-15");
}

TEST(UtcTime, MinuteStamps) {
  const struct {
    const char *text;
    std::optional<std::int64_t> when;
  } cases[] = {
      {"2025-03-04-10-15", 1741083300},
      {"2025-3-4-10-15", 1741083300},  // read as strptime reads it
      {"2024-02-29-00-00", 1709164800},
      {"2025-02-29-00-00", std::nullopt},
      {"2025-03-04-10-60", std::nullopt},
      {"2025-03-04-10-15 ", std::nullopt},
      {" 2025-03-04-10-15", std::nullopt},
      {"20250-03-04-10-15", std::nullopt},
      {"2025-03-04-10-155", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(zul::parse_minute_stamp(c.text), c.when) << c.text;
}

}  // namespace

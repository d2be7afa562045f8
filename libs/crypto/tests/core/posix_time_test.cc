// Calendar conversion: the range bounds, leap days, field validation, the
// adjustment and difference helpers, and a sweep checked against Python's
// datetime.
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/err.h>
#include <quzlc/posix_time.h>

#include "oracle.h"

namespace {

// Exercises conversion between 64-bit second counts and broken-down UTC times in both directions.
// make_tm takes ordinary year and month numbers and shifts them to the struct's conventions, and
// fields turns a result back into text, so expectations read as dates. Hand-picked cases fix the
// limits and what a failed call leaves behind. The last test sends a list of times to a Python
// program and compares its answers line by line with the library's text and round trip.
struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  // The struct counts years from 1900 and months from 0. Values are not checked, so month 13
  // becomes 12 and reaches the library as an invalid field.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

// Adds the year and month offsets back. Invalid values are printed as they are, which lets
// rejected cases be labelled with it too.
std::string fields(const struct tm &tm) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(PosixTimeTest, RangeBounds) {
  struct tm tm;
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(0, &tm));
  EXPECT_EQ(fields(tm), "1970-01-01 00:00:00");
  int64_t t = -1;
  ASSERT_TRUE(ZIDUVUD_tm_to_posix(&tm, &t));
  EXPECT_EQ(t, 0);

  // Year 0 begins 719528 days of 86400 seconds before 1970; one second earlier falls outside the
  // range.
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(-62167219200, &tm));
  EXPECT_EQ(fields(tm), "0000-01-01 00:00:00");
  ASSERT_TRUE(ZIDUVUD_tm_to_posix(&tm, &t));
  EXPECT_EQ(t, -62167219200);
  EXPECT_FALSE(ZIDUVUD_posix_to_tm(-62167219201, &tm));

  // One second more would need a five-digit year.
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(253402300799, &tm));
  EXPECT_EQ(fields(tm), "9999-12-31 23:59:59");
  EXPECT_FALSE(ZIDUVUD_posix_to_tm(253402300800, &tm));
  EXPECT_FALSE(ZIDUVUD_posix_to_tm(INT64_MIN, &tm));
  EXPECT_FALSE(ZIDUVUD_posix_to_tm(INT64_MAX, &tm));

  // Negative times must round towards the past: -1 is second 86399 of the day before, not a
  // negative second of 1 January.
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(-1, &tm));
  EXPECT_EQ(fields(tm), "1969-12-31 23:59:59");
  // Year 0 is a leap year.
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(-62167219200 + 59 * 86400, &tm));
  EXPECT_EQ(fields(tm), "0000-02-29 00:00:00");
}

TEST(PosixTimeTest, OutputFieldsBeyondTheSixAreZero) {
  struct tm tm;
  // Filling the struct with nonzero bytes first exposes any field the conversion leaves unwritten.
  memset(&tm, 0x7f, sizeof(tm));
  ASSERT_TRUE(ZIDUVUD_posix_to_tm(1700000000, &tm));
  // The weekday and day of the year are cleared, not computed: this time is a Tuesday in November,
  // yet both read 0. Callers cannot take them from the result.
  EXPECT_EQ(tm.tm_wday, 0);
  EXPECT_EQ(tm.tm_yday, 0);
  EXPECT_EQ(tm.tm_isdst, 0);
  EXPECT_EQ(tm.tm_gmtoff, 0);
  EXPECT_EQ(tm.tm_zone, nullptr);
}

TEST(PosixTimeTest, NullOutputPushesError) {
  ERR_clear_error();
  EXPECT_FALSE(ZIDUVUD_posix_to_tm(0, nullptr));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(12, 67));
}

TEST(PosixTimeTest, FieldValidation) {
  // 1900 and 2000 cover both sides of the century rule. Out-of-range fields, including second 60,
  // are refused instead of being carried over as the C library's timegm does.
  const struct {
    struct tm tm;
    bool ok;
  } cases[] = {
      {make_tm(2000, 2, 29, 0, 0, 0), true},   {make_tm(2024, 2, 29, 0, 0, 0), true},
      {make_tm(1900, 2, 29, 0, 0, 0), false},  {make_tm(2023, 2, 29, 0, 0, 0), false},
      {make_tm(2023, 2, 28, 23, 59, 59), true}, {make_tm(2023, 4, 31, 0, 0, 0), false},
      {make_tm(2023, 12, 31, 0, 0, 0), true},  {make_tm(2023, 13, 1, 0, 0, 0), false},
      {make_tm(2023, 0, 1, 0, 0, 0), false},   {make_tm(2023, 1, 0, 0, 0, 0), false},
      {make_tm(2023, 1, 1, 24, 0, 0), false},  {make_tm(2023, 1, 1, 0, 60, 0), false},
      {make_tm(2023, 1, 1, 0, 0, 60), false},  {make_tm(2023, 1, 1, -1, 0, 0), false},
      {make_tm(2023, 1, 1, 0, -1, 0), false},  {make_tm(2023, 1, 1, 0, 0, -1), false},
      {make_tm(-1, 12, 31, 0, 0, 0), false},   {make_tm(10000, 1, 1, 0, 0, 0), false},
      {make_tm(0, 1, 1, 0, 0, 0), true},       {make_tm(9999, 12, 31, 23, 59, 59), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(fields(c.tm));
    // The marker shows that a failed conversion leaves the output alone; tt plays the same part
    // for the time_t variant.
    int64_t t = 12345;
    EXPECT_EQ(ZIDUVUD_tm_to_posix(&c.tm, &t) == 1, c.ok);
    if (!c.ok) {
      EXPECT_EQ(t, 12345);
    }
    time_t tt = 99;
    EXPECT_EQ(ZIDUVUD_timegm(&c.tm, &tt) == 1, c.ok);
    if (c.ok) {
      EXPECT_EQ(static_cast<int64_t>(tt), t);
    } else {
      EXPECT_EQ(tt, 99);
    }
  }
}

TEST(PosixTimeTest, Gmtime) {
  const time_t t = 951782400;  // 2000-02-29
  struct tm tm;
  // Success returns the caller's own struct, and failure returns null.
  ASSERT_EQ(ZIDUVUD_gmtime(&t, &tm), &tm);
  EXPECT_EQ(fields(tm), "2000-02-29 00:00:00");
  const time_t too_big = 253402300800;
  EXPECT_EQ(ZIDUVUD_gmtime(&too_big, &tm), nullptr);
}

TEST(PosixTimeTest, Adjust) {
  struct tm tm = make_tm(2024, 2, 28, 23, 59, 59);
  // Days and seconds are applied together and may differ in sign: one day on is 29 February
  // 23:59:59, then one second back.
  ASSERT_TRUE(ZIDUVUD_gmtime_adj(&tm, 1, -1));
  EXPECT_EQ(fields(tm), "2024-02-29 23:59:58");
  // From 29 February 2024, 365 days back is 1 March 2023, because 2023 has no 29 February.
  ASSERT_TRUE(ZIDUVUD_gmtime_adj(&tm, -365, 0));
  EXPECT_EQ(fields(tm), "2023-03-01 23:59:58");

  struct tm edge = make_tm(9999, 12, 31, 23, 59, 59);
  EXPECT_FALSE(ZIDUVUD_gmtime_adj(&edge, 0, 1));
  EXPECT_EQ(fields(edge), "9999-12-31 23:59:59");  // unchanged
  // Added directly to the base time, these offsets would overflow a signed 64-bit count, so they
  // have to be refused before that happens.
  EXPECT_FALSE(ZIDUVUD_gmtime_adj(&edge, 0, INT64_MAX));
  EXPECT_FALSE(ZIDUVUD_gmtime_adj(&edge, INT32_MIN, INT64_MIN));
  struct tm bad = make_tm(2023, 2, 30, 0, 0, 0);
  // Even a zero adjustment validates its input, so 30 February is not rolled into March.
  EXPECT_FALSE(ZIDUVUD_gmtime_adj(&bad, 0, 0));
}

TEST(PosixTimeTest, Difference) {
  const struct tm from = make_tm(2024, 1, 2, 0, 0, 0);
  const struct tm to = make_tm(2024, 1, 1, 0, 0, 1);
  int days = 99, secs = 99;
  ASSERT_TRUE(ZIDUVUD_gmtime_diff(&days, &secs, &from, &to));
  EXPECT_EQ(days, 0);
  // The result is the second time minus the first. Days are cut towards zero and both parts share
  // a sign, so this is 0 days and -86399 seconds, not -1 day and 1 second.
  EXPECT_EQ(secs, -86399);
  ASSERT_TRUE(ZIDUVUD_gmtime_diff(&days, &secs, &to, &from));
  EXPECT_EQ(days, 0);
  EXPECT_EQ(secs, 86399);
  const struct tm first = make_tm(0, 1, 1, 0, 0, 0);
  const struct tm last = make_tm(9999, 12, 31, 23, 59, 59);
  ASSERT_TRUE(ZIDUVUD_gmtime_diff(&days, &secs, &first, &last));
  // Ten thousand years hold 25 cycles of 146097 days, or 3652425; the last day is one second short
  // and counts as seconds.
  EXPECT_EQ(days, 3652424);
  EXPECT_EQ(secs, 86399);
  ASSERT_TRUE(ZIDUVUD_gmtime_diff(&days, &secs, &last, &first));
  EXPECT_EQ(days, -3652424);
  EXPECT_EQ(secs, -86399);
  const struct tm bad = make_tm(2023, 2, 29, 0, 0, 0);
  EXPECT_FALSE(ZIDUVUD_gmtime_diff(&days, &secs, &bad, &to));
}

// Random times across the whole range datetime supports (years 1 to 9999),
// plus the days around every century's end of February, in both directions.
TEST(PosixTimeOracleTest, AgreesWithPythonDatetime) {
  const int64_t kMin = -62135596800;  // 0001-01-01
  const int64_t kMax = 253402300799;
  // 4107542400 is 1 March 2100, the day after 28 February in a century year without a leap day.
  std::vector<int64_t> times = {kMin, kMax, 0, -1, 951782400, 4107542400};
  for (int year = 100; year <= 9900; year += 100) {
    struct tm tm = make_tm(year, 2, 28, 23, 59, 59);
    int64_t t;
    ASSERT_TRUE(ZIDUVUD_tm_to_posix(&tm, &t));
    // Starting from the last second of 28 February, the three steps land on 29 February in years
    // such as 400 and on 1 March in years such as 100.
    for (int d = 0; d < 3; d++) times.push_back(t + d * 86400);
  }
  // A fixed seed makes every run test the same times.
  std::mt19937_64 rng(2024);
  std::uniform_int_distribution<int64_t> dist(kMin, kMax);
  for (int i = 0; i < 3000; i++) times.push_back(dist(rng));

  std::ostringstream input;
  for (int64_t t : times) input << t << "\n";
  const std::string program =
      "import sys, datetime\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "out = []\n"
      "for line in sys.stdin:\n"
      "    t = int(line)\n"
      "    d = epoch + datetime.timedelta(seconds=t)\n"
      "    back = (d - epoch) // datetime.timedelta(seconds=1)\n"
      "    out.append('%04d-%02d-%02d %02d:%02d:%02d %d' % (d.year, d.month, d.day, d.hour,\n"
      "               d.minute, d.second, back))\n"
      "print('\\n'.join(out))\n";
  const std::string output = quzlc_test::run_python(program, input.str());
  std::istringstream lines(output);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < times.size(); i++) {
    SCOPED_TRACE(times[i]);
    struct tm tm;
    ASSERT_TRUE(ZIDUVUD_posix_to_tm(times[i], &tm));
    // The Python line holds the date and the seconds it computed back from it, so the time is
    // appended here to match.
    EXPECT_EQ(fields(tm) + " " + std::to_string(times[i]), line);
    int64_t back;
    ASSERT_TRUE(ZIDUVUD_tm_to_posix(&tm, &back));
    EXPECT_EQ(back, times[i]);
  }
  // Without this check, empty output from Python would pass with nothing compared.
  EXPECT_EQ(i, times.size()) << "the oracle answered fewer lines than asked";
}

}  // namespace

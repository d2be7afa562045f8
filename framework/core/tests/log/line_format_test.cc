// A log line written by a separate small program, checked byte for byte.
#include <gtest/gtest.h>

#include <glib.h>

#include <fmt/format.h>

#include "log/logger.h"
#include "support/line_shape.h"
#include "support/temp_dir.h"

namespace {

using zul::log::Level;

// The pid is right-aligned and the thread id left-aligned, each to six characters; longer numbers
// widen the field instead of being cut. The level is padded to five. Removing "ZUL:" from a target
// that has nothing after it leaves two spaces before the dash. The tag arrives already in its
// "[s1]::" form.
TEST(LogLineFormat, FieldsAndPadding) {
  // 2025-03-04 05:06:07.000123 UTC
  const std::int64_t t = 1741064767LL * 1000000 + 123;
  const struct {
    long pid, tid;
    Level level;
    const char *tag, *target, *message, *expected;
  } cases[] = {
      {4242, 73012, Level::Info, "", "ZUL:display", "Connected",
       "2025-03-04 05:06:07,000123 [  4242:73012 ] INFO  display - Connected"},
      {4242, 73012, Level::Info, "[s1]::", "ZUL:display", "Connected",
       "2025-03-04 05:06:07,000123 [  4242:73012 ] INFO  [s1]::display - Connected"},
      {1234567, 12345678, Level::Error, "", "ZULU", "m",
       "2025-03-04 05:06:07,000123 [1234567:12345678] ERROR ZULU - m"},
      {7, 8, Level::Warn, "", "h2", "", "2025-03-04 05:06:07,000123 [     7:8     ] WARN  h2 - "},
      {7, 8, Level::Trace, "", "ZUL:", "x", "2025-03-04 05:06:07,000123 [     7:8     ] TRACE  - x"},
      {7, 8, Level::Debug, "", "ZUL", "x", "2025-03-04 05:06:07,000123 [     7:8     ] DEBUG ZUL - x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zul::log::format_file_line(t, c.pid, c.tid, c.level, c.tag, c.target, c.message), c.expected);
  EXPECT_EQ(zul::log::colorize(Level::Error, "x"), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(zul::log::colorize(Level::Trace, "x"), "\x1b[1;37mx\x1b[0m");
}

// Runs the example program as a child process, reads its pid and thread id from its standard
// output, and rebuilds the expected lines from them.
TEST(LogLineFormat, ExampleProgramWritesTheLineFormat) {
  zul::test::TempDir dir;
  const char *argv[] = {ZUL_LOG_LINE_EXAMPLE, dir.path().c_str(), nullptr};
  char *out = nullptr;
  gint status = 0;
  GError *error = nullptr;
  const std::int64_t before = g_get_real_time();
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                           nullptr, &status, &error))
      << (error ? error->message : "");
  const std::int64_t after = g_get_real_time();
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  long pid = 0, tid = 0;
  ASSERT_EQ(std::sscanf(out, "%ld %ld", &pid, &tid), 2) << out;
  g_free(out);

  const std::string text = zul::test::read_file(dir / "example.log");
  std::vector<std::string> expected;
  std::size_t start = 0;
  // The program logs once before it sets the tag and once after, so the lines must come in this
  // order.
  for (const char *tag : {"", "[s1]::"}) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ASSERT_TRUE(zul::test::starts_with_shape(line, zul::test::kLogStampShape)) << line;
    // The stamp is "2025-03-04 05:06:07,000123": characters 0 to 18 are date and time, 19 is the
    // comma, and the microseconds start at 20.
    const std::string stamp = line.substr(0, zul::test::kLogStampShape.size());
    // The time is the one field taken from the line: it must lie within the run.
    GTimeZone *utc = g_time_zone_new_utc();
    // Replacing the space at index 10 with "T" and adding "Z" gives an ISO 8601 time in UTC, which
    // GLib can parse.
    GDateTime *when = g_date_time_new_from_iso8601((stamp.substr(0, 19).replace(10, 1, "T") + "Z").c_str(), utc);
    g_time_zone_unref(utc);
    ASSERT_NE(when, nullptr);
    const std::int64_t micros = g_date_time_to_unix(when) * 1000000 + std::stol(stamp.substr(20));
    g_date_time_unref(when);
    // The lower bound is rounded down to a whole second; the upper bound is exact.
    EXPECT_GE(micros, before / 1000000 * 1000000);
    EXPECT_LE(micros, after);
    // The line is compared twice: with a layout spelled out here, and with the framework's own
    // formatter given the same values.
    EXPECT_EQ(line, fmt::format("{} [{:>6}:{:<6}] INFO  {}display - Connected", stamp, pid, tid, tag));
    EXPECT_EQ(line, zul::log::format_file_line(micros, pid, tid, Level::Info, tag, "ZUL:display", "Connected"));
  }
  EXPECT_EQ(start, text.size());  // exactly two lines, each ending in "\n"
}

}  // namespace

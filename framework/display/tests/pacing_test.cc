// The time buffer's block grid, the server clock and the display-link
// clock's screen choice and presentation delays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <zul/display/pipeline/presentation_delay.hpp>
#include <zul/display/pipeline/server_clock.hpp>
#include <zul/display/pipeline/time_buffer.hpp>

#include "support.h"

namespace {

using zul::display::Rect;
using zul::display::pipeline::DelayReports;
using zul::display::pipeline::ScreenInfo;
using zul::display::pipeline::ServerClock;
using zul::display::pipeline::TimeBuffer;
using zul::display::test::LogCapture;
using zul::display::test::messages_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Rects = std::vector<Rect>;

// Partial blocks at the right and bottom edges count as whole ones, so both counts round up: 100 /
// 16 is 6.25 and gives 7 columns, 50 / 16 gives 4 rows, and 1080 / 16 is 67.5 and gives 68.
TEST(TimeBuffer, GridHasOneBlockPerStartedBlockSize) {
  struct Case { std::uint32_t w, h, b, cols, rows; };
  for (const Case &c : {Case{100, 50, 16, 7, 4}, Case{16, 16, 16, 1, 1}, Case{17, 1, 16, 2, 1}, Case{1, 1, 1, 1, 1},
                        Case{1920, 1080, 16, 120, 68}}) {
    TimeBuffer t(c.w, c.h, c.b);
    EXPECT_EQ(t.cols(), c.cols) << c.w << "x" << c.h << "/" << c.b;
    EXPECT_EQ(t.rows(), c.rows) << c.w << "x" << c.h << "/" << c.b;
    // The far corner block must be addressable, and a fresh block carries stamp 0. As only blocks
    // below the given stamp are handed out, a call with stamp 0 yields nothing.
    EXPECT_EQ(t.stamp(c.cols - 1, c.rows - 1), 0u);
  }
}

// Each case: calls on one fresh 100 x 50 grid of 16 px blocks, in order, with what each yields.
TEST(TimeBuffer, GenerateRectsVectors) {
  // The rectangles are compared as a vector, so their order counts too. For {15, 15, 2, 2} four
  // blocks are touched and (0, 0) is already taken: the scan starts at block (1, 0), which grows
  // down to 16 x 32, and block (0, 1) is left for a second rectangle.
  struct Call { Rect rect; std::uint64_t stamp; Rects want; };
  struct Case { const char *name; std::vector<Call> calls; };
  const std::vector<Case> cases = {
      {"whole image once per stamp",
       {{{0, 0, 100, 50}, 1, {{0, 0, 100, 50}}},
        {{0, 0, 100, 50}, 1, {}},
        {{0, 0, 100, 50}, 2, {{0, 0, 100, 50}}},
        {{0, 0, 100, 50}, 1, {}}}},
      {"a block handed out is skipped",
       {{{0, 0, 16, 16}, 5, {{0, 0, 16, 16}}}, {{0, 0, 48, 16}, 5, {{16, 0, 32, 16}}}}},
      {"unaligned rectangles cover their blocks",
       {{{5, 5, 1, 1}, 1, {{0, 0, 16, 16}}}, {{15, 15, 2, 2}, 1, {{16, 0, 16, 32}, {0, 16, 16, 16}}}}},
      {"edges are cut to the image",
       {{{90, 40, 10, 10}, 1, {{80, 32, 20, 18}}}}},
      {"past the edge inside the last block gives that block's part of the image",
       {{{100, 0, 10, 10}, 1, {{96, 0, 4, 16}}}, {{0, 50, 10, 10}, 1, {{0, 48, 16, 2}}}}},
      {"beyond the last block gives nothing",
       {{{112, 0, 10, 10}, 1, {}}, {{0, 64, 10, 10}, 1, {}}, {{4000000000u, 0, 10, 10}, 1, {}}}},
      {"past the image is clamped to it",
       {{{80, 0, 1000, 16}, 1, {{80, 0, 20, 16}}}}},
      // The far edge of a rectangle reaching past 2^32 - 1 must not wrap round to an empty range.
      {"a rectangle reaching past 2^32 covers up to the edge",
       {{{32, 0, UINT32_MAX, UINT32_MAX}, 1, {{32, 0, 68, 50}}}}},
      {"zero sizes give nothing and leave the grid",
       {{{0, 0, 0, 10}, 1, {}}, {{0, 0, 10, 0}, 1, {}}, {{0, 0, 16, 16}, 1, {{0, 0, 16, 16}}}}},
      // Column 1 of row 0 taken: the first block cannot grow right, so it grows down the whole range.
      {"blocked right, free down gives a tall rectangle",
       {{{16, 0, 16, 16}, 3, {{16, 0, 16, 16}}},
        {{0, 0, 32, 48}, 3, {{0, 0, 16, 48}, {16, 16, 16, 32}}}}},
      // Growth alternates right then down, so a free 2 x 2 area is one rectangle, not two strips.
      {"a free 2 x 2 area is one rectangle", {{{0, 0, 32, 32}, 1, {{0, 0, 32, 32}}}}},
      // Block (2, 1) taken: the first rectangle grows to 2 x 2, then right is blocked by it.
      {"growth never crosses a newer block",
       {{{32, 16, 16, 16}, 9, {{32, 16, 16, 16}}},
        {{0, 0, 48, 32}, 9, {{0, 0, 32, 32}, {32, 0, 16, 16}}}}},
      {"an older stamp is redrawn by a newer one only",
       {{{0, 0, 32, 16}, 4, {{0, 0, 32, 16}}},
        {{0, 0, 48, 16}, 3, {{32, 0, 16, 16}}},
        {{0, 0, 48, 16}, 4, {{32, 0, 16, 16}}},
        {{0, 0, 48, 16}, 5, {{0, 0, 48, 16}}}}},
  };
  for (const Case &c : cases) {
    // One grid serves all calls of a case, because later calls depend on the stamps the earlier
    // ones left; a new case must start from zero stamps.
    TimeBuffer t(100, 50, 16);
    int i = 0;
    for (const Call &call : c.calls) {
      EXPECT_EQ(t.generate_rects(call.rect, call.stamp), call.want) << c.name << ", call " << i;
      ++i;
    }
  }
}

// Every block of the range below the stamp ends with the stamp and lies in exactly one rectangle.
TEST(TimeBuffer, RectanglesPartitionTheStaleBlocks) {
  TimeBuffer t(200, 120, 8);
  // A fixed seed makes every run draw the same sequence, so the round number in a failure is
  // enough to reproduce it. The unsigned multiplication wraps by definition.
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    // Origins run to 219 and 139 on a 200 x 120 image, so some rectangles start outside it, and
    // the + 1 keeps sizes from 1 to 90. Braced initialisation evaluates left to right, which keeps
    // the draws in a fixed order.
    const Rect r{next() % 220, next() % 140, next() % 90 + 1, next() % 90 + 1};
    // Stamps from 0 to 5 come in no order, so rounds also use stamps older than or equal to those
    // in the grid.
    const std::uint64_t s = next() % 6;
    // The stamps are copied first because generate_rects overwrites them, and the expected result
    // depends on their old values.
    std::vector<std::uint64_t> before(t.cols() * t.rows());
    for (std::uint32_t y = 0; y < t.rows(); ++y)
      for (std::uint32_t x = 0; x < t.cols(); ++x) before[x + y * t.cols()] = t.stamp(x, y);
    // Counts rather than flags: two overlapping rectangles show up as 2, a missed block as 0.
    std::vector<int> covered(before.size(), 0);
    for (const Rect &o : t.generate_rects(r, s)) {
      ASSERT_EQ(o.x % 8, 0u);
      ASSERT_EQ(o.y % 8, 0u);
      // These bounds also protect the counting loop below: with right() at most 200 and bottom()
      // at most 120, its indices stay inside the 25 x 15 blocks of covered. ASSERT leaves the test
      // before a bad index is used.
      ASSERT_LE(o.right(), 200u);
      ASSERT_LE(o.bottom(), 120u);
      for (std::uint32_t y = o.y / 8; y * 8 < o.bottom(); ++y)
        for (std::uint32_t x = o.x / 8; x * 8 < o.right(); ++x) ++covered[x + y * t.cols()];
    }
    for (std::uint32_t y = 0; y < t.rows(); ++y)
      for (std::uint32_t x = 0; x < t.cols(); ++x) {
        const std::size_t i = x + y * t.cols();
        // A block is in range when it holds the origin or lies after it, and its near edge comes
        // before the far edge. For x 13 and width 5 the far edge is 18, so blocks 1 (from 8) and 2
        // (from 16) count.
        const bool in_range = x >= r.x / 8 && x * 8 < r.right() && y >= r.y / 8 && y * 8 < r.bottom();
        // Strictly below: a block that already has this stamp was handed out for it and must not
        // come again.
        const bool stale = in_range && before[i] < s;
        ASSERT_EQ(covered[i], stale ? 1 : 0) << "round " << round << " block " << x << "," << y;
        ASSERT_EQ(t.stamp(x, y), stale ? s : before[i]) << "round " << round;
      }
  }
}

// With several arguments zero at once, the message shows which check runs first: width, then
// height, then block size. Each constructor runs in a child process, so its abort does not end the
// test program.
TEST(TimeBufferDeathTest, ZeroArgumentsStopInOrder) {
  EXPECT_DEATH(TimeBuffer(0, 0, 0), "assertion failed: img_width > 0");
  EXPECT_DEATH(TimeBuffer(1, 0, 0), "assertion failed: img_height > 0");
  EXPECT_DEATH(TimeBuffer(1, 1, 0), "assertion failed: block_size > 0");
}

// The server's time is the local time plus the offset, in microseconds, and is empty while no
// offset is set: 100 with offset -5 gives 95.
TEST(ServerClock, OffsetVectors) {
  ServerClock c;
  EXPECT_EQ(c.offset(), std::nullopt);
  EXPECT_EQ(c.server_now(100), std::nullopt);
  c.set_offset(-5);
  EXPECT_EQ(c.offset(), -5);
  EXPECT_EQ(c.server_now(100), 95);
  // Zero is a real offset, not the unset state, so server_now still gives a value.
  c.set_offset(0);
  EXPECT_EQ(c.server_now(100), 100);
  c.unset();
  EXPECT_EQ(c.server_now(100), std::nullopt);
  // Read before the call, so the local time the offset is measured from cannot be earlier. Time
  // passing in between only lowers the offset, hence the upper bound of exactly 1,000,000; the
  // lower bound leaves a slow machine 60 seconds.
  const std::int64_t before = g_get_monotonic_time();
  c.set_server_time(before + 1'000'000);
  ASSERT_TRUE(c.offset());
  EXPECT_LE(*c.offset(), 1'000'000);
  EXPECT_GT(*c.offset(), 1'000'000 - 60'000'000);
}

// Delays from 0 to 100,000 microseconds are kept and anything else becomes 0: 10.150 - 10.0 is
// 150,000, so it is dropped. NaN, the infinities and 1e300 have no 64-bit integer value, so they
// must be rejected before any conversion.
TEST(PresentationDelay, SecondsVectors) {
  struct Case { double target, now; std::int64_t want; };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const Case &c : {Case{10.030, 10.0, 30000}, Case{10.0, 10.0, 0}, Case{10.1, 10.0, 100000},
                        Case{1.0001, 1.0, 100}, Case{10.150, 10.0, 0}, Case{9.0, 10.0, 0},
                        Case{nan, 1.0, 0}, Case{inf, 0.0, 0}, Case{-inf, 0.0, 0}, Case{1e300, 0.0, 0}}) {
    DelayReports reports;
    // One microsecond of tolerance, since values such as 10.030 have no exact double and the
    // difference may land just below 30,000.
    EXPECT_NEAR(zul::display::pipeline::delay_from_seconds(c.target, c.now, reports), c.want, 1)
        << c.target << " - " << c.now;
  }
}

// The limit is inclusive: a difference of 100,000 is kept and 100,001 gives 0. Integers need no
// tolerance here.
TEST(PresentationDelay, MicrosecondVectors) {
  struct Case { std::optional<std::int64_t> presentation; std::int64_t now, want; };
  // The distance between these two extremes does not fit in 64 signed bits, so a plain subtraction
  // would overflow; both orders must still give 0.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
  for (const Case &c : {Case{1'030'000, 1'000'000, 30000}, Case{1'000'000, 1'000'000, 0},
                        Case{1'100'000, 1'000'000, 100000}, Case{1'100'001, 1'000'000, 0},
                        Case{1'150'000, 1'000'000, 0}, Case{999'999, 1'000'000, 0}, Case{std::nullopt, 5, 0},
                        Case{0, 5, 0}, Case{max, min, 0}, Case{min, max, 0}}) {
    DelayReports reports;
    EXPECT_EQ(zul::display::pipeline::delay_from_times(c.presentation, c.now, reports), c.want)
        << c.presentation.value_or(-1) << " at " << c.now;
  }
}

TEST(PresentationDelay, EachDropKindWarnsOnce) {
  LogCapture log;
  // One object for all the calls, since it remembers which kinds have already been warned about.
  // Too late (150,000) and already past (-1) are the same kind and share one warning.
  DelayReports reports;
  using zul::display::pipeline::delay_from_times;
  EXPECT_EQ(delay_from_times(150'000, 0, reports), 0);
  EXPECT_EQ(delay_from_times(-1, 0, reports), 0);
  EXPECT_EQ(delay_from_times(30'000, 0, reports), 30000);
  EXPECT_EQ(delay_from_times(std::nullopt, 0, reports), 0);
  EXPECT_EQ(delay_from_times(std::nullopt, 0, reports), 0);
  reports.report(zul::display::pipeline::DelayDrop::NoHostTime);
  reports.report(zul::display::pipeline::DelayDrop::NoHostTime);
  // ElementsAre demands exactly these messages in order of first occurrence, so a repeated
  // warning, or one for the valid 30,000 sample, fails the test.
  EXPECT_THAT(messages_of(log, "ZUL:cocoa-clock"),
              ElementsAre("Dropping presentation delay samples: delay out of range",
                          "Dropping presentation delay samples: CVDisplayLink gave no timestamp",
                          "Dropping presentation delay samples: CVDisplayLink host time is not valid"));
}

// A later screen wins only with a strictly higher rate. A rate of 0 counts as 60 Hz: such a screen
// ties with a 60 Hz one and wins by coming first, but loses to 75 Hz. Rates are compared
// unrounded, so 59.94 loses to 60; the two decimals are for the log.
TEST(DisplayLinkScreen, HighestRateWinsFirstOfEquals) {
  struct Case { std::vector<ScreenInfo> screens; std::optional<std::size_t> want; std::string log; };
  const std::vector<Case> cases = {
      {{{"A", 60}, {"B", 120}}, 1, "Selected screen 'B' (120.00 Hz)"},
      {{{"B", 120}, {"A", 60}}, 0, "Selected screen 'B' (120.00 Hz)"},
      {{{"A", 60}, {"B", 60}}, 0, "Selected screen 'A' (60.00 Hz)"},
      {{{"A", 59.94}, {"B", 60}}, 1, "Selected screen 'B' (60.00 Hz)"},
      {{{"A", 0}, {"B", 60}}, 0, "Selected screen 'A' (60.00 Hz)"},
      {{{"A", 0}, {"B", 75}}, 1, "Selected screen 'B' (75.00 Hz)"},
      {{{"Only", 143.856}}, 0, "Selected screen 'Only' (143.86 Hz)"},
      {{}, std::nullopt, "No screens available"},
  };
  for (const Case &c : cases) {
    // A new capture for each case, as the first two expect the same text and an earlier message
    // could otherwise satisfy a later case.
    LogCapture log;
    EXPECT_EQ(zul::display::pipeline::select_screen(c.screens), c.want) << c.log;
    EXPECT_THAT(messages_of(log, "ZUL:cocoa-clock"), ::testing::Contains(c.log));
  }
}

}  // namespace

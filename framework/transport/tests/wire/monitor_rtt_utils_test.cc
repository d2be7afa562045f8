/*
 * Checks the helpers around a stream, mostly without a socket or a runtime. The metrics tracker is
 * given explicit times, so the length of a period is exact. The round-trip estimator depends on
 * shared feature flags, and its answer changes with the order in which the segment count, the
 * feature and the reports arrive. The remaining tests cover capability parsing, close timeouts,
 * peer credentials, span fields and the reuse of read buffers, where a block's fate depends on
 * which slices of it are still held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "wuk/stream/end_to_end_rtt.h"
#include "wuk/stream/features.h"
#include "wuk/stream/metrics_monitor.h"
#include "wuk/stream/stream_utils.h"

namespace wuk::transport {
namespace {

using wire::Duration;
using wire::EndpointFeature;
using wire::IntermediateFeature;

// Keeps the log records made during its lifetime. The callback holds `this`, so the object must
// not move, and the destructor removes the callback before the vector goes.
struct LogCapture {
  std::vector<LogRecord> records;
  LogCapture() {
    set_log_capture([this](const LogRecord &r) { records.push_back(r); });
  }
  ~LogCapture() { set_log_capture({}); }
};

// Metrics monitor --------------------------------------------------------

TEST(MetricsTracker, CounterCountsIncreasePerPeriod) {
  // A counter is given running totals, not increments. The first report shows the whole 180, and
  // the second only the growth since then, 200 - 180 = 20.
  MetricsTracker t;
  const auto t0 = MetricsTracker::Clock::now();
  t.update<BytesSent>(100);
  t.update<BytesSent>(150);
  t.update<BytesSent>(180);
  EXPECT_EQ(t.report_at(t0), "Report(\xCE\x94t=N/A | bytes_sent=180 [bytes])");
  t.update<BytesSent>(200);
  EXPECT_EQ(t.report_at(t0 + std::chrono::seconds(5)), "Report(\xCE\x94t=5.0s | bytes_sent=20 [bytes])");
}

TEST(MetricsTracker, GaugeFormsAndOrder) {
  MetricsTracker t;
  const auto t0 = MetricsTracker::Clock::now();
  // A metric that was never updated does not appear at all. After its first update it stays in
  // later reports, with N/A or 0 when the period brought nothing.
  EXPECT_EQ(t.report_at(t0), "Report(\xCE\x94t=N/A)");
  t.update<SmoothedRtt>(10.0);
  t.update<SmoothedRtt>(15.5);
  t.update<BytesReceived>(960);
  t.update<Mss>(1460);
  t.report_at(t0);  // starts the period
  // The only sample of the new period. The report before it cleared the gauges, so srtt and mss
  // show N/A, while bytes_recv, a counter still at 960, shows a growth of 0.
  t.update<Mtu>(7);
  const std::string r = t.report_at(t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(r,
            "Report(\xCE\x94t=2.5s | srtt=N/A [ms] (avg) min=N/A max=N/A stddev=N/A | bytes_recv=0 [bytes]"
            " | mss=N/A [bytes] (avg) min=N/A max=N/A stddev=N/A | mtu=7.00 [bytes] (avg) min=7.00 max=7.00"
            " stddev=0.00)");
  // Metrics without a sample in the period still count: srtt, bytes_recv, mss and mtu.
  EXPECT_EQ(t.num_aggregators(), 4u);
}

TEST(MetricsTracker, GaugeStatisticsAndNan) {
  MetricsTracker t;
  t.update<Rtt>(10.0);
  t.update<Rtt>(12.0);
  t.update<Rtt>(std::nan(""));
  const std::string r = t.report();
  // NaN is counted in the mean (which becomes NaN) but leaves min and max.
  EXPECT_NE(r.find("min=10.00 max=12.00"), std::string::npos) << r;
  // A second tracker with finite samples only. The mean of 10 and 20 is 15, and the deviation
  // divides by the number of samples: the root of (25 + 25) / 2 is 5, where dividing by one less
  // would give 7.07.
  MetricsTracker u;
  u.update<Cwnd>(10);
  u.update<Cwnd>(20);
  EXPECT_NE(u.report().find("cwnd=15.00 [bytes] (avg) min=10.00 max=20.00 stddev=5.00"), std::string::npos);
}

// End-to-end round-trip time ---------------------------------------------

struct RttFixture : ::testing::Test {
  // Declared before `est`, which is constructed from it. The statistics feature is supported here
  // but stays off until enable() is called.
  std::shared_ptr<Features> features = std::make_shared<Features>(
      Span::create("s", {"name"}), std::vector{EndpointFeature::ControlMessagesV2},
      std::vector{IntermediateFeature::ForcedBasicAlpn, IntermediateFeature::TransportNetworkStats});
  EndToEndRttEstimator est{features};
  // Turns the feature on with a capture in place, which takes the log line this causes.
  void enable() {
    LogCapture quiet;
    features->enable_intermediate_features({IntermediateFeature::TransportNetworkStats});
  }
};

// These calls return an error or nothing, so a false result is success. The refused 17 leaves the
// count unset, which is why 16 is still accepted. After that the count is fixed, and even a valid
// 1 is refused.
TEST_F(RttFixture, SetCountRules) {
  auto e = est.set_num_intermediate_segments(17);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "cannot set the number of end-to-end RTT intermediate segments: 17 exceeds the maximum of 16");
  EXPECT_FALSE(est.num_segments());
  EXPECT_FALSE(est.set_num_intermediate_segments(16));
  auto again = est.set_num_intermediate_segments(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), "cannot set the number of end-to-end RTT intermediate segments: already set");
}

// Nothing can be recorded until the count is known. With a count of 2 the valid segments are 1 and
// 2, so 0 and 3 are the nearest ids outside on either side.
TEST_F(RttFixture, RecordRules) {
  auto unknown = est.record_intermediate_segment_rtt(1, Duration::from_millis(1));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text(), "cannot record the end-to-end RTT intermediate segment: number of segments unknown");
  ASSERT_FALSE(est.set_num_intermediate_segments(2));
  for (SegmentId id : {SegmentId{0}, SegmentId{3}}) {
    auto bad = est.record_intermediate_segment_rtt(id, Duration::from_millis(1));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->text(),
              "cannot record the end-to-end RTT intermediate segment: unexpected segment " + std::to_string(id));
  }
}

TEST_F(RttFixture, Estimates) {
  using K = EndToEndRtt::Kind;
  // The answer moves through the states one by one: Undetermined without a segment count,
  // Unsupported while the feature is off, Pending until each segment has reported, then Available.
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(20)).kind, K::Undetermined);
  ASSERT_FALSE(est.set_num_intermediate_segments(2));
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(20)).kind, K::Unsupported);
  enable();
  ASSERT_FALSE(est.record_intermediate_segment_rtt(1, Duration::from_millis(10)));
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(20)).kind, K::Pending);
  ASSERT_FALSE(est.record_intermediate_segment_rtt(2, Duration::from_millis(5)));
  // The local time plus both segments: 20 + 10 + 5 = 35 ms.
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(20)), (EndToEndRtt{K::Available, Duration::from_millis(35)}));
  EXPECT_EQ(est.debug_text(),
            "EndToEndRttEstimator { network_stats_feature: true, intermediate_segments_rtt: Some([10ms, 5ms]) }");
  // 1 ms and 999 ns is stored as 1 ms; saturation stays below the unreported mark.
  ASSERT_FALSE(est.record_intermediate_segment_rtt(1, Duration{0, 1000999}));
  ASSERT_FALSE(est.record_intermediate_segment_rtt(2, Duration::max()));
  // The sum is capped at the largest duration instead of wrapping round.
  EXPECT_EQ(est.end_to_end_rtt(Duration::max()), (EndToEndRtt{K::Available, Duration::max()}));
}

// With no segments there is nothing to wait for, so the local time is the answer even though the
// feature was never enabled.
TEST_F(RttFixture, ZeroSegmentsIsTheLocalTime) {
  ASSERT_FALSE(est.set_num_intermediate_segments(0));
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(7)),
            (EndToEndRtt{EndToEndRtt::Kind::Available, Duration::from_millis(7)}));
}

// Reports are accepted while the feature is off, but they do not make an estimate available.
TEST_F(RttFixture, DisabledFeatureIsUnsupportedEvenAfterReports) {
  ASSERT_FALSE(est.set_num_intermediate_segments(2));
  ASSERT_FALSE(est.record_intermediate_segment_rtt(1, Duration::from_millis(1)));
  ASSERT_FALSE(est.record_intermediate_segment_rtt(2, Duration::from_millis(1)));
  EXPECT_EQ(est.end_to_end_rtt(Duration::from_millis(1)).kind, EndToEndRtt::Kind::Unsupported);
  // Compares only the first 61 characters, enough to show the flag and leave the segment times out
  // of it.
  EXPECT_EQ(est.debug_text().substr(0, 61), "EndToEndRttEstimator { network_stats_feature: false, intermed");
}

// Features and capabilities --------------------------------------------------

TEST(Features, EnablingLogsAndRespectsSupport) {
  LogCapture logs;
  // Supports one endpoint feature and no intermediate ones, so the first request below must fail
  // and the second succeed.
  Features ws(Span::create("WebSocketStream", {"name"}), {EndpointFeature::ControlMessagesV2}, {});
  ws.enable_intermediate_features({IntermediateFeature::TransportNetworkStats});
  ws.enable_control_messages_v2();
  EXPECT_TRUE(ws.is_control_message_v2_enabled());
  EXPECT_FALSE(ws.is_transport_network_stats_enabled());
  EXPECT_TRUE(ws.enabled_intermediate_features().empty());
  // One record for each request, in the order of the calls. Asking for an unsupported feature only
  // warns and leaves the feature off.
  ASSERT_EQ(logs.records.size(), 2u);
  EXPECT_EQ(logs.records[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.records[0].message,
            "Cannot enable feature: IntermediateFeature(TransportNetworkStats). Not supported by local endpoint");
  EXPECT_EQ(logs.records[1].level, LogLevel::Info);
  EXPECT_EQ(logs.records[1].message, "Enabled feature: EndpointFeature(ControlMessagesV2)");
  EXPECT_EQ(ws.debug_text(),
            "Features { endpoints: [EndpointFeature(ControlMessagesV2): Enabled], intermediates: [] }");
}

TEST(Capabilities, ParsingIsStrict) {
  using namespace std::string_view_literals;
  // Parts are separated by `|`, with blanks allowed around them but not inside. A number needs a
  // lower-case 0x and plain hex digits of either case, and must fit in 8 bits: leading zeros are
  // fine, 0x100 is not. Wholly blank text is the empty set, but an empty part after a `|` is an
  // error. The entry with a NUL needs its `sv` suffix, as without it the text would end at the NUL
  // and read as a valid 0x1.
  const struct {
    std::string_view text;
    std::optional<Capabilities> parsed;
  } cases[] = {
      {"", Capabilities(0)},
      {"  ", Capabilities(0)},
      {"0x0", Capabilities(0)},
      {"0x1", Capabilities(1)},
      {"0xff", Capabilities(0xFF)},
      {"0xFF", Capabilities(0xFF)},
      {"0x00000001", Capabilities(1)},
      {" 0x1 | UNRELIABLE_SUPPORT ", Capabilities(1)},
      {"0x1|0x2", Capabilities(3)},
      {"0x100", std::nullopt},
      {"0x", std::nullopt},
      {"0x 1", std::nullopt},
      {"0x+1", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x-0", std::nullopt},
      {"0x0x1", std::nullopt},
      {"0x1\0zz"sv, std::nullopt},
      {"0x1g", std::nullopt},
      {"0X1", std::nullopt},
      {"1", std::nullopt},
      {"0x1|", std::nullopt},
      {"unreliable_support", std::nullopt},
  };
  // The text is printed on failure, as the line number is the same for each case.
  for (const auto &c : cases) EXPECT_EQ(Capabilities::parse(c.text), c.parsed) << "\"" << c.text << "\"";
}

TEST(Capabilities, TextsAndParsing) {
  EXPECT_EQ(Capabilities(0).text(), "[]");
  EXPECT_EQ(Capabilities(1).text(), "[UNRELIABLE_SUPPORT]");
  EXPECT_EQ(Capabilities::parse("UNRELIABLE_SUPPORT"), Capabilities(1));
  EXPECT_EQ(Capabilities::parse("0x1"), Capabilities(1));
  // An unknown name gives no value, not an empty set.
  EXPECT_FALSE(Capabilities::parse("RELIABLE"));
  Capabilities c;
  c.insert(Capabilities::UNRELIABLE_SUPPORT);
  EXPECT_TRUE(c.contains(Capabilities::UNRELIABLE_SUPPORT));
  // Bare digits, without a prefix or padding.
  EXPECT_EQ(c.format_bits(2), "1");
  EXPECT_EQ(c.format_bits(16), "1");
  EXPECT_EQ(Capabilities(0).format_bits(8), "0");
  c.remove(Capabilities::UNRELIABLE_SUPPORT);
  EXPECT_TRUE(c.is_empty());
}

// Stream utilities ---------------------------------------------------------

TEST(ClampCloseTimeout, Table) {
  struct Row {
    Duration in;
    Duration out;
    bool warns;
  };
  // Both limits belong to the range: exactly 1 s and exactly 60 s pass without a warning, while
  // 999 ms and 60001 ms are changed and logged.
  const Row rows[] = {
      {Duration::from_secs(0), Duration::from_secs(1), true},
      {Duration::from_millis(999), Duration::from_secs(1), true},
      {Duration::from_secs(1), Duration::from_secs(1), false},
      {Duration::from_millis(1500), Duration::from_millis(1500), false},
      {Duration::from_secs(60), Duration::from_secs(60), false},
      {Duration::from_millis(60001), Duration::from_secs(60), true},
      {Duration::from_secs(3600), Duration::from_secs(60), true},
  };
  for (const Row &r : rows) {
    // A new capture for each row, so the count covers this one call.
    LogCapture logs;
    EXPECT_EQ(clamp_close_timeout(r.in), r.out);
    EXPECT_EQ(logs.records.size(), r.warns ? 1u : 0u);
  }
  LogCapture logs;
  clamp_close_timeout(Duration::from_millis(500));
  // at() throws if nothing was logged, where [] would read past the end.
  EXPECT_EQ(logs.records.at(0).message, "Close timeout 500ms out of range, clamped to 1s");
  EXPECT_EQ(logs.records.at(0).level, LogLevel::Warn);
}

TEST(PeerCredentials, Texts) {
  EXPECT_EQ(PeerCredentials::from_record(77, 501, 20).text(), "uid: 501 (gid: 20) (pid: 77)");
  // The arguments are pid, uid and gid. A pid of 0 is treated like a missing one, and the text
  // then leaves it out.
  EXPECT_EQ(PeerCredentials::from_record(std::nullopt, 501, 20).text(), "uid: 501 (gid: 20)");
  EXPECT_EQ(PeerCredentials::from_record(0, 501, 20).text(), "uid: 501 (gid: 20)");
}

// Reads into the reader's block: a small one is copied out and the block
// read into again; a fuller one is handed on as a slice, the next reads go on
// after it, and the block is reused only once nothing holds a slice of it.
TEST(ReadBlocks, CopiesSmallHandsOverLargeAndReusesReturnedBlocks) {
  // Each read is a pair of calls: room() offers free space in the current block, and filled(n)
  // turns its first n bytes into a Bytes. The test keeps or drops those results on purpose, since
  // a held slice is what keeps a block from being reused.
  constexpr std::size_t R = ReadBlocks::READ_RESERVE;
  ReadBlocks blocks;
  std::span<std::uint8_t> room = blocks.room();
  ASSERT_EQ(room.size(), R);
  std::uint8_t *const first = room.data();
  room[0] = 7;
  Bytes small = blocks.filled(100);
  EXPECT_EQ(small.size(), 100u);
  EXPECT_NE(small.data(), first);  // copied
  EXPECT_EQ(small.data()[0], 7);
  // The 100 bytes were copied out, so nothing points into the block and the next read may start at
  // its beginning again.
  EXPECT_EQ(blocks.room().data(), first);  // the same block again

  std::fill_n(first, R / 2, 0xAB);
  Bytes big = blocks.filled(R / 2);
  EXPECT_EQ(big.data(), first);  // handed on without a copy
  // The rest of the block is below a read's reserve: the next read gets
  // another block, while the slice holds the first.
  room = blocks.room();
  EXPECT_NE(room.data(), first);
  // The first block has left the reader but is not spare yet, because `big` still points into it.
  EXPECT_EQ(blocks.spare_count(), 0u);
  Bytes copy = Bytes::copy_from(big.data(), big.size());
  // Drops the only slice of the first block. `copy` has bytes of its own and does not hold it.
  big = Bytes();
  EXPECT_EQ(blocks.spare_count(), 1u);  // home once its slice went

  // A frame still lacking more than a reserve gets a block as large as that
  // (in whole reserves, up to MAX_BLOCK); reads land one after the other in it.
  Bytes in_second = blocks.filled(R - 10);  // fills the second block
  (void)in_second;
  // 3R + 5 is rounded up to four whole reserves. The spare first block is too small for that and
  // stays spare.
  room = blocks.room(3 * R + 5);
  ASSERT_EQ(room.size(), 4 * R);
  std::uint8_t *const large = room.data();
  Bytes a = blocks.filled(R);
  // 3R are left in the large block, enough for this request, so reading goes on in it directly
  // after `a`.
  room = blocks.room(2 * R);
  EXPECT_EQ(room.data(), large + R);  // after the first slice
  Bytes b = blocks.filled(R);
  EXPECT_EQ(b.data(), large + R);
  // The request is far larger than what is left, but 2R is still at least one reserve, so the rest
  // of the block is used up before another is taken.
  EXPECT_EQ(blocks.room(std::uint64_t{1} << 40).size(), 2 * R);  // what is left of it
  (void)blocks.filled(2 * R);  // full: let go by the reader, held by the slice
  room = blocks.room(std::uint64_t{1} << 40);
  // The large block is full, so a new one is needed, and its size stops at MAX_BLOCK however much
  // is asked for.
  EXPECT_EQ(room.size(), ReadBlocks::MAX_BLOCK);
  EXPECT_NE(room.data(), large);
  a = Bytes();
  b = Bytes();
  // The first block and the large one. The large one came back only after both `a` and `b` had
  // gone, and the second is still held by `in_second`.
  EXPECT_EQ(blocks.spare_count(), 2u);

  // The spare returned last that is large enough is the one reused.
  Bytes whole = blocks.filled(ReadBlocks::MAX_BLOCK);
  // The large block, 4R long, came back last and is big enough for 2R, so it is taken and only the
  // first block stays spare.
  EXPECT_EQ(blocks.room(2 * R).data(), large);
  EXPECT_EQ(blocks.spare_count(), 1u);
  EXPECT_EQ(copy.data()[R / 2 - 1], 0xAB);
}

TEST(ReadBlocks, SparesAreBoundedAndOutliveNothing) {
  constexpr std::size_t R = ReadBlocks::READ_RESERVE;
  // Declared outside the inner scope so that slices can outlive the reader.
  std::vector<Bytes> held;
  {
    ReadBlocks blocks;
    // Every slice is held, so no block can be reused and each turn needs a new one, three more
    // than may be kept as spares.
    for (std::size_t i = 0; i < ReadBlocks::SPARE_BLOCKS + 3; ++i) {
      std::span<std::uint8_t> room = blocks.room();
      std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(i));
      held.push_back(blocks.filled(R));
    }
    held.clear();
    // All the blocks come back at once, but only SPARE_BLOCKS of them are kept.
    EXPECT_EQ(blocks.spare_count(), ReadBlocks::SPARE_BLOCKS);
    // room() is an argument of filled(), so it runs first and the whole block is taken each time.
    for (std::size_t i = 0; i < 3; ++i) held.push_back(blocks.filled(blocks.room(ReadBlocks::MAX_BLOCK).size()));
    EXPECT_EQ(held[0].size(), ReadBlocks::MAX_BLOCK);
  }
  // The reader has gone: its slices stay readable, and their blocks are
  // freed when they go (the sanitizer build checks both).
  for (const Bytes &b : held) EXPECT_EQ(b.size(), ReadBlocks::MAX_BLOCK);
  held.clear();
}

TEST(LacksNameField, Table) {
  EXPECT_FALSE(lacks_name_field(*Span::create("s", {"peer", "name"})));
  EXPECT_TRUE(lacks_name_field(*Span::create("s", {"stream_id"})));
  // A disabled span has no fields to inspect, yet it is not reported as lacking one.
  EXPECT_FALSE(lacks_name_field(*Span::disabled()));
}

}  // namespace
}  // namespace wuk::transport

// Reassembly, correction, release order, expiry and statistics of the reader.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "test_util.h"
#include "wuk/datagram/reader.h"
#include "wuk/datagram/write_op.h"

using namespace wuk::datagram;
using namespace wuk::datagram;
using namespace std::chrono_literals;
using wuk::log::Level;

namespace {
// Datagrams must be written and read with the same protocol id, since the reader panics on a
// different one.
constexpr std::uint64_t kReaderPid = 7;
const DgramProfile kXor5{DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 5};

// The datagrams of message `id`: data first, then corrections.
struct Made {
  // data[i] is fragment i, whatever order the writer produced it in; fec keeps the writer's order.
  std::vector<wuk::Bytes> data, fec;
  std::vector<std::uint8_t> body, payload;
};
// Runs the real write operation, so the reader tests work on actual wire bytes. max_size limits
// the whole datagram including its header, which is why tests that need an exact data area add the
// header length to it.
Made make(std::uint64_t id, std::size_t body_len, std::size_t payload_len, std::size_t max_size,
          DgramProfile profile = kXor5) {
  Made m;
  m.body.resize(body_len);
  m.payload.resize(payload_len);
  // Bytes depend on both position and id, and the body and payload use different steps, so a
  // fragment placed at the wrong offset or in the wrong message changes the content.
  for (std::size_t i = 0; i < body_len; ++i) m.body[i] = static_cast<std::uint8_t>(i * 7 + id);
  for (std::size_t i = 0; i < payload_len; ++i) m.payload[i] = static_cast<std::uint8_t>(i * 13 + id);
  Message rec;
  rec.body = MessageBuffer::from_control_message_data(m.body);
  rec.payload = MessageBuffer::from_control_message_data(m.payload);
  auto op = DgramWriteOperation::create(kReaderPid, id, rec, profile, max_size);
  EXPECT_TRUE(op.is_ok()) << op.error().to_string();
  // Data datagrams by index (not production order) for easy picking.
  m.data.resize(op.value().data_dgrams().size());
  for (const auto &d : op.value().data_dgrams()) m.data[d.idx] = d.bytes;
  for (const auto &d : op.value().fec_dgrams()) m.fec.push_back(d.bytes);
  return m;
}

struct ReaderTest : ::testing::Test {
  Instant t0 = Instant{} + 1000s;
  DgramReader reader{control_messages_allocator(), 1 << 20, 1 << 20};
  // The log capture is shared by the tests, so SetUp clears it; otherwise a line logged by an
  // earlier test could satisfy a check.
  dgtest::LogCapture &log = dgtest::LogCapture::get();
  void SetUp() override { log.clear(); }

  AccumulateKind feed(const wuk::Bytes &d, Instant at) { return reader.accumulate_dgram(d.span(), at, kReaderPid).kind; }
  // Releases what is ready at `at`; returns the ids with their status.
  std::vector<std::pair<std::uint64_t, MessageDeliveryStatus>> drain(Instant at) {
    (void)reader.prepare_ready_messages(at);
    // The recovery request that prepare_ready_messages may return is dropped here, so tests that
    // need it call that method themselves.
    std::vector<std::pair<std::uint64_t, MessageDeliveryStatus>> out;
    while (auto m = reader.pop_message_with_id()) out.emplace_back(m->first, m->second.status);
    return out;
  }
  std::uint64_t stat(StatIndex i) const { return reader.stats()[i].running_count; }
  // Releases messages 1..n complete, so that the watermark is n.
  void prime(std::uint64_t n) {
    // Each id is fed and drained before the next, so no gap arises. Afterwards the reader expects
    // n + 1, and any id beyond that leaves a gap it must wait for.
    for (std::uint64_t id = 1; id <= n; ++id) {
      feed(make(id, 10, 0, 1200).data[0], t0);
      EXPECT_EQ(drain(t0).size(), 1u);
    }
    EXPECT_EQ(reader.watermark(), n);
  }
};

using Released = std::vector<std::pair<std::uint64_t, MessageDeliveryStatus>>;
constexpr auto C = MessageDeliveryStatus::Complete;
constexpr auto I = MessageDeliveryStatus::Incomplete;
constexpr auto L = MessageDeliveryStatus::Lost;
}  // namespace

TEST_F(ReaderTest, OneDatagramMessageCompletesAndIsReleased) {
  auto m = make(1, 10, 0, 1200);
  ASSERT_EQ(m.data.size(), 1u);
  EXPECT_EQ(feed(m.data[0], t0), AccumulateKind::MessageCompleted);
  // The comma operator guarantees that the ready messages are prepared before one is popped.
  auto msg = (reader.prepare_ready_messages(t0), reader.pop_message_with_id());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->first, 1u);
  EXPECT_EQ(msg->second.status, C);
  EXPECT_TRUE(std::equal(m.body.begin(), m.body.end(), msg->second.body.data().begin()));
  EXPECT_EQ(stat(kCompleted), 1u);
  EXPECT_EQ(stat(kDgramsHeldAtRelease), 1u);
  EXPECT_EQ(stat(kReleasedMessages), 1u);
  // The body is only 10 bytes, so this counter does not measure body plus payload.
  EXPECT_EQ(stat(kReleasedBytes), 1200u);
  EXPECT_EQ(reader.memory_in_use(), 0u);
  // Its correction datagram arrives afterwards: redundant.
  EXPECT_EQ(feed(m.fec[0], t0), AccumulateKind::Nothing);
  // Message 1 was released complete, so the extra datagram could not have helped. Had it been
  // released lost, the late counter would have moved instead.
  EXPECT_EQ(stat(kRedundant), 1u);
  EXPECT_TRUE(log.has(Level::Trace, "redundant: message has already been processed."));
}

TEST_F(ReaderTest, LaterMessageWaitsForEarlierOne) {
  auto m4 = make(4, 10, 0, 1200), m5 = make(5, 10, 0, 1200), m3 = make(3, 10, 0, 1200);
  prime(2);
  feed(m3.data[0], t0);
  EXPECT_EQ(drain(t0), (Released{{3, C}}));
  feed(m5.data[0], t0);
  EXPECT_TRUE(drain(t0).empty());  // 5 is complete but 4 is still expected
  feed(m4.data[0], t0 + 1ms);
  // The arrival of 4 unblocks both in a single drain, and they leave in id order, not in order of
  // completion.
  EXPECT_EQ(drain(t0 + 1ms), (Released{{4, C}, {5, C}}));
}

TEST_F(ReaderTest, SkippedIdsBecomePlaceholdersReleasedAsLost) {
  prime(3);
  feed(make(10, 10, 0, 1200).data[0], t0);
  // Seeing 10 after 3 creates one placeholder for each skipped id, six in all, so that the gap can
  // expire and be reported.
  EXPECT_EQ(reader.in_flight(), 7u);  // 4..9 and 10
  EXPECT_TRUE(drain(t0 + 15ms).empty());
  // Message 10 is complete at once but waits behind the placeholders until their 16 ms have
  // passed; 15 ms is still too early.
  auto out = drain(t0 + 16ms);
  Released want;
  for (std::uint64_t id = 4; id <= 9; ++id) want.push_back({id, L});
  want.push_back({10, C});
  EXPECT_EQ(out, want);
  EXPECT_EQ(stat(kAbortedOrNeverSeen), 6u);
  // A message of which nothing was seen counts as one lost datagram, so six placeholders add six.
  EXPECT_EQ(stat(kDgramsLost), 6u);
  EXPECT_EQ(stat(kCompletedLate), 0u);
  // A datagram of a message released lost is late, not redundant.
  feed(make(6, 10, 0, 1200).data[0], t0 + 20ms);
  EXPECT_EQ(stat(kLateForReleasedIncomplete), 1u);
  EXPECT_EQ(stat(kRedundant), 0u);
}

TEST_F(ReaderTest, GapWindowIsTwoHundredIds) {
  prime(3);
  // The jump from 3 to 1000 would need 996 placeholders. Only the last 200 ids get one, 1000 - 200
  // = 800 onwards, and 4 to 799 are never reported, which bounds what a single datagram can
  // allocate.
  feed(make(1000, 10, 0, 1200).data[0], t0);
  EXPECT_EQ(reader.in_flight(), 201u);  // 800..999 and 1000
  auto out = drain(t0 + 16ms);
  ASSERT_EQ(out.size(), 201u);
  EXPECT_EQ(out.front().first, 800u);
  EXPECT_EQ(out.back(), (std::pair<std::uint64_t, MessageDeliveryStatus>{1000, C}));
}

TEST_F(ReaderTest, DuplicatesAndRedundantFragments) {
  auto m = make(1, 3000, 0, 1000 + 25);  // several datagrams
  ASSERT_GE(m.data.size(), 3u);
  feed(m.data[0], t0);
  feed(m.data[0], t0);
  EXPECT_EQ(stat(kDuplicates), 1u);
  EXPECT_TRUE(log.has(Level::Trace, "Datagram [data 1:1/4, fec b0] discarded: duplicate (key is 10000000000000000"));
  // Received counts every arrival, so the repeat appears both here and among the duplicates.
  EXPECT_EQ(stat(kDgramsReceived), 2u);
}

TEST_F(ReaderTest, NewestIncompleteMessageAsksForRecoveryEvery32ms) {
  auto m = make(1, 5000, 0, 1200);
  ASSERT_EQ(m.data.size(), 5u);
  feed(m.data[0], t0);
  feed(m.data[2], t0);
  // The newest message has no successor to prove a loss, so it gets 64 ms rather than the 16 ms
  // that apply once a newer one exists.
  EXPECT_EQ(reader.time_to_expire(t0), std::optional<Duration>(64ms));
  EXPECT_FALSE(reader.prepare_ready_messages(t0 + 63ms));
  auto r1 = reader.prepare_ready_messages(t0 + 64ms);
  ASSERT_TRUE(r1);
  // Fragments 0 and 2 of five have arrived, so three are missing.
  EXPECT_EQ(r1->missing, 3u);
  // Asking for recovery does not release the message; it stays in flight and the next request is
  // due 32 ms later, at 96 ms.
  EXPECT_EQ(reader.in_flight(), 1u);
  EXPECT_FALSE(reader.prepare_ready_messages(t0 + 95ms));
  auto r2 = reader.prepare_ready_messages(t0 + 96ms);
  ASSERT_TRUE(r2);
  // The request can be parsed by the sender and names what is missing.
  auto h = DgramHeader::read(r2->bytes).value();
  auto in = IncomingRecoveryRequest::create(h, r2->bytes).value();
  // A 1 marks a fragment that has arrived, so the sender resends those with 0: fragments 1, 3 and
  // 4.
  EXPECT_EQ(dgtest::ack_flags(in), (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  // A newer message takes over: the old one expires and is released.
  feed(make(2, 10, 0, 1200).data[0], t0 + 100ms);
  auto out = drain(t0 + 200ms);
  EXPECT_EQ(out, (Released{{1, L}, {2, C}}));
  EXPECT_EQ(stat(kReleasedWhileWaiting), 1u);
  EXPECT_EQ(stat(kDgramsLost), 3u);
  // Two datagrams were held for message 1 and one for message 2.
  EXPECT_EQ(stat(kDgramsHeldAtRelease), 3u);
}

TEST_F(ReaderTest, CorrectionRebuildsTheOneLostDatagram) {
  auto m = make(1, 5000, 300, 1200);
  ASSERT_EQ(m.data.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    if (i != 3) feed(m.data[i], t0);
  // Five data datagrams form a single block, so the four that arrived plus the correction rebuild
  // fragment 3 inside this very call, and the message completes without a resend.
  EXPECT_EQ(feed(m.fec[0], t0), AccumulateKind::MessageCompleted);
  auto msg = (reader.prepare_ready_messages(t0), reader.pop_message());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->status, C);
  auto body = msg->body.data();
  ASSERT_EQ(body.size(), 5000u);
  EXPECT_TRUE(std::equal(m.body.begin(), m.body.end(), body.begin()));
  EXPECT_TRUE(std::equal(m.payload.begin(), m.payload.end(), msg->payload.data().begin()));
}

TEST_F(ReaderTest, IncompleteMessageKeepsStatusAndPayloadRanges) {
  // Body 3000, payload 3000, data areas of 1200: fragments 0-2 cover the body.
  std::size_t h = DgramHeader::precalc_len(kReaderPid, DgramVersion::PlainData, 1, 3000, 3000);
  // Adding the header length to 1200 makes each data area exactly 1200 bytes, so the 6000 bytes of
  // body and payload split into five fragments.
  auto m = make(1, 3000, 3000, h + 1200, {DgramFecAlgorithm::None, DgramVersion::PlainData, 0});
  ASSERT_EQ(m.data.size(), 5u);
  for (int i : {0, 1, 2, 3}) feed(m.data[i], t0);
  // A newer message shortens the wait of message 1 to 16 ms, so it is released with what it has.
  feed(make(2, 10, 0, 1200).data[0], t0);
  (void)reader.prepare_ready_messages(t0 + 16ms);
  auto first = reader.pop_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, I);
  ASSERT_TRUE(first->received_payload_ranges);
  // Fragment 2 covers bytes 2400 to 3600 of the message, which is payload 0 to 600, and fragment 3
  // adds payload 600 to 1800. Adjacent pieces merge into one range.
  EXPECT_EQ(*first->received_payload_ranges, (std::vector<PayloadRange>{{0, 1800}}));
  // The missing fragment is zero-filled.
  for (std::size_t i = 1800; i < 3000; ++i) ASSERT_EQ(first->payload.data()[i], 0);
}

TEST_F(ReaderTest, MissingBodyFragmentKeepsStatusLost) {
  std::size_t h = DgramHeader::precalc_len(kReaderPid, DgramVersion::PlainData, 1, 3000, 3000);
  auto m = make(1, 3000, 3000, h + 1200, {DgramFecAlgorithm::None, DgramVersion::PlainData, 0});
  // Fragment 1 is body bytes 1200 to 2400. Without the full body the message counts as lost, and
  // no ranges are given although the whole payload arrived.
  for (int i : {0, 2, 3, 4}) feed(m.data[i], t0);
  feed(make(2, 10, 0, 1200).data[0], t0);
  (void)reader.prepare_ready_messages(t0 + 16ms);
  auto first = reader.pop_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, L);
  EXPECT_FALSE(first->received_payload_ranges);
}

TEST_F(ReaderTest, ManyWaitingMessagesForceOutTheOldest) {
  // Message 1 stays pending; 2..201 each lack one datagram.
  for (std::uint64_t id = 1; id <= 201; ++id) {
    auto m = make(id, 3000, 0, 1200);
    feed(m.data[0], t0);
  }
  EXPECT_EQ(reader.in_flight(), 201u);
  auto out = drain(t0 + 1ms);  // nothing expired
  // With 201 unfinished messages waiting, exactly one is forced out and 200 remain, which keeps
  // the backlog bounded even when no deadline has passed.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 1u);
}

TEST_F(ReaderTest, OverLimitIsReportedAndNothingStored) {
  reader.set_limits(100, 100);
  auto m = make(1, 200, 0, 1200);
  EXPECT_EQ(feed(m.data[0], t0), AccumulateKind::OverSizeLimit);
  // The limits are checked before any message state is created, so an oversized announcement takes
  // up no place in flight.
  EXPECT_EQ(reader.in_flight(), 0u);
  EXPECT_TRUE(log.has(Level::Warn, "Unexpected dgram body size 200, with limit set to 100"));
  // The body of 10 passes its limit, so this datagram reaches the separate payload check.
  auto p = make(2, 10, 200, 1200);
  EXPECT_EQ(feed(p.data[0], t0), AccumulateKind::OverSizeLimit);
  EXPECT_TRUE(log.has(Level::Warn, "Unexpected dgram payload size 200, with limit set to 100"));
}

TEST_F(ReaderTest, InvalidDatagramsAreCountedAndLogged) {
  std::vector<std::uint8_t> junk = {0x07, 0x00, 0x01};
  feed(wuk::Bytes::from_vector(junk), t0);
  EXPECT_TRUE(log.has(Level::Warn, "Received invalid datagram header: invalid data: Datagram is too short"));
  auto m = make(1, 3000, 0, 1200);
  auto bad = std::vector<std::uint8_t>(m.data[0].data(), m.data[0].data() + m.data[0].size());
  bad[2] = 0;  // id 0
  feed(wuk::Bytes::from_vector(bad), t0);
  EXPECT_TRUE(log.has(Level::Warn, "discarded because of invalid header: invalid data: Header has id = 0"));
  // A header that cannot be parsed and one that parses but breaks a rule share the same counter.
  EXPECT_EQ(stat(kInvalidDgrams), 2u);
  // A foreign protocol id is treated as a caller's error, not as bad input: callers must sort
  // datagrams by protocol before they reach the reader.
  EXPECT_THROW(reader.accumulate_dgram(m.data[0].span(), t0, kReaderPid + 1), wuk::Panic);
}

TEST_F(ReaderTest, TruncatedDatagramThenIntactCopy) {
  auto m = make(1, 3000, 0, 1200);
  // Only the tail is cut, so the header still parses and the failure comes from comparing the
  // fragment's length with the bytes present.
  auto cut = m.data[1].slice(0, m.data[1].size() - 10);
  feed(cut, t0);
  EXPECT_EQ(stat(kInvalidDgrams), 1u);
  EXPECT_TRUE(log.has(Level::Debug, "bytes is shorter than the fragment it carries"));
  feed(m.data[1], t0);
  // The rejected copy must not mark fragment 1 as received; otherwise the intact one would be
  // discarded as a duplicate and the message could not complete.
  EXPECT_EQ(stat(kDuplicates), 0u);
  feed(m.data[0], t0);
  feed(m.data[2], t0);
  EXPECT_EQ(drain(t0), (Released{{1, C}}));
}

TEST_F(ReaderTest, ContradictingHeaderAbortsTheMessage) {
  auto m = make(1, 3000, 0, 1200);
  auto other = make(1, 4000, 0, 1200);  // same id, another body size
  feed(m.data[0], t0);
  feed(other.data[1], t0);
  EXPECT_TRUE(log.has(Level::Warn, "discarded and aborted: invalid data: Headers message_body_size are incompatible"));
  // This fragment is consistent with the first one, but an aborted message takes no further data,
  // since its stored sizes can no longer be relied on.
  feed(m.data[2], t0);
  EXPECT_TRUE(log.has(Level::Info, "discarded as message has been aborted"));
  // An aborted message does not wait for a deadline; it is released as lost at the same instant.
  EXPECT_EQ(drain(t0), (Released{{1, L}}));
  EXPECT_EQ(stat(kAbortedOrNeverSeen), 1u);
}

TEST_F(ReaderTest, ExpiredMessageBehindAWaitingOneDoesNotSpin) {
  // 6 arrives first (newest, 64 ms deadline), then part of 5 (no deadline).
  auto m6 = make(6, 3000, 0, 1200), m5 = make(5, 3000, 0, 1200);
  prime(4);
  feed(m6.data[0], t0);
  feed(m5.data[0], t0);
  // 6 is the newest: at 64 ms it is asked for again, not released.
  auto req = reader.prepare_ready_messages(t0 + 64ms);
  EXPECT_FALSE(req);  // 5 holds it back, so nothing is collected
  auto wait = reader.time_to_expire(t0 + 64ms);
  ASSERT_TRUE(wait);
  // A zero wait would wake the caller at once with nothing to release, over and over, because 6 is
  // past its deadline but held back by 5.
  EXPECT_GT(*wait, Duration::zero());  // the next wake-up lies ahead
  // Sleeping for exactly the reported time has to be enough to make progress, starting with 5, the
  // lower id.
  auto out = drain(t0 + 64ms + *wait);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].first, 5u);
}

TEST(IncomingMessage, EmptyMessageCompletesOnFirstDatagram) {
  DgramHeader h;
  h.id = 1;
  h.dgram_size = 1200;
  DgramReaderStats stats;
  auto m = DgramIncomingMessage::from_header(h, control_messages_allocator(), Instant{});
  EXPECT_TRUE(m.received.empty());
  // No body and no payload means no fragments to track, so the first datagram already completes
  // the message.
  EXPECT_EQ(m.handle_data(h, {}, stats), DgramIncomingMessageState::Complete);
  EXPECT_EQ(m.message.status, C);
  auto p = DgramIncomingMessage::placeholder(control_messages_allocator(), Instant{}, Instant{});
  // A placeholder is made without a header and so has no sizes to place data by; handing it a
  // datagram is a programming error and panics.
  EXPECT_THROW(p.handle_data(h, {}, stats), wuk::Panic);
  EXPECT_THROW(m.recover_lost(h), wuk::Panic);
}

TEST(PayloadRanges, MergeAndCut) {
  // Body 100, payload 250, data areas of 60: fragments 0..5.
  std::vector<std::uint8_t> received = {1, 1, 1, 0, 1, 1};
  // Fragment 1 covers bytes 60 to 120, so 40 bytes of body and payload 0 to 20; fragment 2 extends
  // that to 80. Fragment 3 is missing, and fragment 5 is cut from 260 to the payload end at 250.
  EXPECT_EQ(received_payload_ranges(received, 60, 100, 250), (std::vector<PayloadRange>{{0, 80}, {140, 250}}));
}

TEST(FlowStats, QueueBoundAndDrains) {
  DgramReader reader(control_messages_allocator(), 1 << 20, 0);
  for (int i = 1; i <= 1500; ++i) reader.log_flow_stats(i, 1000);
  auto drainer = reader.flow_stats_drainer();
  std::vector<DgramReaderRecvFlowStats> out(1000);
  auto n = drainer.fill_dgrams_flow_stats(std::span(out));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  // The queue holds 1000 entries and drops the oldest when full, so of 1500 the first 500 are
  // gone.
  EXPECT_EQ(out[0].sent_timestamp_us, 501u);
  EXPECT_EQ(out[999].sent_timestamp_us, 1500u);
  EXPECT_EQ(out[0].packet_size, 1000);
  // Zero means the queue was free but empty; an empty optional is kept for a queue that is in use.
  EXPECT_EQ(drainer.fill_dgrams_flow_stats(std::span(out)), std::optional<std::size_t>(0));

  for (int i = 1; i <= 25; ++i) reader.log_flow_stats(i, 1);
  std::vector<DgramReaderRecvFlowStats> ten(10);
  EXPECT_EQ(drainer.fill_dgrams_flow_stats(std::span(ten)), std::optional<std::size_t>(10));
  // A drain into a smaller span keeps the newest entries, 16 to 25 of 25, and discards the older
  // 15, so the next drain finds nothing.
  EXPECT_EQ(ten[0].sent_timestamp_us, 16u);
  EXPECT_EQ(drainer.fill_dgrams_flow_stats(std::span(ten)), std::optional<std::size_t>(0));

  for (int i = 1; i <= 5; ++i) reader.log_flow_stats(i, 1);
  EXPECT_EQ(drainer.fill_dgrams_flow_stats(std::span<DgramReaderRecvFlowStats>()), std::optional<std::size_t>(0));
  // The queue needs at least one entry here: the callback below runs per entry, and without a call
  // `locked` would stay false and the test would wait forever.
  reader.log_flow_stats(1, 1);
  // While the reader side holds the lock, a drain is busy and changes nothing.
  struct Mirror {
    std::shared_ptr<FlowStatsQueue> q;
  };
  std::vector<DgramReaderRecvFlowStats> three(3);
  {
    // The drainer and the reader share one queue; lock it from another thread.
    std::mutex started;
    std::atomic<bool> locked{false}, release{false};
    auto queue_owner = reader.flow_stats_drainer();
    std::thread holder([&] {
      // Take the queue's lock through a drain of our own that blocks inside.
      (void)queue_owner.fill_dgrams_flow_stats(std::span(three), [&](const DgramReaderRecvFlowStats &e) {
        locked = true;
        while (!release) std::this_thread::yield();
        return e;
      });
    });
    while (!locked) std::this_thread::yield();
    // The drain has to give up instead of waiting for the lock: release is set only after it
    // returns, so a blocking drain would deadlock the test.
    EXPECT_FALSE(drainer.fill_dgrams_flow_stats(std::span(ten)));
    release = true;
    // The holder refers to locals of this scope, so it must finish before they are destroyed.
    holder.join();
  }
}

TEST(Stats, Display) {
  StatValue v;
  // With a count of 0 the average shows as 0.00 instead of dividing by zero; below, 10 / 4 gives
  // 2.50.
  EXPECT_EQ(v.display(), "[sum: 0, last: 0, max: 0, avg: 0.00]");
  v.sum = 10;
  v.count = 4;
  v.last = 3;
  v.max = 5;
  EXPECT_EQ(v.display(), "[sum: 10, last: 3, max: 5, avg: 2.50]");
  StatInstValue iv;
  EXPECT_EQ(iv.display(), "[last: 0, max: 0, avg: 0.00]");
  MessageStats ms;
  EXPECT_EQ(ms.display(), "[messages: [sum: 0, last: 0, max: 0, avg: 0.00], bytes: [sum: 0, last: 0, max: 0, avg: 0.00]]");
}

TEST_F(ReaderTest, SkippedIdBeforeAMessageReleasedWhileWaitingIsReleasedLost) {
  prime(3);
  auto m5 = make(5, 3000, 0, 1200);
  feed(m5.data[0], t0);  // 4 never arrives, 5 stays incomplete
  // The arrival of 6 means 5 is no longer the newest, so it can expire instead of being asked for
  // again.
  feed(make(6, 3000, 0, 1200).data[0], t0 + 1ms);
  auto out = drain(t0 + 64ms);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], (std::pair<std::uint64_t, MessageDeliveryStatus>{4, L}));
  EXPECT_EQ(out[1].first, 5u);
  // Only 4 counts here, since a datagram of 5 was seen.
  EXPECT_EQ(stat(kAbortedOrNeverSeen), 1u);
}

// One loss in every block at once, at every position a block can lose: the
// reader rebuilds them all and the message comes out complete, byte for byte.
TEST_F(ReaderTest, OneLossInEveryBlockIsRebuiltExactly) {
  // Thousands of datagrams pass through this test, so log lines below warning level are turned
  // off.
  log.set_level(wuk::log::LevelFilter::Warn);
  std::uint64_t id = 1;
  for (std::size_t payload : {0, 1, 500, 3000, 11999, 30000}) {
    // Blocks have at most five members, so five positions cover every slot.
    for (std::size_t pos = 0; pos < 5; ++pos) {
      auto m = make(id, 64, payload, 1200);
      std::vector<int> lost_in_block;
      // Group data datagrams by block from their headers; drop the pos-th
      // (modulo the block's length) of each block.
      std::map<std::uint16_t, std::vector<std::size_t>> blocks;
      for (std::size_t i = 0; i < m.data.size(); ++i)
        blocks[DgramHeader::read(m.data[i].span()).value().fec->block].push_back(i);
      std::set<std::size_t> dropped;
      // The modulo maps a position onto shorter blocks: position 4 in a block of 3 drops member 1.
      // Every block loses exactly one datagram, the most that one correction can repair.
      for (auto &[b, members] : blocks) dropped.insert(members[pos % members.size()]);
      for (std::size_t i = 0; i < m.data.size(); ++i)
        if (!dropped.count(i)) feed(m.data[i], t0);
      // Corrections come after the surviving data, so each completes its block and triggers the
      // rebuild.
      for (const auto &c : m.fec) feed(c, t0);
      (void)reader.prepare_ready_messages(t0);
      auto out = reader.pop_message_with_id();
      ASSERT_TRUE(out) << payload << "/" << pos;
      EXPECT_EQ(out->first, id);
      ASSERT_EQ(out->second.status, C) << payload << "/" << pos;
      EXPECT_TRUE(std::equal(m.body.begin(), m.body.end(), out->second.body.data().begin()));
      ASSERT_EQ(out->second.payload.size(), payload);
      EXPECT_TRUE(std::equal(m.payload.begin(), m.payload.end(), out->second.payload.data().begin()))
          << payload << "/" << pos;
      // Ids must rise by one each round: a reused id would be discarded as already processed, and
      // a skipped one would hold the message back behind a placeholder.
      ++id;
    }
  }
}

// A peer cannot make the receiver allocate without bound: headers that
// announce huge sizes or datagram counts are refused before anything is
// allocated, and messages in flight stay within the memory budget. Checked
// with a counter of every heap allocation the test program makes
// (alloc_counter.h).
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "manual_clock.h"
#include "test_util.h"
#include "wuk/datagram/decoder.h"
#include "wuk/datagram/reader.h"

using namespace wuk::datagram;
using namespace wuk::datagram;
using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t kPid = 3;

// One datagram whose header announces the given sizes; `fec_blocks` 0 means a
// plain header. Its data area is `area` bytes of zeros.
std::vector<std::uint8_t> crafted(std::uint64_t id, std::uint32_t body, std::uint32_t payload, std::uint16_t ds,
                                  std::size_t area, DgramVersion version = DgramVersion::PlainData,
                                  std::uint16_t fec_blocks = 0) {
  DgramHeader h;
  h.protocol_id = kPid;
  h.version = version;
  h.id = id;
  h.message_body_size = body;
  h.message_payload_size = payload;
  h.dgram_size = ds;
  if (fec_blocks) {
    h.version = DgramVersion::DataAndFec;
    h.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 1, 0, 0, fec_blocks};
  }
  std::vector<std::uint8_t> out(h.len() + area, 0);
  EXPECT_TRUE(h.write(out).is_ok());
  return out;
}

struct Measure {
  std::uint64_t before = dgtest::heap_allocated();
  Measure() { dgtest::reset_heap_largest(); }
  std::uint64_t bytes() const { return dgtest::heap_allocated() - before; }
  std::uint64_t largest() const { return dgtest::heap_largest(); }
};

struct AllocCap : ::testing::Test {
  void SetUp() override { dgtest::LogCapture::get().set_level(wuk::log::LevelFilter::Off); }
  void TearDown() override { dgtest::LogCapture::get().set_level(wuk::log::LevelFilter::Trace); }
};
}  // namespace

TEST_F(AllocCap, HugeAnnouncedSizeIsRefusedWithoutAllocating) {
  auto limits = wuk::wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();  // the largest limits: 64 MiB each
  Decoder decoder(limits);
  auto d = crafted(1, 0x7FFFFFFF, 0x7FFFFFFF, 1200, 1200);
  auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(d)});
  ASSERT_TRUE(raw);
  Measure m;
  auto err = decoder.accumulate(std::move(*raw));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, wuk::wire::DecoderError::Kind::TooBig);
  EXPECT_LT(m.bytes(), 4096u);
  EXPECT_EQ(decoder.reader().in_flight(), 0u);
}

TEST_F(AllocCap, HugeAnnouncedCountIsRefusedWithoutAllocating) {
  // 64 MiB of body in one-byte datagrams: 67 million datagrams announced.
  DgramReader reader(control_messages_allocator(), 0x4000000, 0x4000000);
  auto d = crafted(1, 0x4000000, 0, 1, 1);
  Measure m;
  auto r = reader.accumulate_dgram(d, Instant{} + 1s, kPid);
  EXPECT_EQ(r.kind, AccumulateKind::Nothing);
  EXPECT_LT(m.bytes(), 4096u);
  EXPECT_EQ(reader.in_flight(), 0u);
  EXPECT_EQ(reader.stats()[kInvalidDgrams].running_count, 1u);

  // The same announcement in a recovery request does not make its flags.
  auto req = crafted(1, 0x7FFFFFFF, 0, 1, 0, DgramVersion::Recovery);
  req.push_back(0);  // mode "everything"
  Measure m2;
  r = reader.accumulate_dgram(req, Instant{} + 1s, kPid);
  EXPECT_EQ(r.kind, AccumulateKind::Nothing);
  EXPECT_LT(m2.bytes(), 4096u);
  EXPECT_EQ(reader.stats()[kInvalidDgrams].running_count, 2u);
}

TEST_F(AllocCap, MessagesInFlightStayWithinTheBudget) {
  // The QUIC stream's first limits: body 64 KiB, no payload.
  auto limits = wuk::wire::DecoderLimits::create();
  Decoder decoder(limits);
  auto &reader = decoder.reader();
  const std::uint32_t body = 65536;
  const std::uint16_t ds = 1000;
  Measure m;
  std::uint64_t accepted = 0;
  // One datagram each of 500 messages that each announce the largest body.
  for (std::uint64_t id = 1; id <= 500; ++id) {
    auto d = crafted(id, body, 0, ds, ds, DgramVersion::DataAndFec, 13);
    auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(d)});
    ASSERT_FALSE(decoder.accumulate(std::move(*raw)));
    accepted = std::max<std::uint64_t>(accepted, reader.in_flight());
    ASSERT_LE(reader.memory_in_use(), reader.memory_budget());
  }
  const std::size_t budget = reader.memory_budget();
  EXPECT_EQ(budget, std::size_t{1} << 20);
  EXPECT_GT(reader.over_budget_drops(), 400u);
  EXPECT_GE(accepted, 4u);  // a few of the largest messages fit at once
  // Everything the 500 datagrams made us allocate: within the budget plus
  // the datagrams themselves and bookkeeping.
  EXPECT_LT(m.bytes(), budget + 500 * (2 * ds + 1024));
  EXPECT_LT(m.largest(), 128u * 1024);

  // Once the waiting messages leave, new ones are taken again.
  wuk::rt::Waker w;
  wuk::rt::Context cx(w);
  std::vector<std::uint8_t> more = crafted(1000, 16, 0, 100, 100);
  // The decoder reads the runtime's clock: an hour after now, whatever the
  // clock's origin (the machine's uptime), every message has expired.
  (void)reader.prepare_ready_messages(std::chrono::steady_clock::now() + 3600s);
  while (reader.pop_message()) {
  }
  auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(more)});
  auto drops = reader.over_budget_drops();
  ASSERT_FALSE(decoder.accumulate(std::move(*raw)));
  EXPECT_EQ(reader.over_budget_drops(), drops);
}

namespace {
using dgtest::ManualClock;

DatagramRawPreamble preamble_of(std::vector<std::uint8_t> d) {
  auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(std::move(d))});
  EXPECT_TRUE(raw);
  return std::move(*raw);
}

// Heap bytes held now beyond those held when it was made.
struct Held {
  std::int64_t before = dgtest::heap_live();
  std::int64_t bytes() const { return dgtest::heap_live() - before; }
};

// A decoder with the first limits of a stream (body 64 KiB, no payload) on a
// hand-driven clock, polled only when a test says so.
struct Unpolled : AllocCap {
  ManualClock clock{100s};
  Decoder decoder{wuk::wire::DecoderLimits::create(), dgtest::manual_runtime(&clock)};
  wuk::rt::Waker waker;
  wuk::rt::Context cx{waker};

  // Everything the decoder hands out until it has nothing ready.
  std::vector<DecoderPoll> drain() {
    std::vector<DecoderPoll> out;
    for (;;) {
      auto p = decoder.poll_next_message(cx);
      if (p.kind == DecoderPoll::Kind::NotReady || p.kind == DecoderPoll::Kind::NotReadyTimerArmed) return out;
      out.push_back(std::move(p));
    }
  }
};
}  // namespace

TEST_F(Unpolled, PeerRecoveryRequestsCountAgainstTheBudget) {
  // A recovery request announcing 65,535 one-byte datagrams, mode
  // "everything": it used to hold one flag per announced datagram, queued
  // without limit until the next poll (2,000 of them held about 125 MiB).
  const auto request = dgtest::hex("09 02 01 80 00 ff ff 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
  auto &reader = decoder.reader();
  const std::size_t budget = reader.memory_budget();
  Held held;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(decoder.accumulate(preamble_of(request)));
    ASSERT_LE(reader.memory_in_use(), budget);
  }
  EXPECT_GT(reader.memory_in_use(), 0u);
  EXPECT_LT(held.bytes(), static_cast<std::int64_t>(budget));

  // Handed out, they give their share of the budget back, and what did not
  // fit was dropped.
  const auto out = drain();
  EXPECT_GT(out.size(), 100u);
  EXPECT_EQ(out.size() + reader.over_budget_drops(), 2000u);
  for (const auto &p : out) {
    ASSERT_EQ(p.kind, DecoderPoll::Kind::PeerRecoveryRequest);
    EXPECT_EQ(p.remote->request.num_dgrams, 65535u);
    EXPECT_EQ(p.remote->request.missing, 65535u);
    EXPECT_FALSE(p.remote->request.is_acked(65534));
  }
  EXPECT_EQ(reader.memory_in_use(), 0u);
}

TEST_F(Unpolled, PlaceholdersForSkippedIdsCountAgainstTheBudget) {
  // 5,000 complete one-datagram messages with ids 200, 400, ...: each used to
  // add 199 placeholders outside the budget (about 290 MiB held).
  auto &reader = decoder.reader();
  const std::size_t budget = reader.memory_budget();
  const std::vector<std::uint8_t> area(8, 0);  // an empty application message
  Held held;
  for (std::uint64_t n = 1; n <= 5000; ++n) {
    auto d = crafted(200 * n, 8, 0, 8, 0);
    d.insert(d.end(), area.begin(), area.end());
    ASSERT_FALSE(decoder.accumulate(preamble_of(std::move(d))));
    ASSERT_LE(reader.memory_in_use(), budget);
  }
  // Beyond the budget: the seen-datagram set, whose size is fixed.
  EXPECT_LT(held.bytes(), static_cast<std::int64_t>(budget + 512 * 1024));
  EXPECT_GT(reader.over_budget_drops(), 0u);

  // Once polled, everything taken is handed out in order: the first
  // message's skipped ids as lost messages, then the messages.
  clock.now += 1s;
  const auto out = drain();
  ASSERT_GE(out.size(), 200u);
  for (std::size_t i = 0; i < 199; ++i)
    EXPECT_EQ(out[i].message->application()->metadata().delivery_status, wuk::wire::DeliveryStatus::Lost) << i;
  EXPECT_EQ(out[199].message->application()->metadata().delivery_status, wuk::wire::DeliveryStatus::Complete);
  EXPECT_EQ(reader.memory_in_use(), 0u);
  EXPECT_EQ(reader.in_flight(), 0u);
}

TEST_F(Unpolled, ReleasedMessagesCountUntilHandedOut) {
  // Messages released but not yet handed out stay counted: otherwise an
  // owner that polls once and then stops could be made to hold the budget
  // twice, once released and once in flight.
  auto &reader = decoder.reader();
  const std::size_t cost = DgramIncomingMessage::memory_cost(
      DgramHeader::read(crafted(1, 60000, 0, 1000, 1000)).value());
  for (std::uint64_t id = 1; id <= 8; ++id) (void)decoder.accumulate(preamble_of(crafted(id, 60000, 0, 1000, 1000)));
  const std::size_t in_flight = reader.in_flight();
  ASSERT_GE(in_flight, 2u);
  EXPECT_EQ(reader.memory_in_use(), in_flight * cost);
  clock.now += 1s;
  (void)reader.prepare_ready_messages(clock.now);
  EXPECT_EQ(reader.memory_in_use(), in_flight * cost);  // released, still held
  while (reader.pop_message()) {
  }
  EXPECT_EQ(reader.memory_in_use(), cost);  // the newest waits for its resend
}

TEST_F(Unpolled, LegacyControlMessagesCountAgainstTheBudget) {
  // Network statistics from legacy control datagrams wait in a queue of the
  // decoder; a peer sending them to an owner that does not poll cannot make
  // that queue grow past the budget.
  const auto datagram = dgtest::hex("09 03 0a 12 09 01 00 00 00 00 00 00 00 11 14 00 00 00 00 00 00 00");
  auto &reader = decoder.reader();
  Held held;
  for (int i = 0; i < 100000; ++i) ASSERT_FALSE(decoder.accumulate(preamble_of(datagram)));
  EXPECT_LE(reader.memory_in_use(), reader.memory_budget());
  EXPECT_LT(held.bytes(), static_cast<std::int64_t>(reader.memory_budget()));
  const auto out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.size() + reader.over_budget_drops(), 100000u);
  EXPECT_EQ(out.front().message->control()->debug_text(),
            "IntermediateNetworkStats(IntermediateNetworkStats { intermediate_id: 1, rtt: 20ms })");
  EXPECT_EQ(reader.memory_in_use(), 0u);
}

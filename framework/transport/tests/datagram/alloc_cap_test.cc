// A peer cannot make the receiver allocate without bound: headers that
// announce huge sizes or datagram counts are refused before anything is
// allocated, and messages in flight stay within the memory budget. Checked
// with a counter of every heap allocation the test program makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "test_util.h"
#include "wuk/datagram/decoder.h"
#include "wuk/datagram/reader.h"

namespace {
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_largest{0};

void *counted(std::size_t n) {
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  std::uint64_t prev = g_largest.load(std::memory_order_relaxed);
  while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
  }
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void *operator new(std::size_t n) { return counted(n); }
void *operator new[](std::size_t n) { return counted(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

using namespace zul::transport::datagrams;
using namespace zul::transport::datagrams::fwx;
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
  std::uint64_t before = g_bytes.load();
  Measure() { g_largest = 0; }
  std::uint64_t bytes() const { return g_bytes.load() - before; }
  std::uint64_t largest() const { return g_largest.load(); }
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
  (void)reader.prepare_ready_messages(Instant{} + 3600s);
  while (reader.pop_message()) {
  }
  auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::from_vector(more)});
  auto drops = reader.over_budget_drops();
  ASSERT_FALSE(decoder.accumulate(std::move(*raw)));
  EXPECT_EQ(reader.over_budget_drops(), drops);
}

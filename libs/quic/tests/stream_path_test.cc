// Two stream managers over a simulated path that loses and reorders packets:
// every byte arrives exactly once and in order, no window is ever exceeded
// (the receiver closes the connection if one is), and the receiver's
// reassembly memory stays within the windows it announced.
//
// The default moves 8 MB per case; JOV_QUIC_PATH_BYTES sets another amount
// (the README gives a 100 MB run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "stream_harness.h"

namespace quic::stream {
namespace {

using test::Packet;
using test::Side;

uint8_t path_byte(uint64_t id, uint64_t off) { return static_cast<uint8_t>((off * 131) ^ (off >> 9) ^ id); }

struct InFlight {
  uint64_t due;
  Packet p;
};

// One direction of the path: packets held for a random delay (reordering)
// or dropped; the sender learns of a drop when three later packets were
// acknowledged or after 30 ticks.
struct PathDirection {
  std::mt19937_64 *rng;
  double loss;
  std::vector<InFlight> queue;
  std::map<uint64_t, uint64_t> outstanding;  // pn -> tick sent

  void send(Packet p, uint64_t tick) {
    outstanding[p.pn] = tick;
    if (std::uniform_real_distribution<double>(0, 1)(*rng) < loss) return;
    queue.push_back({tick + 1 + (*rng)() % 6, std::move(p)});
  }
  void deliver(uint64_t tick, Side &from, Side &to) {
    std::vector<InFlight> later;
    for (auto &f : queue) {
      if (f.due > tick) {
        later.push_back(std::move(f));
        continue;
      }
      auto r = test::deliver(*to.m, f.p);
      ASSERT_TRUE(r.is_ok()) << r.error().reason;
      from.ack(f.p.pn);
      outstanding.erase(f.p.pn);
      std::vector<uint64_t> lost;
      for (auto &[pn, sent] : outstanding)
        if (pn + 3 < f.p.pn) lost.push_back(pn);
      for (uint64_t pn : lost) {
        from.lose(pn);
        outstanding.erase(pn);
      }
    }
    queue = std::move(later);
    std::vector<uint64_t> late;
    for (auto &[pn, sent] : outstanding)
      if (sent + 30 < tick) late.push_back(pn);
    for (uint64_t pn : late) {
      from.lose(pn);
      outstanding.erase(pn);
    }
  }
};

size_t path_bytes() {
  if (const char *e = std::getenv("JOV_QUIC_PATH_BYTES")) return std::strtoull(e, nullptr, 10);
  return 8'000'000;
}

void run_path(int streams, double loss, uint64_t seed) {
  Limits l;
  l.max_send_buffer_size = 256 * 1024;
  Side c(l, l, EndpointType::Client), s(l, l, EndpointType::Server);
  std::mt19937_64 rng(seed);
  PathDirection up{&rng, loss, {}, {}}, down{&rng, loss, {}, {}};
  const size_t total = path_bytes();
  const size_t per_stream = total / streams;
  test::TestWaker w;
  std::vector<uint64_t> ids;
  for (int i = 0; i < streams; ++i) {
    OpenToken t;
    auto p = c.m->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
    ASSERT_TRUE(p.ready());
    ids.push_back(p.value().value());
  }
  // By stream index (ID / 4).
  std::vector<uint64_t> written_v(ids.size()), read_v(ids.size());
  auto written_of = [&](uint64_t id) -> uint64_t & { return written_v[id >> 2]; };
  auto read_of = [&](uint64_t id) -> uint64_t & { return read_v[id >> 2]; };
  std::set<uint64_t> finished_writing, finished_reading;
  std::vector<uint64_t> accepted;
  size_t max_held = 0;
  for (uint64_t tick = 0; finished_reading.size() < ids.size(); ++tick) {
    ASSERT_LT(tick, 2'000'000u) << "no progress";
    c.now = s.now = Timestamp::from_micros(1'000'000 + tick * 1000);
    // The client writes 16 KiB chunks while its buffers take them.
    for (uint64_t id : ids) {
      while (!finished_writing.count(id)) {
        const size_t n = std::min<size_t>(16 * 1024, per_stream - written_of(id));
        auto chunk = wuk::BytesMut::with_capacity(n);
        for (size_t k = 0; k < n; ++k) chunk.put_u8(path_byte(id, written_of(id) + k));
        std::vector<wuk::Bytes> v{std::move(chunk).freeze()};
        ops::Request r;
        r.send(v);
        if (written_of(id) + n == per_stream) r.finish();
        auto resp = c.m->poll_request(id, r, &w.cx);
        ASSERT_TRUE(resp.is_ok());
        if (resp.value().tx->consumed_chunks == 0) break;
        written_of(id) += n;
        if (written_of(id) == per_stream) finished_writing.insert(id);
      }
    }
    for (int k = 0; k < 48 && c.m->has_transmission_interest(); ++k) up.send(c.build(), tick);
    for (int k = 0; k < 4 && s.m->has_transmission_interest(); ++k) down.send(s.build(), tick);
    up.deliver(tick, c, s);
    down.deliver(tick, s, c);
    if (::testing::Test::HasFatalFailure()) return;
    c.m->on_timeout(c.now);
    s.m->on_timeout(s.now);
    // The server accepts and reads everything it can.
    for (;;) {
      auto a = s.m->poll_accept(StreamType::Bidirectional, w.cx);
      if (a.is_pending()) break;
      accepted.push_back(*a.value().value());
    }
    for (uint64_t id : accepted) {
      if (finished_reading.count(id)) continue;
      std::vector<wuk::Bytes> out(8);
      ops::Request r;
      r.receive(out);
      auto resp = s.m->poll_request(id, r, &w.cx);
      ASSERT_TRUE(resp.is_ok());
      for (size_t i = 0; i < resp.value().rx->consumed_chunks; ++i) {
        const auto &b = out[i];
        for (size_t k = 0; k < b.size(); ++k)
          if (b[k] != path_byte(id, read_of(id) + k)) FAIL() << "stream " << id << " byte " << read_of(id) + k;
        read_of(id) += b.size();
      }
      if (resp.value().rx->status == ops::Status::Finished) {
        ASSERT_EQ(read_of(id), per_stream);
        finished_reading.insert(id);
      }
    }
    if (tick % 64 == 0) {
      size_t held = 0;
      s.m->container().for_each([&](const StreamImpl &st) {
        for (const auto &slot : st.rx.buffer().slots()) held += slot.capacity;
      });
      max_held = std::max(max_held, held);
      // Within the connection window plus, per stream, the two partly used
      // allocation blocks at the edges of its data.
      ASSERT_LE(held, l.data_window + ids.size() * 2 * 65536) << "tick " << tick;
    }
  }
  EXPECT_LE(s.m->incoming_bytes_progressed(), total);
  EXPECT_EQ(s.m->incoming_bytes_progressed(), per_stream * streams);
  ::testing::Test::RecordProperty("max_held", static_cast<int>(max_held));
}

TEST(StreamPath, OneStreamUnderLossAndReorder) { run_path(1, 0.03, 1); }
TEST(StreamPath, HundredStreamsUnderLossAndReorder) { run_path(100, 0.03, 2); }

}  // namespace
}  // namespace quic::stream

// Our server sends a body to our client through the loopback relay
// (`zul-udp-relay`'s engine): how loss recovery answers real loss and real
// reordering. The server's subscriber logs every 1-RTT packet sent, every
// packet in flight declared lost and every congestion signal, in the order
// its connection reports them; the judgement reads that order only, never
// the times of the entries. A signal answers a loss whose packet left after
// the previous signal: one for a packet that left before it (a signal per
// lost packet, a second signal inside an episode) shows against the log
// whatever the machine's load. The loss episodes are counted from the log
// as well (a loss opens one when its packet left after the loss that
// opened the current one): that is as many as the sender may signal, not
// as many as it must, since a sender that is not using its window (an
// application that cannot keep it full, as on a loaded machine) stays in
// its recovery period until an acknowledgement comes while it is.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "../connection_harness.h"
#include "endpoint_ends.h"
#include "quic/endpoint.h"
#include "support/borrowing_task.hpp"
#include "udp_relay/relay.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
using wuk::rt::Context;
using wuk::rt::poll_fn;

SocketAddress rr_loopback(uint16_t port = 0) { return v4_addr(127, 0, 0, 1, port); }

// What the sender did, in the order its connection reported it.
class SenderLog : public event::Subscriber {
 public:
  struct Entry {
    enum Kind { Sent, Lost, Signal } kind;
    uint64_t pn = 0;
  };
  void on_packet_sent(std::any &, const event::ConnectionMeta &, const event::PacketSent &e) override {
    if (e.packet_type == recovery::event::PacketType::OneRtt) add({Entry::Sent, e.packet_number});
  }
  void on_packet_lost(std::any &, const event::ConnectionMeta &, const recovery::event::PacketLost &e) override {
    // ACK-only packets are no congestion signal: they count no bytes.
    if (e.header.type == recovery::event::PacketType::OneRtt && !e.is_mtu_probe && e.bytes_lost > 0)
      add({Entry::Lost, e.header.packet_number});
  }
  void on_congestion(std::any &, const event::ConnectionMeta &, uint8_t,
                     recovery::event::CongestionSource source) override {
    if (source == recovery::event::CongestionSource::PacketLoss) add({Entry::Signal, 0});
  }
  std::vector<Entry> entries() {
    std::lock_guard l(m_);
    return log_;
  }

 private:
  void add(Entry e) {
    std::lock_guard l(m_);
    log_.push_back(e);
  }
  std::mutex m_;
  std::vector<Entry> log_;
};

struct Tally {
  size_t lost = 0, signals = 0, episodes = 0;
  // Signals none of whose losses left after the signal before: each one a
  // signal inside an episode already signalled.
  size_t inside = 0;
};

// By the log's order alone: a packet logged as sent before a signal left at
// or before the moment that signal's recovery period began.
Tally rr_tally(const std::vector<SenderLog::Entry> &log) {
  Tally t;
  std::map<uint64_t, size_t> sent;  // packet number -> its place in the log
  std::optional<size_t> period_start, last_signal;
  // The latest send among the losses declared since the last entry of
  // another kind: the detection a signal follows declares its losses just
  // before it, with nothing sent in between.
  std::optional<size_t> newest_loss_sent;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto &e = log[i];
    switch (e.kind) {
      case SenderLog::Entry::Sent:
        sent[e.pn] = i;
        newest_loss_sent.reset();
        break;
      case SenderLog::Entry::Lost: {
        ++t.lost;
        const auto s = sent.find(e.pn);
        if (s == sent.end()) break;
        if (!newest_loss_sent || *newest_loss_sent < s->second) newest_loss_sent = s->second;
        if (!period_start || *period_start < s->second) {
          ++t.episodes;
          period_start = i;
        }
        break;
      }
      case SenderLog::Entry::Signal:
        ++t.signals;
        if (last_signal && (!newest_loss_sent || *newest_loss_sent < *last_signal)) ++t.inside;
        last_signal = i;
        newest_loss_sent.reset();
        break;
    }
  }
  return t;
}

wuk::rt::Task<bool> rr_send(stream::api::Stream &s, wuk::Bytes chunk) {
  auto r = co_await poll_fn([&](Context &cx) { return s.poll_send(chunk, cx); });
  co_return r.is_ok();
}

// The server answers the client's one-byte request with `n` bytes.
wuk::rt::Task<void> rr_serve(Server &server, uint64_t n) {
  auto c = co_await server.accept();
  if (!c) co_return;
  api::Connection conn = std::move(*c);
  auto s = co_await conn.accept_stream(StreamType::Bidirectional);
  if (s.is_err() || !s.value()) co_return;
  stream::api::Stream st = std::move(*s.value());
  while (true) {
    auto r = co_await poll_fn([&](Context &cx) { return st.poll_receive(cx); });
    if (r.is_err() || !r.value()) break;
  }
  const std::vector<uint8_t> block(65536, 'z');
  const wuk::Bytes chunk = wuk::Bytes::copy_from(block.data(), block.size());
  for (uint64_t left = n; left > 0;) {
    wuk::Bytes b = left < chunk.size() ? wuk::Bytes::copy_from(block.data(), static_cast<size_t>(left)) : chunk;
    left -= b.size();
    if (!co_await rr_send(st, std::move(b))) co_return;
  }
  (void)co_await poll_fn([&](Context &cx) { return st.poll_close(cx); });
  while (!conn.error()) co_await wuk::rt::sleep(wuk::rt::Duration(10ms));
}

struct Outcome {
  uint64_t received = 0;
  Tally tally;
  zul::test::relay::Stats to_client, to_server;
};

Outcome rr_fetch(const zul::test::relay::Config &path, uint64_t n) {
  Outcome out;
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-relay-rec", 4});
  auto log = std::make_shared<SenderLog>();
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(rr_loopback()).build())
               .with_event(log)
               .start();
  if (s.is_err()) panic("server start: " + s.error().display());
  Server server = std::move(s).value();
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(rr_loopback()).build())
               .start();
  if (c.is_err()) panic("client start: " + c.error().display());
  Client client = std::move(c).value();

  zul::test::relay::Config rc = path;
  rc.server_port = server.local_addr().port();
  zul::test::relay::Relay relay(rc);
  std::string error;
  EXPECT_TRUE(relay.open(error)) << error;
  relay.start();
  // Gone before the server and the relay it uses.
  std::optional<zul::testing::BorrowingTask<>> served;
  served.emplace(rt, rt.spawn(rr_serve(server, n)));
  auto body = [&]() -> wuk::rt::Task<void> {
    auto a = co_await client.connect(endpoint::Connect(rr_loopback(relay.port())).with_server_name("localhost"));
    EXPECT_TRUE(a.is_ok()) << (a.is_err() ? a.error().display() : "");
    if (a.is_err()) co_return;
    api::Connection conn = std::move(a).value();
    auto o = co_await conn.open_bidirectional_stream();
    if (o.is_err()) co_return;
    stream::api::Stream st = std::move(o).value();
    if (!co_await rr_send(st, wuk::Bytes::copy_from("g", 1))) co_return;
    (void)co_await poll_fn([&](Context &cx) { return st.poll_close(cx); });
    while (true) {
      auto r = co_await poll_fn([&](Context &cx) { return st.poll_receive(cx); });
      if (r.is_err() || !r.value()) break;
      out.received += r.value()->size();
    }
    conn.close(application::Error{VarInt::unchecked(0)});
  };
  EXPECT_TRUE(rt.block_on(wuk::rt::timeout(wuk::rt::Duration(60s), body())).has_value()) << "timed out";
  out.tally = rr_tally(log->entries());
  // The server's connection ends with its task: the client's close crosses
  // the lossy path once, and the last acknowledgements may be lost with it,
  // so the server might never hear that the client is done and would then
  // wait for its idle timeout (30 s), longer than the endpoints are waited
  // for. Its handles dropped, the server closes the connection itself.
  served.reset();
  end_endpoints(rt, server, client);
  relay.stop();
  out.to_client = relay.stats(1);
  out.to_server = relay.stats(0);
  return out;
}

// Both directions alike: delay each way, its jitter (which reorders),
// independent loss and loss in bursts.
zul::test::relay::Config rr_path(uint64_t delay_ms, uint64_t jitter_ms, double loss, double burst_start,
                                 uint32_t burst_length, uint64_t seed) {
  zul::test::relay::Config rc;
  rc.seed = seed;
  for (auto *d : {&rc.to_server, &rc.to_client}) {
    d->delay = Duration::from_millis(delay_ms);
    d->jitter = Duration::from_millis(jitter_ms);
    d->loss = loss;
    d->burst_start = burst_start;
    d->burst_length = burst_length;
    d->rate_bytes_per_sec = 50'000'000 / 8;
    d->queue_bytes = 1024 * 1252;
  }
  return rc;
}

TEST(RelayRecovery, CongestionSignalsFollowLossEpisodes) {
  struct Row {
    const char *name;
    zul::test::relay::Config path;
    uint64_t bytes;
    bool bursts;  // losses come several to an episode
  };
  const Row rows[] = {
      {"1 % loss, 20 ms round trip", rr_path(10, 0, 0.01, 0, 0, 31), 1'500'000, false},
      {"1 % of datagrams start a burst of 4 lost, 20 ms round trip", rr_path(10, 0, 0, 0.01, 4, 32), 1'500'000, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = rr_fetch(r.path, r.bytes);
    EXPECT_EQ(o.received, r.bytes);
    EXPECT_GT(o.to_client.lost, 0u);
    EXPECT_GT(o.tally.lost, 0u);
    // The first loss always opens an episode, and each signal answers a loss
    // sent after the signal before it: never two for one episode.
    EXPECT_GT(o.tally.signals, 0u);
    EXPECT_EQ(o.tally.inside, 0u) << o.tally.signals << " signals, " << o.tally.lost << " lost";
    EXPECT_LE(o.tally.signals, o.tally.lost);
    if (r.bursts) {
      EXPECT_LE(2 * o.tally.signals, o.tally.lost) << "a signal per lost packet";
    }
    ::testing::Test::RecordProperty(std::string(r.bursts ? "bursts" : "steady") + "_lost_signals",
                                    std::to_string(o.tally.lost) + "/" + std::to_string(o.tally.signals) + "/" +
                                        std::to_string(o.tally.episodes));
  }
}

// Reordering of 10 +/- 10 ms and no loss, 3 MB. The receiver keeps the
// ranges such a path leaves (dozens of gaps within a round trip) and keeps
// a late packet until a frame that reported it is acknowledged, so every
// packet is acknowledged; the thresholds learn how far the path reorders
// from the first packets declared lost that are acknowledged later, and
// the cuts those caused are undone. With ten ranges and pruning that
// dropped late packets: about 20 signals and 100 packets declared lost
// here, and a quarter of the rate in the benchmark; now 9 to 15 signals
// and 17 to 130 declared lost on a machine loaded 40 to 90, and 98 % of
// the goodput without reordering in the benchmark
// (`jov_quic_endpoint_bench reorder`), which measures the goodput: the
// bound here only catches signals without end.
TEST(RelayRecovery, ReorderingWithoutLossCostsFewSignals) {
  // A path that never drops: the relay's queue takes the whole body. With
  // the bottleneck's own queue the relay dropped datagrams when a loaded
  // machine held up its thread (35 in one run on two busy cores), losses
  // this case is not about.
  zul::test::relay::Config path = rr_path(0, 20, 0, 0, 0, 33);
  for (auto *d : {&path.to_server, &path.to_client}) d->queue_bytes = 64 * 1024 * 1024;
  const Outcome o = rr_fetch(path, 3'000'000);
  EXPECT_EQ(o.received, 3'000'000u);
  EXPECT_EQ(o.to_client.lost + o.to_server.lost + o.to_client.queue_drops + o.to_server.queue_drops, 0u);
  EXPECT_LE(o.tally.signals, 30u) << o.tally.lost << " declared lost";
  ::testing::Test::RecordProperty("declared_lost_signals",
                                  std::to_string(o.tally.lost) + "/" + std::to_string(o.tally.signals));
}

}  // namespace
}  // namespace quic::test

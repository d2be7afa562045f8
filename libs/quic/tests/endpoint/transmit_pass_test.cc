// The endpoint's transmission pass without sockets: an endpoint fed through
// its event-loop calls, its transmit ring drained by hand, so that what one
// pass writes is seen exactly.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "../connection_harness.h"
#include "endpoint/endpoint_impl.h"

namespace quic::test {
namespace {

struct PassClock final : quic::Clock {
  Timestamp t = Timestamp::from_micros(1'000'000);
  Timestamp get_time() const override { return t; }
};

// A client endpoint with `attempts` connection requests waiting, and a
// transmit ring of `entries` one-datagram entries (no segmentation).
struct PassClient {
  PassClient(size_t attempts, uint32_t entries) : ring(io::ring::pair(entries, 1500)) {
    endpoint::EndpointConfig cfg;
    cfg.role = event::EndpointType::Client;
    cfg.client_tls = make_test_client();
    auto [tx, rx] = wuk::rt::channel<endpoint::Request>(attempts);
    for (size_t i = 0; i < attempts; ++i) {
      auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
      answers.push_back(std::move(arx));
      endpoint::Request r{endpoint::Connect(v4_addr(192, 0, 2, 1, 443)).with_server_name("localhost"), std::move(atx),
                          nullptr};
      if (tx.try_send(std::move(r)).is_err()) panic("request queue");
    }
    requests.emplace(std::move(tx));
    ep.emplace(std::move(cfg), std::move(rx), std::nullopt, std::make_shared<endpoint::detail::EndpointState>(),
               endpoint::WakeupQueue());
    txs.rings.push_back(std::move(ring.first));
    txs.full = false;
  }
  // One event-loop turn's wake-ups and transmission.
  void pass() {
    wuk::rt::Waker noop;
    wuk::rt::Context cx(noop);
    (void)ep->poll_wakeups(cx, clock);
    io::TxQueue q(txs);
    ep->transmit(q, clock);
  }
  // The destination IDs of the datagrams the pass wrote (all taken off the ring).
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> ids;
    if (!ring.second.acquire()) return ids;
    for (const mmsghdr &h : ring.second.data()) {
      const auto *b = static_cast<const uint8_t *>(h.msg_hdr.msg_iov[0].iov_base);
      EXPECT_EQ(h.msg_hdr.msg_iov[0].iov_len, 1200u);  // a client's Initial datagram
      ids.emplace_back(b + 6, b + 6 + b[5]);           // long header: version, then the ID's length and bytes
    }
    ring.second.release(ring.second.len());
    return ids;
  }
  PassClock clock;
  std::pair<io::ring::Producer, io::ring::Consumer> ring;
  io::Tx txs;
  std::optional<wuk::rt::Sender<endpoint::Request>> requests;
  std::vector<wuk::rt::OneshotReceiver<endpoint::ConnectResult>> answers;
  std::optional<endpoint::Endpoint> ep;
};

// A connection that has written all it has hands the pass on to the next
// one: every new connection's first flight leaves in the same pass. (The
// queue refuses the empty datagram that ends a connection's turn; taken as
// a full transmit side, it ended the pass after the first connection, and
// the others waited for some later wake-up, possibly forever.)
TEST(EndpointTransmitPass, EveryConnectionWritesInOnePass) {
  PassClient c(3, 8);
  c.pass();
  EXPECT_EQ(c.ep->connection_count(), 3u);
  const auto ids = c.drain();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::vector<uint8_t>>(ids.begin(), ids.end()).size(), 3u);
  c.pass();
  EXPECT_TRUE(c.drain().empty());  // nothing else was due
}

// A full transmit side ends the pass; the connection it stopped, and those
// after it, write in the next pass once entries are free again.
TEST(EndpointTransmitPass, FullRingEndsThePassAndTheRestFollow) {
  PassClient c(3, 2);
  c.pass();
  const auto first = c.drain();
  ASSERT_EQ(first.size(), 2u);
  c.pass();
  const auto second = c.drain();
  ASSERT_EQ(second.size(), 1u);
  std::set<std::vector<uint8_t>> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace quic::test

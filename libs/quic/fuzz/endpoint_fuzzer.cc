// Datagrams into a whole endpoint's receive path, as the sockets would
// hand them over, with transmission passes and timers between them.
//
// Byte 0: bit 0 picks the role (a server that has just taken a real client
// Initial, or a client with one connection attempt under way), bit 1 puts a
// connection's local ID into each short header, bits 2-7 the time step.
// Then datagrams, each behind a two-byte big-endian length. No input may
// stop the process; the connections stay within one per datagram fed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "connection_harness.h"
#include "endpoint/endpoint_impl.h"

using namespace quic;

namespace {

struct EndpointFuzzAllow final : endpoint_limits::Limiter {
  endpoint_limits::Outcome on_connection_attempt(const ConnectionAttempt &) override {
    return endpoint_limits::Outcome::Allow;
  }
};

struct EndpointFuzzClock final : quic::Clock {
  Timestamp t = Timestamp::from_micros(1'000'000);
  Timestamp get_time() const override { return t; }
};

void endpoint_fuzz_drain(io::Tx &tx, io::ring::Consumer &c) {
  if (c.acquire()) c.release(c.len());
  (void)tx;
}

const SocketAddress &endpoint_fuzz_peer() {
  static const SocketAddress a = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 1}}, 50000));
  return a;
}
const SocketAddress &endpoint_fuzz_local() {
  static const SocketAddress a = SocketAddress::from(SocketAddressV4::create(IpV4Address{{192, 0, 2, 2}}, 443));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const tls::Client client_tls = test::make_test_client();
  static const tls::Server server_tls = test::make_test_server();
  const bool client = data[0] & 1, splice = data[0] & 2;
  const uint64_t step_us = static_cast<uint64_t>(data[0] >> 2) * 20000;
  EndpointFuzzClock clock;

  endpoint::EndpointConfig cfg;
  cfg.role = client ? event::EndpointType::Client : event::EndpointType::Server;
  cfg.datagrams = true;
  std::optional<wuk::rt::Receiver<endpoint::Request>> requests;
  std::optional<wuk::rt::Sender<endpoint::Request>> request_tx;
  std::optional<wuk::rt::UnboundedSender<api::Connection>> accepted;
  std::optional<wuk::rt::Receiver<api::Connection>> acceptor;
  std::optional<wuk::rt::OneshotReceiver<endpoint::ConnectResult>> answer;
  if (client) {
    cfg.client_tls = client_tls;
    auto [tx, rx] = wuk::rt::channel<endpoint::Request>(4);
    requests.emplace(std::move(rx));
    auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
    answer.emplace(std::move(arx));
    endpoint::Request r{endpoint::Connect(endpoint_fuzz_peer()).with_server_name("localhost"), std::move(atx), nullptr};
    if (tx.try_send(std::move(r)).is_err()) std::abort();
    request_tx.emplace(std::move(tx));
  } else {
    cfg.server_tls = server_tls;
    cfg.limiter = std::make_shared<EndpointFuzzAllow>();
    auto [tx, rx] = wuk::rt::unbounded_channel<api::Connection>();
    accepted.emplace(std::move(tx));
    acceptor.emplace(std::move(rx));
  }
  auto state = std::make_shared<endpoint::detail::EndpointState>();
  endpoint::Endpoint ep(std::move(cfg), std::move(requests), std::move(accepted), state, endpoint::WakeupQueue());

  auto ring = io::ring::pair(8, 1500);
  io::Tx tx;
  tx.rings.push_back(std::move(ring.first));
  wuk::rt::Waker noop;
  wuk::rt::Context cx(noop);
  auto pass = [&] {
    (void)ep.poll_wakeups(cx, clock);
    {
      io::TxQueue q(tx);
      ep.transmit(q, clock);
    }
    endpoint_fuzz_drain(tx, ring.second);
  };
  pass();
  size_t fed = 0;
  if (!client) {
    // A real client's first datagram makes one server connection.
    static test::SeededRng rng(7);
    connection::Config c;
    c.client = client_tls;
    c.server_name = "localhost";
    c.local_address = endpoint_fuzz_peer();
    c.remote_address = endpoint_fuzz_local();
    c.rng = &rng;
    auto made = connection::Connection::client(std::move(c), clock.t);
    if (made.is_err()) std::abort();
    std::vector<uint8_t> first(1500);
    first.resize(made.value()->poll_transmit(first, clock.t));
    io::RxDatagram d{endpoint_fuzz_peer(), endpoint_fuzz_local(), ExplicitCongestionNotification::NotEct, first, 0};
    ep.on_received(d, clock.t);
    ++fed;
    pass();
  }
  const auto local_id = ep.any_local_id();
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    std::vector<uint8_t> dgram(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    if (splice && local_id && !dgram.empty() && (dgram[0] & 0xc0) == 0x40 && dgram.size() > 1 + local_id->size())
      std::copy(local_id->begin(), local_id->end(), dgram.begin() + 1);
    io::RxDatagram d{endpoint_fuzz_peer(), endpoint_fuzz_local(), ExplicitCongestionNotification::NotEct, dgram, 0};
    ep.on_received(d, clock.t);
    ++fed;
    clock.t = clock.t + Duration::from_micros(step_us);
    pass();
    if (ep.connection_count() > fed + 1) std::abort();
  }
  // Let every timer run out.
  for (int i = 0; i < 4; ++i) {
    clock.t = clock.t + Duration::from_secs(40);
    pass();
  }
  return 0;
}

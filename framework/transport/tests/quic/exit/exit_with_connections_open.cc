// Leaves QUIC connections opening and closing as main returns: an acceptor
// on loopback reading every stream it accepts, and tasks that each make a
// connector, connect, write a message and drop it all (the last release of
// the connection's guard closes it), over and over. Prints "connections
// open" once each task has had a connection, then returns 0 from main with
// all of it still running, so that the process exits while workers start
// and close connections.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "quic/endpoints.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace {

using namespace wuk;
using namespace wuk::quic;
using namespace std::chrono_literals;

constexpr int kChurners = 4;

wire::ApplicationMessage small_message() {
  return wire::ApplicationMessage(wire::Metadata{}, MemoryChunks::single(Bytes::copy_from(std::string(64, 'x'))),
                                  MemoryChunks());
}

rt::Task<void> read_forever(std::shared_ptr<QuicStream> s) {
  for (;;) {
    auto r = s->read_message();
    if ((co_await std::move(r)).is_err()) co_return;
  }
}

rt::Task<void> accept_forever(std::shared_ptr<QuicAcceptor> acceptor) {
  for (;;) {
    auto accepting = acceptor->accept();
    auto s = co_await std::move(accepting);
    if (s.is_err()) co_return;
    rt::runtime().spawn(read_forever(std::shared_ptr<QuicStream>(std::move(s.value())))).detach();
  }
}

rt::Task<void> churn(net::SocketAddr at, tls::Digest pin, std::shared_ptr<std::atomic<int>> connected) {
  bool counted = false;
  for (;;) {
    auto connector = QuicConnectorConfigBuilder::builder(at)
                         .with_server_name(net::ServerName::parse("localhost").value())
                         .with_connect_timeout(io::Duration::from_secs(5))
                         .with_trusted_certificate(pin)
                         .build_connector();
    auto connecting = connector->connect();
    auto c = co_await std::move(connecting);
    if (c.is_err()) {
      auto pause = rt::sleep(10ms);
      co_await std::move(pause);
      continue;
    }
    auto writing = c.value()->write_message(small_message());
    (void)co_await std::move(writing);
    if (!counted) {
      counted = true;
      connected->fetch_add(1);
    }
  }
}

rt::Task<int> open_connections() {
  auto id = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("localhost").value()})
                .with_not_before_now_utc()
                .with_offset_days(1);
  tls::Identity identity = std::move(id.value()).build();
  const tls::Digest pin = identity.chain().digests().front();
  auto cfg = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
                 .with_identity(std::move(identity))
                 .build();
  auto creating = QuicAcceptor::create(std::move(cfg));
  auto a = co_await std::move(creating);
  if (a.is_err()) {
    std::fprintf(stderr, "acceptor: %s\n", a.error().display().c_str());
    co_return 1;
  }
  std::shared_ptr<QuicAcceptor> acceptor = a.value();
  rt::runtime().spawn(accept_forever(acceptor)).detach();
  auto connected = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChurners; ++i)
    rt::runtime().spawn(churn(acceptor->local_addrs().front(), pin, connected)).detach();
  for (int i = 0; i < 3000 && connected->load() < kChurners; ++i) {
    auto nap = rt::sleep(10ms);
    co_await std::move(nap);
  }
  if (connected->load() < kChurners) {
    std::fprintf(stderr, "only %d of %d tasks connected\n", connected->load(), kChurners);
    co_return 1;
  }
  auto flowing = rt::sleep(50ms);  // connections opening and closing in full flow
  co_await std::move(flowing);
  co_return 0;
}

}  // namespace

int main() {
  const int status = rt::runtime().block_on(open_connections());
  if (status != 0) return status;
  std::printf("connections open\n");
  std::fflush(stdout);
  return 0;
}

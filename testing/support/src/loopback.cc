// A WebSocket/TLS connection on 127.0.0.1: our connector on one end, our TLS
// acceptor and WebSocket upgrade on the other, each end a WukNetworkStream.
#include "support/loopback.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "wuk/capi/network_stream.hpp"
#include "wuk/runtime/net.h"
#include "wuk/runtime/sync.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/tls/stream.h"
#include "websocket/acceptor.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/stream.h"

namespace {

using namespace std::chrono_literals;
using namespace wuk;

using ServerStream = std::unique_ptr<websocket::WebSocketStream>;

std::optional<net::SocketAddr> addr_of(const rt::net::SocketAddress &a) {
  return net::SocketAddr::parse(a.host + ":" + std::to_string(a.port));
}

// Takes connections until one completes both handshakes: a connection
// from elsewhere (a program probing whether a port listens) that reached
// the listener first must not leave ours waiting in the backlog until its
// handshake times out. Ends when the pair is made, or with the task's
// abort when the caller gave up.
rt::Task<void> accept_one(std::shared_ptr<rt::net::TcpListener> listener,
                          std::shared_ptr<const tls::TlsServerConfig> config, rt::OneshotSender<ServerStream> out) {
  for (;;) {
    auto accepting = listener->accept();
    auto tcp = co_await std::move(accepting);
    // A failing listener ends the task without a send, whereas a failed handshake further down
    // only gives up that one connection and goes back to accept.
    if (tcp.is_err()) co_return;
    websocket::TcpFacts facts;
    // Both addresses are read now because the socket is moved into the TLS handshake below and
    // can't be asked afterwards.
    facts.local = addr_of(tcp.value().local_address());
    facts.peer = addr_of(tcp.value().peer_address());
    tls::TlsAcceptor acceptor(config);
    auto [span, handshake] = acceptor.start_handshake(tls::byte_stream(std::move(tcp.value())));
    auto t = co_await std::move(handshake);
    if (t.is_err()) continue;
    auto [ws_span, upgrade] = websocket::WebSocketUpgradeAcceptor::start_handshake(
        std::make_shared<websocket::WebSocketUpgradeAcceptor>(), std::move(t.value()));
    auto r = co_await std::move(upgrade);
    if (r.is_err()) continue;
    auto s = websocket::WebSocketStream::create(std::move(r.value().ws), 10s, 1s, r.value().peer_certificates, facts,
                                                r.value().origin);
    // Both handshakes are complete by now, so this was the caller's own connection and no other is
    // coming: the task ends instead of looping.
    if (s.is_err()) co_return;
    (void)out.send(std::move(s.value()));
    co_return;
  }
}

}  // namespace

// Blocks the calling thread until both ends are up. The two out parameters are written together at
// the very end, so a FALSE return leaves them untouched.
extern "C" gboolean wuk_test_websocket_pair(WukNetworkStream **client, WukNetworkStream **server) {
  // One name serves both sides: the certificate is issued for it and the connector is configured
  // with it, so the two have to stay equal.
  auto localhost = tls::ServerName::parse("localhost").value();
  auto identity = tls::SelfSignedIdentityBuilder::with_subject_alt_names({localhost})
                      .with_not_before_now_utc()
                      .with_offset_days(1)
                      .value()
                      .build();
  // Taken before the identity is moved into the server configuration. The certificate is
  // self-signed, so the connector is given this digest to trust it by.
  const tls::Digest pin = identity.chain().end_entity().digest();
  auto config = tls::TlsServerConfigBuilder::create(std::move(identity))
                    .with_default_tls_version()
                    .with_default_ciphers()
                    .build();
  if (config.is_err()) {
    std::fprintf(stderr, "TLS server configuration refused\n");
    return FALSE;
  }
  std::shared_ptr<rt::net::TcpListener> listener;
  {
    // The runtime is entered just for the bind; the scope ends what enter() returned before the
    // block_on calls below.
    auto g = rt::runtime().enter();
    // Port 0 lets the system pick a free one, so tests running side by side don't collide; the
    // port actually bound is read back below for the connector.
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    if (l.is_err()) {
      std::fprintf(stderr, "cannot listen on loopback\n");
      return FALSE;
    }
    listener = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
  }
  const std::uint16_t port = listener->local_address().port;
  auto [tx, rx] = rt::oneshot<ServerStream>();
  // Has to be running before the connect below: that call blocks this thread until the handshakes
  // are answered, and this task is what answers them.
  auto accepting = rt::runtime().spawn(accept_one(listener, config.value(), std::move(tx)));

  auto cfg = websocket::WebSocketConnectorConfigBuilder::create(
                 websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                 localhost)
                 .with_empty_path()
                 .with_trusted_certificate(pin)
                 .build();
  if (cfg.is_err()) {
    std::fprintf(stderr, "connector configuration refused: %s\n", cfg.error().display().c_str());
    return FALSE;
  }
  websocket::WebSocketConnector connector(std::move(cfg.value()));
  auto connected = rt::runtime().block_on(connector.connect());
  if (connected.is_err()) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().text().c_str());
    return FALSE;
  }
  // The client can finish its upgrade before the server task has built its stream and sent it, so
  // the server's end is waited for as well, with a limit.
  auto accepted = rt::runtime().block_on(rt::timeout(10s, std::move(rx)));
  // Two layers to check: the outer one is empty when the time ran out, the inner one when the task
  // ended without sending a stream.
  if (!accepted || !*accepted) {
    std::fprintf(stderr, "no connection accepted\n");
    return FALSE;
  }
  *client = wuk::capi::network_stream_from(std::move(connected.value()));
  *server = wuk::capi::network_stream_from(std::move(**accepted));
  return TRUE;
}

// Our WebSocket/TLS transport stream over loopback, both ends in one
// process, for the benchmarks that send through it: the server reads every
// message and answers an ack command with one small message (an echo
// command with the message itself); the client end is a connector's stream
// marked trusted. Shared by the WebSocket benchmark and the QUIC stream's
// paired row beside it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "websocket/acceptor.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/handshake.h"
#include "wuk/websocket/protocol.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

namespace ws_bench {

using namespace wuk;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kSink = 'S', kAck = 'A', kEcho = 'E';

// One allocation filled once per message, as the bare side's framing does.
// The payload of `size` bytes, made once and shared by every message of
// that size (the bytes are reference-counted and never written), as the
// bare TLS rows send one prepared buffer: both sides then move bytes they
// already have, and neither row counts filling fresh pages.
inline const wuk::Bytes &payload_of(std::size_t size) {
  static std::mutex lock;
  static std::map<std::size_t, wuk::Bytes> payloads;
  std::lock_guard<std::mutex> hold(lock);
  auto it = payloads.find(size);
  if (it == payloads.end())
    it = payloads.emplace(size, wuk::Bytes::from_vector(std::vector<std::uint8_t>(size, 'w'))).first;
  return it->second;
}

inline wire::ApplicationMessage make_message(std::uint8_t command, std::size_t size) {
  return wire::ApplicationMessage(wire::Metadata{}, MemoryChunks::from_vector({command}),
                                  size ? MemoryChunks::single(payload_of(size)) : MemoryChunks());
}

// ---- our stream ----------------------------------------------------------------

inline rt::Task<void> serve_stream(std::unique_ptr<websocket::WebSocketStream> s) {
  s->mark_peer_as_trusted();
  for (;;) {
    auto r = s->read_message();
    auto m = co_await std::move(r);
    if (m.is_err()) co_return;
    auto body = m.value().body().to_contiguous();
    std::uint8_t command = body.size() ? body.data()[0] : kSink;
    if (command == kSink) continue;
    auto w = s->write_message(command == kEcho ? std::move(m.value()) : make_message(kAck, 0));
    if ((co_await std::move(w)).is_err()) co_return;
  }
}

inline rt::Task<void> serve_one(rt::net::TcpStream tcp, std::shared_ptr<const tls::TlsServerConfig> config) {
  int one = 1;
  ::setsockopt(tcp.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tls::TlsAcceptor acceptor(config);
  auto [span, hs] = acceptor.start_handshake(tls::byte_stream(net::TcpStream(std::move(tcp))));
  auto t = co_await std::move(hs);
  if (t.is_err()) co_return;
  auto [ws_span, a] = websocket::WebSocketUpgradeAcceptor::start_handshake(
      std::make_shared<websocket::WebSocketUpgradeAcceptor>(), std::move(t.value()));
  auto r = co_await std::move(a);
  if (r.is_err()) co_return;
  auto s = websocket::WebSocketStream::create(std::move(r.value().ws), 30s, 1s, std::nullopt, {}, r.value().origin);
  if (s.is_err()) co_return;
  auto serving = serve_stream(std::move(s.value()));
  co_await std::move(serving);
}

inline rt::Task<void> serve(std::shared_ptr<rt::net::TcpListener> l, std::shared_ptr<const tls::TlsServerConfig> c) {
  for (;;) {
    auto a = l->accept();
    auto s = co_await std::move(a);
    if (s.is_err()) co_return;
    rt::runtime().spawn(serve_one(std::move(s.value()), c)).detach();
  }
}

inline rt::Task<bool> hello(const websocket::WebSocketStream &s) {
  auto w = s.write_message(make_message(kEcho, 0));
  if ((co_await std::move(w)).is_err()) co_return false;
  auto r = s.read_message();
  co_return (co_await std::move(r)).is_ok();
}

struct Ours {
  std::shared_ptr<rt::net::TcpListener> listener;
  std::unique_ptr<websocket::WebSocketConnector> connector;
  std::unique_ptr<websocket::WebSocketStream> stream;

  Ours() {
    auto id = rt::runtime().block_on(
        tls::Identity::load_pemfiles(tls_bench::cert_file(0), tls_bench::key_file(0)));
    auto config = tls::TlsServerConfigBuilder::create(std::move(id.value()))
                      .with_default_tls_version()
                      .with_default_ciphers()
                      .build()
                      .value();
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    auto port = l.value().local_address().port;
    listener = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
    rt::runtime().spawn(serve(listener, config)).detach();
    auto cfg = websocket::WebSocketConnectorConfigBuilder::create(
                   websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                   tls::ServerName::parse("localhost").value())
                   .with_path(websocket::WebSocketUrlPath::create("/bench").value())
                   .without_validation()
                   .build();
    connector = std::make_unique<websocket::WebSocketConnector>(std::move(cfg.value()));
    auto s = rt::runtime().block_on(connector->connect());
    if (s.is_err()) throw std::runtime_error(s.error().text());
    stream = std::move(s.value());
    stream->mark_peer_as_trusted();
    // Payloads need the server to trust us: it marks its stream trusted
    // before its first read, so once a payload-free echo is back, the first
    // payload cannot reach its decoder under the untrusted limits.
    if (!rt::runtime().block_on(hello(*stream))) throw std::runtime_error("no answer from the server");
  }
  static Ours &get() {
    static Ours &o = *new Ours;  // lives until the process ends, runtime tasks use it
    return o;
  }
};

inline rt::Task<bool> send_batch(const websocket::WebSocketStream &s, std::size_t size, int count) {
  for (int i = 0; i < count; ++i) {
    auto w = s.write_message(make_message(i + 1 == count ? kAck : kSink, size));
    if ((co_await std::move(w)).is_err()) co_return false;
  }
  auto r = s.read_message();
  co_return (co_await std::move(r)).is_ok();
}

inline rt::Task<bool> echo_once(const websocket::WebSocketStream &s) {
  auto w = s.write_message(make_message(kEcho, 63));
  if ((co_await std::move(w)).is_err()) co_return false;
  auto r = s.read_message();
  co_return (co_await std::move(r)).is_ok();
}

}  // namespace ws_bench

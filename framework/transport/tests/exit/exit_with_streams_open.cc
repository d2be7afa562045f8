// Opens streams and leaves them open as main returns: a TLS WebSocket echo
// server on loopback and four transport streams to it through the
// connector, each with a writer and a reader task that never stop, two
// tasks opening and closing connections one after the other, and a bare
// TLS stream pair echoing records. Prints "streams open" once every
// stream has echoed, then returns 0 from main with all of it still running.
// Usage: wuk_exit_with_streams_open <folder with cert.pem and key.pem>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/tls/server_verifier.h"
#include "websocket/acceptor.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/stream.h"
#include "wuk/wire/message.h"

namespace {

using namespace wuk;
using namespace wuk::websocket;
using namespace std::chrono_literals;

// Body and payload repeat the low byte of i, so the content tells messages apart only modulo 256.
wire::ApplicationMessage numbered(int i) {
  std::vector<std::uint8_t> body(8, static_cast<std::uint8_t>(i));
  // The payload runs from 1 to 40000 bytes and is never empty: i = 0 gives 1, i = 412 gives 39965,
  // and i = 413 wraps round to 62. The cast comes before the multiplication, which keeps the
  // product out of int range limits.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(i) * 97 % 40000 + 1, static_cast<std::uint8_t>(i));
  return wire::ApplicationMessage(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                                  MemoryChunks::from_vector(std::move(body)), MemoryChunks::from_vector(std::move(payload)));
}

// Serves one connection: TLS handshake, WebSocket upgrade, then an echo loop, with any failure
// simply ending the task. The parameters are taken by value because the task is detached and
// outlives the loop turn that spawned it.
rt::Task<void> echo(rt::net::TcpStream tcp, std::shared_ptr<const tls::TlsServerConfig> config) {
  tls::TlsAcceptor acceptor(config);
  auto [span, hs] = acceptor.start_handshake(tls::byte_stream(std::move(tcp)));
  auto t = co_await std::move(hs);
  if (t.is_err()) co_return;
  auto [ws_span, a] =
      WebSocketUpgradeAcceptor::start_handshake(std::make_shared<WebSocketUpgradeAcceptor>(), std::move(t.value()));
  auto r = co_await std::move(a);
  if (r.is_err()) co_return;
  auto s = WebSocketStream::create(std::move(r.value().ws), 60s, 1s, std::nullopt, {}, r.value().origin);
  if (s.is_err()) co_return;
  auto stream = std::move(s.value());
  stream->mark_peer_as_trusted();
  for (;;) {
    auto rm = stream->read_message();
    auto m = co_await std::move(rm);
    if (m.is_err()) co_return;
    // The next read starts only after this write is done, so a client that stops reading its
    // echoes ends up holding back its own writes as well.
    auto wm = stream->write_message(std::move(m.value()));
    if ((co_await std::move(wm)).is_err()) co_return;
  }
}

rt::Task<void> serve(std::shared_ptr<rt::net::TcpListener> l, std::shared_ptr<const tls::TlsServerConfig> c) {
  for (;;) {
    auto a = l->accept();
    auto s = co_await std::move(a);
    if (s.is_err()) co_return;
    // Each connection gets a task of its own, so a slow handshake does not keep the next client
    // from being accepted.
    rt::runtime().spawn(echo(std::move(s.value()), c)).detach();
  }
}

rt::Task<void> write_forever(std::shared_ptr<WebSocketStream> s) {
  for (int i = 0;; ++i) {
    auto w = s->write_message(numbered(i));
    if ((co_await std::move(w)).is_err()) co_return;
  }
}

// Echoes are read and thrown away. This has to run beside write_forever on the same stream:
// without a reader the echo server would block in its write and stop reading.
rt::Task<void> read_forever(std::shared_ptr<WebSocketStream> s) {
  for (;;) {
    auto r = s->read_message();
    if ((co_await std::move(r)).is_err()) co_return;
  }
}

// New connections one after the other, forever: handshakes under way too.
rt::Task<void> connect_forever(std::shared_ptr<WebSocketConnector> connector) {
  for (;;) {
    auto c = connector->connect();
    auto s = co_await std::move(c);
    if (s.is_err()) co_return;
    std::shared_ptr<WebSocketStream> stream = std::move(s.value());
    // Waiting for the close keeps each of these tasks to one connection at a time, so the loop
    // does not pile up open sockets.
    auto cl = stream->close();
    co_await std::move(cl);
  }
}

// Records both ways on a bare TLS pair, forever.
rt::Task<void> tls_ping_pong(std::shared_ptr<tls::TlsStream> s, bool first) {
  std::vector<std::uint8_t> buf(4096, 7);
  // Exactly one side may start: if both began with a read, each would wait for the other for good.
  if (first) {
    auto w = s->write_all(buf);
    if ((co_await std::move(w)).is_err()) co_return;
  }
  for (;;) {
    auto r = s->read(buf);
    auto n = co_await std::move(r);
    if (n.is_err() || n.value() == 0) co_return;
    // Only the n bytes just read are sent back, and they still lie in buf, so the write has to
    // finish before the next read reuses it.
    auto w = s->write_all(std::span(buf).first(n.value()));
    if ((co_await std::move(w)).is_err()) co_return;
  }
}

// Returns 0 once all streams are up and 1 as soon as any setup step fails; main passes the value
// on as the exit status.
rt::Task<int> open_streams(std::string dir) {
  auto loading = tls::Identity::load_pemfiles(dir + "/cert.pem", dir + "/key.pem");
  auto id = co_await std::move(loading);
  if (id.is_err()) {
    std::fprintf(stderr, "cannot load the identity in %s\n", dir.c_str());
    co_return 1;
  }
  auto config =
      tls::TlsServerConfigBuilder::create(std::move(id.value())).with_default_tls_version().with_default_ciphers().build();
  if (config.is_err()) co_return 1;
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  if (l.is_err()) co_return 1;
  // Port 0 lets the system pick a free port. The number is read back here, before the listener is
  // moved into the shared pointer below.
  const std::uint16_t port = l.value().local_address().port;
  auto listener = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
  rt::runtime().spawn(serve(listener, config.value())).detach();

  auto built = WebSocketConnectorConfigBuilder::create(
                   DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                   tls::ServerName::parse("localhost").value())
                   .with_path(WebSocketUrlPath::create("/ws").value())
                   .without_validation()
                   .build();
  if (built.is_err()) co_return 1;
  auto connector = std::make_shared<WebSocketConnector>(std::move(built.value()));
  for (int i = 0; i < 4; ++i) {
    auto c = connector->connect();
    auto s = co_await std::move(c);
    if (s.is_err()) {
      std::fprintf(stderr, "connect failed: %s\n", s.error().text().c_str());
      co_return 1;
    }
    std::shared_ptr<WebSocketStream> stream = std::move(s.value());
    stream->mark_peer_as_trusted();
    // One round trip is made here before the stream is handed to its tasks. Starting read_forever
    // earlier would let it take the echo this read waits for.
    auto w = stream->write_message(numbered(0));
    if ((co_await std::move(w)).is_err()) co_return 1;
    auto r = stream->read_message();
    if ((co_await std::move(r)).is_err()) co_return 1;
    rt::runtime().spawn(write_forever(stream)).detach();
    rt::runtime().spawn(read_forever(stream)).detach();
  }
  for (int i = 0; i < 2; ++i) rt::runtime().spawn(connect_forever(connector)).detach();

  // The bare TLS pair.
  auto tl = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  if (tl.is_err()) co_return 1;
  const std::uint16_t tls_port = tl.value().local_address().port;
  // The accepting side runs as its own task because a handshake needs both ends to make progress.
  // The lambda captures nothing and gets everything as parameters: those are kept in the coroutine
  // frame, while the lambda object is gone after this statement.
  auto accepting = rt::runtime().spawn([](rt::net::TcpListener l, std::shared_ptr<const tls::TlsServerConfig> c)
                                           -> rt::Task<Result<tls::TlsStream, tls::IoError>> {
    auto a = l.accept();
    auto tcp = co_await std::move(a);
    if (tcp.is_err()) co_return err(tls::IoError::other("accept failed"));
    tls::TlsAcceptor acceptor(c);
    auto [span, hs] = acceptor.start_handshake(tls::byte_stream(net::TcpStream(std::move(tcp.value()))));
    co_return co_await std::move(hs);
  }(std::move(tl.value()), config.value()));
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", tls_port));
  auto t = co_await std::move(tcp);
  if (t.is_err()) co_return 1;
  auto v = tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc();
  auto cfg = tls::TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build();
  if (cfg.is_err()) co_return 1;
  auto hs = tls::connect_tls_stream(tls::byte_stream(net::TcpStream(std::move(t.value()))), cfg.value(),
                                    tls::ServerName::parse("localhost").value(), 5s);
  auto client = co_await std::move(hs);
  // Both results are collected before either is checked, so the accepting task has ended by the
  // time this function returns on a failed handshake.
  auto server = co_await std::move(accepting);
  if (client.is_err() || server.is_err()) co_return 1;
  // The client is the side that writes first; the server side below starts by reading.
  rt::runtime().spawn(tls_ping_pong(std::make_shared<tls::TlsStream>(std::move(client.value())), true)).detach();
  rt::runtime().spawn(tls_ping_pong(std::make_shared<tls::TlsStream>(std::move(server.value())), false)).detach();
  // Spawning only schedules the tasks. Without this pause main could return before they had got to
  // their reads and writes.
  co_await rt::sleep(50ms);  // traffic in full flow
  co_return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wuk_exit_with_streams_open <folder with cert.pem and key.pem>\n");
    return 2;
  }
  // Waits for open_streams alone. The detached tasks go on running on the runtime after this
  // returns, and nothing here stops them.
  const int status = rt::runtime().block_on(open_streams(argv[1]));
  if (status != 0) return status;
  std::printf("streams open\n");
  // Output to a pipe is buffered, so the flush gets the line out before the teardown at exit
  // begins. The exit test expects exactly this text.
  std::fflush(stdout);
  return 0;
}

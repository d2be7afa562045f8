// The WebSocket acceptor on its own TCP, TLS and upgrade stack, with
// python3-websockets as the client and a raw TLS client for a plain GET.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/connect_errno.h"
#include "common/localhost_cert.h"
#include "wuk/http/websocket.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "wuk/websocket/simple_provider.h"
#include "wuk/wire/message.h"

namespace wuk::http {
namespace {

using namespace std::chrono_literals;
using websocket::SimpleWebSocketProviderBuilder;

std::string acceptor_run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

tls::Identity localhost_identity() {
  const std::string dir = wuk::test::localhost_cert_dir();
  auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(dir + "/cert.pem", dir + "/key.pem"));
  EXPECT_TRUE(id.is_ok());
  return std::move(id).value();
}

SimpleWebSocketProviderBuilder::Ready loopback() {
  return SimpleWebSocketProviderBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
      .with_identity(localhost_identity());
}

// Writes one transport message and reads it back from the mirroring peer.
rt::Task<bool> mirrored(websocket::WebSocketStream &s) {
  std::vector<std::uint8_t> payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  wire::ApplicationMessage m(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                             MemoryChunks::from_vector(std::move(payload)), MemoryChunks());
  auto w = s.write_message(m);
  if ((co_await std::move(w)).is_err()) co_return false;
  auto r = s.read_message();
  auto got = co_await std::move(r);
  co_return got.is_ok() && wire::ApplicationMessage::is_same_content(got.value(), m);
}

TEST(SimpleWebSocketAcceptor, ServesUpgradesOnItsOwnStack) {
  auto provider = loopback().build();
  ASSERT_TRUE(provider.is_ok()) << provider.error().text();
  WebSocketAcceptorConfig config{std::move(provider).value(), 10s};
  auto created = rt::runtime().block_on(WebSocketAcceptor::create(std::move(config)));
  ASSERT_TRUE(created.is_ok()) << created.error().text();
  auto acceptor = std::move(created).value();
  ASSERT_EQ(acceptor->local_addresses().size(), 1u);
  const std::uint16_t port = acceptor->local_addresses()[0].port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(acceptor->metrics().accepted_connections, 0u);
  EXPECT_EQ(acceptor->local_certificate_chain().end_entity(), localhost_identity().chain().end_entity());

  // A request that is no upgrade gets exactly the bare 400 and is closed;
  // the listener goes on.
  const std::string request = wuk::test::localhost_cert_dir() + "/plain-get";
  std::ofstream(request, std::ios::binary) << "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  EXPECT_EQ(acceptor_run("/usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py raw " + std::to_string(port) + " < " + request),
            "HTTP/1.1 400 Bad Request\r\n\r\n\n<<CLOSED>>\n");

  // python3-websockets mirrors what our stream sends; the nearest proxy's
  // address is the stream's origin.
  std::string client_out;
  std::thread client([&] {
    client_out = acceptor_run("/usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py ws " + std::to_string(port) +
                     " /ws - 'X-Forwarded-For=198.51.100.7, 203.0.113.9' 2>&1");
  });
  bool echoed = rt::runtime().block_on([&]() -> rt::Task<bool> {
    auto next = acceptor->accept();
    auto s = co_await rt::timeout(20s, std::move(next));
    if (!s) co_return false;
    auto stream = std::move(*s);
    // Closing the acceptor leaves the stream it handed out alone.
    auto closing = acceptor->close();
    co_await std::move(closing);
    // The socket facts come from the TCP connection under the TLS layer.
    EXPECT_TRUE(stream->tcp_facts().peer.has_value());
    EXPECT_TRUE(stream->tcp_connection_metrics().is_ok());
    EXPECT_TRUE(stream->client_origin().has_value());
    if (stream->client_origin()) {
      EXPECT_EQ(stream->client_origin()->address.to_string(), "203.0.113.9");
    }
    auto ok = co_await mirrored(*stream);
    auto c = stream->close();
    co_await std::move(c);
    co_return ok;
  }());
  client.join();
  EXPECT_TRUE(echoed);
  EXPECT_NE(client_out.find("open -"), std::string::npos) << client_out;
  EXPECT_NE(client_out.find("close "), std::string::npos) << client_out;
  // Both TCP connections count; only the upgraded one became a stream.
  EXPECT_EQ(acceptor->metrics().accepted_connections, 2u);
  EXPECT_EQ(acceptor->metrics().accepted_streams, 1u);
}

// Close returns once the port is closed: a connection right after it is
// refused, and the next round binds the same port again at once. Repeated,
// because dropping the acceptor closes its port only a moment later, on a
// worker.
TEST(SimpleWebSocketAcceptor, CloseReturnsOnceThePortRefusesConnections) {
  std::uint16_t port = 0;
  for (int round = 0; round < 20; ++round) {
    auto provider = SimpleWebSocketProviderBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, port)
                        .with_identity(localhost_identity())
                        .build();
    ASSERT_TRUE(provider.is_ok()) << provider.error().text();
    WebSocketAcceptorConfig config{std::move(provider).value(), 10s};
    auto created = rt::runtime().block_on(WebSocketAcceptor::create(std::move(config)));
    ASSERT_TRUE(created.is_ok()) << "round " << round << ": " << created.error().text();
    auto acceptor = std::move(created).value();
    port = acceptor->local_addresses()[0].port();
    ASSERT_EQ(transport_test::loopback_connect_errno(port), 0) << "round " << round;
    auto closing = acceptor->close();
    ASSERT_TRUE(rt::runtime().block_on(rt::timeout(10s, std::move(closing))).has_value()) << "round " << round;
    EXPECT_EQ(transport_test::loopback_connect_errno(port), ECONNREFUSED) << "round " << round;
    // A second close finds it closed.
    auto again = acceptor->close();
    EXPECT_TRUE(rt::runtime().block_on(rt::timeout(10s, std::move(again))).has_value());
  }
}

TEST(SimpleWebSocketAcceptor, BuildErrors) {
  struct Case {
    std::string name;
    SimpleWebSocketProviderBuilder::Ready builder;
    net::IoErrorKind kind;
    std::string text;  // the start of the error's text
  };
  Case cases[] = {
      {"no cipher suite", loopback().with_cipher_suites({}), net::IoErrorKind::Other,
       "invalid server TLS configuration: "},
      {"zero TLS handshake timeout", loopback().with_tls_handshake_timeout(0s), net::IoErrorKind::InvalidInput,
       "the TLS handshake timeout cannot be zero"},
      {"zero upgrade timeout", loopback().with_websocket_handshake_timeout(0s), net::IoErrorKind::InvalidInput,
       "the WebSocket handshake timeout cannot be zero"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::move(c.builder).build();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
  auto no_roots = websocket::ClientAuthentication::with_root_certificates({});
  ASSERT_TRUE(no_roots.is_err());
  EXPECT_EQ(no_roots.error().display(), "at least one root certificate is required for client authentication");
}

}  // namespace
}  // namespace wuk::http

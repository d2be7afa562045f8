// The WebSocket acceptor on its own TCP, TLS and upgrade stack, with
// python3-websockets as the client and a raw TLS client for a plain GET.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/connect_errno.h"
#include "common/localhost_cert.h"
#include "http/websocket.h"
#include "wuk/local/acceptor.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/websocket/connector.h"
#include "websocket/simple_provider.h"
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

// Acceptors of every kind draw their numbers from one count: a local
// socket acceptor made between two WebSocket acceptors takes the number in
// between.
TEST(SimpleWebSocketAcceptor, OneCountOfIdsWithTheOtherAcceptorKinds) {
  auto websocket_acceptor = [] {
    auto provider = loopback().build();
    EXPECT_TRUE(provider.is_ok());
    WebSocketAcceptorConfig config{std::move(provider).value(), 10s};
    auto created = rt::runtime().block_on(WebSocketAcceptor::create(std::move(config)));
    EXPECT_TRUE(created.is_ok());
    return std::move(created).value();
  };
  char dir[] = "/tmp/acceptor-ids-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string socket_path = std::string(dir) + "/s.sock";
  auto first = websocket_acceptor();
  auto local = rt::runtime().block_on(
      local::UnixSocketAcceptor::create(local::UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(socket_path))));
  ASSERT_TRUE(local.is_ok()) << local.error().text();
  auto second = websocket_acceptor();
  EXPECT_EQ(local.value()->id(), first->id() + 1);
  EXPECT_EQ(second->id(), local.value()->id() + 1);
  local.value().reset();
  std::remove(socket_path.c_str());
  ::rmdir(dir);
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
      {"zero first-byte timeout", loopback().with_first_byte_timeout(0s), net::IoErrorKind::InvalidInput,
       "the first-byte timeout cannot be zero"},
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

// Clients held at either stage of the acceptor's own stack: TCP connections
// before the TLS handshake, and TLS connections before the upgrade request;
// each says nothing, or only what the test has it say.
class StageClients {
 public:
  explicit StageClients(std::uint16_t port) : port_(port) {
    log::set_event_capture([this](log::Level, std::string_view, std::string_view message, const std::string &span) {
      std::lock_guard g(m_);
      records_.push_back(span + ": " + std::string(message));
    });
  }
  ~StageClients() {
    log::set_event_capture({});
    for (int fd : tcp_) ::close(fd);
  }

  // Connected; the index of the connection.
  std::size_t open_tcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    tcp_.push_back(fd);
    return tcp_.size() - 1;
  }
  // Its TLS handshake done, and its upgrade stage under way on the server.
  std::size_t open_tls() {
    const std::size_t upgrades = count("WebSocket Handshake: Starting handshake");
    auto s = rt::runtime().block_on([](std::uint16_t port) -> rt::Task<std::optional<tls::TlsStream>> {
      auto connecting = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
      auto tcp = co_await std::move(connecting);
      if (tcp.is_err()) co_return std::nullopt;
      auto v = tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc();
      auto cfg = tls::TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build().value();
      auto hs = tls::connect_tls_stream(tls::byte_stream(std::move(tcp.value())), cfg,
                                        tls::ServerName::parse("localhost").value(), 5s);
      auto t = co_await std::move(hs);
      if (t.is_err()) co_return std::nullopt;
      co_return std::move(t.value());
    }(port_));
    EXPECT_TRUE(s.has_value());
    if (s) tls_.push_back(std::move(*s));
    EXPECT_TRUE(wait_for([&] { return count("WebSocket Handshake: Starting handshake") > upgrades; }));
    return tls_.size() - 1;
  }

  void say_tcp(std::size_t i, std::string_view bytes) {
    EXPECT_EQ(::send(tcp_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void say_tls(std::size_t i, std::string_view text) {
    auto w = rt::runtime().block_on(rt::timeout(
        5s, tls_[i].write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                                            text.size()))));
    EXPECT_TRUE(w && w->is_ok());
  }

  // Whether the server closes the connection within 5 s.
  bool tcp_closed(std::size_t i) {
    timeval limit{5, 0};
    ::setsockopt(tcp_[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[1];
    return ::recv(tcp_[i], buf, 1, 0) == 0;
  }
  bool tls_closed(std::size_t i) {
    std::array<std::uint8_t, 64> buf;
    auto r = rt::runtime().block_on(rt::timeout(5s, tls_[i].read(buf)));
    return r && (r->is_err() || r->value() == 0);
  }
  bool tcp_open(std::size_t i) {
    char buf[1];
    return ::recv(tcp_[i], buf, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  // Nothing comes within a moment, not even the end.
  bool tls_open(std::size_t i) {
    std::array<std::uint8_t, 64> buf;
    return !rt::runtime().block_on(rt::timeout(200ms, tls_[i].read(buf)));
  }

  std::size_t count(std::string_view record) {
    std::lock_guard g(m_);
    return static_cast<std::size_t>(std::count(records_.begin(), records_.end(), record));
  }
  template <class P>
  static bool wait_for(P done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

 private:
  std::uint16_t port_;
  std::vector<int> tcp_;
  std::vector<tls::TlsStream> tls_;
  std::mutex m_;
  std::vector<std::string> records_;
};

std::unique_ptr<WebSocketAcceptor> silent_test_acceptor(SimpleWebSocketProviderBuilder::Ready builder) {
  auto provider = std::move(builder).build();
  EXPECT_TRUE(provider.is_ok());
  WebSocketAcceptorConfig config{std::move(provider).value(), 10s};
  auto created = rt::runtime().block_on(WebSocketAcceptor::create(std::move(config)));
  EXPECT_TRUE(created.is_ok());
  return std::move(created).value();
}

// A well-behaved client's connection is upgraded and handed out within the
// time limit.
bool client_served(WebSocketAcceptor &acceptor, std::uint16_t port, rt::Duration limit) {
  auto config = websocket::WebSocketConnectorConfigBuilder::create(
                    websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port))},
                    tls::ServerName::parse("localhost").value())
                    .with_path(websocket::WebSocketUrlPath::create("/ws").value())
                    .with_connect_timeout(limit)
                    .without_validation()
                    .build();
  websocket::WebSocketConnector connector(std::move(config).value());
  return rt::runtime().block_on([&]() -> rt::Task<bool> {
    auto connecting = connector.connect();
    auto client = co_await std::move(connecting);
    EXPECT_TRUE(client.is_ok()) << (client.is_ok() ? "" : client.error().text());
    if (client.is_err()) co_return false;
    auto next = acceptor.accept();
    auto bounded = rt::timeout(limit, std::move(next));
    auto server = co_await std::move(bounded);
    if (!server) co_return false;
    auto closing = client.value()->close();
    co_await std::move(closing);
    co_return true;
  }());
}

// Silent clients end at the first-byte deadline, at both stages, long before
// the handshake time limits; clients that have sent a byte (of a TLS record,
// of an upgrade request) keep the time limits.
TEST(SimpleWebSocketAcceptor, SilentClientsEndAtTheFirstByteDeadline) {
  auto acceptor = silent_test_acceptor(
      loopback().with_tls_handshake_timeout(30s).with_websocket_handshake_timeout(30s).with_first_byte_timeout(300ms));
  const std::uint16_t port = acceptor->local_addresses()[0].port();
  StageClients clients(port);
  // Opened first: when the silent ones are dropped, these are past their
  // own first-byte deadlines too.
  const std::size_t tcp_sending = clients.open_tcp();
  clients.say_tcp(tcp_sending, "\x16");
  const std::size_t tls_sending = clients.open_tls();
  clients.say_tls(tls_sending, "G");
  const auto start = rt::Clock::now();
  const std::size_t tcp = clients.open_tcp();
  const std::size_t tls = clients.open_tls();
  EXPECT_TRUE(clients.tcp_closed(tcp));
  EXPECT_TRUE(clients.tls_closed(tls));
  EXPECT_LT(rt::Clock::now() - start, 15s);
  EXPECT_TRUE(clients.tcp_open(tcp_sending));
  EXPECT_TRUE(clients.tls_open(tls_sending));
  EXPECT_TRUE(StageClients::wait_for([&] {
    return clients.count("TLS Handshake: Handshake failed: the peer sent nothing within 300 ms") == 1 &&
           clients.count("WebSocket Handshake: Handshake failed: the peer sent nothing within 300 ms") == 1;
  }));
  EXPECT_TRUE(client_served(*acceptor, port, 5s));
}

// With one slot per stage, each held by a silent client, a well-behaved
// client still gets through: at each stage the silent client gives way.
TEST(SimpleWebSocketAcceptor, SilentClientsGiveWayAtBothStages) {
  auto acceptor = silent_test_acceptor(loopback()
                                           .with_max_tls_handshakes(1)
                                           .with_max_websocket_handshakes(1)
                                           .with_tls_handshake_timeout(30s)
                                           .with_websocket_handshake_timeout(30s)
                                           .with_first_byte_timeout(30s));
  const std::uint16_t port = acceptor->local_addresses()[0].port();
  StageClients silent(port);
  const std::size_t tls = silent.open_tls();
  const std::size_t tcp = silent.open_tcp();
  EXPECT_TRUE(client_served(*acceptor, port, 10s));
  EXPECT_TRUE(silent.tcp_closed(tcp));
  EXPECT_TRUE(silent.tls_closed(tls));
  EXPECT_EQ(silent.count("TLS Handshake: Handshake failed: timed-out"), 0u);
  // The stages go on: a new silent client is accepted into the free slot and
  // kept (its first-byte deadline is far away).
  const std::size_t late = silent.open_tcp();
  EXPECT_TRUE(StageClients::wait_for([&] { return acceptor->metrics().accepted_connections == 4; }));
  EXPECT_TRUE(silent.tcp_open(late));
}

}  // namespace
}  // namespace wuk::http

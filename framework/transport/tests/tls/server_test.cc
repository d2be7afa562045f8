// The server side against openssl s_client: handshakes on the listener,
// client authentication by CA and by pin, revocation and revocation-list
// reload, identity reload while serving, time-outs and the handshake limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "peer.h"
#include "line.h"
#include "pki.h"
#include "tls/platform/trust.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server.h"

using namespace wuk::tls;
using namespace std::chrono_literals;
using zul_tls_test::LogCapture;
using zul_tls_test::pki;
using zul_tls_test::read_file;
using zul_tls_test::run;
namespace rt = wuk::rt;

namespace {

Identity server_identity(const std::string &cert, const std::string &key) {
  auto r = rt::runtime().block_on(Identity::load_pemfiles(pki(cert), pki(key)));
  EXPECT_TRUE(r.is_ok());
  return std::move(r.value());
}
Certificate cert(const std::string &name) { return certificates_from_pem(read_file(pki(name))).value()[0]; }
std::vector<CertificateRevocationList> crls(const std::string &name) { return crls_from_pem(read_file(pki(name))).value(); }

struct Served {
  std::mutex m;
  std::vector<std::string> lines;
};

rt::Task<void> echo(TlsStream s, std::shared_ptr<Served> served) {
  auto line = zul_tls_test::read_line(s);
  std::string got = co_await std::move(line);
  {
    std::lock_guard l(served->m);
    served->lines.push_back(got);
  }
  static const std::string answer = "ok\n";
  auto w = s.write_all(std::span(reinterpret_cast<const std::uint8_t *>(answer.data()), answer.size()));
  (void)co_await std::move(w);
  auto sd = s.shutdown();
  (void)co_await std::move(sd);
}

rt::Task<void> serve(TlsNetworkListener l, std::shared_ptr<Served> served) {
  for (;;) {
    auto a = l.accept();
    TlsStream s = co_await std::move(a);
    rt::spawn(echo(std::move(s), served)).detach();
  }
}

// Our listener on a free loopback port, served on the runtime.
struct Server {
  std::uint16_t port = 0;
  std::shared_ptr<const TlsServerConfig> config;
  std::shared_ptr<Served> served = std::make_shared<Served>();
  rt::JoinHandle<void> loop;

  // Serving at once, or (`deferred`) only at start(): the socket listens
  // from here on, and the system completes connections into its backlog
  // until then.
  Server(std::shared_ptr<const TlsServerConfig> cfg, rt::Duration timeout = 5s, std::size_t max = 256,
         bool deferred = false)
      : config(cfg) {
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    EXPECT_TRUE(l.is_ok());
    port = l.value().local_address().port;
    pending.emplace(TlsNetworkListener::Builder{tcp_stream_listener(std::move(l.value())), cfg, max, timeout}.build());
    if (!deferred) start();
  }
  void start() {
    loop = rt::runtime().spawn(serve(std::move(*pending), served));
    pending.reset();
  }
  std::optional<TlsNetworkListener> pending;
  std::size_t served_count() {
    std::lock_guard l(served->m);
    return served->lines.size();
  }
  // The lines read so far (served on a worker: read under its lock).
  std::vector<std::string> lines() {
    std::lock_guard l(served->m);
    return served->lines;
  }
};

std::shared_ptr<const TlsServerConfig> server_config(Identity id, std::shared_ptr<ClientCertificateVerifier> v = {}) {
  auto b = TlsServerConfigBuilder::create(std::move(id)).with_default_tls_version().with_default_ciphers();
  if (v) b = std::move(b).with_verifier(std::move(v));
  auto r = std::move(b).build();
  EXPECT_TRUE(r.is_ok());
  return r.value();
}

// Waits until `done` holds, at most `limit` (polled: the server logs from
// its own threads). True once `done` was seen to hold: it is not asked
// again, as a reading of the system's tables taken a moment later may miss
// a row the one before saw.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// openssl s_client sends a line and prints what it got; true when the
// server answered "ok". It stays until the server ends the connection
// (-ign_eof), however long its start and the handshake take on a busy
// machine, and gives up after 10 s.
std::pair<bool, std::string> s_client(std::uint16_t port, const std::string &extra = "") {
  auto [ok, out] = run("sh -c 'printf \"hello\\n\" | timeout 10 openssl s_client -ign_eof -connect 127.0.0.1:" +
                       std::to_string(port) + " -CAfile " + pki("ca.pem") + " -verify_return_error -servername localhost " +
                       extra + " 2>&1'");
  return {out.find("\nok") != std::string::npos || out.starts_with("ok"), out};
}

std::shared_ptr<ClientCertificateVerifier> ca_verifier(std::vector<CertificateRevocationList> lists = {},
                                                       std::vector<Digest> pins = {}) {
  auto r = ClientCertificateVerifier::with_root_certificate(cert("ca.pem")).with_crls(lists).with_trusted_certificates(pins).build();
  EXPECT_TRUE(r.is_ok());
  return r.value();
}

std::string client_cert(const std::string &name) { return "-cert " + pki(name + ".pem") + " -key " + pki(name + ".key"); }

}  // namespace

TEST(Listener, ServesOpensslClient) {
  LogCapture logs;
  Server server(server_config(server_identity("server.pem", "server.key")));
  auto [ok, out] = s_client(server.port);
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ(server.lines(), std::vector<std::string>{"hello\n"});
  // Session tickets are off.
  EXPECT_EQ(out.find("New Session Ticket"), std::string::npos) << out;
  EXPECT_TRUE(logs.has("DEBUG Starting handshake"));
  EXPECT_TRUE(logs.has("DEBUG Handshake timeout: 5000 ms"));
  EXPECT_TRUE(logs.has("DEBUG Client requested certificate (SNI: 'localhost')"));
  EXPECT_TRUE(logs.has("INFO TLS handshake completed successfully (TlsHandshakeInfo { alpn: \"N/A\", protocol_version: "
                       "\"TLSv1_3\", cipher: \"TLS_AES_256_GCM_SHA384\" })"));
  EXPECT_TRUE(logs.has("INFO Handshake completed"));
  // TLS 1.2 only on the client side.
  auto [ok12, out12] = s_client(server.port, "-tls1_2");
  EXPECT_TRUE(ok12) << out12;
  EXPECT_TRUE(logs.has("protocol_version: \"TLSv1_2\", cipher: \"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\""));
}

TEST(Listener, ClientWithoutCommonVersionIsDropped) {
  auto cfg = TlsServerConfigBuilder::create(server_identity("server.pem", "server.key")).with_only_tls13().with_default_ciphers()
                 .build().value();
  LogCapture logs;
  Server server(cfg);
  EXPECT_FALSE(s_client(server.port, "-tls1_2").first);
  // Logged once the alert is out: s_client may have gone before.
  EXPECT_TRUE(eventually([&] { return logs.has("INFO Handshake failed: "); }));
  EXPECT_FALSE(logs.has("INFO Handshake completed"));
  EXPECT_TRUE(s_client(server.port).first);
}

TEST(Listener, ClientAuthenticationByCaAndByPin) {
  LogCapture logs;
  Server server(server_config(server_identity("server.pem", "server.key"), ca_verifier({}, {cert("selfclient.pem").digest()})));
  server.config->log();
  EXPECT_TRUE(logs.has("INFO Client authentication required: true"));
  {
    auto [ok, out] = s_client(server.port, client_cert("client"));
    EXPECT_TRUE(ok) << out;
    EXPECT_TRUE(logs.has("INFO Client certificate validation for: Certificate { Serial: "));
    EXPECT_TRUE(logs.has("INFO Client certificate is valid"));
  }
  {
    logs.clear();
    auto [ok, out] = s_client(server.port);
    EXPECT_FALSE(ok) << out;
    EXPECT_TRUE(eventually([&] { return logs.has("INFO Handshake failed: "); })) << out;
  }
  {
    logs.clear();
    auto [ok, out] = s_client(server.port, client_cert("selfclient"));
    EXPECT_TRUE(ok) << out;
    EXPECT_TRUE(logs.has("INFO PKI validation failed: "));
    EXPECT_TRUE(logs.has(", but certificate is trusted"));
  }
  {
    // A self-signed client not pinned: refused with the warning.
    logs.clear();
    auto [ok, out] = s_client(server.port, client_cert("self"));
    EXPECT_FALSE(ok) << out;
    EXPECT_TRUE(eventually([&] { return logs.has("WARN Client certificate validation failed: "); }));
  }
}

TEST(Listener, RevocationAndCrlReload) {
  LogCapture logs;
  auto pins = std::vector<Digest>{cert("revoked.pem").digest()};
  Server server(server_config(server_identity("server.pem", "server.key"), ca_verifier(crls("crl_empty.pem"))));
  EXPECT_TRUE(s_client(server.port, client_cert("revoked")).first);
  ASSERT_TRUE(server.config->reload_client_auth_crls(crls("crl_revoked.pem")).is_ok());
  logs.clear();
  auto [refused, out] = s_client(server.port, client_cert("revoked"));
  EXPECT_FALSE(refused) << out;
  EXPECT_TRUE(eventually([&] { return logs.has("WARN Client certificate validation failed: "); })) << out;
  EXPECT_TRUE(s_client(server.port, client_cert("client")).first);
  // An empty list removes revocation checking.
  ASSERT_TRUE(server.config->reload_client_auth_crls({}).is_ok());
  EXPECT_TRUE(s_client(server.port, client_cert("revoked")).first);
}

TEST(Listener, RevokedClientRefusedEvenWhenPinned) {
  Server server(server_config(server_identity("server.pem", "server.key"),
                              ca_verifier(crls("crl_revoked.pem"), {cert("revoked.pem").digest()})));
  LogCapture logs;
  EXPECT_FALSE(s_client(server.port, client_cert("revoked")).first);
  EXPECT_TRUE(eventually([&] { return logs.has("WARN Client certificate validation failed: "); }));
  EXPECT_FALSE(logs.has("but certificate is trusted"));
  EXPECT_TRUE(s_client(server.port, client_cert("client")).first);
}

TEST(Listener, IdentityReloadWhileServing) {
  LogCapture logs;
  Server server(server_config(server_identity("server.pem", "server.key")));
  auto [ok1, out1] = s_client(server.port);
  EXPECT_TRUE(ok1);
  EXPECT_NE(out1.find("Server public key is 256 bit"), std::string::npos) << out1;
  server.config->reload_identity(server_identity("rsa.pem", "rsa.key"));
  EXPECT_TRUE(logs.has("INFO Identity reloaded: Certificate { Serial: "));
  EXPECT_EQ(server.config->identity_certificate_chain().end_entity(), cert("rsa.pem"));
  auto [ok2, out2] = s_client(server.port);
  EXPECT_TRUE(ok2) << out2;
  EXPECT_NE(out2.find("Server public key is 2048 bit"), std::string::npos) << out2;
}

TEST(Listener, TimeoutsAndHandshakeLimit) {
  LogCapture logs;
  Server server(server_config(server_identity("server.pem", "server.key")), 300ms, 2);
  auto silent = [&] {
    return rt::runtime().block_on(rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", server.port))).value();
  };
  auto a = silent(), b = silent(), c = silent();
  EXPECT_TRUE(eventually([&] { return logs.has("DEBUG Throttling hit: max concurrent handshakes reached (ongoing: 2)"); }));
  // Two at once; the third takes the slot of the oldest, whose client is
  // silent; the others end by the 300 ms timeout (well before the 2 s
  // first-byte deadline).
  EXPECT_TRUE(eventually([&] {
    return logs.count("INFO Handshake failed: timed-out") +
               logs.count("INFO Handshake given up: the peer has sent nothing and a new connection needs its slot") >=
           3u;
  }));
  EXPECT_EQ(logs.count("INFO Handshake failed: the peer sent nothing within 2000 ms"), 0u);
  EXPECT_TRUE(s_client(server.port).first);
  // A client that closes during the handshake.
  logs.clear();
  {
    auto d = silent();
    auto hello = std::vector<std::uint8_t>{0x16, 0x03, 0x01, 0x00, 0x40, 0x01};
    (void)rt::runtime().block_on(d.write_all(hello));
  }
  EXPECT_TRUE(eventually([&] { return logs.has("INFO Handshake failed: tls handshake eof"); })) << [&] {
    std::string all;
    for (auto &l : logs.lines()) all += l + "\n";
    return all;
  }();
}

TEST(ServerConfig, BuildAndLog) {
  auto quic = TlsServerConfigBuilder::create(server_identity("server.pem", "server.key")).with_quic().with_default_ciphers();
  EXPECT_EQ(quic.ciphers().size(), 3u);
  auto empty = TlsServerConfigBuilder::create(server_identity("server.pem", "server.key")).with_only_tls13()
                   .with_ciphers({CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM}).build();
  ASSERT_TRUE(empty.is_err());
  EXPECT_EQ(empty.error().display(), "invalid server TLS configuration: no usable cipher suites configured");
  auto kept = TlsServerConfigBuilder::create(server_identity("server.pem", "server.key")).with_default_tls_version()
                  .with_ciphers({CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM, CipherSuite::TLS13_AES_128_GCM_SHA256});
  EXPECT_EQ(kept.ciphers().size(), 2u);
  LogCapture logs;
  std::vector<std::string> a{"x"}, b{"zul/20.0"};
  auto cfg = std::move(kept).with_alpn(a).with_alpn(b).build().value();
  cfg->log();
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "INFO Supported ciphers: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]");
  EXPECT_EQ(lines[1], "INFO Supported versions: [TLSv1_2, TLSv1_3]");
  EXPECT_EQ(lines[2], "INFO Supported ALPN: [zul/20.0]");
  EXPECT_EQ(lines[4], "INFO Local identity: " + cert("server.pem").display());
  EXPECT_EQ(lines[5], "INFO Client authentication required: false");
  EXPECT_TRUE(cfg->reload_client_auth_crls(crls("crl_revoked.pem")).is_ok());
  auto first = TlsHandshakeId::next_id().value;
  auto second = TlsHandshakeId::next_id().value;
  EXPECT_EQ(first + 1, second);
}

TEST(ClientCertificateVerifier, PinsAndChains) {
  auto v = ca_verifier({}, {cert("selfclient.pem").digest(), cert("selfclient.pem").digest()});
  EXPECT_NE(v->debug().find("trusted_certificates: {" + cert("selfclient.pem").digest().fmt(DigestFormat::ColonHex) + "}"),
            std::string::npos);
  LogCapture logs;
  auto self = cert("selfclient.pem");
  EXPECT_TRUE(v->verify_client_cert(self.der(), {}).is_ok());
  auto ca = cert("ca.pem");
  // The pin of an intermediate does not help the end entity.
  auto v2 = ca_verifier({}, {ca.digest()});
  EXPECT_TRUE(v2->verify_client_cert(cert("self.pem").der(), {ca.der()}).is_err());
  EXPECT_TRUE(logs.has("INFO Intermediate certificate (1/1): "));
  std::vector<std::uint8_t> garbage{0x30, 0x01, 0x00};
  logs.clear();
  EXPECT_TRUE(v->verify_client_cert(garbage, {}).is_err());
  EXPECT_FALSE(logs.has("Client certificate validation for"));
}

TEST(ClientCertificateVerifier, RevocationCoverageFollowsTheLists) {
  // The roots' and lists' names are read once per set of lists: a list from
  // another CA leaves the client's status unknown, a reload with its own
  // CA's list covers it, and the verifier keeps deciding the same way over
  // several certificates.
  auto v = ca_verifier(crls("crl_other.pem"));
  for (int i = 0; i < 2; ++i) {
    auto r = v->verify_client_cert(cert("client.pem").der(), {});
    ASSERT_TRUE(r.is_err());
    ASSERT_TRUE(r.error().invalid_certificate);
    EXPECT_EQ(r.error().invalid_certificate->kind, CertificateErrorKind::UnknownRevocationStatus);
    EXPECT_EQ(r.error().text, "certificate revocation status is unknown");
  }
  ASSERT_TRUE(v->reload_crls(crls("crl_empty.pem")).is_ok());
  EXPECT_TRUE(v->verify_client_cert(cert("client.pem").der(), {}).is_ok());
  EXPECT_TRUE(v->verify_client_cert(cert("revoked.pem").der(), {}).is_ok());
  auto both = crls("crl_other.pem");
  for (auto &l : crls("crl_revoked.pem")) both.push_back(l);
  ASSERT_TRUE(v->reload_crls(both).is_ok());
  EXPECT_TRUE(v->verify_client_cert(cert("client.pem").der(), {}).is_ok());
  auto revoked = v->verify_client_cert(cert("revoked.pem").der(), {});
  ASSERT_TRUE(revoked.is_err());
  EXPECT_EQ(revoked.error().invalid_certificate->kind, CertificateErrorKind::Revoked);
  ASSERT_TRUE(v->reload_crls(crls("crl_other.pem")).is_ok());
  EXPECT_TRUE(v->verify_client_cert(cert("client.pem").der(), {}).is_err());
}

// TLS inside TLS (the path through an HTTPS proxy): a TLS stream is itself a
// byte stream for a second handshake; shutdown_write ends with close_notify.
namespace {
// The server keeps the connection until the client has finished its
// shutdown (close_notify of both layers, then the end of sending): a
// server that closed right after the inner close_notify could reset the
// connection under the client's last sends, which the client then rightly
// reports.
rt::Task<std::string> inner_server(TlsNetworkListener l, std::shared_ptr<const TlsServerConfig> inner_cfg,
                                   std::shared_ptr<rt::Event> client_done) {
  auto a = l.accept();
  TlsStream outer = co_await std::move(a);
  auto [span, hs] = TlsAcceptor(inner_cfg).start_handshake(byte_stream(std::move(outer)));
  auto inner = co_await std::move(hs);
  if (inner.is_err()) co_return "inner handshake failed: " + inner.error().display();
  std::string got;
  std::uint8_t buf[64];
  for (;;) {
    auto r = inner.value().read(buf);
    auto n = co_await std::move(r);
    if (n.is_err()) co_return "read failed";
    if (n.value() == 0) break;  // close_notify
    got.append(reinterpret_cast<char *>(buf), n.value());
  }
  auto waiting = client_done->wait();
  co_await std::move(waiting);
  co_return got;
}

rt::Task<std::string> inner_client(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  auto name = ServerName::parse("localhost").value();
  auto hs1 = connect_tls_stream(byte_stream(std::move(s.value())), cfg, name, 5s);
  auto outer = co_await std::move(hs1);
  if (outer.is_err()) co_return outer.error().display();
  auto hs2 = connect_tls_stream(byte_stream(std::move(outer.value())), cfg, name, 5s);
  auto inner = co_await std::move(hs2);
  if (inner.is_err()) co_return inner.error().display();
  static const std::string text = "inside";
  auto w = inner.value().write_all(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  (void)co_await std::move(w);
  auto sd = inner.value().shutdown();
  auto r = co_await std::move(sd);
  co_return r.is_ok() ? "sent" : "shutdown failed: " + r.error().message();
}
}  // namespace

TEST(TlsStream, TlsInsideTls) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  auto outer_cfg = server_config(server_identity("server.pem", "server.key"));
  auto inner_cfg = server_config(server_identity("rsa.pem", "rsa.key"));
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0)).value();
  auto port = l.local_address().port;
  auto listener = TlsNetworkListener::Builder{tcp_stream_listener(std::move(l)), outer_cfg, 4, 5s}.build();
  auto client_done = std::make_shared<rt::Event>();
  auto server = rt::runtime().spawn(inner_server(std::move(listener), inner_cfg, client_done));
  auto client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                        .with_default_tls_version().with_default_ciphers().build().value();
  EXPECT_EQ(rt::runtime().block_on(inner_client(port, client_cfg)), "sent");
  client_done->set();
  EXPECT_EQ(rt::runtime().block_on(std::move(server)), "inside");
}

// What a client sends right behind its last handshake message can arrive
// with that message: the server reads it during its handshake and hands it
// out afterwards, in order, record by record.
namespace {
// The server's stream waits a moment before its first read after it sent
// its flight (without holding up the runtime), so that the client's Finished
// and its first records are all waiting when the server reads.
struct PausingReader {
  rt::net::TcpStream s;
  bool wrote = false, paused = false;
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) {
    if (wrote && !paused) {
      paused = true;
      std::thread([w = cx.waker()] {
        std::this_thread::sleep_for(200ms);
        w.wake();
      }).detach();
      return rt::pending;
    }
    return s.poll_read(cx, b);
  }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) {
    wrote = true;
    return s.poll_write(cx, d);
  }
  wuk::Result<wuk::Ok, std::error_code> shutdown_write() { return s.shutdown_write(); }
};

// The server's side of a line exchange: accepts one connection, wraps its
// socket in `Wrap`, completes the handshake and reads a line in reads of
// `Chunk` bytes.
template <class Wrap, std::size_t Chunk>
rt::Task<std::string> read_line_after_handshake(rt::net::TcpListener l, std::shared_ptr<const TlsServerConfig> cfg) {
  auto a = l.accept();
  auto tcp = co_await std::move(a);
  if (tcp.is_err()) co_return "accept failed";
  auto [span, hs] = TlsAcceptor(cfg).start_handshake(byte_stream(Wrap{std::move(tcp.value())}));
  auto tls = co_await std::move(hs);
  if (tls.is_err()) co_return "handshake failed: " + tls.error().display();
  std::string got;
  std::uint8_t buf[Chunk];
  while (got.find('\n') == std::string::npos) {
    auto r = tls.value().read(buf);
    auto n = co_await std::move(r);
    if (n.is_err() || n.value() == 0) co_return got + "<end>";
    got.append(reinterpret_cast<char *>(buf), n.value());
  }
  co_return got;
}

rt::Task<std::optional<TlsStream>> send_right_away(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), cfg, ServerName::parse("localhost").value(), 5s);
  auto tls = co_await std::move(hs);
  if (tls.is_err()) co_return std::nullopt;
  for (std::string part : {"first ", "second ", "third\n"}) {
    auto w = tls.value().write_all(std::span(reinterpret_cast<const std::uint8_t *>(part.data()), part.size()));
    if ((co_await std::move(w)).is_err()) co_return std::nullopt;
  }
  co_return std::move(tls.value());
}
}  // namespace

TEST(TlsStream, RecordsSentBehindTheHandshakeAreDelivered) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0)).value();
  auto port = l.local_address().port;
  // Reads smaller than a record: the rest waits in the library.
  auto server = rt::runtime().spawn(read_line_after_handshake<PausingReader, 3>(
      std::move(l), server_config(server_identity("server.pem", "server.key"))));
  auto client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                        .with_default_tls_version().with_default_ciphers().build().value();
  auto client = rt::runtime().block_on(send_right_away(port, client_cfg));
  ASSERT_TRUE(client.has_value());
  auto line = rt::runtime().block_on(rt::timeout(5s, std::move(server)));
  ASSERT_TRUE(line.has_value()) << "the records sent behind the handshake never arrived";
  EXPECT_EQ(*line, "first second third\n");
}

// Both handshakes complete when the network hands over one byte at a time,
// with a pending poll before every byte: records arrive in pieces, and the
// change_cipher_spec apart from what follows it.
namespace {
struct Dribble {
  rt::net::TcpStream s;
  bool ready = false;
  rt::Poll<IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) {
    if (!ready) {
      ready = true;
      cx.waker().wake();
      return rt::pending;
    }
    auto r = s.poll_read(cx, b.first(std::min<std::size_t>(b.size(), 1)));
    if (r.ready()) ready = false;
    return r;
  }
  rt::Poll<IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) { return s.poll_write(cx, d); }
  wuk::Result<wuk::Ok, std::error_code> shutdown_write() { return s.shutdown_write(); }
};

rt::Task<std::string> dribbled_client(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  if (s.is_err()) co_return "connect failed";
  auto hs = connect_tls_stream(byte_stream(Dribble{std::move(s.value())}), cfg, ServerName::parse("localhost").value(), 5s);
  auto tls = co_await std::move(hs);
  if (tls.is_err()) co_return "handshake failed: " + tls.error().display();
  static const std::string line = "dribbled\n";
  auto w = tls.value().write_all(std::span(reinterpret_cast<const std::uint8_t *>(line.data()), line.size()));
  if ((co_await std::move(w)).is_err()) co_return "write failed";
  co_return "sent";
}
}  // namespace

TEST(TlsStream, HandshakeOverAStreamThatYieldsOneByteAtATime) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  for (auto [cert_file, key_file] : {std::pair{"server.pem", "server.key"}, std::pair{"rsa.pem", "rsa.key"}}) {
    SCOPED_TRACE(cert_file);
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0)).value();
    auto port = l.local_address().port;
    auto server = rt::runtime().spawn(read_line_after_handshake<Dribble, 64>(std::move(l), server_config(server_identity(cert_file, key_file))));
    auto client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                          .with_default_tls_version().with_default_ciphers().build().value();
    EXPECT_EQ(rt::runtime().block_on(rt::timeout(5s, dribbled_client(port, client_cfg))), std::optional<std::string>("sent"));
    EXPECT_EQ(rt::runtime().block_on(rt::timeout(5s, std::move(server))), std::optional<std::string>("dribbled\n"));
  }
}

// Sessions made one after the other on one thread take over the read-ahead
// buffer the one before left: each must see only its own records, also when
// the one before was dropped with records still unread (the server's
// close_notify behind its answer).
namespace {
rt::Task<std::string> ask(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, std::string line) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  if (s.is_err()) co_return "connect failed";
  // As long as the callers wait for an answer: a client of a burst waits in
  // the backlog for a handshake slot, which under ThreadSanitizer on two
  // cores took longer than 5 s for the last of 800.
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), cfg, ServerName::parse("localhost").value(), 30s);
  auto tls = co_await std::move(hs);
  if (tls.is_err()) co_return "handshake failed: " + tls.error().display();
  auto w = tls.value().write_all(std::span(reinterpret_cast<const std::uint8_t *>(line.data()), line.size()));
  if ((co_await std::move(w)).is_err()) co_return "write failed";
  auto answer = zul_tls_test::read_line(tls.value());
  co_return co_await std::move(answer);
}

rt::Task<std::vector<std::string>> ask_in_turn(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, int n) {
  std::vector<std::string> answers;
  for (int i = 0; i < n; ++i) {
    auto one = ask(port, cfg, "line " + std::to_string(i) + "\n");
    answers.push_back(co_await std::move(one));
  }
  co_return answers;
}
}  // namespace

// The rows of /proc/net/tcp: local port, remote port, state, receive
// queue, inode.
struct TcpRow {
  unsigned long local_port = 0, remote_port = 0, receive_queue = 0, inode = 0;
  std::string state;
};
std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  const auto port_of = [](const std::string &address) {
    const auto colon = address.find(':');
    return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
    TcpRow row;
    fields >> slot >> local >> remote >> row.state >> queues >> timer >> retransmits >> uid >> timeout >> row.inode;
    row.local_port = port_of(local);
    row.remote_port = port_of(remote);
    const auto q = queues.find(':');
    if (q != std::string::npos) row.receive_queue = std::stoul(queues.substr(q + 1), nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

// Connections to the port the system has completed and not yet handed to
// the listener that hold input, counted on the server's side, and only
// those of this process's own clients: another test's socket may have our
// port as its own local one.
std::size_t waiting_with_input(std::uint16_t port) {
  std::set<unsigned long> ours;  // the inodes of this process's sockets
  std::error_code error;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_error).string();
    if (!link_error && target.rfind("socket:[", 0) == 0) ours.insert(std::stoul(target.substr(8)));
  }
  const std::vector<TcpRow> rows = tcp_rows();
  std::set<unsigned long> client_ports;
  for (const TcpRow &row : rows)
    if (row.remote_port == port && ours.count(row.inode) != 0) client_ports.insert(row.local_port);
  // The server's ends wait in its backlog, not accepted: no file holds them
  // (inode 0). Another process's connection may have the server's port as
  // its own and one of our clients' ports as its peer's (ports are only
  // unique per address and program): it has a file, and is not counted.
  // The system hands the table out a page at a time, and a table that
  // changes between pages (other programs' connections come and go) may
  // give a row twice or not at all: each client's server end counts once,
  // and a missed one is found by the next reading.
  std::set<unsigned long> waiting;
  for (const TcpRow &row : rows)
    if (row.local_port == port && row.state == "01" && row.receive_queue > 0 && row.inode == 0 &&
        client_ports.count(row.remote_port) != 0)
      waiting.insert(row.remote_port);
  return waiting.size();
}

// Clients that have all sent their ClientHello before the listener takes
// the first of them (the system completes the connections into the
// backlog): more than the listener's handshake slots (256), so most
// connections come while every slot is held by a handshake whose task has
// not run yet. Their peers are not silent (the hello waits in the socket):
// no slot is given away, the rest wait in the backlog, and every handshake
// completes. (Started at once instead, a client task the machine's load
// keeps from writing its hello for longer than a silent peer may hold a
// slot is rightly given up: that is not what this shows.)
TEST(Listener, ABurstOfClientsThatHaveSpokenIsServedWhole) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  LogCapture logs;
  Server server(server_config(server_identity("server.pem", "server.key")), 20s, 256, /*deferred=*/true);
  auto client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                        .with_default_tls_version().with_default_ciphers().build().value();
  constexpr int kClients = 800;
  std::vector<rt::JoinHandle<std::string>> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i)
    clients.push_back(rt::runtime().spawn(ask(server.port, client_cfg, "line " + std::to_string(i) + "\n")));
  std::size_t waiting = 0;
  ASSERT_TRUE(eventually([&] { return (waiting = waiting_with_input(server.port)) == std::size_t{kClients}; }, 60s))
      << waiting << " of " << kClients << " connections hold their hello";
  server.start();
  int answered = 0;
  std::string first_failure;
  for (auto &c : clients) {
    auto a = rt::runtime().block_on(rt::timeout(30s, std::move(c)));
    if (a && *a == "ok\n")
      ++answered;
    else if (first_failure.empty())
      first_failure = a ? *a : "no answer within 30 s";
  }
  EXPECT_EQ(answered, kClients) << first_failure;
  EXPECT_EQ(logs.count("INFO Handshake given up: the peer has sent nothing and a new connection needs its slot"), 0u);
  EXPECT_TRUE(eventually([&] { return server.served_count() == std::size_t{kClients}; }));
}

TEST(TlsStream, SessionsInTurnSeeOnlyTheirOwnRecords) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  Server server(server_config(server_identity("server.pem", "server.key")));
  auto client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                        .with_default_tls_version().with_default_ciphers().build().value();
  constexpr int kTurns = 6;
  auto answers = rt::runtime().block_on(rt::timeout(10s, ask_in_turn(server.port, client_cfg, kTurns)));
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), std::size_t{kTurns});
  for (auto &a : *answers) EXPECT_EQ(a, "ok\n");
  auto lines = server.lines();
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), std::size_t{kTurns});
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i) + "\n");
}

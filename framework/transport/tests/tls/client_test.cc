// The client side against real peers on loopback: openssl s_server and
// gnutls-serv. The platform trust store is pointed at the test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <thread>

#include "peer.h"
#include "line.h"
#include "pki.h"
#include "tls/platform/trust.h"
#include "wuk/net/maybe_tls_stream.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"

using namespace wuk::tls;
using namespace std::chrono_literals;
using zul_tls_test::free_port;
using zul_tls_test::LogCapture;
using zul_tls_test::Peer;
using zul_tls_test::pki;
using zul_tls_test::read_file;
namespace rt = wuk::rt;

namespace {

// GoogleTest runs SetUp once, after main has started the run and before the first test, so
// verifiers built inside a test already find the test CA as trust anchor. A verifier built during
// static initialisation would come too early.
struct TrustTestCa : ::testing::Environment {
  void SetUp() override { platform::set_trust_anchors_for_testing(pki("ca.pem")); }
};
// The variable exists only so that the registration runs during static initialisation. GoogleTest
// takes ownership of the environment and deletes it, so nothing here may delete it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

using Connected = wuk::Result<TlsStream, ConnectTlsError>;

rt::Task<Connected> connect_task(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, std::string host,
                                 rt::Duration limit) {
  // The network layer's TCP connect, as the transports use it.
  auto tcp = wuk::net::client_tcp_stream(wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), port), 5s);
  auto s = co_await std::move(tcp);
  // A failed TCP connect is folded into the handshake's error type with kind IO, so a test that
  // expects Kind::IO has to be sure that its listener is up.
  if (s.is_err()) co_return wuk::err(ConnectTlsError::with_io(IoError::from_code(s.error().code())));
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), std::move(cfg), ServerName::parse(host).value(), limit);
  co_return co_await std::move(hs);
}

// Blocks the test thread until the handshake has ended, so whatever plays the server must already
// run elsewhere: in a Peer process, in a spawned task, or in the kernel's accept queue.
Connected connect(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, std::string host = "localhost",
                  rt::Duration limit = 5s) {
  return rt::runtime().block_on(connect_task(port, std::move(cfg), std::move(host), limit));
}

// A pin is a host name with a certificate digest, added to normal validation and not replacing it.
// Each call builds a new verifier, so its latest_verification_result cannot stem from another
// block's connection.
std::shared_ptr<ServerCertificateVerifier> verifier(std::optional<std::pair<std::string, Digest>> pin = {}) {
  auto b = ServerCertificateVerifierBuilder::with_validation();
  if (pin) b = std::move(b).with_trusted_certificate(ServerName::parse(pin->first).value(), pin->second);
  return std::move(b).build().into_arc();
}

// Goes through the default versions and ciphers and sets no ALPN, which is why the handshake
// summaries expect "N/A" there. Tests that need key logging, ALPN or fewer versions use the
// builder themselves.
std::shared_ptr<const TlsClientConfig> config(std::shared_ptr<ServerCertificateVerifier> v,
                                              std::optional<Identity> identity = {}) {
  auto r = TlsClientConfigBuilder::create(std::move(v)).with_default_tls_version().with_default_ciphers()
               .with_identity(std::move(identity)).build();
  EXPECT_TRUE(r.is_ok());
  return r.value();
}

Identity identity(const std::string &cert, const std::string &key) {
  auto r = rt::runtime().block_on(Identity::load_pemfiles(pki(cert), pki(key)));
  EXPECT_TRUE(r.is_ok());
  return std::move(r.value());
}

// Takes the first certificate of the PEM file, the one to compare with the end entity of a peer's
// chain.
Digest digest_of(const std::string &cert) { return certificates_from_pem(read_file(pki(cert))).value()[0].digest(); }

using zul_tls_test::exchange;

// The command line is a function because port and certificate are known only inside the test.
// Callers pass bare file names and argv resolves them through pki(). The name becomes the suffix
// of the test's name, so it must be unique and limited to letters, digits and underscores.
struct ServerPeer {
  std::string name;
  std::function<std::vector<std::string>(std::uint16_t port, const std::string &cert, const std::string &key)> argv;
};

const ServerPeer kPeers[] = {
    {"openssl", [](std::uint16_t p, const std::string &c, const std::string &k) {
       // With -rev the server sends each line back reversed, so "hello\n" returns as "olleh\n".
       return std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(p), "-cert", pki(c), "-key",
                                       pki(k), "-rev", "-quiet"};
     }},
    {"gnutls", [](std::uint16_t p, const std::string &c, const std::string &k) {
       // With --echo the line returns unchanged, unlike with the openssl peer; the shared test
       // therefore has to accept both answers.
       return std::vector<std::string>{"gnutls-serv", "--port", std::to_string(p), "--x509certfile", pki(c),
                                       "--x509keyfile", pki(k), "--echo", "--quiet"};
     }},
};

class AgainstServers : public ::testing::TestWithParam<ServerPeer> {};

}  // namespace

// Two servers run one after the other: the first, with the CA-issued certificate, lives only in
// the first block, and the second, self-signed, serves the remaining blocks. Those blocks differ
// only in the verifier, so the change of outcome comes from the trust settings and not from the
// server.
TEST_P(AgainstServers, CaValidAcceptedSelfSignedRejectedThenPinned) {
  const ServerPeer &peer = GetParam();
  {
    auto port = free_port();
    Peer server(peer.argv(port, "server.pem", "server.key"), port);
    LogCapture logs;
    // The verifier stays in a variable because its recorded result is read after the handshake.
    // The config shares the same object, so what the handshake records is visible through v.
    auto v = verifier();
    auto c = connect(port, config(v));
    ASSERT_TRUE(c.is_ok()) << c.error().display();
    EXPECT_TRUE(logs.has("INFO Starting TLS handshake (server_name: 'localhost')"));
    EXPECT_TRUE(logs.has("DEBUG TLS handshake timeout: 5000 ms"));
    EXPECT_TRUE(logs.has("INFO Certificate validation for: Certificate { Serial: "));
    EXPECT_TRUE(logs.has("INFO Certificate validation against server name: 'localhost'"));
    EXPECT_TRUE(logs.has("INFO Certificate is valid"));
    // Both peers are expected to settle on TLS 1.3 with the first suite of the client's default
    // list. A change to that order or to the default versions shows up here.
    EXPECT_TRUE(logs.has("INFO TLS handshake completed successfully (TlsHandshakeInfo { alpn: \"N/A\", "
                         "protocol_version: \"TLSv1_3\", cipher: \"TLS_AES_256_GCM_SHA384\" })"));
    // This text is also logged when a pinned certificate is accepted in spite of a failed
    // validation, so its absence shows that the chain itself was enough.
    EXPECT_FALSE(logs.has("PKI validation failed"));
    auto latest = v->latest_verification_result();
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->is_accepted());
    EXPECT_EQ(latest->peer_certificate_chain.end_entity().digest(), digest_of("server.pem"));
    // The record's name texts, made when first asked for, are the ones of the
    // certificate read from its file.
    const auto &recorded = latest->peer_certificate_chain.end_entity().data();
    const auto file = certificates_from_pem(read_file(pki("server.pem"))).value()[0];
    EXPECT_EQ(recorded.subject, file.data().subject);
    EXPECT_EQ(recorded.issuer, "C=US, O=Zul Test, CN=Zul Test CA");
    EXPECT_EQ(recorded.issuer_common_name, file.data().issuer_common_name);
    EXPECT_EQ(latest->peer_certificate_chain.end_entity().display(), file.display());
    std::string answer = exchange(c.value(), "hello\n");
    EXPECT_TRUE(answer == "olleh\n" || answer == "hello\n") << answer;
    EXPECT_EQ(c.value().peer_certificates()->end_entity().digest(), digest_of("server.pem"));
  }
  auto port = free_port();
  Peer server(peer.argv(port, "self.pem", "self.key"), port);
  {
    LogCapture logs;
    auto v = verifier();
    auto c = connect(port, config(v));
    ASSERT_TRUE(c.is_err());
    EXPECT_EQ(c.error().kind, ConnectTlsError::Kind::Tls);
    // Only the prefix is compared, since the rest is the detailed reason, which
    // ServerVerifier.NamesWhyACertificateIsRefused checks case by case.
    EXPECT_TRUE(c.error().display().starts_with("TLS handshake failed (protocol): ")) << c.error().display();
    EXPECT_TRUE(logs.has("INFO Server certificate validation failed: "));
    EXPECT_TRUE(logs.has("INFO TLS handshake completed with failure: TLS handshake failed (protocol): "));
    auto latest = v->latest_verification_result();
    ASSERT_TRUE(latest);
    EXPECT_FALSE(latest->is_accepted());
    // A refused check still records the peer's chain, so the digest needed for a later pin can be
    // taken from it.
    EXPECT_EQ(latest->peer_certificate_chain.end_entity().digest(), digest_of("self.pem"));
  }
  {
    // Pinned for another host: not trusted here.
    auto v = verifier(std::pair{std::string("example.org"), digest_of("self.pem")});
    // The digest matches the server's certificate but the pin's host does not match "localhost".
    // Both have to match for a pin to count.
    EXPECT_TRUE(connect(port, config(v)).is_err());
  }
  {
    LogCapture logs;
    // The pin is written in capitals while the connection asks for "localhost", so this also
    // checks that host names are matched without regard to case.
    auto v = verifier(std::pair{std::string("LOCALHOST"), digest_of("self.pem")});
    auto c = connect(port, config(v));
    ASSERT_TRUE(c.is_ok()) << c.error().display();
    // The ordinary validation runs first and fails; the pin then turns the verdict. The log must
    // tell both halves, so that a pinned acceptance can be told from a plain one.
    EXPECT_TRUE(logs.has("INFO PKI validation failed: "));
    EXPECT_TRUE(logs.has(", but certificate is trusted"));
    EXPECT_TRUE(logs.has("INFO Certificate is valid"));
    EXPECT_TRUE(v->latest_verification_result()->is_accepted());
  }
  {
    // Without validation anything goes, with a warning.
    LogCapture logs;
    auto v = ServerCertificateVerifierBuilder::without_validation().build().into_arc();
    auto c = connect(port, config(v));
    ASSERT_TRUE(c.is_ok()) << c.error().display();
    EXPECT_TRUE(logs.has("WARN Certificate validation skipped"));
  }
}

// The generator replaces GoogleTest's numeric suffixes, so a failure is listed under /openssl or
// /gnutls instead of /0 or /1.
INSTANTIATE_TEST_SUITE_P(Tls, AgainstServers, ::testing::ValuesIn(kPeers),
                         [](const auto &info) { return info.param.name; });

TEST(ClientConnection, HandshakeTimeout) {
  // A server that accepts TCP and never answers.
  auto listener = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  ASSERT_TRUE(listener.is_ok());
  auto port = listener.value().local_address().port;
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto c = connect(port, config(verifier()), "localhost", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c.is_err());
  EXPECT_EQ(c.error().kind, ConnectTlsError::Kind::IO);
  EXPECT_EQ(c.error().display(), "TLS handshake failed (I/O): TLS handshake timed-out");
  EXPECT_TRUE(logs.has("INFO TLS handshake completed with failure: TLS handshake failed (I/O): TLS handshake timed-out"));
  EXPECT_TRUE(logs.has("DEBUG TLS handshake timeout: 300 ms"));
  // The lower bound leaves 10 ms for timer rounding. The upper bound lies below the helper's
  // default of 5 s, so it also proves that the 300 ms passed in was the limit in force.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TEST(ClientConnection, ServerClosesDuringHandshake) {
  auto listener = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  ASSERT_TRUE(listener.is_ok());
  auto port = listener.value().local_address().port;
  // The listener is passed as a parameter, so the coroutine frame owns it. A capture would live in
  // the temporary lambda, which is gone as soon as this statement ends, while the spawned task
  // runs on.
  auto closer = rt::runtime().spawn([](rt::net::TcpListener l) -> rt::Task<void> {
    auto a = l.accept();
    auto s = co_await std::move(a);
    (void)s;  // dropped: closed at once
  }(std::move(listener.value())));
  auto c = connect(port, config(verifier()));
  ASSERT_TRUE(c.is_err());
  // Depending on whether the client's hello had arrived when the socket closed, the client may see
  // an end of stream or a reset. Both are I/O failures, so the kind is checked and not the text.
  EXPECT_EQ(c.error().kind, ConnectTlsError::Kind::IO) << c.error().display();
}

// A server that answers the hello with a few bytes and then ends the
// connection: the handshake fails at once (never waits for its time limit),
// whether what came is a change_cipher_spec alone (out of place before the
// server's hello), part of a record, or a header GnuTLS refuses. The last
// case keeps the connection open: a record comes in two parts, the second
// of which would read as the header of a long record to anyone who lost
// track of where records start; the handshake must see the record whole
// (and refuse the hello it completes) rather than wait for the long one.
TEST(ClientConnection, ServerSendsLittleThenCloses) {
  using Bytes = std::vector<std::uint8_t>;
  // io is true for the two cases in which the stream ends in the middle of a record; in the others
  // the bytes themselves are refused. close is false only for the last case, where an ending
  // stream would hide a client that went on waiting.
  const struct {
    const char *what;
    std::vector<Bytes> parts;  // sent a moment apart
    bool io;                   // an I/O failure (the stream ended), not a protocol one
    bool close = true;
  } cases[] = {
      {"a change_cipher_spec alone", {{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}}, false},
      {"half a record header", {{0x16, 0x03}}, true},
      {"a record body cut short", {{0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00}}, true},
      {"an unknown record type", {{0x80, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00}}, false},
      {"a record longer than any allowed", {{0x16, 0x03, 0x03, 0xFF, 0xFF, 0x02}}, false},
      // The hello's first four bytes in a record of their own, then the
      // next record's header and four bytes of its body; its last six bytes
      // a moment later.
      {"a record in two parts",
       {{0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x0A, 0x16, 0x03, 0x03, 0x00, 0x0A, 0x03, 0x03, 0x00, 0x00},
        {0x16, 0x03, 0x03, 0x40, 0x00, 0x00}},
       false,
       false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    ASSERT_TRUE(listener.is_ok());
    auto port = listener.value().local_address().port;
    auto answer = [](rt::net::TcpListener l, std::vector<Bytes> parts, bool close) -> rt::Task<void> {
      auto a = l.accept();
      auto s = co_await std::move(a);
      if (s.is_err()) co_return;
      std::uint8_t hello[4096];
      // One read is enough to know that the client has begun. The content is ignored, and whatever
      // of the hello is left over is taken by the loop at the end, which reuses the buffer.
      auto r = rt::poll_fn([&](rt::Context &cx) { return s.value().poll_read(cx, hello); });
      (void)co_await std::move(r);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // The pause makes it likely that the client reads the parts separately, which the last
        // case depends on. It adds 200 ms, far below the 3 s allowed.
        if (i > 0) {
          auto nap = rt::sleep(200ms);
          co_await std::move(nap);
        }
        std::span<const std::uint8_t> out(parts[i]);
        // A write may take fewer bytes than offered, so the span shrinks by what was accepted: if
        // 10 of the 18 bytes of the last case's first part go out, the next round offers the other
        // 8.
        while (!out.empty()) {
          auto w = rt::poll_fn([&](rt::Context &cx) { return s.value().poll_write(cx, out); });
          auto n = co_await std::move(w);
          if (n.is_err()) co_return;
          out = out.subspan(n.value());
        }
      }
      // Only the sending direction ends, so the client sees an end of stream while this side can
      // still read.
      if (close) (void)s.value().shutdown_write();
      // Read until the client gives up, so that nothing unread resets the connection.
      for (;;) {
        auto more = rt::poll_fn([&](rt::Context &cx) { return s.value().poll_read(cx, hello); });
        auto n = co_await std::move(more);
        if (n.is_err() || n.value() == 0) co_return;
      }
    };
    auto server = rt::runtime().spawn(answer(std::move(listener.value()), c.parts, c.close));
    auto start = std::chrono::steady_clock::now();
    // The 10 s limit is deliberately far above the 3 s allowed below, so a handshake that ends
    // only through its timer cannot pass.
    auto conn = connect(port, config(verifier()), "localhost", 10s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(conn.is_err());
    // The comparison works both ways: a protocol failure reported as I/O fails the test just as
    // the reverse does.
    EXPECT_EQ(conn.error().kind == ConnectTlsError::Kind::IO, c.io) << conn.error().display();
    // A timeout also has kind IO, so the kind alone could not tell it from an ended stream; the
    // text can.
    EXPECT_EQ(conn.error().display().find("timed-out"), std::string::npos) << conn.error().display();
    EXPECT_LT(took, 3s);
    // The task returns only when its read gives an end or an error, that is, once the client has
    // let go of the connection. Waiting here keeps the cases apart, and a client that held its
    // socket open would hang the test at this point.
    rt::runtime().block_on(std::move(server));
  }
}

TEST(ClientConnection, ClientAuthenticationByCaAgainstOpenssl) {
  auto port = free_port();
  // -Verify makes a client certificate mandatory, and -verify_return_error turns a failed check
  // into an aborted handshake; without it s_server would report the problem and carry on.
  Peer server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki("server.pem"), "-key",
               pki("server.key"), "-Verify", "1", "-CAfile", pki("ca.pem"), "-verify_return_error", "-rev", "-quiet"},
              port);
  {
    LogCapture logs;
    auto c = connect(port, config(verifier(), identity("client.pem", "client.key")));
    ASSERT_TRUE(c.is_ok()) << c.error().display();
    EXPECT_EQ(exchange(c.value(), "abc\n"), "cba\n");
    EXPECT_TRUE(logs.has("INFO Server requested certificate"));
    EXPECT_TRUE(logs.has("INFO Client presenting identity"));
  }
  {
    // Without an identity the server refuses us.
    LogCapture logs;
    auto c = connect(port, config(verifier()));
    // In TLS 1.3 the client can finish its handshake before the server has judged the client's
    // certificate. The refusal may thus appear in connect or only in the first exchange, and
    // either counts.
    bool refused = c.is_err() || exchange(c.value(), "abc\n") != "cba\n";
    EXPECT_TRUE(refused);
    EXPECT_TRUE(logs.has("INFO Client has no identity to provide"));
  }
  {
    // A self-signed client identity is not offered to a server that names
    // only the test CA as acceptable issuer.
    LogCapture logs;
    auto c = connect(port, config(verifier(), identity("selfclient.pem", "selfclient.key")));
    bool refused = c.is_err() || exchange(c.value(), "abc\n") != "cba\n";
    EXPECT_TRUE(refused);
    EXPECT_TRUE(logs.has("Client identity not presented: its issuer is not acceptable to the server"));
  }
}

TEST(ClientConnection, Tls12RsaSummary) {
  auto port = free_port();
  // -tls1_2 holds the server to that version while the client still offers both, so the client has
  // to accept the lower one. No data is exchanged, so -rev is not needed.
  Peer server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki("rsa.pem"), "-key", pki("rsa.key"),
               "-tls1_2", "-quiet"},
              port);
  LogCapture logs;
  auto c = connect(port, config(verifier()));
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  auto info = c.value().handshake_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol_version, TlsVersion::Tls12);
  EXPECT_EQ(info->cipher, CipherSuite::TLS12_ECDHE_RSA_AES_256_GCM);
  EXPECT_TRUE(logs.has("protocol_version: \"TLSv1_2\", cipher: \"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\""));
  // A TLS 1.2 server with an RSA key may sign with either padding when the client offers both, so
  // the test does not depend on the server's preference.
  EXPECT_TRUE(logs.has("DEBUG Verify TLS12 certificate signature (scheme: 'RSA_PSS_SHA256')") ||
              logs.has("DEBUG Verify TLS12 certificate signature (scheme: 'RSA_PKCS1_SHA256')"));
}

// A refusal carries the one reason the check names, with what it reported
// with it: the session layer shows the user why a certificate is not
// trusted from this alone.
TEST(ServerVerifier, NamesWhyACertificateIsRefused) {
  using K = CertificateErrorKind;
  // Returns a copy of the bytes, because the parsed certificates they come from are local to this
  // lambda.
  auto der_of = [](const std::string &cert) {
    auto certs = certificates_from_pem(read_file(pki(cert))).value();
    auto der = certs[0].der();
    return std::vector<std::uint8_t>(der.begin(), der.end());
  };
  auto bad_signature = der_of("server.pem");
  // Flipping one bit leaves all lengths as they were, so the certificate still decodes and the
  // failure is BadSignature, not BadEncoding.
  bad_signature.back() ^= 0x01;  // the last byte of the signature value
  // Details are compared as a prefix because the end of the date texts is the moment of the check.
  // "checked at: 20" stops after the first two digits of the year, so it holds for any run in this
  // century.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> der;
    std::string host;
    std::optional<K> kind;  // none: accepted
    std::string details;    // the start of the details; empty: none reported
  } cases[] = {
      {"valid", der_of("server.pem"), "localhost", std::nullopt, ""},
      {"expired", der_of("expired.pem"), "localhost", K::Expired,
       "not before: 2020-01-01T00:00:00Z, not after: 2021-01-01T00:00:00Z, checked at: 20"},
      {"not yet valid", der_of("notyet.pem"), "localhost", K::NotValidYet,
       "not before: 2090-01-01T00:00:00Z, not after: 2091-01-01T00:00:00Z, checked at: 20"},
      {"issued for other names", der_of("othername.pem"), "localhost", K::NotValidForName,
       "presented names: other.example, www.other.example"},
      {"asked for another name", der_of("server.pem"), "other.example", K::NotValidForName,
       "presented names: localhost, 127.0.0.1, ::1"},
      {"weak signature", der_of("sha1.pem"), "localhost", K::UnsupportedSignatureAlgorithm,
       "signature algorithm: ECDSA-SHA1"},
      {"unknown issuer", der_of("self.pem"), "localhost", K::UnknownIssuer, ""},
      {"bad signature", bad_signature, "localhost", K::BadSignature, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verifier();
    // Calls the verifier directly, without a connection, using the real clock. The expired and
    // not-yet-valid certificates therefore have windows far from the present (2020 to 2021 and
    // 2090 to 2091).
    auto r = v->verify_server_cert(c.der, {}, ServerName::parse(c.host).value(), {}, std::time(nullptr));
    if (!c.kind) {
      EXPECT_TRUE(r.is_ok()) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.is_err());
    ASSERT_TRUE(r.error().invalid_certificate) << r.error().text;
    const auto &why = *r.error().invalid_certificate;
    EXPECT_EQ(why.kind, *c.kind) << why.name() << ": " << r.error().text;
    // An empty expectation means that no details may be reported at all, not that any details will
    // do.
    if (c.details.empty())
      EXPECT_FALSE(why.details) << *why.details;
    else
      EXPECT_TRUE(why.details && why.details->starts_with(c.details)) << why.details.value_or("(none)");
    // The kept outcome carries the same reason for the prompt.
    auto latest = v->latest_verification_result();
    ASSERT_TRUE(latest);
    ASSERT_TRUE(latest->error());
    // Compares the whole reason, details included, with the one returned to the caller, so the two
    // ways of learning it cannot drift apart.
    EXPECT_EQ(latest->error()->invalid_certificate, why);
  }
  // Undecodable DER never reaches the platform check.
  std::vector<std::uint8_t> garbage{0x30, 0x03, 1, 2, 3};
  // The time passed is 0, yet the expected reason is the encoding and not a date, since there is
  // no validity period to compare it with.
  auto r = verifier()->verify_server_cert(garbage, {}, ServerName::parse("localhost").value(), {}, 0);
  ASSERT_TRUE(r.is_err());
  ASSERT_TRUE(r.error().invalid_certificate);
  EXPECT_EQ(r.error().invalid_certificate->kind, K::BadEncoding);
}

// Through a real handshake the reason reaches the caller's error.
TEST(ClientConnection, RefusalReasonReachesTheHandshakeError) {
  auto port = free_port();
  // expired.pem is served with server.key, so it has to be issued for that same key; regenerating
  // one without the other breaks this test.
  Peer server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", pki("expired.pem"), "--x509keyfile",
               pki("server.key"), "--echo", "--quiet"},
              port);
  auto c = connect(port, config(verifier()));
  ASSERT_TRUE(c.is_err());
  // The kind is asserted before the tls member is read, because only a failure of this kind
  // carries the certificate's reason.
  ASSERT_EQ(c.error().kind, ConnectTlsError::Kind::Tls) << c.error().display();
  ASSERT_TRUE(c.error().tls.invalid_certificate) << c.error().display();
  EXPECT_EQ(c.error().tls.invalid_certificate->kind, CertificateErrorKind::Expired);
  EXPECT_EQ(c.error().tls.invalid_certificate->name(), "Expired");
}

TEST(ClientConnection, KeyLogFileOnlyWhenSwitchedOn) {
  auto port = free_port();
  Peer server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki("server.pem"), "-key",
               pki("server.key"), "-quiet"},
              port);
  // The process id in the name keeps test processes that run at the same time from sharing a key
  // log.
  auto dir = std::filesystem::temp_directory_path() / ("zul-keylog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "keys.log").string();
  ::setenv("SSLKEYLOGFILE", file.c_str(), 1);
  {
    // SSLKEYLOGFILE is set for both connections, so the builder's switch is the only difference.
    // This half must come first: the second one creates the file, after which its absence could no
    // longer be checked.
    auto c = connect(port, config(verifier()));
    ASSERT_TRUE(c.is_ok());
    EXPECT_FALSE(std::filesystem::exists(file)) << "secrets written with key logging off";
  }
  {
    LogCapture logs;
    auto cfg = TlsClientConfigBuilder::create(verifier()).with_default_tls_version().with_default_ciphers()
                   .with_key_log_for_debugging(true).build().value();
    cfg->log();
    EXPECT_TRUE(logs.has("WARN LogKeyFile enabled"));
    auto c = connect(port, cfg);
    ASSERT_TRUE(c.is_ok());
    // The label belongs to TLS 1.3, so the check also relies on that version being negotiated. The
    // file is read while the connection is still open, so the secret must have been written by the
    // end of the handshake.
    EXPECT_NE(read_file(file).find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos);
  }
  ::unsetenv("SSLKEYLOGFILE");
  std::filesystem::remove_all(dir);
}

TEST(ClientConfig, BuildAndLog) {
  auto v = verifier();
  auto all = TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers();
  // Nine suites are three for TLS 1.3 plus six for TLS 1.2, three each for ECDSA and RSA; the log
  // line below spells them out in order.
  EXPECT_EQ(all.ciphers().size(), 9u);
  auto only13 = TlsClientConfigBuilder::create(v).with_only_tls13();
  EXPECT_TRUE(only13.is_only_tls13());
  EXPECT_EQ(std::move(only13).with_default_ciphers().ciphers().size(), 3u);
  auto quic = TlsClientConfigBuilder::create(v).with_quic().with_ciphers(default_ciphers());
  // QUIC keeps only the TLS 1.3 suites of the list it is given, which are the first three
  // defaults, in unchanged order.
  EXPECT_EQ(quic.ciphers(), (std::vector{default_ciphers()[0], default_ciphers()[1], default_ciphers()[2]}));
  // Filtering leaves this list empty. The setter does not report that; the error comes from
  // build().
  auto no12 = TlsClientConfigBuilder::create(v).with_quic().with_ciphers(CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM).build();
  ASSERT_TRUE(no12.is_err());
  EXPECT_EQ(no12.error().display(), "invalid client TLS configuration: no usable cipher suites configured");
  EXPECT_TRUE(TlsClientConfigBuilder::create(v).with_only_tls13().with_ciphers(CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM)
                  .build().is_err());
  // The capture starts before build(), so the exact count of five lines also shows that building
  // logs nothing and that log() is the only source.
  LogCapture logs;
  std::vector<std::string> first{"h2"}, second{"zul", "x"};
  // The second with_alpn replaces the first list instead of adding to it: "h2" is gone from the
  // logged protocols.
  auto cfg = std::move(all).with_alpn(first).with_alpn(second).build().value();
  cfg->log();
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "INFO Supported ciphers: [TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, "
                      "TLS_CHACHA20_POLY1305_SHA256, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, "
                      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "
                      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
                      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256]");
  EXPECT_EQ(lines[1], "INFO Supported versions: [TLSv1_2, TLSv1_3]");
  EXPECT_EQ(lines[2], "INFO Supported ALPN: [zul, x]");
  EXPECT_EQ(lines[3], "INFO FIPS configuration: false");
  EXPECT_EQ(lines[4], "INFO Local identity: N/A");
  EXPECT_FALSE(cfg->identity_certificate_chain());
  auto with_id = config(v, identity("client.pem", "client.key"));
  EXPECT_EQ(with_id->identity_certificate_chain()->end_entity().digest(), digest_of("client.pem"));
  EXPECT_EQ(with_id->display_identity(), with_id->identity_certificate_chain()->display_joined());
}

// The route stream of a connection through an HTTPS proxy: a TLS client
// stream over TCP as a MaybeTlsStream answers for the TCP socket, and a
// second shutdown sends nothing more (one close-notify).
TEST(MaybeTlsStream, TlsFormAnswersForTheSocketAndClosesOnce) {
  auto port = free_port();
  Peer server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki("server.pem"), "-key",
               pki("server.key"), "-rev", "-quiet"},
              port);
  auto c = connect(port, config(verifier()));
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  wuk::net::MaybeTlsStream route(std::move(c.value()));
  EXPECT_TRUE(route.is_tls());
  // The test never sets this option itself, so it must already be on for a connection made through
  // client_tcp_stream.
  EXPECT_TRUE(route.nodelay().value());
  EXPECT_EQ(route.peer_address().value().port(), port);
  EXPECT_EQ(route.local_address().value().ip(), wuk::net::IpAddr::v4(127, 0, 0, 1));
  // The handle is taken before any traffic and used after the shutdown, so the sent bytes can be
  // read without going through the stream.
  auto metrics = route.tcp_socket_metrics_handle();
  ASSERT_TRUE(metrics.is_ok());
  // This coroutine lambda captures by reference, which works only because block_on finishes before
  // the temporary lambda dies at the end of the statement. Spawning it instead would leave the
  // captures dangling.
  rt::runtime().block_on([&]() -> rt::Task<void> {
    const std::string hello = "hello through the route\n";
    std::size_t off = 0;
    while (off < hello.size()) {
      auto w = rt::poll_fn([&](rt::Context &cx) {
        return route.poll_write(cx, {reinterpret_cast<const std::uint8_t *>(hello.data()) + off, hello.size() - off});
      });
      auto n = co_await std::move(w);
      // ASSERT macros contain a plain return, which a coroutine may not have, hence EXPECT
      // followed by an explicit co_return.
      EXPECT_TRUE(n.is_ok());
      if (n.is_err()) co_return;
      off += n.value();
    }
    // Accepted bytes may still be waiting in the TLS layer. Without the flush the server might
    // never see the line, and the read loop below would wait for an answer that does not come.
    auto f = rt::poll_fn([&](rt::Context &cx) { return route.poll_flush(cx); });
    EXPECT_TRUE((co_await std::move(f)).is_ok());
    // The server answers each line reversed.
    std::string back;
    // The reversed line is as long as the one sent, 24 bytes with its newline, so that length
    // marks the end of the answer even if it arrives in pieces.
    while (back.size() < hello.size()) {
      std::uint8_t buf[256];
      auto r = rt::poll_fn([&](rt::Context &cx) { return route.poll_read(cx, buf); });
      auto n = co_await std::move(r);
      EXPECT_TRUE(n.is_ok());
      if (n.is_err() || n.value() == 0) break;
      back.append(reinterpret_cast<const char *>(buf), n.value());
    }
    EXPECT_EQ(back, "etuor eht hguorht olleh\n");
    auto s1 = rt::poll_fn([&](rt::Context &cx) { return route.poll_shutdown(cx); });
    EXPECT_TRUE((co_await std::move(s1)).is_ok());
  }());
  // Read after the first shutdown, so the close-notify is already counted and any further growth
  // can come only from the second shutdown.
  auto sent = metrics.value().retrieve_tcp_socket_metrics().value().bytes_sent;
  rt::runtime().block_on([&]() -> rt::Task<void> {
    auto s2 = rt::poll_fn([&](rt::Context &cx) { return route.poll_shutdown(cx); });
    // The repeated shutdown has to report success, not an error about a stream already closed.
    EXPECT_TRUE((co_await std::move(s2)).is_ok());
  }());
  EXPECT_EQ(metrics.value().retrieve_tcp_socket_metrics().value().bytes_sent, sent);
}

TEST(MaybeTlsStream, PlainFormIsTheSocket) {
  auto listener = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  ASSERT_TRUE(listener.is_ok());
  auto port = listener.value().local_address().port;
  // Nothing accepts on the listener; the kernel completes the connection, and that is enough
  // because this test exchanges no data.
  auto tcp = rt::runtime().block_on(wuk::net::client_tcp_stream(wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), port), 2s));
  ASSERT_TRUE(tcp.is_ok());
  wuk::net::MaybeTlsStream route(std::move(tcp.value()));
  EXPECT_FALSE(route.is_tls());
  // The null pointer is how callers learn that there is no TLS session to ask, in agreement with
  // is_tls().
  EXPECT_EQ(route.tls(), nullptr);
  EXPECT_TRUE(route.is_nodelay().value());
  EXPECT_EQ(route.peer_address().value().port(), port);
  EXPECT_TRUE(route.shutdown_write().is_ok());
}

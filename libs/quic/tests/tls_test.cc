// Client and server sessions handshake in memory over GnuTLS's QUIC mode.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>

#include "quic/protection.h"
#include "quic/tls.h"
#include "test_util.h"
#include "tls_support.h"

using namespace quic;
using namespace quic::tls;

namespace {

using quic::test::bytes_of;
using quic::test::deliver;
using MemoryContext = quic::test::QueueContext;

// Both ends of one connection, each with the context that queues its CRYPTO data and records its
// keys and events. cc belongs to the client and sc to the server; cr and sr hold the latest poll
// results, so a test can still read the error after run() has returned false.
struct Pair {
  std::unique_ptr<Session> client, server;
  MemoryContext cc, sc;
  // Pending is an ok value, so reading these before the first poll shows no error.
  Result<Poll, transport::Error> cr = Poll::Pending, sr = Poll::Pending;

  // Polls both sides until neither moves; true when both completed.
  bool run(int rounds = 10) {
    // The client speaks first, so it is polled first and its output delivered before the server's
    // turn; the server can then answer within the same round. The round limit ends a handshake
    // that stalls without an error.
    for (int i = 0; i < rounds; ++i) {
      cr = client->poll(cc);
      deliver(cc, sc);
      sr = server->poll(sc);
      deliver(sc, cc);
      // Checked after both deliveries, so a failing side's last output has already been moved to
      // its peer's queue.
      if (!cr || !sr) return false;
      if (cr.value() == Poll::Ready && sr.value() == Poll::Ready) return true;
    }
    // Reached when the rounds run out. In that case cr and sr may both be free of errors, so false
    // alone does not prove that a side refused.
    return false;
  }
};

// A client whose trust root is the shared test certificate, which is the one make_server()
// presents. A test that serves another identity must build its own client.
Client make_client(std::vector<std::string> alpn = {"h3"}) {
  auto b = ClientBuilder().with_certificate(bytes_of(quic::test::TestIdentity::get().cert_pem));
  EXPECT_TRUE(b.is_ok());
  auto c = std::move(b).value().with_application_protocols(std::move(alpn)).build();
  EXPECT_TRUE(c.is_ok());
  return std::move(c).value();
}

// A server that presents the shared test identity. Its default protocol list equals the client's,
// so the two agree on "h3" unless a test passes something else.
Server make_server(std::vector<std::string> alpn = {"h3"}) {
  const auto &id = quic::test::TestIdentity::get();
  auto b = ServerBuilder().with_certificate(bytes_of(id.cert_pem), bytes_of(id.key_pem));
  EXPECT_TRUE(b.is_ok()) << b.error().text;
  auto s = std::move(b).value().with_application_protocols(std::move(alpn)).build();
  EXPECT_TRUE(s.is_ok());
  return std::move(s).value();
}

// Two transport parameters in wire form: 01 with length 4 is max_idle_timeout, where 80007530 is
// the four-byte varint for 30000, and 0f with length 4 is initial_source_connection_id. The
// client's and server's sets differ in the connection ID alone, which lets a test tell whose set
// arrived.
const std::vector<uint8_t> kClientParams = quic::test::hex("0104 80007530 0f04 01020304");
const std::vector<uint8_t> kServerParams = quic::test::hex("0104 80007530 0f04 05060708");

// Creates both sessions without polling them, so a test can inspect or change the pair before the
// handshake starts. Callers pass temporary Client and Server objects that are gone by the time
// run() is called, so the sessions must hold on to whatever they need from them.
Pair make_pair(const Client &c, const Server &s, std::string_view name = "localhost") {
  Pair p;
  auto cs = Session::new_client_session(c, kClientParams, name);
  EXPECT_TRUE(cs.is_ok()) << (cs ? "" : cs.error().text);
  auto ss = Session::new_server_session(s, kServerParams);
  EXPECT_TRUE(ss.is_ok());
  p.client = std::move(cs).value();
  p.server = std::move(ss).value();
  return p;
}

// The server's key signs through our crypto library (a GnuTLS external
// key) for each key type it has; GnuTLS checks key and certificate by a
// signature when they are loaded.
TEST(TlsSession, HandshakeWithEachKeyType) {
  // One server key type. For RSA, bits is the modulus size; for the ECDSA rows it carries the
  // curve, which is all that separates P-256 from P-384 here.
  struct Case {
    const char *name;
    gnutls_pk_algorithm_t pk;
    unsigned bits;
  };
  const Case cases[] = {
      {"RSA-2048", GNUTLS_PK_RSA, 2048},
      {"ECDSA P-256", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)},
      {"ECDSA P-384", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1)},
      {"Ed25519", GNUTLS_PK_EDDSA_ED25519, 256},
  };
  for (const auto &c : cases) {
    // A fresh identity per case, so the client has to trust this certificate and make_client()
    // with its shared root would not do.
    quic::test::TestIdentity id(c.pk, c.bits);
    auto cb = ClientBuilder().with_certificate(bytes_of(id.cert_pem));
    ASSERT_TRUE(cb.is_ok()) << c.name;
    auto client = std::move(cb).value().with_application_protocols({"h3"}).build();
    auto sb = ServerBuilder().with_certificate(bytes_of(id.cert_pem), bytes_of(id.key_pem));
    ASSERT_TRUE(sb.is_ok()) << c.name << ": " << sb.error().text;
    auto server = std::move(sb).value().with_application_protocols({"h3"}).build();
    ASSERT_TRUE(client.is_ok() && server.is_ok()) << c.name;
    Pair p = make_pair(client.value(), server.value());
    EXPECT_TRUE(p.run()) << c.name << ": " << (p.cr ? "" : p.cr.error().display()) << (p.sr ? "" : p.sr.error().display());
  }
  // A key that is not the certificate's is refused when it is loaded.
  quic::test::TestIdentity rsa(GNUTLS_PK_RSA, 2048);
  // An RSA certificate with the shared P-256 key. The error comes from with_certificate() itself,
  // before there is a server or a handshake.
  auto mismatched = ServerBuilder().with_certificate(bytes_of(rsa.cert_pem), bytes_of(quic::test::TestIdentity::get().key_pem));
  ASSERT_FALSE(mismatched.is_ok());
  EXPECT_EQ(mismatched.error().text, "invalid private key");
}

TEST(TlsSession, HandshakeInMemory) {
  Pair p = make_pair(make_client(), make_server());
  // Before the first poll nothing is negotiated: both directions are at Initial, the suite is
  // Unknown and there is no group.
  EXPECT_EQ(p.client->debug(), "Session { rx_phase: Initial, tx_phase: Initial }");
  EXPECT_EQ(p.client->cipher_suite(), crypto::CipherSuite::Unknown);
  EXPECT_FALSE(p.client->key_exchange_group());
  ASSERT_TRUE(p.run()) << (p.cr ? "" : p.cr.error().display()) << (p.sr ? "" : p.sr.error().display());
  // Both contexts must have been told the same things. ASSERT guards one_rtt because the sealing
  // check further down dereferences it.
  for (MemoryContext *cx : {&p.cc, &p.sc}) {
    EXPECT_TRUE(cx->complete);
    EXPECT_TRUE(cx->exporter_ready);
    EXPECT_TRUE(cx->handshake);
    ASSERT_TRUE(cx->one_rtt);
    EXPECT_EQ(cx->alpn, "h3");
    EXPECT_EQ(cx->server_name, "localhost");
  }
  // Crossed on purpose: each side must report the other's parameters, not its own.
  EXPECT_EQ(p.cc.peer_params, kServerParams);
  EXPECT_EQ(p.sc.peer_params, kClientParams);
  EXPECT_EQ(p.client->rx_phase(), HandshakePhase::Application);
  EXPECT_EQ(p.server->tx_phase(), HandshakePhase::Application);
  EXPECT_EQ(p.client->cipher_suite(), crypto::CipherSuite::TLS_AES_128_GCM_SHA256);
  // NamedGroup compares names without regard to case, so this does not pin the spelling the
  // session uses.
  EXPECT_EQ(*p.client->key_exchange_group(), (NamedGroup{"x25519", false}));
  EXPECT_EQ(*p.server->server_name(), "localhost");
  ASSERT_TRUE(p.client->peer_cert_chain_der());
  // The certificate is self-signed, so the chain is that single entry. The client presents none,
  // so the server has no peer chain to report.
  EXPECT_EQ(p.client->peer_cert_chain_der()->size(), 1u);
  EXPECT_FALSE(p.server->peer_cert_chain_der());

  // The events' view and its stored form.
  TlsSession view(*p.client);
  EXPECT_EQ(view.debug(), "TlsSession { .. }");
  EXPECT_EQ(view.peer_cert_chain_der(), p.client->peer_cert_chain_der());
  EXPECT_FALSE(view.selected_cert_der());
  EXPECT_FALSE(view.client_cert_chain_der());
  // The stored form is made from the view and must answer for the peer chain in the same way.
  TlsObject stored = TlsObject::from(view);
  EXPECT_EQ(stored.peer_cert_chain_der()->size(), 1u);
  EXPECT_FALSE(stored.signature_public_key_type(false));
  EXPECT_FALSE(TlsSession(*p.server).client_cert_chain_der());
  EXPECT_FALSE(p.client->zero_rtt_keys());

  // Both sides export the same keying material.
  uint8_t a[32], b[32];
  // The same label, context and output length must give the same 32 bytes on both sides; a
  // difference would mean the two hold different secrets.
  ASSERT_TRUE(p.client->tls_exporter(bytes_of("EXPORTER-test"), {}, a));
  ASSERT_TRUE(p.server->tls_exporter(bytes_of("EXPORTER-test"), {}, b));
  EXPECT_EQ(0, std::memcmp(a, b, 32));
  // An empty output buffer is refused rather than treated as a successful export of nothing.
  EXPECT_FALSE(p.client->tls_exporter(bytes_of("EXPORTER-test"), {}, {}));

  // What the client seals the server opens, in both generations.
  for (int gen = 0; gen < 2; ++gen) {
    // The 25 bytes are 4 of header, 5 of payload and 16 for the authentication tag.
    std::vector<uint8_t> buf(4 + 5 + 16, 0);
    std::span<uint8_t> s(buf);
    std::copy_n("hello", 5, buf.begin() + 4);
    // Sealing works in place: bytes 4 to 8 become ciphertext and the tag goes to bytes 9 to 24.
    // Opening takes ciphertext and tag as one span from byte 4, and needs the same packet number 7
    // and the same header bytes.
    ASSERT_TRUE(p.cc.one_rtt->encrypt(7, s.first(4), s.subspan(4, 5), {}, s.subspan(9)).is_ok());
    ASSERT_TRUE(p.sc.one_rtt->decrypt(7, s.first(4), s.subspan(4)).is_ok());
    EXPECT_EQ(std::string(buf.begin() + 4, buf.begin() + 9), "hello");
    // Both sides must step together, since a key of one generation cannot open what the next one
    // sealed. The second pass of the loop proves that the derived keys still match.
    p.cc.one_rtt = p.cc.one_rtt->derive_next_key();
    p.sc.one_rtt = p.sc.one_rtt->derive_next_key();
  }
}

TEST(TlsSession, ClientHelloWaitsForRoom) {
  Pair p = make_pair(make_client(), make_server());
  // With no room, can_send() returns false, as when the CRYPTO stream is full.
  p.cc.send_room = 0;
  auto r = p.client->poll(p.cc);
  ASSERT_TRUE(r.is_ok());
  // A lack of room is not an error: the poll stays Pending and writes nothing.
  EXPECT_EQ(r.value(), Poll::Pending);
  EXPECT_TRUE(p.cc.out.empty());
  p.cc.send_room = SIZE_MAX;
  // Once there is room, the next poll must send the held ClientHello, and as exactly one chunk:
  // neither lost nor repeated.
  ASSERT_TRUE(p.client->poll(p.cc).is_ok());
  ASSERT_EQ(p.cc.out.size(), 1u);
  EXPECT_EQ(p.cc.out[0].first, HandshakePhase::Initial);
}

TEST(TlsSession, Failures) {
  // An untrusted server certificate: the client refuses with an alert.
  {
    // Turns down whatever chain it is shown, so the failure comes from the verifier's answer and
    // not from the certificate itself.
    struct Refuse final : CertificateVerifier {
      bool verify(const std::vector<std::vector<uint8_t>> &, std::string_view) override { return false; }
    };
    auto other = ClientBuilder().with_verifier(std::make_shared<Refuse>()).build();
    ASSERT_TRUE(other.is_ok());
    Pair p = make_pair(other.value(), make_server());
    EXPECT_FALSE(p.run());
    ASSERT_TRUE(p.cr.is_err());
    // QUIC carries a TLS alert as 0x100 plus the alert number, so a TLS failure lies between 0x100
    // and 0x1ff.
    EXPECT_GE(p.cr.error().code.value.value(), 0x100u);
    EXPECT_LT(p.cr.error().code.value.value(), 0x200u);
    EXPECT_STREQ(p.cr.error().reason, "invalid certificate");
    // The context must hear of the failure too, not just the caller of poll().
    EXPECT_TRUE(p.cc.failed);
  }
  // Garbage at the Initial level.
  {
    Pair p = make_pair(make_client(), make_server());
    // A ClientHello header (type 01, length 4) with a body far too short to be one. The message
    // goes straight into receive(), past the context's queues.
    auto r = p.server->receive(HandshakePhase::Initial, quic::test::hex("01 00 00 04 ff ff ff ff"));
    ASSERT_TRUE(r.is_err());
    EXPECT_GE(r.error().code.value.value(), 0x100u);
  }
  // An undecodable ServerHello at the client: the alert GnuTLS queued, and
  // the reason of its kind of failure.
  {
    Pair p = make_pair(make_client(), make_server());
    // The client must have sent its ClientHello first, or it would not yet be waiting for a
    // ServerHello.
    ASSERT_TRUE(p.client->poll(p.cc).is_ok());
    // Type 02 is ServerHello. Its four-byte body ends just after the version 0303 and two more
    // bytes, well inside the 32-byte random.
    auto r = p.client->receive(HandshakePhase::Initial, quic::test::hex("02 00 00 04 03 03 00 00"));
    ASSERT_TRUE(r.is_err());
    // 0x100 plus alert 50, which is 0x32.
    EXPECT_EQ(r.error().code.value.value(), 0x132u);  // decode_error
    EXPECT_STREQ(r.error().reason, "invalid message received");
  }
  // A server name that is no name.
  EXPECT_FALSE(Session::new_client_session(make_client(), kClientParams, "").is_ok());
}

TEST(TlsBuilders, Texts) {
  // These texts are compared word for word, so rewording a message in the library means changing
  // it here as well.
  EXPECT_EQ(ClientBuilder().build().error().text, "missing trusted root certificate(s)");
  EXPECT_EQ(Client::default_client().error().text, "missing trusted root certificate(s)");
  EXPECT_EQ(ServerBuilder().build().error().text, "Missing certificate or certificate resolver");
  EXPECT_EQ(Server::default_server().error().text, "Missing certificate or certificate resolver");
  EXPECT_EQ(ClientBuilder().with_certificate(bytes_of("no certificate here")).error().text,
            "Certificate chain needs to have at least one entry");
  // A key log line is the label, the client random and the secret, split by single spaces, with
  // the bytes in lower-case hex.
  EXPECT_EQ(key_log_line("CLIENT_TRAFFIC_SECRET_0", quic::test::hex("0aff"), quic::test::hex("01")),
            "CLIENT_TRAFFIC_SECRET_0 0aff 01");
  // Case is ignored in the name, but the flag counts: the same name with another flag is a
  // different group.
  EXPECT_EQ((NamedGroup{"X25519", false}), (NamedGroup{"x25519", false}));
  EXPECT_FALSE((NamedGroup{"X25519", false}) == (NamedGroup{"X25519", true}));
}

// Groups by code point: the flag is set exactly for the ML-KEM groups and
// the hybrids; codes outside the list have no name.
TEST(TlsBuilders, NamedGroupsByCode) {
  struct Case {
    uint16_t code;
    const char *name;
    bool kem;
  };
  const Case cases[] = {
      {0x0017, "secp256r1", false},      {0x0018, "secp384r1", false},       {0x0019, "secp521r1", false},
      {0x001d, "X25519", false},         {0x001e, "X448", false},            {0x0100, "FFDHE2048", false},
      {0x0104, "FFDHE8192", false},      {0x0200, "MLKEM512", true},         {0x0201, "MLKEM768", true},
      {0x0202, "MLKEM1024", true},       {0x11eb, "secp256r1MLKEM768", true}, {0x11ec, "X25519MLKEM768", true},
  };
  for (const Case &c : cases) {
    auto g = named_group(c.code);
    ASSERT_TRUE(g) << c.code;
    EXPECT_STREQ(g->name, c.name);
    EXPECT_EQ(g->contains_kem, c.kem) << c.name;
  }
  // Mostly codes right beside listed ones, such as 0x0016 before 0x0017, 0x0105 after 0x0104 and
  // 0x11ed after 0x11ec, to catch a range check that is off by one.
  for (uint16_t none : {0x0000, 0x0016, 0x0105, 0x11ed, 0xffff}) EXPECT_FALSE(named_group(none)) << none;
  EXPECT_EQ(*named_group(0x11ec), (NamedGroup{"x25519mlkem768", true}));
}

}  // namespace

namespace {

TEST(TlsOffload, GimmeBytes) {
  std::deque<std::vector<uint8_t>> q;
  // An empty queue gives no value, which differs from giving an empty chunk.
  EXPECT_FALSE(offload::gimme_bytes(5, q));
  q.emplace_back(12, 1);
  // A limit of 5 splits the 12-byte chunk: 5 bytes come out and the other 7 stay at the front of
  // the queue.
  auto a = offload::gimme_bytes(5, q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 5u);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front().size(), 7u);
  // Grows the remaining 7 bytes back to 12. Without a limit the next call takes the whole front
  // chunk, and the emptied entry must leave the queue.
  q.front().resize(12, 2);
  auto b = offload::gimme_bytes(std::nullopt, q);
  EXPECT_EQ(b->size(), 12u);
  EXPECT_TRUE(q.empty());
  EXPECT_STREQ(offload::response_name(offload::Response::SendStatusChanged), "SendStatusChanged");
}

}  // namespace

namespace {

// A new P-256 key in the older "EC PRIVATE KEY" form. TestIdentity exports PKCS #8, so this
// supplies the other encoding the PEM reader has to recognise.
std::string sec1_pem() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_datum_t out;
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
  std::string s(reinterpret_cast<char *>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(key);
  return s;
}

TEST(TlsCertificates, PemAndDer) {
  const auto &id = quic::test::TestIdentity::get();
  // Certificate and key in one text: each reader must pick out its own kind of section and pass
  // over the other.
  auto both = id.cert_pem + id.key_pem;
  auto chain = certificate::pem::into_certificate(both);
  ASSERT_TRUE(chain.is_ok());
  EXPECT_EQ(chain.value().chain.size(), 1u);
  auto key = certificate::pem::into_private_key(both);
  ASSERT_TRUE(key.is_ok());
  EXPECT_EQ(key.value().encoding, certificate::KeyEncoding::Pkcs8);
  EXPECT_EQ(certificate::pem::into_private_key(both + id.key_pem).error().text,
            "Unexpected number of keys: 2 (only 1 supported)");
  auto sec1 = sec1_pem();
  ASSERT_NE(sec1.find("EC PRIVATE KEY"), std::string::npos);
  // Two PKCS #8 keys and one SEC1 key are reported as 2, not 3, so the count does not run across
  // both encodings.
  EXPECT_EQ(certificate::pem::into_private_key(id.key_pem + id.key_pem + sec1).error().text,
            "Unexpected number of keys: 2 (only 1 supported)");
  auto k = certificate::pem::into_private_key(sec1);
  ASSERT_TRUE(k.is_ok());
  EXPECT_EQ(k.value().encoding, certificate::KeyEncoding::Sec1);
  EXPECT_EQ(certificate::pem::into_private_key(id.cert_pem).error().text, "could not load any valid private keys");
  // Text without any section is an ok result with an empty chain, whereas a section whose body is
  // not base64 is an error. Callers therefore have to check for an empty chain themselves.
  EXPECT_TRUE(certificate::pem::into_certificate("no sections").value().chain.empty());
  EXPECT_FALSE(certificate::pem::into_certificate("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"));

  // The extension "der", exactly, selects DER.
  auto der = chain.value().chain[0];
  std::string dir = testing::TempDir();
  // The same DER bytes are written under three names. Under "c.DER" and "c.pem" they must not be
  // read as DER, so the result is an error or an empty chain.
  for (const char *name : {"c.der", "c.DER", "c.pem"}) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(der.data()),
                                                static_cast<std::streamsize>(der.size()));
    auto c = certificate::certificate_from_file(path);
    if (std::string(name) == "c.der") {
      ASSERT_TRUE(c.is_ok());
      EXPECT_EQ(c.value().chain[0], der);
    } else {
      EXPECT_TRUE(c.is_err() || c.value().chain.empty()) << name;
    }
    std::remove(path.c_str());
  }
  EXPECT_TRUE(certificate::certificate_from_file(dir + "/does-not-exist.pem").is_err());

  // A server from the converted chain and key handshakes.
  auto server = ServerBuilder().with_certificate(chain.value(), key.value());
  ASSERT_TRUE(server.is_ok()) << server.error().text;
  Pair p = make_pair(make_client(), std::move(server).value().build().value());
  EXPECT_TRUE(p.run());
  // Well-formed DER, a sequence holding the integer 0, but no private key. It must be refused when
  // loaded rather than at the first signature.
  certificate::PrivateKey garbage(certificate::KeyEncoding::Pkcs8, {0x30, 0x03, 0x02, 0x01, 0x00});
  EXPECT_EQ(ServerBuilder().with_certificate(chain.value(), garbage).error().text, "invalid private key");
}

// Suite lists: nothing usable is refused by both builders; a server and a
// client with one suite in common negotiate it. A reload changes the chain
// later sessions are given, and a refused one leaves it.
TEST(TlsBuilders, CipherSuitesAndReload) {
  using quic::crypto::CipherSuite;
  // An empty list and a list holding just Unknown are both refused: neither leaves a suite to
  // offer.
  EXPECT_EQ(ClientBuilder().with_cipher_suites({}).error().text, "no usable cipher suites configured");
  EXPECT_EQ(ServerBuilder().with_cipher_suites({CipherSuite::Unknown}).error().text,
            "no usable cipher suites configured");
  const auto &id = quic::test::TestIdentity::get();
  auto chain = certificate::pem::into_certificate(id.cert_pem).value();
  auto key = certificate::pem::into_private_key(id.key_pem).value();
  auto sb = ServerBuilder().with_certificate(chain, key);
  ASSERT_TRUE(sb.is_ok());
  auto suited = std::move(sb.value()).with_cipher_suites({CipherSuite::TLS_CHACHA20_POLY1305_SHA256});
  ASSERT_TRUE(suited.is_ok());
  Server server = std::move(suited.value()).build().value();
  auto cb = ClientBuilder().with_certificate(bytes_of(id.cert_pem));
  ASSERT_TRUE(cb.is_ok());
  // The client lists AES first, yet the server has ChaCha20 alone, so the result shows the choice
  // is made from the suites in common.
  auto cs = std::move(cb.value())
                .with_cipher_suites({CipherSuite::TLS_AES_128_GCM_SHA256, CipherSuite::TLS_CHACHA20_POLY1305_SHA256});
  ASSERT_TRUE(cs.is_ok());
  Pair p = make_pair(std::move(cs.value()).build().value(), server);
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.client->cipher_suite(), CipherSuite::TLS_CHACHA20_POLY1305_SHA256);

  EXPECT_EQ(server.certificate_chain().chain, chain.chain);
  certificate::PrivateKey garbage(certificate::KeyEncoding::Pkcs8, {0x30, 0x03, 0x02, 0x01, 0x00});
  // The key is checked before anything is replaced, so after the refusal the server still reports
  // the old chain.
  EXPECT_EQ(server.reload_certificate(chain, garbage).error().text, "invalid private key");
  EXPECT_EQ(server.certificate_chain().chain, chain.chain);
  EXPECT_EQ(server.reload_certificate(certificate::Certificate{}, key).error().text,
            "Certificate chain needs to have at least one entry");
}

// A resolver picks each handshake's certificate from the client's server
// name; with none to give, the handshake fails. The fixed resolver serves one
// chain whatever the name.
TEST(TlsBuilders, CertificateResolverPicksByServerName) {
  struct Identity {
    certificate::Certificate chain;
    certificate::PrivateKey key;
  };
  auto identity = [] {
    quic::test::TestIdentity fresh;  // a new key pair and certificate each time
    return Identity{certificate::pem::into_certificate(fresh.cert_pem).value(),
                    certificate::pem::into_private_key(fresh.key_pem).value()};
  };
  const Identity a = identity(), b = identity();
  // If the two chains were equal, the comparisons below would pass whichever one was served.
  ASSERT_NE(a.chain.chain, b.chain.chain);

  // Looks the certificate up by server name and records each question. A null result means there
  // is none to give, both for an unknown name and for a hello without a name.
  struct ByName final : CertificateResolver {
    std::map<std::string, std::shared_ptr<const CertifiedKey>> keys;
    std::vector<std::optional<std::string>> asked;
    std::shared_ptr<const CertifiedKey> resolve(const ClientHello &hello) override {
      asked.push_back(hello.server_name);
      auto it = hello.server_name ? keys.find(*hello.server_name) : keys.end();
      return it == keys.end() ? nullptr : it->second;
    }
  };
  // Shared with the server, so the test can read asked after the handshakes have run.
  auto resolver = std::make_shared<ByName>();
  resolver->keys["a.example"] = CertifiedKey::create(a.chain, a.key).value();
  resolver->keys["b.example"] = CertifiedKey::create(b.chain, b.key).value();
  EXPECT_EQ(resolver->keys["b.example"]->chain().chain, b.chain.chain);

  // The client keeps the chain it was shown.
  struct Keep final : CertificateVerifier {
    std::vector<std::vector<uint8_t>> seen;
    // Accepts any chain, which leaves the outcome to the server's choice of certificate; the names
    // here do not match the certificates' "localhost".
    bool verify(const std::vector<std::vector<uint8_t>> &chain, std::string_view) override {
      seen = chain;
      return true;
    }
  };
  auto server = ServerBuilder().with_cert_resolver(resolver).build();
  ASSERT_TRUE(server.is_ok()) << server.error().text;
  for (const auto &[name, want] : {std::pair{"a.example", &a}, std::pair{"b.example", &b}}) {
    auto keep = std::make_shared<Keep>();
    Pair p = make_pair(ClientBuilder().with_verifier(keep).build().value(), server.value(), name);
    ASSERT_TRUE(p.run()) << name;
    EXPECT_EQ(keep->seen, want->chain.chain) << name;
  }
  // Two handshakes, two questions: the resolver is asked once per handshake.
  ASSERT_EQ(resolver->asked.size(), 2u);
  EXPECT_EQ(resolver->asked[0], "a.example");

  // A name the resolver has no certificate for: refused.
  {
    Pair p = make_pair(ClientBuilder().with_verifier(std::make_shared<Keep>()).build().value(), server.value(),
                       "c.example");
    EXPECT_FALSE(p.run());
    // The failure may surface on either side, but one of them must hold an error; merely running
    // out of rounds is not enough.
    EXPECT_TRUE(p.sr.is_err() || p.cr.is_err());
  }

  // The fixed resolver, and a certificate given afterwards replacing it.
  auto fixed = AlwaysResolvesChain::create(a.chain, a.key);
  ASSERT_TRUE(fixed.is_ok());
  EXPECT_EQ(fixed.value()->debug(), "AlwaysResolvesChain(CertifiedKey { .. })");
  EXPECT_EQ(fixed.value()->resolve(ClientHello{"anything.example"})->chain().chain, a.chain.chain);
  EXPECT_FALSE(fixed.value()->only_raw_public_keys());
  // The later call wins: the server must present b although the fixed resolver holds a.
  auto replaced = ServerBuilder().with_cert_resolver(fixed.value()).with_certificate(b.chain, b.key);
  ASSERT_TRUE(replaced.is_ok());
  auto keep = std::make_shared<Keep>();
  Pair p = make_pair(ClientBuilder().with_verifier(keep).build().value(), std::move(replaced.value()).build().value(),
                     "c.example");
  ASSERT_TRUE(p.run());
  EXPECT_EQ(keep->seen, b.chain.chain);

  certificate::PrivateKey garbage(certificate::KeyEncoding::Pkcs8, {0x30, 0x03, 0x02, 0x01, 0x00});
  EXPECT_EQ(CertifiedKey::create(a.chain, garbage).error().text, "invalid private key");
  EXPECT_EQ(AlwaysResolvesChain::create(a.chain, garbage).error().text, "invalid private key");
}

// A sink gets every secret, and nothing is written to SSLKEYLOGFILE (GnuTLS
// reads the variable once per process, so the file check bites when this
// test runs on its own: --gtest_filter=TlsSession.KeyLogOnlyThroughTheSink).
TEST(TlsSession, KeyLogOnlyThroughTheSink) {
  std::string path = testing::TempDir() + "/quic-keylog-should-not-exist";
  // Clears what an earlier run may have left, which would fail the check below.
  std::remove(path.c_str());
  setenv("SSLKEYLOGFILE", path.c_str(), 1);
  std::vector<std::string> lines;
  const auto &id = quic::test::TestIdentity::get();
  auto client = std::move(ClientBuilder().with_certificate(bytes_of(id.cert_pem)).value())
                    .with_key_logging([&](std::string_view label, Bytes random, Bytes secret) {
                      lines.push_back(key_log_line(label, random, secret));
                    })
                    .build();
  Pair p = make_pair(client.value(), make_server());
  bool done = p.run();
  // Unset before the first assertion that can return early, so the variable does not leak into
  // later tests.
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(done);
  EXPECT_FALSE(std::ifstream(path).good());
  ASSERT_GE(lines.size(), 4u);
  bool traffic = false;
  // rfind with position 0 is a prefix test, and the trailing space makes the label match in full.
  for (const auto &l : lines) traffic |= l.rfind("CLIENT_TRAFFIC_SECRET_0 ", 0) == 0;
  EXPECT_TRUE(traffic);
}

// Of a PEM chain given to the client, only the first certificate is trusted.
TEST(TlsBuilders, OnlyTheFirstCertificateIsARoot) {
  const auto &id = quic::test::TestIdentity::get();
  const quic::test::TestIdentity other;
  for (bool server_first : {true, false}) {
    SCOPED_TRACE(server_first);
    // make_server() presents id. With id first the client trusts it; with other first, id is still
    // in the text but must not count as a root.
    std::string chain = server_first ? id.cert_pem + other.cert_pem : other.cert_pem + id.cert_pem;
    auto client = std::move(ClientBuilder().with_certificate(bytes_of(chain)).value()).build();
    Pair p = make_pair(client.value(), make_server());
    EXPECT_EQ(p.run(), server_first);
    if (!server_first) {
      EXPECT_STREQ(p.cr.error().reason, "invalid certificate");
    }
  }
}

TEST(TlsSession, MissingTransportParameters) {
  Pair p;
  // Built by hand because make_pair() always passes kClientParams; here the client's parameters
  // are empty.
  p.client = std::move(Session::new_client_session(make_client(), {}, "localhost").value());
  p.server = std::move(Session::new_server_session(make_server(), kServerParams).value());
  EXPECT_FALSE(p.run());
  ASSERT_TRUE(p.sr.is_err());
  // 0x100 plus 0x6d, the TLS alert 109, missing_extension.
  EXPECT_EQ(p.sr.error().code.value.value(), 0x16du);
  EXPECT_STREQ(p.sr.error().reason, "Missing QUIC transport parameters");
  EXPECT_TRUE(p.sc.failed);
}

}  // namespace

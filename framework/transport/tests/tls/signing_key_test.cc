// Identities' private keys sign through our crypto library (GnuTLS external
// keys) for RSA, ECDSA and Ed25519, and through GnuTLS's own import for the
// rest: which provider each key type gets, every signature scheme checked
// by GnuTLS's own verification against the certificate's key, and full
// handshakes with each key on both ends (our server against openssl
// s_client and gnutls-cli, our client presenting it to openssl s_server and
// gnutls-serv), TLS 1.3 and 1.2, with the scheme the peer saw.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "peer.h"
#include "line.h"
#include "pki.h"
#include "tls/certified_key.h"
#include "tls/platform/trust.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server.h"

using namespace wuk::tls;
using namespace std::chrono_literals;
using quzlc::gnutls::KeyProvider;
using zul_tls_test::free_port;
using zul_tls_test::LogCapture;
using zul_tls_test::Peer;
using zul_tls_test::pki;
using zul_tls_test::run;
namespace rt = wuk::rt;

// A namespace of its own: the test sources are compiled as one unit.
// (The trust list is the test CA's: client_test.cc's environment sets it
// for the whole program.)
namespace signing_key_test {

Identity identity(const std::string &kind) {
  auto r = rt::runtime().block_on(Identity::load_pemfiles(pki("key_" + kind + ".pem"), pki("key_" + kind + ".key")));
  EXPECT_TRUE(r.is_ok()) << kind;
  return std::move(r.value());
}

// ---- which provider, and the signatures themselves ---------------------------

struct KeyCase {
  const char *kind;
  KeyProvider provider;
  const char *algorithm;  // GnuTLS's name of the key's algorithm
};

const KeyCase kKeys[] = {
    {"rsa", KeyProvider::kOurs, "RSA"},
    {"p256", KeyProvider::kOurs, "EC/ECDSA"},
    {"p384", KeyProvider::kOurs, "EC/ECDSA"},
    {"p521", KeyProvider::kOurs, "EC/ECDSA"},
    {"ed25519", KeyProvider::kOurs, "EdDSA (Ed25519)"},
    // Restricted to PSS by its identifier (with parameters our library does
    // not carry into TLS): GnuTLS's own key.
    {"rsapss", KeyProvider::kGnuTls, "RSA-PSS"},
};

TEST(SigningKey, ProviderByKeyType) {
  for (const auto &c : kKeys) {
    LogCapture logs;
    auto ck = CertifiedKey::create(identity(c.kind));
    EXPECT_EQ(ck->tls().provider, c.provider) << c.kind;
    EXPECT_EQ(ck->algorithm_name(), c.algorithm) << c.kind;
    // The key is compared with the certificate's through our library's
    // public key as well.
    EXPECT_FALSE(logs.has("mismatched")) << c.kind;
  }
}

TEST(SigningKey, KeyOfAnotherCertificateIsReported) {
  // Our key objects answer the mismatch check too (GnuTLS cannot export an
  // external key's public key).
  for (const char *kind : {"rsa", "p384", "ed25519"}) {
    LogCapture logs;
    auto other = Identity(CertificateChain::with_pem(zul_tls_test::read_file(pki("key_p256.pem"))).value(),
                          identity(kind).private_key().clone_key());
    auto ck = CertifiedKey::create(std::move(other));
    EXPECT_EQ(logs.count("WARN CertifiedKey built with mismatched identity: public key of the private key does not "
                         "match the end-entity certificate"),
              1u)
        << kind;
  }
}

struct SignCase {
  const char *kind;
  gnutls_sign_algorithm_t algorithm;
  bool supported;
};

// Every scheme TLS can ask of each key, and some it must refuse.
const SignCase kSchemes[] = {
    {"rsa", GNUTLS_SIGN_RSA_SHA256, true},
    {"rsa", GNUTLS_SIGN_RSA_SHA384, true},
    {"rsa", GNUTLS_SIGN_RSA_SHA512, true},
    {"rsa", GNUTLS_SIGN_RSA_SHA1, true},
    {"rsa", GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, true},
    {"rsa", GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, true},
    {"rsa", GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, true},
    {"rsa", GNUTLS_SIGN_RSA_PSS_SHA256, false},  // for keys with the PSS identifier only
    {"rsa", GNUTLS_SIGN_ECDSA_SHA256, false},
    {"p256", GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, true},
    {"p256", GNUTLS_SIGN_ECDSA_SHA256, true},
    {"p256", GNUTLS_SIGN_ECDSA_SHA384, true},  // TLS 1.2 lets the hash differ from the curve
    {"p256", GNUTLS_SIGN_ECDSA_SHA512, true},
    {"p256", GNUTLS_SIGN_ECDSA_SHA1, true},
    {"p256", GNUTLS_SIGN_RSA_SHA256, false},
    {"p384", GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, true},
    {"p384", GNUTLS_SIGN_ECDSA_SHA256, true},
    {"p521", GNUTLS_SIGN_ECDSA_SECP521R1_SHA512, true},
    {"p521", GNUTLS_SIGN_ECDSA_SHA256, true},
    {"ed25519", GNUTLS_SIGN_EDDSA_ED25519, true},
    {"ed25519", GNUTLS_SIGN_ECDSA_SHA256, false},
    {"rsapss", GNUTLS_SIGN_RSA_PSS_SHA256, true},  // GnuTLS's own key, for comparison
};

TEST(SigningKey, EverySchemeVerifiesWithTheCertificatesKey) {
  const std::string message = "the handshake's transcript, or what TLS signs of it";
  gnutls_datum_t data{reinterpret_cast<unsigned char *>(const_cast<char *>(message.data())),
                      static_cast<unsigned>(message.size())};
  for (const auto &c : kSchemes) {
    auto ck = CertifiedKey::create(identity(c.kind));
    const auto &tls = ck->tls();
    const std::string what = std::string(c.kind) + " " + gnutls_sign_get_name(c.algorithm);
    // What TLS 1.3 and a TLS 1.2 server sign: the message, hashed by
    // GnuTLS.
    gnutls_datum_t sig{};
    int r = gnutls_privkey_sign_data2(tls.key, c.algorithm, 0, &data, &sig);
    if (!c.supported) {
      EXPECT_LT(r, 0) << what;
      gnutls_free(sig.data);
      continue;
    }
    ASSERT_EQ(r, 0) << what << ": " << gnutls_strerror(r);
    EXPECT_GE(gnutls_pubkey_verify_data2(tls.pcerts[0].pubkey, c.algorithm, 0, &data, &sig), 0) << what;
    // A signature over other bytes does not verify.
    gnutls_datum_t other{reinterpret_cast<unsigned char *>(const_cast<char *>("other")), 5};
    EXPECT_LT(gnutls_pubkey_verify_data2(tls.pcerts[0].pubkey, c.algorithm, 0, &other, &sig), 0) << what;
    gnutls_free(sig.data);
    // What a TLS 1.2 client's certificate verify signs: a digest.
    gnutls_digest_algorithm_t h = gnutls_sign_get_hash_algorithm(c.algorithm);
    if (c.algorithm == GNUTLS_SIGN_EDDSA_ED25519) continue;  // signs messages only
    unsigned char digest[64];
    ASSERT_EQ(gnutls_hash_fast(h, message.data(), message.size(), digest), 0);
    gnutls_datum_t dd{digest, static_cast<unsigned>(gnutls_hash_get_len(h))};
    r = gnutls_privkey_sign_hash2(tls.key, c.algorithm, 0, &dd, &sig);
    ASSERT_EQ(r, 0) << what << " (digest): " << gnutls_strerror(r);
    EXPECT_GE(gnutls_pubkey_verify_hash2(tls.pcerts[0].pubkey, c.algorithm, 0, &dd, &sig), 0) << what << " (digest)";
    EXPECT_GE(gnutls_pubkey_verify_data2(tls.pcerts[0].pubkey, c.algorithm, 0, &data, &sig), 0) << what << " (digest)";
    gnutls_free(sig.data);
  }
}

// ---- our server signs: openssl s_client and gnutls-cli --------------------------

rt::Task<void> answer(TlsStream s) {
  auto line = zul_tls_test::read_line(s);
  (void)co_await std::move(line);
  static const std::string ok = "ok\n";
  auto w = s.write_all(std::span(reinterpret_cast<const std::uint8_t *>(ok.data()), ok.size()));
  (void)co_await std::move(w);
  auto sd = s.shutdown();
  (void)co_await std::move(sd);
}

rt::Task<void> serve(TlsNetworkListener l) {
  for (;;) {
    auto a = l.accept();
    TlsStream s = co_await std::move(a);
    rt::spawn(answer(std::move(s))).detach();
  }
}

struct Server {
  std::uint16_t port = 0;
  rt::JoinHandle<void> loop;
  explicit Server(Identity id) {
    auto cfg = TlsServerConfigBuilder::create(std::move(id)).with_default_tls_version().with_default_ciphers().build();
    EXPECT_TRUE(cfg.is_ok());
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
    EXPECT_TRUE(l.is_ok());
    port = l.value().local_address().port;
    auto listener = TlsNetworkListener::Builder{tcp_stream_listener(std::move(l.value())), cfg.value(), 16, 5s}.build();
    loop = rt::runtime().spawn(serve(std::move(listener)));
  }
};

struct HandshakeCase {
  const char *kind;
  const char *version;  // "1.3" or "1.2"
  const char *sigalg;   // offered alone by the peer ("" for the peer's default list)
  // What the peer reports: s_client's "Peer signature type" and the
  // signing digest.
  const char *type;
  const char *digest;
};

const HandshakeCase kHandshakes[] = {
    {"rsa", "1.3", "", "RSA-PSS", "SHA256"},
    {"rsa", "1.3", "rsa_pss_rsae_sha384", "RSA-PSS", "SHA384"},
    {"rsa", "1.3", "rsa_pss_rsae_sha512", "RSA-PSS", "SHA512"},
    {"rsa", "1.2", "rsa_pkcs1_sha256", "RSA", "SHA256"},
    {"rsa", "1.2", "rsa_pkcs1_sha384", "RSA", "SHA384"},
    {"rsa", "1.2", "rsa_pkcs1_sha512", "RSA", "SHA512"},
    {"rsa", "1.2", "rsa_pss_rsae_sha256", "RSA-PSS", "SHA256"},
    {"p256", "1.3", "", "ECDSA", "SHA256"},
    {"p256", "1.2", "ecdsa_secp256r1_sha256", "ECDSA", "SHA256"},
    {"p256", "1.2", "ecdsa_secp384r1_sha384", "ECDSA", "SHA384"},
    {"p384", "1.3", "", "ECDSA", "SHA384"},
    {"p384", "1.2", "ecdsa_secp384r1_sha384", "ECDSA", "SHA384"},
    {"p521", "1.3", "", "ECDSA", "SHA512"},
    {"ed25519", "1.3", "", "ed25519", ""},
    {"ed25519", "1.2", "ed25519", "ed25519", ""},
    {"rsapss", "1.3", "", "RSA-PSS", "SHA256"},
};

std::string what(const HandshakeCase &c) {
  return std::string(c.kind) + " TLS " + c.version + (*c.sigalg ? std::string(" ") + c.sigalg : "");
}

TEST(SigningKey, OurServerAgainstOpensslClient) {
  for (const auto &c : kHandshakes) {
    Server server(identity(c.kind));
    std::string cmd = "sh -c 'printf \"hello\\n\" | timeout 10 openssl s_client -ign_eof -connect 127.0.0.1:" +
                      std::to_string(server.port) + " -CAfile " + pki("ca.pem") +
                      " -verify_return_error -servername localhost " + (c.version[2] == '3' ? "-tls1_3" : "-tls1_2") +
                      (*c.sigalg ? std::string(" -sigalgs ") + c.sigalg : "") + " 2>&1'";
    auto [ran, out] = run(cmd);
    EXPECT_NE(out.find("\nok"), std::string::npos) << what(c) << "\n" << out;
    EXPECT_NE(out.find(std::string("Peer signature type: ") + c.type + "\n"), std::string::npos) << what(c) << "\n" << out;
    if (*c.digest) {
      EXPECT_NE(out.find(std::string("Peer signing digest: ") + c.digest + "\n"), std::string::npos) << what(c) << "\n" << out;
    }
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << what(c) << "\n" << out;
  }
}

TEST(SigningKey, OurServerAgainstGnutlsClient) {
  struct Case {
    // gnutls-cli's name of the scheme in its description (in TLS 1.2 GnuTLS
    // prefers PKCS#1 v1.5 for RSA)
    const char *kind, *version, *scheme;
  };
  const Case cases[] = {
      {"rsa", "1.3", "RSA-PSS-RSAE-SHA256"}, {"rsa", "1.2", "RSA-SHA256"},
      {"p256", "1.3", "ECDSA-SECP256R1-SHA256"}, {"p256", "1.2", "ECDSA-SHA256"},
      {"p384", "1.3", "ECDSA-SECP384R1-SHA384"}, {"ed25519", "1.3", "EdDSA-Ed25519"},
  };
  for (const auto &c : cases) {
    Server server(identity(c.kind));
    std::string cmd = "sh -c 'printf \"hello\\n\" | timeout 10 gnutls-cli --x509cafile " + pki("ca.pem") +
                      " --priority NORMAL:-VERS-ALL:+VERS-TLS" + c.version + " -p " + std::to_string(server.port) +
                      " localhost 2>&1'";
    auto [ran, out] = run(cmd);
    const std::string w = std::string(c.kind) + " TLS " + c.version;
    EXPECT_NE(out.find("- Handshake was completed"), std::string::npos) << w << "\n" << out;
    EXPECT_NE(out.find(std::string("-(") + c.scheme + ")-"), std::string::npos) << w << "\n" << out;
  }
}

// ---- our client signs: client certificates for openssl s_server and gnutls-serv -----

using Connected = wuk::Result<TlsStream, ConnectTlsError>;

rt::Task<Connected> connect_task(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg) {
  auto tcp = wuk::net::client_tcp_stream(wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), port), 5s);
  auto s = co_await std::move(tcp);
  if (s.is_err()) co_return wuk::err(ConnectTlsError::with_io(IoError::from_code(s.error().code())));
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), std::move(cfg), ServerName::parse("localhost").value(), 5s);
  co_return co_await std::move(hs);
}

// Writes a line, reads the peer's answer.
using zul_tls_test::exchange;

std::shared_ptr<const TlsClientConfig> client_config(const std::string &kind) {
  auto r = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
               .with_default_tls_version().with_default_ciphers().with_identity(identity(kind)).build();
  EXPECT_TRUE(r.is_ok());
  return r.value();
}

TEST(SigningKey, ClientCertificateForOpensslServer) {
  struct Case {
    const char *kind, *version, *client_sigalg;  // what the server lets the client sign with ("" any)
  };
  const Case cases[] = {
      {"rsa", "1.3", ""},         {"rsa", "1.2", "RSA+SHA256"}, {"rsa", "1.2", "RSA+SHA512"},
      {"rsa", "1.2", "rsa_pss_rsae_sha256"}, {"p256", "1.3", ""}, {"p256", "1.2", "ECDSA+SHA256"},
      {"p256", "1.2", "ECDSA+SHA384"}, {"p384", "1.3", ""}, {"p384", "1.2", ""},
      {"p521", "1.3", ""}, {"p521", "1.2", ""}, {"ed25519", "1.3", ""},
      {"ed25519", "1.2", ""},     {"rsapss", "1.3", ""},
  };
  for (const auto &c : cases) {
    auto port = free_port();
    std::vector<std::string> argv{"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki("key_p256.pem"),
                                  "-key", pki("key_p256.key"), "-Verify", "1", "-CAfile", pki("ca.pem"),
                                  "-verify_return_error", "-rev", "-quiet", c.version[2] == '3' ? "-tls1_3" : "-tls1_2"};
    if (*c.client_sigalg) argv.insert(argv.end(), {"-client_sigalgs", c.client_sigalg});
    Peer server(argv, port);
    const std::string w = std::string(c.kind) + " TLS " + c.version + " " + c.client_sigalg;
    LogCapture logs;
    auto conn = rt::runtime().block_on(connect_task(port, client_config(c.kind)));
    ASSERT_TRUE(conn.is_ok()) << w << ": " << conn.error().display() << "\n" << server.output();
    EXPECT_EQ(exchange(conn.value(), "abc\n"), "cba\n") << w << "\n" << server.output();
    EXPECT_TRUE(logs.has("INFO Client presenting identity")) << w;
  }
}

TEST(SigningKey, ClientCertificateForGnutlsServer) {
  for (const char *kind : {"rsa", "p256", "p384", "p521", "ed25519"}) {
    for (const char *version : {"1.3", "1.2"}) {
      auto port = free_port();
      Peer server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", pki("key_p256.pem"), "--x509keyfile",
                   pki("key_p256.key"), "--x509cafile", pki("ca.pem"), "--require-client-cert", "--verify-client-cert",
                   "--priority", std::string("NORMAL:-VERS-ALL:+VERS-TLS") + version, "--echo", "--quiet"},
                  port);
      const std::string w = std::string(kind) + " TLS " + version;
      auto conn = rt::runtime().block_on(connect_task(port, client_config(kind)));
      ASSERT_TRUE(conn.is_ok()) << w << ": " << conn.error().display() << "\n" << server.output();
      EXPECT_EQ(exchange(conn.value(), "abc\n"), "abc\n") << w << "\n" << server.output();
    }
  }
}

}  // namespace signing_key_test

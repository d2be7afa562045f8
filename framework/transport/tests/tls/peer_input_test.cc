// What a peer or a file can make the layer's readers do: revocation lists and
// certificates with serial numbers of any length, certificates with many
// names (read in linear time, whatever their number) and names with many
// parts. The certificates and lists are made here with GnuTLS's own x509 API,
// signed by the test PKI's CA.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "pki.h"
#include "tls/platform/trust.h"
#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/client.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/server.h"
#include "wuk/tls/server_verifier.h"

using namespace wuk::tls;
using namespace std::chrono_literals;
using zul_tls_test::pki;
using zul_tls_test::read_file;
namespace rt = wuk::rt;

namespace {

using Bytes = std::vector<std::uint8_t>;

void push_length(Bytes &out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  Bytes be;
  for (; n; n >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(0x80 | be.size()));
  out.insert(out.end(), be.begin(), be.end());
}
Bytes tlv(std::uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  push_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// A subject alternative name extension's value: DNS names.
Bytes dns_names_extension(const std::vector<std::string> &names) {
  Bytes seq;
  for (auto &n : names) {
    auto e = tlv(0x82, Bytes(n.begin(), n.end()));
    seq.insert(seq.end(), e.begin(), e.end());
  }
  return tlv(0x30, seq);
}

gnutls_datum_t datum_of(const std::string &s) {
  return {reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())), static_cast<unsigned>(s.size())};
}
Bytes take(gnutls_datum_t &d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// The test PKI's CA (its certificate and key) and the server's key.
struct Signer {
  gnutls_x509_crt_t ca = nullptr;
  gnutls_x509_privkey_t ca_key = nullptr, server_key = nullptr;
  Signer() {
    gnutls_global_init();
    const std::string ca_pem = read_file(pki("ca.pem")), ca_key_pem = read_file(pki("ca.key")),
                      server_key_pem = read_file(pki("server.key"));
    gnutls_datum_t d = datum_of(ca_pem);
    gnutls_x509_crt_init(&ca);
    EXPECT_EQ(gnutls_x509_crt_import(ca, &d, GNUTLS_X509_FMT_PEM), 0);
    d = datum_of(ca_key_pem);
    gnutls_x509_privkey_init(&ca_key);
    EXPECT_EQ(gnutls_x509_privkey_import2(ca_key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
    d = datum_of(server_key_pem);
    gnutls_x509_privkey_init(&server_key);
    EXPECT_EQ(gnutls_x509_privkey_import2(server_key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  }
  ~Signer() {
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(ca_key);
    gnutls_x509_privkey_deinit(server_key);
  }

  // A server certificate with the server's key, signed by the CA.
  Bytes certificate(const Bytes &serial, const std::optional<Bytes> &san_extension,
                    const std::string &common_name = "localhost") const {
    gnutls_x509_crt_t c;
    gnutls_x509_crt_init(&c);
    gnutls_x509_crt_set_version(c, 3);
    EXPECT_EQ(gnutls_x509_crt_set_serial(c, serial.data(), serial.size()), 0);
    gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                  static_cast<unsigned>(common_name.size()));
    gnutls_x509_crt_set_activation_time(c, std::time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(c, std::time(nullptr) + 86400);
    gnutls_x509_crt_set_key(c, server_key);
    gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (san_extension) {
      EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(c, "2.5.29.17", san_extension->data(), san_extension->size(), 0), 0);
    }
    EXPECT_EQ(gnutls_x509_crt_sign2(c, ca, ca_key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t out{};
    EXPECT_EQ(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &out), 0);
    gnutls_x509_crt_deinit(c);
    return take(out);
  }

  // A revocation list of the CA with these serial numbers.
  Bytes crl(const std::vector<Bytes> &serials) const {
    gnutls_x509_crl_t l;
    gnutls_x509_crl_init(&l);
    gnutls_x509_crl_set_version(l, 2);
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crl_set_this_update(l, now - 60);
    gnutls_x509_crl_set_next_update(l, now + 86400);
    for (auto &s : serials) EXPECT_EQ(gnutls_x509_crl_set_crt_serial(l, s.data(), s.size(), now - 60), 0);
    EXPECT_EQ(gnutls_x509_crl_sign2(l, ca, ca_key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t out{};
    EXPECT_EQ(gnutls_x509_crl_export2(l, GNUTLS_X509_FMT_DER, &out), 0);
    gnutls_x509_crl_deinit(l);
    return take(out);
  }
};

const Signer &signer() {
  static const Signer *s = new Signer();
  return *s;
}

Bytes serial_of_length(std::size_t n, std::uint8_t fill) {
  Bytes s(n, fill);
  s[0] = 0x11;  // positive, and no leading zero to drop
  return s;
}

Bytes serial_of(const Certificate &c) {
  // From the certificate's own DER through GnuTLS, as a CRL entry takes it.
  gnutls_x509_crt_t h;
  gnutls_x509_crt_init(&h);
  gnutls_datum_t d{const_cast<unsigned char *>(c.der().data()), static_cast<unsigned>(c.der().size())};
  gnutls_x509_crt_import(h, &d, GNUTLS_X509_FMT_DER);
  Bytes out(c.der().size());
  std::size_t n = out.size();
  EXPECT_EQ(gnutls_x509_crt_get_serial(h, out.data(), &n), 0);
  out.resize(n);
  gnutls_x509_crt_deinit(h);
  return out;
}

}  // namespace

// GnuTLS's iterator over a list's entries answers "buffer too short" for a
// serial longer than the buffer and stays on that entry: the list was cut at
// the first serial of more than 64 bytes.
TEST(RevocationList, ListsEveryEntryWhateverTheSerialLength) {
  const std::vector<Bytes> serials = {serial_of_length(3, 0x01), serial_of_length(64, 0x22),
                                      serial_of_length(65, 0x33), serial_of_length(300, 0x44),
                                      serial_of_length(2, 0x55)};
  auto list = CertificateRevocationList::with_der(signer().crl(serials));
  ASSERT_TRUE(list.is_ok()) << list.error().display();
  const auto &revoked = list.value().data().revoked;
  ASSERT_EQ(revoked.size(), serials.size());
  for (std::size_t i = 0; i < serials.size(); ++i) EXPECT_EQ(revoked[i].serial, detail::hex_colon(serials[i])) << i;
  EXPECT_NE(list.value().display().find("RevokedCount: 5"), std::string::npos) << list.value().display();
  // The PEM reader goes through the same reading.
  auto from_pem = crls_from_pem(list.value().to_pem());
  ASSERT_TRUE(from_pem.is_ok());
  EXPECT_EQ(from_pem.value()[0].data().revoked.size(), serials.size());
}

// A certificate's serial beyond 64 bytes was read into a fixed buffer: the
// value then had no serial at all.
TEST(Certificate, SerialOfAnyLength) {
  for (std::size_t n : {1u, 20u, 64u, 65u, 127u}) {
    const Bytes serial = serial_of_length(n, 0x5A);
    auto c = Certificate::with_der(signer().certificate(serial, dns_names_extension({"localhost"})));
    ASSERT_TRUE(c.is_ok()) << n << ": " << c.error().display();
    EXPECT_EQ(c.value().data().serial, detail::hex_colon(serial)) << n;
  }
}

// GnuTLS's own revocation check stops with an error at a list entry whose
// serial is longer than 128 bytes; that error counted as "not revoked", so a
// pinned certificate listed behind such an entry was let in, and every other
// client was refused with a text about a memory buffer. Such a list is now
// refused when the verifier is built or its lists reloaded, and a pinned
// certificate's revocation is read from our own reading of the lists.
TEST(ClientCertificateVerifier, RevocationWithSerialsOfAnyLength) {
  auto revoked = certificates_from_pem(read_file(pki("revoked.pem"))).value()[0];
  auto client = certificates_from_pem(read_file(pki("client.pem"))).value()[0];
  auto ca = certificates_from_pem(read_file(pki("ca.pem"))).value()[0];
  auto list_with = [&](std::size_t long_serial) {
    auto l = CertificateRevocationList::with_der(signer().crl({serial_of_length(long_serial, 0x66), serial_of(revoked)}));
    EXPECT_TRUE(l.is_ok()) << l.error().display();
    return l.value();
  };
  auto verifier = [&](const CertificateRevocationList &l, const Certificate &pinned) {
    return ClientCertificateVerifier::with_root_certificate(ca).with_crl(l).with_trusted_certificate(pinned.digest()).build();
  };
  auto unreadable = verifier(list_with(129), revoked);
  ASSERT_TRUE(unreadable.is_err());
  EXPECT_TRUE(unreadable.error().display().starts_with(
      "invalid client authentication settings: revocation list refused: a serial number is longer than 128 bytes"))
      << unreadable.error().display();

  // Up to 128 bytes the lists are read: the revoked certificate is refused,
  // even when pinned, the client certificate let in.
  const auto longest = list_with(128);
  auto v = verifier(longest, revoked);
  ASSERT_TRUE(v.is_ok()) << v.error().display();
  EXPECT_TRUE(v.value()->verify_client_cert(client.der(), {}).is_ok());
  EXPECT_TRUE(v.value()->verify_client_cert(revoked.der(), {}).is_err());
  // Pinned under another root, where the chain check does not look at the
  // list: the pin lets the client certificate in, never the revoked one.
  auto other_ca = certificates_from_pem(read_file(pki("ca2.pem"))).value()[0];
  for (const Certificate *pinned : {&revoked, &client}) {
    auto other = ClientCertificateVerifier::with_root_certificate(other_ca)
                     .with_crl(longest)
                     .with_trusted_certificate(pinned->digest())
                     .build();
    ASSERT_TRUE(other.is_ok()) << other.error().display();
    EXPECT_EQ(other.value()->verify_client_cert(pinned->der(), {}).is_ok(), pinned == &client);
  }
  // A reload with an unreadable list fails and keeps the lists in force.
  EXPECT_TRUE(v.value()->reload_crls({list_with(129)}).is_err());
  EXPECT_TRUE(v.value()->verify_client_cert(revoked.der(), {}).is_err());
  EXPECT_TRUE(v.value()->reload_crls({}).is_ok());
  EXPECT_TRUE(v.value()->verify_client_cert(revoked.der(), {}).is_ok());  // pinned, no longer listed
}

namespace {
std::vector<std::string> many_names(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("n" + std::to_string(i) + ".example");
  return names;
}
}  // namespace

// A server certificate with thousands of names: the certificate check, the
// verification record, its fingerprints and display texts cost time linear
// in the number of names (at this size, work quadratic in it takes minutes;
// linear, a fraction of a second). The names are read by our own reader of
// the usual extension, and by the library's when another form (an e-mail
// address) is among them.
TEST(ServerCertificateVerifier, ThousandsOfNamesReadInLinearTime) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  constexpr std::size_t kNames = 10000;
  const auto names = many_names(kNames);
  const Bytes plain = dns_names_extension(names);
  // The same names behind an e-mail address.
  Bytes with_email = tlv(0x81, {'a', '@', 'b'});
  for (auto &n : names) {
    auto e = tlv(0x82, Bytes(n.begin(), n.end()));
    with_email.insert(with_email.end(), e.begin(), e.end());
  }
  with_email = tlv(0x30, with_email);
  struct Case {
    const char *what;
    const Bytes &extension;
    std::size_t count;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {{"DNS names", plain, kNames, {names.back(), "localhost"}},
                        {"with an e-mail address", with_email, kNames + 1, {"localhost"}}};
  auto v = ServerCertificateVerifierBuilder::with_validation().build().into_arc();
  for (const Case &c : cases) {
    const Bytes der = signer().certificate({0x01, 0x02}, c.extension);
    for (const std::string &host : c.hosts) {
      SCOPED_TRACE(std::string(c.what) + ", " + host);
      auto r = v->verify_server_cert(der, {}, ServerName::parse(host).value(), {}, std::time(nullptr));
      auto latest = v->latest_verification_result();
      ASSERT_TRUE(latest);
      const auto &chain = latest->peer_certificate_chain;
      EXPECT_EQ(chain.end_entity().data().subject_alt_names.size(), c.count);
      EXPECT_EQ(chain.digests().size(), 1u);
      EXPECT_NE(chain.display_joined().find("(DNS: " + names.back() + ")"), std::string::npos);
      EXPECT_FALSE(latest->debug().empty());
      if (host == "localhost") {
        ASSERT_TRUE(r.is_err());
        ASSERT_TRUE(r.error().invalid_certificate);
        EXPECT_EQ(r.error().invalid_certificate->kind, CertificateErrorKind::NotValidForName);
        ASSERT_TRUE(r.error().invalid_certificate->details);
        EXPECT_TRUE(r.error().invalid_certificate->details->ends_with(", " + names.back()));
      } else {
        EXPECT_TRUE(r.is_ok()) << r.error().text;
      }
    }
  }
}

namespace {
rt::Task<void> accept_all(TlsNetworkListener l) {
  for (;;) {
    auto a = l.accept();
    TlsStream s = co_await std::move(a);
    rt::spawn([](TlsStream s) -> rt::Task<void> {
      auto sd = s.shutdown();
      (void)co_await std::move(sd);
    }(std::move(s))).detach();
  }
}

rt::Task<wuk::Result<TlsStream, ConnectTlsError>> connect_to(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg,
                                                           std::string host) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  EXPECT_TRUE(s.is_ok());
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), std::move(cfg), ServerName::parse(host).value(), 10s);
  co_return co_await std::move(hs);
}
}  // namespace

// The same over a handshake on loopback: our server presents a certificate
// with thousands of names (as many as a handshake message may carry).
TEST(TlsClient, ServerCertificateWithThousandsOfNames) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  auto names = many_names(5000);
  const Bytes der = signer().certificate({0x01, 0x03}, dns_names_extension(names));
  auto cert = Certificate::with_der(der);
  ASSERT_TRUE(cert.is_ok());
  auto key = PrivateKey::with_pem(secret_string(read_file(pki("server.key"))));
  ASSERT_TRUE(key.is_ok());
  auto server_cfg = TlsServerConfigBuilder::create(Identity(CertificateChain(cert.value(), {}), std::move(key.value())))
                        .with_default_tls_version()
                        .with_default_ciphers()
                        .build();
  ASSERT_TRUE(server_cfg.is_ok());
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  ASSERT_TRUE(l.is_ok());
  const auto port = l.value().local_address().port;
  auto listener = TlsNetworkListener::Builder{tcp_stream_listener(std::move(l.value())), server_cfg.value(), 16, 10s}.build();
  auto loop = rt::runtime().spawn(accept_all(std::move(listener)));
  auto v = ServerCertificateVerifierBuilder::with_validation().build().into_arc();
  auto cfg = TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build();
  ASSERT_TRUE(cfg.is_ok());
  for (std::string host : {names.back(), std::string("localhost")}) {
    SCOPED_TRACE(host);
    auto c = rt::runtime().block_on(connect_to(port, cfg.value(), host));
    auto latest = v->latest_verification_result();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->peer_certificate_chain.end_entity().data().subject_alt_names.size(), names.size());
    if (host == "localhost") {
      ASSERT_TRUE(c.is_err());
      ASSERT_TRUE(latest->error() && latest->error()->invalid_certificate);
      EXPECT_EQ(latest->error()->invalid_certificate->kind, CertificateErrorKind::NotValidForName);
    } else {
      ASSERT_TRUE(c.is_ok()) << c.error().display();
      auto presented = c.value().peer_certificates();
      ASSERT_TRUE(presented);
      EXPECT_EQ(presented->end_entity().digest(), cert.value().digest());
    }
  }
  loop.abort();
}

namespace {
// A name (RDNs of attribute-value pairs: OID content bytes, value element).
struct Ava {
  Bytes oid;
  Bytes value;  // the whole element: tag, length, content
};
Bytes name_der(const std::vector<std::vector<Ava>> &rdns) {
  Bytes seq;
  for (auto &rdn : rdns) {
    Bytes set;
    for (auto &a : rdn) {
      Bytes atv = tlv(0x06, a.oid);
      atv.insert(atv.end(), a.value.begin(), a.value.end());
      auto e = tlv(0x30, atv);
      set.insert(set.end(), e.begin(), e.end());
    }
    auto s = tlv(0x31, set);
    seq.insert(seq.end(), s.begin(), s.end());
  }
  return tlv(0x30, seq);
}
const Bytes kCn = {0x55, 0x04, 0x03}, kO = {0x55, 0x04, 0x0A}, kC = {0x55, 0x04, 0x06};
Bytes utf8(const std::string &s) { return tlv(0x0C, Bytes(s.begin(), s.end())); }
std::string text_of(const Bytes &dn) {
  gnutls_datum_t d{const_cast<unsigned char *>(dn.data()), static_cast<unsigned>(dn.size())};
  return detail::name_text(d);
}
std::optional<std::string> cn_of(const Bytes &dn) {
  gnutls_datum_t d{const_cast<unsigned char *>(dn.data()), static_cast<unsigned>(dn.size())};
  return detail::first_common_name(d);
}
}  // namespace

// The texts of names: separators, abbreviations, string kinds, values that
// are no strings, and names that do not read.
TEST(NameText, Table) {
  const std::string kInvalid = "<X509Error: Invalid X.509 name>";
  struct Row {
    const char *what;
    Bytes dn;
    std::string text;
    std::optional<std::string> cn;
  };
  const Bytes bmp_value = tlv(0x1E, {0x00, 'h', 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00});
  const Row rows[] = {
      {"empty", name_der({}), "", std::nullopt},
      {"usual", name_der({{{kC, tlv(0x13, {'U', 'S'})}}, {{kO, utf8("Zul")}}, {{kCn, utf8("host")}}}),
       "C=US, O=Zul, CN=host", "host"},
      {"multi-valued", name_der({{{kO, utf8("a")}, {kCn, utf8("b")}}, {{kCn, utf8("c")}}}), "O=a + CN=b, CN=c", "b"},
      {"BMP string", name_der({{{kCn, bmp_value}}}), "CN=h\xC3\xA9\xF0\x9F\x98\x80", std::nullopt},
      {"unknown type, not a string", name_der({{{{0x2A, 0x03, 0x04}, tlv(0x04, {0xDE, 0xAD})}}}),
       "OID(1.2.3.4)=DEAD", std::nullopt},
      {"e-mail", name_der({{{{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, tlv(0x16, {'a', '@', 'b'})}}}),
       "Email=a@b", std::nullopt},
      {"domain component", name_der({{{{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, tlv(0x16, {'x'})}}}),
       "DC=x", std::nullopt},
      {"common name not a string", name_der({{{kCn, tlv(0x02, {0x01})}}, {{kCn, utf8("late")}}}), "CN=01, CN=late",
       std::nullopt},
      {"invalid UTF-8", name_der({{{kCn, tlv(0x0C, {0xC3})}}}), kInvalid, std::nullopt},
      {"odd BMP", name_der({{{kCn, tlv(0x1E, {0x00})}}}), kInvalid, std::nullopt},
      {"lone BMP surrogate", name_der({{{kCn, tlv(0x1E, {0xDC, 0x00})}}}), kInvalid, std::nullopt},
      // An empty RDN ended the text there, hiding the parts behind it.
      {"empty RDN", {0x30, 0x0E, 0x31, 0x00, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 'x'},
       kInvalid, std::nullopt},
      // GnuTLS's certificate parser takes lengths not in their fewest bytes.
      {"long-form length", {0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x81, 0x02, 'h', 'i'},
       "CN=hi", "hi"},
      {"object identifier beyond the first byte", name_der({{{{0x88, 0x37, 0x01}, utf8("v")}}}), "OID(2.999.1)=v",
       std::nullopt},
      {"high tag number value", name_der({{{kO, {0x1F, 0x81, 0x00, 0x01, 0xAB}}}}), "O=AB", std::nullopt},
      {"not a name", {0x04, 0x00}, kInvalid, std::nullopt},
      {"truncated", {0x30, 0x05, 0x31, 0x03}, kInvalid, std::nullopt},
      {"common name, then what does not read", {0x30, 0x0E, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 'x', 0x31, 0x00},
       kInvalid, std::nullopt},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(text_of(r.dn), r.text) << r.what;
    EXPECT_EQ(cn_of(r.dn), r.cn) << r.what;
  }
}

// A name with thousands of parts: its texts cost time linear in its size.
// GnuTLS's name reader takes time that grows with the square of the number
// of parts (seconds at this size for each text; a certificate has four).
TEST(NameText, ThousandsOfPartsReadInLinearTime) {
  std::vector<std::vector<Ava>> rdns(19999, {{kO, utf8("x")}});
  rdns.push_back({{kCn, utf8("last")}});
  const Bytes dn = name_der(rdns);
  auto text = text_of(dn);
  EXPECT_TRUE(text.ends_with("O=x, CN=last")) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
  EXPECT_EQ(text.size(), 19999 * 5 + 7);
  EXPECT_EQ(cn_of(dn), "last");
}

// PEM text without line breaks: each block looked for the end of its first
// line up to the end of the whole text (time quadratic in the size; about a
// minute for this one).
TEST(Pem, ManyBlocksWithoutLineBreaksReadInLinearTime) {
  constexpr std::size_t kBlocks = 200000;
  std::string text;
  for (std::size_t i = 0; i < kBlocks; ++i) text += "-----BEGIN X-----AAAA-----END X-----";
  auto blocks = detail::parse_pem(text);
  ASSERT_TRUE(blocks.is_ok()) << blocks.error();
  EXPECT_EQ(blocks.value().size(), kBlocks);
  // A line break inside the label is still refused.
  EXPECT_TRUE(detail::parse_pem("-----BEGIN X\n-----AAAA-----END X-----").is_err());
}

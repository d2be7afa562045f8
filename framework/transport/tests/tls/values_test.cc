// Fingerprints, cipher suites, certificates, keys and revocation lists: the
// parse/print tables, and display texts checked against openssl and certtool.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <thread>

#include "pki.h"
#include "support/temp_dir.h"
#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/error.h"
#include "wuk/tls/private_key.h"
#include "wuk/transport/log.h"

using namespace wuk::tls;
using zul_tls_test::pki;
using zul_tls_test::read_file;
using zul_tls_test::run;

namespace {
Digest sample() {
  Digest d;
  for (int i = 0; i < 32; ++i) d.digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// The value after the first "key" in a tool's output that is followed by at
// least one character of `allowed` (the longest such run); empty `allowed`:
// the rest of the line, possibly empty.
std::optional<std::string> values_field(std::string_view text, std::string_view key, std::string_view allowed = {}) {
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    auto rest = text.substr(at + key.size());
    auto end = allowed.empty() ? rest.find('\n') : rest.find_first_not_of(allowed);
    auto value = rest.substr(0, end);
    if (allowed.empty() || !value.empty()) return std::string(value);
  }
  return std::nullopt;
}
constexpr std::string_view kValuesHex = "0123456789ABCDEF";
constexpr std::string_view kValuesColonHex = "0123456789ABCDEF:";
Certificate load_cert(const std::string &name) {
  auto c = certificates_from_pem(read_file(pki(name)));
  EXPECT_TRUE(c.is_ok()) << name;
  return c.value().front();
}
std::vector<std::uint8_t> pem_body(const std::string &pem_text) {
  auto blocks = detail::parse_pem(pem_text);
  EXPECT_TRUE(blocks.is_ok());
  auto s = blocks.value().front().contents.span();
  return {s.begin(), s.end()};
}
}  // namespace

TEST(Digest, ParsePrintTable) {
  const Digest d = sample();
  const std::string colon = d.fmt(DigestFormat::ColonHex), hex = d.fmt(DigestFormat::Hex),
                    list = d.fmt(DigestFormat::ByteList);
  EXPECT_EQ(colon.size(), 95u);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(list.substr(0, 10), "[1, 8, 15,");
  std::string upper_hex = hex;
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), ::toupper);
  std::string spaced_colon;
  for (auto piece : detail::split(colon, ':')) spaced_colon += (spaced_colon.empty() ? " " : ": ") + std::string(piece) + " ";
  std::string hex63 = std::string(62, '0') + "f";
  Digest d63{};
  d63.digest[31] = 0x0f;
  std::string plus_colon = "+7f" + colon.substr(2);
  Digest d7f = d;
  d7f.digest[0] = 0x7f;
  struct Row {
    std::string text;
    DigestFormat fmt;
    std::optional<Digest> want;
  };
  const Row rows[] = {
      {colon, DigestFormat::ColonHex, d},
      {hex, DigestFormat::Hex, d},
      {list, DigestFormat::ByteList, d},
      {"[[" + list.substr(1, list.size() - 2) + "]]", DigestFormat::ByteList, d},
      {list.substr(0, list.size() - 1) + ",]", DigestFormat::ByteList, std::nullopt},
      {upper_hex, DigestFormat::Hex, d},
      {spaced_colon, DigestFormat::ColonHex, d},
      {" " + hex, DigestFormat::Hex, std::nullopt},
      {hex63, DigestFormat::Hex, d63},
      {hex + "00", DigestFormat::Hex, std::nullopt},
      {hex.substr(2), DigestFormat::Hex, std::nullopt},
      {"g" + hex.substr(1), DigestFormat::Hex, std::nullopt},
      {"", DigestFormat::Hex, std::nullopt},
      {"", DigestFormat::ColonHex, std::nullopt},
      {"", DigestFormat::ByteList, std::nullopt},
      {":" + colon, DigestFormat::ColonHex, std::nullopt},
      {plus_colon, DigestFormat::ColonHex, d7f},
      {"-1" + colon.substr(2), DigestFormat::ColonHex, std::nullopt},
      {"00f" + colon.substr(2), DigestFormat::ColonHex, [&] { Digest x = d; x.digest[0] = 15; return x; }()},
      {"100" + colon.substr(2), DigestFormat::ColonHex, std::nullopt},
      {"0ff" + colon.substr(2), DigestFormat::ColonHex, [&] { Digest x = d; x.digest[0] = 255; return x; }()},
      {"[256" + list.substr(2), DigestFormat::ByteList, std::nullopt},
      {"[-1" + list.substr(2), DigestFormat::ByteList, std::nullopt},
      {"[+001" + list.substr(2), DigestFormat::ByteList, d},
      {"\xC2\xA0" + colon, DigestFormat::ColonHex, d},  // Unicode no-break space trims
  };
  for (const Row &r : rows) {
    auto got = Digest::from_str_fmt(r.text, r.fmt);
    if (r.want) {
      ASSERT_TRUE(got.is_ok()) << r.text;
      EXPECT_EQ(got.value(), *r.want) << r.text;
    } else {
      EXPECT_TRUE(got.is_err()) << r.text;
    }
  }
  for (auto f : {DigestFormat::ByteList, DigestFormat::ColonHex, DigestFormat::Hex})
    EXPECT_EQ(Digest::from_str_fmt(d.fmt(f), f).value(), d);
  EXPECT_EQ(ParseDigestError{}.display(), "cannot parse string as digest");
  GError *g = to_gerror(ParseDigestError{});
  EXPECT_EQ(g->domain, g_quark_from_string("wuk-tls-error-quark"));
  EXPECT_EQ(g->code, 4);
  g_error_free(g);
  EXPECT_EQ(d.debug(), "Digest { digest: " + list + " }");
  Digest a{}, b{};
  b.digest[1] = 1;
  a.digest[0] = 0;
  EXPECT_LT(a, b);
  b.digest[0] = 0, a.digest[0] = 1;
  EXPECT_LT(b, a);
  // Fingerprints come from the framework's SHA-256 (FIPS 180 "abc" vector).
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Digest::compute(abc).fmt(DigestFormat::Hex),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CipherSuite, ParsePrintTable) {
  auto all = default_ciphers();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_TRUE(all[0].is_tls13() && all[1].is_tls13() && all[2].is_tls13() && !all[3].is_tls13());
  for (auto style : {CipherSuiteFmt::IANA, CipherSuiteFmt::ZiduVUD, CipherSuiteFmt::Native})
    for (auto s : all) {
      auto back = parse_ciphers_string_list(s.fmt(style), style);
      ASSERT_TRUE(back.is_ok());
      ASSERT_EQ(back.value().size(), 1u);
      EXPECT_EQ(back.value()[0], s);
    }
  auto two = parse_ciphers_string_list(" TLS_AES_256_GCM_SHA384 ,, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 ,",
                                       CipherSuiteFmt::IANA);
  ASSERT_TRUE(two.is_ok());
  EXPECT_EQ(two.value(), (std::vector{all[0], all[7]}));
  struct Bad {
    std::string text;
    CipherSuiteFmt style;
    std::string message;
  };
  const Bad bad[] = {
      {"tls_aes_256_gcm_sha384", CipherSuiteFmt::IANA, "cannot parse IANA ciphersuite ('tls_aes_256_gcm_sha384')"},
      {"TLS_AES_256_GCM_SHA384", CipherSuiteFmt::Native, "cannot parse GnuTLS ciphersuite ('TLS_AES_256_GCM_SHA384')"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", CipherSuiteFmt::ZiduVUD,
       "cannot parse ZiduVUD ciphersuite ('TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256')"},
      {"ECDHE-RSA-AES128-GCM-SHA256", CipherSuiteFmt::IANA,
       "cannot parse IANA ciphersuite ('ECDHE-RSA-AES128-GCM-SHA256')"},
      {"TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_RC4_128_SHA", CipherSuiteFmt::IANA,
       "cannot parse IANA ciphersuite ('TLS_RSA_WITH_RC4_128_SHA')"},
  };
  for (const Bad &b : bad) {
    auto r = parse_ciphers_string_list(b.text, b.style);
    ASSERT_TRUE(r.is_err()) << b.text;
    EXPECT_EQ(r.error().display(), b.message);
    GError *g = to_gerror(r.error());
    EXPECT_EQ(g->code, 5);
    g_error_free(g);
  }
  EXPECT_TRUE(parse_ciphers_string_list("TLS_AES_256_GCM_SHA384", CipherSuiteFmt::ZiduVUD).is_ok());
  EXPECT_TRUE(parse_ciphers_string_list("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", CipherSuiteFmt::Native).is_ok());
  EXPECT_EQ(parse_ciphers_string_list("TLS_AES_128_GCM_SHA256,TLS_AES_128_GCM_SHA256", CipherSuiteFmt::IANA).value().size(), 2u);
  EXPECT_TRUE(parse_ciphers_string_list(" , ,", CipherSuiteFmt::IANA).value().empty());
}

// Our text form against the OpenSSL and GnuTLS command-line tools.
TEST(Certificate, DisplayMatchesOpensslAndCerttool) {
  for (const char *name : {"server.pem", "ca.pem", "rsa.pem", "self.pem", "client.pem"}) {
    SCOPED_TRACE(name);
    Certificate c = load_cert(name);
    auto [ok, text] = run("openssl x509 -noout -serial -fingerprint -sha256 -dates -ext subjectAltName "
                          "-nameopt RFC2253 -subject -issuer -in " + pki(name));
    ASSERT_TRUE(ok);
    auto serial_field = values_field(text, "serial=", kValuesHex);
    ASSERT_TRUE(serial_field);
    std::string serial = *serial_field;
    if (serial.size() % 2) serial = "0" + serial;
    std::string colon_serial;
    for (std::size_t i = 0; i < serial.size(); i += 2) colon_serial += (i ? ":" : "") + lower(serial.substr(i, 2));
    // OpenSSL drops the leading zero byte of a positive serial; we keep the DER content.
    std::string ours = c.data().serial;
    if (ours.starts_with("00:")) ours = ours.substr(3);
    EXPECT_EQ(ours, colon_serial);
    auto fingerprint = values_field(text, "Fingerprint=", kValuesColonHex);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(c.digest().fmt(DigestFormat::ColonHex), lower(*fingerprint));
    // RFC 2253 order is reversed; compare the attribute sets in our order.
    auto subject_field = values_field(text, "subject=");
    ASSERT_TRUE(subject_field);
    std::vector<std::string> rdns;
    const std::string subject_2253 = *subject_field;
    for (auto p : detail::split(subject_2253, ',')) rdns.insert(rdns.begin(), std::string(p));
    std::string expected_subject;
    for (auto &r : rdns) expected_subject += (expected_subject.empty() ? "" : ", ") + r;
    EXPECT_EQ(c.data().subject, expected_subject);
    // certtool agrees on the validity and the CA flag.
    auto [ok2, info] = run("certtool -i --infile " + pki(name));
    ASSERT_TRUE(ok2);
    EXPECT_EQ(info.find("Certificate Authority (CA): TRUE") != std::string::npos, c.data().is_ca);
    std::string shown = c.display();
    EXPECT_TRUE(shown.starts_with("Certificate { Serial: \"" + c.data().serial + "\", Subject: \"" +
                                  c.data().subject + "\", Issuer: \"" + c.data().issuer + "\", NotBefore: \""));
    EXPECT_TRUE(shown.ends_with("\", Digest: \"" + c.digest().fmt(DigestFormat::ColonHex) + "\" }"));
  }
  Certificate server = load_cert("server.pem");
  EXPECT_EQ(server.data().subject, "CN=localhost");
  EXPECT_EQ(server.data().issuer, "C=US, O=Zul Test, CN=Zul Test CA");
  EXPECT_EQ(server.data().issuer_common_name, "Zul Test CA");
  EXPECT_NE(server.display().find("SANs: \"(DNS: localhost), (IP: 127.0.0.1), (IP: ::1)\""), std::string::npos);
  EXPECT_NE(server.display().find(", CA: false, "), std::string::npos);
  auto [ok, dates] = run("openssl x509 -noout -dates -dateopt iso_8601 -in " + pki("server.pem"));
  ASSERT_TRUE(ok);
  // "notAfter=<date> <time>Z"
  auto not_after = values_field(dates, "notAfter=");
  ASSERT_TRUE(not_after);
  auto space = not_after->find(' ');
  ASSERT_NE(space, std::string::npos);
  ASSERT_TRUE(not_after->ends_with('Z'));
  EXPECT_EQ(detail::rfc3339(server.data().not_after), not_after->substr(0, space) + "T" + not_after->substr(space + 1));
  std::string alt = server.display(true);
  EXPECT_TRUE(alt.starts_with("Certificate {\n    Serial: \""));
  EXPECT_TRUE(alt.ends_with("\",\n}"));
  EXPECT_EQ(server.debug(), "Certificate { Digest: \"" + server.digest().fmt(DigestFormat::ColonHex) + "\" }");
  // A certificate without SANs shows an empty SAN text.
  EXPECT_NE(load_cert("ca.pem").display().find("SANs: \"\""), std::string::npos);
}

TEST(Certificate, NameTextsMadeOnceForEveryCopy) {
  // The subject and issuer texts are made on first use: copies taken before
  // that, read from several threads at once, all see the same texts.
  const Certificate original = load_cert("client.pem");
  const Certificate reference = load_cert("client.pem");
  const std::string subject = reference.data().subject, issuer = reference.data().issuer;
  ASSERT_FALSE(subject.empty());
  std::vector<Certificate> copies(8, original);
  std::vector<std::string> seen(copies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = copies[i].data().subject + "|" + copies[i].data().issuer; });
  for (auto &t : threads) t.join();
  for (auto &s : seen) EXPECT_EQ(s, subject + "|" + issuer);
  EXPECT_EQ(original.data().subject_common_name, reference.data().subject_common_name);
  EXPECT_EQ(original.display(), reference.display());
}

TEST(Certificate, DerErrorsAndPem) {
  Certificate c = load_cert("server.pem");
  std::vector<std::uint8_t> der(c.der().begin(), c.der().end());
  der.push_back(0);
  auto suffixed = Certificate::with_der(der);
  ASSERT_TRUE(suffixed.is_err());
  EXPECT_EQ(suffixed.error().display(), "invalid certificate: der with suffix");
  auto garbage = Certificate::with_der(std::vector<std::uint8_t>{0x30, 0x03, 1, 2, 3});
  ASSERT_TRUE(garbage.is_err());
  EXPECT_TRUE(garbage.error().display().starts_with("invalid certificate: ")) << garbage.error().display();

  // A version 1 certificate.
  auto [ok, v1] = run("sh -c 'openssl req -x509 -new -key " + pki("self.key") +
                      " -subj /CN=v1 -days 1 -outform PEM 2>/dev/null | openssl x509 -outform PEM 2>/dev/null'");
  ASSERT_TRUE(ok);
  // openssl req always writes v3; build a v1 certificate with x509 -req without extensions.
  auto [ok1, v1pem] = run("sh -c 'openssl req -new -key " + pki("self.key") + " -subj /CN=v1 2>/dev/null | "
                          "openssl x509 -req -signkey " + pki("self.key") + " -days 1 2>/dev/null'");
  ASSERT_TRUE(ok1);
  auto v1cert = Certificate::with_der(pem_body(v1pem));
  if (v1cert.is_err() && v1cert.error().kind == InvalidCertificateError::Kind::UnsupportedVersion) {
    EXPECT_EQ(v1cert.error().display(), "invalid certificate: not supported version: 0x0");
  } else {
    // OpenSSL 3 writes v3 even without extensions; then it parses.
    EXPECT_TRUE(v1cert.is_ok());
  }

  // PEM: keys and unknown labels skipped, the chain read back equal.
  std::string mixed = read_file(pki("server.key")) + read_file(pki("server.pem")) + read_file(pki("ca.pem"));
  auto chain = CertificateChain::with_pem(mixed);
  ASSERT_TRUE(chain.is_ok());
  EXPECT_EQ(chain.value().end_entity(), c);
  ASSERT_EQ(chain.value().intermediates().size(), 1u);
  std::string out = chain.value().to_pem();
  EXPECT_NE(out.find("-----END CERTIFICATE-----\r\n\r\n-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n"));
  EXPECT_EQ(CertificateChain::with_pem(out).value(), chain.value());
  auto only_key = certificates_from_pem(read_file(pki("server.key")));
  ASSERT_TRUE(only_key.is_err());
  EXPECT_EQ(only_key.error().display(), "no certificate section found in PEM data");
  std::string trusted = read_file(pki("ca.pem"));
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  EXPECT_EQ(certificates_from_pem(trusted + read_file(pki("server.pem"))).value().size(), 1u);
  auto mismatch = certificates_from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n");
  ASSERT_TRUE(mismatch.is_err());
  EXPECT_EQ(mismatch.error().display(),
            "invalid PEM encoding: mismatching BEGIN (\"CERTIFICATE\") and END (\"X509 CRL\") tags");
  EXPECT_EQ(certificates_from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n").error().display(),
            "invalid PEM encoding: missing END tag");
  GError *g = to_gerror(mismatch.error());
  EXPECT_EQ(g->code, 0);
  g_error_free(g);
  if (g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    GTlsCertificate *gc = c.to_gtls_certificate();
    ASSERT_NE(gc, nullptr);
    g_object_unref(gc);
  }

  auto missing = wuk::rt::runtime().block_on(CertificateChain::load_pemfile("/nonexistent/chain.pem"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_TRUE(missing.error().display().starts_with(
      "cannot load certificate pem file. Error on file '/nonexistent/chain.pem': "));
}

TEST(SubjectAlternativeName, Conversions) {
  using K = X509GeneralName::Kind;
  auto conv = [](K k, std::vector<std::uint8_t> v, std::string oid = {}) {
    return san_try_from_x509(X509GeneralName{k, std::move(v), std::move(oid)});
  };
  auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(conv(K::Dns, bytes("*.example.org")).value()->display(), "(DNS: *.example.org)");
  auto blank = conv(K::Dns, bytes("bad name.org"));
  ASSERT_TRUE(blank.is_err());
  EXPECT_EQ(blank.error().display(), "invalid SAN: invalid domain name (name: 'bad name.org', wildcard allowed: true)");
  EXPECT_TRUE(conv(K::Dns, bytes("a..org")).is_err());
  auto five = conv(K::Ip, {1, 2, 3, 4, 5});
  ASSERT_TRUE(five.is_err());
  EXPECT_EQ(five.error().display(), "invalid SAN: invalid IP address length (5 bytes)");
  EXPECT_EQ(five.error().debug(), "InvalidIpAddr(5)");
  std::vector<std::uint8_t> v6(16, 0);
  v6[15] = 1;
  EXPECT_EQ(conv(K::Ip, v6).value()->display(), "(IP: ::1)");
  EXPECT_EQ(conv(K::Ip, {192, 0, 2, 10}).value()->display(), "(IP: 192.0.2.10)");
  EXPECT_EQ(conv(K::Rfc822, bytes("a@b.org")).value()->display(), "(email: a@b.org)");
  const std::string upn_oid = "1.3.6.1.4.1.311.20.2.3";
  EXPECT_EQ(conv(K::OtherName, {0xA0, 0x05, 0x0C, 0x03, 'u', '@', 'd'}, upn_oid).value()->display(),
            "(othername (UPN): u@d)");
  auto printable = conv(K::OtherName, {0xA0, 0x05, 0x13, 0x03, 'u', '@', 'd'}, upn_oid);
  ASSERT_TRUE(printable.is_err());
  EXPECT_EQ(printable.error().display(), "invalid SAN: invalid OtherName for SAN: cannot parse UPN-OtherName");
  EXPECT_FALSE(conv(K::OtherName, {0xA0, 0x05, 0x0C, 0x03, 'u', '@', 'd'}, "1.2.3").value());
  EXPECT_FALSE(conv(K::Uri, bytes("https://x")).value());
  EXPECT_EQ(conv(K::Invalid, {}).error().display(), "invalid SAN: invalid data");

  // A certificate with a URI and a DNS name keeps the DNS name and warns.
  auto [ok, pem] = run("sh -c 'openssl req -x509 -new -key " + pki("self.key") +
                       " -subj /CN=u -days 1 -addext subjectAltName=URI:https://x.org/,DNS:x.org 2>/dev/null'");
  ASSERT_TRUE(ok);
  std::vector<std::string> warnings;
  wuk::transport::set_log_capture([&](const wuk::transport::LogRecord &r) {
    if (r.level == wuk::transport::LogLevel::Warn) warnings.push_back(r.message);
  });
  auto c = Certificate::with_der(pem_body(pem));
  wuk::transport::set_log_capture({});
  ASSERT_TRUE(c.is_ok());
  ASSERT_EQ(c.value().data().subject_alt_names.size(), 1u);
  EXPECT_EQ(c.value().data().subject_alt_names[0].display(), "(DNS: x.org)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Not supported SAN: ")) << warnings[0];
  // Two SAN extensions.
  auto [ok2, two] = run("sh -c 'openssl req -x509 -new -key " + pki("self.key") +
                        " -subj /CN=u -days 1 -addext subjectAltName=DNS:a.org -addext subjectAltName=DNS:b.org 2>&1'");
  if (ok2 && two.find("BEGIN CERTIFICATE") != std::string::npos) {
    auto dup = Certificate::with_der(pem_body(two));
    ASSERT_TRUE(dup.is_err());
    EXPECT_EQ(dup.error().display(), "invalid certificate: invalid SAN extension");
  }
}

// A handshake reads the presented certificate's names without the library's
// ASN.1 decoder when the extension is the usual one: for every extension the
// plain reading takes, the library reads the same names; everything else is
// left to the library.
TEST(SubjectAlternativeName, PlainReadingAgreesWithLibrary) {
  using K = X509GeneralName::Kind;
  using Bytes = std::vector<std::uint8_t>;
  auto tlv = [](std::uint8_t tag, std::string_view v) {
    Bytes out{tag};
    if (v.size() >= 0x100) out.insert(out.end(), {0x82, std::uint8_t(v.size() >> 8), std::uint8_t(v.size())});
    else if (v.size() >= 0x80) out.insert(out.end(), {0x81, std::uint8_t(v.size())});
    else out.push_back(std::uint8_t(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto seq = [&](const Bytes &body) {
    return tlv(0x30, std::string_view(reinterpret_cast<const char *>(body.data()), body.size()));
  };
  auto name = [&](std::uint8_t tag, std::string_view v) { return tlv(tag, v); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::string long_label(200, 'a');
  const struct {
    const char *what;
    Bytes ext;
    bool plain;  // the plain reading takes it
  } cases[] = {
      {"one DNS name", seq(name(0x82, "localhost")), true},
      {"DNS names and addresses", seq(cat({name(0x82, "*.example.org"), name(0x87, std::string("\x7f\0\0\1", 4)),
                                           name(0x87, std::string(16, '\0')), name(0x82, "x.org")})), true},
      {"long form length", seq(name(0x82, long_label + ".org")), true},
      {"upper case and odd characters", seq(name(0x82, "A_b-C.example")), true},
      {"an e-mail address", seq(cat({name(0x82, "a.org"), name(0x81, "a@b.org")})), false},
      {"a URI", seq(name(0x86, "https://x.org/")), false},
      {"a UPN other name", seq(Bytes{0xA0, 0x16, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02,
                                     0x03, 0xA0, 0x08, 0x0C, 0x06, 'u', '@', 'd', '.', 'o', 'g'}), false},
      {"a space in a DNS name", seq(name(0x82, "bad name.org")), false},
      {"a DNS name that is not ASCII", seq(name(0x82, "\xc3\xa9.org")), false},
      {"an empty DNS name", seq(name(0x82, "")), false},
      {"an address of five bytes", seq(name(0x87, "12345")), false},
      {"no names", seq({}), false},
      {"bytes after the names", cat({seq(name(0x82, "a.org")), Bytes{0}}), false},
      {"a length in more bytes than needed", Bytes{0x30, 0x81, 0x07, 0x82, 0x05, 'a', '.', 'o', 'r', 'g'}, false},
      {"an indefinite length", Bytes{0x30, 0x80, 0x82, 0x01, 'a', 0, 0}, false},
      {"a truncated name", Bytes{0x30, 0x07, 0x82, 0x09, 'a', '.', 'o', 'r', 'g'}, false},
      {"not a sequence", name(0x82, "a.org"), false},
      {"nothing", Bytes{}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = wuk::tls::detail::plain_general_names(c.ext);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    auto library = wuk::tls::detail::library_general_names(c.ext);
    ASSERT_TRUE(library.has_value());
    ASSERT_EQ(plain->size(), library->size());
    for (std::size_t i = 0; i < plain->size(); ++i) {
      EXPECT_EQ((*plain)[i].kind, (*library)[i].kind);
      EXPECT_EQ((*plain)[i].value, (*library)[i].value);
      EXPECT_EQ((*library)[i].kind == K::Dns || (*library)[i].kind == K::Ip, true);
    }
  }
  // What the plain reading leaves to the library still reads as before.
  auto mixed = wuk::tls::detail::library_general_names(seq(cat({name(0x82, "a.org"), name(0x81, "a@b.org")})));
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[1].kind, K::Rfc822);
  EXPECT_FALSE(wuk::tls::detail::library_general_names(Bytes{0x30, 0x07, 0x82, 0x09, 'a', '.', 'o', 'r', 'g'}));
}

TEST(PrivateKey, PemAndSecrets) {
  std::string pem = read_file(pki("server.key"));
  auto key = PrivateKey::with_pem(secret_string(std::string(pem)));
  ASSERT_TRUE(key.is_ok());
  // Round trip through the secret PEM writer.
  SecretString out = key.value().to_secret_pem();
  auto again = PrivateKey::with_pem(SecretString(out.span()));
  ASSERT_TRUE(again.is_ok());
  EXPECT_TRUE(std::equal(again.value().der().begin(), again.value().der().end(), key.value().der().begin(),
                         key.value().der().end()));
  // Line layout: 48 bytes give one Base64 line, 49 two.
  for (auto [n, lines] : {std::pair{48u, 3u}, std::pair{49u, 4u}}) {
    std::vector<std::uint8_t> der(n, 7);
    SecretString p = pem::to_secret_pem(der, pem::LineEnding::CRLF);
    std::string_view v = p.view();
    EXPECT_EQ(static_cast<unsigned>(std::count(v.begin(), v.end(), '\n')), lines);
    EXPECT_EQ(v.size(), detail::base64_len(n) + (lines) * 2 + 52);
    EXPECT_TRUE(v.ends_with("\r\n"));
  }
  struct Bad {
    std::string text;
    std::string starts;
  };
  std::string rsa_pkcs1 = run("openssl pkey -traditional -in " + pki("rsa.key")).second;
  std::string body = pem.substr(pem.find('\n') + 1);
  const Bad bad[] = {
      {rsa_pkcs1, "no private key section found in PEM data"},
      {read_file(pki("server.pem")), "no private key section found in PEM data"},
      {"-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n" + pem, "private key is not valid pkcs8: "},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "private key is not valid pkcs8: "},
      {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "invalid PEM encoding: invalid data: "},
  };
  for (const Bad &b : bad) {
    auto r = PrivateKey::with_pem(secret_string(std::string(b.text)));
    ASSERT_TRUE(r.is_err()) << b.text;
    EXPECT_TRUE(r.error().display().starts_with(b.starts)) << r.error().display();
  }
  // A well-formed PKCS#8 structure whose algorithm GnuTLS cannot sign with.
  std::vector<std::uint8_t> odd = {0x30, 0x14, 0x02, 0x01, 0x00, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x06, 0x01,
                                   0x04, 0x01, 0x04, 0x06, 0x04, 0x04, 0x01, 0x02, 0x03, 0x04};
  auto unsupported = PrivateKey::with_der(SecretBytes(odd));
  ASSERT_TRUE(unsupported.is_err());
  EXPECT_TRUE(unsupported.error().display().starts_with("private key is not supported: "))
      << unsupported.error().display();
  auto [gok, gerr] = std::pair{true, to_gerror(InvalidKeyPemError{InvalidKeyPemError::Kind::NoPrivateKey, {}})};
  EXPECT_TRUE(gok);
  EXPECT_EQ(gerr->code, 1);
  g_error_free(gerr);
  auto missing = wuk::rt::runtime().block_on(PrivateKey::load_pemfile("/nonexistent/key.pem"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().display(),
            "cannot load pem file. Error on file '/nonexistent/key.pem': No such file or directory (os error 2)");
  EXPECT_TRUE(wuk::rt::runtime().block_on(PrivateKey::load_pemfile(pki("server.key"))).is_ok());
}

TEST(SecretBytes, TakesOverAndWipes) {
  std::string text = read_file(pki("server.key"));
  SecretString s = secret_string(std::move(text));
  EXPECT_TRUE(text.empty());
  // A truncated buffer's tail is zeroed in place.
  SecretBytes b(std::vector<std::uint8_t>{1, 2, 3, 4});
  const std::uint8_t *p = b.data();
  b.truncate(1);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(p[1] | p[2] | p[3], 0);
  auto key = PrivateKey::with_pem(std::move(s));
  EXPECT_TRUE(key.is_ok());
  EXPECT_TRUE(s.empty());
}

TEST(RevocationList, ParseAndPrint) {
  auto crls = crls_from_pem(read_file(pki("crl_empty.pem")) + read_file(pki("ca.pem")) +
                            read_file(pki("crl_revoked.pem")));
  ASSERT_TRUE(crls.is_ok());
  ASSERT_EQ(crls.value().size(), 2u);
  const auto &empty = crls.value()[0], &revoked = crls.value()[1];
  EXPECT_EQ(empty.data().issuer, "C=US, O=Zul Test, CN=Zul Test CA");
  EXPECT_EQ(empty.data().revoked.size(), 0u);
  EXPECT_NE(empty.display().find("RevokedCount: 0, Digest: \""), std::string::npos);
  EXPECT_TRUE(empty.data().next_update.has_value());
  ASSERT_EQ(revoked.data().revoked.size(), 1u);
  EXPECT_EQ(revoked.data().revoked[0].serial, load_cert("revoked.pem").data().serial);
  auto [ok, fp] = run("openssl crl -noout -fingerprint -sha256 -in " + pki("crl_revoked.pem"));
  ASSERT_TRUE(ok);
  auto crl_fingerprint = values_field(fp, "Fingerprint=", kValuesColonHex);
  ASSERT_TRUE(crl_fingerprint);
  EXPECT_EQ(revoked.digest().fmt(DigestFormat::ColonHex), lower(*crl_fingerprint));
  EXPECT_EQ(crls_from_pem(revoked.to_pem()).value()[0].digest(), revoked.digest());
  EXPECT_TRUE(crls_from_pem(read_file(pki("ca.pem"))).value().empty());
  std::vector<std::uint8_t> der(revoked.der().begin(), revoked.der().end());
  der.push_back(1);
  EXPECT_EQ(CertificateRevocationList::with_der(der).error().display(), "invalid CRL: der with suffix");
  auto bad = crls_from_pem("-----BEGIN X509 CRL-----\nMAMCAQA=\n-----END X509 CRL-----\n");
  ASSERT_TRUE(bad.is_err());
  EXPECT_TRUE(bad.error().display().starts_with("invalid CRL: ")) << bad.error().display();
  GError *g = to_gerror(bad.error());
  EXPECT_EQ(g->code, 2);
  g_error_free(g);
  EXPECT_TRUE(revoked.display().starts_with("CertificateRevocationList { Issuer: \"C=US, O=Zul Test, CN=Zul Test CA\", "
                                            "ThisUpdate: \""));
}

// An administrator's revocation-list file: every list of it in order, none from
// a file of certificates only, and a file that cannot be read or holds a
// broken list named with what is wrong.
TEST(RevocationList, LoadedFromAPemFile) {
  zul::test::TempDir dir("zul-crl");
  auto write = [&](const std::string &name, const std::string &text) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    return path;
  };
  const std::string both =
      write("both.pem", read_file(pki("crl_empty.pem")) + read_file(pki("ca.pem")) + read_file(pki("crl_revoked.pem")));
  const std::string certs_only = write("certs.pem", read_file(pki("ca.pem")));
  const std::string broken = write("broken.pem", "-----BEGIN X509 CRL-----\nMAMCAQA=\n-----END X509 CRL-----\n");
  const std::string unframed = write("unframed.pem", "-----BEGIN X509 CRL-----\nAAAA\n");
  const std::string missing = dir.path() + "/missing.pem";
  auto load = [](const std::string &path) { return wuk::rt::runtime().block_on(load_crl_pemfile(path)); };

  auto lists = load(both);
  ASSERT_TRUE(lists.is_ok()) << lists.error().display();
  ASSERT_EQ(lists.value().size(), 2u);
  EXPECT_EQ(lists.value()[0].data().revoked.size(), 0u);
  EXPECT_EQ(lists.value()[1].data().revoked.size(), 1u);
  auto none = load(certs_only);
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none.value().empty());

  struct Case {
    std::string path;
    CrlPemLoadFileError::Kind kind;
    std::string starts;
  };
  for (const Case &c : {Case{missing, CrlPemLoadFileError::Kind::File,
                             "cannot load CRL pem file. Error on file '" + missing + "': "},
                        Case{broken, CrlPemLoadFileError::Kind::Pem, "invalid CRL: "},
                        Case{unframed, CrlPemLoadFileError::Kind::Pem, "invalid PEM encoding: missing END tag"}}) {
    auto r = load(c.path);
    ASSERT_TRUE(r.is_err()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_TRUE(r.error().display().starts_with(c.starts)) << r.error().display();
  }
  // The file's own words follow the path: what the person fixes.
  EXPECT_GT(load(missing).error().display().size(), ("cannot load CRL pem file. Error on file '" + missing + "': ").size());
}

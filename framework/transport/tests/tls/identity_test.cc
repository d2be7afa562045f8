// Identities, certified keys, the server certificate verifier's bookkeeping
// and the certificate records of connect outcomes.
#include <gio/gio.h>
#include <ifaddrs.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "peer.h"
#include "pki.h"
#include "tls/platform/trust.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/connector_result.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"

using namespace wuk::tls;
using zul_tls_test::LogCapture;
using zul_tls_test::pki;
using zul_tls_test::read_file;
using zul_tls_test::run;
namespace rt = wuk::rt;

namespace {
std::vector<ServerName> names(std::initializer_list<const char *> texts) {
  std::vector<ServerName> out;
  for (auto t : texts) out.push_back(ServerName::parse(t).value());
  return out;
}
Identity self_signed(std::uint32_t days = 30) {
  auto ready = SelfSignedIdentityBuilder::with_subject_alt_names(names({"host.example", "127.0.0.1", "::1", "192.0.2.10"}))
                   .with_not_before_now_utc()
                   .with_offset_days(days);
  return std::move(ready.value()).build();
}
}  // namespace

TEST(SelfSigned, ContentCheckedWithCerttool) {
  // The default of 30 days and the four names passed in self_signed are what the checks below
  // expect, in that order.
  Identity id = self_signed();
  const Certificate &c = id.chain().end_entity();
  EXPECT_TRUE(id.chain().intermediates().empty());
  EXPECT_EQ(c.data().subject, "CN=ZUL self signed");
  EXPECT_EQ(c.data().issuer, "CN=ZUL self signed");
  EXPECT_FALSE(c.data().is_ca);
  std::string sans;
  for (auto &s : c.data().subject_alt_names) sans += s.display();
  EXPECT_EQ(sans, "(DNS: host.example)(IP: 127.0.0.1)(IP: ::1)(IP: 192.0.2.10)");
  // Thirty days of 86,400 seconds make 2,592,000: not_after is counted from not_before itself, not
  // from a second reading of the clock.
  EXPECT_EQ(c.data().not_after - c.data().not_before, 30 * 86400);
  // Serial: a number of 20 bytes with the top bit clear. Its encoding leaves
  // out the leading zero bytes that the sign does not need (one
  // certificate in 128 starts with one).
  const std::string &serial = c.data().serial;
  // The text has two hex digits for each byte and one separator between bytes, so n bytes take 3n
  // - 1 characters. Twenty bytes take 59: 59 % 3 is 2, and (59 + 1) / 3 gives 20 again. An empty
  // serial fails here, as 0 % 3 is 0.
  ASSERT_EQ(serial.size() % 3, 2u) << serial;
  const std::size_t serial_bytes = (serial.size() + 1) / 3;
  ASSERT_LE(serial_bytes, 20u) << serial;
  if (serial_bytes == 20) {
    // The first two digits are the top byte: 7F reads as 127 and passes, 80 as 128 and fails,
    // since a set top bit would make the DER integer negative.
    EXPECT_LT(std::stoi(serial.substr(0, 2), nullptr, 16), 0x80) << serial;
  }
  // A file of its own: test programs may run side by side.
  std::string path = ::testing::TempDir() + "/selfsigned-XXXXXX";
  // mkstemp puts the chosen name into path itself, so certtool and unlink below get the real file.
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string pem = c.to_pem();
  ASSERT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  ::close(fd);
  auto [ok, info] = run("certtool -i --infile " + path);
  ::unlink(path.c_str());
  // The file is unlinked before this check, so that a failed certtool run, which ends the test
  // here, leaves nothing behind.
  ASSERT_TRUE(ok) << info;
  EXPECT_NE(info.find("Version: 3"), std::string::npos);
  EXPECT_NE(info.find("TLS WWW Server"), std::string::npos) << info;
  // A certificate without this extension is no CA, which agrees with is_ca being false above.
  EXPECT_EQ(info.find("Basic Constraints"), std::string::npos) << info;
  EXPECT_NE(info.find("SECP256R1"), std::string::npos) << info;
  EXPECT_NE(info.find("ECDSA-SHA256"), std::string::npos) << info;
  // The key is the certificate's: a server can use it.
  auto again = self_signed();
  // Both identities come from the same names and validity, so only a serial made afresh for each
  // build can differ.
  EXPECT_NE(again.chain().end_entity().data().serial, c.data().serial);
}

TEST(SelfSigned, ValidityLimitsAndHostNames) {
  auto zero = std::move(SelfSignedIdentityBuilder::with_subject_alt_names(names({"a.example"}))
                            .with_not_before_now_utc()
                            .with_offset_days(0)
                            .value())
                  .build();
  // An offset of zero days is accepted and gives a validity that ends in the second it starts.
  EXPECT_EQ(zero.chain().end_entity().data().not_after, zero.chain().end_entity().data().not_before);
  // Past the year 9999: an error, not a stop.
  auto far = SelfSignedIdentityBuilder::with_subject_alt_names(names({"a.example"})).with_not_before_now_utc()
                 .with_offset_days(3'000'000);
  // 3,000,000 days are about 8,213 years, so a start in this century ends after the year 10200.
  // The error comes from with_offset_days, before there is anything to build.
  ASSERT_TRUE(far.is_err());
  EXPECT_EQ(far.error().display(), "certificate validity ends after the year 9999");
  auto max = SelfSignedIdentityBuilder::with_subject_alt_names(names({"a.example"})).with_not_before_now_utc()
                 .with_offset_days(UINT32_MAX);
  // The largest offset is about 3.7e14 seconds, far more than 32 bits hold. A calculation that
  // wrapped could land on an ordinary date and pass, so the error has to come here too.
  EXPECT_TRUE(max.is_err());
  // After 2049 the validity is written as GeneralizedTime and reads back.
  auto late = std::move(SelfSignedIdentityBuilder::with_subject_alt_names(names({"a.example"}))
                            .with_not_before_now_utc()
                            .with_offset_days(365 * 60)
                            .value())
                  .build();
  // 365 * 60 is 21,900 days, a little under 60 years, which takes a certificate made today well
  // past the 2050 boundary.
  EXPECT_GT(late.chain().end_entity().data().not_after, 2524608000);  // 2050-01-01
  // This call reads the names of the machine the test runs on, so the checks below give only a
  // lower bound and the kind of the first entry, not exact texts.
  auto host = SelfSignedIdentityBuilder::with_host_subject_alt_names();
  ASSERT_TRUE(host.is_ok()) << host.error().message;
  auto built = std::move(std::move(host.value()).with_not_before_now_utc().with_offset_days(1).value()).build();
  auto &sans = built.chain().end_entity().data().subject_alt_names;
  ASSERT_GE(sans.size(), 2u);  // the host name and at least the loopback address
  // The host name comes before the interface addresses.
  EXPECT_TRUE(std::holds_alternative<SubjectAlternativeName::Dns>(sans[0].value));
}

// The host's names not read: a failed system call is the GIO error of its
// kind, so that a caller can tell a refused call from a broken machine; a
// host name that is no name is G_IO_ERROR_FAILED.
TEST(Identity, HostNamesNotReadSayWhatKindOfFailure) {
  // Each case replaces one of the two system calls and leaves the other pointer null. The first
  // two set errno and return -1, as the real calls do when they fail. The third succeeds, but its
  // name is the byte 0xFF, which UTF-8 never contains, so the failure comes from reading the name
  // and not from errno.
  struct Case {
    const char *what;
    SelfSignedIdentityBuilder::HostNameSources sources;
    int code;
  } cases[] = {
      {"host name refused", {+[](char *, std::size_t) { errno = EACCES; return -1; }, nullptr},
       G_IO_ERROR_PERMISSION_DENIED},
      {"interfaces: too many open files", {nullptr, +[](struct ifaddrs **) { errno = EMFILE; return -1; }},
       G_IO_ERROR_TOO_MANY_OPEN_FILES},
      {"host name not UTF-8",
       {+[](char *n, std::size_t) { n[0] = static_cast<char>(0xff); n[1] = 0; return 0; }, nullptr},
       G_IO_ERROR_FAILED},
  };
  for (const Case &c : cases) {
    auto names = SelfSignedIdentityBuilder::with_host_subject_alt_names(c.sources);
    ASSERT_TRUE(names.is_err()) << c.what;
    GError *g = host_names_gerror(names.error());
    // g_error_matches compares the domain as well as the code, so an equal number from another
    // error domain does not pass.
    EXPECT_TRUE(g_error_matches(g, G_IO_ERROR, c.code)) << c.what << ": " << g->code << " " << g->message;
    EXPECT_STRNE(g->message, "") << c.what;
    g_error_free(g);
  }
}

TEST(Identity, LoadErrorsCloneAndCertifiedKey) {
  auto ok = rt::runtime().block_on(Identity::load_pemfiles(pki("server.pem"), pki("server.key")));
  ASSERT_TRUE(ok.is_ok());
  // The first file holds a key and the second does not exist. The error is about the missing
  // certificate section, which shows that the certificate file is judged before the key file's
  // absence is reported.
  auto no_cert = rt::runtime().block_on(Identity::load_pemfiles(pki("server.key"), "/nonexistent/key.pem"));
  ASSERT_TRUE(no_cert.is_err());
  EXPECT_EQ(no_cert.error().display(), "no certificate section found in PEM data");
  GError *g = to_gerror(no_cert.error());
  // The code tells the two kinds of failure apart: 0 for a file that was read but has no
  // certificate, 1 below for a file that could not be opened.
  EXPECT_EQ(g->code, 0);
  g_error_free(g);
  auto no_key = rt::runtime().block_on(Identity::load_pemfiles(pki("server.pem"), "/nonexistent/key.pem"));
  ASSERT_TRUE(no_key.is_err());
  EXPECT_EQ(no_key.error().display(),
            "cannot load pem file. Error on file '/nonexistent/key.pem': No such file or directory (os error 2)");
  g = to_gerror(no_key.error());
  EXPECT_EQ(g->code, 1);
  g_error_free(g);
  auto three = rt::runtime().block_on(Identity::load_pemfiles(pki("revoked_and_self.pem"), pki("revoked.key")));
  ASSERT_TRUE(three.is_ok());
  // The first certificate of the file becomes the end entity and the rest the intermediates, so
  // one intermediate means two certificates in the file.
  EXPECT_EQ(three.value().chain().intermediates().size(), 1u);

  // A copy keeps its key when the original goes.
  std::optional<Identity> original = std::move(ok.value());
  Identity copy = original->clone_identity();
  // Destroying the original before the copy's key is used shows that the copy does not depend on
  // the original's key bytes.
  original.reset();
  EXPECT_TRUE(PrivateKey::with_der(SecretBytes(copy.private_key().der())).is_ok());

  // The capture sees only events logged while it lives, so it has to exist before the first
  // create.
  LogCapture logs;
  auto good = CertifiedKey::create(std::move(copy));
  EXPECT_FALSE(logs.has("mismatched"));
  // The client's certificate with the server's key.
  auto mismatched = Identity(CertificateChain::with_pem(read_file(pki("client.pem"))).value(),
                             PrivateKey::with_pem(secret_string(read_file(pki("server.key")))).value());
  auto warned = CertifiedKey::create(std::move(mismatched));
  // Exactly one warning over both calls: the matching identity added none. A mismatch is logged
  // but not refused, so create still returns a key.
  EXPECT_EQ(logs.count("WARN CertifiedKey built with mismatched identity: "), 1u);
  EXPECT_NE(warned, nullptr);
  EXPECT_TRUE(good->debug().starts_with("CertifiedKey { server_name: None, certificate_chain: CertificateChain {"));
}

TEST(ServerVerifier, CopiesKeepTheirOwnOutcome) {
  platform::set_trust_anchors_for_testing(pki("ca.pem"));
  auto host = ServerName::parse("localhost").value();
  auto self = certificates_from_pem(read_file(pki("self.pem"))).value()[0];
  // The same digest is pinned to the same host through both builder calls. The debug text checked
  // at the end must show it once.
  auto base = ServerCertificateVerifierBuilder::with_validation()
                  .with_trusted_certificate(host, self.digest())
                  .with_trusted_certificates(host, std::vector{self.digest()})
                  .build();
  // Both copies are taken before any check has run, so neither starts with an outcome.
  auto a = base.clone_for_handshake();
  auto b = base.clone_for_handshake();
  EXPECT_TRUE(a.verify_server_cert(self.der(), {}, host, {}, 0).is_ok());
  auto server = certificates_from_pem(read_file(pki("server.pem"))).value()[0];
  // Started after the check of the first copy, so that what is logged below comes from the second
  // one's failure.
  LogCapture logs;
  EXPECT_TRUE(b.verify_server_cert(server.der(), {}, ServerName::parse("other.example").value(), {}, 0).is_err());
  EXPECT_TRUE(logs.has("INFO Server certificate validation failed: "));
  // No intermediates were passed, so the failure must not log a line about one.
  EXPECT_FALSE(logs.has("Intermediate certificate"));
  EXPECT_TRUE(a.latest_verification_result()->is_accepted());
  EXPECT_FALSE(b.latest_verification_result()->is_accepted());
  // The copies do not write back to the verifier they came from, so handshakes that share one base
  // cannot see each other's outcome.
  EXPECT_FALSE(base.latest_verification_result());
  // A rejected chain is kept as well, so that a caller can show which certificate was refused.
  EXPECT_EQ(b.latest_verification_result()->peer_certificate_chain.end_entity(), server);
  // Undecodable DER: rejected, no record.
  auto c = base.clone_for_handshake();
  // Without this, the lines of the earlier failure would still be there when the absence of a log
  // line is checked below.
  logs.clear();
  std::vector<std::uint8_t> garbage{1, 2, 3};
  EXPECT_TRUE(c.verify_server_cert(garbage, {}, host, {}, 0).is_err());
  EXPECT_FALSE(c.latest_verification_result());
  EXPECT_FALSE(logs.has("Certificate validation for"));
  // The closing brace right after the digest shows that the set for this host has one entry,
  // although the digest was added twice.
  EXPECT_NE(base.debug().find("\"localhost\": {" + self.digest().fmt(DigestFormat::ColonHex) + "}"), std::string::npos)
      << base.debug();
}

TEST(ConnectorResult, FromErrorsAndStreams) {
  // auto makes a copy of the chain, which is needed because the Identity is a temporary that is
  // gone after this line.
  auto chain = self_signed().chain();
  using namespace wuk::transport;
  // An endpoint that was never reached presented no certificate, so there is no result to give.
  EXPECT_FALSE(parse_connector_result(ConnectorError(ConnectorError::EndpointUnreachable{})));
  auto rejected = CertificateVerifyResult::rejected(TlsError{"not trusted", {}, {}}, chain);
  // The two errors have different texts on purpose: \"not trusted\" below can only come from the
  // attached verification result, not from the TLS error \"x\" around it.
  auto r = parse_connector_result(ConnectorError(HandshakeError::with_tls(TlsError{"x", {}, {}}, rejected)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_accepted());
  EXPECT_EQ(r->error()->text, "not trusted");
  EXPECT_FALSE(parse_connector_result(ConnectorError(HandshakeError::with_io_text("eof", std::nullopt))));
  auto opened = OpenStreamError::with_peer_certificate_chain(
      OpenStreamError::from_io(std::error_code(EPIPE, std::system_category())), chain);
  // The stream failed to open with EPIPE, but the error carries a peer chain. That chain counts as
  // accepted, as the failure is not about the certificate.
  auto o = parse_connector_result(ConnectorError(std::move(opened)));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->is_accepted());
  // This moves the chain out of the result, so it has to be the last use of it.
  EXPECT_EQ(std::move(*o).take_peer_certificate_chain(), chain);
  EXPECT_TRUE(r->debug().starts_with("CertificateVerifyResult { result: Err(\"not trusted\"), peer_certificate_chain: "));
}

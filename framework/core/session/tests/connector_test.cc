// Connector pieces: the WebSocket endpoint path and the certificate problem
// flags of a refused server certificate.
#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <string_view>

#include <zul/session/connector.hpp>

using namespace zul::session;
using wuk::tls::TlsAlert;
using wuk::tls::TlsError;

namespace {

TEST(Connector, WebSocketUrlPath) {
  EXPECT_EQ(websocket_url_path(std::nullopt).text(), "/ws");
  EXPECT_EQ(websocket_url_path(std::string_view{}).text(), "/ws");
  EXPECT_EQ(websocket_url_path(std::string_view{"/gateway"}).text(), "/gateway/ws");
  EXPECT_EQ(websocket_url_path(std::string_view{"/a/b"}).text(), "/a/b/ws");
}

TEST(ConnectorDeathTest, WebSocketUrlPathNotNormalisedStops) {
  EXPECT_DEATH(websocket_url_path(std::string_view{"gateway"}), "web URL path");
  EXPECT_DEATH(websocket_url_path(std::string_view{"/gateway/"}), "web URL path");
}

TEST(Connector, CertificateFlagsOfTlsErrors) {
  auto verification = [](std::uint8_t alert) {
    TlsError e;
    e.text = "The certificate is NOT trusted.";
    e.invalid_certificate_alert = TlsAlert{alert};
    return e;
  };
  auto received = [](std::uint8_t alert) {
    TlsError e;
    e.text = "alert received";
    e.received_alert = TlsAlert{alert};
    return e;
  };
  struct Case {
    const char *what;
    TlsError error;
    std::uint32_t flags;
  } cases[] = {
      {"verify revoked", verification(44), CertificateFlags::REVOKED},
      {"verify expired", verification(45), CertificateFlags::EXPIRED},
      {"verify unknown issuer", verification(48), CertificateFlags::UNKNOWN_CA},
      {"verify other", verification(42), CertificateFlags::GENERIC_ERROR},
      {"alert bad_certificate", received(42), CertificateFlags::BAD_IDENTITY},
      {"alert certificate_revoked", received(44), CertificateFlags::REVOKED},
      {"alert certificate_expired", received(45), CertificateFlags::EXPIRED},
      {"alert unknown_ca", received(48), CertificateFlags::UNKNOWN_CA},
      {"alert insufficient_security", received(71), CertificateFlags::INSECURE},
      {"alert handshake_failure", received(40), CertificateFlags::GENERIC_ERROR},
      {"other TLS error", TlsError{"decode error", {}, {}, -9}, CertificateFlags::GENERIC_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certificate_flags_for(c.error), CertificateFlags(c.flags));
  }
}

}  // namespace

namespace {

// The verification status names the problem; it wins over the alert chosen
// for the refusal (a name mismatch is sent as bad_certificate).
TEST(Connector, CertificateFlagsOfVerificationStatus) {
  using K = wuk::tls::CertificateErrorKind;
  auto refused = [](K kind, std::optional<std::string> details = std::nullopt) {
    TlsError e;
    e.text = "The certificate is NOT trusted.";
    e.invalid_certificate_alert = TlsAlert{TlsAlert::BAD_CERTIFICATE};
    e.invalid_certificate = wuk::tls::CertificateError{kind, std::move(details)};
    return e;
  };
  struct Case {
    const char *what;
    TlsError error;
    std::uint32_t flags;
  } cases[] = {
      {"expired", refused(K::Expired), CertificateFlags::EXPIRED},
      {"expired with times", refused(K::Expired, "not after 2020-01-01"), CertificateFlags::EXPIRED},
      {"not yet valid", refused(K::NotValidYet), CertificateFlags::NOT_ACTIVATED},
      {"revoked", refused(K::Revoked), CertificateFlags::REVOKED},
      {"unknown issuer", refused(K::UnknownIssuer), CertificateFlags::UNKNOWN_CA},
      {"bad signature", refused(K::BadSignature), CertificateFlags::INSECURE},
      {"weak signature algorithm", refused(K::UnsupportedSignatureAlgorithm, "signature algorithm: RSA-SHA1"),
       CertificateFlags::INSECURE},
      {"unsupported signature algorithm", refused(K::UnsupportedSignatureAlgorithm), CertificateFlags::GENERIC_ERROR},
      {"wrong name", refused(K::NotValidForName), CertificateFlags::BAD_IDENTITY},
      {"wrong name with names", refused(K::NotValidForName, "names: other.test"), CertificateFlags::BAD_IDENTITY},
      {"bad encoding", refused(K::BadEncoding), CertificateFlags::GENERIC_ERROR},
      {"critical extension", refused(K::UnhandledCriticalExtension), CertificateFlags::GENERIC_ERROR},
      {"revocation status unknown", refused(K::UnknownRevocationStatus), CertificateFlags::GENERIC_ERROR},
      {"revocation list expired", refused(K::ExpiredRevocationList), CertificateFlags::GENERIC_ERROR},
      {"invalid purpose", refused(K::InvalidPurpose), CertificateFlags::GENERIC_ERROR},
      {"invalid OCSP response", refused(K::InvalidOcspResponse), CertificateFlags::GENERIC_ERROR},
      {"application check", refused(K::ApplicationVerificationFailure), CertificateFlags::GENERIC_ERROR},
      {"other", refused(K::Other), CertificateFlags::GENERIC_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certificate_flags_for(c.error), CertificateFlags(c.flags));
  }
}

TEST(Connector, SupportedAlpn) {
  using wuk::capi::ApplicationProtocol;
  using List = std::vector<ApplicationProtocol>;
  struct Case {
    std::optional<std::string_view> text;
    std::optional<List> list;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Fwx10, Zul20Basic", List{ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}},
      {" WukProbe ,,Fwx10,WukProbe", List{ApplicationProtocol::WukProbe, ApplicationProtocol::Fwx10,
                                         ApplicationProtocol::WukProbe}},
      {"", std::nullopt},
      {" , ,, ", std::nullopt},
      {"Fwx10, NotAProtocol", std::nullopt},
      {"fwx10", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(none)")));
    EXPECT_EQ(supported_alpn(c.text), c.list);
  }
}

}  // namespace

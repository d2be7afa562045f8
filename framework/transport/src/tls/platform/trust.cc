/*
 * Checks a server's certificate chain against the system trust anchors, or against a PEM file set
 * for tests, and turns a refusal into a detailed TlsError. The verifier holds one GnuTLS trust
 * list, filled at creation and freed at destruction. Verification parses the chain if needed,
 * checks it for the server name and purpose, and passes any status bits to verification_error.
 * That step picks one kind from the bits, and from the kind a matching alert and explanation.
 */
#include "tls/platform/trust.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>

#include "tls/text.h"
#include "tls/x509.h"

namespace wuk::tls::platform {

namespace {
std::mutex g_override_lock;
std::string g_override;
}  // namespace

// Affects verifiers created afterwards, since create reads the path once. An empty path selects
// the system anchors again.
void set_trust_anchors_for_testing(std::string pem_path) {
  std::lock_guard l(g_override_lock);
  g_override = std::move(pem_path);
}

std::shared_ptr<const PlatformVerifier> PlatformVerifier::create() {
  detail::ensure_gnutls();
  auto v = std::shared_ptr<PlatformVerifier>(new PlatformVerifier());
  gnutls_x509_trust_list_init(&v->list_, 0);
  std::string path;
  {
    // The path is copied under the lock and used after it is released, so loading anchors does not
    // block other callers.
    std::lock_guard l(g_override_lock);
    path = g_override;
  }
  // The test file replaces the system anchors and is not added to them.
  if (path.empty())
    gnutls_x509_trust_list_add_system_trust(v->list_, 0, 0);
  else
    gnutls_x509_trust_list_add_trust_file(v->list_, path.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  return v;
}

// The second argument also frees the certificates held by the list, not just the list structure.
PlatformVerifier::~PlatformVerifier() { gnutls_x509_trust_list_deinit(list_, 1); }

CertificateErrorKind certificate_error_kind(unsigned status) {
  using K = CertificateErrorKind;
  // Several bits may be set at once; the first match names the refusal.
  static constexpr std::pair<unsigned, K> order[] = {
      {GNUTLS_CERT_REVOKED, K::Revoked},
      {GNUTLS_CERT_EXPIRED, K::Expired},
      {GNUTLS_CERT_NOT_ACTIVATED, K::NotValidYet},
      {GNUTLS_CERT_SIGNER_NOT_FOUND, K::UnknownIssuer},
      {GNUTLS_CERT_SIGNER_NOT_CA, K::UnknownIssuer},
      {GNUTLS_CERT_SIGNATURE_FAILURE, K::BadSignature},
      {GNUTLS_CERT_INSECURE_ALGORITHM, K::UnsupportedSignatureAlgorithm},
      {GNUTLS_CERT_UNEXPECTED_OWNER, K::NotValidForName},
      {GNUTLS_CERT_PURPOSE_MISMATCH, K::InvalidPurpose},
      {GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS, K::UnhandledCriticalExtension},
      {GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED, K::ExpiredRevocationList},
      {GNUTLS_CERT_INVALID_OCSP_STATUS, K::InvalidOcspResponse},
      {GNUTLS_CERT_MISSING_OCSP_STATUS, K::InvalidOcspResponse},
  };
  // Order in the table decides: a chain that is both expired and from an unknown signer is
  // reported as Expired. A status with no listed bit falls through to Other.
  for (auto [bit, kind] : order)
    if (status & bit) return kind;
  return K::Other;
}

namespace {

std::string names_of(gnutls_x509_crt_t c) {
  std::string out;
  char buf[1024];
  for (unsigned i = 0;; ++i) {
    // Capacity going in and name length coming out, so it has to be reset for each entry.
    std::size_t len = sizeof buf;
    unsigned critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(c, i, buf, &len, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // Skips an entry that cannot be read, such as one larger than the buffer. The index still
    // advances, so the loop reaches the end of the list.
    if (type < 0) continue;
    std::string name;
    if (type == GNUTLS_SAN_DNSNAME) {
      name.assign(buf, len);
    } else if (type == GNUTLS_SAN_IPADDRESS && (len == 4 || len == 16)) {
      char text[64];
      if (inet_ntop(len == 4 ? AF_INET : AF_INET6, buf, text, sizeof text)) name = text;
    }
    // Name types other than DNS and IP leave the string empty and are not listed.
    if (!name.empty()) out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// What the check reported with the reason, read from the certificates.
std::optional<std::string> details_for(CertificateErrorKind kind,
                                       const std::vector<std::span<const std::uint8_t>> &chain, std::time_t now) {
  using K = CertificateErrorKind;
  if (chain.empty()) return std::nullopt;
  std::vector<std::unique_ptr<detail::Crt>> crts;
  for (auto der : chain) {
    auto c = std::make_unique<detail::Crt>();
    gnutls_datum_t d = detail::datum(der);
    // One unreadable certificate drops the details for the whole chain; the error then carries its
    // kind alone.
    if (gnutls_x509_crt_import(c->h, &d, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
    crts.push_back(std::move(c));
  }
  switch (kind) {
    case K::Expired:
    case K::NotValidYet:
      // The first certificate of the chain outside its validity period.
      for (auto &c : crts) {
        auto from = gnutls_x509_crt_get_activation_time(c->h);
        auto until = gnutls_x509_crt_get_expiration_time(c->h);
        // Skips certificates that do not explain the refusal. The limits count as valid: with an
        // expiry of 1000, a check at 1000 moves on and one at 1001 is reported.
        if (kind == K::Expired ? now <= until : now >= from) continue;
        return "not before: " + detail::rfc3339(from) + ", not after: " + detail::rfc3339(until) +
               ", checked at: " + detail::rfc3339(now);
      }
      return std::nullopt;
    case K::NotValidForName: {
      // Reads the names of the first certificate, the server's own, as the others belong to
      // issuers.
      auto names = names_of(crts.front()->h);
      if (names.empty()) return std::nullopt;
      return "presented names: " + names;
    }
    case K::UnsupportedSignatureAlgorithm:
      // The first certificate signed with an algorithm the check refuses.
      for (auto &c : crts) {
        int sign = gnutls_x509_crt_get_signature_algorithm(c->h);
        const auto algorithm = static_cast<gnutls_sign_algorithm_t>(sign);
        // Skips certificates whose algorithm is unreadable or still accepted for certificates, so
        // the one named is a likely cause of the refusal.
        if (sign < 0 || gnutls_sign_is_secure2(algorithm, GNUTLS_SIGN_FLAG_SECURE_FOR_CERTS)) continue;
        const char *name = gnutls_sign_get_name(algorithm);
        if (!name) return std::nullopt;
        return std::string("signature algorithm: ") + name;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Kinds without an alert of their own here, among them NotValidYet and NotValidForName, share the
// general bad certificate alert.
std::uint8_t alert_for(CertificateErrorKind kind) {
  using K = CertificateErrorKind;
  switch (kind) {
    case K::Revoked: return TlsAlert::CERTIFICATE_REVOKED;
    case K::Expired: return TlsAlert::CERTIFICATE_EXPIRED;
    case K::UnknownIssuer: return TlsAlert::UNKNOWN_CA;
    default: return TlsAlert::BAD_CERTIFICATE;
  }
}

}  // namespace

TlsError verification_error(unsigned status, const std::vector<std::span<const std::uint8_t>> &chain,
                            std::time_t now) {
  gnutls_datum_t out{};
  TlsError e;
  // GnuTLS allocates the text on success, so it is copied and freed in this branch; the fixed
  // sentence serves when no text can be made.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
    e.text.assign(reinterpret_cast<const char *>(out.data), out.size);
    gnutls_free(out.data);
  } else {
    e.text = "The certificate is NOT trusted.";
  }
  auto kind = certificate_error_kind(status);
  e.invalid_certificate = CertificateError{kind, details_for(kind, chain, now)};
  e.invalid_certificate_alert = TlsAlert{alert_for(kind)};
  e.library_code = GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  return e;
}

// Parses the DER chain and hands over to the overload below. An unreadable certificate ends the
// check as BadEncoding before any trust decision.
std::optional<TlsError> PlatformVerifier::verify(const std::vector<std::span<const std::uint8_t>> &chain,
                                                 const ServerName &server_name) const {
  // Owns the handles that crts merely borrows, so it must stay alive until verify returns.
  std::vector<std::unique_ptr<detail::Crt>> parsed;
  std::vector<gnutls_x509_crt_t> crts;
  for (auto der : chain) {
    auto c = std::make_unique<detail::Crt>();
    gnutls_datum_t d = detail::datum(der);
    if (gnutls_x509_crt_import(c->h, &d, GNUTLS_X509_FMT_DER) < 0)
      return TlsError{"invalid peer certificate: BadEncoding", {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                      GNUTLS_E_CERTIFICATE_ERROR, CertificateError{CertificateErrorKind::BadEncoding, {}}};
    // Reads the handle before the next line moves c away.
    crts.push_back(c->h);
    parsed.push_back(std::move(c));
  }
  return verify(crts, chain, server_name);
}

// Takes certificates that are already parsed; the DER chain is used just to explain a refusal. An
// empty optional means the chain was accepted.
std::optional<TlsError> PlatformVerifier::verify(const std::vector<gnutls_x509_crt_t> &crts,
                                                 const std::vector<std::span<const std::uint8_t>> &chain,
                                                 const ServerName &server_name) const {
  // host and octets must outlive the verify call, because data stores pointers into them.
  std::string host = server_name_key(server_name);
  const std::string octets = server_name.is_ip() ? ip_octets(*server_name.ip()) : std::string();
  gnutls_typed_vdata_st data[2];
  unsigned n = 0;
  if (server_name.is_ip()) {
    // Gives the length explicitly, since octets may contain zero bytes, as in 10.0.0.1. The text
    // entries pass 0, which makes GnuTLS treat them as zero-terminated.
    data[n++] = {GNUTLS_DT_IP_ADDRESS, reinterpret_cast<unsigned char *>(const_cast<char *>(octets.data())),
                 static_cast<unsigned>(octets.size())};
  } else {
    data[n++] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char *>(host.data()), 0};
  }
  data[n++] = {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  unsigned status = 0;
  int r = gnutls_x509_trust_list_verify_crt2(list_, const_cast<gnutls_x509_crt_t *>(crts.data()),
                                             static_cast<unsigned>(crts.size()), data, n, 0, &status, nullptr);
  // A negative result means the check itself could not be carried out; a refused chain shows up in
  // status instead.
  if (r < 0)
    return TlsError{gnutls_strerror(r), {}, TlsAlert{TlsAlert::BAD_CERTIFICATE}, r,
                    CertificateError{CertificateErrorKind::Other, {}}};
  if (status == 0) return std::nullopt;
  return verification_error(status, chain, std::time(nullptr));
}

}  // namespace wuk::tls::platform

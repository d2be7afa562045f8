/*
 * Decides whether a server's certificate chain is accepted: the certificates are parsed, the
 * platform verifier judges them, and a digest pinned for the host can overrule a rejection. The
 * builders collect pins and a span, then build() puts the settings into an InnerVerifier that
 * handshake clones share. Each verifier keeps its own latest result, which is read and replaced
 * under its lock.
 */
#include "wuk/tls/server_verifier.h"

#include <gnutls/gnutls.h>

#include <mutex>

#include "tls/log.h"
#include "tls/platform/trust.h"
#include "tls/text.h"
#include "tls/x509.h"

namespace wuk::tls {

std::string CertificateVerifyResult::debug() const {
  std::string r = result.is_ok() ? "Ok(())" : "Err(" + detail::quoted(error()->text) + ")";
  return detail::debug_struct("CertificateVerifyResult",
                              {{"result", r}, {"peer_certificate_chain", peer_certificate_chain.debug()}}, false);
}

namespace detail {
// Without validation, platform stays null and trusted stays empty, so platform may be used only
// after validating has been checked.
struct InnerVerifier {
  bool validating = false;
  std::shared_ptr<const platform::PlatformVerifier> platform;
  std::map<std::string, std::set<Digest>> trusted;  // by host key
};
}  // namespace detail

// The lock is not moved: the new verifier has its own, and the source's lock covers only the
// transfer of the latest result. The source is left without inner state, so its methods that read
// inner_ must not be called afterwards.
ServerCertificateVerifier::ServerCertificateVerifier(ServerCertificateVerifier &&o) noexcept
    : span_(std::move(o.span_)), inner_(std::move(o.inner_)) {
  std::unique_lock l(o.lock_);
  latest_verify_ = std::move(o.latest_verify_);
}

// Hands over only the span and the shared settings, so a result already recorded here does not go
// with the clone.
ServerCertificateVerifier ServerCertificateVerifier::clone_for_handshake() const {
  return ServerCertificateVerifier(span_, inner_);
}

std::optional<CertificateVerifyResult> ServerCertificateVerifier::latest_verification_result() const {
  std::shared_lock l(lock_);
  return latest_verify_;
}

bool ServerCertificateVerifier::is_validating() const { return inner_->validating; }

Result<Ok, TlsError> ServerCertificateVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity, const std::vector<std::span<const std::uint8_t>> &intermediates,
    const ServerName &server_name, std::span<const std::uint8_t> /*ocsp*/, std::time_t /*now*/) {
  transport::SpanGuard guard(span_.get());
  // Logs and wraps the error but does not record it; the latest result is stored separately,
  // before the final call.
  auto fail = [](TlsError e) -> Result<Ok, TlsError> {
    ZUL_LOG_INFO(detail::log_target(), "Server certificate validation failed: {}", e.text);
    return err(std::move(e));
  };
  auto bad_encoding = [&](const InvalidCertificateError &e) {
    return fail(TlsError{"invalid peer certificate: " + e.display(), {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                         GNUTLS_E_CERTIFICATE_ERROR, CertificateError{CertificateErrorKind::BadEncoding, {}}});
  };
  // Each certificate is parsed once, for its value and for the platform
  // check: a GnuTLS parse costs as much as a signature check.
  std::vector<std::unique_ptr<detail::Crt>> parsed;
  auto import = [&](std::span<const std::uint8_t> der) {
    // The entry is added before parsing, which keeps parsed in the order of the calls: the
    // server's certificate first, then the intermediates.
    parsed.push_back(std::make_unique<detail::Crt>());
    return detail::ImportedCertificate::import(std::vector<std::uint8_t>(der.begin(), der.end()), *parsed.back());
  };
  auto ee = import(end_entity);
  // A parse failure returns before the latest result is written, so an earlier result stays in
  // place. This holds for the intermediates too.
  if (ee.is_err()) return bad_encoding(ee.error());
  if (detail::log_on(detail::LogLevel::Info))
    ZUL_LOG_INFO(detail::log_target(), "Certificate validation for: {}", ee.value().display());
  std::vector<Certificate> inter;
  for (auto der : intermediates) {
    auto c = import(der);
    if (c.is_err()) return bad_encoding(c.error());
    inter.push_back(std::move(c.value()));
  }
  for (std::size_t i = 0; i < inter.size() && detail::log_on(detail::LogLevel::Info); ++i)
    ZUL_LOG_INFO(detail::log_target(), "Intermediate certificate ({}/{}): {}", std::to_string(i + 1), std::to_string(inter.size()), inter[i].display());
  ZUL_LOG_INFO(detail::log_target(), "Certificate validation against server name: '{}'", server_name.to_string());

  std::optional<TlsError> outcome;
  // Parsing has already happened, so malformed certificates are refused even when validation is
  // off. Here outcome stays empty, which counts as accepted.
  if (!inner_->validating) {
    ZUL_LOG_WARN(detail::log_target(), "Certificate validation skipped");
  } else {
    // chain and crts must list the same certificates in the same order, as raw bytes and as parsed
    // handles. The handles are borrowed from parsed, which has to outlive the verify call.
    std::vector<std::span<const std::uint8_t>> chain{end_entity};
    chain.insert(chain.end(), intermediates.begin(), intermediates.end());
    std::vector<gnutls_x509_crt_t> crts;
    for (auto &c : parsed) crts.push_back(c->h);
    outcome = inner_->platform->verify(crts, chain, server_name);
    // Pins are consulted only after the platform has refused, whatever its reason; they do not
    // restrict what it accepts. The digest covers the server's own certificate, not the
    // intermediates, and the host key must come from the same function the builders use.
    if (outcome) {
      auto it = inner_->trusted.find(server_name_key(server_name));
      if (it != inner_->trusted.end() && it->second.count(Digest::compute(end_entity))) {
        ZUL_LOG_INFO(detail::log_target(), "PKI validation failed: {}, but certificate is trusted", outcome->text);
        outcome.reset();
      }
    }
  }
  CertificateChain presented(ee.value(), inter);
  {
    std::unique_lock l(lock_);
    // The error is copied here because it is still needed for the return value below. A pinned
    // certificate is recorded as accepted, since its outcome was reset.
    latest_verify_ = outcome ? CertificateVerifyResult::rejected(*outcome, std::move(presented))
                             : CertificateVerifyResult::accepted(std::move(presented));
  }
  if (outcome) return fail(std::move(*outcome));
  ZUL_LOG_INFO(detail::log_target(), "Certificate is valid");
  return Ok{};
}

// Only logs that a signature is being checked; it performs no check itself.
void ServerCertificateVerifier::log_signature_check(bool tls13, const std::string &scheme) const {
  transport::SpanGuard guard(span_.get());
  ZUL_LOG_DEBUG(detail::log_target(), "Verify {} certificate signature (scheme: '{}')", (tls13 ? "TLS13" : "TLS12"), scheme);
}

std::string ServerCertificateVerifier::debug() const {
  std::string inner;
  if (inner_->validating) {
    std::string pins = "{";
    for (auto &[host, set] : inner_->trusted) {
      // A size above 1 means a host already follows the opening brace, so a comma is needed.
      pins += (pins.size() > 1 ? ", " : "") + detail::quoted(host) + ": {";
      bool first = true;
      for (auto &d : set) pins += (first ? "" : ", ") + d.fmt(DigestFormat::ColonHex), first = false;
      pins += "}";
    }
    inner = "Validating { trusted: " + pins + "} }";
  } else {
    inner = "NotValidating";
  }
  // Goes through the locking getter and formats a copy, so the lock is not held while the text is
  // built.
  auto latest = latest_verification_result();
  return detail::debug_struct("ServerCertificateVerifier",
                              {{"verifier", inner},
                               {"latest_verify", latest ? "Some(" + latest->debug() + ")" : "None"},
                               {"span", span_->enabled() ? span_->context() : "Span::none()"}},
                              false);
}

using V = ServerCertificateVerifier;

// Pins add up over repeated calls on the same builder, for one host or several.
V::ReadyWithValidation V::ReadyWithValidation::with_trusted_certificate(const ServerName &host, Digest d) && {
  trusted_.emplace_back(server_name_key(host), d);
  return std::move(*this);
}
V::ReadyWithValidation V::ReadyWithValidation::with_trusted_certificates(const ServerName &host,
                                                                         const std::vector<Digest> &ds) && {
  for (auto &d : ds) trusted_.emplace_back(server_name_key(host), d);
  return std::move(*this);
}
V::ReadyWithValidation V::ReadyWithValidation::with_trusted_certificates(const ServerName &host,
                                                                         const std::optional<Digest> &d) && {
  // An absent digest leaves the pins as they were.
  if (d) trusted_.emplace_back(server_name_key(host), *d);
  return std::move(*this);
}
V::ReadyWithValidation V::ReadyWithValidation::with_span(std::shared_ptr<transport::Span> span) && {
  span_ = std::move(span);
  return std::move(*this);
}
V V::ReadyWithValidation::build() && {
  auto inner = std::make_shared<detail::InnerVerifier>();
  inner->validating = true;
  // Groups the pins by host and drops duplicates: (a, d1), (a, d1), (a, d2) become one entry for a
  // with two digests.
  for (auto &[host, d] : trusted_) inner->trusted[host].insert(d);
  inner->platform = platform::PlatformVerifier::create();
  return V(std::move(span_), std::move(inner));
}

V::ReadyWithoutValidation V::ReadyWithoutValidation::with_span(std::shared_ptr<transport::Span> span) && {
  span_ = std::move(span);
  return std::move(*this);
}
V V::ReadyWithoutValidation::build() && {
  // A default InnerVerifier has validating set to false, which is what makes the check skip the
  // platform.
  return V(std::move(span_), std::make_shared<detail::InnerVerifier>());
}

}  // namespace wuk::tls

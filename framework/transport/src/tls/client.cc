/*
 * Builds a shared, read-only TLS client configuration and runs client handshakes with it. The
 * builder stages pass their fields along by move, and build() turns them into GnuTLS priorities
 * and credentials with two callbacks, one checking the server's chain and one choosing the client
 * certificate. connect_tls_stream stores the configuration and server name in a Session before the
 * handshake starts, because the callbacks reach both only through the session pointer. A failed
 * check leaves its details in the Session, while GnuTLS itself sees only a general error code.
 */
#include "wuk/tls/client.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <ctime>

#include "tls/certified_key.h"
#include "tls/log.h"
#include "wuk/tls/session.h"
#include "tls/text.h"
#include "tls/versions.h"
#include "tls/x509.h"

namespace wuk::tls {

// ---- client certificate resolver ----------------------------------------------

namespace {
// Gives the DER bytes of the issuer name, the form in which the server's accepted names are
// compared in resolve(). GnuTLS allocates dn, so it is copied and then freed here. A certificate
// that cannot be read gives an empty vector.
std::vector<std::uint8_t> raw_issuer(const Certificate &c) {
  detail::Crt crt;
  gnutls_datum_t d = detail::datum(c.der());
  if (gnutls_x509_crt_import(crt.h, &d, GNUTLS_X509_FMT_DER) < 0) return {};
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_get_raw_issuer_dn(crt.h, &dn) < 0) return {};
  std::vector<std::uint8_t> out(dn.data, dn.data + dn.size);
  gnutls_free(dn.data);
  return out;
}
}  // namespace

ClientCertificateResolver::ClientCertificateResolver(std::optional<Identity> identity) {
  if (identity) certified_key_ = CertifiedKey::create(std::move(*identity));
}

std::optional<CertificateChain> ClientCertificateResolver::certificate_chain() const {
  if (!certified_key_) return std::nullopt;
  return certified_key_->certificate_chain();
}

// Returns a borrowed pointer to the key this resolver owns, or nullptr when no certificate is to
// be sent. A missing signature scheme is only logged as a warning; the issuer check below still
// decides whether the identity is offered.
const CertifiedKey *ClientCertificateResolver::resolve(const std::vector<std::vector<std::uint8_t>> &issuers,
                                                       const std::vector<int> &sigschemes) const {
  using detail::LogLevel;
  ZUL_LOG_INFO(detail::log_target(), "Server requested certificate");
  if (!certified_key_) {
    ZUL_LOG_INFO(detail::log_target(), "Client has no identity to provide");
    return nullptr;
  }
  ZUL_LOG_DEBUG(detail::log_target(), "Client identity signature algorithm: {}", certified_key_->algorithm_name());
  int pk = gnutls_privkey_get_pk_algorithm(certified_key_->tls().key, nullptr);
  bool supported = false;
  std::string offered = "[";
  for (std::size_t i = 0; i < sigschemes.size(); ++i) {
    auto sign = static_cast<gnutls_sign_algorithm_t>(sigschemes[i]);
    offered += (i ? ", " : "") + detail::scheme_name(sign);
    // A plain RSA key can also sign with RSA-PSS, which GnuTLS reports as a separate key
    // algorithm. Without the extra case, a server offering only PSS schemes would seem not to
    // support an RSA identity.
    int spk = gnutls_sign_get_pk_algorithm(sign);
    if (spk == pk || (pk == GNUTLS_PK_RSA && spk == GNUTLS_PK_RSA_PSS)) supported = true;
  }
  offered += "]";
  if (!supported)
    ZUL_LOG_WARN(detail::log_target(), "Client signing key identity does not support any required signature scheme (offered: {})", offered);
  // Offer the identity only to a server that accepts its issuer, when the
  // server names the issuers it accepts.
  if (!issuers.empty()) {
    // One matching issuer anywhere in the chain is enough. If the leaf is issued by an
    // intermediate and the intermediate by root R, a server naming only R still matches, through
    // the intermediate's certificate.
    bool match = false;
    for (auto &c : certified_key_->certificate_chain().iter()) {
      auto issuer = raw_issuer(c);
      if (std::find(issuers.begin(), issuers.end(), issuer) != issuers.end()) match = true;
    }
    if (!match) {
      ZUL_LOG_INFO(detail::log_target(), "Client identity not presented: its issuer is not acceptable to the server");
      return nullptr;
    }
  }
  ZUL_LOG_INFO(detail::log_target(), "Client presenting identity");
  return certified_key_.get();
}

std::string ClientCertificateResolver::debug() const {
  return detail::debug_struct("ClientCertificateResolver",
                              {{"certified_key", certified_key_ ? "Some(" + certified_key_->debug() + ")" : "None"}},
                              false);
}

// ---- configuration ---------------------------------------------------------------

namespace detail {
namespace {
// GnuTLS calls this during the handshake; 0 lets it go on and any other value stops it. The
// precise reason is kept in verify_error, since the return code cannot carry it. The server name
// must already be set, as it is dereferenced without a check.
int verify_server(gnutls_session_t s) {
  auto *ss = static_cast<Session *>(gnutls_session_get_ptr(s));
  if (!ss || !ss->client_config) return GNUTLS_E_CERTIFICATE_ERROR;
  auto &verifier = ss->client_config->verifier();
  auto ders = peer_ders(s);
  if (ders.empty()) {
    ss->verify_error = TlsError{"no server certificate chain resolved", {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                                GNUTLS_E_NO_CERTIFICATE_FOUND};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // In TLS 1.2 the server's signature comes after its certificate: its
  // line is then logged once the handshake is done.
  if (int sign = gnutls_sign_algorithm_get(s); sign != GNUTLS_SIGN_UNKNOWN) {
    verifier->log_signature_check(gnutls_protocol_get_version(s) == GNUTLS_TLS1_3, scheme_name(sign));
    // Tells connect_tls_stream that the signature line is already written, so that it is not
    // logged twice.
    ss->signature_logged = true;
  }
  // The first certificate is the server's own and the rest are passed as intermediates. Starting
  // at begin() + 1 relies on the empty check above.
  std::vector<std::span<const std::uint8_t>> inter(ders.begin() + 1, ders.end());
  auto r = verifier->verify_server_cert(ders[0], inter, *ss->server_name, {}, std::time(nullptr));
  if (r.is_err()) {
    ss->verify_error = r.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Chooses the certificate for the server's request. The outputs are cleared first, so returning 0
// without a key means that the handshake continues with no client certificate, and the server
// decides whether to accept that.
int retrieve_client_cert(gnutls_session_t s, const gnutls_datum_t *req_ca_rdn, int nreqs,
                         const gnutls_pk_algorithm_t *, int, gnutls_pcert_st **pcert, unsigned int *pcert_length,
                         gnutls_privkey_t *privkey) {
  *pcert_length = 0;
  *pcert = nullptr;
  *privkey = nullptr;
  auto *ss = static_cast<Session *>(gnutls_session_get_ptr(s));
  if (!ss || !ss->client_config) return 0;
  std::vector<std::vector<std::uint8_t>> issuers;
  for (int i = 0; i < nreqs; ++i) issuers.emplace_back(req_ca_rdn[i].data, req_ca_rdn[i].data + req_ca_rdn[i].size);
  std::vector<int> schemes;
  // GnuTLS has no count to ask for here, so the index rises until the call reports an error.
  for (unsigned i = 0;; ++i) {
    gnutls_sign_algorithm_t algo;
    if (gnutls_sign_algorithm_get_requested(s, i, &algo) < 0) break;
    schemes.push_back(algo);
  }
  const CertifiedKey *key = ss->client_config->resolver()->resolve(issuers, schemes);
  if (!key) return 0;
  // Only pointers are handed out, and GnuTLS does not free them for this kind of callback. They
  // stay valid because the session holds the configuration, which holds the resolver and its key.
  auto &tls = key->tls();
  *pcert = const_cast<gnutls_pcert_st *>(tls.pcerts.data());
  *pcert_length = static_cast<unsigned>(tls.pcerts.size());
  *privkey = tls.key;
  return 0;
}
}  // namespace
}  // namespace detail

TlsClientConfigBuilder::WantsCiphers TlsClientConfigBuilder::WantsVersions::make(std::vector<TlsVersion> v, bool quic) {
  WantsCiphers w;
  w.versions_ = std::move(v);
  w.verifier_ = std::move(verifier_);
  w.quic_ = quic;
  return w;
}

bool TlsClientConfigBuilder::WantsCiphers::is_only_tls13() const { return detail::only_tls13(versions_); }

TlsClientConfigBuilder::Ready TlsClientConfigBuilder::WantsCiphers::with_ciphers(const std::vector<CipherSuite> &ciphers) && {
  Ready r;
  // The versions must be used for the cipher selection before the next line moves them away.
  r.ciphers_ = detail::ciphers_for(ciphers, versions_, quic_);
  r.versions_ = std::move(versions_);
  r.verifier_ = std::move(verifier_);
  return r;
}

// Consumes the builder, even on failure: the identity is moved out before the cipher check. An
// empty version list, no usable cipher suite or a priority string that GnuTLS rejects gives an
// error instead of a configuration.
Result<std::shared_ptr<const TlsClientConfig>, InvalidTlsClientConfig> TlsClientConfigBuilder::Ready::build() && {
  detail::ensure_gnutls();
  if (versions_.empty()) return err(InvalidTlsClientConfig{"no TLS versions supported"});
  auto resolver = std::make_shared<const ClientCertificateResolver>(std::move(identity_));
  if (!detail::any_cipher_usable(ciphers_, versions_)) return err(InvalidTlsClientConfig{"no usable cipher suites configured"});
  auto impl = std::make_shared<detail::ClientConfigImpl>();
  std::string prio = detail::priority_string(versions_, ciphers_);
  const char *err_pos = nullptr;
  int r = gnutls_priority_init(&impl->priority, prio.c_str(), &err_pos);
  if (r < 0) return err(InvalidTlsClientConfig{gnutls_strerror(r)});
  gnutls_certificate_allocate_credentials(&impl->cred);
  gnutls_certificate_set_verify_function(impl->cred, detail::verify_server);
  gnutls_certificate_set_retrieve_function2(impl->cred, detail::retrieve_client_cert);
  auto cfg = std::shared_ptr<TlsClientConfig>(new TlsClientConfig());
  cfg->versions_ = std::move(versions_);
  cfg->ciphers_ = std::move(ciphers_);
  cfg->alpn_ = std::move(alpn_);
  cfg->verifier_ = std::move(verifier_);
  cfg->resolver_ = std::move(resolver);
  cfg->key_log_ = key_log_;
  cfg->sni_ = sni_;
  // A gnutls_datum_t is just a pointer and a length, so the entries are made from the protocols in
  // their final place in cfg. Changing alpn_ later could leave them dangling.
  for (auto &p : cfg->alpn_) impl->alpn.push_back(detail::datum(p));
  cfg->impl_ = std::move(impl);
  return std::shared_ptr<const TlsClientConfig>(std::move(cfg));
}

bool TlsClientConfig::is_fips() const { return gnutls_fips140_mode_enabled() != 0; }

namespace detail {
std::string join_ciphers(const std::vector<CipherSuite> &c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.size(); ++i) out += (i ? ", " : "") + c[i].fmt(CipherSuiteFmt::IANA);
  return out + "]";
}
std::string join_versions(const std::vector<TlsVersion> &v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::string(to_text(v[i]));
  return out + "]";
}
// Protocol ids are raw bytes that need not be valid text, hence the lossy conversion. The ids h2
// and http/1.1 give "[h2, http/1.1]", and an empty list gives "[]".
std::string join_alpn(const std::vector<std::vector<std::uint8_t>> &a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + utf8_lossy(a[i]);
  return out + "]";
}
}  // namespace detail

std::string TlsClientConfig::display_ciphers() const { return detail::join_ciphers(ciphers_); }
std::string TlsClientConfig::display_supported_versions() const { return detail::join_versions(versions_); }
std::string TlsClientConfig::display_supported_alpn() const { return detail::join_alpn(alpn_); }
std::string TlsClientConfig::display_identity() const {
  auto chain = resolver_->certificate_chain();
  return chain ? chain->display_joined() : "N/A";
}

void TlsClientConfig::log() const {
  using detail::LogLevel;
  ZUL_LOG_INFO(detail::log_target(), "Supported ciphers: {}", display_ciphers());
  ZUL_LOG_INFO(detail::log_target(), "Supported versions: {}", display_supported_versions());
  ZUL_LOG_INFO(detail::log_target(), "Supported ALPN: {}", display_supported_alpn());
  ZUL_LOG_INFO(detail::log_target(), "FIPS configuration: {}", (is_fips() ? "true" : "false"));
  ZUL_LOG_INFO(detail::log_target(), "Local identity: {}", display_identity());
  if (key_log_) ZUL_LOG_WARN(detail::log_target(), "LogKeyFile enabled");
}

// ---- handshake --------------------------------------------------------------------

ConnectTlsError ConnectTlsError::with_io(IoError e) {
  // A TLS error can arrive wrapped in an I/O error; unwrapping it makes display() report a
  // protocol failure.
  if (e.tls) return ConnectTlsError{Kind::Tls, {}, *e.tls};
  return ConnectTlsError{Kind::IO, std::move(e), {}};
}

std::string ConnectTlsError::display() const {
  return kind == Kind::IO ? "TLS handshake failed (I/O): " + io.text : "TLS handshake failed (protocol): " + tls.text;
}

std::string ConnectTlsError::debug() const {
  return kind == Kind::IO ? "IO(" + detail::quoted(io.text) + ")" : "Tls(" + detail::quoted(tls.text) + ")";
}

namespace {
std::string whole_ms(rt::Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
}  // namespace

rt::Task<Result<TlsStream, ConnectTlsError>> connect_tls_stream(std::unique_ptr<ByteStream> stream,
                                                                std::shared_ptr<const TlsClientConfig> config,
                                                                ServerName server_name, rt::Duration timeout) {
  using detail::LogLevel;
  ZUL_LOG_INFO(detail::log_target(), "Starting TLS handshake (server_name: '{}')", server_name.to_string());
  ZUL_LOG_DEBUG(detail::log_target(), "TLS handshake timeout: {} ms", whole_ms(timeout));
  // Every failure exit below goes through this helper, so each is logged once before it is
  // returned.
  auto fail = [](ConnectTlsError e) -> Result<TlsStream, ConnectTlsError> {
    ZUL_LOG_INFO(detail::log_target(), "TLS handshake completed with failure: {}", e.display());
    return err(std::move(e));
  };
  auto session = std::make_unique<detail::Session>();
  session->client = true;
  gnutls_init(&session->s, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  gnutls_priority_set(session->s, config->tls().priority);
  gnutls_credentials_set(session->s, GNUTLS_CRD_CERTIFICATE, config->tls().cred);
  // The server name extension carries DNS names, not IP addresses, so nothing is sent for an
  // address.
  if (config->sni() && server_name.is_domain()) {
    const std::string sni = server_name.domain()->tls_server_name();
    gnutls_server_name_set(session->s, GNUTLS_NAME_DNS, sni.data(), sni.size());
  }
  if (!config->tls().alpn.empty())
    gnutls_alpn_set_protocols(session->s, config->tls().alpn.data(), static_cast<unsigned>(config->tls().alpn.size()), 0);
  // Both fields must be set before the first poll, because verify_server and retrieve_client_cert
  // read them. Sharing ownership also keeps the credentials alive for as long as the session.
  session->client_config = config;
  session->server_name = server_name;
  session->key_log = config->key_log();
  session->attach(std::move(stream));
  // The poll function captures this plain pointer, so the session stays owned here until the
  // handshake has ended.
  detail::Session *sp = session.get();

  // Stays empty only when the time limit passes first, which tells a timeout from a handshake that
  // failed.
  std::optional<Result<Ok, detail::HandshakeFailure>> outcome;
  auto hs = rt::poll_fn([sp](rt::Context &cx) { return sp->poll_handshake(cx); });
  // A limit too large to add to the current time means no deadline.
  if (timeout > std::chrono::hours(24 * 365 * 100)) {
    auto r = co_await std::move(hs);
    outcome.emplace(std::move(r));
  } else {
    auto limited = rt::timeout(timeout, std::move(hs));
    auto r = co_await std::move(limited);
    if (r) outcome.emplace(std::move(*r));
  }
  if (!outcome) co_return fail(ConnectTlsError::with_io(IoError::timed_out("TLS handshake timed-out")));
  if (outcome->is_err()) {
    auto &f = outcome->error();
    co_return fail(f.is_tls ? ConnectTlsError{ConnectTlsError::Kind::Tls, {}, f.tls} : ConnectTlsError::with_io(f.io));
  }
  // A finished handshake is still turned into a failure if the negotiated result does not pass the
  // check against the configured ciphers.
  if (auto bad = session->check_negotiated(config->ciphers()))
    co_return fail(ConnectTlsError{ConnectTlsError::Kind::Tls, {}, *bad});
  if (!session->signature_logged)
    config->verifier()->log_signature_check(gnutls_protocol_get_version(session->s) == GNUTLS_TLS1_3,
                                            detail::scheme_name(gnutls_sign_algorithm_get(session->s)));
  TlsStream tls(std::move(session));
  // The summary is gathered only if it would be logged.
  if (detail::log_on(LogLevel::Info))
    if (auto info = tls.handshake_info())
      ZUL_LOG_INFO(detail::log_target(), "TLS handshake completed successfully ({})", info->display());
  co_return std::move(tls);
}

}  // namespace wuk::tls

#include "wuk/tls/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <ctime>

#include "tls/certified_key.h"
#include "tls/log.h"
#include "tls/platform/trust.h"
#include "wuk/tls/session.h"
#include "tls/text.h"
#include "tls/versions.h"
#include "tls/x509.h"
#include "wuk/net/handshake.h"

namespace wuk::tls {

namespace detail {
std::string join_ciphers(const std::vector<CipherSuite> &c);
std::string join_versions(const std::vector<TlsVersion> &v);
std::string join_alpn(const std::vector<std::vector<std::uint8_t>> &a);

struct ClientVerifierInner {
  std::vector<Certificate> roots;
  std::vector<CertificateRevocationList> crls;
  // Read once per configuration for the revocation coverage check: the
  // roots' subjects and the lists' issuers (raw names).
  std::vector<std::vector<std::uint8_t>> root_subjects;
  std::vector<std::vector<std::uint8_t>> crl_issuers;
  gnutls_x509_trust_list_t list = nullptr;
  std::vector<gnutls_x509_crl_t> crl_handles;  // owned by the list once added
  ~ClientVerifierInner() {
    if (list) gnutls_x509_trust_list_deinit(list, 1);
  }
};

struct ServerConfigImpl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<gnutls_datum_t> alpn;
  ~ServerConfigImpl() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (priority) gnutls_priority_deinit(priority);
  }
};

namespace {
std::vector<std::uint8_t> raw_dn(std::span<const std::uint8_t> der, bool issuer);
std::vector<std::uint8_t> crl_issuer(const CertificateRevocationList &l);

Result<std::shared_ptr<const ClientVerifierInner>, ClientVerifierBuildError> make_inner(
    const std::vector<Certificate> &roots, const std::vector<CertificateRevocationList> &crls) {
  ensure_gnutls();
  if (roots.empty()) return err(ClientVerifierBuildError{"no root certificate"});
  auto inner = std::make_shared<ClientVerifierInner>();
  inner->roots = roots;
  inner->crls = crls;
  gnutls_x509_trust_list_init(&inner->list, 0);
  for (auto &r : roots) {
    gnutls_x509_crt_t c;
    gnutls_x509_crt_init(&c);
    gnutls_datum_t d = datum(r.der());
    if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) < 0 ||
        gnutls_x509_trust_list_add_cas(inner->list, &c, 1, 0) != 1) {
      gnutls_x509_crt_deinit(c);
      return err(ClientVerifierBuildError{"root certificate refused: " + r.display()});
    }
  }
  for (auto &l : crls) {
    // GnuTLS's certificate check stops with an error at an entry whose serial
    // is longer than 128 bytes (20 at most by the rules): with such a list
    // every client would be refused with a text about a memory buffer.
    constexpr std::size_t kMaxSerialBytes = 128;
    const auto &entries = l.data().revoked;
    if (std::any_of(entries.begin(), entries.end(), [](const RevokedCertificateEntry &e) {
          return (e.serial.size() + 1) / 3 > kMaxSerialBytes;  // "xx:" per byte
        }))
      return err(ClientVerifierBuildError{"revocation list refused: a serial number is longer than " +
                                          std::to_string(kMaxSerialBytes) + " bytes: " + l.display()});
    gnutls_x509_crl_t c;
    gnutls_x509_crl_init(&c);
    gnutls_datum_t d = datum(l.der());
    if (gnutls_x509_crl_import(c, &d, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crl_deinit(c);
      return err(ClientVerifierBuildError{"revocation list refused: " + l.display()});
    }
    int added = gnutls_x509_trust_list_add_crls(inner->list, &c, 1, 0, 0);
    if (added != 1) {
      gnutls_x509_crl_deinit(c);
      return err(ClientVerifierBuildError{"revocation list refused: " + l.display()});
    }
  }
  for (auto &r : roots) inner->root_subjects.push_back(raw_dn(r.der(), false));
  for (auto &l : crls) inner->crl_issuers.push_back(crl_issuer(l));
  return std::shared_ptr<const ClientVerifierInner>(std::move(inner));
}

std::vector<std::uint8_t> raw_dn(gnutls_x509_crt_t crt, bool issuer) {
  gnutls_datum_t dn{};
  int r = issuer ? gnutls_x509_crt_get_raw_issuer_dn(crt, &dn) : gnutls_x509_crt_get_raw_dn(crt, &dn);
  if (r < 0) return {};
  std::vector<std::uint8_t> out(dn.data, dn.data + dn.size);
  gnutls_free(dn.data);
  return out;
}

std::vector<std::uint8_t> raw_dn(std::span<const std::uint8_t> der, bool issuer) {
  Crt crt;
  gnutls_datum_t d = datum(der);
  if (gnutls_x509_crt_import(crt.h, &d, GNUTLS_X509_FMT_DER) < 0) return {};
  return raw_dn(crt.h, issuer);
}

std::vector<std::uint8_t> crl_issuer(const CertificateRevocationList &l) {
  gnutls_x509_crl_t c;
  gnutls_x509_crl_init(&c);
  gnutls_datum_t d = datum(l.der());
  std::vector<std::uint8_t> out;
  if (gnutls_x509_crl_import(c, &d, GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_datum_t dn{};
    if (gnutls_x509_crl_get_raw_issuer_dn(c, &dn) >= 0) {
      out.assign(dn.data, dn.data + dn.size);
      gnutls_free(dn.data);
    }
  }
  gnutls_x509_crl_deinit(c);
  return out;
}

// Whether a list from the certificate's issuer names its serial, read from
// our own reading of the lists (every entry, whatever its serial's length).
// GnuTLS's own check stops with an error at an entry whose serial is longer
// than its buffer, and an error there must not read as "not revoked".
bool revoked_by(gnutls_x509_crt_t crt, const ClientVerifierInner &inner) {
  if (inner.crls.empty()) return false;
  const auto issuer = raw_dn(crt, true);
  std::vector<std::uint8_t> serial(64);
  std::size_t len = serial.size();
  int r = gnutls_x509_crt_get_serial(crt, serial.data(), &len);
  if (r == GNUTLS_E_SHORT_MEMORY_BUFFER) {
    serial.resize(len);
    r = gnutls_x509_crt_get_serial(crt, serial.data(), &len);
  }
  if (r < 0) return true;  // a serial that does not read cannot be cleared
  const std::string text = hex_colon({serial.data(), len});
  for (std::size_t i = 0; i < inner.crls.size(); ++i) {
    if (inner.crl_issuers[i] != issuer) continue;
    const auto &entries = inner.crls[i].data().revoked;
    if (std::any_of(entries.begin(), entries.end(), [&](const RevokedCertificateEntry &e) { return e.serial == text; }))
      return true;
  }
  return false;
}
}  // namespace
}  // namespace detail

// ---- client certificate verifier ----------------------------------------------

ClientCertificateVerifier::Ready ClientCertificateVerifier::with_root_certificate(Certificate root) {
  return with_root_certificates({std::move(root)});
}

ClientCertificateVerifier::Ready ClientCertificateVerifier::with_root_certificates(std::vector<Certificate> roots) {
  Ready r;
  r.roots_ = std::move(roots);
  return r;
}

Result<std::shared_ptr<ClientCertificateVerifier>, ClientVerifierBuildError> ClientCertificateVerifier::Ready::build() && {
  auto inner = detail::make_inner(roots_, crls_);
  if (inner.is_err()) return err(std::move(inner.error()));
  auto v = std::shared_ptr<ClientCertificateVerifier>(new ClientCertificateVerifier());
  v->inner_.store(std::move(inner.value()));
  for (auto &r : roots_) v->root_hint_subjects_.push_back(detail::raw_dn(r.der(), false));
  v->trusted_.insert(trusted_.begin(), trusted_.end());
  v->span_ = std::move(span_);
  return v;
}

Result<Ok, ClientVerifierBuildError> ClientCertificateVerifier::reload_crls(const std::vector<CertificateRevocationList> &crls) {
  auto current = inner_.load();
  auto next = detail::make_inner(current->roots, crls);
  if (next.is_err()) return err(std::move(next.error()));
  inner_.store(std::move(next.value()));
  return Ok{};
}

const std::vector<Certificate> &ClientCertificateVerifier::roots() const { return inner_.load()->roots; }

void ClientCertificateVerifier::log_signature_check(bool tls13, const std::string &scheme) const {
  transport::SpanGuard guard(span_.get());
  ZUL_LOG_DEBUG(detail::log_target(), "Verify {} certificate signature (scheme: '{}')", (tls13 ? "TLS13" : "TLS12"), scheme);
}

Result<Ok, TlsError> ClientCertificateVerifier::verify_client_cert(
    std::span<const std::uint8_t> end_entity, const std::vector<std::span<const std::uint8_t>> &intermediates) const {
  using detail::LogLevel;
  transport::SpanGuard guard(span_.get());
  auto reject = [](TlsError e) -> Result<Ok, TlsError> {
    ZUL_LOG_WARN(detail::log_target(), "Client certificate validation failed: {}", e.text);
    return err(std::move(e));
  };
  auto bad = [&](const InvalidCertificateError &e) {
    // A client certificate that does not parse is refused as "other", the
    // parser's text carried in the error.
    return reject(TlsError{"invalid peer certificate: " + e.display(), {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                           GNUTLS_E_CERTIFICATE_ERROR, CertificateError{CertificateErrorKind::Other, e.display()}});
  };
  // Each certificate is parsed once, for its value and for the checks.
  std::vector<std::unique_ptr<detail::Crt>> parsed;
  auto import = [&](std::span<const std::uint8_t> der) {
    parsed.push_back(std::make_unique<detail::Crt>());
    return detail::ImportedCertificate::import(std::vector<std::uint8_t>(der.begin(), der.end()), *parsed.back());
  };
  auto ee = import(end_entity);
  if (ee.is_err()) return bad(ee.error());
  if (detail::log_on(LogLevel::Info))
    ZUL_LOG_INFO(detail::log_target(), "Client certificate validation for: {}", ee.value().display());
  std::vector<Certificate> inter;
  for (auto der : intermediates) {
    auto c = import(der);
    if (c.is_err()) return bad(c.error());
    inter.push_back(std::move(c.value()));
  }
  for (std::size_t i = 0; i < inter.size() && detail::log_on(LogLevel::Info); ++i)
    ZUL_LOG_INFO(detail::log_target(), "Intermediate certificate ({}/{}): {}", std::to_string(i + 1), std::to_string(inter.size()), inter[i].display());
  auto inner = inner_.load();  // one snapshot for the whole decision
  std::vector<gnutls_x509_crt_t> crts;
  for (auto &c : parsed) crts.push_back(c->h);
  std::vector<std::span<const std::uint8_t>> chain{end_entity};
  chain.insert(chain.end(), intermediates.begin(), intermediates.end());
  gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_CLIENT)), 0};
  unsigned status = 0;
  int r = gnutls_x509_trust_list_verify_crt2(inner->list, crts.data(), static_cast<unsigned>(crts.size()), &purpose, 1,
                                             0, &status, nullptr);
  const std::time_t now = std::time(nullptr);
  // A revocation list past its next update is still used.
  status &= ~static_cast<unsigned>(GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED);
  if (status == GNUTLS_CERT_INVALID) status = 0;
  std::optional<TlsError> failure;
  if (r < 0)
    failure = TlsError{gnutls_strerror(r), {}, TlsAlert{TlsAlert::BAD_CERTIFICATE}, r,
                       CertificateError{CertificateErrorKind::Other, {}}};
  else if (status)
    failure = platform::verification_error(status, chain, now);
  // With revocation lists, every certificate of the chain below the root
  // must be covered by a list from its issuer.
  if (!failure && !inner->crls.empty()) {
    const auto &covered = inner->crl_issuers;
    const auto &root_subjects = inner->root_subjects;
    for (auto crt : crts) {
      auto subject = detail::raw_dn(crt, false);
      if (std::find(root_subjects.begin(), root_subjects.end(), subject) != root_subjects.end()) continue;
      auto issuer = detail::raw_dn(crt, true);
      if (std::find(covered.begin(), covered.end(), issuer) == covered.end()) {
        failure = TlsError{"certificate revocation status is unknown", {}, TlsAlert{TlsAlert::BAD_CERTIFICATE},
                           GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR,
                           CertificateError{CertificateErrorKind::UnknownRevocationStatus, {}}};
        break;
      }
    }
  }
  if (failure) {
    // A pinned certificate stands in for the path to a root, but never for
    // its revocation.
    bool revoked = (status & GNUTLS_CERT_REVOKED) || detail::revoked_by(crts.front(), *inner);
    if (!revoked && trusted_.count(Digest::compute(end_entity))) {
      ZUL_LOG_INFO(detail::log_target(), "PKI validation failed: {}, but certificate is trusted", failure->text);
    } else {
      return reject(std::move(*failure));
    }
  }
  ZUL_LOG_INFO(detail::log_target(), "Client certificate is valid");
  return Ok{};
}

std::string ClientCertificateVerifier::debug() const {
  std::string hints = "[" + std::to_string(root_hint_subjects_.size()) + " subjects]";
  std::string trusted = "{";
  bool first = true;
  for (auto &d : trusted_) trusted += (first ? "" : ", ") + d.fmt(DigestFormat::ColonHex), first = false;
  trusted += "}";
  auto inner = inner_.load();
  return detail::debug_struct("ClientCertificateVerifier",
                              {{"inner", "ClientCertificateVerifierInner { roots: " + std::to_string(inner->roots.size()) +
                                             ", crls: " + std::to_string(inner->crls.size()) + " }"},
                               {"root_hint_subjects", hints},
                               {"trusted_certificates", trusted},
                               {"span", span_->enabled() ? span_->context() : "Span::none()"}},
                              false);
}

// ---- server certificate resolver ----------------------------------------------

ServerCertificateResolver::ServerCertificateResolver(Identity identity) {
  certified_key_.store(CertifiedKey::create(std::move(identity)));
}

CertificateChain ServerCertificateResolver::certificate_chain() const {
  return certified_key_.load()->certificate_chain();
}

void ServerCertificateResolver::reload(Identity identity) {
  if (detail::log_on(detail::LogLevel::Info))
    ZUL_LOG_INFO(detail::log_target(), "Identity reloaded: {}", identity.chain().display_joined());
  certified_key_.store(CertifiedKey::create(std::move(identity)));
}

std::shared_ptr<const CertifiedKey> ServerCertificateResolver::resolve(const std::optional<std::string> &sni) const {
  ZUL_LOG_DEBUG(detail::log_target(), "Client requested certificate (SNI: '{}')", sni.value_or("N/A"));
  return certified_key_.load();
}

std::string ServerCertificateResolver::debug() const {
  return detail::debug_struct("ServerCertificateResolver", {{"certified_key", certified_key_.load()->debug()}}, false);
}

// ---- server configuration ---------------------------------------------------------

namespace detail {
namespace {
int retrieve_server_cert(gnutls_session_t s, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                         gnutls_pcert_st **pcert, unsigned int *pcert_length, gnutls_privkey_t *privkey) {
  auto *ss = static_cast<Session *>(gnutls_session_get_ptr(s));
  if (!ss || !ss->server_config) return -1;
  std::optional<std::string> sni;
  char name[256];
  std::size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(s, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) sni = std::string(name, len);
  ss->served_key = ss->server_config->resolver()->resolve(sni);
  auto &tls = ss->served_key->tls();
  *pcert = const_cast<gnutls_pcert_st *>(tls.pcerts.data());
  *pcert_length = static_cast<unsigned>(tls.pcerts.size());
  *privkey = tls.key;
  return 0;
}

int verify_client(gnutls_session_t s) {
  auto *ss = static_cast<Session *>(gnutls_session_get_ptr(s));
  if (!ss || !ss->server_config || !ss->server_config->verifier()) return GNUTLS_E_CERTIFICATE_ERROR;
  auto ders = peer_ders(s);
  if (ders.empty()) {
    ss->verify_error = TlsError{"peer sent no certificates", {}, TlsAlert{TlsAlert::CERTIFICATE_REQUIRED},
                                GNUTLS_E_NO_CERTIFICATE_FOUND};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto &verifier = ss->server_config->verifier();
  if (int sign = gnutls_sign_algorithm_get_client(s); sign != GNUTLS_SIGN_UNKNOWN)
    verifier->log_signature_check(gnutls_protocol_get_version(s) == GNUTLS_TLS1_3, scheme_name(sign));
  std::vector<std::span<const std::uint8_t>> inter(ders.begin() + 1, ders.end());
  auto r = verifier->verify_client_cert(ders[0], inter);
  if (r.is_err()) {
    ss->verify_error = r.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}
}  // namespace
}  // namespace detail

TlsServerConfigBuilder::WantsCiphers TlsServerConfigBuilder::WantsVersions::make(std::vector<TlsVersion> v, bool quic) {
  WantsCiphers w;
  w.versions_ = std::move(v);
  w.identity_ = std::move(identity_);
  w.quic_ = quic;
  return w;
}

bool TlsServerConfigBuilder::WantsCiphers::is_only_tls13() const { return detail::only_tls13(versions_); }

TlsServerConfigBuilder::Ready TlsServerConfigBuilder::WantsCiphers::with_ciphers(const std::vector<CipherSuite> &ciphers) && {
  Ready r;
  r.ciphers_ = detail::ciphers_for(ciphers, versions_, quic_);
  r.versions_ = std::move(versions_);
  r.identity_ = std::move(identity_);
  return r;
}

Result<std::shared_ptr<const TlsServerConfig>, InvalidTlsServerConfig> TlsServerConfigBuilder::Ready::build() && {
  detail::ensure_gnutls();
  auto resolver = std::make_shared<ServerCertificateResolver>(std::move(*identity_));
  if (versions_.empty()) return err(InvalidTlsServerConfig{"no TLS versions supported"});
  if (!detail::any_cipher_usable(ciphers_, versions_)) return err(InvalidTlsServerConfig{"no usable cipher suites configured"});
  auto impl = std::make_shared<detail::ServerConfigImpl>();
  std::string prio = detail::priority_string(versions_, ciphers_);
  int r = gnutls_priority_init(&impl->priority, prio.c_str(), nullptr);
  if (r < 0) return err(InvalidTlsServerConfig{gnutls_strerror(r)});
  gnutls_certificate_allocate_credentials(&impl->cred);
  gnutls_certificate_set_retrieve_function2(impl->cred, detail::retrieve_server_cert);
  if (verifier_) {
    gnutls_certificate_set_verify_function(impl->cred, detail::verify_client);
    // The roots' names go to clients as the acceptable issuers.
    for (auto &root : verifier_->roots()) {
      gnutls_x509_crt_t c;
      gnutls_x509_crt_init(&c);
      gnutls_datum_t d = detail::datum(root.der());
      if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) >= 0) gnutls_certificate_set_x509_trust(impl->cred, &c, 1);
      gnutls_x509_crt_deinit(c);
    }
  }
  auto cfg = std::shared_ptr<TlsServerConfig>(new TlsServerConfig());
  cfg->versions_ = std::move(versions_);
  cfg->ciphers_ = std::move(ciphers_);
  cfg->alpn_ = std::move(alpn_);
  cfg->resolver_ = std::move(resolver);
  cfg->verifier_ = std::move(verifier_);
  cfg->key_log_ = key_log_;
  for (auto &p : cfg->alpn_) impl->alpn.push_back(detail::datum(p));
  cfg->impl_ = std::move(impl);
  return std::shared_ptr<const TlsServerConfig>(std::move(cfg));
}

bool TlsServerConfig::is_fips() const { return gnutls_fips140_mode_enabled() != 0; }

Result<Ok, ClientVerifierBuildError> TlsServerConfig::reload_client_auth_crls(
    const std::vector<CertificateRevocationList> &crls) const {
  if (!verifier_) return Ok{};
  return verifier_->reload_crls(crls);
}

std::string TlsServerConfig::display_ciphers() const { return detail::join_ciphers(ciphers_); }
std::string TlsServerConfig::display_supported_versions() const { return detail::join_versions(versions_); }
std::string TlsServerConfig::display_supported_alpn() const { return detail::join_alpn(alpn_); }
std::string TlsServerConfig::display_identity() const { return identity_certificate_chain().display_joined(); }

void TlsServerConfig::log() const {
  using detail::LogLevel;
  ZUL_LOG_INFO(detail::log_target(), "Supported ciphers: {}", display_ciphers());
  ZUL_LOG_INFO(detail::log_target(), "Supported versions: {}", display_supported_versions());
  ZUL_LOG_INFO(detail::log_target(), "Supported ALPN: {}", display_supported_alpn());
  ZUL_LOG_INFO(detail::log_target(), "FIPS configuration: {}", (is_fips() ? "true" : "false"));
  ZUL_LOG_INFO(detail::log_target(), "Local identity: {}", display_identity());
  ZUL_LOG_INFO(detail::log_target(), "Client authentication required: {}", (client_authentication() ? "true" : "false"));
  if (key_log_) ZUL_LOG_WARN(detail::log_target(), "LogKeyFile enabled");
}

// ---- acceptor -------------------------------------------------------------------

TlsHandshakeId TlsHandshakeId::next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return TlsHandshakeId{counter.fetch_add(1, std::memory_order_relaxed)};
}

namespace {
rt::Task<Result<TlsStream, IoError>> server_handshake(std::shared_ptr<const TlsServerConfig> config,
                                                      std::unique_ptr<ByteStream> stream,
                                                      std::shared_ptr<net::HandshakeActivity> activity) {
  auto session = std::make_unique<detail::Session>();
  session->client = false;
  int r = gnutls_init(&session->s, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
  if (r < 0) co_return err(IoError::other(gnutls_strerror(r)));
  gnutls_priority_set(session->s, config->tls().priority);
  gnutls_credentials_set(session->s, GNUTLS_CRD_CERTIFICATE, config->tls().cred);
  if (config->client_authentication()) gnutls_certificate_server_set_request(session->s, GNUTLS_CERT_REQUIRE);
  if (!config->tls().alpn.empty())
    gnutls_alpn_set_protocols(session->s, config->tls().alpn.data(), static_cast<unsigned>(config->tls().alpn.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
  session->server_config = config;
  session->key_log = config->key_log();
  session->attach(std::move(stream));
  detail::Session *sp = session.get();
  auto hs = rt::poll_fn([sp, activity = std::move(activity)](rt::Context &cx) {
    auto p = sp->poll_handshake(cx);
    if (activity && sp->peer_sent) activity->heard();
    return p;
  });
  auto done = co_await std::move(hs);
  if (done.is_err()) {
    auto &f = done.error();
    co_return err(f.is_tls ? IoError::from_tls(f.tls) : f.io);
  }
  if (auto bad = session->check_negotiated(config->ciphers())) co_return err(IoError::from_tls(*bad));
  TlsStream tls(std::move(session));
  auto info = TlsHandshakeInfo::with_server_stream(tls);
  if (!info) throw Panic("handshake complete");
  if (detail::log_on(detail::LogLevel::Info))
    ZUL_LOG_INFO(detail::log_target(), "TLS handshake completed successfully ({})", info->display());
  co_return std::move(tls);
}
}  // namespace

std::pair<std::shared_ptr<transport::Span>, rt::Task<Result<TlsStream, IoError>>> TlsAcceptor::start_handshake(
    std::unique_ptr<ByteStream> stream, std::shared_ptr<net::HandshakeActivity> activity) const {
  // The ClientHello may wait in the socket before this handshake first runs.
  if (activity)
    if (const auto *tcp = dynamic_cast<const net::TcpStream *>(stream->tcp_network_stream()))
      activity->watch_input(tcp->native_handle());
  auto span = transport::Span::create("TLS Handshake", {"id"});
  if (zul::log::enabled(zul::log::Level::Info, wuk::transport::log_target())) span->record("id", std::to_string(TlsHandshakeId::next_id().value));
  return {std::move(span), server_handshake(config_, std::move(stream), std::move(activity))};
}

std::pair<log::Span, rt::Task<Result<TlsStream, IoError>>> TlsAcceptor::start_handshake(
    std::shared_ptr<TlsAcceptor> acceptor, Input stream) {
  return start_handshake(std::move(acceptor), std::move(stream), nullptr);
}

std::pair<log::Span, rt::Task<Result<TlsStream, IoError>>> TlsAcceptor::start_handshake(
    std::shared_ptr<TlsAcceptor> acceptor, Input stream, std::shared_ptr<net::HandshakeActivity> activity) {
  auto [span, fut] = acceptor->start_handshake(std::move(stream), std::move(activity));
  // The configuration stays alive through the handshake task itself.
  return {span->inner(), std::move(fut)};
}

// ---- listener ---------------------------------------------------------------------

namespace detail {
namespace {
// The accepted byte streams as the handshake listener's inner listener.
struct AcceptedStreams {
  std::unique_ptr<StreamListener> inner;
  rt::Poll<std::unique_ptr<ByteStream>> poll_accept(rt::Context &cx) { return inner->poll_accept(cx); }
};
}  // namespace

struct HandshakeSet {
  net::HandshakeListener<AcceptedStreams, TlsAcceptor> handshakes;
};
}  // namespace detail

TlsNetworkListener TlsNetworkListener::Builder::build() && {
  TlsNetworkListener l;
  l.handshakes_.reset(new detail::HandshakeSet{net::HandshakeListener<detail::AcceptedStreams, TlsAcceptor>(
      detail::AcceptedStreams{std::move(listener)}, std::make_shared<TlsAcceptor>(server_config),
      std::chrono::duration_cast<std::chrono::nanoseconds>(handshake_timeout), max_concurrent_handshakes,
      std::chrono::duration_cast<std::chrono::nanoseconds>(first_byte_timeout))});
  l.server_config_ = std::move(server_config);
  return l;
}

TlsNetworkListener::TlsNetworkListener(TlsNetworkListener &&) noexcept = default;
TlsNetworkListener::~TlsNetworkListener() = default;

rt::Poll<TlsStream> TlsNetworkListener::poll_accept(rt::Context &cx) { return handshakes_->handshakes.poll_accept(cx); }

rt::Task<TlsStream> TlsNetworkListener::accept() {
  auto f = rt::poll_fn([this](rt::Context &cx) { return poll_accept(cx); });
  co_return co_await std::move(f);
}

namespace {
class TcpStreamListener final : public StreamListener {
 public:
  explicit TcpStreamListener(rt::net::TcpListener l) : l_(std::move(l)) {}
  rt::Poll<std::unique_ptr<ByteStream>> poll_accept(rt::Context &cx) override {
    // After a failed accept (out of descriptors, ...) wait a little rather
    // than spin on the same failure.
    if (backoff_) {
      if (!backoff_->poll(cx).ready()) return rt::pending;
      backoff_.reset();
    }
    auto p = l_.poll_accept(cx);
    if (!p.ready()) return rt::pending;
    auto r = p.take();
    // The network layer's stream, so that layers above answer for the
    // socket (addresses, no-delay, metrics).
    if (r.is_ok()) {
      // Every transport socket has no-delay on, accepted ones included (the
      // streams above refuse a socket without it).
      rt::net::TcpStream tcp(std::move(r.value()));
      int one = 1;
      ::setsockopt(tcp.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return byte_stream(net::TcpStream(std::move(tcp)));
    }
    ZUL_LOG_DEBUG(detail::log_target(), "Accept failed: {}", r.error().message());
    backoff_.emplace(rt::Clock::now() + std::chrono::milliseconds(50));
    (void)backoff_->poll(cx);
    return rt::pending;
  }

 private:
  rt::net::TcpListener l_;
  std::optional<rt::Sleep> backoff_;
};
}  // namespace

std::unique_ptr<StreamListener> tcp_stream_listener(rt::net::TcpListener listener) {
  return std::make_unique<TcpStreamListener>(std::move(listener));
}

}  // namespace wuk::tls

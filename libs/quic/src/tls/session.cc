// The TLS session on GnuTLS's QUIC hooks. GnuTLS runs its handshake state
// machine inside gnutls_handshake(); its hooks (handshake bytes to send,
// traffic secrets, alerts) are queued here in the order they come and
// handed to the connection when it polls.
#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <quzlc/gnutls/private_key.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "quic/tls.h"
#include "immortal.h"

namespace quic::tls {

// Drives a QUIC TLS handshake with GnuTLS and holds the configurations it runs on. Builders fill a
// config and build() turns its suites into a priority object; sessions then share that config and
// take their own reference to the credentials. GnuTLS calls static hooks, which find their Impl
// through the session pointer and append handshake bytes and key pairs to one event queue. poll()
// feeds received bytes in, drains that queue in order into the context's callbacks, and moves the
// receive and send phases forward. An alert recorded by a hook becomes the transport error
// returned to the caller.
const char *phase_name(HandshakePhase p) {
  switch (p) {
    case HandshakePhase::Initial: return "Initial";
    case HandshakePhase::Handshake: return "Handshake";
    case HandshakePhase::Application: return "Application";
  }
  return "";
}

// Writes the label, the client random and the secret, parted by single spaces, with bytes as
// lower-case hex: label "L", random 0a ff and secret 01 give "L 0aff 01". No newline is added.
std::string key_log_line(std::string_view label, Bytes client_random, Bytes secret) {
  static const char *d = "0123456789abcdef";
  std::string s(label);
  s += ' ';
  for (uint8_t b : client_random) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  s += ' ';
  for (uint8_t b : secret) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Names compare without regard to case, so "x25519" equals "X25519".
bool operator==(const NamedGroup &a, const NamedGroup &b) {
  return a.contains_kem == b.contains_kem && strcasecmp(a.name, b.name) == 0;
}

// ---------------------------------------------------------------------------
// Configurations

namespace {

// TLS 1.3 only, the groups QUIC peers use, no middlebox compatibility
// mode; the suites come between the two halves.
constexpr const char *PRIORITY_HEAD = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
// The head and each suite end in a colon and this tail does not, so the pieces join without
// separators, and anything added after the tail must bring its own leading colon.
constexpr const char *PRIORITY_TAIL =
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Never destroyed: a worker may still build a session while the process
// exits, after the static objects made since the runtime started are gone.
const std::vector<crypto::CipherSuite> &all_suites() {
  static const detail::Immortal<std::vector<crypto::CipherSuite>> all(std::initializer_list<crypto::CipherSuite>{
      crypto::CipherSuite::TLS_AES_128_GCM_SHA256, crypto::CipherSuite::TLS_AES_256_GCM_SHA384,
      crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256});
  return all.get();
}

// Null marks a suite this code cannot offer. usable_suites() filters on it, and Priorities appends
// the result unchecked, so a list must pass that filter first.
const char *priority_cipher(crypto::CipherSuite c) {
  switch (c) {
    case crypto::CipherSuite::TLS_AES_128_GCM_SHA256: return "+AES-128-GCM:";
    case crypto::CipherSuite::TLS_AES_256_GCM_SHA384: return "+AES-256-GCM:";
    case crypto::CipherSuite::TLS_CHACHA20_POLY1305_SHA256: return "+CHACHA20-POLY1305:";
    default: return nullptr;
  }
}

// The known suites of a list, in order, each once; an error when none is left.
Result<std::vector<crypto::CipherSuite>, Error> usable_suites(const std::vector<crypto::CipherSuite> &suites) {
  // The order is kept because it becomes the order of preference: AES-256, AES-128, AES-256 comes
  // out as AES-256, AES-128.
  std::vector<crypto::CipherSuite> out;
  for (crypto::CipherSuite c : suites)
    if (priority_cipher(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  if (out.empty()) return err(Error{"no usable cipher suites configured"});
  return out;
}

// DER starts with a SEQUENCE; anything else is read as PEM text.
bool looks_pem(Bytes b) { return b.empty() || b[0] != 0x30; }

bool contains(Bytes b, std::string_view what) {
  return std::string_view(reinterpret_cast<const char *>(b.data()), b.size()).find(what) != std::string_view::npos;
}

// Only borrows the bytes, so they must outlive the GnuTLS call. The const is cast away because
// gnutls_datum_t has no const form; use it for input only.
gnutls_datum_t datum(Bytes b) {
  return {const_cast<unsigned char *>(b.data()), static_cast<unsigned>(b.size())};
}

// Owns one GnuTLS credentials object. It is held through shared_ptr, so a session can go on using
// it after the configuration has moved to another one.
struct CertCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  certificate::Certificate chain;  // what was loaded as the own chain, if any
  CertCredentials() {
    if (gnutls_certificate_allocate_credentials(&cred) < 0) panic("TLS credentials could not be allocated");
  }
  ~CertCredentials() { gnutls_certificate_free_credentials(cred); }
  CertCredentials(const CertCredentials &) = delete;
  CertCredentials &operator=(const CertCredentials &) = delete;
};

// The parsed priority string for one configuration. It is made once by build() and applied to each
// session, so it must outlive the sessions that use it; they hold the config for that.
struct Priorities {
  gnutls_priority_t priority = nullptr;
  // A server follows its own order of suites.
  Priorities(const std::vector<crypto::CipherSuite> &suites, bool server) {
    std::string prio = PRIORITY_HEAD;
    for (crypto::CipherSuite c : suites) prio += priority_cipher(c);
    prio += PRIORITY_TAIL;
    if (server) prio += ":%SERVER_PRECEDENCE";
    if (gnutls_priority_init(&priority, prio.c_str(), nullptr) < 0) panic("TLS priorities refused");
  }
  ~Priorities() { gnutls_priority_deinit(priority); }
  Priorities(const Priorities &) = delete;
  Priorities &operator=(const Priorities &) = delete;
};

// Loads a DER chain and its key as the credentials' own certificate.
Result<Ok, Error> load_identity(CertCredentials &creds, const certificate::Certificate &chain,
                                const certificate::PrivateKey &key) {
  if (chain.chain.empty()) return err(Error{"Certificate chain needs to have at least one entry"});
  std::vector<gnutls_x509_crt_t> crts;
  // Frees the parsed certificates on success and failure alike. GnuTLS keeps its own copies of
  // what it was given, so nothing in the credentials points at them afterwards.
  auto release = [&] {
    for (auto c : crts) gnutls_x509_crt_deinit(c);
  };
  for (const auto &der : chain.chain) {
    gnutls_x509_crt_t c;
    gnutls_x509_crt_init(&c);
    gnutls_datum_t d = datum(der);
    if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) < 0) {
      // This certificate has not joined crts yet, so release() would miss it.
      gnutls_x509_crt_deinit(c);
      release();
      return err(Error{"invalid certificate"});
    }
    crts.push_back(c);
  }
  int rv;
  if (key.encoding == certificate::KeyEncoding::Pkcs8) {
    // Signatures through our crypto library (a GnuTLS external key) for the
    // key types it has, GnuTLS's own import for the rest.
    gnutls_privkey_t k;
    gnutls_privkey_init(&k);
    // rv carries the outcome through the steps below: a failed key import makes the certificate
    // loop stop at once, and one cleanup branch serves both kinds of failure.
    rv = quzlc::gnutls::import_pkcs8(k, key.der).error;
    std::vector<gnutls_pcert_st> pcerts;
    for (auto c : crts) {
      if (rv < 0) break;
      gnutls_pcert_st p{};
      rv = gnutls_pcert_import_x509(&p, c, 0);
      if (rv >= 0) pcerts.push_back(p);
    }
    if (rv < 0) {
      for (auto &p : pcerts) gnutls_pcert_deinit(&p);
      gnutls_privkey_deinit(k);
    } else {
      // The credentials own the certificates and the key once this
      // succeeds. When it fails (among others when the key is found not to
      // match the certificate, which GnuTLS checks by a signature after
      // taking them) it lets go of them again, and they are ours to free.
      rv = gnutls_certificate_set_key(creds.cred, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), k);
      if (rv < 0) {
        for (auto &p : pcerts) gnutls_pcert_deinit(&p);
        gnutls_privkey_deinit(k);
      }
    }
  } else {
    // PKCS#1 and SEC1 keys come this way. The credentials copy the key and the certificates, so
    // the local key is freed whatever the result.
    gnutls_x509_privkey_t k;
    gnutls_x509_privkey_init(&k);
    gnutls_datum_t kd = datum(key.der);
    rv = gnutls_x509_privkey_import(k, &kd, GNUTLS_X509_FMT_DER);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(creds.cred, crts.data(), static_cast<int>(crts.size()), k);
    gnutls_x509_privkey_deinit(k);
  }
  release();
  // Also the answer when the key parsed but does not belong to the certificate, or when a
  // certificate could not be converted for the PKCS#8 path.
  if (rv < 0) return err(Error{"invalid private key"});
  // Recorded only after GnuTLS accepted the pair, so a failed load leaves the previously reported
  // chain in place.
  creds.chain = chain;
  return ok;
}

}  // namespace

// Shared rather than owned outright: a handshake that picks this key takes its own reference to
// the credentials, so the key object may go away while the session lives on.
struct CertifiedKey::Impl {
  std::shared_ptr<CertCredentials> creds;
};

// Loads the pair at once, so a bad chain or a mismatched key is reported here and not in the
// middle of a handshake.
Result<std::shared_ptr<const CertifiedKey>, Error> CertifiedKey::create(const certificate::Certificate &chain,
                                                                         const certificate::PrivateKey &key) {
  auto impl = std::make_shared<Impl>();
  impl->creds = std::make_shared<CertCredentials>();
  auto r = load_identity(*impl->creds, chain, key);
  if (!r) return err(r.error());
  std::shared_ptr<CertifiedKey> k(new CertifiedKey());
  k->impl_ = std::move(impl);
  return std::shared_ptr<const CertifiedKey>(std::move(k));
}

// The reference points into the key's credentials and is valid only as long as they are.
const certificate::Certificate &CertifiedKey::chain() const { return impl_->creds->chain; }

Result<std::shared_ptr<AlwaysResolvesChain>, Error> AlwaysResolvesChain::create(const certificate::Certificate &chain,
                                                                               const certificate::PrivateKey &key) {
  auto k = CertifiedKey::create(chain, key);
  if (!k) return err(k.error());
  return std::make_shared<AlwaysResolvesChain>(std::move(k).value());
}

// Filled by ClientBuilder and handed to the Client by build(). Sessions hold it as const and use
// its suites, protocols and hooks in place, so it must not change after that.
struct ClientConfig {
  std::shared_ptr<CertCredentials> creds = std::make_shared<CertCredentials>();
  std::vector<crypto::CipherSuite> suites = all_suites();
  std::unique_ptr<Priorities> priorities;  // made by build()
  // Set once a trusted root is loaded; build() asks for this or a verifier.
  bool has_root = false;
  // When set, it replaces GnuTLS's own check of the server's chain and name.
  std::shared_ptr<CertificateVerifier> verifier;
  std::vector<std::string> alpn{"h3"};
  KeyLogSink key_log;
};

struct ServerConfig {
  // Replaced whole by a reload; a session keeps the one it started with.
  mutable std::mutex m;
  // Mutable because a reload works through the const config that running servers and sessions
  // share. Once the server is built, access it under the mutex, as current() does.
  mutable std::shared_ptr<CertCredentials> creds = std::make_shared<CertCredentials>();
  std::vector<crypto::CipherSuite> suites = all_suites();
  std::unique_ptr<Priorities> priorities;  // made by build()
  bool has_certificate = false;
  // When set, it picks each handshake's certificate instead of `creds`.
  std::shared_ptr<CertificateResolver> resolver;
  std::shared_ptr<CertificateVerifier> client_verifier;
  std::vector<std::string> alpn{"h3"};
  KeyLogSink key_log;

  // Copies the pointer under the lock. The caller's reference keeps those credentials alive even
  // if a reload swaps in others right after.
  std::shared_ptr<CertCredentials> current() const {
    std::lock_guard l(m);
    return creds;
  }
};

Result<Client, Error> Client::default_client() { return ClientBuilder().build(); }
Result<Server, Error> Server::default_server() { return ServerBuilder().build(); }

ClientBuilder::ClientBuilder() : cfg_(std::make_shared<ClientConfig>()) {}

Result<ClientBuilder, Error> ClientBuilder::with_certificate(Bytes certificate) && {
  // Empty input counts as PEM and holds no BEGIN line, so it gets the same error as a text without
  // certificates, before GnuTLS sees it.
  if (looks_pem(certificate) && !contains(certificate, "-----BEGIN CERTIFICATE-----"))
    return err(Error{"Certificate chain needs to have at least one entry"});
  gnutls_datum_t d = datum(certificate);
  gnutls_x509_crt_t *list = nullptr;
  unsigned n = 0;
  int rv = gnutls_x509_crt_list_import2(&list, &n, &d, looks_pem(certificate) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER,
                                        0);
  if (rv == GNUTLS_E_NO_CERTIFICATE_FOUND || (rv >= 0 && n == 0)) {
    return err(Error{"Certificate chain needs to have at least one entry"});
  }
  if (rv < 0) return err(Error{gnutls_strerror(rv)});
  // Only the first certificate of a chain becomes a trusted root.
  rv = gnutls_certificate_set_x509_trust(cfg_->creds->cred, list, 1);
  // All n parsed certificates are freed, not just the one that was used; the credentials hold
  // their own copy of the root.
  for (unsigned i = 0; i < n; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  if (rv < 0) return err(Error{gnutls_strerror(rv)});
  cfg_->has_root = true;
  return std::move(*this);
}

ClientBuilder ClientBuilder::with_verifier(std::shared_ptr<CertificateVerifier> v) && {
  cfg_->verifier = std::move(v);
  return std::move(*this);
}
// The client's own certificate, for servers that ask for one. It goes into the same credentials as
// the trusted root, so the two calls may come in either order.
Result<ClientBuilder, Error> ClientBuilder::with_identity(const certificate::Certificate &chain,
                                                        const certificate::PrivateKey &key) && {
  auto r = load_identity(*cfg_->creds, chain, key);
  if (!r) return err(r.error());
  return std::move(*this);
}
// On error the builder is not handed back; the previous suites are replaced only when at least one
// usable suite is left.
Result<ClientBuilder, Error> ClientBuilder::with_cipher_suites(const std::vector<crypto::CipherSuite> &suites) && {
  auto u = usable_suites(suites);
  if (!u) return err(u.error());
  cfg_->suites = std::move(u.value());
  return std::move(*this);
}
// Replaces the default "h3" rather than adding to it. With an empty list setup() leaves ALPN out
// altogether.
ClientBuilder ClientBuilder::with_application_protocols(std::vector<std::string> alpn) && {
  cfg_->alpn = std::move(alpn);
  return std::move(*this);
}
ClientBuilder ClientBuilder::with_key_logging(KeyLogSink sink) && {
  cfg_->key_log = std::move(sink);
  return std::move(*this);
}

Result<Client, Error> ClientBuilder::build() && {
  if (!cfg_->has_root && !cfg_->verifier) return err(Error{"missing trusted root certificate(s)"});
  // Made here and not in with_cipher_suites(), so the suites are final whatever the order of the
  // builder calls.
  cfg_->priorities = std::make_unique<Priorities>(cfg_->suites, false);
  Client c;
  // The config moves into the client and leaves the builder without one, so the builder cannot be
  // used again.
  c.cfg_ = std::move(cfg_);
  return c;
}

ServerBuilder::ServerBuilder() : cfg_(std::make_shared<ServerConfig>()) {}

Result<ServerBuilder, Error> ServerBuilder::with_certificate(Bytes chain, Bytes key) && {
  // PEM texts whose key is PKCS#8 take the path that signs through our
  // crypto library; anything else is read by GnuTLS as before.
  if (looks_pem(chain) && looks_pem(key)) {
    // Views of the caller's bytes, without a copy; they need no terminating zero.
    auto text = [](const Bytes &b) { return std::string_view(reinterpret_cast<const char *>(b.data()), b.size()); };
    auto pc = certificate::pem::into_certificate(text(chain));
    auto pk = certificate::pem::into_private_key(text(key));
    // A text that fails to parse here is not an error yet: it falls through to GnuTLS, whose
    // verdict is the one reported.
    if (pc && pk && !pc.value().chain.empty() && pk.value().encoding == certificate::KeyEncoding::Pkcs8)
      return std::move(*this).with_certificate(pc.value(), pk.value());
  }
  gnutls_datum_t c = datum(chain), k = datum(key);
  // A single format argument covers both inputs, and it is taken from the chain, so the key must
  // be in the same format.
  int rv = gnutls_certificate_set_x509_key_mem2(cfg_->creds->cred, &c, &k,
                                                looks_pem(chain) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, nullptr,
                                                0);
  // Several distinct failures share one message, so the text alone does not tell a mismatch from
  // undecodable input.
  if (rv == GNUTLS_E_BASE64_DECODING_ERROR || rv == GNUTLS_E_ASN1_DER_ERROR || rv == GNUTLS_E_CERTIFICATE_KEY_MISMATCH ||
      rv == GNUTLS_E_PK_INVALID_PRIVKEY) {
    return err(Error{"invalid private key"});
  }
  if (rv < 0) return err(Error{gnutls_strerror(rv)});
  cfg_->has_certificate = true;
  // A resolver would take precedence over this certificate, so the later builder call wins.
  cfg_->resolver.reset();
  return std::move(*this);
}

// Same effect as the byte-based overload, with the pair already split into DER. Nothing in the
// builder is marked as certified until the load has succeeded.
Result<ServerBuilder, Error> ServerBuilder::with_certificate(const certificate::Certificate &chain,
                                                            const certificate::PrivateKey &key) && {
  auto r = load_identity(*cfg_->creds, chain, key);
  if (!r) return err(r.error());
  cfg_->has_certificate = true;
  cfg_->resolver.reset();
  return std::move(*this);
}

// Satisfies build() without a fixed certificate. If one was loaded earlier it stays, but the
// resolver decides during each handshake.
ServerBuilder ServerBuilder::with_cert_resolver(std::shared_ptr<CertificateResolver> resolver) && {
  cfg_->resolver = std::move(resolver);
  return std::move(*this);
}

Result<ServerBuilder, Error> ServerBuilder::with_cipher_suites(const std::vector<crypto::CipherSuite> &suites) && {
  auto u = usable_suites(suites);
  if (!u) return err(u.error());
  cfg_->suites = std::move(u.value());
  return std::move(*this);
}

ServerBuilder ServerBuilder::with_application_protocols(std::vector<std::string> alpn) && {
  cfg_->alpn = std::move(alpn);
  return std::move(*this);
}
ServerBuilder ServerBuilder::with_key_logging(KeyLogSink sink) && {
  cfg_->key_log = std::move(sink);
  return std::move(*this);
}
// Setting a verifier also makes setup() demand a client certificate; with none set, clients are
// not asked for one.
Result<ServerBuilder, Error> ServerBuilder::with_client_verifier(std::shared_ptr<CertificateVerifier> v) && {
  cfg_->client_verifier = std::move(v);
  return std::move(*this);
}

Result<Ok, Error> Server::reload_certificate(const certificate::Certificate &chain,
                                             const certificate::PrivateKey &key) const {
  if (!cfg_) return err(Error{"the server has no configuration"});
  // Loaded into fresh credentials and outside the lock: a bad pair leaves the current one serving,
  // and new sessions wait only for the pointer swap.
  auto fresh = std::make_shared<CertCredentials>();
  auto r = load_identity(*fresh, chain, key);
  if (!r) return err(r.error());
  std::lock_guard l(cfg_->m);
  cfg_->creds = std::move(fresh);
  return ok;
}

certificate::Certificate Server::certificate_chain() const {
  if (!cfg_) return {};
  // Returned by value. The temporary reference from current() lasts until the copy is made, so a
  // concurrent reload cannot free the chain underneath it.
  return cfg_->current()->chain;
}

Result<Server, Error> ServerBuilder::build() && {
  if (!cfg_->has_certificate && !cfg_->resolver) return err(Error{"Missing certificate or certificate resolver"});
  // Built with the server flag, which puts this server's suite order ahead of the client's.
  cfg_->priorities = std::make_unique<Priorities>(cfg_->suites, true);
  Server s;
  s.cfg_ = std::move(cfg_);
  return s;
}

// ---------------------------------------------------------------------------
// Session

namespace {

// Holds one level's secrets until both directions have arrived, since GnuTLS may report them in
// separate calls.
struct SecretPair {
  std::optional<crypto::SecretBytes<48>> read, write;
};

// One step for poll() to carry out. Data events use level and data; Keys events use level, both
// secrets and the AEAD. Secrets are copied in, as the hook's pointers are not ours to keep.
struct Event {
  enum class Kind : uint8_t { Data, Keys } kind = Kind::Data;
  HandshakePhase level = HandshakePhase::Initial;
  std::vector<uint8_t> data;
  crypto::SecretBytes<48> read, write;
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::Other;
};

// Early data has no phase of its own and would fall to Initial, which is why on_secret() drops
// that level before calling this.
HandshakePhase phase_of(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return HandshakePhase::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return HandshakePhase::Application;
    default: return HandshakePhase::Initial;
  }
}

gnutls_record_encryption_level_t level_of(HandshakePhase p) {
  switch (p) {
    case HandshakePhase::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case HandshakePhase::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    default: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  }
}

// Other covers the null cipher of a session that has not negotiated yet as well as ciphers QUIC
// does not use here.
crypto::AeadAlgorithm aead_of(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return crypto::AeadAlgorithm::Aes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM: return crypto::AeadAlgorithm::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return crypto::AeadAlgorithm::ChaCha20Poly1305;
    default: return crypto::AeadAlgorithm::Other;
  }
}

// Stops at the end: Initial gives Handshake, Handshake gives Application, and Application stays
// Application.
HandshakePhase next(HandshakePhase p) {
  return p == HandshakePhase::Initial ? HandshakePhase::Handshake : HandshakePhase::Application;
}

// The extension's code point from RFC 9001; setup() registers it with GnuTLS.
constexpr uint16_t TRANSPORT_PARAMETERS_EXT = 0x39;

// The reason text of a GnuTLS failure, by the kind of failure.
const char *reason_of(int rv) {
  // Only the text depends on this table. The error code comes from the alert, so an unlisted
  // failure loses detail but not its code.
  switch (rv) {
    case GNUTLS_E_UNEXPECTED_PACKET: return "received unexpected message";
    case GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET: return "received unexpected handshake message";
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH:
    case GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER:
    case GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION:
    case GNUTLS_E_ILLEGAL_PARAMETER:
    case GNUTLS_E_ASN1_DER_ERROR:
    case GNUTLS_E_BASE64_DECODING_ERROR: return "invalid message received";
    case GNUTLS_E_NO_CERTIFICATE_FOUND: return "peer sent no certificates";
    case GNUTLS_E_DECRYPTION_FAILED: return "cannot decrypt peer's message";
    case GNUTLS_E_ENCRYPTION_FAILED: return "cannot encrypt local message";
    case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
    case GNUTLS_E_NO_CIPHER_SUITES:
    case GNUTLS_E_UNKNOWN_CIPHER_SUITE:
    case GNUTLS_E_NO_COMMON_KEY_SHARE:
    case GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case GNUTLS_E_INSUFFICIENT_SECURITY: return "peer doesn't support a protocol version/feature";
    case GNUTLS_E_MISSING_EXTENSION:
    case GNUTLS_E_RECEIVED_DISALLOWED_NAME:
    case GNUTLS_E_SAFE_RENEGOTIATION_FAILED: return "peer TLS protocol error";
    case GNUTLS_E_FATAL_ALERT_RECEIVED: return "received fatal alert";
    case GNUTLS_E_CERTIFICATE_ERROR:
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR: return "invalid certificate";
    case GNUTLS_E_RANDOM_FAILED: return "failed to get random bytes";
    case GNUTLS_E_RECORD_OVERFLOW:
    case GNUTLS_E_LARGE_PACKET: return "peer sent excess record size";
    case GNUTLS_E_NO_APPLICATION_PROTOCOL: return "peer doesn't support any known protocol";
    case GNUTLS_E_INTERNAL_ERROR:
    case GNUTLS_E_INVALID_REQUEST: return "unexpected error";
    default: return "some other error occurred";
  }
}

}  // namespace

// The state behind one session. Exactly one of client and server is set, and the accessors below
// test client and otherwise dereference server, so it must be set before setup() runs.
struct Session::Impl {
  gnutls_session_t s = nullptr;
  // Plain back pointer, used by verify() for the configured name. The Session owns this Impl, so
  // it outlives it.
  Session *owner = nullptr;
  std::shared_ptr<const ClientConfig> client;
  std::shared_ptr<const ServerConfig> server;
  // The credentials the session started with (a reload never pulls them
  // from under a running handshake).
  std::shared_ptr<CertCredentials> creds;
  // Kept as a copy because GnuTLS asks for the bytes during the handshake, after the caller's
  // buffer may be gone.
  std::vector<uint8_t> local_params;
  std::optional<std::vector<uint8_t>> peer_params;
  // One queue for bytes and keys, because their relative order matters: keys must be installed
  // before data of the level they protect is sent.
  std::deque<Event> events;
  // Indexed by GnuTLS's level number, not by HandshakePhase; handshake is 2 and application is 3.
  SecretPair pending[4];
  std::optional<uint8_t> alert;
  bool tls_done = false;
  bool callback_failed = false;
  // These point into the config's protocol strings, which the shared config keeps alive.
  std::vector<gnutls_datum_t> alpn_datums;

  ~Impl() {
    // Runs before the members are destroyed, so the credentials and priorities are still alive
    // while GnuTLS tears the session down.
    if (s) gnutls_deinit(s);
  }

  const std::vector<std::string> &alpn() const { return client ? client->alpn : server->alpn; }
  const KeyLogSink &key_log() const { return client ? client->key_log : server->key_log; }
  CertificateVerifier *verifier() const { return client ? client->verifier.get() : server->client_verifier.get(); }

  // Works in every hook because setup() stores the pointer before it installs them.
  static Impl *of(gnutls_session_t s) { return static_cast<Impl *>(gnutls_session_get_ptr(s)); }

  static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void *read,
                       const void *write, size_t n) {
    Impl *self = of(s);
    // Only the two levels that poll() installs keys for matter; secrets of other levels are
    // accepted and ignored.
    if (level != GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE && level != GNUTLS_ENCRYPTION_LEVEL_APPLICATION) return 0;
    // Longer than SecretBytes<48> can hold; a negative return makes GnuTLS fail the handshake.
    if (n > 48) return -1;
    SecretPair &p = self->pending[level];
    // Either pointer may be null when only one direction is ready, and the half that came earlier
    // must not be overwritten by that.
    if (read) p.read.emplace(Bytes(static_cast<const uint8_t *>(read), n));
    if (write) p.write.emplace(Bytes(static_cast<const uint8_t *>(write), n));
    if (p.read && p.write) {
      Event e;
      e.kind = Event::Kind::Keys;
      e.level = phase_of(level);
      e.read = *p.read;
      e.write = *p.write;
      e.aead = aead_of(gnutls_cipher_get(s));
      // Cleared so that a later secret for this level waits for its own counterpart instead of
      // pairing with an old one, and so no spare copy stays behind.
      p.read.reset();
      p.write.reset();
      self->events.push_back(std::move(e));
    }
    return 0;
  }

  static int on_handshake_data(gnutls_session_t s, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t, const void *data, size_t n) {
    Impl *self = of(s);
    if (n == 0) return 0;
    HandshakePhase lv = phase_of(level);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Consecutive messages of one level travel as one chunk.
    if (!self->events.empty() && self->events.back().kind == Event::Kind::Data && self->events.back().level == lv) {
      self->events.back().data.insert(self->events.back().data.end(), p, p + n);
      return 0;
    }
    Event e;
    e.level = lv;
    e.data.assign(p, p + n);
    self->events.push_back(std::move(e));
    return 0;
  }

  static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                      gnutls_alert_description_t desc) {
    // Nothing is sent from here. QUIC has no TLS alert records, so the code is kept for error_of()
    // to put into the transport error.
    of(s)->alert = static_cast<uint8_t>(desc);
    return 0;
  }

  static int on_key_log(gnutls_session_t s, const char *label, const gnutls_datum_t *secret) {
    Impl *self = of(s);
    const KeyLogSink &sink = self->key_log();
    // Logging is optional; without a sink the secret goes nowhere.
    if (!sink) return 0;
    gnutls_datum_t client_random, server_random;
    gnutls_session_get_random(s, &client_random, &server_random);
    // The sink gets views of GnuTLS's memory, valid only during the call, so it must copy what it
    // wants to keep.
    sink(label, Bytes(client_random.data, client_random.size), Bytes(secret->data, secret->size));
    return 0;
  }

  static int ext_send(gnutls_session_t s, gnutls_buffer_t buf) {
    Impl *self = of(s);
    // GnuTLS expects the number of bytes appended, or a negative error code.
    return gnutls_buffer_append_data(buf, self->local_params.data(), self->local_params.size()) < 0
               ? GNUTLS_E_MEMORY_ERROR
               : static_cast<int>(self->local_params.size());
  }

  static int ext_recv(gnutls_session_t s, const unsigned char *data, size_t n) {
    // Copied because the buffer belongs to GnuTLS. The bytes are not parsed here; poll() passes
    // them on raw with the 1-RTT keys.
    of(s)->peer_params.emplace(data, data + n);
    return 0;
  }

  // A server with a resolver: its pick for this client's hello becomes the
  // session's credentials; none refuses the handshake.
  static int on_client_hello(gnutls_session_t s) {
    Impl *self = of(s);
    ClientHello hello;
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    // A client that sent no DNS name leaves hello.server_name unset, and the resolver is asked all
    // the same.
    if (gnutls_server_name_get(s, name, &len, &type, 0) >= 0 && type == GNUTLS_NAME_DNS)
      hello.server_name.emplace(name, strnlen(name, len));
    auto key = self->server->resolver->resolve(hello);
    if (!key) return GNUTLS_E_NO_CERTIFICATE_FOUND;
    if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, key->impl().creds->cred) < 0)
      return GNUTLS_E_NO_CERTIFICATE_FOUND;
    // Taken only after GnuTLS has switched over, because this assignment may drop the last
    // reference to the earlier credentials. The new reference keeps the picked ones alive for the
    // rest of the session.
    self->creds = key->impl().creds;
    return 0;
  }

  // GnuTLS calls this once the peer's certificates are in; any nonzero result fails the handshake.
  // A configured verifier decides alone, otherwise a client falls back to GnuTLS's check against
  // its trusted root.
  static int verify(gnutls_session_t s) {
    Impl *self = of(s);
    unsigned n = 0;
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(s, &n);
    CertificateVerifier *v = self->verifier();
    if (v) {
      std::vector<std::vector<uint8_t>> chain;
      // The peer's own certificate comes first. The bytes are copied because GnuTLS owns the
      // originals, and without certificates the verifier gets an empty chain.
      for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
      std::string name = self->owner->configured_name_.value_or("");
      return v->verify(chain, name) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    // A server without a client verifier never requested a certificate, so there is nothing to
    // check.
    if (!self->client) return 0;
    unsigned status = 0;
    const char *host = self->owner->configured_name_ ? self->owner->configured_name_->c_str() : nullptr;
    int rv = gnutls_certificate_verify_peers3(s, host, &status);
    // Both results count: the call can succeed and still report through status that the chain is
    // untrusted, expired or for another host.
    return rv < 0 || status != 0 ? GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR : 0;
  }

  Result<Ok, Error> setup(bool is_client, Bytes params) {
    // No session tickets are issued, and the EndOfEarlyData message is off because QUIC does not
    // use it (RFC 9001 section 8.3).
    unsigned flags = (is_client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&s, flags) < 0) return err(Error{"the TLS library refused to create a connection"});
    // Must come before any hook can fire, since each of them starts by reading this pointer.
    gnutls_session_set_ptr(s, this);
    // A server takes a snapshot here, so a reload affects only sessions set up after it.
    creds = client ? client->creds : server->current();
    const Priorities &p = client ? *client->priorities : *server->priorities;
    if (gnutls_priority_set(s, p.priority) < 0 || gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->cred) < 0)
      return err(Error{"the TLS library refused the configuration"});
    gnutls_handshake_set_secret_function(s, on_secret);
    gnutls_handshake_set_read_function(s, on_handshake_data);
    gnutls_alert_set_read_function(s, on_alert);
    // Our own key-log hook: GnuTLS's own writer of SSLKEYLOGFILE stays off.
    gnutls_session_set_keylog_function(s, on_key_log);
    gnutls_session_set_verify_function(s, verify);
    // Required, not just requested: a client that sends no certificate fails the handshake.
    if (!is_client && server->client_verifier) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    if (!is_client && server->resolver) gnutls_handshake_set_post_client_hello_function(s, on_client_hello);
    local_params.assign(params.begin(), params.end());
    // The flags place the extension in the ClientHello and in EncryptedExtensions, the two
    // messages in which QUIC endpoints exchange transport parameters.
    if (gnutls_session_ext_register(s, "quic_transport_parameters", TRANSPORT_PARAMETERS_EXT, GNUTLS_EXT_TLS, ext_recv,
                                    ext_send, nullptr, nullptr, nullptr,
                                    GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) < 0)
      return err(Error{"the TLS library refused the transport parameters extension"});
    for (const std::string &p : alpn())
      alpn_datums.push_back({reinterpret_cast<unsigned char *>(const_cast<char *>(p.data())),
                             static_cast<unsigned>(p.size())});
    // A QUIC server refuses a client without a protocol of its list (the
    // alert no_application_protocol, RFC 9001 section 8.1) instead of
    // completing a handshake without one.
    const unsigned alpn_flags = client ? 0u : static_cast<unsigned>(GNUTLS_ALPN_MANDATORY);
    if (!alpn_datums.empty() &&
        gnutls_alpn_set_protocols(s, alpn_datums.data(), static_cast<unsigned>(alpn_datums.size()), alpn_flags) < 0)
      return err(Error{"the TLS library refused the application protocols"});
    return ok;
  }

  // Runs the handshake state machine; a fatal failure queues its alert.
  int run() {
    // Once finished, later calls do nothing; post-handshake messages are handled by
    // gnutls_handshake_write() in receive().
    if (tls_done) return 0;
    int rv = gnutls_handshake(s);
    if (rv == 0) {
      tls_done = true;
      return 0;
    }
    // A nonfatal code, such as GNUTLS_E_AGAIN when more peer data is needed, counts as success;
    // the caller comes back with the next bytes.
    if (!gnutls_error_is_fatal(rv)) return 0;
    // This triggers on_alert(), so the alert is recorded before the caller turns rv into an error
    // with error_of().
    gnutls_alert_send_appropriate(s, rv);
    return rv;
  }

  transport::Error error_of(int rv) const {
    // The alert number is added to the base code, so alert 120 gives CRYPTO_ERROR + 120. Without a
    // recorded alert a fixed code is used and no reason text is given.
    if (alert) return transport::Error::from_code(transport::error::CRYPTO_ERROR + *alert, reason_of(rv));
    return transport::Error::from_code(0x150);
  }
};

// Defined here because destroying impl_ needs the complete Impl type.
Session::~Session() = default;

Result<std::unique_ptr<Session>, Error> Session::new_client_session(const Client &client, Bytes params,
                                                                    std::string_view server_name) {
  if (!client.config()) return err(Error{"the client has no configuration"});
  std::unique_ptr<Session> s(new Session());
  s->client_ = true;
  s->impl_ = std::make_unique<Impl>();
  s->impl_->owner = s.get();
  s->impl_->client = client.config();
  auto r = s->impl_->setup(true, params);
  if (!r) return err(r.error());
  // 253 characters is the longest DNS name in text form. The explicit length 3 keeps the leading
  // NUL in the set of refused characters; a plain C string would end before it.
  if (server_name.empty() || server_name.size() > 253 ||
      server_name.find_first_of(std::string_view("\0 /", 3)) != std::string_view::npos) {
    return err(Error{"invalid server name"});
  }
  // Stored before the handshake starts because verify() checks the certificate against it, for
  // address literals as well.
  s->configured_name_ = std::string(server_name);
  // Server name indication carries DNS names only, never address literals.
  bool is_literal = server_name.find(':') != std::string_view::npos ||
                    server_name.find_first_not_of("0123456789.") == std::string_view::npos;
  // A name with a colon, or made of digits and dots alone, is a literal: it is still verified but
  // not announced to the server.
  if (!is_literal && gnutls_server_name_set(s->impl_->s, GNUTLS_NAME_DNS, server_name.data(), server_name.size()) < 0)
    return err(Error{"invalid server name"});
  // The ClientHello is written now and waits for the first poll.
  int rv = s->impl_->run();
  if (rv < 0) return err(Error{gnutls_strerror(rv)});
  return s;
}

// Unlike the client, the handshake is not started here: a server has nothing to say until the
// first receive().
Result<std::unique_ptr<Session>, Error> Session::new_server_session(const Server &server, Bytes params) {
  if (!server.config()) return err(Error{"the server has no configuration"});
  std::unique_ptr<Session> s(new Session());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->owner = s.get();
  s->impl_->server = server.config();
  auto r = s->impl_->setup(false, params);
  if (!r) return err(r.error());
  return s;
}

Result<Ok, transport::Error> Session::receive(HandshakePhase level, Bytes data) {
  // An empty chunk skips the write but still runs the handshake.
  if (!data.empty()) {
    int rv = gnutls_handshake_write(impl_->s, level_of(level), data.data(), data.size());
    if (rv < 0 && gnutls_error_is_fatal(rv)) {
      // The alert must be raised first, or error_of() would find none and fall back to its fixed
      // code.
      gnutls_alert_send_appropriate(impl_->s, rv);
      return err(impl_->error_of(rv));
    }
  }
  // Writing only hands GnuTLS the bytes; this call makes it act on them and fill the event queue.
  int rv = impl_->run();
  if (rv < 0) return err(impl_->error_of(rv));
  return ok;
}

Result<Bytes, transport::Error> Session::application_parameters() const {
  if (!impl_->peer_params) return err(transport::Error::from_code(0x16d, "Missing QUIC transport parameters"));
  // A view into the session's stored copy, so it must not outlive the session.
  return Bytes(*impl_->peer_params);
}

std::optional<std::string> Session::server_name() const {
  // A client reports the name it was given, literals included; a server reports what the client's
  // hello announced, if anything.
  if (client_) return configured_name_;
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(impl_->s, name, &len, &type, 0) < 0 || type != GNUTLS_NAME_DNS) return std::nullopt;
  return std::string(name, strnlen(name, len));
}

std::optional<NamedGroup> Session::key_exchange_group() const {
  // Translates GnuTLS's own group ids to TLS code points, which is how named_group() looks names
  // up. Before a group is negotiated this gives no value.
  switch (gnutls_group_get(impl_->s)) {
    case GNUTLS_GROUP_SECP256R1: return named_group(0x0017);
    case GNUTLS_GROUP_SECP384R1: return named_group(0x0018);
    case GNUTLS_GROUP_SECP521R1: return named_group(0x0019);
    case GNUTLS_GROUP_X25519: return named_group(0x001d);
    case GNUTLS_GROUP_X448: return named_group(0x001e);
    case GNUTLS_GROUP_FFDHE2048: return named_group(0x0100);
    case GNUTLS_GROUP_FFDHE3072: return named_group(0x0101);
    case GNUTLS_GROUP_FFDHE4096: return named_group(0x0102);
    case GNUTLS_GROUP_FFDHE6144: return named_group(0x0103);
    case GNUTLS_GROUP_FFDHE8192: return named_group(0x0104);
    default: return std::nullopt;
  }
}

std::optional<std::string> Session::application_protocol() const {
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(impl_->s, &p) < 0) return std::nullopt;
  // Copied out, as the selected name lies in memory that belongs to the GnuTLS session.
  return std::string(reinterpret_cast<const char *>(p.data), p.size);
}

crypto::CipherSuite Session::cipher_suite() const {
  // Before the ServerHello the session's cipher is the null one: Unknown.
  return crypto::suite_for(aead_of(gnutls_cipher_get(impl_->s))).value_or(crypto::CipherSuite::Unknown);
}

bool Session::tls_exporter(Bytes label, Bytes context, std::span<uint8_t> out) const {
  // An empty request is refused outright rather than reported as an export of zero bytes.
  if (out.empty()) return false;
  return gnutls_prf_rfc5705(impl_->s, label.size(), reinterpret_cast<const char *>(label.data()), context.size(),
                            reinterpret_cast<const char *>(context.data()), out.size(),
                            reinterpret_cast<char *>(out.data())) == 0;
}

std::optional<std::vector<std::vector<uint8_t>>> Session::peer_cert_chain_der() const {
  unsigned n = 0;
  const gnutls_datum_t *certs = gnutls_certificate_get_peers(impl_->s, &n);
  // No certificates means no value, so callers never get an empty chain. The peer's own
  // certificate is first.
  if (!certs || n == 0) return std::nullopt;
  std::vector<std::vector<uint8_t>> chain;
  for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return chain;
}

std::string Session::debug() const {
  return std::string("Session { rx_phase: ") + phase_name(rx_) + ", tx_phase: " + phase_name(tx_) + " }";
}

// Reports the server name and the application protocol once each, as soon as they are known. The
// flags make it harmless to call from every exit of poll().
void Session::emit_events(SessionContext &cx) {
  if (!server_name_reported_) {
    if (auto name = server_name()) {
      cx.on_server_name(*name);
      server_name_reported_ = true;
    }
  }
  if (!alpn_reported_) {
    if (auto p = application_protocol()) {
      cx.on_application_protocol(Bytes(reinterpret_cast<const uint8_t *>(p->data()), p->size()));
      alpn_reported_ = true;
    }
  }
  if (!group_reported_ && key_exchange_group()) group_reported_ = true;
}

Result<Poll, transport::Error> Session::fail(SessionContext &cx, transport::Error e) {
  // The failure is reported first, then whatever name and protocol were learned, so observers
  // still see them for a failed handshake.
  cx.on_tls_handshake_failed(*this, e);
  emit_events(cx);
  return err(e);
}

Result<Poll, transport::Error> Session::poll(SessionContext &cx) {
  // All three are needed: 1-RTT keys installed for sending, GnuTLS finished, and no queued bytes
  // still waiting for room to be sent.
  auto done = [&] { return tx_ == HandshakePhase::Application && impl_->tls_done && impl_->events.empty(); };
  // Set once the queue has been drained or blocked. If the next round then finds nothing to
  // receive, the call ends; the first round always goes on to the queue, so the client's hello
  // goes out without any input.
  bool progress = false;
  for (;;) {
    // 1. Receive.
    if (auto chunk = cx.receive(rx_)) {
      // A received chunk leads into the write step below, so replies it caused are sent before
      // more input is read.
      auto r = receive(rx_, *chunk);
      if (!r) return fail(cx, r.error());
    } else if (progress) {
      if (done()) break;  // completion below
      emit_events(cx);
      return Poll::Pending;
    }
    // 2. Completion, once everything the library wrote has been sent.
    if (done()) break;
    // 4. Write what the library produced, in order.
    for (;;) {
      if (impl_->events.empty()) {
        progress = true;
        break;
      }
      Event &e = impl_->events.front();
      if (e.kind == Event::Kind::Data) {
        // A blocked event stays at the front and holds back all later ones, keys included, so
        // order survives until the next poll.
        if (!cx.can_send(e.level)) {
          progress = true;
          break;
        }
        // Moved out before the pop, which invalidates the reference e.
        Event taken = std::move(e);
        impl_->events.pop_front();
        cx.send(taken.level, taken.data);
        continue;
      }
      Event taken = std::move(e);
      impl_->events.pop_front();
      // 5. A level's keys.
      Bytes local = taken.write.bytes();
      // Both views point into taken, which must stay alive until the key pair is made.
      Bytes remote = taken.read.bytes();
      crypto::Role role = client_ ? crypto::Role::Client : crypto::Role::Server;
      // KeyPair wants the secrets by side, not by direction: a client's own write secret is the
      // client secret, a server's is the server secret.
      Bytes client_secret = client_ ? local : remote;
      Bytes server_secret = client_ ? remote : local;
      auto keys = crypto::KeyPair::new_pair(role, taken.aead, client_secret, server_secret);
      // Secrets come only after a suite is chosen, and the configured suites all have a known
      // AEAD, so this is treated as a broken invariant.
      if (!keys) panic("cipher_suite should be negotiated");
      if (taken.level == HandshakePhase::Handshake) {
        auto r = cx.on_handshake_keys(std::move(keys->first), std::move(keys->second));
        if (!r) return fail(cx, r.error());
        // Both directions leave Initial together, so the next receive asks for Handshake bytes.
        tx_ = next(tx_);
        rx_ = next(rx_);
      } else {
        // The context learns the name and protocol before it gets the 1-RTT keys.
        emit_events(cx);
        auto params = application_parameters();
        // The peer's parameters are mandatory in QUIC, so the connection fails here rather than
        // getting 1-RTT keys without them.
        if (!params) return fail(cx, params.error());
        auto r = cx.on_one_rtt_keys(std::move(keys->first), std::move(keys->second), params.value());
        if (!r) return fail(cx, r.error());
        // Only sending moves to Application. Handshake messages from the peer may still be due, so
        // rx_ stays behind until the handshake completes.
        tx_ = HandshakePhase::Application;
      }
    }
  }
  emit_events(cx);
  // A later poll of a finished session reaches this point again and must not repeat the completion
  // callbacks.
  if (!complete_) {
    // Receiving moves from Handshake to Application before the callbacks run, so they see the
    // final phase.
    rx_ = next(rx_);
    auto r = cx.on_handshake_complete();
    if (!r) return fail(cx, r.error());
    cx.on_tls_exporter_ready(*this);
    complete_ = true;
  }
  return Poll::Ready;
}

namespace offload {

const char *response_name(Response r) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the Response
  // enumerators.
  static const char *const names[] = {"ResponseInitial", "ResponseHandshake", "ResponseApplication",
                                      "SendStatusChanged"};
  return names[static_cast<int>(r)];
}

// Takes at most max bytes from the first chunk and never joins chunks: with a limit of 4 and a
// first chunk of 10, it returns 4 bytes and leaves 6. Without a limit the whole chunk is returned.
std::optional<std::vector<uint8_t>> gimme_bytes(std::optional<size_t> max, std::deque<std::vector<uint8_t>> &queue) {
  if (queue.empty()) return std::nullopt;
  std::vector<uint8_t> front = std::move(queue.front());
  queue.pop_front();
  if (max && front.size() > *max) {
    // The rest goes back to the front, so the next call continues where this one stopped. It must
    // be copied before the resize below cuts it off.
    queue.emplace_front(front.begin() + static_cast<long>(*max), front.end());
    front.resize(*max);
  }
  return front;
}

}  // namespace offload

}  // namespace quic::tls

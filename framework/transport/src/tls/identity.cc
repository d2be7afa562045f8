/*
 * Loads, checks and creates the certificate and key pairs used for TLS. An Identity comes either
 * from two PEM files or from the self-signed builder, and CertifiedKey::create turns it into
 * GnuTLS objects ready for use. The builder is a chain of types, names first, then start, then
 * end, then build, and its later steps consume the previous object so that they cannot run out of
 * order. Errors in input are returned as results, while failures regarded as impossible throw
 * Panic.
 */
#include "wuk/tls/identity.h"

#include <gio/gio.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <quzlc/gnutls/private_key.h>

#include "tls/certified_key.h"
#include "tls/log.h"
#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

// Each kind reads its own members, so whoever builds the error must fill the matching ones:
// certificate for Certificate, key_path and io_text for KeyFile, key for the remaining kind.
std::string IdentityPemLoadError::display() const {
  switch (kind) {
    case Kind::Certificate: return certificate->display();
    case Kind::KeyFile: return "cannot load pem file. Error on file '" + key_path + "': " + io_text;
    default: return key->display();
  }
}

// Code 0 stands for the certificate side and code 1 for both key failures, unreadable file and bad
// PEM.
GError *to_gerror(const IdentityPemLoadError &e) {
  return g_error_new_literal(tls_error_quark(), e.kind == IdentityPemLoadError::Kind::Certificate ? 0 : 1,
                             e.display().c_str());
}

rt::Task<Result<Identity, IdentityPemLoadError>> Identity::load_pemfiles(std::string cert_path, std::string key_path) {
  using E = IdentityPemLoadError;
  auto chain_task = CertificateChain::load_pemfile(cert_path);
  auto chain = co_await std::move(chain_task);
  // Returns before the key file is touched, so when both files are bad the certificate error is
  // the one reported.
  if (chain.is_err()) co_return err(E{E::Kind::Certificate, std::move(chain.error()), {}, {}, {}});
  auto key_task = PrivateKey::load_pemfile(key_path);
  auto key = co_await std::move(key_task);
  if (key.is_err()) {
    auto &e = key.error();
    // For a File error, detail holds the I/O text; in the other case it holds the parser's text,
    // which is wrapped again below.
    if (e.kind == KeyPemLoadFileError::Kind::File) co_return err(E{E::Kind::KeyFile, {}, key_path, e.detail, {}});
    // Re-derive the PEM error from its text-carrying form.
    co_return err(E{E::Kind::KeyPem, {}, key_path, {}, InvalidKeyPemError{InvalidKeyPemError::Kind::InvalidPrivateKey, e.detail}});
  }
  // The key is not compared with the chain here; CertifiedKey::create does that.
  co_return Identity(std::move(chain.value()), std::move(key.value()));
}

// ---- certified key -------------------------------------------------------------

TlsCertifiedKey::~TlsCertifiedKey() {
  // Each element owns memory allocated by GnuTLS, which the vector's own destructor would not
  // release. The null test on the key covers an object destroyed before its key was initialised.
  for (auto &p : pcerts) gnutls_pcert_deinit(&p);
  if (key) gnutls_privkey_deinit(key);
}

namespace {
// Returns an empty vector on failure, which create treats as an unreadable or non-matching key.
std::vector<std::uint8_t> pubkey_der(gnutls_pubkey_t pub) {
  detail::Datum d;
  if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d.d) < 0) return {};
  return d.bytes();
}
}  // namespace

// Builds the GnuTLS form of an identity. The chain has to be copied and converted before the
// private key is taken, because taking it consumes the identity.
std::shared_ptr<const CertifiedKey> CertifiedKey::create(Identity identity) {
  detail::ensure_gnutls();
  auto ck = std::shared_ptr<CertifiedKey>(new CertifiedKey());
  ck->chain_ = std::make_shared<const CertificateChain>(identity.chain());
  auto tls = std::make_shared<TlsCertifiedKey>();
  for (auto &c : identity.chain().iter()) {
    gnutls_pcert_st p{};
    gnutls_datum_t d = detail::datum(c.der());
    if (gnutls_pcert_import_x509_raw(&p, &d, GNUTLS_X509_FMT_DER, 0) < 0) break;  // parsed before: cannot fail
    // Copies the struct, pointers included, so ownership passes to the vector and p must not be
    // deinitialised here.
    tls->pcerts.push_back(p);
  }
  SecretBytes der = std::move(identity).take_private_key().into_tls_private_key();
  // Signatures are made by our crypto library (a GnuTLS external key over
  // its key object) for the key types it has; others stay GnuTLS's.
  gnutls_privkey_init(&tls->key);
  auto imported = quzlc::gnutls::import_pkcs8(tls->key, der.span());
  // Wipes the encoded key before the error test, so the bytes are cleared on the throwing path
  // too.
  der.wipe();
  if (imported.error < 0) throw Panic("our private key always is supported");
  tls->provider = imported.provider;
  // Does the key belong to the leaf certificate?
  std::string mismatch;
  // For keys held by the crypto library, the import already supplies the public key. Keys that
  // stay with GnuTLS have theirs exported in the branch below.
  std::vector<std::uint8_t> key_spki = std::move(imported.public_key_der);
  if (imported.provider == quzlc::gnutls::KeyProvider::kGnuTls) {
    gnutls_pubkey_t pub;
    gnutls_pubkey_init(&pub);
    if (gnutls_pubkey_import_privkey(pub, tls->key, 0, 0) >= 0) key_spki = pubkey_der(pub);
    gnutls_pubkey_deinit(pub);
  }
  // The emptiness test must come first, since the next condition indexes the leaf at position 0.
  // The comparison itself is byte for byte on the DER public keys.
  if (key_spki.empty() || tls->pcerts.empty())
    mismatch = "cannot read the public key of the private key";
  else if (key_spki != pubkey_der(tls->pcerts[0].pubkey))
    mismatch = "public key of the private key does not match the end-entity certificate";
  // A mismatch is logged and the object is still returned, so callers cannot take a successful
  // return as proof that key and certificate belong together.
  if (!mismatch.empty()) ZUL_LOG_WARN(detail::log_target(), "CertifiedKey built with mismatched identity: {}", mismatch);
  ck->tls_ = std::move(tls);
  return ck;
}

std::string CertifiedKey::algorithm_name() const {
  // The result may be a negative error code, for which the name lookup gives null and the method
  // answers "unknown".
  int pk = gnutls_privkey_get_pk_algorithm(tls_->key, nullptr);
  const char *n = gnutls_pk_algorithm_get_name(static_cast<gnutls_pk_algorithm_t>(pk));
  return n ? n : "unknown";
}

std::string CertifiedKey::debug() const {
  // Prints the server name and chain but leaves the private key out of the output.
  return detail::debug_struct("CertifiedKey",
                              {{"server_name", server_name_ ? "Some(" + detail::quoted(server_name_->to_string()) + ")" : "None"},
                               {"certificate_chain", chain_->debug()}},
                              false);
}

// ---- self-signed ------------------------------------------------------------------

Result<SelfSignedIdentityBuilder::WantsValidityPeriod, SelfSignedIdentityBuilder::HostNamesError>
SelfSignedIdentityBuilder::with_host_subject_alt_names() {
  return with_host_subject_alt_names(HostNameSources{});
}

// Collects the host name, then the address of each IPv4 and IPv6 interface, as the names of the
// certificate. Either source can be replaced by the caller; an unset one falls back to the system
// call.
Result<SelfSignedIdentityBuilder::WantsValidityPeriod, SelfSignedIdentityBuilder::HostNamesError>
SelfSignedIdentityBuilder::with_host_subject_alt_names(HostNameSources sources) {
  // The unary plus turns the lambda into a plain function pointer, so it can share the conditional
  // expression with the supplied source.
  auto host_name = sources.host_name ? sources.host_name : +[](char *n, std::size_t l) { return ::gethostname(n, l); };
  auto interfaces = sources.interfaces ? sources.interfaces : +[](struct ifaddrs **l) { return ::getifaddrs(l); };
  auto system_failure = [] {
    // Saves errno before strerror runs, as that call may change it. The lambda must therefore be
    // called directly after the failing function.
    const int e = errno;
    return HostNamesError{e, std::strerror(e)};
  };
  char host[256] = {};
  // Passes 255 of the 256 zeroed bytes, so the text stays terminated even if a long name is cut
  // without a final zero.
  if (host_name(host, sizeof host - 1) != 0) return err(system_failure());
  // A system error of 0 marks failures that did not come from the operating system;
  // host_names_gerror relies on it.
  if (!detail::valid_utf8(host)) return err(HostNamesError{0, "host name is not valid UTF-8"});
  auto name = ServerName::parse(host);
  if (name.is_err()) return err(HostNamesError{0, name.error().display()});
  std::vector<ServerName> names{std::move(name.value())};
  struct ifaddrs *ifs = nullptr;
  if (interfaces(&ifs) != 0) return err(system_failure());
  for (auto *i = ifs; i; i = i->ifa_next) {
    // Interfaces without an address appear in the list with a null pointer.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
      auto *b = reinterpret_cast<const std::uint8_t *>(&a->sin_addr);
      names.push_back(ServerName(IpAddr::v4({b[0], b[1], b[2], b[3]})));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr);
      auto *b = reinterpret_cast<const std::uint8_t *>(&a->sin6_addr);
      std::array<std::uint8_t, 16> o;
      std::copy(b, b + 16, o.begin());
      names.push_back(ServerName(IpAddr::v6(o)));
    }
  }
  // Also frees a list produced by a replaced source, which must therefore allocate it in a form
  // freeifaddrs accepts.
  freeifaddrs(ifs);
  return with_subject_alt_names(std::move(names));
}

GError *host_names_gerror(const SelfSignedIdentityBuilder::HostNamesError &e) {
  // Real errno values map to the matching GIO code, and 0 becomes the general failure code.
  const int code = e.system_error != 0 ? g_io_error_from_errno(e.system_error) : G_IO_ERROR_FAILED;
  return g_error_new_literal(G_IO_ERROR, code, e.message.c_str());
}

SelfSignedIdentityBuilder::WantsValidityPeriod SelfSignedIdentityBuilder::with_subject_alt_names(
    std::vector<ServerName> names) {
  WantsValidityPeriod w;
  w.names_ = std::move(names);
  return w;
}

SelfSignedIdentityBuilder::WantsNotAfter SelfSignedIdentityBuilder::WantsValidityPeriod::with_not_before_now_utc() && {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow to keep the nanoseconds
  // non-negative. At -0.25 s, s is 0 and rem is -250,000,000; they become -1 and 750,000,000.
  if (rem < 0) rem += 1'000'000'000, --s;
  return std::move(*this).with_not_before(UtcTime{s, static_cast<std::uint32_t>(rem)});
}

SelfSignedIdentityBuilder::WantsNotAfter SelfSignedIdentityBuilder::WantsValidityPeriod::with_not_before(UtcTime t) && {
  WantsNotAfter w;
  w.names_ = std::move(names_);
  w.not_before_ = t;
  return w;
}

// Computes the end of validity as start plus offset, and refuses negative offsets and results
// after the year 9999.
Result<SelfSignedIdentityBuilder::ReadyToBuild, ValidityOverflowError>
SelfSignedIdentityBuilder::WantsNotAfter::with_offset_parts(std::int64_t add_s, std::uint32_t nanos) && {
  constexpr std::int64_t kEndOf9999 = 253402300799;  // 9999-12-31T23:59:59Z
  if (add_s < 0) return err(ValidityOverflowError{});
  std::int64_t add_n = std::int64_t{nanos} + not_before_.nanos;
  std::int64_t s = not_before_.seconds;
  // Compares with the remaining room instead of adding first, so a huge offset cannot overflow the
  // sum. With 99 seconds left, an offset of 100 is refused here.
  if (add_s > kEndOf9999 - s) return err(ValidityOverflowError{});
  s += add_s + add_n / 1'000'000'000;
  // A second test is needed because the nanoseconds may carry. Parts of 600,000,000 and
  // 500,000,000 add one second and leave 100,000,000, which can push a sum that just fitted past
  // the limit.
  if (s > kEndOf9999) return err(ValidityOverflowError{});
  ReadyToBuild r;
  r.names_ = std::move(names_);
  r.not_before_ = not_before_;
  r.not_after_ = UtcTime{s, static_cast<std::uint32_t>(add_n % 1'000'000'000)};
  return r;
}

// Generates a fresh P-256 key, signs a certificate with it, and passes both through the ordinary
// DER constructors. The GnuTLS objects are released before the result is assembled.
Identity SelfSignedIdentityBuilder::ReadyToBuild::build() && {
  detail::ensure_gnutls();
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
    throw Panic("algorithm for key pair is supported");
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  // Serial: the first 20 bytes of the SHA-256 of the raw public key, top bit cleared.
  gnutls_datum_t x{}, y{};
  gnutls_ecc_curve_t curve;
  gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, nullptr);
  // 0x04 is the prefix of an uncompressed elliptic curve point; with two 32-byte coordinates the
  // hashed input is 65 bytes long.
  std::vector<std::uint8_t> point{0x04};
  auto put32 = [&](const gnutls_datum_t &v) {
    // GnuTLS may prepend a zero byte or shorten; normalise to 32 bytes.
    std::vector<std::uint8_t> b(v.data, v.data + v.size);
    while (b.size() > 32 && b.front() == 0) b.erase(b.begin());
    // Pads on the left, so a 30-byte coordinate gets two leading zeros and keeps its value. A
    // 33-byte one has already lost its zero byte above.
    point.insert(point.end(), 32 - std::min<std::size_t>(32, b.size()), 0);
    point.insert(point.end(), b.begin(), b.end());
  };
  put32(x);
  put32(y);
  gnutls_free(x.data);
  gnutls_free(y.data);
  auto h = sha256_digest(point);
  // DER integers are signed. With the top bit cleared, 0xC3 becoming 0x43, the serial is not
  // negative and needs no extra leading byte beyond its 20.
  h[0] &= 0x7F;
  gnutls_x509_crt_set_serial(crt, h.data(), 20);
  const char *cn = "ZUL self signed";
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn));
  // Issuer and subject carry the same name, as a self-signed certificate requires.
  gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn));
  // Certificate times have whole seconds, so the nanoseconds of both limits are dropped here.
  gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(not_before_.seconds));
  gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(not_after_.seconds));
  for (auto &n : names_) {
    std::string text = n.is_domain() ? n.domain()->tls_server_name() : std::string();
    if (const auto *ip = n.ip()) {
      // An IP name is stored as its raw octets, not as text. The append flag keeps the names added
      // earlier, which would otherwise be replaced.
      const std::string o = ip_octets(*ip);
      if (gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, o.data(), o.size(),
                                               GNUTLS_FSAN_APPEND) < 0)
        throw Panic("SANs are validated during construction");
    } else if (gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, text.data(), text.size(),
                                                    GNUTLS_FSAN_APPEND) < 0) {
      throw Panic("SANs are validated during construction");
    }
  }
  // Marks the certificate for server use, the same purpose that the platform verifier asks for.
  gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  // The public key is part of the signed content, so it has to be set before signing. The
  // certificate then acts as its own issuer in the sign call.
  gnutls_x509_crt_set_key(crt, key);
  if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0) throw Panic("inner params are valid");
  detail::Datum der;
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.d);
  gnutls_x509_crt_deinit(crt);
  gnutls_datum_t kd{};
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &kd);
  gnutls_x509_privkey_deinit(key);
  SecretBytes key_der(std::span<const std::uint8_t>(kd.data, kd.size));
  // Clears GnuTLS's plain copy of the private key before freeing it, once SecretBytes has been
  // built from it. gnutls_memset is used because an ordinary memset just before a free may be
  // optimised away.
  gnutls_memset(kd.data, 0, kd.size);
  gnutls_free(kd.data);
  auto cert = Certificate::with_der(der.bytes());
  if (cert.is_err()) throw Panic("valid certificate");
  auto pk = PrivateKey::with_der(std::move(key_der));
  if (pk.is_err()) throw Panic("valid private key");
  return Identity(CertificateChain::single(std::move(cert.value())), std::move(pk.value()));
}

}  // namespace wuk::tls

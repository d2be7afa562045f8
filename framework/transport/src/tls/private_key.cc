#include "wuk/tls/private_key.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <quzlc/gnutls/private_key.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tls/text.h"
#include "tls/x509.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

SecretBytes::SecretBytes(std::size_t n) : n_(n) {
  if (n) {
    p_ = static_cast<std::uint8_t *>(std::calloc(n, 1));
    if (!p_) throw std::bad_alloc();
  }
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> from) : SecretBytes(from.size()) {
  if (!from.empty()) std::memcpy(p_, from.data(), from.size());
}

SecretBytes &SecretBytes::operator=(SecretBytes &&o) noexcept {
  if (this != &o) {
    wipe();
    p_ = o.p_, n_ = o.n_;
    o.p_ = nullptr, o.n_ = 0;
  }
  return *this;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= n_) return;
  explicit_bzero(p_ + n, n_ - n);
  n_ = n;
}

void SecretBytes::wipe() noexcept {
  if (p_) {
    // The allocation may be longer than the visible length after truncate;
    // only the visible part ever held data beyond the zeroed tail.
    explicit_bzero(p_, n_);
    std::free(p_);
  }
  p_ = nullptr;
  n_ = 0;
}

SecretString secret_string(std::string &&text) {
  SecretString s(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  explicit_bzero(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
  return s;
}

std::string InvalidPrivateKeyError::display() const {
  return kind == Kind::InvalidPkcs8 ? "private key is not valid pkcs8: " + detail
                                    : "private key is not supported: " + detail;
}

std::string InvalidKeyPemError::display() const {
  switch (kind) {
    case Kind::Pem: return "invalid PEM encoding: " + detail;
    case Kind::NoPrivateKey: return "no private key section found in PEM data";
    default: return detail;
  }
}

GError *to_gerror(const InvalidKeyPemError &e) {
  return g_error_new_literal(tls_error_quark(), 1, e.display().c_str());
}

std::string KeyPemLoadFileError::display() const {
  return kind == Kind::File ? "cannot load pem file. Error on file '" + path + "': " + detail : detail;
}

namespace pem {
SecretString to_secret_pem(std::span<const std::uint8_t> der, LineEnding ending) {
  const std::size_t b64_len = detail::base64_len(der.size());
  SecretBytes b64(b64_len);
  detail::base64_encode(der, reinterpret_cast<char *>(b64.data()));
  const std::size_t eol = ending == LineEnding::CRLF ? 2 : 1;
  const std::size_t lines = (b64_len + 63) / 64;
  SecretString out(b64_len + (lines + 2) * eol + 52);
  char *o = reinterpret_cast<char *>(out.data());
  auto put = [&](const char *s, std::size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  const char *nl = ending == LineEnding::CRLF ? "\r\n" : "\n";
  put("-----BEGIN PRIVATE KEY-----", 27);
  put(nl, eol);
  for (std::size_t i = 0; i < b64_len; i += 64) {
    put(reinterpret_cast<const char *>(b64.data()) + i, std::min<std::size_t>(64, b64_len - i));
    put(nl, eol);
  }
  put("-----END PRIVATE KEY-----", 25);
  put(nl, eol);
  return out;
}
}  // namespace pem

namespace {
// PrivateKeyInfo ::= SEQUENCE { version INTEGER, algorithm AlgorithmIdentifier,
// privateKey OCTET STRING, [0] attributes OPTIONAL, [1] publicKey OPTIONAL }
std::optional<std::string> check_pkcs8(std::span<const std::uint8_t> der) {
  auto total = detail::der_element_length(der);
  if (!total || der.empty()) return "ASN.1 error: incomplete or invalid length";
  if (der[0] != 0x30) return "ASN.1 error: unexpected tag (expected SEQUENCE)";
  if (*total != der.size()) return "ASN.1 error: trailing data";
  std::size_t hdr = 2 + ((der[1] & 0x80) ? (der[1] & 0x7F) : 0);
  auto rest = der.subspan(hdr);
  const std::uint8_t expected[] = {0x02, 0x30, 0x04};
  const char *names[] = {"INTEGER", "SEQUENCE", "OCTET STRING"};
  for (int i = 0; i < 3; ++i) {
    auto len = detail::der_element_length(rest);
    if (!len) return "ASN.1 error: incomplete or invalid length";
    if (rest[0] != expected[i]) return std::string("ASN.1 error: unexpected tag (expected ") + names[i] + ")";
    if (i == 0 && (*len != 3 || rest[2] > 1)) return "ASN.1 error: unsupported version";
    rest = rest.subspan(*len);
  }
  while (!rest.empty()) {
    auto len = detail::der_element_length(rest);
    if (!len || (rest[0] != 0xA0 && rest[0] != 0xA1 && rest[0] != 0x81)) return "ASN.1 error: trailing data";
    rest = rest.subspan(*len);
  }
  return std::nullopt;
}
}  // namespace

Result<PrivateKey, InvalidPrivateKeyError> PrivateKey::with_der(SecretBytes der) {
  using E = InvalidPrivateKeyError;
  detail::ensure_gnutls();
  if (auto why = check_pkcs8(der.span())) return err(E{E::Kind::InvalidPkcs8, *why});
  // The loader the certified key uses: our crypto library's key, else
  // GnuTLS's own for the key types ours does not sign with.
  gnutls_privkey_t key;
  gnutls_privkey_init(&key);
  int r = quzlc::gnutls::import_pkcs8(key, der.span()).error;
  gnutls_privkey_deinit(key);
  if (r < 0) return err(E{E::Kind::NotSupportedKey, gnutls_strerror(r)});
  return PrivateKey(std::move(der));
}

Result<PrivateKey, InvalidKeyPemError> PrivateKey::with_pem(SecretString pem) {
  using E = InvalidKeyPemError;
  auto blocks = detail::parse_pem(pem.view());
  pem.wipe();
  if (blocks.is_err()) return err(E{E::Kind::Pem, blocks.error()});
  for (auto &b : blocks.value()) {
    if (b.label != "PRIVATE KEY") continue;
    auto key = with_der(std::move(b.contents));
    if (key.is_err()) return err(E{E::Kind::InvalidPrivateKey, key.error().display()});
    return std::move(key.value());
  }
  return err(E{E::Kind::NoPrivateKey, {}});
}

namespace {
// Reads a whole file into a secret buffer sized from the file's length,
// without stdio (whose buffer would keep an unwiped copy).
Result<SecretString, std::string> read_secret_file(const std::string &path) {
  auto os_error = [](int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error(e));
  }
  SecretString out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(os_error(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.truncate(got);
  return out;
}
}  // namespace

rt::Task<Result<PrivateKey, KeyPemLoadFileError>> PrivateKey::load_pemfile(std::string path) {
  using E = KeyPemLoadFileError;
  auto read = rt::spawn_blocking([path] { return read_secret_file(path); });
  auto text = co_await std::move(read);
  if (text.is_err()) co_return err(E{E::Kind::File, path, text.error()});
  auto key = with_pem(std::move(text.value()));
  if (key.is_err()) co_return err(E{E::Kind::Pem, path, key.error().display()});
  co_return std::move(key.value());
}

}  // namespace wuk::tls

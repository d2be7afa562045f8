// Private keys as PKCS#8 DER in buffers that are zero-filled before release,
// and secret PEM output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <glib.h>

#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace wuk::tls {

// A byte buffer sized once, zero-filled before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n);  // zero-filled
  SecretBytes(std::span<const std::uint8_t> copy_from);
  SecretBytes(SecretBytes &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
  SecretBytes &operator=(SecretBytes &&o) noexcept;
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() { wipe(); }
  std::uint8_t *data() { return p_; }
  const std::uint8_t *data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const std::uint8_t> span() const { return {p_, n_}; }
  std::string_view view() const { return {reinterpret_cast<const char *>(p_), n_}; }
  // Shrinks the visible length without reallocating (the tail is wiped).
  void truncate(std::size_t n);
  void wipe() noexcept;

 private:
  std::uint8_t *p_ = nullptr;
  std::size_t n_ = 0;
};

// A secret text: the same buffer holding UTF-8 (or any) text.
using SecretString = SecretBytes;
SecretString secret_string(std::string &&text);  // takes the text over and wipes the source

struct InvalidPrivateKeyError {
  enum class Kind { InvalidPkcs8, NotSupportedKey } kind;
  std::string detail;
  std::string display() const;
};

struct InvalidKeyPemError {
  enum class Kind { Pem, NoPrivateKey, InvalidPrivateKey } kind;
  std::string detail;  // codec description, or the private-key error's text
  std::string display() const;
};
GError *to_gerror(const InvalidKeyPemError &e);  // WukTlsError code 1

struct KeyPemLoadFileError {
  enum class Kind { File, Pem } kind;
  std::string path;
  std::string detail;
  std::string display() const;
};

namespace pem {
enum class LineEnding { CRLF, LF };
SecretString to_secret_pem(std::span<const std::uint8_t> der, LineEnding ending);
}  // namespace pem

class PrivateKey {
 public:
  static Result<PrivateKey, InvalidPrivateKeyError> with_der(SecretBytes der);
  static Result<PrivateKey, InvalidKeyPemError> with_pem(SecretString pem);
  static rt::Task<Result<PrivateKey, KeyPemLoadFileError>> load_pemfile(std::string path);

  PrivateKey clone_key() const { return PrivateKey(SecretBytes(der_.span())); }
  SecretString to_secret_pem() const { return pem::to_secret_pem(der_.span(), pem::LineEnding::CRLF); }
  std::span<const std::uint8_t> der() const { return der_.span(); }
  // Consumes the key: the DER bytes in the TLS library's key container.
  SecretBytes into_tls_private_key() && { return std::move(der_); }

 private:
  explicit PrivateKey(SecretBytes der) : der_(std::move(der)) {}
  SecretBytes der_;
};

}  // namespace wuk::tls

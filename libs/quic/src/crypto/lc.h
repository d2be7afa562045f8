// The one place where the QUIC library calls the crypto library. The calls
// are shaped like the typed interface packet protection needs (HKDF salt,
// pseudo-random key and output, AEAD keys that seal with an extra input,
// header-protection keys), so that only this folder changes when the crypto
// library offers such an interface itself.
//
// Every object wipes its key bytes when it goes away; none can be printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quic::crypto::lc {

using Bytes = std::span<const uint8_t>;

// A wipe of key material that the compiler cannot drop: the barrier tells
// it the zeros are read. Inline, so that a 12-byte nonce costs two stores.
inline void wipe(void *p, size_t n) {
  if (n == 0) return;
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
// Fills `out` from the crypto library's generator; false if it failed.
bool random_fill(std::span<uint8_t> out);
// The ChaCha20 keystream of `key` from the 64-byte block `counter` of a zero
// nonce into all of `out` (a multiple of 64 bytes); the 64-bit counter
// carries into the first nonce word.
void chacha20_keystream(const uint8_t key[32], uint64_t counter, std::span<uint8_t> out);
// Constant-time equality of two byte strings of the same length.
bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n);

namespace hkdf {
enum class Algorithm : uint8_t { Sha256, Sha384 };
inline constexpr size_t hash_len(Algorithm a) { return a == Algorithm::Sha256 ? 32 : 48; }

// An HKDF pseudo-random key bound to its hash (at most 48 bytes).
class Prk {
 public:
  Prk() = default;
  // Takes the bytes as they are (a TLS traffic secret is already a PRK).
  static Prk new_less_safe(Algorithm alg, Bytes value);
  Prk(const Prk &o) { *this = o; }
  Prk &operator=(const Prk &o);
  ~Prk() { wipe(bytes_.data(), bytes_.size()); }
  Algorithm algorithm() const { return alg_; }
  Bytes bytes() const { return {bytes_.data(), len_}; }
  // HKDF-Expand with `info` into all of `out`; false only when `out` is longer
  // than 255 hash lengths.
  bool expand(Bytes info, std::span<uint8_t> out) const;

 private:
  Algorithm alg_ = Algorithm::Sha256;
  std::array<uint8_t, 48> bytes_{};
  size_t len_ = 0;
};

class Salt {
 public:
  Salt(Algorithm alg, Bytes salt);
  ~Salt() { wipe(salt_.data(), salt_.size()); }
  Prk extract(Bytes ikm) const;

 private:
  Algorithm alg_;
  std::array<uint8_t, 64> salt_{};
  size_t len_ = 0;
};
}  // namespace hkdf

namespace aead {
enum class Algorithm : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, Aes256GcmSiv };
inline constexpr size_t key_len(Algorithm a) { return a == Algorithm::Aes128Gcm ? 16 : 32; }
inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;

struct CtxDeleter {
  void operator()(void *ctx) const;
};

// An AEAD key for per-packet nonces chosen by the caller.
class LessSafeKey {
 public:
  // None when the key bytes do not fit the algorithm.
  static std::unique_ptr<LessSafeKey> new_key(Algorithm alg, Bytes key);
  Algorithm algorithm() const { return alg_; }
  // Seals `in_out` in place; `extra` is encrypted into the front of
  // `extra_and_tag`, which then takes the 16-byte tag (its size must be
  // extra.size() + 16). False when the library refuses (input too long).
  bool seal_in_place_with_extra(const uint8_t nonce[NONCE_LEN], Bytes aad, std::span<uint8_t> in_out, Bytes extra,
                                std::span<uint8_t> extra_and_tag) const;
  // Opens ciphertext-and-tag in place; false on a bad tag or a refused input.
  bool open_within(const uint8_t nonce[NONCE_LEN], Bytes aad, std::span<uint8_t> in_out_with_tag) const;

 private:
  LessSafeKey(Algorithm alg, void *ctx) : alg_(alg), ctx_(ctx) {}
  Algorithm alg_;
  std::unique_ptr<void, CtxDeleter> ctx_;
};
}  // namespace aead

// QUIC header protection (RFC 9001 section 5.4): the mask of a 16-byte
// sample from one AES block or one ChaCha20 block.
class HeaderProtectionKey {
 public:
  enum class Algorithm : uint8_t { Aes128, Aes256, ChaCha20 };
  static std::unique_ptr<HeaderProtectionKey> new_key(Algorithm alg, Bytes key);
  ~HeaderProtectionKey();
  Algorithm algorithm() const { return alg_; }
  std::array<uint8_t, 5> header_mask(const uint8_t sample[16]) const;

 private:
  HeaderProtectionKey() = default;
  Algorithm alg_ = Algorithm::Aes128;
  alignas(16) uint8_t state_[256]{};  // an AES key schedule or the ChaCha20 key
};

}  // namespace quic::crypto::lc

// Authenticated encryption with associated data over the library's EVP_AEAD
// contexts: algorithm descriptors, keys with caller nonces (`UnboundKey`,
// `LessSafeKey`), TLS record keys that refuse a reused or decreasing
// nonce, random-nonce keys, and counter nonce sequences.
//
// Seal and open work in place. A failed seal or open leaves zeros where its
// output would have been, never plaintext.
#pragma once

#include <stdint.h>

#include <array>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quzlc/aead.h>

#include "quzlc/api/error.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/iv.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::aead {

inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMaxTagLen = 16;

enum class AlgorithmId : uint8_t {
  AES_128_GCM = 0,
  AES_192_GCM = 1,
  AES_256_GCM = 2,
  AES_128_GCM_SIV = 3,
  AES_256_GCM_SIV = 4,
  CHACHA20_POLY1305 = 5,
};
std::string_view name(AlgorithmId id);

using Unspecified = error::Unspecified;

// One keyed library context and the variant it was built as.
class AeadCtx {
 public:
  enum class Variant : uint8_t {
    Aes128Gcm = 0,
    Aes192Gcm = 1,
    Aes256Gcm = 2,
    Aes128GcmSiv = 3,
    Aes256GcmSiv = 4,
    Aes128GcmRandNonce = 5,
    Aes256GcmRandNonce = 6,
    Aes128GcmTls12 = 7,
    Aes256GcmTls12 = 8,
    Aes128GcmTls13 = 9,
    Aes256GcmTls13 = 10,
    ChaCha20 = 11,
  };
  enum class Direction : uint8_t { Open = 0, Seal = 1 };
  using Result = wuk::Result<AeadCtx, Unspecified>;
  using Key = std::span<const uint8_t>;

  static Result aes_128_gcm(Key key, size_t tag_len);
  static Result aes_192_gcm(Key key, size_t tag_len);
  static Result aes_256_gcm(Key key, size_t tag_len);
  static Result aes_128_gcm_siv(Key key, size_t tag_len);
  static Result aes_256_gcm_siv(Key key, size_t tag_len);
  static Result aes_128_gcm_randnonce(Key key, size_t tag_len, size_t nonce_len);
  static Result aes_256_gcm_randnonce(Key key, size_t tag_len, size_t nonce_len);
  static Result aes_128_gcm_tls12(Key key, size_t tag_len, Direction direction);
  static Result aes_256_gcm_tls12(Key key, size_t tag_len, Direction direction);
  static Result aes_128_gcm_tls13(Key key, size_t tag_len, Direction direction);
  static Result aes_256_gcm_tls13(Key key, size_t tag_len, Direction direction);
  static Result chacha20(Key key, size_t tag_len);

  Variant variant() const { return variant_; }
  bool is_rand_nonce() const { return variant_ == Variant::Aes128GcmRandNonce || variant_ == Variant::Aes256GcmRandNonce; }
  const EVP_AEAD_CTX *get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(EVP_AEAD_CTX *ctx) const { EVP_AEAD_CTX_free(ctx); }
  };
  static Result build(Variant variant, const EVP_AEAD *aead, size_t want_len, Key key, size_t tag_len,
                      std::optional<Direction> direction);
  AeadCtx(Variant variant, EVP_AEAD_CTX *ctx) : variant_(variant), ctx_(ctx) {}
  Variant variant_;
  std::unique_ptr<EVP_AEAD_CTX, Free> ctx_;
};

struct Algorithm {
  AeadCtx::Result (*init)(std::span<const uint8_t> key, size_t tag_len);
  size_t key_len_;
  AlgorithmId id_;
  uint64_t max_input_len;

  size_t key_len() const { return key_len_; }
  size_t tag_len() const { return kTagLen; }
  size_t nonce_len() const { return kNonceLen; }
  AlgorithmId id() const { return id_; }
  // The key length of an HKDF output whose length type is this algorithm.
  size_t len() const { return key_len_; }
  std::string debug() const { return std::string(name(id_)); }
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id_ == b.id_; }
};

namespace aes_gcm {
AeadCtx::Result init_128_aead(std::span<const uint8_t> key, size_t tag_len);
AeadCtx::Result init_256_aead(std::span<const uint8_t> key, size_t tag_len);
AeadCtx::Result init_128_aead_siv(std::span<const uint8_t> key, size_t tag_len);
AeadCtx::Result init_256_aead_siv(std::span<const uint8_t> key, size_t tag_len);
}  // namespace aes_gcm
namespace chacha {
AeadCtx::Result init_chacha_aead(std::span<const uint8_t> key, size_t tag_len);
}  // namespace chacha

inline constexpr Algorithm kAes128Gcm{&aes_gcm::init_128_aead, 16, AlgorithmId::AES_128_GCM, UINT64_MAX};
inline constexpr Algorithm kAes256Gcm{&aes_gcm::init_256_aead, 32, AlgorithmId::AES_256_GCM, UINT64_MAX};
inline constexpr Algorithm kAes128GcmSiv{&aes_gcm::init_128_aead_siv, 16, AlgorithmId::AES_128_GCM_SIV, UINT64_MAX};
inline constexpr Algorithm kAes256GcmSiv{&aes_gcm::init_256_aead_siv, 32, AlgorithmId::AES_256_GCM_SIV, UINT64_MAX};
inline constexpr Algorithm kChaCha20Poly1305{&chacha::init_chacha_aead, 32, AlgorithmId::CHACHA20_POLY1305,
                                             UINT64_MAX};

// Exactly 12 bytes; wiped when it ends. Each seal or open takes one.
class Nonce {
 public:
  static Nonce assume_unique_for_key(const std::array<uint8_t, kNonceLen> &bytes) { return Nonce(bytes); }
  static wuk::Result<Nonce, Unspecified> try_assume_unique_for_key(std::span<const uint8_t> bytes);
  const uint8_t *data() const { return iv_.data(); }
  std::span<const uint8_t, kNonceLen> as_ref() const { return iv_.as_ref(); }

 private:
  explicit Nonce(iv::Iv96 iv) : iv_(std::move(iv)) {}
  explicit Nonce(const std::array<uint8_t, kNonceLen> &bytes) : iv_(bytes) {}
  iv::Iv96 iv_;
};

class Tag {
 public:
  Tag() = default;
  // The first `len` bytes; a length above 16 is a programming fault.
  std::span<const uint8_t> as_ref() const;
  std::string debug() const { return "Tag"; }

 private:
  friend class UnboundKey;
  std::array<uint8_t, kMaxTagLen> bytes_{};
  size_t len_ = 0;
};

// A growable buffer: contiguous bytes that can be lengthened.
template <class B>
concept InOut = requires(B b, size_t n) {
  { b.data() } -> std::convertible_to<uint8_t *>;
  { b.size() } -> std::convertible_to<size_t>;
  b.resize(n);
};

class UnboundKey {
 public:
  static wuk::Result<UnboundKey, Unspecified> create(const Algorithm &algorithm, std::span<const uint8_t> key);
  // The algorithm's key length of HKDF output.
  static UnboundKey from_okm(const hkdf::Okm<Algorithm> &okm);
  UnboundKey(const Algorithm &algorithm, AeadCtx ctx) : algorithm_(&algorithm), ctx_(std::move(ctx)) {}
  UnboundKey(UnboundKey &&) noexcept = default;
  UnboundKey &operator=(UnboundKey &&) noexcept = default;

  const Algorithm &algorithm() const { return *algorithm_; }
  const AeadCtx &ctx() const { return ctx_; }
  std::string debug() const { return "UnboundKey { algorithm: " + algorithm_->debug() + " }"; }

  // The shared routines. A nonce may be absent only for the random-nonce
  // contexts; the result is the nonce used.
  template <InOut B>
  wuk::Result<Nonce, Unspecified> seal_in_place_append_tag(std::optional<Nonce> nonce, std::span<const uint8_t> aad,
                                                           B &in_out) const {
    const size_t len = in_out.size();
    if (len > algorithm_->max_input_len) return wuk::err(Unspecified{});
    if (nonce) {
      in_out.resize(len + kTagLen);
      auto r = seal_appended(*nonce, aad, in_out.data(), len);
      if (r.is_err()) return wuk::err(Unspecified{});
      return std::move(*nonce);
    }
    std::array<uint8_t, kTagLen + kNonceLen> extra{};
    auto r = seal_rand_nonce(aad, in_out.data(), len, extra);
    if (r.is_err()) return wuk::err(Unspecified{});
    in_out.resize(len + kTagLen);
    memcpy(in_out.data() + len, extra.data(), kTagLen);
    std::array<uint8_t, kNonceLen> used;
    memcpy(used.data(), extra.data() + kTagLen, kNonceLen);
    Nonce n = Nonce::assume_unique_for_key(used);
    ZIDUVUD_cleanse(used.data(), used.size());
    return n;
  }
  wuk::Result<Tag, Unspecified> seal_in_place_detached_tag(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return detached(nonce, aad, in_out);
  }
  // `extra_in` is encrypted as a continuation of `in_out` into the front of
  // `extra_out`, followed by the tag: `extra_out` holds at least
  // extra_in.size() + 16 bytes.
  wuk::Result<wuk::Ok, Unspecified> seal_in_place_with_extra(Nonce nonce, std::span<const uint8_t> aad,
                                                             std::span<uint8_t> in_out,
                                                             std::span<const uint8_t> extra_in,
                                                             std::span<uint8_t> extra_out) const {
    return with_extra(nonce, aad, in_out, extra_in, extra_out);
  }
  // Ciphertext and tag in; the plaintext prefix out. For a random-nonce
  // context the nonce is the one its seal returned.
  wuk::Result<std::span<uint8_t>, Unspecified> open_within(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return open(nonce, aad, in_out);
  }

 private:
  // The keys built on this one pass their nonce on by reference (it is
  // wiped once, where the caller's value ends).
  friend class LessSafeKey;
  friend class TlsRecordSealingKey;
  friend class TlsRecordOpeningKey;
  friend class RandomizedNonceKey;
  wuk::Result<Tag, Unspecified> detached(const Nonce &nonce, std::span<const uint8_t> aad,
                                         std::span<uint8_t> in_out) const;
  wuk::Result<wuk::Ok, Unspecified> with_extra(const Nonce &nonce, std::span<const uint8_t> aad,
                                               std::span<uint8_t> in_out, std::span<const uint8_t> extra_in,
                                               std::span<uint8_t> extra_out) const;
  wuk::Result<std::span<uint8_t>, Unspecified> open(const Nonce &nonce, std::span<const uint8_t> aad,
                                                    std::span<uint8_t> in_out) const;
  wuk::Result<wuk::Ok, Unspecified> seal_appended(const Nonce &nonce, std::span<const uint8_t> aad, uint8_t *buf,
                                                  size_t len) const;
  wuk::Result<wuk::Ok, Unspecified> seal_rand_nonce(std::span<const uint8_t> aad, uint8_t *buf, size_t len,
                                                    std::span<uint8_t, kTagLen + kNonceLen> extra) const;
  const Algorithm *algorithm_;
  AeadCtx ctx_;
};

// A key with a caller nonce on every call.
class LessSafeKey {
 public:
  explicit LessSafeKey(UnboundKey key) : key_(std::move(key)) {}
  const Algorithm &algorithm() const { return key_.algorithm(); }
  std::string debug() const { return "LessSafeKey { algorithm: " + key_.algorithm().debug() + " }"; }

  template <InOut B>
  wuk::Result<wuk::Ok, Unspecified> seal_in_place_append_tag(Nonce nonce, std::span<const uint8_t> aad,
                                                             B &in_out) const {
    auto r = key_.seal_in_place_append_tag(std::optional<Nonce>(std::move(nonce)), aad, in_out);
    if (r.is_err()) return wuk::err(Unspecified{});
    return wuk::ok;
  }
  wuk::Result<Tag, Unspecified> seal_in_place_detached_tag(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return key_.detached(nonce, aad, in_out);
  }
  wuk::Result<wuk::Ok, Unspecified> seal_in_place_with_extra(Nonce nonce, std::span<const uint8_t> aad,
                                                             std::span<uint8_t> in_out,
                                                             std::span<const uint8_t> extra_in,
                                                             std::span<uint8_t> extra_out) const {
    return key_.with_extra(nonce, aad, in_out, extra_in, extra_out);
  }
  wuk::Result<std::span<uint8_t>, Unspecified> open_within(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return key_.open(nonce, aad, in_out);
  }
  // Several messages in one call (EVP_AEAD_CTX_seal_batch and
  // _open_batch: each message's nonce is 12 bytes of its own, `ok` is set
  // per message, the count of those that succeeded is returned), for
  // packets sealed or opened a batch at a time. The results are those of
  // the calls above, byte for byte.
  size_t seal_batch(std::span<EVP_AEAD_BATCH_MSG> msgs) const { return batch(msgs, true); }
  size_t open_batch(std::span<EVP_AEAD_BATCH_MSG> msgs) const { return batch(msgs, false); }

 private:
  size_t batch(std::span<EVP_AEAD_BATCH_MSG> msgs, bool seal) const {
    const size_t max = key_.algorithm().max_input_len;
    bool refused = false;
    for (auto &m : msgs) refused = refused || m.in_len > max;
    if (refused || key_.ctx().is_rand_nonce()) {
      // As the calls above, one at a time (they refuse what is too long).
      size_t done = 0;
      for (auto &m : msgs) {
        m.ok = 0;
        if (m.in_len > max || key_.ctx().is_rand_nonce()) continue;
        done += seal ? EVP_AEAD_CTX_seal_batch(key_.ctx().get(), &m, 1)
                     : EVP_AEAD_CTX_open_batch(key_.ctx().get(), &m, 1);
      }
      return done;
    }
    return seal ? EVP_AEAD_CTX_seal_batch(key_.ctx().get(), msgs.data(), msgs.size())
                : EVP_AEAD_CTX_open_batch(key_.ctx().get(), msgs.data(), msgs.size());
  }
  UnboundKey key_;
};

// Nonce sequences: each nonce once, at most `limit` of them.
class NonceSequence {
 public:
  virtual ~NonceSequence() = default;
  virtual wuk::Result<Nonce, Unspecified> advance() = 0;
};

// 8 identifier bytes, then a 32-bit big-endian counter that wraps.
class Counter32 final : public NonceSequence {
 public:
  Counter32(const std::array<uint8_t, 8> &identifier, uint32_t limit, uint32_t counter = 0)
      : identifier_(identifier), limit_(limit), counter_(counter) {}
  wuk::Result<Nonce, Unspecified> advance() override;
  uint32_t generated() const { return generated_; }

 private:
  std::array<uint8_t, 8> identifier_;
  uint32_t limit_;
  uint32_t generated_ = 0;
  uint32_t counter_;
};

// 4 identifier bytes, then a 64-bit big-endian counter that wraps.
class Counter64 final : public NonceSequence {
 public:
  Counter64(const std::array<uint8_t, 4> &identifier, uint64_t limit, uint64_t counter = 0)
      : limit_(limit), counter_(counter), identifier_(identifier) {}
  wuk::Result<Nonce, Unspecified> advance() override;
  uint64_t generated() const { return generated_; }

 private:
  uint64_t limit_;
  uint64_t generated_ = 0;
  uint64_t counter_;
  std::array<uint8_t, 4> identifier_;
};

// TLS record keys: the library refuses a seal whose nonce repeats or goes
// back (TLS 1.2: the last 8 bytes; TLS 1.3: the sequence number under the
// first nonce's mask).
enum class TlsProtocolId : uint8_t { TLS12 = 0, TLS13 = 1 };
std::string_view name(TlsProtocolId id);

class TlsRecordSealingKey {
 public:
  static wuk::Result<TlsRecordSealingKey, Unspecified> create(const Algorithm &algorithm, TlsProtocolId protocol,
                                                              std::span<const uint8_t> key);
  const Algorithm &algorithm() const { return key_.algorithm(); }
  TlsProtocolId protocol() const { return protocol_; }
  std::string debug() const;

  template <InOut B>
  wuk::Result<wuk::Ok, Unspecified> seal_in_place_append_tag(Nonce nonce, std::span<const uint8_t> aad,
                                                             B &in_out) const {
    auto r = key_.seal_in_place_append_tag(std::optional<Nonce>(std::move(nonce)), aad, in_out);
    if (r.is_err()) return wuk::err(Unspecified{});
    return wuk::ok;
  }
  wuk::Result<Tag, Unspecified> seal_in_place_detached_tag(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return key_.detached(nonce, aad, in_out);
  }

 private:
  TlsRecordSealingKey(UnboundKey key, TlsProtocolId protocol) : key_(std::move(key)), protocol_(protocol) {}
  UnboundKey key_;
  TlsProtocolId protocol_;
};

class TlsRecordOpeningKey {
 public:
  static wuk::Result<TlsRecordOpeningKey, Unspecified> create(const Algorithm &algorithm, TlsProtocolId protocol,
                                                              std::span<const uint8_t> key);
  const Algorithm &algorithm() const { return key_.algorithm(); }
  TlsProtocolId protocol() const { return protocol_; }
  std::string debug() const;
  wuk::Result<std::span<uint8_t>, Unspecified> open_within(Nonce nonce, std::span<const uint8_t> aad,
                                                           std::span<uint8_t> in_out) const {
    return key_.open(nonce, aad, in_out);
  }

 private:
  TlsRecordOpeningKey(UnboundKey key, TlsProtocolId protocol) : key_(std::move(key)), protocol_(protocol) {}
  UnboundKey key_;
  TlsProtocolId protocol_;
};

// A key that draws each seal's nonce itself and returns it: AES-GCM (the
// library draws it) or AES-GCM-SIV (drawn here from the system generator).
class RandomizedNonceKey {
 public:
  static wuk::Result<RandomizedNonceKey, Unspecified> create(const Algorithm &algorithm,
                                                             std::span<const uint8_t> key);
  const Algorithm &algorithm() const { return key_.algorithm(); }
  std::string debug() const { return "RandomizedNonceKey { algorithm: " + algorithm().debug() + " }"; }

  template <InOut B>
  wuk::Result<Nonce, Unspecified> seal_in_place_append_tag(std::span<const uint8_t> aad, B &in_out) const {
    if (key_.ctx().is_rand_nonce()) return key_.seal_in_place_append_tag(std::nullopt, aad, in_out);
    auto nonce = draw_nonce();
    if (nonce.is_err()) return wuk::err(Unspecified{});
    return key_.seal_in_place_append_tag(std::optional<Nonce>(std::move(nonce).value()), aad, in_out);
  }
  wuk::Result<std::span<uint8_t>, Unspecified> open_in_place(Nonce nonce, std::span<const uint8_t> aad,
                                                             std::span<uint8_t> in_out) const {
    return key_.open(nonce, aad, in_out);
  }

 private:
  explicit RandomizedNonceKey(UnboundKey key) : key_(std::move(key)) {}
  static wuk::Result<Nonce, Unspecified> draw_nonce();
  UnboundKey key_;
};

// The OpenSSH "chacha20-poly1305@openssh.com" keys: 64 bytes kept as the
// payload half (bytes 0-31) and the length half (bytes 32-63), wiped when
// the key ends. Only their construction is offered.
namespace chacha20_poly1305_openssh {
class KeyHalves {
 public:
  explicit KeyHalves(const std::array<uint8_t, 64> &key);
  KeyHalves(const KeyHalves &) = delete;
  KeyHalves &operator=(const KeyHalves &) = delete;
  ~KeyHalves();
  // Stored as (bytes 32-63, bytes 0-31).
  std::span<const uint8_t, 32> length_key() const { return k1_; }
  std::span<const uint8_t, 32> payload_key() const { return k2_; }

 private:
  std::array<uint8_t, 32> k1_;
  std::array<uint8_t, 32> k2_;
};
class SealingKey : public KeyHalves {
 public:
  explicit SealingKey(const std::array<uint8_t, 64> &key) : KeyHalves(key) {}
};
class OpeningKey : public KeyHalves {
 public:
  explicit OpeningKey(const std::array<uint8_t, 64> &key) : KeyHalves(key) {}
};
}  // namespace chacha20_poly1305_openssh

}  // namespace quzlc::api::aead

// HMAC over the digests of quzlc::api::digest. A `Key` holds a library
// context that has absorbed the key once; each signature works on a copy of
// it, so one key signs from several threads at once.
#pragma once

#include <stdint.h>

#include <array>
#include <span>
#include <string>

#include <quzlc/hmac.h>

#include "quzlc/api/digest.h"
#include "quzlc/api/error.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/rand.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::hmac {

struct Algorithm {
  const digest::Algorithm *digest;

  size_t tag_len() const { return digest->output_len; }
  // The key length of an HKDF output whose length type is this algorithm.
  size_t len() const { return digest->output_len; }
  const digest::Algorithm &digest_algorithm() const { return *digest; }
  // "Algorithm(SHA256)".
  std::string debug() const { return "Algorithm(" + std::string(digest->name()) + ")"; }
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return *a.digest == *b.digest; }
};

inline constexpr Algorithm kHmacSha1{&digest::kSha1};
inline constexpr Algorithm kHmacSha224{&digest::kSha224};
inline constexpr Algorithm kHmacSha256{&digest::kSha256};
inline constexpr Algorithm kHmacSha384{&digest::kSha384};
inline constexpr Algorithm kHmacSha512{&digest::kSha512};

// One library HMAC context by value; wiped when it ends.
class LcHmacCtx {
 public:
  LcHmacCtx() { HMAC_CTX_init(&ctx_); }
  LcHmacCtx(const LcHmacCtx &other);
  LcHmacCtx &operator=(const LcHmacCtx &other);
  ~LcHmacCtx() { HMAC_CTX_cleanup(&ctx_); }

  HMAC_CTX *get() { return &ctx_; }
  const HMAC_CTX *get() const { return &ctx_; }

 private:
  HMAC_CTX ctx_;
};

class Tag {
 public:
  std::span<const uint8_t> bytes() const { return {value_.data(), len_}; }

 private:
  friend class Context;
  std::array<uint8_t, digest::kMaxOutputLen> value_{};
  size_t len_ = 0;
};

class Key {
 public:
  // Keys of any length (an empty one too); longer than the hash block they
  // are hashed first, inside the library, as RFC 2104 prescribes.
  static wuk::Result<Key, error::Unspecified> try_new(const Algorithm &algorithm, std::span<const uint8_t> key);
  Key(const Algorithm &algorithm, std::span<const uint8_t> key);
  // A key of the digest's output length drawn from the source.
  static wuk::Result<Key, error::Unspecified> generate(const Algorithm &algorithm, rand::SecureRandom &random);
  // A key of HashLen bytes of HKDF output.
  static Key from_okm(const hkdf::Okm<Algorithm> &okm);

  const Algorithm &algorithm() const { return algorithm_; }
  // "Key { algorithm: Algorithm(SHA256) }": never the key.
  std::string debug() const { return "Key { algorithm: " + algorithm_.debug() + " }"; }

 private:
  friend class Context;
  explicit Key(const Algorithm &algorithm) : algorithm_(algorithm) {}
  Algorithm algorithm_;
  LcHmacCtx ctx_;
};

class Context {
 public:
  static Context with_key(const Key &key) { return Context(key); }
  void update(std::span<const uint8_t> data);
  // Signing consumes the context.
  Tag sign() &&;
  const Algorithm &algorithm() const { return algorithm_; }
  std::string debug() const { return "Context { algorithm: " + algorithm_.debug() + " }"; }

 private:
  explicit Context(const Key &key) : algorithm_(key.algorithm_), ctx_(key.ctx_) {}
  Algorithm algorithm_;
  LcHmacCtx ctx_;
};

Tag sign(const Key &key, std::span<const uint8_t> data);

// Success when `tag` is the tag of `data`, compared in constant time over
// the whole length; `Unspecified` otherwise (a length mismatch included).
wuk::Result<wuk::Ok, error::Unspecified> verify(const Key &key, std::span<const uint8_t> data,
                                                std::span<const uint8_t> tag);

}  // namespace quzlc::api::hmac

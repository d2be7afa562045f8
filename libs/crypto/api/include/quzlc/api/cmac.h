// CMAC (NIST SP 800-38B) over AES-128/192/256 and triple DES. A `Key`
// holds a library context keyed once; each `Context` works on a copy.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <span>
#include <string>

#include <quzlc/cmac.h>

#include "quzlc/api/error.h"
#include "quzlc/api/ptr.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::cmac {

enum class AlgorithmId : uint8_t { Aes128, Aes192, Aes256, Tdes };

struct Algorithm {
  AlgorithmId id;
  size_t key_len;
  size_t tag_len;
  std::string debug() const;
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id == b.id; }
};

inline constexpr Algorithm kAes128{AlgorithmId::Aes128, 16, 16};
inline constexpr Algorithm kAes192{AlgorithmId::Aes192, 24, 16};
inline constexpr Algorithm kAes256{AlgorithmId::Aes256, 32, 16};
inline constexpr Algorithm kTdes{AlgorithmId::Tdes, 24, 8};

// An owned library context; a copy is a new context copied from it.
using LcCmacCtx = ptr::ManagedPointer<CMAC_CTX>;

class Tag {
 public:
  std::span<const uint8_t> as_ref() const { return {bytes_.data(), len_}; }

 private:
  friend class Context;
  std::array<uint8_t, 16> bytes_{};
  size_t len_ = 0;
};

class Key {
 public:
  static wuk::Result<Key, error::Unspecified> create(const Algorithm &algorithm, std::span<const uint8_t> key);
  static wuk::Result<Key, error::Unspecified> generate(const Algorithm &algorithm);
  const Algorithm &algorithm() const { return algorithm_; }
  std::string debug() const { return "Key { algorithm: " + algorithm_.debug() + " }"; }

 private:
  friend class Context;
  Key(const Algorithm &algorithm, LcCmacCtx ctx) : algorithm_(algorithm), ctx_(std::move(ctx)) {}
  Algorithm algorithm_;
  LcCmacCtx ctx_;
};

class Context {
 public:
  static Context with_key(const Key &key) { return Context(key); }
  wuk::Result<wuk::Ok, error::Unspecified> update(std::span<const uint8_t> data);
  // Signing consumes the context.
  wuk::Result<Tag, error::Unspecified> sign() &&;
  const Algorithm &algorithm() const { return algorithm_; }
  CMAC_CTX *lc_ctx() const { return ctx_.get(); }
  std::string debug() const { return "Context { algorithm: " + algorithm_.debug() + " }"; }

 private:
  explicit Context(const Key &key) : algorithm_(key.algorithm_), ctx_(key.ctx_) {}
  Algorithm algorithm_;
  LcCmacCtx ctx_;
};

// The library's final step into the caller's span: the written prefix, which
// must be the algorithm's tag length and fit the span.
wuk::Result<std::span<uint8_t>, error::Unspecified> internal_sign(Context &&ctx, std::span<uint8_t> output);

}  // namespace quzlc::api::cmac

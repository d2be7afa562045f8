// Hash algorithms of the typed API: incremental `Context`, one-shot
// `digest`, and the `Digest` value both produce.
#pragma once

#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <quzlc/evp_md.h>

#include "quzlc/api/error.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::digest {

enum class AlgorithmID : uint8_t { SHA1, SHA224, SHA256, SHA384, SHA512, SHA512_256, SHA3_256, SHA3_384, SHA3_512 };

std::string_view name(AlgorithmID id);

constexpr size_t kMaxOutputLen = 64;

struct Algorithm {
  // Writes output_len bytes at the start of out (at least that long).
  void (*one_shot)(std::span<const uint8_t> data, std::span<uint8_t> out);
  size_t output_len;
  size_t chaining_len;
  size_t block_len;
  uint64_t max_input_len;
  AlgorithmID id;

  std::string_view name() const { return digest::name(id); }
  friend bool operator==(const Algorithm &a, const Algorithm &b) { return a.id == b.id; }
};

extern const Algorithm kSha1;
extern const Algorithm kSha224;
extern const Algorithm kSha256;
extern const Algorithm kSha384;
extern const Algorithm kSha512;
extern const Algorithm kSha512_256;
extern const Algorithm kSha3_256;
extern const Algorithm kSha3_384;
extern const Algorithm kSha3_512;

// The library's descriptor of the algorithm.
const EVP_MD *match_digest_type(AlgorithmID id);

class Digest {
 public:
  // Bytes taken as a finished digest of the algorithm (no hashing): their
  // length must be the output length.
  static wuk::Result<Digest, error::Unspecified> import_less_safe(std::span<const uint8_t> bytes,
                                                                  const Algorithm &algorithm);

  const Algorithm &algorithm() const { return *algorithm_; }
  std::span<const uint8_t> bytes() const { return {value_.data(), algorithm_->output_len}; }
  // "SHA256:" and the bytes in lower-case hexadecimal.
  std::string debug() const;

 private:
  friend class Context;
  friend Digest digest(const Algorithm &, std::span<const uint8_t>);
  explicit Digest(const Algorithm &algorithm) : algorithm_(&algorithm) {}

  const Algorithm *algorithm_;
  std::array<uint8_t, kMaxOutputLen> value_{};
};

// One library digest context, cleaned up when it ends; copies are
// independent.
class DigestContext {
 public:
  static wuk::Result<DigestContext, error::Unspecified> create(const Algorithm &algorithm);
  static DigestContext new_uninit();
  DigestContext(const DigestContext &other);
  DigestContext &operator=(const DigestContext &other);
  DigestContext(DigestContext &&other) noexcept;
  DigestContext &operator=(DigestContext &&other) noexcept;
  ~DigestContext();

  EVP_MD_CTX *get() { return &ctx_; }
  const EVP_MD_CTX *get() const { return &ctx_; }

 private:
  DigestContext();
  EVP_MD_CTX ctx_;
};

// Incremental hashing; a copy taken before finishing goes on independently.
class Context {
 public:
  explicit Context(const Algorithm &algorithm);

  void update(std::span<const uint8_t> data);
  // Finishing consumes the context.
  Digest finish() &&;
  const Algorithm &algorithm() const { return *algorithm_; }

 private:
  const Algorithm *algorithm_;
  DigestContext ctx_;
  uint64_t count_ = 0;
};

Digest digest(const Algorithm &algorithm, std::span<const uint8_t> data);

}  // namespace quzlc::api::digest

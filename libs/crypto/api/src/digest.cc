/*
 * Computes SHA-1, SHA-2 and SHA-3 digests, either in one call or in steps. Constant algorithm
 * descriptors carry the sizes and a one-shot function; for stepwise use the id is mapped to the
 * library's digest type and a context is set up with it. That context is wrapped in a class that
 * frees, copies and moves it, and the hashing layer above adds a running byte count. Failures
 * while hashing panic, whereas context creation and digest import return errors.
 */
#include "quzlc/api/digest.h"

#include <string.h>

#include <limits>

#include <quzlc/sha.h>

#include "quzlc/api/hex.h"
#include "wuk/runtime/panic.h"

namespace quzlc::api::digest {
namespace {

constexpr uint64_t kMaxInput = std::numeric_limits<uint64_t>::max();

template <uint8_t *(*F)(const uint8_t *, size_t, uint8_t *)>
void sha2_one_shot(std::span<const uint8_t> data, std::span<uint8_t> out) {
  // No length is passed for out, so it must have room for the full digest of F.
  F(data.data(), data.size(), out.data());
}

// The library has no one-shot SHA-3: through a context.
template <const Algorithm &A>
void sha3_one_shot(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Context ctx(A);
  ctx.update(data);
  const Digest d = std::move(ctx).finish();
  memcpy(out.data(), d.bytes().data(), d.bytes().size());
}

}  // namespace

const Algorithm kSha1{sha2_one_shot<::SHA1>, 20, 20, 64, kMaxInput, AlgorithmID::SHA1};
// The state can be larger than the output: SHA-224 keeps 32 bytes and gives out 28, SHA-384 keeps
// 64 and gives out 48.
const Algorithm kSha224{sha2_one_shot<::SHA224>, 28, 32, 64, kMaxInput, AlgorithmID::SHA224};
const Algorithm kSha256{sha2_one_shot<::SHA256>, 32, 32, 64, kMaxInput, AlgorithmID::SHA256};
const Algorithm kSha384{sha2_one_shot<::SHA384>, 48, 64, 128, kMaxInput, AlgorithmID::SHA384};
const Algorithm kSha512{sha2_one_shot<::SHA512>, 64, 64, 128, kMaxInput, AlgorithmID::SHA512};
const Algorithm kSha512_256{sha2_one_shot<::SHA512_256>, 32, 64, 128, kMaxInput, AlgorithmID::SHA512_256};
// The descriptor is its own template argument. That needs only its address; the fields are read
// later, when the hash runs. The SHA-3 block size is 200 bytes less twice the output: 200 - 64 =
// 136 here.
const Algorithm kSha3_256{sha3_one_shot<kSha3_256>, 32, 32, 136, kMaxInput, AlgorithmID::SHA3_256};
const Algorithm kSha3_384{sha3_one_shot<kSha3_384>, 48, 48, 104, kMaxInput, AlgorithmID::SHA3_384};
const Algorithm kSha3_512{sha3_one_shot<kSha3_512>, 64, 64, 72, kMaxInput, AlgorithmID::SHA3_512};

std::string_view name(AlgorithmID id) {
  switch (id) {
    case AlgorithmID::SHA1: return "SHA1";
    case AlgorithmID::SHA224: return "SHA224";
    case AlgorithmID::SHA256: return "SHA256";
    case AlgorithmID::SHA384: return "SHA384";
    case AlgorithmID::SHA512: return "SHA512";
    case AlgorithmID::SHA512_256: return "SHA512_256";
    case AlgorithmID::SHA3_256: return "SHA3_256";
    case AlgorithmID::SHA3_384: return "SHA3_384";
    case AlgorithmID::SHA3_512: return "SHA3_512";
  }
  // Reached only for a value outside the enumerators; the panic text in match_digest_type can then
  // still be built.
  return "?";
}

const EVP_MD *match_digest_type(AlgorithmID id) {
  const EVP_MD *md = nullptr;
  switch (id) {
    case AlgorithmID::SHA1: md = EVP_sha1(); break;
    case AlgorithmID::SHA224: md = EVP_sha224(); break;
    case AlgorithmID::SHA256: md = EVP_sha256(); break;
    case AlgorithmID::SHA384: md = EVP_sha384(); break;
    case AlgorithmID::SHA512: md = EVP_sha512(); break;
    case AlgorithmID::SHA512_256: md = EVP_sha512_256(); break;
    case AlgorithmID::SHA3_256: md = EVP_sha3_256(); break;
    case AlgorithmID::SHA3_384: md = EVP_sha3_384(); break;
    case AlgorithmID::SHA3_512: md = EVP_sha3_512(); break;
  }
  if (md == nullptr) wuk::panic("Digest algorithm not found: " + std::string(name(id)));
  return md;
}

// Only the length is checked: any 32 bytes pass as a SHA-256 digest, whether or not a hash
// produced them.
wuk::Result<Digest, error::Unspecified> Digest::import_less_safe(std::span<const uint8_t> bytes,
                                                                 const Algorithm &algorithm) {
  if (bytes.size() != algorithm.output_len) return wuk::err(error::Unspecified{});
  Digest d(algorithm);
  memcpy(d.value_.data(), bytes.data(), bytes.size());
  return d;
}

std::string Digest::debug() const { return std::string(algorithm_->name()) + ":" + hex::encode(bytes()); }

// The destructor cleans up unconditionally, so ctx_ has to be a valid empty context even if no
// digest is ever set.
DigestContext::DigestContext() { EVP_MD_CTX_init(&ctx_); }

wuk::Result<DigestContext, error::Unspecified> DigestContext::create(const Algorithm &algorithm) {
  DigestContext c;
  if (EVP_DigestInit_ex(&c.ctx_, match_digest_type(algorithm.id), nullptr) != 1)
    return wuk::err(error::Unspecified{});  // c is cleaned up on the way out
  return c;
}

DigestContext DigestContext::new_uninit() { return DigestContext(); }

// Delegating first gives the library copy an initialised context to write into.
DigestContext::DigestContext(const DigestContext &other) : DigestContext() {
  if (EVP_MD_CTX_copy(&ctx_, &other.ctx_) != 1) wuk::panic("Unable to clone DigestContext");
}

DigestContext &DigestContext::operator=(const DigestContext &other) {
  // The copy is completed in a temporary and then moved in, so a failed copy leaves this object as
  // it was.
  if (this != &other) *this = DigestContext(other);
  return *this;
}

// The library context is a plain structure whose pointers it owns: moving
// it is a byte copy, after which the source is reset to an empty context.
DigestContext::DigestContext(DigestContext &&other) noexcept : ctx_(other.ctx_) { EVP_MD_CTX_init(&other.ctx_); }

DigestContext &DigestContext::operator=(DigestContext &&other) noexcept {
  if (this != &other) {
    // Frees what this context owns before its pointers are overwritten. The self-check matters
    // here, as cleaning up would otherwise destroy the source; resetting the source afterwards
    // keeps two destructors from freeing the same pointers.
    EVP_MD_CTX_cleanup(&ctx_);
    ctx_ = other.ctx_;
    EVP_MD_CTX_init(&other.ctx_);
  }
  return *this;
}

DigestContext::~DigestContext() { EVP_MD_CTX_cleanup(&ctx_); }

Context::Context(const Algorithm &algorithm)
    : algorithm_(&algorithm),
      ctx_([&] {
        auto c = DigestContext::create(algorithm);
        // A constructor can't return the error from create(), so it becomes a panic.
        if (!c) wuk::panic("digest context set-up failed");
        return std::move(c).value();
      }()) {}

void Context::update(std::span<const uint8_t> data) {
  // Unsigned addition wraps, which shows as a sum below the old count: 2^64 - 4 plus 10 gives 6.
  // The count is stored only once the library has accepted the data.
  const uint64_t n = count_ + data.size();
  if (n < count_ || n > algorithm_->max_input_len || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    wuk::panic("digest update failed");
  count_ = n;
}

Digest Context::finish() && {
  // Takes the context out of this object, so it is cleaned up when the call returns.
  DigestContext ctx = std::move(ctx_);
  Digest d(*algorithm_);
  unsigned int len = 0;
  if (EVP_DigestFinal(ctx.get(), d.value_.data(), &len) != 1) wuk::panic("EVP_DigestFinal failed");
  return d;
}

Digest digest(const Algorithm &algorithm, std::span<const uint8_t> data) {
  Digest d(algorithm);
  // For SHA-3 this runs through a Context, so the panics of update() and finish() apply here as
  // well.
  algorithm.one_shot(data, d.value_);
  return d;
}

}  // namespace quzlc::api::digest

/*
 * Computes and checks HMAC tags. A Key holds a library context already initialised with the
 * secret, and sign builds a Context from it, feeds the data and finishes it into a Tag. verify
 * signs the data again and compares the tags in constant time. Key setup either returns an error,
 * in try_new, or panics, in the constructor.
 */
#include "quzlc/api/hmac.h"

#include <quzlc/mem.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

#include "wuk/runtime/panic.h"

namespace quzlc::api::hmac {
namespace {

// The verdict of a comparison of secrets is public: under valgrind's
// constant-time check, tell memcheck so before branching on it.
int declassify(int v) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
#endif
  return v;
}

}  // namespace

// Delegating to the default constructor first readies ctx_, since the library copies only into an
// initialised context.
LcHmacCtx::LcHmacCtx(const LcHmacCtx &other) : LcHmacCtx() {
  if (HMAC_CTX_copy_ex(&ctx_, &other.ctx_) != 1) wuk::panic("Unable to clone LcHmacCtx");
}

LcHmacCtx &LcHmacCtx::operator=(const LcHmacCtx &other) {
  // Cleaning up on self-assignment would destroy the very state about to be copied.
  if (this != &other) {
    HMAC_CTX_cleanup(&ctx_);
    HMAC_CTX_init(&ctx_);
    if (HMAC_CTX_copy_ex(&ctx_, &other.ctx_) != 1) wuk::panic("Unable to clone LcHmacCtx");
  }
  return *this;
}

wuk::Result<Key, error::Unspecified> Key::try_new(const Algorithm &algorithm, std::span<const uint8_t> key) {
  Key k(algorithm);
  if (HMAC_Init_ex(k.ctx_.get(), key.data(), key.size(), digest::match_digest_type(algorithm.digest->id), nullptr) !=
      1)
    return wuk::err(error::Unspecified{});
  return k;
}

Key::Key(const Algorithm &algorithm, std::span<const uint8_t> key) : algorithm_(algorithm) {
  if (HMAC_Init_ex(ctx_.get(), key.data(), key.size(), digest::match_digest_type(algorithm.digest->id), nullptr) != 1)
    wuk::panic("Unable to create HmacContext");
}

wuk::Result<Key, error::Unspecified> Key::generate(const Algorithm &algorithm, rand::SecureRandom &random) {
  std::array<uint8_t, digest::kMaxOutputLen> bytes{};
  // The key is as long as the tag, for example 32 bytes with SHA-256; the rest of the array stays
  // unused.
  const std::span<uint8_t> key(bytes.data(), algorithm.tag_len());
  if (random.fill(key).is_err()) {
    ZIDUVUD_cleanse(bytes.data(), bytes.size());
    return wuk::err(error::Unspecified{});
  }
  Key k(algorithm, key);
  // The context has absorbed the key, so the stack copy is wiped; the failure path above does the
  // same.
  ZIDUVUD_cleanse(bytes.data(), bytes.size());
  return k;
}

Key Key::from_okm(const hkdf::Okm<Algorithm> &okm) {
  std::array<uint8_t, digest::kMaxOutputLen> bytes{};
  const std::span<uint8_t> key(bytes.data(), okm.len().len());
  if (okm.fill(key).is_err()) wuk::panic("HKDF fill failed");
  Key k(okm.len(), key);
  ZIDUVUD_cleanse(bytes.data(), bytes.size());
  return k;
}

void Context::update(std::span<const uint8_t> data) {
  if (HMAC_Update(ctx_.get(), data.data(), data.size()) != 1) wuk::panic("HMAC_Update failed");
}

// Callable only on an rvalue, because finishing uses up the running state.
Tag Context::sign() && {
  Tag tag;
  const size_t len = algorithm_.tag_len();
  unsigned int written = 0;
  // The length test comes first, so a tag too long for the array panics before anything is
  // written.
  if (len > tag.value_.size() || HMAC_Final(ctx_.get(), tag.value_.data(), &written) != 1)
    wuk::panic("HMAC_Final failed");
  tag.len_ = len;
  return tag;
}

Tag sign(const Key &key, std::span<const uint8_t> data) {
  Context c = Context::with_key(key);
  c.update(data);
  return std::move(c).sign();
}

wuk::Result<wuk::Ok, error::Unspecified> verify(const Key &key, std::span<const uint8_t> data,
                                                std::span<const uint8_t> tag) {
  const Tag computed = sign(key, data);
  const auto expected = computed.bytes();
  // Truncated tags are refused: 16 bytes never match a 32-byte tag. Equal lengths also keep the
  // comparison below within both buffers.
  if (tag.size() != expected.size()) return wuk::err(error::Unspecified{});
  if (declassify(CRYPTO_memcmp(tag.data(), expected.data(), expected.size()) != 0))
    return wuk::err(error::Unspecified{});
  return wuk::ok;
}

}  // namespace quzlc::api::hmac

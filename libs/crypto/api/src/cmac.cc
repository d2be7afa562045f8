/*
 * Computes CMAC tags over AES or triple DES by way of the library's CMAC context. A key is a
 * context already initialised with its cipher; message data is fed through updates, and a final
 * step that consumes the context yields the tag. Library failures come back as one unspecified
 * error, while an algorithm id without a cipher panics.
 */
#include "quzlc/api/cmac.h"

#include <string.h>

#include <quzlc/cipher.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::cmac {

std::string Algorithm::debug() const {
  // Indexed by the numeric value of the id, so the order must follow the enumerators.
  const char *names[] = {"Aes128", "Aes192", "Aes256", "Tdes"};
  return "Algorithm { id: " + std::string(names[static_cast<int>(id)]) + ", key_len: " + std::to_string(key_len) +
         ", tag_len: " + std::to_string(tag_len) + " }";
}

namespace {
// CMAC takes its block cipher as the CBC variant of the wanted key size.
const EVP_CIPHER *cmac_cipher(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::Aes128: return EVP_aes_128_cbc();
    case AlgorithmId::Aes192: return EVP_aes_192_cbc();
    case AlgorithmId::Aes256: return EVP_aes_256_cbc();
    case AlgorithmId::Tdes: return EVP_des_ede3_cbc();
  }
  return nullptr;
}
}  // namespace

wuk::Result<Key, error::Unspecified> Key::create(const Algorithm &algorithm, std::span<const uint8_t> key) {
  if (key.size() != algorithm.key_len) return wuk::err(error::Unspecified{});
  auto made = LcCmacCtx::create(CMAC_CTX_new());
  if (made.is_err()) return wuk::err(error::Unspecified{});
  LcCmacCtx owned = std::move(made).value();
  CMAC_CTX *ctx = owned.get();
  const EVP_CIPHER *cipher = cmac_cipher(algorithm.id);
  if (cipher == nullptr) wuk::panic("CMAC cipher descriptor missing");
  if (CMAC_Init(ctx, key.data(), key.size(), cipher, nullptr) != 1) return wuk::err(error::Unspecified{});
  return Key(algorithm, std::move(owned));
}

wuk::Result<Key, error::Unspecified> Key::generate(const Algorithm &algorithm) {
  std::array<uint8_t, 32> key{};
  // Only the first key_len bytes are filled and used, so key_len must not exceed 32, which is what
  // AES-256 needs.
  const std::span<uint8_t> bytes(key.data(), algorithm.key_len);
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) return wuk::err(error::Unspecified{});
  auto k = create(algorithm, bytes);
  // The context has taken in the key by now, so the whole stack buffer can be wiped whether or not
  // create() succeeded.
  ZIDUVUD_cleanse(key.data(), key.size());
  return k;
}

wuk::Result<wuk::Ok, error::Unspecified> Context::update(std::span<const uint8_t> data) {
  if (CMAC_Update(ctx_.get(), data.data(), data.size()) != 1) return wuk::err(error::Unspecified{});
  return wuk::ok;
}

wuk::Result<Tag, error::Unspecified> Context::sign() && {
  Tag tag;
  size_t len = 0;
  const int rc = CMAC_Final(ctx_.get(), tag.bytes_.data(), &len);
  // Moving the handle into a local ends its life with this call, on the error path as well.
  LcCmacCtx released = std::move(ctx_);
  if (rc != 1 || len != algorithm_.tag_len || len > tag.bytes_.size()) return wuk::err(error::Unspecified{});
  tag.len_ = len;
  return tag;
}

// The tag is first written to a local block, so output stays untouched on failure: a 16-byte tag
// with room for 12 gives an error, not a truncated tag. The returned span covers just the tag
// bytes.
wuk::Result<std::span<uint8_t>, error::Unspecified> internal_sign(Context &&ctx, std::span<uint8_t> output) {
  Context consumed(std::move(ctx));
  std::array<uint8_t, 16> tag{};
  size_t len = 0;
  if (CMAC_Final(consumed.lc_ctx(), tag.data(), &len) != 1 || len != consumed.algorithm().tag_len ||
      len > output.size())
    return wuk::err(error::Unspecified{});
  memcpy(output.data(), tag.data(), len);
  return output.first(len);
}

}  // namespace quzlc::api::cmac

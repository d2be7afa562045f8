/*
 * Computes HMAC-SHA256 tags: the constructor builds the library key once, and sign starts a
 * context from it for each tag and feeds it the parts in order.
 */
#include "crypto/hmac.h"

#include <cstring>

#include "quzlc/api/hmac.h"
#include "wuk/runtime/panic.h"

namespace quic::crypto::lc::hmac {

Sha256Key::Sha256Key(std::span<const uint8_t> key)
    : key_(std::make_unique<quzlc::api::hmac::Key>(quzlc::api::hmac::kHmacSha256, key)) {}

// Defined here because the header only forward-declares Key, which unique_ptr must see whole to
// delete.
Sha256Key::~Sha256Key() = default;

std::array<uint8_t, Sha256Key::TAG_LEN> Sha256Key::sign(std::initializer_list<std::span<const uint8_t>> parts) const {
  auto ctx = quzlc::api::hmac::Context::with_key(*key_);
  for (auto p : parts) ctx.update(p);
  const auto tag = std::move(ctx).sign();
  if (tag.bytes().size() != TAG_LEN) wuk::panic("HMAC_Final failed");
  std::array<uint8_t, TAG_LEN> out;
  std::memcpy(out.data(), tag.bytes().data(), TAG_LEN);
  return out;
}

}  // namespace quic::crypto::lc::hmac

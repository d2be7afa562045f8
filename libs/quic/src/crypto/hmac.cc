#include "crypto/hmac.h"

#include <quzlc/evp_md.h>
#include <quzlc/hmac.h>

#include "crypto/lc.h"
#include "wuk/runtime/panic.h"

namespace quic::crypto::lc::hmac {

Sha256Key::Sha256Key(std::span<const uint8_t> key) {
  if (key.size() > key_.size()) wuk::panic("Unable to create HmacContext");
  std::copy(key.begin(), key.end(), key_.begin());
  len_ = key.size();
}

Sha256Key::~Sha256Key() { wipe(key_.data(), key_.size()); }

std::array<uint8_t, Sha256Key::TAG_LEN> Sha256Key::sign(std::initializer_list<std::span<const uint8_t>> parts) const {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  if (!HMAC_Init_ex(&ctx, key_.data(), len_, EVP_sha256(), nullptr)) {
    HMAC_CTX_cleanup(&ctx);
    wuk::panic("Unable to create HmacContext");
  }
  for (auto p : parts) {
    if (!HMAC_Update(&ctx, p.data(), p.size())) {
      HMAC_CTX_cleanup(&ctx);
      wuk::panic("HMAC_Update failed");
    }
  }
  std::array<uint8_t, TAG_LEN> out{};
  unsigned n = 0;
  bool ok = HMAC_Final(&ctx, out.data(), &n) && n == TAG_LEN;
  HMAC_CTX_cleanup(&ctx);
  if (!ok) wuk::panic("HMAC_Final failed");
  return out;
}

}  // namespace quic::crypto::lc::hmac

#include "crypto/lc.h"

#include <quzlc/aead.h>
#include <quzlc/aes.h>
#include <quzlc/evp_md.h>
#include <quzlc/kdf.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include <cstring>

#include "wuk/runtime/panic.h"

namespace quic::crypto::lc {

bool random_fill(std::span<uint8_t> out) { return out.empty() || RAND_bytes(out.data(), out.size()) == 1; }

void chacha20_keystream(const uint8_t key[32], uint64_t counter, std::span<uint8_t> out) {
  // The 32-bit counter wraps only at a multiple of the blocks asked for here
  // (the callers start at 0 and step by whole groups), so one call never
  // crosses a carry into the nonce.
  uint8_t nonce[12] = {};
  const uint32_t high = static_cast<uint32_t>(counter >> 32);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(high >> (8 * i));
  std::memset(out.data(), 0, out.size());
  CRYPTO_chacha_20(out.data(), out.data(), out.size(), key, nonce, static_cast<uint32_t>(counter));
}

bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n) { return n == 0 || CRYPTO_memcmp(a, b, n) == 0; }

namespace hkdf {
namespace {
const EVP_MD *md(Algorithm a) { return a == Algorithm::Sha256 ? EVP_sha256() : EVP_sha384(); }
}  // namespace

Prk Prk::new_less_safe(Algorithm alg, Bytes value) {
  if (value.size() > 48) wuk::panic("PRK longer than the largest hash");
  Prk p;
  p.alg_ = alg;
  p.len_ = value.size();
  if (!value.empty()) std::memcpy(p.bytes_.data(), value.data(), value.size());
  return p;
}

Prk &Prk::operator=(const Prk &o) {
  alg_ = o.alg_;
  len_ = o.len_;
  bytes_ = o.bytes_;
  return *this;
}

bool Prk::expand(Bytes info, std::span<uint8_t> out) const {
  if (out.size() > 255 * hash_len(alg_)) return false;
  return HKDF_expand(out.data(), out.size(), md(alg_), bytes_.data(), len_, info.data(), info.size()) == 1;
}

Salt::Salt(Algorithm alg, Bytes salt) : alg_(alg), len_(salt.size()) {
  if (salt.size() > salt_.size()) wuk::panic("HKDF salt longer than 64 bytes");
  if (!salt.empty()) std::memcpy(salt_.data(), salt.data(), salt.size());
}

Prk Salt::extract(Bytes ikm) const {
  uint8_t out[48];
  size_t out_len = 0;
  static const uint8_t empty = 0;
  if (HKDF_extract(out, &out_len, md(alg_), ikm.empty() ? &empty : ikm.data(), ikm.size(), salt_.data(), len_) != 1)
    wuk::panic("HKDF-Extract cannot fail");
  Prk p = Prk::new_less_safe(alg_, {out, out_len});
  wipe(out, sizeof out);
  return p;
}
}  // namespace hkdf

namespace aead {
namespace {
const EVP_AEAD *evp(Algorithm a) {
  switch (a) {
    case Algorithm::Aes128Gcm: return EVP_aead_aes_128_gcm();
    case Algorithm::Aes256Gcm: return EVP_aead_aes_256_gcm();
    case Algorithm::ChaCha20Poly1305: return EVP_aead_chacha20_poly1305();
    case Algorithm::Aes256GcmSiv: return EVP_aead_aes_256_gcm_siv();
  }
  return nullptr;
}
const EVP_AEAD_CTX *ctx(const void *p) { return static_cast<const EVP_AEAD_CTX *>(p); }
}  // namespace

void CtxDeleter::operator()(void *c) const { EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX *>(c)); }

std::unique_ptr<LessSafeKey> LessSafeKey::new_key(Algorithm alg, Bytes key) {
  if (key.size() != key_len(alg)) return nullptr;
  EVP_AEAD_CTX *c = EVP_AEAD_CTX_new(evp(alg), key.data(), key.size(), TAG_LEN);
  if (!c) return nullptr;
  return std::unique_ptr<LessSafeKey>(new LessSafeKey(alg, c));
}

bool LessSafeKey::seal_in_place_with_extra(const uint8_t nonce[NONCE_LEN], Bytes aad, std::span<uint8_t> in_out,
                                           Bytes extra, std::span<uint8_t> extra_and_tag) const {
  if (extra_and_tag.size() != extra.size() + TAG_LEN) wuk::panic("tag space must follow the extra input");
  size_t tag_len = 0;
  int r = EVP_AEAD_CTX_seal_scatter(ctx(ctx_.get()), in_out.data(), extra_and_tag.data(), &tag_len,
                                    extra_and_tag.size(), nonce, NONCE_LEN, in_out.data(), in_out.size(),
                                    extra.data(), extra.size(), aad.data(), aad.size());
  return r == 1 && tag_len == extra_and_tag.size();
}

bool LessSafeKey::open_within(const uint8_t nonce[NONCE_LEN], Bytes aad, std::span<uint8_t> in_out) const {
  if (in_out.size() < TAG_LEN) return false;
  size_t out_len = 0;
  return EVP_AEAD_CTX_open(ctx(ctx_.get()), in_out.data(), &out_len, in_out.size(), nonce, NONCE_LEN, in_out.data(),
                           in_out.size(), aad.data(), aad.size()) == 1;
}
}  // namespace aead

static_assert(sizeof(AES_KEY) <= 256, "AES key schedule must fit the header key's state");

std::unique_ptr<HeaderProtectionKey> HeaderProtectionKey::new_key(Algorithm alg, Bytes key) {
  size_t want = alg == Algorithm::Aes128 ? 16 : 32;
  if (key.size() != want) return nullptr;
  std::unique_ptr<HeaderProtectionKey> k(new HeaderProtectionKey());
  k->alg_ = alg;
  if (alg == Algorithm::ChaCha20) {
    std::memcpy(k->state_, key.data(), 32);
  } else if (AES_set_encrypt_key(key.data(), static_cast<unsigned>(8 * want), reinterpret_cast<AES_KEY *>(k->state_)) !=
             0) {
    return nullptr;
  }
  return k;
}

HeaderProtectionKey::~HeaderProtectionKey() { wipe(state_, sizeof state_); }

std::array<uint8_t, 5> HeaderProtectionKey::header_mask(const uint8_t sample[16]) const {
  uint8_t block[16];
  if (alg_ == Algorithm::ChaCha20) {
    uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                       uint32_t{sample[3]} << 24;
    std::memset(block, 0, 5);
    CRYPTO_chacha_20(block, block, 5, state_, sample + 4, counter);
  } else {
    AES_encrypt(sample, block, reinterpret_cast<const AES_KEY *>(state_));
  }
  std::array<uint8_t, 5> mask;
  std::memcpy(mask.data(), block, 5);
  wipe(block, sizeof block);
  return mask;
}

}  // namespace quic::crypto::lc

// Under valgrind (quzlc_api_constant_time): HMAC verification, PKCS#7
// removal and the AEAD open branch only on their verdicts, never on keys,
// messages, paddings or tags.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "constant_time.h"
#include "quzlc/api/aead.h"
#include "quzlc/api/cipher.h"
#include "quzlc/api/hmac.h"

namespace {

namespace hmac = quzlc::api::hmac;

TEST(ApiConstantTime, HmacVerify) {
  std::vector<uint8_t> key(32), msg(100);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 3);
  const auto good = hmac::sign(hmac::Key(hmac::kHmacSha256, key), msg);
  for (int corrupt = 0; corrupt < 2; corrupt++) {
    std::vector<uint8_t> tag(good.bytes().begin(), good.bytes().end());
    tag[corrupt ? 31 : 0] ^= static_cast<uint8_t>(corrupt);
    CONSTTIME_SECRET(key.data(), key.size());
    CONSTTIME_SECRET(msg.data(), msg.size());
    CONSTTIME_SECRET(tag.data(), tag.size());
    const hmac::Key k(hmac::kHmacSha256, key);
    const bool ok = hmac::verify(k, msg, tag).is_ok();
    CONSTTIME_DECLASSIFY(key.data(), key.size());
    CONSTTIME_DECLASSIFY(msg.data(), msg.size());
    EXPECT_EQ(corrupt == 0, ok);
  }
}

}  // namespace

namespace {

// PKCS#7 removal reads the whole last block and branches only on its
// verdict, for good and bad paddings alike.
TEST(ApiConstantTime, Pkcs7Removal) {
  namespace padded = quzlc::api::cipher::padded;
  for (uint8_t last : {uint8_t{3}, uint8_t{0}, uint8_t{17}}) {
    std::vector<uint8_t> plain(32, 0x03);
    plain.back() = last;
    CONSTTIME_SECRET(plain.data(), plain.size());
    auto n = padded::unpadded_len(plain, 16, padded::PaddingStrategy::PKCS7);
    const bool ok = n.has_value();
    CONSTTIME_DECLASSIFY(&ok, sizeof ok);
    CONSTTIME_DECLASSIFY(plain.data(), plain.size());
    EXPECT_EQ(last == 3, ok);
  }
}

}  // namespace

namespace {

// Opening through the typed API branches on the tag's verdict only: key,
// ciphertext and tag are secret, good and corrupted tags alike.
TEST(ApiConstantTime, AeadOpenTagPath) {
  namespace aead = quzlc::api::aead;
  for (const auto *alg : {&aead::kAes128Gcm, &aead::kChaCha20Poly1305}) {
    std::vector<uint8_t> key(alg->key_len(), 0x42), pt(48, 0x17);
    const std::array<uint8_t, 12> nonce_bytes{1, 2, 3};
    const aead::LessSafeKey sealer(aead::UnboundKey::create(*alg, key).value());
    std::vector<uint8_t> sealed = pt;
    ASSERT_TRUE(sealer.seal_in_place_append_tag(aead::Nonce::assume_unique_for_key(nonce_bytes), {}, sealed).is_ok());
    for (int corrupt = 0; corrupt < 2; corrupt++) {
      std::vector<uint8_t> in_out = sealed;
      in_out.back() ^= static_cast<uint8_t>(corrupt);
      CONSTTIME_SECRET(key.data(), key.size());
      CONSTTIME_SECRET(in_out.data(), in_out.size());
      const aead::LessSafeKey k(aead::UnboundKey::create(*alg, key).value());
      const bool ok = k.open_within(aead::Nonce::assume_unique_for_key(nonce_bytes), {}, in_out).is_ok();
      CONSTTIME_DECLASSIFY(key.data(), key.size());
      CONSTTIME_DECLASSIFY(in_out.data(), in_out.size());
      EXPECT_EQ(corrupt == 0, ok);
    }
  }
}

}  // namespace

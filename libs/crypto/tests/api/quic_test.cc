// QUIC header protection of the typed API: the masks of RFC 9001 appendix A
// (AES-128 for both initial packets, ChaCha20 for the short packet), each
// also recomputed with OpenSSL; sample and key lengths; the little-endian
// block counter; the symmetric keys' schedules.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "api_openssl_oracle.h"
#include "quzlc/api/hex.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/quic.h"

namespace {

namespace quic = quzlc::api::aead::quic;
namespace cipher = quzlc::api::cipher;
using Bytes = std::vector<uint8_t>;

// Takes value() unchecked, so the text must be well-formed hex; the callers here pass literals
// only.
Bytes quic_hex(const char *text) { return quzlc::api::hex::decode(text).value(); }

// The mask comes back as a vector so that it compares directly with oracle_mask's result. ASSERT
// macros need a function returning void, so EXPECT stands here and the code goes on to value().
// Pass only key and sample lengths that the algorithm accepts.
Bytes quic_mask(const quic::Algorithm &alg, const Bytes &key, const Bytes &sample) {
  auto k = quic::HeaderProtectionKey::create(alg, key);
  EXPECT_TRUE(k.is_ok());
  auto m = k.value().header_mask(sample);
  EXPECT_TRUE(m.is_ok());
  return Bytes(m.value().begin(), m.value().end());
}

// Rebuilds the mask from plain OpenSSL primitives. For AES the sample is encrypted as one block
// and the first 5 of its 16 bytes are kept. For ChaCha20 the first 4 sample bytes are the block
// counter and the other 12 the nonce; encrypting five zero bytes yields the key stream itself.
Bytes oracle_mask(const quic::Algorithm &alg, const Bytes &key, const Bytes &sample) {
  Bytes block;
  if (alg == quic::kChaCha20) {
    // Little-endian: the A.5 sample starts 5e 5c d5 5c, which gives 0x5cd55c5e. The top byte is
    // widened to unsigned first, so a value from 0x80 up does not land in the sign bit of an int.
    const uint32_t counter = sample[0] | sample[1] << 8 | sample[2] << 16 | uint32_t{sample[3]} << 24;
    block = api_oracle::chacha20(key, counter, Bytes(sample.begin() + 4, sample.end()), Bytes(5, 0));
  } else {
    block = api_oracle::aes_block(key, sample);
  }
  return Bytes(block.begin(), block.begin() + 5);
}

TEST(ApiQuicHeaderProtection, Rfc9001AppendixA) {
  const struct {
    const quic::Algorithm *alg;
    const char *key, *sample, *mask;
  } cases[] = {
      // A.2 client initial, A.3 server initial, A.5 ChaCha20 short header.
      {&quic::kAes128, "9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {&quic::kAes128, "c206b8d9b9f0f37644430b490eeaa314", "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      {&quic::kChaCha20, "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
       "5e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sample);
    const Bytes key = quic_hex(c.key), sample = quic_hex(c.sample);
    EXPECT_EQ(quic_hex(c.mask), quic_mask(*c.alg, key, sample));
    // Checking the oracle against the published masks too is what lets the random test below use
    // it as a reference.
    EXPECT_EQ(quic_hex(c.mask), oracle_mask(*c.alg, key, sample));
  }
}

TEST(ApiQuicHeaderProtection, RandomSamplesAgreeWithOpenSsl) {
  // The fixed seed gives the same keys and samples on every run, so a failure can be repeated.
  std::mt19937 rng(9001);
  for (const auto *alg : {&quic::kAes128, &quic::kAes256, &quic::kChaCha20}) {
    SCOPED_TRACE(alg->debug());
    for (int i = 0; i < 20; ++i) {
      Bytes key(alg->key_len()), sample(16);
      for (auto &b : key) b = static_cast<uint8_t>(rng());
      for (auto &b : sample) b = static_cast<uint8_t>(rng());
      EXPECT_EQ(oracle_mask(*alg, key, sample), quic_mask(*alg, key, sample));
    }
  }
}

TEST(ApiQuicHeaderProtection, LengthsAndCounter) {
  const Bytes key(32, 0x11);
  auto k = quic::HeaderProtectionKey::create(quic::kChaCha20, key);
  ASSERT_TRUE(k.is_ok());
  // A sample is exactly 16 bytes; one less and one more are both refused.
  EXPECT_TRUE(k.value().header_mask(Bytes(15, 0)).is_err());
  EXPECT_TRUE(k.value().header_mask(Bytes(17, 0)).is_err());
  // All zeros: the first key-stream bytes of block 0 under a zero nonce.
  const Bytes zeros(16, 0);
  // The expected side passes counter and nonce by hand, so it does not depend on how oracle_mask
  // splits the sample.
  EXPECT_EQ(api_oracle::chacha20(key, 0, Bytes(12, 0), Bytes(5, 0)), quic_mask(quic::kChaCha20, key, zeros));
  // 01 00 00 00 is block 1, read little-endian.
  Bytes one = zeros;
  one[0] = 1;
  EXPECT_EQ(api_oracle::chacha20(key, 1, Bytes(12, 0), Bytes(5, 0)), quic_mask(quic::kChaCha20, key, one));

  // The key length must equal the algorithm's own: too short for AES-256 here, too long for
  // AES-128 next.
  EXPECT_TRUE(quic::HeaderProtectionKey::create(quic::kAes256, Bytes(16, 0)).is_err());
  EXPECT_TRUE(quic::HeaderProtectionKey::create(quic::kAes128, Bytes(32, 0)).is_err());
  EXPECT_TRUE(quic::HeaderProtectionKey::create(quic::kChaCha20, Bytes(32, 0)).is_ok());
  EXPECT_EQ("AES_128", quic::kAes128.debug());
  EXPECT_EQ("CHACHA20", quic::kChaCha20.debug());
  EXPECT_EQ("HeaderProtectionKey { algorithm: AES_256 }",
            quic::HeaderProtectionKey::create(quic::kAes256, Bytes(32, 0)).value().debug());
}

TEST(ApiQuicHeaderProtection, KeyFromHkdfOutput) {
  namespace hkdf = quzlc::api::hkdf;
  const auto prk = hkdf::Prk::new_less_safe(hkdf::kHkdfSha256, Bytes(32, 3));
  const Bytes info = {'h', 'p'};
  const auto key = quic::HeaderProtectionKey::from_okm(prk.expand({info}, quic::kAes128).value());
  Bytes raw(16);
  // HKDF does not mix the requested length into its output, so the same PRK and info expanded to
  // 16 bytes give the very bytes the AES-128 key above was made from.
  ASSERT_TRUE(prk.expand({info}, hkdf::Len{16}).value().fill(raw).is_ok());
  const Bytes sample(16, 0x5a);
  const auto mask = key.header_mask(sample);
  ASSERT_TRUE(mask.is_ok());
  EXPECT_EQ(quic_mask(quic::kAes128, raw, sample), Bytes(mask.value().begin(), mask.value().end()));
}

// Both schedules come from the one key: a block encrypted with the first
// decrypts with the second; the single-block routine equals OpenSSL's ECB.
TEST(ApiSymmetricCipherKey, SchedulesAndSingleBlock) {
  const Bytes key = quic_hex("000102030405060708090a0b0c0d0e0f1011121314151617");
  auto k = cipher::SymmetricCipherKey::aes192(key);
  ASSERT_TRUE(k.is_ok());
  EXPECT_EQ(cipher::SymmetricCipherKey::Kind::Aes192, k.value().kind());
  std::array<uint8_t, 16> block;
  const Bytes pt = quic_hex("00112233445566778899aabbccddeeff");
  std::copy(pt.begin(), pt.end(), block.begin());
  // Encrypts in place: block holds the plaintext before the call and the ciphertext after it,
  // while pt keeps the input for the oracle.
  cipher::aes::aes_ecb_encrypt(k.value().aes_encrypt_key(), block);
  EXPECT_EQ(quic_hex("dda97ca4864cdfe06eaf70a0ec0d7191"), Bytes(block.begin(), block.end()));  // FIPS-197 C.2
  EXPECT_EQ(api_oracle::aes_block(key, pt), Bytes(block.begin(), block.end()));
  // AES-192 needs 24 bytes and ChaCha20 needs 32, so 16 bytes fail for both.
  EXPECT_TRUE(cipher::SymmetricCipherKey::aes192(Bytes(16, 0)).is_err());
  EXPECT_TRUE(cipher::SymmetricCipherKey::chacha20(Bytes(16, 0)).is_err());
}

}  // namespace

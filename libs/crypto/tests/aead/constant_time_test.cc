// Run under valgrind (quzlc_aead_constant_time): ChaCha20, Poly1305 and the
// sealing side of the AEADs must not branch on or index by the key or the
// plaintext. Natively these only check that the calls complete.
#include "aead_test_util.h"
#include "constant_time.h"

using namespace aead_test;

namespace {

TEST(AeadConstantTime, ChaCha20AndPoly1305) {
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear);
    uint8_t key[32], nonce[12] = {1, 2, 3}, msg[300], out[300], mac[16];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 3);
    for (int i = 0; i < 300; i++) msg[i] = (uint8_t)i;
    CONSTTIME_SECRET(key, sizeof(key));
    CONSTTIME_SECRET(msg, sizeof(msg));
    CRYPTO_chacha_20(out, msg, sizeof(msg), key, nonce, 7);
    CRYPTO_chacha_20(out, msg, 100, key, nonce, 7);
    alignas(64) poly1305_state st;
    CRYPTO_poly1305_init(&st, key);
    CRYPTO_poly1305_update(&st, msg, 5);
    CRYPTO_poly1305_update(&st, msg + 5, 295);
    CRYPTO_poly1305_finish(&st, mac);
    CONSTTIME_DECLASSIFY(out, sizeof(out));
    CONSTTIME_DECLASSIFY(mac, sizeof(mac));
  }
}

TEST(AeadConstantTime, SealDoesNotBranchOnSecrets) {
  struct Algo {
    const EVP_AEAD *(*aead)();
    size_t nonce_len;
  } algos[] = {{EVP_aead_chacha20_poly1305, 12},
               {EVP_aead_xchacha20_poly1305, 24},
               {EVP_aead_aes_128_gcm, 12}};
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear);
    for (const auto &a : algos) {
      uint8_t key[32], nonce[24] = {9}, msg[200], out[216], ad[13] = {1};
      for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 5);
      for (int i = 0; i < 200; i++) msg[i] = (uint8_t)(i * 7);
      CONSTTIME_SECRET(key, sizeof(key));
      EVP_AEAD_CTX ctx;
      EVP_AEAD_CTX_zero(&ctx);
      ASSERT_TRUE(EVP_AEAD_CTX_init(&ctx, a.aead(), key, EVP_AEAD_key_length(a.aead()), 0,
                                    nullptr));
      CONSTTIME_SECRET(msg, sizeof(msg));
      size_t n = 0;
      const int ok = EVP_AEAD_CTX_seal(&ctx, out, &n, sizeof(out), nonce, a.nonce_len, msg,
                                       sizeof(msg), ad, sizeof(ad));
      CONSTTIME_DECLASSIFY(out, sizeof(out));
      EXPECT_TRUE(ok);
      EXPECT_EQ(n, sizeof(out));
      EVP_AEAD_CTX_cleanup(&ctx);
    }
  }
}

}  // namespace

// Run under valgrind (quzlc_aead_constant_time): ChaCha20, Poly1305 and the
// sealing side of the AEADs must not branch on or index by the key or the
// plaintext. Natively these only check that the calls complete.
#include "aead_test_util.h"
#include "constant_time.h"

using namespace aead_test;

namespace {

// Bytes marked secret carry the mark into whatever is computed from them, and valgrind reports a
// branch or address that depends on it. The nonce, the counter and the lengths stay unmarked
// because they are public.
TEST(AeadConstantTime, ChaCha20AndPoly1305) {
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    uint8_t key[32], nonce[12] = {1, 2, 3}, msg[300], out[300], mac[16];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 3);
    for (int i = 0; i < 300; i++) msg[i] = (uint8_t)i;
    // Marked after the loops have filled the arrays: storing ordinary values afterwards would
    // remove the mark again.
    CONSTTIME_SECRET(key, sizeof(key));
    CONSTTIME_SECRET(msg, sizeof(msg));
    // 300 bytes are four blocks and a 44-byte tail, enough for wide kernels; the 100-byte call
    // takes one block and a 36-byte tail.
    CRYPTO_chacha_20(out, msg, sizeof(msg), key, nonce, 7);
    CRYPTO_chacha_20(out, msg, 100, key, nonce, 7);
    alignas(64) poly1305_state st;
    CRYPTO_poly1305_init(&st, key);
    // The 5 bytes stay buffered. The next call uses 11 to complete the block and still has 284
    // left, which is above the 256 bytes at which the vector kernel is entered.
    CRYPTO_poly1305_update(&st, msg, 5);
    CRYPTO_poly1305_update(&st, msg + 5, 295);
    CRYPTO_poly1305_finish(&st, mac);
    CONSTTIME_DECLASSIFY(out, sizeof(out));
    CONSTTIME_DECLASSIFY(mac, sizeof(mac));
  }
}

TEST(AeadConstantTime, SealDoesNotBranchOnSecrets) {
  // nonce_len is stored per row because the nonce array is sized for the longest one, 24 bytes.
  struct Algo {
    const EVP_AEAD *(*aead)();
    size_t nonce_len;
  } algos[] = {{EVP_aead_chacha20_poly1305, 12},
               {EVP_aead_xchacha20_poly1305, 24},
               {EVP_aead_aes_128_gcm, 12},
               {EVP_aead_aes_256_gcm_siv, 12},
               {EVP_aead_aes_128_ccm_matter, 13}};
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &a : algos) {
      // out is the 200 message bytes plus a 16-byte tag, which the check on n relies on for the
      // listed AEADs.
      uint8_t key[32], nonce[24] = {9}, msg[200], out[216], ad[13] = {1};
      for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 5);
      for (int i = 0; i < 200; i++) msg[i] = (uint8_t)(i * 7);
      // Marked before init so that key expansion is observed as well. The AEADs with shorter keys
      // read a prefix of the array.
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
      // ok is tested without being declassified. Sealing must succeed or fail on public facts such
      // as lengths, so a result derived from the key or message would itself be reported at this
      // branch.
      EXPECT_TRUE(ok);
      EXPECT_EQ(n, sizeof(out));
      EVP_AEAD_CTX_cleanup(&ctx);
    }
  }
}

// The open side: the received tag is compared with the computed one without
// a branch or an index on either (only the verdict is public), and the
// decryption itself does not depend on secrets either.
TEST(AeadConstantTime, OpenComparesTagsInConstantTime) {
  struct Algo {
    const EVP_AEAD *(*aead)();
    size_t nonce_len;
  } algos[] = {{EVP_aead_chacha20_poly1305, 12}, {EVP_aead_xchacha20_poly1305, 24},
               {EVP_aead_aes_128_gcm, 12},       {EVP_aead_aes_128_gcm_siv, 12},
               {EVP_aead_aes_256_gcm_siv, 12},   {EVP_aead_aes_128_ccm_bluetooth, 13},
               {EVP_aead_aes_128_ccm_matter, 13}};
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &a : algos) {
      uint8_t key[32], nonce[24] = {3}, msg[150], sealed[150 + 16], out[150 + 16], ad[7] = {2};
      for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 11);
      for (int i = 0; i < 150; i++) msg[i] = (uint8_t)(i * 13);
      EVP_AEAD_CTX ctx;
      EVP_AEAD_CTX_zero(&ctx);
      ASSERT_TRUE(EVP_AEAD_CTX_init(&ctx, a.aead(), key, EVP_AEAD_key_length(a.aead()), 0,
                                    nullptr));
      size_t sealed_len = 0;
      // The sealed input is prepared with unmarked data; the part under observation begins with
      // the second init below.
      ASSERT_TRUE(EVP_AEAD_CTX_seal(&ctx, sealed, &sealed_len, sizeof(sealed), nonce, a.nonce_len,
                                    msg, sizeof(msg), ad, sizeof(ad)));
      EVP_AEAD_CTX_cleanup(&ctx);
      // Pass 0 XORs with 0 and keeps the tag valid. Pass 1 flips the lowest bit of the last tag
      // byte, so a comparison that stopped at the first difference would have to go through the
      // whole tag.
      for (int corrupt = 0; corrupt < 2; corrupt++) {
        uint8_t in[sizeof(sealed)];
        memcpy(in, sealed, sealed_len);
        in[sealed_len - 1] ^= (uint8_t)corrupt;
        // The key is marked anew on each pass, because the end of the previous pass declassified
        // it.
        CONSTTIME_SECRET(key, sizeof(key));
        ASSERT_TRUE(EVP_AEAD_CTX_init(&ctx, a.aead(), key, EVP_AEAD_key_length(a.aead()), 0,
                                      nullptr));
        CONSTTIME_SECRET(in, sealed_len);
        size_t n = 0;
        int ok = EVP_AEAD_CTX_open(&ctx, out, &n, sizeof(out), nonce, a.nonce_len, in, sealed_len,
                                   ad, sizeof(ad));
        // The verdict is derived from secret bytes, so it has to be declassified before the code
        // below may branch on it. The same goes for out before memcmp.
        CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
        CONSTTIME_DECLASSIFY(out, sizeof(out));
        CONSTTIME_DECLASSIFY(key, sizeof(key));
        EXPECT_EQ(ok, corrupt == 0 ? 1 : 0);
        if (ok) {
          EXPECT_EQ(memcmp(out, msg, sizeof(msg)), 0);
        }
        // A rejected open leaves an entry in the error queue; clearing it keeps the passes
        // independent. The cleanup after it is needed because the next pass initializes the same
        // ctx.
        ERR_clear_error();
        EVP_AEAD_CTX_cleanup(&ctx);
      }
    }
  }
}

}  // namespace

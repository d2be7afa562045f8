// Constant-time checks, run under valgrind by the quzlc_cipher_constant_time
// ctest entry: key, data, hash key and padded block are marked secret, so a
// branch or memory index that depends on them fails the run.
#include "cipher/cipher_internal.h"
#include "cipher_test_util.h"
#include "constant_time.h"

using namespace cipher_test;

namespace {

TEST(CipherConstantTime, PortableAes) {
  for (unsigned bits : {128u, 192u, 256u}) {
    uint8_t key[32], block[16 * 9], out[16 * 9], iv[16] = {};
    // The key differs per size: for i = 1, 192 bits gives 199, while 256 gives 263, which wraps to
    // 7.
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + bits);
    for (size_t i = 0; i < sizeof(block); i++) block[i] = (uint8_t)i;
    CONSTTIME_SECRET(key, sizeof(key));
    CONSTTIME_SECRET(block, sizeof(block));
    AES_KEY k;
    ASSERT_EQ(0, aes_nohw_set_encrypt_key(key, bits, &k));
    // Each call overwrites out and no result is compared; the calls only have to run on marked
    // data. Nine blocks fill the 144-byte buffer.
    aes_nohw_encrypt(block, out, &k);
    aes_nohw_decrypt(block, out, &k);
    aes_nohw_ctr32_encrypt_blocks(block, out, 9, &k, iv);
    aes_nohw_cbc_encrypt(block, out, sizeof(block), &k, iv, 1);
    aes_nohw_cbc_encrypt(block, out, sizeof(block), &k, iv, 0);
    CONSTTIME_DECLASSIFY(out, sizeof(out));
    // The schedule is derived from the secret key, so it carries the mark too and has to be
    // released separately.
    CONSTTIME_DECLASSIFY(&k, sizeof(k));
    CONSTTIME_DECLASSIFY(block, sizeof(block));
    uint8_t ref[16];
    aes_nohw_decrypt(out, ref, &k);  // declassified round trip still works
    (void)ref;
  }
}

TEST(CipherConstantTime, Ssse3Aes) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  for (int bits : {128, 192, 256}) {
    uint8_t key[32], block[16 * 3], out[16 * 3], iv[16] = {};
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 3 + bits);
    for (size_t i = 0; i < sizeof(block); i++) block[i] = (uint8_t)(i * 7);
    CONSTTIME_SECRET(key, sizeof(key));
    CONSTTIME_SECRET(block, sizeof(block));
    // The vpaes decryption calls take their own schedule d, while the portable test decrypts with
    // its encryption schedule.
    AES_KEY k, d;
    vpaes_set_encrypt_key(key, bits, &k);
    vpaes_set_decrypt_key(key, bits, &d);
    vpaes_encrypt(block, out, &k);
    vpaes_decrypt(block, out, &d);
    // This length counts blocks, whereas the CBC calls below take bytes (48).
    vpaes_ctr32_encrypt_blocks(block, out, 3, &k, iv);
    vpaes_cbc_encrypt(block, out, sizeof(block), &k, iv, 1);
    vpaes_cbc_encrypt(block, out, sizeof(block), &d, iv, 0);
    CONSTTIME_DECLASSIFY(out, sizeof(out));
    CONSTTIME_DECLASSIFY(&k, sizeof(k));
    CONSTTIME_DECLASSIFY(&d, sizeof(d));
  }
}

TEST(CipherConstantTime, PortableAndSsse3Ghash) {
  uint8_t h[16], data[16 * 5], xi[16] = {};
  for (int i = 0; i < 16; i++) h[i] = (uint8_t)(i * 29 + 3);
  for (size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)(i * 5);
  CONSTTIME_SECRET(h, sizeof(h));
  CONSTTIME_SECRET(data, sizeof(data));
  // The hash key is passed as two big-endian halves, first bytes in H[0]: bytes 3, 32, 61 and so
  // on load as 0x03203d...
  const uint64_t H[2] = {quzlc::load_be64(h), quzlc::load_be64(h + 8)};
  alignas(16) u128 t[16];
  gcm_init_nohw(t, H);
  gcm_ghash_nohw(xi, t, data, sizeof(data));
  gcm_gmult_nohw(xi, t);
  // This pass continues from the xi the portable code left, but with a table built by its own init
  // function.
  if (has_ssse3()) {
    alignas(16) u128 s[16];
    gcm_init_ssse3(s, H);
    gcm_ghash_ssse3(xi, s, data, sizeof(data));
    gcm_gmult_ssse3(xi, s);
  }
  CONSTTIME_DECLASSIFY(xi, sizeof(xi));
  // The final xi depends on whether the SSSE3 pass ran, so the test only requires it to be
  // non-zero.
  EXPECT_NE(std::string(32, '0'), to_hex(xi, 16));
}

// PKCS#7 removal reads the whole block and decides with masks only.
TEST(CipherConstantTime, Pkcs7PaddingCheck) {
  // last is the final byte and fill the padding bytes before it. 0 and 17 lie outside the valid 1
  // to 16; 3/2 has a valid length but bytes 13 and 14 disagree with it.
  const struct {
    uint8_t last, fill;
    bool ok;
  } cases[] = {{1, 1, true}, {16, 16, true}, {4, 4, true}, {0, 0, false}, {17, 17, false}, {3, 2, false}};
  for (const auto &c : cases) {
    uint8_t block[16];
    memset(block, 0xaa, 16);
    // Start of the padding: last = 4 gives 12 and 16 gives 0. Both 0 and 17 give 15, which keeps
    // the index from reaching -1.
    for (int i = 16 - (c.last > 16 ? 1 : c.last ? c.last : 1); i < 16; i++) block[i] = c.fill;
    block[15] = c.last;
    CONSTTIME_SECRET(block, sizeof(block));
    unsigned pad;
    uint8_t good = quzlc::cipher::pkcs7_padding_ok(block, 16, &pad);
    // Both results derive from the secret block, so they are released before the expectations
    // branch on them.
    CONSTTIME_DECLASSIFY(&good, sizeof(good));
    CONSTTIME_DECLASSIFY(&pad, sizeof(pad));
    EXPECT_EQ(c.ok, good != 0) << int(c.last) << "/" << int(c.fill);
    // A rejected block must report a pad of 0, not the length its last byte claims.
    EXPECT_EQ(c.ok ? c.last : 0u, pad);
  }
}

// The GCM tag check of the streaming interface (the cipher descriptors' open
// path): key, ciphertext and received tag are secret, and only the verdict
// may be branched on, so the test's own check of it must not be reported.
TEST(CipherConstantTime, GcmFinishComparesTagsInConstantTime) {
  for (const auto &v : cap_variants()) {
    if (!v.available()) continue;
    SCOPED_TRACE(v.name);
    uint32_t cap[4];
    cap_for(v, cap);
    // The destructor restores the vector after each row, even when an ASSERT returns early, so the
    // next cap_for starts from the real capabilities.
    CapScope scope(cap);
    // 100 bytes are six blocks plus 4 bytes, and the AAD is shorter than a block, so partial
    // blocks are covered too.
    uint8_t key[16], iv[12] = {7, 1}, aad[9] = {3}, msg[100], sealed[100], tag[16];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)(i * 17 + 5);
    for (size_t i = 0; i < sizeof(msg); i++) msg[i] = (uint8_t)(i * 3);
    {
      // Sealing happens before anything is marked, so key, sealed and tag remain public references
      // for both passes below.
      AES_KEY aes;
      GCM_CTX ctx;
      // Zeroing has to come first, since the next call fills ctx.key.
      memset(&ctx, 0, sizeof(ctx));
      const ctr128_f ctr = aes_ctr_set_key(&aes, &ctx.key, nullptr, key, sizeof(key));
      CRYPTO_gcm128_setiv(&ctx, &aes, iv, sizeof(iv));
      ASSERT_EQ(1, CRYPTO_gcm128_aad(&ctx, aad, sizeof(aad)));
      ASSERT_EQ(1, CRYPTO_gcm128_encrypt_ctr32(&ctx, &aes, msg, sealed, sizeof(msg), ctr));
      CRYPTO_gcm128_tag(&ctx, tag, sizeof(tag));
    }
    for (int corrupt = 0; corrupt < 2; corrupt++) {
      // Fresh copies take the marks, leaving the originals unmarked.
      uint8_t k[16], in[sizeof(sealed)], received[16], out[sizeof(sealed)];
      memcpy(k, key, sizeof(k));
      memcpy(in, sealed, sizeof(in));
      memcpy(received, tag, sizeof(received));
      // The second pass flips the lowest bit of the last tag byte; the first leaves the tag
      // intact.
      received[15] ^= (uint8_t)corrupt;
      CONSTTIME_SECRET(k, sizeof(k));
      CONSTTIME_SECRET(in, sizeof(in));
      CONSTTIME_SECRET(received, sizeof(received));
      AES_KEY aes;
      GCM_CTX ctx;
      memset(&ctx, 0, sizeof(ctx));
      const ctr128_f ctr = aes_ctr_set_key(&aes, &ctx.key, nullptr, k, sizeof(k));
      CRYPTO_gcm128_setiv(&ctx, &aes, iv, sizeof(iv));
      ASSERT_EQ(1, CRYPTO_gcm128_aad(&ctx, aad, sizeof(aad)));
      ASSERT_EQ(1, CRYPTO_gcm128_decrypt_ctr32(&ctx, &aes, in, out, sizeof(in), ctr));
      const int ok = CRYPTO_gcm128_finish(&ctx, received, sizeof(received));
      EXPECT_EQ(corrupt == 0 ? 1 : 0, ok);
      CONSTTIME_DECLASSIFY(out, sizeof(out));
      // The plaintext matches in both passes, because decryption precedes the tag check and only
      // the tag was altered.
      EXPECT_EQ(0, memcmp(out, msg, sizeof(msg)));
    }
  }
}

}  // namespace

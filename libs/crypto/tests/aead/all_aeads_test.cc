// Rules every AEAD descriptor obeys through the interface: a failed open
// leaves no plaintext behind (separate output, in place, and through the
// gather form), whatever byte of the ciphertext or tag was changed.
#include <random>

#include <quzlc/cipher.h>

#include "aead_test_util.h"

using namespace aead_test;

namespace {

// Runs one table of AEAD descriptors through the same steps: seal a random 70-byte message, open
// it correctly once, then open it again with one bit changed at chosen places. An entry pairs a
// label for failure traces with a getter, so a new AEAD is covered by adding a row. The good
// ciphertext is never altered; the changed bytes go into copies, because a failed open overwrites
// the buffers it is given.
struct Descriptor {
  const char *name;
  const EVP_AEAD *(*aead)();
};

const Descriptor kAll[] = {
    {"aes_128_gcm", EVP_aead_aes_128_gcm},
    {"aes_192_gcm", EVP_aead_aes_192_gcm},
    {"aes_256_gcm", EVP_aead_aes_256_gcm},
    {"aes_128_gcm_randnonce", EVP_aead_aes_128_gcm_randnonce},
    {"aes_256_gcm_randnonce", EVP_aead_aes_256_gcm_randnonce},
    {"aes_128_gcm_tls12", EVP_aead_aes_128_gcm_tls12},
    {"aes_256_gcm_tls12", EVP_aead_aes_256_gcm_tls12},
    {"aes_128_gcm_tls13", EVP_aead_aes_128_gcm_tls13},
    {"aes_256_gcm_tls13", EVP_aead_aes_256_gcm_tls13},
    {"aes_128_ccm_bluetooth", EVP_aead_aes_128_ccm_bluetooth},
    {"aes_128_ccm_bluetooth_8", EVP_aead_aes_128_ccm_bluetooth_8},
    {"aes_128_ccm_matter", EVP_aead_aes_128_ccm_matter},
    {"aes_128_gcm_siv", EVP_aead_aes_128_gcm_siv},
    {"aes_256_gcm_siv", EVP_aead_aes_256_gcm_siv},
    {"chacha20_poly1305", EVP_aead_chacha20_poly1305},
    {"xchacha20_poly1305", EVP_aead_xchacha20_poly1305},
};

TEST(EveryAead, FailedOpenLeavesNoPlaintext) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(146);
  for (const auto &d : kAll) {
    SCOPED_TRACE(d.name);
    const EVP_AEAD *aead = d.aead();
    Bytes key(EVP_AEAD_key_length(aead)), nonce(EVP_AEAD_nonce_length(aead)), ad(21), pt(70);
    for (auto *b : {&key, &nonce, &ad, &pt})
      for (auto &x : *b) x = (uint8_t)rng();
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_zero(&ctx);
    ASSERT_TRUE(EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), 0, nullptr));
    Bytes ct, back;
    ASSERT_TRUE(seal(&ctx, nonce, ad, pt, &ct));
    ASSERT_TRUE(open(&ctx, nonce, ad, ct, &back));
    ASSERT_EQ(back, pt);
    // Measured rather than looked up, so it covers whatever sealing appended after the message
    // bytes.
    const size_t tag_len = ct.size() - pt.size();
    // Offsets 0, 35 and 69 hit the start, middle and end of the ciphertext, 70 and the last offset
    // the ends of the tag part.
    for (size_t flip : {size_t{0}, size_t{35}, pt.size() - 1, pt.size(), ct.size() - 1}) {
      Bytes bad = ct;
      bad[flip] ^= 0x10;
      // The 0xee filler makes the zero check meaningful: a buffer that open never touched would
      // fail it.
      Bytes out(bad.size(), 0xee);
      size_t n = 5;
      EXPECT_FALSE(EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(),
                                     nonce.size(), bad.data(), bad.size(), ad.data(), ad.size()))
          << flip;
      EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(out, Bytes(out.size(), 0)) << flip;
      // In place.
      Bytes in_place = bad;
      EXPECT_FALSE(EVP_AEAD_CTX_open(&ctx, in_place.data(), &n, in_place.size(), nonce.data(),
                                     nonce.size(), in_place.data(), in_place.size(), ad.data(),
                                     ad.size()));
      EXPECT_EQ(in_place, Bytes(in_place.size(), 0)) << flip;
      // Gather form with the tag apart.
      Bytes g(pt.size(), 0xee);
      // The gather form writes only message bytes, so g is 70 long and has no room for a tag.
      EXPECT_FALSE(EVP_AEAD_CTX_open_gather(&ctx, g.data(), nonce.data(), nonce.size(), bad.data(),
                                            pt.size(), bad.data() + pt.size(), tag_len, ad.data(),
                                            ad.size()));
      EXPECT_EQ(g, Bytes(g.size(), 0)) << flip;
      // Empties the error queue so the next round reads its own reason.
      ERR_clear_error();
    }
    // Other additional data.
    ad[0] ^= 1;
    EXPECT_FALSE(open(&ctx, nonce, ad, ct, &back));
    EXPECT_EQ(back, Bytes(back.size(), 0));
    ERR_clear_error();
    EVP_AEAD_CTX_cleanup(&ctx);
  }
}

}  // namespace

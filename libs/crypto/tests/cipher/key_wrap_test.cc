// AES key wrap (RFC 3394) and key wrap with padding (RFC 5649): the NIST
// SP 800-38F files, the RFC examples and the failure cases.
#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

// Checks AES key wrap and its padded form against NIST records, fixed examples and inputs that
// must be refused. Wrapping takes an encryption key schedule and unwrapping a decryption one, so
// the two are never swapped. The plain calls return the output length or -1, while the padded
// calls return 1 or 0 and report the length through a pointer.
TEST(KeyWrap, NistFiles) {
  int checked = 0;
  for (const char *bits : {"128", "192", "256"}) {
    for (const char *kind : {"KW_AE_", "KW_AD_", "KWP_AE_", "KWP_AD_"}) {
      const std::string file = std::string("keywrap/kwtestvectors/") + kind + bits + ".txt";
      // The third character tells the forms apart: 'P' in "KWP_AE_", '_' in "KW_AE_".
      const bool padded = kind[2] == 'P', enc = std::string(kind).find("AE") != std::string::npos;
      for (const auto &r : quzlc_test::read_vectors(file)) {
        const Bytes k = hex(r.get("K")), c = hex(r.get("C")), p = hex(r.get("P"));
        AES_KEY key;
        if (enc) {
          ASSERT_EQ(0, AES_set_encrypt_key(k.data(), (unsigned)k.size() * 8, &key));
          // Wrapping adds 8 bytes and padding at most 7, so 16 extra bytes are enough for both
          // forms.
          Bytes out(p.size() + 16);
          if (padded) {
            size_t n;
            ASSERT_EQ(1, AES_wrap_key_padded(&key, out.data(), &n, out.size(), p.data(), p.size()));
            out.resize(n);
          } else {
            ASSERT_EQ((int)p.size() + 8, AES_wrap_key(&key, nullptr, out.data(), p.data(), p.size()));
            out.resize(p.size() + 8);
          }
          EXPECT_EQ(to_hex(c), to_hex(out)) << file << ":" << r.line;
        } else {
          ASSERT_EQ(0, AES_set_decrypt_key(k.data(), (unsigned)k.size() * 8, &key));
          Bytes out(c.size());
          const bool fail = r.has("FAIL");
          if (padded) {
            // A non-zero start value shows that a failed unwrap itself writes 0 to the length.
            size_t n = 99;
            const int ok = AES_unwrap_key_padded(&key, out.data(), &n, out.size(), c.data(), c.size());
            EXPECT_EQ(fail ? 0 : 1, ok) << file << ":" << r.line;
            if (fail) {
              EXPECT_EQ(0u, n);
            }
            out.resize(ok ? n : 0);
          } else {
            const int n = AES_unwrap_key(&key, nullptr, out.data(), c.data(), c.size());
            EXPECT_EQ(fail ? -1 : (int)c.size() - 8, n) << file << ":" << r.line;
            out.resize(n < 0 ? 0 : (size_t)n);
          }
          if (!fail) {
            EXPECT_EQ(to_hex(p), to_hex(out)) << file << ":" << r.line;
          }
        }
        checked++;
      }
    }
  }
  // Keeps empty vector files from passing without a single check.
  EXPECT_GT(checked, 1000);
}

TEST(KeyWrap, Rfc5649Examples) {
  const Bytes kek = hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8");
  AES_KEY e, d;
  AES_set_encrypt_key(kek.data(), 192, &e);
  AES_set_decrypt_key(kek.data(), 192, &d);
  struct {
    const char *key, *wrapped;
  } cases[] = {{"c37b7e6492584340bed12207808941155068f738",
                "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a"},
               {"466f7250617369", "afbeb0f07dfbf5419200f2ccb50bb24f"}};
  for (const auto &c : cases) {
    const Bytes key = hex(c.key);
    uint8_t out[64], back[64];
    size_t n, m;
    // Input is padded to a multiple of 8 and gains 8 bytes: 20 becomes 24 + 8 = 32, and 7 becomes
    // 8 + 8 = 16.
    ASSERT_EQ(1, AES_wrap_key_padded(&e, out, &n, sizeof(out), key.data(), key.size()));
    EXPECT_EQ(c.wrapped, to_hex(out, n));
    ASSERT_EQ(1, AES_unwrap_key_padded(&d, back, &m, sizeof(back), out, n));
    EXPECT_EQ(to_hex(key), to_hex(back, m));
  }
}

TEST(KeyWrap, FailureCases) {
  const uint8_t kek[16] = {1};
  AES_KEY e, d;
  AES_set_encrypt_key(kek, 128, &e);
  AES_set_decrypt_key(kek, 128, &d);
  uint8_t in[40] = {5, 6, 7}, out[64], back[64];
  // Plain wrap needs at least two 8-byte blocks and a multiple of 8, so 8 and 12 are refused.
  EXPECT_EQ(-1, AES_wrap_key(&e, nullptr, out, in, 8));
  EXPECT_EQ(-1, AES_wrap_key(&e, nullptr, out, in, 12));
  ASSERT_EQ(24, AES_wrap_key(&e, nullptr, out, in, 16));
  // The shortest valid plain wrap is 24 bytes, two blocks plus the check value.
  EXPECT_EQ(-1, AES_unwrap_key(&d, nullptr, back, out, 16));
  // One flipped bit anywhere fails the integrity check.
  for (int bit = 0; bit < 24 * 8; bit++) {
    uint8_t c[24];
    memcpy(c, out, 24);
    c[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    EXPECT_EQ(-1, AES_unwrap_key(&d, nullptr, back, c, 24)) << bit;
  }
  // Wrong expected IV.
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // out was wrapped with a null IV, which selects the default, so any other expected value must
  // fail.
  EXPECT_EQ(-1, AES_unwrap_key(&d, iv, back, out, 24));
  // In place: out equal to in with room for 8 more bytes.
  uint8_t buf[32];
  memcpy(buf, in, 24);
  ASSERT_EQ(32, AES_wrap_key(&e, nullptr, buf, buf, 24));
  uint8_t sep[32];
  AES_wrap_key(&e, nullptr, sep, in, 24);
  EXPECT_EQ(0, memcmp(buf, sep, 32));

  // Padded: a one-block wrap unwraps from 16 bytes; max_out one short fails.
  size_t n = 7;
  // 5 bytes pad to 8 and gain 8, exactly filling the 16 allowed.
  ASSERT_EQ(1, AES_wrap_key_padded(&e, out, &n, 16, in, 5));
  EXPECT_EQ(16u, n);
  size_t m = 7;
  ASSERT_EQ(1, AES_unwrap_key_padded(&d, back, &m, 8, out, 16));
  EXPECT_EQ(5u, m);
  n = 7;
  // 20 bytes need 4 of padding and 8 more, 32 in all, but only 31 are offered.
  EXPECT_EQ(0, AES_wrap_key_padded(&e, out, &n, 20 + 4 + 8 - 1, in, 20));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, AES_wrap_key_padded(&e, out, &n, 64, in, 0));
}

// Hand-built padded wraps with a bad claimed length or bad padding.
TEST(KeyWrap, PaddedIntegrityChecks) {
  const uint8_t kek[16] = {9};
  AES_KEY e, d;
  AES_set_encrypt_key(kek, 128, &e);
  AES_set_decrypt_key(kek, 128, &d);
  auto wrap_with = [&](uint32_t claimed, const uint8_t *data24, uint8_t out[32]) {
    // The padded form puts a fixed constant and the big-endian text length in the IV. Giving such
    // an IV to the plain wrap allows lengths and padding that the padded call would not produce.
    uint8_t iv[8] = {0xa6, 0x59, 0x59, 0xa6};
    quzlc::store_be32(iv + 4, claimed);
    return AES_wrap_key(&e, iv, out, data24, 24);
  };
  // 20 text bytes followed by 4 zeros, which is valid padding for a claimed length of 20.
  uint8_t data[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  uint8_t w[32], back[32];
  size_t n;
  ASSERT_EQ(32, wrap_with(20, data, w));
  EXPECT_EQ(1, AES_unwrap_key_padded(&d, back, &n, sizeof(back), w, 32));
  EXPECT_EQ(20u, n);
  data[20] = 1;  // first padding byte not zero
  ASSERT_EQ(32, wrap_with(20, data, w));
  n = 9;
  EXPECT_EQ(0, AES_unwrap_key_padded(&d, back, &n, sizeof(back), w, 32));
  EXPECT_EQ(0u, n);
  // Restores valid padding so that the cases below vary only the claimed length.
  data[20] = 0;
  // 24 data bytes allow claims of 17 to 24. 16 would need only two blocks, 25 runs past the data,
  // and rounding 0xffffffff up by adding 7 would wrap to 6 in 32 bits.
  for (uint32_t claimed : {0u, 16u, 25u, 0xffffffffu}) {
    ASSERT_EQ(32, wrap_with(claimed, data, w));
    n = 9;
    EXPECT_EQ(0, AES_unwrap_key_padded(&d, back, &n, sizeof(back), w, 32)) << claimed;
    EXPECT_EQ(0u, n);
  }
}

}  // namespace

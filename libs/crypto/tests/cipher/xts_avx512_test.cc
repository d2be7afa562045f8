// The AVX-512 XTS-AES-256 kernels: the NIST files through the hooked glue
// (which keeps AES-128 on the AES-NI kernels), equality with the AES-NI
// kernels for every length 16..600 in both directions (every tail of the
// sixteen-block passes and every stealing case, in place too), lengths
// below 16, and guard pages around both buffers. Skips, naming what is
// missing, where the processor lacks a feature (raw CPUID).
#include <random>

#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on to run the kernels.
#define SKIP_WITHOUT_XTS512()                                                     \
  do {                                                                            \
    if (const std::string miss = quzlc_test::missing_avx512_xts(); !miss.empty()) \
      GTEST_SKIP() << miss;                                                       \
  } while (0)

// Splits a 64-byte XTS-AES-256 key: the first half encrypts data, the second half the tweak. The
// tweak is encrypted in both directions, so it has no decryption schedule.
struct XtsKeys {
  AES_KEY enc1, dec1, tweak;
  explicit XtsKeys(const uint8_t key[64]) {
    aes_hw_set_encrypt_key(key, 256, &enc1);
    aes_hw_set_decrypt_key(key, 256, &dec1);
    aes_hw_set_encrypt_key(key + 32, 256, &tweak);
  }
};

TEST(XtsAvx512, NistVectorsThroughHookedGlue) {
  SKIP_WITHOUT_XTS512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  // Makes sure that the glue really chooses the AVX-512 kernels; otherwise the vectors could pass
  // on the AES-NI ones alone.
  ASSERT_TRUE(quzlc::xts_use_avx512());
  int checked = 0;
  for (const char *file : {"ciphers/AES/XTS/tweak-128hexstr/XTSGenAES128.rsp",
                           "ciphers/AES/XTS/tweak-128hexstr/XTSGenAES256.rsp"}) {
    for (const auto &r : quzlc_test::read_vectors(file)) {
      // DataUnitLen counts bits, and the cipher call takes whole bytes, so units such as 130 bits
      // are left out.
      if (std::stoi(r.get("DataUnitLen")) % 8 != 0) continue;
      const Bytes key = hex(r.get("Key")), iv = hex(r.get("i")), pt = hex(r.get("PT")),
                  ct = hex(r.get("CT"));
      const bool enc = r.section.count("ENCRYPT") != 0;
      // The key field holds two keys of equal size, so the bits of one are bytes * 8 / 2: 32 bytes
      // give 128, 64 give 256. The tweak key then starts at bits / 8.
      const int bits = (int)key.size() * 4;
      AES_KEY k1, k2;
      (enc ? aes_hw_set_encrypt_key : aes_hw_set_decrypt_key)(key.data(), bits, &k1);
      aes_hw_set_encrypt_key(key.data() + bits / 8, bits, &k2);
      Bytes out(pt.size());
      ASSERT_EQ(1, aes_hw_xts_cipher(enc ? pt.data() : ct.data(), out.data(), pt.size(), &k1, &k2,
                                     iv.data(), enc));
      EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(out)) << file << ":" << r.line;
      checked++;
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(XtsAvx512, EqualsAesNiForEveryLength) {
  SKIP_WITHOUT_XTS512();
  std::mt19937_64 rng(112);
  uint8_t key[64], iv[16];
  for (auto &b : key) b = (uint8_t)rng();
  for (auto &b : iv) b = (uint8_t)rng();
  const XtsKeys k(key);
  Bytes text(600);
  for (auto &b : text) b = (uint8_t)rng();
  for (size_t len = 16; len <= 600; len++) {
    // inplace goes through the whole round trip: it starts as plaintext, is encrypted over itself,
    // and that ciphertext is then decrypted over itself.
    Bytes ref(len), out(len), back(len), inplace(text.begin(), text.begin() + len);
    // The AES-NI result is the reference for both AVX-512 encryptions, and the input for the
    // decryption.
    aes_hw_xts_encrypt(text.data(), ref.data(), len, &k.enc1, &k.tweak, iv);
    aes_hw_xts_encrypt_avx512(text.data(), out.data(), len, &k.enc1, &k.tweak, iv);
    ASSERT_EQ(to_hex(ref), to_hex(out)) << "encrypt " << len;
    aes_hw_xts_encrypt_avx512(inplace.data(), inplace.data(), len, &k.enc1, &k.tweak, iv);
    ASSERT_EQ(to_hex(ref), to_hex(inplace)) << "encrypt in place " << len;
    // Decryption: the stealing cases hold the last whole block back.
    aes_hw_xts_decrypt_avx512(ref.data(), back.data(), len, &k.dec1, &k.tweak, iv);
    ASSERT_EQ(to_hex(text.data(), len), to_hex(back)) << "decrypt " << len;
    aes_hw_xts_decrypt_avx512(inplace.data(), inplace.data(), len, &k.dec1, &k.tweak, iv);
    ASSERT_EQ(to_hex(text.data(), len), to_hex(inplace)) << "decrypt in place " << len;
  }
}

TEST(XtsAvx512, ShortLengthWritesNothingAndIvIsKept) {
  SKIP_WITHOUT_XTS512();
  uint8_t key[64] = {1, 2, 3}, iv[16] = {4}, iv_copy[16];
  memcpy(iv_copy, iv, 16);
  const XtsKeys k(key);
  uint8_t in[16] = {5}, out[16];
  for (size_t len = 0; len < 16; len++) {
    // XTS has no result for less than one block, so after both kernels have run the fill must be
    // intact in all sixteen bytes.
    memset(out, 0x5a, sizeof(out));
    aes_hw_xts_encrypt_avx512(in, out, len, &k.enc1, &k.tweak, iv);
    aes_hw_xts_decrypt_avx512(in, out, len, &k.dec1, &k.tweak, iv);
    for (uint8_t b : out) EXPECT_EQ(0x5a, b) << len;
  }
  // 40 bytes are two blocks and 8 more, so the IV is also checked after a stealing case.
  uint8_t buf[40] = {}, o[40];
  aes_hw_xts_encrypt_avx512(buf, o, 40, &k.enc1, &k.tweak, iv);
  EXPECT_EQ(0, memcmp(iv, iv_copy, 16));
}

TEST(XtsAvx512, NoAccessOutsideTheBuffers) {
  SKIP_WITHOUT_XTS512();
  GuardedPages g;
  ASSERT_TRUE(g.ok());
  uint8_t key[64], iv[16] = {9};
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)(3 * i);
  const XtsKeys k(key);
  Bytes text(300);
  for (size_t i = 0; i < text.size(); i++) text[i] = (uint8_t)(i * 7);
  // Both placements are needed: a buffer against the end of its region shows access past it, one
  // at the start shows access before it.
  for (bool at_end : {true, false}) {
    for (size_t len = 16; len <= 300; len++) {
      uint8_t *in = g.region(0, len, at_end), *out = g.region(1, len, at_end);
      memcpy(in, text.data(), len);
      Bytes ref(len);
      // The reference goes to ordinary memory, so only the kernels under test write to the guarded
      // output.
      aes_hw_xts_encrypt(in, ref.data(), len, &k.enc1, &k.tweak, iv);
      aes_hw_xts_encrypt_avx512(in, out, len, &k.enc1, &k.tweak, iv);
      ASSERT_EQ(0, memcmp(ref.data(), out, len)) << len;
      aes_hw_xts_decrypt_avx512(out, in, len, &k.dec1, &k.tweak, iv);
      ASSERT_EQ(0, memcmp(text.data(), in, len)) << len;
    }
  }
}

}  // namespace

namespace {

// The arguments of one kernel call, packed so that they fit through the single void pointer
// run_xts receives. It holds pointers only, so the keys and buffers must outlive the call.
struct XtsStackCase {
  const XtsKeys *k;
  const uint8_t *in;
  uint8_t *out;
  size_t len;
  bool enc;
};

void run_xts(void *p) {
  auto *c = static_cast<XtsStackCase *>(p);
  // The IV is read from the 16 bytes just behind the output, so out must have len + 16 bytes. The
  // test's lengths only grow, so those bytes have not been written yet and are still zero.
  if (c->enc) aes_hw_xts_encrypt_avx512(c->in, c->out, c->len, &c->k->enc1, &c->k->tweak, c->out + c->len);
  else aes_hw_xts_decrypt_avx512(c->in, c->out, c->len, &c->k->dec1, &c->k->tweak, c->out + c->len);
}

// The copy of the data key's round keys is wiped before return.
TEST(XtsAvx512, RoundKeyCopyIsWiped) {
  SKIP_WITHOUT_XTS512();
  uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)(i * 11 + 5);
  const XtsKeys k(key);
  std::vector<Bytes> needles;
  for (const AES_KEY *rec : {&k.enc1, &k.dec1}) {
    const uint8_t *rk = reinterpret_cast<const uint8_t *>(rec->round_keys);
    // AES-256 has fifteen round keys. Numbers 1 to 14 of each schedule are searched for, which
    // makes 28 needles of 16 bytes.
    for (int i = 1; i < 15; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
  }
  Bytes in(700, 3), out(700 + 16, 0);
  // One block alone, then 6 blocks and 4 bytes, 16 blocks and 1 byte, and 37 blocks and 8 bytes,
  // so the wipe is checked with and without stealing and on both sides of a sixteen-block pass.
  for (size_t len : {16u, 100u, 257u, 600u}) {
    for (bool enc : {true, false}) {
      XtsStackCase c = {&k, in.data(), out.data(), len, enc};
      EXPECT_FALSE(dead_stack_holds(needles, run_xts, &c)) << (enc ? "encrypt " : "decrypt ") << len;
    }
  }
}

}  // namespace

// AES on every implementation: FIPS 197 examples and the NIST known-answer
// files, key setup rules, the AES-NI schedule forms, CTR32 and the bulk
// kernels against single-block references, XTS.
#include <random>

#include "vector_registers.h"
#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

// Runs the AES implementations (portable, SSSE3 and AES-NI) over published vectors and against one
// another. Parameterized tests take an AesImpl table of function pointers; the others call the
// kernels directly and skip or shorten themselves when the processor lacks the instructions. A
// recurring pattern is to build the key records, compute a reference with single blocks or the
// portable code, and compare outputs, chaining values and untouched bytes. A second group collects
// round keys, plaintext or table rows as 16-byte needles and searches the registers or the used
// stack for them after a call. Records are not interchangeable between implementations, because
// their round fields and schedules differ.
struct Fips197 {
  const char *key, *pt, *ct;
};
// The key size follows from the length of the hex text: 48 digits are 24 bytes, so 192 bits. The
// same vectors are used again for the public functions in ChosenWithoutAesNi.
const Fips197 kAppendixC[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

class AesImplTest : public ::testing::TestWithParam<AesImpl> {
 protected:
  // Skipping in SetUp keeps the test body from running, so the bodies may call the implementation
  // without checking for it again.
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
  }
};

TEST_P(AesImplTest, Fips197AppendixC) {
  const AesImpl &impl = GetParam();
  for (const auto &v : kAppendixC) {
    const Bytes key = hex(v.key), pt = hex(v.pt), ct = hex(v.ct);
    // Encryption and decryption get separate records, since an implementation may store a
    // different schedule for each direction.
    AES_KEY ek, dk;
    ASSERT_EQ(0, impl.set_enc(key.data(), (int)key.size() * 8, &ek));
    ASSERT_EQ(0, impl.set_dec(key.data(), (int)key.size() * 8, &dk));
    uint8_t out[16];
    impl.enc(pt.data(), out, &ek);
    EXPECT_EQ(to_hex(ct), to_hex(out, 16)) << impl.name << " " << v.key;
    impl.dec(ct.data(), out, &dk);
    EXPECT_EQ(to_hex(pt), to_hex(out, 16)) << impl.name << " " << v.key;
    // In place.
    memcpy(out, pt.data(), 16);
    // Input and output are the same buffer here, so an implementation has to load the block before
    // it stores anything. The decryption that follows starts from the ciphertext just written.
    impl.enc(out, out, &ek);
    EXPECT_EQ(to_hex(ct), to_hex(out, 16));
    impl.dec(out, out, &dk);
    EXPECT_EQ(to_hex(pt), to_hex(out, 16));
  }
}

TEST_P(AesImplTest, NistKnownAnswerFiles) {
  const AesImpl &impl = GetParam();
  int checked = 0;
  for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    for (int bits : {128, 192, 256}) {
      const std::string file =
          "ciphers/AES/ECB/ECB" + std::string(kind) + std::to_string(bits) + ".rsp";
      for (const auto &r : quzlc_test::read_vectors(file)) {
        const Bytes key = hex(r.get("KEY")), pt = hex(r.get("PLAINTEXT")),
                    ct = hex(r.get("CIPHERTEXT"));
        const bool enc = r.section.count("ENCRYPT") != 0;
        AES_KEY k;
        ASSERT_EQ(0, enc ? impl.set_enc(key.data(), bits, &k) : impl.set_dec(key.data(), bits, &k));
        Bytes out(pt.size());
        // Records may hold several blocks. These are ECB vectors, so the blocks are independent
        // and the single-block function can be run over them one at a time.
        for (size_t i = 0; i < pt.size(); i += 16) {
          if (enc) impl.enc(pt.data() + i, out.data() + i, &k);
          else impl.dec(ct.data() + i, out.data() + i, &k);
        }
        EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(out)) << file << ":" << r.line;
        checked++;
      }
    }
  }
  // Without a lower bound, a run that compared few or no records would still pass.
  EXPECT_GT(checked, 1000);
}

// Counter mode over whole blocks equals encrypting each counter block, with
// the 32-bit counter wrapping and the counter block left alone.
TEST_P(AesImplTest, Ctr32MatchesBlockFunctionAcrossWrap) {
  const AesImpl &impl = GetParam();
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  AES_KEY k;
  impl.set_enc(key.data(), 128, &k);
  // Starting at 0xfffffffe the counter wraps to 0 after 2 blocks, and at 0xfffffff9 after 7, so
  // the wrap falls at different places within a kernel's batches of blocks. Starting at 0 there is
  // no wrap.
  for (uint32_t start : {0u, 0xfffffffeu, 0xfffffff9u}) {
    for (size_t blocks = 0; blocks <= 19; blocks++) {
      uint8_t iv[16];
      for (int i = 0; i < 12; i++) iv[i] = (uint8_t)(0xa0 + i);
      quzlc::store_be32(iv + 12, start);
      uint8_t iv_copy[16];
      memcpy(iv_copy, iv, 16);
      // The buffers are one block longer than the data. The extra block holds 0x5a in both out and
      // expect, so comparing the whole buffers also shows a write past the last block, and with
      // blocks equal to 0 it shows any write at all.
      Bytes in(16 * blocks + 16), out(16 * blocks + 16, 0x5a), expect(16 * blocks + 16, 0x5a);
      for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 7);
      for (size_t b = 0; b < blocks; b++) {
        uint8_t c[16], ks[16];
        memcpy(c, iv, 12);
        // The addition is modulo 2^32 and touches the last four bytes alone; a carry does not
        // reach the first twelve, unlike a 128-bit counter.
        quzlc::store_be32(c + 12, start + (uint32_t)b);
        impl.enc(c, ks, &k);
        for (int i = 0; i < 16; i++) expect[16 * b + i] = in[16 * b + i] ^ ks[i];
      }
      impl.ctr32(in.data(), out.data(), blocks, &k, iv);
      EXPECT_EQ(to_hex(expect), to_hex(out)) << impl.name << " blocks " << blocks << " start " << start;
      EXPECT_EQ(0, memcmp(iv, iv_copy, 16));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, AesImplTest, ::testing::ValuesIn(aes_impls()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AesKeySetup, UnsupportedSizesLeaveRecordUnchanged) {
  const uint8_t key[64] = {1, 2, 3};
  for (const auto &v : cap_variants()) {
    if (!v.available()) continue;
    uint32_t cap[4];
    cap_for(v, cap);
    CapScope scope(cap);
    // The largest size, 512 bits, is 64 bytes, which is why the key array is that long: even an
    // implementation that read the key before rejecting the size would stay inside it.
    for (unsigned bits : {0u, 64u, 127u, 512u}) {
      AES_KEY k;
      // A known fill pattern makes any partial write visible, including one to the round field.
      memset(&k, 0xcc, sizeof(k));
      AES_KEY before = k;
      EXPECT_EQ(-2, AES_set_encrypt_key(key, bits, &k));
      EXPECT_EQ(-2, AES_set_decrypt_key(key, bits, &k));
      EXPECT_EQ(0, memcmp(&before, &k, sizeof(k)));
    }
  }
  AES_KEY k;
  // The AES-NI set-ups return -1 for a null pointer and -2 for a bad size, as the public functions
  // do for the size. The portable set-up called directly returns 1 instead, so callers should test
  // for nonzero rather than for a sign.
  EXPECT_EQ(-1, aes_hw_set_encrypt_key(nullptr, 128, &k));
  EXPECT_EQ(-1, aes_hw_set_encrypt_key(key, 128, nullptr));
  EXPECT_EQ(-2, aes_hw_set_decrypt_key(key, 100, &k));
  EXPECT_EQ(1, aes_nohw_set_encrypt_key(key, 100, &k));
}

// The portable record stores the number of rounds Nr, while AES-NI stores Nr - 1: for 128 bits
// that is 10 against 128 / 32 + 5 = 9. Code that walks a schedule by its round field must know
// which implementation filled the record.
TEST(AesKeySetup, RoundFieldPerImplementation) {
  const uint8_t key[32] = {};
  AES_KEY k;
  ASSERT_EQ(0, aes_nohw_set_encrypt_key(key, 128, &k));
  EXPECT_EQ(10u, k.rounds);
  ASSERT_EQ(0, aes_nohw_set_encrypt_key(key, 256, &k));
  EXPECT_EQ(14u, k.rounds);
  // A plain return rather than a skip, because the portable half above has already been checked.
  if (!has_aesni()) return;
  for (int bits : {128, 192, 256}) {
    ASSERT_EQ(0, aes_hw_set_encrypt_key(key, bits, &k));
    EXPECT_EQ((unsigned)bits / 32 + 5, k.rounds);
  }
}

// FIPS 197 Appendix A: the last round keys, and both AES-NI expansion methods
// (AVX set or clear) give the same schedule, equal to the portable one.
TEST(AesKeySetup, ScheduleFormsAgree) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  struct {
    const char *key, *last;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "d014f9a8c9ee2589e13f0cc8b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "e98ba06f448c773c8ecc720401002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "fe4890d1e6188d0b046df344706c631e"},
  };
  for (const auto &c : cases) {
    const Bytes key = hex(c.key);
    // Nr is 10, 12 or 14 for 128, 192 or 256 bits, and a schedule has Nr + 1 round keys of 16
    // bytes.
    const int bits = (int)key.size() * 8, nr = bits / 32 + 6;
    AES_KEY a, b, p, d;
    // Both records start from the same pattern, so they can be compared whole below and the slots
    // that the set-up leaves alone can be recognized.
    memset(&a, 0x11, sizeof(a));
    memset(&b, 0x11, sizeof(b));
    {
      uint32_t cap[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1] | kAvx, ZIDUVUD_ia32cap_P[2],
                         ZIDUVUD_ia32cap_P[3]};
      cap[1] &= ~(1u << 11);
      CapScope s(cap);
      ASSERT_EQ(0, aes_hw_set_encrypt_key(key.data(), bits, &a));
    }
    {
      uint32_t cap[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1] & ~kAvx, ZIDUVUD_ia32cap_P[2],
                         ZIDUVUD_ia32cap_P[3]};
      CapScope s(cap);
      ASSERT_EQ(0, aes_hw_set_encrypt_key(key.data(), bits, &b));
    }
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a))) << c.key;
    ASSERT_EQ(0, aes_nohw_set_encrypt_key(key.data(), (unsigned)bits, &p));
    // Only the round keys are compared with the portable record: its round field differs by one,
    // and its unused slots were not filled with the pattern.
    EXPECT_EQ(0, memcmp(a.round_keys, p.round_keys, 16 * (nr + 1)));
    EXPECT_EQ(c.last, to_hex(reinterpret_cast<uint8_t *>(a.round_keys) + 16 * nr, 16));
    // Slots past round key Nr untouched.
    const uint8_t *tail = reinterpret_cast<uint8_t *>(a.round_keys) + 16 * (nr + 1);
    // A record has room for 15 round keys. A 128-bit key uses 11 of them, leaving 16 * (14 - 10) =
    // 64 bytes to check; a 256-bit key uses them all and the loop does nothing.
    for (int i = 0; i < 16 * (14 - nr); i++) EXPECT_EQ(0x11, tail[i]);
    // Decryption schedule: ends swapped.
    ASSERT_EQ(0, aes_hw_set_decrypt_key(key.data(), bits, &d));
    // Here the index counts 32-bit words, so 4 * nr is the same place as byte 16 * nr above. Just
    // the two ends are compared, because the round keys between them are also transformed by
    // InvMixColumns for the AES-NI decryption instructions.
    EXPECT_EQ(0, memcmp(d.round_keys, a.round_keys + 4 * nr, 16));
    EXPECT_EQ(0, memcmp(d.round_keys + 4 * nr, a.round_keys, 16));
  }
}

// The bulk AES-NI kernels against the single-block function for every
// length up to 17 blocks (every tail and the eight-block loop).
TEST(AesNiKernels, EcbCbcMatchBlockFunction) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  for (int bits : {128, 192, 256}) {
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 13 + bits);
    AES_KEY ek, dk;
    aes_hw_set_encrypt_key(key, bits, &ek);
    aes_hw_set_decrypt_key(key, bits, &dk);
    for (size_t blocks = 0; blocks <= 17; blocks++) {
      const size_t len = 16 * blocks;
      // The extra byte keeps the vectors non-empty when blocks is 0. It stays 0 in ref, so the
      // comparison after the ECB call fails if the kernel writes anything for the odd byte.
      Bytes in(len + 1), ref(len + 1, 0), out(len + 1, 0);
      for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 31 + 7);
      for (size_t b = 0; b < blocks; b++) aes_hw_encrypt(&in[16 * b], &ref[16 * b], &ek);
      aes_hw_ecb_encrypt(in.data(), out.data(), len + 1, &ek, 1);  // the odd byte is ignored
      EXPECT_EQ(to_hex(ref), to_hex(out)) << blocks;
      Bytes back(len + 1, 0);
      aes_hw_ecb_encrypt(out.data(), back.data(), len, &dk, 0);
      EXPECT_EQ(0, memcmp(back.data(), in.data(), len));
      // CBC: encryption chain, then decryption in place.
      uint8_t iv[16] = {9, 8, 7}, iv2[16];
      // Encryption advances iv in place, so the starting value is saved for the reference chain
      // and for decryption.
      memcpy(iv2, iv, 16);
      Bytes cbc(len + 16, 0);
      aes_hw_cbc_encrypt(in.data(), cbc.data(), len, &ek, iv, 1);
      uint8_t prev[16];
      memcpy(prev, iv2, 16);
      // The reference chain by hand: xor each plaintext block with the previous ciphertext block,
      // or with the IV for the first, then encrypt. With no blocks, prev stays the IV, and the
      // check after the loop then demands that the kernel left iv alone.
      for (size_t b = 0; b < blocks; b++) {
        uint8_t x[16], c[16];
        for (int i = 0; i < 16; i++) x[i] = in[16 * b + i] ^ prev[i];
        aes_hw_encrypt(x, c, &ek);
        EXPECT_EQ(0, memcmp(c, &cbc[16 * b], 16)) << blocks << " " << b;
        memcpy(prev, c, 16);
      }
      EXPECT_EQ(0, memcmp(iv, prev, 16));
      // In place, each ciphertext block is overwritten by its plaintext although the next block
      // still needs it for the xor, so the kernel must keep a copy. The IV must end as the last
      // ciphertext block, not as the plaintext that replaced it.
      aes_hw_cbc_encrypt(cbc.data(), cbc.data(), len, &dk, iv2, 0);
      EXPECT_EQ(0, memcmp(cbc.data(), in.data(), len)) << blocks;
      EXPECT_EQ(0, memcmp(iv2, prev, 16));
    }
  }
}

TEST(AesNiKernels, CbcEncryptPartialBlockIsZeroPadded) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  uint8_t key[16] = {1};
  AES_KEY ek;
  aes_hw_set_encrypt_key(key, 128, &ek);
  uint8_t in[32] = {}, padded[32] = {}, iv[16] = {}, iv2[16] = {}, out[32], ref[32];
  // Twenty bytes are one full block and four bytes of a second. The kernel rounds up, so out needs
  // room for 32 bytes although the length passed is 20.
  for (int i = 0; i < 20; i++) in[i] = padded[i] = (uint8_t)i;
  aes_hw_cbc_encrypt(in, out, 20, &ek, iv, 1);
  aes_hw_cbc_encrypt(padded, ref, 32, &ek, iv2, 1);
  EXPECT_EQ(0, memcmp(out, ref, 32));
  EXPECT_EQ(0, memcmp(iv, ref + 16, 16));
}

TEST(AesXts, NistVectorsOnBothPaths) {
  int checked = 0;
  for (const char *file : {"ciphers/AES/XTS/tweak-128hexstr/XTSGenAES128.rsp",
                           "ciphers/AES/XTS/tweak-128hexstr/XTSGenAES256.rsp"}) {
    for (const auto &r : quzlc_test::read_vectors(file)) {
      // The data unit length is in bits and the functions take bytes, so units that do not end on
      // a byte boundary are left out.
      if (std::stoi(r.get("DataUnitLen")) % 8 != 0) continue;
      const Bytes key = hex(r.get("Key")), iv = hex(r.get("i")), pt = hex(r.get("PT")),
                  ct = hex(r.get("CT"));
      const bool enc = r.section.count("ENCRYPT") != 0;
      // The key text is two keys of equal size, data key first and tweak key second. The size of
      // one in bits is therefore half of size * 8: 64 bytes give 256.
      const int bits = (int)key.size() * 4;
      for (bool hw : {false, true}) {
        if (hw && !has_aesni()) continue;
        AES_KEY k1, k2;
        Bytes out(pt.size());
        if (hw) {
          (enc ? aes_hw_set_encrypt_key : aes_hw_set_decrypt_key)(key.data(), bits, &k1);
          // The tweak is encrypted in both directions, so the second key gets an encryption
          // schedule even when the data is decrypted.
          aes_hw_set_encrypt_key(key.data() + bits / 8, bits, &k2);
          ASSERT_EQ(1, aes_hw_xts_cipher(enc ? pt.data() : ct.data(), out.data(), pt.size(), &k1,
                                         &k2, iv.data(), enc));
        } else {
          // The portable path uses an encryption schedule for decryption too; the direction is
          // chosen by the block function in the context. The AES-NI path above needs a real
          // decryption schedule for that.
          aes_nohw_set_encrypt_key(key.data(), (unsigned)bits, &k1);
          aes_nohw_set_encrypt_key(key.data() + bits / 8, (unsigned)bits, &k2);
          XTS128_CONTEXT x = {&k1, &k2, enc ? aes_nohw_encrypt : aes_nohw_decrypt, aes_nohw_encrypt};
          ASSERT_EQ(1, CRYPTO_xts128_encrypt(&x, iv.data(), enc ? pt.data() : ct.data(), out.data(),
                                             pt.size(), enc));
        }
        EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(out)) << file << ":" << r.line << (hw ? " hw" : "");
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 500);
}

// Arguments for xts_stack_run, since dead_stack_holds passes its callback a single void pointer.
// The pointers are borrowed and must outlive the call.
struct XtsStackRun {
  const AES_KEY *k1, *k2;
  const uint8_t *in;
  uint8_t *out;
  size_t len;
  bool enc;
};

void xts_stack_run(void *p) {
  auto *c = static_cast<XtsStackRun *>(p);
  const uint8_t iv[16] = {5};
  if (c->enc) aes_hw_xts_encrypt(c->in, c->out, c->len, c->k1, c->k2, iv);
  else aes_hw_xts_decrypt(c->in, c->out, c->len, c->k1, c->k2, iv);
}

// The shipped kernels leave no copy of the data key's round keys in the
// stack they used: below twelve blocks the AES-NI passes, from twelve on
// (where the processor has VAES) the 256-bit passes too.
TEST(AesXts, RoundKeysLeaveNoCopyOnTheStack) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)(i * 13 + 7);
  AES_KEY e1, d1, k2;
  aes_hw_set_encrypt_key(key, 256, &e1);
  aes_hw_set_decrypt_key(key, 256, &d1);
  aes_hw_set_encrypt_key(key + 32, 256, &k2);
  std::vector<Bytes> needles;
  for (const AES_KEY *rec : {&e1, &d1}) {
    const uint8_t *rk = reinterpret_cast<const uint8_t *>(rec->round_keys);
    // Slot 0 of either record is left out of its own pass but still becomes a needle: the two
    // schedules have their ends swapped, so slot 0 of one is slot 14 of the other.
    for (int i = 1; i < 15; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
  }
  Bytes in(4100, 3), out(4100, 0);
  // The lengths lie around the twelve-block limit of 192 bytes: 191 stays just below it, 192 meets
  // it exactly, and 257 is sixteen blocks and one byte, which needs ciphertext stealing.
  for (size_t len : {16u, 100u, 191u, 192u, 257u, 600u, 4096u}) {
    for (bool enc : {true, false}) {
      XtsStackRun c = {enc ? &e1 : &d1, &k2, in.data(), out.data(), len, enc};
      EXPECT_FALSE(dead_stack_holds(needles, xts_stack_run, &c)) << (enc ? "encrypt " : "decrypt ") << len;
    }
  }
}

struct ModeStackRun {
  EVP_CIPHER_CTX *ctx;
  const uint8_t *in;
  uint8_t *out;
  int len;
};

// Goes through EVP_CipherUpdate, so the stack searched includes what the mode code around the
// kernels used. The key set-up ran earlier, in EVP_CipherInit_ex, and is not part of this run.
void mode_stack_run(void *p) {
  auto *c = static_cast<ModeStackRun *>(p);
  int n = 0;
  EVP_CipherUpdate(c->ctx, c->out, &n, c->in, c->len);
}

// A cipher context's bulk AES-NI kernels (ECB both ways, CTR32, CBC both
// ways) leave no copy of a round key in the stack they used, for every key
// size and for tails of every kind as well as the eight-block loop.
TEST(AesNiModes, RoundKeysLeaveNoCopyOnTheStack) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  struct Mode {
    const char *name;
    const EVP_CIPHER *(*cipher)();
    int bits;
  };
  const Mode modes[] = {
      {"ecb", EVP_aes_128_ecb, 128}, {"ecb", EVP_aes_192_ecb, 192}, {"ecb", EVP_aes_256_ecb, 256},
      {"ctr", EVP_aes_128_ctr, 128}, {"ctr", EVP_aes_192_ctr, 192}, {"ctr", EVP_aes_256_ctr, 256},
      {"cbc", EVP_aes_128_cbc, 128}, {"cbc", EVP_aes_192_cbc, 192}, {"cbc", EVP_aes_256_cbc, 256},
  };
  uint8_t key[32], iv[16] = {9, 8, 7};
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 29 + 3);
  Bytes in(1024, 0x5c), out(1024 + 16);
  for (const Mode &m : modes) {
    AES_KEY e, d;
    aes_hw_set_encrypt_key(key, m.bits, &e);
    aes_hw_set_decrypt_key(key, m.bits, &d);
    std::vector<Bytes> needles;
    for (const AES_KEY *rec : {&e, &d}) {
      const uint8_t *rk = reinterpret_cast<const uint8_t *>(rec->round_keys);
      // These records store Nr - 1, so rounds + 1 is the index of the last round key and the loop
      // takes all Nr + 1 of them.
      for (int i = 0; i <= (int)rec->rounds + 1; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
    }
    for (int enc : {1, 0}) {
      // Counter mode encrypts counter blocks in both directions, so a decryption pass would repeat
      // the same work.
      if (!enc && strcmp(m.name, "ctr") == 0) continue;
      for (int len : {16, 48, 64, 80, 112, 128, 144, 208, 1024}) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(1, EVP_CipherInit_ex(ctx, m.cipher(), nullptr, key, iv, enc));
        // With padding on, decryption holds back the last block until the final call, and the
        // kernel would see less than len bytes. With it off, these lengths, all multiples of 16,
        // are processed whole.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ModeStackRun c = {ctx, in.data(), out.data(), len};
        EXPECT_FALSE(dead_stack_holds(needles, mode_stack_run, &c))
            << m.name << "-" << m.bits << (enc ? " encrypt " : " decrypt ") << len << " bytes";
        EVP_CIPHER_CTX_free(ctx);
      }
    }
  }
}


// One call of a function with up to six integer or pointer arguments, stored as uintptr_t so that
// functions with different signatures fit one list. Callees with fewer parameters ignore the
// trailing zeros.
struct RegCall {
  std::string name;
  const void *fn;
  uintptr_t a, b, c, d, e, f;
};

// Every call in `calls` is made with cleared vector registers; any needle
// found in one of them on return is reported.
void expect_registers_clean(const std::vector<RegCall> &calls, const std::vector<Bytes> &needles,
                            const std::string &what) {
  for (const RegCall &c : calls) {
    // Sixteen registers of 16 bytes each. A needle matches when it fills a whole register in
    // memory order.
    uint8_t regs[256];
    quzlc_test_regs_after(regs, c.fn, c.a, c.b, c.c, c.d, c.e, c.f);
    for (int r = 0; r < 16; r++)
      for (const Bytes &n : needles)
        EXPECT_NE(0, memcmp(regs + 16 * r, n.data(), 16)) << c.name << " " << what << ": xmm" << r;
  }
}

uintptr_t uptr(const void *p) { return (uintptr_t)p; }

// Round keys 0..Nr of a record, each 16 bytes.
void add_round_keys(std::vector<Bytes> &needles, const AES_KEY &rec) {
  const uint8_t *rk = reinterpret_cast<const uint8_t *>(rec.round_keys);
  // The bound relies on a round field of Nr - 1, as the AES-NI and SSSE3 set-ups store it. A
  // portable record holds Nr, so for 256 bits this loop would run to slot 15, past the 15 round
  // keys; such records are walked by key size instead.
  for (int i = 0; i <= (int)rec.rounds + 1; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
}

// The AES-NI functions leave no round key (of either schedule) and no
// plaintext in a vector register when they return: the key set-ups, the
// single blocks and every bulk kernel, for every key size.
TEST(AesNiKernels, RegistersHoldNoKeyOrPlaintextOnReturn) {
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)(i * 29 + 3);
  Bytes pt(1024), buf(1024 + 16);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = (uint8_t)(i * 7 + 1);
  const auto u = uptr;
  for (int bits : {128, 192, 256}) {
    AES_KEY e, d, e2, scratch;
    aes_hw_set_encrypt_key(key, bits, &e);
    aes_hw_set_decrypt_key(key, bits, &d);
    aes_hw_set_encrypt_key(key + 32, bits, &e2);
    std::vector<Bytes> needles;
    for (const AES_KEY *rec : {&e, &d, &e2}) add_round_keys(needles, *rec);
    Bytes ct(1024);
    // With ECB ciphertext of pt, the inverse cipher turns each block back into one of the needles,
    // so the ECB decryption calls really handle the plaintext that is searched for. In CBC
    // decryption the same value appears before the xor with the preceding block.
    aes_hw_ecb_encrypt(pt.data(), ct.data(), ct.size(), &e, 1);
    for (size_t i = 0; i < pt.size(); i += 16) needles.emplace_back(pt.begin() + i, pt.begin() + i + 16);
    // The CBC calls advance this IV in place, so later calls start from whatever the earlier ones
    // left. That does no harm, as the outputs are not compared here.
    uint8_t iv[16] = {3, 1, 4};
    std::vector<RegCall> calls = {
        {"set_encrypt_key", (const void *)aes_hw_set_encrypt_key, u(key), (uintptr_t)bits, u(&scratch), 0, 0, 0},
        {"set_decrypt_key", (const void *)aes_hw_set_decrypt_key, u(key), (uintptr_t)bits, u(&scratch), 0, 0, 0},
        {"encrypt", (const void *)aes_hw_encrypt, u(pt.data()), u(buf.data()), u(&e), 0, 0, 0},
        {"decrypt", (const void *)aes_hw_decrypt, u(ct.data()), u(buf.data()), u(&d), 0, 0, 0},
    };
    for (size_t len : {16u, 48u, 80u, 112u, 128u, 208u, 1024u}) {
      const std::string l = " " + std::to_string(len);
      calls.push_back({"ecb encrypt" + l, (const void *)aes_hw_ecb_encrypt, u(pt.data()), u(buf.data()), len, u(&e), 1, 0});
      calls.push_back({"ecb decrypt" + l, (const void *)aes_hw_ecb_encrypt, u(ct.data()), u(buf.data()), len, u(&d), 0, 0});
      calls.push_back({"cbc encrypt" + l, (const void *)aes_hw_cbc_encrypt, u(pt.data()), u(buf.data()), len, u(&e), u(iv), 1});
      calls.push_back({"cbc decrypt" + l, (const void *)aes_hw_cbc_encrypt, u(ct.data()), u(buf.data()), len, u(&d), u(iv), 0});
      calls.push_back({"ctr32" + l, (const void *)aes_hw_ctr32_encrypt_blocks, u(pt.data()), u(buf.data()), len / 16, u(&e), u(iv), 0});
      calls.push_back({"xts encrypt" + l, (const void *)aes_hw_xts_encrypt, u(pt.data()), u(buf.data()), len + 3, u(&e), u(&e2), u(iv)});
      calls.push_back({"xts decrypt" + l, (const void *)aes_hw_xts_decrypt, u(ct.data()), u(buf.data()), len + 3, u(&d), u(&e2), u(iv)});
    }
    expect_registers_clean(calls, needles, "AES-" + std::to_string(bits));
  }
}

// The SSSE3 AES likewise: its key set-ups leave neither a FIPS 197 round key
// nor a slot of its own records in a vector register, and its block, CBC
// and CTR32 functions no slot and no plaintext.
TEST(VpaesKernels, RegistersHoldNoKeyOrPlaintextOnReturn) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 29 + 3);
  Bytes pt(256), buf(256 + 16), ct(256);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = (uint8_t)(i * 7 + 1);
  const auto u = uptr;
  for (int bits : {128, 192, 256}) {
    AES_KEY e, d, fips, scratch;
    vpaes_set_encrypt_key(key, bits, &e);
    vpaes_set_decrypt_key(key, bits, &d);
    // The portable set-up supplies the round keys as FIPS 197 defines them. The SSSE3 records hold
    // their own form of the schedule, so both forms are added to the needles.
    aes_nohw_set_encrypt_key(key, (unsigned)bits, &fips);
    std::vector<Bytes> needles;
    add_round_keys(needles, e);
    add_round_keys(needles, d);
    const uint8_t *w = reinterpret_cast<const uint8_t *>(fips.round_keys);
    // The portable round field is Nr itself, so the last index comes from the key size: 128 / 32 +
    // 6 = 10.
    for (int i = 0; i <= bits / 32 + 6; i++) needles.emplace_back(w + 16 * i, w + 16 * i + 16);
    uint8_t iv[16] = {3, 1, 4};
    // Making the ciphertext advances iv, so the first block of a later CBC decryption does not
    // come out as plaintext. From the second block on the xor uses the preceding ciphertext block,
    // so the 48 and 256 byte calls do produce needles whatever the IV is.
    vpaes_cbc_encrypt(pt.data(), ct.data(), ct.size(), &e, iv, 1);
    for (size_t i = 0; i < pt.size(); i += 16) needles.emplace_back(pt.begin() + i, pt.begin() + i + 16);
    std::vector<RegCall> calls = {
        {"set_encrypt_key", (const void *)vpaes_set_encrypt_key, u(key), (uintptr_t)bits, u(&scratch), 0, 0, 0},
        {"set_decrypt_key", (const void *)vpaes_set_decrypt_key, u(key), (uintptr_t)bits, u(&scratch), 0, 0, 0},
        {"encrypt", (const void *)vpaes_encrypt, u(pt.data()), u(buf.data()), u(&e), 0, 0, 0},
        {"decrypt", (const void *)vpaes_decrypt, u(ct.data()), u(buf.data()), u(&d), 0, 0, 0},
    };
    for (size_t len : {16u, 48u, 256u}) {
      const std::string l = " " + std::to_string(len);
      calls.push_back({"cbc encrypt" + l, (const void *)vpaes_cbc_encrypt, u(pt.data()), u(buf.data()), len, u(&e), u(iv), 1});
      calls.push_back({"cbc decrypt" + l, (const void *)vpaes_cbc_encrypt, u(ct.data()), u(buf.data()), len, u(&d), u(iv), 0});
      calls.push_back({"ctr32" + l, (const void *)vpaes_ctr32_encrypt_blocks, u(pt.data()), u(buf.data()), len / 16, u(&e), u(iv), 0});
    }
    expect_registers_clean(calls, needles, "AES-" + std::to_string(bits));
  }
}

struct VpaesStackRun {
  int what;  // 0 set-up for encryption, 1 for decryption, 2 CBC encrypt, 3 CBC decrypt, 4 CTR32
  const uint8_t *key;
  int bits;
  const AES_KEY *rec;
  const uint8_t *in;
  uint8_t *out;
  size_t len;
};

// Selects one operation by number, so that a single callback serves the five cases of the test
// below.
void vpaes_stack_run(void *p) {
  auto *c = static_cast<VpaesStackRun *>(p);
  AES_KEY scratch;
  uint8_t iv[16] = {7};
  switch (c->what) {
    case 0: vpaes_set_encrypt_key(c->key, c->bits, &scratch); break;
    case 1: vpaes_set_decrypt_key(c->key, c->bits, &scratch); break;
    case 2: vpaes_cbc_encrypt(c->in, c->out, c->len, c->rec, iv, 1); break;
    case 3: vpaes_cbc_encrypt(c->in, c->out, c->len, c->rec, iv, 0); break;
    default: vpaes_ctr32_encrypt_blocks(c->in, c->out, c->len / 16, c->rec, iv); break;
  }
  // The set-up cases write a full schedule into scratch, which lies in this function's own frame.
  // Unless it is wiped before returning, the search would find that record and report it as a copy
  // left by the kernel.
  ZIDUVUD_cleanse(&scratch, sizeof(scratch));
}

// The SSSE3 AES leaves no FIPS 197 round key and no slot of its records in
// the stack it used: key set-ups both ways, CBC both ways, CTR32.
TEST(VpaesKernels, RoundKeysLeaveNoCopyOnTheStack) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 29 + 3);
  Bytes in(512, 0x3a), out(512);
  for (int bits : {128, 192, 256}) {
    AES_KEY e, d, fips;
    vpaes_set_encrypt_key(key, bits, &e);
    vpaes_set_decrypt_key(key, bits, &d);
    aes_nohw_set_encrypt_key(key, (unsigned)bits, &fips);
    std::vector<Bytes> needles;
    add_round_keys(needles, e);
    add_round_keys(needles, d);
    const uint8_t *w = reinterpret_cast<const uint8_t *>(fips.round_keys);
    // Starts at 1 because round key 0 is simply the first 16 bytes of the key, not a value derived
    // from it.
    for (int i = 1; i <= bits / 32 + 6; i++) needles.emplace_back(w + 16 * i, w + 16 * i + 16);
    for (int what = 0; what < 5; what++) {
      // CBC decryption is the one case that needs the decryption record; CTR32 runs the cipher
      // forwards, and the two set-up cases do not use rec.
      VpaesStackRun c = {what, key, bits, what == 3 ? &d : &e, in.data(), out.data(), 512};
      EXPECT_FALSE(dead_stack_holds(needles, vpaes_stack_run, &c)) << "case " << what << " AES-" << bits;
    }
  }
}

// The SSSE3 GHASH reads every row of its table (multiples of H) into vector
// registers; none of them, nor the hash state, stays there after a call.
TEST(GhashSsse3, RegistersHoldNoTableRowOnReturn) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  const uint64_t H[2] = {0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull};
  alignas(16) u128 table[16];
  gcm_init_ssse3(table, H);
  std::vector<Bytes> needles;
  const uint8_t *t = reinterpret_cast<const uint8_t *>(table);
  // The sixteen table rows come first in the needles, and the failure message below depends on
  // that order.
  for (int i = 0; i < 16; i++) needles.emplace_back(t + 16 * i, t + 16 * i + 16);
  uint8_t xi[16] = {1, 2, 3}, data[64];
  for (int i = 0; i < 64; i++) data[i] = (uint8_t)(i * 5);
  const auto u = uptr;
  const std::vector<RegCall> calls = {
      {"gmult", (const void *)gcm_gmult_ssse3, u(xi), u(table), 0, 0, 0, 0},
      {"ghash 16", (const void *)gcm_ghash_ssse3, u(xi), u(table), u(data), 16, 0, 0},
      {"ghash 64", (const void *)gcm_ghash_ssse3, u(xi), u(table), u(data), 64, 0, 0},
  };
  for (const RegCall &c : calls) {
    // The hash state changes with each call, so the list is rebuilt from the table rows each time
    // and the new state added after the call.
    std::vector<Bytes> with_state = needles;
    uint8_t before[16];
    memcpy(before, xi, 16);
    uint8_t regs[256];
    quzlc_test_regs_after(regs, c.fn, c.a, c.b, c.c, c.d, c.e, c.f);
    with_state.emplace_back(xi, xi + 16);
    uint8_t swapped[16];
    // The state is stored in memory in big-endian order, and a kernel may work on it with the
    // bytes reversed, so both orders are searched for.
    for (int i = 0; i < 16; i++) swapped[i] = xi[15 - i];
    with_state.emplace_back(swapped, swapped + 16);
    for (int r = 0; r < 16; r++)
      for (size_t k = 0; k < with_state.size(); k++)
        EXPECT_NE(0, memcmp(regs + 16 * r, with_state[k].data(), 16))
            << c.name << ": xmm" << r << (k < 16 ? " holds table row " + std::to_string(k) : " holds the state");
  }
}

// Runs the portable XTS forwards and back for each length from 16 to 600 bytes and, with AES-NI,
// requires the same ciphertext from the hardware kernels. Lengths that are not a multiple of 16 go
// through ciphertext stealing.
TEST(AesXts, RoundTripEveryLengthAndShortInput) {
  uint8_t key[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)(i * 5 + 1);
  uint8_t iv[16] = {1, 2, 3, 4};
  AES_KEY e1, d1, k2, n1, n2;
  aes_nohw_set_encrypt_key(key, 256, &n1);
  aes_nohw_set_encrypt_key(key + 32, 256, &n2);
  XTS128_CONTEXT xe = {&n1, &n2, aes_nohw_encrypt, aes_nohw_encrypt};
  // Shares the data key record n1 with xe: the portable block decryption reads the encryption
  // schedule, and the tweak is encrypted in both directions.
  XTS128_CONTEXT xd = {&n1, &n2, aes_nohw_decrypt, aes_nohw_encrypt};
  // Up to 600 bytes: several passes of the 256-bit loop (twelve blocks)
  // where the processor has VAES, each followed by every tail.
  uint8_t buf[600], out[600], back[600];
  // i * 7 alone repeats after 256 bytes as a byte value; adding i / 256 makes later stretches
  // differ, so blocks taken from the wrong place are noticed.
  for (int i = 0; i < 600; i++) buf[i] = (uint8_t)(i * 7 + i / 256);
  memset(out, 0x77, sizeof(out));
  // XTS has no form for less than one block, so 15 bytes must be refused before anything is
  // written to out.
  EXPECT_EQ(0, CRYPTO_xts128_encrypt(&xe, iv, buf, out, 15, 1));
  EXPECT_EQ(0x77, out[0]);
  for (size_t len = 16; len <= 600; len++) {
    ASSERT_EQ(1, CRYPTO_xts128_encrypt(&xe, iv, buf, out, len, 1));
    ASSERT_EQ(1, CRYPTO_xts128_encrypt(&xd, iv, out, back, len, 0));
    ASSERT_EQ(0, memcmp(buf, back, len)) << len;
    if (!has_aesni()) continue;
    aes_hw_set_encrypt_key(key, 256, &e1);
    aes_hw_set_decrypt_key(key, 256, &d1);
    aes_hw_set_encrypt_key(key + 32, 256, &k2);
    uint8_t hw[600];
    aes_hw_xts_encrypt(buf, hw, len, &e1, &k2, iv);
    ASSERT_EQ(0, memcmp(hw, out, len)) << len;
    // Decrypts in place, which also tests the tail: with a partial last block the final two blocks
    // depend on each other, and both must be read before either is overwritten.
    aes_hw_xts_decrypt(hw, hw, len, &d1, &k2, iv);
    ASSERT_EQ(0, memcmp(hw, buf, len)) << len;
  }
}

}  // namespace

namespace {

TEST(VpaesKernels, RoundFieldAndCbcWholeBlocks) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  uint8_t key[32] = {1, 2, 3};
  AES_KEY k, d;
  for (int bits : {128, 192, 256}) {
    ASSERT_EQ(0, vpaes_set_encrypt_key(key, bits, &k));
    EXPECT_EQ((unsigned)bits / 32 + 5, k.rounds);
  }
  vpaes_set_encrypt_key(key, 128, &k);
  vpaes_set_decrypt_key(key, 128, &d);
  uint8_t in[48], out[48], iv[16] = {5}, iv0[16] = {5};
  for (int i = 0; i < 48; i++) in[i] = (uint8_t)i;
  memset(out, 0xee, sizeof(out));
  // Fifteen bytes hold no whole block, so neither the output nor the IV may change.
  vpaes_cbc_encrypt(in, out, 15, &k, iv, 1);
  EXPECT_EQ(0xee, out[0]);
  EXPECT_EQ(0, memcmp(iv, iv0, 16));
  // Of 40 bytes the two whole blocks are processed and the last 8 ignored, so out stays 0xee from
  // byte 32 and the IV becomes the second ciphertext block. The AES-NI kernel differs here: it
  // zero-pads a partial block when encrypting.
  vpaes_cbc_encrypt(in, out, 40, &k, iv, 1);
  EXPECT_EQ(0xee, out[32]);
  EXPECT_EQ(0, memcmp(iv, out + 16, 16));
  // Decryption needs the original IV again, and iv has moved on by now.
  uint8_t back[32], ivd[16] = {5};
  vpaes_cbc_encrypt(out, back, 32, &d, ivd, 0);
  EXPECT_EQ(0, memcmp(back, in, 32));
  EXPECT_EQ(0, memcmp(ivd, out + 16, 16));
}

// The SSSE3 kernel against the portable AES on random keys and data for every
// key size: single blocks both ways, CTR32 with odd and even block counts,
// CBC both ways; slots past round key Nr are left alone.
TEST(VpaesKernels, RandomKeysAndBlocksMatchPortable) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  std::mt19937 rng(20261217);
  auto fill = [&](uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = (uint8_t)rng();
  };
  for (int bits : {128, 192, 256}) {
    const int nr = bits / 32 + 6;
    for (int trial = 0; trial < 64; trial++) {
      uint8_t key[32], data[16 * 7], iv[16];
      fill(key, sizeof(key));
      fill(data, sizeof(data));
      fill(iv, sizeof(iv));
      AES_KEY ve, vd, pe, pd;
      // The pattern marks the slots that a shorter key leaves unused; the loop below checks that
      // both set-ups left them alone.
      memset(&ve, 0x5a, sizeof(ve));
      memset(&vd, 0x5a, sizeof(vd));
      ASSERT_EQ(0, vpaes_set_encrypt_key(key, bits, &ve));
      ASSERT_EQ(0, vpaes_set_decrypt_key(key, bits, &vd));
      ASSERT_EQ(0, aes_nohw_set_encrypt_key(key, (unsigned)bits, &pe));
      ASSERT_EQ(0, aes_nohw_set_decrypt_key(key, (unsigned)bits, &pd));
      for (const AES_KEY *k : {&ve, &vd}) {
        const uint8_t *tail = reinterpret_cast<const uint8_t *>(k->round_keys) + 16 * (nr + 1);
        for (int i = 0; i < 16 * (14 - nr); i++) ASSERT_EQ(0x5a, tail[i]) << bits;
      }
      uint8_t a[sizeof(data)], b[sizeof(data)];
      vpaes_encrypt(data, a, &ve);
      aes_nohw_encrypt(data, b, &pe);
      ASSERT_EQ(to_hex(b, 16), to_hex(a, 16)) << bits << " " << trial;
      vpaes_decrypt(data, a, &vd);
      aes_nohw_decrypt(data, b, &pd);
      ASSERT_EQ(to_hex(b, 16), to_hex(a, 16)) << bits << " " << trial;
      memcpy(a, data, 16);
      vpaes_encrypt(a, a, &ve);  // in place
      vpaes_decrypt(a, a, &vd);
      ASSERT_EQ(0, memcmp(a, data, 16));
      // Block counts cycle through 1 to 7 as trial grows, and 7 blocks are exactly the 112 bytes
      // of data.
      const size_t blocks = 1 + (size_t)trial % 7;
      vpaes_ctr32_encrypt_blocks(data, a, blocks, &ve, iv);
      aes_nohw_ctr32_encrypt_blocks(data, b, blocks, &pe, iv);
      ASSERT_EQ(to_hex(b, 16 * blocks), to_hex(a, 16 * blocks)) << bits << " " << blocks;
      uint8_t iv_v[16], iv_p[16];
      for (int enc : {1, 0}) {
        memcpy(iv_v, iv, 16);
        memcpy(iv_p, iv, 16);
        // For decryption the random data serves directly as ciphertext; without padding, any whole
        // blocks are valid input. Each side gets its own copy of the IV, since both advance it and
        // the final values are compared too.
        vpaes_cbc_encrypt(data, a, 16 * blocks, enc ? &ve : &vd, iv_v, enc);
        aes_nohw_cbc_encrypt(data, b, 16 * blocks, enc ? &pe : &pd, iv_p, enc);
        ASSERT_EQ(to_hex(b, 16 * blocks), to_hex(a, 16 * blocks)) << bits << " enc " << enc;
        ASSERT_EQ(to_hex(iv_p, 16), to_hex(iv_v, 16));
      }
    }
  }
}

// Without AES-NI the public AES functions take the SSSE3 kernel (its round
// field is Nr - 1) and still give the FIPS 197 results.
TEST(VpaesKernels, ChosenWithoutAesNi) {
  if (!has_ssse3()) GTEST_SKIP() << "no SSSE3";
  // Just the AES-NI bit is cleared and the other capability words are kept, so the choice falls to
  // the next implementation the processor offers.
  uint32_t cap[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1] & ~kAesNi, ZIDUVUD_ia32cap_P[2],
                     ZIDUVUD_ia32cap_P[3]};
  CapScope scope(cap);
  for (const auto &c : kAppendixC) {
    const Bytes key = hex(c.key), pt = hex(c.pt), ct = hex(c.ct);
    const unsigned bits = (unsigned)key.size() * 8;
    AES_KEY e, d;
    ASSERT_EQ(0, AES_set_encrypt_key(key.data(), bits, &e));
    ASSERT_EQ(0, AES_set_decrypt_key(key.data(), bits, &d));
    // The portable set-up would store one more, 10 instead of 9 for a 128-bit key, so this value
    // shows that the SSSE3 set-up was taken. AES-NI stores the same number and is ruled out by the
    // cleared bit alone.
    EXPECT_EQ(bits / 32 + 5, e.rounds);
    uint8_t out[16];
    AES_encrypt(pt.data(), out, &e);
    EXPECT_EQ(c.ct, to_hex(out, 16));
    AES_decrypt(ct.data(), out, &d);
    EXPECT_EQ(c.pt, to_hex(out, 16));
  }
}

}  // namespace

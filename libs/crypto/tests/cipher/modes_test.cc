// The low-level AES modes on every capability row: the SP 800-38A files
// (CBC, OFB, CFB-1/8/128) and RFC 3686 CTR, split calls, counter wraps, and
// CBC overlap rules.
#include <random>

#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

// Packs a string of binary digits into bytes, the first digit in the top bit. "101" gives (3 + 7)
// / 8 = 1 byte holding 0xa0. Unused low bits of the last byte stay zero, and an empty string gives
// an empty vector.
Bytes bits_to_bytes(const std::string &bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i] == '1') out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
  return out;
}

// Runs each test once for every row of cap_variants(). The CapScope is a member, so it outlives
// the test body and is destroyed with the fixture.
class ModesCapTest : public ::testing::TestWithParam<CapVariant> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so scope_ stays null and the test body is not run for
    // this row.
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
    uint32_t cap[4];
    cap_for(GetParam(), cap);
    scope_ = std::make_unique<CapScope>(cap);
  }
  std::unique_ptr<CapScope> scope_;
};

TEST_P(ModesCapTest, Sp80038aFiles) {
  int checked = 0;
  for (const char *mode : {"CBC", "OFB", "CFB128", "CFB8", "CFB1"}) {
    for (const char *kind : {"MMT", "GFSbox"}) {
      for (int bits : {128, 192, 256}) {
        // rfind from position 0 can match only at the start, so the three CFB widths share one
        // directory while the file name keeps the width: CFB8 with GFSbox and 192 becomes
        // ciphers/AES/CFB/CFB8GFSbox192.rsp.
        const std::string dir = std::string(mode).rfind("CFB", 0) == 0 ? "CFB" : mode;
        const std::string file = "ciphers/AES/" + dir + "/" + mode + kind + std::to_string(bits) + ".rsp";
        for (const auto &r : quzlc_test::read_vectors(file)) {
          const bool enc = r.section.count("ENCRYPT") != 0;
          const bool cfb1 = std::string(mode) == "CFB1";
          const Bytes key = hex(r.get("KEY"));
          Bytes iv = hex(r.get("IV"));
          // The CFB-1 files write their text as binary digits, one for each bit; the other modes
          // write hex.
          const Bytes pt = cfb1 ? bits_to_bytes(r.get("PLAINTEXT")) : hex(r.get("PLAINTEXT"));
          const Bytes ct = cfb1 ? bits_to_bytes(r.get("CIPHERTEXT")) : hex(r.get("CIPHERTEXT"));
          // Only the CFB-1 call uses this. Its text has one character per bit, and
          // AES_cfb1_encrypt takes its length in bits.
          const size_t nbits = r.get("PLAINTEXT").size();
          const Bytes &in = enc ? pt : ct;
          Bytes out(in.size(), 0);
          AES_KEY k;
          // OFB and CFB run the forward cipher in both directions, so CBC decryption alone needs
          // the decryption key schedule.
          const bool dec_key = std::string(mode) == "CBC" && !enc;
          ASSERT_EQ(0, (dec_key ? AES_set_decrypt_key : AES_set_encrypt_key)(key.data(), bits, &k));
          int num = 0;
          const std::string m = mode;
          if (m == "CBC") AES_cbc_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), enc);
          else if (m == "OFB") AES_ofb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num);
          else if (m == "CFB128") AES_cfb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num, enc);
          else if (m == "CFB8") AES_cfb8_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num, enc);
          else AES_cfb1_encrypt(in.data(), out.data(), nbits, &k, iv.data(), &num, enc);
          // For CFB-1 this compares whole bytes: the padding bits are zero in the expected value
          // and started as zero in out.
          EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(out)) << file << ":" << r.line;
          checked++;
        }
      }
    }
  }
  // A floor on the count, so that files that yield few or no records fail the test instead of
  // passing with nothing compared.
  EXPECT_GT(checked, 300);
}

TEST_P(ModesCapTest, CtrRfc3686AndSplits) {
  int checked = 0;
  for (int bits : {128, 192, 256}) {
    const std::string file = "ciphers/AES/CTR/aes-" + std::to_string(bits) + "-ctr.txt";
    for (const auto &r : quzlc_test::read_vectors(file)) {
      const Bytes key = hex(r.get("KEY")), iv = hex(r.get("IV")), pt = hex(r.get("PLAINTEXT")),
                  ct = hex(r.get("CIPHERTEXT"));
      AES_KEY k;
      AES_set_encrypt_key(key.data(), bits, &k);
      // Chunk 0 stands for the whole text in one call. With 17, the second call starts one byte
      // into a keystream block; with 16, each call starts on a block boundary.
      for (size_t chunk : {0u, 1u, 15u, 16u, 17u}) {
        Bytes out(pt.size());
        // ivec, ecount and num together carry the stream from one call to the next, so they are
        // set up afresh for each chunk size and left alone inside the loop.
        uint8_t ivec[16], ecount[16] = {};
        memcpy(ivec, iv.data(), 16);
        unsigned num = 0;
        size_t off = 0;
        while (off < pt.size()) {
          // The last piece is cut to what remains: 36 bytes in chunks of 17 go as 17, 17 and 2.
          // Chunk 0 needs its own case, as a piece of no bytes would never end the loop.
          const size_t n = chunk == 0 ? pt.size() : std::min(chunk, pt.size() - off);
          AES_ctr128_encrypt(pt.data() + off, out.data() + off, n, &k, ivec, ecount, &num);
          off += n;
        }
        EXPECT_EQ(to_hex(ct), to_hex(out)) << file << ":" << r.line << " chunk " << chunk;
      }
      checked++;
    }
  }
  EXPECT_EQ(9, checked);
}

// The 32-bit counter function with carry equals the full 128-bit counter,
// across a wrap of the last four bytes and of all sixteen.
TEST_P(ModesCapTest, CtrCounterWraps) {
  const uint8_t key[16] = {0x2b, 0x7e};
  AES_KEY k;
  AES_set_encrypt_key(key, 128, &k);
  // The first start ends in ff ff ff ff fe, so the third block carries out of the last four bytes,
  // through byte 11 and into byte 10. The second wraps all sixteen bytes to zero after one block.
  // The third does not wrap.
  for (const char *start : {"0000000000000000000000fffffffffe", "ffffffffffffffffffffffffffffffff",
                            "00000000000000000000000000000000"}) {
    // Four whole blocks and 7 bytes, so the run also ends inside a keystream block.
    uint8_t in[64 + 7] = {}, a[sizeof(in)], b[sizeof(in)];
    for (size_t i = 0; i < sizeof(in); i++) in[i] = (uint8_t)i;
    Bytes iv = hex(start);
    uint8_t iv1[16], iv2[16], e1[16] = {}, e2[16] = {};
    memcpy(iv1, iv.data(), 16);
    memcpy(iv2, iv.data(), 16);
    unsigned n1 = 0, n2 = 0;
    AES_ctr128_encrypt(in, a, sizeof(in), &k, iv1, e1, &n1);
    CRYPTO_ctr128_encrypt(in, b, sizeof(in), &k, iv2, e2, &n2, AES_encrypt);
    EXPECT_EQ(to_hex(b, sizeof(b)), to_hex(a, sizeof(a))) << start;
    // The counter and the offset must agree as well as the output, or a later call would continue
    // the two streams differently.
    EXPECT_EQ(to_hex(iv2, 16), to_hex(iv1, 16));
    EXPECT_EQ(n1, n2);
  }
  // FF FF FF FE and 64 bytes: the third block runs with byte 11 incremented.
  uint8_t iv[16] = {};
  iv[12] = iv[13] = iv[14] = 0xff;
  iv[15] = 0xfe;
  // With zero input the output is the bare keystream, so the third block, at out + 32, must equal
  // the encryption of the counter block built in c.
  uint8_t zero[64] = {}, out[64], ecount[16];
  unsigned num = 0;
  AES_ctr128_encrypt(zero, out, 64, &k, iv, ecount, &num);
  uint8_t c[16] = {}, ks[16];
  c[11] = 1;
  AES_encrypt(c, ks, &k);
  EXPECT_EQ(to_hex(ks, 16), to_hex(out + 32, 16));
  // The four blocks use last bytes fe, ff, 00 and 01, which leaves 02 for the next call, with the
  // carry kept in byte 11.
  EXPECT_EQ(2, iv[15]);
  EXPECT_EQ(1, iv[11]);
}

TEST_P(ModesCapTest, CbcInPlaceAndOverlap) {
  const uint8_t key[16] = {3};
  AES_KEY ek, dk;
  AES_set_encrypt_key(key, 128, &ek);
  AES_set_decrypt_key(key, 128, &dk);
  uint8_t msg[9 * 16], ct[9 * 16];
  for (size_t i = 0; i < sizeof(msg); i++) msg[i] = (uint8_t)(i * 3);
  // The calls advance iv, so iv0 keeps the starting value for the decryptions below.
  uint8_t iv[16] = {7}, iv0[16] = {7};
  uint8_t before[16];
  memcpy(before, iv, 16);
  // A call with no data must leave the IV as it was.
  AES_cbc_encrypt(msg, ct, 0, &ek, iv, AES_ENCRYPT);
  EXPECT_EQ(0, memcmp(iv, before, 16));
  AES_cbc_encrypt(msg, ct, sizeof(msg), &ek, iv, AES_ENCRYPT);
  // Encryption leaves the last ciphertext block, the ninth, in iv, so that a following call chains
  // on from it.
  EXPECT_EQ(0, memcmp(iv, ct + 8 * 16, 16));
  uint8_t buf[9 * 16], ivd[16];
  memcpy(buf, ct, sizeof(ct));
  memcpy(ivd, iv0, 16);
  AES_cbc_encrypt(buf, buf, sizeof(buf), &dk, ivd, AES_DECRYPT);
  EXPECT_EQ(0, memcmp(buf, msg, sizeof(msg)));
  // In place, the plaintext has overwritten that last ciphertext block in buf, so the function
  // must have saved it before writing.
  EXPECT_EQ(0, memcmp(ivd, ct + 8 * 16, 16));
  // The generic decryption with out 16 bytes before in.
  uint8_t big[10 * 16];
  // Plaintext block i lands on ciphertext block i - 1, which is XORed into that same plaintext
  // block. The code has to finish with the earlier ciphertext block before it stores.
  memcpy(big + 16, ct, sizeof(ct));
  memcpy(ivd, iv0, 16);
  CRYPTO_cbc128_decrypt(big + 16, big, sizeof(ct), &dk, ivd, AES_decrypt);
  EXPECT_EQ(0, memcmp(big, msg, sizeof(msg)));
  // In place through the generic code.
  memcpy(buf, ct, sizeof(ct));
  memcpy(ivd, iv0, 16);
  CRYPTO_cbc128_decrypt(buf, buf, sizeof(buf), &dk, ivd, AES_decrypt);
  EXPECT_EQ(0, memcmp(buf, msg, sizeof(msg)));
}

TEST_P(ModesCapTest, OfbResumesAndCfb1WritesOnlyItsBits) {
  const uint8_t key[16] = {4};
  AES_KEY k;
  AES_set_encrypt_key(key, 128, &k);
  uint8_t in[40], whole[40], split[40];
  for (int i = 0; i < 40; i++) in[i] = (uint8_t)(i * 11);
  uint8_t iv1[16] = {1}, iv2[16] = {1};
  int n1 = 0, n2 = 0;
  AES_ofb128_encrypt(in, whole, 40, &k, iv1, &n1);
  AES_ofb128_encrypt(in, split, 5, &k, iv2, &n2);
  // After 5 bytes the offset into the current keystream block is 5, and the next call has to use
  // the remaining 11 bytes before it makes a new block.
  EXPECT_EQ(5, n2);
  AES_ofb128_encrypt(in + 5, split + 5, 35, &k, iv2, &n2);
  EXPECT_EQ(0, memcmp(whole, split, 40));
  // Both runs end at 40 mod 16 = 8.
  EXPECT_EQ(n1, n2);
  // The top three bits start clear and the low five set, so a write beyond the three bits asked
  // for shows up in the low five.
  uint8_t out[1] = {0x1f};
  uint8_t iv[16] = {9};
  int num = 0;
  // The length 3 counts bits, not bytes.
  AES_cfb1_encrypt(in, out, 3, &k, iv, &num, AES_ENCRYPT);
  EXPECT_EQ(0x1f & 0x1f, out[0] & 0x1f);
}

// Decryption with the output over the input: a mode that keeps ciphertext
// for its feedback must read it before the output overwrites it.
TEST_P(ModesCapTest, Cfb8DecryptsSp80038aExampleInPlace) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes buf = hex("3b79424c9c0dd436bace9e0ed4586a4f32b9");
  AES_KEY k;
  AES_set_encrypt_key(key.data(), 128, &k);
  int num = 0;
  // Each ciphertext byte is shifted into the feedback register after its plaintext is made. Were
  // it read back from buf after the store, plaintext would enter the register and the output would
  // go wrong from the second byte.
  AES_cfb8_encrypt(buf.data(), buf.data(), buf.size(), &k, iv.data(), &num, AES_DECRYPT);
  EXPECT_EQ("6bc1bee22e409f96e93d7e117393172aae2d", to_hex(buf));
}

// Every low-level mode, both directions, every length 0..300: the same
// buffer as input and output gives the out-of-place result and final state.
TEST_P(ModesCapTest, EveryModeInPlaceEqualsOutOfPlace) {
  using Mode = void (*)(const uint8_t *, uint8_t *, size_t, const AES_KEY *, uint8_t *, int *, int);
  // One mode behind a common signature, so that a single loop can drive them all.
  struct Case {
    const char *name;
    bool dec_key;  // CBC decryption runs the inverse cipher
    Mode run;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. CBC and CTR ignore
  // the num argument, which therefore stays 0 in both runs.
  const Case cases[] = {
      {"cbc", true,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *, int enc) {
         // Rounds down to whole blocks: a length of 37 processes 32 bytes.
         AES_cbc_encrypt(in, out, n & ~size_t(15), k, iv, enc);
       }},
      {"ofb", false,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *num, int) {
         AES_ofb128_encrypt(in, out, n, k, iv, num);
       }},
      {"cfb128", false,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *num, int enc) {
         AES_cfb128_encrypt(in, out, n, k, iv, num, enc);
       }},
      {"cfb8", false,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *num, int enc) {
         AES_cfb8_encrypt(in, out, n, k, iv, num, enc);
       }},
      {"cfb1", false,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *num, int enc) {
         // The loop counts bytes and this call counts bits.
         AES_cfb1_encrypt(in, out, n * 8, k, iv, num, enc);
       }},
      {"ctr", false,
       [](const uint8_t *in, uint8_t *out, size_t n, const AES_KEY *k, uint8_t *iv, int *, int) {
         // Each run is a single call, so the keystream block and offset need not outlive it. CTR
         // does the same work in both directions.
         uint8_t ecount[16] = {};
         unsigned num = 0;
         AES_ctr128_encrypt(in, out, n, k, iv, ecount, &num);
       }},
  };
  // The portable AES takes microseconds a block, and CFB-1 runs one block a
  // bit: on that row CFB-1 stops at 40 bytes (its code is the same on every row).
  const bool slow = std::string(GetParam().name) == "portable";
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (const Case &c : cases) {
    for (size_t len = 0; len <= 300; len++) {
      if (slow && std::string(c.name) == "cfb1" && len > 40) break;
      // The key size turns with the length: each size meets every block phase.
      const int bits = 128 + 64 * (int)(len % 3);
      // All 32 bytes are filled whatever the key size; a shorter key uses the first 16 or 24.
      uint8_t key[32];
      for (auto &b : key) b = (uint8_t)rng();
      AES_KEY ek, dk;
      AES_set_encrypt_key(key, bits, &ek);
      AES_set_decrypt_key(key, bits, &dk);
      // One spare byte: the modes take non-null buffers even for no data.
      Bytes msg(len + 1), iv0(16);
      for (auto &b : msg) b = (uint8_t)rng();
      for (auto &b : iv0) b = (uint8_t)rng();
      for (int enc : {AES_ENCRYPT, AES_DECRYPT}) {
        // Decryption is fed random bytes, not real ciphertext. That is enough here, since the test
        // compares two runs with each other and not with a known answer.
        const AES_KEY *k = enc == AES_DECRYPT && c.dec_key ? &dk : &ek;
        // Bytes a mode does not reach (the spare one, CBC's partial block)
        // stay as they were in both buffers.
        Bytes out = msg, iv_out = iv0, buf = msg, iv_in = iv0;
        // Each run has its own buffer, IV and offset, all starting equal, so any difference
        // afterwards comes from the overlap.
        int num_out = 0, num_in = 0;
        c.run(msg.data(), out.data(), len, k, iv_out.data(), &num_out, enc);
        c.run(buf.data(), buf.data(), len, k, iv_in.data(), &num_in, enc);
        const std::string where = std::string(c.name) + "-" + std::to_string(bits) +
                                  (enc ? " encrypt" : " decrypt") + " len " + std::to_string(len);
        ASSERT_EQ(to_hex(out), to_hex(buf)) << where;
        ASSERT_EQ(to_hex(iv_out), to_hex(iv_in)) << where;
        ASSERT_EQ(num_out, num_in) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, ModesCapTest, ::testing::ValuesIn(cap_variants()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

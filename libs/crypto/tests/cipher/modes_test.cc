// The low-level AES modes on every capability row: the SP 800-38A files
// (CBC, OFB, CFB-1/8/128) and RFC 3686 CTR, split calls, counter wraps, and
// CBC overlap rules.
#include <random>

#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

Bytes bits_to_bytes(const std::string &bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i] == '1') out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
  return out;
}

class ModesCapTest : public ::testing::TestWithParam<CapVariant> {
 protected:
  void SetUp() override {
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
        const std::string dir = std::string(mode).rfind("CFB", 0) == 0 ? "CFB" : mode;
        const std::string file = "ciphers/AES/" + dir + "/" + mode + kind + std::to_string(bits) + ".rsp";
        for (const auto &r : quzlc_test::read_vectors(file)) {
          const bool enc = r.section.count("ENCRYPT") != 0;
          const bool cfb1 = std::string(mode) == "CFB1";
          const Bytes key = hex(r.get("KEY"));
          Bytes iv = hex(r.get("IV"));
          const Bytes pt = cfb1 ? bits_to_bytes(r.get("PLAINTEXT")) : hex(r.get("PLAINTEXT"));
          const Bytes ct = cfb1 ? bits_to_bytes(r.get("CIPHERTEXT")) : hex(r.get("CIPHERTEXT"));
          const size_t nbits = r.get("PLAINTEXT").size();
          const Bytes &in = enc ? pt : ct;
          Bytes out(in.size(), 0);
          AES_KEY k;
          const bool dec_key = std::string(mode) == "CBC" && !enc;
          ASSERT_EQ(0, (dec_key ? AES_set_decrypt_key : AES_set_encrypt_key)(key.data(), bits, &k));
          int num = 0;
          const std::string m = mode;
          if (m == "CBC") AES_cbc_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), enc);
          else if (m == "OFB") AES_ofb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num);
          else if (m == "CFB128") AES_cfb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num, enc);
          else if (m == "CFB8") AES_cfb8_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num, enc);
          else AES_cfb1_encrypt(in.data(), out.data(), nbits, &k, iv.data(), &num, enc);
          EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(out)) << file << ":" << r.line;
          checked++;
        }
      }
    }
  }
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
      for (size_t chunk : {0u, 1u, 15u, 16u, 17u}) {
        Bytes out(pt.size());
        uint8_t ivec[16], ecount[16] = {};
        memcpy(ivec, iv.data(), 16);
        unsigned num = 0;
        size_t off = 0;
        while (off < pt.size()) {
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
  for (const char *start : {"0000000000000000000000fffffffffe", "ffffffffffffffffffffffffffffffff",
                            "00000000000000000000000000000000"}) {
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
    EXPECT_EQ(to_hex(iv2, 16), to_hex(iv1, 16));
    EXPECT_EQ(n1, n2);
  }
  // FF FF FF FE and 64 bytes: the third block runs with byte 11 incremented.
  uint8_t iv[16] = {};
  iv[12] = iv[13] = iv[14] = 0xff;
  iv[15] = 0xfe;
  uint8_t zero[64] = {}, out[64], ecount[16];
  unsigned num = 0;
  AES_ctr128_encrypt(zero, out, 64, &k, iv, ecount, &num);
  uint8_t c[16] = {}, ks[16];
  c[11] = 1;
  AES_encrypt(c, ks, &k);
  EXPECT_EQ(to_hex(ks, 16), to_hex(out + 32, 16));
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
  uint8_t iv[16] = {7}, iv0[16] = {7};
  uint8_t before[16];
  memcpy(before, iv, 16);
  AES_cbc_encrypt(msg, ct, 0, &ek, iv, AES_ENCRYPT);
  EXPECT_EQ(0, memcmp(iv, before, 16));
  AES_cbc_encrypt(msg, ct, sizeof(msg), &ek, iv, AES_ENCRYPT);
  EXPECT_EQ(0, memcmp(iv, ct + 8 * 16, 16));
  uint8_t buf[9 * 16], ivd[16];
  memcpy(buf, ct, sizeof(ct));
  memcpy(ivd, iv0, 16);
  AES_cbc_encrypt(buf, buf, sizeof(buf), &dk, ivd, AES_DECRYPT);
  EXPECT_EQ(0, memcmp(buf, msg, sizeof(msg)));
  EXPECT_EQ(0, memcmp(ivd, ct + 8 * 16, 16));
  // The generic decryption with out 16 bytes before in.
  uint8_t big[10 * 16];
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
  EXPECT_EQ(5, n2);
  AES_ofb128_encrypt(in + 5, split + 5, 35, &k, iv2, &n2);
  EXPECT_EQ(0, memcmp(whole, split, 40));
  EXPECT_EQ(n1, n2);
  uint8_t out[1] = {0x1f};
  uint8_t iv[16] = {9};
  int num = 0;
  AES_cfb1_encrypt(in, out, 3, &k, iv, &num, AES_ENCRYPT);
  EXPECT_EQ(0x1f & 0x1f, out[0] & 0x1f);
}

INSTANTIATE_TEST_SUITE_P(All, ModesCapTest, ::testing::ValuesIn(cap_variants()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// DES and triple DES (NIST known-answer files, key checks, the descriptors)
// and CMAC (SP 800-38B / RFC 4493 vectors, streaming rules, OpenSSL).
#include <random>

#include <quzlc/cmac.h>
#include <quzlc/des.h>

#include "cipher_test_util.h"
#include "openssl_oracle.h"

using namespace cipher_test;

namespace {

// Sends one whole message through a cipher context and returns the output cut to its real length.
// An empty iv becomes a null pointer, which is how the ECB callers here pass none. The checks are
// EXPECTs, so a failed call is recorded but the function still runs on and returns bytes.
Bytes run_evp(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv, const Bytes &in) {
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EXPECT_EQ(1, EVP_CipherInit_ex(&ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc));
  // With padding left on, encryption would append a block to every block-aligned message, and the
  // output would be longer than the known answers.
  EVP_CIPHER_CTX_set_padding(&ctx, 0);
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(1, EVP_CipherUpdate(&ctx, out.data(), &n1, in.data(), (int)in.size()));
  // The final call writes behind the n1 bytes that the update already produced, so both counts are
  // needed to trim the buffer.
  EXPECT_EQ(1, EVP_CipherFinal_ex(&ctx, out.data() + n1, &n2));
  out.resize((size_t)(n1 + n2));
  EVP_CIPHER_CTX_cleanup(&ctx);
  return out;
}

TEST(Des, NistTripleDesFiles) {
  int checked = 0;
  for (const char *f : {"ECB/TECBMMT3.rsp", "ECB/TECBMMT2.rsp", "ECB/TECBvarkey.rsp",
                        "ECB/TECBvartext.rsp", "ECB/TECBsubtab.rsp", "ECB/TECBpermop.rsp",
                        "ECB/TECBinvperm.rsp", "CBC/TCBCMMT3.rsp", "CBC/TCBCMMT2.rsp",
                        "CBC/TCBCvarkey.rsp"}) {
    const std::string file = std::string("ciphers/3DES/") + f;
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "CBC/TCBCMMT3.rsp" gives true, "ECB/TECBMMT3.rsp" gives false.
    const bool cbc = std::string(f).rfind("CBC", 0) == 0;
    for (const auto &r : quzlc_test::read_vectors(file)) {
      Bytes key;
      // A record gives either one value for all three keys or three separate ones. The single
      // value is appended three times, since the EDE3 descriptors take 24 key bytes in both cases.
      if (r.has("KEYs")) {
        const Bytes k = hex(r.get("KEYs"));
        key.insert(key.end(), k.begin(), k.end());
        key.insert(key.end(), k.begin(), k.end());
        key.insert(key.end(), k.begin(), k.end());
      } else {
        for (const char *name : {"KEY1", "KEY2", "KEY3"}) {
          const Bytes k = hex(r.get(name));
          key.insert(key.end(), k.begin(), k.end());
        }
      }
      const Bytes iv = cbc ? hex(r.get("IV")) : Bytes();
      const Bytes pt = hex(r.get("PLAINTEXT")), ct = hex(r.get("CIPHERTEXT"));
      // The section name sets the direction, and with it which field is input and which is the
      // expected result: in an ENCRYPT section the plaintext goes in, otherwise the ciphertext
      // does.
      const bool enc = r.section.count("ENCRYPT") != 0;
      const EVP_CIPHER *c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3();
      EXPECT_EQ(to_hex(enc ? ct : pt), to_hex(run_evp(c, enc, key, iv, enc ? pt : ct)))
          << file << ":" << r.line;
      checked++;
    }
  }
  // If the readers returned few or no records, the loops would pass without testing anything; this
  // lower bound turns that into a failure.
  EXPECT_GT(checked, 500);
}

TEST(Des, SingleDesAndEdeForms) {
  // FIPS 81 / classic single-DES example.
  const Bytes key = hex("0123456789abcdef"), pt = hex("4e6f772069732074"), ct = hex("3fa40e8a984d4815");
  DES_key_schedule ks;
  DES_set_key_ex(key.data(), &ks);
  uint8_t out[8];
  DES_ecb_encrypt_ex(pt.data(), out, &ks, DES_ENCRYPT);
  EXPECT_EQ(to_hex(ct), to_hex(out, 8));
  // The same schedule serves both directions; only the flag changes.
  DES_ecb_encrypt_ex(ct.data(), out, &ks, DES_DECRYPT);
  EXPECT_EQ(to_hex(pt), to_hex(out, 8));
  // Triple DES with one key equals single DES.
  DES_ecb3_encrypt_ex(pt.data(), out, &ks, &ks, &ks, DES_ENCRYPT);
  EXPECT_EQ(to_hex(ct), to_hex(out, 8));
  // The word interface takes the block as two 32-bit halves loaded big-endian and works in place,
  // so the decryption below starts from the ciphertext that DES_encrypt3 left in words.
  uint32_t words[2] = {quzlc::load_be32(pt.data()), quzlc::load_be32(pt.data() + 4)};
  DES_encrypt3(words, &ks, &ks, &ks);
  EXPECT_EQ(quzlc::load_be32(ct.data()), words[0]);
  DES_decrypt3(words, &ks, &ks, &ks);
  EXPECT_EQ(quzlc::load_be32(pt.data()), words[0]);
  // EDE with K1 || K2 equals EDE3 with K1 || K2 || K1.
  const Bytes k12 = hex("0123456789abcdeffedcba9876543210"), k121 = hex("0123456789abcdeffedcba98765432100123456789abcdef");
  // Two blocks long, so that the CBC comparison also covers chaining from the first block into the
  // second.
  const Bytes msg = hex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(to_hex(run_evp(EVP_des_ede3(), true, k121, {}, msg)), to_hex(run_evp(EVP_des_ede(), true, k12, {}, msg)));
  const Bytes iv = hex("1122334455667788");
  EXPECT_EQ(to_hex(run_evp(EVP_des_ede3_cbc(), true, k121, iv, msg)),
            to_hex(run_evp(EVP_des_ede_cbc(), true, k12, iv, msg)));
  // Compares pointers: both getters must return the very same descriptor, not merely an equivalent
  // one.
  EXPECT_EQ(EVP_des_ede3(), EVP_des_ede3_ecb());
  // Against OpenSSL (single DES is in its legacy provider: compare 3DES only).
  Bytes theirs;
  ASSERT_TRUE(openssl_oracle::cipher("des-ede3-cbc", true, k121, iv, msg, false, &theirs));
  EXPECT_EQ(to_hex(theirs), to_hex(run_evp(EVP_des_ede3_cbc(), true, k121, iv, msg)));
}

// The checked setters return 0 for a good key, -1 for wrong parity and -2 for a weak or semi-weak
// key.
TEST(Des, KeyChecksAndParity) {
  DES_key_schedule ks;
  DES_cblock good = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(0, DES_set_key(&good, &ks));
  DES_cblock bad = good;
  // 0x67 has five one bits; flipping the lowest gives 0x66 with four, so this byte no longer has
  // odd parity.
  bad.bytes[3] ^= 1;
  EXPECT_EQ(-1, DES_set_key(&bad, &ks));
  // Each byte 0x01 has odd parity, so the key can only be refused for being weak. The semi-weak
  // key below has odd parity in every byte as well: 0xE0 has three one bits, 0xF1 five and 0xFE
  // seven.
  DES_cblock weak = {{1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(-2, DES_set_key(&weak, &ks));
  DES_cblock semi = {{0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}};
  EXPECT_EQ(-2, DES_key_sched(&semi, &ks));
  EXPECT_EQ(1, DES_is_weak_key(&semi));
  EXPECT_EQ(0, DES_is_weak_key(&good));
  // Mixes bytes that need a change with bytes that must stay: 0x00 becomes 0x01 and 0xFF, with
  // eight one bits, becomes 0xFE, while 0x01 and 0xFE are already odd.
  DES_cblock p = {{0x00, 0x01, 0xFE, 0xFF, 0x02, 0x03, 0x10, 0x80}};
  DES_set_odd_parity(&p);
  EXPECT_EQ(0x01, p.bytes[0]);
  EXPECT_EQ(0x01, p.bytes[1]);
  EXPECT_EQ(0xFE, p.bytes[2]);
  EXPECT_EQ(0xFE, p.bytes[3]);
  for (uint8_t b : p.bytes) EXPECT_EQ(1, __builtin_parity(b));
}

TEST(Des, CbcPartialBlockIsZeroPadded) {
  DES_key_schedule ks;
  const Bytes key = hex("0123456789abcdef");
  DES_set_key_ex(key.data(), &ks);
  uint8_t in[12], padded[16] = {}, out[16], ref[16];
  // Only the first 12 bytes of padded are written; its last four keep the zeros of the
  // initialiser, which is the padding the short call is expected to supply.
  for (int i = 0; i < 12; i++) in[i] = padded[i] = (uint8_t)(i * 9);
  // Each call gets its own IV copy because the function writes the last ciphertext block back into
  // it. With one shared array the second call would chain from the first call's result.
  uint8_t iv[8] = {1, 2, 3}, iv2[8] = {1, 2, 3};
  DES_ncbc_encrypt_ex(in, out, 12, &ks, iv, DES_ENCRYPT);
  DES_ncbc_encrypt_ex(padded, ref, 16, &ks, iv2, DES_ENCRYPT);
  EXPECT_EQ(0, memcmp(out, ref, 16));
  EXPECT_EQ(0, memcmp(iv, ref + 8, 8));
  // The ECB descriptor leaves a trailing partial block to the cipher layer.
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EVP_EncryptInit_ex(&ctx, EVP_des_ecb(), nullptr, key.data(), nullptr);
  int n;
  uint8_t o[32];
  ASSERT_EQ(1, EVP_EncryptUpdate(&ctx, o, &n, in, 12));
  // Of the 12 bytes, 8 form a full block and come out now; the other 4 wait in the context until
  // the final call pads them to a second block.
  EXPECT_EQ(8, n);
  ASSERT_EQ(1, EVP_EncryptFinal_ex(&ctx, o + 8, &n));
  EXPECT_EQ(8, n);
  EVP_CIPHER_CTX_cleanup(&ctx);
}

TEST(Cmac, NistVectors) {
  int checked = 0;
  for (const char *f : {"aes128", "aes192", "aes256", "3des"}) {
    const std::string file = std::string("CMAC/nist-800-38b-") + f + ".txt";
    const bool des = std::string(f) == "3des";
    for (const auto &r : quzlc_test::read_vectors(file)) {
      Bytes key;
      if (des) {
        for (const char *name : {"KEY1", "KEY2", "KEY3"}) {
          const Bytes k = hex(r.get(name));
          key.insert(key.end(), k.begin(), k.end());
        }
      } else {
        key = hex(r.get("KEY"));
      }
      const Bytes msg = hex(r.get("MESSAGE")), expect = hex(r.get("OUTPUT"));
      // The AES variant follows from the length of the key in the record: 16, 24 or 32 bytes.
      const EVP_CIPHER *c = des ? EVP_des_ede3_cbc()
                                : key.size() == 16 ? EVP_aes_128_cbc()
                                : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
      CMAC_CTX *ctx = CMAC_CTX_new();
      ASSERT_EQ(1, CMAC_Init(ctx, key.data(), key.size(), c, nullptr));
      // Fed byte-split in two pieces to exercise the held-back block.
      const size_t half = msg.size() / 2;
      // CMAC masks a complete last block with a different subkey than a padded one, so a full
      // block can't be processed until it is known whether more follows. A 16-byte message arrives
      // as 8 and 8, an empty one as two zero-length updates.
      ASSERT_EQ(1, CMAC_Update(ctx, msg.data(), half));
      ASSERT_EQ(1, CMAC_Update(ctx, msg.data() + half, msg.size() - half));
      // Large enough for both ciphers: AES gives 16 bytes and triple DES 8, and len tells how many
      // to compare.
      uint8_t tag[16];
      size_t len;
      ASSERT_EQ(1, CMAC_Final(ctx, tag, &len));
      EXPECT_EQ(to_hex(expect), to_hex(tag, len)) << file << ":" << r.line;
      CMAC_CTX_free(ctx);
      // The one-shot function takes 16-byte and 32-byte keys only; StreamingRules checks that it
      // refuses 24.
      if (!des && (key.size() == 16 || key.size() == 32)) {
        uint8_t one[16];
        ASSERT_EQ(1, AES_CMAC(one, key.data(), key.size(), msg.data(), msg.size()));
        EXPECT_EQ(to_hex(expect), to_hex(one, 16));
      }
      checked++;
    }
  }
  EXPECT_GE(checked, 16);
}

TEST(Cmac, StreamingRules) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes msg = hex("6bc1bee22e409f96e93d7e117393172a");
  CMAC_CTX *ctx = CMAC_CTX_new();
  size_t len = 0;
  // The key length must be the one of the cipher, so 32 bytes for AES-128 is refused, and the same
  // context can then be initialised properly.
  EXPECT_EQ(0, CMAC_Init(ctx, key.data(), 32, EVP_aes_128_cbc(), nullptr));
  ASSERT_EQ(1, CMAC_Init(ctx, key.data(), 16, EVP_aes_128_cbc(), nullptr));
  // A null output only asks for the tag length. It must not finish the computation, as the updates
  // that follow still give the right tag.
  EXPECT_EQ(1, CMAC_Final(ctx, nullptr, &len));
  EXPECT_EQ(16u, len);
  ASSERT_EQ(1, CMAC_Update(ctx, msg.data(), 10));
  // Together 10 and 6 bytes make exactly one block, which is the unpadded last-block case.
  ASSERT_EQ(1, CMAC_Update(ctx, msg.data() + 10, 6));
  uint8_t a[16], b[16], c[16];
  ASSERT_EQ(1, CMAC_Final(ctx, a, &len));
  EXPECT_EQ("070a16b46b4d4144f79bdd9dd04a287c", to_hex(a, 16));
  // Without a reset the next tag differs; with one it is the same.
  ASSERT_EQ(1, CMAC_Update(ctx, msg.data(), 16));
  ASSERT_EQ(1, CMAC_Final(ctx, b, &len));
  EXPECT_NE(to_hex(a, 16), to_hex(b, 16));
  ASSERT_EQ(1, CMAC_Reset(ctx));
  ASSERT_EQ(1, CMAC_Update(ctx, msg.data(), 16));
  ASSERT_EQ(1, CMAC_Final(ctx, c, &len));
  EXPECT_EQ(to_hex(a, 16), to_hex(c, 16));
  // Copy continues independently.
  CMAC_CTX *copy = CMAC_CTX_new();
  ASSERT_EQ(1, CMAC_Reset(ctx));
  // The copy is taken while 7 bytes are buffered, so these must be copied too: 7 + 9 gives the
  // full block and the known tag.
  ASSERT_EQ(1, CMAC_Update(ctx, msg.data(), 7));
  ASSERT_EQ(1, CMAC_CTX_copy(copy, ctx));
  ASSERT_EQ(1, CMAC_Update(copy, msg.data() + 7, 9));
  ASSERT_EQ(1, CMAC_Final(copy, b, &len));
  EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
  CMAC_CTX_free(copy);
  DES_cblock unused;
  (void)unused;
  // Initialising again replaces key and cipher on a used context; the tag length drops to 8, the
  // DES block size.
  ASSERT_EQ(1, CMAC_Init(ctx, hex("0123456789abcdeffedcba98765432100123456789abcdef").data(), 24,
                         EVP_des_ede3_cbc(), nullptr));
  EXPECT_EQ(1, CMAC_Final(ctx, nullptr, &len));
  EXPECT_EQ(8u, len);
  CMAC_CTX_free(ctx);
  CMAC_CTX_free(nullptr);
  uint8_t t[16];
  EXPECT_EQ(0, AES_CMAC(t, key.data(), 24, msg.data(), 16));
}

TEST(Cmac, MatchesOpenSslOnRandomInputs) {
  // A fixed seed gives the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 60; i++) {
    const size_t key_len = i % 3 == 0 ? 16 : i % 3 == 1 ? 24 : 32;
    Bytes key(key_len), msg(rng() % 200);
    for (auto &b : key) b = (uint8_t)rng();
    for (auto &b : msg) b = (uint8_t)rng();
    Bytes theirs;
    const std::string name = key_len == 16 ? "aes-128-cbc" : key_len == 24 ? "aes-192-cbc" : "aes-256-cbc";
    ASSERT_TRUE(openssl_oracle::cmac(name, key, msg, &theirs));
    CMAC_CTX *ctx = CMAC_CTX_new();
    const EVP_CIPHER *c = key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    ASSERT_EQ(1, CMAC_Init(ctx, key.data(), key_len, c, nullptr));
    size_t off = 0;
    while (off < msg.size()) {
      // Pieces are 1 to 40 bytes, so each pass advances and the cuts fall before, on and after
      // block boundaries. For an empty message the loop is skipped and the final call follows the
      // init directly.
      const size_t n = std::min<size_t>(msg.size() - off, 1 + rng() % 40);
      ASSERT_EQ(1, CMAC_Update(ctx, msg.data() + off, n));
      off += n;
    }
    uint8_t tag[16];
    size_t len;
    ASSERT_EQ(1, CMAC_Final(ctx, tag, &len));
    EXPECT_EQ(to_hex(theirs), to_hex(tag, len));
    CMAC_CTX_free(ctx);
  }
}

}  // namespace

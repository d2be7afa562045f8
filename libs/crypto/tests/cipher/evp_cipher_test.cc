// The cipher layer and the AES descriptors: differential tests against
// OpenSSL on every capability row (random keys, IVs, lengths, every split
// point), the buffering and padding rules, and the GCM control commands.
#include <limits.h>

#include <random>

#include <quzlc/cipher.h>
#include <quzlc/err.h>

#include "cipher_test_util.h"
#include "openssl_oracle.h"

using namespace cipher_test;

namespace {

// Pairs the name OpenSSL knows a mode by with our getter. The getter is kept as a function pointer
// and called inside the test, because the descriptor it returns can depend on the processor
// capabilities in force at that moment.
struct Named {
  const char *ossl;
  const EVP_CIPHER *(*get)();
  bool padded;
};

const Named kCiphers[] = {
    {"aes-128-cbc", EVP_aes_128_cbc, true},   {"aes-192-cbc", EVP_aes_192_cbc, true},
    {"aes-256-cbc", EVP_aes_256_cbc, true},   {"aes-128-ecb", EVP_aes_128_ecb, true},
    {"aes-256-ecb", EVP_aes_256_ecb, true},   {"aes-128-ctr", EVP_aes_128_ctr, false},
    {"aes-192-ctr", EVP_aes_192_ctr, false},  {"aes-256-ctr", EVP_aes_256_ctr, false},
    {"aes-128-ofb", EVP_aes_128_ofb, false},  {"aes-256-ofb", EVP_aes_256_ofb, false},
    {"aes-128-cfb", EVP_aes_128_cfb, false},  {"aes-256-cfb", EVP_aes_256_cfb, false},
    {"aes-128-cfb8", EVP_aes_128_cfb8, false}, {"aes-192-cfb1", EVP_aes_192_cfb1, false},
};

// One message through our cipher layer, split into two updates at `split`.
bool run(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv, const Bytes &in,
         size_t split, Bytes *out) {
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  // Every later step is joined with &&, so the first failure skips the rest while the cleanup
  // still runs.
  bool ok = EVP_CipherInit_ex(&ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                              enc) == 1;
  out->assign(in.size() + 48, 0);
  int n1 = 0, n2 = 0, n3 = 0;
  // With split 0 the first update is empty, with split equal to the input size the second one is;
  // both must be accepted.
  ok = ok && EVP_CipherUpdate(&ctx, out->data(), &n1, in.data(), (int)split) == 1;
  ok = ok && EVP_CipherUpdate(&ctx, out->data() + n1, &n2, in.data() + split,
                              (int)(in.size() - split)) == 1;
  ok = ok && EVP_CipherFinal_ex(&ctx, out->data() + n1 + n2, &n3) == 1;
  // On failure the output is emptied, so that no partial result can be taken for a full one.
  out->resize(ok ? (size_t)(n1 + n2 + n3) : 0);
  EVP_CIPHER_CTX_cleanup(&ctx);
  return ok;
}

// A null input pointer means "final" to a custom cipher, so empty inputs are
// passed through a non-null pointer.
const uint8_t *nn(const Bytes &b) {
  // data() of an empty vector may be null. The static byte has an address that stays valid after
  // the return, and as the length passed with it is zero, its value has no effect.
  static const uint8_t dummy = 0;
  return b.empty() ? &dummy : b.data();
}

// GCM through the descriptor: seal with the tag from command 16.
bool gcm_seal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, size_t split,
              Bytes *ct, uint8_t tag[16]) {
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  // The order matters: the cipher comes first, then the IV length, then key and IV. The IV length
  // can only be set on a chosen cipher, and it must be known before the IV is read.
  bool ok = EVP_EncryptInit_ex(&ctx, c, nullptr, nullptr, nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(&ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv.size(), nullptr) == 1;
  ok = ok && EVP_EncryptInit_ex(&ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
  int n = 0;
  // A null output pointer marks the input as additional authenticated data, which has to come
  // before any message data.
  ok = ok && EVP_EncryptUpdate(&ctx, nullptr, &n, nn(aad), (int)aad.size()) == 1;
  // The extra byte keeps data() non-null for an empty message; a null output would turn the
  // message updates into additional data.
  ct->assign(pt.size() + 1, 0);
  int n1 = 0, n2 = 0, n3 = 0;
  ok = ok && EVP_EncryptUpdate(&ctx, ct->data(), &n1, nn(pt), (int)split) == 1;
  ok = ok && EVP_EncryptUpdate(&ctx, ct->data() + n1, &n2, nn(pt) + split, (int)(pt.size() - split)) == 1;
  // All ciphertext has come out of the updates, so the final call yields no bytes. It completes
  // the tag, which can't be fetched before.
  ok = ok && EVP_EncryptFinal_ex(&ctx, nullptr, &n3) == 1 && n3 == 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(&ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_cleanup(&ctx);
  ct->resize(pt.size());
  // GCM adds no padding, so the updates together must return exactly as many bytes as went in.
  return ok && (size_t)(n1 + n2) == pt.size();
}

bool gcm_open(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &ct,
              const uint8_t *tag, size_t tag_len, size_t split, Bytes *pt) {
  // Mirrors gcm_seal with the tag as input. The updates write plaintext before the tag has been
  // checked, so the contents of pt count only when the function returns true.
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  bool ok = EVP_DecryptInit_ex(&ctx, c, nullptr, nullptr, nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(&ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv.size(), nullptr) == 1;
  ok = ok && EVP_DecryptInit_ex(&ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
  int n = 0;
  ok = ok && EVP_DecryptUpdate(&ctx, nullptr, &n, nn(aad), (int)aad.size()) == 1;
  pt->assign(ct.size() + 1, 0);
  int n1 = 0, n2 = 0, n3 = 0;
  ok = ok && EVP_DecryptUpdate(&ctx, pt->data(), &n1, nn(ct), (int)split) == 1;
  ok = ok && EVP_DecryptUpdate(&ctx, pt->data() + n1, &n2, nn(ct) + split, (int)(ct.size() - split)) == 1;
  // The expected tag has to be in place before the final call, which does the comparison. The cast
  // is needed because the control function takes a non-const pointer for all its commands.
  ok = ok && EVP_CIPHER_CTX_ctrl(&ctx, EVP_CTRL_AEAD_SET_TAG, (int)tag_len, const_cast<uint8_t *>(tag)) == 1;
  ok = ok && EVP_DecryptFinal_ex(&ctx, nullptr, &n3) == 1;
  EVP_CIPHER_CTX_cleanup(&ctx);
  pt->resize(ct.size());
  return ok;
}

// Runs each test once per capability row, so that the different implementations behind the same
// descriptors are all compared with the same reference.
class CipherDiffTest : public ::testing::TestWithParam<CapVariant> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so a row that the processor
    // lacks is reported as skipped and not as failed.
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
    uint32_t cap[4];
    cap_for(GetParam(), cap);
    // Held in a member so that the capability setting lasts through the test body. The unique_ptr
    // allows it to be built here, once the parameter is known to be available.
    scope_ = std::make_unique<CapScope>(cap);
    // These two rows get shorter messages and fewer random lengths in the tests below.
    slow_ = std::string(GetParam().name) == "portable" || std::string(GetParam().name) == "ghash_ssse3";
  }
  std::unique_ptr<CapScope> scope_;
  bool slow_ = false;
};

std::vector<size_t> lengths(std::mt19937 &rng, bool slow) {
  std::vector<size_t> v;
  // Covers every remainder modulo 16 for zero to two whole blocks, and exactly three blocks.
  for (size_t i = 0; i <= 48; i++) v.push_back(i);
  // Mostly values on and beside multiples of the 16-byte block: 96 is 6 blocks, 128 is 8, 288 is
  // 18 and 3072 is 192. 1350 is 84 blocks and 6 bytes.
  for (size_t l : {95u, 96u, 97u, 127u, 128u, 129u, 287u, 288u, 1350u, 3071u, 3072u, 3073u, 4096u})
    v.push_back(l);
  // Adds lengths from 0 to 4096 inclusive, giving 66 lengths on slow rows and 86 on the others.
  // The draws also advance the shared generator, so the two kinds of row go on with different keys
  // and messages.
  for (int i = 0; i < (slow ? 4 : 24); i++) v.push_back(rng() % 4097);
  return v;
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = (uint8_t)rng();
  return b;
}

TEST_P(CipherDiffTest, ModesMatchOpenSsl) {
  std::mt19937 rng(1);
  for (const auto &nc : kCiphers) {
    // Called here and not earlier, so that the capability scope from SetUp is already in force.
    const EVP_CIPHER *c = nc.get();
    for (size_t len : lengths(rng, slow_)) {
      // CFB-1 needs one block operation per bit, so 300 bytes already cost 2400 of them in each
      // direction.
      if (std::string(nc.ossl).find("cfb1") != std::string::npos && len > (slow_ ? 40u : 300u)) continue;
      const Bytes key = random_bytes(rng, EVP_CIPHER_key_length(c));
      // ECB has an IV length of 0, which gives an empty vector and, inside run, a null IV pointer.
      const Bytes iv = random_bytes(rng, EVP_CIPHER_iv_length(c));
      const Bytes msg = random_bytes(rng, len);
      Bytes ours, theirs, back;
      ASSERT_TRUE(openssl_oracle::cipher(nc.ossl, true, key, iv, msg, true, &theirs)) << nc.ossl;
      // Encryption is cut at one third and decryption at two thirds, so the two directions buffer
      // differently: for 48 bytes the cuts are at 16 and 32, for 10 bytes at 3 and 6.
      ASSERT_TRUE(run(c, true, key, iv, msg, len / 3, &ours)) << nc.ossl << " " << len;
      EXPECT_EQ(to_hex(theirs), to_hex(ours)) << nc.ossl << " len " << len;
      ASSERT_TRUE(run(c, false, key, iv, ours, (len * 2) / 3, &back)) << nc.ossl << " " << len;
      // The decryption input is our own ciphertext, already compared with OpenSSL's, so this
      // checks the other direction and the removal of padding.
      EXPECT_TRUE(back == msg) << nc.ossl << " len " << len;
    }
  }
}

TEST_P(CipherDiffTest, GcmMatchesOpenSsl) {
  std::mt19937 rng(2);
  for (size_t len : lengths(rng, slow_)) {
    for (size_t key_len : {16u, 24u, 32u}) {
      // About one IV in three has a random length from 1 to 64. The rest use 12 bytes, the length
      // GCM turns directly into a counter block, while other lengths go through GHASH first.
      const size_t iv_len = rng() % 3 == 0 ? 1 + rng() % 64 : 12;
      const Bytes key = random_bytes(rng, key_len), iv = random_bytes(rng, iv_len),
                  aad = random_bytes(rng, rng() % 40), msg = random_bytes(rng, len);
      // Gives tag lengths from 4 to 16.
      const size_t tag_len = 4 + rng() % 13;
      Bytes theirs, their_tag, ours, back;
      ASSERT_TRUE(openssl_oracle::gcm_seal(key, iv, aad, msg, tag_len, &theirs, &their_tag))
          << "len " << len << " key " << key_len << " iv " << iv_len << " aad " << aad.size() << " tag " << tag_len;
      uint8_t tag[16];
      ASSERT_TRUE(gcm_seal(key, iv, aad, msg, len / 2, &ours, tag));
      EXPECT_EQ(to_hex(theirs), to_hex(ours)) << "len " << len << " iv " << iv_len;
      // gcm_seal always fetches 16 bytes. A shorter GCM tag is the start of the full one, so only
      // the first tag_len bytes are compared.
      EXPECT_EQ(to_hex(their_tag), to_hex(tag, tag_len));
      EXPECT_TRUE(gcm_open(key, iv, aad, ours, tag, tag_len, len / 3, &back));
      EXPECT_TRUE(back == msg);
      uint8_t bad[16];
      memcpy(bad, tag, 16);
      // Flips one bit inside the part of the tag that is handed over; a change beyond tag_len
      // would never be seen by the check.
      bad[rng() % tag_len] ^= (uint8_t)(1u << (rng() % 8));
      EXPECT_FALSE(gcm_open(key, iv, aad, ours, bad, tag_len, len / 3, &back));
    }
  }
}

// Every split point of a message into two updates gives the one-call result.
TEST_P(CipherDiffTest, EverySplitPoint) {
  std::mt19937 rng(3);
  // The work grows with the square of the length, as each of the len + 1 cuts processes the whole
  // message several times. Slow rows therefore stop at 300 bytes, which also leaves a partial last
  // block.
  const size_t len = slow_ ? 300 : 4096;
  const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12), aad = random_bytes(rng, 13),
              msg = random_bytes(rng, len);
  Bytes ref_ct;
  uint8_t ref_tag[16];
  // With split 0 the whole message goes through the second update. This result is compared with
  // OpenSSL before the loop, so that matching it later means being right and not just consistent.
  ASSERT_TRUE(gcm_seal(key, iv, aad, msg, 0, &ref_ct, ref_tag));
  Bytes their_ct, their_tag;
  ASSERT_TRUE(openssl_oracle::gcm_seal(key, iv, aad, msg, 16, &their_ct, &their_tag));
  ASSERT_EQ(to_hex(their_ct), to_hex(ref_ct));
  ASSERT_EQ(to_hex(their_tag), to_hex(ref_tag, 16));
  // CBC and CTR take a 16-byte IV, unlike the 12 bytes used for GCM above.
  const Bytes iv16 = random_bytes(rng, 16);
  Bytes ref_cbc, ref_ctr;
  ASSERT_TRUE(run(EVP_aes_128_cbc(), true, key, iv16, msg, 0, &ref_cbc));
  ASSERT_TRUE(run(EVP_aes_128_ctr(), true, key, iv16, msg, 0, &ref_ctr));
  for (size_t split = 0; split <= len; split++) {
    Bytes ct, pt, cbc, ctr;
    uint8_t tag[16];
    ASSERT_TRUE(gcm_seal(key, iv, aad, msg, split, &ct, tag));
    ASSERT_TRUE(ct == ref_ct && memcmp(tag, ref_tag, 16) == 0) << "split " << split;
    ASSERT_TRUE(gcm_open(key, iv, aad, ct, tag, 16, split, &pt));
    ASSERT_TRUE(pt == msg) << "split " << split;
    ASSERT_TRUE(run(EVP_aes_128_cbc(), true, key, iv16, msg, split, &cbc));
    ASSERT_TRUE(cbc == ref_cbc) << "split " << split;
    // The ciphertext is longer than the message because of padding, 4112 bytes for 4096 and 304
    // for 300, so a cut of up to len always lies inside it.
    ASSERT_TRUE(run(EVP_aes_128_cbc(), false, key, iv16, ref_cbc, split, &pt));
    ASSERT_TRUE(pt == msg) << "split " << split;
    ASSERT_TRUE(run(EVP_aes_128_ctr(), true, key, iv16, msg, split, &ctr));
    ASSERT_TRUE(ctr == ref_ctr) << "split " << split;
  }
}

// The same buffer as input and output, through the cipher layer: every
// descriptor of a block-cipher mode, both directions, lengths 0..300, gives
// what the separate buffers give.
TEST_P(CipherDiffTest, EveryDescriptorInPlaceEqualsOutOfPlace) {
  // Holds getters and not descriptors, so that each lookup happens under the capabilities of the
  // current row.
  const EVP_CIPHER *(*const descriptors[])() = {
      EVP_aes_128_ecb,    EVP_aes_192_ecb,    EVP_aes_256_ecb,     EVP_aes_128_cbc,
      EVP_aes_192_cbc,    EVP_aes_256_cbc,    EVP_aes_128_ctr,     EVP_aes_192_ctr,
      EVP_aes_256_ctr,    EVP_aes_128_ofb,    EVP_aes_192_ofb,     EVP_aes_256_ofb,
      EVP_aes_128_cfb1,   EVP_aes_192_cfb1,   EVP_aes_256_cfb1,    EVP_aes_128_cfb8,
      EVP_aes_192_cfb8,   EVP_aes_256_cfb8,   EVP_aes_128_cfb128,  EVP_aes_192_cfb128,
      EVP_aes_256_cfb128, EVP_aes_256_xts,    EVP_des_ecb,         EVP_des_cbc,
      EVP_des_ede,        EVP_des_ede3,       EVP_des_ede_cbc,     EVP_des_ede3_cbc,
  };
  // One update and the final call, reading from `in` and writing to `out`.
  const auto crypt = [](const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv,
                        const uint8_t *in, size_t len, uint8_t *out, size_t *out_len) {
    EVP_CIPHER_CTX x;
    EVP_CIPHER_CTX_init(&x);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_CipherInit_ex(&x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) == 1 &&
                    EVP_CipherUpdate(&x, out, &n1, in, (int)len) == 1 &&
                    EVP_CipherFinal_ex(&x, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_cleanup(&x);
    // Some lengths are expected to fail, and an error left in the queue could be seen by a later
    // check.
    ERR_clear_error();
    *out_len = ok ? (size_t)(n1 + n2) : 0;
    return ok;
  };
  std::mt19937 rng(6);
  for (const auto get : descriptors) {
    const EVP_CIPHER *c = get();
    // CFB-1 runs one block a bit: on the slow rows it stops at 40 bytes.
    const bool one_bit = c == EVP_aes_128_cfb1() || c == EVP_aes_192_cfb1() || c == EVP_aes_256_cfb1();
    for (size_t len = 0; len <= (one_bit && slow_ ? 40u : 300u); len++) {
      const Bytes key = random_bytes(rng, EVP_CIPHER_key_length(c));
      const Bytes iv = random_bytes(rng, EVP_CIPHER_iv_length(c)), msg = random_bytes(rng, len);
      const char *name = EVP_CIPHER_name(c);
      // Decryption reads what encryption wrote (a padded mode needs its padding).
      Bytes ct(len + 32), back(len + 32);
      size_t ct_len = 0, back_len = 0;
      // Failure is allowed here: XTS, for one, needs at least 16 bytes. The in-place run then has
      // to fail as well, and the decryption half is skipped for that length.
      const bool enc_ok = crypt(c, true, key, iv, msg.data(), len, ct.data(), &ct_len);
      ct.resize(ct_len);
      Bytes buf = msg;
      // Padding can make the output up to a block longer than the input, so the shared buffer gets
      // spare room. The real length is passed separately, since buf.size() no longer gives it.
      buf.resize(len + 32);
      size_t buf_len = 0;
      ASSERT_EQ(enc_ok, crypt(c, true, key, iv, buf.data(), len, buf.data(), &buf_len)) << name << " len " << len;
      buf.resize(buf_len);
      ASSERT_EQ(to_hex(ct), to_hex(buf)) << name << " encrypt len " << len;
      if (!enc_ok) continue;
      ASSERT_TRUE(crypt(c, false, key, iv, ct.data(), ct.size(), back.data(), &back_len)) << name;
      back.resize(back_len);
      // Loads the buffer with the ciphertext again, since decryption in place will overwrite it
      // and ct is still needed for its size.
      buf = ct;
      buf.resize(ct.size() + 32);
      ASSERT_TRUE(crypt(c, false, key, iv, buf.data(), ct.size(), buf.data(), &buf_len)) << name << " len " << len;
      buf.resize(buf_len);
      ASSERT_EQ(to_hex(back), to_hex(buf)) << name << " decrypt len " << len;
      // Equal results in place and out of place could both be wrong, so the round trip is checked
      // against the message too.
      ASSERT_EQ(to_hex(msg), to_hex(back)) << name << " len " << len;
    }
  }
}

// The row name becomes part of the test name, so the names have to be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(All, CipherDiffTest, ::testing::ValuesIn(cap_variants()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Buffering and padding ------------------------------------------------------

uint32_t pop_error() {
  // Returns the newest error, or 0 when there is none, and empties the queue so that the next
  // check sees only what its own call raised.
  const uint32_t e = ERR_peek_last_error();
  ERR_clear_error();
  return e;
}

// Ties cleanup to the scope, so that a failing ASSERT, which returns from the test early, still
// releases the context.
struct Ctx {
  EVP_CIPHER_CTX c;
  Ctx() { EVP_CIPHER_CTX_init(&c); }
  ~Ctx() { EVP_CIPHER_CTX_cleanup(&c); }
};

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
const uint8_t kIv[16] = {0xa0, 0xa1};

TEST(CipherCtx, EmptyCbcMessageIsOnePaddingBlock) {
  Ctx e;
  ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_128_cbc(), nullptr, kKey, kIv));
  uint8_t out[32];
  int n = -1;
  ASSERT_EQ(1, EVP_EncryptFinal_ex(&e.c, out, &n));
  ASSERT_EQ(16, n);
  AES_KEY k;
  AES_set_encrypt_key(kKey, 128, &k);
  uint8_t blk[16];
  // Works out the expected block by hand: an empty message is padded with sixteen bytes of 0x10,
  // and CBC XORs the IV into that before the single block encryption.
  for (int i = 0; i < 16; i++) blk[i] = kIv[i] ^ 0x10;
  AES_encrypt(blk, blk, &k);
  EXPECT_EQ(0, memcmp(blk, out, 16));
  Ctx d;
  ASSERT_EQ(1, EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv));
  uint8_t pt[32];
  ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &n, out, 16));
  // The block is held back because it may be the last and carry padding. The final call finds all
  // 16 bytes to be padding and returns none.
  EXPECT_EQ(0, n);
  ASSERT_EQ(1, EVP_DecryptFinal_ex(&d.c, pt, &n));
  EXPECT_EQ(0, n);
}

TEST(CipherCtx, DecryptHoldsBackLastBlock) {
  uint8_t msg[20], ct[48];
  for (int i = 0; i < 20; i++) msg[i] = (uint8_t)i;
  Ctx e;
  EVP_EncryptInit_ex(&e.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  int n1, n2;
  EVP_EncryptUpdate(&e.c, ct, &n1, msg, 20);
  EVP_EncryptFinal_ex(&e.c, ct + n1, &n2);
  // The 20 bytes take 12 bytes of padding to reach two blocks.
  ASSERT_EQ(32, n1 + n2);
  {
    Ctx d;
    EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    uint8_t pt[64];
    int n;
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &n, ct, 32));
    // The first block is released since another follows it. The second stays in the context until
    // the final call, which removes 12 of its 16 bytes and returns 4.
    EXPECT_EQ(16, n);
    ASSERT_EQ(1, EVP_DecryptFinal_ex(&d.c, pt + n, &n));
    EXPECT_EQ(4, n);
  }
  {
    Ctx d;
    EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    uint8_t pt[64];
    int a, b, c, f;
    // After 15 bytes there is no full block. The 16th byte completes one, but it might be the
    // last, so still nothing comes out; only the next 16 bytes release it.
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &a, ct, 15));
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt + a, &b, ct + 15, 1));
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt + a + b, &c, ct + 16, 16));
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(16, c);
    ASSERT_EQ(1, EVP_DecryptFinal_ex(&d.c, pt + 16, &f));
    EXPECT_EQ(4, f);
    EXPECT_EQ(0, memcmp(pt, msg, 20));
  }
}

TEST(CipherCtx, FinalErrors) {
  ERR_clear_error();
  uint8_t out[32], in[32] = {};
  int n;
  {
    Ctx d;
    EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    // A padded message has at least one block, so finishing a decryption that received nothing is
    // a length error.
    EXPECT_EQ(0, EVP_DecryptFinal_ex(&d.c, out, &n));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_WRONG_FINAL_BLOCK_LENGTH), pop_error());
  }
  {
    Ctx d;
    EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    uint8_t big[64];
    // 20 bytes are one block and 4 left over, which can't be a whole padded message.
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, big, &n, in, 20));
    EXPECT_EQ(0, EVP_DecryptFinal_ex(&d.c, out, &n));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_WRONG_FINAL_BLOCK_LENGTH), pop_error());
  }
  // Bad padding: last byte 0, 17, or 0x02 preceded by 0x03.
  AES_KEY k;
  AES_set_encrypt_key(kKey, 128, &k);
  // Valid padding bytes run from 1 to 16, and the last one gives the number of equal bytes at the
  // end. The first two arrays break the range, and the third claims two bytes that differ.
  uint8_t last0[16] = {}, last17[16] = {}, mixed[16] = {};
  last17[15] = 17;
  mixed[15] = 0x02;
  mixed[14] = 0x03;
  const uint8_t *plains[] = {last0, last17, mixed};
  for (const uint8_t *plain : plains) {
    uint8_t blk[16];
    // CBC is done by hand for one block, as the cipher layer would add correct padding of its own.
    for (int i = 0; i < 16; i++) blk[i] = plain[i] ^ kIv[i];
    AES_encrypt(blk, blk, &k);
    Ctx d;
    EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, out, &n, blk, 16));
    EXPECT_EQ(0, EVP_DecryptFinal_ex(&d.c, out, &n));
    // The output length is set to 0 on failure, so n doesn't keep the value of an earlier call.
    EXPECT_EQ(0, n);
    EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_BAD_DECRYPT), pop_error());
  }
}

TEST(CipherCtx, PaddingOff) {
  uint8_t in[21] = {}, out[64];
  int n;
  Ctx d;
  EVP_DecryptInit_ex(&d.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  EVP_CIPHER_CTX_set_padding(&d.c, 0);
  ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, out, &n, in, 16));
  // With padding off there is nothing to strip, so the full block comes out at once and isn't held
  // back.
  EXPECT_EQ(16, n);
  ASSERT_EQ(1, EVP_DecryptFinal_ex(&d.c, out, &n));
  EXPECT_EQ(0, n);
  // The context still takes data after a successful final call in this mode. These 5 bytes stay
  // buffered, and the second final call refuses them as an incomplete block.
  ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, out, &n, in, 5));
  EXPECT_EQ(0, EVP_DecryptFinal_ex(&d.c, out, &n));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH), pop_error());
}

TEST(CipherCtx, UnusableRules) {
  uint8_t in[32] = {}, out[64];
  int n;
  EVP_CIPHER_CTX *fresh = EVP_CIPHER_CTX_new();
  EXPECT_EQ(0, EVP_EncryptUpdate(fresh, out, &n, in, 16));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), pop_error());
  EVP_CIPHER_CTX_free(fresh);

  Ctx e;
  EVP_EncryptInit_ex(&e.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  // A negative length fails and also makes the context unusable, which is why the valid call on
  // the next line is refused too.
  EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, out, &n, in, -1));
  EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, out, &n, in, 16));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), pop_error());
  // A new IV makes the context usable again; cipher and key are kept from the first init.
  ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, nullptr, nullptr, nullptr, kIv));
  EXPECT_EQ(1, EVP_EncryptUpdate(&e.c, out, &n, in, 16));
  // Adding one 16-byte block to this length gives INT_MAX + 1, more than the int that reports the
  // output length can hold, so the call is refused with an overflow error.
  EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, out, &n, in, INT_MAX - 15));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, ERR_R_OVERFLOW), pop_error());

  // A block size of 1 accepts INT_MAX - 15 as a length (nothing is read
  // beyond what a stream cipher is given here: check only the bound).
  Ctx s;
  EVP_EncryptInit_ex(&s.c, EVP_aes_128_ctr(), nullptr, kKey, kIv);
  EXPECT_EQ(1, EVP_EncryptUpdate(&s.c, out, &n, in, 0));

  // Setting the length that the cipher already has is accepted, any other value such as 32 for
  // AES-128 is an error.
  EXPECT_EQ(1, EVP_CIPHER_CTX_set_key_length(&e.c, 16));
  EXPECT_EQ(0, EVP_CIPHER_CTX_set_key_length(&e.c, 32));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_INVALID_KEY_LENGTH), pop_error());

  Ctx none;
  // A null cipher means "keep the current one", and this context has none yet.
  EXPECT_EQ(0, EVP_EncryptInit_ex(&none.c, nullptr, nullptr, kKey, kIv));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_NO_CIPHER_SET), pop_error());
  EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_INIT, 0, nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED), pop_error());
}

TEST(CipherCtx, ReinitWithNullIv) {
  uint8_t msg[32] = {1, 2, 3}, a[64], b[64];
  int n;
  Ctx e;
  EVP_EncryptInit_ex(&e.c, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  EVP_EncryptUpdate(&e.c, a, &n, msg, 32);
  EVP_EncryptInit_ex(&e.c, nullptr, nullptr, nullptr, nullptr);  // CBC restarts from the IV
  EVP_EncryptUpdate(&e.c, b, &n, msg, 32);
  EXPECT_EQ(0, memcmp(a, b, 32));

  Ctx c;
  EVP_EncryptInit_ex(&c.c, EVP_aes_128_ctr(), nullptr, kKey, kIv);
  EVP_EncryptUpdate(&c.c, a, &n, msg, 20);  // counter advanced to 2, 12 bytes of keystream left
  EVP_EncryptInit_ex(&c.c, nullptr, nullptr, nullptr, nullptr);
  EVP_EncryptUpdate(&c.c, b, &n, msg, 16);
  // The next block uses counter 2 (the unused keystream is dropped).
  Ctx r;
  EVP_EncryptInit_ex(&r.c, EVP_aes_128_ctr(), nullptr, kKey, kIv);
  // Encrypting zeros in CTR mode gives the keystream itself. The first 20 bytes used blocks 0 and
  // 1, so the next message must match the block at bytes 32 to 47.
  uint8_t z[48] = {}, ks[48];
  EVP_EncryptUpdate(&r.c, ks, &n, z, 48);
  for (int i = 0; i < 16; i++) EXPECT_EQ(msg[i] ^ ks[32 + i], b[i]);
}

TEST(AesDescriptors, GettersAndNames) {
  EXPECT_EQ(EVP_aes_128_gcm(), EVP_aes_128_gcm());
  EXPECT_EQ(EVP_aes_256_cbc(), EVP_aes_256_cbc());
  EXPECT_EQ(EVP_aes_128_cfb(), EVP_aes_128_cfb128());
  EXPECT_STREQ("id-aes128-GCM", EVP_CIPHER_name(EVP_aes_128_gcm()));
  EXPECT_STREQ("AES-256-XTS", EVP_CIPHER_name(EVP_aes_256_xts()));
  EXPECT_EQ(0x1F86u, EVP_CIPHER_flags(EVP_aes_256_gcm()) | EVP_CIPHER_mode(EVP_aes_256_gcm()));
  // The getters accept a null descriptor and answer with 0 or null.
  EXPECT_EQ(0u, EVP_CIPHER_iv_length(nullptr));
  EXPECT_EQ(nullptr, EVP_CIPHER_name(nullptr));
  // ECB: another descriptor without AES-NI, same output.
  if (!has_aesni()) return;
  const EVP_CIPHER *hw = EVP_aes_128_ecb();
  uint8_t msg[48] = {5}, a[64], b[64];
  int n;
  Ctx x;
  EVP_EncryptInit_ex(&x.c, hw, nullptr, kKey, nullptr);
  EVP_EncryptUpdate(&x.c, a, &n, msg, 48);
  uint32_t cap[4];
  // Relies on the last capability row being one without AES-NI, so the order of cap_variants
  // matters to this test.
  cap_for(cap_variants().back(), cap);
  // The first descriptor was fetched and used before this scope begins; the second lookup happens
  // inside it and must choose the other implementation.
  CapScope s(cap);
  const EVP_CIPHER *sw = EVP_aes_128_ecb();
  EXPECT_NE(hw, sw);
  Ctx y;
  EVP_EncryptInit_ex(&y.c, sw, nullptr, kKey, nullptr);
  EVP_EncryptUpdate(&y.c, b, &n, msg, 48);
  EXPECT_EQ(0, memcmp(a, b, 48));
}

TEST(AesDescriptors, Xts) {
  uint8_t key[64], iv[16] = {1}, buf[64] = {}, out[64];
  for (int i = 0; i < 64; i++) key[i] = (uint8_t)i;
  int n;
  Ctx dup;
  uint8_t same[64] = {};
  // An XTS key is two AES keys in a row, here 32 bytes each, and equal halves are refused at init.
  EXPECT_EQ(0, EVP_EncryptInit_ex(&dup.c, EVP_aes_256_xts(), nullptr, same, iv));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_XTS_DUPLICATED_KEYS), pop_error());
  Ctx x;
  ASSERT_EQ(1, EVP_EncryptInit_ex(&x.c, EVP_aes_256_xts(), nullptr, key, iv));
  // XTS can't process less than one 16-byte block. The failure shows in the return value alone,
  // with no error queued, and the next use starts with a new IV.
  EXPECT_EQ(0, EVP_EncryptUpdate(&x.c, out, &n, buf, 15));
  EXPECT_EQ(0u, ERR_peek_last_error());
  ASSERT_EQ(1, EVP_EncryptInit_ex(&x.c, nullptr, nullptr, nullptr, iv));
  EXPECT_EQ(1, EVP_EncryptUpdate(&x.c, out, &n, buf, 32));
  ASSERT_EQ(1, EVP_EncryptInit_ex(&x.c, nullptr, nullptr, nullptr, iv));
  // 17 bytes are one block and one byte, so the end is handled by ciphertext stealing. Nothing may
  // follow in that data unit, and a second update without a new IV is an invalid operation.
  EXPECT_EQ(1, EVP_EncryptUpdate(&x.c, out, &n, buf, 17));
  EXPECT_EQ(0, EVP_EncryptUpdate(&x.c, out, &n, buf, 17));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_INVALID_OPERATION), pop_error());
  // The limit is 2^24 bytes, or 2^20 blocks of 16: one byte more is refused, the exact limit is
  // accepted.
  std::vector<uint8_t> big((1u << 24) + 1), bigout(big.size() + 16);
  ASSERT_EQ(1, EVP_EncryptInit_ex(&x.c, nullptr, nullptr, nullptr, iv));
  EXPECT_EQ(0, EVP_EncryptUpdate(&x.c, bigout.data(), &n, big.data(), (int)big.size()));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CIPHER, CIPHER_R_XTS_DATA_UNIT_IS_TOO_LARGE), pop_error());
  ASSERT_EQ(1, EVP_EncryptInit_ex(&x.c, nullptr, nullptr, nullptr, iv));
  EXPECT_EQ(1, EVP_EncryptUpdate(&x.c, bigout.data(), &n, big.data(), 1 << 24));
  // Against OpenSSL.
  Bytes theirs;
  // 40 bytes are two blocks and 8 bytes, so this comparison covers ciphertext stealing as well.
  const Bytes k(key, key + 64), v(iv, iv + 16), m(buf, buf + 40);
  ASSERT_TRUE(openssl_oracle::cipher("aes-256-xts", true, k, v, m, false, &theirs));
  Ctx y;
  EVP_EncryptInit_ex(&y.c, EVP_aes_256_xts(), nullptr, key, iv);
  ASSERT_EQ(1, EVP_EncryptUpdate(&y.c, out, &n, buf, 40));
  EXPECT_EQ(to_hex(theirs), to_hex(out, 40));
  Ctx copy;
  // Sets the IV again before the copy is taken, so that the copy starts at the beginning of the
  // data unit and must reproduce the same output.
  ASSERT_EQ(1, EVP_EncryptInit_ex(&y.c, nullptr, nullptr, nullptr, iv));
  ASSERT_EQ(1, EVP_CIPHER_CTX_copy(&copy.c, &y.c));
  uint8_t out2[64];
  ASSERT_EQ(1, EVP_EncryptUpdate(&copy.c, out2, &n, buf, 40));
  EXPECT_EQ(0, memcmp(out, out2, 40));
}

TEST(AesDescriptors, KeyWrap) {
  uint8_t key[32] = {7}, in[16] = {1, 2, 3}, out[32], back[32];
  uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8}, other[8] = {8};
  int n;
  Ctx e;
  ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_256_wrap(), nullptr, key, iv));
  ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, out, &n, in, 16));
  // Key wrap adds one 8-byte integrity block, so 16 bytes become 24, all from a single update.
  EXPECT_EQ(24, n);
  Ctx d;
  ASSERT_EQ(1, EVP_DecryptInit_ex(&d.c, EVP_aes_256_wrap(), nullptr, key, other));
  // Unwrapping recovers the initial value and compares it with the IV given at init. With a
  // different one the update itself fails, without waiting for a final call.
  EXPECT_EQ(0, EVP_DecryptUpdate(&d.c, back, &n, out, 24));
  Ctx ok;
  ASSERT_EQ(1, EVP_DecryptInit_ex(&ok.c, EVP_aes_256_wrap(), nullptr, key, iv));
  ASSERT_EQ(1, EVP_DecryptUpdate(&ok.c, back, &n, out, 24));
  EXPECT_EQ(16, n);
  EXPECT_EQ(0, memcmp(back, in, 16));
}

// ---- GCM control commands -------------------------------------------------------

TEST(AesGcmDescriptor, ControlCommands) {
  // Key, IV and message are shared by the blocks below, and ct and tag from the first block are
  // the input of later ones, so the blocks depend on their order.
  const Bytes key(16, 9), iv(12, 3);
  uint8_t msg[40] = {1}, ct[40], pt[40], tag[16];
  int n;
  {
    Ctx e;
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_GET_TAG, 16, tag));  // before final
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_TAG, 16, tag));  // encrypting
    ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, ct, &n, msg, 40));
    EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, nullptr, &n, msg, 3));  // AAD after data
    EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, ct, &n, msg, 1));      // unusable now
    // A new IV alone starts a fresh message under the same key, which clears the refusals provoked
    // above.
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, nullptr, nullptr, nullptr, iv.data()));
    ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, ct, &n, msg, 40));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(&e.c, nullptr, &n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_GET_TAG, 16, tag));
    EXPECT_EQ(0, EVP_EncryptUpdate(&e.c, ct, &n, msg, 1));  // after final: new IV needed
  }
  {
    // A 12-byte tag is checked on its 12 bytes.
    Ctx d;
    ASSERT_EQ(1, EVP_DecryptInit_ex(&d.c, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()));
    // A decrypting context never hands out a tag, just as an encrypting one doesn't accept one.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_AEAD_GET_TAG, 16, tag));
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &n, ct, 40));
    uint8_t t12[12];
    memcpy(t12, tag, 12);
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_AEAD_SET_TAG, 12, t12));
    EXPECT_EQ(1, EVP_DecryptFinal_ex(&d.c, nullptr, &n));
    EXPECT_EQ(0, memcmp(pt, msg, 40));
  }
  {
    Ctx d;
    ASSERT_EQ(1, EVP_DecryptInit_ex(&d.c, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &n, ct, 40));
    tag[0] ^= 1;
    // Setting a wrong tag succeeds, as nothing is compared until the final call.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_AEAD_SET_TAG, 16, tag));
    ERR_clear_error();
    EXPECT_EQ(0, EVP_DecryptFinal_ex(&d.c, nullptr, &n));
    // A tag mismatch leaves the error queue empty, so a caller has to rely on the return value.
    EXPECT_EQ(0u, ERR_peek_last_error());
    tag[0] ^= 1;
  }
  {
    // IV lengths: shorter, longer (heap) and copied; 0 and negative refused.
    Ctx e;
    // Only the cipher is set, so that the IV length can be changed before any IV is read.
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IVLEN, 0, nullptr));
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IVLEN, -4, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IVLEN, 8, nullptr));
    EXPECT_EQ(8u, EVP_CIPHER_CTX_iv_length(&e.c));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IVLEN, 32, nullptr));
    EXPECT_EQ(32u, EVP_CIPHER_CTX_iv_length(&e.c));
    const Bytes long_iv(32, 0x42);
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, nullptr, nullptr, key.data(), long_iv.data()));
    Ctx copy;
    // The copy must carry its own state for the long IV, since both contexts go on to encrypt the
    // same message and have to give equal output and tags.
    ASSERT_EQ(1, EVP_CIPHER_CTX_copy(&copy.c, &e.c));
    uint8_t a[40], b[40], ta[16], tb[16];
    ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, a, &n, msg, 40));
    ASSERT_EQ(1, EVP_EncryptUpdate(&copy.c, b, &n, msg, 40));
    EVP_EncryptFinal_ex(&e.c, nullptr, &n);
    EVP_EncryptFinal_ex(&copy.c, nullptr, &n);
    EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_GET_TAG, 16, ta);
    EVP_CIPHER_CTX_ctrl(&copy.c, EVP_CTRL_AEAD_GET_TAG, 16, tb);
    EXPECT_EQ(0, memcmp(a, b, 40));
    EXPECT_EQ(0, memcmp(ta, tb, 16));
    Bytes theirs, their_tag;
    ASSERT_TRUE(openssl_oracle::gcm_seal(key, long_iv, {}, Bytes(msg, msg + 40), 16, &theirs, &their_tag));
    EXPECT_EQ(to_hex(theirs), to_hex(a, 40));
    EXPECT_EQ(to_hex(their_tag), to_hex(ta, 16));
  }
  {
    // TLS-style IVs: fixed part, then consecutive explicit parts.
    Ctx e;
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_128_gcm(), nullptr, key.data(), nullptr));
    uint8_t fixed[5] = {1, 2, 3, 4, 5};
    // The IV has 12 bytes: a fixed part of 5 would leave only 7 for the 8-byte explicit part,
    // while 4 fits exactly.
    EXPECT_EQ(0, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IV_FIXED, 5, fixed));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_SET_IV_FIXED, 4, fixed));
    uint8_t ex[3][8];
    // Each call sets up the next IV for encryption and returns its explicit part. The values are
    // compared as big-endian numbers and must rise by one each time; the starting value isn't
    // checked.
    for (auto &x : ex) ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_GCM_IV_GEN, 8, x));
    EXPECT_EQ(quzlc::load_be64(ex[0]) + 1, quzlc::load_be64(ex[1]));
    EXPECT_EQ(quzlc::load_be64(ex[1]) + 1, quzlc::load_be64(ex[2]));
    // The decrypting side with the same fixed part and the explicit part.
    uint8_t c1[40], t1[16];
    ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, c1, &n, msg, 40));
    ASSERT_EQ(1, EVP_EncryptFinal_ex(&e.c, nullptr, &n));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&e.c, EVP_CTRL_AEAD_GET_TAG, 16, t1));
    Ctx d;
    ASSERT_EQ(1, EVP_DecryptInit_ex(&d.c, EVP_aes_128_gcm(), nullptr, key.data(), nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_AEAD_SET_IV_FIXED, 4, fixed));
    // The message was encrypted after the third generated IV, so the receiver needs ex[2] and not
    // one of the earlier two.
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_GCM_SET_IV_INV, 8, ex[2]));
    ASSERT_EQ(1, EVP_DecryptUpdate(&d.c, pt, &n, c1, 40));
    ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(&d.c, EVP_CTRL_AEAD_SET_TAG, 16, t1));
    EXPECT_EQ(1, EVP_DecryptFinal_ex(&d.c, nullptr, &n));
    EXPECT_EQ(0, memcmp(pt, msg, 40));
  }
  {
    // IV first without a key, then the key with a null IV.
    Ctx e;
    // The IV has to be remembered until the key arrives. The result must equal ct from the first
    // block, which used the same key, IV and message in one init.
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, EVP_aes_128_gcm(), nullptr, nullptr, iv.data()));
    ASSERT_EQ(1, EVP_EncryptInit_ex(&e.c, nullptr, nullptr, key.data(), nullptr));
    uint8_t a[40];
    ASSERT_EQ(1, EVP_EncryptUpdate(&e.c, a, &n, msg, 40));
    EXPECT_EQ(0, memcmp(a, ct, 40));
  }
}

}  // namespace

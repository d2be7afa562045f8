// AES-GCM-SIV and POLYVAL: RFC 8452 vectors on both variants, a model of the
// construction written from the RFC (bitwise POLYVAL, AES from the cipher
// area) on random inputs, the Horner/table boundary, alignment rules.
#include <stdlib.h>

#include <random>

#include <quzlc/aes.h>
#include <quzlc/cipher.h>

#include "aead/gcm_siv_internal.h"
#include "aead/internal.h"
#include "aead_test_util.h"

using namespace aead_test;

namespace {

using u128v = unsigned __int128;

// ---- Model -----------------------------------------------------------------

u128v load_le128(const uint8_t *p) {
  // Byte 15 goes in first and is shifted to the top, so byte 0 ends in the lowest bits: 01
  // followed by fifteen zeros loads as 1. Bit i of the integer is then the coefficient of x^i, as
  // POLYVAL defines it.
  u128v v = 0;
  for (int i = 15; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
// Inverse of load_le128: byte i receives bits 8i to 8i + 7.
void store_le128(uint8_t *p, u128v v) {
  for (int i = 0; i < 16; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// x^128 = x^127 + x^126 + x^121 + 1 (mod the POLYVAL polynomial).
const u128v kLow = ((u128v)1 << 127) | ((u128v)1 << 126) | ((u128v)1 << 121) | 1;

// a • b = a·b·x^-128, bit by bit from the definition.
u128v dot(u128v a, u128v b) {
  // First half: an ordinary product by Horner's rule over the bits of b, highest first. Doubling r
  // may push out an x^128 term; the carry is read before the shift and replaced by kLow, so r
  // stays below 128 bits.
  u128v r = 0;
  for (int i = 127; i >= 0; i--) {
    const bool carry = (r >> 127) & 1;
    r <<= 1;
    if (carry) r ^= kLow;
    if ((b >> i) & 1) r ^= a;
  }
  // Second half: divides by x 128 times to supply the factor x^-128.
  for (int i = 0; i < 128; i++) {
    // Multiply by x^-1: make the value divisible by x, then shift.
    const bool odd = r & 1;
    // The polynomial has constant term 1, so adding it makes an odd value divisible by x. Its
    // x^128 term does not fit in the integer and is put back after the shift as bit 127. For r = 1
    // this yields x^127 + x^126 + x^125 + x^120, and multiplying that by x gives 1 again.
    if (odd) r ^= kLow;
    r >>= 1;
    if (odd) r |= (u128v)1 << 127;
  }
  return r;
}

// Each 16-byte block is XORed into the running value, which is then multiplied by H. The data
// length must be a multiple of 16, since whole blocks are loaded; callers pad first. Empty data
// gives sixteen zero bytes.
Bytes model_polyval(const Bytes &h, const Bytes &data) {
  const u128v H = load_le128(h.data());
  u128v s = 0;
  for (size_t i = 0; i < data.size(); i += 16) s = dot(s ^ load_le128(&data[i]), H);
  Bytes out(16);
  store_le128(out.data(), s);
  return out;
}

Bytes aes_block(const Bytes &key, const uint8_t in[16]) {
  AES_KEY ks;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The key size is passed in bits.
  EXPECT_EQ(AES_set_encrypt_key(key.data(), (unsigned)key.size() * 8, &ks), 0);
  Bytes out(16);
  AES_encrypt(in, out.data(), &ks);
  return out;
}

// Pads the total length of dst, which equals padding src alone because dst is already a multiple
// of 16 on entry. 17 bytes gain 15 zeros; an empty src adds nothing.
void pad_append(Bytes *dst, const Bytes &src) {
  dst->insert(dst->end(), src.begin(), src.end());
  while (dst->size() % 16 != 0) dst->push_back(0);
}

// Declared ahead because model_seal calls it before its definition.
Bytes model_ctr(const Bytes &enc, const Bytes &tag, const Bytes &pt);

// ciphertext || tag per RFC 8452 section 4.
Bytes model_seal(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &pt) {
  Bytes auth, enc;
  // Derives the per-nonce keys. Each block encrypts a 32-bit little-endian index followed by the
  // nonce, and just the first 8 bytes of the result are kept. Indexes 0 and 1 form the 16-byte
  // POLYVAL key; 2 and 3 form an AES-128 encryption key, 2 to 5 an AES-256 one.
  for (uint32_t i = 0; i < (key.size() == 16 ? 4u : 6u); i++) {
    uint8_t in[16];
    memcpy(in, &i, 4);
    memcpy(in + 4, nonce.data(), 12);
    const Bytes b = aes_block(key, in);
    (i < 2 ? auth : enc).insert((i < 2 ? auth : enc).end(), b.begin(), b.begin() + 8);
  }
  Bytes data;
  pad_append(&data, ad);
  pad_append(&data, pt);
  uint8_t lens[16];
  // The length block counts bits, not bytes, before padding: a 20-byte plaintext is recorded as
  // 160. It separates inputs that would be identical once padded with zeros.
  const uint64_t a = ad.size() * 8, p = pt.size() * 8;
  memcpy(lens, &a, 8);
  memcpy(lens + 8, &p, 8);
  data.insert(data.end(), lens, lens + 16);
  Bytes s = model_polyval(auth, data);
  // The nonce is mixed into the first 12 bytes of the hash. The top bit is then cleared, while
  // model_ctr sets it in its counter blocks, so the tag's AES input cannot coincide with a counter
  // block under the same key.
  for (int i = 0; i < 12; i++) s[i] ^= nonce[i];
  s[15] &= 0x7f;
  const Bytes tag = aes_block(enc, s.data());
  // The finished tag is the starting counter, so the ciphertext can be computed only after the
  // entire plaintext has been hashed.
  Bytes out = model_ctr(enc, tag, pt);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// Counter mode from the tag (32-bit little-endian counter in bytes 0..3).
Bytes model_ctr(const Bytes &enc, const Bytes &tag, const Bytes &pt) {
  Bytes out;
  uint8_t ctr[16];
  memcpy(ctr, tag.data(), 16);
  ctr[15] |= 0x80;
  // c is a separate 32-bit variable so that it wraps from 0xffffffff to 0 on its own, leaving
  // bytes 4 to 15 of ctr as the tag set them.
  uint32_t c;
  memcpy(&c, ctr, 4);
  for (size_t i = 0; i < pt.size(); i += 16, c++) {
    memcpy(ctr, &c, 4);
    const Bytes ks = aes_block(enc, ctr);
    // The last block may use part of its keystream: for 20 bytes the second block contributes 4.
    for (size_t j = i; j < pt.size() && j < i + 16; j++) out.push_back(pt[j] ^ ks[j - i]);
  }
  return out;
}

// Capability sets under which the descriptors hand out each variant.
struct SivVariant {
  // clear holds one mask per capability word and is handed to CapScope. An all-zero row clears
  // nothing, so the processor decides which variant the first row gets.
  const char *name;
  uint32_t clear[4];
};
const SivVariant kVariants[] = {
    {"aesni", {0, 0, 0, 0}},
    {"portable_on_aesni", {0, 1u << 28, 0, 0}},  // no AVX: portable over AES-NI
    {"portable", {0, (1u << 25) | (1u << 9) | (1u << 1) | (1u << 28), 1u << 5, 0}},
};

// The destructor runs even when a failing ASSERT leaves the test early. Zeroing in the constructor
// keeps cleanup valid for a context whose init was refused, a case that ArgumentRules produces on
// purpose.
struct SivCtxHolder {
  EVP_AEAD_CTX ctx;
  SivCtxHolder() { EVP_AEAD_CTX_zero(&ctx); }
  ~SivCtxHolder() { EVP_AEAD_CTX_cleanup(&ctx); }
};

// ---- Tests -----------------------------------------------------------------

TEST(Polyval, Rfc8452ExampleAndModel) {
  const Bytes h = hex("25629347589242761d31f826ba4b757b");
  const Bytes x = hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  const Bytes want = hex("f7a3b47b846119fae5b7866cf5e5b77e");
  // Ties the model to the published example first; the later tests take the model's output as the
  // expected value.
  EXPECT_EQ(model_polyval(h, x), want);
  for (const auto &v : cap_variants()) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear, v.add);
    POLYVAL_STATE st;
    CRYPTO_POLYVAL_init(&st, h.data());
    // The two blocks go in separately, so the state must carry the accumulator from one call to
    // the next.
    CRYPTO_POLYVAL_update_blocks(&st, x.data(), 16);
    CRYPTO_POLYVAL_update_blocks(&st, x.data() + 16, 16);
    Bytes out(16);
    CRYPTO_POLYVAL_finish(&st, out.data());
    EXPECT_EQ(out, want);
  }
}

TEST(Polyval, GhashRelationAndKernelsMatchTheModel) {
  std::mt19937 rng(8452);
  // The counts cluster around 8 and its multiples, because the table built below holds eight
  // 16-byte entries. One less and one more leave a remainder beside the full groups.
  for (size_t blocks : {1, 2, 5, 7, 8, 9, 16, 17, 33, 40}) {
    Bytes h(16), data(16 * blocks);
    for (auto &b : h) b = (uint8_t)rng();
    for (auto &b : data) b = (uint8_t)rng();
    if (blocks == 40) {
      // Extreme operands: all ones, the key too.
      h.assign(16, 0xff);
      data.assign(data.size(), 0xff);
    }
    const Bytes want = model_polyval(h, data);
    for (const auto &v : cap_variants()) {
      SCOPED_TRACE(v.name);
      CapScope cap(v.clear, v.add);
      POLYVAL_STATE st;
      CRYPTO_POLYVAL_init(&st, h.data());
      CRYPTO_POLYVAL_update_blocks(&st, data.data(), data.size());
      Bytes out(16);
      CRYPTO_POLYVAL_finish(&st, out.data());
      EXPECT_EQ(out, want) << blocks;
    }
    // Outside the CapScope loop, so the assembly routines are called directly with the processor's
    // own capabilities. Without the check they could execute unsupported instructions.
    if (x86_64_assembly_implementation_FOR_TESTING()) {
      // The alignas applies to the three arrays alike. t1 and t2 start at zero, as the accumulator
      // in the model does, and receive the result.
      alignas(16) uint8_t t1[16] = {}, t2[16] = {}, table[16 * 8];
      // Mind the units: the Horner routine takes a count of blocks, the table routine a length in
      // bytes. The table must be built from the same key before it is used.
      aesgcmsiv_polyval_horner(t1, h.data(), data.data(), blocks);
      aesgcmsiv_htable_init(table, h.data());
      aesgcmsiv_htable_polyval(table, data.data(), data.size(), t2);
      EXPECT_EQ(Bytes(t1, t1 + 16), want) << blocks;
      EXPECT_EQ(Bytes(t2, t2 + 16), want) << blocks;
    }
  }
}

TEST(AesGcmSiv, Rfc8452Vectors) {
  // result is ciphertext followed by the 16-byte tag, so the rows with an empty plaintext contain
  // a tag alone.
  struct Case {
    bool aes256;
    const char *key, *nonce, *ad, *pt, *result;
  } cases[] = {
      {false, "01000000000000000000000000000000", "030000000000000000000000", "", "",
       "dc20e2d83f25705bb49e439eca56de25"},
      {false, "01000000000000000000000000000000", "030000000000000000000000", "",
       "0100000000000000", "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {false, "01000000000000000000000000000000", "030000000000000000000000", "",
       "010000000000000000000000", "7323ea61d05932260047d942a4978db357391a0bc4fdec8b0d106639"},
      {false, "01000000000000000000000000000000", "030000000000000000000000", "01",
       "0200000000000000", "1e6daba35669f4273b0a1a2560969cdf790d99759abd1508"},
      {true, "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {true, "0100000000000000000000000000000000000000000000000000000000000000",
       "030000000000000000000000", "", "0100000000000000",
       "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
  };
  for (const auto &v : kVariants) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear);
    for (const auto &c : cases) {
      const Bytes key = hex(c.key), nonce = hex(c.nonce), ad = hex(c.ad), pt = hex(c.pt);
      // The model has to reproduce the published vectors too, which justifies using it as the
      // reference for the random inputs.
      EXPECT_EQ(model_seal(key, nonce, ad, pt), hex(c.result)) << c.result;
      SivCtxHolder h;
      ASSERT_TRUE(EVP_AEAD_CTX_init(
          &h.ctx, c.aes256 ? EVP_aead_aes_256_gcm_siv() : EVP_aead_aes_128_gcm_siv(), key.data(),
          key.size(), 0, nullptr));
      Bytes out, back;
      ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &out));
      EXPECT_EQ(out, hex(c.result));
      ASSERT_TRUE(open(&h.ctx, nonce, ad, out, &back));
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(AesGcmSiv, BothVariantsMatchTheModelOnRandomInputs) {
  std::mt19937 rng(4040);
  const size_t lens[] = {0, 1, 15, 16, 17, 63, 64, 95, 96, 97, 127, 128, 129, 143, 144, 145, 255,
                         256, 300, 1350};
  for (size_t key_len : {16, 32}) {
    for (size_t len : lens) {
      // The additional data gets a length picked from the same list. The 20 is the number of
      // entries in lens and must follow it: a larger value would read past the array, a smaller
      // one would leave entries unused.
      Bytes key(key_len), nonce(12), pt(len), ad(lens[rng() % 20]);
      for (auto *b : {&key, &nonce, &pt, &ad})
        for (auto &x : *b) x = (uint8_t)rng();
      // Computed once per input and compared with each variant, so the variants are also checked
      // against one another.
      const Bytes want = model_seal(key, nonce, ad, pt);
      for (const auto &v : kVariants) {
        SCOPED_TRACE(v.name);
        CapScope cap(v.clear);
        SivCtxHolder h;
        ASSERT_TRUE(EVP_AEAD_CTX_init(
            &h.ctx, key_len == 32 ? EVP_aead_aes_256_gcm_siv() : EVP_aead_aes_128_gcm_siv(),
            key.data(), key.size(), 0, nullptr));
        Bytes out, back;
        ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &out));
        EXPECT_EQ(out, want) << len << " ad " << ad.size();
        ASSERT_TRUE(open(&h.ctx, nonce, ad, out, &back));
        EXPECT_EQ(back, pt);
        // In place.
        Bytes buf = pt;
        // The buffer grows by 16 bytes to take the tag, with the plaintext left at the front. The
        // tag depends on the plaintext, which therefore has to be hashed before encryption
        // overwrites it.
        buf.resize(pt.size() + 16);
        size_t n = 0;
        ASSERT_TRUE(EVP_AEAD_CTX_seal(&h.ctx, buf.data(), &n, buf.size(), nonce.data(), 12,
                                      buf.data(), pt.size(), ad.data(), ad.size()));
        EXPECT_EQ(buf, want);
        ASSERT_TRUE(EVP_AEAD_CTX_open(&h.ctx, buf.data(), &n, buf.size(), nonce.data(), 12,
                                      buf.data(), buf.size(), ad.data(), ad.size()));
        // The open call is given the full buffer, tag included, but only the first n bytes are
        // plaintext, so the comparison stops there.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + (long)n), pt);
      }
    }
  }
}

TEST(AesGcmSiv, CounterWrapsWithoutCarry) {
  // A received tag of ff ff ff ff ... starts the counter at 0xffffffff; the
  // next block uses counter 0 with bytes 4..15 unchanged. The open operation
  // itself (below the interface, which would clear the output) shows the
  // keystream it used.
  const Bytes key(16, 0), nonce(12, 0), ct(160, 0);
  Bytes tag(16, 0);
  memset(tag.data(), 0xff, 4);
  // Repeats the key derivation of model_seal by hand. The nonce is all zero, so the index is the
  // sole nonzero part of each input block.
  uint8_t derived[16 * 4];
  for (uint32_t i = 0; i < 4; i++) {
    uint8_t in[16] = {};
    memcpy(in, &i, 4);
    const Bytes b = aes_block(key, in);
    memcpy(derived + 16 * i, b.data(), 16);
  }
  // The encryption key is the first 8 bytes of derived blocks 2 and 3, at offsets 32 and 48.
  // Blocks 0 and 1 would give the hash key, which is not needed because the tag is chosen, not
  // computed.
  Bytes enc(derived + 32, derived + 40);
  enc.insert(enc.end(), derived + 48, derived + 56);
  // The ciphertext is all zero, so decrypting it yields the keystream itself.
  const Bytes want = model_ctr(enc, tag, ct);
  for (const auto &v : kVariants) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear);
    SivCtxHolder h;
    ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_gcm_siv(), key.data(), 16, 0, nullptr));
    // 160 bytes are ten blocks, nine of them after the wrap. 100 ends in a partial block, 16 uses
    // just the counter 0xffffffff, and 20 takes 4 bytes from the block after the wrap.
    for (size_t len : {160, 100, 16, 20}) {
      Bytes out(len, 0xee);
      // Returns failure because the chosen tag does not match the hash of the decrypted data. The
      // output is still compared below, which works because this direct call skips the clearing.
      EXPECT_FALSE(h.ctx.aead->open_gather(&h.ctx, out.data(), nonce.data(), 12, ct.data(), len,
                                           tag.data(), 16, nullptr, 0));
      ERR_clear_error();
      EXPECT_EQ(out, Bytes(want.begin(), want.begin() + (long)len)) << len;
    }
  }
}

TEST(AesGcmSiv, HornerAndTablePathsAgree) {
  // 143 bytes stay on Horner's rule, 144 take the key powers.
  const Bytes key(16, 7), nonce(12, 3);
  // Additional data and plaintext cross the threshold independently, so the four combinations
  // include hashing one part with each method within the same message. Both methods must hand over
  // the same accumulator.
  for (size_t ad_len : {143, 144}) {
    for (size_t in_len : {143, 144}) {
      const Bytes ad(ad_len, 0xa5), pt(in_len, 0x5a);
      const Bytes want = model_seal(key, nonce, ad, pt);
      for (const auto &v : kVariants) {
        CapScope cap(v.clear);
        SivCtxHolder h;
        ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_gcm_siv(), key.data(), 16, 0,
                                      nullptr));
        Bytes out;
        ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &out));
        EXPECT_EQ(out, want) << v.name << " " << ad_len << " " << in_len;
      }
    }
  }
}

TEST(AesGcmSiv, NonceMisuseOnlyRevealsEquality) {
  const Bytes key(32, 1), nonce(12, 2);
  SivCtxHolder h;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_siv(), key.data(), 32, 0, nullptr));
  Bytes a, b, c;
  ASSERT_TRUE(seal(&h.ctx, nonce, {}, bytes("same message"), &a));
  ASSERT_TRUE(seal(&h.ctx, nonce, {}, bytes("same message"), &b));
  // Same length, with just the last byte changed. The tag therefore differs, and with it the
  // starting counter and the keystream.
  ASSERT_TRUE(seal(&h.ctx, nonce, {}, bytes("same messagf"), &c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The whole ciphertext differs, not only the last byte: the tag is the IV.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 11), Bytes(c.begin(), c.begin() + 11));
}

TEST(AesGcmSiv, ArgumentRules) {
  for (const auto &v : kVariants) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear);
    const Bytes key(32, 9);
    SivCtxHolder h;
    EXPECT_FALSE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_siv(), key.data(), 24, 0,
                                   nullptr));
    EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_KEY_SIZE);
    // After a refused init the context names no AEAD, and the same h is used for the next attempt.
    EXPECT_EQ(h.ctx.aead, nullptr);
    // A shortened tag of 8 bytes is refused with this reason; the full 16 is accepted below, and
    // other tests obtain it by passing 0.
    EXPECT_FALSE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_siv(), key.data(), 32, 8,
                                   nullptr));
    EXPECT_EQ(last_reason(), CIPHER_R_TAG_TOO_LARGE);
    ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_siv(), key.data(), 32, 16,
                                  nullptr));
    EXPECT_EQ(EVP_AEAD_CTX_get_aead_id(&h.ctx), AEAD_AES_256_GCM_SIV_ID);
    Bytes out;
    EXPECT_FALSE(seal(&h.ctx, Bytes(16, 0), {}, bytes("x"), &out));
    EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    // Extra input is not supported.
    uint8_t ct[1], tag[32], extra[1] = {0};
    // Preset to a nonzero value so that the later check for 0 shows that the failing call reset
    // it.
    size_t tag_len = 9;
    // The temporary Bytes(12) lives until the end of the full expression containing the call, long
    // enough for its data pointer.
    EXPECT_FALSE(EVP_AEAD_CTX_seal_scatter(&h.ctx, ct, tag, &tag_len, sizeof(tag),
                                           Bytes(12).data(), 12, extra, 1, extra, 1, nullptr, 0));
    EXPECT_EQ(last_reason(), CIPHER_R_INVALID_OPERATION);
    EXPECT_EQ(tag_len, 0u);
    // Room for the tag.
    uint8_t small[16];
    size_t n = 0;
    // One byte of plaintext needs 17 bytes of output, and small is exactly one short.
    EXPECT_FALSE(EVP_AEAD_CTX_seal(&h.ctx, small, &n, sizeof(small), Bytes(12).data(), 12,
                                   extra, 1, nullptr, 0));
    EXPECT_EQ(last_reason(), CIPHER_R_BUFFER_TOO_SMALL);
    // A tag that does not verify leaves nothing behind.
    Bytes ct2, back(20, 0xee);
    ASSERT_TRUE(seal(&h.ctx, Bytes(12), {}, Bytes(20, 'p'), &ct2));
    // Changes a ciphertext bit and not the tag. back was filled with 0xee, so finding zeros
    // afterwards proves that it was cleared.
    ct2[3] ^= 1;
    EXPECT_FALSE(EVP_AEAD_CTX_open(&h.ctx, back.data(), &n, back.size(), Bytes(12).data(), 12,
                                   ct2.data(), ct2.size(), nullptr, 0));
    EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
    EXPECT_EQ(back, Bytes(20, 0));
  }
}

TEST(AesGcmSiv, ContextMovedToOtherAlignment) {
  // The alignment rule below concerns the assembly variant, so without it there would be nothing
  // to refuse.
  if (!x86_64_assembly_implementation_FOR_TESTING()) GTEST_SKIP() << "no AES-NI/AVX";
  const Bytes key(16, 4), nonce(12, 5), pt = bytes("moved");
  // The spare 16 bytes leave room for a context placed 8 bytes in. area is 16-byte aligned, so
  // area2 + 8 differs from it modulo 16.
  alignas(16) uint8_t area[sizeof(EVP_AEAD_CTX) + 16];
  auto *a = reinterpret_cast<EVP_AEAD_CTX *>(area);
  EVP_AEAD_CTX_zero(a);
  ASSERT_TRUE(EVP_AEAD_CTX_init(a, EVP_aead_aes_128_gcm_siv(), key.data(), 16, 0, nullptr));
  Bytes want;
  ASSERT_TRUE(seal(a, nonce, {}, pt, &want));
  // A byte-wise move by 8 bytes changes the state's alignment: refused.
  alignas(16) uint8_t area2[sizeof(EVP_AEAD_CTX) + 16];
  auto *moved = reinterpret_cast<EVP_AEAD_CTX *>(area2 + 8);
  memcpy(static_cast<void *>(moved), a, sizeof(EVP_AEAD_CTX));
  Bytes out;
  EXPECT_FALSE(seal(moved, nonce, {}, pt, &out));
  EXPECT_EQ(last_reason(), CIPHER_R_ALIGNMENT_CHANGED);
  // Opening is refused as well, even though want is a valid sealed message for this key and nonce.
  EXPECT_FALSE(open(moved, nonce, {}, want, &out));
  EXPECT_EQ(last_reason(), CIPHER_R_ALIGNMENT_CHANGED);
  // EVP_AEAD_CTX_copy places the state for the destination.
  EVP_AEAD_CTX_zero(moved);
  // moved was zeroed first to discard the bytewise image, giving the copy an empty destination.
  // The copied context must then produce the same bytes as the original at its new alignment.
  ASSERT_TRUE(EVP_AEAD_CTX_copy(moved, a));
  ASSERT_TRUE(seal(moved, nonce, {}, pt, &out));
  EXPECT_EQ(out, want);
  // The contexts live in raw byte arrays without a holder, so both are cleaned up by hand.
  EVP_AEAD_CTX_cleanup(moved);
  EVP_AEAD_CTX_cleanup(a);
}

}  // namespace

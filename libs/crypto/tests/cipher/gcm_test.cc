// GHASH families and the GCM engine: SP 800-38D vectors (all IV and tag
// lengths) on every GHASH row and AES implementation, split calls, counter
// wrap, the fused kernel's thresholds, and the length limits.
#include <random>

#include <quzlc/cipher.h>

#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

// Computes the same GHASH and GCM bytes along several routes and compares them: each GHASH row
// against the portable one, the counter path against the block path, fused kernels against
// separate counter mode and GHASH, and whole messages against NIST records. The parameterised
// tests install a capability vector first, because aes_ctr_set_key picks the implementation and
// fills the GHASH table according to it. A message then runs on one GCM_CTX in a fixed order: key,
// IV, additional data, text, tag. The stack tests at the end derive the keys an AEAD call will
// use, run the call and search the stack it left behind for them.
struct Ghash {
  const char *name;
  bool (*available)();
  void (*init)(u128 *, const uint64_t *);
  gmult_func gmult;
  ghash_func ghash;
};

// Ask available() before calling anything else in a row, since the instructions fault on a
// processor that lacks them. A table is filled by the init of the same row that reads it.
const Ghash kGhash[] = {
    {"nohw", always, gcm_init_nohw, gcm_gmult_nohw, gcm_ghash_nohw},
    {"ssse3", has_ssse3, gcm_init_ssse3, gcm_gmult_ssse3, gcm_ghash_ssse3},
    {"clmul", has_clmul, gcm_init_clmul, gcm_gmult_clmul, gcm_ghash_clmul},
    {"avx", has_avx_gcm, gcm_init_avx, gcm_gmult_avx, gcm_ghash_avx},
    {"avx512", has_avx512_gcm, gcm_init_avx512, gcm_gmult_avx512, gcm_ghash_avx512},
};

// Every family equals the portable definition for 0..17 blocks, and gmult of
// each equals one block of its ghash.
TEST(Ghash, FamiliesAgree) {
  // A fixed seed makes a failure repeat with the same H, data and start value.
  std::mt19937 rng(7);
  for (int hcase = 0; hcase < 4; hcase++) {
    uint8_t h[16];
    for (auto &b : h) b = (uint8_t)rng();
    if (hcase == 1) h[0] |= 0x80;   // top bit of register form set
    if (hcase == 2) h[0] &= 0x7f;
    if (hcase == 3) memset(h, 0, 16);
    // The init functions take H as two 64-bit halves loaded big-endian, first half first, not as
    // the 16 raw bytes.
    const uint64_t H[2] = {quzlc::load_be64(h), quzlc::load_be64(h + 8)};
    uint8_t data[17 * 16];
    for (auto &b : data) b = (uint8_t)rng();
    uint8_t x0[16];
    for (auto &b : x0) b = (uint8_t)rng();
    for (size_t blocks = 1; blocks <= 17; blocks++) {
      alignas(16) u128 t[16];
      gcm_init_nohw(t, H);
      uint8_t ref[16];
      memcpy(ref, x0, 16);
      gcm_ghash_nohw(ref, t, data, 16 * blocks);
      if (hcase == 3) {
        // With H = 0 each product is zero, so the random start value and data must vanish, leaving
        // 16 zero bytes or 32 hex zeros.
        EXPECT_EQ(std::string(32, '0'), to_hex(ref, 16));
      }
      for (const auto &g : kGhash) {
        if (!g.available()) continue;
        alignas(16) u128 tab[16] = {};
        g.init(tab, H);
        uint8_t x[16];
        // ghash updates x in place, so both the ghash and the gmult run must start again from x0.
        memcpy(x, x0, 16);
        g.ghash(x, tab, data, 16 * blocks);
        EXPECT_EQ(to_hex(ref, 16), to_hex(x, 16)) << g.name << " blocks " << blocks << " h " << hcase;
        memcpy(x, x0, 16);
        // One GHASH step is x = (x ^ block) * H. gmult does the multiplication alone, so the block
        // is xored in here first.
        for (size_t b = 0; b < blocks; b++) {
          for (int i = 0; i < 16; i++) x[i] ^= data[16 * b + i];
          g.gmult(x, tab);
        }
        EXPECT_EQ(to_hex(ref, 16), to_hex(x, 16)) << g.name << " gmult blocks " << blocks;
      }
    }
  }
}

TEST(Ghash, Ssse3IgnoresPartialBlockAndClmulGmultReadsAvxTable) {
  if (!has_avx_gcm()) GTEST_SKIP();
  const uint64_t H[2] = {0x66e94bd4ef8a2c3bULL, 0x884cfa59ca342b2eULL};
  alignas(16) u128 t[16] = {}, s[16] = {};
  gcm_init_avx(t, H);
  gcm_init_ssse3(s, H);
  uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3}, data[31] = {9};
  // Both calls read the table built by gcm_init_avx. Equal results from equal inputs show that the
  // clmul gmult can work from that layout.
  gcm_gmult_clmul(a, t);
  gcm_gmult_avx(b, t);
  EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
  uint8_t c[16] = {}, d[16] = {};
  // 31 bytes are one whole block and 15 spare bytes. The spare bytes are zero, but hashing them as
  // a padded block would still multiply by H once more, so c would differ from d.
  gcm_ghash_ssse3(c, s, data, 31);
  gcm_ghash_ssse3(d, s, data, 16);
  EXPECT_EQ(to_hex(c, 16), to_hex(d, 16));
}

// One GCM message with the implementation the capability vector chooses now.
struct Gcm {
  AES_KEY aes;
  GCM_CTX ctx;
  ctr128_f ctr;

  Gcm(const Bytes &key, const Bytes &iv) {
    memset(&ctx, 0, sizeof(ctx));
    // Fills aes and the GHASH key in ctx, so it has to precede setiv, which encrypts the first
    // counter block and hashes any IV that is not 12 bytes long. The capability vector must be in
    // place before this point.
    ctr = aes_ctr_set_key(&aes, &ctx.key, nullptr, key.data(), key.size());
    CRYPTO_gcm128_setiv(&ctx, &aes, iv.data(), iv.size());
  }
  // mode 0: counter function, 1: block function; chunk 0: one call.
  bool crypt(bool enc, const uint8_t *in, uint8_t *out, size_t len, int mode, size_t chunk = 0) {
    size_t off = 0;
    // The second condition lets an empty message make one call with n = 0; the break below then
    // ends the loop, as off would stay 0.
    while (off < len || (len == 0 && off == 0)) {
      // Chunk 0 takes all that is left. With len 7000 and chunk 3072 the calls get 3072, 3072 and
      // 856 bytes.
      const size_t n = chunk == 0 ? len - off : std::min(chunk, len - off);
      int ok;
      if (mode == 0)
        ok = enc ? CRYPTO_gcm128_encrypt_ctr32(&ctx, &aes, in + off, out + off, n, ctr)
                 : CRYPTO_gcm128_decrypt_ctr32(&ctx, &aes, in + off, out + off, n, ctr);
      else
        ok = enc ? CRYPTO_gcm128_encrypt(&ctx, &aes, in + off, out + off, n)
                 : CRYPTO_gcm128_decrypt(&ctx, &aes, in + off, out + off, n);
      // Stops at the first refused call; output of earlier pieces has already been written.
      if (!ok) return false;
      off += n;
      if (len == 0) break;
    }
    return true;
  }
};

class GcmCapTest : public ::testing::TestWithParam<CapVariant> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so scope_ is never needed on a row
    // that is not available.
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not on this processor";
    uint32_t cap[4];
    cap_for(GetParam(), cap);
    // Held by the fixture rather than a local, so the vector stays in force through the test body,
    // where the Gcm objects are built and used.
    scope_ = std::make_unique<CapScope>(cap);
  }
  std::unique_ptr<CapScope> scope_;
};

TEST_P(GcmCapTest, NistVectors) {
  // The rows on the portable AES take every third record (all lengths of IV,
  // data and tag are still present).
  const std::string row = GetParam().name;
  const size_t stride = row == "portable" || row == "ghash_ssse3" ? 3 : 1;
  int checked = 0;
  for (const char *name : {"gcmEncryptExtIV128", "gcmEncryptExtIV192", "gcmEncryptExtIV256",
                           "gcmDecrypt128", "gcmDecrypt192", "gcmDecrypt256"}) {
    const std::string file = std::string("ciphers/AES/GCM/") + name + ".rsp";
    const auto records = quzlc_test::read_vectors(file);
    for (size_t idx = 0; idx < records.size(); idx += stride) {
      const auto &r = records[idx];
      const Bytes key = hex(r.get("Key")), iv = hex(r.get("IV")), pt = hex(r.get("PT")),
                  aad = hex(r.get("AAD")), ct = hex(r.get("CT")), tag = hex(r.get("Tag"));
      const bool fail = r.has("FAIL");
      // The stride has to be odd for this to alternate: stride 3 visits records 0, 3, 6, 9 and
      // gives modes 0, 1, 0, 1, while an even stride would leave mode 1 untested.
      const int mode = (int)(idx % 2);  // both paths over the file
      Gcm g(key, iv);
      ASSERT_EQ(1, CRYPTO_gcm128_aad(&g.ctx, aad.data(), aad.size()));
      // Any record with a plaintext and no FAIL mark is encrypted and compared, whichever file it
      // comes from. The others are decrypted and judged by the tag.
      if (r.has("PT") && !fail) {
        // The extra byte gives data() real storage when the text is empty; it is cut off again
        // before the comparison.
        Bytes out(pt.size() + 1);
        ASSERT_TRUE(g.crypt(true, pt.data(), out.data(), pt.size(), mode));
        out.resize(pt.size());
        EXPECT_EQ(to_hex(ct), to_hex(out)) << file << ":" << r.line;
        uint8_t t[16];
        // Takes as many tag bytes as the record has, so shortened tags are compared at their own
        // length.
        CRYPTO_gcm128_tag(&g.ctx, t, tag.size());
        EXPECT_EQ(to_hex(tag), to_hex(t, tag.size())) << file << ":" << r.line;
      } else {
        Bytes out(ct.size() + 1);
        ASSERT_TRUE(g.crypt(false, ct.data(), out.data(), ct.size(), mode));
        // The text is decrypted before the tag is judged, so out means something only when finish
        // accepts.
        const int ok = CRYPTO_gcm128_finish(&g.ctx, tag.data(), tag.size());
        EXPECT_EQ(fail ? 0 : 1, ok) << file << ":" << r.line;
        if (!fail) {
          out.resize(ct.size());
          EXPECT_EQ(to_hex(pt), to_hex(out)) << file << ":" << r.line;
        }
      }
      checked++;
    }
  }
  // A floor on the count keeps empty vector files from passing unnoticed. With stride 3 it is
  // 40000 / 3 = 13333.
  EXPECT_GT(checked, 40000 / (int)stride);
}

// Any split of a message into calls gives the same ciphertext and tag, in
// both directions and on both paths; in place equals out of place.
TEST_P(GcmCapTest, SplitCallsMatchOneCall) {
  std::mt19937 rng(11);
  // The lengths leave partial blocks on purpose: 37 is two blocks and 5 bytes, 7000 is 437 blocks
  // and 8 bytes.
  Bytes key(32), iv(12), aad(37), msg(7000);
  for (auto *b : {&key, &iv, &aad, &msg})
    for (auto &c : *b) c = (uint8_t)rng();
  for (size_t key_len : {16u, 24u, 32u}) {
    const Bytes k(key.begin(), key.begin() + key_len);
    Gcm whole(k, iv);
    CRYPTO_gcm128_aad(&whole.ctx, aad.data(), aad.size());
    Bytes ref(msg.size());
    // The one-call result on the counter path is the reference for each chunk size and both modes
    // below.
    ASSERT_TRUE(whole.crypt(true, msg.data(), ref.data(), msg.size(), 0));
    uint8_t ref_tag[16];
    CRYPTO_gcm128_tag(&whole.ctx, ref_tag, 16);
    // Sizes sit on and beside boundaries: a block at 16, and 96 and 288, where the AES-NI fused
    // kernel starts to take data when decrypting and encrypting (see ThresholdsAndCounterWrap).
    for (size_t chunk : {1u, 15u, 16u, 17u, 95u, 96u, 287u, 288u, 3071u, 3072u, 3073u}) {
      for (int mode : {0, 1}) {
        if (mode == 1 && chunk < 16) continue;  // the byte path is slow; the counter path covers it
        Gcm g(k, iv);
        // Additional data in two pieces that split a block.
        CRYPTO_gcm128_aad(&g.ctx, aad.data(), 5);
        // 32 bytes remain: 11 complete the open block, 16 form a whole one and 5 are left for
        // padding.
        CRYPTO_gcm128_aad(&g.ctx, aad.data() + 5, aad.size() - 5);
        Bytes buf = msg;
        ASSERT_TRUE(g.crypt(true, buf.data(), buf.data(), buf.size(), mode, chunk));
        EXPECT_EQ(to_hex(ref), to_hex(buf)) << "chunk " << chunk << " mode " << mode;
        uint8_t t[16];
        CRYPTO_gcm128_tag(&g.ctx, t, 16);
        EXPECT_EQ(to_hex(ref_tag, 16), to_hex(t, 16));
        Gcm d(k, iv);
        CRYPTO_gcm128_aad(&d.ctx, aad.data(), aad.size());
        // Decrypting in place overwrites the ciphertext, so each piece must be hashed before its
        // plaintext replaces it; otherwise the finish below would reject the tag.
        ASSERT_TRUE(d.crypt(false, buf.data(), buf.data(), buf.size(), mode, chunk));
        EXPECT_EQ(1, CRYPTO_gcm128_finish(&d.ctx, ref_tag, 16));
        EXPECT_TRUE(buf == msg) << "chunk " << chunk;
      }
    }
  }
}

// A counter near 2^32 wraps in the last four bytes only; the result equals
// the block-function path.
TEST_P(GcmCapTest, CounterWrap) {
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888");
  // 2000 bytes are exactly 125 blocks, the number the final counter checks rely on.
  Bytes msg(2000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)i;
  // These starts leave 16, 6 and 1 blocks before the 32-bit counter returns to 0.
  for (uint32_t start : {0xfffffff0u, 0xfffffffau, 0xffffffffu}) {
    Bytes out[2];
    uint8_t tags[2][16];
    for (int mode : {0, 1}) {
      Gcm g(key, iv);
      // The AVX-512 set-up keeps the counter of the last block used, byte-reversed.
      const bool reversed = crypto_gcm_avx512_enabled() && g.ctx.key.fused_bulk;
      if (reversed) {
        // This form stores the last counter used, so start - 1 makes the first block use start.
        // With the whole block reversed, the counter is a little-endian word at offset 0.
        const uint32_t last = start - 1;
        memcpy(g.ctx.counter_block, &last, 4);
      } else {
        // This form stores the next counter to use, big-endian in the last four bytes. Changing it
        // after setiv leaves the tag mask as it was, so the tags of both modes stay comparable.
        quzlc::store_be32(g.ctx.counter_block + 12, start);
      }
      out[mode].resize(msg.size());
      ASSERT_TRUE(g.crypt(true, msg.data(), out[mode].data(), msg.size(), mode));
      CRYPTO_gcm128_tag(&g.ctx, tags[mode], 16);
      if (reversed) {
        // IV byte i sits at 15 - i in the reversed block; a carry out of the counter would show up
        // here.
        for (int i = 0; i < 12; i++) EXPECT_EQ(iv[i], g.ctx.counter_block[15 - i]);
        uint32_t last;
        memcpy(&last, g.ctx.counter_block, 4);
        // 125 blocks after start - 1, modulo 2^32: from 0xffffffff the last counter used is 123.
        EXPECT_EQ(start + 124 + 0u, last);
      } else {
        EXPECT_EQ(0, memcmp(g.ctx.counter_block, iv.data(), 12));
        // The next unused counter, modulo 2^32: from 0xfffffff0 it is 109.
        EXPECT_EQ(start + 125 + 0u, quzlc::load_be32(g.ctx.counter_block + 12));
      }
    }
    EXPECT_TRUE(out[0] == out[1]) << start;
    EXPECT_EQ(0, memcmp(tags[0], tags[1], 16));
    // Block 0 used counter `start`: check by hand.
    AES_KEY k;
    AES_set_encrypt_key(key.data(), 128, &k);
    uint8_t c[16], ks[16];
    memcpy(c, iv.data(), 12);
    // Bytes 320 to 335 are block 20, and its counter start + 20 lies past the wrap for each start:
    // 0xfffffff0 gives 4, 0xfffffffa gives 14 and 0xffffffff gives 19.
    quzlc::store_be32(c + 12, start + 20);
    AES_encrypt(c, ks, &k);
    for (int i = 0; i < 16; i++) EXPECT_EQ(msg[320 + i] ^ ks[i], out[0][320 + i]);
  }
}

// The row name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, GcmCapTest, ::testing::ValuesIn(cap_variants()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GcmEngine, TagAndLimits) {
  const Bytes key(16, 1), iv(12, 2);
  Gcm g(key, iv);
  uint8_t tag[17] = {};
  // A tag has at most 16 bytes, so a length of 17 is refused, as is a null tag below.
  EXPECT_EQ(0, CRYPTO_gcm128_finish(&g.ctx, tag, 17));
  EXPECT_EQ(0, CRYPTO_gcm128_finish(&g.ctx, nullptr, 16));
  // Length 0 leaves nothing to compare and gives 1; the length the caller passes decides how much
  // of the tag is checked.
  EXPECT_EQ(1, CRYPTO_gcm128_finish(&g.ctx, tag, 0));
  uint8_t b[32] = {};
  ASSERT_EQ(1, CRYPTO_gcm128_aad(&g.ctx, b, 3));
  ASSERT_TRUE(g.crypt(true, b, b, 1, 0));
  // Once text has been hashed, the additional data has been padded to a whole block, so no more
  // can be added.
  EXPECT_EQ(0, CRYPTO_gcm128_aad(&g.ctx, b, 1));  // additional data after data

  // Message limit: 2^36 - 32 bytes accepted, one more refused.
  Gcm m(key, iv);
  // Sets the running length directly instead of processing 64 GiB. It leaves room for exactly 10
  // bytes, after which one more byte must fail on both paths.
  m.ctx.msg_len = (uint64_t(1) << 36) - 32 - 10;
  EXPECT_TRUE(m.crypt(true, b, b, 10, 0));
  EXPECT_FALSE(m.crypt(true, b, b, 1, 0));
  EXPECT_FALSE(m.crypt(true, b, b, 1, 1));

  // Additional-data limit: 2^61 bytes in total.
  Gcm a(key, iv);
  // 2^61 bytes are 2^64 bits, the limit of the 64-bit length field in GHASH. One byte still fits,
  // the next does not.
  a.ctx.aad_len = (uint64_t(1) << 61) - 1;
  EXPECT_EQ(1, CRYPTO_gcm128_aad(&a.ctx, b, 1));
  EXPECT_EQ(0, CRYPTO_gcm128_aad(&a.ctx, b, 1));
  Gcm o(key, iv);
  // 2^64 - 2 plus 5 wraps to 3, which would look like a small total, so the check has to catch the
  // overflow as well as the limit.
  o.ctx.aad_len = ~uint64_t(0) - 1;
  EXPECT_EQ(0, CRYPTO_gcm128_aad(&o.ctx, b, 5));
}

TEST(GcmEngine, EmptyIvGivesZeroY0) {
  GCM_CTX ctx = {};
  AES_KEY aes;
  const uint8_t key[16] = {3};
  aes_ctr_set_key(&aes, &ctx.key, nullptr, key, 16);
  CRYPTO_gcm128_setiv(&ctx, &aes, nullptr, 0);
  // GHASH of the length block 0 is 0, so Y0 = 0 and the counter starts at 1.
  uint8_t expect_mask[16] = {};
  // Encrypts the zero block in place. The tag mask is the encryption of Y0, so this is the
  // expected value when Y0 is zero.
  AES_encrypt(expect_mask, expect_mask, &aes);
  EXPECT_EQ(0, memcmp(ctx.tag_mask, expect_mask, 16));
  // Y0 itself is spent on the tag mask; the context already holds the counter for the first text
  // block.
  EXPECT_EQ(1u, quzlc::load_be32(ctx.counter_block + 12));
}

TEST(GcmFused, ThresholdsAndCounterWrap) {
  if (!has_avx_gcm()) GTEST_SKIP() << "no AVX GCM";
  for (size_t key_len : {16u, 24u, 32u}) {
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i + key_len);
    AES_KEY aes;
    GCM_KEY gk;
    const ctr128_f ctr = aes_ctr_set_key(&aes, &gk, nullptr, key, key_len);
    // The kernels below are handed gk.key_table directly, so the key set-up must have chosen the
    // fused form.
    ASSERT_TRUE(gk.fused_bulk);
    struct {
      bool enc;
      // done is the byte count the kernel takes, in multiples of 96, and the caller must handle
      // the rest. Encryption starts at 288 bytes, decryption at 96: 383 gives 288 when encrypting,
      // 191 gives 96 when decrypting, and 1350 gives 14 * 96 = 1344.
      size_t len, done;
    } cases[] = {{true, 287, 0},   {true, 288, 288}, {true, 383, 288}, {true, 384, 384},
                 {true, 1350, 1344}, {false, 95, 0},  {false, 96, 96},  {false, 191, 96},
                 {false, 1350, 1344}};
    // Six blocks from 250 end at counter 255, while from 251 they carry out of the low byte.
    // 0xfffffffb leaves five blocks before the 32-bit wrap.
    for (uint32_t start : {5u, 250u, 251u, 255u, 0xfffffffbu, 0xffffffffu}) {
      for (const auto &c : cases) {
        uint8_t in[1400], out[1400], ref[1400];
        for (int i = 0; i < 1400; i++) in[i] = (uint8_t)(i * 3);
        uint8_t ivec[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ivec2[16];
        quzlc::store_be32(ivec + 12, start);
        memcpy(ivec2, ivec, 16);
        uint8_t xi[16] = {7}, xi2[16] = {7};
        const size_t done = c.enc ? aesni_gcm_encrypt(in, out, c.len, &aes, ivec, gk.key_table, xi)
                                  : aesni_gcm_decrypt(in, out, c.len, &aes, ivec, gk.key_table, xi);
        EXPECT_EQ(c.done, done) << c.len;
        if (done == 0) {
          // A kernel that takes nothing must leave the counter and hash state alone, because the
          // caller then processes the same bytes another way.
          EXPECT_EQ(0, memcmp(ivec, ivec2, 16));
          EXPECT_EQ(7, xi[0]);
          continue;
        }
        ctr(in, ref, done / 16, &aes, ivec2);
        EXPECT_EQ(0, memcmp(out, ref, done)) << c.len << " start " << start;
        EXPECT_EQ(start + (uint32_t)(done / 16), quzlc::load_be32(ivec + 12));
        EXPECT_EQ(0, memcmp(ivec, ivec2, 12));
        // GHASH runs over the ciphertext, which is the output when encrypting and the input when
        // decrypting.
        gcm_ghash_avx(xi2, gk.key_table, c.enc ? out : in, done);
        EXPECT_EQ(to_hex(xi2, 16), to_hex(xi, 16)) << c.len;
      }
    }
  }
}

}  // namespace

namespace {

TEST(AesChoice, HardwareQueryAndFusedFlag) {
  // Clears carry-less multiplication and leaves the AES flag as it is: without the former,
  // EVP_has_aes_hardware must answer 0 even where AES-NI is present.
  uint32_t cap[4] = {ZIDUVUD_ia32cap_P[0] | (1u << 24), ZIDUVUD_ia32cap_P[1] & ~kPclmul,
                     ZIDUVUD_ia32cap_P[2], ZIDUVUD_ia32cap_P[3]};
  {
    CapScope s(cap);
    EXPECT_EQ(0, EVP_has_aes_hardware());
  }
  const uint8_t key[16] = {1};
  for (const auto &v : cap_variants()) {
    if (!v.available()) continue;
    uint32_t c[4];
    cap_for(v, c);
    // Must be set before aes_ctr_set_key makes its choice; the scope ends with each iteration,
    // before the next row is installed.
    CapScope s(c);
    AES_KEY aes;
    GCM_KEY gk;
    block128_f block = nullptr;
    const ctr128_f ctr = aes_ctr_set_key(&aes, &gk, &block, key, 16);
    EXPECT_NE(nullptr, ctr);
    EXPECT_NE(nullptr, (void *)block);
    const std::string name = v.name;
    EXPECT_EQ(name == "avx512" || name == "vaes_avx2" || name == "aesni_avx", gk.fused_bulk != 0) << v.name;
    // The avx512 row meets the AVX2 condition too, so this query alone does not tell the two
    // kernels apart.
    EXPECT_EQ(name == "avx512" || name == "vaes_avx2", crypto_gcm_vaes_avx2_enabled() != 0) << v.name;
    // Only the test hook's row reports AVX-512: the load-time set-up clears it.
    EXPECT_EQ(name == "avx512", crypto_gcm_avx512_enabled() != 0) << v.name;
  }
}

}  // namespace

#include <quzlc/aead.h>

namespace {

// Arguments of one call, packed behind the single pointer that dead_stack_holds passes on. len is
// the plaintext length in both directions: out needs len + 16 bytes when sealing, and in holds len
// + 16 when opening.
struct AeadStackRun {
  const EVP_AEAD_CTX *ctx;
  bool seal;
  const uint8_t *in;
  uint8_t *out;
  size_t len;
};

void aead_stack_run(void *p) {
  auto *c = static_cast<AeadStackRun *>(p);
  // Must equal the nonce used by both stack tests to derive their needles; with another one they
  // would search for per-message keys that this call never used.
  const uint8_t nonce[12] = {1, 2, 3};
  size_t n = 0;
  if (c->seal)
    EVP_AEAD_CTX_seal(c->ctx, c->out, &n, c->len + 16, nonce, 12, c->in, c->len, nullptr, 0);
  else
    EVP_AEAD_CTX_open(c->ctx, c->out, &n, c->len, nonce, 12, c->in, c->len + 16, nullptr, 0);
}

// The AES-GCM and AES-GCM-SIV kernels this processor runs (fused AES-NI,
// VAES or portable, by its features) leave no copy of a round key in the
// stack they used, sealing or opening, short and long; for GCM-SIV neither
// of the per-nonce keys either.
TEST(GcmStack, RoundKeysLeaveNoCopyOnTheStack) {
  // The needles are built with aes_hw_* calls, which execute AES-NI instructions directly.
  if (!has_aesni()) GTEST_SKIP() << "no AES-NI";
  struct Case {
    const char *name;
    const EVP_AEAD *(*aead)();
    int bits;
  };
  const Case cases[] = {{"gcm", EVP_aead_aes_128_gcm, 128},
                        {"gcm", EVP_aead_aes_256_gcm, 256},
                        {"gcm-siv", EVP_aead_aes_128_gcm_siv, 128},
                        {"gcm-siv", EVP_aead_aes_256_gcm_siv, 256}};
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 29 + 3);
  Bytes pt(4096, 0x5c), ct(4096 + 16), back(4096);
  for (const Case &cs : cases) {
    AES_KEY e;
    aes_hw_set_encrypt_key(key, cs.bits, &e);
    std::vector<Bytes> needles;
    auto add_keys = [&needles](const AES_KEY &k) {
      const uint8_t *rk = reinterpret_cast<const uint8_t *>(k.round_keys);
      // Slot 0 of the schedule, the first 16 key bytes, is left out. For a 256-bit key slot 1 is
      // the second half of the key itself, so that half is searched for.
      for (int i = 1; i <= (int)k.rounds + 1; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
    };
    add_keys(e);
    if (strcmp(cs.name, "gcm-siv") == 0) {
      // The per-nonce keys (RFC 8452): the first eight bytes of AES(LE32(i) || nonce),
      // i = 0, 1 the authentication key, i = 2.. the message-encryption key.
      uint8_t derived[6][16], auth[16], enc_key[32];
      for (int i = 0; i < 6; i++) {
        // A little-endian counter in four bytes, then the 12-byte nonce of aead_stack_run, whose
        // remaining bytes are zero.
        uint8_t block[16] = {(uint8_t)i, 0, 0, 0, 1, 2, 3};
        aes_hw_encrypt(block, derived[i], &e);
      }
      memcpy(auth, derived[0], 8);
      memcpy(auth + 8, derived[1], 8);
      // Each derived block supplies 8 key bytes: a 128-bit key takes blocks 2 and 3, a 256-bit key
      // blocks 2 to 5.
      for (int i = 0; i < cs.bits / 64; i++) memcpy(enc_key + 8 * i, derived[2 + i], 8);
      needles.emplace_back(auth, auth + 16);
      AES_KEY m;
      aes_hw_set_encrypt_key(enc_key, cs.bits, &m);
      add_keys(m);
    }
    EVP_AEAD_CTX ctx;
    ASSERT_EQ(1, EVP_AEAD_CTX_init(&ctx, cs.aead(), key, (size_t)cs.bits / 8, 16, nullptr));
    for (size_t len : {16u, 100u, 288u, 1000u, 4096u}) {
      AeadStackRun s = {&ctx, true, pt.data(), ct.data(), len};
      EXPECT_FALSE(dead_stack_holds(needles, aead_stack_run, &s)) << cs.name << "-" << cs.bits << " seal " << len;
      // Opens what the seal just above wrote to ct, so the two runs must stay in this order and
      // share len.
      AeadStackRun o = {&ctx, false, ct.data(), back.data(), len};
      EXPECT_FALSE(dead_stack_holds(needles, aead_stack_run, &o)) << cs.name << "-" << cs.bits << " open " << len;
    }
    EVP_AEAD_CTX_cleanup(&ctx);
  }
}

}  // namespace

namespace {

// ChaCha20-Poly1305 on the kernel this processor runs (AVX2 or SSE4.1)
// leaves neither half of the key nor the message's Poly1305 key r, s in the
// stack it used, sealing or opening, short and long.
TEST(AeadStack, ChaCha20Poly1305LeavesNoKeyOnTheStack) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 29 + 3);
  const uint8_t nonce[12] = {1, 2, 3};
  uint8_t poly_key[32] = {};
  // The Poly1305 key is the first 32 keystream bytes at counter 0. Xoring the keystream into zeros
  // yields it unchanged, so poly_key must start out zero.
  CRYPTO_chacha_20(poly_key, poly_key, sizeof(poly_key), key, nonce, 0);
  // Split into 16-byte halves so that a copy of only one half is found as well.
  const std::vector<Bytes> needles = {Bytes(key, key + 16), Bytes(key + 16, key + 32),
                                      Bytes(poly_key, poly_key + 16), Bytes(poly_key + 16, poly_key + 32)};
  EVP_AEAD_CTX ctx;
  ASSERT_EQ(1, EVP_AEAD_CTX_init(&ctx, EVP_aead_chacha20_poly1305(), key, 32, 16, nullptr));
  Bytes pt(4096, 0x5c), ct(4096 + 16), back(4096);
  // Length 0 still derives the Poly1305 key and makes a tag, so it is searched too.
  for (size_t len : {0u, 15u, 100u, 129u, 300u, 600u, 4096u}) {
    AeadStackRun s = {&ctx, true, pt.data(), ct.data(), len};
    EXPECT_FALSE(dead_stack_holds(needles, aead_stack_run, &s)) << "seal " << len;
    AeadStackRun o = {&ctx, false, ct.data(), back.data(), len};
    EXPECT_FALSE(dead_stack_holds(needles, aead_stack_run, &o)) << "open " << len;
  }
  EVP_AEAD_CTX_cleanup(&ctx);
}

}  // namespace

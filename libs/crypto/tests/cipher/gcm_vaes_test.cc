// The 256-bit VAES/VPCLMULQDQ AES-GCM kernels called directly: every whole
// block taken, counter wrap inside and between passes, in place, all key
// sizes, against the counter-mode kernel and the AVX GHASH; and whole
// messages in two updates against the six-block AES-NI path. (The NIST files,
// the OpenSSL differential tests and every split point run on this kernel
// through the "vaes_avx2" row of cap_variants().)
#include <random>

#include "cipher_test_util.h"

using namespace cipher_test;

namespace {

Bytes vaes_random_text(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = (uint8_t)rng();
  return b;
}

TEST(GcmVaes, WholeBlocksCounterWrapAndInPlace) {
  if (!has_vaes_gcm()) GTEST_SKIP() << "no VAES/VPCLMULQDQ with AVX2";
  std::mt19937 rng(27);
  const Bytes text = vaes_random_text(rng, 4200);
  // Block counts across the 8-block passes and every tail of 1..7 blocks;
  // each also with 1 and 15 trailing bytes that must be left alone.
  std::vector<size_t> lens;
  for (size_t blocks : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 84u, 256u, 257u})
    for (size_t extra : {0u, 1u, 15u}) lens.push_back(16 * blocks + extra);
  for (size_t key_len : {16u, 24u, 32u}) {
    const Bytes key = vaes_random_text(rng, key_len);
    AES_KEY aes;
    GCM_KEY gk;
    const ctr128_f ctr = aes_ctr_set_key(&aes, &gk, nullptr, key.data(), key_len);
    ASSERT_TRUE(gk.fused_bulk);
    for (uint32_t start : {5u, 250u, 255u, 0xfffffff9u, 0xfffffffbu, 0xffffffffu}) {
      for (size_t len : lens) {
        for (bool enc : {true, false}) {
          for (bool in_place : {false, true}) {
            Bytes in(text.begin(), text.begin() + len), out(len + 16, 0xa5), ref(len + 16, 0);
            uint8_t ivec[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12}, ivec2[16];
            quzlc::store_be32(ivec + 12, start);
            memcpy(ivec2, ivec, 16);
            uint8_t xi[16] = {7, 1}, xi2[16] = {7, 1};
            uint8_t *dst = in_place ? in.data() : out.data();
            const size_t done = enc ? aes_gcm_encrypt_vaes_avx2(in.data(), dst, len, &aes, ivec, gk.key_table, xi)
                                    : aes_gcm_decrypt_vaes_avx2(in.data(), dst, len, &aes, ivec, gk.key_table, xi);
            const std::string where = "key " + std::to_string(key_len) + " start " + std::to_string(start) +
                                      " len " + std::to_string(len) + (enc ? " enc" : " dec") +
                                      (in_place ? " in place" : "");
            ASSERT_EQ(len / 16 * 16, done) << where;
            if (done > 0) ctr(text.data(), ref.data(), done / 16, &aes, ivec2);
            EXPECT_EQ(to_hex(ref.data(), done), to_hex(dst, done)) << where;
            // Nothing past the whole blocks is written.
            if (!in_place) EXPECT_EQ(to_hex(Bytes(16, 0xa5)), to_hex(out.data() + done, 16)) << where;
            else EXPECT_EQ(to_hex(text.data() + done, len - done), to_hex(in.data() + done, len - done)) << where;
            EXPECT_EQ(0, memcmp(ivec, ivec2, 12)) << where;
            EXPECT_EQ(start + (uint32_t)(done / 16), quzlc::load_be32(ivec + 12)) << where;
            if (done > 0) gcm_ghash_avx(xi2, gk.key_table, enc ? ref.data() : text.data(), done);
            EXPECT_EQ(to_hex(xi2, 16), to_hex(xi, 16)) << where;
          }
        }
      }
    }
  }
}

// One message through CRYPTO_gcm128_*_ctr32 in two updates under the given
// capability vector; returns ciphertext (or plaintext) and the tag.
struct VaesMessage {
  Bytes key, iv, aad, text;
  size_t split;
};

void run_vaes_message(const uint32_t cap[4], const VaesMessage &m, bool enc, const Bytes &in, Bytes *out, uint8_t tag[16]) {
  CapScope scope(cap);
  AES_KEY aes;
  GCM_CTX ctx;
  memset(&ctx, 0, sizeof(ctx));
  const ctr128_f ctr = aes_ctr_set_key(&aes, &ctx.key, nullptr, m.key.data(), m.key.size());
  CRYPTO_gcm128_setiv(&ctx, &aes, m.iv.data(), m.iv.size());
  ASSERT_EQ(1, CRYPTO_gcm128_aad(&ctx, m.aad.data(), m.aad.size()));
  out->assign(in.size(), 0);
  auto step = enc ? CRYPTO_gcm128_encrypt_ctr32 : CRYPTO_gcm128_decrypt_ctr32;
  ASSERT_EQ(1, step(&ctx, &aes, in.data(), out->data(), m.split, ctr));
  ASSERT_EQ(1, step(&ctx, &aes, in.data() + m.split, out->data() + m.split, in.size() - m.split, ctr));
  CRYPTO_gcm128_tag(&ctx, tag, 16);
}

TEST(GcmVaes, MatchesAesNiPathOnRandomMessages) {
  if (!has_vaes_gcm()) GTEST_SKIP() << "no VAES/VPCLMULQDQ with AVX2";
  uint32_t vaes[4], aesni[4];
  memcpy(vaes, ZIDUVUD_ia32cap_P, sizeof(vaes));
  memcpy(aesni, ZIDUVUD_ia32cap_P, sizeof(aesni));
  aesni[3] &= ~kVaes;
  std::mt19937 rng(45);
  for (int i = 0; i < 300; i++) {
    VaesMessage m;
    m.key = vaes_random_text(rng, 16 + 8 * (rng() % 3));
    m.iv = vaes_random_text(rng, rng() % 4 == 0 ? 1 + rng() % 40 : 12);
    m.aad = vaes_random_text(rng, rng() % 50);
    m.text = vaes_random_text(rng, i < 64 ? (size_t)i : rng() % 4097);
    m.split = m.text.empty() ? 0 : rng() % (m.text.size() + 1);
    Bytes ct_v, ct_a, pt;
    uint8_t tag_v[16], tag_a[16], tag_d[16];
    run_vaes_message(vaes, m, true, m.text, &ct_v, tag_v);
    run_vaes_message(aesni, m, true, m.text, &ct_a, tag_a);
    ASSERT_EQ(to_hex(ct_a), to_hex(ct_v)) << "len " << m.text.size() << " split " << m.split;
    ASSERT_EQ(to_hex(tag_a, 16), to_hex(tag_v, 16)) << "len " << m.text.size() << " split " << m.split;
    // Each path opens what the other sealed.
    run_vaes_message(vaes, m, false, ct_a, &pt, tag_d);
    ASSERT_TRUE(pt == m.text);
    ASSERT_EQ(to_hex(tag_a, 16), to_hex(tag_d, 16));
    run_vaes_message(aesni, m, false, ct_v, &pt, tag_d);
    ASSERT_TRUE(pt == m.text);
    ASSERT_EQ(to_hex(tag_v, 16), to_hex(tag_d, 16));
  }
}

}  // namespace

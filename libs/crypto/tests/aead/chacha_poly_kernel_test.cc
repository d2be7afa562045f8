// The one-pass ChaCha20-Poly1305 kernels called directly (whatever length the
// AEAD layer would send them), against a model built from the library's
// ChaCha20 and Poly1305 (each checked against OpenSSL elsewhere): lengths
// around every batch and piece boundary, additional data around the block
// size, extra ciphertext, in-place operation, and no byte touched outside
// the buffers.
#include <iostream>
#include <random>

#include "aead/chacha_internal.h"
#include "aead/chacha_poly_internal.h"
#include "aead_test_util.h"
#include "constant_time.h"
#include "core/cpucap.h"

using namespace aead_test;

namespace {

bool fused_kernel_present() { return quzlc::cpu_has_avx2() && quzlc::cpu_has_bmi2(); }

// The one-pass kernels: the AVX2 one, the 128-bit one (SSSE3, SSE4.1) and
// the entries the AEAD calls, which pick one of the two.
struct FusedKernel {
  const char *name;
  bool (*present)();
  void (*seal)(uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t, chacha20_poly1305_seal_params *);
  void (*open)(uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t, chacha20_poly1305_open_params *);
};
bool fused_128_present() { return quzlc::cpu_has_ssse3() && quzlc::cpu_has_sse41(); }
const FusedKernel kFusedKernels[] = {
    {"avx2", fused_kernel_present, chacha20_poly1305_seal_avx2, chacha20_poly1305_open_avx2},
    {"sse41", fused_128_present, chacha20_poly1305_seal_sse41, chacha20_poly1305_open_sse41},
    {"entry", fused_128_present, chacha20_poly1305_seal, chacha20_poly1305_open},
};
const FusedKernel *g_fused = &kFusedKernels[0];

// Runs a check once per kernel the processor has (the others are named).
void fused_each_kernel(void (*check)()) {
  bool any = false;
  for (const FusedKernel &k : kFusedKernels) {
    if (!k.present()) {
      std::cout << "[  SKIPPED ] the " << k.name << " kernel: the processor lacks its features\n";
      continue;
    }
    any = true;
    g_fused = &k;
    SCOPED_TRACE(k.name);
    check();
  }
  g_fused = &kFusedKernels[0];
  if (!any) GTEST_SKIP() << "no one-pass kernel runs here";
}

Bytes fused_random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng();
  return b;
}

void fused_model_pad16(poly1305_state *st, size_t len) {
  static const uint8_t zeros[16] = {};
  if (len % 16 != 0) CRYPTO_poly1305_update(st, zeros, 16 - len % 16);
}

// RFC 8439 section 2.8 with the extra ciphertext authenticated right behind
// the ciphertext: returns ciphertext || tag.
Bytes fused_model_seal(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &pt,
                 const Bytes &extra_ct) {
  Bytes ct(pt.size()), poly_key(32, 0);
  CRYPTO_chacha_20(poly_key.data(), poly_key.data(), 32, key.data(), nonce.data(), 0);
  if (!pt.empty()) CRYPTO_chacha_20(ct.data(), pt.data(), pt.size(), key.data(), nonce.data(), 1);
  alignas(64) poly1305_state st;
  CRYPTO_poly1305_init(&st, poly_key.data());
  CRYPTO_poly1305_update(&st, ad.data(), ad.size());
  fused_model_pad16(&st, ad.size());
  CRYPTO_poly1305_update(&st, ct.data(), ct.size());
  CRYPTO_poly1305_update(&st, extra_ct.data(), extra_ct.size());
  fused_model_pad16(&st, ct.size() + extra_ct.size());
  const uint64_t lens[2] = {ad.size(), ct.size() + extra_ct.size()};
  CRYPTO_poly1305_update(&st, reinterpret_cast<const uint8_t *>(lens), 16);
  uint8_t tag[16];
  CRYPTO_poly1305_finish(&st, tag);
  ct.insert(ct.end(), tag, tag + 16);
  return ct;
}

// A buffer with guard bytes on both sides.
struct FusedGuarded {
  static constexpr size_t kGuard = 64;
  Bytes buf;
  explicit FusedGuarded(size_t n, uint8_t fill = 0x5a) : buf(n + 2 * kGuard, fill) {}
  uint8_t *data() { return buf.data() + kGuard; }
  bool guards_intact(uint8_t fill = 0x5a) const {
    for (size_t i = 0; i < kGuard; i++) {
      if (buf[i] != fill || buf[buf.size() - 1 - i] != fill) return false;
    }
    return true;
  }
};

struct FusedResult {
  Bytes out;
  Bytes tag;
};

FusedResult fused_seal(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &pt,
                      const Bytes &extra_ct, bool in_place) {
  chacha20_poly1305_seal_params p;
  memcpy(p.key, key.data(), 32);
  p.counter = 0;
  memcpy(p.nonce, nonce.data(), 12);
  p.extra_ct = extra_ct.data();
  p.extra_ct_len = extra_ct.size();
  FusedGuarded out(pt.size());
  if (in_place && !pt.empty()) memcpy(out.data(), pt.data(), pt.size());
  g_fused->seal(out.data(), in_place ? out.data() : pt.data(), pt.size(), ad.data(), ad.size(), &p);
  EXPECT_TRUE(out.guards_intact());
  return {Bytes(out.data(), out.data() + pt.size()), Bytes(p.key, p.key + 16)};
}

FusedResult fused_open(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &ct,
                      bool in_place) {
  chacha20_poly1305_open_params p;
  memcpy(p.key, key.data(), 32);
  p.counter = 0;
  memcpy(p.nonce, nonce.data(), 12);
  FusedGuarded out(ct.size());
  if (in_place && !ct.empty()) memcpy(out.data(), ct.data(), ct.size());
  g_fused->open(out.data(), in_place ? out.data() : ct.data(), ct.size(), ad.data(), ad.size(), &p);
  EXPECT_TRUE(out.guards_intact());
  return {Bytes(out.data(), out.data() + ct.size()), Bytes(p.key, p.key + 16)};
}

void fused_LengthsAroundEveryBoundaryMatchTheModel() {
  // The AVX2 kernel's first batch covers 448 bytes, every later one 512;
  // the 128-bit kernel's 192 and 256. The pieces are hashed while the next
  // batch is computed.
  const size_t lens[] = {0,   1,   15,  16,  17,  63,  64,  65,  127, 128,  129,  191,
                         192, 193, 255, 256, 257, 319, 320, 321, 447, 448,  449,  511,
                         512, 513, 703, 704, 705, 959, 960, 961, 1041, 1350, 1471, 1472, 1473, 4103};
  const size_t ad_lens[] = {0, 1, 12, 13, 14, 16, 17};
  std::mt19937 rng(4501);
  for (size_t len : lens) {
    for (size_t ad_len : ad_lens) {
      SCOPED_TRACE(std::to_string(len) + " ad " + std::to_string(ad_len));
      const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
      const Bytes ad = fused_random(rng, ad_len), pt = fused_random(rng, len);
      const Bytes want = fused_model_seal(key, nonce, ad, pt, {});
      const Bytes want_ct(want.begin(), want.end() - 16), want_tag(want.end() - 16, want.end());
      for (bool in_place : {false, true}) {
        const FusedResult s = fused_seal(key, nonce, ad, pt, {}, in_place);
        ASSERT_EQ(s.out, want_ct) << in_place;
        ASSERT_EQ(s.tag, want_tag) << in_place;
        // Opening gives the plaintext and the computed tag; the comparison
        // belongs to the caller, so a wrong received tag changes nothing here.
        const FusedResult o = fused_open(key, nonce, ad, want_ct, in_place);
        ASSERT_EQ(o.out, pt) << in_place;
        ASSERT_EQ(o.tag, want_tag) << in_place;
      }
    }
  }
}

TEST(ChaCha20Poly1305Kernel, LengthsAroundEveryBoundaryMatchTheModel) { fused_each_kernel(fused_LengthsAroundEveryBoundaryMatchTheModel); }

// Every length up to 600 (the 128-bit kernel's batches end at 192, 448 and
// 704 bytes, the AVX2 kernel's at 448) with additional data of 0 to 17
// bytes, in place and not.
void fused_EveryLengthTo600() {
  std::mt19937 rng(4504);
  const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
  const Bytes all_ad = fused_random(rng, 17), all_pt = fused_random(rng, 600);
  for (size_t len = 0; len <= 600; len++) {
    for (size_t ad_len = 0; ad_len <= 17; ad_len++) {
      const Bytes ad(all_ad.begin(), all_ad.begin() + static_cast<long>(ad_len));
      const Bytes pt(all_pt.begin(), all_pt.begin() + static_cast<long>(len));
      const Bytes want = fused_model_seal(key, nonce, ad, pt, {});
      const Bytes want_ct(want.begin(), want.end() - 16), want_tag(want.end() - 16, want.end());
      const bool in_place = (len + ad_len) % 2 == 0;
      const FusedResult s = fused_seal(key, nonce, ad, pt, {}, in_place);
      ASSERT_EQ(s.out, want_ct) << len << " ad " << ad_len;
      ASSERT_EQ(s.tag, want_tag) << len << " ad " << ad_len;
      const FusedResult o = fused_open(key, nonce, ad, want_ct, !in_place);
      ASSERT_EQ(o.out, pt) << len << " ad " << ad_len;
      ASSERT_EQ(o.tag, want_tag) << len << " ad " << ad_len;
    }
  }
}
TEST(ChaCha20Poly1305Kernel, EveryLengthTo600) { fused_each_kernel(fused_EveryLengthTo600); }

// The two kernels give the same bytes for the same input.
TEST(ChaCha20Poly1305Kernel, KernelsAgree) {
  if (!fused_kernel_present() || !fused_128_present()) GTEST_SKIP() << "needs both kernels' features";
  std::mt19937 rng(4505);
  for (size_t len : {0, 13, 192, 193, 448, 704, 1350, 16384}) {
    const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
    const Bytes ad = fused_random(rng, 13), pt = fused_random(rng, len);
    g_fused = &kFusedKernels[0];
    const FusedResult a = fused_seal(key, nonce, ad, pt, {}, false);
    g_fused = &kFusedKernels[1];
    const FusedResult b = fused_seal(key, nonce, ad, pt, {}, true);
    g_fused = &kFusedKernels[0];
    EXPECT_EQ(a.out, b.out) << len;
    EXPECT_EQ(a.tag, b.tag) << len;
  }
}

void fused_ExtraCiphertextIsAuthenticatedBehindTheOutput() {
  std::mt19937 rng(4502);
  // Lengths of 0 and 5 modulo 16, short and past the first batches.
  for (size_t len : {0, 5, 32, 37, 448, 453, 1024, 1029}) {
    for (size_t extra : {0, 1, 11, 12, 27, 32}) {
      SCOPED_TRACE(std::to_string(len) + "+" + std::to_string(extra));
      const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
      const Bytes ad = fused_random(rng, 13), pt = fused_random(rng, len);
      const Bytes extra_ct = fused_random(rng, extra);
      const Bytes want = fused_model_seal(key, nonce, ad, pt, extra_ct);
      const FusedResult s = fused_seal(key, nonce, ad, pt, extra_ct, false);
      EXPECT_EQ(s.out, Bytes(want.begin(), want.end() - 16));
      EXPECT_EQ(s.tag, Bytes(want.end() - 16, want.end()));
    }
  }
}

TEST(ChaCha20Poly1305Kernel, ExtraCiphertextIsAuthenticatedBehindTheOutput) { fused_each_kernel(fused_ExtraCiphertextIsAuthenticatedBehindTheOutput); }

void fused_RandomLengthsMatchThePortableRoute() {
  // The AEAD layer with AVX2 and SSE4.1 removed from the capability vector
  // takes the two-pass portable route; the kernel must agree with it byte
  // for byte.
  const uint32_t no_avx2[4] = {0, 1u << 19, 1u << 5, 0};
  std::mt19937 rng(4503);
  for (int i = 0; i < 60; i++) {
    const size_t len = rng() % 5000, ad_len = rng() % 70;
    SCOPED_TRACE(std::to_string(len) + " ad " + std::to_string(ad_len));
    const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
    const Bytes ad = fused_random(rng, ad_len), pt = fused_random(rng, len);
    Bytes portable;
    {
      CapScope cap(no_avx2);
      EVP_AEAD_CTX ctx;
      EVP_AEAD_CTX_zero(&ctx);
      ASSERT_TRUE(
          EVP_AEAD_CTX_init(&ctx, EVP_aead_chacha20_poly1305(), key.data(), 32, 0, nullptr));
      ASSERT_TRUE(seal(&ctx, nonce, ad, pt, &portable));
      EVP_AEAD_CTX_cleanup(&ctx);
    }
    const FusedResult s = fused_seal(key, nonce, ad, pt, {}, i % 2 == 1);
    Bytes joined = s.out;
    joined.insert(joined.end(), s.tag.begin(), s.tag.end());
    ASSERT_EQ(joined, portable);
    const FusedResult o =
        fused_open(key, nonce, ad, Bytes(portable.begin(), portable.end() - 16), i % 2 == 0);
    ASSERT_EQ(o.out, pt);
    ASSERT_EQ(o.tag, s.tag);
  }
}

TEST(ChaCha20Poly1305Kernel, RandomLengthsMatchThePortableRoute) { fused_each_kernel(fused_RandomLengthsMatchThePortableRoute); }

// The entries go on in the 128-bit body where AVX2 or BMI2 is missing, and
// seal and open as the model does either way.
TEST(ChaCha20Poly1305Kernel, EntriesTakeTheBodyTheProcessorAllows) {
  if (!fused_128_present()) GTEST_SKIP() << "needs SSSE3 and SSE4.1";
  const uint32_t no_avx2[4] = {0, 0, 1u << 5, 0}, no_bmi2[4] = {0, 0, 1u << 8, 0}, none[4] = {};
  std::mt19937 rng(4511);
  g_fused = &kFusedKernels[2];
  for (const uint32_t *clear : {none, no_avx2, no_bmi2}) {
    CapScope cap(clear);
    for (size_t len : {0, 1, 64, 129, 511, 4097}) {
      SCOPED_TRACE(std::to_string(len) + " word 2 cleared " + std::to_string(clear[2]));
      const Bytes key = fused_random(rng, 32), nonce = fused_random(rng, 12);
      const Bytes ad = fused_random(rng, 9), pt = fused_random(rng, len), extra = fused_random(rng, 7);
      const Bytes want = fused_model_seal(key, nonce, ad, pt, extra);
      const FusedResult s = fused_seal(key, nonce, ad, pt, extra, len % 2 == 1);
      EXPECT_EQ(s.out, Bytes(want.begin(), want.end() - 16));
      EXPECT_EQ(s.tag, Bytes(want.end() - 16, want.end()));
      const FusedResult o = fused_open(key, nonce, ad, s.out, false);
      EXPECT_EQ(o.out, pt);
    }
  }
  g_fused = &kFusedKernels[0];
}

// Run under valgrind (quzlc_aead_constant_time): several batches, so that
// the woven Poly1305 steps, the key block and the scalar tail all see secret
// key and data.
void fused_OnePassKernels() {
  uint8_t key[32], msg[1100], out[1100], ad[13] = {4};
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + 1);
  for (size_t i = 0; i < sizeof(msg); i++) msg[i] = (uint8_t)(i * 3);
  const uint8_t extra[7] = {1, 2, 3, 4, 5, 6, 7};
  chacha20_poly1305_seal_params sp = {};
  memcpy(sp.key, key, 32);
  sp.extra_ct = extra;
  sp.extra_ct_len = sizeof(extra);
  CONSTTIME_SECRET(sp.key, 32);
  CONSTTIME_SECRET(msg, sizeof(msg));
  g_fused->seal(out, msg, sizeof(msg), ad, sizeof(ad), &sp);
  CONSTTIME_DECLASSIFY(out, sizeof(out));
  CONSTTIME_DECLASSIFY(sp.key, 16);
  chacha20_poly1305_open_params op = {};
  memcpy(op.key, key, 32);
  CONSTTIME_SECRET(op.key, 32);
  CONSTTIME_SECRET(out, sizeof(out));
  g_fused->open(out, out, sizeof(out), ad, sizeof(ad), &op);
  CONSTTIME_DECLASSIFY(out, sizeof(out));
  CONSTTIME_DECLASSIFY(op.key, 16);
  CONSTTIME_DECLASSIFY(msg, sizeof(msg));
  EXPECT_EQ(memcmp(out, msg, sizeof(msg)), 0);
}

TEST(AeadConstantTime, OnePassKernels) { fused_each_kernel(fused_OnePassKernels); }

}  // namespace

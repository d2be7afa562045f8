// GHASH with the carry-less multiply: the PCLMULQDQ family (four blocks per
// reduction) and the AVX family (eight blocks per reduction, and the table the
// fused AES-GCM kernel reads).
#include "cipher/kernels/ghash_inl.h"

using namespace quzlc::ghash;

#define CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define AVX_TARGET __attribute__((target("pclmul,avx")))

extern "C" {

// ---- PCLMULQDQ ------------------------------------------------------------------
// Table: 0 H, 1 H^2, 2 fold(H) | fold(H^2), 3 H^3, 4 H^4, 5 fold(H^3) | fold(H^4).

CLMUL_TARGET void gcm_init_clmul(u128 Htable[16], const uint64_t H[2]) {
  const __m128i h1 = shifted_h(H);
  const __m128i h2 = mul(h1, h1);
  const __m128i h3 = mul(h2, h1);
  const __m128i h4 = mul(h3, h1);
  store(&Htable[0], h1);
  store(&Htable[1], h2);
  store(&Htable[2], folds(h1, h2));
  store(&Htable[3], h3);
  store(&Htable[4], h4);
  store(&Htable[5], folds(h3, h4));
}

CLMUL_TARGET void gcm_gmult_clmul(uint8_t Xi[16], const u128 Htable[16]) {
  const __m128i x = bswap(load(Xi));
  Acc a;
  karatsuba<0x00>(a, x, load(&Htable[0]), load(&Htable[2]), true);
  finish(a);
  store(Xi, bswap(reduce_shift(a.hi, a.lo)));
}

CLMUL_TARGET void gcm_ghash_clmul(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                                  size_t len) {
  __m128i x = bswap(load(Xi));
  const __m128i h1 = load(&Htable[0]), h2 = load(&Htable[1]), f12 = load(&Htable[2]);
  const __m128i h3 = load(&Htable[3]), h4 = load(&Htable[4]), f34 = load(&Htable[5]);
  Acc a;
  while (len >= 64) {
    karatsuba<0x10>(a, _mm_xor_si128(x, bswap(load(inp))), h4, f34, true);
    karatsuba<0x00>(a, bswap(load(inp + 16)), h3, f34, false);
    karatsuba<0x10>(a, bswap(load(inp + 32)), h2, f12, false);
    karatsuba<0x00>(a, bswap(load(inp + 48)), h1, f12, false);
    finish(a);
    x = reduce_shift(a.hi, a.lo);
    inp += 64;
    len -= 64;
  }
  while (len >= 32) {
    karatsuba<0x10>(a, _mm_xor_si128(x, bswap(load(inp))), h2, f12, true);
    karatsuba<0x00>(a, bswap(load(inp + 16)), h1, f12, false);
    finish(a);
    x = reduce_shift(a.hi, a.lo);
    inp += 32;
    len -= 32;
  }
  if (len >= 16) {
    karatsuba<0x00>(a, _mm_xor_si128(x, bswap(load(inp))), h1, f12, true);
    finish(a);
    x = reduce_shift(a.hi, a.lo);
  }
  store(Xi, bswap(x));
}

// ---- AVX --------------------------------------------------------------------------
// Table: for i = 0..3, entry 3i = H^(2i+1), 3i+1 = H^(2i+2), 3i+2 = their
// folds (odd power low); entry 11 has its halves swapped: fold(H^8) low,
// fold(H^7) high.

AVX_TARGET void gcm_init_avx(u128 Htable[16], const uint64_t H[2]) {
  __m128i p[9];
  p[1] = shifted_h(H);
  for (int i = 2; i <= 8; i++) p[i] = mul(p[i - 1], p[1]);
  #pragma GCC unroll 16
  for (int i = 0; i < 4; i++) {
    store(&Htable[3 * i], p[2 * i + 1]);
    store(&Htable[3 * i + 1], p[2 * i + 2]);
    store(&Htable[3 * i + 2], i == 3 ? folds(p[8], p[7]) : folds(p[2 * i + 1], p[2 * i + 2]));
  }
  for (auto &v : p) v = _mm_setzero_si128();
}

AVX_TARGET void gcm_gmult_avx(uint8_t Xi[16], const u128 Htable[16]) {
  const __m128i x = bswap(load(Xi));
  Acc a;
  karatsuba<0x00>(a, x, load(&Htable[0]), load(&Htable[2]), true);
  finish(a);
  store(Xi, bswap(reduce_shift(a.hi, a.lo)));
}

}  // extern "C"

namespace {

// Power k (1..8) of the AVX table and its fold selector.
struct AvxPowers {
  __m128i h[9], f[4];
  __attribute__((always_inline, target("pclmul,avx"))) explicit AvxPowers(const u128 *t) {
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
      h[2 * i + 1] = load(&t[3 * i]);
      h[2 * i + 2] = load(&t[3 * i + 1]);
      f[i] = load(&t[3 * i + 2]);
    }
  }
};

// x * H^k added into the sum; k is a compile-time power.
template <int K>
GHASH_FN_TARGET("pclmul,avx") void add_power(Acc &a, __m128i x, const AvxPowers &p, bool first) {
  const int pair = (K - 1) / 2;
  // Odd powers have their fold low, even powers high, except the swapped
  // last entry (H^7 high, H^8 low).
  constexpr int sel = K == 7 ? 0x10 : K == 8 ? 0x00 : (K % 2 == 1 ? 0x00 : 0x10);
  karatsuba<sel>(a, x, p.h[K], p.f[pair], first);
}

}  // namespace

extern "C" {

AVX_TARGET void gcm_ghash_avx(uint8_t Xi[16], const u128 Htable[16], const uint8_t *inp,
                              size_t len) {
  __m128i x = bswap(load(Xi));
  const AvxPowers p(Htable);
  Acc a;
  while (len >= 128) {
    add_power<8>(a, _mm_xor_si128(x, bswap(load(inp))), p, true);
    add_power<7>(a, bswap(load(inp + 16)), p, false);
    add_power<6>(a, bswap(load(inp + 32)), p, false);
    add_power<5>(a, bswap(load(inp + 48)), p, false);
    add_power<4>(a, bswap(load(inp + 64)), p, false);
    add_power<3>(a, bswap(load(inp + 80)), p, false);
    add_power<2>(a, bswap(load(inp + 96)), p, false);
    add_power<1>(a, bswap(load(inp + 112)), p, false);
    finish(a);
    x = reduce_cp(a.hi, a.lo);
    inp += 128;
    len -= 128;
  }
  const size_t k = len / 16;
  if (k == 0) {
    store(Xi, bswap(x));
    return;
  }
  // 1..7 blocks: the first is multiplied by H^k, the last by H.
  const __m128i first = _mm_xor_si128(x, bswap(load(inp)));
  switch (k) {
    case 7: add_power<7>(a, first, p, true); break;
    case 6: add_power<6>(a, first, p, true); break;
    case 5: add_power<5>(a, first, p, true); break;
    case 4: add_power<4>(a, first, p, true); break;
    case 3: add_power<3>(a, first, p, true); break;
    case 2: add_power<2>(a, first, p, true); break;
    default: add_power<1>(a, first, p, true); break;
  }
  for (size_t i = 1; i < k; i++) {
    const __m128i b = bswap(load(inp + 16 * i));
    switch (k - i) {
      case 6: add_power<6>(a, b, p, false); break;
      case 5: add_power<5>(a, b, p, false); break;
      case 4: add_power<4>(a, b, p, false); break;
      case 3: add_power<3>(a, b, p, false); break;
      case 2: add_power<2>(a, b, p, false); break;
      default: add_power<1>(a, b, p, false); break;
    }
  }
  finish(a);
  store(Xi, bswap(reduce_cp(a.hi, a.lo)));
}

}  // extern "C"

// The 256-bit column: AVX2 kernels for the block-aligned bulk, the portable
// kernels for the right-hand strip and an odd last row.
#include "common.hpp"

#include <immintrin.h>

#define PXQ_AVX2 __attribute__((target("avx2")))

namespace zul_color_primitives::avx2 {

namespace {

using detail::Yuv;

struct Mask32 {
  alignas(32) int8_t b[32];
};

PXQ_AVX2 inline __m256i load_mask(const Mask32& m) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m.b));
}

PXQ_AVX2 inline __m256i loadu(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
PXQ_AVX2 inline __m128i loadu128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
PXQ_AVX2 inline void storeu(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Eight packed pixels in one register: 4-byte pixels with one 32-byte load;
// 3-byte pixels as bytes 0..15 (low half) and 8..23 (high half), so that
// nothing past the group's 24 bytes is read. Pixel i, byte j then sits at
// lane position group_pos(i, j) of half i / 4.
template <int D>
PXQ_AVX2 inline __m256i load_group8(const uint8_t* p) {
  if constexpr (D == 4) {
    return loadu(p);
  } else {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu128(p)), loadu128(p + 8), 1);
  }
}

constexpr int group_pos(int depth, int i, int j) {
  // Position inside the 128-bit half that holds pixel i.
  if (depth == 4) return 4 * (i % 4) + j;
  return i < 4 ? 3 * i + j : 3 * i + j - 8;
}

// Per pixel lane: (first, -, second, -).
constexpr Mask32 pair_mask(int depth, int first, int second) {
  Mask32 m{};
  for (int i = 0; i < 8; ++i) {
    m.b[4 * i + 0] = static_cast<int8_t>(group_pos(depth, i, first));
    m.b[4 * i + 1] = -128;
    m.b[4 * i + 2] = static_cast<int8_t>(group_pos(depth, i, second));
    m.b[4 * i + 3] = -128;
  }
  return m;
}

// Per half: the 12 bytes of its four pixels, each pixel's bytes in the order
// (b0, b1, b2), packed into positions 0..11; positions 12..15 cleared.
constexpr Mask32 pack3_mask(int depth, int b0, int b1, int b2) {
  Mask32 m{};
  for (int i = 0; i < 8; ++i) {
    const int base = (i / 4) * 16 + 3 * (i % 4);
    m.b[base + 0] = static_cast<int8_t>(group_pos(depth, i, b0));
    m.b[base + 1] = static_cast<int8_t>(group_pos(depth, i, b1));
    m.b[base + 2] = static_cast<int8_t>(group_pos(depth, i, b2));
  }
  for (int h = 0; h < 2; ++h)
    for (int j = 12; j < 16; ++j) m.b[16 * h + j] = -128;
  return m;
}

// Per pixel lane: bytes (b0, b1, b2, cleared).
constexpr Mask32 spread_mask(int depth, int b0, int b1, int b2) {
  Mask32 m{};
  for (int i = 0; i < 8; ++i) {
    m.b[4 * i + 0] = static_cast<int8_t>(group_pos(depth, i, b0));
    m.b[4 * i + 1] = static_cast<int8_t>(group_pos(depth, i, b1));
    m.b[4 * i + 2] = static_cast<int8_t>(group_pos(depth, i, b2));
    m.b[4 * i + 3] = -128;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Writing 3-byte pixels. The input registers hold 12 bytes at the bottom of
// each half (dwords 0-2 and 4-6): four pixels per half, eight per register.

PXQ_AVX2 inline __m256i idx(int a, int b, int c, int d, int e, int f, int g, int h) {
  return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
}

// One register of eight pixels: 24 bytes.
PXQ_AVX2 inline void store24(uint8_t* out, __m256i p) {
  const __m256i packed = _mm256_permutevar8x32_epi32(p, idx(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
}

// Two registers of eight pixels: 48 bytes as two overlapping 32-byte stores
// (bytes 0-31 and 16-47, equal where they overlap).
PXQ_AVX2 inline void store48(uint8_t* out, __m256i p, __m256i q) {
  const __m256i v0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(p, idx(0, 1, 2, 4, 5, 6, 6, 6)),
                                        _mm256_permutevar8x32_epi32(q, idx(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0);
  const __m256i v1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(p, idx(5, 6, 0, 0, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(q, idx(0, 0, 0, 1, 2, 4, 5, 6)), 0xFC);
  storeu(out, v0);
  storeu(out + 16, v1);
}

// Four registers of eight pixels: 96 bytes as three 32-byte stores.
PXQ_AVX2 inline void store96(uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i v0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, idx(0, 1, 2, 4, 5, 6, 0, 0)),
                                        _mm256_permutevar8x32_epi32(b, idx(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0);
  const __m256i v1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(b, idx(2, 4, 5, 6, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(c, idx(0, 0, 0, 0, 0, 1, 2, 4)), 0xF0);
  const __m256i v2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, idx(5, 6, 0, 0, 0, 0, 0, 0)),
                                        _mm256_permutevar8x32_epi32(d, idx(0, 0, 0, 1, 2, 4, 5, 6)), 0xFC);
  storeu(out, v0);
  storeu(out + 32, v1);
  storeu(out + 64, v2);
}

// ---------------------------------------------------------------------------
// RGB to YUV.

// Each pixel's R, G and B go into two pairs of 16-bit lanes per dword for
// multiply-adds with pairs of coefficients: P holds B and R (ARGB: R and B),
// Q holds G twice. 4-byte pixels get P with one AND (BGRA) or one shift
// (ARGB) and Q with one byte shuffle, so only one of the two splits needs
// the shuffle unit; 3-byte pixels shuffle for both. The green luma
// coefficient, too large for a signed 16-bit lane, is shared between Q's
// two lanes.
//
// The chroma coefficients of each colour space add up to zero (grey has no
// chroma), so ur * R + ug * G + ub * B = ur * (R - G) + ub * (B - G): chroma
// takes one multiply-add of the differences P - Q, and the 2x2 sums are
// taken of those differences (|sum| <= 1020) instead of P and Q apart.
template <int C>
constexpr bool kChromaSumsToZero = kRgbToYuv[C].ur + kRgbToYuv[C].ug + kRgbToYuv[C].ub == 0 &&
                                   kRgbToYuv[C].vr + kRgbToYuv[C].vg + kRgbToYuv[C].vb == 0;

struct PairCoefficients {
  int32_t y_p, y_q, u_d, v_d;
};

template <int S, int C>
constexpr PairCoefficients pair_coefficients() {
  static_assert(kChromaSumsToZero<C>, "chroma from differences needs coefficients that add up to zero");
  constexpr RgbToYuvConstants k = kRgbToYuv[C];
  constexpr int32_t yq = pair16(k.yg / 2, k.yg - k.yg / 2);
  if constexpr (S == 0) {
    return {pair16(k.yr, k.yb), yq, pair16(k.ur, k.ub), pair16(k.vr, k.vb)};
  } else {
    return {pair16(k.yb, k.yr), yq, pair16(k.ub, k.ur), pair16(k.vb, k.vr)};
  }
}

template <int S, int D, int C>
struct RgbConsts {
  __m256i p_mask, q_mask, y_p, y_q, y_off, u_d, v_d, c1, uv_d, c4;
  PXQ_AVX2 RgbConsts() {
    constexpr RgbLayout l = kRgbLayouts[S];
    if constexpr (D == 3) {
      static constexpr Mask32 br = pair_mask(D, l.b, l.r);
      p_mask = load_mask(br);
    } else {
      static_assert(S == 0 || S == 1, "4-byte layouts: ARGB or BGRA");
      p_mask = _mm256_set1_epi32(0x00FF00FF);  // BGRA's B and R; ARGB shifts instead
    }
    static constexpr Mask32 gg = pair_mask(D, l.g, l.g);
    q_mask = load_mask(gg);
    constexpr PairCoefficients p = pair_coefficients<S, C>();
    y_p = _mm256_set1_epi32(p.y_p);
    y_q = _mm256_set1_epi32(p.y_q);
    y_off = _mm256_set1_epi32(kRgbToYuv[C].yo);
    u_d = _mm256_set1_epi32(p.u_d);
    v_d = _mm256_set1_epi32(p.v_d);
    c1 = _mm256_set1_epi32(kChromaOffset1);
    uv_d = _mm256_setr_epi32(p.u_d, p.v_d, p.u_d, p.v_d, p.u_d, p.v_d, p.u_d, p.v_d);
    c4 = _mm256_set1_epi32(kChromaOffset4);
  }
};

// The P and Q lanes of one group of eight pixels.
template <int S, int D, int C>
PXQ_AVX2 inline void split8(const RgbConsts<S, D, C>& k, __m256i px, __m256i* p, __m256i* q) {
  if constexpr (D == 3) {
    *p = _mm256_shuffle_epi8(px, k.p_mask);
  } else if constexpr (S == 1) {
    *p = _mm256_and_si256(px, k.p_mask);
  } else {
    *p = _mm256_srli_epi16(px, 8);
  }
  *q = _mm256_shuffle_epi8(px, k.q_mask);
}

template <int S, int D, int C>
PXQ_AVX2 inline __m256i luma8(const RgbConsts<S, D, C>& k, __m256i p, __m256i q) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(p, k.y_p), _mm256_madd_epi16(q, k.y_q)), k.y_off);
  return _mm256_srai_epi32(sum, 16);
}

// Luma, U and V (each 8 dwords, pixels 0-7) of one group.
template <int S, int D, int C>
PXQ_AVX2 inline void yuv8(const RgbConsts<S, D, C>& k, __m256i px, __m256i* y, __m256i* u, __m256i* v) {
  __m256i p, q;
  split8(k, px, &p, &q);
  *y = luma8(k, p, q);
  const __m256i d = _mm256_sub_epi16(p, q);
  *u = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(d, k.u_d), k.c1), 16);
  *v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(d, k.v_d), k.c1), 16);
}

// 8 pixels per group; two groups per step where the width allows.
template <int S, int D, int C>
PXQ_AVX2 void rgb_to_yuv_avx2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                              const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const __m256i order = idx(0, 4, 1, 5, 2, 6, 3, 7);
  const size_t pairs = width / 16;
  const bool tail = (width & 8) != 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* py = dst[0] + y * dst_strides[0];
    uint8_t* pu = dst[1] + y * dst_strides[1];
    uint8_t* pv = dst[2] + y * dst_strides[2];
    for (size_t g = 0; g < pairs; ++g) {
      const size_t x = 16 * g;
      __m256i y0, u0, v0, y1, u1, v1;
      yuv8(k, load_group8<D>(s + D * x), &y0, &u0, &v0);
      yuv8(k, load_group8<D>(s + D * (x + 8)), &y1, &u1, &v1);
      // Per half: Y of both groups, then U of both; after the permutation
      // Y 0-15 in the low half and U 0-15 in the high half.
      const __m256i yu =
          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(y0, y1), _mm256_packs_epi32(u0, u1)), order);
      const __m256i vp = _mm256_packs_epi32(v0, v1);
      const __m256i vv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(vp, vp), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(py + x), _mm256_castsi256_si128(yu));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pu + x), _mm256_extracti128_si256(yu, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pv + x), _mm256_castsi256_si128(vv));
    }
    if (tail) {
      const size_t x = 16 * pairs;
      __m256i yv, uv, vv;
      yuv8(k, load_group8<D>(s + D * x), &yv, &uv, &vv);
      // Per half: Y0-3 U0-3 V0-3 V0-3; then Y0-7, U0-7, V0-7.
      const __m256i bytes = _mm256_permutevar8x32_epi32(
          _mm256_packus_epi16(_mm256_packs_epi32(yv, uv), _mm256_packs_epi32(vv, vv)), order);
      const __m128i lo = _mm256_castsi256_si128(bytes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(py + x), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x), _mm_unpackhi_epi64(lo, lo));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pv + x), _mm256_extracti128_si256(bytes, 1));
    }
  }
}

// Luma of both rows and the chroma of the four 2x2 blocks of one group of
// 8 columns. Chroma lanes: U0 V0 U1 V1 | U2 V2 U3 V3.
template <int S, int D, int C>
PXQ_AVX2 inline void block8(const RgbConsts<S, D, C>& k, __m256i a, __m256i b, __m256i* ya, __m256i* yb,
                            __m256i* c) {
  __m256i pa, qa, pb, qb;
  split8(k, a, &pa, &qa);
  split8(k, b, &pb, &qb);
  *ya = luma8(k, pa, qa);
  *yb = luma8(k, pb, qb);
  __m256i d = _mm256_sub_epi16(_mm256_add_epi16(pa, pb), _mm256_add_epi16(qa, qb));
  d = _mm256_add_epi16(d, _mm256_shuffle_epi32(d, 0xB1));
  *c = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(d, k.uv_d), k.c4), 18);
}

// Luma before its offset, in units of half an output step: the weighted sum
// shifted right by 15 (the sum is never negative). An average with the
// luma offset in the same units then rounds exactly as adding the offset
// and shifting by 16 does: (w + 2 * off + 1) >> 1.
template <int S, int D, int C>
PXQ_AVX2 inline __m256i half_luma8(const RgbConsts<S, D, C>& k, __m256i p, __m256i q) {
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(p, k.y_p), _mm256_madd_epi16(q, k.y_q)), 15);
}

template <int C>
constexpr int16_t kHalfLumaOffset = [] {
  constexpr int32_t yo = kRgbToYuv[C].yo;
  static_assert(yo % 65536 == 32768, "the luma offset is whole steps plus one half");
  return static_cast<int16_t>(2 * (yo / 65536));
}();

// Even plus odd dwords of two registers, per half: (a0 + a1, a2 + a3,
// b0 + b1, b2 + b3).
PXQ_AVX2 inline __m256i pair_sums(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi16(even, odd);
}

// Half-step luma (see half_luma8) of both rows of 16 columns (groups 0 and 1) and U and V of their
// eight 2x2 blocks, each block once: lanes hold blocks 0 1 4 5 | 2 3 6 7.
template <int S, int D, int C>
PXQ_AVX2 inline void block16(const RgbConsts<S, D, C>& k, const uint8_t* s0, const uint8_t* s1, __m256i* ya0,
                             __m256i* ya1, __m256i* yb0, __m256i* yb1, __m256i* u, __m256i* v) {
  __m256i pa0, qa0, pa1, qa1, pb0, qb0, pb1, qb1;
  split8(k, load_group8<D>(s0), &pa0, &qa0);
  split8(k, load_group8<D>(s0 + 8 * D), &pa1, &qa1);
  split8(k, load_group8<D>(s1), &pb0, &qb0);
  split8(k, load_group8<D>(s1 + 8 * D), &pb1, &qb1);
  *ya0 = half_luma8(k, pa0, qa0);
  *ya1 = half_luma8(k, pa1, qa1);
  *yb0 = half_luma8(k, pb0, qb0);
  *yb1 = half_luma8(k, pb1, qb1);
  const __m256i d0 = _mm256_sub_epi16(_mm256_add_epi16(pa0, pb0), _mm256_add_epi16(qa0, qb0));
  const __m256i d1 = _mm256_sub_epi16(_mm256_add_epi16(pa1, pb1), _mm256_add_epi16(qa1, qb1));
  const __m256i d = pair_sums(d0, d1);
  *u = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(d, k.u_d), k.c4), 18);
  *v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(d, k.v_d), k.c4), 18);
}

// Two rows per step: 32 columns (16 chroma samples) where the width allows,
// then 16 columns (8 chroma samples), then one group of 8.
template <int S, int D, int C, bool NV>
PXQ_AVX2 void rgb_to_subsampled_yuv_avx2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                                         const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const __m256i order = idx(0, 4, 1, 5, 2, 6, 3, 7);
  // Chroma bytes 8-11 of each half: U V U V -> U U V V (I420, single group).
  const __m256i planar = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4,
                                          5, 6, 7, 8, 10, 9, 11, 12, 13, 14, 15);
  // Chroma bytes 0-7 of each half: U V U V U V U V -> U U U U V V V V.
  const __m256i planar16 = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, -128, -128, -128, -128, -128, -128, -128, -128,
                                            0, 2, 4, 6, 1, 3, 5, 7, -128, -128, -128, -128, -128, -128, -128, -128);
  const size_t pairs = width / 16;
  const size_t quads = width / 32;
  const __m256i half_off = _mm256_set1_epi16(kHalfLumaOffset<C>);
  const bool tail = (width & 8) != 0;
  for (size_t j = 0; j < height / 2; ++j) {
    const uint8_t* s0 = src + 2 * j * src_stride;
    const uint8_t* s1 = s0 + src_stride;
    // The same columns of the next row pair, fetched while this pair is
    // converted: on frames larger than the cache, the hardware prefetchers
    // alone do not keep up with two source rows read side by side. Each
    // step touches bytes 0 and 64 of its 96 or 128 source bytes per row, so
    // every cache line of a row is fetched and no address leaves the row;
    // the last pair touches its own rows.
    const uint8_t* n0 = j + 1 < height / 2 ? s1 + src_stride : s0;
    const uint8_t* n1 = j + 1 < height / 2 ? n0 + src_stride : s1;
    uint8_t* y0 = dst[0] + 2 * j * dst_strides[0];
    uint8_t* y1 = y0 + dst_strides[0];
    uint8_t* pu = dst[1] + j * dst_strides[1];
    uint8_t* pv = NV ? nullptr : dst[2] + j * dst_strides[2];
    for (size_t q = 0; q < quads; ++q) {
      const size_t x = 32 * q;
      _mm_prefetch(reinterpret_cast<const char*>(n0 + D * x), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n0 + D * x + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n1 + D * x), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(n1 + D * x + 64), _MM_HINT_T0);
      __m256i ya0, ya1, ya2, ya3, yb0, yb1, yb2, yb3, u0, v0, u1, v1;
      block16(k, s0 + D * x, s1 + D * x, &ya0, &ya1, &yb0, &yb1, &u0, &v0);
      block16(k, s0 + D * (x + 16), s1 + D * (x + 16), &ya2, &ya3, &yb2, &yb3, &u1, &v1);
      // Per half: pixels 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
      const __m256i a01 = _mm256_avg_epu16(_mm256_packs_epi32(ya0, ya1), half_off);
      const __m256i a23 = _mm256_avg_epu16(_mm256_packs_epi32(ya2, ya3), half_off);
      const __m256i b01 = _mm256_avg_epu16(_mm256_packs_epi32(yb0, yb1), half_off);
      const __m256i b23 = _mm256_avg_epu16(_mm256_packs_epi32(yb2, yb3), half_off);
      storeu(y0 + x, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a01, a23), order));
      storeu(y1 + x, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(b01, b23), order));
      // Per half, blocks 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
      const __m256i us = _mm256_packs_epi32(u0, u1), vs = _mm256_packs_epi32(v0, v1);
      if constexpr (NV) {
        // U V pairs; each dword then holds two blocks in the order of the
        // luma dwords above.
        const __m256i uv = _mm256_packus_epi16(_mm256_unpacklo_epi16(us, vs), _mm256_unpackhi_epi16(us, vs));
        storeu(pu + x, _mm256_permutevar8x32_epi32(uv, order));
      } else {
        // U then V per half; interleaving the halves' block pairs puts them
        // in order.
        const __m256i cc = _mm256_packus_epi16(us, vs);
        const __m128i lo = _mm256_castsi256_si128(cc), hi = _mm256_extracti128_si256(cc, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pu + x / 2), _mm_unpacklo_epi16(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pv + x / 2), _mm_unpackhi_epi16(lo, hi));
      }
    }
    for (size_t g = 2 * quads; g < pairs; ++g) {
      const size_t x = 16 * g;
      __m256i ya0, yb0, c0, ya1, yb1, c1;
      block8(k, load_group8<D>(s0 + D * x), load_group8<D>(s1 + D * x), &ya0, &yb0, &c0);
      block8(k, load_group8<D>(s0 + D * (x + 8)), load_group8<D>(s1 + D * (x + 8)), &ya1, &yb1, &c1);
      // Row 2j in the low half, row 2j + 1 in the high half.
      const __m256i yy = _mm256_permutevar8x32_epi32(
          _mm256_packus_epi16(_mm256_packs_epi32(ya0, ya1), _mm256_packs_epi32(yb0, yb1)), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(yy));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(yy, 1));
      // Per half: chroma of blocks 0-1 and 4-5 | 2-3 and 6-7.
      const __m256i cc = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_setzero_si256());
      if constexpr (NV) {
        const __m256i ordered = _mm256_permutevar8x32_epi32(cc, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pu + x), _mm256_castsi256_si128(ordered));
      } else {
        // Words U0U1 U4U5 V0V1 V4V5 | U2U3 U6U7 V2V3 V6V7, then interleaved.
        const __m256i sep = _mm256_shuffle_epi8(cc, planar16);
        const __m128i uv = _mm_unpacklo_epi16(_mm256_castsi256_si128(sep), _mm256_extracti128_si256(sep, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pv + x / 2), _mm_unpackhi_epi64(uv, uv));
      }
    }
    if (tail) {
      const size_t x = 16 * pairs;
      __m256i ya, yb, c;
      block8(k, load_group8<D>(s0 + D * x), load_group8<D>(s1 + D * x), &ya, &yb, &c);
      // Per half: Ya(4) Yb(4) U V U V (4) again; after the permutation
      // Ya0-7, Yb0-7, chroma of blocks 0-1, chroma of blocks 2-3.
      __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(ya, yb), _mm256_packs_epi32(c, c));
      if constexpr (!NV) bytes = _mm256_shuffle_epi8(bytes, planar);
      bytes = _mm256_permutevar8x32_epi32(bytes, order);
      const __m128i lo = _mm256_castsi256_si128(bytes);
      __m128i hi = _mm256_extracti128_si256(bytes, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_unpackhi_epi64(lo, lo));
      if constexpr (NV) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x), hi);
      } else {
        // Words U0U1 V0V1 U2U3 V2V3 -> U0U1 U2U3 V0V1 V2V3.
        hi = _mm_shufflelo_epi16(hi, _MM_SHUFFLE(3, 1, 2, 0));
        const uint32_t u = static_cast<uint32_t>(_mm_cvtsi128_si32(hi));
        const uint32_t v = static_cast<uint32_t>(_mm_extract_epi32(hi, 1));
        __builtin_memcpy(pu + x / 2, &u, 4);
        __builtin_memcpy(pv + x / 2, &v, 4);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// YUV to RGB.

template <int C>
struct YuvConsts {
  __m256i luma, rv, gu, gv, bu, orr, og, ob, alpha, alpha8;
  PXQ_AVX2 YuvConsts() {
    constexpr YuvToRgbLanes q = yuv_to_rgb_lanes(C);
    luma = _mm256_set1_epi16(q.luma);
    rv = _mm256_set1_epi16(q.rv);
    gu = _mm256_set1_epi16(q.gu);
    gv = _mm256_set1_epi16(q.gv);
    bu = _mm256_set1_epi16(q.bu);
    orr = _mm256_set1_epi16(q.orr);
    og = _mm256_set1_epi16(q.og);
    ob = _mm256_set1_epi16(q.ob);
    alpha = _mm256_set1_epi16(255);
    alpha8 = _mm256_set1_epi8(static_cast<char>(0xFF));
  }
};

// Chroma terms with offsets, samples in the high byte of each 16-bit lane.
// The unsigned high product gives floor(sample * k / 256) exactly; the blue
// term may pass 32767 before its (negative) offset, and the wrapping addition
// still lands on the exact value in -18465..16009.
template <int C>
PXQ_AVX2 inline void chroma16(const YuvConsts<C>& k, __m256i u16, __m256i v16, __m256i* cr, __m256i* cg,
                              __m256i* cb) {
  *cr = _mm256_add_epi16(_mm256_mulhi_epu16(v16, k.rv), k.orr);
  *cg = _mm256_sub_epi16(_mm256_sub_epi16(k.og, _mm256_mulhi_epu16(u16, k.gu)), _mm256_mulhi_epu16(v16, k.gv));
  *cb = _mm256_add_epi16(_mm256_mulhi_epu16(u16, k.bu), k.ob);
}

// Luma term from bytes widened to 16-bit lanes.
template <int C>
PXQ_AVX2 inline __m256i luma16(const YuvConsts<C>& k, __m256i y) {
  if constexpr (kYuvToRgb[C].full_range) {
    return _mm256_slli_epi16(y, 6);
  } else {
    return _mm256_mulhi_epu16(_mm256_slli_epi16(y, 8), k.luma);
  }
}

// 16 pixels (low half 0-7, high half 8-15) to two registers of eight 4-byte
// pixels. The sums are added with signed saturation: only the blue sum of the
// limited-range spaces can pass 32767, and every sum from 16384 up gives 255.
template <int C, bool SWAP>
PXQ_AVX2 inline void rgba16(const YuvConsts<C>& k, __m256i yt, __m256i cr, __m256i cg, __m256i cb, __m256i* out0,
                            __m256i* out1) {
  const __m256i r = _mm256_srai_epi16(_mm256_adds_epi16(yt, cr), 6);
  const __m256i g = _mm256_srai_epi16(_mm256_adds_epi16(yt, cg), 6);
  const __m256i b = _mm256_srai_epi16(_mm256_adds_epi16(yt, cb), 6);
  const __m256i p13 = SWAP ? _mm256_packus_epi16(b, r) : _mm256_packus_epi16(r, b);
  const __m256i p2a = _mm256_packus_epi16(g, k.alpha);
  const __m256i lo = _mm256_unpacklo_epi8(p13, p2a);
  const __m256i hi = _mm256_unpackhi_epi8(p13, p2a);
  const __m256i q0 = _mm256_unpacklo_epi16(lo, hi);  // pixels 0-3 | 8-11
  const __m256i q1 = _mm256_unpackhi_epi16(lo, hi);  // pixels 4-7 | 12-15
  *out0 = _mm256_permute2x128_si256(q0, q1, 0x20);
  *out1 = _mm256_permute2x128_si256(q0, q1, 0x31);
}

template <int C, int D, bool SWAP>
PXQ_AVX2 inline void emit16(const YuvConsts<C>& k, __m256i yt, __m256i cr, __m256i cg, __m256i cb, uint8_t* out) {
  __m256i p0, p1;
  rgba16<C, SWAP>(k, yt, cr, cg, cb, &p0, &p1);
  if constexpr (D == 4) {
    storeu(out, p0);
    storeu(out + 32, p1);
  } else {
    static constexpr Mask32 drop = pack3_mask(4, 0, 1, 2);
    const __m256i m = load_mask(drop);
    store48(out, _mm256_shuffle_epi8(p0, m), _mm256_shuffle_epi8(p1, m));
  }
}

// Luma and chroma enter the 32-pixel kernels in the order pixels 0-3 8-11
// 16-19 24-27 | 4-7 12-15 20-23 28-31 (dwords 0 2 4 6 | 1 3 5 7 of a plain
// 32-byte load). The in-half unpacks that build the pixels then end in pixel
// order: arranging the inputs (spread32, terms32) replaces the four
// lane-crossing permutations that would otherwise reorder the 128-byte result.
PXQ_AVX2 inline __m256i spread_order() { return idx(0, 2, 4, 6, 1, 3, 5, 7); }

// 32 pixels from luma in the high byte of 16-bit lanes (ya: pixels 0-3 8-11
// | 4-7 12-15, yb: 16-19 24-27 | 20-23 28-31) and the chroma terms in the
// same lanes (terms: R of ya, R of yb, G of ya, G of yb, B of ya, B of yb).
template <int C, int D, bool SWAP>
PXQ_AVX2 inline void emit32(const YuvConsts<C>& k, __m256i ya, __m256i yb, const __m256i* terms, uint8_t* out) {
  if constexpr (kYuvToRgb[C].full_range) {
    ya = _mm256_srli_epi16(ya, 2);
    yb = _mm256_srli_epi16(yb, 2);
  } else {
    ya = _mm256_mulhi_epu16(ya, k.luma);
    yb = _mm256_mulhi_epu16(yb, k.luma);
  }
  // Signed saturation: only the blue sum of the limited-range spaces can
  // pass 32767, and every sum from 16384 up gives 255 anyway.
  const __m256i r = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(ya, terms[0]), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(yb, terms[1]), 6));
  const __m256i g = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(ya, terms[2]), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(yb, terms[3]), 6));
  const __m256i b = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(ya, terms[4]), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(yb, terms[5]), 6));
  // r, g, b: pixels 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
  const __m256i first = SWAP ? b : r, third = SWAP ? r : b;
  const __m256i fg_lo = _mm256_unpacklo_epi8(first, g), fg_hi = _mm256_unpackhi_epi8(first, g);
  const __m256i ta_lo = _mm256_unpacklo_epi8(third, k.alpha8), ta_hi = _mm256_unpackhi_epi8(third, k.alpha8);
  const __m256i q0 = _mm256_unpacklo_epi16(fg_lo, ta_lo);  // pixels 0-3 | 4-7
  const __m256i q1 = _mm256_unpackhi_epi16(fg_lo, ta_lo);  // 8-11 | 12-15
  const __m256i q2 = _mm256_unpacklo_epi16(fg_hi, ta_hi);  // 16-19 | 20-23
  const __m256i q3 = _mm256_unpackhi_epi16(fg_hi, ta_hi);  // 24-27 | 28-31
  if constexpr (D == 4) {
    storeu(out, q0);
    storeu(out + 32, q1);
    storeu(out + 64, q2);
    storeu(out + 96, q3);
  } else {
    static constexpr Mask32 drop = pack3_mask(4, 0, 1, 2);
    const __m256i m = load_mask(drop);
    store96(out, _mm256_shuffle_epi8(q0, m), _mm256_shuffle_epi8(q1, m), _mm256_shuffle_epi8(q2, m),
            _mm256_shuffle_epi8(q3, m));
  }
}

// 32 bytes widened into the high byte of 16-bit lanes in the kernels' order:
// each 16 bytes loaded into both halves, where one in-half shuffle picks
// bytes 0-3 8-11 | 4-7 12-15. A broadcast from memory needs no shuffle unit,
// so this takes two shuffles, where a permutation and two unpacks take three.
PXQ_AVX2 inline void spread32(const uint8_t* p, __m256i* a, __m256i* b) {
  const __m256i pick = _mm256_setr_epi8(-128, 0, -128, 1, -128, 2, -128, 3, -128, 8, -128, 9, -128, 10, -128, 11,
                                        -128, 4, -128, 5, -128, 6, -128, 7, -128, 12, -128, 13, -128, 14, -128, 15);
  *a = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(loadu128(p)), pick);
  *b = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(loadu128(p + 16)), pick);
}

// 32 pixels per step; a width that leaves 16 takes one step of 16 at the end.
template <int C, int D, bool SWAP>
PXQ_AVX2 void yuv_to_rgb_avx2(size_t width, size_t height, const uint64_t* strides, const uint8_t* const* planes,
                              uint64_t dst_stride, uint8_t* dst) {
  const YuvConsts<C> k;
  const size_t steps = width / 32;
  const bool tail = (width & 16) != 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* py = planes[0] + y * strides[0];
    const uint8_t* pu = planes[1] + y * strides[1];
    const uint8_t* pv = planes[2] + y * strides[2];
    uint8_t* out = dst + y * dst_stride;
    for (size_t s = 0; s < steps; ++s) {
      __m256i ya, yb, ua, ub, va, vb, t[6];
      spread32(py + 32 * s, &ya, &yb);
      spread32(pu + 32 * s, &ua, &ub);
      spread32(pv + 32 * s, &va, &vb);
      chroma16(k, ua, va, &t[0], &t[2], &t[4]);
      chroma16(k, ub, vb, &t[1], &t[3], &t[5]);
      emit32<C, D, SWAP>(k, ya, yb, t, out + 32 * D * s);
    }
    if (tail) {
      const size_t x = 32 * steps;
      const __m256i y16 = _mm256_cvtepu8_epi16(loadu128(py + x));
      const __m256i u16 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(loadu128(pu + x)), 8);
      const __m256i v16 = _mm256_slli_epi16(_mm256_cvtepu8_epi16(loadu128(pv + x)), 8);
      __m256i cr, cg, cb;
      chroma16(k, u16, v16, &cr, &cg, &cb);
      emit16<C, D, SWAP>(k, luma16(k, y16), cr, cg, cb, out + D * x);
    }
  }
}

// Chroma terms for 32 columns (16 samples of each chroma plane, from sample
// 16 * s), each term duplicated for the two pixels it serves and laid out
// as emit32 takes them.
template <int C, bool NV>
PXQ_AVX2 inline void terms32(const YuvConsts<C>& k, const uint8_t* pu, const uint8_t* pv, size_t s, __m256i* t) {
  __m256i u16, v16;
  if constexpr (NV) {
    // U V pairs are 16-bit lanes already; the permutation orders them.
    const __m256i uv = _mm256_permutevar8x32_epi32(loadu(pu + 32 * s), spread_order());
    u16 = _mm256_slli_epi16(uv, 8);
    v16 = _mm256_and_si256(uv, _mm256_set1_epi16(static_cast<int16_t>(0xFF00)));
  } else {
    // Both halves hold all 16 samples; one in-half shuffle picks samples
    // 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15 into the high bytes.
    const __m256i pick = _mm256_setr_epi8(-128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13,
                                          -128, 2, -128, 3, -128, 6, -128, 7, -128, 10, -128, 11, -128, 14, -128, 15);
    u16 = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(loadu128(pu + 16 * s)), pick);
    v16 = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(loadu128(pv + 16 * s)), pick);
  }
  __m256i cr, cg, cb;
  chroma16(k, u16, v16, &cr, &cg, &cb);
  t[0] = _mm256_unpacklo_epi16(cr, cr);
  t[1] = _mm256_unpackhi_epi16(cr, cr);
  t[2] = _mm256_unpacklo_epi16(cg, cg);
  t[3] = _mm256_unpackhi_epi16(cg, cg);
  t[4] = _mm256_unpacklo_epi16(cb, cb);
  t[5] = _mm256_unpackhi_epi16(cb, cb);
}

// Above this many bytes per frame (luma, chroma and output) the 4:2:0
// kernel converts one output row at a time and computes each chroma row's
// terms twice. Measured on the target machine: while the frame stays in the
// cache, two rows per chroma row (terms computed once) are faster (1080p
// 4-byte output: ~11 MB, by ~15 %); once it streams from memory, one row at
// a time is faster (2160p: by 20-35 %). Every way tried to keep the saved
// chroma work there (two rows in chunks of 256 to 1024 pixels, the terms of
// a chroma row kept in a stack buffer for the second row) lost even more:
// the single sequential write stream matters more than the arithmetic.
inline constexpr uint64_t kRowAtATimeBytes = uint64_t{16} << 20;

// 4:2:0 to packed RGB in blocks of 32 columns; see kRowAtATimeBytes for the
// choice between the two row orders (both give the same bytes).
template <int C, int D, bool SWAP, bool NV>
PXQ_AVX2 void subsampled_yuv_to_rgb_avx2(size_t width, size_t height, const uint64_t* strides,
                                         const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
  const YuvConsts<C> k;
  const size_t steps = width / 32;
  // Per pixel: D output bytes, one luma byte, half a byte of chroma.
  const uint64_t frame_bytes = uint64_t{height} * width * (2 * D + 3) / 2;
  if (frame_bytes > kRowAtATimeBytes) {
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* py = planes[0] + y * strides[0];
      const uint8_t* pu = planes[1] + y / 2 * strides[1];
      const uint8_t* pv = NV ? nullptr : planes[2] + y / 2 * strides[2];
      uint8_t* out = dst + y * dst_stride;
      for (size_t s = 0; s < steps; ++s) {
        __m256i t[6], ya, yb;
        terms32<C, NV>(k, pu, pv, s, t);
        spread32(py + 32 * s, &ya, &yb);
        emit32<C, D, SWAP>(k, ya, yb, t, out + 32 * D * s);
      }
    }
    return;
  }
  for (size_t j = 0; j < height / 2; ++j) {
    const uint8_t* py0 = planes[0] + 2 * j * strides[0];
    const uint8_t* py1 = py0 + strides[0];
    const uint8_t* pu = planes[1] + j * strides[1];
    const uint8_t* pv = NV ? nullptr : planes[2] + j * strides[2];
    uint8_t* out0 = dst + 2 * j * dst_stride;
    uint8_t* out1 = out0 + dst_stride;
    for (size_t s = 0; s < steps; ++s) {
      __m256i t[6], ya, yb;
      terms32<C, NV>(k, pu, pv, s, t);
      spread32(py0 + 32 * s, &ya, &yb);
      emit32<C, D, SWAP>(k, ya, yb, t, out0 + 32 * D * s);
      spread32(py1 + 32 * s, &ya, &yb);
      emit32<C, D, SWAP>(k, ya, yb, t, out1 + 32 * D * s);
    }
  }
}

// ---------------------------------------------------------------------------
// Packed reorderings.

// ARGB or BGRA to RGB, any width: blocks of 32 pixels, steps of 8, then
// single pixels.
template <bool BLUE_FIRST>
PXQ_AVX2 void rgba_to_rgb_avx2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                               uint64_t dst_stride, uint8_t* dst) {
  static constexpr Mask32 mask_table = BLUE_FIRST ? pack3_mask(4, 2, 1, 0) : pack3_mask(4, 1, 2, 3);
  const __m256i m = load_mask(mask_table);
  const size_t blocks = width / 32;
  const size_t steps = (width % 32) / 8;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    size_t x = 0;
    for (size_t b = 0; b < blocks; ++b, x += 32) {
      store96(d + 3 * x, _mm256_shuffle_epi8(loadu(s + 4 * x), m), _mm256_shuffle_epi8(loadu(s + 4 * x + 32), m),
              _mm256_shuffle_epi8(loadu(s + 4 * x + 64), m), _mm256_shuffle_epi8(loadu(s + 4 * x + 96), m));
    }
    for (size_t t = 0; t < steps; ++t, x += 8) store24(d + 3 * x, _mm256_shuffle_epi8(loadu(s + 4 * x), m));
    if (x < width) x86::rgba_to_rgb_swar<BLUE_FIRST>(width - x, 1, 0, s + 4 * x, 0, d + 3 * x);
  }
}

// BGR to RGB, width a multiple of 32.
PXQ_AVX2 void bgr_to_rgb_avx2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                              uint64_t dst_stride, uint8_t* dst) {
  static constexpr Mask32 mask_table = pack3_mask(3, 2, 1, 0);
  const __m256i m = load_mask(mask_table);
  const size_t blocks = width / 32;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t b = 0; b < blocks; ++b) {
      const uint8_t* p = s + 96 * b;
      store96(d + 96 * b, _mm256_shuffle_epi8(load_group8<3>(p), m), _mm256_shuffle_epi8(load_group8<3>(p + 24), m),
              _mm256_shuffle_epi8(load_group8<3>(p + 48), m), _mm256_shuffle_epi8(load_group8<3>(p + 72), m));
    }
  }
}

// RGB to BGRA, width a multiple of 32.
PXQ_AVX2 void rgb_to_bgra_avx2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                               uint64_t dst_stride, uint8_t* dst) {
  static constexpr Mask32 mask_table = spread_mask(3, 2, 1, 0);
  const __m256i m = load_mask(mask_table);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const size_t groups = width / 8;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t g = 0; g < groups; ++g) {
      storeu(d + 32 * g, _mm256_or_si256(_mm256_shuffle_epi8(load_group8<3>(s + 24 * g), m), alpha));
    }
  }
}

struct Module {
  static constexpr auto argb_rgb = &detail::shuffle_driver<4, 3, &rgba_to_rgb_avx2<false>, 1, &x86::rgba_to_rgb_swar<false>>;
  static constexpr auto bgra_rgb = &detail::shuffle_driver<4, 3, &rgba_to_rgb_avx2<true>, 1, &x86::rgba_to_rgb_swar<true>>;
  static constexpr auto bgr_rgb = &detail::shuffle_driver<3, 3, &bgr_to_rgb_avx2, 32, &x86::bgr_to_rgb_swar>;
  static constexpr auto rgb_bgra = &detail::shuffle_driver<3, 4, &rgb_to_bgra_avx2, 32, &x86::rgb_to_bgra_swar>;

  // Blocks: 8 pixels for 4-byte sources, 24 for BGR; 16 pixels for I444
  // input and 32 (two rows) for 4:2:0 input.
  template <Yuv F, int S, int D, int C>
  static constexpr RgbToYuvKernel rgb_kernel = F == Yuv::I444 ? &rgb_to_yuv_avx2<S, D, C>
                                                               : &rgb_to_subsampled_yuv_avx2<S, D, C, F == Yuv::Nv12>;
  template <Yuv F, int D>
  static constexpr size_t rgb_block = D == 4 ? 8 : 24;
  template <Yuv F, int C, int D, bool SWAP>
  static constexpr YuvToRgbKernel yuv_kernel = F == Yuv::I444 ? &yuv_to_rgb_avx2<C, D, SWAP>
                                                               : &subsampled_yuv_to_rgb_avx2<C, D, SWAP, F == Yuv::Nv12>;
  template <Yuv F, int D>
  static constexpr size_t yuv_block = F == Yuv::I444 ? 16 : 32;
};

constexpr Column kColumn = ColumnBuilder<Module>::build();

}  // namespace

const Column& column() { return kColumn; }

}  // namespace zul_color_primitives::avx2

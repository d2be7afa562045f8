// The 128-bit column. Its kernels use SSE2 with SSSE3 byte shuffles and
// SSE4.1 lane extracts; the dispatch picks this column only on processors
// that have all three.
#include "common.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define PXQ_SSE __attribute__((target("sse2,ssse3,sse4.1")))

namespace zul_color_primitives::sse2 {

namespace {

using detail::Yuv;

// Byte positions, inside the 16-byte register a group of four pixels is
// loaded into, of byte j of pixel i. BGR groups are loaded as bytes 0..7 and
// 4..11 so that nothing past the group's 12 bytes is read.
constexpr int group_pos(int depth, int i, int j) {
  const int k = depth * i + j;
  return depth == 4 ? k : (k < 8 ? k : k + 4);
}

struct Mask16 {
  alignas(16) int8_t b[16];
};

PXQ_SSE inline __m128i load_mask(const Mask16& m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m.b));
}

template <int D>
PXQ_SSE inline __m128i load_group(const uint8_t* p) {
  if constexpr (D == 4) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4));
    return _mm_unpacklo_epi64(a, b);
  }
}

PXQ_SSE inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
PXQ_SSE inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
// The high 8 bytes of v at p, any alignment (one movhps; a store through a
// double pointer would claim an alignment p does not have).
PXQ_SSE inline void store_high64(uint8_t* p, __m128i v) {
  _mm_storeh_pi(reinterpret_cast<__m64*>(p), _mm_castsi128_ps(v));
}

// Byte masks for the groups of the RGB-to-YUV kernels: the bytes at offsets
// o0..o3 of each pixel (-1: zero) in the 4 bytes of its lane. PACKED: a BGR
// group whose 12 bytes start the register (else as loaded by load_group).
constexpr Mask16 lane_mask(int depth, bool packed, int o0, int o1, int o2, int o3) {
  Mask16 m{};
  const int off[4] = {o0, o1, o2, o3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int pos = depth == 3 && packed ? 3 * i + off[j] : group_pos(depth, i, off[j]);
      m.b[4 * i + j] = static_cast<int8_t>(off[j] < 0 ? -128 : pos);
    }
  }
  return m;
}

// Every kernel turns a group of four pixels (one per 32-bit lane) into two
// registers of two 16-bit lanes per pixel: D = (X - Z, Y - Z), where Z is one
// channel and X, Y the other two, and L, the luma input.
//
// Chroma: each row of U and V coefficients sums to 0, so
// U = Ux (X - Z) + Uy (Y - Z) and likewise V: one multiply-add of D gives U or
// V whole. For 4:2:0 the D lanes of both rows are added first (16-bit lanes,
// at most 1020 in magnitude), then the two columns of each block.
//
// Luma, where the colour space allows it (see LumaBytes): a byte shuffle puts
// X Z Y Z in each lane, pmaddubsw with (1, -1, 1, -1) gives D and with small
// byte weights (a1, b1, a2, b2) gives L = (a1 X + b1 Z, a2 Y + b2 Z), and one
// multiply-add of L with (k1, k2) is the whole sum S = Kr R + Kg G + Kb B.
//
// Otherwise Z = G: L = (G, G) by a byte shuffle, D = P - L where P = (B, R)
// for BGRA and BGR, (R, B) for ARGB (an and or a shift where the layout
// allows it, a byte shuffle for BGR), and S = Kx (X - G) + Ky (Y - G) + Ks G
// with Ks = Kr + Kg + Kb: a multiply-add of D plus Ks G, itself a
// multiply-add of (G, G) with (Ks / 2, Ks - Ks / 2) or, for Ks = 65536 (full
// range), G << 16, the G lanes with the low half masked off. Working from D
// rather than from P leaves one value less to copy before the destructive
// two-operand instructions.
//
// Rounding: the offset Oy is a whole number o plus one half, so
// Y = (S + Oy) >> 16 = o + (((S >> 15) + 1) >> 1): S >> 15 is packed to 16-bit
// lanes and pavgw with 2o adds the rounding half and the offset to eight
// values at once.

// Byte weights for the one-multiply-add luma: k1 (a1 X + b1 Z) + k2 (a2 Y + b2 Z)
// = S exactly, with a, b signed bytes whose lane sums cannot saturate
// (|a| + |b| <= 128 with bytes up to 255) and k1, k2 signed 16-bit. Channels:
// 0 R, 1 G, 2 B. Found for BT.709 (limited range with Z = G, full range with
// Z = R); the BT.601 weights admit none.
struct LumaBytes {
  bool found;
  int z, x, y, a1, b1, a2, b2, k1, k2;
};

constexpr LumaBytes find_luma_bytes(const RgbToYuvConstants& q) {
  const int k[3] = {q.yr, q.yg, q.yb};
  const int order[3] = {1, 0, 2};
  for (int zi = 0; zi < 3; ++zi) {
    const int z = order[zi], x = z == 0 ? 1 : 0, y = z == 2 ? 1 : 2;
    for (int a1 = -128; a1 < 128; ++a1) {
      if (a1 == 0 || k[x] % a1 != 0 || k[x] / a1 < -32768 || k[x] / a1 > 32767) continue;
      const int k1 = k[x] / a1;
      for (int a2 = -128; a2 < 128; ++a2) {
        if (a2 == 0 || k[y] % a2 != 0 || k[y] / a2 < -32768 || k[y] / a2 > 32767) continue;
        const int k2 = k[y] / a2;
        const int a1m = a1 < 0 ? -a1 : a1, a2m = a2 < 0 ? -a2 : a2;
        for (int b1 = -(128 - a1m); b1 <= 128 - a1m && b1 < 128; ++b1) {
          const int rest = k[z] - k1 * b1;
          if (rest % k2 != 0) continue;
          const int b2 = rest / k2;
          if (b2 >= -128 && b2 < 128 && a2m + (b2 < 0 ? -b2 : b2) <= 128) {
            return {true, z, x, y, a1, b1, a2, b2, k1, k2};
          }
        }
      }
    }
  }
  return {false, 1, 0, 2, 0, 0, 0, 0, 0, 0};
}

template <int S, int D, int C>
struct RgbConsts {
  static constexpr LumaBytes kBytes = find_luma_bytes(kRgbToYuv[C]);
  static constexpr int32_t kLumaSum = kRgbToYuv[C].yr + kRgbToYuv[C].yg + kRgbToYuv[C].yb;
  // Channels of D: (X - Z, Y - Z); without kBytes the order of P.
  static constexpr int kX = kBytes.found ? kBytes.x : (S == 0 ? 0 : 2);
  static constexpr int kY = kBytes.found ? kBytes.y : (S == 0 ? 2 : 0);
  // *_mask for groups as loaded by load_group, *_packed for BGR groups whose
  // 12 bytes start the register.
  __m128i low, p_mask, g_mask, p_packed, g_packed, xzyz_mask, xzyz_packed, diff_bytes, luma_bytes;
  __m128i y_k, y_g, y_round, u_d, v_d, uv_d, c1, c4;
  PXQ_SSE RgbConsts() {
    constexpr RgbLayout l = kRgbLayouts[S];
    constexpr RgbToYuvConstants q = kRgbToYuv[C];
    static_assert((q.yo & 0xFFFF) == 0x8000, "luma offset: a whole number plus one half");
    static_assert(q.ur + q.ug + q.ub == 0 && q.vr + q.vg + q.vb == 0, "chroma rows sum to zero");
    static_assert(kBytes.found || kLumaSum == 65536 || kLumaSum <= 65534, "Ks G fits one multiply-add");
    constexpr int off[3] = {l.r, l.g, l.b};
    constexpr int ky[3] = {q.yr, q.yg, q.yb}, ku[3] = {q.ur, q.ug, q.ub}, kv[3] = {q.vr, q.vg, q.vb};
    static constexpr Mask16 pp = lane_mask(D, false, off[kX], -1, off[kY], -1);
    static constexpr Mask16 gg = lane_mask(D, false, l.g, -1, l.g, -1);
    static constexpr Mask16 pp_packed = lane_mask(D, true, off[kX], -1, off[kY], -1);
    static constexpr Mask16 gg_packed = lane_mask(D, true, l.g, -1, l.g, -1);
    constexpr int z = off[kBytes.z];
    static constexpr Mask16 xzyz = lane_mask(D, false, off[kX], z, off[kY], z);
    static constexpr Mask16 xzyz_p = lane_mask(D, true, off[kX], z, off[kY], z);
    low = _mm_set1_epi32(0x00FF00FF);
    p_mask = load_mask(pp);
    g_mask = load_mask(gg);
    p_packed = load_mask(pp_packed);
    g_packed = load_mask(gg_packed);
    xzyz_mask = load_mask(xzyz);
    xzyz_packed = load_mask(xzyz_p);
    diff_bytes = _mm_set1_epi32(static_cast<int32_t>(0xFF01FF01u));  // 1, -1, 1, -1
    luma_bytes = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(kBytes.a1) & 0xFF) |
                                                     (static_cast<uint32_t>(kBytes.b1) & 0xFF) << 8 |
                                                     (static_cast<uint32_t>(kBytes.a2) & 0xFF) << 16 |
                                                     (static_cast<uint32_t>(kBytes.b2) & 0xFF) << 24));
    y_k = _mm_set1_epi32(kBytes.found ? pair16(kBytes.k1, kBytes.k2) : pair16(ky[kX], ky[kY]));
    y_g = kLumaSum == 65536 ? _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))
                            : _mm_set1_epi32(pair16(kLumaSum / 2, kLumaSum - kLumaSum / 2));
    y_round = _mm_set1_epi16(static_cast<int16_t>(2 * (q.yo >> 16)));
    u_d = _mm_set1_epi32(pair16(ku[kX], ku[kY]));
    v_d = _mm_set1_epi32(pair16(kv[kX], kv[kY]));
    uv_d = _mm_unpacklo_epi32(u_d, v_d);
    c1 = _mm_set1_epi32(kChromaOffset1);
    c4 = _mm_set1_epi32(kChromaOffset4);
  }
};

// D and L of a group. PACKED: a BGR group whose 12 bytes start the register
// (else as loaded by load_group).
template <bool PACKED = false, int S, int D, int C>
PXQ_SSE inline void split4(const RgbConsts<S, D, C>& k, __m128i px, __m128i* d, __m128i* l) {
  if constexpr (RgbConsts<S, D, C>::kBytes.found) {
    const __m128i xzyz = _mm_shuffle_epi8(px, PACKED ? k.xzyz_packed : k.xzyz_mask);
    *d = _mm_maddubs_epi16(xzyz, k.diff_bytes);
    *l = _mm_maddubs_epi16(xzyz, k.luma_bytes);
    return;
  }
  __m128i p;
  if constexpr (D == 3) {
    p = _mm_shuffle_epi8(px, PACKED ? k.p_packed : k.p_mask);
  } else if constexpr (S == 1) {
    p = _mm_and_si128(px, k.low);  // B _ R _ -> (B, R)
  } else {
    p = _mm_srli_epi16(px, 8);  // _ R _ B -> (R, B)
  }
  *l = _mm_shuffle_epi8(px, PACKED ? k.g_packed : k.g_mask);
  *d = _mm_sub_epi16(p, *l);
}

// The four groups of 16 pixels at p. BGR: three loads of the 48 bytes and
// byte alignments, groups packed at the start of their registers.
template <int D>
PXQ_SSE inline void load16(const uint8_t* p, __m128i* x) {
  if constexpr (D == 4) {
    for (int i = 0; i < 4; ++i) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  } else {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    x[0] = r0;                           // bytes 0..11
    x[1] = _mm_alignr_epi8(r1, r0, 12);  // bytes 12..23
    x[2] = _mm_alignr_epi8(r2, r1, 8);   // bytes 24..35
    x[3] = _mm_srli_si128(r2, 4);        // bytes 36..47
  }
}

// S >> 15 of four pixels from their D and L.
template <int S, int D, int C>
PXQ_SSE inline __m128i luma_q(const RgbConsts<S, D, C>& k, __m128i d, __m128i l) {
  using K = RgbConsts<S, D, C>;
  if constexpr (K::kBytes.found) {
    return _mm_srai_epi32(_mm_madd_epi16(l, k.y_k), 15);
  } else {
    const __m128i gs = K::kLumaSum == 65536 ? _mm_and_si128(l, k.y_g) : _mm_madd_epi16(l, k.y_g);
    return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(d, k.y_k), gs), 15);
  }
}

// Eight luma values in 16-bit lanes from the S >> 15 of two groups.
template <int S, int D, int C>
PXQ_SSE inline __m128i luma_words(const RgbConsts<S, D, C>& k, __m128i q0, __m128i q1) {
  return _mm_avg_epu16(_mm_packs_epi32(q0, q1), k.y_round);
}

// Chroma of one pixel (offset Oc1, shift 16) or of one block (Oc4, shift 18)
// per 32-bit lane, from D lanes (or their block sums) and a coefficient pair.
template <int SHIFT>
PXQ_SSE inline __m128i chroma(__m128i d, __m128i coef, __m128i offset) {
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(d, coef), offset), SHIFT);
}

// Source bytes ahead of the current step that are prefetched (only lines
// inside the source rows): at large widths the source rows stream from
// memory, and the hardware prefetcher alone keeps too few lines in flight for
// them. At 3840 x 2160, BGRA to I420: +25 %, and 10 % more with the start of
// the next row pair prefetched at the end of a pair; BGRA to I444: +10 %. No
// change at 1920 x 1080.
constexpr size_t kPrefetchAhead = 1536;

// Packed RGB to I444: 16 pixels per step, then a step of 8 and a group of 4
// where the width needs them.
template <int S, int D, int C>
PXQ_SSE void rgb_to_i444_sse2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                              const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const size_t steps = width / 16;
  const bool half = (width & 8) != 0;
  const size_t row_bytes = D * width;
  const bool tail = (width & 4) != 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* py = dst[0] + y * dst_strides[0];
    uint8_t* pu = dst[1] + y * dst_strides[1];
    uint8_t* pv = dst[2] + y * dst_strides[2];
    for (size_t g = 0; g < steps; ++g) {
      const size_t x = 16 * g;
      // Past the end of this row, the start of the next one.
      const size_t ahead = D * x + kPrefetchAhead;
      if (ahead < row_bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(s + ahead), _MM_HINT_T0);
      } else if (y + 1 < height && ahead - row_bytes < row_bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(s + src_stride + (ahead - row_bytes)), _MM_HINT_T0);
      }
      __m128i px[4], d[4], gg[4];
      load16<D>(s + D * x, px);
      for (int i = 0; i < 4; ++i) split4<true>(k, px[i], &d[i], &gg[i]);
      const __m128i y0 = luma_words(k, luma_q(k, d[0], gg[0]), luma_q(k, d[1], gg[1]));
      const __m128i y1 = luma_words(k, luma_q(k, d[2], gg[2]), luma_q(k, d[3], gg[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(py + x), _mm_packus_epi16(y0, y1));
      const __m128i u0 = _mm_packs_epi32(chroma<16>(d[0], k.u_d, k.c1), chroma<16>(d[1], k.u_d, k.c1));
      const __m128i u1 = _mm_packs_epi32(chroma<16>(d[2], k.u_d, k.c1), chroma<16>(d[3], k.u_d, k.c1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pu + x), _mm_packus_epi16(u0, u1));
      const __m128i v0 = _mm_packs_epi32(chroma<16>(d[0], k.v_d, k.c1), chroma<16>(d[1], k.v_d, k.c1));
      const __m128i v1 = _mm_packs_epi32(chroma<16>(d[2], k.v_d, k.c1), chroma<16>(d[3], k.v_d, k.c1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pv + x), _mm_packus_epi16(v0, v1));
    }
    if (half) {
      const size_t x = 16 * steps;
      __m128i d0, g0, d1, g1;
      split4(k, load_group<D>(s + D * x), &d0, &g0);
      split4(k, load_group<D>(s + D * (x + 4)), &d1, &g1);
      const __m128i yw = luma_words(k, luma_q(k, d0, g0), luma_q(k, d1, g1));
      const __m128i uw = _mm_packs_epi32(chroma<16>(d0, k.u_d, k.c1), chroma<16>(d1, k.u_d, k.c1));
      const __m128i vw = _mm_packs_epi32(chroma<16>(d0, k.v_d, k.c1), chroma<16>(d1, k.v_d, k.c1));
      const __m128i yu = _mm_packus_epi16(yw, uw);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(py + x), yu);
      store_high64(pu + x, yu);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pv + x), _mm_packus_epi16(vw, vw));
    }
    if (tail) {
      const size_t x = 16 * steps + (half ? 8 : 0);
      __m128i d0, g0;
      split4(k, load_group<D>(s + D * x), &d0, &g0);
      const __m128i yw = luma_words(k, luma_q(k, d0, g0), _mm_setzero_si128());
      const __m128i uv = _mm_packs_epi32(chroma<16>(d0, k.u_d, k.c1), chroma<16>(d0, k.v_d, k.c1));
      const __m128i yb = _mm_packus_epi16(yw, yw), uvb = _mm_packus_epi16(uv, uv);
      store32(py + x, static_cast<uint32_t>(_mm_cvtsi128_si32(yb)));
      store32(pu + x, static_cast<uint32_t>(_mm_cvtsi128_si32(uvb)));
      store32(pv + x, static_cast<uint32_t>(_mm_extract_epi32(uvb, 1)));
    }
  }
}

// Block sums of D over 8 columns from the row sums of columns 0-3 and 4-7:
// even columns plus odd columns, blocks 0-3 in order.
PXQ_SSE inline __m128i block_sums(__m128i s0, __m128i s1) {
  const __m128 a = _mm_castsi128_ps(s0), b = _mm_castsi128_ps(s1);
  return _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(a, b, 0x88)), _mm_castps_si128(_mm_shuffle_ps(a, b, 0xDD)));
}

// 8 columns of two rows: the luma words of each row and the U and V of the
// 4 blocks (32-bit lanes).
template <int S, int D, int C>
PXQ_SSE inline void cols8(const RgbConsts<S, D, C>& k, __m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* wa,
                          __m128i* wb, __m128i* u, __m128i* v) {
  __m128i da, ga, db, gb;
  split4<true>(k, a0, &da, &ga);
  split4<true>(k, b0, &db, &gb);
  const __m128i qa0 = luma_q(k, da, ga), qb0 = luma_q(k, db, gb);
  const __m128i d0 = _mm_add_epi16(da, db);
  split4<true>(k, a1, &da, &ga);
  split4<true>(k, b1, &db, &gb);
  const __m128i qa1 = luma_q(k, da, ga), qb1 = luma_q(k, db, gb);
  const __m128i d1 = _mm_add_epi16(da, db);
  *wa = luma_words(k, qa0, qa1);
  *wb = luma_words(k, qb0, qb1);
  const __m128i sums = block_sums(d0, d1);
  *u = chroma<18>(sums, k.u_d, k.c4);
  *v = chroma<18>(sums, k.v_d, k.c4);
}

// Packed RGB to 4:2:0: 16 columns of two rows per step (16 luma bytes per
// row, 8 chroma samples), then groups of 4 columns.
template <int S, int D, int C, bool NV>
PXQ_SSE void rgb_to_420_sse2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                             const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const size_t steps = width / 16;
  const size_t groups = (width % 16) / 4;
  const size_t row_bytes = D * width;
  // U0 V0 U1 V1 -> U0 U1 V0 V1 (bytes 0-3).
  const __m128i planar =
      _mm_setr_epi8(0, 2, 1, 3, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
  for (size_t j = 0; j < height / 2; ++j) {
    const uint8_t* s0 = src + 2 * j * src_stride;
    const uint8_t* s1 = s0 + src_stride;
    uint8_t* y0 = dst[0] + 2 * j * dst_strides[0];
    uint8_t* y1 = y0 + dst_strides[0];
    uint8_t* pu = dst[1] + j * dst_strides[1];
    uint8_t* pv = NV ? nullptr : dst[2] + j * dst_strides[2];
    for (size_t g = 0; g < steps; ++g) {
      const size_t x = 16 * g;
      // Past the end of these rows, the start of the next row pair.
      const size_t ahead = D * x + kPrefetchAhead;
      if (ahead < row_bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(s0 + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s1 + ahead), _MM_HINT_T0);
      } else if (j + 1 < height / 2 && ahead - row_bytes < row_bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(s0 + 2 * src_stride + (ahead - row_bytes)), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s1 + 2 * src_stride + (ahead - row_bytes)), _MM_HINT_T0);
      }
      __m128i a[4], b[4], wa0, wb0, u0, v0, wa1, wb1, u1, v1;
      load16<D>(s0 + D * x, a);
      load16<D>(s1 + D * x, b);
      cols8(k, a[0], a[1], b[0], b[1], &wa0, &wb0, &u0, &v0);
      cols8(k, a[2], a[3], b[2], b[3], &wa1, &wb1, &u1, &v1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(wa0, wa1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(wb0, wb1));
      const __m128i uw = _mm_packs_epi32(u0, u1), vw = _mm_packs_epi32(v0, v1);
      if constexpr (NV) {
        const __m128i uv = _mm_packus_epi16(_mm_unpacklo_epi16(uw, vw), _mm_unpackhi_epi16(uw, vw));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pu + x), uv);
      } else {
        const __m128i uv = _mm_packus_epi16(uw, vw);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x / 2), uv);
        store_high64(pv + x / 2, uv);
      }
    }
    for (size_t t = 0; t < groups; ++t) {
      const size_t x = 16 * steps + 4 * t;
      __m128i da, ga, db, gb;
      split4(k, load_group<D>(s0 + D * x), &da, &ga);
      split4(k, load_group<D>(s1 + D * x), &db, &gb);
      const __m128i yw = luma_words(k, luma_q(k, da, ga), luma_q(k, db, gb));
      const __m128i yb = _mm_packus_epi16(yw, yw);
      store32(y0 + x, static_cast<uint32_t>(_mm_cvtsi128_si32(yb)));
      store32(y1 + x, static_cast<uint32_t>(_mm_extract_epi32(yb, 1)));
      // Both columns of each block in both lanes: D0 D0 D1 D1, then U0 V0 U1 V1.
      __m128i d = _mm_add_epi16(da, db);
      d = _mm_add_epi16(d, _mm_shuffle_epi32(d, 0xB1));
      const __m128i c = chroma<18>(d, k.uv_d, k.c4);
      const __m128i cb = _mm_packus_epi16(_mm_packs_epi32(c, c), _mm_setzero_si128());
      if constexpr (NV) {
        store32(pu + x, static_cast<uint32_t>(_mm_cvtsi128_si32(cb)));
      } else {
        const uint32_t sep = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(cb, planar)));
        store16(pu + x / 2, static_cast<uint16_t>(sep));
        store16(pv + x / 2, static_cast<uint16_t>(sep >> 16));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// YUV to 4-byte RGB.

template <int C>
struct YuvConsts {
  __m128i luma, rv, gu, gv, bu, orr, og, ob, alpha16, alpha8, pairs;
  PXQ_SSE YuvConsts() {
    constexpr YuvToRgbLanes q = yuv_to_rgb_lanes(C);
    luma = _mm_set1_epi16(q.luma);
    rv = _mm_set1_epi16(q.rv);
    gu = _mm_set1_epi16(q.gu);
    gv = _mm_set1_epi16(q.gv);
    bu = _mm_set1_epi16(q.bu);
    orr = _mm_set1_epi16(q.orr);
    og = _mm_set1_epi16(q.og);
    ob = _mm_set1_epi16(q.ob);
    alpha16 = _mm_set1_epi16(255);
    alpha8 = _mm_set1_epi8(-1);
    pairs = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);  // bytes i and 8 + i side by side
  }
};

// Eight bytes at p in the high bytes of eight 16-bit lanes: one 8-byte load
// and one byte shuffle, where unpacking with zero needs a copy of the zero
// register for every half (two-operand instructions overwrite it).
PXQ_SSE inline __m128i spread8(const uint8_t* p, __m128i high_bytes) {
  return _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), high_bytes);
}

// Sixteen bytes at p the same way, bytes 0-7 to *lo and 8-15 to *hi: one
// 16-byte load for both halves (the I444 kernel loads three planes per step,
// and two 8-byte loads each were a sixth of its instructions).
PXQ_SSE inline void spread16(const uint8_t* p, __m128i low_half, __m128i high_half, __m128i* lo, __m128i* hi) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  *lo = _mm_shuffle_epi8(v, low_half);
  *hi = _mm_shuffle_epi8(v, high_half);
}

// Once the output is larger than the core's own cache, the YUV-to-RGB
// kernels prefetch the output a fixed distance ahead: each line they store to
// is read from memory first, and the hardware prefetcher alone keeps too few
// lines in flight. The 4:2:0 kernel, with five streams (two luma rows, the
// chroma, two output rows), prefetches its sources too. Measured against the
// same kernels without: NV12 and I420 to BGRA at 3840 x 2160 +15-20 %, I444
// +10-15 % (its sources prefetched as well: no better); at 1920 x 1080
// I444 +3 %; on a frame inside the cache the extra instructions cost I444
// 5-10 %, hence the threshold. The addresses may run past a row's end (into
// the next row, or past the image after the last one): a prefetch never
// faults.
constexpr size_t kOutputPrefetchAhead = 2048;
constexpr size_t kPlanePrefetchAhead = 512;
constexpr uint64_t kPrefetchOutputBytes = uint64_t{1} << 20;

// The line AHEAD bytes past P, the address formed as a number (it may lie
// outside every object).
PXQ_SSE inline void prefetch(const uint8_t* p, size_t ahead) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + ahead), _MM_HINT_T0);
}

// Chroma terms with their offsets from samples held in the high byte of each
// 16-bit lane. The blue term may exceed 32767 before its offset is added; the
// wrapping addition still gives the exact sum, which lies in -18465..16009.
template <int C>
PXQ_SSE inline void chroma8(const YuvConsts<C>& k, __m128i u16, __m128i v16, __m128i* cr, __m128i* cg,
                            __m128i* cb) {
  *cr = _mm_add_epi16(_mm_mulhi_epu16(v16, k.rv), k.orr);
  *cg = _mm_sub_epi16(_mm_sub_epi16(k.og, _mm_mulhi_epu16(u16, k.gu)), _mm_mulhi_epu16(v16, k.gv));
  *cb = _mm_add_epi16(_mm_mulhi_epu16(u16, k.bu), k.ob);
}

template <int C>
PXQ_SSE inline __m128i luma8(const YuvConsts<C>& k, __m128i y16) {
  if constexpr (kYuvToRgb[C].full_range) {
    return _mm_srli_epi16(y16, 2);
  } else {
    return _mm_mulhi_epu16(y16, k.luma);
  }
}

// Luma term plus chroma term, shifted to the output scale but not yet
// clamped. The red and green sums fit signed 16-bit lanes (red at most 32413,
// green -10951..27711), and so does the blue sum of the full-range spaces:
// those are plain additions, which every vector pipe runs. Only the blue sum
// of the limited-range spaces can pass 32767; it is added with signed
// saturation, and any sum from 16384 up gives 255 anyway.
template <int C, bool BLUE>
PXQ_SSE inline __m128i channel8(__m128i yt, __m128i c) {
  const __m128i sum = BLUE && !kYuvToRgb[C].full_range ? _mm_adds_epi16(yt, c) : _mm_add_epi16(yt, c);
  return _mm_srai_epi16(sum, 6);
}

// 8 pixels: luma terms plus chroma terms, clamped and stored as 32 bytes.
template <int C, bool SWAP>
PXQ_SSE inline void emit8(const YuvConsts<C>& k, __m128i yt, __m128i cr, __m128i cg, __m128i cb,
                          uint8_t* out) {
  const __m128i r = channel8<C, false>(yt, cr);
  const __m128i g = channel8<C, false>(yt, cg);
  const __m128i b = channel8<C, true>(yt, cb);
  const __m128i p13 = SWAP ? _mm_packus_epi16(b, r) : _mm_packus_epi16(r, b);
  const __m128i p2a = _mm_packus_epi16(g, k.alpha16);
  const __m128i lo = _mm_unpacklo_epi8(p13, p2a);
  const __m128i hi = _mm_unpackhi_epi8(p13, p2a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(lo, hi));
}

// 16 pixels from their channels shifted to the output scale (r0, g0, b0:
// pixels 0-7; r1, g1, b1: 8-15); the unsigned saturation of the packs is the
// clamp. The first two bytes of each pixel are packed together per half and
// paired by one byte shuffle (the pack dies there, where pairing two packed
// channels by a low and a high unpack needs a copy first); the third is
// packed whole and paired with alpha by two unpacks, and the pairs merged
// into four stores of four pixels. The I444 kernel is bound by the
// instructions the vector unit accepts per cycle (about four on Zen 3,
// register copies, loads and stores included), so a copy saved counts as
// much as an operation.
template <int C, bool SWAP>
PXQ_SSE inline void store16(const YuvConsts<C>& k, __m128i r0, __m128i g0, __m128i b0, __m128i r1, __m128i g1,
                            __m128i b1, uint8_t* out) {
  const __m128i fg0 = _mm_shuffle_epi8(_mm_packus_epi16(SWAP ? b0 : r0, g0), k.pairs);
  const __m128i fg1 = _mm_shuffle_epi8(_mm_packus_epi16(SWAP ? b1 : r1, g1), k.pairs);
  const __m128i third = _mm_packus_epi16(SWAP ? r0 : b0, SWAP ? r1 : b1);
  const __m128i ta0 = _mm_unpacklo_epi8(third, k.alpha8), ta1 = _mm_unpackhi_epi8(third, k.alpha8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(fg0, ta0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(fg0, ta0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(fg1, ta1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(fg1, ta1));
}

// 16 pixels from the luma terms of their two halves (yt0: pixels 0-7, yt1:
// 8-15) and the chroma terms of each half. Each channel is packed to 16
// bytes at once (the unsigned saturation is the clamp), then bytes 1/3 are
// paired with 2/alpha and the pairs merged into four stores of four pixels:
// three packs and eight unpacks, where two 8-pixel steps take four packs.
template <int C, bool SWAP>
PXQ_SSE inline void emit16(const YuvConsts<C>& k, __m128i yt0, __m128i yt1, __m128i cr0, __m128i cg0,
                           __m128i cb0, __m128i cr1, __m128i cg1, __m128i cb1, uint8_t* out) {
  const __m128i r = _mm_packus_epi16(channel8<C, false>(yt0, cr0), channel8<C, false>(yt1, cr1));
  const __m128i g = _mm_packus_epi16(channel8<C, false>(yt0, cg0), channel8<C, false>(yt1, cg1));
  const __m128i b = _mm_packus_epi16(channel8<C, true>(yt0, cb0), channel8<C, true>(yt1, cb1));
  const __m128i first = SWAP ? b : r, third = SWAP ? r : b;
  const __m128i fg0 = _mm_unpacklo_epi8(first, g), fg1 = _mm_unpackhi_epi8(first, g);
  const __m128i ta0 = _mm_unpacklo_epi8(third, k.alpha8), ta1 = _mm_unpackhi_epi8(third, k.alpha8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(fg0, ta0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(fg0, ta0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(fg1, ta1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(fg1, ta1));
}

// The channels of 8 pixels with their own chroma (I444), shifted to the
// output scale. Green is (yt + og) - (tgu + tgv) rather than yt + chroma8's
// (og - tgu) - tgv: the same sum, which never wraps (-10951..27711), but the
// offset is added to a value that dies there, so the destructive two-operand
// instructions need neither a copy of the offset nor of a term (3 % of the
// kernel's time on a frame inside the cache).
template <int C>
PXQ_SSE inline void channels8(const YuvConsts<C>& k, __m128i yt, __m128i u16, __m128i v16, __m128i* r, __m128i* g,
                              __m128i* b) {
  const __m128i cr = _mm_add_epi16(_mm_mulhi_epu16(v16, k.rv), k.orr);
  const __m128i cb = _mm_add_epi16(_mm_mulhi_epu16(u16, k.bu), k.ob);
  const __m128i tg = _mm_add_epi16(_mm_mulhi_epu16(u16, k.gu), _mm_mulhi_epu16(v16, k.gv));
  *r = channel8<C, false>(yt, cr);
  *b = channel8<C, true>(yt, cb);
  *g = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(yt, k.og), tg), 6);
}

// I444: 16 pixels per step, and a last step of 8 where the width asks.
template <int C, bool SWAP, bool PREFETCH>
PXQ_SSE void i444_rows_sse2(size_t width, size_t height, const uint64_t* strides, const uint8_t* const* planes,
                            uint64_t dst_stride, uint8_t* dst) {
  const YuvConsts<C> k;
  const __m128i low_half = _mm_setr_epi8(-128, 0, -128, 1, -128, 2, -128, 3, -128, 4, -128, 5, -128, 6, -128, 7);
  const __m128i high_half =
      _mm_setr_epi8(-128, 8, -128, 9, -128, 10, -128, 11, -128, 12, -128, 13, -128, 14, -128, 15);
  const size_t steps = width / 16;
  const bool tail = (width & 8) != 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* py = planes[0] + y * strides[0];
    const uint8_t* pu = planes[1] + y * strides[1];
    const uint8_t* pv = planes[2] + y * strides[2];
    uint8_t* out = dst + y * dst_stride;
    // Two steps per iteration: fewer loop instructions, and the scheduler
    // sees two independent steps.
#pragma GCC unroll 2
    for (size_t s = 0; s < steps; ++s) {
      const size_t x = 16 * s;
      if constexpr (PREFETCH) prefetch(out + 4 * x, kOutputPrefetchAhead);
      __m128i y0, y1, u0, u1, v0, v1;
      spread16(py + x, low_half, high_half, &y0, &y1);
      spread16(pu + x, low_half, high_half, &u0, &u1);
      spread16(pv + x, low_half, high_half, &v0, &v1);
      __m128i r0, g0, b0, r1, g1, b1;
      channels8(k, luma8(k, y0), u0, v0, &r0, &g0, &b0);
      channels8(k, luma8(k, y1), u1, v1, &r1, &g1, &b1);
      store16<C, SWAP>(k, r0, g0, b0, r1, g1, b1, out + 4 * x);
    }
    if (tail) {
      const size_t x = 16 * steps;
      __m128i cr, cg, cb;
      chroma8(k, spread8(pu + x, low_half), spread8(pv + x, low_half), &cr, &cg, &cb);
      emit8<C, SWAP>(k, luma8(k, spread8(py + x, low_half)), cr, cg, cb, out + 4 * x);
    }
  }
}

template <int C, bool SWAP>
PXQ_SSE void i444_to_bgra_sse2(size_t width, size_t height, const uint64_t* strides,
                               const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
  if (uint64_t{height} * dst_stride > kPrefetchOutputBytes) {
    i444_rows_sse2<C, SWAP, true>(width, height, strides, planes, dst_stride, dst);
  } else {
    i444_rows_sse2<C, SWAP, false>(width, height, strides, planes, dst_stride, dst);
  }
}

// 4:2:0 to 4-byte RGB: 16 pixels of two rows per step, the chroma terms
// computed once for both rows.
template <int C, bool SWAP, bool NV, bool PREFETCH>
PXQ_SSE void yuv420_rows_sse2(size_t width, size_t height, const uint64_t* strides, const uint8_t* const* planes,
                              uint64_t dst_stride, uint8_t* dst) {
  const YuvConsts<C> k;
  const __m128i zero = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
  const size_t steps = width / 16;
  for (size_t j = 0; j < height / 2; ++j) {
    const uint8_t* py0 = planes[0] + 2 * j * strides[0];
    const uint8_t* py1 = py0 + strides[0];
    const uint8_t* pu = planes[1] + j * strides[1];
    const uint8_t* pv = NV ? nullptr : planes[2] + j * strides[2];
    uint8_t* out0 = dst + 2 * j * dst_stride;
    uint8_t* out1 = out0 + dst_stride;
    // Two steps per iteration, as for I444.
#pragma GCC unroll 2
    for (size_t s = 0; s < steps; ++s) {
      if constexpr (PREFETCH) {
        prefetch(out0 + 64 * s, kOutputPrefetchAhead);
        prefetch(out1 + 64 * s, kOutputPrefetchAhead);
        prefetch(py0 + 16 * s, kPlanePrefetchAhead);
        prefetch(py1 + 16 * s, kPlanePrefetchAhead);
        prefetch(pu + (NV ? 16 : 8) * s, kPlanePrefetchAhead);
        if constexpr (!NV) prefetch(pv + 8 * s, kPlanePrefetchAhead);
      }
      __m128i u16, v16;
      if constexpr (NV) {
        const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pu + 16 * s));
        u16 = _mm_slli_epi16(uv, 8);
        v16 = _mm_and_si128(uv, high);
      } else {
        u16 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pu + 8 * s)));
        v16 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pv + 8 * s)));
      }
      __m128i cr, cg, cb;
      chroma8(k, u16, v16, &cr, &cg, &cb);
      const __m128i cr0 = _mm_unpacklo_epi16(cr, cr), cr1 = _mm_unpackhi_epi16(cr, cr);
      const __m128i cg0 = _mm_unpacklo_epi16(cg, cg), cg1 = _mm_unpackhi_epi16(cg, cg);
      const __m128i cb0 = _mm_unpacklo_epi16(cb, cb), cb1 = _mm_unpackhi_epi16(cb, cb);
      const __m128i ya = _mm_loadu_si128(reinterpret_cast<const __m128i*>(py0 + 16 * s));
      const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(py1 + 16 * s));
      emit16<C, SWAP>(k, luma8(k, _mm_unpacklo_epi8(zero, ya)), luma8(k, _mm_unpackhi_epi8(zero, ya)), cr0,
                      cg0, cb0, cr1, cg1, cb1, out0 + 64 * s);
      emit16<C, SWAP>(k, luma8(k, _mm_unpacklo_epi8(zero, yb)), luma8(k, _mm_unpackhi_epi8(zero, yb)), cr0,
                      cg0, cb0, cr1, cg1, cb1, out1 + 64 * s);
    }
  }
}

template <int C, bool SWAP, bool NV>
PXQ_SSE void yuv420_to_bgra_sse2(size_t width, size_t height, const uint64_t* strides,
                                 const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
  if (uint64_t{height} * dst_stride > kPrefetchOutputBytes) {
    yuv420_rows_sse2<C, SWAP, NV, true>(width, height, strides, planes, dst_stride, dst);
  } else {
    yuv420_rows_sse2<C, SWAP, NV, false>(width, height, strides, planes, dst_stride, dst);
  }
}

// RGB to BGRA: 16 pixels per step, in groups of four read as bytes 0..7 and
// 4..11 so that nothing past the group is read.
PXQ_SSE void rgb_to_bgra_sse2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                              uint64_t dst_stride, uint8_t* dst) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 12, 7, 6, -128, 15, 14, 13, -128);
  const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const size_t groups = width / 4;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t g = 0; g < groups; ++g) {
      const __m128i px = _mm_shuffle_epi8(load_group<3>(s + 12 * g), mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * g), _mm_or_si128(px, alpha));
    }
  }
}

struct Module {
  static constexpr auto argb_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &x86::rgba_to_rgb_swar<false>>;
  static constexpr auto bgra_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &x86::rgba_to_rgb_swar<true>>;
  static constexpr auto bgr_rgb = &detail::shuffle_driver<3, 3, nullptr, 0, &x86::bgr_to_rgb_swar>;
  static constexpr auto rgb_bgra = &detail::shuffle_driver<3, 4, &rgb_to_bgra_sse2, 16, &x86::rgb_to_bgra_swar>;

  // Blocks: 4 pixels for 4-byte sources, 12 for BGR. 3-byte output of the
  // YUV-to-RGB conversions runs wholly on the portable kernels.
  template <Yuv F, int S, int D, int C>
  static constexpr RgbToYuvKernel rgb_kernel = F == Yuv::I444 ? &rgb_to_i444_sse2<S, D, C>
                                                               : &rgb_to_420_sse2<S, D, C, F == Yuv::Nv12>;
  template <Yuv F, int D>
  static constexpr size_t rgb_block = D == 4 ? 4 : 12;
  template <Yuv F, int C, int D, bool SWAP>
  static constexpr YuvToRgbKernel yuv_kernel = D != 4           ? nullptr
                                              : F == Yuv::I444 ? &i444_to_bgra_sse2<C, SWAP>
                                                               : &yuv420_to_bgra_sse2<C, SWAP, F == Yuv::Nv12>;
  template <Yuv F, int D>
  static constexpr size_t yuv_block = D != 4 ? 0 : F == Yuv::I444 ? 8 : 16;
};

constexpr Column kColumn = ColumnBuilder<Module>::build();

}  // namespace

const Column& column() { return kColumn; }

}  // namespace zul_color_primitives::sse2

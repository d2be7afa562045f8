// The 128-bit column. Its kernels use SSE2 with SSSE3 byte shuffles and
// SSE4.1 lane extracts; the dispatch picks this column only on processors
// that have all three.
#include "common.hpp"

#include <immintrin.h>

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

// (first, -, second, -) per pixel: two 16-bit lanes per 32-bit pixel lane.
constexpr Mask16 pair_mask(int depth, int first, int second) {
  Mask16 m{};
  for (int i = 0; i < 4; ++i) {
    m.b[4 * i + 0] = static_cast<int8_t>(group_pos(depth, i, first));
    m.b[4 * i + 1] = -128;
    m.b[4 * i + 2] = static_cast<int8_t>(group_pos(depth, i, second));
    m.b[4 * i + 3] = -128;
  }
  return m;
}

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

template <int S, int D, int C>
struct RgbConsts {
  __m128i rg_mask, bg_mask, y_rg, y_bg, y_off, u_rg, u_bg, v_rg, v_bg, c1, uv_rg, uv_bg, c4;
  PXQ_SSE RgbConsts() {
    constexpr RgbLayout l = kRgbLayouts[S];
    static constexpr Mask16 rg = pair_mask(D, l.r, l.g);
    static constexpr Mask16 bg = pair_mask(D, l.b, l.g);
    rg_mask = load_mask(rg);
    bg_mask = load_mask(bg);
    constexpr RgbToYuvPairs p = rgb_to_yuv_pairs(C);
    y_rg = _mm_set1_epi32(p.y_rg);
    y_bg = _mm_set1_epi32(p.y_bg);
    y_off = _mm_set1_epi32(kRgbToYuv[C].yo);
    u_rg = _mm_set1_epi32(p.u_rg);
    u_bg = _mm_set1_epi32(p.u_bg);
    v_rg = _mm_set1_epi32(p.v_rg);
    v_bg = _mm_set1_epi32(p.v_bg);
    c1 = _mm_set1_epi32(kChromaOffset1);
    uv_rg = _mm_setr_epi32(p.u_rg, p.v_rg, p.u_rg, p.v_rg);
    uv_bg = _mm_setr_epi32(p.u_bg, p.v_bg, p.u_bg, p.v_bg);
    c4 = _mm_set1_epi32(kChromaOffset4);
  }
};

template <int S, int D, int C>
PXQ_SSE inline __m128i luma4(const RgbConsts<S, D, C>& k, __m128i rg, __m128i bg) {
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, k.y_rg), _mm_madd_epi16(bg, k.y_bg)), k.y_off);
  return _mm_srai_epi32(sum, 16);
}

template <int S, int D, int C>
PXQ_SSE inline void yuv4(const RgbConsts<S, D, C>& k, __m128i px, __m128i* y, __m128i* u, __m128i* v) {
  const __m128i rg = _mm_shuffle_epi8(px, k.rg_mask);
  const __m128i bg = _mm_shuffle_epi8(px, k.bg_mask);
  *y = luma4(k, rg, bg);
  *u = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, k.u_rg), _mm_madd_epi16(bg, k.u_bg)), k.c1), 16);
  *v = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, k.v_rg), _mm_madd_epi16(bg, k.v_bg)), k.c1), 16);
}

// Packed RGB to I444: groups of 4 pixels, two per step where the width
// allows.
template <int S, int D, int C>
PXQ_SSE void rgb_to_i444_sse2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                              const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const size_t pairs = width / 8;
  const bool tail = (width & 4) != 0;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* py = dst[0] + y * dst_strides[0];
    uint8_t* pu = dst[1] + y * dst_strides[1];
    uint8_t* pv = dst[2] + y * dst_strides[2];
    for (size_t g = 0; g < pairs; ++g) {
      const size_t x = 8 * g;
      __m128i y0, u0, v0, y1, u1, v1;
      yuv4(k, load_group<D>(s + D * x), &y0, &u0, &v0);
      yuv4(k, load_group<D>(s + D * (x + 4)), &y1, &u1, &v1);
      const __m128i yu = _mm_packus_epi16(_mm_packs_epi32(y0, y1), _mm_packs_epi32(u0, u1));
      const __m128i vv = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_setzero_si128());
      _mm_storel_epi64(reinterpret_cast<__m128i*>(py + x), yu);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x), _mm_unpackhi_epi64(yu, yu));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pv + x), vv);
    }
    if (tail) {
      const size_t x = 8 * pairs;
      __m128i yv, uv, vv;
      yuv4(k, load_group<D>(s + D * x), &yv, &uv, &vv);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(yv, uv), _mm_packs_epi32(vv, vv));
      store32(py + x, static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)));
      store32(pu + x, static_cast<uint32_t>(_mm_extract_epi32(bytes, 1)));
      store32(pv + x, static_cast<uint32_t>(_mm_extract_epi32(bytes, 2)));
    }
  }
}

// Luma of both rows and the chroma of the two 2x2 blocks of one group of 4
// columns. Chroma lanes: U0 V0 U1 V1.
template <int S, int D, int C>
PXQ_SSE inline void block4(const RgbConsts<S, D, C>& k, __m128i a, __m128i b, __m128i* ya, __m128i* yb,
                           __m128i* c) {
  const __m128i rga = _mm_shuffle_epi8(a, k.rg_mask), bga = _mm_shuffle_epi8(a, k.bg_mask);
  const __m128i rgb_ = _mm_shuffle_epi8(b, k.rg_mask), bgb = _mm_shuffle_epi8(b, k.bg_mask);
  *ya = luma4(k, rga, bga);
  *yb = luma4(k, rgb_, bgb);
  __m128i srg = _mm_add_epi16(rga, rgb_);
  __m128i sbg = _mm_add_epi16(bga, bgb);
  srg = _mm_add_epi16(srg, _mm_shuffle_epi32(srg, 0xB1));
  sbg = _mm_add_epi16(sbg, _mm_shuffle_epi32(sbg, 0xB1));
  *c = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(srg, k.uv_rg), _mm_madd_epi16(sbg, k.uv_bg)), k.c4),
                      18);
}

// Packed RGB to 4:2:0: groups of 4 pixels of two rows (two chroma samples),
// two groups per step where the width allows.
template <int S, int D, int C, bool NV>
PXQ_SSE void rgb_to_420_sse2(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                             const uint64_t* dst_strides, uint8_t* const* dst) {
  const RgbConsts<S, D, C> k;
  const size_t pairs = width / 8;
  const bool tail = (width & 4) != 0;
  // U0 V0 U1 V1 U2 V2 U3 V3 -> U0 U1 U2 U3 V0 V1 V2 V3.
  const __m128i planar = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, -128, -128, -128, -128, -128, -128, -128, -128);
  for (size_t j = 0; j < height / 2; ++j) {
    const uint8_t* s0 = src + 2 * j * src_stride;
    const uint8_t* s1 = s0 + src_stride;
    uint8_t* y0 = dst[0] + 2 * j * dst_strides[0];
    uint8_t* y1 = y0 + dst_strides[0];
    uint8_t* pu = dst[1] + j * dst_strides[1];
    uint8_t* pv = NV ? nullptr : dst[2] + j * dst_strides[2];
    for (size_t g = 0; g < pairs; ++g) {
      const size_t x = 8 * g;
      __m128i ya0, yb0, c0, ya1, yb1, c1;
      block4(k, load_group<D>(s0 + D * x), load_group<D>(s1 + D * x), &ya0, &yb0, &c0);
      block4(k, load_group<D>(s0 + D * (x + 4)), load_group<D>(s1 + D * (x + 4)), &ya1, &yb1, &c1);
      const __m128i yy = _mm_packus_epi16(_mm_packs_epi32(ya0, ya1), _mm_packs_epi32(yb0, yb1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), yy);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm_unpackhi_epi64(yy, yy));
      const __m128i cc = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_setzero_si128());
      if constexpr (NV) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pu + x), cc);
      } else {
        const __m128i sep = _mm_shuffle_epi8(cc, planar);
        store32(pu + x / 2, static_cast<uint32_t>(_mm_cvtsi128_si32(sep)));
        store32(pv + x / 2, static_cast<uint32_t>(_mm_extract_epi32(sep, 1)));
      }
    }
    if (tail) {
      const size_t x = 8 * pairs;
      __m128i ya, yb, c;
      block4(k, load_group<D>(s0 + D * x), load_group<D>(s1 + D * x), &ya, &yb, &c);
      const __m128i ybytes = _mm_packus_epi16(_mm_packs_epi32(ya, yb), _mm_setzero_si128());
      const __m128i cbytes = _mm_packus_epi16(_mm_packs_epi32(c, c), _mm_setzero_si128());
      store32(y0 + x, static_cast<uint32_t>(_mm_cvtsi128_si32(ybytes)));
      store32(y1 + x, static_cast<uint32_t>(_mm_extract_epi32(ybytes, 1)));
      if constexpr (NV) {
        store32(pu + x, static_cast<uint32_t>(_mm_cvtsi128_si32(cbytes)));
      } else {
        // U0 V0 U1 V1 -> U0 U1 V0 V1.
        const __m128i sep = _mm_shuffle_epi8(cbytes, planar);
        store16(pu + x / 2, static_cast<uint16_t>(_mm_extract_epi16(sep, 0)));
        store16(pv + x / 2, static_cast<uint16_t>(_mm_extract_epi16(sep, 2)));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// YUV to 4-byte RGB.

template <int C>
struct YuvConsts {
  __m128i luma, rv, gu, gv, bu, orr, og, ob, alpha16, alpha8;
  PXQ_SSE YuvConsts() {
    constexpr YuvToRgbConstants k = kYuvToRgb[C];
    luma = _mm_set1_epi16(static_cast<int16_t>(kLumaFactor));
    rv = _mm_set1_epi16(static_cast<int16_t>(k.rv));
    gu = _mm_set1_epi16(static_cast<int16_t>(k.gu));
    gv = _mm_set1_epi16(static_cast<int16_t>(k.gv));
    bu = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(k.bu)));
    orr = _mm_set1_epi16(static_cast<int16_t>(k.orr));
    og = _mm_set1_epi16(static_cast<int16_t>(k.og));
    ob = _mm_set1_epi16(static_cast<int16_t>(k.ob));
    alpha16 = _mm_set1_epi16(255);
    alpha8 = _mm_set1_epi8(-1);
  }
};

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

// I444: 16 pixels per step, and a last step of 8 where the width asks.
template <int C, bool SWAP>
PXQ_SSE void i444_to_bgra_sse2(size_t width, size_t height, const uint64_t* strides,
                               const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
  const YuvConsts<C> k;
  const __m128i zero = _mm_setzero_si128();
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
      const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(py + 16 * s));
      const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pu + 16 * s));
      const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pv + 16 * s));
      __m128i cr0, cg0, cb0, cr1, cg1, cb1;
      chroma8(k, _mm_unpacklo_epi8(zero, uu), _mm_unpacklo_epi8(zero, vv), &cr0, &cg0, &cb0);
      chroma8(k, _mm_unpackhi_epi8(zero, uu), _mm_unpackhi_epi8(zero, vv), &cr1, &cg1, &cb1);
      emit16<C, SWAP>(k, luma8(k, _mm_unpacklo_epi8(zero, yy)), luma8(k, _mm_unpackhi_epi8(zero, yy)), cr0,
                      cg0, cb0, cr1, cg1, cb1, out + 64 * s);
    }
    if (tail) {
      const size_t x = 16 * steps;
      const __m128i y16 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(py + x)));
      const __m128i u16 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pu + x)));
      const __m128i v16 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pv + x)));
      __m128i cr, cg, cb;
      chroma8(k, u16, v16, &cr, &cg, &cb);
      emit8<C, SWAP>(k, luma8(k, y16), cr, cg, cb, out + 4 * x);
    }
  }
}

// 4:2:0 to 4-byte RGB: 16 pixels of two rows per step, the chroma terms
// computed once for both rows.
template <int C, bool SWAP, bool NV>
PXQ_SSE void yuv420_to_bgra_sse2(size_t width, size_t height, const uint64_t* strides,
                                 const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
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

// Shared by every column: constants, size checks, the portable
// kernels and the drivers that split an image between a vector kernel and
// the portable kernels.
#pragma once

#include <pxq/color.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zul_color_primitives {

// ---------------------------------------------------------------------------
// Constants.

// RGB to YUV, per colour-space index (0 BT.601, 1 BT.709, 2 BT.601 full
// range, 3 BT.709 full range). Coefficients are value x 65536.
struct RgbToYuvConstants {
  int32_t yr, yg, yb, yo;
  int32_t ur, ug, ub;
  int32_t vr, vg, vb;
};

inline constexpr RgbToYuvConstants kRgbToYuv[4] = {
    {16829, 33039, 6416, 1081344, -9714, -19071, 28785, 28785, -24103, -4682},
    {11966, 40254, 4064, 1081344, -6596, -22189, 28785, 28785, -26145, -2640},
    {19595, 38470, 7471, 32768, -11058, -21709, 32767, 32767, -27439, -5328},
    {13933, 46871, 4732, 32768, -7508, -25259, 32767, 32767, -29763, -3004},
};

// Chroma offsets: the centre 128 plus a rounding that takes halves down.
inline constexpr int32_t kChromaOffset1 = 8421375;   // 128 * 65536 + 32767
inline constexpr int32_t kChromaOffset4 = 33685503;  // 128 * 262144 + 131071

// YUV to RGB, per colour-space index. Coefficients are value x 16384, the
// offsets count in 64ths of an output step and are added (they already hold
// the sign and the +32 that rounds the final shift).
struct YuvToRgbConstants {
  bool full_range;  // luma term Y * 64 instead of (Y * 19077) >> 8
  int32_t rv, gu, gv, bu;
  int32_t orr, og, ob;
};

inline constexpr YuvToRgbConstants kYuvToRgb[4] = {
    {false, 26149, 6419, 13320, 33050, -14234, 8709, -17685},
    {false, 29372, 3494, 8731, 34610, -15846, 4952, -18465},
    {true, 22970, 5638, 11700, 29032, -11363, 8633, -14370},
    {true, 25802, 3069, 7670, 30402, -12768, 5359, -15050},
};

inline constexpr int32_t kLumaFactor = 19077;

// The YUV-to-RGB constants as the 16-bit lanes of the vector kernels'
// unsigned high multiplies and wrapping additions. The blue factor passes
// 32767 and is meant as unsigned; every other value fits a signed lane.
struct YuvToRgbLanes {
  int16_t luma, rv, gu, gv, bu, orr, og, ob;
};

constexpr int16_t lane16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

constexpr YuvToRgbLanes yuv_to_rgb_lanes(int c) {
  const YuvToRgbConstants k = kYuvToRgb[c];
  return {lane16(kLumaFactor), lane16(k.rv), lane16(k.gu), lane16(k.gv),
          lane16(k.bu),        lane16(k.orr), lane16(k.og), lane16(k.ob)};
}

// Two 16-bit lanes of one 32-bit lane, low lane first: the coefficient
// pairs of the vector kernels' multiply-adds.
constexpr int32_t pair16(int32_t lo, int32_t hi) {
  return static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu));
}

// Source layouts of the RGB-to-YUV conversions: byte offsets of R, G and B.
// 0 ARGB, 1 BGRA, 2 BGR.
struct RgbLayout {
  int r, g, b;
};
inline constexpr RgbLayout kRgbLayouts[3] = {{1, 2, 3}, {2, 1, 0}, {2, 1, 0}};

// ---------------------------------------------------------------------------
// Size checks.

namespace detail {

constexpr uint64_t half_up(uint64_t v) { return v - v / 2; }

// A plane of `rows` rows `stride` apart, each of `row_bytes` bytes, fits in
// `len` bytes. The last row needs only its own bytes; a product that does not
// fit in 64 bits fails.
inline bool plane_fits(size_t len, uint64_t rows, uint64_t stride, uint64_t row_bytes) {
  if (len < row_bytes) return false;
  if (rows <= 1) return true;
  uint64_t offset = 0;
  if (__builtin_mul_overflow(rows - 1, stride, &offset)) return false;
  return offset <= len - row_bytes;
}

constexpr uint64_t resolve(uint64_t stride, uint64_t fallback) { return stride ? stride : fallback; }

// 0 for a negative sum, 255 from 16384 up, else the sum shifted right by 6;
// written without branches (random pictures would mispredict them).
inline uint8_t clamp_rgb(int32_t v) {
  v = v < 0 ? 0 : v;
  v = v > 16383 ? 16383 : v;
  return static_cast<uint8_t>(v >> 6);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Kernel signatures shared by the columns.

// RGB to YUV: dst_strides and dst hold Y, U, V (NV12: Y, UV, unused).
using RgbToYuvKernel = void (*)(size_t width, size_t height, uint64_t src_stride,
                                const uint8_t* src, const uint64_t* dst_strides,
                                uint8_t* const* dst);
// YUV to RGB: strides and planes hold Y, U, V (NV12: Y, UV, unused).
using YuvToRgbKernel = void (*)(size_t width, size_t height, const uint64_t* strides,
                                const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst);
// Packed reorderings.
using ShuffleKernel = void (*)(size_t width, size_t height, uint64_t src_stride,
                               const uint8_t* src, uint64_t dst_stride, uint8_t* dst);

// ---------------------------------------------------------------------------
// Portable kernels.

namespace x86 {

// Packed RGB (layout S, depth D) to I444 with colour space C.
template <int S, int D, int C>
void rgb_to_yuv_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                     const uint64_t* dst_strides, uint8_t* const* dst) {
  constexpr RgbToYuvConstants k = kRgbToYuv[C];
  constexpr RgbLayout l = kRgbLayouts[S];
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* py = dst[0] + y * dst_strides[0];
    uint8_t* pu = dst[1] + y * dst_strides[1];
    uint8_t* pv = dst[2] + y * dst_strides[2];
    for (size_t x = 0; x < width; ++x) {
      const int32_t r = s[x * D + l.r], g = s[x * D + l.g], b = s[x * D + l.b];
      py[x] = static_cast<uint8_t>((k.yr * r + k.yg * g + k.yb * b + k.yo) >> 16);
      pu[x] = static_cast<uint8_t>((k.ur * r + k.ug * g + k.ub * b + kChromaOffset1) >> 16);
      pv[x] = static_cast<uint8_t>((k.vr * r + k.vg * g + k.vb * b + kChromaOffset1) >> 16);
    }
  }
}

// Packed RGB to 4:2:0 (NV = false: I420, true: NV12). An odd last column or
// row is counted twice in the chroma of its block.
template <int S, int D, int C, bool NV>
void rgb_to_subsampled_yuv_swar(size_t width, size_t height, uint64_t src_stride,
                                const uint8_t* src, const uint64_t* dst_strides,
                                uint8_t* const* dst) {
  constexpr RgbToYuvConstants k = kRgbToYuv[C];
  constexpr RgbLayout l = kRgbLayouts[S];
  const size_t cw = detail::half_up(width);
  for (size_t i = 0; i < detail::half_up(height); ++i) {
    const size_t r0 = 2 * i;
    const size_t r1 = r0 + 1 < height ? r0 + 1 : r0;
    const uint8_t* s0 = src + r0 * src_stride;
    const uint8_t* s1 = src + r1 * src_stride;
    uint8_t* y0 = dst[0] + r0 * dst_strides[0];
    uint8_t* y1 = dst[0] + r1 * dst_strides[0];
    for (size_t x = 0; x < width; ++x) {
      y0[x] = static_cast<uint8_t>(
          (k.yr * s0[x * D + l.r] + k.yg * s0[x * D + l.g] + k.yb * s0[x * D + l.b] + k.yo) >> 16);
    }
    if (r1 != r0) {
      for (size_t x = 0; x < width; ++x) {
        y1[x] = static_cast<uint8_t>(
            (k.yr * s1[x * D + l.r] + k.yg * s1[x * D + l.g] + k.yb * s1[x * D + l.b] + k.yo) >>
            16);
      }
    }
    uint8_t* pu = dst[1] + i * dst_strides[1];
    uint8_t* pv = NV ? nullptr : dst[2] + i * dst_strides[2];
    for (size_t c = 0; c < cw; ++c) {
      const size_t x0 = 2 * c;
      const size_t x1 = x0 + 1 < width ? x0 + 1 : x0;
      const int32_t sr = s0[x0 * D + l.r] + s0[x1 * D + l.r] + s1[x0 * D + l.r] + s1[x1 * D + l.r];
      const int32_t sg = s0[x0 * D + l.g] + s0[x1 * D + l.g] + s1[x0 * D + l.g] + s1[x1 * D + l.g];
      const int32_t sb = s0[x0 * D + l.b] + s0[x1 * D + l.b] + s1[x0 * D + l.b] + s1[x1 * D + l.b];
      const uint8_t u = static_cast<uint8_t>((k.ur * sr + k.ug * sg + k.ub * sb + kChromaOffset4) >> 18);
      const uint8_t v = static_cast<uint8_t>((k.vr * sr + k.vg * sg + k.vb * sb + kChromaOffset4) >> 18);
      if constexpr (NV) {
        pu[2 * c] = u;
        pu[2 * c + 1] = v;
      } else {
        pu[c] = u;
        pv[c] = v;
      }
    }
  }
}

template <int C>
inline void yuv_pixel(int32_t yy, int32_t cr, int32_t cg, int32_t cb, uint8_t* out_r,
                      uint8_t* out_g, uint8_t* out_b) {
  constexpr YuvToRgbConstants k = kYuvToRgb[C];
  const int32_t yt = k.full_range ? yy * 64 : (yy * kLumaFactor) >> 8;
  *out_r = detail::clamp_rgb(yt + cr);
  *out_g = detail::clamp_rgb(yt + cg);
  *out_b = detail::clamp_rgb(yt + cb);
}

template <int D, bool SWAP>
inline void store_rgb(uint8_t* p, uint8_t r, uint8_t g, uint8_t b) {
  p[0] = SWAP ? b : r;
  p[1] = g;
  p[2] = SWAP ? r : b;
  if constexpr (D == 4) p[3] = 255;
}

// Chroma terms of one sample pair, offsets included.
template <int C>
inline void chroma_terms(int32_t u, int32_t v, int32_t* cr, int32_t* cg, int32_t* cb) {
  constexpr YuvToRgbConstants k = kYuvToRgb[C];
  *cr = ((v * k.rv) >> 8) + k.orr;
  *cg = k.og - ((u * k.gu) >> 8) - ((v * k.gv) >> 8);
  *cb = ((u * k.bu) >> 8) + k.ob;
}

// I444 to packed RGB (depth D, SWAP: blue first).
template <int C, int D, bool SWAP>
void yuv_to_rgb_swar(size_t width, size_t height, const uint64_t* strides,
                     const uint8_t* const* planes, uint64_t dst_stride, uint8_t* dst) {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* py = planes[0] + y * strides[0];
    const uint8_t* pu = planes[1] + y * strides[1];
    const uint8_t* pv = planes[2] + y * strides[2];
    uint8_t* out = dst + y * dst_stride;
    for (size_t x = 0; x < width; ++x) {
      int32_t cr, cg, cb;
      chroma_terms<C>(pu[x], pv[x], &cr, &cg, &cb);
      uint8_t r, g, b;
      yuv_pixel<C>(py[x], cr, cg, cb, &r, &g, &b);
      store_rgb<D, SWAP>(out + x * D, r, g, b);
    }
  }
}

// 4:2:0 to packed RGB (NV = false: I420, true: NV12). The chroma terms of a
// 2x2 block are computed once for its four pixels; an odd last column or
// row takes the chroma of its block.
template <int C, int D, bool SWAP, bool NV>
void subsampled_yuv_to_rgb_swar(size_t width, size_t height, const uint64_t* strides,
                                const uint8_t* const* planes, uint64_t dst_stride,
                                uint8_t* dst) {
  for (size_t i = 0; i < detail::half_up(height); ++i) {
    const size_t r0 = 2 * i;
    const bool pair = r0 + 1 < height;
    const uint8_t* py0 = planes[0] + r0 * strides[0];
    const uint8_t* py1 = pair ? py0 + strides[0] : py0;
    const uint8_t* pu = planes[1] + i * strides[1];
    const uint8_t* pv = NV ? pu + 1 : planes[2] + i * strides[2];
    uint8_t* out0 = dst + r0 * dst_stride;
    uint8_t* out1 = pair ? out0 + dst_stride : out0;
    for (size_t x = 0; x < width; x += 2) {
      const size_t k = x / 2;
      int32_t cr, cg, cb;
      chroma_terms<C>(pu[NV ? 2 * k : k], pv[NV ? 2 * k : k], &cr, &cg, &cb);
      const bool right = x + 1 < width;
      uint8_t r, g, b;
      yuv_pixel<C>(py0[x], cr, cg, cb, &r, &g, &b);
      store_rgb<D, SWAP>(out0 + x * D, r, g, b);
      if (right) {
        yuv_pixel<C>(py0[x + 1], cr, cg, cb, &r, &g, &b);
        store_rgb<D, SWAP>(out0 + (x + 1) * D, r, g, b);
      }
      if (pair) {
        yuv_pixel<C>(py1[x], cr, cg, cb, &r, &g, &b);
        store_rgb<D, SWAP>(out1 + x * D, r, g, b);
        if (right) {
          yuv_pixel<C>(py1[x + 1], cr, cg, cb, &r, &g, &b);
          store_rgb<D, SWAP>(out1 + (x + 1) * D, r, g, b);
        }
      }
    }
  }
}

// ARGB (BLUE_FIRST false) or BGRA (true) to RGB.
template <bool BLUE_FIRST>
void rgba_to_rgb_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                      uint64_t dst_stride, uint8_t* dst) {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t x = 0; x < width; ++x) {
      d[3 * x + 0] = BLUE_FIRST ? s[4 * x + 2] : s[4 * x + 1];
      d[3 * x + 1] = BLUE_FIRST ? s[4 * x + 1] : s[4 * x + 2];
      d[3 * x + 2] = BLUE_FIRST ? s[4 * x + 0] : s[4 * x + 3];
    }
  }
}

void bgr_to_rgb_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                     uint64_t dst_stride, uint8_t* dst);
void rgb_to_bgra_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                      uint64_t dst_stride, uint8_t* dst);

}  // namespace x86

// ---------------------------------------------------------------------------
// Drivers: check, resolve default strides, vector bulk, portable strip and
// last row. A null vector kernel (or block 0) leaves everything to the
// portable kernel.

namespace detail {

enum class Yuv { I444, I420, Nv12 };

// RGB (layout S, depth D) to YUV format F in colour space C. VEC converts the
// block-aligned bulk (width a multiple of B; 4:2:0: whole row pairs).
template <Yuv F, int S, int D, int C, RgbToYuvKernel VEC, size_t B>
bool rgb_yuv_driver(uint32_t width, uint32_t height, Strides src_strides, SrcPlanes src,
                    Strides dst_strides, DstPlanes dst) {
  if (width == 0 || height == 0) return true;
  constexpr size_t planes = F == Yuv::Nv12 ? 2 : 3;
  if (src_strides.size() < 1 || src.size() < 1) return false;
  if (dst_strides.size() < planes || dst.size() < planes) return false;
  const uint64_t w = width, h = height;
  const uint64_t cw = half_up(w), ch = half_up(h);
  const uint64_t src_row = w * D;
  const uint64_t chroma_rows = F == Yuv::I444 ? h : ch;
  const uint64_t chroma_row = F == Yuv::I444 ? w : (F == Yuv::I420 ? cw : 2 * cw);
  const uint64_t ss = resolve(src_strides[0], src_row);
  uint64_t ds[3] = {resolve(dst_strides[0], w), resolve(dst_strides[1], chroma_row), 0};
  if constexpr (planes == 3) ds[2] = resolve(dst_strides[2], chroma_row);
  if (!plane_fits(src[0].len, h, ss, src_row)) return false;
  if (!plane_fits(dst[0].len, h, ds[0], w)) return false;
  for (size_t p = 1; p < planes; ++p) {
    if (!plane_fits(dst[p].len, chroma_rows, ds[p], chroma_row)) return false;
  }

  const uint8_t* s = src[0].data;
  uint8_t* d[3] = {dst[0].data, dst[1].data, planes == 3 ? dst[2].data : nullptr};
  constexpr RgbToYuvKernel portable = F == Yuv::I444
                                          ? &x86::rgb_to_yuv_swar<S, D, C>
                                          : &x86::rgb_to_subsampled_yuv_swar<S, D, C, F == Yuv::Nv12>;
  const uint64_t bw = (VEC != nullptr && B != 0) ? (w / B) * B : 0;
  if constexpr (F == Yuv::I444) {
    if (bw > 0) VEC(bw, h, ss, s, ds, d);
    if (w > bw) {
      uint8_t* dd[3] = {d[0] + bw, d[1] + bw, d[2] + bw};
      portable(w - bw, h, ss, s + D * bw, ds, dd);
    }
  } else {
    if (bw > 0 && h >= 2) VEC(bw, h / 2 * 2, ss, s, ds, d);
    if (w > bw) {
      uint8_t* dd[3] = {d[0] + bw, d[1] + (F == Yuv::Nv12 ? bw : bw / 2),
                        planes == 3 ? d[2] + bw / 2 : nullptr};
      // Without a vector bulk this is the whole image, odd last row included.
      portable(w - bw, h, ss, s + D * bw, ds, dd);
    }
    if ((h & 1) && bw > 0) {
      const uint64_t last = h - 1, crow = h / 2;
      uint8_t* dd[3] = {d[0] + last * ds[0], d[1] + crow * ds[1],
                        planes == 3 ? d[2] + crow * ds[2] : nullptr};
      portable(w, 1, ss, s + last * ss, ds, dd);
    }
  }
  return true;
}

// YUV format F in colour space C to packed RGB of depth D (SWAP: blue first).
template <Yuv F, int C, int D, bool SWAP, YuvToRgbKernel VEC, size_t B>
bool yuv_rgb_driver(uint32_t width, uint32_t height, Strides src_strides, SrcPlanes src,
                    Strides dst_strides, DstPlanes dst) {
  if (width == 0 || height == 0) return true;
  constexpr size_t planes = F == Yuv::Nv12 ? 2 : 3;
  if (src_strides.size() < planes || src.size() < planes) return false;
  if (dst_strides.size() < 1 || dst.size() < 1) return false;
  const uint64_t w = width, h = height;
  const uint64_t cw = half_up(w), ch = half_up(h);
  const uint64_t chroma_rows = F == Yuv::I444 ? h : ch;
  const uint64_t chroma_row = F == Yuv::I444 ? w : (F == Yuv::I420 ? cw : 2 * cw);
  const uint64_t dst_row = w * D;
  uint64_t ss[3] = {resolve(src_strides[0], w), resolve(src_strides[1], chroma_row), 0};
  if constexpr (planes == 3) ss[2] = resolve(src_strides[2], chroma_row);
  const uint64_t ds = resolve(dst_strides[0], dst_row);
  if (!plane_fits(src[0].len, h, ss[0], w)) return false;
  for (size_t p = 1; p < planes; ++p) {
    if (!plane_fits(src[p].len, chroma_rows, ss[p], chroma_row)) return false;
  }
  if (!plane_fits(dst[0].len, h, ds, dst_row)) return false;

  const uint8_t* s[3] = {src[0].data, src[1].data, planes == 3 ? src[2].data : nullptr};
  uint8_t* d = dst[0].data;
  constexpr YuvToRgbKernel portable = F == Yuv::I444
                                          ? &x86::yuv_to_rgb_swar<C, D, SWAP>
                                          : &x86::subsampled_yuv_to_rgb_swar<C, D, SWAP, F == Yuv::Nv12>;
  const uint64_t bw = (VEC != nullptr && B != 0) ? (w / B) * B : 0;
  if constexpr (F == Yuv::I444) {
    if (bw > 0) VEC(bw, h, ss, s, ds, d);
    if (w > bw) {
      const uint8_t* sv[3] = {s[0] + bw, s[1] + bw, s[2] + bw};
      portable(w - bw, h, ss, sv, ds, d + D * bw);
    }
  } else {
    if (bw > 0 && h >= 2) VEC(bw, h / 2 * 2, ss, s, ds, d);
    if (w > bw) {
      const uint8_t* sv[3] = {s[0] + bw, s[1] + (F == Yuv::Nv12 ? bw : bw / 2),
                              planes == 3 ? s[2] + bw / 2 : nullptr};
      portable(w - bw, h, ss, sv, ds, d + D * bw);
    }
    if ((h & 1) && bw > 0) {
      const uint64_t last = h - 1, crow = h / 2;
      const uint8_t* sv[3] = {s[0] + last * ss[0], s[1] + crow * ss[1],
                              planes == 3 ? s[2] + crow * ss[2] : nullptr};
      portable(w, 1, ss, sv, ds, d + last * ds);
    }
  }
  return true;
}

// Packed reordering from DS to DD bytes per pixel: VEC on the block-aligned
// columns (B = 1: the whole width), PORTABLE on the rest.
template <int DS, int DD, ShuffleKernel VEC, size_t B, ShuffleKernel PORTABLE>
bool shuffle_driver(uint32_t width, uint32_t height, Strides src_strides, SrcPlanes src,
                    Strides dst_strides, DstPlanes dst) {
  if (width == 0 || height == 0) return true;
  if (src_strides.empty() || src.empty() || dst_strides.empty() || dst.empty()) return false;
  const uint64_t w = width, h = height;
  const uint64_t ss = resolve(src_strides[0], w * DS);
  const uint64_t ds = resolve(dst_strides[0], w * DD);
  if (!plane_fits(src[0].len, h, ss, w * DS)) return false;
  if (!plane_fits(dst[0].len, h, ds, w * DD)) return false;
  const uint64_t bw = (VEC != nullptr && B != 0) ? (w / B) * B : 0;
  if (bw > 0) VEC(bw, h, ss, src[0].data, ds, dst[0].data);
  if (w > bw) PORTABLE(w - bw, h, ss, src[0].data + DS * bw, ds, dst[0].data + DD * bw);
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Columns: 88 converters in the order of the conversion list.

inline constexpr size_t kConversionCount = 88;
using Column = std::array<Converter, kConversionCount>;

// Builds a column from a module M that provides the four reorderings
// argb_rgb, bgra_rgb, bgr_rgb, rgb_bgra and, per format, the vector kernels
// and their blocks: rgb_kernel<F, S, D, C> with rgb_block<F, D>, and
// yuv_kernel<F, C, D, SWAP> with yuv_block<F, D> (nullptr / 0: the portable
// kernels do everything).
//
// Order: the four reorderings; RGB to YUV by source (argb, bgra, bgr),
// destination (i444, i420, nv12) and colour space; YUV to RGB by source
// (i444, i420, nv12), colour space and output (bgra, bgr, rgba, rgb).
template <class M>
struct ColumnBuilder {
  static constexpr detail::Yuv kFormats[3] = {detail::Yuv::I444, detail::Yuv::I420, detail::Yuv::Nv12};

  template <size_t I>
  static constexpr Converter at() {
    if constexpr (I == 0) {
      return M::argb_rgb;
    } else if constexpr (I == 1) {
      return M::bgra_rgb;
    } else if constexpr (I == 2) {
      return M::bgr_rgb;
    } else if constexpr (I == 3) {
      return M::rgb_bgra;
    } else if constexpr (I < 40) {
      constexpr int k = static_cast<int>(I) - 4;
      constexpr int s = k / 12, c = k % 4;
      constexpr detail::Yuv f = kFormats[(k / 4) % 3];
      constexpr int d = s == 2 ? 3 : 4;
      return &detail::rgb_yuv_driver<f, s, d, c, M::template rgb_kernel<f, s, d, c>, M::template rgb_block<f, d>>;
    } else {
      constexpr int k = static_cast<int>(I) - 40;
      constexpr int c = (k / 4) % 4, o = k % 4;
      constexpr detail::Yuv f = kFormats[k / 16];
      constexpr int d = (o == 0 || o == 2) ? 4 : 3;
      constexpr bool swap = o <= 1;
      return &detail::yuv_rgb_driver<f, c, d, swap, M::template yuv_kernel<f, c, d, swap>,
                                     M::template yuv_block<f, d>>;
    }
  }
  template <size_t... I>
  static constexpr Column build(std::index_sequence<I...>) {
    return Column{at<I>()...};
  }
  static constexpr Column build() { return build(std::make_index_sequence<kConversionCount>{}); }
};

namespace x86 {
const Column& column();
}
namespace sse2 {
// The same kernels in the legacy SSE encoding and in the VEX encoding (for
// processors with AVX and its register state enabled).
const Column& column();
const Column& vex_column();
}
namespace avx2 {
const Column& column();
}

}  // namespace zul_color_primitives

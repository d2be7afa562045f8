// The portable column: every conversion on the portable kernels.
#include "common.hpp"

namespace zul_color_primitives::x86 {

void bgr_to_rgb_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                     uint64_t dst_stride, uint8_t* dst) {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t x = 0; x < width; ++x) {
      d[3 * x + 0] = s[3 * x + 2];
      d[3 * x + 1] = s[3 * x + 1];
      d[3 * x + 2] = s[3 * x + 0];
    }
  }
}

void rgb_to_bgra_swar(size_t width, size_t height, uint64_t src_stride, const uint8_t* src,
                      uint64_t dst_stride, uint8_t* dst) {
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    for (size_t x = 0; x < width; ++x) {
      d[4 * x + 0] = s[3 * x + 2];
      d[4 * x + 1] = s[3 * x + 1];
      d[4 * x + 2] = s[3 * x + 0];
      d[4 * x + 3] = 255;
    }
  }
}

namespace {

using detail::Yuv;

struct Module {
  static constexpr auto argb_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &rgba_to_rgb_swar<false>>;
  static constexpr auto bgra_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &rgba_to_rgb_swar<true>>;
  static constexpr auto bgr_rgb = &detail::shuffle_driver<3, 3, nullptr, 0, &bgr_to_rgb_swar>;
  static constexpr auto rgb_bgra = &detail::shuffle_driver<3, 4, nullptr, 0, &rgb_to_bgra_swar>;

  template <int S, int D, int C>
  static bool rgb_i444(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::rgb_yuv_driver<Yuv::I444, S, D, C, nullptr, 0>(w, h, ss, s, ds, d);
  }
  template <int S, int D, int C>
  static bool rgb_i420(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::rgb_yuv_driver<Yuv::I420, S, D, C, nullptr, 0>(w, h, ss, s, ds, d);
  }
  template <int S, int D, int C>
  static bool rgb_nv12(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::rgb_yuv_driver<Yuv::Nv12, S, D, C, nullptr, 0>(w, h, ss, s, ds, d);
  }
  template <int C, int D, bool SWAP>
  static bool i444_rgb(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::yuv_rgb_driver<Yuv::I444, C, D, SWAP, nullptr, 0>(w, h, ss, s, ds, d);
  }
  template <int C, int D, bool SWAP>
  static bool i420_rgb(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::yuv_rgb_driver<Yuv::I420, C, D, SWAP, nullptr, 0>(w, h, ss, s, ds, d);
  }
  template <int C, int D, bool SWAP>
  static bool nv12_rgb(uint32_t w, uint32_t h, Strides ss, SrcPlanes s, Strides ds, DstPlanes d) {
    return detail::yuv_rgb_driver<Yuv::Nv12, C, D, SWAP, nullptr, 0>(w, h, ss, s, ds, d);
  }
};

constexpr Column kColumn = ColumnBuilder<Module>::build();

}  // namespace

const Column& column() { return kColumn; }

}  // namespace zul_color_primitives::x86

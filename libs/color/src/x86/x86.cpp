// The portable column: every conversion on the portable kernels.
#include "common.hpp"

namespace zul_color_primitives::x86 {

// Copies row by row through the strides and touches only 3 * width bytes of each row, so padding
// stays as it was. Source and destination must not be the same buffer: byte 0 is written before it
// is read back for byte 2, and a pixel 1, 2, 3 would become 3, 2, 3.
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

// Each pixel grows from three to four bytes: 10, 20, 30 becomes 30, 20, 10, 255, with the alpha
// byte always opaque.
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

// The traits ColumnBuilder reads. The null kernels and zero block sizes hold for every template
// argument, since nothing is specialised here.
struct Module {
  static constexpr auto argb_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &rgba_to_rgb_swar<false>>;
  static constexpr auto bgra_rgb = &detail::shuffle_driver<4, 3, nullptr, 0, &rgba_to_rgb_swar<true>>;
  static constexpr auto bgr_rgb = &detail::shuffle_driver<3, 3, nullptr, 0, &bgr_to_rgb_swar>;
  static constexpr auto rgb_bgra = &detail::shuffle_driver<3, 4, nullptr, 0, &rgb_to_bgra_swar>;

  template <Yuv F, int S, int D, int C>
  static constexpr RgbToYuvKernel rgb_kernel = nullptr;
  template <Yuv F, int D>
  static constexpr size_t rgb_block = 0;
  template <Yuv F, int C, int D, bool SWAP>
  static constexpr YuvToRgbKernel yuv_kernel = nullptr;
  template <Yuv F, int D>
  static constexpr size_t yuv_block = 0;
};

// Built at compile time, so the table needs no start-up initialisation.
constexpr Column kColumn = ColumnBuilder<Module>::build();

}  // namespace

const Column& column() { return kColumn; }

}  // namespace zul_color_primitives::x86

// The contract of the portable 4:2:0 kernels that the vector columns rely
// on: a part of an image starting at an even column, or the lone last row of
// an odd height, converts to the same bytes as the whole image.
#include "test_util.hpp"

namespace {

using namespace pxq_test;

TEST(PortableKernels, YuvToRgbPartsGiveTheBytesOfTheWhole) {
  constexpr uint32_t w = 37, h = 5, cw = 19, ch = 3, depth = 4;
  std::mt19937_64 rng(5);
  std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch);
  fill_random(y.data(), y.size(), rng);
  fill_random(u.data(), u.size(), rng);
  fill_random(v.data(), v.size(), rng);
  const uint64_t strides[3] = {w, cw, cw};
  const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  std::vector<uint8_t> whole(w * h * depth), parts(w * h * depth);
  zcp::x86::subsampled_yuv_to_rgb_swar<0, 4, true, false>(w, h, strides, planes, w * depth, whole.data());
  // Columns 0..31 of rows 0..3, then columns 32..36 of all rows, then row 4.
  zcp::x86::subsampled_yuv_to_rgb_swar<0, 4, true, false>(32, 4, strides, planes, w * depth, parts.data());
  const uint8_t* moved[3] = {y.data() + 32, u.data() + 16, v.data() + 16};
  zcp::x86::subsampled_yuv_to_rgb_swar<0, 4, true, false>(5, h, strides, moved, w * depth, parts.data() + 32 * depth);
  const uint8_t* last[3] = {y.data() + 4 * w, u.data() + 2 * cw, v.data() + 2 * cw};
  zcp::x86::subsampled_yuv_to_rgb_swar<0, 4, true, false>(w, 1, strides, last, w * depth, parts.data() + 4 * w * depth);
  EXPECT_EQ(whole, parts);
}

TEST(PortableKernels, RgbToYuvPartsGiveTheBytesOfTheWhole) {
  constexpr uint32_t w = 37, h = 5, cw = 19, ch = 3;
  std::mt19937_64 rng(6);
  std::vector<uint8_t> src(w * h * 4);
  fill_random(src.data(), src.size(), rng);
  struct Out {
    std::vector<uint8_t> y = std::vector<uint8_t>(w * h), u = std::vector<uint8_t>(cw * ch),
                         v = std::vector<uint8_t>(cw * ch);
  } whole, parts;
  const uint64_t strides[3] = {w, cw, cw};
  uint8_t* wp[3] = {whole.y.data(), whole.u.data(), whole.v.data()};
  zcp::x86::rgb_to_subsampled_yuv_swar<1, 4, 0, false>(w, h, w * 4, src.data(), strides, wp);
  uint8_t* pp[3] = {parts.y.data(), parts.u.data(), parts.v.data()};
  zcp::x86::rgb_to_subsampled_yuv_swar<1, 4, 0, false>(32, 4, w * 4, src.data(), strides, pp);
  uint8_t* moved[3] = {parts.y.data() + 32, parts.u.data() + 16, parts.v.data() + 16};
  zcp::x86::rgb_to_subsampled_yuv_swar<1, 4, 0, false>(5, h, w * 4, src.data() + 128, strides, moved);
  uint8_t* last[3] = {parts.y.data() + 4 * w, parts.u.data() + 2 * cw, parts.v.data() + 2 * cw};
  zcp::x86::rgb_to_subsampled_yuv_swar<1, 4, 0, false>(w, 1, w * 4, src.data() + 4 * w * 4, strides, last);
  EXPECT_EQ(whole.y, parts.y);
  EXPECT_EQ(whole.u, parts.u);
  EXPECT_EQ(whole.v, parts.v);
}

}  // namespace

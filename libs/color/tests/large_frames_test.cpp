// Frames large enough for the 128-bit 4:2:0 kernels to write the destination
// with streaming stores: byte identity with the portable column, nothing
// written outside the rows, and the same bytes when the destination is not
// 16-byte aligned (ordinary stores).
#include "test_util.hpp"

namespace {

using namespace pxq_test;

struct LargeCase {
  const char* entry;
  uint32_t w, h;
  uint64_t dst_stride;  // 0: packed
  size_t dst_offset;    // from a page boundary
};

// 2064 x 2034 x 4 bytes passes 16 MiB. Width 2071 leaves a portable strip
// beside the vector bulk; an odd height leaves a portable last row.
const LargeCase kCases[] = {
    {"i420_bt601_bgra", 2064, 2034, 0, 0},    {"nv12_bt601_bgra", 2064, 2034, 0, 0},
    {"i420_bt709fr_rgba", 2071, 2035, 8304, 0}, {"nv12_bt709fr_rgba", 2071, 2035, 8304, 0},
    {"i420_bt709_bgra", 2064, 2034, 0, 4},    {"nv12_bt601fr_rgba", 2064, 2034, 8272, 8},
};

TEST(LargeFrames, FourTwoZeroToFourBytesMatchesThePortableColumn) {
  std::vector<int> cols;
  for (int c = 1; c <= 2; ++c)
    if (column_available(c)) cols.push_back(c);
  if (cols.empty()) GTEST_SKIP() << "no vector column on this processor";
  std::mt19937_64 rng(2024);
  for (const LargeCase& lc : kCases) {
    SCOPED_TRACE(::testing::Message() << lc.entry << " " << lc.w << "x" << lc.h << " stride " << lc.dst_stride
                                      << " offset " << lc.dst_offset);
    const zcp::ConversionRow* row = find_conversion(lc.entry);
    ASSERT_NE(row, nullptr);
    const bool nv12 = lc.entry[0] == 'n';
    const uint64_t cw = lc.w - lc.w / 2, ch = lc.h - lc.h / 2;
    std::vector<uint8_t> y(uint64_t{lc.w} * lc.h), u(cw * ch), v(cw * ch), uv(2 * cw * ch);
    for (auto* p : {&y, &u, &v, &uv}) fill_random(p->data(), p->size(), rng);
    std::vector<zcp::SrcPlane> src;
    if (nv12) {
      src = {{y.data(), y.size()}, {uv.data(), uv.size()}};
    } else {
      src = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
    }
    const uint64_t row_bytes = uint64_t{lc.w} * 4;
    const uint64_t stride = lc.dst_stride ? lc.dst_stride : row_bytes;
    const size_t len = stride * (lc.h - 1) + row_bytes;
    GuardedBuffer want(len + lc.dst_offset, false), got(len + lc.dst_offset, false);
    for (size_t i = 0; i < want.size(); ++i) want.data()[i] = got.data()[i] = canary(i);
    const std::vector<zcp::DstPlane> dwant = {{want.data() + lc.dst_offset, len}};
    ASSERT_TRUE(run_cell(*row, 0, lc.w, lc.h, {0, 0, 0}, src, {lc.dst_stride}, dwant));
    for (int c : cols) {
      for (size_t i = 0; i < got.size(); ++i) got.data()[i] = canary(i);
      const std::vector<zcp::DstPlane> dgot = {{got.data() + lc.dst_offset, len}};
      ASSERT_TRUE(run_cell(*row, c, lc.w, lc.h, {0, 0, 0}, src, {lc.dst_stride}, dgot));
      // Canaries before the frame and between rows compare equal too.
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size())) << kColumnNames[c];
    }
    for (uint64_t r = 0; r + 1 < lc.h; ++r) {
      const size_t gap = lc.dst_offset + r * stride + row_bytes;
      for (size_t i = gap; i < gap + (stride - row_bytes); ++i) ASSERT_EQ(got.data()[i], canary(i));
    }
  }
}

}  // namespace

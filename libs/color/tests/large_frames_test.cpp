// 4:2:0 frames large enough (tens of megabytes with their output) that the
// vector columns may walk the rows in another order than for small frames,
// since the best order depends on whether the frame stays in the cache.
// Every I420 and NV12 conversion must still give the portable column's
// bytes, with strides that leave gaps, an unaligned width and an odd height
// (so the portable strip and last row join the bulk), planes that end at a
// PROT_NONE page, and the gaps between destination rows left alone.
#include <memory>

#include "test_util.hpp"

namespace {

using namespace pxq_test;

// Bulk 2080 x 2000 pixels: 18.7 MB with 3-byte output, 22.9 MB with 4-byte
// (planes and output), above the 16 MiB from which the 4:2:0 kernels of
// the 256-bit column and of the legacy 128-bit build go one row at a time.
constexpr uint32_t kWidth = 2085, kHeight = 2001;

using LargeFrames = ColumnTest;

TEST_P(LargeFrames, SubsampledToRgbMatchesThePortableColumn) {
  const int column = GetParam();
  std::mt19937_64 rng(77 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (const zcp::PixelFormat sf : {zcp::PixelFormat::I420, zcp::PixelFormat::Nv12}) {
    // One source per format, shared by its conversions.
    const uint32_t planes = planes_of(sf);
    std::vector<uint64_t> src_strides;
    std::vector<std::unique_ptr<GuardedBuffer>> src;
    std::vector<zcp::SrcPlane> src_planes;
    for (uint32_t p = 0; p < planes; ++p) {
      const uint64_t row = plane_row_bytes(sf, p, kWidth), stride = row + 3 + p;
      src_strides.push_back(stride);
      src.push_back(std::make_unique<GuardedBuffer>(stride * (plane_rows(sf, p, kHeight) - 1) + row));
      fill_random(src.back()->data(), src.back()->size(), rng);
      src_planes.push_back({src.back()->data(), src.back()->size()});
    }
    // Destinations per output depth, canaries written once: a gap byte
    // touched by any conversion of that depth stays detected.
    std::unique_ptr<GuardedBuffer> want[5], got[5];
    for (size_t r = 0; r < zcp::kConversionCount; ++r) {
      const zcp::ConversionRow& row = rows[r];
      if (format_of_key(row.src_key).pf != sf) continue;
      const zcp::PixelFormat df = format_of_key(row.dst_key).pf;
      SCOPED_TRACE(::testing::Message() << row.name << " " << kColumnNames[column]);
      const uint64_t dst_row = plane_row_bytes(df, 0, kWidth), dst_stride = dst_row + 5;
      const size_t dst_size = dst_stride * (kHeight - 1) + dst_row;
      const size_t depth = dst_row / kWidth;
      if (!got[depth]) {
        want[depth] = std::make_unique<GuardedBuffer>(dst_size);
        got[depth] = std::make_unique<GuardedBuffer>(dst_size);
        for (size_t i = 0; i < dst_size; ++i) got[depth]->data()[i] = canary(i);
      }
      uint8_t* w = want[depth]->data();
      uint8_t* g = got[depth]->data();
      const std::vector<uint64_t> dst_strides = {dst_stride};
      ASSERT_TRUE(run_cell(row, 0, kWidth, kHeight, src_strides, src_planes, dst_strides, {{w, dst_size}}));
      ASSERT_TRUE(run_cell(row, column, kWidth, kHeight, src_strides, src_planes, dst_strides, {{g, dst_size}}));
      for (uint64_t y = 0; y < kHeight; ++y) {
        ASSERT_EQ(0, std::memcmp(w + y * dst_stride, g + y * dst_stride, dst_row)) << "row " << y;
        if (y + 1 < kHeight) {
          for (uint64_t i = y * dst_stride + dst_row; i < (y + 1) * dst_stride; ++i) {
            ASSERT_EQ(g[i], canary(i)) << "gap byte " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, LargeFrames, ::testing::Values(1, 2, 3), column_test_name);

}  // namespace

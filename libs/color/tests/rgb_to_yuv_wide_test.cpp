// RGB-to-YUV entries on rows wider than the vector kernels' prefetch
// distance (which only runs on such rows; with three row pairs also past the
// end of a pair into the next one), with a source that ends at a
// PROT_NONE page and widths that leave every number of 4-column groups after
// the 16-column steps: byte identity with the portable column.
#include "test_util.hpp"

namespace {

using namespace pxq_test;

using WideRgbToYuv = ColumnTest;

TEST_P(WideRgbToYuv, MatchesThePortableColumn) {
  const int column = GetParam();
  std::mt19937_64 rng(555 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    const zcp::ConversionRow& row = rows[r];
    const zcp::PixelFormat sf = format_of_key(row.src_key).pf, df = format_of_key(row.dst_key).pf;
    if (sf != zcp::PixelFormat::Argb && sf != zcp::PixelFormat::Bgra && sf != zcp::PixelFormat::Bgr) continue;
    if (df != zcp::PixelFormat::I444 && df != zcp::PixelFormat::I420 && df != zcp::PixelFormat::Nv12) continue;
    // After the 16-column steps: 1, 2 and 3 groups of 4 columns (4-byte
    // sources) with strips of 3, 3 and 0 columns.
    for (uint32_t w : {1031u, 523u, 1548u}) {
      for (uint32_t h : {2u, 3u, 6u}) {
        for (uint64_t gap : {0u, 5u}) {
          SCOPED_TRACE(::testing::Message() << row.name << " " << kColumnNames[column] << " " << w << "x" << h
                                            << " gap " << gap);
          const uint64_t src_row = plane_row_bytes(sf, 0, w);
          const uint64_t src_stride = src_row + gap;
          GuardedBuffer src(src_stride * (h - 1) + src_row);
          fill_random(src.data(), src.size(), rng);
          const uint32_t planes = planes_of(df);
          std::vector<uint64_t> dst_strides;
          std::vector<std::vector<uint8_t>> want(planes), got(planes);
          std::vector<zcp::DstPlane> want_planes, got_planes;
          for (uint32_t p = 0; p < planes; ++p) {
            const uint64_t stride = plane_row_bytes(df, p, w) + gap;
            dst_strides.push_back(stride);
            const size_t size = stride * (plane_rows(df, p, h) - 1) + plane_row_bytes(df, p, w);
            want[p].assign(size, 0x5A);
            got[p].assign(size, 0x5A);
            want_planes.push_back({want[p].data(), size});
            got_planes.push_back({got[p].data(), size});
          }
          const std::vector<zcp::SrcPlane> src_planes = {{src.data(), src.size()}};
          const std::vector<uint64_t> src_strides = {src_stride};
          ASSERT_TRUE(run_cell(row, 0, w, h, src_strides, src_planes, dst_strides, want_planes));
          ASSERT_TRUE(run_cell(row, column, w, h, src_strides, src_planes, dst_strides, got_planes));
          for (uint32_t p = 0; p < planes; ++p) ASSERT_EQ(want[p], got[p]) << "plane " << p;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, WideRgbToYuv, ::testing::Values(1, 2, 3), column_test_name);

}  // namespace

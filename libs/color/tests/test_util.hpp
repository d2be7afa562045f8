// Helpers of the colour library tests: guarded buffers, plane geometry and
// running one conversion in one column.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace pxq_test {

namespace zcp = zul_color_primitives;

inline constexpr const char* kColumnNames[4] = {"x86", "sse2", "avx2", "sse2_vex"};

inline bool column_available(int column) {
  if (column == 0) return true;
  const zcp::HostSupport s = zcp::host_support();
  return column == 1 ? s.sse2_column : column == 2 ? s.avx2_column : s.sse2_vex_column;
}

// Tests run once per column (parameter: 0 portable, 1 128-bit, 2 256-bit, 3
// the 128-bit column's VEX build), skipped where the processor lacks the
// column's instructions.
class ColumnTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!column_available(GetParam())) GTEST_SKIP() << "column not supported on this processor";
  }
  int column() const { return GetParam(); }
};

inline std::string column_test_name(const ::testing::TestParamInfo<int>& info) { return kColumnNames[info.param]; }

// A byte buffer whose last byte (or first byte) touches a PROT_NONE page, with
// another PROT_NONE page on the other side.
class GuardedBuffer {
 public:
  GuardedBuffer(size_t len, bool align_end = true) : len_(len) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (len + page_ - 1) / page_ * page_;
    total_ = body + 2 * page_;
    void* base = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(base);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + body, page_, PROT_NONE);
    data_ = align_end ? base_ + page_ + body - len : base_ + page_;
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }

 private:
  size_t len_, page_, total_;
  uint8_t* base_;
  uint8_t* data_;
};

struct Format {
  zcp::PixelFormat pf;
  zcp::ColorSpace cs;
};

inline Format format_of_key(uint32_t key) {
  if (key <= 4) return {static_cast<zcp::PixelFormat>(key), zcp::ColorSpace::Rgb};
  return {static_cast<zcp::PixelFormat>(5 + (key - 5) % 4), static_cast<zcp::ColorSpace>(1 + (key - 5) / 4)};
}

inline uint32_t planes_of(zcp::PixelFormat f) { return zcp::plane_count(f); }

// Rows and bytes per row of plane p of an image of w x h pixels.
inline uint64_t plane_rows(zcp::PixelFormat f, uint32_t p, uint64_t h) {
  if (p > 0 && (f == zcp::PixelFormat::I420 || f == zcp::PixelFormat::Nv12)) return h - h / 2;
  return h;
}

inline uint64_t plane_row_bytes(zcp::PixelFormat f, uint32_t p, uint64_t w) {
  const uint64_t cw = w - w / 2;
  switch (f) {
    case zcp::PixelFormat::Argb:
    case zcp::PixelFormat::Bgra:
    case zcp::PixelFormat::Rgba: return 4 * w;
    case zcp::PixelFormat::Bgr:
    case zcp::PixelFormat::Rgb: return 3 * w;
    case zcp::PixelFormat::I444: return w;
    case zcp::PixelFormat::I422:
    case zcp::PixelFormat::I420: return p == 0 ? w : cw;
    case zcp::PixelFormat::Nv12: return p == 0 ? w : 2 * cw;
  }
  return 0;
}

// Calls one cell of the conversion list with plain vectors.
inline bool run_cell(const zcp::ConversionRow& row, int column, uint32_t w, uint32_t h,
                     const std::vector<uint64_t>& src_strides, const std::vector<zcp::SrcPlane>& src,
                     const std::vector<uint64_t>& dst_strides, const std::vector<zcp::DstPlane>& dst) {
  return row.cells[column](w, h, zcp::Strides(src_strides), zcp::SrcPlanes(src), zcp::Strides(dst_strides),
                           zcp::DstPlanes(dst));
}

using zcp::find_conversion;

inline void fill_random(uint8_t* p, size_t n, std::mt19937_64& rng) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

inline uint8_t canary(size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 131)); }

}  // namespace pxq_test

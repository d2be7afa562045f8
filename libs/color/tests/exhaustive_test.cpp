// Byte identity of the vector columns with the portable one over every
// possible input triple: all 2^24 (Y, U, V) triples for each colour space,
// source format and output layout, and all 2^24 (R, G, B) triples for each
// colour space, source layout and destination format. The images are
// converted in batches of about a million pixels and compared with memcmp.
#include "test_util.hpp"

namespace {

using namespace pxq_test;

const char* const kSpaceWord[4] = {"bt601", "bt709", "bt601fr", "bt709fr"};
const char* const kOutputs[4] = {"bgra", "bgr", "rgba", "rgb"};

std::vector<int> vector_columns() {
  std::vector<int> cols;
  for (int c = 1; c <= 3; ++c)
    if (column_available(c)) cols.push_back(c);
  return cols;
}

// Converts with the portable column and with each vector column and checks
// that the destinations are byte-identical.
void compare_columns(const zcp::ConversionRow& row, const std::vector<int>& cols, uint32_t w, uint32_t h,
                     const std::vector<zcp::SrcPlane>& src, const std::vector<size_t>& dst_sizes,
                     std::vector<std::vector<uint8_t>>& ref, std::vector<std::vector<uint8_t>>& got) {
  ref.resize(dst_sizes.size());
  got.resize(dst_sizes.size());
  std::vector<zcp::DstPlane> dref, dgot;
  for (size_t p = 0; p < dst_sizes.size(); ++p) {
    ref[p].resize(dst_sizes[p]);
    got[p].resize(dst_sizes[p]);
    dref.push_back({ref[p].data(), ref[p].size()});
    dgot.push_back({got[p].data(), got[p].size()});
  }
  ASSERT_TRUE(run_cell(row, 0, w, h, {0, 0, 0}, src, {0, 0, 0}, dref));
  for (int c : cols) {
    for (auto& g : got) std::memset(g.data(), 0xEE, g.size());
    ASSERT_TRUE(run_cell(row, c, w, h, {0, 0, 0}, src, {0, 0, 0}, dgot));
    for (size_t p = 0; p < ref.size(); ++p) {
      if (std::memcmp(ref[p].data(), got[p].data(), ref[p].size()) != 0) {
        size_t i = 0;
        while (ref[p][i] == got[p][i]) ++i;
        FAIL() << row.name << " column " << kColumnNames[c] << " plane " << p << " differs at byte " << i
               << ": portable " << int(ref[p][i]) << ", vector " << int(got[p][i]);
      }
    }
  }
}

class ExhaustiveYuv : public ::testing::TestWithParam<int> {};

TEST_P(ExhaustiveYuv, I444EveryTripleMatchesThePortableColumn) {
  const int c = GetParam();
  const std::vector<int> cols = vector_columns();
  if (cols.empty()) GTEST_SKIP() << "no vector column on this processor";
  constexpr uint32_t w = 4096, h = 256;
  std::vector<uint8_t> y(w * h), u(w * h), v(w * h);
  std::vector<std::vector<uint8_t>> ref, got;
  for (uint32_t batch = 0; batch < 16; ++batch) {
    for (uint32_t i = 0; i < w * h; ++i) {
      const uint32_t t = batch * w * h + i;
      y[i] = static_cast<uint8_t>(t);
      u[i] = static_cast<uint8_t>(t >> 8);
      v[i] = static_cast<uint8_t>(t >> 16);
    }
    const std::vector<zcp::SrcPlane> src = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
    for (const char* out : kOutputs) {
      const zcp::ConversionRow* row = find_conversion(std::string("i444_") + kSpaceWord[c] + "_" + out);
      compare_columns(*row, cols, w, h, src, {size_t(w) * h * std::strlen(out)}, ref, got);
      if (HasFatalFailure()) return;
    }
  }
}

// A 512 x 512 image has 256 x 256 chroma samples: sample (k, i) holds U = k,
// V = i. Pass p gives the four pixels of every block the Y values 4p..4p+3,
// so 64 passes meet every (Y, U, V) triple.
TEST_P(ExhaustiveYuv, I420AndNv12EveryTripleMatchesThePortableColumn) {
  const int c = GetParam();
  const std::vector<int> cols = vector_columns();
  if (cols.empty()) GTEST_SKIP() << "no vector column on this processor";
  constexpr uint32_t w = 512, h = 512, cw = 256, ch = 256;
  std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch), uv(2 * cw * ch);
  for (uint32_t i = 0; i < ch; ++i) {
    for (uint32_t k = 0; k < cw; ++k) {
      u[i * cw + k] = static_cast<uint8_t>(k);
      v[i * cw + k] = static_cast<uint8_t>(i);
      uv[i * 2 * cw + 2 * k] = static_cast<uint8_t>(k);
      uv[i * 2 * cw + 2 * k + 1] = static_cast<uint8_t>(i);
    }
  }
  std::vector<std::vector<uint8_t>> ref, got;
  for (uint32_t pass = 0; pass < 64; ++pass) {
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t x = 0; x < w; ++x) y[r * w + x] = static_cast<uint8_t>(4 * pass + 2 * (r & 1) + (x & 1));
    const std::vector<zcp::SrcPlane> planar = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
    const std::vector<zcp::SrcPlane> semi = {{y.data(), y.size()}, {uv.data(), uv.size()}};
    for (const char* out : kOutputs) {
      const size_t size = size_t(w) * h * std::strlen(out);
      compare_columns(*find_conversion(std::string("i420_") + kSpaceWord[c] + "_" + out), cols, w, h, planar,
                      {size}, ref, got);
      if (HasFatalFailure()) return;
      compare_columns(*find_conversion(std::string("nv12_") + kSpaceWord[c] + "_" + out), cols, w, h, semi, {size},
                      ref, got);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, ExhaustiveYuv, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return kSpaceWord[info.param]; });

// Every (R, G, B) triple, pixel t of the sweep holding R = t & 255,
// G = (t >> 8) & 255, B = t >> 16; the 4:2:0 blocks combine four
// neighbouring triples.
class ExhaustiveRgb : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ExhaustiveRgb, EveryTripleMatchesThePortableColumnInEveryFormat) {
  const auto [c, layout] = GetParam();
  const std::vector<int> cols = vector_columns();
  if (cols.empty()) GTEST_SKIP() << "no vector column on this processor";
  static const char* const kLayouts[] = {"argb", "bgra", "bgr"};
  const size_t depth = layout == 2 ? 3 : 4;
  constexpr uint32_t w = 4096, h = 256;
  std::vector<uint8_t> src(size_t(w) * h * depth);
  std::vector<std::vector<uint8_t>> ref, got;
  for (uint32_t batch = 0; batch < 16; ++batch) {
    for (uint32_t i = 0; i < w * h; ++i) {
      const uint32_t t = batch * w * h + i;
      const uint8_t r = static_cast<uint8_t>(t), g = static_cast<uint8_t>(t >> 8), b = static_cast<uint8_t>(t >> 16);
      uint8_t* p = &src[i * depth];
      if (layout == 0) {
        p[0] = static_cast<uint8_t>(i * 7);
        p[1] = r;
        p[2] = g;
        p[3] = b;
      } else {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        if (depth == 4) p[3] = static_cast<uint8_t>(i * 13);
      }
    }
    const std::vector<zcp::SrcPlane> planes = {{src.data(), src.size()}};
    const std::string prefix = std::string(kLayouts[layout]) + "_";
    compare_columns(*find_conversion(prefix + "i444_" + kSpaceWord[c]), cols, w, h, planes,
                    {size_t(w) * h, size_t(w) * h, size_t(w) * h}, ref, got);
    if (HasFatalFailure()) return;
    compare_columns(*find_conversion(prefix + "i420_" + kSpaceWord[c]), cols, w, h, planes,
                    {size_t(w) * h, size_t(w) * h / 4, size_t(w) * h / 4}, ref, got);
    if (HasFatalFailure()) return;
    compare_columns(*find_conversion(prefix + "nv12_" + kSpaceWord[c]), cols, w, h, planes,
                    {size_t(w) * h, size_t(w) * h / 2}, ref, got);
    if (HasFatalFailure()) return;
  }
}

using RgbParam = ::testing::TestParamInfo<std::tuple<int, int>>;
std::string rgb_param_name(const RgbParam& info) {
  static const char* const kLayouts[] = {"argb", "bgra", "bgr"};
  return std::string(kSpaceWord[std::get<0>(info.param)]) + "_" + kLayouts[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(ColourSpacesAndLayouts, ExhaustiveRgb,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 3)), rgb_param_name);

}  // namespace

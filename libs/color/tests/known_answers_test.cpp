// Known answers of the conversions, run through every column the host can
// execute. Images are wide and tall enough (67 x 5) for the vector bulk, the
// right-hand strip and an odd last row to take part.
#include <array>
#include <tuple>

#include "test_util.hpp"

namespace {

using namespace pxq_test;

// The tests rely on both sizes being odd: chroma planes round up to 34 x 3 = 102 samples, the last
// column and row of which cover partial blocks.
constexpr uint32_t kW = 67, kH = 5;

// Indexed by the `c` of the case tables and helpers, so the order is fixed: 0 and 1 have black at
// luma 16 and white at 235, 2 and 3 use 0 and 255.
const char* const kKnownSpaceWord[4] = {"bt601", "bt709", "bt601fr", "bt709fr"};

using KnownAnswers = ColumnTest;

// Converts a uniform YUV image and returns the bytes of its pixels, checking
// that every pixel came out the same.
std::vector<uint8_t> yuv_uniform(int column, const std::string& format, int c, const std::string& out, uint8_t y,
                                 uint8_t u, uint8_t v) {
  // Row names put the source first, then the colour space, then the target, as in
  // "i420_bt601_bgra".
  const zcp::ConversionRow* row = find_conversion(format + "_" + kKnownSpaceWord[c] + "_" + out);
  // A non-fatal check, because the fatal ASSERT macros only compile in functions that return void.
  EXPECT_NE(row, nullptr);
  // The length of the layout name doubles as the bytes per pixel: "rgba" and "bgra" give 4, "rgb"
  // and "bgr" give 3.
  const size_t depth = out.size() == 4 ? 4 : 3;
  const uint32_t cw = (kW + 1) / 2, ch = (kH + 1) / 2;
  // pv stays empty for nv12, and that is what later decides between two and three source planes.
  std::vector<uint8_t> py(kW * kH, y), pu, pv;
  std::vector<zcp::SrcPlane> src;
  src.push_back({py.data(), py.size()});
  if (format == "i444") {
    pu.assign(kW * kH, u);
    pv.assign(kW * kH, v);
  } else if (format == "i420") {
    pu.assign(cw * ch, u);
    pv.assign(cw * ch, v);
  } else {
    // nv12 has one chroma plane of U,V pairs, U first, so it holds 204 bytes here instead of two
    // planes of 102.
    for (uint32_t i = 0; i < cw * ch; ++i) {
      pu.push_back(u);
      pu.push_back(v);
    }
  }
  // The planes hold raw pointers into pu and pv, so they are added only once the vectors have
  // their final size. Growing a vector afterwards could move its storage.
  src.push_back({pu.data(), pu.size()});
  if (!pv.empty()) src.push_back({pv.data(), pv.size()});
  // The non-zero fill makes skipped pixels visible: one left unwritten keeps 0x5A in each byte and
  // disagrees with the first pixel or with the expected answer.
  std::vector<uint8_t> dst(kW * kH * depth, 0x5A);
  EXPECT_TRUE(run_cell(*row, column, kW, kH, {0, 0, 0}, src, {0}, {{dst.data(), dst.size()}}));
  for (size_t i = depth; i < dst.size(); i += depth) {
    EXPECT_EQ(0, std::memcmp(dst.data(), dst.data() + i, depth)) << format << " pixel " << i / depth;
    // Stops a bad conversion from reporting hundreds of pixels. HasFailure covers the whole
    // running test, so after an earlier failure the scan ends at its first comparison.
    if (::testing::Test::HasFailure()) break;
  }
  return {dst.begin(), dst.begin() + depth};
}

// One input sample in colour space `c` and the RGB it must give. The expected bytes are in r, g, b
// order; the tests rearrange them for each layout.
struct YuvCase {
  int c;
  uint8_t y, u, v, r, g, b;
};

// Worked case {0, 0, 0, 0}: green is 1.164 * (0 - 16) + (0.392 + 0.813) * 128, about 135.6, hence
// 136, so luma below 16 is not raised to 16 first. Red and blue go negative and clamp to 0. In
// spaces 2 and 3 the neutral chroma of this direction is 127: 100,127,127 gives plain grey, while
// 128 gives a slight tint such as 101,99,102.
const YuvCase kYuvCases[] = {
    {0, 16, 128, 128, 0, 0, 0},       {0, 235, 128, 128, 255, 255, 255}, {0, 126, 128, 128, 128, 128, 128},
    {0, 100, 128, 128, 98, 98, 98},   {0, 81, 90, 240, 254, 0, 0},       {0, 145, 54, 34, 0, 255, 1},
    {0, 41, 240, 110, 0, 0, 255},     {0, 0, 0, 0, 0, 136, 0},           {0, 255, 255, 255, 255, 125, 255},
    {0, 128, 128, 128, 130, 130, 130}, {0, 255, 128, 128, 255, 255, 255}, {0, 255, 255, 128, 255, 229, 255},
    {1, 16, 128, 128, 0, 0, 0},       {1, 235, 128, 128, 255, 255, 255}, {1, 63, 102, 240, 255, 1, 0},
    {1, 100, 128, 128, 98, 98, 98},   {1, 128, 128, 128, 130, 130, 130}, {1, 255, 240, 128, 255, 254, 255},
    {1, 255, 255, 128, 255, 251, 255}, {2, 100, 127, 127, 100, 100, 100}, {2, 100, 128, 128, 101, 99, 102},
    {2, 0, 128, 128, 1, 0, 2},        {2, 0, 127, 127, 0, 0, 0},         {2, 255, 127, 127, 255, 255, 255},
    {2, 128, 128, 128, 129, 127, 130}, {2, 255, 128, 128, 255, 254, 255}, {3, 100, 127, 127, 100, 100, 100},
    {3, 100, 128, 128, 102, 99, 102}, {3, 0, 128, 128, 2, 0, 2},         {3, 128, 128, 128, 130, 127, 130},
};

TEST_P(KnownAnswers, YuvToRgbSinglePixelsInEveryFormatAndLayout) {
  for (const YuvCase& k : kYuvCases) {
    // With uniform chroma, subsampling cannot change the result, so the three formats must give
    // identical pixels.
    for (const char* format : {"i444", "i420", "nv12"}) {
      // The int casts matter: a uint8_t would be streamed as a character, not as a number.
      SCOPED_TRACE(::testing::Message() << format << " C" << k.c << " YUV " << int(k.y) << "," << int(k.u) << ","
                                        << int(k.v));
      EXPECT_EQ(yuv_uniform(column(), format, k.c, "rgb", k.y, k.u, k.v), (std::vector<uint8_t>{k.r, k.g, k.b}));
      EXPECT_EQ(yuv_uniform(column(), format, k.c, "bgr", k.y, k.u, k.v), (std::vector<uint8_t>{k.b, k.g, k.r}));
      EXPECT_EQ(yuv_uniform(column(), format, k.c, "rgba", k.y, k.u, k.v),
                (std::vector<uint8_t>{k.r, k.g, k.b, 255}));
      EXPECT_EQ(yuv_uniform(column(), format, k.c, "bgra", k.y, k.u, k.v),
                (std::vector<uint8_t>{k.b, k.g, k.r, 255}));
    }
  }
}

TEST_P(KnownAnswers, YuvToRgbLayoutsOfPureRed) {
  EXPECT_EQ(yuv_uniform(column(), "i420", 0, "bgra", 81, 90, 240), (std::vector<uint8_t>{0, 0, 254, 255}));
  EXPECT_EQ(yuv_uniform(column(), "i420", 0, "rgb", 81, 90, 240), (std::vector<uint8_t>{254, 0, 0}));
  EXPECT_EQ(yuv_uniform(column(), "i420", 0, "bgr", 81, 90, 240), (std::vector<uint8_t>{0, 0, 254}));
  EXPECT_EQ(yuv_uniform(column(), "i420", 0, "rgba", 81, 90, 240), (std::vector<uint8_t>{254, 0, 0, 255}));
}

// 4:2:0 sharing: one chroma sample serves the four pixels of its block, and
// the odd last column and row take the last sample.
TEST_P(KnownAnswers, SubsampledChromaServesItsBlockAndTheOddEdges) {
  for (const char* format : {"i420", "nv12"}) {
    const zcp::ConversionRow* row = find_conversion(std::string(format) + "_bt601_rgb");
    const uint32_t w = 67, h = 5, cw = 34, ch = 3;
    std::vector<uint8_t> py(w * h, 126);
    std::vector<uint8_t> u(cw * ch), v(cw * ch);
    // U climbs from 60 to 161 while V falls from 200 to 99. One step of V moves red by about 1.6
    // and red never clamps over this range, so taking a neighbouring sample always changes the
    // pixel.
    for (uint32_t i = 0; i < cw * ch; ++i) {
      u[i] = static_cast<uint8_t>(60 + i);
      v[i] = static_cast<uint8_t>(200 - i);
    }
    std::vector<uint8_t> uv;
    for (uint32_t i = 0; i < cw * ch; ++i) {
      uv.push_back(u[i]);
      uv.push_back(v[i]);
    }
    std::vector<zcp::SrcPlane> src = {{py.data(), py.size()}};
    if (std::string(format) == "i420") {
      src.push_back({u.data(), u.size()});
      src.push_back({v.data(), v.size()});
    } else {
      src.push_back({uv.data(), uv.size()});
    }
    std::vector<uint8_t> dst(w * h * 3);
    ASSERT_TRUE(run_cell(*row, column(), w, h, {0, 0, 0}, src, {0}, {{dst.data(), dst.size()}}));
    // Reference pixels from a 1x1 I444 conversion of the expected samples.
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Halving both coordinates finds the block. The corner pixel x = 66, y = 4 gives 2 * 34 +
        // 33 = 101, the last sample.
        const uint32_t k = (y / 2) * cw + x / 2;
        // The reference always comes from column 0, whichever column is under test, and in i444
        // each pixel has its own chroma, so no sharing logic affects it. The helper fills a whole
        // kW x kH image with the sample.
        const std::vector<uint8_t> want = yuv_uniform(0, "i444", 0, "rgb", 126, u[k], v[k]);
        ASSERT_EQ(0, std::memcmp(dst.data() + (y * w + x) * 3, want.data(), 3)) << format << " " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// RGB to YUV.

struct Planes {
  // For nv12 the u vector holds the interleaved U,V pairs and v stays empty.
  std::vector<uint8_t> y, u, v;
};

// Converts an RGB image given by a pixel function into `format`.
template <class F>
Planes rgb_convert(int column, int layout, const std::string& format, int c, uint32_t w, uint32_t h, F pixel) {
  // Position in this list is the `layout` argument. Only index 2 has three bytes per pixel, which
  // the depth below depends on.
  static const char* const kLayouts[] = {"argb", "bgra", "bgr"};
  const zcp::ConversionRow* row = find_conversion(std::string(kLayouts[layout]) + "_" + format + "_" + kKnownSpaceWord[c]);
  EXPECT_NE(row, nullptr);
  const size_t depth = layout == 2 ? 3 : 4;
  std::vector<uint8_t> src(w * h * depth);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const std::array<uint8_t, 3> rgb = pixel(x, y);
      uint8_t* p = &src[(y * w + x) * depth];
      // argb is the one layout with alpha in front; the other two share the blue, green, red order
      // and differ only in the trailing alpha byte.
      if (layout == 0) {
        p[0] = 0x77;  // alpha has no influence
        p[1] = rgb[0];
        p[2] = rgb[1];
        p[3] = rgb[2];
      } else {
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
        if (depth == 4) p[3] = 0x33;
      }
    }
  }
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Planes out;
  // The planes get their full size before their addresses are taken for dst, since the conversion
  // writes through those pointers into `out`.
  out.y.assign(w * h, 0);
  if (format == "i444") {
    out.u.assign(w * h, 0);
    out.v.assign(w * h, 0);
  } else if (format == "i420") {
    out.u.assign(cw * ch, 0);
    out.v.assign(cw * ch, 0);
  } else {
    out.u.assign(2 * cw * ch, 0);
  }
  std::vector<zcp::DstPlane> dst = {{out.y.data(), out.y.size()}, {out.u.data(), out.u.size()}};
  if (!out.v.empty()) dst.push_back({out.v.data(), out.v.size()});
  EXPECT_TRUE(run_cell(*row, column, w, h, {0}, {{src.data(), src.size()}}, {0, 0, 0}, dst));
  return out;
}

// The reverse of YuvCase: r, g, b are the input and y, u, v the expected samples.
struct RgbCase {
  int c;
  uint8_t r, g, b, y, u, v;
};

// Worked case {0, 10, 200, 30}: luma is 16 + 0.257 * 10 + 0.504 * 200 + 0.098 * 30, about 122.3,
// hence 122. Greys must give exactly 128 for both chroma samples in all four spaces, unlike the
// 127 that is neutral in the other direction for spaces 2 and 3.
const RgbCase kRgbCases[] = {
    {0, 0, 0, 0, 16, 128, 128},     {0, 255, 255, 255, 235, 128, 128}, {0, 128, 128, 128, 126, 128, 128},
    {0, 255, 0, 0, 81, 90, 240},    {0, 0, 255, 0, 145, 54, 34},       {0, 0, 0, 255, 41, 240, 110},
    {0, 10, 200, 30, 122, 81, 57},  {1, 0, 0, 0, 16, 128, 128},        {1, 255, 255, 255, 235, 128, 128},
    {1, 255, 0, 0, 63, 102, 240},   {1, 0, 255, 0, 173, 42, 26},       {1, 0, 0, 255, 32, 240, 118},
    {2, 0, 0, 0, 0, 128, 128},      {2, 255, 255, 255, 255, 128, 128}, {2, 255, 0, 0, 76, 85, 255},
    {2, 0, 255, 0, 150, 44, 21},    {2, 0, 0, 255, 29, 255, 107},      {2, 255, 255, 0, 226, 1, 149},
    {2, 128, 128, 128, 128, 128, 128}, {3, 0, 0, 0, 0, 128, 128},      {3, 255, 255, 255, 255, 128, 128},
    {3, 255, 0, 0, 54, 99, 255},    {3, 0, 255, 0, 182, 30, 12},       {3, 0, 0, 255, 18, 255, 116},
    {3, 0, 255, 255, 201, 157, 1},
};

// An empty vector counts as equal, so a plane that was never filled passes; nv12 results therefore
// need their own loop over the pairs.
bool all_equal(const std::vector<uint8_t>& v, uint8_t value) {
  for (uint8_t b : v)
    if (b != value) return false;
  return true;
}

TEST_P(KnownAnswers, RgbToYuvSinglePixelsInEveryLayoutAndFormat) {
  for (const RgbCase& k : kRgbCases) {
    for (int layout = 0; layout < 3; ++layout) {
      for (const char* format : {"i444", "i420", "nv12"}) {
        SCOPED_TRACE(::testing::Message() << "layout " << layout << " " << format << " C" << k.c << " RGB "
                                          << int(k.r) << "," << int(k.g) << "," << int(k.b));
        // A block of four equal pixels gives exactly the per-pixel chroma.
        const Planes p = rgb_convert(column(), layout, format, k.c, kW, kH, [&](uint32_t, uint32_t) {
          return std::array<uint8_t, 3>{k.r, k.g, k.b};
        });
        EXPECT_TRUE(all_equal(p.y, k.y));
        if (std::string(format) == "nv12") {
          for (size_t i = 0; i < p.u.size(); i += 2) {
            ASSERT_EQ(p.u[i], k.u);
            ASSERT_EQ(p.u[i + 1], k.v);
          }
        } else {
          EXPECT_TRUE(all_equal(p.u, k.u));
          EXPECT_TRUE(all_equal(p.v, k.v));
        }
      }
    }
  }
}

TEST_P(KnownAnswers, RgbToYuvRoundsLumaHalvesUpAndChromaHalvesDown) {
  // Layout 1 is bgra. i444 keeps block averaging out of the picture, so only the final rounding is
  // tested.
  auto one = [&](int c, uint8_t r, uint8_t g, uint8_t b) {
    return rgb_convert(column(), 1, "i444", c, kW, kH, [&](uint32_t, uint32_t) {
      return std::array<uint8_t, 3>{r, g, b};
    });
  };
  EXPECT_EQ(one(0, 0, 192, 140).y[0], 127);  // exact 126.5
  EXPECT_EQ(one(0, 0, 149, 27).u[0], 96);    // exact 96.5
  EXPECT_EQ(one(2, 16, 96, 0).u[0], 93);     // exact 93.5
}

// Tiles a 2x2 block pattern over the image so that the vector kernels and
// the portable edges all see it.
std::array<uint8_t, 3> tile(const std::array<std::array<uint8_t, 3>, 4>& block, uint32_t x, uint32_t y) {
  // Blocks are listed row by row: top left, top right, bottom left, bottom right.
  return block[(y % 2) * 2 + (x % 2)];
}

TEST_P(KnownAnswers, SubsampledChromaComesFromTheBlockSums) {
  // The channel sums are 310, 360 and 362, so the exact averages are 77.5, 90 and 90.5 and V is
  // about 122.47, hence 122. Rounding the averages to 78, 90 and 91 first would give about 122.66
  // and so 123.
  const std::array<std::array<uint8_t, 3>, 4> example = {
      {{64, 67, 0}, {2, 107, 110}, {84, 85, 148}, {160, 101, 104}}};
  for (int layout = 0; layout < 3; ++layout) {
    // Width and height are even here so that each chroma sample sees a complete block; at an odd
    // edge it would see only part of the pattern.
    const Planes i420 = rgb_convert(column(), layout, "i420", 0, 66, 4, [&](uint32_t x, uint32_t y) {
      return tile(example, x, y);
    });
    EXPECT_TRUE(all_equal(i420.u, 130));
    EXPECT_TRUE(all_equal(i420.v, 122));  // 123 if the average were rounded first
    const Planes nv12 = rgb_convert(column(), layout, "nv12", 0, 66, 4, [&](uint32_t x, uint32_t y) {
      return tile(example, x, y);
    });
    for (size_t i = 0; i < nv12.u.size(); i += 2) {
      ASSERT_EQ(nv12.u[i], 130);
      ASSERT_EQ(nv12.u[i + 1], 122);
    }
  }

  const std::array<std::array<uint8_t, 3>, 4> red_black = {{{255, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
  // U and V for each colour space. A quarter of full red averages 63.75, so in space 0 U is 128 -
  // 0.148 * 63.75, about 118.6, hence 119, and V is 128 + 0.439 * 63.75, hence 156.
  const uint8_t want[4][2] = {{119, 156}, {122, 156}, {117, 160}, {121, 160}};
  for (int c = 0; c < 4; ++c) {
    const Planes p = rgb_convert(column(), 1, "i420", c, 66, 4, [&](uint32_t x, uint32_t y) {
      return tile(red_black, x, y);
    });
    EXPECT_TRUE(all_equal(p.u, want[c][0])) << "C" << c;
    EXPECT_TRUE(all_equal(p.v, want[c][1])) << "C" << c;
    // Luma stays per pixel even though chroma is shared. Rows are 66 samples long, so indices 0,
    // 1, 66 and 67 are the first block: one red pixel and three black ones.
    if (c == 0) {
      EXPECT_EQ(p.y[0], 81);
      EXPECT_EQ(p.y[1], 16);
      EXPECT_EQ(p.y[66], 16);
      EXPECT_EQ(p.y[67], 16);
    }
  }
  // The same four pixels through I444 give per-pixel chroma.
  const Planes i444 = rgb_convert(column(), 1, "i444", 0, 66, 4, [&](uint32_t x, uint32_t y) {
    return tile(red_black, x, y);
  });
  EXPECT_EQ(i444.u[0], 90);
  EXPECT_EQ(i444.u[1], 128);
  EXPECT_EQ(i444.v[0], 240);
  EXPECT_EQ(i444.v[67], 128);
}

TEST_P(KnownAnswers, RgbToYuvSmallImages) {
  // 2x2 BGR: red, blue over green, white.
  const std::array<std::array<uint8_t, 3>, 4> block = {{{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}}};
  const Planes p = rgb_convert(column(), 2, "i420", 0, 2, 2, [&](uint32_t x, uint32_t y) { return tile(block, x, y); });
  EXPECT_EQ(p.y, (std::vector<uint8_t>{81, 41, 145, 235}));
  // Each channel sums to 510 over the four pixels, so the block averages to grey and both chroma
  // samples are neutral despite the strong colours.
  EXPECT_EQ(p.u, (std::vector<uint8_t>{128}));
  EXPECT_EQ(p.v, (std::vector<uint8_t>{128}));
  // 1x1: the single pixel counts four times.
  const Planes one = rgb_convert(column(), 1, "i420", 0, 1, 1, [](uint32_t, uint32_t) {
    return std::array<uint8_t, 3>{255, 0, 0};
  });
  EXPECT_EQ(one.y, (std::vector<uint8_t>{81}));
  EXPECT_EQ(one.u, (std::vector<uint8_t>{90}));
  EXPECT_EQ(one.v, (std::vector<uint8_t>{240}));
  // 3x3: the corner chroma sample comes from the corner pixel alone.
  const Planes nine = rgb_convert(column(), 0, "i420", 0, 3, 3, [](uint32_t x, uint32_t y) {
    return x == 2 && y == 2 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 0, 0};
  });
  // A 3x3 image has 2x2 chroma samples. The last covers only pixel (2,2) and must give the
  // undiluted red values 90 and 240, not a mix with black.
  EXPECT_EQ(nine.u, (std::vector<uint8_t>{128, 128, 128, 90}));
  EXPECT_EQ(nine.v, (std::vector<uint8_t>{128, 128, 128, 240}));
}

// ---------------------------------------------------------------------------
// Reorderings.

TEST_P(KnownAnswers, ReorderingsMoveTheRightBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in, out;
  };
  // Distinct byte values expose a swapped channel. The 99 is source alpha, which must vanish, and
  // a target with alpha must receive 255.
  const Case cases[] = {
      {"bgr_rgb", {10, 20, 30}, {30, 20, 10}},
      {"argb_rgb", {99, 10, 20, 30}, {10, 20, 30}},
      {"bgra_rgb", {10, 20, 30, 99}, {30, 20, 10}},
      {"rgb_bgra", {10, 20, 30}, {30, 20, 10, 255}},
  };
  for (const Case& k : cases) {
    const zcp::ConversionRow* row = find_conversion(k.name);
    // The widths sit just below, at and just above 8, 16 and 32, with 45 and 97 leaving remainders
    // after larger steps, so bulk loops and their tails both run.
    for (uint32_t w : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 45u, 97u}) {
      std::vector<uint8_t> src, dst(w * 3 * k.out.size(), 0);
      for (uint32_t i = 0; i < w * 3; ++i) src.insert(src.end(), k.in.begin(), k.in.end());
      ASSERT_TRUE(run_cell(*row, column(), w, 3, {0}, {{src.data(), src.size()}}, {0}, {{dst.data(), dst.size()}}));
      for (size_t i = 0; i < dst.size(); i += k.out.size()) {
        ASSERT_EQ(0, std::memcmp(dst.data() + i, k.out.data(), k.out.size())) << k.name << " width " << w;
      }
    }
  }
}

// Each test above runs once per column index listed here; a new column is not covered by them
// until its index is added.
INSTANTIATE_TEST_SUITE_P(Columns, KnownAnswers, ::testing::Values(0, 1, 2, 3), column_test_name);

}  // namespace

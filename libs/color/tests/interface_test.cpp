// The library functions, the C interface, processor detection and the
// dispatch context.
#include <pxq/pxq.h>

#include <array>
#include <map>
#include <thread>

#include "test_util.hpp"

// Defined in the C source of the tests; the C linkage makes the names match at link time.
extern "C" int pxq_test_call_from_c(void);

namespace {

using namespace pxq_test;
using zcp::ColorSpace;
using zcp::ErrorKind;
using zcp::PixelFormat;

constexpr uint32_t IV = PXQ_ERROR_ILLEGAL_VALUE;
constexpr uint32_t IC = PXQ_ERROR_ILLEGAL_COMBINATION;
constexpr uint32_t ID = PXQ_ERROR_INSUFFICIENT_DATA;
// Tests put this in the error variable before a call. Finding it afterwards shows that a
// successful call did not write through the error pointer.
constexpr uint32_t kNoError = 0xDEAD;

TEST(Texts, ErrorKindsFormatsAndSpacesPrintAsTheirTexts) {
  EXPECT_EQ(zcp::to_string(ErrorKind::IllegalValue), "One or more parameters have not legal values for the command");
  EXPECT_EQ(zcp::to_string(ErrorKind::IllegalCombination), "The combination of parameters is not legal for the command");
  EXPECT_EQ(zcp::to_string(ErrorKind::InsufficientData), "Not enough data provided");
  EXPECT_EQ(zcp::to_string(PixelFormat::Nv12), "nv12");
  EXPECT_EQ(zcp::to_string(PixelFormat::Argb), "argb");
  EXPECT_EQ(zcp::to_string(ColorSpace::Bt709Fr), "bt-709-fr");
  EXPECT_EQ(zcp::to_string(ColorSpace::Rgb), "rgb");
  // The checks sit on both sides of each limit: 8 is the last pixel format and 4 the last colour
  // space.
  EXPECT_TRUE(zcp::dispatcher::is_pixel_format_valid(8));
  EXPECT_FALSE(zcp::dispatcher::is_pixel_format_valid(9));
  EXPECT_TRUE(zcp::dispatcher::is_color_space_valid(4));
  EXPECT_FALSE(zcp::dispatcher::is_color_space_valid(5));
}

// ---------------------------------------------------------------------------
// get_buffers_size.

struct SizeCase {
  const char* what;
  uint32_t pf, cs, planes;
  std::vector<uint64_t> strides;  // empty = absent
  uint32_t w, h;
  // The C return value: 0 for success, 1 for failure.
  int ret;
  uint32_t error;
  // Expected plane sizes; left empty where the call fails.
  std::vector<uint64_t> sizes;
};

TEST(BuffersSize, CasesOfTheCInterface) {
  // 2^62 places the limit between row counts: 3 rows give 3 * 2^62, which fits in 64 bits, while 5
  // rows exceed 2^64 = 4 * 2^62.
  const uint64_t big = uint64_t{1} << 62;
  // At 5x3 the 4:2:0 chroma planes round up to 3x2, hence 6 bytes each for I420 and 12 for the
  // interleaved NV12 plane. A given stride counts for every row, the last included: 20 * 3 = 60,
  // unlike the minimal plane size the converters ask for. A stride of 0 inside a list picks the
  // default for that plane alone.
  const SizeCase cases[] = {
      {"i420 defaults", 7, 1, 3, {}, 5, 3, 0, kNoError, {15, 6, 6}},
      {"nv12 defaults", 8, 1, 2, {}, 5, 3, 0, kNoError, {15, 12}},
      {"i422 defaults", 6, 1, 3, {}, 5, 3, 0, kNoError, {15, 9, 9}},
      {"i444 defaults", 5, 1, 3, {}, 5, 3, 0, kNoError, {15, 15, 15}},
      {"bgra defaults", 1, 0, 1, {}, 5, 3, 0, kNoError, {60}},
      {"rgb defaults", 4, 0, 1, {}, 5, 3, 0, kNoError, {45}},
      {"rgb stride 20: whole strides", 4, 0, 1, {20}, 5, 3, 0, kNoError, {60}},
      {"i420 strides 8, 0, 4", 7, 1, 3, {8, 0, 4}, 5, 3, 0, kNoError, {24, 6, 8}},
      {"bgra, colour space ignored", 1, 9, 1, {}, 5, 3, 0, kNoError, {60}},
      {"zero size", 7, 1, 3, {}, 0, 0, 0, kNoError, {0, 0, 0}},
      {"plane count wrong", 7, 1, 2, {}, 5, 3, 1, IV, {}},
      {"pixel format invalid", 9, 0, 1, {}, 5, 3, 1, IV, {}},
      {"size beyond 64 bits", 4, 0, 1, {big}, 5, 5, 1, ID, {}},
      {"size just within 64 bits", 4, 0, 1, {big}, 5, 3, 0, kNoError, {3 * big}},
  };
  for (const SizeCase& k : cases) {
    SCOPED_TRACE(k.what);
    const PxqBufferFormat format{k.pf, k.cs, k.planes};
    // Four entries although no case has more than three planes, so that there is always one past
    // the end to show a stray write.
    std::array<uint64_t, 4> sizes = {111, 111, 111, 111};
    uint32_t error = kNoError;
    // An empty list becomes a null pointer, the C interface's way to ask for default strides in
    // all planes.
    EXPECT_EQ(pxq_get_buffers_size(k.w, k.h, &format, k.strides.empty() ? nullptr : k.strides.data(), sizes.data(),
                                   &error),
              k.ret);
    EXPECT_EQ(error, k.error);
    if (k.ret == 0) {
      EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.begin() + k.sizes.size()), k.sizes);
      EXPECT_EQ(sizes[k.sizes.size()], 111u) << "entries beyond the plane count are not written";
    } else {
      // A failed call must not leave a partial result in the first entry.
      EXPECT_EQ(sizes[0], 111u);
    }
  }
  // The remaining calls use formats that are valid in themselves, so the null pointer alone causes
  // each failure. The last one also has no error pointer and must still return 1.
  const PxqBufferFormat bgra{1, 0, 1};
  uint64_t size = 0;
  uint32_t error = kNoError;
  EXPECT_EQ(pxq_get_buffers_size(1, 1, nullptr, nullptr, &size, &error), 1);
  EXPECT_EQ(error, IV);
  error = kNoError;
  EXPECT_EQ(pxq_get_buffers_size(1, 1, &bgra, nullptr, nullptr, &error), 1);
  EXPECT_EQ(error, IV);
  EXPECT_EQ(pxq_get_buffers_size(1, 1, &bgra, nullptr, nullptr, nullptr), 1);
}

TEST(BuffersSize, ShortListsOfTheLibraryFunction) {
  const zcp::BufferFormat i420{PixelFormat::I420, ColorSpace::Bt601, 3};
  const uint64_t two[2] = {0, 0};
  uint64_t sizes[3];
  // A list shorter than the plane count is missing data, whether strides or sizes. A plane count
  // that contradicts the format is an illegal value instead, even though the sizes list is long
  // enough.
  EXPECT_EQ(zcp::get_buffers_size(5, 3, i420, zcp::Strides(two, 2), sizes), ErrorKind::InsufficientData);
  EXPECT_EQ(zcp::get_buffers_size(5, 3, i420, std::nullopt, std::span(sizes, 2)), ErrorKind::InsufficientData);
  EXPECT_EQ(zcp::get_buffers_size(5, 3, {PixelFormat::I420, ColorSpace::Bt601, 2}, std::nullopt, sizes),
            ErrorKind::IllegalValue);
  EXPECT_EQ(zcp::get_buffers_size(5, 3, i420, std::nullopt, sizes), std::nullopt);
}

// ---------------------------------------------------------------------------
// convert_image.

TEST(ConvertImage, FormatChecksAndCombinations) {
  // An 8x4 image needs at most 8 * 4 * 4 = 128 bytes in a plane, so 4096 bytes rule out short data
  // as the reason for any failure here.
  std::vector<uint8_t> a(4096, 1), b(4096, 2), c(4096, 3);
  const zcp::SrcPlane src[3] = {{a.data(), a.size()}, {a.data(), a.size()}, {a.data(), a.size()}};
  const zcp::DstPlane dst[3] = {{b.data(), b.size()}, {c.data(), c.size()}, {c.data(), c.size()}};
  struct Case {
    const char* what;
    zcp::BufferFormat s, d;
    // An empty status stands for success.
    zcp::Status want;
  };
  const zcp::BufferFormat bgra{PixelFormat::Bgra, ColorSpace::Rgb, 1};
  const zcp::BufferFormat i420{PixelFormat::I420, ColorSpace::Bt601, 3};
  // The first rows break the match of pixel format, colour space and plane count; the next ones
  // are valid formats with no conversion between them. The row on pairing breaks both rules and
  // expects IllegalValue, which fixes the order of the two checks.
  const Case cases[] = {
      {"bgra with bt-601", {PixelFormat::Bgra, ColorSpace::Bt601, 1}, i420, ErrorKind::IllegalValue},
      {"i420 with rgb", bgra, {PixelFormat::I420, ColorSpace::Rgb, 3}, ErrorKind::IllegalValue},
      {"i420 with two planes", bgra, {PixelFormat::I420, ColorSpace::Bt601, 2}, ErrorKind::IllegalValue},
      {"pairing before combination", {PixelFormat::Bgra, ColorSpace::Bt709, 1}, bgra, ErrorKind::IllegalValue},
      {"rgba source", {PixelFormat::Rgba, ColorSpace::Rgb, 1}, i420, ErrorKind::IllegalCombination},
      {"bgra to bgra", bgra, bgra, ErrorKind::IllegalCombination},
      {"i422 source", {PixelFormat::I422, ColorSpace::Bt601, 3}, bgra, ErrorKind::IllegalCombination},
      {"argb destination", {PixelFormat::Rgb, ColorSpace::Rgb, 1}, {PixelFormat::Argb, ColorSpace::Rgb, 1},
       ErrorKind::IllegalCombination},
      {"yuv to yuv", i420, {PixelFormat::Nv12, ColorSpace::Bt601, 2}, ErrorKind::IllegalCombination},
      {"bgra to rgba", bgra, {PixelFormat::Rgba, ColorSpace::Rgb, 1}, ErrorKind::IllegalCombination},
      // Values outside the enumerations can only come from a cast; they must
      // never reach the table as keys of another pair.
      {"colour space out of range", bgra, {PixelFormat::Nv12, static_cast<ColorSpace>(8), 2}, ErrorKind::IllegalValue},
      {"pixel format out of range", {static_cast<PixelFormat>(12), ColorSpace::Rgb, 1}, bgra, ErrorKind::IllegalValue},
      {"bgra to i420", bgra, i420, std::nullopt},
      {"i420 to bgra", i420, bgra, std::nullopt},
      {"rgb to bgra", {PixelFormat::Rgb, ColorSpace::Rgb, 1}, bgra, std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(zcp::convert_image(8, 4, k.s, std::nullopt, src, k.d, std::nullopt, dst), k.want) << k.what;
  }
}

TEST(ConvertImage, EmptyImageAndShortPlaneLeaveTheDestinationUntouched) {
  const zcp::BufferFormat bgra{PixelFormat::Bgra, ColorSpace::Rgb, 1};
  const zcp::BufferFormat i420{PixelFormat::I420, ColorSpace::Bt601, 3};
  // With a width of 0 the plane lists may be empty: the image needs no data.
  EXPECT_EQ(zcp::convert_image(0, 3, bgra, std::nullopt, {}, i420, std::nullopt, {}), std::nullopt);
  // The exact sizes for 5x3: 5 * 3 * 4 = 60 source bytes, 15 luma bytes and 3 * 2 = 6 bytes in
  // each chroma plane.
  std::vector<uint8_t> src(60, 9), y(15, 0xAB), u(6, 0xCD), v(6, 0xEF);
  const zcp::SrcPlane s[1] = {{src.data(), src.size()}};
  // Only the stated length is short. The vector still owns 15 bytes, so the comparison below can
  // look at the whole of it without leaving its memory.
  const zcp::DstPlane short_y[3] = {{y.data(), 14}, {u.data(), u.size()}, {v.data(), v.size()}};
  EXPECT_EQ(zcp::convert_image(5, 3, bgra, std::nullopt, s, i420, std::nullopt, short_y), ErrorKind::InsufficientData);
  EXPECT_EQ(y, std::vector<uint8_t>(15, 0xAB));
  EXPECT_EQ(u, std::vector<uint8_t>(6, 0xCD));
  EXPECT_EQ(v, std::vector<uint8_t>(6, 0xEF));
  // The same call with the missing byte restored succeeds, so that byte alone caused the failure.
  const zcp::DstPlane exact[3] = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
  EXPECT_EQ(zcp::convert_image(5, 3, bgra, std::nullopt, s, i420, std::nullopt, exact), std::nullopt);
}

// The argument checks of pxq_convert_image, in their order: each case breaks
// the valid call below in one or more ways, and the first failing check
// decides the result. The destination is untouched on every failure.
TEST(CInterface, ConvertImageChecksInOrder) {
  // The arguments of one call, valid by default: 5x3 BGRA to I420 with default strides. A case
  // edits a fresh copy, and the null flags are turned into pointers only when the call is made.
  struct Call {
    uint32_t w = 5, h = 3;
    PxqBufferFormat src{PXQ_PIXEL_FORMAT_BGRA, PXQ_COLOR_SPACE_RGB, 1};
    PxqBufferFormat dst{PXQ_PIXEL_FORMAT_I420, PXQ_COLOR_SPACE_BT601, 3};
    std::vector<uint64_t> src_strides, dst_strides;  // empty = NULL
    bool null_src_format = false, null_dst_format = false, null_src_list = false, null_dst_list = false;
    // The index of the plane whose pointer is set to null, or -1 for none.
    int null_src_plane = -1, null_dst_plane = -1;
  };
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(Call&);
    int ret;
    uint32_t error;
  };
  const uint64_t huge = uint64_t{1} << 63;
  // Static storage lets the captureless lambdas below use the value.
  static uint64_t s_huge;
  s_huge = huge;
  // Cases that break two rules at once fix the order. Read together they give: the source size,
  // the source plane pointers, the destination size, the destination plane pointers, and after
  // these the check that a conversion exists.
  const Case cases[] = {
      {"valid call", [](Call&) {}, 0, kNoError},
      {"null source format", [](Call& c) { c.null_src_format = true; }, 1, IV},
      {"null destination format", [](Call& c) { c.null_dst_format = true; }, 1, IV},
      {"null source plane list", [](Call& c) { c.null_src_list = true; }, 1, IV},
      {"null destination plane list", [](Call& c) { c.null_dst_list = true; }, 1, IV},
      {"source pixel format 9", [](Call& c) { c.src.pixel_format = 9; }, 1, IV},
      {"destination pixel format 9", [](Call& c) { c.dst.pixel_format = 9; }, 1, IV},
      {"source colour space 5", [](Call& c) { c.src.color_space = 5; }, 1, IV},
      {"destination colour space 5", [](Call& c) { c.dst.color_space = 5; }, 1, IV},
      {"source plane count 2", [](Call& c) { c.src.plane_count = 2; }, 1, IV},
      {"destination plane count 2", [](Call& c) { c.dst.plane_count = 2; }, 1, IV},
      {"source size overflows", [](Call& c) { c.src_strides = {s_huge}; }, 1, ID},
      {"source size overflow before a null source plane",
       [](Call& c) {
         // Three rows of 2^63 bytes exceed 64 bits. The expected insufficient data, not illegal
         // value, shows that the size is computed before the plane pointer is looked at.
         c.src_strides = {s_huge};
         c.null_src_plane = 0;
       },
       1, ID},
      {"null source plane", [](Call& c) { c.null_src_plane = 0; }, 1, IV},
      {"null source plane before a destination overflow",
       [](Call& c) {
         // Here the null source plane wins, so the source side is finished before the
         // destination's sizes are computed.
         c.null_src_plane = 0;
         c.dst_strides = {s_huge, 0, 0};
       },
       1, IV},
      {"destination size overflows", [](Call& c) { c.dst_strides = {0, 0, s_huge}; }, 1, ID},
      {"destination overflow before a null destination plane",
       [](Call& c) {
         // The overflow is in plane 0 and the null pointer in plane 2; the size error still comes
         // first.
         c.dst_strides = {s_huge, 0, 0};
         c.null_dst_plane = 2;
       },
       1, ID},
      {"null destination plane", [](Call& c) { c.null_dst_plane = 2; }, 1, IV},
      // A size that fits in 64 bits but runs past the end of the address
      // space from the plane's start cannot be a real plane.
      {"plane past the end of the address space",
       [](Call& c) {
         // Two rows of 2^63 - 1 bytes make 2^64 - 2, which passes the 64-bit size check. Added to
         // a real plane address it wraps, and that is what must be caught.
         c.h = 2;
         c.src_strides = {s_huge - 1};
       },
       1, ID},
      {"null destination plane before an illegal combination",
       [](Call& c) {
         // BGRA to RGBA has no conversion, yet the null pointer is reported, so the pointers are
         // checked before the pair is looked up.
         c.dst = {PXQ_PIXEL_FORMAT_RGBA, PXQ_COLOR_SPACE_RGB, 1};
         c.null_dst_plane = 0;
       },
       1, IV},
      {"rgb format with a yuv colour space", [](Call& c) { c.src.color_space = PXQ_COLOR_SPACE_BT601; }, 1, IV},
      {"illegal combination", [](Call& c) { c.dst = {PXQ_PIXEL_FORMAT_RGBA, PXQ_COLOR_SPACE_RGB, 1}; }, 1, IC},
      {"i422 destination", [](Call& c) { c.dst.pixel_format = PXQ_PIXEL_FORMAT_I422; }, 1, IC},
      {"zero width", [](Call& c) { c.w = 0; }, 0, kNoError},
      // The plane sizes are whole strides per row, so a stride smaller than a
      // row describes too little data for the converter.
      {"stride smaller than a row", [](Call& c) { c.src_strides = {8}; }, 1, ID},
      {"stride of exactly one row", [](Call& c) { c.src_strides = {20}; }, 0, kNoError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new Call for every case, so that no edit carries over to the next one.
    Call call;
    k.edit(call);
    // All source planes may share one buffer because it is only read. The destinations are
    // separate, so a write to any of them shows.
    std::vector<uint8_t> src(4096, 0x40);
    std::vector<std::vector<uint8_t>> dst(3, std::vector<uint8_t>(4096, 0x5C));
    const uint8_t* src_planes[3] = {src.data(), src.data(), src.data()};
    uint8_t* dst_planes[3] = {dst[0].data(), dst[1].data(), dst[2].data()};
    // Applied after the pointer arrays are filled, so exactly one entry becomes null.
    if (call.null_src_plane >= 0) src_planes[call.null_src_plane] = nullptr;
    if (call.null_dst_plane >= 0) dst_planes[call.null_dst_plane] = nullptr;
    uint32_t error = kNoError;
    const int ret = pxq_convert_image(call.w, call.h, call.null_src_format ? nullptr : &call.src,
                                      call.src_strides.empty() ? nullptr : call.src_strides.data(),
                                      call.null_src_list ? nullptr : src_planes,
                                      call.null_dst_format ? nullptr : &call.dst,
                                      call.dst_strides.empty() ? nullptr : call.dst_strides.data(),
                                      call.null_dst_list ? nullptr : dst_planes, &error);
    EXPECT_EQ(ret, k.ret);
    EXPECT_EQ(error, k.error);
    // The source has equal colour channels, so converted chroma is neutral and differs from the
    // 0x5C fill. A conversion that ran is therefore sure to show up.
    const bool touched = dst[0] != std::vector<uint8_t>(4096, 0x5C) || dst[1] != std::vector<uint8_t>(4096, 0x5C) ||
                         dst[2] != std::vector<uint8_t>(4096, 0x5C);
    // Success with a nonzero width is the only case that may write; the zero width case succeeds
    // and leaves all three planes alone.
    EXPECT_EQ(touched, ret == 0 && call.w != 0);
    // Without an error pointer a failure is still reported, and nothing breaks.
    if (ret != 0) {
      EXPECT_EQ(pxq_convert_image(call.w, call.h, call.null_src_format ? nullptr : &call.src,
                                  call.src_strides.empty() ? nullptr : call.src_strides.data(),
                                  call.null_src_list ? nullptr : src_planes, call.null_dst_format ? nullptr : &call.dst,
                                  call.dst_strides.empty() ? nullptr : call.dst_strides.data(),
                                  call.null_dst_list ? nullptr : dst_planes, nullptr),
                1);
    }
  }
}

TEST(CInterface, ConvertsWithGivenStridesAndPlanes) {
  // NV12 5x3 to RGBA with a Y stride of 8: the result equals the portable
  // column's on the same planes.
  const uint64_t src_strides[2] = {8, 0};
  // Three luma rows at stride 8 take 24 bytes. A chroma row holds 3 pairs, or 6 bytes, and there
  // are 2 such rows.
  std::vector<uint8_t> y(24), uv(12);
  // The ramps stay within a byte: luma ends at 16 + 9 * 23 = 223 and chroma at 90 + 13 * 11 = 233.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(16 + 9 * i);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(90 + 13 * i);
  std::vector<uint8_t> out(60, 0), want(60, 0);
  const uint8_t* src_planes[2] = {y.data(), uv.data()};
  uint8_t* dst_planes[1] = {out.data()};
  const PxqBufferFormat src{PXQ_PIXEL_FORMAT_NV12, PXQ_COLOR_SPACE_BT709, 2};
  const PxqBufferFormat dst{PXQ_PIXEL_FORMAT_RGBA, PXQ_COLOR_SPACE_RGB, 1};
  // The null destination strides ask for defaults, and the null error pointer must be harmless on
  // success too.
  ASSERT_EQ(pxq_convert_image(5, 3, &src, src_strides, src_planes, &dst, nullptr, dst_planes, nullptr), 0);
  // The reference goes straight to the portable cell and skips the C interface, so the comparison
  // also covers the translation of formats, strides and planes.
  ASSERT_TRUE(run_cell(*find_conversion("nv12_bt709_rgba"), 0, 5, 3, {8, 0}, {{y.data(), 24}, {uv.data(), 12}}, {0},
                       {{want.data(), 60}}));
  EXPECT_EQ(out, want);
}

// A negative result from the C function tells which of its checks failed: -1 the call, -2 the
// sizes or the error variable, -3 the description.
TEST(CInterface, HeaderIsValidC) { EXPECT_EQ(pxq_test_call_from_c(), 0); }

// ---------------------------------------------------------------------------
// Detection.

struct FakeCpu {
  // The answers of a made-up processor. The defaults describe one that has everything, so each
  // case states only what it takes away.
  uint32_t max_leaf = 7;
  const char* vendor = "GenuineIntel";
  bool sse2 = true, ssse3 = true, sse41 = true, osxsave = true, avx = true, avx2 = true;
  // The state components the operating system saves: bit 1 for the XMM registers and bit 2 for the
  // upper halves of the YMM registers. AVX code needs both; bit 0 is the x87 state.
  uint64_t xcr0 = 0x7;
};

// The probe takes plain functions, which have no argument for the fake processor, so it is passed
// through these globals. The flags record which queries the detection made.
FakeCpu g_cpu;
bool g_xgetbv_called = false;
bool g_leaf7_called = false;

// Stands in for the CPUID instruction. Leaves other than 0, 1 and 7 answer with zeros.
zcp::CpuidRegs fake_cpuid(uint32_t leaf, uint32_t) {
  zcp::CpuidRegs r{};
  if (leaf == 0) {
    r.eax = g_cpu.max_leaf;
    // CPUID spreads the 12 vendor characters over EBX, EDX, ECX in that order: "Genu", "ineI",
    // "ntel". Copying in the order EBX, ECX, EDX would scramble the name.
    std::memcpy(&r.ebx, g_cpu.vendor, 4);
    std::memcpy(&r.edx, g_cpu.vendor + 4, 4);
    std::memcpy(&r.ecx, g_cpu.vendor + 8, 4);
  } else if (leaf == 1) {
    // The feature bits of leaf 1: SSE2 is bit 26 of EDX; SSSE3, SSE4.1, OSXSAVE and AVX are bits
    // 9, 19, 27 and 28 of ECX.
    r.edx = g_cpu.sse2 ? 1u << 26 : 0;
    r.ecx = (g_cpu.ssse3 ? 1u << 9 : 0) | (g_cpu.sse41 ? 1u << 19 : 0) | (g_cpu.osxsave ? 1u << 27 : 0) |
            (g_cpu.avx ? 1u << 28 : 0);
  } else if (leaf == 7) {
    g_leaf7_called = true;
    // A processor whose highest leaf is below 7 answers with the data of
    // its highest leaf: make that look like AVX2 to catch a missing check.
    r.ebx = (g_cpu.avx2 || g_cpu.max_leaf < 7) ? 1u << 5 : 0;
  }
  return r;
}

uint64_t fake_xgetbv() {
  // Noted because executing the real instruction without OSXSAVE raises a fault; tests check that
  // the detection does not get this far then.
  g_xgetbv_called = true;
  return g_cpu.xcr0;
}

// Installs the fake, clears the flags and runs detection and context construction once. The flags
// afterwards describe this run alone, so a test must read them before the next call.
std::string describe_fake(const FakeCpu& cpu) {
  g_cpu = cpu;
  g_xgetbv_called = false;
  g_leaf7_called = false;
  // A local context, so the process-wide one is neither used nor changed. The text is copied into
  // a string before the context is destroyed.
  const zcp::Context context(zcp::detect(zcp::CpuProbe{&fake_cpuid, &fake_xgetbv}));
  return std::string(context.description());
}

TEST(Detection, MakerAndInstructionSet) {
  struct Case {
    const char* what;
    FakeCpu cpu;
    const char* want;
  };
  // Starts from the full-featured default, applies the edit and returns the result, which lets the
  // table below hold whole processors as expressions.
  auto cpu = [](auto edit) {
    FakeCpu c;
    edit(c);
    return c;
  };
  // The maker matters as well as the features: with the same AVX2 support Intel gets the 256-bit
  // column and AMD the 128-bit one. The 128-bit column needs SSE2, SSSE3 and SSE4.1 together;
  // losing any of them falls back to the portable column.
  const Case cases[] = {
      {"intel with avx2", FakeCpu{}, "{cpu-manufacturer:Intel,instruction-set:Avx2}"},
      {"amd with avx2", cpu([](FakeCpu& c) { c.vendor = "AuthenticAMD"; }), "{cpu-manufacturer:Amd,instruction-set:Sse2}"},
      {"old amd without sse2", cpu([](FakeCpu& c) {
         // A second vendor string that must also be recognised as AMD.
         c.vendor = "AMDisbetter!";
         c.sse2 = false;
       }),
       "{cpu-manufacturer:Amd,instruction-set:X86}"},
      {"unknown with sse2 only", cpu([](FakeCpu& c) {
         c.vendor = "CentaurHauls";
         c.avx2 = false;
       }),
       "{cpu-manufacturer:Unknown,instruction-set:Sse2}"},
      {"highest leaf 0", cpu([](FakeCpu& c) { c.max_leaf = 0; }), "{cpu-manufacturer:Unknown,instruction-set:X86}"},
      {"intel without sse2", cpu([](FakeCpu& c) { c.sse2 = false; }), "{cpu-manufacturer:Intel,instruction-set:X86}"},
      // A hypervisor that hides a feature gets the next column, never an
      // illegal instruction.
      {"leaf 7 missing", cpu([](FakeCpu& c) { c.max_leaf = 6; }), "{cpu-manufacturer:Intel,instruction-set:Sse2}"},
      {"os does not save ymm", cpu([](FakeCpu& c) { c.xcr0 = 0x3; }), "{cpu-manufacturer:Intel,instruction-set:Sse2}"},
      {"no osxsave", cpu([](FakeCpu& c) { c.osxsave = false; }), "{cpu-manufacturer:Intel,instruction-set:Sse2}"},
      {"no avx", cpu([](FakeCpu& c) { c.avx = false; }), "{cpu-manufacturer:Intel,instruction-set:Sse2}"},
      {"no ssse3", cpu([](FakeCpu& c) {
         c.ssse3 = false;
         c.avx2 = false;
       }),
       "{cpu-manufacturer:Intel,instruction-set:X86}"},
      {"no sse4.1", cpu([](FakeCpu& c) {
         c.sse41 = false;
         c.avx2 = false;
       }),
       "{cpu-manufacturer:Intel,instruction-set:X86}"},
      {"amd without ssse3", cpu([](FakeCpu& c) {
         c.vendor = "AuthenticAMD";
         c.ssse3 = false;
       }),
       "{cpu-manufacturer:Amd,instruction-set:X86}"},
  };
  // The whole text is compared, so the maker, the column and the punctuation are all fixed by each
  // case.
  for (const Case& k : cases) EXPECT_EQ(describe_fake(k.cpu), k.want) << k.what;

  FakeCpu no_osxsave;
  no_osxsave.osxsave = false;
  // Run for its side effect on the flags; the returned text is not needed.
  describe_fake(no_osxsave);
  EXPECT_FALSE(g_xgetbv_called) << "XGETBV faults without OSXSAVE";
  FakeCpu amd;
  amd.vendor = "AuthenticAMD";
  describe_fake(amd);
  // AVX2 support could not change the choice for this maker, and the detection is expected not to
  // ask for it.
  EXPECT_FALSE(g_leaf7_called);
}

// The 128-bit column's VEX build: AVX with its register state saved by the
// operating system, for any maker (AMD included: the encoding is no wider
// column), and never asked for when another column is chosen. The
// description names the column only.
TEST(Detection, VexBuildOfThe128BitColumn) {
  struct Case {
    const char* what;
    FakeCpu cpu;
    zcp::InstructionSet set;
    bool vex;
  };
  auto cpu = [](auto edit) {
    FakeCpu c;
    edit(c);
    return c;
  };
  // Combined with further edits in the cases below, which therefore capture it by reference.
  auto amd = [](FakeCpu& c) { c.vendor = "AuthenticAMD"; };
  const Case cases[] = {
      {"amd with avx", cpu(amd), zcp::InstructionSet::Sse2, true},
      {"amd without avx", cpu([&](FakeCpu& c) {
         amd(c);
         c.avx = false;
       }),
       zcp::InstructionSet::Sse2, false},
      {"amd, no osxsave", cpu([&](FakeCpu& c) {
         amd(c);
         c.osxsave = false;
       }),
       zcp::InstructionSet::Sse2, false},
      {"amd, os saves xmm only", cpu([&](FakeCpu& c) {
         amd(c);
         // 0x3 has the XMM bit but not the YMM bit: the system would lose the upper register
         // halves on a task switch, so VEX code is refused.
         c.xcr0 = 0x3;
       }),
       zcp::InstructionSet::Sse2, false},
      {"amd, os saves ymm only", cpu([&](FakeCpu& c) {
         amd(c);
         // 0x5 has the YMM bit without the XMM bit. A test for bit 2 alone would accept it, so
         // this case demands that both are checked.
         c.xcr0 = 0x5;
       }),
       zcp::InstructionSet::Sse2, false},
      {"amd with avx, no sse4.1", cpu([&](FakeCpu& c) {
         amd(c);
         // AVX is still reported here. The flag must stay false all the same, since the portable
         // column was chosen and has no VEX build.
         c.sse41 = false;
       }),
       zcp::InstructionSet::X86, false},
      {"intel with avx2", FakeCpu{}, zcp::InstructionSet::Avx2, false},
      {"intel with avx, no avx2", cpu([](FakeCpu& c) { c.avx2 = false; }), zcp::InstructionSet::Sse2, true},
      {"intel, leaf 7 missing", cpu([](FakeCpu& c) { c.max_leaf = 6; }), zcp::InstructionSet::Sse2, true},
      {"intel without avx", cpu([](FakeCpu& c) {
         c.avx = false;
         c.avx2 = false;
       }),
       zcp::InstructionSet::Sse2, false},
  };
  for (const Case& k : cases) {
    g_cpu = k.cpu;
    // The detection is kept instead of going through describe_fake, because the text does not
    // reveal which build was picked.
    const zcp::Detection d = zcp::detect(zcp::CpuProbe{&fake_cpuid, &fake_xgetbv});
    EXPECT_EQ(d.set, k.set) << k.what;
    const zcp::Context context(d);
    EXPECT_EQ(context.vex(), k.vex) << k.what;
    const std::string_view set_text = zcp::to_string(k.set);
    // The description must contain the same set name for both builds of the 128-bit column.
    EXPECT_NE(context.description().find(set_text), std::string_view::npos) << k.what;
  }
  // The same XGETBV rule for AMD, whose path asks for the saved register state to choose the VEX
  // build, not to choose AVX2.
  FakeCpu amd_no_osxsave;
  amd_no_osxsave.vendor = "AuthenticAMD";
  amd_no_osxsave.osxsave = false;
  describe_fake(amd_no_osxsave);
  EXPECT_FALSE(g_xgetbv_called) << "XGETBV faults without OSXSAVE";
}

TEST(Detection, DescriptionBufferLengths) {
  // The fixed text takes 36 characters, so the length is 36 plus both names: Intel and Avx2 give
  // 36 + 5 + 4 = 45. The three cases include the shortest and the longest combination.
  const zcp::Context c1(zcp::Detection{zcp::CpuManufacturer::Intel, zcp::InstructionSet::Avx2});
  EXPECT_EQ(c1.description().size(), 45u);
  const zcp::Context c2(zcp::Detection{zcp::CpuManufacturer::Amd, zcp::InstructionSet::X86});
  EXPECT_EQ(c2.description().size(), 42u);
  const zcp::Context c3(zcp::Detection{zcp::CpuManufacturer::Unknown, zcp::InstructionSet::Sse2});
  EXPECT_EQ(c3.description().size(), 47u);
  // strlen agrees with the view's size, so the terminator sits right after the last character.
  EXPECT_EQ(std::strlen(c3.c_description()), 47u);
}

// ---------------------------------------------------------------------------
// The dispatch table.

TEST(Dispatch, KeysAndIndices) {
  // RGB formats use the pixel format number as the key. For YUV the colour space adds to it: I420
  // is 7, and BT.709 adds 4 to make 11; NV12 is 8, and full-range BT.709 adds 12 to make 20.
  EXPECT_EQ(zcp::format_key(PixelFormat::Bgra, ColorSpace::Rgb), 1u);
  EXPECT_EQ(zcp::format_key(PixelFormat::I420, ColorSpace::Bt709), 11u);
  EXPECT_EQ(zcp::format_key(PixelFormat::Nv12, ColorSpace::Bt709Fr), 20u);
  const zcp::Context context(zcp::Detection{zcp::CpuManufacturer::Intel, zcp::InstructionSet::Avx2});
  // The index is the source key times 32 plus the destination key: BGRA to I420 is 1 * 32 + 7 =
  // 39, the way back 7 * 32 + 1 = 225, and RGB to BGRA 4 * 32 + 1 = 129.
  EXPECT_EQ(context.entry(39), find_conversion("bgra_i420_bt601")->cells[2]);
  EXPECT_EQ(context.entry(225), find_conversion("i420_bt601_bgra")->cells[2]);
  EXPECT_EQ(context.entry(129), find_conversion("rgb_bgra")->cells[2]);
  // Key 40 lies beyond the largest key, 20, and must give null instead of an entry from another
  // place in the table.
  EXPECT_EQ(context.lookup(40, 0), nullptr);
}

TEST(Dispatch, EachContextHoldsOneWholeColumn) {
  // In the order of the cells; the last is the 128-bit column's VEX build.
  const zcp::Detection detections[4] = {{zcp::CpuManufacturer::Unknown, zcp::InstructionSet::X86},
                                        {zcp::CpuManufacturer::Unknown, zcp::InstructionSet::Sse2},
                                        {zcp::CpuManufacturer::Unknown, zcp::InstructionSet::Avx2},
                                        {zcp::CpuManufacturer::Amd, zcp::InstructionSet::Sse2, true}};
  for (int col = 0; col < 4; ++col) {
    const zcp::Context context(detections[col]);
    size_t filled = 0;
    for (size_t i = 0; i < zcp::Context::kTableSize; ++i) {
      if (context.entry(i) != nullptr) {
        ++filled;
        // The low five bits of an index are the destination key, and 20 is the largest valid one.
        EXPECT_LT(i % 32, 21u);
      }
    }
    // The count shows that there are no extra entries, and the loop below that every listed
    // conversion sits in its place with the cell of this column.
    EXPECT_EQ(filled, zcp::kConversionCount);
    const zcp::ConversionRow* rows = zcp::conversion_list();
    for (size_t r = 0; r < zcp::kConversionCount; ++r) {
      EXPECT_EQ(context.lookup(rows[r].src_key, rows[r].dst_key), rows[r].cells[col]) << rows[r].name;
    }
  }
}

TEST(Dispatch, EntryNamesAndKeysAgree) {
  const zcp::ConversionRow* rows = zcp::conversion_list();
  std::map<std::string, int> names;
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    // A repeated name would raise one count instead of adding an entry, leaving the map smaller
    // than the list.
    names[rows[r].name]++;
    // Every column fills every cell, so a conversion found in one column exists in all of them.
    for (int c = 0; c < 4; ++c) EXPECT_NE(rows[r].cells[c], nullptr);
  }
  EXPECT_EQ(names.size(), zcp::kConversionCount);
  EXPECT_EQ(find_conversion("bgr_nv12_bt709fr")->src_key, 2);
  EXPECT_EQ(find_conversion("bgr_nv12_bt709fr")->dst_key, 20);
  EXPECT_EQ(find_conversion("nv12_bt709fr_rgb")->src_key, 20);
  EXPECT_EQ(find_conversion("nv12_bt709fr_rgb")->dst_key, 4);
  EXPECT_EQ(find_conversion("argb_i444_bt601")->dst_key, 5);
  EXPECT_EQ(find_conversion("i444_bt601_rgba")->dst_key, 3);
  EXPECT_EQ(find_conversion("argb_rgb")->dst_key, 4);
  EXPECT_EQ(find_conversion("rgb_bgra")->src_key, 4);
}

// Each ctest test runs in a fresh process, so this is the first use of the
// context: threads that start converting at once all get the same column.
TEST(Dispatch, ConcurrentFirstUseBuildsOneContext) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<const zcp::Context*> seen(kThreads);
  // One int per thread, not bool: vector<bool> packs its elements into shared words, and the
  // threads' writes would race.
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &ok] {
      // At 67x5 the chroma planes round up to 34x3. All buffers belong to the thread, so the
      // context is the only thing the threads share.
      std::vector<uint8_t> src(67 * 5 * 4, static_cast<uint8_t>(t)), y(67 * 5), u(34 * 3), v(34 * 3);
      const zcp::SrcPlane s[1] = {{src.data(), src.size()}};
      const zcp::DstPlane d[3] = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
      ok[t] = !zcp::convert_image(67, 5, {PixelFormat::Bgra, ColorSpace::Rgb, 1}, std::nullopt, s,
                                  {PixelFormat::I420, ColorSpace::Bt601, 3}, std::nullopt, d)
                   .has_value();
      // Stores the address, which is compared after the joins; equal addresses mean that a single
      // context was built.
      seen[t] = &zcp::Context::global();
    });
  }
  // The results may only be read once every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(ok[t]);
    EXPECT_EQ(seen[t], seen[0]);
  }
  EXPECT_EQ(zcp::Context::global().instruction_set(), zcp::detect(zcp::host_probe()).set);
  EXPECT_EQ(zcp::describe_acceleration(), std::string_view(pxq_describe_acceleration()));
}

TEST(Dispatch, HostChoiceFollowsTheDetection) {
  const zcp::Detection d = zcp::detect(zcp::host_probe());
  const zcp::HostSupport s = zcp::host_support();
  // The implication runs one way: a chosen column must be runnable, but a runnable one need not be
  // chosen, as the rule for AMD below shows.
  if (d.set == zcp::InstructionSet::Avx2) {
    EXPECT_TRUE(s.avx2_column);
  }
  if (d.set == zcp::InstructionSet::Sse2) {
    EXPECT_TRUE(s.sse2_column);
    // Within the 128-bit column the VEX build is taken exactly when the host can run it.
    EXPECT_EQ(d.vex, s.sse2_vex_column);
  }
  if (d.maker == zcp::CpuManufacturer::Amd) {
    EXPECT_NE(d.set, zcp::InstructionSet::Avx2);
  }
  // Leaves the detected column in the test log, since the branches above depend on the machine.
  std::printf("host: %s\n", pxq_describe_acceleration());
}

}  // namespace

namespace {

// The widest context takes the 256-bit column wherever the processor runs
// it, whoever made it, and converts to the bytes of the dispatched column,
// with the same checks.
TEST(Dispatch, WidestContextTakesTheWidestColumnTheHostRuns) {
  const zcp::Context& widest = zcp::Context::widest();
  const zcp::ConversionRow* row = find_conversion("i420_bt709_bgra");
  // Where the host cannot run the 256-bit column, the widest context must agree with the
  // dispatched one in set and in table entry.
  if (zcp::host_support().avx2_column) {
    EXPECT_EQ(widest.instruction_set(), zcp::InstructionSet::Avx2);
    EXPECT_EQ(widest.lookup(row->src_key, row->dst_key), row->cells[2]);
  } else {
    EXPECT_EQ(widest.instruction_set(), zcp::Context::global().instruction_set());
    EXPECT_EQ(widest.lookup(row->src_key, row->dst_key), zcp::Context::global().lookup(row->src_key, row->dst_key));
  }
  EXPECT_EQ(widest.manufacturer(), zcp::Context::global().manufacturer());

  constexpr uint32_t w = 131, h = 37;
  // Odd in both directions: 131x37 gives chroma planes of 66x19, so the edge column and row are
  // converted as well.
  std::vector<uint8_t> y(w * h), u(66 * 19), v(66 * 19);
  // A small linear congruential generator gives the same image in every run. The top byte is taken
  // because the low bits of such a generator repeat after a short period.
  uint32_t seed = 5;
  for (auto* plane : {&y, &u, &v})
    for (auto& b : *plane) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const zcp::SrcPlane src[3] = {{y.data(), y.size()}, {u.data(), u.size()}, {v.data(), v.size()}};
  // Different fill values, so bytes that both conversions failed to write would not compare equal.
  std::vector<uint8_t> dispatched(w * h * 4, 1), wide(w * h * 4, 2);
  const zcp::DstPlane d1[1] = {{dispatched.data(), dispatched.size()}}, d2[1] = {{wide.data(), wide.size()}};
  const zcp::BufferFormat i420{PixelFormat::I420, ColorSpace::Bt709, 3}, bgra{PixelFormat::Bgra, ColorSpace::Rgb, 1};
  ASSERT_FALSE(zcp::convert_image(w, h, i420, std::nullopt, src, bgra, std::nullopt, d1).has_value());
  ASSERT_FALSE(zcp::convert_image_widest(w, h, i420, std::nullopt, src, bgra, std::nullopt, d2).has_value());
  EXPECT_EQ(wide, dispatched);

  // One byte less than the 131 * 37 * 4 the image needs.
  const zcp::DstPlane short_plane[1] = {{wide.data(), wide.size() - 1}};
  EXPECT_EQ(zcp::convert_image_widest(w, h, i420, std::nullopt, src, bgra, std::nullopt, short_plane),
            zcp::ErrorKind::InsufficientData);
  // The format claims two planes for I420. The widest entry point must refuse it with the same
  // error as convert_image.
  EXPECT_EQ(zcp::convert_image_widest(w, h, {PixelFormat::I420, ColorSpace::Bt709, 2}, std::nullopt, src, bgra,
                                      std::nullopt, d2),
            zcp::ErrorKind::IllegalValue);
}

}  // namespace

// Every entry of the conversion table in every column the host can run:
// random images of odd widths, heights and strides, planes that end at a
// PROT_NONE page, canaries between destination rows, byte identity with the
// portable column, and the length checks (false with the destination
// untouched).
#include <memory>

#include "test_util.hpp"

namespace {

using namespace pxq_test;

// The layout of one image, plane by plane. It keeps the strides twice: as handed to the
// conversion, where 0 asks for the default, and resolved, for the tests' own arithmetic.
struct Geometry {
  zcp::PixelFormat pf;
  uint32_t planes;
  uint64_t rows[3];
  uint64_t row_bytes[3];
  uint64_t strides[3];  // resolved
  std::vector<uint64_t> given;  // as passed (0 = default)

  // The last row needs its pixels but not its padding: 3 rows of 15 bytes at stride 20 take 20 * 2
  // + 15 = 55 bytes, not 60. Rows must be at least 1, or the unsigned subtraction wraps.
  uint64_t min_size(uint32_t p) const { return strides[p] * (rows[p] - 1) + row_bytes[p]; }
};

// The order matters: the random image test casts iter % 4 to a source mode and a value below 3 to
// a destination mode, which keeps Small, the last one, away from destinations.
enum class StrideMode { Default, Gap, Exact, Small };

Geometry make_geometry(zcp::PixelFormat pf, uint32_t w, uint32_t h, StrideMode mode, std::mt19937_64& rng) {
  Geometry g{pf, planes_of(pf), {}, {}, {}, {}};
  for (uint32_t p = 0; p < g.planes; ++p) {
    g.rows[p] = plane_rows(pf, p, h);
    g.row_bytes[p] = plane_row_bytes(pf, p, w);
    uint64_t given = 0;
    switch (mode) {
      case StrideMode::Default: given = 0; break;
      // Between 1 and 37 bytes of padding, so rows mostly start at unaligned addresses.
      case StrideMode::Gap: given = g.row_bytes[p] + 1 + rng() % 37; break;
      case StrideMode::Exact: given = g.row_bytes[p]; break;
      // A stride from 1 to one byte less than the row, so neighbouring rows overlap. A row of a
      // single byte has no smaller nonzero stride and gets 1.
      case StrideMode::Small: given = g.row_bytes[p] > 1 ? 1 + rng() % (g.row_bytes[p] - 1) : 1; break;
    }
    g.given.push_back(given);
    g.strides[p] = given ? given : g.row_bytes[p];
  }
  return g;
}

// One guarded allocation per plane, each of exactly the minimal size, so that a kernel running
// past a plane hits a guard page. The SrcPlane and DstPlane lists point into these buffers, and
// the Image must outlive them.
struct Image {
  std::vector<std::unique_ptr<GuardedBuffer>> buffers;

  // shrink_plane names the plane that is allocated one byte short of the minimum; the default -1
  // matches no plane.
  Image(const Geometry& g, bool align_end, int shrink_plane = -1) {
    for (uint32_t p = 0; p < g.planes; ++p) {
      const size_t size = g.min_size(p) - (static_cast<int>(p) == shrink_plane ? 1 : 0);
      buffers.push_back(std::make_unique<GuardedBuffer>(size, align_end));
    }
  }
  std::vector<zcp::SrcPlane> src() const {
    std::vector<zcp::SrcPlane> out;
    for (const auto& b : buffers) out.push_back({b->data(), b->size()});
    return out;
  }
  std::vector<zcp::DstPlane> dst() const {
    std::vector<zcp::DstPlane> out;
    for (const auto& b : buffers) out.push_back({b->data(), b->size()});
    return out;
  }
  void fill_canaries() {
    for (auto& b : buffers)
      for (size_t i = 0; i < b->size(); ++i) b->data()[i] = canary(i);
  }
  // Compares every byte with the pattern of fill_canaries, which must have run first.
  bool untouched() const {
    for (const auto& b : buffers)
      for (size_t i = 0; i < b->size(); ++i)
        if (b->data()[i] != canary(i)) return false;
    return true;
  }
};

// Mostly odd widths and neighbours of multiples of 16 and 32, where a vector loop hands over to
// its tail.
const uint32_t kWidths[] = {1, 2, 3, 5, 7, 9, 11, 13, 15, 17, 23, 25, 31, 33, 35, 47, 49, 63, 65, 67, 95, 97, 129, 161};
const uint32_t kHeights[] = {1, 2, 3, 4, 5, 7};

using Entries = ColumnTest;

TEST_P(Entries, RandomImagesMatchThePortableColumnWithinGuardedPlanes) {
  const int column = GetParam();
  // A fixed seed per column keeps a failure repeatable while the columns see different images.
  std::mt19937_64 rng(1234 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    const zcp::ConversionRow& row = rows[r];
    const zcp::PixelFormat sf = format_of_key(row.src_key).pf, df = format_of_key(row.dst_key).pf;
    for (int iter = 0; iter < 24; ++iter) {
      // The first 12 rounds walk the width list in steps of 7, which shares no factor with its 24
      // entries, so the 12 widths differ; r shifts the start for each conversion. The later rounds
      // draw widths from 1 to 200.
      const uint32_t w = iter < 12 ? kWidths[(iter * 7 + r) % std::size(kWidths)] : 1 + rng() % 200;
      const uint32_t h = kHeights[(iter + r) % std::size(kHeights)];
      const StrideMode smode = static_cast<StrideMode>(iter % 4);            // source strides may be small
      // Together with the source mode this meets all 4 * 3 mode pairs in 12 rounds, and each pair
      // twice in 24.
      const StrideMode dmode = static_cast<StrideMode>((iter / 4) % 3);      // destination: no overlap
      const Geometry sg = make_geometry(sf, w, h, smode, rng);
      const Geometry dg = make_geometry(df, w, h, dmode, rng);
      SCOPED_TRACE(::testing::Message() << row.name << " " << kColumnNames[column] << " " << w << "x" << h
                                        << " src mode " << int(smode) << " dst mode " << int(dmode));
      const bool align_end = iter % 2 == 0;
      Image src(sg, align_end);
      for (auto& b : src.buffers) fill_random(b->data(), b->size(), rng);
      Image want(dg, align_end), got(dg, align_end);
      // Both destinations start with the same pattern, so the memcmp below can cover whole planes,
      // padding included.
      want.fill_canaries();
      got.fill_canaries();
      // Cell 0 is the portable column and supplies the expected bytes.
      ASSERT_TRUE(run_cell(row, 0, w, h, sg.given, src.src(), dg.given, want.dst()));
      ASSERT_TRUE(run_cell(row, column, w, h, sg.given, src.src(), dg.given, got.dst()));
      for (uint32_t p = 0; p < dg.planes; ++p) {
        ASSERT_EQ(0, std::memcmp(want.buffers[p]->data(), got.buffers[p]->data(), want.buffers[p]->size()))
            << "plane " << p;
        // The bytes between rows keep their values.
        for (uint64_t y = 0; y + 1 < dg.rows[p]; ++y) {
          // From the end of row y's pixels to the start of row y + 1. The last row is left out
          // because the plane ends with its pixels.
          for (uint64_t i = y * dg.strides[p] + dg.row_bytes[p]; i < (y + 1) * dg.strides[p]; ++i) {
            ASSERT_EQ(got.buffers[p]->data()[i], canary(i)) << "gap byte " << i << " of plane " << p;
          }
        }
      }
    }
  }
}

// Destination rows that overlap (a stride smaller than a row) make the
// result depend on the order of writes, but never let a kernel touch a byte
// outside the planes.
TEST_P(Entries, StridesSmallerThanARowStayInsideThePlanes) {
  const int column = GetParam();
  std::mt19937_64 rng(99 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    const zcp::ConversionRow& row = rows[r];
    const zcp::PixelFormat sf = format_of_key(row.src_key).pf, df = format_of_key(row.dst_key).pf;
    for (uint32_t w : {33u, 64u, 97u, 130u}) {
      for (uint32_t h : {2u, 5u}) {
        for (bool align_end : {true, false}) {
          const Geometry sg = make_geometry(sf, w, h, StrideMode::Small, rng);
          const Geometry dg = make_geometry(df, w, h, StrideMode::Small, rng);
          Image src(sg, align_end), dst(dg, align_end);
          for (auto& b : src.buffers) fill_random(b->data(), b->size(), rng);
          // The output is not compared. The check is that the call succeeds and that the guard
          // pages on either side are not hit.
          ASSERT_TRUE(run_cell(row, column, w, h, sg.given, src.src(), dg.given, dst.dst())) << row.name;
        }
      }
    }
  }
}

// The length rule of every entry: exactly the minimal planes succeed; one
// byte less in any plane, or too few list entries, gives false and leaves
// the destination untouched. An empty image succeeds with empty lists.
TEST_P(Entries, ShortPlanesAndListsFailBeforeWriting) {
  const int column = GetParam();
  std::mt19937_64 rng(7 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    const zcp::ConversionRow& row = rows[r];
    SCOPED_TRACE(row.name);
    const zcp::PixelFormat sf = format_of_key(row.src_key).pf, df = format_of_key(row.dst_key).pf;
    // Either dimension being zero is enough, and the empty lists must not be read.
    EXPECT_TRUE(row.cells[column](0, 5, {}, {}, {}, {}));
    EXPECT_TRUE(row.cells[column](5, 0, {}, {}, {}, {}));
    for (uint32_t w : {5u, 67u}) {
      const uint32_t h = 3;
      const Geometry sg = make_geometry(sf, w, h, w == 5 ? StrideMode::Default : StrideMode::Gap, rng);
      const Geometry dg = make_geometry(df, w, h, w == 5 ? StrideMode::Default : StrideMode::Gap, rng);
      Image src(sg, true);
      for (auto& b : src.buffers) fill_random(b->data(), b->size(), rng);
      // One index runs over the planes of both sides, source first. For a source of 3 planes and a
      // destination of 1, values 0 to 2 shorten a source plane, 3 shortens the destination, and -1
      // shortens nothing.
      for (int shrink = -1; shrink < static_cast<int>(sg.planes + dg.planes); ++shrink) {
        const bool shrink_src = shrink >= 0 && shrink < static_cast<int>(sg.planes);
        Image s(sg, true, shrink_src ? shrink : -1);
        // The copy takes its length from the new buffer, as the shortened plane has one byte less
        // room than the original.
        for (size_t p = 0; p < sg.planes; ++p)
          std::memcpy(s.buffers[p]->data(), src.buffers[p]->data(), s.buffers[p]->size());
        Image d(dg, true, !shrink_src && shrink >= 0 ? shrink - static_cast<int>(sg.planes) : -1);
        d.fill_canaries();
        const bool ok = run_cell(row, column, w, h, sg.given, s.src(), dg.given, d.dst());
        if (shrink < 0) {
          EXPECT_TRUE(ok) << "minimal planes, width " << w;
        } else {
          EXPECT_FALSE(ok) << "plane " << shrink << " one byte short, width " << w;
          EXPECT_TRUE(d.untouched());
        }
      }
      // Too few strides or planes on either side.
      Image d(dg, true);
      d.fill_canaries();
      std::vector<uint64_t> ss = sg.given, ds = dg.given;
      std::vector<zcp::SrcPlane> sp = src.src();
      std::vector<zcp::DstPlane> dp = d.dst();
      // Each of the four calls drops the last entry of just one list, so no other list can be the
      // cause of the failure.
      EXPECT_FALSE(run_cell(row, column, w, h, {ss.begin(), ss.end() - 1}, sp, ds, dp));
      EXPECT_FALSE(run_cell(row, column, w, h, ss, {sp.begin(), sp.end() - 1}, ds, dp));
      EXPECT_FALSE(run_cell(row, column, w, h, ss, sp, {ds.begin(), ds.end() - 1}, dp));
      EXPECT_FALSE(run_cell(row, column, w, h, ss, sp, ds, {dp.begin(), dp.end() - 1}));
      EXPECT_TRUE(d.untouched());
      // A stride whose product with the rows does not fit in 64 bits.
      std::vector<uint64_t> huge = ss;
      // With 3 rows the stride is multiplied by 2, and 2^63 * 2 wraps to 0 in 64 bits. An
      // unchecked product would make the plane look tiny and let the call through.
      huge[0] = uint64_t{1} << 63;
      EXPECT_FALSE(run_cell(row, column, w, h, huge, sp, ds, dp));
      huge = ds;
      huge[0] = uint64_t{1} << 63;
      EXPECT_FALSE(run_cell(row, column, w, h, ss, sp, huge, dp));
      EXPECT_TRUE(d.untouched());
    }
  }
}

// A stride is only multiplied by the rows that follow the first: with one
// row (one chroma row) any stride is accepted, however large.
TEST_P(Entries, HugeStridesOfASingleRowAreAccepted) {
  const int column = GetParam();
  std::mt19937_64 rng(11 + column);
  const zcp::ConversionRow* rows = zcp::conversion_list();
  for (size_t r = 0; r < zcp::kConversionCount; ++r) {
    const zcp::ConversionRow& row = rows[r];
    const zcp::PixelFormat sf = format_of_key(row.src_key).pf, df = format_of_key(row.dst_key).pf;
    // One luma row also means one chroma row in the 4:2:0 formats, so no plane has a second row to
    // step to.
    const uint32_t w = 67, h = 1;
    Geometry sg = make_geometry(sf, w, h, StrideMode::Default, rng);
    Geometry dg = make_geometry(df, w, h, StrideMode::Default, rng);
    Image src(sg, true), want(dg, true), got(dg, true);
    for (auto& b : src.buffers) fill_random(b->data(), b->size(), rng);
    want.fill_canaries();
    got.fill_canaries();
    ASSERT_TRUE(run_cell(row, 0, w, h, sg.given, src.src(), dg.given, want.dst())) << row.name;
    // The strides change only after the portable reference run with default strides. The buffers
    // keep their size, which is still enough because no stride is ever added to a row address.
    for (auto& g : sg.given) g = uint64_t{1} << 63;
    for (auto& g : dg.given) g = uint64_t{1} << 63;
    ASSERT_TRUE(run_cell(row, column, w, h, sg.given, src.src(), dg.given, got.dst())) << row.name;
    for (uint32_t p = 0; p < dg.planes; ++p) {
      ASSERT_EQ(0, std::memcmp(want.buffers[p]->data(), got.buffers[p]->data(), want.buffers[p]->size())) << row.name;
    }
  }
}

// The parameters are cell indices: portable, 128-bit, 256-bit, and the VEX build of the 128-bit
// column.
INSTANTIATE_TEST_SUITE_P(Columns, Entries, ::testing::Values(0, 1, 2, 3), column_test_name);

}  // namespace

namespace {

// The guard pages really stop an access one byte past either end.
TEST(GuardedBufferDeathTest, OneBytePastEitherEndFaults) {
  // This style runs the child from a fresh start of the test program instead of continuing after a
  // bare fork, which is the sound choice if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pxq_test::GuardedBuffer end_aligned(100, true);
  pxq_test::GuardedBuffer start_aligned(100, false);
  // The volatile pointers keep the compiler from dropping reads whose values are unused; without
  // the read there would be no fault to observe.
  volatile uint8_t* past = end_aligned.data() + end_aligned.size();
  volatile uint8_t* before = start_aligned.data() - 1;
  EXPECT_DEATH((void)*past, "");
  EXPECT_DEATH((void)*before, "");
}

}  // namespace

// The renderer's upload records without a window: clip-record bytes for
// desktop GL (24 B) and GLES (96 B), culling by the kept set, clipping to
// the head before the 16-bit fields, and the atlas shape of a
// system-memory piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <zul/display/scene/clip_records.hpp>

namespace {

namespace zs = zul::display::render::scene;
using zul::display::Rect;

std::uint32_t rd16(const std::vector<std::uint8_t> &b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t rd32(const std::vector<std::uint8_t> &b, std::size_t at) { return rd16(b, at) | (rd16(b, at + 2) << 16); }

// One tile at (100, 50) 64x32, offset 7, with the given dirty rectangles.
zul::display::pipeline::DecompressedData one_tile(std::vector<Rect> dirty) {
  zul::display::pipeline::DecompressedData d;
  d.tiles.push_back({ZulRect{100, 50, 64, 32}, 7, static_cast<std::uint32_t>(dirty.size())});
  d.dirty_rects = std::move(dirty);
  return d;
}

zs::KeptSet all(std::size_t n) {
  zs::KeptSet k;
  k.resize(n);
  for (std::size_t i = 0; i < n; ++i) k.set(i);
  return k;
}

TEST(ClipRecords, DesktopRecordIsThreeTexelsOfTheRectTheTileAndItsOffset) {
  const auto d = one_tile({{110, 60, 8, 4}});
  std::vector<std::uint8_t> out;
  ASSERT_EQ(zs::write_clip_records(out, false, Rect{100, 50, 200, 100}, d, all(1), 0), 1u);
  ASSERT_EQ(out.size(), zs::kDesktopClipRecordSize);
  const std::uint32_t want[] = {10, 10, 18, 14, 0, 0, 64, 32};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rd16(out, 2 * i), want[i]) << i;
  EXPECT_EQ(rd32(out, 16), 7u);
  EXPECT_EQ(rd32(out, 20), 0u) << "padding";
}

TEST(ClipRecords, EsRecordIsSixVerticesInCornerOrder) {
  const auto d = one_tile({{110, 60, 8, 4}});
  std::vector<std::uint8_t> out;
  ASSERT_EQ(zs::write_clip_records(out, true, Rect{100, 50, 200, 100}, d, all(1), 0), 1u);
  ASSERT_EQ(out.size(), zs::kEsClipRecordSize);
  const std::uint32_t corners[6][2] = {{10, 10}, {10, 14}, {18, 10}, {10, 14}, {18, 10}, {18, 14}};
  for (int v = 0; v < 6; ++v) {
    EXPECT_EQ(rd16(out, 16 * v), corners[v][0]) << v;
    EXPECT_EQ(rd16(out, 16 * v + 2), corners[v][1]) << v;
    EXPECT_EQ(rd16(out, 16 * v + 8), 64u);
    EXPECT_EQ(rd32(out, 16 * v + 12), 7u);
  }
}

TEST(ClipRecords, CullingClippingAndCrops) {
  struct Case {
    const char *name;
    std::vector<Rect> dirty;
    std::vector<std::size_t> kept;  // bits set, after the offset
    std::size_t bit_offset;
    std::size_t records;
  };
  const Rect head{100, 50, 64, 32};
  const Case cases[] = {
      {"no bits for the data: nothing", {{100, 50, 8, 8}, {120, 50, 8, 8}}, {}, 0, 0},
      {"the second kept only", {{100, 50, 8, 8}, {120, 50, 8, 8}}, {1}, 0, 1},
      {"bits counted from the offset", {{100, 50, 8, 8}, {120, 50, 8, 8}}, {0, 1}, 5, 2},
      {"outside the head: nothing", {{400, 50, 8, 8}}, {0}, 0, 1 - 1},
      {"past 2^32 - 1 clipped to the head", {{160, 78, 0xFFFFFFF0u, 0xFFFFFFF0u}}, {0}, 0, 1},
  };
  for (const Case &c : cases) {
    const auto d = one_tile(c.dirty);
    zs::KeptSet kept;
    kept.resize(c.bit_offset + c.dirty.size());
    for (std::size_t b : c.kept) kept.set(c.bit_offset + b);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(zs::write_clip_records(out, false, head, d, kept, c.bit_offset), c.records) << c.name;
    EXPECT_EQ(out.size(), c.records * zs::kDesktopClipRecordSize) << c.name;
  }
  // The huge rectangle ends at the head's corner.
  const auto huge = one_tile({{160, 78, 0xFFFFFFF0u, 0xFFFFFFF0u}});
  std::vector<std::uint8_t> out;
  ASSERT_EQ(zs::write_clip_records(out, false, head, huge, all(1), 0), 1u);
  EXPECT_EQ(rd16(out, 4), 64u);
  EXPECT_EQ(rd16(out, 6), 32u);
  // A crop replaces the tile, with base offset 0.
  out.clear();
  ASSERT_EQ(zs::write_clip_records(out, false, head, one_tile({{110, 60, 8, 4}}), all(1), 0, Rect{116, 58, 16, 8}), 1u);
  EXPECT_EQ(rd16(out, 8), 16u);
  EXPECT_EQ(rd16(out, 10), 8u);
  EXPECT_EQ(rd16(out, 12), 16u);
  EXPECT_EQ(rd32(out, 16), 0u);
}

TEST(ClipRecords, ReserveAndAtlasShapes) {
  EXPECT_EQ(zs::clip_reserve_records(1920, 1080), (60u * 34u + 1) / 2);
  EXPECT_EQ(zs::clip_reserve_records(1, 1), 1u);
  EXPECT_EQ(zs::clip_reserve_records(0, 0), 0u);
  struct Case { std::uint64_t texels, rows, full; std::uint32_t partial; };
  for (const Case &c : {Case{10'000, 4, 3, 784}, Case{3072, 1, 1, 0}, Case{0, 0, 0, 0}, Case{1, 1, 0, 1}}) {
    const zs::AtlasShape s = zs::atlas_shape(c.texels);
    EXPECT_EQ(s.width, 3072u);
    EXPECT_EQ(s.rows, c.rows) << c.texels;
    EXPECT_EQ(s.full_rows, c.full) << c.texels;
    EXPECT_EQ(s.partial, c.partial) << c.texels;
  }
}

}  // namespace

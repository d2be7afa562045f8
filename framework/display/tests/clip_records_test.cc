// The renderer's upload records without a window: clip-record bytes for
// desktop GL (24 B) and GLES (96 B), culling by the kept set, clipping to
// the head before the 16-bit fields, and the atlas shape of a
// system-memory piece, and its pages when it is taller than one texture.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <zul/display/pipeline/image.hpp>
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

// A piece of BGRA tiles (4 bytes a texel) placed one after the other.
zul::display::pipeline::DecompressedData bgra_tiles(const std::vector<Rect> &tiles) {
  zul::display::pipeline::DecompressedData d;
  namespace fb = zul::display::pipeline::fmt_bits;
  d.image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  std::uint32_t offset = 0;
  for (const Rect &r : tiles) {
    d.tiles.push_back({r.to_c(), offset, 1});
    d.dirty_rects.push_back(r);
    offset += r.width * r.height * 4;
  }
  d.image_offset = offset;
  return d;
}

// Pages of at most `max_rows` atlas rows: one page holding the piece as it
// is when it fits; else runs of whole tiles, each page from its first
// tile's byte; none when one tile is more than a page.
TEST(ClipRecords, AtlasPagesSplitBetweenWholeTiles) {
  struct Page { std::size_t first, end; std::uint64_t begin, end_byte; };
  struct Case {
    const char *name;
    std::vector<Rect> tiles;
    std::uint64_t max_rows;
    std::vector<Page> pages;
  };
  // 64x32 BGRA is 2048 texels (8192 bytes); a row is 3072 texels (12288 bytes).
  const Rect a{0, 0, 64, 32}, b{64, 0, 64, 32}, c{128, 0, 64, 32}, small{0, 32, 16, 16};
  const Case cases[] = {
      {"fits: one page from byte 0", {a, b, c}, 2, {{0, 3, 0, 24576}}},
      {"one tile a page", {a, b, c}, 1, {{0, 1, 0, 8192}, {1, 2, 8192, 16384}, {2, 3, 16384, 24576}}},
      {"small tiles share a page", {a, small, small, b}, 1, {{0, 3, 0, 10240}, {3, 4, 10240, 18432}}},
      {"a tile larger than a page: none", {Rect{0, 0, 128, 32}, a}, 1, {}},
  };
  for (const Case &k : cases) {
    const auto d = bgra_tiles(k.tiles);
    const auto pages = zs::atlas_pages(d, d.image_offset, 4, k.max_rows);
    ASSERT_EQ(pages.size(), k.pages.size()) << k.name;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].first_tile, k.pages[i].first) << k.name << " " << i;
      EXPECT_EQ(pages[i].end_tile, k.pages[i].end) << k.name << " " << i;
      EXPECT_EQ(pages[i].begin, k.pages[i].begin) << k.name << " " << i;
      EXPECT_EQ(pages[i].end, k.pages[i].end_byte) << k.name << " " << i;
    }
  }
  // A page's records: only its tiles, base offsets from the page's first byte,
  // the kept bits still numbered across the whole piece.
  const auto d = bgra_tiles({a, b, c});
  zs::KeptSet kept = all(3);
  kept.set(2, false);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(zs::write_clip_records(out, false, Rect{0, 0, 192, 32}, d, kept, 0, std::nullopt, {1, 3, 8192}), 1u);
  ASSERT_EQ(out.size(), zs::kDesktopClipRecordSize);
  EXPECT_EQ(rd16(out, 0), 64u) << "tile 1's rectangle";
  EXPECT_EQ(rd32(out, 16), 0u) << "tile 1 starts its page";
}

}  // namespace

/*
 * Packs the dirty rectangles that survived culling into byte records, each joined with the place
 * and data offset of its tile, and plans how tile data is split over atlas pages.
 * write_clip_records walks tiles and rectangles in step: a tile owns the next num_clips entries of
 * dirty_rects, so the two lists must agree. atlas_shape and atlas_pages are plain arithmetic on
 * sizes and offsets. No state is kept between calls, and records are appended to the caller's
 * vector without clearing it.
 */
#include <zul/display/scene/clip_records.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace zul::display::render::scene {

namespace {

void clip_put16(std::vector<std::uint8_t> &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void clip_put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  clip_put16(out, v & 0xffff);
  clip_put16(out, v >> 16);
}

// `r` relative to the head, when it lies in 16-bit head space.
std::optional<std::array<std::uint32_t, 4>> clip_local(const Rect &r, const Rect &head) {
  // Widened to 64 bits before subtracting, since a tile may start left of or above the head.
  const std::int64_t x = static_cast<std::int64_t>(r.x) - head.x, y = static_cast<std::int64_t>(r.y) - head.y;
  const std::int64_t w = r.width, h = r.height;
  constexpr std::int64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (x < -kMax || y < -kMax || x > kMax || y > kMax || w > kMax || h > kMax) return std::nullopt;
  // A negative offset is stored modulo 65536: -16 becomes 0xfff0.
  return std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(x) & 0xffff, static_cast<std::uint32_t>(y) & 0xffff,
                                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

// Half the number of 32-pixel cells, rounded up: 1920x1080 has 60 x 34 = 2040 cells and gives
// 1020. write_clip_records does not enforce this as a limit.
std::uint64_t clip_reserve_records(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint64_t cols = (std::uint64_t{width} + 31) / 32, rows = (std::uint64_t{height} + 31) / 32;
  return (cols * rows + 1) / 2;
}

std::size_t write_clip_records(std::vector<std::uint8_t> &out, bool es, const Rect &head,
                               const pipeline::DecompressedData &data, const KeptSet &kept, std::size_t bit_offset,
                               const std::optional<Rect> &crop, RecordTiles tiles) {
  // Counts rectangles, not vertices: one adds 24 bytes in the plain form and 6 x 16 = 96 bytes
  // when es is set.
  std::size_t written = 0, index = 0;
  for (std::size_t t = 0; t < data.tiles.size(); ++t) {
    const pipeline::TileInfo &tile = data.tiles[t];
    const bool in_range = t >= tiles.first && t < tiles.end && tile.offset >= tiles.base_shift;
    const Rect tile_rect = crop ? *crop : Rect{tile.rect.x, tile.rect.y, tile.rect.width, tile.rect.height};
    const std::uint32_t base = crop ? 0 : static_cast<std::uint32_t>(tile.offset - (in_range ? tiles.base_shift : 0));
    const auto tile_local = clip_local(tile_rect, head);
    for (std::uint32_t c = 0; c < tile.num_clips; ++c, ++index) {
      if (index >= data.dirty_rects.size()) return written;
      // index still advances on a skip, which keeps dirty_rects and the kept bits in step with the
      // tiles.
      if (!in_range || !kept.test(bit_offset + index) || !tile_local) continue;
      // Clipped to the head's target first: what is stored fits in 16 bits.
      const auto on_head = data.dirty_rects[index].intersection(head);
      if (!on_head) continue;
      const std::uint32_t left = on_head->x - head.x, top = on_head->y - head.y;
      const std::uint32_t right = left + on_head->width, bottom = top + on_head->height;
      if (right > 0xffff || bottom > 0xffff) continue;
      const auto &[tx, ty, tw, th] = *tile_local;
      auto put_tile = [&] {
        clip_put16(out, tx);
        clip_put16(out, ty);
        clip_put16(out, tw);
        clip_put16(out, th);
        clip_put32(out, base);
      };
      if (!es) {
        clip_put16(out, left);
        clip_put16(out, top);
        clip_put16(out, right);
        clip_put16(out, bottom);
        put_tile();
        clip_put32(out, 0);  // padding to three texels
      } else {
        // Two triangles that share the diagonal from left-bottom to right-top; the tile fields
        // repeat for each vertex.
        const std::uint32_t corners[6][2] = {{left, top},    {left, bottom}, {right, top},
                                             {left, bottom}, {right, top},   {right, bottom}};
        for (const auto &[vx, vy] : corners) {
          clip_put16(out, vx);
          clip_put16(out, vy);
          put_tile();
        }
      }
      ++written;
    }
  }
  return written;
}

AtlasShape atlas_shape(std::uint64_t texels) noexcept {
  AtlasShape s;
  s.full_rows = texels / kAtlasRowTexels;
  s.partial = static_cast<std::uint32_t>(texels % kAtlasRowTexels);
  s.rows = s.full_rows + (s.partial ? 1 : 0);
  return s;
}

// Groups consecutive tiles greedily into pages of at most capacity bytes. With a capacity of 100
// and tiles at 0-60, 60-90 and 90-130, the first page covers 0-90 and the second 90-130. The
// result is empty for a zero argument, and also when a single tile is too large for one page.
std::vector<AtlasPage> atlas_pages(const pipeline::DecompressedData &data, std::uint64_t size,
                                   std::uint32_t texel_bytes, std::uint64_t max_rows) {
  std::vector<AtlasPage> pages;
  if (texel_bytes == 0 || max_rows == 0 || size == 0) return pages;
  const std::uint64_t capacity = max_rows * kAtlasRowTexels * texel_bytes;
  if (size <= capacity) {
    pages.push_back({0, data.tiles.size(), 0, size});
    return pages;
  }
  for (std::size_t t = 0; t < data.tiles.size(); ++t) {
    const pipeline::TileInfo &tile = data.tiles[t];
    // Rounded down to a texel boundary, so a page starts on a whole texel.
    const std::uint64_t begin = std::min<std::uint64_t>(tile.offset, size) / texel_bytes * texel_bytes;
    const std::uint64_t end = std::min<std::uint64_t>(
        size, std::uint64_t{tile.offset} + data.byte_size(tile.rect.width, tile.rect.height));
    if (end - std::min(begin, end) > capacity) return {};
    if (!pages.empty()) {
      AtlasPage &last = pages.back();
      const std::uint64_t b = std::min(last.begin, begin), e = std::max(last.end, end);
      if (e - b <= capacity) {
        last.begin = b;
        last.end = e;
        last.end_tile = t + 1;
        continue;
      }
    }
    pages.push_back({t, t + 1, begin, std::max(begin, end)});
  }
  return pages;
}

}  // namespace zul::display::render::scene

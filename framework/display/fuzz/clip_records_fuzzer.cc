// The renderer's clip records from server-chosen rectangles: a head of any
// place and size, tiles with any offsets and clip counts, dirty rectangles
// anywhere (also past 2^32 - 1), any kept set and bit offset, a crop or
// none, desktop or ES records, written to a recording sink. Every record
// written must be whole and lie inside the head's target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zul/display/pipeline/image.hpp>
#include <zul/display/scene/clip_records.hpp>

namespace {

struct ClipReader {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  zul::display::Rect rect() {
    const std::uint32_t x = u32(), y = u32(), w = u32(), h = u32();
    return {x, y, w, h};
  }
};

std::uint32_t clip_rd16(const std::vector<std::uint8_t> &b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace zs = zul::display::render::scene;
  ClipReader in{data, size};
  const std::uint8_t flags = in.u8();
  const bool es = flags & 1, with_crop = flags & 2;
  zul::display::Rect head = in.rect();
  head.width &= 0x1ffff;  // targets are at most 65535 wide; larger ones test the refusal
  head.height &= 0x1ffff;
  zul::display::pipeline::DecompressedData d;
  const unsigned n_tiles = in.u8() % 9;
  std::size_t clips = 0;
  for (unsigned t = 0; t < n_tiles; ++t) {
    const zul::display::Rect r = in.rect();
    const std::uint32_t offset = in.u32(), num = in.u8() % 17;
    d.tiles.push_back({ZulRect{r.x, r.y, r.width, r.height}, offset, num});
    clips += num;
  }
  const std::size_t n_dirty = in.u8() % 64;
  for (std::size_t i = 0; i < n_dirty; ++i) d.dirty_rects.push_back(in.rect());
  const std::size_t bit_offset = in.u8();
  zs::KeptSet kept;
  kept.resize(bit_offset + clips);
  for (std::size_t i = 0; i < kept.size(); ++i) kept.set(i, (in.u8() & 1) != 0);
  const std::optional<zul::display::Rect> crop = with_crop ? std::optional(in.rect()) : std::nullopt;

  std::vector<std::uint8_t> sink;
  const std::size_t written = zs::write_clip_records(sink, es, head, d, kept, bit_offset, crop);
  const std::size_t record = zs::clip_record_size(es);
  if (sink.size() != written * record) std::abort();
  for (std::size_t i = 0; i < written; ++i) {
    const std::size_t at = i * record;
    // Desktop: left, top, right, bottom; ES: the first and last vertex.
    const std::uint32_t left = clip_rd16(sink, at), top = clip_rd16(sink, at + 2);
    const std::uint32_t right = es ? clip_rd16(sink, at + 5 * 16) : clip_rd16(sink, at + 4);
    const std::uint32_t bottom = es ? clip_rd16(sink, at + 5 * 16 + 2) : clip_rd16(sink, at + 6);
    if (left > right || top > bottom || right > head.width || bottom > head.height) std::abort();
  }
  (void)zs::clip_reserve_records(head.width, head.height);
  (void)zs::atlas_shape(in.u32());

  // Atlas pages of the same tiles: whole tiles in order, each page within
  // its row limit, and their records together the piece's records. A piece
  // without tiles that fits is one page of its bytes holding no tile.
  namespace fb = zul::display::pipeline::fmt_bits;
  const bool bgra = (in.u8() & 1) != 0;
  d.image_format = (bgra ? fb::BGRA | fb::CS_RGB : fb::I420 | fb::BT601) | fb::MEM;
  const std::uint32_t texel = bgra ? 4 : 1;
  const std::uint64_t piece_size = in.u32(), max_rows = in.u8() % 5;
  const auto pages = zs::atlas_pages(d, piece_size, texel, max_rows);
  std::size_t next_tile = 0, paged_records = 0;
  std::vector<std::uint8_t> page_sink;
  for (const zs::AtlasPage &p : pages) {
    const bool no_tiles = p.end_tile == p.first_tile && d.tiles.empty() && pages.size() == 1;
    if (p.first_tile != next_tile || (p.end_tile <= p.first_tile && !no_tiles) || p.end < p.begin) std::abort();
    if (pages.size() > 1 && p.end - p.begin > max_rows * zs::kAtlasRowTexels * texel) std::abort();
    next_tile = p.end_tile;
    paged_records += zs::write_clip_records(page_sink, es, head, d, kept, bit_offset, crop,
                                            {p.first_tile, p.end_tile, p.begin});
  }
  if (!pages.empty() && next_tile != d.tiles.size()) std::abort();
  if (pages.size() > 1 && paged_records != written) std::abort();
  return 0;
}

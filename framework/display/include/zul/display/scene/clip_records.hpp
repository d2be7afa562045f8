// What the GL renderer uploads to draw decoded pieces, built without GL: the
// clip records (one per dirty rectangle kept by culling: 24 bytes, three
// RGBA16UI texels, for desktop GL's buffer texture; 96 bytes, six 16-byte
// vertices, for GLES) and the shape of a system-memory atlas texture
// (3072 texels a row). Rectangles are clipped to the head's target before
// they are stored as 16-bit head-relative values, so a server's rectangle
// never wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/rect.hpp>

namespace zul::display::render::scene {

inline constexpr std::size_t kDesktopClipRecordSize = 24;
inline constexpr std::size_t kEsClipRecordSize = 96;
inline constexpr std::uint32_t kAtlasRowTexels = 3072;

constexpr std::size_t clip_record_size(bool es) noexcept { return es ? kEsClipRecordSize : kDesktopClipRecordSize; }

// Records reserved for a target of this size: (ceil(w/32) x ceil(h/32) + 1) / 2.
std::uint64_t clip_reserve_records(std::uint32_t width, std::uint32_t height) noexcept;

// Bits of kept dirty rectangles (culling), numbered across a piece's tiles.
class KeptSet {
 public:
  void resize(std::size_t bits) { bits_.assign(bits, false); }
  void set(std::size_t bit, bool kept = true) {
    if (bit < bits_.size()) bits_[bit] = kept;
  }
  bool test(std::size_t bit) const noexcept { return bit < bits_.size() && bits_[bit]; }
  std::size_t size() const noexcept { return bits_.size(); }

 private:
  std::vector<bool> bits_;
};

// The tiles [first, end) of a piece whose records are written, and what is
// taken off their base offsets (the first byte of the atlas page that holds
// them).
struct RecordTiles {
  std::size_t first = 0, end = SIZE_MAX;
  std::uint64_t base_shift = 0;
};

// Appends the records of `data`'s kept dirty rectangles for the head whose
// target is `head` (desktop coordinates): bit (bit_offset + i) of `kept`
// keeps rectangle i (numbered across the tiles by their clip counts). The
// tile and base offset come from each tile, or from `crop` (desktop
// coordinates, base offset 0) for texture-frame pieces. A rectangle outside
// the head, or whose tile lies outside the 16-bit head space, writes nothing.
// Returns the number of records written.
std::size_t write_clip_records(std::vector<std::uint8_t> &out, bool es, const Rect &head,
                               const pipeline::DecompressedData &data, const KeptSet &kept, std::size_t bit_offset,
                               const std::optional<Rect> &crop = std::nullopt, RecordTiles tiles = {});

// A system-memory piece of `texels` texels in the atlas: a 3072-wide texture
// of `rows` rows, `full_rows` of them whole and `partial` texels in the last.
struct AtlasShape {
  std::uint32_t width = kAtlasRowTexels;
  std::uint64_t rows = 0, full_rows = 0;
  std::uint32_t partial = 0;
};
AtlasShape atlas_shape(std::uint64_t texels) noexcept;

// A system-memory piece's bytes [begin, end) in one atlas texture, holding
// its tiles [first_tile, end_tile).
struct AtlasPage {
  std::size_t first_tile = 0, end_tile = 0;
  std::uint64_t begin = 0, end = 0;
};
// How a piece of `size` bytes (texels of `texel_bytes`) goes into atlas
// textures of at most `max_rows` rows: one page of bytes [0, size) when it
// fits, else runs of whole tiles, each page starting at its first tile's
// byte (rounded down to a texel). Empty when a tile alone is taller than a
// page (it cannot take the atlas).
std::vector<AtlasPage> atlas_pages(const pipeline::DecompressedData &data, std::uint64_t size,
                                   std::uint32_t texel_bytes, std::uint64_t max_rows);

}  // namespace zul::display::render::scene

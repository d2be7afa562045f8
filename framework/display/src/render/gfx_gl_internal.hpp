// The GL resource objects' insides, shared by their C functions and the
// renderer that draws through them (both with a render context bound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/rect.hpp>
#include <zul/display/scene/clip_records.hpp>
#include <zul/zul-gfx-gl.h>

struct _ZulGfxClipBufferGl {
  bool es = false;
  ZulGfxMemoryGl memory{};
  unsigned texture = 0, vertex_array = 0;
  std::uint8_t *map_data = nullptr;
  std::size_t map_records = 0;
  std::vector<std::uint8_t> scratch;
};

// One atlas texture: 3072 texels a row, RGBA8 (BGRA pieces) or R8.
struct _ZulGfxSysFrameGl {
  std::int64_t last_use = 0;
  bool in_use = false;
  unsigned internal_format = 0, format = 0;
  unsigned texture = 0;
  std::uint32_t bytes_per_texel = 1;
  std::uint64_t rows = 0;
  std::size_t data_size = 0;
};

// A picture's crop in one or two plane textures.
struct _ZulGfxTexFrameGl {
  std::uint32_t layout = 0, width = 0, height = 0;
  bool in_use = false;
  std::int64_t last_use = 0;
  zul::display::Rect crop;  // relative to the tile
  std::size_t bytes = 0;
  unsigned textures[2] = {0, 0};
  unsigned texture_count = 0;
};

namespace zul::display::render {

// The bytes [page.begin, page.end) of a system-memory piece in a free atlas
// of its format; null when the piece is not in system memory or the page
// is empty (no warning: the caller decides).
ZulGfxSysFrameGl *sys_context_upload(ZulGfxSysContextGl &context, const pipeline::DecompressedData &data,
                                     const scene::AtlasPage &page);
// An FFmpeg picture's crop (see zul_gfx_tex_context_gl_update); null when
// it cannot take that path. With `warn`, a picture at fault is warned about
// once per context (the renderer warns where it falls back instead).
ZulGfxTexFrameGl *tex_context_upload(ZulGfxTexContextGl &context, const pipeline::DecompressedData &data,
                                     const scene::KeptSet &kept, std::size_t bit_offset, bool warn);

}  // namespace zul::display::render

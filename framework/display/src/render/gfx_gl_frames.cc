// The two frame contexts: decoded pixels uploaded into pooled textures for
// the renderer's clip-record programs. System-memory pieces go whole (or a
// page of whole tiles) into an atlas texture 3072 texels wide; an FFmpeg
// picture uploads only the crop its kept rectangles need.
#include <epoxy/gl.h>

#include <algorithm>
#include <optional>

#include <zul/display/pipeline/image.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/log.hpp>
#include <zul/zul-image-format.h>

#include "render/gfx_gl_internal.hpp"

namespace zr = zul::display::render;
namespace dp = zul::display::pipeline;
using zul::display::Rect;

namespace {

constexpr std::string_view kSysContextTarget = "ZUL:gl-syscontext";
constexpr std::string_view kTexContextTarget = "ZUL:gl-texcontext";

// Use times rise strictly, so least recently used is never a tie.
std::int64_t gfxframes_stamp(gint64 &last) {
  // Two uploads within one microsecond would get the same clock value, so the stamp is pushed one
  // past the previous: with `last` at 5000 and the clock also at 5000, the result is 5001. `last`
  // belongs to one context, so stamps are comparable only inside that context's pool.
  last = std::max<gint64>(g_get_monotonic_time(), last + 1);
  return last;
}

// Leaves the new texture bound and without storage; the upload functions allocate that once they
// know the size.
void gfxframes_new_texture(unsigned &texture) {
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Only level 0 gets an image, and GL's default minifying filter expects mipmaps, so without this
  // the texture would count as incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// Free function of the pool array. It deletes GL names, so the render context must be current when
// the array is released.
void gfxframes_free_sys(gpointer p) {
  auto *f = static_cast<ZulGfxSysFrameGl *>(p);
  if (f->texture) glDeleteTextures(1, &f->texture);
  delete f;
}

void gfxframes_free_tex(gpointer p) {
  auto *f = static_cast<ZulGfxTexFrameGl *>(p);
  for (unsigned &t : f->textures)
    if (t) glDeleteTextures(1, &t);
  delete f;
}

// The least recently used free frame for which `fits` holds, or null.
template <typename Frame, typename Fits>
Frame *gfxframes_pick(GPtrArray *frames, Fits fits) {
  Frame *pick = nullptr;
  for (guint i = 0; i < frames->len; ++i) {
    auto *f = static_cast<Frame *>(g_ptr_array_index(frames, i));
    // A held frame is passed over because its holder may still draw from the texture. When nothing
    // fits, the caller adds a frame, so a pool grows with the number of frames held at once and
    // shrinks only when the context is cleared.
    if (f->in_use || !fits(*f)) continue;
    if (!pick || f->last_use < pick->last_use) pick = f;
  }
  return pick;
}

}  // namespace

namespace zul::display::render {

// Checks the page, takes or creates a frame of the right format, grows its texture if needed and
// copies the bytes in at most two pieces. The frame comes back marked in use and stays out of the
// pool until it is unreferenced.
ZulGfxSysFrameGl *sys_context_upload(ZulGfxSysContextGl &context, const dp::DecompressedData &data,
                                     const scene::AtlasPage &page) {
  const auto *buffer = std::get_if<dp::BufferHandle>(&data.target);
  if (!buffer || !context.frames) return nullptr;
  const bool rgba = dp::layout_of(data.image_format) == dp::fmt_bits::BGRA;
  const std::uint32_t texel = rgba ? 4 : 1;
  const auto bytes = buffer->as_slice();
  // Must come before the subtraction below, which is unsigned and would wrap for a reversed page.
  if (page.end > bytes.size() || page.begin >= page.end) return nullptr;
  const scene::AtlasShape shape = scene::atlas_shape((page.end - page.begin) / texel);
  // Reached when the page holds fewer bytes than one texel, for example 3 bytes of BGRA.
  if (shape.rows == 0) return nullptr;
  const unsigned internal = rgba ? GL_RGBA8 : GL_R8;
  auto *pick = gfxframes_pick<ZulGfxSysFrameGl>(context.frames,
                                                [&](const ZulGfxSysFrameGl &f) { return f.internal_format == internal; });
  if (!pick) {
    pick = new ZulGfxSysFrameGl;
    pick->internal_format = internal;
    pick->format = rgba ? GL_RGBA : GL_RED;
    pick->bytes_per_texel = texel;
    gfxframes_new_texture(pick->texture);
    g_ptr_array_add(context.frames, pick);
  }
  pick->in_use = true;
  pick->last_use = gfxframes_stamp(context.last_use);
  pick->data_size = static_cast<std::size_t>(page.end - page.begin);
  glBindTexture(GL_TEXTURE_2D, pick->texture);
  // The width is the same for every atlas, so the row count alone decides. A new frame has 0 rows
  // and is allocated here; a reused one keeps its larger storage, and rows past the new data then
  // still hold older texels.
  if (shape.rows > pick->rows) {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), static_cast<GLsizei>(shape.width),
                 static_cast<GLsizei>(shape.rows), 0, pick->format, GL_UNSIGNED_BYTE, nullptr);
    pick->rows = shape.rows;
  }
  // A row of single-byte texels need not be a multiple of 4 bytes long, which is GL's default
  // alignment. Row length 0 means the source rows are packed without gaps.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const auto *src = reinterpret_cast<const std::uint8_t *>(bytes.data()) + page.begin;
  // The data rarely ends on a row boundary, and one rectangle over all rows would read past the
  // page. With 3072 texels a row, 7000 texels go up as 2 full rows and then 856 texels in row 2,
  // read from texel 6144 on.
  if (shape.full_rows)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(shape.width), static_cast<GLsizei>(shape.full_rows),
                    pick->format, GL_UNSIGNED_BYTE, src);
  if (shape.partial)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(shape.full_rows), static_cast<GLsizei>(shape.partial), 1,
                    pick->format, GL_UNSIGNED_BYTE, src + shape.full_rows * shape.width * texel);
  glBindTexture(GL_TEXTURE_2D, 0);
  return pick;
}

// Works in three stages: find the crop, check every plane against it, then upload. Nothing in the
// pool is touched before the checks pass, so a rejected picture leaves no frame marked in use.
ZulGfxTexFrameGl *tex_context_upload(ZulGfxTexContextGl &context, const dp::DecompressedData &data,
                                     const scene::KeptSet &kept, std::size_t bit_offset, bool warn) {
  if (!context.frames) return nullptr;
  const auto *desc = std::get_if<std::shared_ptr<dp::MediaDescriptor>>(&data.target);
  if (!desc || !*desc || !(*desc)->frame) return nullptr;  // an FFmpeg frame's planes only
  const std::uint32_t layout = dp::layout_of(data.image_format);
  if (layout != dp::fmt_bits::I444 && layout != dp::fmt_bits::I420 && layout != dp::fmt_bits::NV12) return nullptr;
  // A picture at fault is warned about once per context.
  const auto warn_first = [&context, warn] {
    const bool first = warn && !context.warned;
    if (warn) context.warned = TRUE;
    return first;
  };
  if (data.tiles.size() != 1) {
    if (warn_first())
      ZUL_LOG_WARN(kTexContextTarget, "Discarding a decoded picture with {} tiles (one expected)", data.tiles.size());
    return nullptr;
  }
  const ZulMediaBufferDescriptor *md = desc->get();
  const dp::TileInfo &tile = data.tiles[0];
  // The buffer may be larger or smaller than the tile, so the usable size is the smaller of the
  // two on each axis.
  const std::uint32_t pw = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_width(md, 0), tile.rect.width);
  const std::uint32_t ph = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_height(md, 0), tile.rect.height);
  // The kept rectangles' bounding box, relative to the tile.
  std::optional<Rect> box;
  for (std::uint32_t i = 0; i < tile.num_clips && i < data.dirty_rects.size(); ++i) {
    // Bits of several pictures can share one set; this picture's rectangles start at `bit_offset`,
    // in the order of `dirty_rects`.
    if (!kept.test(bit_offset + i)) continue;
    const auto part = data.dirty_rects[i].intersection(Rect::from_c(tile.rect));
    if (!part) continue;
    // The intersection lies inside the tile, so these subtractions cannot go below zero.
    const Rect local{part->x - tile.rect.x, part->y - tile.rect.y, part->width, part->height};
    box = box ? box->united(local) : local;
  }
  // With no kept rectangle the whole usable picture is uploaded, not nothing.
  Rect c = box.value_or(Rect{0, 0, pw, ph});
  // Even corners, so the chroma samples of the crop are whole.
  const std::uint32_t x0 = c.x & ~1u, y0 = c.y & ~1u;
  // The far edges round up to even but stop at the picture's edge. A box from x 5 to 15 becomes 4
  // to 16, 12 wide; in a picture 15 wide it becomes 4 to 15, 11 wide, and the chroma width below
  // rounds up to 6.
  const std::uint32_t x1 = std::min(pw, (c.right() + 1) & ~1u), y1 = std::min(ph, (c.bottom() + 1) & ~1u);
  // Happens when the kept box lies wholly beyond what the buffer holds, or when the picture has no
  // area.
  if (x1 <= x0 || y1 <= y0) return nullptr;
  c = {x0, y0, x1 - x0, y1 - y0};
  const bool sub = layout != dp::fmt_bits::I444;
  const std::uint32_t cw = sub ? (c.width + 1) / 2 : c.width, ch = sub ? (c.height + 1) / 2 : c.height;
  // The planes' strides must be whole texels of their rows.
  const std::uint32_t n = dp::plane_count(data.image_format);
  for (std::uint32_t p = 0; p < n; ++p) {
    const auto a = dp::plane_attrs(data.image_format, p);
    const std::uint32_t stride = zul_media_buffer_descriptor_get_stride(md, p);
    const std::uint32_t w = p == 0 ? pw : static_cast<std::uint32_t>(dp::plane_dim(pw, a.shift));
    if (!zul_media_buffer_descriptor_get_data(md, p)) return nullptr;
    // GL takes the row length in texels, not bytes, so a two-channel plane with an odd stride
    // could not be described. A stride shorter than the row would make rows overlap.
    if (stride % a.channels != 0 || stride < w * a.channels) {
      if (warn_first())
        ZUL_LOG_WARN(kTexContextTarget, "Discarding a picture whose plane {} stride {} does not fit its width {}", p,
                     stride, w);
      return nullptr;
    }
    const std::uint32_t plane_h =
        std::min<std::uint32_t>(zul_media_buffer_descriptor_get_height(md, p),
                                static_cast<std::uint32_t>(dp::plane_dim(ph, p == 0 ? 0 : a.shift)));
    // Keeps the upload from reading below the plane's last row. The crop's top is even, so halving
    // it is exact: a 4:2:0 crop at y 4 with height 12 needs chroma rows 2 to 7, thus a plane at
    // least 8 rows high.
    if ((p == 0 ? c.bottom() : (c.y >> (sub ? 1 : 0)) + ch) > plane_h) return nullptr;
  }
  // The layout fixes the number of textures and their formats, so only a frame of the same layout
  // can be reused. Its size may differ and is handled below.
  auto *pick = gfxframes_pick<ZulGfxTexFrameGl>(context.frames,
                                                [&](const ZulGfxTexFrameGl &f) { return f.layout == layout; });
  if (!pick) {
    pick = new ZulGfxTexFrameGl;
    pick->layout = layout;
    pick->texture_count = sub ? 2 : 1;
    for (unsigned t = 0; t < pick->texture_count; ++t) gfxframes_new_texture(pick->textures[t]);
    g_ptr_array_add(context.frames, pick);
  }
  pick->in_use = true;
  pick->last_use = gfxframes_stamp(context.last_use);
  pick->crop = c;
  pick->bytes = 0;
  const bool nv12 = layout == dp::fmt_bits::NV12;
  // Storage matches the crop exactly, unlike the atlas, which only grows. A new frame has size 0
  // and an empty crop was refused above, so its first use allocates. For a 1280x720 crop, I444
  // takes one texture of 1280x2160; I420 takes 1280x720 and 640x720; NV12 takes 1280x720 and a
  // two-channel 640x360.
  if (pick->width != c.width || pick->height != c.height) {
    glBindTexture(GL_TEXTURE_2D, pick->textures[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(c.width),
                 static_cast<GLsizei>(sub ? c.height : c.height * 3), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    if (sub) {
      glBindTexture(GL_TEXTURE_2D, pick->textures[1]);
      glTexImage2D(GL_TEXTURE_2D, 0, nv12 ? GL_RG8 : GL_R8, static_cast<GLsizei>(cw),
                   static_cast<GLsizei>(nv12 ? ch : ch * 2), 0, nv12 ? GL_RG : GL_RED, GL_UNSIGNED_BYTE, nullptr);
    }
    pick->width = c.width;
    pick->height = c.height;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (std::uint32_t p = 0; p < n; ++p) {
    const auto a = dp::plane_attrs(data.image_format, p);
    const std::uint32_t stride = zul_media_buffer_descriptor_get_stride(md, p);
    const bool luma = p == 0;
    const std::uint32_t rx = luma || !sub ? c.x : c.x / 2, ry = luma || !sub ? c.y : c.y / 2;
    const std::uint32_t rw = luma ? c.width : cw, rh = luma ? c.height : ch;
    // Where the plane goes: its own texture, or stacked below the ones before it.
    const unsigned texture = (luma || !sub) ? pick->textures[0] : pick->textures[1];
    // I444 planes start at rows 0, height and twice the height of the one texture. In I420 the
    // third plane goes below the second in the chroma texture, at row `ch`.
    const std::uint32_t at_row = !sub ? p * c.height : (luma || nv12 || p == 1 ? 0 : ch);
    // Points at the crop's first sample, while the row length set below makes GL step by the full
    // stride from row to row.
    const auto *src = static_cast<const std::uint8_t *>(zul_media_buffer_descriptor_get_data(md, p)) +
                      static_cast<std::size_t>(stride) * ry + static_cast<std::size_t>(rx) * a.channels;
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / a.channels));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(at_row), static_cast<GLsizei>(rw),
                    static_cast<GLsizei>(rh), a.channels == 2 ? GL_RG : GL_RED, GL_UNSIGNED_BYTE, src);
    pick->bytes += std::size_t{rw} * rh * a.channels;
  }
  // Pixel store settings are context state; a leftover row length would skew later uploads that
  // expect packed rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return pick;
}

}  // namespace zul::display::render

extern "C" {

// The struct must be zeroed beforehand, since a non-null pool is taken as already initialised.
void zul_gfx_sys_context_gl_init(ZulGfxSysContextGl *context) {
  g_return_if_fail(context != NULL);
  g_return_if_fail(context->frames == NULL);
  context->frames = g_ptr_array_new_with_free_func(gfxframes_free_sys);
  context->last_use = 0;
}

void zul_gfx_sys_context_gl_clear(ZulGfxSysContextGl *context) {
  g_return_if_fail(context != NULL);
  // Frees the pooled frames even when they are still marked in use, so no frame pointer may be
  // used afterwards.
  if (context->frames) g_ptr_array_unref(context->frames);
  *context = ZulGfxSysContextGl{};
}

// Uploads a whole piece as a single page, after checking what the upload itself does not: that the
// rows fit into one texture.
ZulGfxSysFrameGl *zul_gfx_sys_context_gl_update(ZulGfxSysContextGl *context, const ZulDecompressedData *data) {
  g_return_val_if_fail(context != NULL, nullptr);
  g_return_val_if_fail(context->frames != NULL, nullptr);
  g_return_val_if_fail(data != NULL, nullptr);
  const auto *buffer = std::get_if<dp::BufferHandle>(&data->target);
  if (!buffer) {
    ZUL_LOG_WARN(kSysContextTarget, "The decoded data is not in system memory");
    return nullptr;
  }
  const std::uint32_t texel = dp::layout_of(data->image_format) == dp::fmt_bits::BGRA ? 4 : 1;
  // `image_offset` serves as the count of bytes filled, capped by the buffer's real length.
  const std::uint64_t size = std::min<std::uint64_t>(data->image_offset, buffer->as_slice().size());
  const std::uint64_t rows = zr::scene::atlas_shape(size / texel).rows;
  GLint max_rows = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_rows);
  if (rows == 0) {
    ZUL_LOG_WARN(kSysContextTarget, "The decoded data holds no texel to upload");
    return nullptr;
  }
  // The clamp keeps a negative limit from turning into a huge unsigned number.
  if (rows > static_cast<std::uint64_t>(std::max(max_rows, 0))) {
    ZUL_LOG_WARN(kSysContextTarget, "{} bytes need {} atlas rows, more than the {} a texture can have", size, rows,
                 max_rows);
    return nullptr;
  }
  // The end is cut back to a whole texel: 4099 bytes of BGRA upload as 4096.
  return zr::sys_context_upload(*context, *data, {0, data->tiles.size(), 0, size - size % texel});
}

// A plain flag and not a count: one call returns the frame to the pool, whatever the number of
// users. The texture stays, ready for the next upload.
void zul_gfx_sys_frame_gl_unref(ZulGfxSysFrameGl *frame) {
  g_return_if_fail(frame != NULL);
  frame->in_use = false;
}

const guint *zul_gfx_sys_frame_gl_get_planes(ZulGfxSysFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, nullptr);
  return &frame->texture;
}

// Rows allocated, which after reuse can exceed the rows the last upload filled; the data size
// tells how much is current.
guint zul_gfx_sys_frame_gl_get_rows(ZulGfxSysFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, 0);
  return static_cast<guint>(frame->rows);
}

gsize zul_gfx_sys_frame_gl_get_data_size(ZulGfxSysFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, 0);
  return frame->data_size;
}

void zul_gfx_tex_context_gl_init(ZulGfxTexContextGl *context) {
  g_return_if_fail(context != NULL);
  g_return_if_fail(context->frames == NULL);
  context->frames = g_ptr_array_new_with_free_func(gfxframes_free_tex);
  context->last_use = 0;
  context->warned = FALSE;
}

void zul_gfx_tex_context_gl_clear(ZulGfxTexContextGl *context) {
  g_return_if_fail(context != NULL);
  if (context->frames) g_ptr_array_unref(context->frames);
  *context = ZulGfxTexContextGl{};
}

// Unpacks the caller's bits and hands over to the upload with warnings on. The format warning here
// is logged on each call, while the upload's own warnings come once per context.
ZulGfxTexFrameGl *zul_gfx_tex_context_gl_update(ZulGfxTexContextGl *context, const ZulDecompressedData *data,
                                                const guint8 *kept, gsize n_kept_bits, gsize bit_offset) {
  g_return_val_if_fail(context != NULL, nullptr);
  g_return_val_if_fail(context->frames != NULL, nullptr);
  g_return_val_if_fail(data != NULL, nullptr);
  g_return_val_if_fail(kept != NULL || n_kept_bits == 0, nullptr);
  const std::uint32_t layout = dp::layout_of(data->image_format);
  if (!std::holds_alternative<std::shared_ptr<dp::MediaDescriptor>>(data->target) ||
      (layout != dp::fmt_bits::I444 && layout != dp::fmt_bits::I420 && layout != dp::fmt_bits::NV12)) {
    ZUL_LOG_WARN(kTexContextTarget, "Texture frames take I444, I420 or NV12 pictures in a media buffer (format {:#x})",
                 data->image_format);
    return nullptr;
  }
  zr::scene::KeptSet set;
  set.resize(n_kept_bits);
  // Bits are packed lowest first: bit 10 is in byte 1 under mask 0x04.
  for (gsize i = 0; i < n_kept_bits; ++i) set.set(i, (kept[i / 8] >> (i % 8)) & 1);
  return zr::tex_context_upload(*context, *data, set, bit_offset, true);
}

void zul_gfx_tex_frame_gl_unref(ZulGfxTexFrameGl *frame) {
  g_return_if_fail(frame != NULL);
  frame->in_use = false;
}

guint zul_gfx_tex_frame_gl_get_plane_count(ZulGfxTexFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, 0);
  return frame->texture_count;
}

// Points into the frame, so it must not outlive it. Entries from the plane count on are 0.
const guint *zul_gfx_tex_frame_gl_get_planes(ZulGfxTexFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, nullptr);
  return frame->textures;
}

// The crop can be larger than the kept rectangles because its corners were moved to even
// positions; texture coordinates must be taken from it.
void zul_gfx_tex_frame_gl_get_crop(ZulGfxTexFrameGl *frame, ZulRect *crop) {
  g_return_if_fail(frame != NULL);
  g_return_if_fail(crop != NULL);
  *crop = frame->crop.to_c();
}

gsize zul_gfx_tex_frame_gl_get_bytes_uploaded(ZulGfxTexFrameGl *frame) {
  g_return_val_if_fail(frame != NULL, 0);
  return frame->bytes;
}

}  // extern "C"

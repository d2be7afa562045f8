// The video context: platform pixel buffers (NV12 on a surface) uploaded
// into two plane textures a frame (luma R8, chroma RG8), frames cached by
// surface id and reused least recently used first among the free ones.
// GLES has no rectangle textures, so the planes are 2D textures sampled with
// texelFetch like every other plane of the renderer.
#include <epoxy/gl.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/log.hpp>
#include <zul/zul-gfx.h>

#include "render/gfx_video_context.hpp"

namespace {

namespace pf = zul::display::pipeline::platform;

constexpr std::string_view kVideoContextTarget = "ZUL:gl-videocontext";

// The C struct is the base, so a ZulGfxVideoFrame pointer handed to callers is this record, and
// video_frame_rec casts it back.
struct VideoFrameRecord : _ZulGfxVideoFrame {
  std::uint32_t id = 0;    // the surface set up from, 0 for none
  std::uint32_t seed = 0;  // the surface's seed at that time
  // Raised once for each time video_context_update hands the frame out and lowered by release; a
  // frame above 0 is not taken over for another surface.
  int use_count = 0;
  std::int64_t last_use = 0;  // 0: a free slot
  guint textures[2] = {0, 0};
  // Size of the storage each plane texture has now. 0 means none yet, which makes the next upload
  // allocate.
  std::uint32_t widths[2] = {0, 0}, heights[2] = {0, 0};
};

struct VideoContextRecord : _ZulGfxVideoContext {
  GdkGLContext *gl = nullptr;
  // Held by pointer so that frames already handed out keep their address when the vector grows.
  std::vector<std::unique_ptr<VideoFrameRecord>> frames;
  std::int64_t last_stamp = 0;
};

VideoContextRecord &video_context_rec(ZulGfxVideoContext *c) { return *static_cast<VideoContextRecord *>(c); }
VideoFrameRecord &video_frame_rec(ZulGfxVideoFrame *f) { return *static_cast<VideoFrameRecord *>(f); }

// Use times rise strictly, so least recently used is never a tie.
std::int64_t video_context_stamp(VideoContextRecord &c) {
  // With last_stamp 500 and a clock still at 500 the stamp is 501. The first stamp is at least 1,
  // so a stamped frame never carries the 0 that marks a free slot.
  c.last_stamp = std::max<std::int64_t>(g_get_monotonic_time(), c.last_stamp + 1);
  return c.last_stamp;
}

void video_frame_release(ZulGfxVideoFrame *f) {
  VideoFrameRecord &r = video_frame_rec(f);
  // video_context_clear may have zeroed the count while a frame was out; a late release then
  // leaves it at 0 instead of going negative.
  if (r.use_count > 0) --r.use_count;
}
guint video_frame_get_target(ZulGfxVideoFrame *) { return GL_TEXTURE_2D; }
guint video_frame_get_plane_count(ZulGfxVideoFrame *) { return 2; }
const guint *video_frame_get_planes(ZulGfxVideoFrame *f) { return video_frame_rec(f).textures; }

// Needs a current GL context. The textures get names and parameters here, but no storage until
// video_frame_set_up.
std::unique_ptr<VideoFrameRecord> video_frame_new() {
  auto f = std::make_unique<VideoFrameRecord>();
  f->release = video_frame_release;
  f->get_target = video_frame_get_target;
  f->get_plane_count = video_frame_get_plane_count;
  f->get_planes = video_frame_get_planes;
  glGenTextures(2, f->textures);
  for (guint t : f->textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    // GL's default minifying filter expects mipmaps; with only level 0 uploaded the texture would
    // be incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return f;
}

// Plane 0 as R8, plane 1 as RG8, each at its own size: false (with the
// warning) when the surface is not NV12 or GL refuses the upload.
bool video_frame_set_up(VideoFrameRecord &f, const pf::Surface &s) {
  // NV12 is recognised by shape alone: two planes, of one and two bytes an element.
  if (s.plane_count() != 2 || s.bytes_per_element_of_plane(0) != 1 || s.bytes_per_element_of_plane(1) != 2) {
    ZUL_LOG_WARN(kVideoContextTarget, "Surface {} is not NV12 ({} planes)", s.id(), s.plane_count());
    return false;
  }
  // Errors left by earlier GL calls are drained first, or the check after the upload would blame
  // this surface for them.
  while (glGetError() != GL_NO_ERROR) {
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (std::uint32_t p = 0; p < 2; ++p) {
    const std::uint32_t w = s.width_of_plane(p), h = s.height_of_plane(p), bpe = s.bytes_per_element_of_plane(p);
    const std::uint32_t stride = s.bytes_per_row_of_plane(p);
    // GL takes the row length in pixels, so the stride must be a whole number of elements. A
    // chroma plane 960 wide needs at least 1920 bytes a row; a stride of 2048 gives a row length
    // of 1024, and 2049 is refused.
    if (w == 0 || h == 0 || stride % bpe != 0 || stride < w * bpe) {
      ZUL_LOG_WARN(kVideoContextTarget, "Surface {} plane {}: stride {} does not fit its width {}", s.id(), p, stride, w);
      return false;
    }
    const GLenum internal = p == 0 ? GL_R8 : GL_RG8, format = p == 0 ? GL_RED : GL_RG;
    glBindTexture(GL_TEXTURE_2D, f.textures[p]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / bpe));
    // Storage is reallocated only when the plane's size changes; otherwise the texels are
    // overwritten in place.
    if (f.widths[p] != w || f.heights[p] != h) {
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0,
                   format, GL_UNSIGNED_BYTE, s.base_address_of_plane(p));
      f.widths[p] = w;
      f.heights[p] = h;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), format,
                      GL_UNSIGNED_BYTE, s.base_address_of_plane(p));
    }
  }
  // The row length is context state, and later uploads of tightly packed rows would be read with
  // this surface's stride.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    ZUL_LOG_WARN(kVideoContextTarget, "Uploading surface {} failed with error 0x{:x}", s.id(), e);
    // Zero widths are enough to force it: a plane of width 0 is refused above, so the size
    // comparison must differ.
    f.widths[0] = f.widths[1] = 0;  // allocate again next time
    return false;
  }
  return true;
}

// Returns a frame with one use taken, which the caller gives back through release; the context
// keeps ownership. The slot is chosen in order: the one already holding this surface, a free one,
// the least recently used one not in use, a new one.
ZulGfxVideoFrame *video_context_update(ZulGfxVideoContext *c, const ZulMediaBufferDescriptor *descriptor) {
  VideoContextRecord &rec = video_context_rec(c);
  const std::uint32_t id = zul_media_buffer_descriptor_get_id(descriptor);
  if (id == 0) return nullptr;
  const auto *surface = static_cast<const pf::Surface *>(zul_media_buffer_descriptor_get_data(descriptor, 0));
  VideoFrameRecord *pick = nullptr;
  for (auto &f : rec.frames)
    if (f->last_use != 0 && f->id == id) pick = f.get();
  // Set up already, and the surface unchanged since: the same frame again.
  if (pick && surface && pick->seed == surface->seed()) {
    pick->last_use = video_context_stamp(rec);
    ++pick->use_count;
    return pick;
  }
  // A slot holding this surface with an older seed skips both searches and is uploaded over, so
  // one surface does not spread over two slots.
  if (!pick) {
    for (auto &f : rec.frames)
      if (f->last_use == 0) {
        pick = f.get();
        break;
      }
  }
  if (!pick) {
    // With last uses 40, 25 and 30, where the second is in use, 40 is picked first and then
    // replaced by 30.
    for (auto &f : rec.frames)
      if (f->use_count == 0 && (!pick || f->last_use < pick->last_use)) pick = f.get();
  }
  if (!surface) {
    ZUL_LOG_WARN(kVideoContextTarget, "The buffer descriptor does not contain any IOSurface");
    return nullptr;
  }
  // Reached only when every frame is in use, so the pool grows no further than the number held at
  // once requires.
  if (!pick) {
    rec.frames.push_back(video_frame_new());
    pick = rec.frames.back().get();
  }
  // Read before the upload: if the surface changes meanwhile, the stored seed is already old and
  // the next update uploads again.
  const std::uint32_t seed = surface->seed();
  if (!video_frame_set_up(*pick, *surface)) {
    // Whatever the slot showed is gone: it is free again.
    pick->id = 0;
    pick->last_use = 0;
    return nullptr;
  }
  pick->id = id;
  pick->seed = seed;
  pick->last_use = video_context_stamp(rec);
  ++pick->use_count;
  return pick;
}

// Makes no GL call, so no context need be current. Textures and their sizes stay, and a surface of
// the same size later reuses the storage.
void video_context_clear(ZulGfxVideoContext *c) {
  for (auto &f : video_context_rec(c).frames) {
    f->id = 0;
    f->seed = 0;
    f->use_count = 0;
    f->last_use = 0;
  }
}

// Whether the textures of the video context can be deleted from here: a
// context of its share group is current.
bool video_context_bound(const VideoContextRecord &rec) {
  GdkGLContext *current = gdk_gl_context_get_current();
  if (!current) return false;
  // A context record made without a GL context has nothing to compare with and accepts whichever
  // is current.
  return !rec.gl || current == rec.gl || gdk_gl_context_is_shared(current, rec.gl);
}

void video_context_free(ZulGfxVideoContext *c) {
  zul::display::render::video_context_destroy(c, video_context_bound(video_context_rec(c)));
}

}  // namespace

namespace zul::display::render {

void video_context_destroy(ZulGfxVideoContext *context, bool bound) {
  if (!context) return;
  auto *rec = &video_context_rec(context);
  // Texture names mean something only within their share group; deleting them under an unrelated
  // context could hit that context's own textures of the same numbers.
  if (bound) {
    for (auto &f : rec->frames) glDeleteTextures(2, f->textures);
  } else {
    ZUL_LOG_WARN(kVideoContextTarget, "Unable to free video context: Render context was not bound");
  }
  if (rec->gl) g_object_unref(rec->gl);
  delete rec;
}

}  // namespace zul::display::render

ZulGfxVideoContext *zul_gfx_video_context_quartz_new(gpointer gl_context) {
  auto *rec = new VideoContextRecord();
  rec->free = video_context_free;
  // Left empty, so zul_gfx_video_context_configure on this context ends in zul::fatal.
  rec->configure = nullptr;
  rec->clear = video_context_clear;
  rec->update = video_context_update;
  auto *gl = static_cast<GdkGLContext *>(gl_context ? gl_context : gdk_gl_context_get_current());
  // The reference keeps the GL context alive until video_context_destroy, so the comparison in
  // video_context_bound stays valid.
  rec->gl = gl ? static_cast<GdkGLContext *>(g_object_ref(gl)) : nullptr;
  return rec;
}

namespace {
void video_require_slot(const void *slot, const char *what) {
  if (!slot) zul::fatal(what);
}
}  // namespace

// A null object is a GLib critical and returns the fail value, while an empty slot is fatal with
// text such as "context->update != NULL". It expands to several statements ending in a return, so
// it must close the function body.
#define VIDEO_CALL(object, slot, fail, ...)                                          \
  g_return_val_if_fail(object != nullptr, fail);                                     \
  video_require_slot(reinterpret_cast<const void *>(object->slot), #object "->" #slot " != NULL"); \
  return object->slot(__VA_ARGS__)
#define VIDEO_VOID(object, slot, ...)                                                \
  g_return_if_fail(object != nullptr);                                               \
  video_require_slot(reinterpret_cast<const void *>(object->slot), #object "->" #slot " != NULL"); \
  object->slot(__VA_ARGS__)

void zul_gfx_video_context_free(ZulGfxVideoContext *context) { VIDEO_VOID(context, free, context); }
gboolean zul_gfx_video_context_configure(ZulGfxVideoContext *context) { VIDEO_CALL(context, configure, FALSE, context); }
void zul_gfx_video_context_clear(ZulGfxVideoContext *context) { VIDEO_VOID(context, clear, context); }
ZulGfxVideoFrame *zul_gfx_video_context_update(ZulGfxVideoContext *context, const ZulMediaBufferDescriptor *descriptor) {
  g_return_val_if_fail(descriptor != nullptr, nullptr);
  VIDEO_CALL(context, update, nullptr, context, descriptor);
}
void zul_gfx_video_frame_release(ZulGfxVideoFrame *frame) { VIDEO_VOID(frame, release, frame); }
guint zul_gfx_video_frame_get_target(ZulGfxVideoFrame *frame) { VIDEO_CALL(frame, get_target, 0, frame); }
guint zul_gfx_video_frame_get_plane_count(ZulGfxVideoFrame *frame) { VIDEO_CALL(frame, get_plane_count, 0, frame); }
const guint *zul_gfx_video_frame_get_planes(ZulGfxVideoFrame *frame) { VIDEO_CALL(frame, get_planes, nullptr, frame); }

#undef VIDEO_CALL
#undef VIDEO_VOID

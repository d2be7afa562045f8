// The renderer's GL resources as C functions: buffers, vertex arrays and
// textures, programs linked the way the renderer links its own, the
// shadow-backed buffer memory, the clip buffer whose records the renderer's
// clip-record writer fills, and the uniform set of the renderer's programs.
#include <zul/zul-gfx-gl.h>

#include <epoxy/gl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/scene/clip_records.hpp>
#include <zul/log.hpp>

#include "render/gfx_gl_internal.hpp"

namespace zr = zul::display::render;

namespace {

constexpr std::string_view kClipBufferTarget = "ZUL:gl-clipbuffer";
constexpr std::string_view kTextureTarget = "ZUL:gl-texture";
constexpr std::string_view kMemoryTarget = "ZUL:gl-memory";

// For broken state, such as a buffer mapped twice, as opposed to null arguments, which the GLib
// checks turn into a plain return. Code after a call relies on the condition having held.
void gfxres_require(bool ok, const char *what) {
  if (!ok) zul::fatal(what);
}

}  // namespace

extern "C" {

// The name must be 0 on entry, or a live buffer would be lost. The contents start undefined, and
// the array buffer binding is left at 0, not at its former value.
void zul_gfx_buffer_gl_init(guint *buffer, gsize size, guint usage) {
  g_return_if_fail(buffer != NULL);
  g_return_if_fail(*buffer == 0);
  glGenBuffers(1, buffer);
  glBindBuffer(GL_ARRAY_BUFFER, *buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), nullptr, usage);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Zeroing the name makes a second clear harmless and lets the variable be initialised again.
void zul_gfx_buffer_gl_clear(guint *buffer) {
  g_return_if_fail(buffer != NULL);
  if (*buffer) glDeleteBuffers(1, buffer);
  *buffer = 0;
}

void zul_gfx_input_layout_gl_init(guint *layout) {
  g_return_if_fail(layout != NULL);
  g_return_if_fail(*layout == 0);
  // Only reserves a name; the vertex array's state comes into being when it is first bound.
  glGenVertexArrays(1, layout);
}

void zul_gfx_input_layout_gl_clear(guint *layout) {
  g_return_if_fail(layout != NULL);
  if (*layout) glDeleteVertexArrays(1, layout);
  *layout = 0;
}

// Handles two kinds of texture whose parameters differ in meaning. For a buffer texture `height`
// and `format` are ignored. Since nothing is returned, a caller sees failure by the name still
// being 0.
void zul_gfx_texture_gl_init(guint *texture, guint target, guint internal_format, guint width, guint height,
                             guint format) {
  g_return_if_fail(texture != NULL);
  g_return_if_fail(*texture == 0);
  g_return_if_fail(target == GL_TEXTURE_2D || target == GL_TEXTURE_BUFFER);
  if (target == GL_TEXTURE_2D) {
    // With the name at 0, resize creates the texture as well.
    zul_gfx_texture_gl_resize(texture, target, internal_format, width, height, format);
    return;
  }
  // A buffer texture: `width` names the buffer it reads. OpenGL ES has
  // them from 3.2 on only.
  if (!epoxy_is_desktop_gl() && epoxy_gl_version() < 32) {
    // The version is ten times the major number plus the minor, so 31 prints as 3.1.
    ZUL_LOG_WARN(kTextureTarget, "Buffer textures need desktop OpenGL or OpenGL ES 3.2 (this is ES {}.{})",
                 epoxy_gl_version() / 10, epoxy_gl_version() % 10);
    return;
  }
  glGenTextures(1, texture);
  glBindTexture(GL_TEXTURE_BUFFER, *texture);
  // No data is copied: the texture reads the buffer's current store, so later writes to the buffer
  // show up in it.
  glTexBuffer(GL_TEXTURE_BUFFER, internal_format, width);
  glBindTexture(GL_TEXTURE_BUFFER, 0);
}

void zul_gfx_texture_gl_clear(guint *texture) {
  g_return_if_fail(texture != NULL);
  if (*texture) glDeleteTextures(1, texture);
  *texture = 0;
}

// Gives the texture new storage under the same name, so holders of the name need no update, but
// the old contents are lost.
void zul_gfx_texture_gl_resize(guint *texture, guint target, guint internal_format, guint width, guint height,
                               guint format) {
  g_return_if_fail(texture != NULL);
  g_return_if_fail(target == GL_TEXTURE_2D);
  g_return_if_fail(width > 0 && height > 0);
  if (!*texture) {
    glGenTextures(1, texture);
    glBindTexture(GL_TEXTURE_2D, *texture);
    // Filters are part of the texture object, so setting them once at creation covers later
    // resizes.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  } else {
    glBindTexture(GL_TEXTURE_2D, *texture);
  }
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, format, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// `names` holds the attribute names first and the constant names after them. With 2 attributes and
// 3 constants, entries 0 and 1 go to the linker and entries 2 to 4 are looked up as uniforms.
gboolean zul_gfx_program_gl_init(ZulGfxProgramGl *program, const ZulGfxGlInfo *info, guint instance_id,
                                 const char *vertex_body, const char *fragment_body, guint attribute_count,
                                 guint constant_count, const char *const *names) {
  g_return_val_if_fail(program != NULL, FALSE);
  g_return_val_if_fail(info != NULL, FALSE);
  g_return_val_if_fail(vertex_body != NULL && fragment_body != NULL, FALSE);
  g_return_val_if_fail(constant_count <= ZUL_GFX_PROGRAM_GL_MAX_CONSTANTS, FALSE);
  g_return_val_if_fail(names != NULL || attribute_count + constant_count == 0, FALSE);
  program->instance_id = instance_id;
  // GL ignores a uniform set at location -1, so constants not assigned below can still be set
  // without effect.
  for (gint &c : program->constants) c = -1;
  std::string error;
  const unsigned name = zr::link_program(zr::glsl_prelude(info->es, info->video_context, instance_id), vertex_body, fragment_body, error,
                                         std::span<const char *const>(names, attribute_count));
  if (!name) {
    // The compiler's or linker's words are logged where the program failed.
    program->name = 0;
    return FALSE;
  }
  // Initialising again replaces the earlier program, and only once the new one has linked. The
  // field must therefore be 0 or a live program on entry.
  if (program->name) glDeleteProgram(program->name);
  program->name = name;
  zr::assign_program_samplers(name);
  for (guint i = 0; i < constant_count; ++i) {
    const char *constant = names[attribute_count + i];
    // A null name keeps its slot at -1, so the indices of the other constants do not shift. GL
    // also gives -1 for a uniform the linked program does not use.
    program->constants[i] = constant ? glGetUniformLocation(name, constant) : -1;
    ZUL_LOG_DEBUG(zr::kGlRendererTarget, "Auto-assign constant:{} to {}[{}]={}", program->constants[i], name,
                  constant ? constant : "(null)", i);
  }
  glUseProgram(0);
  return TRUE;
}

void zul_gfx_program_gl_clear(ZulGfxProgramGl *program) {
  g_return_if_fail(program != NULL);
  if (program->name) glDeleteProgram(program->name);
  program->name = 0;
}

// Sets up a pair: a shadow in system memory that callers write, and a GL buffer that receives it
// on unmap. The struct must be zeroed beforehand, as a non-zero buffer name is refused.
void zul_gfx_memory_gl_init(ZulGfxMemoryGl *memory, guint usage, gsize size) {
  g_return_if_fail(memory != NULL);
  gfxres_require(memory->buf == 0, "memory->buf == 0");
  memory->usage = usage;
  memory->capacity = size;
  memory->mapped = 0;
  // At least one byte is asked for because GLib returns null for a size of 0.
  memory->shadow = static_cast<guint8 *>(g_malloc0(size ? size : 1));
  glGenBuffers(1, &memory->buf);
  glBindBuffer(GL_ARRAY_BUFFER, memory->buf);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), nullptr, usage);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void zul_gfx_memory_gl_clear(ZulGfxMemoryGl *memory) {
  g_return_if_fail(memory != NULL);
  if (memory->buf) glDeleteBuffers(1, &memory->buf);
  g_free(memory->shadow);
  *memory = ZulGfxMemoryGl{};
}

// Hands out the shadow, not GL memory, so bytes from earlier mappings are still there and a caller
// may rewrite just a part. A length of 0 gives null and leaves the memory unmapped, so no unmap
// may follow.
gpointer zul_gfx_memory_gl_map(ZulGfxMemoryGl *memory, gsize length) {
  g_return_val_if_fail(memory != NULL, nullptr);
  gfxres_require(memory->buf != 0, "memory->buf != 0");
  gfxres_require(memory->mapped == 0, "memory->mapped == 0");
  if (length == 0) return nullptr;
  if (length > memory->capacity) {
    ZUL_LOG_INFO(kMemoryTarget, "Buffer {} realloc from {} to {}", memory->buf, memory->capacity, length);
    // Only the shadow grows here; the GL buffer catches up on unmap. Growing from 64 to 96 keeps
    // bytes 0 to 63 and zeroes 64 to 95.
    memory->shadow = static_cast<guint8 *>(g_realloc(memory->shadow, length));
    std::memset(memory->shadow + memory->capacity, 0, length - memory->capacity);
    memory->capacity = length;
  }
  // Doubles as the mapped flag that map and unmap check.
  memory->mapped = length;
  return memory->shadow;
}

void zul_gfx_memory_gl_unmap(ZulGfxMemoryGl *memory) {
  g_return_if_fail(memory != NULL);
  gfxres_require(memory->mapped != 0, "memory->mapped != 0");
  glBindBuffer(GL_ARRAY_BUFFER, memory->buf);
  // Sends the full capacity, not just the mapped length: with a capacity of 96 and 10 bytes
  // mapped, 96 go up. Replacing the whole store lets the driver supply fresh memory while draws
  // still read the old one.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(memory->capacity), memory->shadow, memory->usage);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  memory->mapped = 0;
}

// Starts with an empty buffer. Later growth gives the buffer a new store but never a new name, so
// the handle made here stays attached to it.
ZulGfxClipBufferGl *zul_gfx_clip_buffer_gl_new(const ZulGfxGlInfo *info) {
  g_return_val_if_fail(info != NULL, nullptr);
  auto *clip = new _ZulGfxClipBufferGl;
  clip->es = info->es;
  zul_gfx_memory_gl_init(&clip->memory, GL_STREAM_DRAW, 0);
  zr::make_clip_handle(clip->es, clip->memory.buf, clip->texture, clip->vertex_array);
  return clip;
}

void zul_gfx_clip_buffer_gl_free(ZulGfxClipBufferGl *clip) {
  g_return_if_fail(clip != NULL);
  if (clip->texture) glDeleteTextures(1, &clip->texture);
  if (clip->vertex_array) glDeleteVertexArrays(1, &clip->vertex_array);
  zul_gfx_memory_gl_clear(&clip->memory);
  delete clip;
}

gsize zul_gfx_clip_buffer_gl_get_record_size(ZulGfxClipBufferGl *clip) {
  g_return_val_if_fail(clip != NULL, 0);
  return zr::scene::clip_record_size(clip->es);
}

// An empty map and unmap pair, which grows the shadow and the GL buffer ahead of time so that
// later maps within that size need no reallocation.
void zul_gfx_clip_buffer_gl_reserve(ZulGfxClipBufferGl *clip, guint32 width, guint32 height) {
  g_return_if_fail(clip != NULL);
  zul_gfx_clip_buffer_gl_map(clip, zr::scene::clip_reserve_records(width, height));
  // A reservation of zero records maps nothing, and unmapping then would trip the check in unmap.
  if (clip->map_data) zul_gfx_clip_buffer_gl_unmap(clip);
}

// Zero records leave the clip buffer unmapped, and both update and unmap then fail their checks.
void zul_gfx_clip_buffer_gl_map(ZulGfxClipBufferGl *clip, gsize record_count) {
  g_return_if_fail(clip != NULL);
  gfxres_require(clip->map_data == nullptr, "clip->map_data == NULL");
  clip->map_data =
      static_cast<std::uint8_t *>(zul_gfx_memory_gl_map(&clip->memory, record_count * zr::scene::clip_record_size(clip->es)));
  clip->map_records = clip->map_data ? record_count : 0;
}

void zul_gfx_clip_buffer_gl_unmap(ZulGfxClipBufferGl *clip) {
  g_return_if_fail(clip != NULL);
  gfxres_require(clip->map_data != nullptr, "clip->map_data != NULL");
  zul_gfx_memory_gl_unmap(&clip->memory);
  clip->map_data = nullptr;
  clip->map_records = 0;
}

// Valid only between map and unmap. The returned count lets the caller place the next picture's
// records right after these.
gsize zul_gfx_clip_buffer_gl_update(ZulGfxClipBufferGl *clip, const ZulRect *target, const ZulRect *crop,
                                    const ZulDecompressedData *data, gsize first_record, const guint8 *kept,
                                    gsize n_kept_bits, gsize bit_offset) {
  g_return_val_if_fail(clip != NULL, 0);
  g_return_val_if_fail(target != NULL, 0);
  g_return_val_if_fail(data != NULL, 0);
  g_return_val_if_fail(kept != NULL || n_kept_bits == 0, 0);
  gfxres_require(clip->map_data != nullptr, "clip->map_data != NULL");
  zr::scene::KeptSet set;
  set.resize(n_kept_bits);
  for (gsize i = 0; i < n_kept_bits; ++i) set.set(i, (kept[i / 8] >> (i % 8)) & 1);
  // The copy below reads from the start of the scratch, so records of the previous call must go;
  // the vector keeps its memory for reuse.
  clip->scratch.clear();
  const std::optional<zul::display::Rect> c =
      crop ? std::optional<zul::display::Rect>(zul::display::Rect::from_c(*crop)) : std::nullopt;
  const std::size_t n = zr::scene::write_clip_records(clip->scratch, clip->es, zul::display::Rect::from_c(*target),
                                                      *data, set, bit_offset, c);
  const std::size_t record = zr::scene::clip_record_size(clip->es);
  // The comparison comes first because the subtraction is unsigned. With 10 records mapped and
  // `first_record` 8 the room is 2, so of 5 records 2 are copied, 3 are dropped and an error is
  // logged.
  const std::size_t room = first_record < clip->map_records ? clip->map_records - first_record : 0;
  if (n > room)
    ZUL_LOG_ERROR(kClipBufferTarget, "{} clip records from record {} do not fit the {} mapped", n, first_record,
                     clip->map_records);
  const std::size_t written = std::min(n, room);
  if (written) std::memcpy(clip->map_data + first_record * record, clip->scratch.data(), written * record);
  return written;
}

guint zul_gfx_clip_buffer_gl_get_handle(ZulGfxClipBufferGl *clip) {
  g_return_val_if_fail(clip != NULL, 0);
  // The kind of name depends on the API: a vertex array on OpenGL ES, a buffer texture's name
  // otherwise. The caller must bind it accordingly.
  return clip->es ? clip->vertex_array : clip->texture;
}

guint zul_gfx_clip_buffer_gl_get_buffer(ZulGfxClipBufferGl *clip) {
  g_return_val_if_fail(clip != NULL, 0);
  return clip->memory.buf;
}

void zul_gfx_uniform_set_gl_init(ZulGfxUniformSetGl *set, const ZulGfxGlInfo *info) {
  g_return_if_fail(set != NULL);
  g_return_if_fail(info != NULL);
  set->flip_y = info->flip_y;
  // Values no real update can pass, so the first weights and the first viewport are always
  // uploaded.
  set->weights_index = -1;
  set->viewport_width = -1;
  set->viewport_height = -1;
  // The block is 64 bytes: the viewport in bytes 0 to 15, the weights in 16 to 63.
  zul_gfx_memory_gl_init(&set->memory, GL_DYNAMIC_DRAW, 64);
}

void zul_gfx_uniform_set_gl_clear(ZulGfxUniformSetGl *set) {
  g_return_if_fail(set != NULL);
  zul_gfx_memory_gl_clear(&set->memory);
}

void zul_gfx_uniform_set_gl_update_weights(ZulGfxUniformSetGl *set, gint index) {
  g_return_if_fail(set != NULL);
  g_return_if_fail(index >= -1 && index <= 3);
  // Index -1 leaves the weights as they are; a repeated index skips the upload.
  if (index == -1 || index == set->weights_index) return;
  auto *block = static_cast<std::uint8_t *>(zul_gfx_memory_gl_map(&set->memory, 64));
  // Writes only the weights' part. The viewport survives in the shadow and goes up again with the
  // whole block.
  std::memcpy(block + 16, &zr::weight_rows(index)[0][0], 48);
  zul_gfx_memory_gl_unmap(&set->memory);
  set->weights_index = index;
}

void zul_gfx_uniform_set_gl_update_global_viewport(ZulGfxUniformSetGl *set, gint width, gint height) {
  g_return_if_fail(set != NULL);
  g_return_if_fail(width > 0 && height > 0);
  if (width == set->viewport_width && height == set->viewport_height) return;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Two scales, then two offsets, taking pixels to clip space. At 1920 wide, x 0 gives -1 and x
  // 1920 gives 1. At 1080 high, y 0 gives -1 and y 1080 gives 1, or the reverse with `flip_y`.
  const float viewport[4] = {2 / w, set->flip_y ? -2 / h : 2 / h, -1, set->flip_y ? 1.0f : -1.0f};
  auto *block = static_cast<std::uint8_t *>(zul_gfx_memory_gl_map(&set->memory, 64));
  std::memcpy(block, viewport, sizeof viewport);
  zul_gfx_memory_gl_unmap(&set->memory);
  set->viewport_width = width;
  set->viewport_height = height;
}

}  // extern "C"

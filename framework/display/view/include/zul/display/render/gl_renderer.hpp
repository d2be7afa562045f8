// The OpenGL half of the frame pipeline: a render context made from the GDK
// display (GL 3.2 core or GLES 3.0 through libepoxy; every context of the
// display shares its textures, so the display views sample the heads'
// targets directly), and the renderer that keeps one RGBA8 target per head
// of the layout and paints the decoded frames' dirty rectangles into it.
// Log target "ZUL:gl-renderer". GL calls are made only with the context
// bound on the calling thread (the render system's lock holds around them).
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/rect.hpp>
#include <zul/display/scene/clip_records.hpp>
#include <zul/display/scene/scene.hpp>
#include <zul/zul-gfx-gl.h>
#include <zul/zul-gfx.h>

namespace zul::display::render {

inline constexpr std::string_view kGlRendererTarget = "ZUL:gl-renderer";
inline constexpr std::string_view kGlProgramTarget = "ZUL:gl-program";
// Heads wider or taller than this (or than GL_MAX_TEXTURE_SIZE) get no target.
inline constexpr std::uint32_t kMaxHeadSide = 65535;
// Completeness is tracked in cells of this many pixels a side.
inline constexpr std::uint32_t kCellSize = scene::kSceneCell;

class RenderContext {
 public:
  // A context of `display` (the default display when null); the error says
  // why none could be made (no display, no GL, a version below 3.2 / ES 3.0).
  // `gles_only` asks for an OpenGL ES 3.0 context even where desktop GL is
  // the display's choice (what the GLES paths are tested on).
  static wuk::Result<std::shared_ptr<RenderContext>, std::string> create(GdkDisplay *display = nullptr,
                                                                         bool gles_only = false);
  ~RenderContext();
  RenderContext(const RenderContext &) = delete;
  RenderContext &operator=(const RenderContext &) = delete;

  // Makes the context current on this thread; the thread's remembered
  // current context skips a redundant switch.
  bool bind();
  bool unbind();
  bool is_es() const noexcept { return es_; }
  GdkGLContext *gdk_context() const noexcept { return context_; }
  // The video context that turns platform pixel buffers into textures
  // (owned; freed with the context bound when the context goes).
  ZulGfxVideoContext *video_context() const noexcept { return video_; }
  // What the context offers: hardware GL (0x100), video interop with its
  // video context (0x10), OpenGL ES (0x20).
  std::uint32_t caps() const noexcept;
  // The driver's GL_RENDERER text, and whether it names a software
  // rasterizer (is_software_gl_renderer).
  const std::string &renderer_name() const noexcept { return renderer_name_; }
  bool software() const noexcept;

 private:
  RenderContext(GdkGLContext *context, bool es, std::string renderer_name);
  GdkGLContext *context_;
  bool es_;
  std::string renderer_name_;
  ZulGfxVideoContext *video_ = nullptr;
};

// Whether a GL_RENDERER text names one of Mesa's software rasterizers
// ("llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer"
// of swrast): every pixel GL draws then costs processor time.
bool is_software_gl_renderer(std::string_view renderer) noexcept;
// The GL_RENDERER text of a context of the default display, asked once per
// process (on the first call, from the thread GDK runs on, with no context
// of ours bound: making the context leaves none current); empty when no
// context can be made.
const std::string &default_display_gl_renderer();

// Which shader path a piece of decoded data takes (system-memory pieces by
// layout; texture frames use the same numbers for their layouts; video
// frames have a program of their own).
enum class ProgramSlot : int { Bgra = 0, Rgb = 1, I444 = 2, I420 = 3, Nv12 = 4, Video = 8 };

// The weight rows (rv, gv, bv) of a YCbCr image format: the index is -1 for
// RGB formats, else 0 BT.601 limited, 1 BT.709 limited (also when no colour
// is given), 2 BT.601 full, 3 BT.709 full.
int weights_index(std::uint32_t image_format) noexcept;
const float (&weight_rows(int index))[3][4];

// The renderer's GL resources, shared with the C functions over them; all
// with a context bound.
// The GLSL prelude every program starts with: the version, the layout,
// frame-type and video-context constants, VIDEO_CONTEXT (the kind of the
// renderer's video context, ZUL_GFX_VIDEO_CONTEXT_*) and PROGRAM_INSTANCE_ID.
std::string glsl_prelude(bool es, int video_context = ZUL_GFX_VIDEO_CONTEXT_NONE, unsigned instance_id = 0);
// Compiles and links `prelude + vertex` and `prelude + fragment`, binding
// `attributes` to locations 0, 1, 2 ...; 0 and the reason on failure.
unsigned link_program(const std::string &prelude, const char *vertex, const char *fragment, std::string &error,
                      std::span<const char *const> attributes = {});
// Sets every sampler uniform named "..._sN" to texture unit N and the
// uniform block "GlobalInfo" to binding 0; leaves the program in use.
void assign_program_samplers(unsigned program);
// The handle clip records are read through over `buffer`: a buffer texture
// (RGBA16UI) on desktop GL, a vertex array (attributes 0: two u16 at byte 0,
// 1: four u16 at byte 4, 2: one u32 at byte 12, stride 16) on GLES.
void make_clip_handle(bool es, unsigned buffer, unsigned &texture, unsigned &vertex_array);

// The drawn cursor's hotspot and size decide which heads it covers
// (unknown: a 1 x 1 cursor at the hotspot).
struct PointerGeometry {
  std::int32_t hotspot_x = 0, hotspot_y = 0;
  std::uint32_t width = 1, height = 1;
};

class GlRenderer {
 public:
  // With the context bound. `debug_layer_seconds` (0: off) shows for that
  // long where each update painted, in its origin layer's colours.
  // `caps` (the context's own when not given) decide whether video frames
  // are drawn: with video interop (0x10) the context's video context takes
  // pieces of platform pixel buffers, drawn by their own program.
  static wuk::Result<std::unique_ptr<GlRenderer>, std::string> create(RenderContext &context,
                                                                     std::uint32_t debug_layer_seconds = 0,
                                                                     std::optional<std::uint32_t> caps = std::nullopt);
  ~GlRenderer();  // with the context bound
  GlRenderer(const GlRenderer &) = delete;
  GlRenderer &operator=(const GlRenderer &) = delete;

  // One flush's work: a new layout rebuilds the targets (black, incomplete);
  // each frame's pieces become draw commands on the heads their dirty
  // rectangles lie on, rectangles that newer pieces of the flush cover are
  // culled, and the rest are painted. Returns the new generation, or 0 when
  // nothing is to be shown again (always 0 while some head has a cell never
  // painted, except the update that changed completeness).
  // `first_frame_index` (0: none) names the frame whose path to the screen
  // is logged.
  std::uint64_t update(const std::optional<DisplayLayout> &layout, std::span<const pipeline::DecompressedFrame> frames,
                       std::uint64_t first_frame_index = 0);
  // Every head has had every cell painted since the last layout.
  bool is_complete() const noexcept;
  // The virtual pointer drawn over the heads (the input area's cursor,
  // borrowed; null for none) at its hotspot's desktop position. A new cursor,
  // or a move of a shown one, makes the next update a new generation.
  void set_pointer(const void *cursor, std::int32_t x, std::int32_t y, bool cursor_changed,
                   PointerGeometry geometry = PointerGeometry()) noexcept;
  const void *pointer_cursor() const noexcept { return cursor_; }
  std::int32_t pointer_x() const noexcept { return pointer_x_; }
  std::int32_t pointer_y() const noexcept { return pointer_y_; }
  // Changes with every new cursor handed over (the views' image cache key).
  std::uint64_t pointer_serial() const noexcept { return pointer_serial_; }
  std::uint64_t generation() const noexcept { return scene_.generation(); }
  // Whether the head at `geometry` changed after `seen_generation` (a view
  // that last drew at that generation must draw again); false for a head
  // the renderer does not know.
  bool needs_draw(std::uint64_t seen_generation, const Rect &geometry) const noexcept;
  // What of the head at `geometry` changed after `seen_generation`
  // (desktop rectangles, empty for nothing), or none when not known (then
  // take the whole head as changed).
  std::optional<std::vector<Rect>> changed_since(std::uint64_t seen_generation, const Rect &geometry) const {
    return scene_.changed_since(seen_generation, geometry);
  }

  // The scene the updates build (targets, commands, culling).
  const scene::Scene &scene() const noexcept { return scene_; }
  // A view showed the head: the first frame's path ends here ("Presented
  // first frame (N)"), and the tracked frame's creation time comes back
  // once the last of its heads is shown.
  std::optional<std::int64_t> head_presented(std::size_t head) noexcept {
    scene_.mark_presented(head);
    return scene_.presented(head);
  }
  // Told with the microseconds from a tracked frame's creation to the draw
  // of the last of its heads (the render system's "frame-presented").
  void set_present_callback(std::function<void(std::uint64_t)> callback) { present_callback_ = std::move(callback); }
  // A view drew the head: head_presented, and the present callback when
  // that completed the tracked frame. Whether it did.
  bool present_head(std::size_t head);
  // The kind of video context the renderer draws video frames from
  // (ZUL_GFX_VIDEO_CONTEXT_NONE: none, such pieces are refused).
  int video_context_kind() const noexcept { return video_kind_; }
  // Clip records the last update drew through.
  std::uint64_t clip_records_drawn() const noexcept { return records_drawn_; }
  // Rectangles the last update copied straight into a target: BGRA pieces
  // in memory (no conversion, no scaling, so no draw) and, with the
  // conversion on the processor, every other piece converted first.
  std::uint64_t rects_copied() const noexcept { return rects_copied_; }
  // Converts pieces of every other kind (YCbCr and RGB in memory, FFmpeg
  // pictures, pixel buffers) into the target's pixels on the processor
  // and copies them in, instead of drawing them: on by default on a
  // software rasteriser, where a conversion shaded per pixel costs far more
  // than the colour library's vector code; off, they are drawn.
  void set_processor_conversion(bool on) noexcept { convert_on_cpu_ = on; }
  bool processor_conversion() const noexcept { return convert_on_cpu_; }
  // Atlas textures the last update filled (a piece taller than one atlas
  // texture fills several, split between whole tiles).
  std::uint64_t atlas_pages_uploaded() const noexcept { return atlas_pages_uploaded_; }
  // Caps an atlas texture's rows below GL_MAX_TEXTURE_SIZE (0: no cap), so
  // that splitting can be seen with small pieces.
  void limit_atlas_rows(std::uint32_t rows) noexcept { atlas_row_limit_ = rows; }
  // Whether clip records go as vertices (GLES) or a buffer texture.
  bool es_records() const noexcept { return context_.is_es(); }
  std::size_t head_count() const noexcept { return heads_.size(); }
  // The head's rectangle in desktop coordinates, and its target texture (0
  // for a head refused as too large). Row 0 of the texture is the head's top row.
  Rect head_rect(std::size_t head) const { return heads_.at(head).rect; }
  unsigned head_texture(std::size_t head) const { return heads_.at(head).texture; }
  // RGBA bytes of the head's target, top row first, the rectangles waiting
  // for it uploaded first (upload_pending). With the context bound.
  std::vector<std::uint8_t> read_head(std::size_t head);
  // Each head's picture in processor memory as well, for views that a
  // toolkit paints without GL (a software rasteriser would shade every
  // pixel of every frame again): kept equal to the target by every update,
  // the pieces converted on the processor written in as they are copied
  // into the target, the pieces drawn read back where they were drawn.
  // Turning it on reads every target back once. With the context bound.
  void set_memory_heads(bool on);
  bool memory_heads() const noexcept { return memory_heads_; }
  // Where the memory pictures live: `allocate(width, height)` gives a
  // picture's pixels, black, or null for ordinary memory (the display
  // views' pictures shared with the X server, put into their windows from
  // there). Pictures made before keep their memory until the next layout.
  using MemoryAllocator = std::function<std::shared_ptr<std::uint32_t[]>(std::uint32_t, std::uint32_t)>;
  void set_memory_allocator(MemoryAllocator allocate) { memory_allocator_ = std::move(allocate); }
  bool has_memory_allocator() const noexcept { return static_cast<bool>(memory_allocator_); }
  // With memory heads on desktop GL, pieces copied in are made in the
  // memory picture and their rectangles copied into the target only by
  // upload_pending, which whatever reads the target calls first: a draw of
  // the renderer's own, and the views and painters that show the target
  // with GL. While only views showing the memory are there, the target is
  // never filled (a software rasteriser's texture uploads cost as much as
  // the conversion). Off, the target is filled at once.
  void set_defer_target_uploads(bool on) noexcept { defer_uploads_ = on; }
  bool has_pending_uploads() const noexcept { return !pending_.empty(); }
  std::size_t pending_upload_count() const noexcept { return pending_.size(); }
  // Copies the rectangles waiting into the targets, from the memory
  // pictures. With the context bound.
  void upload_pending();
  // The head's memory picture: rows of width pixels, top row first, each
  // pixel B, G, R, X in memory (Cairo's RGB24 on this byte order); null
  // without memory heads or for a head without a target. Shared, so that a
  // toolkit's picture over the bytes keeps them while it lives: a layout
  // gives every head new memory.
  std::shared_ptr<std::uint32_t[]> head_pixels(std::size_t head) const { return heads_.at(head).pixels; }

 private:
  struct Head {
    Rect rect;
    unsigned texture = 0, fbo = 0;
    std::shared_ptr<std::uint32_t[]> pixels;  // the memory picture (memory heads), width x height
  };
  // Reads `rect` (desktop coordinates, inside the head) of the target into
  // the head's memory picture.
  void read_into_memory(Head &head, const Rect &rect);
  // Stores `rect` of the head from `rows` (pixels in the target's byte
  // order, `stride` pixels a row) into its memory picture.
  void store_into_memory(Head &head, const Rect &rect, const std::uint32_t *rows, std::size_t stride);
  class Sink;
  GlRenderer(RenderContext &context, std::uint32_t debug_us) : context_(context), scene_(debug_us) {}
  void set_layout(const DisplayLayout &layout);
  void clear_heads();
  bool draw_target(Head &head, const scene::Target &target);
  bool draw_command(Head &head, const scene::Target &target, const scene::DrawCommand &command);
  // A BGRA piece in memory: its kept rectangles copied into the target.
  bool can_copy(const pipeline::DecompressedData &data) const;
  bool copy_command(Head &head, const scene::Target &target, const scene::DrawCommand &command);
  std::vector<scene::AtlasPage> plan_atlas(const pipeline::DecompressedData &data) const;
  // The video frame of a piece of a platform pixel buffer; null when it
  // cannot be made (no video context, no surface, not one tile).
  ZulGfxVideoFrame *video_frame_of(const pipeline::DecompressedData &data);
  void paint(Head &head, Rect tile, Rect clip, ProgramSlot slot, std::uint32_t image_format);
  bool upload_planes(const pipeline::DecompressedData &data, std::size_t tile_index, ProgramSlot &slot);
  // The uniform block of every program: the head's viewport and the weight
  // rows of the piece's format.
  void set_globals(const Head &head, std::uint32_t image_format);

  static constexpr int kProgramSlots = 5;
  struct PlaneShape {
    std::uint32_t width = 0, height = 0, channels = 0;
  };

  RenderContext &context_;
  // Per-rectangle programs (constants u_rect, u_origin), clip-record
  // programs over the atlas, and over texture frames.
  ZulGfxProgramGl programs_[kProgramSlots]{};
  ZulGfxProgramGl atlas_programs_[kProgramSlots]{};
  ZulGfxProgramGl tex_programs_[kProgramSlots]{};
  // System-memory pieces' atlas textures and FFmpeg pictures' crops, pooled.
  ZulGfxSysContextGl sys_frames_{};
  ZulGfxTexContextGl tex_frames_{};
  std::vector<ZulGfxSysFrameGl *> sys_used_;
  std::vector<ZulGfxTexFrameGl *> tex_used_;
  // Platform pixel buffers: the render context's video context (borrowed)
  // and the program of video frames.
  ZulGfxVideoContext *video_ = nullptr;
  int video_kind_ = ZUL_GFX_VIDEO_CONTEXT_NONE;
  ZulGfxProgramGl video_program_{};
  std::vector<ZulGfxVideoFrame *> video_used_;
  bool warned_video_ = false;
  ZulGfxClipBufferGl *clip_ = nullptr;
  ZulGfxUniformSetGl uniforms_{};
  std::vector<std::uint8_t> clip_records_;
  std::uint64_t records_drawn_ = 0, atlas_pages_uploaded_ = 0, rects_copied_ = 0;
  std::vector<std::uint32_t> copy_rows_;  // a copied rectangle's pixels, opaque, in the target's byte order
  bool convert_on_cpu_ = false;
  bool memory_heads_ = false;
  MemoryAllocator memory_allocator_;
  bool defer_uploads_ = false;
  struct PendingUpload {
    std::size_t head = 0;
    Rect rect;
  };
  std::vector<PendingUpload> pending_;
  // Past this many waiting rectangles, each head's go as one box.
  static constexpr std::size_t kMaxPendingUploads = 64;
  void defer_upload(std::size_t head, const Rect &rect);
  // A head's memory picture, black: from the allocator, else ordinary memory.
  std::shared_ptr<std::uint32_t[]> new_memory(const Rect &rect) const;
  std::uint32_t atlas_row_limit_ = 0;
  unsigned bound_program_ = 0, vao_ = 0;
  unsigned planes_[3] = {0, 0, 0};
  PlaneShape plane_shapes_[3];
  int max_texture_ = 0;
  std::vector<Head> heads_;
  scene::Scene scene_;
  const void *cursor_ = nullptr;
  PointerGeometry cursor_geometry_;
  std::int32_t pointer_x_ = 0, pointer_y_ = 0;
  bool cursor_changed_ = false;
  std::uint64_t pointer_serial_ = 0;
  bool warned_tiles_ = false, warned_stride_ = false;
  std::function<void(std::uint64_t)> present_callback_;
};

}  // namespace zul::display::render

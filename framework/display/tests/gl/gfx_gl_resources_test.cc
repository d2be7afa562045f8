// The renderer's GL resources through their C functions on a real GL
// context (Xvfb with Mesa's llvmpipe when no display is set; OpenGL ES when
// the display gives only that): a program linked with its samplers and
// constants assigned, a clip record of a decoded piece written into the clip
// buffer and uploaded, one frame drawn from it into a framebuffer and read
// back, the memory's growth, buffers, vertex arrays and textures, the two
// frame contexts' uploads read back from their textures, and the errors for
// bad arguments.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/zul-gfx-gl.h>
#include <zul/zul-gfx.h>

#include "gl_pictures.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
using zul::display::Rect;

// Shares one display and one GTK start among the tests of this program. An empty reason means both
// worked; otherwise reason holds the first failure, which SetUp passes on as the text of the skip.
struct GfxResEnv {
  zul::testing::TestDisplay display;
  std::string reason;
  // The order matters: GTK opens the X display, so gtk_init_check runs only once display.ok() has
  // held. When the display itself failed, its own reason is kept and GTK is left alone.
  GfxResEnv() {
    if (!display.ok()) reason = display.reason();
    else if (!gtk_init_check()) reason = "no display: GTK could not open the X display";
  }
};
GfxResEnv &gfxres_env() {
  // A function-local static is built at the first call, which comes from the first SetUp, and not
  // while the program loads. Later tests reuse the same object, and it is destroyed at exit.
  static GfxResEnv env;
  return env;
}

// The bytes GL holds in a buffer.
std::vector<std::uint8_t> gfxres_read_buffer(unsigned buffer, std::size_t size) {
  // The result starts as zeros and stays so when the mapping fails, for example because size is
  // larger than the buffer. Callers then see wrong values in their comparisons.
  std::vector<std::uint8_t> out(size);
  // A buffer can be bound to GL_ARRAY_BUFFER whatever it is otherwise used for, and this binding
  // is not part of a vertex array's state. Mapping is used for the read because OpenGL ES has no
  // glGetBufferSubData.
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  if (const void *p = glMapBufferRange(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT)) {
    std::memcpy(out.data(), p, size);
    glUnmapBuffer(GL_ARRAY_BUFFER);
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return out;
}

std::uint16_t gfxres_u16(const std::vector<std::uint8_t> &b, std::size_t at) {
  // memcpy reads at any byte offset without alignment or aliasing trouble, in the machine's own
  // byte order. Nothing checks the range, so the caller keeps at + 2 within the vector.
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::uint32_t gfxres_u32(const std::vector<std::uint8_t> &b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A BGRA piece in memory: one tile at `tile` with the given dirty rectangles.
std::unique_ptr<dp::DecompressedData> gfxres_piece(Rect tile, const std::vector<Rect> &clips) {
  // The pools are kept until the program ends, so a piece's buffer never outlives its pool,
  // whichever order a test drops things in. Each call adds one pool made to the size of its tile.
  static std::vector<std::unique_ptr<dp::BufferPool>> pools;
  // The first factor is widened to size_t, so the whole product is computed in that type. A 16x16
  // tile gives 16 * 16 * 4 = 1024 bytes.
  const std::size_t size = std::size_t{tile.width} * tile.height * 4;
  pools.push_back(std::make_unique<dp::BufferPool>(size));
  auto d = std::make_unique<dp::DecompressedData>();
  d->target = pools.back()->acquire();
  d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  d->width = tile.width;
  d->height = tile.height;
  // The tile is told how many rectangles it has, and dirty_rects must then hold that many. An
  // EXPECT is used because an ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_TRUE(d->add_tile(tile, static_cast<std::uint32_t>(clips.size())));
  d->dirty_rects = clips;
  return d;
}

// Counts the GLib criticals of the checks while alive.
struct GfxResCriticals {
  int count = 0;
  std::vector<std::string> messages;
  GLogFunc previous;
  gpointer previous_data = nullptr;
  GfxResCriticals() {
    // The handler is set for the whole process and receives this as its data, so the object has to
    // stay where it is until the destructor puts the old handler back. Messages below critical are
    // dropped meanwhile.
    previous = g_log_set_default_handler(
        +[](const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
          // The level is tested as a bit mask because GLib may add flags such as G_LOG_FLAG_FATAL
          // to it; comparing for equality would miss those messages.
          if ((level & G_LOG_LEVEL_CRITICAL) == 0) return;
          auto *c = static_cast<GfxResCriticals *>(self);
          ++c->count;
          c->messages.emplace_back(message != nullptr ? message : "");
        },
        this);
  }
  // GLib's g_return_if_fail macros print the failed expression between single quotes, as in:
  // assertion 'clip != NULL' failed. Searching with the quotes matches the whole expression and
  // not a part of a longer one.
  bool said(const std::string &check) const {
    for (const std::string &m : messages)
      if (m.find("'" + check + "'") != std::string::npos) return true;
    return false;
  }
  // GLib hands back only the previous function, not its data, so null is passed here. GLib's own
  // default handler ignores that argument.
  ~GfxResCriticals() { g_log_set_default_handler(previous, previous_data); }
};

// Gives each test its own hardware context, bound before the body runs, and the info_ that the
// resources are initialised with. All the GL calls in the bodies and in the reading helpers rely
// on that binding.
class GfxGlResources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gfxres_env().reason.empty()) ZUL_SKIP_WITHOUT_PEER(gfxres_env().reason);
    ZulRendererCaps caps = ZUL_RENDERER_CAP_NONE;
    context_ = zul_gfx_render_context_create(ZUL_RENDERER_TYPE_HARDWARE, nullptr, &caps);
    if (!context_) ZUL_SKIP_WITHOUT_PEER("no GL context (Mesa: Debian libgl1-mesa-dri)");
    ASSERT_TRUE(zul_gfx_render_context_bind(context_));
    // Must follow the bind: epoxy answers this question from the current context. The other fields
    // of info_ stay zero, so flip_y is off unless a test sets it in a copy.
    info_.es = !epoxy_is_desktop_gl();
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped or failed, so the context may never have
    // been created.
    if (!context_) return;
    zul_gfx_render_context_unbind(context_);
    zul_gfx_render_context_unref(context_);
  }
  ZulGfxRenderContext *context_ = nullptr;
  ZulGfxGlInfo info_{};
};

// Desktop: records read from the buffer texture, three texels each; ES: the
// six vertices of each record as attributes. Either way the fragment is the
// texel of image_s0 times the constant u_gain, so the draw shows whether
// the samplers went to their units and the constant was found.
const char *const kDesktopVertex = R"(
uniform usamplerBuffer clip_list_s2;
uniform vec2 u_target;
void main() {
  int rect = gl_VertexID / 6;
  int corner = gl_VertexID - rect * 6;
  uvec4 clip = texelFetch(clip_list_s2, rect * 3);
  bool right = corner == 2 || corner == 4 || corner == 5;
  bool bottom = corner == 1 || corner == 3 || corner == 5;
  vec2 p = vec2(float(right ? clip.z : clip.x), float(bottom ? clip.w : clip.y));
  gl_Position = vec4(p / u_target * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Here the corners come ready made in clip_vertex, so no arithmetic on gl_VertexID is needed. With
// a 16 wide target, x = 4 becomes 4 / 16 * 2 - 1 = -0.5 and x = 12 becomes 0.5.
const char *const kEsVertex = R"(
in uvec2 clip_vertex;
in uvec4 clip_tile;
in uint clip_base;
uniform vec2 u_target;
void main() {
  gl_Position = vec4(vec2(clip_vertex) / u_target * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Serves both vertex shaders. The gain scales only the colour and alpha stays 1. None of these
// sources has a #version line; zul_gfx_program_gl_init puts one in front, as the logged source in
// the bad-argument test shows.
const char *const kFragment = R"(
uniform sampler2D image_s0;
uniform float u_gain;
out vec4 o_color;
void main() { o_color = vec4(texelFetch(image_s0, ivec2(0, 0), 0).rgb * u_gain, 1.0); }
)";

TEST_F(GfxGlResources, AClipRecordUploadedThroughTheClipBufferDrawsOneFrame) {
  // A renderer exists beside the resources, as it does in the viewer.
  ZulGfxRenderer *renderer = zul_gfx_renderer_gl_new(context_, zul_gfx_render_context_get_caps(context_), 0);
  ASSERT_NE(renderer, nullptr);

  // Order carries meaning: the first three names are the vertex inputs and the last two the
  // constants, split by the counts 3 and 2 given to init. constants[0] is therefore u_target and
  // constants[1] u_gain.
  const char *const names[] = {"clip_vertex", "clip_tile", "clip_base", "u_target", "u_gain"};
  ZulGfxProgramGl program{};
  ASSERT_TRUE(zul_gfx_program_gl_init(&program, &info_, 7, info_.es ? kEsVertex : kDesktopVertex, kFragment, 3, 2,
                                      names));
  EXPECT_NE(program.name, 0u);
  EXPECT_EQ(program.instance_id, 7u);
  EXPECT_GE(program.constants[0], 0) << "u_target";
  EXPECT_GE(program.constants[1], 0) << "u_gain";
  // Only two constants were named, so the third slot has no location. GL silently ignores a
  // glUniform call for location -1.
  EXPECT_EQ(program.constants[2], -1);

  // The piece covers the 16x16 head; only its second rectangle is kept.
  auto piece = gfxres_piece({0, 0, 16, 16}, {{0, 0, 2, 2}, {4, 4, 8, 8}});
  ZulGfxClipBufferGl *clip = zul_gfx_clip_buffer_gl_new(&info_);
  ASSERT_NE(clip, nullptr);
  // On ES a record is six vertices of 16 bytes, 6 * 16 = 96. On desktop it is three texels of four
  // 16-bit values, 3 * 8 = 24.
  EXPECT_EQ(zul_gfx_clip_buffer_gl_get_record_size(clip), info_.es ? 96u : 24u);
  EXPECT_NE(zul_gfx_clip_buffer_gl_get_handle(clip), 0u);
  zul_gfx_clip_buffer_gl_reserve(clip, 16, 16);
  const ZulRect head{0, 0, 16, 16};
  // Bit i keeps dirty rectangle i. 0x2 has only bit 1 set, so {4, 4, 8, 8} is written and {0, 0,
  // 2, 2} is left out.
  const guint8 kept = 0x2;
  // Records are written between map and unmap, and the map's length in records limits how many
  // fit. The buffer is read back and drawn from only after the unmap.
  zul_gfx_clip_buffer_gl_map(clip, 1);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, &head, nullptr, piece.get(), 0, &kept, 2, 0), 1u);
  zul_gfx_clip_buffer_gl_unmap(clip);

  // The record as GL holds it.
  const auto bytes = gfxres_read_buffer(zul_gfx_clip_buffer_gl_get_buffer(clip), info_.es ? 96 : 24);
  if (info_.es) {
    EXPECT_EQ(gfxres_u16(bytes, 0), 4u);   // vertex (left, top)
    EXPECT_EQ(gfxres_u16(bytes, 2), 4u);
    // The sixth vertex starts at 5 * 16 = 80 and is the right bottom corner, the same corner 5
    // that the desktop shader computes. The rectangle starts at 4 and is 8 wide, so both
    // coordinates are 4 + 8 = 12.
    EXPECT_EQ(gfxres_u16(bytes, 80), 12u);  // vertex (right, bottom)
    EXPECT_EQ(gfxres_u16(bytes, 82), 12u);
    EXPECT_EQ(gfxres_u16(bytes, 8), 16u);   // tile width
  } else {
    // The first texel holds edges (left, top, right, bottom), the second the tile as x, y, width
    // and height. The third texel starts at byte 16 with the base offset as a 32-bit value.
    const std::uint16_t want[] = {4, 4, 12, 12, 0, 0, 16, 16};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(gfxres_u16(bytes, 2 * i), want[i]) << "field " << i;
    EXPECT_EQ(gfxres_u32(bytes, 16), 0u) << "base offset";
  }

  // One frame: the 1x1 image on unit 0, the records on their handle.
  unsigned image = 0, target = 0, fbo = 0;
  const std::uint8_t texel[4] = {200, 100, 40, 255};
  glGenTextures(1, &image);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, image);
  // GL's default minifying filter expects mipmaps. With one level and that default the texture
  // would be incomplete, and the shader could not count on reading the texel.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  glGenTextures(1, &target);
  // This takes image's place on unit 0, which is why image is bound there again before the draw.
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glViewport(0, 0, 16, 16);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, image);
  // A desktop core context draws nothing without a vertex array bound, even when the shader takes
  // no attributes, so an empty one is made. On ES the clip buffer's handle is itself the vertex
  // array that describes the records.
  unsigned empty_vao = 0;
  if (info_.es) {
    glBindVertexArray(zul_gfx_clip_buffer_gl_get_handle(clip));
  } else {
    glGenVertexArrays(1, &empty_vao);
    glBindVertexArray(empty_vao);
    // The records go on unit 2 and the image on unit 0, matching the _s2 and _s0 endings of the
    // sampler names. No sampler uniform is set here; the draw works only if init has assigned
    // those units.
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_BUFFER, zul_gfx_clip_buffer_gl_get_handle(clip));
    glActiveTexture(GL_TEXTURE0);
  }
  // glUniform calls act on the program in use, so this has to come before the two constants are
  // set.
  glUseProgram(program.name);
  glUniform2f(program.constants[0], 16.0f, 16.0f);
  glUniform1f(program.constants[1], 0.5f);
  // Six vertices make exactly record 0: on desktop gl_VertexID runs from 0 to 5, and dividing it
  // by 6 gives 0 for each.
  glDrawArrays(GL_TRIANGLES, 0, 6);
  std::vector<std::uint8_t> px(16 * 16 * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // glReadPixels returns rows from the bottom up, but the kept rectangle spans 4 to 12 of 16 both
  // ways and is symmetric about the middle, so the checks hold in either direction.
  const auto at = [&](int x, int y) { return px.data() + (y * 16 + x) * 4; };
  // The texel times 0.5 is expected: 200 gives 100, 100 gives 50 and 40 gives 20. The tolerance of
  // 2 leaves room for rounding to eight bits.
  EXPECT_NEAR(at(8, 8)[0], 100, 2) << "inside the kept rectangle";
  EXPECT_NEAR(at(8, 8)[1], 50, 2);
  EXPECT_NEAR(at(8, 8)[2], 20, 2);
  EXPECT_EQ(at(1, 1)[0], 0) << "the rectangle culled away is not drawn";
  EXPECT_EQ(at(14, 14)[0], 0);

  // Everything is unbound before it is deleted. GL puts off deleting a program that is still in
  // use, so program 0 is selected before the clear below.
  glUseProgram(0);
  glBindVertexArray(0);
  if (!info_.es) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    glDeleteVertexArrays(1, &empty_vao);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
  glDeleteTextures(1, &image);
  zul_gfx_clip_buffer_gl_free(clip);
  zul_gfx_program_gl_clear(&program);
  EXPECT_EQ(program.name, 0u);
  zul_gfx_renderer_unref(renderer);
}

TEST_F(GfxGlResources, ClipRecordsFollowTheKeptSetAndStayWithinTheMapping) {
  auto piece = gfxres_piece({0, 0, 64, 32}, {{0, 0, 8, 8}, {8, 0, 8, 8}, {16, 0, 8, 8}});
  ZulGfxClipBufferGl *clip = zul_gfx_clip_buffer_gl_new(&info_);
  const ZulRect head{0, 0, 64, 32};
  struct Case {
    // kept is the bit mask over the three rectangles, map the number of records mapped, first the
    // index of the first record to write, and written the count the update must return.
    const char *name;
    guint8 kept;
    gsize map, first, written;
  };
  const Case cases[] = {
      {"no bit kept writes nothing", 0x0, 4, 0, 0},
      {"every kept rectangle a record", 0x7, 4, 0, 3},
      {"from the first record given", 0x5, 4, 2, 2},
      {"records past the mapping are not written", 0x7, 2, 0, 2},
      {"a first record past the mapping writes nothing", 0x7, 2, 2, 0},
  };
  // Written is the number of kept bits, cut to map - first. With kept 0x5, map 4 and first 2 the
  // two records go to indices 2 and 3; with kept 0x7 and map 2 the third record has no room.
  for (const Case &c : cases) {
    zul_gfx_clip_buffer_gl_map(clip, c.map);
    EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, &head, nullptr, piece.get(), c.first, &c.kept, 3, 0), c.written)
        << c.name;
    zul_gfx_clip_buffer_gl_unmap(clip);
  }
  // A crop (texture frames): the tile is the crop, base offset 0.
  const ZulRect crop{8, 0, 16, 8};
  const guint8 second = 0x2;
  zul_gfx_clip_buffer_gl_map(clip, 1);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, &head, &crop, piece.get(), 0, &second, 3, 0), 1u);
  zul_gfx_clip_buffer_gl_unmap(clip);
  if (!info_.es) {
    const auto bytes = gfxres_read_buffer(zul_gfx_clip_buffer_gl_get_buffer(clip), 24);
    // The two halves look alike but mean different things. The kept rectangle {8, 0, 8, 8} has the
    // edges 8, 0, 16, 8, while the crop is x 8, y 0, width 16, height 8. The edges are not shifted
    // by the crop's origin.
    const std::uint16_t want[] = {8, 0, 16, 8, 8, 0, 16, 8};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(gfxres_u16(bytes, 2 * i), want[i]) << "field " << i;
  }
  zul_gfx_clip_buffer_gl_free(clip);
}

TEST_F(GfxGlResources, MemoryGrowsToTheMappedLengthAndKeepsItsContents) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulGfxMemoryGl memory{};
  // The last argument is the starting capacity in bytes. The maps below stay under it first (4 of
  // 8) and then pass it (32), so that both the kept and the grown buffer are seen.
  zul_gfx_memory_gl_init(&memory, GL_DYNAMIC_DRAW, 8);
  EXPECT_NE(memory.buf, 0u);
  EXPECT_EQ(zul_gfx_memory_gl_map(&memory, 0), nullptr) << "nothing is mapped for 0 bytes";
  auto *p = static_cast<std::uint8_t *>(zul_gfx_memory_gl_map(&memory, 4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcd", 4);
  zul_gfx_memory_gl_unmap(&memory);
  EXPECT_EQ(memory.capacity, 8u) << "a shorter map keeps the capacity";
  p = static_cast<std::uint8_t *>(zul_gfx_memory_gl_map(&memory, 32));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0) << "the shadow survives between maps";
  // Writing the last four of the 32 bytes shows that the whole length is usable after growing. The
  // read back from GL then checks both ends: the old bytes at 0 and the new ones at 28.
  std::memcpy(p + 28, "wxyz", 4);
  zul_gfx_memory_gl_unmap(&memory);
  EXPECT_EQ(memory.capacity, 32u);
  // mapped goes back to 0 at the unmap, so a value other than 0 marks a mapping still open.
  EXPECT_EQ(memory.mapped, 0u);
  const auto bytes = gfxres_read_buffer(memory.buf, 32);
  EXPECT_EQ(std::memcmp(bytes.data(), "abcd", 4), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 28, "wxyz", 4), 0);
  bool grew = false;
  for (const auto &r : logs.take())
    grew = grew || (r.target == "ZUL:gl-memory" &&
                    r.message == "Buffer " + std::to_string(memory.buf) + " realloc from 8 to 32");
  EXPECT_TRUE(grew);
  zul_gfx_memory_gl_clear(&memory);
  EXPECT_EQ(memory.buf, 0u);
  EXPECT_EQ(memory.shadow, nullptr);
}

TEST_F(GfxGlResources, BadArgumentsAreRefusedWithACritical) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  ZulGfxProgramGl program{};
  const char *const names[] = {"u_gain"};
  // A shader that does not compile: FALSE, no program, the reason logged.
  EXPECT_FALSE(zul_gfx_program_gl_init(&program, &info_, 1, "void main() { gl_Position = nope; }", kFragment, 0, 1,
                                       names));
  EXPECT_EQ(program.name, 0u);
  // The compiler's words and the whole source, under the programs' target.
  const auto lines = logs.take_messages("ZUL:gl-program");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Failed to compile vertex shader:\n")) << lines[0];
  // The compiler's wording differs from driver to driver, so only the presence of some text after
  // the heading is checked.
  EXPECT_GT(lines[0].size(), std::string_view("Failed to compile vertex shader:\n").size());
  EXPECT_TRUE(lines[1].starts_with("Shader is:\n#version ")) << lines[1];
  EXPECT_NE(lines[1].find("gl_Position = nope;"), std::string::npos) << lines[1];
  // A fragment shader that does not compile is named as one.
  EXPECT_FALSE(zul_gfx_program_gl_init(&program, &info_, 1, info_.es ? kEsVertex : kDesktopVertex,
                                       "void main() { nope(); }", 0, 0, nullptr));
  const auto fragment = logs.take_messages("ZUL:gl-program");
  // Two again and not four, because the earlier take_messages removed the lines of the vertex
  // shader's failure.
  ASSERT_EQ(fragment.size(), 2u) << ::testing::PrintToString(fragment);
  EXPECT_TRUE(fragment[0].starts_with("Failed to compile fragment shader:\n")) << fragment[0];

  // Created after the shader failures, so that the count at the end covers only the argument
  // checks below.
  GfxResCriticals criticals;
  EXPECT_FALSE(zul_gfx_program_gl_init(nullptr, &info_, 1, kDesktopVertex, kFragment, 0, 0, nullptr));
  EXPECT_FALSE(zul_gfx_program_gl_init(&program, nullptr, 1, kDesktopVertex, kFragment, 0, 0, nullptr));
  EXPECT_FALSE(zul_gfx_program_gl_init(&program, &info_, 1, nullptr, kFragment, 0, 0, nullptr));
  // names has a single entry, so a count above the limit has to be refused before the array is
  // read.
  EXPECT_FALSE(zul_gfx_program_gl_init(&program, &info_, 1, kDesktopVertex, kFragment, 0,
                                       ZUL_GFX_PROGRAM_GL_MAX_CONSTANTS + 1, names));
  zul_gfx_program_gl_clear(nullptr);
  zul_gfx_memory_gl_init(nullptr, GL_STREAM_DRAW, 4);
  EXPECT_EQ(zul_gfx_memory_gl_map(nullptr, 4), nullptr);
  zul_gfx_memory_gl_unmap(nullptr);
  zul_gfx_memory_gl_clear(nullptr);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_new(nullptr), nullptr);
  zul_gfx_clip_buffer_gl_free(nullptr);
  zul_gfx_clip_buffer_gl_reserve(nullptr, 16, 16);
  zul_gfx_clip_buffer_gl_map(nullptr, 1);
  zul_gfx_clip_buffer_gl_unmap(nullptr);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_get_handle(nullptr), 0u);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_get_buffer(nullptr), 0u);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_get_record_size(nullptr), 0u);
  const ZulRect head{0, 0, 16, 16};
  auto piece = gfxres_piece({0, 0, 16, 16}, {{0, 0, 16, 16}});
  ZulGfxClipBufferGl *clip = zul_gfx_clip_buffer_gl_new(&info_);
  // The clip buffer is valid and mapped here, so in each update below a single null argument is
  // the only cause for the refusal.
  zul_gfx_clip_buffer_gl_map(clip, 1);
  const guint8 kept = 1;
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(nullptr, &head, nullptr, piece.get(), 0, &kept, 1, 0), 0u);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, nullptr, nullptr, piece.get(), 0, &kept, 1, 0), 0u);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, &head, nullptr, nullptr, 0, &kept, 1, 0), 0u);
  EXPECT_EQ(zul_gfx_clip_buffer_gl_update(clip, &head, nullptr, piece.get(), 0, nullptr, 1, 0), 0u);
  zul_gfx_clip_buffer_gl_unmap(clip);
  zul_gfx_clip_buffer_gl_free(clip);
  // One critical for each refused call: 5 for the program, 4 for the memory, 5 for making and
  // handling the clip buffer, 3 for its getters and 4 for the updates. The valid new, map, unmap
  // and free add none.
  EXPECT_EQ(criticals.count, 21);
  // The checks read as written for C callers.
  for (const char *check : {"memory != NULL", "clip != NULL"})
    EXPECT_TRUE(criticals.said(check)) << check << (criticals.messages.empty() ? "" : ": " + criticals.messages[0]);
}

}  // namespace

namespace {

std::vector<float> gfxres_floats(const std::vector<std::uint8_t> &b) {
  // Counts whole floats, so the 64 bytes of a uniform set become 16: four for the viewport, then
  // three rows of four weights.
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

TEST_F(GfxGlResources, TheUniformSetUploadsTheViewportAndTheWeightsOfAFormat) {
  ZulGfxUniformSetGl set{};
  zul_gfx_uniform_set_gl_init(&set, &info_);
  // -1 means that no weights have been loaded yet. The index changes only when an update brings a
  // format that has weights.
  EXPECT_EQ(set.weights_index, -1);
  zul_gfx_uniform_set_gl_update_global_viewport(&set, 16, 8);
  // BT.709 limited.
  zul_gfx_uniform_set_gl_update_weights(&set, zul_gfx_uniform_set_gl_get_weights_index(fb::I420 | fb::MEM | fb::BT709));
  EXPECT_EQ(set.weights_index, 1);
  // An RGB format has no weights: the rows stay.
  zul_gfx_uniform_set_gl_update_weights(&set, zul_gfx_uniform_set_gl_get_weights_index(fb::BGRA | fb::MEM | fb::CS_RGB));
  EXPECT_EQ(set.weights_index, 1);
  auto f = gfxres_floats(gfxres_read_buffer(set.memory.buf, 64));
  // The first row is scale and offset: x = 16 becomes 16 * 2 / 16 - 1 = 1. In the rows below, the
  // 16/255 black level and 128/255 chroma centre are folded into one constant, for example
  // -(1.164384 * 16 + 1.792741 * 128) / 255 = -0.972945. It stands third, but fourth in the green
  // row, which has two chroma weights.
  const float want[16] = {2.0f / 16, 2.0f / 8, -1, -1,
                          1.164384f, 1.792741f, -0.972945f, 0,
                          1.164384f, -0.213249f, -0.532909f, 0.301483f,
                          1.164384f, 2.112402f, -1.133402f, 0};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(f[i], want[i]) << i;
  zul_gfx_uniform_set_gl_clear(&set);

  // Flipped: y grows downwards from the top; the weights part is kept.
  ZulGfxGlInfo flipped = info_;
  // With the flip, y scales by -2 / height and is offset by +1: for height 2, y = 0 maps to 1 and
  // y = 2 to -1. The x values are computed as before.
  flipped.flip_y = TRUE;
  ZulGfxUniformSetGl down{};
  zul_gfx_uniform_set_gl_init(&down, &flipped);
  // The weights are set before the viewport on purpose, so that f[5] below would show a viewport
  // update that overwrote them.
  zul_gfx_uniform_set_gl_update_weights(&down, 2);
  zul_gfx_uniform_set_gl_update_global_viewport(&down, 4, 2);
  f = gfxres_floats(gfxres_read_buffer(down.memory.buf, 64));
  EXPECT_FLOAT_EQ(f[0], 0.5f);
  EXPECT_FLOAT_EQ(f[1], -1.0f);
  EXPECT_FLOAT_EQ(f[2], -1.0f);
  EXPECT_FLOAT_EQ(f[3], 1.0f);
  EXPECT_FLOAT_EQ(f[5], 1.402f) << "BT.601 full";
  zul_gfx_uniform_set_gl_clear(&down);

  GfxResCriticals criticals;
  zul_gfx_uniform_set_gl_init(nullptr, &info_);
  zul_gfx_uniform_set_gl_update_weights(nullptr, 0);
  zul_gfx_uniform_set_gl_update_global_viewport(nullptr, 4, 4);
  zul_gfx_uniform_set_gl_clear(nullptr);
  EXPECT_EQ(criticals.count, 4);
}

}  // namespace

namespace {

// RGBA of a texture's w x h texels, through a framebuffer (R8 reads as
// (r, 0, 0, 255), RG8 as (r, g, 0, 255)).
std::vector<std::uint8_t> gfxres_read_texture(unsigned texture, int w, int h) {
  // Four bytes a texel whatever the texture's format, because RGBA with unsigned bytes is the read
  // that ES also guarantees for these formats. Texel k of a single-channel texture is thus found
  // at out[k * 4].
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  unsigned fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return out;
}

// The records come by value, so a caller can pass logs.take() directly, or keep one vector and
// search it several times, which is needed because taking empties the capture.
bool gfxres_logged(std::vector<zul::testing::CapturedRecord> records, std::string_view target, std::string_view part) {
  for (const auto &r : records)
    if (r.target == target && r.message.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(GfxGlResources, BuffersVertexArraysAndTexturesAreMadeAndCleared) {
  guint buffer = 0;
  zul_gfx_buffer_gl_init(&buffer, 64, GL_STATIC_DRAW);
  ASSERT_NE(buffer, 0u);
  GLint size = 0;
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  EXPECT_EQ(size, 64);

  guint layout = 0;
  zul_gfx_input_layout_gl_init(&layout);
  ASSERT_NE(layout, 0u);
  // GL counts a generated name as a vertex array only once it has been bound, hence the bind
  // before glIsVertexArray.
  glBindVertexArray(layout);
  EXPECT_TRUE(glIsVertexArray(layout));
  glBindVertexArray(0);

  // A 2D texture, then resized: the new size is what a framebuffer reads.
  guint texture = 0;
  zul_gfx_texture_gl_init(&texture, GL_TEXTURE_2D, GL_RGBA8, 4, 2, GL_RGBA);
  ASSERT_NE(texture, 0u);
  // Kept for two checks: that resizing does not replace the texture, and, after the clear has set
  // texture to 0, that GL no longer knows the old name.
  const guint first = texture;
  zul_gfx_texture_gl_resize(&texture, GL_TEXTURE_2D, GL_RGBA8, 8, 4, GL_RGBA);
  EXPECT_EQ(texture, first) << "resizing keeps the texture";
  std::vector<std::uint8_t> texels(8 * 4 * 4);
  // 8 * 4 * 4 = 128 bytes with the values 0 to 127, all different, so a texel in the wrong place
  // cannot go unnoticed.
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 8, 4, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(gfxres_read_texture(texture, 8, 4), texels);
  // resize of a texture never made makes one.
  guint grown = 0;
  zul_gfx_texture_gl_resize(&grown, GL_TEXTURE_2D, GL_R8, 3, 3, GL_RED);
  EXPECT_NE(grown, 0u);

  // A buffer texture over the buffer: desktop GL, or ES from 3.2 on.
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  guint over = 0;
  // For this target the fourth argument is the name of the buffer, not a width. The texture has no
  // size of its own; the buffer's 64 bytes make 8 texels of 8 bytes.
  zul_gfx_texture_gl_init(&over, GL_TEXTURE_BUFFER, GL_RGBA16UI, buffer, 0, 0);
  // epoxy reports the version as 10 * major + minor, so 32 stands for 3.2.
  if (epoxy_is_desktop_gl() || epoxy_gl_version() >= 32) {
    EXPECT_NE(over, 0u);
  } else {
    EXPECT_EQ(over, 0u);
    EXPECT_TRUE(gfxres_logged(logs.take(), "ZUL:gl-texture", "Buffer textures need"));
  }

  // A second init of a live name, another target, no size: refused, nothing changes.
  {
    GfxResCriticals criticals;
    const guint kept_buffer = buffer, kept_layout = layout, kept_texture = texture;
    zul_gfx_buffer_gl_init(&buffer, 8, GL_STATIC_DRAW);
    zul_gfx_input_layout_gl_init(&layout);
    zul_gfx_texture_gl_init(&texture, GL_TEXTURE_2D, GL_RGBA8, 1, 1, GL_RGBA);
    EXPECT_EQ(buffer, kept_buffer);
    EXPECT_EQ(layout, kept_layout);
    EXPECT_EQ(texture, kept_texture);
    guint other = 0;
    zul_gfx_texture_gl_init(&other, GL_TEXTURE_CUBE_MAP, GL_RGBA8, 1, 1, GL_RGBA);
    zul_gfx_texture_gl_resize(&other, GL_TEXTURE_2D, GL_RGBA8, 0, 4, GL_RGBA);
    EXPECT_EQ(other, 0u);
    zul_gfx_buffer_gl_init(nullptr, 8, GL_STATIC_DRAW);
    zul_gfx_buffer_gl_clear(nullptr);
    zul_gfx_input_layout_gl_init(nullptr);
    zul_gfx_input_layout_gl_clear(nullptr);
    zul_gfx_texture_gl_init(nullptr, GL_TEXTURE_2D, GL_RGBA8, 1, 1, GL_RGBA);
    zul_gfx_texture_gl_resize(nullptr, GL_TEXTURE_2D, GL_RGBA8, 1, 1, GL_RGBA);
    zul_gfx_texture_gl_clear(nullptr);
    // Three refusals for names already in use, one for the cube map target, one for a width of 0
    // and seven for null pointers. The names must come through unchanged, and other must still be
    // 0.
    EXPECT_EQ(criticals.count, 12);
  }

  // The buffer texture is cleared before the buffer it reads from, which goes last.
  zul_gfx_texture_gl_clear(&over);
  zul_gfx_texture_gl_clear(&grown);
  zul_gfx_texture_gl_clear(&texture);
  zul_gfx_input_layout_gl_clear(&layout);
  zul_gfx_buffer_gl_clear(&buffer);
  EXPECT_EQ(texture, 0u);
  EXPECT_EQ(layout, 0u);
  EXPECT_EQ(buffer, 0u);
  EXPECT_FALSE(glIsTexture(first));
}

// A piece of `size` bytes in system memory whose byte k is k * 7 + 3.
std::unique_ptr<dp::DecompressedData> gfxres_bytes_piece(std::size_t size, std::uint32_t format) {
  auto d = zul::display::gltest::pooled_piece(size, format, 1, 1);
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  // 7 and 256 have no common factor, so any 256 bytes in a row are all different and a shift by a
  // few texels shows up.
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + 3);
  // image_offset is the number of bytes the piece holds, and it is what the upload goes by: a
  // piece of 10,000 bytes yields a frame whose data size is 10000.
  d->image_offset = size;
  return d;
}

TEST_F(GfxGlResources, SystemMemoryFramesFillWholeAtlasRowsThenAPartialRow) {
  ZulGfxSysContextGl context{};
  zul_gfx_sys_context_gl_init(&context);
  // 10,000 R8 texels: a 3072 x 4 texture, three full rows and 784 texels.
  auto piece = gfxres_bytes_piece(10000, fb::I420 | fb::MEM | fb::BT709);
  ZulGfxSysFrameGl *frame = zul_gfx_sys_context_gl_update(&context, piece.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_rows(frame), 4u);
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_data_size(frame), 10000u);
  const guint texture = zul_gfx_sys_frame_gl_get_planes(frame)[0];
  const auto texels = gfxres_read_texture(texture, 3072, 4);
  int wrong = 0;
  // The texture is read back as RGBA, so the byte uploaded as texel k is at k * 4. Texels past
  // 9,999 in the last row hold no data of this piece and are not compared.
  for (std::size_t k = 0; k < 10000; ++k) wrong += texels[k * 4] != static_cast<std::uint8_t>(k * 7 + 3);
  EXPECT_EQ(wrong, 0) << "texel k at (k mod 3072, k / 3072)";
  EXPECT_EQ(texels[(3 * 3072 + 783) * 4], static_cast<std::uint8_t>(9999 * 7 + 3)) << "the partial row's last";

  // In flight, a second piece of the format gets another frame; once both
  // are free, the next takes the one used longest ago.
  ZulGfxSysFrameGl *second = zul_gfx_sys_context_gl_update(&context, piece.get());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, frame);
  // second is released first, yet the next update returns frame. The choice therefore goes by when
  // a frame was last filled, not by when it was given back.
  zul_gfx_sys_frame_gl_unref(second);
  zul_gfx_sys_frame_gl_unref(frame);
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&context, piece.get()), frame);
  // A BGRA piece is RGBA8: not one of the free R8 frames. A smaller piece
  // keeps the rows a frame has.
  auto bgra = gfxres_bytes_piece(4 * 3072 + 8, fb::BGRA | fb::MEM | fb::CS_RGB);
  ZulGfxSysFrameGl *rgba = zul_gfx_sys_context_gl_update(&context, bgra.get());
  ASSERT_NE(rgba, nullptr);
  EXPECT_NE(rgba, frame);
  EXPECT_NE(rgba, second);
  // 4 * 3072 + 8 bytes are 3074 texels of four bytes, that is one full row and two texels, so two
  // rows are needed.
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_rows(rgba), 2u);
  const auto bgra_texels = gfxres_read_texture(zul_gfx_sys_frame_gl_get_planes(rgba)[0], 3072, 2);
  EXPECT_EQ(bgra_texels[3072 * 4 + 4], static_cast<std::uint8_t>((4 * 3072 + 4) * 7 + 3)) << "row 1, texel 1";
  zul_gfx_sys_frame_gl_unref(frame);
  auto small = gfxres_bytes_piece(100, fb::I420 | fb::MEM | fb::BT709);
  ZulGfxSysFrameGl *again = zul_gfx_sys_context_gl_update(&context, small.get());
  // 100 texels would fit in one row, but both free R8 frames already have 4 from the 10,000-byte
  // piece. The data size, in contrast, follows the new piece.
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_rows(again), 4u) << "rows only grow";
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_data_size(again), 100u);

  // What no atlas can take: refused with the reason.
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  const zul::display::gltest::Picture pic = zul::display::gltest::make_picture(fb::NV12 | fb::FFMPEG, 16, 16, 1);
  auto video = zul::display::gltest::video_piece(pic, fb::NV12 | fb::FFMPEG, {0, 0, 16, 16});
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&context, video.get()), nullptr);
  auto empty = gfxres_bytes_piece(0, fb::BGRA | fb::MEM | fb::CS_RGB);
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&context, empty.get()), nullptr);
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  // One texel more than the tallest texture holds (a mapping never touched).
  const std::size_t too_many = std::size_t{3072} * static_cast<std::size_t>(max) + 1;
  // Made directly and not through gfxres_bytes_piece, which would write every byte of this very
  // large buffer.
  auto tall = zul::display::gltest::pooled_piece(too_many, fb::I420 | fb::MEM, 1, 1);
  tall->image_offset = too_many;
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&context, tall.get()), nullptr);
  const auto records = logs.take();
  EXPECT_TRUE(gfxres_logged(records, "ZUL:gl-syscontext", "not in system memory"));
  EXPECT_TRUE(gfxres_logged(records, "ZUL:gl-syscontext", "no texel"));
  EXPECT_TRUE(gfxres_logged(records, "ZUL:gl-syscontext", "more than the"));

  GfxResCriticals criticals;
  EXPECT_EQ(zul_gfx_sys_context_gl_update(nullptr, piece.get()), nullptr);
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&context, nullptr), nullptr);
  ZulGfxSysContextGl never{};
  EXPECT_EQ(zul_gfx_sys_context_gl_update(&never, piece.get()), nullptr);
  // Refused without touching the context: its frames stay, and the clear at the end still deletes
  // their textures.
  zul_gfx_sys_context_gl_init(&context);  // already initialised
  zul_gfx_sys_context_gl_init(nullptr);
  zul_gfx_sys_context_gl_clear(nullptr);
  zul_gfx_sys_frame_gl_unref(nullptr);
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_planes(nullptr), nullptr);
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_rows(nullptr), 0u);
  EXPECT_EQ(zul_gfx_sys_frame_gl_get_data_size(nullptr), 0u);
  EXPECT_EQ(criticals.count, 10);

  zul_gfx_sys_context_gl_clear(&context);
  EXPECT_EQ(context.frames, nullptr);
  EXPECT_FALSE(glIsTexture(texture)) << "clearing the context deletes its textures";
}

// A video piece whose only tile has these dirty rectangles.
std::unique_ptr<dp::DecompressedData> gfxres_video(const zul::display::gltest::Picture &pic, std::uint32_t format,
                                                   const std::vector<Rect> &clips) {
  auto d = zul::display::gltest::video_piece(pic, format, {0, 0, pic.width, pic.height});
  // The tile is replaced by one that covers the whole picture, with its rectangle count equal to
  // the length of dirty_rects, so that the bits of a kept mask line up with the list.
  d->tiles[0] = {Rect{0, 0, pic.width, pic.height}.to_c(), 0, static_cast<std::uint32_t>(clips.size())};
  d->dirty_rects = clips;
  return d;
}

TEST_F(GfxGlResources, ATextureFrameUploadsOnlyTheCropOfItsKeptRectangles) {
  namespace gt = zul::display::gltest;
  ZulGfxTexContextGl context{};
  zul_gfx_tex_context_gl_init(&context);
  const std::uint32_t nv12 = fb::NV12 | fb::FFMPEG | fb::BT709;
  const gt::Picture pic = gt::make_picture(nv12, 96, 48, 4);
  // Only the first rectangle is kept: the crop is 64 x 32 at (16, 8).
  auto piece = gfxres_video(pic, nv12, {{16, 8, 64, 32}, {0, 0, 8, 8}});
  const guint8 first = 0x1;
  ZulGfxTexFrameGl *frame = zul_gfx_tex_context_gl_update(&context, piece.get(), &first, 2, 0);
  ASSERT_NE(frame, nullptr);
  ZulRect crop{};
  zul_gfx_tex_frame_gl_get_crop(frame, &crop);
  EXPECT_EQ(Rect::from_c(crop), (Rect{16, 8, 64, 32}));
  EXPECT_EQ(zul_gfx_tex_frame_gl_get_plane_count(frame), 2u);
  // 64 * 32 = 2048 bytes of Y and 32 * 16 pairs of 2 bytes = 1024 of UV, 3072 in all. The whole
  // 96x48 picture would take 6912.
  EXPECT_EQ(zul_gfx_tex_frame_gl_get_bytes_uploaded(frame), 64u * 32 + 32u * 16 * 2);
  // Y from row 8, column 16; UV (interleaved, 96 bytes a row) from row 4, byte 16.
  const guint *planes = zul_gfx_tex_frame_gl_get_planes(frame);
  const auto y = gfxres_read_texture(planes[0], 64, 32);
  const auto uv = gfxres_read_texture(planes[1], 32, 16);
  int wrong = 0;
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 64; ++c) wrong += y[(r * 64 + c) * 4] != pic.planes[0][(8 + r) * 96 + 16 + c];
  // Chroma has half the rows and columns: luma row 8 is chroma row 4, and luma column 16 is pair
  // 8, which starts at byte 16. U is read back in red and V in green.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) {
      wrong += uv[(r * 32 + c) * 4] != pic.planes[1][(4 + r) * 96 + 16 + 2 * c];
      wrong += uv[(r * 32 + c) * 4 + 1] != pic.planes[1][(4 + r) * 96 + 16 + 2 * c + 1];
    }
  EXPECT_EQ(wrong, 0);

  // A second picture in flight gets another frame; once both are free, the
  // next takes the one used longest ago. Nothing kept: the whole picture.
  ZulGfxTexFrameGl *second = zul_gfx_tex_context_gl_update(&context, piece.get(), nullptr, 0, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, frame);
  zul_gfx_tex_frame_gl_get_crop(second, &crop);
  EXPECT_EQ(Rect::from_c(crop), (Rect{0, 0, 96, 48}));
  zul_gfx_tex_frame_gl_unref(second);
  zul_gfx_tex_frame_gl_unref(frame);
  EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, piece.get(), &first, 2, 0), frame);

  // I420: a crop on odd corners widens to even ones, V stacked below U
  // (each ceil(w/2) x ceil(h/2)).
  const std::uint32_t i420 = fb::I420 | fb::FFMPEG | fb::BT601;
  const gt::Picture small = gt::make_picture(i420, 20, 16, 5);
  auto odd = gfxres_video(small, i420, {{3, 3, 10, 10}});
  ZulGfxTexFrameGl *stacked = zul_gfx_tex_context_gl_update(&context, odd.get(), &first, 1, 0);
  ASSERT_NE(stacked, nullptr);
  EXPECT_NE(stacked, frame) << "another layout, another frame";
  zul_gfx_tex_frame_gl_get_crop(stacked, &crop);
  // The rectangle spans 3 to 13 both ways. The start goes down to 2 and the end up to 14, giving
  // 12 x 12, since a chroma sample covers two luma columns and rows.
  EXPECT_EQ(Rect::from_c(crop), (Rect{2, 2, 12, 12}));
  // U and V are 6 x 6 each, so the stacked texture is 6 x 12 with V from row 6 on. In the source,
  // the crop's corner (2, 2) is chroma row 1, column 1, in planes 10 bytes wide.
  const auto chroma = gfxres_read_texture(zul_gfx_tex_frame_gl_get_planes(stacked)[1], 6, 12);
  wrong = 0;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      wrong += chroma[(r * 6 + c) * 4] != small.planes[1][(1 + r) * 10 + 1 + c];
      wrong += chroma[((6 + r) * 6 + c) * 4] != small.planes[2][(1 + r) * 10 + 1 + c];
    }
  EXPECT_EQ(wrong, 0);

  // Pictures no texture frame takes: NULL, one warning for the context's
  // faulty pictures, a warning each for data of another kind.
  {
    zul::testing::LogCapture logs(zul::log::Level::Warn);
    auto two = gfxres_video(pic, nv12, {{0, 0, 16, 16}, {16, 0, 16, 16}});
    two->tiles.push_back({Rect{0, 0, 16, 16}.to_c(), 0, 1});
    EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, two.get(), nullptr, 0, 0), nullptr);
    auto stride = gfxres_video(pic, nv12, {{0, 0, 16, 16}});
    // A UV row of this picture needs 48 pairs, 96 bytes, so a stride of 33 cannot hold it and the
    // picture is refused.
    std::get<std::shared_ptr<dp::MediaDescriptor>>(stride->target)->frame->linesize[1] = 33;
    EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, stride.get(), nullptr, 0, 0), nullptr);
    auto memory = zul::display::gltest::memory_piece(pic, nv12, {0, 0, 96, 48}, {{0, 0, 96, 48}});
    EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, memory.get(), nullptr, 0, 0), nullptr);
    int warnings = 0;
    bool tiles = false, kind = false;
    for (const auto &r : logs.take()) {
      if (r.target != "ZUL:gl-texcontext") continue;
      ++warnings;
      tiles = tiles || r.message.find("2 tiles") != std::string::npos;
      kind = kind || r.message.find("I444, I420 or NV12 pictures in a media buffer") != std::string::npos;
    }
    // Three refusals but two lines. The picture with two tiles uses up the single warning for
    // faulty pictures, so the one with the short stride, coming second, is silent; the piece in
    // plain memory has its own warning.
    EXPECT_EQ(warnings, 2);
    EXPECT_TRUE(tiles);
    EXPECT_TRUE(kind);
  }

  GfxResCriticals criticals;
  EXPECT_EQ(zul_gfx_tex_context_gl_update(nullptr, piece.get(), nullptr, 0, 0), nullptr);
  EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, nullptr, nullptr, 0, 0), nullptr);
  // A null mask is accepted only with a count of 0, which means the whole picture. With a count of
  // 2 there would be bits to read, so it is refused.
  EXPECT_EQ(zul_gfx_tex_context_gl_update(&context, piece.get(), nullptr, 2, 0), nullptr);
  ZulGfxTexContextGl never{};
  EXPECT_EQ(zul_gfx_tex_context_gl_update(&never, piece.get(), nullptr, 0, 0), nullptr);
  zul_gfx_tex_context_gl_init(nullptr);
  zul_gfx_tex_context_gl_clear(nullptr);
  zul_gfx_tex_frame_gl_unref(nullptr);
  EXPECT_EQ(zul_gfx_tex_frame_gl_get_plane_count(nullptr), 0u);
  EXPECT_EQ(zul_gfx_tex_frame_gl_get_planes(nullptr), nullptr);
  zul_gfx_tex_frame_gl_get_crop(nullptr, &crop);
  zul_gfx_tex_frame_gl_get_crop(frame, nullptr);
  EXPECT_EQ(zul_gfx_tex_frame_gl_get_bytes_uploaded(nullptr), 0u);
  EXPECT_EQ(criticals.count, 12);

  // Copied before the clear, because the planes array belongs to the frame. The frame is still in
  // flight here, and the clear deletes its textures all the same, so no frame pointer may be used
  // afterwards.
  const guint texture = planes[0];
  zul_gfx_tex_context_gl_clear(&context);
  EXPECT_EQ(context.frames, nullptr);
  EXPECT_FALSE(glIsTexture(texture)) << "clearing the context deletes its textures";
}

}  // namespace

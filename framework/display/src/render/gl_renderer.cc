#include <zul/display/render/gl_renderer.hpp>

#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include <pxq/pxq.h>

#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/log.hpp>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-image-format.h>

#include "render/gfx_gl_internal.hpp"
#include "render/gfx_video_context.hpp"
#include "zul/core/ascii.hpp"

namespace zul::display::render {
namespace {

namespace fb = pipeline::fmt_bits;

// The context this thread last made current through a RenderContext.
thread_local GdkGLContext *tl_current_context = nullptr;

// Every program's uniform block (the uniform set): the target's viewport
// (x scale, y scale, x offset, y offset) and the weight rows of the piece's
// YCbCr format.
const char *const kGlobalInfoBlock = R"(
layout(std140) uniform GlobalInfo {
  vec4 viewport;
  vec4 rv;
  vec4 gv;
  vec4 bv;
};
)";

const char *const kVertexBody = R"(
uniform vec4 u_rect;    // x, y, width, height in target pixels
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec2 p = u_rect.xy + corner * u_rect.zw;
  gl_Position = vec4(p * viewport.xy + viewport.zw, 0.0, 1.0);
}
)";

// Every piece is fetched texel by texel from its own planes, the tile's
// origin subtracted: no filtering, chroma at half resolution for 4:2:0
// (planes of ceil(w/2) x ceil(h/2)). LAYOUT (0 BGRA, 1 RGB, 2 I444, 3 I420,
// 4 NV12) is fixed per program: a software rasteriser runs every branch a
// uniform would select at run time.
const char *const kFragmentBody = R"(
uniform sampler2D plane_s0;
uniform sampler2D plane_s1;
uniform sampler2D plane_s2;
uniform ivec2 u_origin;
out vec4 o_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - u_origin;
#if LAYOUT == 0
  vec4 t = texelFetch(plane_s0, p, 0);
  o_color = vec4(t.b, t.g, t.r, 1.0);
#elif LAYOUT == 1
  o_color = vec4(texelFetch(plane_s0, p, 0).rgb, 1.0);
#else
  float y = texelFetch(plane_s0, p, 0).r;
#if LAYOUT == 2
  float u = texelFetch(plane_s1, p, 0).r;
  float v = texelFetch(plane_s2, p, 0).r;
#elif LAYOUT == 3
  float u = texelFetch(plane_s1, p / 2, 0).r;
  float v = texelFetch(plane_s2, p / 2, 0).r;
#else
  vec2 uv = texelFetch(plane_s1, p / 2, 0).rg;
  float u = uv.r;
  float v = uv.g;
#endif
  o_color = clamp(vec4(rv.x * y + rv.y * v + rv.z,
                       gv.x * y + gv.y * u + gv.z * v + gv.w,
                       bv.x * y + bv.y * u + bv.z, 1.0), 0.0, 1.0);
#endif
}
)";

// System-memory pieces drawn through their clip records: the piece's bytes
// lie in an atlas texture 3072 texels wide (texel k at (k mod 3072, k /
// 3072); RGBA8 texels for BGRA, R8 otherwise), and each rectangle is three
// RGBA16UI texels of the clip buffer (clip left, top, right, bottom; tile x,
// y, width, height relative to the head; the tile's byte offset in the
// piece), six vertices a rectangle.
const char *const kAtlasVertexBody = R"(
uniform usamplerBuffer clip_list_s2;
flat out ivec4 v_tile;
flat out int v_base;
void main() {
  int rect = gl_VertexID / 6;
  int corner = gl_VertexID - rect * 6;
  uvec4 clip = texelFetch(clip_list_s2, rect * 3);
  uvec4 tile = texelFetch(clip_list_s2, rect * 3 + 1);
  uvec4 base = texelFetch(clip_list_s2, rect * 3 + 2);
  // Corners (left, top), (left, bottom), (right, top), (left, bottom), (right, top), (right, bottom).
  bool right = corner == 2 || corner == 4 || corner == 5;
  bool bottom = corner == 1 || corner == 3 || corner == 5;
  vec2 p = vec2(float(right ? clip.z : clip.x), float(bottom ? clip.w : clip.y));
  gl_Position = vec4(p * viewport.xy + viewport.zw, 0.0, 1.0);
  // Tile origins left of or above the head are stored as 16-bit two's complement.
  ivec2 origin = ivec2(tile.xy);
  origin -= ivec2(greaterThanEqual(tile.xy, uvec2(32768u))) * 65536;
  v_tile = ivec4(origin, ivec2(tile.zw));
  v_base = int(base.x | (base.y << 16u));
}
)";

// The same records as vertices for OpenGL ES (no buffer textures in 3.0):
// six 16-byte vertices a rectangle, each its corner and the tile's x, y,
// width, height and byte offset, read as integer attributes.
const char *const kEsAtlasVertexBody = R"(
in uvec2 clip_vertex;
in uvec4 clip_tile;
in uint clip_base;
flat out ivec4 v_tile;
flat out int v_base;
void main() {
  vec2 p = vec2(clip_vertex);
  gl_Position = vec4(p * viewport.xy + viewport.zw, 0.0, 1.0);
  ivec2 origin = ivec2(clip_tile.xy);
  origin -= ivec2(greaterThanEqual(clip_tile.xy, uvec2(32768u))) * 65536;
  v_tile = ivec4(origin, ivec2(clip_tile.zw));
  v_base = int(clip_base);
}
)";
const char *const kEsAttributes[] = {"clip_vertex", "clip_tile", "clip_base"};

const char *const kAtlasFragmentBody = R"(
uniform sampler2D decoder_in_s0;
flat in ivec4 v_tile;
flat in int v_base;
out vec4 o_color;
vec4 atlas(int k) { return texelFetch(decoder_in_s0, ivec2(k % 3072, k / 3072), 0); }
float r8(int k) { return atlas(k).r; }
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - v_tile.xy;
  int w = v_tile.z;
  int h = v_tile.w;
  int i = p.y * w + p.x;
#if LAYOUT == 0
  vec4 t = atlas(v_base / 4 + i);
  o_color = vec4(t.b, t.g, t.r, 1.0);
#elif LAYOUT == 1
  int k = v_base + 3 * i;
  o_color = vec4(r8(k), r8(k + 1), r8(k + 2), 1.0);
#else
  float y = r8(v_base + i);
  int cw = (w + 1) / 2;
  int ch = (h + 1) / 2;
#if LAYOUT == 2
  float u = r8(v_base + w * h + i);
  float v = r8(v_base + 2 * w * h + i);
#elif LAYOUT == 3
  int c = (p.y / 2) * cw + p.x / 2;
  float u = r8(v_base + w * h + c);
  float v = r8(v_base + w * h + cw * ch + c);
#else
  int c = v_base + w * h + (p.y / 2) * 2 * cw + (p.x / 2) * 2;
  float u = r8(c);
  float v = r8(c + 1);
#endif
  o_color = clamp(vec4(rv.x * y + rv.y * v + rv.z,
                       gv.x * y + gv.y * u + gv.z * v + gv.w,
                       bv.x * y + bv.y * u + bv.z, 1.0), 0.0, 1.0);
#endif
}
)";

// FFmpeg pictures drawn through their clip records: only the crop (the
// bounding box of the kept rectangles, on even coordinates) is uploaded,
// I444 as one R8 texture with Y, U and V stacked, I420 as Y and a second R8
// texture with U above V, NV12 as Y and an RG8 texture of UV; the records'
// tile is the crop.
const char *const kTexFragmentBody = R"(
uniform sampler2D decoder_in_s0;
uniform sampler2D decoder_in_s1;
flat in ivec4 v_tile;
flat in int v_base;
out vec4 o_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - v_tile.xy;
  int h = v_tile.w;
  float y = texelFetch(decoder_in_s0, p, 0).r;
#if LAYOUT == 2
  float u = texelFetch(decoder_in_s0, p + ivec2(0, h), 0).r;
  float v = texelFetch(decoder_in_s0, p + ivec2(0, 2 * h), 0).r;
#elif LAYOUT == 3
  float u = texelFetch(decoder_in_s1, p / 2, 0).r;
  float v = texelFetch(decoder_in_s1, p / 2 + ivec2(0, (h + 1) / 2), 0).r;
#else
  vec2 uv = texelFetch(decoder_in_s1, p / 2, 0).rg;
  float u = uv.r;
  float v = uv.g;
#endif
  o_color = clamp(vec4(rv.x * y + rv.y * v + rv.z,
                       gv.x * y + gv.y * u + gv.z * v + gv.w,
                       bv.x * y + bv.y * u + bv.z, 1.0), 0.0, 1.0);
}
)";

// Video frames (platform pixel buffers) drawn through their clip records:
// the video context's plane textures hold the whole picture (luma R8,
// chroma RG8 of ceil(w/2) x ceil(h/2)), placed at the tile.
const char *const kVideoFragmentBody = R"(
uniform sampler2D decoder_in_s0;
uniform sampler2D decoder_in_s1;
flat in ivec4 v_tile;
flat in int v_base;
out vec4 o_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - v_tile.xy;
#if VIDEO_CONTEXT == VIDEO_CONTEXT_VA_X11
  o_color = vec4(texelFetch(decoder_in_s0, p, 0).rgb, 1.0);
#else
  float y = texelFetch(decoder_in_s0, p, 0).r;
  vec2 uv = texelFetch(decoder_in_s1, p / 2, 0).rg;
  float u = uv.r;
  float v = uv.g;
  o_color = clamp(vec4(rv.x * y + rv.y * v + rv.z,
                       gv.x * y + gv.y * u + gv.z * v + gv.w,
                       bv.x * y + bv.y * u + bv.z, 1.0), 0.0, 1.0);
#endif
}
)";

// rv applies to (Y, V, constant), gv to (Y, U, V, constant), bv to (Y, U, constant).
const float kWeightRows[4][3][4] = {
    {{1.164384f, 1.596027f, -0.874202f, 0}, {1.164384f, -0.391762f, -0.812968f, 0.531668f},
     {1.164384f, 2.017232f, -1.085631f, 0}},
    {{1.164384f, 1.792741f, -0.972945f, 0}, {1.164384f, -0.213249f, -0.532909f, 0.301483f},
     {1.164384f, 2.112402f, -1.133402f, 0}},
    {{1.0f, 1.402f, -0.703749f, 0}, {1.0f, -0.344136f, -0.714136f, 0.531211f}, {1.0f, 1.772f, -0.889475f, 0}},
    {{1.0f, 1.5748f, -0.790488f, 0}, {1.0f, -0.187324f, -0.468124f, 0.329009f}, {1.0f, 1.8556f, -0.931438f, 0}},
};

unsigned glr_compile(GLenum kind, const std::string &text, std::string &log) {
  const unsigned s = glCreateShader(kind);
  const char *src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[1024] = {};
    glGetShaderInfoLog(s, sizeof buf - 1, nullptr, buf);
    log = buf;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// The planes of one tile as GL uploads them.
struct GlrPlane {
  const std::uint8_t *data;
  std::uint32_t width, height, stride;  // stride in bytes
  std::uint32_t channels;
};

GLenum glr_format(std::uint32_t channels, bool es) {
  switch (channels) {
    case 1: return GL_RED;
    case 2: return GL_RG;
    case 3: return GL_RGB;
    default: return es ? GL_RGBA : GL_RGBA;
  }
}
GLenum glr_internal(std::uint32_t channels) {
  switch (channels) {
    case 1: return GL_R8;
    case 2: return GL_RG8;
    case 3: return GL_RGB8;
    default: return GL_RGBA8;
  }
}

std::optional<ProgramSlot> glr_slot(std::uint32_t layout) {
  switch (layout) {
    case fb::BGRA: return ProgramSlot::Bgra;
    case fb::RGB: return ProgramSlot::Rgb;
    case fb::I444: return ProgramSlot::I444;
    case fb::I420: return ProgramSlot::I420;
    case fb::NV12: return ProgramSlot::Nv12;
  }
  return std::nullopt;
}

unsigned glr_link(const std::string &defines, const char *vertex, const char *fragment, std::string &error,
                  std::span<const char *const> attributes = {}) {
  std::string log;
  // A shader that does not compile is told with the compiler's words and
  // the whole source it was given, which is what a reader needs to find it.
  const auto refused = [&](const char *kind, const std::string &source) {
    ZUL_LOG_WARN(kGlProgramTarget, "Failed to compile {} shader:\n{}", kind, log);
    ZUL_LOG_WARN(kGlProgramTarget, "Shader is:\n{}", source);
    error = std::string(kind) + " shader: " + log;
  };
  const std::string vertex_source = defines + vertex;
  const unsigned vs = glr_compile(GL_VERTEX_SHADER, vertex_source, log);
  if (!vs) {
    refused("vertex", vertex_source);
    return 0;
  }
  const std::string fragment_source = defines + fragment;
  const unsigned fs = glr_compile(GL_FRAGMENT_SHADER, fragment_source, log);
  if (!fs) {
    glDeleteShader(vs);
    refused("fragment", fragment_source);
    return 0;
  }
  const unsigned program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  for (std::size_t i = 0; i < attributes.size(); ++i) glBindAttribLocation(program, static_cast<GLuint>(i), attributes[i]);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char buf[1024] = {};
    glGetProgramInfoLog(program, sizeof buf - 1, nullptr, buf);
    ZUL_LOG_WARN(kGlProgramTarget, "Failed to link program:\n{}", buf);
    error = std::string("program: ") + buf;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// A head's memory picture, black.
std::shared_ptr<std::uint32_t[]> black_memory(const Rect &rect) {
  const std::size_t n = std::size_t{rect.width} * rect.height;
  std::shared_ptr<std::uint32_t[]> pixels(new std::uint32_t[n]);
  std::fill_n(pixels.get(), n, 0xff000000u);
  return pixels;
}

}  // namespace

int weights_index(std::uint32_t image_format) noexcept {
  constexpr std::uint32_t kGlWeightedSpaces = fb::BT601 | fb::BT709;
  if (pipeline::color_space_of(image_format) & ~kGlWeightedSpaces) return -1;
  const int full = (image_format & fb::FULL_RANGE) ? 2 : 0;
  return full + ((image_format & kGlWeightedSpaces) == fb::BT601 ? 0 : 1);
}

const float (&weight_rows(int index))[3][4] { return kWeightRows[std::clamp(index, 0, 3)]; }

// The GLSL version of the bound context: ES 3.0, else 4.00 core from GL 4.0
// on and 1.50 core below.
static const char *glsl_version_text(bool es) {
  if (es) return "300 es";
  return epoxy_gl_version() >= 40 ? "400 core" : "150 core";
}

std::string glsl_prelude(bool es, int video_context, unsigned instance_id) {
  std::string p = es ? "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n"
                     : fmt::format("#version {}\n", glsl_version_text(false));
  p += "#define LAYOUT_BGRA 0\n#define LAYOUT_RGB 1\n#define LAYOUT_I444 2\n#define LAYOUT_I420 3\n"
       "#define LAYOUT_NV12 4\n#define LAYOUT_COUNT 5\n"
       "#define FRAME_TYPE_SYS 0\n#define FRAME_TYPE_TEX 1\n#define FRAME_TYPE_VIDEO 2\n"
       "#define VIDEO_CONTEXT_VA_X11 0\n#define VIDEO_CONTEXT_VA_DRM 1\n#define VIDEO_CONTEXT_VT 2\n"
       "#define VIDEO_CONTEXT_COUNT 3\n#define TEXTURE_ATLAS_WIDTH 3072u\n#define PACKED_RECT_UNIT 32u\n";
  p += fmt::format("#define VIDEO_CONTEXT {}\n#define PROGRAM_INSTANCE_ID {}\n", video_context, instance_id);
  return p;
}

unsigned link_program(const std::string &prelude, const char *vertex, const char *fragment, std::string &error,
                      std::span<const char *const> attributes) {
  return glr_link(prelude, vertex, fragment, error, attributes);
}

void assign_program_samplers(unsigned program) {
  glUseProgram(program);
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char name[128] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name - 1, nullptr, &size, &type, name);
    if (type != GL_SAMPLER_2D && type != GL_SAMPLER_2D_RECT && type != GL_INT_SAMPLER_BUFFER &&
        type != GL_UNSIGNED_INT_SAMPLER_BUFFER)
      continue;
    // "..._sN": unit N.
    const std::string_view n(name);
    const auto at = n.rfind("_s");
    if (at == std::string_view::npos || at + 2 == n.size()) continue;
    int unit = 0;
    bool digits = true;
    for (char ch : n.substr(at + 2)) {
      if (ch < '0' || ch > '9' || unit > 1000) {
        digits = false;
        break;
      }
      unit = unit * 10 + (ch - '0');
    }
    if (!digits) continue;
    const GLint loc = glGetUniformLocation(program, name);
    ZUL_LOG_DEBUG(kGlRendererTarget, "Auto-assign sampler:{} to {}[{}]={}", loc, program, name, unit);
    glUniform1i(loc, unit);
  }
  const GLuint block = glGetUniformBlockIndex(program, "GlobalInfo");
  if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
}

void make_clip_handle(bool es, unsigned buffer, unsigned &texture, unsigned &vertex_array) {
  if (!es) {
    glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    glBufferData(GL_TEXTURE_BUFFER, 24, nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    zul_gfx_texture_gl_init(&texture, GL_TEXTURE_BUFFER, GL_RGBA16UI, buffer, 0, 0);
    return;
  }
  zul_gfx_input_layout_gl_init(&vertex_array);
  glBindVertexArray(vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, 96, nullptr, GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribIPointer(0, 2, GL_UNSIGNED_SHORT, 16, nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribIPointer(1, 4, GL_UNSIGNED_SHORT, 16, reinterpret_cast<const void *>(4));
  glEnableVertexAttribArray(2);
  glVertexAttribIPointer(2, 1, GL_UNSIGNED_INT, 16, reinterpret_cast<const void *>(12));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// ---- render context ---------------------------------------------------------

wuk::Result<std::shared_ptr<RenderContext>, std::string> RenderContext::create(GdkDisplay *display, bool gles_only) {
  if (!display) display = gdk_display_get_default();
  if (!display) return wuk::err(std::string("no display"));
  // Desktop GL 3.2 where the display allows it; asked for as such, GDK
  // would request OpenGL ES 3.2 from a display that gives only ES, so ES 3.0
  // is asked for on its own when that fails.
  const auto realize = [display](bool es_only, std::string &why) -> GdkGLContext * {
    GError *error = nullptr;
    GdkGLContext *context = gdk_display_create_gl_context(display, &error);
    if (!context) {
      why = error ? error->message : "no GL context";
      g_clear_error(&error);
      return nullptr;
    }
    if (es_only) {
      gdk_gl_context_set_allowed_apis(context, GDK_GL_API_GLES);
      gdk_gl_context_set_required_version(context, 3, 0);
    } else {
      gdk_gl_context_set_required_version(context, 3, 2);
    }
    if (!gdk_gl_context_realize(context, &error)) {
      why = error ? error->message : "the GL context could not be realized";
      g_clear_error(&error);
      g_object_unref(context);
      return nullptr;
    }
    return context;
  };
  std::string why, es_why;
  GdkGLContext *context = realize(gles_only, why);
  if (!context && !gles_only) context = realize(true, es_why);
  if (!context) return wuk::err(std::move(why));
  const bool es = gdk_gl_context_get_use_es(context);
  // The version as the context reports it once current.
  gdk_gl_context_make_current(context);
  const int version = epoxy_gl_version();
  const auto *name = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
  std::string renderer_name = name != nullptr ? name : "";
  gdk_gl_context_clear_current();
  tl_current_context = nullptr;
  if (version < (es ? 30 : 32)) {
    g_object_unref(context);
    return wuk::err(fmt::format("Unsupported GL version: {} (minimum is: {})", version, es ? 30 : 32));
  }
  return std::shared_ptr<RenderContext>(new RenderContext(context, es, std::move(renderer_name)));
}

RenderContext::RenderContext(GdkGLContext *context, bool es, std::string renderer_name)
    : context_(context), es_(es), renderer_name_(std::move(renderer_name)),
      video_(zul_gfx_video_context_quartz_new(context)) {}

bool RenderContext::software() const noexcept { return is_software_gl_renderer(renderer_name_); }

bool is_software_gl_renderer(std::string_view renderer) noexcept {
  const std::string lower = zul::ascii_lower(renderer);
  for (std::string_view word : {"llvmpipe", "softpipe", "software rasterizer", "swrast"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

const std::string &default_display_gl_renderer() {
  static const std::string name = [] {
    auto made = RenderContext::create();
    return made.is_ok() ? made.value()->renderer_name() : std::string();
  }();
  return name;
}

std::uint32_t RenderContext::caps() const noexcept {
  std::uint32_t caps = ZUL_RENDERER_CAP_HARDWARE_GL_QUARTZ;
  if (video_) caps |= ZUL_RENDERER_CAP_SUPPORT_VT;
  if (es_) caps |= ZUL_RENDERER_CAP_SUPPORT_ES;
  return caps;
}

RenderContext::~RenderContext() {
  if (video_) {
    // The video context's textures go with the context bound; whatever
    // was current before is current again after.
    GdkGLContext *before = gdk_gl_context_get_current();
    GdkGLContext *remembered = tl_current_context;
    video_context_destroy(video_, bind());
    video_ = nullptr;
    if (before && before != context_) {
      gdk_gl_context_make_current(before);
      tl_current_context = remembered;
    } else {
      gdk_gl_context_clear_current();
      tl_current_context = nullptr;
    }
  } else if (tl_current_context == context_) {
    gdk_gl_context_clear_current();
    tl_current_context = nullptr;
  }
  g_object_unref(context_);
}

bool RenderContext::bind() {
  if (tl_current_context == context_ && gdk_gl_context_get_current() == context_) return true;
  gdk_gl_context_make_current(context_);
  tl_current_context = context_;
  return gdk_gl_context_get_current() == context_;
}

bool RenderContext::unbind() {
  if (!tl_current_context) return true;
  gdk_gl_context_clear_current();
  tl_current_context = nullptr;
  return true;
}

// ---- renderer -----------------------------------------------------------------

wuk::Result<std::unique_ptr<GlRenderer>, std::string> GlRenderer::create(RenderContext &context,
                                                                         std::uint32_t debug_layer_seconds,
                                                                         std::optional<std::uint32_t> caps) {
  const std::uint32_t debug_us = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{debug_layer_seconds} * 1'000'000, UINT32_MAX));
  std::unique_ptr<GlRenderer> r(new GlRenderer(context, debug_us));
  r->convert_on_cpu_ = is_software_gl_renderer(context.renderer_name());
  const bool es = context.is_es();
  // What GL this process draws with, said once: the first thing to know of
  // a report about the picture.
  static std::once_flag gl_info_logged;
  std::call_once(gl_info_logged, [es] {
    const auto text = [](GLenum name) {
      const auto *value = reinterpret_cast<const char *>(glGetString(name));
      return std::string(value != nullptr ? value : "");
    };
    ZUL_LOG_INFO(kGlRendererTarget, "GL vendor:    {}", text(GL_VENDOR));
    ZUL_LOG_INFO(kGlRendererTarget, "GL renderer:  {}", text(GL_RENDERER));
    ZUL_LOG_INFO(kGlRendererTarget, "GL version:   {}", text(GL_VERSION));
    ZUL_LOG_INFO(kGlRendererTarget, "GLSL version: {}", glsl_version_text(es));
  });
  // Video interop wanted and a video context to do it with: pieces of
  // platform pixel buffers are drawn as video frames.
  if ((caps.value_or(context.caps()) & ZUL_RENDERER_CAP_SUPPORT_VT) && context.video_context()) {
    r->video_ = context.video_context();
    r->video_kind_ = ZUL_GFX_VIDEO_CONTEXT_VT;
  }
  const ZulGfxGlInfo info{es, FALSE, r->video_kind_};
  // Each program's bodies behind its layout and the uniform block.
  const auto body = [](int slot, const char *text) {
    return fmt::format("#define LAYOUT {}\n{}{}", slot, kGlobalInfoBlock, text);
  };
  const char *const rect_constants[] = {"u_rect", "u_origin"};
  for (int slot = 0; slot < kProgramSlots; ++slot) {
    if (!zul_gfx_program_gl_init(&r->programs_[slot], &info, static_cast<guint>(slot), body(slot, kVertexBody).c_str(),
                                 body(slot, kFragmentBody).c_str(), 0, 2, rect_constants))
      return wuk::err(fmt::format("program {} could not be built", slot));
  }
  // Clip records: a buffer texture on desktop GL, vertex attributes on GLES.
  const char *const record_vertex = es ? kEsAtlasVertexBody : kAtlasVertexBody;
  const guint attributes = es ? 3 : 0;
  for (int slot = 0; slot < kProgramSlots; ++slot) {
    if (!zul_gfx_program_gl_init(&r->atlas_programs_[slot], &info, static_cast<guint>(kProgramSlots + slot),
                                 body(slot, record_vertex).c_str(), body(slot, kAtlasFragmentBody).c_str(), attributes,
                                 0, kEsAttributes))
      ZUL_LOG_WARN(kGlRendererTarget, "Clip-record program {} unavailable", slot);
  }
  for (int slot = static_cast<int>(ProgramSlot::I444); slot < kProgramSlots; ++slot) {
    if (!zul_gfx_program_gl_init(&r->tex_programs_[slot], &info, static_cast<guint>(2 * kProgramSlots + slot),
                                 body(slot, record_vertex).c_str(), body(slot, kTexFragmentBody).c_str(), attributes,
                                 0, kEsAttributes))
      ZUL_LOG_WARN(kGlRendererTarget, "Texture-frame program {} unavailable", slot);
  }
  // Video frames: instance 10 (frame type 2, NV12), only with a video context.
  if (r->video_kind_ != ZUL_GFX_VIDEO_CONTEXT_NONE &&
      !zul_gfx_program_gl_init(&r->video_program_, &info, 10, body(4, record_vertex).c_str(),
                               body(4, kVideoFragmentBody).c_str(), attributes, 0, kEsAttributes))
    ZUL_LOG_WARN(kGlRendererTarget, "Video-frame program unavailable");
  r->clip_ = zul_gfx_clip_buffer_gl_new(&info);
  zul_gfx_uniform_set_gl_init(&r->uniforms_, &info);
  zul_gfx_sys_context_gl_init(&r->sys_frames_);
  zul_gfx_tex_context_gl_init(&r->tex_frames_);
  zul_gfx_input_layout_gl_init(&r->vao_);
  for (unsigned &t : r->planes_) zul_gfx_texture_gl_init(&t, GL_TEXTURE_2D, GL_R8, 1, 1, GL_RED);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &r->max_texture_);
  return r;
}

GlRenderer::~GlRenderer() {
  clear_heads();
  for (unsigned &t : planes_) zul_gfx_texture_gl_clear(&t);
  zul_gfx_input_layout_gl_clear(&vao_);
  for (ZulGfxProgramGl &pr : programs_) zul_gfx_program_gl_clear(&pr);
  for (ZulGfxProgramGl &pr : atlas_programs_) zul_gfx_program_gl_clear(&pr);
  for (ZulGfxProgramGl &pr : tex_programs_) zul_gfx_program_gl_clear(&pr);
  zul_gfx_program_gl_clear(&video_program_);
  zul_gfx_sys_context_gl_clear(&sys_frames_);
  zul_gfx_tex_context_gl_clear(&tex_frames_);
  zul_gfx_uniform_set_gl_clear(&uniforms_);
  if (clip_) zul_gfx_clip_buffer_gl_free(clip_);
}

void GlRenderer::set_globals(const Head &head, std::uint32_t image_format) {
  zul_gfx_uniform_set_gl_update_global_viewport(&uniforms_, static_cast<gint>(head.rect.width),
                                                static_cast<gint>(head.rect.height));
  zul_gfx_uniform_set_gl_update_weights(&uniforms_, weights_index(image_format));
}

void GlRenderer::defer_upload(std::size_t head, const Rect &rect) {
  pending_.push_back({head, rect});
  // Uploads wait until something reads the targets, which on the memory
  // path may be never: the list stays short, each head's rectangles going
  // as their bounding box once there are many.
  if (pending_.size() <= kMaxPendingUploads) return;
  std::vector<PendingUpload> boxes;
  for (const PendingUpload &p : pending_) {
    auto at = std::find_if(boxes.begin(), boxes.end(), [&](const PendingUpload &b) { return b.head == p.head; });
    if (at == boxes.end()) boxes.push_back(p);
    else at->rect = at->rect.united(p.rect);
  }
  pending_ = std::move(boxes);
}

void GlRenderer::upload_pending() {
  if (pending_.empty()) return;
  // Many small rectangles of a head go as their bounding box: the memory
  // holds the whole head, so any part of it is right to copy.
  std::vector<PendingUpload> uploads;
  for (std::size_t head = 0; head < heads_.size(); ++head) {
    std::vector<Rect> rects;
    for (const PendingUpload &p : pending_)
      if (p.head == head) rects.push_back(p.rect);
    if (rects.size() > 32) {
      Rect box = rects.front();
      for (const Rect &r : rects) box = box.united(r);
      rects.assign(1, box);
    }
    for (const Rect &r : rects) uploads.push_back({head, r});
  }
  pending_.clear();
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  for (const PendingUpload &u : uploads) {
    const Head &h = heads_[u.head];
    const auto part = u.rect.intersection(h.rect);
    if (!part || !h.texture || !h.pixels) continue;
    glBindTexture(GL_TEXTURE_2D, h.texture);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(h.rect.width));
    const std::uint32_t x = part->x - h.rect.x, y = part->y - h.rect.y;
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(part->width),
                    static_cast<GLsizei>(part->height), GL_BGRA, GL_UNSIGNED_BYTE,
                    h.pixels.get() + std::size_t{y} * h.rect.width + x);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFlush();
}

void GlRenderer::clear_heads() {
  pending_.clear();
  for (Head &h : heads_) {
    if (h.fbo) glDeleteFramebuffers(1, &h.fbo);
    if (h.texture) glDeleteTextures(1, &h.texture);
  }
  heads_.clear();
}

void GlRenderer::set_layout(const DisplayLayout &layout) {
  clear_heads();
  // Every video frame slot is free again (none is held between updates).
  if (video_) zul_gfx_video_context_clear(video_);
  const std::uint32_t limit = std::min<std::uint32_t>(kMaxHeadSide, static_cast<std::uint32_t>(std::max(max_texture_, 0)));
  for (const DisplayHead &dh : layout.heads()) {
    Head h;
    h.rect = dh.rect;
    if (h.rect.width > limit || h.rect.height > limit || h.rect.is_empty()) {
      ZUL_LOG_WARN(kGlRendererTarget, "Head '{}' of {}x{} is larger than the renderer's {} px limit: not drawn",
                   dh.name, h.rect.width, h.rect.height, limit);
      heads_.push_back(std::move(h));
      continue;
    }
    glGenTextures(1, &h.texture);
    glBindTexture(GL_TEXTURE_2D, h.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Stored in the byte order GTK's GL areas use (BGRA on desktop GL,
    // RGBA on OpenGL ES): a view showing the head at its size copies it
    // into its framebuffer as memory, and BGRA pieces are copied in.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(h.rect.width), static_cast<GLsizei>(h.rect.height), 0,
                 context_.is_es() ? GL_RGBA : GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    zul_gfx_clip_buffer_gl_reserve(clip_, h.rect.width, h.rect.height);
    glGenFramebuffers(1, &h.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, h.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, h.texture, 0);
    if (const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER); status != GL_FRAMEBUFFER_COMPLETE) {
      ZUL_LOG_WARN(kGlRendererTarget, "Framebuffer incomplete: 0x{:x}", status);
      ZUL_LOG_WARN(kGlRendererTarget, "Unable to configure frame for head #{} ({}x{} @{},{})", heads_.size(),
                   h.rect.width, h.rect.height, h.rect.x, h.rect.y);
      glDeleteFramebuffers(1, &h.fbo);
      glDeleteTextures(1, &h.texture);
      h.fbo = h.texture = 0;
    } else {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      if (memory_heads_) h.pixels = new_memory(h.rect);
    }
    heads_.push_back(std::move(h));
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

bool GlRenderer::is_complete() const noexcept { return scene_.is_complete(); }

bool GlRenderer::upload_planes(const pipeline::DecompressedData &data, std::size_t tile_index, ProgramSlot &slot) {
  const std::uint32_t format = data.image_format;
  const auto s = glr_slot(pipeline::layout_of(format));
  if (!s) return false;
  slot = *s;
  const pipeline::TileInfo &tile = data.tiles[tile_index];
  GlrPlane planes[3] = {};
  const std::uint32_t n = pipeline::plane_count(format);
  if (const auto *b = std::get_if<pipeline::BufferHandle>(&data.target)) {
    auto bytes = b->as_slice();
    std::uint64_t at = tile.offset;
    for (std::uint32_t p = 0; p < n; ++p) {
      const auto a = pipeline::plane_attrs(format, p);
      const auto w = static_cast<std::uint32_t>(pipeline::plane_dim(tile.rect.width, a.shift));
      const auto h = static_cast<std::uint32_t>(pipeline::plane_dim(tile.rect.height, a.shift));
      const std::uint64_t size = std::uint64_t{w} * h * a.channels;
      if (at + size > bytes.size()) return false;
      planes[p] = {reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, w, h, w * a.channels, a.channels};
      at += size;
    }
  } else if (const auto *d = std::get_if<std::shared_ptr<pipeline::MediaDescriptor>>(&data.target)) {
    const ZulMediaBufferDescriptor *md = d->get();
    if (!md || !md->frame) return false;  // planes of an FFmpeg frame only
    for (std::uint32_t p = 0; p < n; ++p) {
      const auto a = pipeline::plane_attrs(format, p);
      const std::uint32_t stride = zul_media_buffer_descriptor_get_stride(md, p);
      const std::uint32_t w = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_width(md, p),
                                                       static_cast<std::uint32_t>(pipeline::plane_dim(tile.rect.width, a.shift)));
      const std::uint32_t h = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_height(md, p),
                                                       static_cast<std::uint32_t>(pipeline::plane_dim(tile.rect.height, a.shift)));
      if (stride % a.channels != 0 || stride < w * a.channels) {
        if (!warned_stride_)
          ZUL_LOG_WARN(kGlRendererTarget, "Discarding a picture whose plane {} stride {} does not fit its width {}", p,
                       stride, w);
        warned_stride_ = true;
        return false;
      }
      planes[p] = {static_cast<const std::uint8_t *>(zul_media_buffer_descriptor_get_data(md, p)), w, h, stride,
                   a.channels};
      if (!planes[p].data) return false;
    }
  } else {
    return false;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (std::uint32_t p = 0; p < n; ++p) {
    glActiveTexture(GL_TEXTURE0 + p);
    glBindTexture(GL_TEXTURE_2D, planes_[p]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(planes[p].stride / planes[p].channels));
    // Storage is kept while the plane's shape stays (no reallocation per tile).
    PlaneShape &shape = plane_shapes_[p];
    const PlaneShape want{planes[p].width, planes[p].height, planes[p].channels};
    if (shape.width != want.width || shape.height != want.height || shape.channels != want.channels) {
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(glr_internal(planes[p].channels)),
                   static_cast<GLsizei>(planes[p].width), static_cast<GLsizei>(planes[p].height), 0,
                   glr_format(planes[p].channels, context_.is_es()), GL_UNSIGNED_BYTE, planes[p].data);
      shape = want;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(planes[p].width),
                      static_cast<GLsizei>(planes[p].height), glr_format(planes[p].channels, context_.is_es()),
                      GL_UNSIGNED_BYTE, planes[p].data);
    }
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glActiveTexture(GL_TEXTURE0);
  return true;
}

void GlRenderer::paint(Head &head, Rect tile, Rect clip, ProgramSlot slot, std::uint32_t image_format) {
  // Everything in head-local pixels: the tile's part on this head, scissored to the clip.
  const auto on_head = tile.intersection(head.rect);
  if (!on_head) return;
  const auto drawn = on_head->intersection(clip);
  if (!drawn) return;
  const Rect local{drawn->x - head.rect.x, drawn->y - head.rect.y, drawn->width, drawn->height};
  glBindFramebuffer(GL_FRAMEBUFFER, head.fbo);
  glViewport(0, 0, static_cast<GLsizei>(head.rect.width), static_cast<GLsizei>(head.rect.height));
  glEnable(GL_SCISSOR_TEST);
  glScissor(static_cast<GLint>(local.x), static_cast<GLint>(local.y), static_cast<GLsizei>(local.width),
            static_cast<GLsizei>(local.height));
  const ZulGfxProgramGl &pr = programs_[static_cast<int>(slot)];
  if (bound_program_ != pr.name) {
    glUseProgram(pr.name);
    bound_program_ = pr.name;
  }
  glUniform4f(pr.constants[0], static_cast<float>(local.x), static_cast<float>(local.y),
              static_cast<float>(local.width), static_cast<float>(local.height));
  glUniform2i(pr.constants[1], static_cast<GLint>(static_cast<std::int64_t>(tile.x) - head.rect.x),
              static_cast<GLint>(static_cast<std::int64_t>(tile.y) - head.rect.y));
  set_globals(head, image_format);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisable(GL_SCISSOR_TEST);
}

// Draws the scene's kept rectangles of each target.
class GlRenderer::Sink final : public scene::SceneSink {
 public:
  explicit Sink(GlRenderer &r) : r_(r) {}
  void layout_changed(std::span<scene::Target>) override {}
  bool draw(std::size_t index, scene::Target &target) override {
    if (index >= r_.heads_.size() || !r_.heads_[index].fbo) return false;
    return r_.draw_target(r_.heads_[index], target);
  }

 private:
  GlRenderer &r_;
};

bool GlRenderer::draw_command(Head &head, const scene::Target &target, const scene::DrawCommand &command) {
  const pipeline::DecompressedData &data = *command.data;
  if (std::holds_alternative<std::shared_ptr<pipeline::MediaDescriptor>>(data.target) && data.tiles.size() != 1) {
    if (!warned_tiles_)
      ZUL_LOG_WARN(kGlRendererTarget, "Discarding a decoded picture with {} tiles (one expected)", data.tiles.size());
    warned_tiles_ = true;
    return false;
  }
  bool drew = false;
  std::size_t clip_at = 0;
  for (std::size_t t = 0; t < data.tiles.size(); ++t) {
    const pipeline::TileInfo &tile = data.tiles[t];
    // Only what culling kept of this tile (numbered across the piece's tiles).
    bool any = false;
    for (std::size_t c = 0; c < tile.num_clips && !any; ++c)
      any = target.kept.test(command.initial_offset + clip_at + c);
    ProgramSlot slot{};
    if (any && upload_planes(data, t, slot)) {
      for (std::size_t c = 0; c < tile.num_clips; ++c)
        if (target.kept.test(command.initial_offset + clip_at + c))
          paint(head, Rect::from_c(tile.rect), data.dirty_rects[clip_at + c], slot, data.image_format);
      drew = true;
    }
    clip_at += tile.num_clips;
  }
  return drew;
}

namespace {

// A tile's planes as the processor reads them: the first byte of each
// plane's first row, and its row stride.
struct TilePlanes {
  const std::uint8_t *data[3] = {};
  std::uint64_t stride[3] = {};
  std::uint32_t count = 0;
};

std::optional<std::uint32_t> pxq_layout(std::uint32_t layout) {
  switch (layout) {
    case fb::RGB: return PXQ_PIXEL_FORMAT_RGB;
    case fb::I444: return PXQ_PIXEL_FORMAT_I444;
    case fb::I420: return PXQ_PIXEL_FORMAT_I420;
    case fb::NV12: return PXQ_PIXEL_FORMAT_NV12;
    default: return std::nullopt;
  }
}

// The colour library's colour space of a format: the same rows the
// conversion programs take (BT.601 or else BT.709, limited or full range).
std::uint32_t pxq_space(std::uint32_t format) {
  if (pipeline::layout_of(format) == fb::RGB) return PXQ_COLOR_SPACE_RGB;
  const bool full = (format & fb::FULL_RANGE) != 0;
  if ((format & 0x60000u) == fb::BT601) return full ? PXQ_COLOR_SPACE_BT601_FR : PXQ_COLOR_SPACE_BT601;
  return full ? PXQ_COLOR_SPACE_BT709_FR : PXQ_COLOR_SPACE_BT709;
}

// The planes of tile `t` of a piece, each checked to hold the whole tile;
// none when the piece is no such picture.
std::optional<TilePlanes> tile_planes(const pipeline::DecompressedData &data, std::size_t t) {
  const std::uint32_t format = data.image_format;
  const pipeline::TileInfo &tile = data.tiles[t];
  TilePlanes out;
  out.count = pipeline::plane_count(format);
  if (out.count == 0 || out.count > 3) return std::nullopt;
  if (const auto *b = std::get_if<pipeline::BufferHandle>(&data.target)) {
    auto bytes = b->as_slice();
    std::uint64_t at = tile.offset;
    for (std::uint32_t p = 0; p < out.count; ++p) {
      const auto a = pipeline::plane_attrs(format, p);
      const std::uint64_t row = pipeline::plane_dim(tile.rect.width, a.shift) * a.channels;
      const std::uint64_t size = row * pipeline::plane_dim(tile.rect.height, a.shift);
      if (at + size > bytes.size()) return std::nullopt;
      out.data[p] = reinterpret_cast<const std::uint8_t *>(bytes.data()) + at;
      out.stride[p] = row;
      at += size;
    }
    return out;
  }
  const auto *d = std::get_if<std::shared_ptr<pipeline::MediaDescriptor>>(&data.target);
  if (!d || !*d || data.tiles.size() != 1) return std::nullopt;
  const pipeline::MediaDescriptor &md = **d;
  for (std::uint32_t p = 0; p < out.count; ++p) {
    const auto a = pipeline::plane_attrs(format, p);
    const std::uint64_t w = pipeline::plane_dim(tile.rect.width, a.shift), h = pipeline::plane_dim(tile.rect.height, a.shift);
    if (md.frame) {
      out.data[p] = static_cast<const std::uint8_t *>(zul_media_buffer_descriptor_get_data(&md, p));
      out.stride[p] = zul_media_buffer_descriptor_get_stride(&md, p);
      if (zul_media_buffer_descriptor_get_width(&md, p) < w || zul_media_buffer_descriptor_get_height(&md, p) < h)
        return std::nullopt;
    } else if (md.pixel_buffer && md.pixel_buffer->surface() && out.count == 2) {
      const pipeline::platform::Surface &s = *md.pixel_buffer->surface();
      if (s.plane_count() != 2 || s.bytes_per_element_of_plane(p) != a.channels || s.width_of_plane(p) < w ||
          s.height_of_plane(p) < h)
        return std::nullopt;
      out.data[p] = s.base_address_of_plane(p);
      out.stride[p] = s.bytes_per_row_of_plane(p);
    } else {
      return std::nullopt;
    }
    if (!out.data[p] || out.stride[p] < w * a.channels) return std::nullopt;
  }
  return out;
}

}  // namespace

bool GlRenderer::can_copy(const pipeline::DecompressedData &data) const {
  const std::uint32_t layout = pipeline::layout_of(data.image_format);
  if (layout == fb::BGRA && std::holds_alternative<pipeline::BufferHandle>(data.target)) {
    const std::uint64_t bytes = std::get<pipeline::BufferHandle>(data.target).as_slice().size();
    for (const pipeline::TileInfo &t : data.tiles)
      if (std::uint64_t{t.offset} + std::uint64_t{t.rect.width} * t.rect.height * 4 > bytes) return false;
    return true;
  }
  if (!convert_on_cpu_ || !pxq_layout(layout)) return false;
  // The colour library makes no RGBA of RGB (OpenGL ES targets): drawn.
  if (layout == fb::RGB && context_.is_es()) return false;
  // Pixel buffers only where video frames are taken at all.
  const std::uint32_t source = pipeline::source_of(data.image_format);
  if ((source == fb::VT || source == fb::VA) && !video_) return false;
  for (std::size_t t = 0; t < data.tiles.size(); ++t)
    if (!tile_planes(data, t)) return false;
  return true;
}

bool GlRenderer::copy_command(Head &head, const scene::Target &target, const scene::DrawCommand &command) {
  const pipeline::DecompressedData &data = *command.data;
  const std::uint32_t format = data.image_format;
  const bool bgra = pipeline::layout_of(format) == fb::BGRA;
  const bool es = context_.is_es();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, head.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  bool drew = false;
  std::size_t clip_at = 0;
  for (std::size_t ti = 0; ti < data.tiles.size(); ++ti) {
    const pipeline::TileInfo &t = data.tiles[ti];
    const Rect tile = Rect::from_c(t.rect);
    const std::optional<TilePlanes> planes = tile_planes(data, ti);
    for (std::size_t c = 0; c < t.num_clips; ++c) {
      if (clip_at + c >= data.dirty_rects.size() || !target.kept.test(command.initial_offset + clip_at + c)) continue;
      drew = true;
      const auto on_head = tile.intersection(head.rect);
      const auto part = on_head ? on_head->intersection(data.dirty_rects[clip_at + c]) : std::nullopt;
      if (!part || !planes) continue;
      const std::uint32_t lx = part->x - tile.x, ly = part->y - tile.y;
      // Converted from even corners of the tile (subsampled chroma is
      // whole there); only the rectangle is copied into the target.
      const std::uint32_t ex = bgra ? lx : lx & ~1u, ey = bgra ? ly : ly & ~1u;
      const std::size_t w = part->width + (lx - ex), h = part->height + (ly - ey);
      // With a memory picture in the target's byte order (desktop GL) and
      // nothing converted outside the rectangle, the pixels are made in the
      // picture itself and the target is filled from there: one copy.
      const bool in_memory = memory_heads_ && head.pixels && !es && ex == lx && ey == ly;
      std::uint32_t *out = nullptr;
      std::size_t stride = w;  // of `out`, in pixels
      if (in_memory) {
        stride = head.rect.width;
        out = head.pixels.get() + std::size_t{part->y - head.rect.y} * stride + (part->x - head.rect.x);
      } else {
        copy_rows_.resize(w * h);
        out = copy_rows_.data();
      }
      if (bgra) {
        // Made opaque (the drawn path shows BGRA as opaque too: a server's
        // fourth byte is no alpha) and, for OpenGL ES, in RGBA order.
        for (std::size_t y = 0; y < h; ++y) {
          const std::uint8_t *row = planes->data[0] + (std::uint64_t{ey} + y) * planes->stride[0] + std::uint64_t{ex} * 4;
          std::uint32_t *dst = out + y * stride;
          if (es) {
            for (std::size_t x = 0; x < w; ++x) {
              std::uint32_t v;
              std::memcpy(&v, row + x * 4, 4);
              dst[x] = 0xff000000u | (v & 0x0000ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
            }
          } else {
            for (std::size_t x = 0; x < w; ++x) {
              std::uint32_t v;
              std::memcpy(&v, row + x * 4, 4);
              dst[x] = v | 0xff000000u;
            }
          }
        }
      } else {
        const std::uint8_t *src[3] = {};
        for (std::uint32_t p = 0; p < planes->count; ++p) {
          const auto a = pipeline::plane_attrs(format, p);
          src[p] = planes->data[p] + std::uint64_t{ey >> a.shift} * planes->stride[p] + std::uint64_t{ex >> a.shift} * a.channels;
        }
        const PxqBufferFormat from{*pxq_layout(pipeline::layout_of(format)), pxq_space(format), planes->count};
        const PxqBufferFormat to{es ? std::uint32_t{PXQ_PIXEL_FORMAT_RGBA} : std::uint32_t{PXQ_PIXEL_FORMAT_BGRA},
                                 PXQ_COLOR_SPACE_RGB, 1};
        const std::uint64_t to_stride = stride * 4;
        std::uint8_t *outs[] = {reinterpret_cast<std::uint8_t *>(out)};
        std::uint32_t error = 0;
        if (pxq_convert_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), &from, planes->stride, src,
                              &to, &to_stride, outs, &error) != 0) {
          ZUL_LOG_WARN(kGlRendererTarget, "Converting a {}x{} rectangle failed ({})", w, h, error);
          continue;
        }
      }
      if (in_memory && defer_uploads_) {
        defer_upload(static_cast<std::size_t>(&head - heads_.data()), *part);
        ++rects_copied_;
        continue;
      }
      glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride));
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, static_cast<GLint>(lx - ex));
      glPixelStorei(GL_UNPACK_SKIP_ROWS, static_cast<GLint>(ly - ey));
      glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(part->x - head.rect.x), static_cast<GLint>(part->y - head.rect.y),
                      static_cast<GLsizei>(part->width), static_cast<GLsizei>(part->height), es ? GL_RGBA : GL_BGRA,
                      GL_UNSIGNED_BYTE, out);
      if (memory_heads_ && !in_memory) store_into_memory(head, *part, out + (ly - ey) * w + (lx - ex), w);
      ++rects_copied_;
    }
    clip_at += t.num_clips;
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return drew;
}

// The atlas pages of a system-memory piece (one texture each, pooled by
// format; rows only grow): empty when the piece cannot take that path.
std::vector<scene::AtlasPage> GlRenderer::plan_atlas(const pipeline::DecompressedData &data) const {
  const auto *buffer = std::get_if<pipeline::BufferHandle>(&data.target);
  const auto slot = glr_slot(pipeline::layout_of(data.image_format));
  if (!buffer || !slot || !atlas_programs_[static_cast<int>(*slot)].name || !clip_) return {};
  const std::uint32_t texel = *slot == ProgramSlot::Bgra ? 4 : 1;
  const std::uint64_t bytes = buffer->as_slice().size();
  std::uint64_t size = std::min<std::uint64_t>(data.image_offset, bytes);
  for (const pipeline::TileInfo &t : data.tiles)
    size = std::max<std::uint64_t>(size, std::min<std::uint64_t>(bytes, std::uint64_t{t.offset} + data.byte_size(t.rect.width, t.rect.height)));
  std::uint64_t rows = static_cast<std::uint64_t>(std::max(max_texture_, 0));
  if (atlas_row_limit_) rows = std::min<std::uint64_t>(rows, atlas_row_limit_);
  return scene::atlas_pages(data, size, texel, rows);
}

ZulGfxVideoFrame *GlRenderer::video_frame_of(const pipeline::DecompressedData &data) {
  if (!video_ || !video_program_.name) return nullptr;
  const auto *desc = std::get_if<std::shared_ptr<pipeline::MediaDescriptor>>(&data.target);
  if (!desc || !*desc || !(*desc)->pixel_buffer) return nullptr;
  // One picture, one tile: its records place the picture at that tile.
  if (data.tiles.size() != 1) return nullptr;
  return zul_gfx_video_context_update(video_, desc->get());
}

bool GlRenderer::draw_target(Head &head, const scene::Target &target) {
  // Upload every piece that can go through the atlas (one draw per atlas
  // page) or a texture frame and gather its clip records; then draw all in
  // command order (older pieces first).
  struct Draw {
    std::size_t command = 0;
    ZulGfxSysFrameGl *atlas = nullptr;  // none of the three: per rectangle
    ZulGfxTexFrameGl *tex = nullptr;
    std::uint32_t first = 0, count = 0;
    ZulGfxVideoFrame *video = nullptr;
    bool copy = false;  // copied into the target, not drawn
  };
  const bool es = context_.is_es();
  const std::size_t record_size = scene::clip_record_size(es);
  std::vector<Draw> draws;
  draws.reserve(target.commands.size());
  clip_records_.clear();
  sys_used_.clear();
  tex_used_.clear();
  video_used_.clear();
  for (std::size_t i = 0; i < target.commands.size(); ++i) {
    const scene::DrawCommand &c = target.commands[i];
    if (c.count == 0) continue;
    const auto record = [&](Draw d, const std::optional<Rect> &crop, scene::RecordTiles tiles) {
      d.first = static_cast<std::uint32_t>(clip_records_.size() / record_size);
      d.count = static_cast<std::uint32_t>(
          scene::write_clip_records(clip_records_, es, head.rect, *c.data, target.kept, c.initial_offset, crop, tiles));
      draws.push_back(d);
    };
    if (can_copy(*c.data)) {
      draws.push_back({i, nullptr, nullptr, 0, 0, nullptr, true});
      continue;
    }
    // Platform pixel buffers (and hardware-context surfaces) are video
    // frames of the video context, or nothing.
    const std::uint32_t source = pipeline::source_of(c.data->image_format);
    if (source == fb::VT || source == fb::VA) {
      if (ZulGfxVideoFrame *frame = video_frame_of(*c.data)) {
        video_used_.push_back(frame);
        record({i, nullptr, nullptr, 0, 0, frame}, std::nullopt, {});
      } else {
        const auto text = fmt::format("Failed to compile draw command {}: Unable to setup data store from source {}",
                                      static_cast<const void *>(&c), source);
        if (!warned_video_) ZUL_LOG_WARN(kGlRendererTarget, "{}", text);
        else ZUL_LOG_DEBUG(kGlRendererTarget, "{}", text);
        warned_video_ = true;
      }
      continue;
    }
    const std::vector<scene::AtlasPage> pages = plan_atlas(*c.data);
    bool paged = !pages.empty();
    for (const scene::AtlasPage &page : pages) {
      ZulGfxSysFrameGl *frame = sys_context_upload(sys_frames_, *c.data, page);
      if (!frame) {
        paged = false;
        break;
      }
      sys_used_.push_back(frame);
      ++atlas_pages_uploaded_;
      record({i, frame}, std::nullopt, {page.first_tile, page.end_tile, page.begin});
    }
    if (paged) continue;
    // A page that could not be made: the whole piece per rectangle instead.
    while (!draws.empty() && draws.back().command == i) draws.pop_back();
    const auto slot = glr_slot(pipeline::layout_of(c.data->image_format));
    ZulGfxTexFrameGl *tex = nullptr;
    if (slot && *slot >= ProgramSlot::I444 && tex_programs_[static_cast<int>(*slot)].name)
      tex = tex_context_upload(tex_frames_, *c.data, target.kept, c.initial_offset, false);
    if (tex) {
      tex_used_.push_back(tex);
      const Rect tile = Rect::from_c(c.data->tiles[0].rect);
      record({i, nullptr, tex}, Rect{tile.x + tex->crop.x, tile.y + tex->crop.y, tex->crop.width, tex->crop.height},
             {});
    } else {
      draws.push_back({i});
    }
  }
  if (!clip_records_.empty()) {
    const std::size_t n = clip_records_.size() / record_size;
    zul_gfx_clip_buffer_gl_map(clip_, n);
    std::memcpy(clip_->map_data, clip_records_.data(), n * record_size);
    zul_gfx_clip_buffer_gl_unmap(clip_);
  }
  bool drew = false;
  // What the draws (not the copies) painted, for the memory picture.
  std::vector<Rect> drawn;
  const auto note_drawn = [&](const scene::DrawCommand &c) {
    if (!memory_heads_ || !head.pixels) return;
    std::size_t clip_at = 0;
    for (const pipeline::TileInfo &t : c.data->tiles) {
      const auto on_head = Rect::from_c(t.rect).intersection(head.rect);
      for (std::size_t k = 0; k < t.num_clips && clip_at + k < c.data->dirty_rects.size(); ++k) {
        if (!target.kept.test(c.initial_offset + clip_at + k) || !on_head) continue;
        if (const auto part = on_head->intersection(c.data->dirty_rects[clip_at + k])) drawn.push_back(*part);
      }
      clip_at += t.num_clips;
    }
  };
  for (const Draw &d : draws) {
    const scene::DrawCommand &c = target.commands[d.command];
    if (d.copy) {
      drew = copy_command(head, target, c) || drew;
      continue;
    }
    // A draw paints over the target, and what it painted is read back into
    // the memory after the draws: the copies before it are in the target
    // first, or the read-back would undo them in the memory.
    upload_pending();
    note_drawn(c);
    if (!d.atlas && !d.tex && !d.video) {
      glBindVertexArray(vao_);
      drew = draw_command(head, target, c) || drew;
      continue;
    }
    drew = true;
    if (d.count == 0) continue;
    const ZulGfxProgramGl &pr = d.video ? video_program_
                                : d.tex ? tex_programs_[static_cast<int>(*glr_slot(pipeline::layout_of(c.data->image_format)))]
                                        : atlas_programs_[static_cast<int>(*glr_slot(pipeline::layout_of(c.data->image_format)))];
    glBindFramebuffer(GL_FRAMEBUFFER, head.fbo);
    glViewport(0, 0, static_cast<GLsizei>(head.rect.width), static_cast<GLsizei>(head.rect.height));
    if (bound_program_ != pr.name) {
      glUseProgram(pr.name);
      bound_program_ = pr.name;
    }
    if (es) {
      glBindVertexArray(zul_gfx_clip_buffer_gl_get_handle(clip_));
    } else {
      glBindVertexArray(vao_);
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_BUFFER, zul_gfx_clip_buffer_gl_get_handle(clip_));
    }
    if (d.video) {
      const GLenum target_kind = zul_gfx_video_frame_get_target(d.video);
      const guint *planes = zul_gfx_video_frame_get_planes(d.video);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(target_kind, planes[1]);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(target_kind, planes[0]);
    } else if (d.tex) {
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, d.tex->textures[1]);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, d.tex->textures[0]);
    } else {
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, d.atlas->texture);
    }
    set_globals(head, c.data->image_format);
    glDrawArrays(GL_TRIANGLES, static_cast<GLint>(d.first * 6), static_cast<GLsizei>(d.count * 6));
    records_drawn_ += d.count;
  }
  if (!drawn.empty()) {
    // The copies after the last draw are in the target before it is read.
    upload_pending();
    // Many small rectangles read back as their bounding box: one read
    // costs more than the pixels between them.
    if (drawn.size() > 32) {
      Rect box = drawn.front();
      for (const Rect &r : drawn) box = box.united(r);
      drawn.assign(1, box);
    }
    for (const Rect &r : drawn) read_into_memory(head, r);
  }
  for (ZulGfxSysFrameGl *f : sys_used_) zul_gfx_sys_frame_gl_unref(f);
  for (ZulGfxTexFrameGl *f : tex_used_) zul_gfx_tex_frame_gl_unref(f);
  for (ZulGfxVideoFrame *f : video_used_) zul_gfx_video_frame_release(f);
  video_used_.clear();
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(vao_);
  if (!es) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
  }
  glActiveTexture(GL_TEXTURE0);
  return drew;
}

std::uint64_t GlRenderer::update(const std::optional<DisplayLayout> &layout,
                                 std::span<const pipeline::DecompressedFrame> frames, std::uint64_t first_frame_index) {
  // What earlier updates copied into the memory pictures reaches the
  // targets only when something reads them (a draw here, a view painting
  // with GL): on the memory path nothing does, and each update's upload
  // into a software rasteriser's textures was a quarter of the viewer's
  // time for moving content.
  if (layout) set_layout(*layout);
  records_drawn_ = 0;
  atlas_pages_uploaded_ = 0;
  rects_copied_ = 0;
  bound_program_ = 0;
  glBindVertexArray(vao_);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, uniforms_.memory.buf);
  glDisable(GL_BLEND);
  const scene::SceneCursor cursor{cursor_, cursor_geometry_.hotspot_x, cursor_geometry_.hotspot_y,
                                  cursor_geometry_.width, cursor_geometry_.height};
  Sink sink(*this);
  const std::uint64_t generation = scene_.update(first_frame_index, layout ? &*layout : nullptr, frames, cursor,
                                                 pointer_x_, pointer_y_, cursor_changed_, sink, g_get_monotonic_time());
  cursor_changed_ = false;
  glBindVertexArray(0);
  glUseProgram(0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFlush();
  return generation;
}

bool GlRenderer::present_head(std::size_t head) {
  const auto created = head_presented(head);
  if (!created) return false;
  const std::int64_t elapsed = std::max<std::int64_t>(g_get_monotonic_time() - *created, 0);
  ZUL_LOG_DEBUG(kGlRendererTarget, "Frame presented {} us after its creation", elapsed);
  if (present_callback_) present_callback_(static_cast<std::uint64_t>(elapsed));
  return true;
}

bool GlRenderer::needs_draw(std::uint64_t seen_generation, const Rect &geometry) const noexcept {
  // The scene answers for a generation reached; a view asks past the one it drew.
  return scene_.needs_draw(seen_generation + 1, geometry);
}

void GlRenderer::set_pointer(const void *cursor, std::int32_t x, std::int32_t y, bool cursor_changed,
                             PointerGeometry geometry) noexcept {
  if (cursor_changed) {
    ++pointer_serial_;
    cursor_changed_ = true;
    cursor_geometry_ = geometry;
  }
  cursor_ = cursor;
  pointer_x_ = x;
  pointer_y_ = y;
}

void GlRenderer::set_memory_heads(bool on) {
  if (on == memory_heads_) return;
  upload_pending();
  memory_heads_ = on;
  for (Head &h : heads_) {
    h.pixels.reset();
    if (!on || !h.fbo) continue;
    h.pixels = new_memory(h.rect);
    read_into_memory(h, h.rect);
  }
}

std::shared_ptr<std::uint32_t[]> GlRenderer::new_memory(const Rect &rect) const {
  if (memory_allocator_)
    if (auto pixels = memory_allocator_(rect.width, rect.height)) return pixels;
  return black_memory(rect);
}

void GlRenderer::read_into_memory(Head &head, const Rect &rect) {
  const auto part = rect.intersection(head.rect);
  if (!part || !head.pixels || !head.fbo) return;
  const std::uint32_t x = part->x - head.rect.x, y = part->y - head.rect.y;
  std::uint32_t *at = head.pixels.get() + std::size_t{y} * head.rect.width + x;
  GLint before = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &before);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, head.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(head.rect.width));
  // The framebuffer's row 0 is the head's top row, as the memory's.
  glReadPixels(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(part->width),
               static_cast<GLsizei>(part->height), context_.is_es() ? GL_RGBA : GL_BGRA, GL_UNSIGNED_BYTE, at);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(before));
  if (!context_.is_es()) return;
  for (std::uint32_t row = 0; row < part->height; ++row) {
    std::uint32_t *p = at + std::size_t{row} * head.rect.width;
    for (std::uint32_t i = 0; i < part->width; ++i)
      p[i] = (p[i] & 0xff00ff00u) | ((p[i] & 0xffu) << 16) | ((p[i] >> 16) & 0xffu);
  }
}

void GlRenderer::store_into_memory(Head &head, const Rect &rect, const std::uint32_t *rows, std::size_t stride) {
  if (!head.pixels) return;
  const std::uint32_t x = rect.x - head.rect.x, y = rect.y - head.rect.y;
  const bool swap = context_.is_es();  // RGBA there: the memory holds BGRA
  for (std::uint32_t row = 0; row < rect.height; ++row) {
    const std::uint32_t *src = rows + row * stride;
    std::uint32_t *dst = head.pixels.get() + (std::size_t{y} + row) * head.rect.width + x;
    if (!swap) {
      std::memcpy(dst, src, std::size_t{rect.width} * 4);
      continue;
    }
    for (std::uint32_t i = 0; i < rect.width; ++i)
      dst[i] = (src[i] & 0xff00ff00u) | ((src[i] & 0xffu) << 16) | ((src[i] >> 16) & 0xffu);
  }
}

std::vector<std::uint8_t> GlRenderer::read_head(std::size_t head) {
  upload_pending();  // a reader of the target: it holds what the memory got
  const Head &h = heads_.at(head);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(h.rect.width) * h.rect.height * 4);
  if (!h.fbo) return out;
  glBindFramebuffer(GL_FRAMEBUFFER, h.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(h.rect.width), static_cast<GLsizei>(h.rect.height), GL_RGBA,
               GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return out;
}

}  // namespace zul::display::render

#include <zul/display/render/gl_renderer.hpp>

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include <zul/display/pipeline/image.hpp>
#include <zul/log.hpp>
#include <zul/zul-decompressed-frame.h>
#include <zul/zul-image-format.h>

namespace zul::display::render {
namespace {

namespace fb = pipeline::fmt_bits;

// The context this thread last made current through a RenderContext.
thread_local GdkGLContext *tl_current_context = nullptr;

const char *const kVertexBody = R"(
uniform vec4 u_rect;    // x, y, width, height in target pixels
uniform vec2 u_target;  // target size
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec2 p = u_rect.xy + corner * u_rect.zw;
  gl_Position = vec4(p / u_target * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Every piece is fetched texel by texel from its own planes, the tile's
// origin subtracted: no filtering, chroma at half resolution for 4:2:0
// (planes of ceil(w/2) x ceil(h/2)). LAYOUT (0 BGRA, 1 RGB, 2 I444, 3 I420,
// 4 NV12) is fixed per program: a software rasteriser runs every branch a
// uniform would select at run time.
const char *const kFragmentBody = R"(
uniform sampler2D u_p0;
uniform sampler2D u_p1;
uniform sampler2D u_p2;
uniform ivec2 u_origin;
uniform vec4 u_rows[3];
out vec4 o_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) - u_origin;
#if LAYOUT == 0
  vec4 t = texelFetch(u_p0, p, 0);
  o_color = vec4(t.b, t.g, t.r, 1.0);
#elif LAYOUT == 1
  o_color = vec4(texelFetch(u_p0, p, 0).rgb, 1.0);
#else
  float y = texelFetch(u_p0, p, 0).r;
#if LAYOUT == 2
  float u = texelFetch(u_p1, p, 0).r;
  float v = texelFetch(u_p2, p, 0).r;
#elif LAYOUT == 3
  float u = texelFetch(u_p1, p / 2, 0).r;
  float v = texelFetch(u_p2, p / 2, 0).r;
#else
  vec2 uv = texelFetch(u_p1, p / 2, 0).rg;
  float u = uv.r;
  float v = uv.g;
#endif
  vec4 rv = u_rows[0];
  vec4 gv = u_rows[1];
  vec4 bv = u_rows[2];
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
uniform vec2 u_target;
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
  gl_Position = vec4(p / u_target * 2.0 - 1.0, 0.0, 1.0);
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
uniform vec2 u_target;
flat out ivec4 v_tile;
flat out int v_base;
void main() {
  vec2 p = vec2(clip_vertex);
  gl_Position = vec4(p / u_target * 2.0 - 1.0, 0.0, 1.0);
  ivec2 origin = ivec2(clip_tile.xy);
  origin -= ivec2(greaterThanEqual(clip_tile.xy, uvec2(32768u))) * 65536;
  v_tile = ivec4(origin, ivec2(clip_tile.zw));
  v_base = int(clip_base);
}
)";
const char *const kEsAttributes[] = {"clip_vertex", "clip_tile", "clip_base"};

const char *const kAtlasFragmentBody = R"(
uniform sampler2D decoder_in_s0;
uniform vec4 u_rows[3];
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
  vec4 rv = u_rows[0];
  vec4 gv = u_rows[1];
  vec4 bv = u_rows[2];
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
uniform vec4 u_rows[3];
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
  vec4 rv = u_rows[0];
  vec4 gv = u_rows[1];
  vec4 bv = u_rows[2];
  o_color = clamp(vec4(rv.x * y + rv.y * v + rv.z,
                       gv.x * y + gv.y * u + gv.z * v + gv.w,
                       bv.x * y + bv.y * u + bv.z, 1.0), 0.0, 1.0);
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
  const unsigned vs = glr_compile(GL_VERTEX_SHADER, defines + vertex, log);
  if (!vs) {
    error = "vertex shader: " + log;
    return 0;
  }
  const unsigned fs = glr_compile(GL_FRAGMENT_SHADER, defines + fragment, log);
  if (!fs) {
    glDeleteShader(vs);
    error = "fragment shader: " + log;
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
    error = std::string("program: ") + buf;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

}  // namespace

int weights_index(std::uint32_t image_format) noexcept {
  if (image_format & 0xF90000u) return -1;
  const int full = (image_format & fb::FULL_RANGE) ? 2 : 0;
  return full + ((image_format & 0x60000u) == fb::BT601 ? 0 : 1);
}

const float (&weight_rows(int index))[3][4] { return kWeightRows[std::clamp(index, 0, 3)]; }

std::string glsl_prelude(bool es) {
  return es ? "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n"
            : "#version 150 core\n";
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
    glGenTextures(1, &texture);
    glBindBuffer(GL_TEXTURE_BUFFER, buffer);
    glBufferData(GL_TEXTURE_BUFFER, 24, nullptr, GL_STREAM_DRAW);
    glBindTexture(GL_TEXTURE_BUFFER, texture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA16UI, buffer);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    return;
  }
  glGenVertexArrays(1, &vertex_array);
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
  gdk_gl_context_clear_current();
  tl_current_context = nullptr;
  if (version < (es ? 30 : 32)) {
    g_object_unref(context);
    return wuk::err(fmt::format("Unsupported GL version: {} (minimum is: {})", version, es ? 30 : 32));
  }
  return std::shared_ptr<RenderContext>(new RenderContext(context, es));
}

RenderContext::~RenderContext() {
  if (tl_current_context == context_) {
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
                                                                         std::uint32_t debug_layer_seconds) {
  const std::uint32_t debug_us = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{debug_layer_seconds} * 1'000'000, UINT32_MAX));
  std::unique_ptr<GlRenderer> r(new GlRenderer(context, debug_us));
  const std::string header = glsl_prelude(context.is_es());
  for (int slot = 0; slot < kProgramSlots; ++slot) {
    const std::string defines = header + fmt::format("#define LAYOUT {}\n", slot);
    std::string log;
    const unsigned vs = glr_compile(GL_VERTEX_SHADER, defines + kVertexBody, log);
    if (!vs) return wuk::err("vertex shader: " + log);
    const unsigned fs = glr_compile(GL_FRAGMENT_SHADER, defines + kFragmentBody, log);
    if (!fs) {
      glDeleteShader(vs);
      return wuk::err("fragment shader: " + log);
    }
    Program &pr = r->programs_[slot];
    pr.name = glCreateProgram();
    glAttachShader(pr.name, vs);
    glAttachShader(pr.name, fs);
    glLinkProgram(pr.name);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(pr.name, GL_LINK_STATUS, &ok);
    if (!ok) {
      char buf[1024] = {};
      glGetProgramInfoLog(pr.name, sizeof buf - 1, nullptr, buf);
      return wuk::err(std::string("program: ") + buf);
    }
    glUseProgram(pr.name);
    glUniform1i(glGetUniformLocation(pr.name, "u_p0"), 0);
    glUniform1i(glGetUniformLocation(pr.name, "u_p1"), 1);
    glUniform1i(glGetUniformLocation(pr.name, "u_p2"), 2);
    pr.loc_rect = glGetUniformLocation(pr.name, "u_rect");
    pr.loc_target = glGetUniformLocation(pr.name, "u_target");
    pr.loc_origin = glGetUniformLocation(pr.name, "u_origin");
    pr.loc_rows = glGetUniformLocation(pr.name, "u_rows");
  }
  // Clip records: a buffer texture on desktop GL, vertex attributes on GLES.
  const bool es = context.is_es();
  const char *const record_vertex = es ? kEsAtlasVertexBody : kAtlasVertexBody;
  const std::span<const char *const> attributes = es ? std::span<const char *const>(kEsAttributes)
                                                     : std::span<const char *const>();
  for (int slot = 0; slot < kProgramSlots; ++slot) {
    std::string error;
    Program &pr = r->atlas_programs_[slot];
    pr.name = glr_link(header + fmt::format("#define LAYOUT {}\n", slot), record_vertex, kAtlasFragmentBody, error,
                       attributes);
    if (!pr.name) {
      ZUL_LOG_WARN(kGlRendererTarget, "Clip-record program {} unavailable: {}", slot, error);
      continue;
    }
    assign_program_samplers(pr.name);
    pr.loc_target = glGetUniformLocation(pr.name, "u_target");
    pr.loc_rows = glGetUniformLocation(pr.name, "u_rows");
  }
  for (int slot = static_cast<int>(ProgramSlot::I444); slot < kProgramSlots; ++slot) {
    std::string error;
    Program &pr = r->tex_programs_[slot];
    pr.name = glr_link(header + fmt::format("#define LAYOUT {}\n", slot), record_vertex, kTexFragmentBody, error,
                       attributes);
    if (!pr.name) {
      ZUL_LOG_WARN(kGlRendererTarget, "Texture-frame program {} unavailable: {}", slot, error);
      continue;
    }
    assign_program_samplers(pr.name);
    pr.loc_target = glGetUniformLocation(pr.name, "u_target");
    pr.loc_rows = glGetUniformLocation(pr.name, "u_rows");
  }
  glGenBuffers(1, &r->clip_buffer_);
  make_clip_handle(es, r->clip_buffer_, r->clip_texture_, r->clip_vao_);
  glUseProgram(0);
  glGenVertexArrays(1, &r->vao_);
  glGenTextures(3, r->planes_);
  for (unsigned t : r->planes_) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &r->max_texture_);
  return r;
}

GlRenderer::~GlRenderer() {
  clear_heads();
  glDeleteTextures(3, planes_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  for (const Program &pr : programs_)
    if (pr.name) glDeleteProgram(pr.name);
  for (const Program &pr : atlas_programs_)
    if (pr.name) glDeleteProgram(pr.name);
  for (const Atlas &a : atlases_)
    if (a.texture) glDeleteTextures(1, &a.texture);
  for (const Program &pr : tex_programs_)
    if (pr.name) glDeleteProgram(pr.name);
  for (const TexFrame &f : tex_frames_)
    glDeleteTextures(2, f.textures);
  if (clip_texture_) glDeleteTextures(1, &clip_texture_);
  if (clip_vao_) glDeleteVertexArrays(1, &clip_vao_);
  if (clip_buffer_) glDeleteBuffers(1, &clip_buffer_);
}

void GlRenderer::clear_heads() {
  for (Head &h : heads_) {
    if (h.fbo) glDeleteFramebuffers(1, &h.fbo);
    if (h.texture) glDeleteTextures(1, &h.texture);
  }
  heads_.clear();
}

void GlRenderer::set_layout(const DisplayLayout &layout) {
  clear_heads();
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
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(h.rect.width), static_cast<GLsizei>(h.rect.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &h.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, h.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, h.texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      ZUL_LOG_WARN(kGlRendererTarget, "Failed to set up the target of head '{}'", dh.name);
      glDeleteFramebuffers(1, &h.fbo);
      glDeleteTextures(1, &h.texture);
      h.fbo = h.texture = 0;
    } else {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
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
    if (!md || md->empty()) return false;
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
  const Program &pr = programs_[static_cast<int>(slot)];
  if (bound_program_ != pr.name) {
    glUseProgram(pr.name);
    bound_program_ = pr.name;
  }
  glUniform4f(pr.loc_rect, static_cast<float>(local.x), static_cast<float>(local.y), static_cast<float>(local.width),
              static_cast<float>(local.height));
  glUniform2f(pr.loc_target, static_cast<float>(head.rect.width), static_cast<float>(head.rect.height));
  glUniform2i(pr.loc_origin, static_cast<GLint>(static_cast<std::int64_t>(tile.x) - head.rect.x),
              static_cast<GLint>(static_cast<std::int64_t>(tile.y) - head.rect.y));
  const int w = weights_index(image_format);
  glUniform4fv(pr.loc_rows, 3, &weight_rows(w < 0 ? 1 : w)[0][0]);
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

// The atlas pages of a system-memory piece (one texture each, pooled by
// format; rows only grow): empty when the piece cannot take that path.
std::vector<scene::AtlasPage> GlRenderer::plan_atlas(const pipeline::DecompressedData &data) const {
  const auto *buffer = std::get_if<pipeline::BufferHandle>(&data.target);
  const auto slot = glr_slot(pipeline::layout_of(data.image_format));
  if (!buffer || !slot || !atlas_programs_[static_cast<int>(*slot)].name || !clip_buffer_) return {};
  const std::uint32_t texel = *slot == ProgramSlot::Bgra ? 4 : 1;
  const std::uint64_t bytes = buffer->as_slice().size();
  std::uint64_t size = std::min<std::uint64_t>(data.image_offset, bytes);
  for (const pipeline::TileInfo &t : data.tiles)
    size = std::max<std::uint64_t>(size, std::min<std::uint64_t>(bytes, std::uint64_t{t.offset} + data.byte_size(t.rect.width, t.rect.height)));
  std::uint64_t rows = static_cast<std::uint64_t>(std::max(max_texture_, 0));
  if (atlas_row_limit_) rows = std::min<std::uint64_t>(rows, atlas_row_limit_);
  return scene::atlas_pages(data, size, texel, rows);
}

bool GlRenderer::upload_atlas(const pipeline::DecompressedData &data, const scene::AtlasPage &page,
                              std::size_t &atlas_index) {
  const auto &buffer = std::get<pipeline::BufferHandle>(data.target);
  const bool rgba = pipeline::layout_of(data.image_format) == fb::BGRA;
  const std::uint32_t texel = rgba ? 4 : 1;
  const auto bytes = buffer.as_slice();
  const scene::AtlasShape shape = scene::atlas_shape((page.end - page.begin) / texel);
  if (shape.rows == 0) return false;
  // The least recently used free atlas of this format.
  Atlas *pick = nullptr;
  for (std::size_t i = 0; i < atlases_.size(); ++i) {
    Atlas &a = atlases_[i];
    if (a.in_use || a.rgba != rgba) continue;
    if (!pick || a.last_use < pick->last_use) {
      pick = &a;
      atlas_index = i;
    }
  }
  if (!pick) {
    atlases_.push_back({});
    atlas_index = atlases_.size() - 1;
    pick = &atlases_.back();
    pick->rgba = rgba;
    glGenTextures(1, &pick->texture);
    glBindTexture(GL_TEXTURE_2D, pick->texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  pick->in_use = true;
  pick->last_use = ++atlas_clock_;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, pick->texture);
  const GLenum format = rgba ? GL_RGBA : GL_RED;
  if (shape.rows > pick->rows) {
    glTexImage2D(GL_TEXTURE_2D, 0, rgba ? GL_RGBA8 : GL_R8, static_cast<GLsizei>(shape.width),
                 static_cast<GLsizei>(shape.rows), 0, format, GL_UNSIGNED_BYTE, nullptr);
    pick->rows = shape.rows;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const auto *src = reinterpret_cast<const std::uint8_t *>(bytes.data()) + page.begin;
  if (shape.full_rows)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(shape.width), static_cast<GLsizei>(shape.full_rows),
                    format, GL_UNSIGNED_BYTE, src);
  if (shape.partial)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(shape.full_rows), static_cast<GLsizei>(shape.partial), 1,
                    format, GL_UNSIGNED_BYTE, src + shape.full_rows * shape.width * texel);
  ++atlas_pages_uploaded_;
  return true;
}

// An FFmpeg picture's crop in a texture frame of its layout (pooled; the
// textures are reallocated only when the crop's size changes). False when
// it cannot take that path; `crop` is then unset.
bool GlRenderer::upload_tex_frame(const pipeline::DecompressedData &data, const scene::KeptSet &kept,
                                  std::size_t bit_offset, std::size_t &frame_index, Rect &crop) {
  const auto *desc = std::get_if<std::shared_ptr<pipeline::MediaDescriptor>>(&data.target);
  if (!desc || !*desc || (*desc)->empty() || data.tiles.size() != 1 || !clip_buffer_) return false;
  const std::uint32_t layout = pipeline::layout_of(data.image_format);
  const auto slot = glr_slot(layout);
  if (!slot || *slot < ProgramSlot::I444 || !tex_programs_[static_cast<int>(*slot)].name) return false;
  const ZulMediaBufferDescriptor *md = desc->get();
  const pipeline::TileInfo &tile = data.tiles[0];
  const std::uint32_t pw = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_width(md, 0), tile.rect.width);
  const std::uint32_t ph = std::min<std::uint32_t>(zul_media_buffer_descriptor_get_height(md, 0), tile.rect.height);
  // The kept rectangles' bounding box, relative to the tile.
  std::optional<Rect> box;
  for (std::uint32_t i = 0; i < tile.num_clips && i < data.dirty_rects.size(); ++i) {
    if (!kept.test(bit_offset + i)) continue;
    const auto part = data.dirty_rects[i].intersection(Rect::from_c(tile.rect));
    if (!part) continue;
    const Rect local{part->x - tile.rect.x, part->y - tile.rect.y, part->width, part->height};
    box = box ? box->united(local) : local;
  }
  Rect c = box.value_or(Rect{0, 0, pw, ph});
  // Even corners, so the chroma samples of the crop are whole.
  const std::uint32_t x0 = c.x & ~1u, y0 = c.y & ~1u;
  const std::uint32_t x1 = std::min(pw, (c.right() + 1) & ~1u), y1 = std::min(ph, (c.bottom() + 1) & ~1u);
  if (x1 <= x0 || y1 <= y0) return false;
  c = {x0, y0, x1 - x0, y1 - y0};
  const bool sub = layout != pipeline::fmt_bits::I444;
  const std::uint32_t cw = sub ? (c.width + 1) / 2 : c.width, ch = sub ? (c.height + 1) / 2 : c.height;
  // The planes' strides must be whole texels of their rows.
  const std::uint32_t n = pipeline::plane_count(data.image_format);
  for (std::uint32_t p = 0; p < n; ++p) {
    const auto a = pipeline::plane_attrs(data.image_format, p);
    const std::uint32_t stride = zul_media_buffer_descriptor_get_stride(md, p);
    const std::uint32_t w = p == 0 ? pw : static_cast<std::uint32_t>(pipeline::plane_dim(pw, a.shift));
    if (!zul_media_buffer_descriptor_get_data(md, p)) return false;
    if (stride % a.channels != 0 || stride < w * a.channels) {
      if (!warned_stride_)
        ZUL_LOG_WARN(kGlRendererTarget, "Discarding a picture whose plane {} stride {} does not fit its width {}", p,
                     stride, w);
      warned_stride_ = true;
      return false;
    }
    const std::uint32_t plane_h = std::min<std::uint32_t>(
        zul_media_buffer_descriptor_get_height(md, p),
        static_cast<std::uint32_t>(pipeline::plane_dim(ph, p == 0 ? 0 : a.shift)));
    if ((p == 0 ? c.bottom() : (c.y >> (sub ? 1 : 0)) + ch) > plane_h) return false;
  }
  TexFrame *pick = nullptr;
  for (std::size_t i = 0; i < tex_frames_.size(); ++i) {
    TexFrame &f = tex_frames_[i];
    if (f.in_use || f.layout != layout) continue;
    if (!pick || f.last_use < pick->last_use) {
      pick = &f;
      frame_index = i;
    }
  }
  if (!pick) {
    tex_frames_.push_back({});
    frame_index = tex_frames_.size() - 1;
    pick = &tex_frames_.back();
    pick->layout = layout;
    glGenTextures(2, pick->textures);
    for (unsigned t : pick->textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
  }
  pick->in_use = true;
  pick->last_use = ++atlas_clock_;
  const bool nv12 = layout == pipeline::fmt_bits::NV12;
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
    const auto a = pipeline::plane_attrs(data.image_format, p);
    const std::uint32_t stride = zul_media_buffer_descriptor_get_stride(md, p);
    const bool luma = p == 0;
    const std::uint32_t rx = luma || !sub ? c.x : c.x / 2, ry = luma || !sub ? c.y : c.y / 2;
    const std::uint32_t rw = luma ? c.width : cw, rh = luma ? c.height : ch;
    // Where the plane goes: its own texture, or stacked below the ones before it.
    const unsigned texture = (luma || !sub) ? pick->textures[0] : pick->textures[1];
    const std::uint32_t at_row = !sub ? p * c.height : (luma || nv12 || p == 1 ? 0 : ch);
    const auto *src = static_cast<const std::uint8_t *>(zul_media_buffer_descriptor_get_data(md, p)) +
                      static_cast<std::size_t>(stride) * ry + static_cast<std::size_t>(rx) * a.channels;
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / a.channels));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(at_row), static_cast<GLsizei>(rw),
                    static_cast<GLsizei>(rh), a.channels == 2 ? GL_RG : GL_RED, GL_UNSIGNED_BYTE, src);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  crop = {tile.rect.x + c.x, tile.rect.y + c.y, c.width, c.height};
  return true;
}

bool GlRenderer::draw_target(Head &head, const scene::Target &target) {
  // Upload every piece that can go through the atlas (one draw per atlas
  // page) or a texture frame and gather its clip records; then draw all in
  // command order (older pieces first).
  struct Draw {
    std::size_t command = 0;
    std::size_t atlas = SIZE_MAX, tex = SIZE_MAX;  // neither: per rectangle
    std::uint32_t first = 0, count = 0;
  };
  const bool es = context_.is_es();
  const std::size_t record_size = scene::clip_record_size(es);
  std::vector<Draw> draws;
  draws.reserve(target.commands.size());
  clip_records_.clear();
  for (std::size_t i = 0; i < target.commands.size(); ++i) {
    const scene::DrawCommand &c = target.commands[i];
    if (c.count == 0) continue;
    std::size_t index = 0;
    const auto record = [&](Draw d, const std::optional<Rect> &crop, scene::RecordTiles tiles) {
      d.first = static_cast<std::uint32_t>(clip_records_.size() / record_size);
      d.count = static_cast<std::uint32_t>(
          scene::write_clip_records(clip_records_, es, head.rect, *c.data, target.kept, c.initial_offset, crop, tiles));
      draws.push_back(d);
    };
    const std::vector<scene::AtlasPage> pages = plan_atlas(*c.data);
    bool paged = !pages.empty();
    for (const scene::AtlasPage &page : pages) {
      if (!upload_atlas(*c.data, page, index)) {
        paged = false;
        break;
      }
      record({i, index}, std::nullopt, {page.first_tile, page.end_tile, page.begin});
    }
    if (paged) continue;
    // A page that could not be made: the whole piece per rectangle instead.
    while (!draws.empty() && draws.back().command == i) draws.pop_back();
    if (Rect r; upload_tex_frame(*c.data, target.kept, c.initial_offset, index, r)) {
      record({i, SIZE_MAX, index}, r, {});
    } else {
      draws.push_back({i});
    }
  }
  if (!clip_records_.empty()) {
    const GLenum binding = es ? GL_ARRAY_BUFFER : GL_TEXTURE_BUFFER;
    glBindBuffer(binding, clip_buffer_);
    glBufferData(binding, static_cast<GLsizeiptr>(clip_records_.size()), clip_records_.data(), GL_STREAM_DRAW);
    glBindBuffer(binding, 0);
  }
  bool drew = false;
  for (const Draw &d : draws) {
    const scene::DrawCommand &c = target.commands[d.command];
    if (d.atlas == SIZE_MAX && d.tex == SIZE_MAX) {
      glBindVertexArray(vao_);
      drew = draw_command(head, target, c) || drew;
      continue;
    }
    drew = true;
    if (d.count == 0) continue;
    const auto slot = *glr_slot(pipeline::layout_of(c.data->image_format));
    const Program &pr = d.tex != SIZE_MAX ? tex_programs_[static_cast<int>(slot)] : atlas_programs_[static_cast<int>(slot)];
    glBindFramebuffer(GL_FRAMEBUFFER, head.fbo);
    glViewport(0, 0, static_cast<GLsizei>(head.rect.width), static_cast<GLsizei>(head.rect.height));
    if (bound_program_ != pr.name) {
      glUseProgram(pr.name);
      bound_program_ = pr.name;
    }
    if (es) {
      glBindVertexArray(clip_vao_);
    } else {
      glBindVertexArray(vao_);
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_BUFFER, clip_texture_);
    }
    if (d.tex != SIZE_MAX) {
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, tex_frames_[d.tex].textures[1]);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, tex_frames_[d.tex].textures[0]);
    } else {
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, atlases_[d.atlas].texture);
    }
    glUniform2f(pr.loc_target, static_cast<float>(head.rect.width), static_cast<float>(head.rect.height));
    const int w = weights_index(c.data->image_format);
    glUniform4fv(pr.loc_rows, 3, &weight_rows(w < 0 ? 1 : w)[0][0]);
    glDrawArrays(GL_TRIANGLES, static_cast<GLint>(d.first * 6), static_cast<GLsizei>(d.count * 6));
    records_drawn_ += d.count;
  }
  for (Atlas &a : atlases_) a.in_use = false;
  for (TexFrame &f : tex_frames_) f.in_use = false;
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
  if (layout) set_layout(*layout);
  records_drawn_ = 0;
  atlas_pages_uploaded_ = 0;
  bound_program_ = 0;
  glBindVertexArray(vao_);
  glDisable(GL_BLEND);
  const scene::SceneCursor cursor{cursor_, cursor_geometry_.hotspot_x, cursor_geometry_.hotspot_y,
                                  cursor_geometry_.width, cursor_geometry_.height};
  Sink sink(*this);
  const std::uint64_t generation = scene_.update(first_frame_index, layout ? &*layout : nullptr, frames, cursor,
                                                 pointer_x_, pointer_y_, cursor_changed_, sink, g_get_monotonic_time());
  cursor_changed_ = false;
  glBindVertexArray(0);
  glUseProgram(0);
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

std::vector<std::uint8_t> GlRenderer::read_head(std::size_t head) const {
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

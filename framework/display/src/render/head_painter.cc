/*
 * Paints one head in layers whose order matters: black bars where the head falls short, the head's
 * texture by framebuffer copy or textured draw, the blended debug stripes, then the blended
 * cursor. A single fitted rectangle in clip space, half-extents ax and ay, is worked out once in
 * `draw` and handed to the later layers, so they land on the picture however it was placed. The
 * head and the cursor share one program and an empty vertex array; the debug layer builds its own
 * program and buffer the first time it has cells to show. Programs compile for GLES 3.0 or desktop
 * GL by a prefixed version header, chosen in `realize` and remembered for the late debug build.
 */
#include "render/head_painter.hpp"

#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include <zul/log.hpp>

namespace zul::display::render {

namespace {

// Needs no vertex buffer: the four strip corners come from gl_VertexID. Vertex 3 gives c = (1, 1),
// so it sits at the right and top of u_rect and samples v_tc = (1, 0), the texture's first row.
const char *const kViewVertex = R"(
out vec2 v_tc;
uniform vec4 u_rect;  // left, bottom, right, top in clip space
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  v_tc = vec2(c.x, 1.0 - c.y);  // textures hold their top row first
  gl_Position = vec4(mix(u_rect.xy, u_rect.zw, c), 0.0, 1.0);
}
)";
// The head opaque; the cursor premultiplied, blended over it.
const char *const kViewFragment = R"(
uniform sampler2D u_head;
uniform int u_blend;
in vec2 v_tc;
out vec4 o_color;
void main() {
  vec4 t = texture(u_head, v_tc);
  o_color = u_blend != 0 ? t : vec4(t.rgb, 1.0);
}
)";

// The debug layer: each 32 px cell a newer piece painted within the last D
// seconds, striped in its origin layer's two colours (frame blue, tiles
// green, quality updates red), fading as (time since / D) cubed.
const char *const kDebugVertex = R"(
in uint info;       // cell x (bits 0..7), cell y (8..15), origin layer (16..)
in float cell_time;  // the cell's time / D (the second word, read as a float)
uniform float time;
uniform vec4 u_rect;  // left, bottom, right, top in clip space
uniform vec2 u_head;
flat out vec3 v_c0;
flat out vec3 v_c1;
out float v_alpha;
void main() {
  int corner = gl_VertexID - (gl_VertexID / 6) * 6;
  bool right = corner == 2 || corner == 4 || corner == 5;
  bool bottom = corner == 1 || corner == 3 || corner == 5;
  vec2 cell = vec2(float(info & 255u), float((info >> 8u) & 255u));
  vec2 p = min((cell + vec2(right ? 1.0 : 0.0, bottom ? 1.0 : 0.0)) * 32.0, u_head);
  gl_Position = vec4(u_rect.x + (u_rect.z - u_rect.x) * p.x / u_head.x,
                     u_rect.w - (u_rect.w - u_rect.y) * p.y / u_head.y, 0.0, 1.0);
  float d = clamp(time - cell_time, 0.0, 1.0);
  v_alpha = 0.3 - 0.3 * d * d * d;
  uint layer = info >> 16u;
  if (layer == 1u) { v_c0 = vec3(0.0, 0.697, 0.221); v_c1 = vec3(0.225, 0.771, 0.641); }
  else if (layer == 2u) { v_c0 = vec3(0.973, 0.117, 0.101); v_c1 = vec3(1.0, 0.520, 0.339); }
  else { v_c0 = vec3(0.0, 0.502, 0.737); v_c1 = vec3(0.54, 0.626, 0.811); }
}
)";
// Stripes run diagonally in window pixels, four of each colour in every eight, so they keep their
// width whatever the head's scale. The colour is multiplied by alpha here because the blend in
// `draw_debug` takes the source as premultiplied.
const char *const kDebugFragment = R"(
flat in vec3 v_c0;
flat in vec3 v_c1;
in float v_alpha;
out vec4 o_color;
void main() {
  ivec2 w = ivec2(gl_FragCoord.xy);
  vec3 c = ((w.x + w.y) % 8) < 4 ? v_c0 : v_c1;
  o_color = vec4(c * v_alpha, v_alpha);
}
)";

// Returns the shader's name even when compiling failed, after logging why. The failure then shows
// up as a failed link of the program it is attached to.
unsigned painter_compile(GLenum kind, const std::string &text) {
  const unsigned s = glCreateShader(kind);
  const char *src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[512] = {};
    glGetShaderInfoLog(s, sizeof buf - 1, nullptr, buf);
    ZUL_LOG_WARN(kGlRendererTarget, "Display view shader: {}", buf);
  }
  return s;
}

}  // namespace

// The header must come first in the source, since a version directive may only be preceded by
// blanks and comments. Deleting the shaders after the link only marks them: GL keeps them while
// the program has them attached. The vertex array holds no attributes but has to exist, as a core
// profile refuses to draw without one bound.
bool HeadPainter::realize(bool es) {
  es_ = es;
  const std::string header = es ? "#version 300 es\nprecision highp float;\n" : "#version 150 core\n";
  const unsigned vs = painter_compile(GL_VERTEX_SHADER, header + kViewVertex);
  const unsigned fs = painter_compile(GL_FRAGMENT_SHADER, header + kViewFragment);
  program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  glGenVertexArrays(1, &vao);
  return ok != 0;
}

// Names still 0 were never created and are skipped; `forget` then zeroes them, so a second call
// deletes nothing twice.
void HeadPainter::release() {
  if (program) glDeleteProgram(program);
  if (vao) glDeleteVertexArrays(1, &vao);
  if (debug_program) glDeleteProgram(debug_program);
  if (debug_vao) glDeleteVertexArrays(1, &debug_vao);
  if (debug_buffer) glDeleteBuffers(1, &debug_buffer);
  if (cursor_texture) glDeleteTextures(1, &cursor_texture);
  if (read_fbo) glDeleteFramebuffers(1, &read_fbo);
  forget();
}

// Makes no GL call, so it can run without a context. With the cursor's texture name at 0, the next
// `draw_cursor` uploads the image again into the new context.
void HeadPainter::forget() noexcept {
  program = vao = 0;
  debug_program = debug_vao = debug_buffer = 0;
  cursor_texture = 0;
  read_fbo = 0;
  cursor_serial = 0;
}

bool HeadPainter::draw(const GlRenderer &r, std::size_t head, double width, double height, bool top_first) {
  if (!program || head >= r.head_count() || !r.head_texture(head)) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return false;
  }
  const Rect rect = r.head_rect(head);
  // Scaled to fit, centred: the shorter side of the view is filled.
  const double scale = std::min(width / rect.width, height / rect.height);
  // Share of each clip-space axis that the picture fills. A 1920x1080 head in a 1000x800 view has
  // scale min(0.521, 0.741) = 0.521 and measures 1000x562.5, so ax = 1 and ay = 0.703, leaving
  // bars above and below.
  const float ax = width > 0 ? static_cast<float>(rect.width * scale / width) : 1.0f;
  // A framebuffer holding its top row first is drawn upside down in GL's
  // terms: every picture's top edge goes to its first rows.
  const float ay = (height > 0 ? static_cast<float>(rect.height * scale / height) : 1.0f) * (top_first ? -1.0f : 1.0f);
  // An exact comparison of doubles is enough: a rounding miss only costs a clear that the picture
  // then paints over.
  const bool covers = rect.width * scale == width && rect.height * scale == height;
  // The scissor box would cut the clear and the blit as well as the draws.
  glDisable(GL_SCISSOR_TEST);
  if (!covers) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // At its own size into a framebuffer of the targets' row order the head
  // is a copy (on a software rasteriser a memory copy where a draw shades
  // every pixel); centred on whole pixels, as the draw would place it.
  const bool copied = top_first && scale == 1.0 &&
                      copy_head(r.head_texture(head), rect, static_cast<int>(width), static_cast<int>(height));
  if (copied) {
    ++copies_;
  } else {
    // With u_blend at 0 the shader writes alpha 1, whatever alpha the head's texture holds. It has
    // to be set each time, because `draw_cursor` leaves it at 1.
    glUseProgram(program);
    glUniform4f(glGetUniformLocation(program, "u_rect"), -ax, -ay, ax, ay);
    glUniform1i(glGetUniformLocation(program, "u_head"), 0);
    glUniform1i(glGetUniformLocation(program, "u_blend"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, r.head_texture(head));
    // A view showing the head at its own size leaves it nearest-filtered.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  draw_debug(r, head, rect, ax, ay);
  // The debug layer binds its own program and vertex array, and a copied head bound neither, so
  // the cursor's are set here for both paths.
  glUseProgram(program);
  glBindVertexArray(vao);
  draw_cursor(r, rect, ax, ay);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  return true;
}

// Blits the head unscaled to the middle of the framebuffer bound for drawing, and returns false
// when that cannot be done so that `draw` falls back to shading. Rows are not flipped, which is
// why the caller asks for it only when both sides hold their top row first.
bool HeadPainter::copy_head(unsigned texture, const Rect &rect, int width, int height) {
  const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
  // An odd margin would centre the head on half a pixel: 1920 in 1925 leaves 2.5 on each side.
  // Those cases, and a head larger than the view, go to the textured draw.
  if (w > width || h > height || (width - w) % 2 != 0 || (height - h) % 2 != 0) return false;
  GLint draw_fbo = 0, read_before = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_before);
  if (!read_fbo) glGenFramebuffers(1, &read_fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const bool ok = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok) {
    const int x = (width - w) / 2, y = (height - h) / 2;
    glBlitFramebuffer(0, 0, w, h, x, y, x + w, y + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  // The target stays this context's to sample; the framebuffer lets go of it.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_before));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fbo));
  return ok;
}

// The virtual pointer's cursor over the head: its image at the pointer
// less the hotspot, in the head's fitted picture (left, bottom, right, top
// of the picture in clip space: -ax, -ay, ax, ay).
void HeadPainter::draw_cursor(const GlRenderer &r, const Rect &head, float ax, float ay) {
  auto *cursor = static_cast<ZulCursor *>(const_cast<void *>(r.pointer_cursor()));
  const CursorHooks &hooks = cursor_hooks();
  if (!cursor || !hooks.image) return;
  // The image is fetched and uploaded only when the pointer's serial moved on or this context has
  // no texture yet; otherwise the last upload is reused and just its position changes.
  if (cursor_serial != r.pointer_serial() || !cursor_texture) {
    CursorImage image;
    // The upload below reads width * height * 4 bytes, so the buffer must hold exactly that many:
    // 32x32 needs 4096. On a refused image the serial is left as it was, and the next draw asks
    // again.
    if (!hooks.image(cursor, image) || image.width == 0 || image.height == 0 ||
        image.rgba_premultiplied.size() != std::size_t{image.width} * image.height * 4 || image.width > 1024 ||
        image.height > 1024)
      return;
    if (!cursor_texture) glGenTextures(1, &cursor_texture);
    glBindTexture(GL_TEXTURE_2D, cursor_texture);
    // The default minifying filter expects mipmaps, and only level 0 is uploaded; without this the
    // texture would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Unpack settings belong to the whole context, so both are set to tightly packed rows before
    // the upload.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba_premultiplied.data());
    // Keeps the size and hotspot that placing the cursor needs; the pixels now live in the
    // texture, so the copy's are left empty.
    cursor_image = CursorImage{image.width, image.height, image.hotspot_x, image.hotspot_y, {}};
    cursor_serial = r.pointer_serial();
  }
  const CursorImage &c = cursor_image;
  // Head-local pixels of the image's corners.
  const double left = static_cast<double>(r.pointer_x()) - head.x - c.hotspot_x;
  const double top = static_cast<double>(r.pointer_y()) - head.y - c.hotspot_y;
  // Maps head pixels to clip space: 0 goes to -ax, head.width to ax. `clip_y` runs from ay down to
  // -ay, and with a negative ay it turns over together with the head's picture.
  const auto clip_x = [&](double px) { return static_cast<float>(-ax + 2.0 * ax * px / head.width); };
  const auto clip_y = [&](double py) { return static_cast<float>(ay - 2.0 * ay * py / head.height); };
  glUniform4f(glGetUniformLocation(program, "u_rect"), clip_x(left), clip_y(top + c.height),
              clip_x(left + c.width), clip_y(top));
  glUniform1i(glGetUniformLocation(program, "u_blend"), 1);
  glBindTexture(GL_TEXTURE_2D, cursor_texture);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisable(GL_BLEND);
}

void HeadPainter::draw_debug(const GlRenderer &r, std::size_t head, const Rect &rect, float ax, float ay) {
  const scene::Scene &scene = r.scene();
  // A duration of 0 turns the layer off, and the early return also keeps it from being the divisor
  // of the time below.
  if (scene.debug_duration() == 0 || head >= scene.targets().size()) return;
  const scene::Target &t = scene.targets()[head];
  if (t.debug_quad_count == 0) return;
  if (!debug_program) {
    const std::string header =
        es_ ? "#version 300 es\nprecision highp float;\nprecision highp int;\n" : "#version 150 core\n";
    const unsigned vs = painter_compile(GL_VERTEX_SHADER, header + kDebugVertex);
    const unsigned fs = painter_compile(GL_FRAGMENT_SHADER, header + kDebugFragment);
    debug_program = glCreateProgram();
    glAttachShader(debug_program, vs);
    glAttachShader(debug_program, fs);
    // Attribute locations take effect only at the link, so they are bound before it; the vertex
    // array set up below relies on 0 and 1.
    glBindAttribLocation(debug_program, 0, "info");
    glBindAttribLocation(debug_program, 1, "cell_time");
    glLinkProgram(debug_program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    glGenVertexArrays(1, &debug_vao);
    glGenBuffers(1, &debug_buffer);
    glBindVertexArray(debug_vao);
    glBindBuffer(GL_ARRAY_BUFFER, debug_buffer);
    glEnableVertexAttribArray(0);
    // The integer variant keeps the packed bits intact, where the plain one would convert them to
    // float. A vertex is two 32-bit words, 8 bytes apart: info at offset 0, the time at offset 4.
    glVertexAttribIPointer(0, 1, GL_UNSIGNED_INT, 8, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<const void *>(4));
  }
  glBindVertexArray(debug_vao);
  glBindBuffer(GL_ARRAY_BUFFER, debug_buffer);
  // Each cell is two triangles, six vertices of two words, so 48 bytes. The buffer keeps its name
  // when refilled, so the vertex array's pointers to it stay valid.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(t.debug_quads.size() * sizeof(std::uint32_t)),
               t.debug_quads.data(), GL_STREAM_DRAW);
  glUseProgram(debug_program);
  // Divides in double and narrows afterwards, to lose as little of the large microsecond count as
  // possible. The shader subtracts the cell's time from this, so both must be in units of the
  // duration.
  glUniform1f(glGetUniformLocation(debug_program, "time"),
              static_cast<float>(static_cast<double>(g_get_monotonic_time()) / scene.debug_duration()));
  glUniform4f(glGetUniformLocation(debug_program, "u_rect"), -ax, -ay, ax, ay);
  glUniform2f(glGetUniformLocation(debug_program, "u_head"), static_cast<float>(rect.width),
              static_cast<float>(rect.height));
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(t.debug_quad_count * 6));
  glDisable(GL_BLEND);
  // The array buffer binding is not part of the vertex array's state and would otherwise outlast
  // this call.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}


}  // namespace zul::display::render

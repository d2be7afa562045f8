// Draws one head of the renderer into the bound framebuffer: its target
// scaled to fit and centred, the debug layer's stripes over it and the
// virtual pointer's cursor on top. GL objects (programs, vertex arrays, the
// cursor's texture) belong to the context current at `realize`; every call
// runs with that context current.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/mappable_view.hpp>

namespace zul::display::render {

class HeadPainter {
 public:
  bool realize(bool es);
  // Deletes the GL objects (their context current), or forgets them (the
  // context is gone).
  void release();
  void forget() noexcept;
  bool realized() const noexcept { return program != 0; }
  // Into the bound framebuffer of `width` x `height` pixels; false when the
  // head has no target. `top_first`: the framebuffer holds its top row
  // first, as the heads' targets do (a display view's, shown by GTK as it
  // is), and a head shown at its own size is copied there instead of drawn;
  // else its bottom row is first (GL's own order, a caller's framebuffer).
  // The framebuffer is cleared to black where the head does not cover it.
  bool draw(const GlRenderer &r, std::size_t head, double width, double height, bool top_first = false);
  // How many draws so far copied the head instead of drawing it.
  std::uint64_t copies() const noexcept { return copies_; }

 private:
  void draw_cursor(const GlRenderer &r, const Rect &head, float ax, float ay);
  void draw_debug(const GlRenderer &r, std::size_t head, const Rect &rect, float ax, float ay);

  bool copy_head(unsigned texture, const Rect &rect, int width, int height);

  bool es_ = false;
  unsigned program = 0, vao = 0;
  unsigned read_fbo = 0;  // this context's framebuffer over a head's target, for copies
  std::uint64_t copies_ = 0;
  unsigned debug_program = 0, debug_vao = 0, debug_buffer = 0;  // the debug layer's overlay, made on first use
  unsigned cursor_texture = 0;  // the virtual cursor's image, for cursor_serial
  std::uint64_t cursor_serial = 0;
  CursorImage cursor_image;
};

}  // namespace zul::display::render

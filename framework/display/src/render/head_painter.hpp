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
  // A framebuffer of `width` x `height` pixels; false when the head has no target.
  bool draw(const GlRenderer &r, std::size_t head, double width, double height);

 private:
  void draw_cursor(const GlRenderer &r, const Rect &head, float ax, float ay);
  void draw_debug(const GlRenderer &r, std::size_t head, const Rect &rect, float ax, float ay);

  bool es_ = false;
  unsigned program = 0, vao = 0;
  unsigned debug_program = 0, debug_vao = 0, debug_buffer = 0;  // the debug layer's overlay, made on first use
  unsigned cursor_texture = 0;  // the virtual cursor's image, for cursor_serial
  std::uint64_t cursor_serial = 0;
  CursorImage cursor_image;
};

}  // namespace zul::display::render

// What the graphics library's C handles hold behind their operation tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <zul/display/render/gl_renderer.hpp>
#include <zul/zul-gfx.h>

#include "render/head_painter.hpp"

namespace zul::display::render {

struct GfxRenderContextRecord : _ZulGfxRenderContext {
  std::atomic<int> refs{1};
  std::shared_ptr<RenderContext> context;
  ZulRendererCaps caps = ZUL_RENDERER_CAP_NONE;
};

struct GfxRendererRecord : _ZulGfxRenderer {
  std::atomic<int> refs{1};
  std::unique_ptr<GlRenderer> renderer;
  // Draws into the caller's framebuffer, in the context current at the first draw.
  HeadPainter painter;
  ZulGfxPresentCallback present_callback = nullptr;
  gpointer present_data = nullptr;
  unsigned sampler = 0;
  std::uint64_t sample_id = 0;
  ZulRenderHistogram *histogram = nullptr;
  std::int64_t sample_start = 0;
};

}  // namespace zul::display::render

// What the render system's opaque GL handles hold.
#pragma once

#include <memory>

#include <zul/display/render/gl_renderer.hpp>
#include <zul/zul-render-system.h>

struct _ZulGfxRenderContext {
  std::shared_ptr<zul::display::render::RenderContext> context;
};

struct _ZulGfxRenderer {
  std::unique_ptr<zul::display::render::GlRenderer> renderer;
};

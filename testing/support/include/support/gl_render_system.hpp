// A render system on the test display's GL, for the tests that draw through
// one: made with the renderer chosen for that GL, or the test skips when the
// GL gives none (a display without usable GL).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>

namespace zul::testing {

// The render system (the caller's reference), or null when this GL gives no
// renderer (nothing is left over then).
inline ZulRenderSystem *gl_render_system(zul::display::pipeline::FrameProvider &provider, std::uint32_t debug = 0) {
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, {}, debug);
  ZulRenderSystem *rs = zul::display::render::render_system_new(config, provider);
  zul_render_config_unref(config);
  if (zul::display::render::render_system_renderer(rs) == nullptr) {
    g_object_unref(rs);
    return nullptr;
  }
  return rs;
}

}  // namespace zul::testing

// `target` = a render system on the display's GL (see above), or the test
// skips.
#define ZUL_GL_RENDER_SYSTEM_OR_SKIP(target, provider, ...)                 \
  do {                                                                      \
    target = ::zul::testing::gl_render_system(provider, ##__VA_ARGS__);     \
    if (target == nullptr) GTEST_SKIP() << "no GL renderer on this display"; \
  } while (0)

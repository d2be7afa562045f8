// The render system in C++: the GL objects behind its opaque C handles, the
// display-link clock's hooks for the display views, and the render system
// behind the display component's interface. The objects themselves are the
// GObjects of <zul/zul-render-system.h>: ZulRenderSystem (the flush, the
// virtual pointer, completeness, presentation samples; log target
// "ZUL:rendersystem") and ZulCocoaRenderSystem (lock, dispatch to the
// viewer's main context, GL context and renderer, the clock; log target
// "ZUL:cocoa-rendersystem"). Everything runs on the viewer's main context
// (GLib's default context, GTK's thread); GL work happens only under the
// render system's lock.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>

#include <zul/display/component/render_glue.hpp>
#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/zul-render-system.h>

namespace zul::display::render {

inline constexpr std::string_view kRenderSystemTarget = "ZUL:rendersystem";
inline constexpr std::string_view kCocoaRenderSystemTarget = "ZUL:cocoa-rendersystem";

// The objects behind the C handles (null for null).
RenderContext *render_context_of(ZulGfxRenderContext *context) noexcept;
GlRenderer *renderer_of(ZulGfxRenderer *renderer) noexcept;
// New handles owning the objects, and their release (with the context bound
// for the renderer).
ZulGfxRenderContext *render_context_handle(std::shared_ptr<RenderContext> context,
                                           ZulRendererCaps caps = ZUL_RENDERER_CAP_NONE);
ZulGfxRenderer *renderer_handle(std::unique_ptr<GlRenderer> renderer);
void render_context_release(ZulGfxRenderContext *context);
void renderer_release(ZulGfxRenderer *renderer);
// Gives up the renderer's GL objects without deleting them (its context
// cannot be bound); the handle is released as usual.
void renderer_leak(ZulGfxRenderer *renderer) noexcept;
// The hotspot and size of the input area's cursor (a 1 x 1 cursor without one).
PointerGeometry cursor_geometry(ZulCursor *cursor);

// The Cocoa render system on a C++ provider handle (the C constructor takes
// the boxed provider).
ZulRenderSystem *render_system_new(ZulRenderConfig *config, pipeline::FrameProvider provider);
// The renderer (null without one) and the last generation shown.
GlRenderer *render_system_renderer(ZulRenderSystem *self);
std::uint64_t render_system_last_generation(ZulRenderSystem *self);
// After every flush that applied a layout, without the lock held (callers
// open or close views here). One handler; empty removes it.
void render_system_on_layout(ZulRenderSystem *self, std::function<void(const DisplayLayout &)> handler);

// Whether the pointer is drawn into the desktop (virtual mode) as the last
// "cursor-changed" told: the view then shows no cursor of its own.
bool render_system_draws_cursor(ZulRenderSystem *self);

// Whether the clock must tick every frame: frames held by smooth playback
// or audio leave when they are due, and the debug layer fades with time.
// Otherwise a frame is asked for when something came to show.
bool render_system_wants_ticks(ZulRenderSystem *self);
// Called (on the flushing thread, without the lock) after a non-presenting
// flush left something for the next tick: the subclass asks its clock for
// a frame. One hook; null removes it.
void render_system_on_frame_wanted(ZulRenderSystem *self, void (*hook)(ZulRenderSystem *));

// The display-link clock follows the frame clock of the first view mapped;
// with none it falls back to a 16 ms timer.
void render_system_view_mapped(ZulRenderSystem *self, GtkWidget *view);
void render_system_view_unmapped(ZulRenderSystem *self, GtkWidget *view);

// The render system behind the display component's interface; keeps a
// reference to it.
std::shared_ptr<component::RenderSystem> component_render_system(ZulRenderSystem *self);

// The backend that makes the frame pipeline's provider and this render
// system; `on_render_system` sees each one made (borrowed).
component::RenderBackend gl_render_backend(std::function<void(ZulRenderSystem *)> on_render_system = {});
// Installs it for the display components created from now on.
void install_render_backend(std::function<void(ZulRenderSystem *)> on_render_system = {});

}  // namespace zul::display::render

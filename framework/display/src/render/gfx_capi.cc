// The graphics library's C tables over the GL render context and renderer.
#include <cstdint>
#include <zul/zul-gfx.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/display/display_layout.hpp>
#include <zul/display/render/mappable_view.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>

#include "render/render_handles.hpp"

namespace zr = zul::display::render;

// Carries one draw's timing to the consumer: zul_gfx_renderer_draw hands it out and
// zul_gfx_present_token_free fires the callback and destroys it, so freeing the token is what
// reports the presentation.
struct _ZulGfxPresentToken {
  ZulGfxPresentCallback callback;
  gpointer user_data;
  // Start stamp on the g_get_monotonic_time clock, in microseconds; 0 means nothing to report, and
  // the callback is then skipped.
  gint64 time;
};

namespace {

constexpr std::string_view kGfxTarget = "ZUL:gfx";

// A null table entry is treated more harshly than a null object: the public wrappers return a
// default for the object, but a missing slot goes to zul::fatal with the text of the broken
// condition.
void gfx_require_slot(const void *slot, const char *what) {
  if (!slot) zul::fatal(what);
}

// Static downcasts with no runtime check, so they hold only for handles built by
// render_context_handle and renderer_handle. The functions below take the C struct so that they
// fit the table slots, and get back to the C++ record here.
zr::GfxRenderContextRecord &gfx_context(ZulGfxRenderContext *c) { return *static_cast<zr::GfxRenderContextRecord *>(c); }
zr::GfxRendererRecord &gfx_renderer(ZulGfxRenderer *r) { return *static_cast<zr::GfxRendererRecord *>(r); }

// ---- the GL render context's table ----

ZulGfxRenderContext *gfx_context_ref(ZulGfxRenderContext *c) {
  // Relaxed order is enough because the caller already holds a reference; nothing is published by
  // the increment.
  gfx_context(c).refs.fetch_add(1, std::memory_order_relaxed);
  return c;
}
void gfx_context_unref(ZulGfxRenderContext *c) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release makes the deleting thread see what other threads wrote before they dropped
  // theirs.
  if (gfx_context(c).refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &gfx_context(c);
}
gboolean gfx_context_configure(ZulGfxRenderContext *) { return TRUE; }  // made whole by create
// Answers with the caps stored at creation, which lack the ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT
// that zul_gfx_render_context_create adds to its out parameter.
ZulRendererCaps gfx_context_get_caps(ZulGfxRenderContext *c) { return gfx_context(c).caps; }
ZulGfxNativeWinHandle *gfx_context_get_native_handle(ZulGfxRenderContext *) { return nullptr; }
ZulGfxVideoContext *gfx_context_get_video_context(ZulGfxRenderContext *c) { return gfx_context(c).context->video_context(); }
gboolean gfx_context_bind(ZulGfxRenderContext *c) { return gfx_context(c).context->bind(); }
gboolean gfx_context_unbind(ZulGfxRenderContext *c) { return gfx_context(c).context->unbind(); }

// ---- the OpenGL renderer's table ----

ZulGfxRenderer *gfx_renderer_ref(ZulGfxRenderer *r) {
  gfx_renderer(r).refs.fetch_add(1, std::memory_order_relaxed);
  return r;
}
void gfx_renderer_unref(ZulGfxRenderer *r) {
  zr::GfxRendererRecord &rec = gfx_renderer(r);
  if (rec.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The address is only a name in the log: taken as a number before the
  // record goes, so nothing reads the freed pointer.
  const auto address = reinterpret_cast<std::uintptr_t>(r);
  ZUL_LOG_INFO(zr::kGlRendererTarget, "Freeing renderer ({:#x})", address);
  // With the context bound (the caller's part); a renderer whose objects
  // were given up has none left.
  if (rec.renderer) rec.painter.release();
  else rec.painter.forget();
  delete &rec;
  // As a number, written as a pointer is: a pointer made of it again
  // would still be the freed one to the compiler's checks.
  ZUL_LOG_INFO(zr::kGlRendererTarget, "Freed renderer ({:#x})", address);
}
gboolean gfx_renderer_is_complete(ZulGfxRenderer *r) {
  // The renderer pointer is empty after renderer_leak while the record lives on, hence the test
  // here and in the slots below.
  return gfx_renderer(r).renderer && gfx_renderer(r).renderer->is_complete();
}
// Turns the C arguments into their C++ forms, then updates in a fixed order: the pointer state is
// set first, the frames and layout follow. Returns 0 when the record no longer has a renderer.
guint64 gfx_renderer_update(ZulGfxRenderer *r, guint64 first_frame_index, const ZulDisplayLayout *layout, GPtrArray *frames,
                            ZulCursor *cursor, const gint32 *position, gboolean cursor_changed) {
  zr::GlRenderer *gl = gfx_renderer(r).renderer.get();
  if (!gl) return 0;
  std::vector<zul::display::pipeline::DecompressedFrame> pulled;
  // A null array counts as no frames and null entries are dropped, so {A, NULL, B} yields two
  // pulled frames and their positions can differ from those in the array.
  for (guint i = 0; frames && i < frames->len; ++i)
    if (auto *f = static_cast<ZulDecompressedFrame *>(g_ptr_array_index(frames, i)))
      pulled.push_back(zul::display::pipeline::DecompressedFrame::from_c(f));
  // position is read as two consecutive integers, x then y; null places the pointer at 0, 0.
  const std::int32_t x = position ? position[0] : 0, y = position ? position[1] : 0;
  // The cursor image is queried only when the cursor changed; otherwise a default geometry goes
  // along with the false flag.
  gl->set_pointer(cursor, x, y, cursor_changed, cursor_changed ? zr::cursor_geometry(cursor) : zr::PointerGeometry());
  // An empty optional keeps "no layout given" distinct from a layout that was passed.
  std::optional<zul::display::DisplayLayout> l;
  if (layout) l = zul::display::DisplayLayout::from_c(layout);
  return gl->update(l, pulled, first_frame_index);
}
gboolean gfx_renderer_needs_draw(ZulGfxRenderer *r, guint64 generation, const ZulRect *rect) {
  zr::GlRenderer *gl = gfx_renderer(r).renderer.get();
  return gl && rect && gl->needs_draw(generation, zul::display::Rect::from_c(*rect));
}
void gfx_renderer_setup_framebuffer(ZulGfxRenderer *, guint framebuffer) { glBindFramebuffer(GL_FRAMEBUFFER, framebuffer); }
// Draws the one head whose rectangle equals rect and returns a token for timing it. Needs the GL
// context current and the target framebuffer already bound, which is the job of setup_framebuffer.
// Null comes back without any GL call if the renderer or rect is missing or no head matches.
ZulGfxPresentToken *gfx_renderer_draw(ZulGfxRenderer *r, const ZulRect *rect, gdouble scale) {
  zr::GfxRendererRecord &rec = gfx_renderer(r);
  zr::GlRenderer *gl = rec.renderer.get();
  if (!gl || !rect) return nullptr;
  std::optional<std::size_t> head;
  // The match is on the whole rectangle, not on overlap, and the loop ends at the first hit: if
  // two heads had equal rectangles, the lower index would win.
  for (std::size_t i = 0; i < gl->head_count() && !head; ++i)
    if (gl->head_rect(i) == zul::display::Rect::from_c(*rect)) head = i;
  if (!head) return nullptr;
  const std::optional<std::int64_t> created = gl->head_presented(*head);
  // Painter setup waits for the first draw, when a GL context is current. It is told whether that
  // context is GLES, with desktop GL assumed if GDK reports no current context.
  if (!rec.painter.realized()) {
    GdkGLContext *current = gdk_gl_context_get_current();
    rec.painter.realize(current ? gdk_gl_context_get_use_es(current) : false);
  }
  // The viewport starts at the framebuffer's origin whatever the head's own x and y are. Its size
  // is cut to whole pixels while the painter gets the exact value: width 1367 at scale 1.25 gives
  // 1708 for GL and 1708.75 for the painter.
  const double w = rect->width * scale, h = rect->height * scale;
  glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  gl->upload_pending();  // what the memory pictures got, before it is read
  rec.painter.draw(*gl, *head, w, h);
  // Submits the queued commands without waiting for the GPU to finish them.
  glFlush();
  // The token copies the callback and its data as they are now, so a later set_present_callback
  // does not alter tokens already handed out, and user_data must stay valid until they are freed.
  // A head without a stamp gives time 0, which makes the token silent.
  return zul_gfx_present_token_new(rec.present_callback, rec.present_data, created.value_or(0));
}
// Holds one sample per renderer: a second start overwrites the first. The histogram is kept as a
// plain pointer and must outlive the matching stop.
void gfx_renderer_start_sampling(ZulGfxRenderer *r, guint sampler, guint64 sample_id, ZulRenderHistogram *histogram) {
  zr::GfxRendererRecord &rec = gfx_renderer(r);
  rec.sampler = sampler;
  rec.sample_id = sample_id;
  rec.histogram = histogram;
  // Read last, so the bookkeeping above is not part of the measured time.
  rec.sample_start = g_get_monotonic_time();
}
// Measures from the latest start and leaves the sample's fields in place, so each stop belongs
// with its own start. An elapsed time of 2500 us is recorded as 2.5.
void gfx_renderer_stop_sampling(ZulGfxRenderer *r) {
  zr::GfxRendererRecord &rec = gfx_renderer(r);
  const std::int64_t elapsed = g_get_monotonic_time() - rec.sample_start;
  ZUL_LOG_DEBUG(zr::kGlRendererTarget, "{} {}, cpu: {} us", rec.sampler == 0 ? "update" : "draw", rec.sample_id,
                elapsed);
  // The render system's histograms hold milliseconds.
  if (rec.histogram)
    reinterpret_cast<const zul::metrics::Histogram *>(rec.histogram)->record(static_cast<double>(elapsed) / 1000.0);
}
// Stores the callback twice over: in the record for tokens made by later draws, and in the
// renderer as a closure. A null callback clears both.
void gfx_renderer_set_present_callback(ZulGfxRenderer *r, ZulGfxPresentCallback callback, gpointer user_data) {
  zr::GfxRendererRecord &rec = gfx_renderer(r);
  rec.present_callback = callback;
  rec.present_data = user_data;
  // The display views report through the renderer's own callback.
  if (rec.renderer) {
    // Captured by value, so the closure does not depend on the record's fields; user_data itself
    // is still borrowed.
    if (callback) rec.renderer->set_present_callback([callback, user_data](std::uint64_t v) { callback(v, user_data); });
    else rec.renderer->set_present_callback({});
  }
}

}  // namespace

// ---- handles for the C++ side ----

namespace zul::display::render {

// Lends the C++ object without adding a reference; the pointer is good only as long as the handle
// keeps its context.
RenderContext *render_context_of(ZulGfxRenderContext *context) noexcept {
  return context ? gfx_context(context).context.get() : nullptr;
}
// Null can mean a null handle or one whose renderer was given up by renderer_leak, so callers must
// check the result.
GlRenderer *renderer_of(ZulGfxRenderer *renderer) noexcept {
  return renderer ? gfx_renderer(renderer).renderer.get() : nullptr;
}

// Every slot that a public context wrapper calls has to be filled here, since a null one ends in
// zul::fatal. The record shares ownership of the context until the last unref.
ZulGfxRenderContext *render_context_handle(std::shared_ptr<RenderContext> context, ZulRendererCaps caps) {
  auto *c = new GfxRenderContextRecord();
  c->ref = gfx_context_ref;
  c->unref = gfx_context_unref;
  c->configure = gfx_context_configure;
  c->get_caps = gfx_context_get_caps;
  c->get_native_handle = gfx_context_get_native_handle;
  c->get_video_context = gfx_context_get_video_context;
  c->bind = gfx_context_bind;
  c->unbind = gfx_context_unbind;
  c->context = std::move(context);
  c->caps = caps;
  return c;
}

// Takes sole ownership of the renderer and fills the slots the public wrappers use; the two
// reserved entries stay null and no wrapper here calls them.
ZulGfxRenderer *renderer_handle(std::unique_ptr<GlRenderer> renderer) {
  auto *r = new GfxRendererRecord();
  r->ref = gfx_renderer_ref;
  r->unref = gfx_renderer_unref;
  r->reserved_0 = nullptr;
  r->is_complete = gfx_renderer_is_complete;
  r->update = gfx_renderer_update;
  r->needs_draw = gfx_renderer_needs_draw;
  r->setup_framebuffer = gfx_renderer_setup_framebuffer;
  r->reserved_1 = nullptr;
  r->draw = gfx_renderer_draw;
  r->start_sampling = gfx_renderer_start_sampling;
  r->stop_sampling = gfx_renderer_stop_sampling;
  r->set_present_callback = gfx_renderer_set_present_callback;
  r->renderer = std::move(renderer);
  return r;
}

void render_context_release(ZulGfxRenderContext *context) { zul_gfx_render_context_unref(context); }
void renderer_release(ZulGfxRenderer *renderer) { zul_gfx_renderer_unref(renderer); }
// Gives up the GlRenderer without running its destructor. The handle remains valid: its slots then
// answer with defaults, and the final unref makes the painter forget its GL objects instead of
// releasing them.
void renderer_leak(ZulGfxRenderer *renderer) noexcept {
  if (renderer) (void)gfx_renderer(renderer).renderer.release();
}

// Asks the installed cursor hook for the image. With no cursor, no hook, or a hook that reports
// failure, the default geometry is returned.
PointerGeometry cursor_geometry(ZulCursor *cursor) {
  PointerGeometry geometry;
  CursorImage image;
  if (cursor && cursor_hooks().image && cursor_hooks().image(cursor, image))
    geometry = {static_cast<std::int32_t>(image.hotspot_x), static_cast<std::int32_t>(image.hotspot_y), image.width,
                image.height};
  return geometry;
}

}  // namespace zul::display::render

// ---- C functions ----

ZulGfxNativeWinHandle *zul_gfx_native_win_handle_ref(ZulGfxNativeWinHandle *self) {
  // Unlike the context and renderer wrappers below, a missing slot here is a GLib critical and a
  // null result, not a fatal error.
  g_return_val_if_fail(self != NULL, nullptr);
  g_return_val_if_fail(self->ref != NULL, nullptr);
  return self->ref(self);
}
void zul_gfx_native_win_handle_unref(ZulGfxNativeWinHandle *self) {
  g_return_if_fail(self != NULL);
  g_return_if_fail(self->unref != NULL);
  self->unref(self);
}
// Registers ref as the boxed copy and unref as the boxed free, so copying such a value shares the
// object.
G_DEFINE_BOXED_TYPE(ZulGfxNativeWinHandle, zul_gfx_native_win_handle, zul_gfx_native_win_handle_ref,
                    zul_gfx_native_win_handle_unref)

ZulGfxRenderContext *zul_gfx_render_context_create(ZulRendererType preferred_renderer, ZulGfxNativeWinHandle *,
                                                   ZulRendererCaps *caps) {
  // The preference is used only to refuse software; any other value leads to the same GL context.
  // The native window handle is ignored.
  if (preferred_renderer == ZUL_RENDERER_TYPE_SOFTWARE) zul::fatal("preferred_renderer != ZUL_RENDERER_TYPE_SOFTWARE");
  auto made = zr::RenderContext::create();
  if (!made) {
    ZUL_LOG_WARN(kGfxTarget, "No render context: {}", made.error());
    // The out parameter is written on failure as well, so the caller never reads a stale value.
    if (caps) *caps = ZUL_RENDERER_CAP_NONE;
    return nullptr;
  }
  std::shared_ptr<zr::RenderContext> context = std::move(made).value();
  // Read before the std::move below empties the pointer. The handle keeps these caps, while the
  // caller's copy also gets the pixel format flag.
  const auto own = ZulRendererCaps(context->caps());
  if (caps) *caps = ZulRendererCaps(own | ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT);
  return zr::render_context_handle(std::move(context), own);
}

// Expects a parameter named context in the enclosing function and supplies its return statement.
// slot serves both as member name and as message text: bind calls context->bind and would report
// "context->bind != NULL". fail is returned for a null context.
#define GFX_CONTEXT_CALL(slot, fail, ...)                         \
  g_return_val_if_fail(context != NULL, fail);                    \
  gfx_require_slot(reinterpret_cast<const void *>(context->slot), \
                   "context->" #slot " != NULL");                 \
  return context->slot(__VA_ARGS__)

ZulGfxRenderContext *zul_gfx_render_context_ref(ZulGfxRenderContext *context) {
  GFX_CONTEXT_CALL(ref, nullptr, context);
}
// Written out by hand because the macro above needs a value to return.
void zul_gfx_render_context_unref(ZulGfxRenderContext *context) {
  g_return_if_fail(context != NULL);
  gfx_require_slot(reinterpret_cast<const void *>(context->unref), "context->unref != NULL");
  context->unref(context);
}
gboolean zul_gfx_render_context_configure(ZulGfxRenderContext *context) { GFX_CONTEXT_CALL(configure, FALSE, context); }
ZulRendererCaps zul_gfx_render_context_get_caps(ZulGfxRenderContext *context) {
  GFX_CONTEXT_CALL(get_caps, ZUL_RENDERER_CAP_NONE, context);
}
ZulGfxNativeWinHandle *zul_gfx_render_context_get_native_handle(ZulGfxRenderContext *context) {
  GFX_CONTEXT_CALL(get_native_handle, nullptr, context);
}
ZulGfxVideoContext *zul_gfx_render_context_get_video_context(ZulGfxRenderContext *context) {
  GFX_CONTEXT_CALL(get_video_context, nullptr, context);
}
gboolean zul_gfx_render_context_bind(ZulGfxRenderContext *context) { GFX_CONTEXT_CALL(bind, FALSE, context); }
gboolean zul_gfx_render_context_unbind(ZulGfxRenderContext *context) { GFX_CONTEXT_CALL(unbind, FALSE, context); }

G_DEFINE_BOXED_TYPE(ZulGfxRenderContext, zul_gfx_render_context, zul_gfx_render_context_ref,
                    zul_gfx_render_context_unref)

ZulGfxPresentToken *zul_gfx_present_token_new(ZulGfxPresentCallback callback, gpointer user_data, gint64 time) {
  return new ZulGfxPresentToken{callback, user_data, time};
}
// Reports the time since the stamp, then deletes the token; the callback therefore runs on the
// thread that frees it, before this call returns.
void zul_gfx_present_token_free(ZulGfxPresentToken *token) {
  g_return_if_fail(token != NULL);
  // A stamp of 1000000 freed at 1016000 reports 16000 us. The clamp to 0 comes before the unsigned
  // cast, as a stamp later than now would otherwise turn into a huge number.
  if (token->callback && token->time)
    token->callback(static_cast<guint64>(std::max<gint64>(g_get_monotonic_time() - token->time, 0)), token->user_data);
  delete token;
}

ZulGfxRenderer *zul_gfx_renderer_gl_new(ZulGfxRenderContext *context, ZulRendererCaps caps, guint debug_layer_seconds) {
  zr::RenderContext *c = zr::render_context_of(context);
  // Covers a null handle and a handle with an empty context alike, since render_context_of yields
  // null for both.
  g_return_val_if_fail(c != NULL, nullptr);
  auto made = zr::GlRenderer::create(*c, debug_layer_seconds, caps);
  if (!made) {
    ZUL_LOG_WARN(zr::kGlRendererTarget, "{}", made.error());
    return nullptr;
  }
  return zr::renderer_handle(std::move(made).value());
}

// The renderer's counterpart of the context macro; it relies on a parameter named renderer. The
// VOID form exists for slots that return nothing.
#define GFX_RENDERER_CALL(slot, fail, ...)                            \
  g_return_val_if_fail(renderer != NULL, fail);                    \
  gfx_require_slot(reinterpret_cast<const void *>(renderer->slot), \
                   "renderer->" #slot " != NULL");                    \
  return renderer->slot(__VA_ARGS__)
#define GFX_RENDERER_VOID(slot, ...)                                  \
  g_return_if_fail(renderer != NULL);                              \
  gfx_require_slot(reinterpret_cast<const void *>(renderer->slot), \
                   "renderer->" #slot " != NULL");                    \
  renderer->slot(__VA_ARGS__)

ZulGfxRenderer *zul_gfx_renderer_ref(ZulGfxRenderer *renderer) { GFX_RENDERER_CALL(ref, nullptr, renderer); }
void zul_gfx_renderer_unref(ZulGfxRenderer *renderer) { GFX_RENDERER_VOID(unref, renderer); }
gboolean zul_gfx_renderer_is_complete(ZulGfxRenderer *renderer) { GFX_RENDERER_CALL(is_complete, FALSE, renderer); }
guint64 zul_gfx_renderer_update(ZulGfxRenderer *renderer, guint64 first_frame_index, const ZulDisplayLayout *layout,
                                GPtrArray *frames, ZulCursor *cursor, const gint32 *position, gboolean cursor_changed) {
  GFX_RENDERER_CALL(update, 0, renderer, first_frame_index, layout, frames, cursor, position, cursor_changed);
}
gboolean zul_gfx_renderer_needs_draw(ZulGfxRenderer *renderer, guint64 generation, const ZulRect *rect) {
  GFX_RENDERER_CALL(needs_draw, FALSE, renderer, generation, rect);
}
void zul_gfx_renderer_setup_framebuffer(ZulGfxRenderer *renderer, guint framebuffer) {
  GFX_RENDERER_VOID(setup_framebuffer, renderer, framebuffer);
}
ZulGfxPresentToken *zul_gfx_renderer_draw(ZulGfxRenderer *renderer, const ZulRect *rect, gdouble scale) {
  GFX_RENDERER_CALL(draw, nullptr, renderer, rect, scale);
}
void zul_gfx_renderer_start_sampling(ZulGfxRenderer *renderer, guint sampler, guint64 sample_id,
                                     ZulRenderHistogram *histogram) {
  GFX_RENDERER_VOID(start_sampling, renderer, sampler, sample_id, histogram);
}
void zul_gfx_renderer_stop_sampling(ZulGfxRenderer *renderer) { GFX_RENDERER_VOID(stop_sampling, renderer); }
void zul_gfx_renderer_set_present_callback(ZulGfxRenderer *renderer, ZulGfxPresentCallback callback,
                                           gpointer user_data) {
  GFX_RENDERER_VOID(set_present_callback, renderer, callback, user_data);
}
// Freeing a boxed renderer may drop the last reference, which releases GL objects, so the GL
// context must be bound at that point too.
G_DEFINE_BOXED_TYPE(ZulGfxRenderer, zul_gfx_renderer, zul_gfx_renderer_ref, zul_gfx_renderer_unref)

gint zul_gfx_uniform_set_gl_get_weights_index(guint32 image_format) { return zr::weights_index(image_format); }

#undef GFX_CONTEXT_CALL
#undef GFX_RENDERER_CALL
#undef GFX_RENDERER_VOID

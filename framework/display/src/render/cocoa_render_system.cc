// The render system of this platform: a recursive lock, flushes dispatched
// to the viewer's main context (GLib's default one, where GTK runs), the GL
// context of the GDK display and the GL renderer, and the display-link
// clock: the GDK frame clock of the first mapped display view, or a 16 ms
// timer while none is mapped.
#include <zul/display/render/render_system.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <zul/display/pipeline/presentation_delay.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>

#include <zul/zul-gfx.h>

namespace zr = zul::display::render;
namespace dp = zul::display::pipeline;

namespace {

// Held by every queued flush and clock callback: the render system while it
// exists. Released by `stop`, after which nothing new is queued.
struct CrsBox {
  GWeakRef self;
  explicit CrsBox(gpointer object) { g_weak_ref_init(&self, object); }
  ~CrsBox() { g_weak_ref_clear(&self); }
  CrsBox(const CrsBox &) = delete;
  CrsBox &operator=(const CrsBox &) = delete;
};

struct CrsClock {
  std::vector<GtkWidget *> mapped;  // oldest first
  GtkWidget *followed = nullptr;
  GdkFrameClock *frame_clock = nullptr;  // the followed view's, referenced
  gulong update_id = 0;
  bool updating = false;  // the frame clock kept running for the ticks
  guint timer_id = 0;
};

}  // namespace

struct _ZulCocoaRenderSystem {
  ZulRenderSystem parent;
  GRecMutex lock;
  // 1 while a non-presenting flush is queued: it pulls whatever came before
  // it runs, so a frame landing meanwhile queues no other.
  gint flush_queued;
  CrsClock *clock;
  std::shared_ptr<CrsBox> *box;
};

G_DEFINE_FINAL_TYPE(ZulCocoaRenderSystem, zul_cocoa_render_system, ZUL_TYPE_RENDER_SYSTEM)

namespace {

// Runs `fn` on the default main context's thread and waits for it: at once
// when this thread can own the context, else through an idle source.
void crs_on_main_sync(const std::function<void()> &fn) {
  GMainContext *main = g_main_context_default();
  if (g_main_context_acquire(main)) {
    fn();
    g_main_context_release(main);
    return;
  }
  struct Wait {
    explicit Wait(const std::function<void()> *fn) : fn(fn) {}
    const std::function<void()> *fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } wait(&fn);
  g_main_context_invoke(
      main,
      +[](gpointer data) -> gboolean {
        auto *w = static_cast<Wait *>(data);
        (*w->fn)();
        std::lock_guard lock(w->m);
        w->done = true;
        w->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &wait);
  std::unique_lock lock(wait.m);
  wait.cv.wait(lock, [&] { return wait.done; });
}

std::shared_ptr<CrsBox> crs_box(ZulCocoaRenderSystem *self) {
  g_rec_mutex_lock(&self->lock);
  std::shared_ptr<CrsBox> box = self->box ? *self->box : nullptr;
  g_rec_mutex_unlock(&self->lock);
  return box;
}

void crs_lock(ZulRenderSystem *self) { g_rec_mutex_lock(&ZUL_COCOA_RENDER_SYSTEM(self)->lock); }
void crs_unlock(ZulRenderSystem *self) { g_rec_mutex_unlock(&ZUL_COCOA_RENDER_SYSTEM(self)->lock); }

// The display-link clock of a mapped view ticks in the frames of the view's
// frame clock (its "update" phase). It keeps that clock running only while
// the ticks themselves are needed (render_system_wants_ticks: frames held
// for their time, the debug layer's fading); otherwise a flush that brought
// something asks for the next frame, which GDK starts at once when the
// last one began a refresh interval ago or more. A clock kept running
// leaves a frame that lands between two of its frames waiting for the
// second: on a 60 Hz clock half a frame on average, a whole one for a frame
// landing just after a tick, and on a software rasteriser each of those
// frames is work of its own (GTK composites the window for every frame a
// view is queued in).
void crs_request_frame(ZulCocoaRenderSystem *self) {
  CrsClock &c = *self->clock;
  if (c.frame_clock && !c.updating) gdk_frame_clock_request_phase(c.frame_clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
}

// A non-presenting flush left something to show (render_system_on_frame_wanted):
// the next frame is asked for on the main thread.
void crs_frame_wanted(ZulRenderSystem *rs) {
  auto *self = ZUL_COCOA_RENDER_SYSTEM(rs);
  if (g_main_context_is_owner(g_main_context_default())) {
    crs_request_frame(self);
    return;
  }
  g_rec_mutex_lock(&self->lock);
  auto *weak = self->box ? new std::weak_ptr<CrsBox>(*self->box) : nullptr;
  g_rec_mutex_unlock(&self->lock);
  if (!weak) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        if (auto box = static_cast<std::weak_ptr<CrsBox> *>(data)->lock())
          if (GObject *o = static_cast<GObject *>(g_weak_ref_get(&box->self))) {
            crs_request_frame(ZUL_COCOA_RENDER_SYSTEM(o));
            g_object_unref(o);
          }
        return G_SOURCE_REMOVE;
      },
      weak, +[](gpointer data) { delete static_cast<std::weak_ptr<CrsBox> *>(data); });
}

void crs_keep_running(ZulCocoaRenderSystem *self, bool running) {
  CrsClock &c = *self->clock;
  if (!c.frame_clock || c.updating == running) return;
  c.updating = running;
  if (running) gdk_frame_clock_begin_updating(c.frame_clock);
  else gdk_frame_clock_end_updating(c.frame_clock);
}

void crs_dispatch_flush(std::shared_ptr<CrsBox> box, gboolean present) {
  struct Queued {
    std::shared_ptr<CrsBox> box;
    gboolean present;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto *q = static_cast<Queued *>(data);
        if (GObject *o = static_cast<GObject *>(g_weak_ref_get(&q->box->self))) {
          if (!q->present) g_atomic_int_set(&ZUL_COCOA_RENDER_SYSTEM(o)->flush_queued, 0);
          zul_render_system_flush(ZUL_RENDER_SYSTEM(o), q->present);
          g_object_unref(o);
        }
        return G_SOURCE_REMOVE;
      },
      new Queued{std::move(box), present}, +[](gpointer data) { delete static_cast<Queued *>(data); });
}

void crs_queue_flush(ZulRenderSystem *self, gboolean present) {
  auto *s = ZUL_COCOA_RENDER_SYSTEM(self);
  if (!present && !g_atomic_int_compare_and_exchange(&s->flush_queued, 0, 1)) return;
  std::shared_ptr<CrsBox> box = crs_box(s);
  if (box) crs_dispatch_flush(std::move(box), present);
  else if (!present) g_atomic_int_set(&s->flush_queued, 0);
}

// A tick of the clock: the delay until the frame being prepared reaches the
// screen, then a presenting flush. The clocks tick on the main context, so
// the flush runs at once: queued, it would run after the frame clock's paint
// and the views would draw its tick a frame later.
void crs_clock_tick(ZulCocoaRenderSystem *self, std::int64_t delay_us) {
  if (delay_us > 0) zul_render_system_add_presentation_sample(ZUL_RENDER_SYSTEM(self), delay_us, TRUE);
  if (g_main_context_is_owner(g_main_context_default())) zul_render_system_flush(ZUL_RENDER_SYSTEM(self), TRUE);
  else crs_queue_flush(ZUL_RENDER_SYSTEM(self), TRUE);
}

using CrsWeak = std::weak_ptr<CrsBox>;
void crs_free_weak(gpointer data) { delete static_cast<CrsWeak *>(data); }
ZulCocoaRenderSystem *crs_upgrade(gpointer data) {
  auto box = static_cast<CrsWeak *>(data)->lock();
  if (!box) return nullptr;
  return static_cast<ZulCocoaRenderSystem *>(g_weak_ref_get(&box->self));
}

void crs_start_timer(ZulCocoaRenderSystem *self) {
  CrsClock &c = *self->clock;
  if (c.timer_id || !self->box) return;
  ZUL_LOG_INFO(dp::kClockTarget, "Falling back to a {}ms timer, presentation timings unavailable",
               dp::kFallbackTimerIntervalMs);
  c.timer_id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(dp::kFallbackTimerIntervalMs),
      +[](gpointer data) -> gboolean {
        if (ZulCocoaRenderSystem *s = crs_upgrade(data)) {
          crs_clock_tick(s, 0);
          g_object_unref(s);
        }
        return G_SOURCE_CONTINUE;
      },
      new CrsWeak(*self->box), crs_free_weak);
}

void crs_stop_timer(CrsClock &c) {
  if (c.timer_id) g_source_remove(c.timer_id);
  c.timer_id = 0;
}

// Lets go of the followed view's frame clock.
void crs_unfollow(CrsClock &c) {
  if (c.frame_clock) {
    if (c.update_id) g_signal_handler_disconnect(c.frame_clock, c.update_id);
    if (c.updating) gdk_frame_clock_end_updating(c.frame_clock);
    g_object_unref(c.frame_clock);
  }
  c.frame_clock = nullptr;
  c.update_id = 0;
  c.updating = false;
  c.followed = nullptr;
}

void crs_follow(ZulCocoaRenderSystem *self) {
  CrsClock &c = *self->clock;
  GtkWidget *want = c.mapped.empty() ? nullptr : c.mapped.front();
  if (want == c.followed) return;
  crs_unfollow(c);
  c.followed = want;
  if (!want) {
    crs_start_timer(self);
    return;
  }
  GdkFrameClock *clock = gtk_widget_get_frame_clock(want);
  if (!self->box || !clock) return;
  crs_stop_timer(c);
  c.frame_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  c.update_id = g_signal_connect_data(
      clock, "update", G_CALLBACK(+[](GdkFrameClock *clock, gpointer data) {
        ZulCocoaRenderSystem *s = crs_upgrade(data);
        if (!s) return;
        GdkFrameTimings *t = gdk_frame_clock_get_current_timings(clock);
        const std::int64_t predicted = t ? gdk_frame_timings_get_predicted_presentation_time(t) : 0;
        crs_clock_tick(s, dp::delay_from_times(predicted ? std::optional<std::int64_t>(predicted) : std::nullopt,
                                               g_get_monotonic_time()));
        crs_keep_running(s, zr::render_system_wants_ticks(ZUL_RENDER_SYSTEM(s)));
        g_object_unref(s);
      }),
      new CrsWeak(*self->box), +[](gpointer data, GClosure *) { crs_free_weak(data); }, GConnectFlags(0));
  // The first tick shows what the view came up for, and says whether the
  // clock keeps running.
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
  ZUL_LOG_INFO(dp::kClockTarget, "Clock initialized with the frame clock of view ({})", static_cast<const void *>(want));
}

// The screen the clock follows: the monitor with the highest refresh rate.
void crs_log_screen() {
  GdkDisplay *display = gdk_display_get_default();
  if (!display) return;
  GListModel *monitors = gdk_display_get_monitors(display);
  std::vector<dp::ScreenInfo> screens;
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto *m = static_cast<GdkMonitor *>(g_list_model_get_item(monitors, i));
    const char *name = gdk_monitor_get_connector(m);
    const int mhz = gdk_monitor_get_refresh_rate(m);
    screens.push_back({name ? name : "screen", mhz > 0 ? mhz / 1000.0 : dp::kDefaultRefreshHz});
    g_object_unref(m);
  }
  if (auto i = dp::select_screen(screens))
    ZUL_LOG_INFO(dp::kClockTarget, "Selected screen '{}' ({:.2f} Hz)", screens[*i].name, screens[*i].refresh_hz);
}

ZulGfxRenderContext *crs_realize(ZulRenderSystem *rs, ZulRenderConfig *config, ZulRenderWindow *window,
                                 ZulGfxRenderer **renderer, ZulRendererType *renderer_type,
                                 ZulRendererCaps *renderer_caps) {
  auto *self = ZUL_COCOA_RENDER_SYSTEM(rs);
  ZUL_LOG_DEBUG(zr::kCocoaRenderSystemTarget, "Realizing render system ({})", static_cast<const void *>(self));
  if (window != nullptr) zul::fatal("window == NULL");
  // Automatic selection means the hardware renderer here: it is the only one.
  const ZulRendererType wanted = config ? zul_render_config_get_wanted_renderer(config) : ZUL_RENDERER_TYPE_AUTO;
  if (wanted != ZUL_RENDERER_TYPE_HARDWARE && wanted != ZUL_RENDERER_TYPE_AUTO) {
    ZUL_LOG_WARN(zr::kCocoaRenderSystemTarget, "No renderer of type {} on this system", static_cast<int>(wanted));
    return nullptr;
  }
  // The GL context is GDK's and the renderer's GL objects are made in it:
  // both on the main thread, which runs GTK and draws with them. GDK has no
  // locks: a session's display channel connects on the framework's thread,
  // and GDK made and realized its GL context there while GTK went on with
  // the windows on the main thread, so the viewer died now and then as it
  // connected, its heap corrupted (a crash in g_slice_alloc on the main
  // thread, in GDK's X11 error trap or GTK's next shortcut).
  std::shared_ptr<zr::RenderContext> ctx;
  *renderer = nullptr;
  *renderer_type = ZUL_RENDERER_TYPE_HARDWARE;
  crs_on_main_sync([&] {
    auto context = zr::RenderContext::create();
    if (!context) {
      ZUL_LOG_WARN(zr::kCocoaRenderSystemTarget, "No render context: {}", context.error());
      return;
    }
    ctx = std::move(context).value();
    const auto detected = ZulRendererCaps(ctx->caps() | ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT);
    *renderer_caps = config ? zul_render_config_get_renderer_caps(config, detected) : detected;
    if (ctx->bind()) {
      // The selected caps: excluding video interop leaves video frames undrawn.
      auto made = zr::GlRenderer::create(*ctx, config ? zul_render_config_get_debug_layer(config) : 0, *renderer_caps);
      if (made) *renderer = zr::renderer_handle(std::move(made).value());
      else ZUL_LOG_WARN(zr::kCocoaRenderSystemTarget, "{}", made.error());
      ctx->unbind();
    }
    if (!*renderer) {
      ZUL_LOG_WARN(zr::kCocoaRenderSystemTarget, "Renderer initialization failed");
      ctx.reset();
    }
  });
  if (!ctx) return nullptr;
  g_rec_mutex_lock(&self->lock);
  self->box = new std::shared_ptr<CrsBox>(std::make_shared<CrsBox>(self));
  g_rec_mutex_unlock(&self->lock);
  zr::render_system_on_frame_wanted(rs, crs_frame_wanted);
  crs_on_main_sync([self] {
    crs_log_screen();
    crs_follow(self);
    crs_start_timer(self);
  });
  ZUL_LOG_DEBUG(zr::kCocoaRenderSystemTarget, "Realized render system");
  const auto own = ZulRendererCaps(ctx->caps());
  return zr::render_context_handle(std::move(ctx), own);
}

void crs_stop(ZulRenderSystem *rs) {
  auto *self = ZUL_COCOA_RENDER_SYSTEM(rs);
  crs_on_main_sync([self] {
    CrsClock &c = *self->clock;
    crs_stop_timer(c);
    crs_unfollow(c);
  });
  g_rec_mutex_lock(&self->lock);
  std::shared_ptr<CrsBox> *box = self->box;
  self->box = nullptr;
  g_rec_mutex_unlock(&self->lock);
  delete box;
}

struct CrsUnrealize {
  ZulRenderConfig *config;
  ZulGfxRenderContext *context;
  ZulGfxRenderer *renderer;
  const void *owner;
};

void crs_real_unrealize(const CrsUnrealize &u) {
  zr::RenderContext *ctx = zr::render_context_of(u.context);
  if (u.renderer && ctx && ctx->bind()) {
    zr::renderer_release(u.renderer);
    ctx->unbind();
  } else if (u.renderer) {
    ZUL_LOG_WARN(zr::kCocoaRenderSystemTarget, "Leaking renderer ({}): failed to bind context",
                 static_cast<const void *>(u.renderer));
    zr::renderer_leak(u.renderer);
    zr::renderer_release(u.renderer);
  }
  if (u.context) zr::render_context_release(u.context);
  if (u.config) zul_render_config_unref(u.config);
  ZUL_LOG_INFO(zr::kCocoaRenderSystemTarget, "Unrealized render system ({})", u.owner);
}

gboolean crs_unrealize(ZulRenderSystem *rs, ZulRenderConfig *config, ZulRenderWindow *window,
                       ZulGfxRenderContext *context, ZulGfxRenderer *renderer) {
  ZUL_LOG_INFO(zr::kCocoaRenderSystemTarget, "Unrealizing render system ({})", static_cast<const void *>(rs));
  if (window != nullptr) zul::fatal("window == NULL");
  if (config == nullptr) return FALSE;
  CrsUnrealize u{config, context, renderer, rs};
  GMainContext *main = g_main_context_default();
  // The GL objects go on the thread that draws with them, the process's
  // main thread, which runs GTK. Another thread (the framework's, letting
  // go of a session as the program ends) only queues them there: that it
  // could take the main context means GTK's loop no longer runs it, and GL
  // and X calls made from that thread then raced the display being closed
  // and crashed the program at its exit. A queue the loop never runs again
  // leaves them to go with the process.
  const bool main_thread = g_main_context_is_owner(main) || syscall(SYS_gettid) == getpid();
  if (main_thread && g_main_context_acquire(main)) {
    crs_real_unrealize(u);
    g_main_context_release(main);
  } else {
    // A source of its own, not g_main_context_invoke: that runs the call in
    // this thread when no thread owns the context.
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          crs_real_unrealize(*static_cast<CrsUnrealize *>(data));
          return G_SOURCE_REMOVE;
        },
        new CrsUnrealize(u), +[](gpointer data) { delete static_cast<CrsUnrealize *>(data); });
    g_source_attach(source, main);
    g_source_unref(source);
  }
  return TRUE;
}

void crs_finalize(GObject *object) {
  auto *self = ZUL_COCOA_RENDER_SYSTEM(object);
  ZUL_LOG_INFO(zr::kCocoaRenderSystemTarget, "Finalizing render system ({})", static_cast<const void *>(self));
  delete self->box;
  delete self->clock;
  g_rec_mutex_clear(&self->lock);
  ZUL_LOG_INFO(zr::kCocoaRenderSystemTarget, "Finalized render system ({})", static_cast<const void *>(self));
  G_OBJECT_CLASS(zul_cocoa_render_system_parent_class)->finalize(object);
}

}  // namespace

static void zul_cocoa_render_system_class_init(ZulCocoaRenderSystemClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = crs_finalize;
  ZulRenderSystemClass *rs = ZUL_RENDER_SYSTEM_CLASS(klass);
  rs->lock = crs_lock;
  rs->unlock = crs_unlock;
  rs->queue_flush = crs_queue_flush;
  rs->realize = crs_realize;
  rs->stop = crs_stop;
  rs->unrealize = crs_unrealize;
}

static void zul_cocoa_render_system_init(ZulCocoaRenderSystem *self) {
  g_rec_mutex_init(&self->lock);
  self->flush_queued = 0;
  self->clock = new CrsClock();
  self->box = nullptr;
}

ZulRenderSystem *zul_cocoa_render_system_new(ZulRenderConfig *config, ZulFrameProvider *frame_provider) {
  g_return_val_if_fail(config != nullptr, nullptr);
  return ZUL_RENDER_SYSTEM(
      g_object_new(ZUL_TYPE_COCOA_RENDER_SYSTEM, "config", config, "frame-provider", frame_provider, nullptr));
}

namespace zul::display::render {

ZulRenderSystem *render_system_new(ZulRenderConfig *config, pipeline::FrameProvider provider) {
  return zul_cocoa_render_system_new(config, provider.c_ptr());
}

void render_system_view_mapped(ZulRenderSystem *rs, GtkWidget *view) {
  if (!ZUL_IS_COCOA_RENDER_SYSTEM(rs)) return;
  auto *self = ZUL_COCOA_RENDER_SYSTEM(rs);
  CrsClock &c = *self->clock;
  if (std::find(c.mapped.begin(), c.mapped.end(), view) == c.mapped.end()) c.mapped.push_back(view);
  crs_follow(self);
}

void render_system_view_unmapped(ZulRenderSystem *rs, GtkWidget *view) {
  if (!ZUL_IS_COCOA_RENDER_SYSTEM(rs)) return;
  auto *self = ZUL_COCOA_RENDER_SYSTEM(rs);
  CrsClock &c = *self->clock;
  std::erase(c.mapped, view);
  if (c.followed == view) crs_unfollow(c);
  crs_follow(self);
}

}  // namespace zul::display::render

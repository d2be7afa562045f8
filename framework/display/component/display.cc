// ZulDisplay: the display component. It keeps the application's display
// settings and pushes them into every channel bound to it, mirrors the bound
// channel's state, holds layout and configuration requests until a channel
// can carry them (one second after the last of a burst), and owns the frame
// provider and the render system with the task that feeds them.
#include <zul/display/component/display.hpp>

#include <gio/gio.h>

#include <atomic>

#include <fmt/format.h>

#include <zul/channel/channel_handle.hpp>
#include <zul/channel/stats.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/gbytes.hpp>
#include <zul/core/gobject.hpp>
#include <zul/core/gtype.h>
#include <zul/core/main-context.hpp>
#include <zul/zul-stats.h>
#include <zul/zul-session-types.h>
#include <zul/display/channel/display_channel.hpp>
#include <zul/display/channel/environment.hpp>
#include <zul/display/component/seamless_layout.hpp>
#include <zul/display/component/seamless_mode.hpp>
#include <zul/seamless/shim_naming.hpp>
#include <zul/seamless/window_classes.hpp>
#include <zul/seamless/window_manager.hpp>
#include <zul/display/render/mappable_view.hpp>
#include <zul/display/render_config.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-display-enum-types.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/poll.h>

#include "dispatch/display_dispatch.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace dd = zul::display::dispatch;
namespace dp = zul::display::pipeline;
namespace dcomp = zul::display::component;

extern "C" const char *pxq_describe_acceleration(void);

namespace {

constexpr const char *kDisplayComponentTarget = "ZUL:display";

// Property ids start at 1 because GObject reserves 0, so slot 0 of display_props stays null. The
// same numbers index display_props, select the case in the getter and setter, and are what
// display_notify takes, so an id added here also needs its spec in zul_display_class_init.
enum {
  DISPLAY_PROP_0,
  DISPLAY_PROP_STATUS,
  DISPLAY_PROP_SCREENSHOT_DOWNLOAD_STATUS,
  DISPLAY_PROP_PROTECT_CAPTURES,
  DISPLAY_PROP_READY,
  DISPLAY_PROP_CAPS,
  DISPLAY_PROP_LAYOUT,
  DISPLAY_PROP_HIGH_COLOR_ACCURACY,
  DISPLAY_PROP_SUPPORTS_RECONFIGURE,
  DISPLAY_PROP_SUPPORTS_RESIZE,
  DISPLAY_PROP_SEAMLESS_ACTIVE,
  DISPLAY_PROP_RENDERER_TYPE,
  DISPLAY_PROP_RENDERER_EXCLUDE_CAPS,
  DISPLAY_PROP_DEBUG_LAYER,
  DISPLAY_PROP_QUALITY,
  DISPLAY_PROP_ENABLED_CODECS,
  DISPLAY_PROP_ENABLE_QU,
  DISPLAY_PROP_LOSSLESS_COLORSPACE,
  DISPLAY_PROP_ENABLE_HARDWARE_DECODER,
  DISPLAY_PROP_ADAPTIVE_RESOLUTION,
  DISPLAY_PROP_ENABLE_DATAGRAMS,
  DISPLAY_PROP_SEAMLESS_FAILED,
  DISPLAY_N_PROPS
};
GParamSpec *display_props[DISPLAY_N_PROPS];

// These values index display_signals, which zul_display_class_init fills; an id without a matching
// g_signal_new call would emit signal 0.
enum { DISPLAY_SIGNAL_CONFIGURATION_RECEIVED, DISPLAY_SIGNAL_LAYOUT_REQUESTED, DISPLAY_SIGNAL_LAYOUT_RECEIVED, DISPLAY_N_SIGNALS };
guint display_signals[DISPLAY_N_SIGNALS];

// Sent to a channel in place of an unset quality. The quality property itself stays empty in that
// case, so a reader gets null while the channel works with Smooth, 30 and 90.
constexpr dd::DisplayQuality kDefaultQuality{dd::DisplayQualityMode::Smooth, 30, 90};

}  // namespace

// The C++ state lives outside the GObject struct because GObject hands out zeroed memory and runs
// no constructors. It is created in zul_display_init and deleted in display_finalize. Apart from
// seamless_slot its fields have no lock, so work done on the main thread goes back through
// run_on_glib_thread before it touches them.
struct DisplayData {
  // Borrowed through its own ref and unref members.
  ZulRenderWindow *render_window = nullptr;
  zul::display::Environment environment = zul::display::display_environment();
  dcomp::RenderBackend backend = dcomp::render_backend();
  zul::channel::ChannelHandle<ZulDisplayChannel> channel;
  std::vector<std::string> enabled_codecs;
  std::string lossless_colorspace;
  // This and the next two fields are read when display_ensure_render_system builds the render
  // system. Setting them afterwards changes the stored value and leaves the existing render system
  // as it is.
  ZulRendererType renderer_type = ZUL_RENDERER_TYPE_AUTO;
  std::uint32_t renderer_exclude_caps = 0;
  std::uint32_t debug_layer = 0;
  // Empty means that no quality was chosen, which is different from a chosen quality that happens
  // to equal kDefaultQuality: the property reads null in the first case and a value in the second.
  std::optional<dd::DisplayQuality> quality;
  bool enable_qu = false, enable_hardware_decoder = false, adaptive_resolution = false, enable_datagrams = false;
  // Kept after it has been sent, so that a channel bound later receives the same request from
  // display_push_settings. pending_configuration is kept the same way.
  std::optional<zul::display::DisplayLayout> requested_layout;
  std::unique_ptr<zul::display::PendingTimer> layout_request_timer;
  std::optional<bool> pending_configuration;
  std::unique_ptr<zul::display::PendingTimer> configuration_request_timer;
  GObject *pointer = nullptr;
  std::shared_ptr<dcomp::RenderSystem> render_system;
  // The cells the render system's object goes to once it exists.
  std::vector<std::shared_ptr<zul::display::RenderSystemCell>> render_system_cells;
  std::shared_ptr<zul::seamless::SeamlessInputCell> seamless_input;
  std::shared_ptr<dcomp::FrameProvider> frame_provider;
  // Either is supplied by set_server_clock or set_audio_anchor, or created by
  // display_ensure_frame_provider if still empty. Once set they stay, since the frame provider has
  // been built on them.
  dp::SharedServerClock server_clock, audio_anchor;
  // This value, audio_sync and sync_histogram can be set before a frame provider exists; they are
  // stored here and replayed into it when it is made.
  dcomp::SmoothPlayback smooth_playback;
  bool audio_sync = false;
  std::optional<zul::metrics::Histogram> sync_histogram;
  zul::metrics::Counter total_frames;
  zul::metrics::Histogram frame_latency;
  bool has_frame_metrics = false;
  std::shared_ptr<dd::FrameResponsivenessState> responsiveness;
  // The pending screenshot request: its completion (null bytes: the
  // server failed it) and its 20 s timer.
  std::function<void(std::optional<GBytes *>)> pending_screenshot;
  std::unique_ptr<zul::display::PendingTimer> screenshot_timer;
  // Seamless mode.
  bool seamless_requested = false, seamless_enabled = false, seamless_failed = false;
  // Raised by each start in enable_seamless, so a liveness check armed for an earlier start can
  // tell that it is out of date and do nothing.
  std::uint64_t seamless_generation = 0;
  // Both are microsecond readings of environment.now_us(). The second is empty until the first
  // window record of the current start arrives, and the liveness log then counts from it.
  std::optional<std::int64_t> seamless_init_at, first_window_info_at;
  std::uint32_t window_record_count = 0;
  std::unique_ptr<zul::display::PendingTimer> liveness_timer;
  std::vector<std::unique_ptr<zul::display::PendingTimer>> screen_timers;
  // Guards seamless_slot alone. The slot is copied or exchanged under the lock and the state is
  // used after the lock is released, so a shutdown does not run with the mutex held.
  std::mutex seamless_slot_mutex;
  dcomp::SeamlessHandle seamless_slot;
  // The streaming-events task of the bound channel ends when this changes.
  std::uint64_t channel_generation = 0;
};

struct _ZulDisplay {
  GObject parent_instance;
  DisplayData *d;
};

G_DEFINE_FINAL_TYPE(ZulDisplay, zul_display, G_TYPE_OBJECT)

namespace {

// Valid from zul_display_init until display_finalize, so it still works during and after dispose.
DisplayData &display_data(ZulDisplay *self) { return *self->d; }

// channel() hands out a reference, which is dropped before returning, so the core pointer carries
// no ownership. Use it at once and fetch it again in each callback: a kept pointer could outlive
// the channel after a rebind. Null means that no channel is bound.
dd::DisplayChannelCore *display_core(ZulDisplay *self) {
  ZulDisplayChannel *c = display_data(self).channel.channel();
  if (c == nullptr) return nullptr;
  dd::DisplayChannelCore *core = &zul::display::channel::core(c);
  g_object_unref(c);
  return core;
}

void display_notify(ZulDisplay *self, int prop) { g_object_notify_by_pspec(G_OBJECT(self), display_props[prop]); }

// GObject records the address of a GWeakRef, so it must not move or be copied. It therefore sits
// on the heap, the callbacks share it through the shared_ptr, and the last one clears it before
// the memory is freed.
std::shared_ptr<GWeakRef> display_weak(ZulDisplay *self) {
  auto *ref = new GWeakRef;
  g_weak_ref_init(ref, self);
  return std::shared_ptr<GWeakRef>(ref, [](GWeakRef *r) {
    g_weak_ref_clear(r);
    delete r;
  });
}

// The result owns a strong reference for as long as the caller keeps it, and is empty once the
// display is going away. Callbacks test it before they touch display_data.
zul::GObjectPtr<ZulDisplay> display_upgrade(const std::shared_ptr<GWeakRef> &weak) {
  return zul::GObjectPtr<ZulDisplay>(static_cast<ZulDisplay *>(g_weak_ref_get(weak.get())));
}

// ---- seamless hand-offs ----------------------------------------------------------

dcomp::SeamlessHandle display_take_seamless(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  // Taking and emptying the slot is one step under the lock, so of several callers that want to
  // shut the state down just one receives it and the others get null.
  std::lock_guard l(d.seamless_slot_mutex);
  return std::exchange(d.seamless_slot, nullptr);
}

// Copies the handle and leaves it in the slot. The copy keeps the state alive for the caller even
// if display_take_seamless empties the slot a moment later, which is why users also check
// is_active().
dcomp::SeamlessHandle display_seamless_clone(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  std::lock_guard l(d.seamless_slot_mutex);
  return d.seamless_slot;
}

// Work for the mirrored windows, on the viewer's main thread; dropped while
// no active state is installed.
void with_seamless_handler(ZulDisplay *self, std::function<void(zul::seamless::MacosPlatformHandler &)> task) {
  auto h = display_seamless_clone(self);
  if (!h || !h->is_active()) return;
  zul::seamless::with_handler(h, std::move(task));
}

// Back on the SDK thread's context, with the component if it still exists;
// at the default priority (a seamless window's move, the screens' layout):
// at an idle one, a context that draws without a pause never ran it.
void run_on_glib_thread(const std::shared_ptr<GWeakRef> &weak, std::function<void(ZulDisplay *)> task) {
  // The job is a heap pair because the call may return before the task runs; the destroy callback
  // frees it whether or not the display was still there.
  auto *job = new std::pair<std::shared_ptr<GWeakRef>, std::function<void(ZulDisplay *)>>(weak, std::move(task));
  // GLib runs the function directly, before this call returns, if the calling thread already owns
  // the context or can acquire it as its thread default. Otherwise it is queued. Callers must not
  // rely on the task running later.
  g_main_context_invoke_full(
      zul::main_context(), G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto *j = static_cast<std::pair<std::shared_ptr<GWeakRef>, std::function<void(ZulDisplay *)>> *>(data);
        // The strong reference taken here holds the display through the task, so a task that drops
        // the last outside reference does not pull the object from under itself.
        if (auto *self = static_cast<ZulDisplay *>(g_weak_ref_get(j->first.get()))) {
          j->second(self);
          g_object_unref(self);
        }
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) {
        delete static_cast<std::pair<std::shared_ptr<GWeakRef>, std::function<void(ZulDisplay *)>> *>(data);
      });
}

// Accepts null, so the result of display_take_seamless can be passed straight in. Input is unbound
// before the handler is shut down, so the pointer's channels are detached by the time the windows
// go.
void display_shutdown_seamless(const dcomp::SeamlessHandle &state) {
  if (!state) return;
  zul::seamless::unbind_input_channels(state);
  zul::seamless::shutdown_handler(state);
}

// ---- render glue -------------------------------------------------------------

void display_ensure_frame_provider(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  if (d.frame_provider) return;
  // A clock supplied earlier is kept. One created here fills the slot too, so a later
  // set_server_clock is refused rather than leaving the provider on a different clock from the
  // rest.
  if (!d.server_clock) d.server_clock = std::make_shared<dp::ServerClock>();
  if (!d.audio_anchor) d.audio_anchor = std::make_shared<dp::ServerClock>();
  d.frame_provider = d.backend.make_frame_provider(d.server_clock, d.audio_anchor);
  // Settings that arrived before the provider existed are replayed here. After this point their
  // setters write both the stored value and the provider.
  d.frame_provider->set_smooth_playback(d.smooth_playback);
  d.frame_provider->set_audio_sync(d.audio_sync);
  if (d.sync_histogram) d.frame_provider->set_sync_histogram(*d.sync_histogram);
}

// The pointer's cursor value (boxed, or an object) to the render system.
void display_push_cursor(GObject *pointer, dcomp::RenderSystem &rs) {
  // The lookup is not checked for null: the caller, display_wire_pointer, has already made sure
  // that the property exists and is boxed or an object.
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(pointer), "cursor");
  GValue v = G_VALUE_INIT;
  // Initialising the value with the property's own type lets one read serve both kinds; the branch
  // below then picks the matching accessor.
  g_value_init(&v, spec->value_type);
  g_object_get_property(pointer, "cursor", &v);
  rs.set_virtual_pointer_cursor(G_VALUE_HOLDS_OBJECT(&v) ? static_cast<gconstpointer>(g_value_get_object(&v))
                                                         : g_value_get_boxed(&v));
  // This releases the value's hold on the cursor, so the pointer passed above is lent for the
  // length of that call.
  g_value_unset(&v);
}

// The pointer's handlers live as long as the render system: they hold it
// weakly and do nothing once it is gone.
void display_wire_pointer(GObject *pointer, const std::shared_ptr<dcomp::RenderSystem> &rs) {
  if (pointer == nullptr) return;
  using Weak = std::weak_ptr<dcomp::RenderSystem>;
  // Each connection owns its own heap copy of the weak pointer, freed when GLib finalises the
  // closure. Sharing one copy among the three connections would free it more than once.
  auto free_weak = +[](gpointer data, GClosure *) { delete static_cast<Weak *>(data); };
  GObjectClass *klass = G_OBJECT_GET_CLASS(pointer);
  auto mode_of = [](GObject *p) {
    gint mode = 0;
    g_object_get(p, "pointer-mode", &mode, nullptr);
    return mode;
  };
  if (GParamSpec *ps = g_object_class_find_property(klass, "pointer-mode");
      ps != nullptr && (G_IS_PARAM_SPEC_ENUM(ps) || G_IS_PARAM_SPEC_INT(ps))) {
    g_signal_connect_data(pointer, "notify::pointer-mode", G_CALLBACK(+[](GObject *p, GParamSpec *, gpointer data) {
                            if (auto r = static_cast<Weak *>(data)->lock()) {
                              gint mode = 0;
                              g_object_get(p, "pointer-mode", &mode, nullptr);
                              r->set_pointer_mode(mode);
                            }
                          }),
                          new Weak(rs), free_weak, GConnectFlags(0));
    // A notify signal reports changes only, so the mode the pointer already has must be pushed
    // once by hand. The cursor below needs the same first push.
    rs->set_pointer_mode(mode_of(pointer));
  }
  // The cursor is the input area's boxed value (an object serves too).
  if (GParamSpec *ps = g_object_class_find_property(klass, "cursor");
      ps != nullptr && (G_IS_PARAM_SPEC_BOXED(ps) || G_IS_PARAM_SPEC_OBJECT(ps))) {
    g_signal_connect_data(pointer, "notify::cursor", G_CALLBACK(+[](GObject *p, GParamSpec *, gpointer data) {
                            if (auto r = static_cast<Weak *>(data)->lock()) display_push_cursor(p, *r);
                          }),
                          new Weak(rs), free_weak, GConnectFlags(0));
    display_push_cursor(pointer, *rs);
  }
  // Looking the signal up first lets a pointer type without it pass quietly; connecting to an
  // unknown signal name makes GLib log a warning.
  if (g_signal_lookup("virtual-pointer-moved", G_OBJECT_TYPE(pointer)) != 0)
    g_signal_connect_data(pointer, "virtual-pointer-moved", G_CALLBACK(+[](GObject *, gint x, gint y, gpointer data) {
                            if (auto r = static_cast<Weak *>(data)->lock()) r->set_virtual_pointer_position(x, y);
                          }),
                          new Weak(rs), free_weak, GConnectFlags(0));
}

// The mirrored windows draw the render system's newest frame.
void display_seamless_render(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  // The task and then the handler hold a reference: the render system may
  // go on this thread while the task waits for the main thread.
  std::shared_ptr<void> rs;
  // Both the render system and its object may be absent. The task is then still queued with an
  // empty rs, and the handler draws with whatever render system it was given before.
  if (GObject *o = d.render_system ? d.render_system->gobject() : nullptr)
    rs = std::shared_ptr<void>(g_object_ref(o), [](void *p) { g_object_unref(p); });
  with_seamless_handler(self, [rs](zul::seamless::MacosPlatformHandler &h) {
    // Handed over once per handler: with a render system already in place, later frames go
    // straight to render_frame. The second argument is the owner that keeps the raw pointer valid.
    if (h.render_system() == nullptr && rs) h.set_render_system(rs.get(), rs);
    h.render_frame();
  });
}

// Builds the render system on the first call and returns at once on later ones. It is not taken
// down when a channel goes, so it and the frame provider serve the channels that follow.
void display_ensure_render_system(ZulDisplay *self, GObject *pointer = nullptr) {
  DisplayData &d = display_data(self);
  if (d.render_system) return;
  // A window is given to a render system that exists; one held before is
  // the caller's mistake, said and let go.
  if (d.render_window != nullptr) {
    ZUL_LOG_ERROR(kDisplayComponentTarget, "A render window was set before the render system exists; released");
    dcomp::set_render_window(self, nullptr);
  }
  ZulRenderConfig *config =
      zul::display::render_config_new(d.renderer_type, zul::display::RendererCaps(d.renderer_exclude_caps), d.debug_layer);
  // The provider must come first, because make_render_system on the next line dereferences it.
  display_ensure_frame_provider(self);
  d.render_system = d.backend.make_render_system(*config, *d.frame_provider);
  zul_render_config_unref(config);
  auto weak = display_weak(self);
  // The callback holds the display weakly. The display owns the render system, so a strong
  // reference here would form a cycle and neither would be released.
  d.render_system->on_frame_presented([weak](std::uint64_t value) {
    auto self = display_upgrade(weak);
    if (!self) {
      ZUL_LOG_DEBUG(kDisplayComponentTarget, "Display gone, frame-presented ignored");
      return;
    }
    // The responsiveness state takes 32 bits, so larger values are dropped rather than cut:
    // 4294967296 would otherwise be recorded as 0.
    if (value > 0xFFFFFFFFull) return;
    DisplayData &dd_ = display_data(self.get());
    if (dd_.has_frame_metrics) dd_.frame_latency.record(static_cast<double>(value));
    if (dd_.responsiveness)
      dd_.responsiveness->record_frame_present(static_cast<std::uint32_t>(value), dd_.environment.now_us());
  });
  // Frames held back for smooth playback reach the renderer on its clock,
  // not with draw_frame: the mirrored windows draw them as they come. One
  // check waits at a time; ticks meanwhile are already answered by it.
  auto tick_pending = std::make_shared<std::atomic<bool>>(false);
  d.render_system->on_tick([weak, tick_pending] {
    // exchange returns the old value, so true means a check is already queued and this tick adds
    // nothing. Ten ticks before the queued check runs cost one task, not ten.
    if (tick_pending->exchange(true)) return;
    run_on_glib_thread(weak, [tick_pending](ZulDisplay *s) {
      // Cleared before the work rather than after it, so that a tick arriving while the frame is
      // drawn queues a new check instead of being lost.
      tick_pending->store(false);
      DisplayData &data = display_data(s);
      if (data.frame_provider && data.frame_provider->is_holding() && data.seamless_enabled && !data.seamless_failed)
        display_seamless_render(s);
    });
  });
  display_wire_pointer(pointer, d.render_system);
  // Delivers the object to the cells that share_render_system collected while there was none. The
  // list is then cleared, and cells given later are filled directly.
  if (GObject *object = d.render_system->gobject())
    for (auto &cell : d.render_system_cells) cell->set(object);
  d.render_system_cells.clear();
}

// ---- the streaming-events task -----------------------------------------------

wuk::rt::Task<void> display_streaming_events(std::shared_ptr<GWeakRef> weak, std::uint64_t generation,
                                             dp::LayoutReceiveStream layouts, dp::FrameReceiver frames) {
  for (;;) {
    // One result of the poll: stop, a layout or a stream event. For the layout the outer optional
    // says that a layout message came, and the inner one says whether that message carries a
    // layout.
    struct Next {
      bool stop = false;
      std::optional<std::optional<zul::display::DisplayLayout>> layout;
      std::optional<dp::StreamEvent> event;
    };
    // The lambda captures by reference, which holds because layouts and frames are parameters of
    // the coroutine and live in its frame across the suspension.
    auto polled = wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<Next> {
      // Layout messages are polled before frames, so with both waiting the layout signal goes out
      // first and the frame is taken on the next turn of the loop.
      auto l = layouts.poll_recv(cx);
      if (l.ready()) {
        Next n;
        auto v = l.take();
        if (!v)
          n.stop = true;
        else
          n.layout.emplace(std::move(*v));  // may hold no layout (the first)
        return n;
      }
      auto waker = cx.waker();
      // The waker is registered before the queue is looked at. In the other order, a frame
      // arriving between the look and the registration would wake nobody and wait for the next
      // one.
      frames.set_waker([waker] { waker.wake(); });
      if (auto ev = frames.poll_next_event()) {
        Next n;
        n.event = std::move(*ev);
        return n;
      }
      return wuk::rt::pending;
    });
    Next next = co_await std::move(polled);
    if (next.stop) break;
    // The strong reference is taken after the wait and dropped at the end of the turn. Held across
    // co_await, it would keep the display alive for as long as the stream was quiet.
    auto self = display_upgrade(weak);
    // A rebind raises channel_generation, so the old channel's task ends at its next event and
    // does not draw that event into the new session.
    if (!self || display_data(self.get()).channel_generation != generation) break;
    if (next.layout) {
      // The message carries the previous layout, while the current one is read from the channel.
      // If the channel has no layout by now, no signal is emitted.
      auto current = dcomp::layout(self.get());
      if (current) {
        ZulDisplayLayout *now = current->to_c();
        ZulDisplayLayout *previous = *next.layout ? (*next.layout)->to_c() : nullptr;
        g_signal_emit(self.get(), display_signals[DISPLAY_SIGNAL_LAYOUT_RECEIVED], 0, now, previous);
        zul_display_layout_unref(now);
        if (previous != nullptr) zul_display_layout_unref(previous);
      }
      continue;
    }
    if (next.event->frame) {
      ZUL_LOG_DEBUG(kDisplayComponentTarget, "Frame {} ready for rendering", next.event->frame->frame_id());
      dcomp::draw_frame(self.get(), *next.event->frame, next.event->frame->is_first_frame());
    } else {
      dcomp::handle_layout_change(self.get());
    }
  }
  ZUL_LOG_DEBUG(kDisplayComponentTarget, "streaming_events_polling_task exiting...");
}

// ---- channel notifications -----------------------------------------------------

struct DisplayHandler {
  std::shared_ptr<GWeakRef> weak;
};

void display_handler_free(gpointer data, GClosure *) { delete static_cast<DisplayHandler *>(data); }

zul::GObjectPtr<ZulDisplay> display_of(gpointer data) { return display_upgrade(static_cast<DisplayHandler *>(data)->weak); }

// Mirrors a change on the channel as a notify on the display. The display stores no copy of these
// values; display_get_property reads them from the channel core. Note that the channel's
// display-caps is called caps here.
void display_on_notify(GObject *channel, GParamSpec *pspec, gpointer data) {
  auto self = display_of(data);
  if (!self) return;
  const std::string name = pspec->name;
  DisplayData &d = display_data(self.get());
  auto &core = zul::display::channel::core(ZUL_DISPLAY_CHANNEL(channel));
  if (name == "high-color-accuracy") display_notify(self.get(), DISPLAY_PROP_HIGH_COLOR_ACCURACY);
  else if (name == "display-caps") display_notify(self.get(), DISPLAY_PROP_CAPS);
  else if (name == "supports-reconfigure") {
    // A request stored while the channel could not carry it goes out as soon as it can, without
    // the one-second wait. It is sent before the notify, so listeners run after the request has
    // left.
    if (d.pending_configuration && core.supports_reconfigure()) core.request_configuration(*d.pending_configuration);
    display_notify(self.get(), DISPLAY_PROP_SUPPORTS_RECONFIGURE);
  } else if (name == "supports-resize") {
    if (d.requested_layout && core.supports_resize()) core.request_layout(*d.requested_layout);
    display_notify(self.get(), DISPLAY_PROP_SUPPORTS_RESIZE);
  } else if (name == "screenshot-download-status") display_notify(self.get(), DISPLAY_PROP_SCREENSHOT_DOWNLOAD_STATUS);
  else if (name == "protect-captures") display_notify(self.get(), DISPLAY_PROP_PROTECT_CAPTURES);
  else if (name == "ready") display_notify(self.get(), DISPLAY_PROP_READY);
}

void display_on_configuration(GObject *, gboolean high, gpointer data) {
  auto self = display_of(data);
  if (self) g_signal_emit(self.get(), display_signals[DISPLAY_SIGNAL_CONFIGURATION_RECEIVED], 0, high);
}

void display_on_screenshot(GObject *, GBytes *bytes, gpointer data) {
  auto self = display_of(data);
  if (!self) return;
  // The request is taken out before it is completed, so that the completion may start another
  // screenshot without being told that one is pending. Assigning null is needed because a
  // moved-from std::function has no defined content.
  auto pending = std::move(display_data(self.get()).pending_screenshot);
  display_data(self.get()).pending_screenshot = nullptr;
  // Reached when a reply comes after the timer has already completed the request as timed out.
  if (!pending) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "Screenshot received with no outstanding request, ignoring");
    return;
  }
  pending(bytes);
}

// Keyed by the number the server sent; the eight edge drags share one text.
constexpr auto kDisplayCommandTexts = zul::enum_texts<std::uint32_t>({
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_MENU_MOVE, "MenuMove"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_MENU_SIZE, "MenuSize"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_DRAG_MOVE, "DragMove"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_MINIMIZE, "Minimize"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_MAXIMIZE, "Maximize"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_RESTORE, "Restore"},
    {ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_FLASH, "Flash"},
});

const char *display_command_name(std::uint32_t command) {
  // This relies on the edge-drag commands being numbered without gaps from TOP_LEFT to
  // LEFT_CENTER. The result chooses the fallback text used when the table has no entry for the
  // number.
  const bool edge_drag = command >= ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_DRAG_SIZE_TOP_LEFT &&
                         command <= ZUL__DISPLAY__SEAMLESS_SERVER_COMMAND__COMMAND__SERVER_WINDOW_DRAG_SIZE_LEFT_CENTER;
  return kDisplayCommandTexts.c_str(command, edge_drag ? "DragSize" : "Unknown");
}

// Prepares a server-supplied process name for the log by dropping control bytes, so that it cannot
// break the line: the bytes "a", newline, "b", 127 come out as "ab". Bytes from 128 up are kept,
// which leaves UTF-8 names readable.
std::string display_sanitize(const std::string &text) {
  std::string out;
  // The unsigned type matters: where char is signed, bytes from 128 up would be negative, fail the
  // test against 32 and vanish.
  for (unsigned char c : text)
    if (c >= 32 && c != 127) out.push_back(static_cast<char>(c));
  return out;
}

void display_on_seamless_data(GObject *, gpointer boxed, gpointer data) {
  auto self = display_of(data);
  if (!self) return;
  DisplayData &d = display_data(self.get());
  // The handlers stay connected to the channel after seamless mode ends, so this test is what
  // makes them quiet.
  if (!d.seamless_enabled) return;
  const auto &w = zul::display::channel::seamless_window_data(boxed);
  ZUL_LOG_INFO(kDisplayComponentTarget,
               "SEAMLESS: Received window data - ID: {}, Process: '{}' ({}), Pos: ({},{}), Size: {}x{}, State: {} ({})",
               w.window.id, display_sanitize(w.window.process_name), w.window.process_id, w.window.x, w.window.y,
               w.window.width, w.window.height, w.window.state, zul::seamless::state_name(w.window.state));
  const std::uint32_t before = d.window_record_count;
  // The count stops at its maximum instead of wrapping to 0. Zero has a meaning here: it marks the
  // next record as the first one, and it tells the liveness check that nothing was received.
  if (d.window_record_count != 0xFFFFFFFFu) d.window_record_count += 1;
  if (before == 0) {
    const std::int64_t now = d.environment.now_us();
    // Microseconds to milliseconds: a start at 2000000 and a first record at 2350000 give 350ms.
    ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: first WindowInfo received {}ms after seamless init",
                 d.seamless_init_at ? (now - *d.seamless_init_at) / 1000 : 0);
    d.first_window_info_at = now;
  }
  // The fields are copied out of the boxed signal argument, since the task below may run on the
  // main thread after this handler has returned.
  zul::seamless::WindowData record;
  record.title = w.window.title;
  record.process_name = w.window.process_name;
  record.window_id = w.window.id;
  record.process_id = w.window.process_id;
  record.x = w.window.x;
  record.y = w.window.y;
  record.width = w.window.width;
  record.height = w.window.height;
  record.state = w.window.state;
  record.attributes = w.window.attributes;
  record.z_order = w.window.z_order;
  with_seamless_handler(self.get(), [record = std::move(record), mask = w.update_mask,
                                     icon = w.icon_large](zul::seamless::MacosPlatformHandler &h) {
    // The icon is stored under the window's id before the window is touched, so it is already
    // there when the window is created or updated.
    if (icon) h.store_icon_data(record.window_id, *icon);
    h.create_or_update_window(record, mask);
  });
}

void display_on_seamless_command(GObject *, guint command, guint64 window_id, gpointer data) {
  auto self = display_of(data);
  if (!self || !display_data(self.get()).seamless_enabled) return;
  ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: Received seamless command {} ({}) for window {}", command,
               display_command_name(command), window_id);
  with_seamless_handler(self.get(), [command, window_id](zul::seamless::MacosPlatformHandler &h) {
    h.handle_seamless_command(command, window_id);
  });
}

void display_on_tracking_available(GObject *, gpointer data) {
  auto self = display_of(data);
  // Tracking is asked for only while seamless mode is on. If the mode is switched on later in the
  // session, enable_seamless_live makes the same call itself.
  if (!self || !display_data(self.get()).seamless_enabled) return;
  if (dd::DisplayChannelCore *c = display_core(self.get())) c->start_window_tracking();
}

// Brings a newly bound channel up to the stored settings, so that what was set without a channel
// is not lost. It needs the render system, whose capabilities it reads at the end; the binder in
// set_display_channel creates one first if it is missing.
void display_push_settings(ZulDisplay *self, ZulDisplayChannel *channel) {
  DisplayData &d = display_data(self);
  auto &core = zul::display::channel::core(channel);
  core.set_enabled_codecs(d.enabled_codecs);
  core.set_enable_qu(d.enable_qu);
  core.set_quality(d.quality.value_or(kDefaultQuality));
  core.set_lossless_colorspace(d.lossless_colorspace);
  core.set_enable_hardware_decoder(d.enable_hardware_decoder);
  core.set_datagrams_enabled(d.enable_datagrams);
  if (d.pending_configuration) core.request_configuration(*d.pending_configuration);
  // If resizing is not yet supported the layout stays stored, and display_on_notify sends it when
  // supports-resize turns true.
  if (d.requested_layout && core.supports_resize()) core.request_layout(*d.requested_layout);
  // The mask drops capability bits that have no public name, as the renderer-exclude-caps setter
  // does.
  core.set_renderer_caps(d.render_system->renderer_caps() & ZUL_RENDERER_CAPS_KNOWN);
}

// ---- properties ----------------------------------------------------------------

void display_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_DISPLAY(object);
  DisplayData &d = display_data(self);
  // The core may be null from here on, and each channel-backed case supplies its own answer for
  // that. Without a channel protect-captures and supports-resize read true, while ready,
  // high-color-accuracy and supports-reconfigure read false.
  dd::DisplayChannelCore *core = display_core(self);
  switch (id) {
    case DISPLAY_PROP_STATUS:
      g_value_set_enum(value, core != nullptr ? ZUL_FEATURE_STATUS_ACTIVE : ZUL_FEATURE_STATUS_NOT_AVAILABLE);
      break;
    case DISPLAY_PROP_SCREENSHOT_DOWNLOAD_STATUS:
      g_value_set_enum(value, core != nullptr ? static_cast<gint>(core->screenshot_download_status())
                                              : ZUL_FEATURE_STATUS_NOT_AVAILABLE);
      break;
    case DISPLAY_PROP_PROTECT_CAPTURES: g_value_set_boolean(value, core == nullptr || core->protect_captures()); break;
    case DISPLAY_PROP_READY: g_value_set_boolean(value, core != nullptr && core->ready()); break;
    case DISPLAY_PROP_CAPS:
      if (core != nullptr && core->display_caps()) {
        // A stack value is enough, because g_value_set_boxed stores a copy made by the type's copy
        // function.
        ZulDisplayCaps caps{core->display_caps()->max_heads, core->display_caps()->max_head_width,
                            core->display_caps()->max_head_height};
        g_value_set_boxed(value, &caps);
      } else {
        g_value_set_boxed(value, nullptr);
      }
      break;
    case DISPLAY_PROP_LAYOUT: {
      auto l = dcomp::layout(self);
      // to_c() returns a reference owned by the caller, and take_boxed passes it to the value.
      // With g_value_set_boxed it would leak.
      g_value_take_boxed(value, l ? l->to_c() : nullptr);
      break;
    }
    case DISPLAY_PROP_HIGH_COLOR_ACCURACY: g_value_set_boolean(value, core != nullptr && core->high_color_accuracy()); break;
    case DISPLAY_PROP_SUPPORTS_RECONFIGURE: g_value_set_boolean(value, core != nullptr && core->supports_reconfigure()); break;
    case DISPLAY_PROP_SUPPORTS_RESIZE: g_value_set_boolean(value, core == nullptr || core->supports_resize()); break;
    case DISPLAY_PROP_SEAMLESS_ACTIVE: g_value_set_boolean(value, d.seamless_enabled && !d.seamless_failed); break;
    case DISPLAY_PROP_RENDERER_TYPE: g_value_set_enum(value, d.renderer_type); break;
    case DISPLAY_PROP_RENDERER_EXCLUDE_CAPS: g_value_set_flags(value, d.renderer_exclude_caps); break;
    case DISPLAY_PROP_DEBUG_LAYER: g_value_set_uint(value, d.debug_layer); break;
    case DISPLAY_PROP_QUALITY:
      if (d.quality) {
        ZulDisplayQuality q{static_cast<guint32>(d.quality->mode), d.quality->minimum, d.quality->maximum};
        g_value_set_boxed(value, &q);
      } else {
        g_value_set_boxed(value, nullptr);
      }
      break;
    case DISPLAY_PROP_ENABLED_CODECS: {
      // The builder copies each string, and g_strv_builder_end yields a new array that the value
      // takes over. With no codecs the result is an empty array, not null.
      GStrvBuilder *b = g_strv_builder_new();
      for (const auto &c : d.enabled_codecs) g_strv_builder_add(b, c.c_str());
      g_value_take_boxed(value, g_strv_builder_end(b));
      g_strv_builder_unref(b);
      break;
    }
    case DISPLAY_PROP_ENABLE_QU: g_value_set_boolean(value, d.enable_qu); break;
    case DISPLAY_PROP_LOSSLESS_COLORSPACE: g_value_set_string(value, d.lossless_colorspace.c_str()); break;
    case DISPLAY_PROP_ENABLE_HARDWARE_DECODER: g_value_set_boolean(value, d.enable_hardware_decoder); break;
    case DISPLAY_PROP_ADAPTIVE_RESOLUTION: g_value_set_boolean(value, d.adaptive_resolution); break;
    case DISPLAY_PROP_ENABLE_DATAGRAMS: g_value_set_boolean(value, d.enable_datagrams); break;
    case DISPLAY_PROP_SEAMLESS_FAILED: g_value_set_boolean(value, d.seamless_failed); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Used for settings that are stored and announced but not pushed to a bound channel from here. The
// hardware decoder and datagram flags reach a channel through display_push_settings when it is
// bound.
void display_set_bool(ZulDisplay *self, bool &field, bool value, int prop) {
  if (field == value) return;
  field = value;
  display_notify(self, prop);
}

void display_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_DISPLAY(object);
  DisplayData &d = display_data(self);
  // Null during construction, when GObject sets the construct properties; the values are then just
  // stored and wait for display_push_settings.
  dd::DisplayChannelCore *core = display_core(self);
  switch (id) {
    case DISPLAY_PROP_RENDERER_TYPE: d.renderer_type = static_cast<ZulRendererType>(g_value_get_enum(value)); break;
    case DISPLAY_PROP_RENDERER_EXCLUDE_CAPS:
      d.renderer_exclude_caps = g_value_get_flags(value) & ZUL_RENDERER_CAPS_KNOWN;
      break;
    case DISPLAY_PROP_DEBUG_LAYER: d.debug_layer = g_value_get_uint(value); break;
    case DISPLAY_PROP_QUALITY: {
      const auto *q = static_cast<const ZulDisplayQuality *>(g_value_get_boxed(value));
      // A null value clears the quality. With next empty and d.quality empty the comparison below
      // ends the case; with a quality stored, the channel is sent 30 to 90 in Smooth mode and the
      // property goes back to null.
      std::optional<dd::DisplayQuality> next;
      if (q != nullptr) next = dd::DisplayQuality{static_cast<dd::DisplayQualityMode>(q->mode), q->minimum, q->maximum};
      // The properties flagged G_PARAM_EXPLICIT_NOTIFY return early on an unchanged value, so
      // listeners hear real changes. This also keeps the construct defaults silent, since they
      // match the initial fields.
      if (next == d.quality) break;
      const dd::DisplayQuality effective = next.value_or(kDefaultQuality);
      ZUL_LOG_INFO(kDisplayComponentTarget, "Received quality change request ({} - {})", effective.minimum,
                   effective.maximum);
      if (core != nullptr) core->set_quality(effective);
      d.quality = next;
      display_notify(self, DISPLAY_PROP_QUALITY);
      break;
    }
    case DISPLAY_PROP_ENABLED_CODECS: {
      std::vector<std::string> next;
      // A null array counts as an empty list. Clearing the list is still pushed to the channel and
      // notified; just the log line is left out.
      if (auto **v = static_cast<gchar **>(g_value_get_boxed(value)))
        for (; *v != nullptr; ++v) next.emplace_back(*v);
      if (next == d.enabled_codecs) break;
      if (!next.empty()) ZUL_LOG_INFO(kDisplayComponentTarget, "Setting enabled codecs to {}", fmt::join(next, ", "));
      if (core != nullptr) core->set_enabled_codecs(next);
      d.enabled_codecs = std::move(next);
      display_notify(self, DISPLAY_PROP_ENABLED_CODECS);
      break;
    }
    case DISPLAY_PROP_ENABLE_QU: {
      const bool v = g_value_get_boolean(value);
      if (v == d.enable_qu) break;
      ZUL_LOG_INFO(kDisplayComponentTarget, "Configuring QU enabled: {}", v ? "enabled" : "disabled");
      d.enable_qu = v;
      if (core != nullptr) core->set_enable_qu(v);
      display_notify(self, DISPLAY_PROP_ENABLE_QU);
      break;
    }
    case DISPLAY_PROP_LOSSLESS_COLORSPACE: {
      const char *s = g_value_get_string(value);
      // Null is folded into the empty string, so setting null when the value is empty is no
      // change.
      std::string next = s != nullptr ? s : "";
      if (next == d.lossless_colorspace) break;
      d.lossless_colorspace = next;
      if (core != nullptr) core->set_lossless_colorspace(next);
      display_notify(self, DISPLAY_PROP_LOSSLESS_COLORSPACE);
      break;
    }
    case DISPLAY_PROP_ENABLE_HARDWARE_DECODER:
      display_set_bool(self, d.enable_hardware_decoder, g_value_get_boolean(value), DISPLAY_PROP_ENABLE_HARDWARE_DECODER);
      break;
    case DISPLAY_PROP_ADAPTIVE_RESOLUTION:
      display_set_bool(self, d.adaptive_resolution, g_value_get_boolean(value), DISPLAY_PROP_ADAPTIVE_RESOLUTION);
      break;
    case DISPLAY_PROP_ENABLE_DATAGRAMS:
      display_set_bool(self, d.enable_datagrams, g_value_get_boolean(value), DISPLAY_PROP_ENABLE_DATAGRAMS);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void display_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_display_parent_class)->constructed(object);
  ZUL_LOG_INFO(kDisplayComponentTarget, "{}", pxq_describe_acceleration());
}

// GObject may run dispose more than once, so each step leaves its field empty and does nothing on
// a second pass. The data itself stays until display_finalize, because properties can still be
// read in between.
void display_dispose(GObject *object) {
  auto *self = ZUL_DISPLAY(object);
  DisplayData &d = display_data(self);
  ZUL_LOG_INFO(kDisplayComponentTarget, "Disposing Display component");
  // The timers go first, so none of them can fire into the teardown that follows.
  d.configuration_request_timer.reset();
  d.layout_request_timer.reset();
  d.liveness_timer.reset();
  d.screen_timers.clear();
  if (auto state = display_take_seamless(self)) {
    display_shutdown_seamless(state);
    d.seamless_enabled = false;
  }
  // A waiting screenshot loses its sender: it ends as cancelled.
  if (auto pending = std::exchange(d.pending_screenshot, nullptr)) pending(std::nullopt);
  g_clear_object(&d.pointer);
  dcomp::set_render_window(self, nullptr);
  G_OBJECT_CLASS(zul_display_parent_class)->dispose(object);
}

void display_finalize(GObject *object) {
  auto *self = ZUL_DISPLAY(object);
  delete self->d;
  self->d = nullptr;
  G_OBJECT_CLASS(zul_display_parent_class)->finalize(object);
}

}  // namespace

extern "C" {
// Null in gives null out. The copy is a plain memory copy, which suffices for a struct of three
// 32-bit numbers, and it pairs with the g_free in zul_display_quality_free.
ZUL_API ZulDisplayQuality *zul_display_quality_copy(const ZulDisplayQuality *quality) {
  return quality != nullptr ? static_cast<ZulDisplayQuality *>(g_memdup2(quality, sizeof *quality)) : nullptr;
}
ZUL_API void zul_display_quality_free(ZulDisplayQuality *quality) { g_free(quality); }
ZUL_DEFINE_BOXED_GET_TYPE(zul_display_quality_get_type, "ZulDisplayQuality", zul_display_quality_copy,
                          zul_display_quality_free)
}

// Runs before GObject sets the construct properties, so display_set_property already finds its
// data.
static void zul_display_init(ZulDisplay *self) { self->d = new DisplayData(); }

static void zul_display_class_init(ZulDisplayClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->constructed = display_constructed;
  o->dispose = display_dispose;
  o->finalize = display_finalize;
  o->get_property = display_get_property;
  o->set_property = display_set_property;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const auto rwc = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  // Adding G_PARAM_EXPLICIT_NOTIFY stops GObject from sending a notify on each set; the setter
  // then has to send it. Properties with plain rwc are notified by GObject, so their cases in the
  // setter do not call display_notify.
  const auto rwce = static_cast<GParamFlags>(rwc | G_PARAM_EXPLICIT_NOTIFY);
  const auto rwe = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  display_props[DISPLAY_PROP_STATUS] = g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS,
                                                         ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  display_props[DISPLAY_PROP_SCREENSHOT_DOWNLOAD_STATUS] = g_param_spec_enum(
      "screenshot-download-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  display_props[DISPLAY_PROP_PROTECT_CAPTURES] = g_param_spec_boolean("protect-captures", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_READY] = g_param_spec_boolean("ready", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_CAPS] = g_param_spec_boxed("caps", nullptr, nullptr, ZUL_TYPE_DISPLAY_CAPS, ro);
  display_props[DISPLAY_PROP_LAYOUT] = g_param_spec_boxed("layout", nullptr, nullptr, zul_display_layout_get_type(), ro);
  display_props[DISPLAY_PROP_HIGH_COLOR_ACCURACY] = g_param_spec_boolean("high-color-accuracy", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_SUPPORTS_RECONFIGURE] =
      g_param_spec_boolean("supports-reconfigure", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_SUPPORTS_RESIZE] = g_param_spec_boolean("supports-resize", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_SEAMLESS_ACTIVE] = g_param_spec_boolean("seamless-active", nullptr, nullptr, FALSE, ro);
  display_props[DISPLAY_PROP_RENDERER_TYPE] = g_param_spec_enum("renderer-type", nullptr, nullptr, ZUL_TYPE_RENDERER_TYPE,
                                                                ZUL_RENDERER_TYPE_AUTO, rwc);
  display_props[DISPLAY_PROP_RENDERER_EXCLUDE_CAPS] =
      // Lax: unnamed bits are cleared rather than refusing the whole value.
      g_param_spec_flags("renderer-exclude-caps", nullptr, nullptr, ZUL_TYPE_RENDERER_CAPS, 0,
                         static_cast<GParamFlags>(rwc | G_PARAM_LAX_VALIDATION));
  display_props[DISPLAY_PROP_DEBUG_LAYER] = g_param_spec_uint("debug-layer", nullptr, nullptr, 0, G_MAXUINT32, 0, rwc);
  display_props[DISPLAY_PROP_QUALITY] = g_param_spec_boxed("quality", nullptr, nullptr, ZUL_TYPE_DISPLAY_QUALITY, rwce);
  display_props[DISPLAY_PROP_ENABLED_CODECS] = g_param_spec_boxed("enabled-codecs", nullptr, nullptr, G_TYPE_STRV, rwce);
  display_props[DISPLAY_PROP_ENABLE_QU] = g_param_spec_boolean("enable-qu", nullptr, nullptr, FALSE, rwce);
  display_props[DISPLAY_PROP_LOSSLESS_COLORSPACE] =
      g_param_spec_string("lossless-colorspace", nullptr, nullptr, "", rwce);
  display_props[DISPLAY_PROP_ENABLE_HARDWARE_DECODER] =
      g_param_spec_boolean("enable-hardware-decoder", nullptr, nullptr, FALSE, rwce);
  display_props[DISPLAY_PROP_ADAPTIVE_RESOLUTION] =
      g_param_spec_boolean("adaptive-resolution", nullptr, nullptr, FALSE, rwce);
  display_props[DISPLAY_PROP_ENABLE_DATAGRAMS] = g_param_spec_boolean("enable-datagrams", nullptr, nullptr, FALSE, rwe);
  display_props[DISPLAY_PROP_SEAMLESS_FAILED] = g_param_spec_boolean("seamless-failed", nullptr, nullptr, FALSE, ro);
  g_object_class_install_properties(o, DISPLAY_N_PROPS, display_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  display_signals[DISPLAY_SIGNAL_CONFIGURATION_RECEIVED] = g_signal_new(
      "configuration-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  display_signals[DISPLAY_SIGNAL_LAYOUT_REQUESTED] =
      g_signal_new("layout-requested", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  // The arguments are the current layout and then the previous one; the second is null if there
  // was none before.
  display_signals[DISPLAY_SIGNAL_LAYOUT_RECEIVED] =
      g_signal_new("layout-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   zul_display_layout_get_type(), zul_display_layout_get_type());
}

namespace zul::display::component {

// The result carries a reference that the caller must drop with g_object_unref, or is null without
// a channel.
ZulDisplayChannel *display_channel(ZulDisplay *display) { return display_data(display).channel.channel(); }

// Binds a channel, or unbinds with null. The order matters: the render system comes first, the old
// seamless state is shut down next, then the generation is raised and the new task started, and
// only after the channel is bound can seamless mode start on it.
void set_display_channel(ZulDisplay *self, ZulDisplayChannel *channel, std::optional<InputComponents> inputs) {
  DisplayData &d = display_data(self);
  if (inputs) {
    display_ensure_render_system(self, inputs->pointer);
    // The seamless windows draw with the render system once it exists: a
    // seamless session already running gets it now rather than with its
    // next frame.
    if (d.seamless_enabled && d.render_system) {
      if (GObject *o = d.render_system->gobject()) {
        std::shared_ptr<void> rs(g_object_ref(o), [](void *p) { g_object_unref(p); });
        with_seamless_handler(self, [rs](zul::seamless::MacosPlatformHandler &h) { h.set_render_system(rs.get(), rs); });
      }
    }
    GObject *previous = d.pointer;
    // The new pointer is referenced before the old one is released. If both are the same object,
    // the other order could free it in between.
    d.pointer = inputs->pointer != nullptr ? G_OBJECT(g_object_ref(inputs->pointer)) : nullptr;
    if (previous != nullptr) g_object_unref(previous);
  } else {
    g_clear_object(&d.pointer);
    // The input channels go with the connection's: the seamless windows
    // stop forwarding to them whether or not a display channel was bound.
    if (auto state = display_seamless_clone(self)) zul::seamless::unbind_input_channels(state);
  }
  if (d.channel.is_set()) {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Closing existing display channel ({})",
                 channel != nullptr ? "received new channel notification" : "disconnected");
    // Ends the old session's windows but leaves seamless_requested alone, which is why the new
    // channel gets seamless mode again further down.
    if (auto state = display_take_seamless(self)) {
      display_shutdown_seamless(state);
      d.seamless_enabled = false;
      d.liveness_timer.reset();
    }
  }
  // Raised on unbinding too, so that the old channel's task stops even if no new one takes its
  // place.
  d.channel_generation += 1;
  if (channel != nullptr) {
    ZUL_LOG_DEBUG(kDisplayComponentTarget, "Starting streaming events polling task for channel");
    auto &frames = zul::display::channel::received_frames(channel);
    // The streaming task is bound to the calling thread's default context and draws there. The
    // call returns a reference, which is dropped once the task has been spawned.
    GMainContext *context = g_main_context_ref_thread_default();
    wuk::rt::spawn_local(context, display_streaming_events(display_weak(self), d.channel_generation,
                                                           frames.layout_events(), frames.frame_receiver()));
    g_main_context_unref(context);
  } else {
    ZUL_LOG_DEBUG(kDisplayComponentTarget, "Display channel removed from the display component");
  }
  // The callback prepares the new channel and returns the handler ids for the handle to keep.
  // Settings are pushed before the handlers are connected, so notifies raised by the push itself
  // are not mirrored.
  d.channel.set(channel, [self](ZulDisplayChannel *c) {
    DisplayData &data = display_data(self);
    // Needed when a channel arrives without input components, since that path above does not build
    // the render system. Both display_push_settings and draw_frame depend on it.
    if (!data.render_system) display_ensure_render_system(self);
    display_push_settings(self, c);
    std::vector<zul::metrics::Label> labels;
    for (auto &[k, v] : zul::display::channel::metric_labels(c)) labels.push_back({k, v});
    data.total_frames = zul::metrics::register_counter(zul::metrics::Key("total_frames", labels));
    data.frame_latency = zul::metrics::register_histogram(zul::metrics::Key("frame_latency", labels));
    data.has_frame_metrics = true;
    std::vector<gulong> ids;
    for (const char *signal : {"notify::high-color-accuracy", "notify::display-caps", "notify::supports-reconfigure",
                               "notify::supports-resize", "notify::screenshot-download-status",
                               "notify::protect-captures", "notify::ready"})
      ids.push_back(g_signal_connect_data(c, signal, G_CALLBACK(display_on_notify), new DisplayHandler{display_weak(self)},
                                          display_handler_free, GConnectFlags(0)));
    ids.push_back(g_signal_connect_data(c, "display-configuration-received", G_CALLBACK(display_on_configuration),
                                        new DisplayHandler{display_weak(self)}, display_handler_free, GConnectFlags(0)));
    ids.push_back(g_signal_connect_data(c, "screenshot-received", G_CALLBACK(display_on_screenshot),
                                        new DisplayHandler{display_weak(self)}, display_handler_free, GConnectFlags(0)));
    // The seamless handlers stay for the life of the channel object.
    g_signal_connect_data(c, "seamless-data-received", G_CALLBACK(display_on_seamless_data),
                          new DisplayHandler{display_weak(self)}, display_handler_free, GConnectFlags(0));
    g_signal_connect_data(c, "seamless-command-received", G_CALLBACK(display_on_seamless_command),
                          new DisplayHandler{display_weak(self)}, display_handler_free, GConnectFlags(0));
    g_signal_connect_data(c, "seamless-tracking-available", G_CALLBACK(display_on_tracking_available),
                          new DisplayHandler{display_weak(self)}, display_handler_free, GConnectFlags(0));
    return ids;
  });
  // Runs after the channel is bound, so that requests made by the start have a channel to go to.
  if (channel != nullptr && d.seamless_requested) enable_seamless(self);
  display_notify(self, DISPLAY_PROP_STATUS);
  display_notify(self, DISPLAY_PROP_PROTECT_CAPTURES);
  display_notify(self, DISPLAY_PROP_SUPPORTS_RECONFIGURE);
}

// Returns a copy, read from the channel. An empty result means either that no channel is bound or
// that the channel has no layout yet.
std::optional<DisplayLayout> layout(ZulDisplay *self) {
  ZulDisplayChannel *c = display_data(self).channel.channel();
  if (c == nullptr) return std::nullopt;
  std::optional<DisplayLayout> out = zul::display::channel::received_frames(c).layout();
  g_object_unref(c);
  return out;
}

std::optional<DisplayLayout> requested_layout(ZulDisplay *self) { return display_data(self).requested_layout; }

void request_layout(ZulDisplay *self, DisplayLayout layout) {
  // While seamless mode is on, the caller's layout gives way to that of the local screens. If none
  // can be made, the caller's layout is used after all.
  if (display_data(self).seamless_enabled) {
    if (auto local = get_seamless_layout()) {
      ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: Overriding layout request with local screen layout: {}",
                   local->description());
      layout = std::move(*local);
    }
  }
  request_layout_internal(self, std::move(layout));
}

void request_layout_internal(ZulDisplay *self, DisplayLayout layout) {
  DisplayData &d = display_data(self);
  const DisplayLayoutComparator cmp{0, false, false, true, true};
  // An equal layout keeps the stored one and its log line quiet, but the request still goes on to
  // the timer below. layout_equals_current compares with the same settings, so change both
  // together.
  if (!d.requested_layout || !cmp.compare_inner(*d.requested_layout, layout)) {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Requesting new layout ({})", layout.description());
    d.requested_layout = std::move(layout);
  }
  dd::DisplayChannelCore *core = display_core(self);
  if (core == nullptr) return;
  // The request is not lost here despite the warning: it was stored above, and display_on_notify
  // sends it if supports-resize turns true.
  if (!core->supports_resize()) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "Client resize is not enabled, ignoring new layout request");
    return;
  }
  // Dropping the old timer restarts the wait. Requests at 0, 400 and 900 ms lead to one send at
  // about 1900 ms.
  d.layout_request_timer.reset();
  auto weak = display_weak(self);
  d.layout_request_timer = d.environment.timers->start(1000, [weak] {
    auto s = display_upgrade(weak);
    if (!s) return false;
    DisplayData &data = display_data(s.get());
    // The timer is forgotten, and it does not repeat.
    auto keep = std::move(data.layout_request_timer);
    dd::DisplayChannelCore *c = display_core(s.get());
    if (c == nullptr) {
      ZUL_LOG_INFO(kDisplayComponentTarget, "Tried to request a layout when there is no display channel, scheduling request");
      return false;
    }
    // Reads the stored layout instead of one captured when the timer was set, and checks support
    // again because the channel may have changed during the second. The signal is emitted only if
    // a request was really sent.
    if (data.requested_layout && c->supports_resize()) {
      c->request_layout(*data.requested_layout);
      g_signal_emit(s.get(), display_signals[DISPLAY_SIGNAL_LAYOUT_REQUESTED], 0);
    }
    return false;
  });
}

// Follows the pattern of request_layout_internal: store, return if the channel cannot take it,
// then wait one second. A value stored without a channel is sent when one is bound, and two
// opposite requests within the second leave just the last.
void request_configuration(ZulDisplay *self, bool high) {
  DisplayData &d = display_data(self);
  if (!d.pending_configuration || *d.pending_configuration != high) {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Requesting new configuration (high color accuracy: {})",
                 high ? "enabled" : "disabled");
    d.pending_configuration = high;
  }
  dd::DisplayChannelCore *core = display_core(self);
  if (core == nullptr) return;
  if (!core->supports_reconfigure()) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "Client reconfigure is not supported, ignoring new configuration request");
    return;
  }
  d.configuration_request_timer.reset();
  auto weak = display_weak(self);
  d.configuration_request_timer = d.environment.timers->start(1000, [weak] {
    auto s = display_upgrade(weak);
    if (!s) return false;
    DisplayData &data = display_data(s.get());
    // Taking the timer out of the field first means that code run from this callback can start or
    // reset a new one without destroying the one now running.
    auto keep = std::move(data.configuration_request_timer);
    dd::DisplayChannelCore *c = display_core(s.get());
    if (c == nullptr) {
      ZUL_LOG_INFO(kDisplayComponentTarget,
                   "Tried to request a configuration when there is no display channel, scheduling request");
      return false;
    }
    if (data.pending_configuration && c->supports_reconfigure()) c->request_configuration(*data.pending_configuration);
    return false;
  });
}

namespace {

// The head's size and the server's heads, as the seamless windows map them.
void seamless_take_layout(ZulDisplay *self, const DisplayLayout &l) {
  std::vector<zul::seamless::HeadRecord> heads;
  for (const DisplayHead &head : l.heads())
    heads.push_back({head.name, head.rect.x, head.rect.y, head.rect.width, head.rect.height, head.dpi});
  const zul::display::Rect bounds = l.bounding_rect();
  with_seamless_handler(self, [heads = std::move(heads), bounds](zul::seamless::MacosPlatformHandler &h) {
    // The desktop's far edges, saturating like the layout's own sums.
    auto edge = [](std::uint32_t a, std::uint32_t b) {
      // Adding in 64 bits avoids the wrap: 100 + 1920 gives 2020, and 4294967290 + 10 gives
      // 4294967295 instead of 4.
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, 0xFFFFFFFFu));
    };
    h.set_head_size(edge(bounds.x, bounds.width), edge(bounds.y, bounds.height));
    h.set_server_layout(heads);
    h.after_layout_change();
  });
}

}  // namespace

// Reached from the streaming task on an event that carries no frame. The provider gets the layout
// before the flush is queued, so the flush works with the new heads. Without a layout nothing is
// pushed, but listeners are still notified.
void handle_layout_change(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  auto l = layout(self);
  if (l) {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Notifying current layout ({})", l->description());
    if (d.frame_provider) d.frame_provider->push_layout(*l);
    if (d.render_system) d.render_system->queue_flush();
    if (d.seamless_enabled) seamless_take_layout(self, *l);
  } else {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Notifying current layout (None)");
  }
  display_notify(self, DISPLAY_PROP_LAYOUT);
}

std::shared_ptr<RenderSystem> render_system(ZulDisplay *self) { return display_data(self).render_system; }
std::shared_ptr<FrameProvider> frame_provider(ZulDisplay *self) { return display_data(self).frame_provider; }

// Fills the cell now or keeps it until display_ensure_render_system has an object to give, so
// callers need not know which comes first. A null cell is ignored.
void share_render_system(ZulDisplay *self, std::shared_ptr<RenderSystemCell> cell) {
  DisplayData &d = display_data(self);
  if (!cell) return;
  if (!d.render_system) {
    d.render_system_cells.push_back(std::move(cell));
    return;
  }
  if (GObject *object = d.render_system->gobject()) cell->set(object);
}

// enable_seamless reads this cell when it starts, so it has to be shared before then to take part
// in that session.
void share_seamless_input(ZulDisplay *self, std::shared_ptr<zul::seamless::SeamlessInputCell> cell) {
  display_data(self).seamless_input = std::move(cell);
}

// Takes one decoded frame to the provider and decides how it reaches the screen: held for the
// clock, flushed at once, or drawn into the mirrored windows. The frame provider must exist,
// otherwise the process is ended.
void draw_frame(ZulDisplay *self, const pipeline::DecompressedFrame &frame, bool first_frame) {
  DisplayData &d = display_data(self);
  if (first_frame) ZUL_LOG_INFO(kDisplayComponentTarget, "Processing first frame ({})", frame.frame_id());
  if (!d.frame_provider) zul::fatal("a frame was drawn before the frame provider exists");
  // Frames that are QU only are still drawn, but they do not count as swaps or towards
  // total_frames.
  if (!frame.is_qu_only()) {
    if (ZulDisplayChannel *c = d.channel.channel()) {
      if (ZulStats *stats = zul_channel_get_stats(ZUL_CHANNEL(c)); stats != nullptr)
        zul_stats_increase_swaps(stats);
      g_object_unref(c);
    }
    if (d.has_frame_metrics) d.total_frames.increment(1);
  }
  d.frame_provider->push(frame);
  // Asked after the push, so the answer covers the frame just added.
  const bool holding = d.frame_provider->is_holding();
  const bool seamless = d.seamless_enabled && !d.seamless_failed && !holding;
  // The backlog test overrides holding: once the provider reports a backlog against the limit of
  // 8, a flush is queued even in smooth playback. In seamless mode this comes on top of the direct
  // flush below.
  if (d.frame_provider->is_backlogged(8)) {
    ZUL_LOG_DEBUG(kDisplayComponentTarget, "Too many outstanding frames, forcing flush");
    if (d.render_system) d.render_system->queue_flush();
  } else if (!holding && !seamless && d.render_system) {
    // Passed straight through, the frame is due now: it goes into the heads'
    // targets at once, not in the next frame of the display's clock, whose
    // paint then only shows it (the upload no longer delays that frame, and
    // a frame that lands just before it is not left for the one after).
    // Held frames leave on the clock's ticks, when they are due.
    d.render_system->queue_flush();
  }
  // The flush must precede the draw, because the mirrored windows show what the render system
  // holds. While frames are held this is skipped, and the on_tick callback draws them instead.
  if (seamless) {
    if (d.render_system) d.render_system->flush(false);
    display_seamless_render(self);
  }
}

// Sets the flags alone and starts no window manager. That happens in set_display_channel, which
// calls enable_seamless when a channel is bound and seamless_requested is set.
void set_seamless_enabled(ZulDisplay *self, bool enable) {
  DisplayData &d = display_data(self);
  ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: Setting seamless_enabled to {}", enable);
  d.seamless_requested = enable;
  d.seamless_enabled = enable;
  display_notify(self, DISPLAY_PROP_SEAMLESS_ACTIVE);
}

namespace {

// Ten seconds after a start, checks that received window records turned into native windows, and
// goes back to classic mode if none did. With 12 records and 0 windows it falls back; with 12
// records and 1 window it does not.
void display_arm_liveness_check(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  d.liveness_timer.reset();
  auto weak = display_weak(self);
  const std::uint64_t generation = d.seamless_generation;
  d.liveness_timer = d.environment.timers->start(10000, [weak, generation] {
    auto s = display_upgrade(weak);
    if (!s) return false;
    DisplayData &data = display_data(s.get());
    auto keep = std::move(data.liveness_timer);
    if (!data.seamless_enabled || data.seamless_generation != generation) return false;
    // No records means there was nothing to show, so an absence of windows proves nothing. The
    // check is not armed again for this start.
    if (data.window_record_count == 0) {
      ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: liveness check — no window records yet, nothing to judge");
      return false;
    }
    const std::uint32_t records = data.window_record_count;
    const std::int64_t since =
        data.first_window_info_at ? (data.environment.now_us() - *data.first_window_info_at) / 1000 : 0;
    // The window count belongs to the main thread and the display's fields to the SDK thread, so
    // the check makes two hops: count there, then act here.
    with_seamless_handler(s.get(), [weak, generation, records, since](zul::seamless::MacosPlatformHandler &h) {
      ZUL_LOG_INFO(kDisplayComponentTarget,
                   "SEAMLESS: liveness check — {} native window(s), {} received, {}ms since first WindowInfo",
                   h.native_window_count(), records, since);
      if (h.native_window_count() != 0) return;
      run_on_glib_thread(weak, [generation, records](ZulDisplay *self) {
        DisplayData &dd_ = display_data(self);
        // Checked again after the hop, because seamless mode may have been stopped or restarted
        // while the task was on its way.
        if (!dd_.seamless_enabled || dd_.seamless_generation != generation) return;
        const std::int64_t ms =
            dd_.first_window_info_at ? (dd_.environment.now_us() - *dd_.first_window_info_at) / 1000 : 0;
        ZUL_LOG_WARN(kDisplayComponentTarget,
                     "SEAMLESS: {} record(s) but 0 native windows in {}ms since first WindowInfo — falling back "
                     "to classic",
                     records, ms);
        display_shutdown_seamless(display_take_seamless(self));
        dd_.seamless_enabled = false;
        // Clearing the request as well keeps the next channel from starting the same failing mode;
        // enable_seamless_live can still ask for it again.
        dd_.seamless_requested = false;
        dd_.seamless_failed = true;
        if (dd::DisplayChannelCore *c = display_core(self)) c->stop_window_tracking();
        display_notify(self, DISPLAY_PROP_SEAMLESS_FAILED);
        display_notify(self, DISPLAY_PROP_SEAMLESS_ACTIVE);
        display_notify(self, DISPLAY_PROP_LAYOUT);
      });
    });
    return false;
  });
}

}  // namespace

namespace {

// The pointer's cursor image, as the mirrored windows show it.
void display_seamless_cursor(GObject *pointer, ConnState &state) {
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(pointer), "cursor");
  const auto &hooks = zul::display::render::cursor_hooks();
  // Unlike display_push_cursor, this path accepts a boxed cursor only, and it needs the image hook
  // to be installed. Without either the mirrored windows keep the cursor they have.
  if (spec == nullptr || !G_IS_PARAM_SPEC_BOXED(spec) || hooks.image == nullptr) return;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, spec->value_type);
  g_object_get_property(pointer, "cursor", &v);
  auto *cursor = static_cast<ZulCursor *>(g_value_get_boxed(&v));
  zul::display::render::CursorImage image;
  if (cursor != nullptr && hooks.image(cursor, image)) {
    auto shown = std::make_shared<zul::seamless::ServerCursor>();
    shown->rgba = std::move(image.rgba_premultiplied);
    shown->width = image.width;
    shown->height = image.height;
    // The hotspot goes from unsigned to signed, so it is capped first: 3000000000 becomes
    // 2147483647 instead of a negative number.
    shown->hotspot_x = static_cast<std::int32_t>(std::min<std::uint32_t>(image.hotspot_x, INT32_MAX));
    shown->hotspot_y = static_cast<std::int32_t>(std::min<std::uint32_t>(image.hotspot_y, INT32_MAX));
    zul::seamless::set_seamless_cursor(state, std::move(shown));
  }
  // The cursor is borrowed from the value, so the value is released after the image has been taken
  // from it.
  g_value_unset(&v);
}

// Server cursor updates reach the state while it lives; the handler goes
// with the first update after it.
void display_follow_seamless_cursor(GObject *pointer, const std::shared_ptr<ConnState> &state) {
  if (pointer == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(pointer), "cursor") == nullptr) return;
  display_seamless_cursor(pointer, *state);
  using WeakState = std::weak_ptr<ConnState>;
  g_signal_connect_data(pointer, "notify::cursor", G_CALLBACK(+[](GObject *p, GParamSpec *, gpointer data) {
                          auto s = static_cast<WeakState *>(data)->lock();
                          if (!s || !s->is_active()) {
                            // Matching on data removes just this connection, since its weak
                            // pointer is a separate allocation. Handlers that other seamless
                            // sessions added to the same pointer stay.
                            g_signal_handlers_disconnect_matched(p, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                            return;
                          }
                          display_seamless_cursor(p, *s);
                        }),
                        new WeakState(state), +[](gpointer data, GClosure *) { delete static_cast<WeakState *>(data); },
                        GConnectFlags(0));
}

}  // namespace

// Starts a seamless session: resets the counters, installs a fresh state in place of the old one,
// arms the liveness check and wires screens, commands, input and shim events to the new state. It
// can run again without a stop in between, as the previous state is shut down here.
void enable_seamless(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  // Without a window system for the mirrored windows (Wayland) no handler
  // could be made and nothing would ever be shown: stay classic.
  if (auto p = zul::seamless::platform(); !p || !p->available()) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "SEAMLESS: seamless windows are unavailable on this display; staying classic");
    d.seamless_enabled = false;
    d.seamless_requested = false;
    if (!d.seamless_failed) {
      d.seamless_failed = true;
      display_notify(self, DISPLAY_PROP_SEAMLESS_FAILED);
    }
    display_notify(self, DISPLAY_PROP_SEAMLESS_ACTIVE);
    return;
  }
  ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: Initializing seamless window manager");
  d.seamless_generation += 1;
  d.seamless_enabled = true;
  d.window_record_count = 0;
  d.seamless_init_at = d.environment.now_us();
  d.first_window_info_at.reset();
  if (d.seamless_failed) {
    d.seamless_failed = false;
    display_notify(self, DISPLAY_PROP_SEAMLESS_FAILED);
  }
  auto state = std::make_shared<ConnState>();
  zul::seamless::register_state(state);
  // Must come before the first with_seamless_handler call below, which drops its task while the
  // state is inactive.
  state->set_active(true);
  SeamlessHandle previous;
  {
    std::lock_guard l(d.seamless_slot_mutex);
    // The new state is in the slot before the old one is shut down, so a caller of
    // display_seamless_clone finds the old or the new state but no gap. The shutdown itself runs
    // outside the lock.
    previous = std::exchange(d.seamless_slot, state);
  }
  display_shutdown_seamless(previous);
  display_arm_liveness_check(self);
  auto weak = display_weak(self);
  // The start task: the screens as the windows see them, then the local
  // layout requested from the SDK thread.
  with_seamless_handler(self, [state, weak](zul::seamless::MacosPlatformHandler &) {
    if (!zul::seamless::main_thread_marker("seamless start")) return;
    // Checked again because this task runs on the main thread, possibly later than the test at the
    // top of the function.
    auto platform = zul::seamless::platform();
    if (platform && !platform->available()) return;
    // The screens as they are now: monitors plugged in or out while no
    // seamless session watched them are not in the last snapshot.
    if (platform) set_screen_snapshot(platform->screens());
    zul::seamless::install_cmd_h_monitor();
    // Screens added, removed, moved or resized re-send the layout.
    if (platform)
      state->exchange_screen_observer(platform->observe_screens(
          [weak] { run_on_glib_thread(weak, [](ZulDisplay *s) { screens_changed(s); }); }));
    // The baseline for screens_changed, which compares against it to tell a removed screen from an
    // added one.
    state->screen_count.store(static_cast<std::uint32_t>(screen_snapshot().size()));
    run_on_glib_thread(weak, [](ZulDisplay *s) {
      // Switched on during a session: the server's layout is already here
      // and a request for the same one changes nothing, so the windows
      // take the one the session has (else they never learn the head's
      // size and stay blank).
      if (auto current = layout(s); current && display_data(s).seamless_enabled) seamless_take_layout(s, *current);
      if (auto local = get_seamless_layout()) {
        ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: re-requesting local layout after screen snapshot");
        request_layout_internal(s, std::move(*local));
      }
    });
  });
  // Commands come from the windows' side, while the channel is used on the SDK thread, so each is
  // carried over. The channel is looked up on arrival, and a command without a channel is dropped.
  state->command_sender.set([weak](std::int32_t command, std::uint64_t window_id) {
    run_on_glib_thread(weak, [command, window_id](ZulDisplay *s) {
      if (dd::DisplayChannelCore *c = display_core(s)) c->send_seamless_command(command, window_id);
    });
  });
  state->rect_command_sender.set([weak](std::int32_t command, std::uint64_t window_id, std::int32_t x,
                                        std::int32_t y, std::uint32_t w, std::uint32_t h) {
    run_on_glib_thread(weak, [=](ZulDisplay *s) {
      if (dd::DisplayChannelCore *c = display_core(s)) c->send_seamless_command_with_rect(command, window_id, x, y, w, h);
    });
  });
  // Keys and scrolls go through the connection's translator (held weakly).
  if (d.seamless_input) state->set_input_handler(d.seamless_input->get());
  if (d.pointer != nullptr) {
    zul::seamless::bind_input_channels(*state, d.pointer);
    display_follow_seamless_cursor(d.pointer, state);
  }
  // Shim events (and the Cmd+H claim) go to the handler; the state holds
  // itself only weakly here.
  state->shim_event_handler.set([weak_state = std::weak_ptr<ConnState>(state)](std::string name, std::uint64_t value,
                                                                                 std::uint64_t pid) {
    if (auto s = weak_state.lock())
      zul::seamless::with_handler(s, [name = std::move(name), value, pid](zul::seamless::MacosPlatformHandler &h) {
        h.handle_shim_event(name, value, pid);
      });
  });
  // The shims' health, once a second on the main thread while this
  // connection's seamless mode lasts (its state is registered and active).
  std::weak_ptr<ConnState> weak_health(state);
  const std::uint64_t health_id = state->id();
  // Two questions decide whether the monitor goes on: is the state still registered, asked by id,
  // and is it still active, asked through a weak pointer. Neither keeps the state alive.
  zul::seamless::HealthDisplay health{
      [health_id] { return zul::seamless::lookup(health_id) != nullptr; },
      [weak_health] {
        auto s = weak_health.lock();
        return s && s->is_active();
      }};
  zul::seamless::start_shim_health_monitor(std::move(health), state, [weak_health] {
    if (auto s = weak_health.lock())
      zul::seamless::with_handler(s, [](zul::seamless::MacosPlatformHandler &h) { h.poll_shim_health(); });
  });
}

// Turns seamless mode on in a running session; if it is already on, nothing happens.
void enable_seamless_live(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  if (d.seamless_enabled) return;
  d.seamless_requested = true;
  enable_seamless(self);
  display_notify(self, DISPLAY_PROP_SEAMLESS_ACTIVE);
  // enable_seamless clears the flag when the platform has no windows to offer, and the server is
  // then not asked to track any.
  if (!d.seamless_enabled) return;
  if (dd::DisplayChannelCore *c = display_core(self)) c->start_window_tracking();
}

// The server is told to stop tracking before the windows are shut down. The request is cleared as
// well, so a later reconnect stays in classic mode.
void disable_seamless(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  if (!d.seamless_enabled) return;
  ZUL_LOG_INFO(kDisplayComponentTarget, "SEAMLESS: disabling seamless (switch to classic)");
  d.liveness_timer.reset();
  d.seamless_requested = false;
  if (dd::DisplayChannelCore *c = display_core(self)) c->stop_window_tracking();
  display_shutdown_seamless(display_take_seamless(self));
  d.seamless_enabled = false;
  display_notify(self, DISPLAY_PROP_LAYOUT);
  display_notify(self, DISPLAY_PROP_SEAMLESS_ACTIVE);
}

std::shared_ptr<ConnState> seamless_handle(ZulDisplay *self) { return display_seamless_clone(self); }

void screens_changed(ZulDisplay *self) {
  DisplayData &d = display_data(self);
  auto state = display_seamless_clone(self);
  if (!d.seamless_enabled || !state) return;
  ZUL_LOG_INFO(kDisplayComponentTarget, "Screen parameters changed — re-sending seamless layout");
  const auto n = static_cast<std::uint32_t>(screen_snapshot().size());
  // exchange stores the new count and returns the old one in one step, so each change is judged
  // against the one before it. Going from 3 to 2 clears the windows, while 2 to 3 or a mere move
  // leaves them.
  const std::uint64_t previous = state->screen_count.exchange(n);
  if (n < previous) {
    ZUL_LOG_INFO(kDisplayComponentTarget, "Display removed ({} → {}) — tearing down seamless windows", previous, n);
    with_seamless_handler(self, [](zul::seamless::MacosPlatformHandler &h) { h.cleanup_windows_only(); });
  }
  // fetch_add returns the old number, so adding 1 gives this change its own. Three quick changes
  // take 1, 2 and 3; at its timer's end each compares, and only 3 still matches, so one layout is
  // sent.
  const std::uint64_t g = state->layout_seq.fetch_add(1) + 1;
  auto weak = display_weak(self);
  std::erase_if(d.screen_timers, [](const auto &t) { return t == nullptr; });
  d.screen_timers.push_back(d.environment.timers->start(500, [weak, state, g] {
    if (state->layout_seq.load() != g) return false;
    auto s = display_upgrade(weak);
    if (!s) return false;
    // The screens are read when the timer ends and not when the change was reported, so the layout
    // reflects the state after the half second.
    if (auto local = get_seamless_layout()) request_layout(s.get(), std::move(*local));
    return false;
  }));
}

void set_server_clock(ZulDisplay *self, pipeline::SharedServerClock clock) {
  DisplayData &d = display_data(self);
  // The first clock wins. The frame provider is built on it, and it fills an empty slot itself, so
  // this has to be called before the provider is made.
  if (d.server_clock) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "Server clock already set, keeping the one the playout uses");
    return;
  }
  d.server_clock = std::move(clock);
}

void set_audio_anchor(ZulDisplay *self, pipeline::SharedServerClock anchor) {
  DisplayData &d = display_data(self);
  if (d.audio_anchor) {
    ZUL_LOG_WARN(kDisplayComponentTarget, "Audio anchor already set, keeping the one the playout uses");
    return;
  }
  d.audio_anchor = std::move(anchor);
}

pipeline::SharedServerClock server_clock(ZulDisplay *self) { return display_data(self).server_clock; }
pipeline::SharedServerClock audio_anchor(ZulDisplay *self) { return display_data(self).audio_anchor; }

void set_audio_sync(ZulDisplay *self, bool enable) {
  DisplayData &d = display_data(self);
  d.audio_sync = enable;
  if (d.frame_provider) d.frame_provider->set_audio_sync(enable);
}

void set_render_window(ZulDisplay *self, ZulRenderWindow *window) {
  DisplayData &d = display_data(self);
  // The new window is referenced before the old one is released, so setting the same window again
  // does not drop its last reference. Null just releases the old one.
  if (window != nullptr) window = window->ref(window);
  if (ZulRenderWindow *old = std::exchange(d.render_window, window)) old->unref(old);
}

void set_smooth_playback(ZulDisplay *self, SmoothPlayback setting) {
  DisplayData &d = display_data(self);
  d.smooth_playback = setting;
  if (d.frame_provider) d.frame_provider->set_smooth_playback(setting);
}

void init_audio_video_sync_metric(ZulDisplay *self, const std::vector<std::pair<std::string, std::string>> &labels) {
  DisplayData &d = display_data(self);
  std::vector<zul::metrics::Label> l;
  for (auto &[k, v] : labels) l.push_back({k, v});
  // Stored as well as passed on, so a provider created later receives it in
  // display_ensure_frame_provider.
  d.sync_histogram = zul::metrics::register_histogram(zul::metrics::Key("audio_video_sync", std::move(l)));
  if (d.frame_provider) d.frame_provider->set_sync_histogram(*d.sync_histogram);
}

void set_frame_responsiveness_state(ZulDisplay *self, std::shared_ptr<dispatch::FrameResponsivenessState> state) {
  display_data(self).responsiveness = std::move(state);
}

// Completes done at once if the request cannot be made, otherwise later by one of three events:
// the server's reply, the 20-second timer, or the display's disposal.
void screenshot(ZulDisplay *self, std::function<void(std::optional<wuk::Bytes>, const GError *)> done) {
  DisplayData &d = display_data(self);
  ZUL_LOG_INFO(kDisplayComponentTarget, "Requesting screenshot");
  // Captures done by reference, so it may be used only until done is moved into finish below. The
  // error is freed after the call, so the receiver must copy what it wants to keep.
  auto fail = [&done](GQuark domain, int code, const char *message) {
    GError *error = g_error_new_literal(domain, code, message);
    done(std::nullopt, error);
    g_error_free(error);
  };
  dd::DisplayChannelCore *core = display_core(self);
  if (core == nullptr) return fail(zul_connection_error_quark(), ZUL_CONNECTION_ERROR_NO_CHANNEL, "Channel not available");
  if (d.pending_screenshot) return fail(G_IO_ERROR, G_IO_ERROR_FAILED, "Already requested");
  // A returned text is the reason for refusal; an empty result means that the request went out.
  if (auto refused = core->request_screenshot()) return fail(G_IO_ERROR, G_IO_ERROR_FAILED, refused->c_str());
  // Shared because both the reply and the timer must be able to complete it. Whichever comes first
  // disarms the other: the reply drops the timer, and the timer clears the pending request.
  auto finish = std::make_shared<std::function<void(std::optional<wuk::Bytes>, const GError *)>>(std::move(done));
  auto weak = display_weak(self);
  // Every outcome takes the request out before completing.
  d.pending_screenshot = [weak, finish](std::optional<GBytes *> result) {
    if (auto s = display_upgrade(weak)) display_data(s.get()).screenshot_timer.reset();
    GError *error = nullptr;
    // No value at all comes from display_dispose and means cancelled, a null pointer comes from
    // the server and means failed, and a real pointer is the image.
    if (!result)
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Cancelled");
    else if (*result == nullptr)
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Failed");
    if (error == nullptr) return (*finish)(zul::bytes_from_gbytes(*result), nullptr);
    (*finish)(std::nullopt, error);
    g_error_free(error);
  };
  d.screenshot_timer = d.environment.timers->start(20000, [weak, finish] {
    auto s = display_upgrade(weak);
    if (!s) return false;
    DisplayData &data = display_data(s.get());
    auto keep = std::move(data.screenshot_timer);
    // Destroys the closure that shares finish, but this timer holds its own share, so the
    // completion below is still valid.
    data.pending_screenshot = nullptr;
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timed out");
    (*finish)(std::nullopt, error);
    g_error_free(error);
    return false;
  });
}

void pause(ZulDisplay *self) {
  if (dd::DisplayChannelCore *c = display_core(self)) c->pause();
}

void resume(ZulDisplay *self) {
  if (dd::DisplayChannelCore *c = display_core(self)) c->resume();
}

bool layout_equals_current(ZulDisplay *self, const ZulDisplayLayout *other) {
  auto l = layout(self);
  // A missing layout on either side counts as different, even if both are missing.
  if (!l || other == nullptr) return false;
  const DisplayLayoutComparator cmp{0, false, false, true, true};
  return cmp.compare_inner(DisplayLayout::from_c(other), *l);
}

bool render_system_complete(ZulDisplay *self) {
  auto &rs = display_data(self).render_system;
  // False until the render system has been built, so callers may ask at any time.
  return rs && rs->status_complete();
}

}  // namespace zul::display::component

/*
 * Feeds a GL renderer from a frame provider and tells the rest of the program what came of it
 * through GObject signals. Setters store the cursor, its position and the mode under a lock the
 * subclass supplies, and queue a flush where the change can show. The flush pulls layout and
 * frames, updates the renderer in its context and emits its signals; completeness and presented
 * frames go through sources on the default main context. The subclass creates the GL handles in
 * realize, and they must be gone or taken over by the end of unrealize. A C++ wrapper at the end
 * hands its handlers to the main context.
 */
#include <zul/display/render/render_system.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include <wuk/runtime/main_context.h>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>

#include <zul/display/render/mappable_view.hpp>

#include <zul/zul-gfx.h>

namespace zr = zul::display::render;
namespace dp = zul::display::pipeline;

// ---- the GL objects behind the handles ---------------------------------------------

// ---- ZulRenderWindow -----------------------------------------------------------------

ZulRenderWindow *zul_render_window_ref(ZulRenderWindow *self) {
  // The window carries its own ref and unref functions, so whoever made it decides how it is
  // counted; both pointers must be set before it is used as a property value.
  g_return_val_if_fail(self != nullptr, nullptr);
  g_return_val_if_fail(self->ref != nullptr, nullptr);
  return self->ref(self);
}

void zul_render_window_unref(ZulRenderWindow *self) {
  g_return_if_fail(self != nullptr);
  g_return_if_fail(self->unref != nullptr);
  self->unref(self);
}

// Copying a boxed window takes a reference and freeing it drops one, which is how the "window"
// property comes to hold a count of its own.
G_DEFINE_BOXED_TYPE(ZulRenderWindow, zul_render_window, zul_render_window_ref, zul_render_window_unref)

// ---- ZulRenderSystemStatus -------------------------------------------------------------

struct _ZulRenderSystemStatus {
  // GObject casts the instance to its first member, so parent has to stay first.
  GObject parent;
  // Last seen by a flush on the drawing thread, read on any (the client's
  // thread asks whether the heads are complete): an atomic.
  std::atomic<bool> flush_complete;
  gboolean complete;  // published on the default main context
};

G_DEFINE_FINAL_TYPE(ZulRenderSystemStatus, zul_render_system_status, G_TYPE_OBJECT)

namespace {

// GObject reserves property id 0, so the first name is a placeholder and the real ids start at 1.
enum { RS_STATUS_PROP_0, RS_STATUS_PROP_IS_COMPLETE, RS_STATUS_N_PROPS };
GParamSpec *rs_status_props[RS_STATUS_N_PROPS];

void rs_status_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_RENDER_SYSTEM_STATUS(object);
  if (id == RS_STATUS_PROP_IS_COMPLETE) g_value_set_boolean(value, self->complete);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

}  // namespace

static void zul_render_system_status_class_init(ZulRenderSystemStatusClass *klass) {
  G_OBJECT_CLASS(klass)->get_property = rs_status_get_property;
  // Read-only: watchers hear of a change through the notify that rs_publish_status sends, never
  // through a set.
  rs_status_props[RS_STATUS_PROP_IS_COMPLETE] =
      g_param_spec_boolean("is-complete", "is-complete", "is-complete", FALSE,
                           GParamFlags(G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(G_OBJECT_CLASS(klass), RS_STATUS_N_PROPS, rs_status_props);
}

static void zul_render_system_status_init(ZulRenderSystemStatus *self) {
  // GObject hands out zeroed memory and runs no C++ constructors, so the atomic is built in place
  // here.
  new (&self->flush_complete) std::atomic<bool>(false);
  self->complete = FALSE;
}

// Gives the published value, which changes on the default main context together with its notify.
// zul_render_system_get_is_complete reads the flush's own value and can be ahead of this one.
gboolean zul_render_system_status_get_is_complete(ZulRenderSystemStatus *self) {
  g_return_val_if_fail(ZUL_IS_RENDER_SYSTEM_STATUS(self), FALSE);
  return self->complete;
}

// ---- ZulRenderSystem -------------------------------------------------------------------

namespace {

// The input area's cursor: a boxed value ("ZulCursor") the render system
// holds references to. Without the type registered the cursor is borrowed.
gpointer rs_cursor_ref(ZulCursor *cursor) {
  if (!cursor) return nullptr;
  const GType type = g_type_from_name("ZulCursor");
  return type ? g_boxed_copy(type, cursor) : cursor;
}
void rs_cursor_unref(ZulCursor *cursor) {
  if (!cursor) return;
  if (const GType type = g_type_from_name("ZulCursor")) g_boxed_free(type, cursor);
}
// The new reference is taken before the old one is dropped, so a cursor reachable only through the
// old one survives the swap. The pointer comparisons here, in the setters and in the flush count
// on a boxed copy being a reference to the same cursor: a fresh address would read as a change
// each time.
void rs_cursor_replace(ZulCursor *&slot, ZulCursor *value) {
  if (slot == value) return;
  ZulCursor *old = slot;
  slot = static_cast<ZulCursor *>(rs_cursor_ref(value));
  rs_cursor_unref(old);
}

}  // namespace

// Built with placement new in init and destroyed by hand in finalize. Cursor state comes in two
// stages: pointer_cursor, pointer_position and pointer_mode are what the setters asked for, while
// the local_ and drawn_ fields are what the last flush acted on. The flush compares the two to
// find out what changed.
struct _ZulRenderSystemPrivate {
  ZulRenderConfig *config = nullptr;
  ZulRenderWindow *window = nullptr;
  guint32 debug_layer = 0;
  ZulRendererType renderer_type = ZUL_RENDERER_TYPE_AUTO;
  ZulRendererCaps renderer_caps = ZulRendererCaps(0);
  ZulGfxRenderContext *context = nullptr;
  ZulGfxRenderer *renderer = nullptr;
  // Moves only when an update leaves the renderer complete and returns a generation other than 0,
  // so a tick names a generation that can be shown whole.
  std::uint64_t last_generation = 0;
  ZulRenderSystemStatus *status = nullptr;
  std::uint64_t first_frame_index = 0;
  std::uint64_t update_counter = 0;
  int pointer_mode = 0;
  int local_cursor_mode = 0;  // the pointer mode the last cursor-changed was for
  zul::metrics::Histogram update_histogram, render_histogram;
  std::optional<dp::FrameProvider> frame_provider;
  // Microseconds summed since the last report; divided by presentation_count they give the average
  // passed to the frame provider.
  std::int64_t presentation_sum = 0;
  std::int64_t last_report_time = 0;
  int presentation_count = 0, flagged_count = 0;
  std::int32_t pointer_position[2] = {0, 0};
  std::int32_t drawn_pointer_position[2] = {0, 0};
  ZulCursor *pointer_cursor = nullptr, *local_cursor = nullptr, *drawn_cursor = nullptr;
  // Set when a flush that did not present brought a new generation: the next presenting flush then
  // owes a tick even if it finds nothing new itself.
  bool tick_pending = false;
  void (*frame_wanted)(ZulRenderSystem *) = nullptr;
  std::function<void(const zul::display::DisplayLayout &)> layout_handler;
};

namespace {

enum { RS_PROP_0, RS_PROP_CONFIG, RS_PROP_WINDOW, RS_PROP_FRAME_PROVIDER, RS_PROP_IS_COMPLETE, RS_N_PROPS };
GParamSpec *rs_props[RS_N_PROPS];
enum { RS_SIGNAL_FRAME_PRESENTED, RS_SIGNAL_CURSOR_CHANGED, RS_SIGNAL_TICK, RS_SIGNAL_UPDATED, RS_N_SIGNALS };
guint rs_signals[RS_N_SIGNALS];

// Ten seconds, in the microseconds that g_get_monotonic_time counts.
constexpr std::int64_t kRsReportPeriodUs = 10'000'000;

}  // namespace

typedef struct _ZulRenderSystemPrivate ZulRenderSystemPrivate;
using RenderSystemPrivate = ZulRenderSystemPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZulRenderSystem, zul_render_system, G_TYPE_OBJECT)

namespace {

RenderSystemPrivate &rs_priv(ZulRenderSystem *self) {
  return *static_cast<RenderSystemPrivate *>(zul_render_system_get_instance_private(self));
}
ZulRenderSystemClass *rs_class(ZulRenderSystem *self) { return ZUL_RENDER_SYSTEM_GET_CLASS(self); }

// Where g_return_if_fail would log and return, a wrong instance here ends in zul::fatal.
void rs_require(ZulRenderSystem *self, const char *what) {
  if (!ZUL_IS_RENDER_SYSTEM(self)) zul::fatal(std::string("ZUL_IS_RENDER_SYSTEM(self) failed in ") + what);
}

// Holds the subclass's lock for one scope, which lets the setters return early from inside it.
// Both class functions are called without a null check, so a subclass has to fill them in.
class RsLock {
 public:
  explicit RsLock(ZulRenderSystem *self) : self_(self) { rs_class(self_)->lock(self_); }
  ~RsLock() { rs_class(self_)->unlock(self_); }
  RsLock(const RsLock &) = delete;
  RsLock &operator=(const RsLock &) = delete;

 private:
  ZulRenderSystem *self_;
};

void rs_queue_presented(ZulRenderSystem *self, std::uint64_t value);

// GObject calls this after the construct-only properties are set, so config and window are already
// here for realize. The context is realize's return value; the renderer, its type and its caps
// come back through the pointers.
void rs_constructed(GObject *object) {
  auto *self = ZUL_RENDER_SYSTEM(object);
  RenderSystemPrivate &p = rs_priv(self);
  if (p.config) p.debug_layer = zul_render_config_get_debug_layer(p.config);
  if (rs_class(self)->realize)
    p.context = rs_class(self)->realize(self, p.config, p.window, &p.renderer, &p.renderer_type, &p.renderer_caps);
  if (p.renderer) {
    // Views report a tracked frame once the last of its heads is drawn.
    zul_gfx_renderer_set_present_callback(
        p.renderer, +[](guint64 value, gpointer data) { rs_queue_presented(static_cast<ZulRenderSystem *>(data), value); },
        self);
  } else {
    // Without a renderer the config and window serve no further purpose. They are nulled as well
    // as released, because rs_dispose treats a pointer still set as fatal when unrealize does not
    // take it.
    if (p.config) zul_render_config_unref(p.config);
    if (p.window) zul_render_window_unref(p.window);
    p.config = nullptr;
    p.window = nullptr;
  }
  G_OBJECT_CLASS(zul_render_system_parent_class)->constructed(object);
}

void rs_dispose(GObject *object) {
  auto *self = ZUL_RENDER_SYSTEM(object);
  RenderSystemPrivate &p = rs_priv(self);
  ZUL_LOG_INFO(zr::kRenderSystemTarget, "Disposing render system ({})", static_cast<const void *>(self));
  // stop runs before unrealize, while the renderer and its context still exist.
  if (rs_class(self)->stop) rs_class(self)->stop(self);
  const bool taken = rs_class(self)->unrealize &&
                     rs_class(self)->unrealize(self, p.config, p.window, p.context, p.renderer);
  // True from unrealize means the four handles now belong to the subclass or are already released,
  // so the pointers are just forgotten. After false, or with no unrealize at all, each of them
  // must already be null, and one that is not is fatal.
  if (taken) {
    p.renderer = nullptr;
    p.context = nullptr;
    p.config = nullptr;
    p.window = nullptr;
  } else {
    if (p.renderer) zul::fatal("priv->renderer == NULL");
    if (p.context) zul::fatal("priv->context == NULL");
    if (p.config) zul::fatal("priv->config == NULL");
    if (p.window) zul::fatal("priv->window == NULL");
  }
  rs_cursor_unref(p.pointer_cursor);
  rs_cursor_unref(p.local_cursor);
  rs_cursor_unref(p.drawn_cursor);
  // GObject may run dispose more than once, so the released cursors are nulled; rs_cursor_unref
  // ignores null the second time.
  p.pointer_cursor = p.local_cursor = p.drawn_cursor = nullptr;
  p.update_histogram = {};
  p.render_histogram = {};
  p.frame_provider.reset();
  // Drops this object's reference only: a change still queued by rs_publish_status holds its own.
  // From here on p.status is null, which is why the is-complete getters test it.
  g_clear_object(&p.status);
  p.layout_handler = nullptr;
  ZUL_LOG_INFO(zr::kRenderSystemTarget, "Disposed render system ({})", static_cast<const void *>(self));
  G_OBJECT_CLASS(zul_render_system_parent_class)->dispose(object);
}

void rs_finalize(GObject *object) {
  // GObject frees the private memory but knows nothing of its C++ members, so their destructors
  // are run here, before the parent's finalize.
  rs_priv(ZUL_RENDER_SYSTEM(object)).~RenderSystemPrivate();
  G_OBJECT_CLASS(zul_render_system_parent_class)->finalize(object);
}

void rs_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  RenderSystemPrivate &p = rs_priv(ZUL_RENDER_SYSTEM(object));
  switch (id) {
    case RS_PROP_CONFIG: g_value_set_boxed(value, p.config); break;
    case RS_PROP_WINDOW: g_value_set_boxed(value, p.window); break;
    case RS_PROP_FRAME_PROVIDER: g_value_set_boxed(value, p.frame_provider ? p.frame_provider->c_ptr() : nullptr); break;
    case RS_PROP_IS_COMPLETE: g_value_set_boolean(value, p.status && p.status->flush_complete.load()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void rs_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  RenderSystemPrivate &p = rs_priv(ZUL_RENDER_SYSTEM(object));
  switch (id) {
    // The duplicate is a reference of the system's own. It is given up in rs_constructed when
    // there is no renderer, otherwise in zul_render_system_destroy_context or by an unrealize that
    // takes it.
    case RS_PROP_CONFIG: p.config = static_cast<ZulRenderConfig *>(g_value_dup_boxed(value)); break;
    case RS_PROP_WINDOW: p.window = static_cast<ZulRenderWindow *>(g_value_dup_boxed(value)); break;
    case RS_PROP_FRAME_PROVIDER:
      // A null provider leaves the optional empty; the flush then works from an empty pull and can
      // still update the cursor.
      if (auto *fp = static_cast<ZulFrameProvider *>(g_value_get_boxed(value))) p.frame_provider = dp::FrameProvider::from_c(fp);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Runs on the default main context: publishes the flush's completeness.
// Each change is published with the value it had: a flush that left the
// renderer incomplete (a new layout without its frames yet) and the next
// that completed it both reach the watchers, in order, even when both came
// before the main context ran. Read at idle time, the pair collapsed into
// no change, and a client that had gone back to configuring for the new
// layout never heard that it was complete again. At the default priority,
// not an idle one: a main loop that draws without a pause (a busy machine,
// a software renderer) is never idle, and the change waited behind every
// frame.
void rs_publish_status(ZulRenderSystemStatus *status) {
  struct Change {
    ZulRenderSystemStatus *status;
    bool complete;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        const auto *change = static_cast<Change *>(data);
        ZulRenderSystemStatus *s = change->status;
        // A change equal to the published value sends no notify. With TRUE published, a queued
        // false followed by a queued true gives two notifies, one each way.
        if (static_cast<bool>(s->complete) != change->complete) {
          s->complete = change->complete;
          g_object_notify_by_pspec(G_OBJECT(s), rs_status_props[RS_STATUS_PROP_IS_COMPLETE]);
        }
        return G_SOURCE_REMOVE;
      },
      new Change{ZUL_RENDER_SYSTEM_STATUS(g_object_ref(status)), status->flush_complete.load()},
      +[](gpointer data) {
        // GLib calls this when the source goes away, whether or not it ran, so the reference and
        // the record are released once in either case.
        auto *change = static_cast<Change *>(data);
        g_object_unref(change->status);
        delete change;
      });
}

// "frame-presented" on the default main context while the system exists,
// at the default priority: at an idle one, a main loop drawing without a
// pause never ran them, and one waiting source piled up per frame.
void rs_queue_presented(ZulRenderSystem *self, std::uint64_t value) {
  struct Presented {
    GWeakRef self;
    std::uint64_t value;
  };
  // A GWeakRef has to stay at one address from init to clear, so the record is made on the heap
  // and only its pointer travels with the source.
  auto *record = new Presented{};
  g_weak_ref_init(&record->self, self);
  record->value = value;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto *r = static_cast<Presented *>(data);
        // The weak reference yields a strong one, which keeps the system alive while the handlers
        // run. If the system has gone in the meantime it yields null and the value is dropped.
        if (GObject *o = static_cast<GObject *>(g_weak_ref_get(&r->self))) {
          g_signal_emit(o, rs_signals[RS_SIGNAL_FRAME_PRESENTED], 0, static_cast<guint64>(r->value));
          g_object_unref(o);
        }
        return G_SOURCE_REMOVE;
      },
      record,
      +[](gpointer data) {
        auto *r = static_cast<Presented *>(data);
        g_weak_ref_clear(&r->self);
        delete r;
      });
}

}  // namespace

static void zul_render_system_class_init(ZulRenderSystemClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->constructed = rs_constructed;
  o->dispose = rs_dispose;
  o->finalize = rs_finalize;
  o->get_property = rs_get_property;
  o->set_property = rs_set_property;
  // Construct-only properties are set before rs_constructed runs and cannot be set again, so
  // realize sees their final values.
  const auto construct = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  rs_props[RS_PROP_CONFIG] = g_param_spec_boxed("config", "config", "config", ZUL_TYPE_RENDER_CONFIG, construct);
  rs_props[RS_PROP_WINDOW] = g_param_spec_boxed("window", "window", "window", ZUL_TYPE_RENDER_WINDOW, construct);
  rs_props[RS_PROP_FRAME_PROVIDER] =
      g_param_spec_boxed("frame-provider", "frame provider", "frame provider", zul_frame_provider_get_type(), construct);
  rs_props[RS_PROP_IS_COMPLETE] =
      g_param_spec_boolean("is-complete", "is-complete", "is-complete", FALSE,
                           GParamFlags(G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(o, RS_N_PROPS, rs_props);
  const GType type = G_TYPE_FROM_CLASS(klass);
  rs_signals[RS_SIGNAL_FRAME_PRESENTED] = g_signal_new("frame-presented", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                       nullptr, G_TYPE_NONE, 1, G_TYPE_UINT64);
  // The cursor travels as a plain pointer, without a count: a handler that keeps it past the
  // emission must take its own reference. It is null when no native cursor is to be shown.
  rs_signals[RS_SIGNAL_CURSOR_CHANGED] = g_signal_new("cursor-changed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                      nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  rs_signals[RS_SIGNAL_TICK] = g_signal_new("tick", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                                            2, G_TYPE_UINT64, G_TYPE_POINTER);
  // Every flush that brought the renderer a new generation, presenting or
  // not, before any frame shows it (the generation, the renderer): a view
  // that can show it at once does (the memory path's puts).
  rs_signals[RS_SIGNAL_UPDATED] = g_signal_new("updated", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                               G_TYPE_NONE, 2, G_TYPE_UINT64, G_TYPE_POINTER);
}

static void zul_render_system_init(ZulRenderSystem *self) {
  // Runs the member initialisers over GObject's zeroed block. Instance init comes before the
  // construct properties are set, so nothing they store is overwritten.
  auto *p = new (zul_render_system_get_instance_private(self)) RenderSystemPrivate();
  p->update_histogram = zul::metrics::register_histogram(zul::metrics::Key("update_time"));
  p->render_histogram = zul::metrics::register_histogram(zul::metrics::Key("render_frame_time"));
  p->status = ZUL_RENDER_SYSTEM_STATUS(g_object_new(ZUL_TYPE_RENDER_SYSTEM_STATUS, nullptr));
}

// Settles the cursor, pulls from the provider, updates the renderer, then tells the listeners.
// Only a presenting flush emits "tick"; the others leave one owed. Two flushes without present
// that bring generations 7 and 8, followed by a presenting one that finds nothing new, give a
// single tick carrying 8.
void zul_render_system_flush(ZulRenderSystem *self, gboolean present) {
  rs_require(self, "zul_render_system_flush");
  RenderSystemPrivate &p = rs_priv(self);
  std::optional<zul::display::DisplayLayout> applied;
  std::function<void(const zul::display::DisplayLayout &)> layout_handler;
  void (*frame_wanted)(ZulRenderSystem *) = nullptr;
  {
    RsLock lock(self);
    // Local pointer mode shows the cursor natively; virtual mode draws it.
    // A change of mode alone is told too: without a cursor the view shows
    // the desktop's pointer in local mode and none where one is drawn.
    ZulCursor *want_local = p.pointer_mode == 0 ? p.pointer_cursor : nullptr;
    if (want_local != p.local_cursor || p.local_cursor_mode != p.pointer_mode) {
      p.local_cursor_mode = p.pointer_mode;
      // The slot takes its reference before the signal goes out, so the pointer the handlers
      // receive is one the system holds.
      rs_cursor_replace(p.local_cursor, want_local);
      g_signal_emit(self, rs_signals[RS_SIGNAL_CURSOR_CHANGED], 0, p.local_cursor);
    }
    // A mode other than 0 or 1 leaves both wanted cursors null: nothing is shown natively and
    // nothing is drawn.
    ZulCursor *want_drawn = p.pointer_mode == 1 ? p.pointer_cursor : nullptr;
    const bool cursor_changed = want_drawn != p.drawn_cursor;
    if (cursor_changed) rs_cursor_replace(p.drawn_cursor, want_drawn);
    const bool position_changed =
        std::memcmp(p.pointer_position, p.drawn_pointer_position, sizeof p.pointer_position) != 0;
    if (position_changed) std::memcpy(p.drawn_pointer_position, p.pointer_position, sizeof p.pointer_position);

    dp::PullResult pull = p.frame_provider ? p.frame_provider->pull() : dp::PullResult{};
    // An index of 0 counts as none given.
    if (pull.first_frame_index && *pull.first_frame_index != 0) p.first_frame_index = *pull.first_frame_index;
    bool updated = false;
    // A debug layer forces an update on every flush, even with nothing pulled and the pointer at
    // rest; render_system_wants_ticks asks for steady ticks in that same case.
    if (cursor_changed || position_changed || p.debug_layer != 0 || pull.has_content()) {
      zr::RenderContext *context = zr::render_context_of(p.context);
      zr::GlRenderer *renderer = zr::renderer_of(p.renderer);
      // Having no context is accepted: the update then runs without a bind, and the matching
      // unbind below is skipped too. A missing renderer or a failed bind drops the update.
      if (!renderer || (context && !context->bind())) {
        ZUL_LOG_WARN(zr::kRenderSystemTarget, "Dropping update: no context");
      } else {
        const auto start = std::chrono::steady_clock::now();
        ++p.update_counter;
        // The geometry is worked out only for a new cursor. Otherwise a default one goes along,
        // with cursor_changed false beside it.
        const zr::PointerGeometry geometry = cursor_changed ? zr::cursor_geometry(p.drawn_cursor) : zr::PointerGeometry();
        renderer->set_pointer(p.drawn_cursor, p.drawn_pointer_position[0], p.drawn_pointer_position[1], cursor_changed,
                              geometry);
        const std::uint64_t generation = renderer->update(pull.layout, pull.frames, p.first_frame_index);
        p.update_histogram.record(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        const bool complete = renderer->is_complete();
        // Logged only when frames came in and the renderer still lacks something, as when a new
        // layout has more heads than have been drawn so far.
        if (!pull.frames.empty() && !complete)
          ZUL_LOG_INFO(zr::kRenderSystemTarget, "Renderer **not complete**. ({}) more frame(s) rendered",
                       pull.frames.size());
        if (context) context->unbind();
        // Told only on a change, in two ways: the status object hears of it later on the default
        // main context, while the system's own notify goes out at once, on the flushing thread and
        // under the lock. The store comes first, because rs_publish_status reads the atomic to
        // fill its record.
        if (p.status->flush_complete.load() != complete) {
          p.status->flush_complete.store(complete);
          rs_publish_status(p.status);
          g_object_notify_by_pspec(G_OBJECT(self), rs_props[RS_PROP_IS_COMPLETE]);
        }
        // Both tests are needed: an incomplete renderer has no whole picture to announce, and a
        // generation of 0 counts as nothing new.
        if (complete && generation != 0) {
          updated = true;
          p.last_generation = generation;
        }
        // Moved out only after the update has read it, and only when the update ran, so the layout
        // handler never hears of a layout the renderer did not get.
        if (pull.layout) applied = std::move(pull.layout);
      }
    }
    // The index belongs to this flush alone; left set, the next update would be given it again.
    p.first_frame_index = 0;
    if (updated) {
      // What the memory pictures got reaches the targets when a reader of
      // the targets asks (GlRenderer::upload_pending).
      g_signal_emit(self, rs_signals[RS_SIGNAL_UPDATED], 0, static_cast<guint64>(p.last_generation), p.renderer);
    }
    if (present) {
      // Handlers run with the lock held and get the renderer as an argument, before another flush
      // can enter.
      if (updated || p.tick_pending)
        g_signal_emit(self, rs_signals[RS_SIGNAL_TICK], 0, static_cast<guint64>(p.last_generation), p.renderer);
      p.tick_pending = false;
    } else if (updated) {
      p.tick_pending = true;
      // The hook is copied under the lock and called after it.
      frame_wanted = p.frame_wanted;
    }
    if (applied) layout_handler = p.layout_handler;
  }
  // Both calls wait until the lock is released, so the hooks can use functions that take it, such
  // as render_system_wants_ticks.
  if (frame_wanted) frame_wanted(self);
  if (applied && layout_handler) layout_handler(*applied);
}

void zul_render_system_queue_flush(ZulRenderSystem *self) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  rs_class(self)->queue_flush(self, FALSE);
}

// Gathers presentation times and passes their average to the frame provider about every ten
// seconds, when a sample arrives after the period is over. No timer is involved: without samples
// nothing is reported.
void zul_render_system_add_presentation_sample(ZulRenderSystem *self, gint64 sample_us, gboolean flag) {
  rs_require(self, "zul_render_system_add_presentation_sample");
  const std::int64_t now = g_get_monotonic_time();
  RenderSystemPrivate &p = rs_priv(self);
  RsLock lock(self);
  p.presentation_sum += sample_us;
  ++p.presentation_count;
  if (flag) ++p.flagged_count;
  // The first sample only starts the period. Its time is already in the sum, so it counts in the
  // first report.
  if (p.last_report_time == 0) {
    p.last_report_time = now;
    return;
  }
  if (now - p.last_report_time < kRsReportPeriodUs) return;
  // Samples of 8000, 12000 and 16000 are reported as 12000. The count was raised above, so it is
  // at least 1 here, and a negative average becomes 0 because the cast to unsigned would make it
  // huge. One flagged sample is enough to flag the whole period.
  if (p.frame_provider)
    p.frame_provider->set_presentation_delay(
        static_cast<std::uint64_t>(std::max<std::int64_t>(p.presentation_sum / p.presentation_count, 0)),
        p.flagged_count != 0);
  // The period starts over even without a provider, so the sums do not grow on.
  p.last_report_time = now;
  p.presentation_sum = 0;
  p.presentation_count = p.flagged_count = 0;
}

// Returns with the lock held: the pointers are borrowed and stay good until
// zul_render_system_thaw, which must follow. Flushes and setters wait in between. Each out pointer
// may be null. The cursor is the native one as of the last flush, so it is null in drawn mode.
void zul_render_system_freeze(ZulRenderSystem *self, ZulGfxRenderContext **context, ZulGfxRenderer **renderer,
                              ZulCursor **cursor, ZulRenderHistogram **histogram) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  rs_class(self)->lock(self);
  RenderSystemPrivate &p = rs_priv(self);
  if (context) *context = p.context;
  if (renderer) *renderer = p.renderer;
  if (cursor) *cursor = p.local_cursor;
  // The C type is only a name for the C++ histogram, so this points into the private data and
  // lasts no longer than the system does.
  if (histogram) *histogram = reinterpret_cast<ZulRenderHistogram *>(&p.render_histogram);
}

void zul_render_system_thaw(ZulRenderSystem *self) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  // Releases what zul_render_system_freeze took; without a freeze before it, the unlock has no
  // lock to match.
  rs_class(self)->unlock(self);
}

void zul_render_system_set_pointer_mode(ZulRenderSystem *self, gint mode) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  {
    RsLock lock(self);
    // An unchanged mode queues nothing; the return releases the lock through RsLock.
    if (rs_priv(self).pointer_mode == mode) return;
    rs_priv(self).pointer_mode = mode;
  }
  // Queued after the scope has closed, so a subclass can take its lock inside queue_flush.
  zul_render_system_queue_flush(self);
}

// A new cursor or pointer position is shown by the next flush: one is
// queued, as the clock ticks only when asked (render_system_wants_ticks).
void zul_render_system_set_virtual_pointer_cursor(ZulRenderSystem *self, ZulCursor *cursor) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  {
    RsLock lock(self);
    // Cursors are told apart by address: setting the current one again queues no flush.
    if (rs_priv(self).pointer_cursor == cursor) return;
    rs_cursor_replace(rs_priv(self).pointer_cursor, cursor);
  }
  zul_render_system_queue_flush(self);
}

void zul_render_system_set_virtual_pointer_position(ZulRenderSystem *self, gint32 x, gint32 y) {
  g_return_if_fail(ZUL_IS_RENDER_SYSTEM(self));
  {
    RsLock lock(self);
    RenderSystemPrivate &p = rs_priv(self);
    if (p.pointer_position[0] == x && p.pointer_position[1] == y) return;
    p.pointer_position[0] = x;
    p.pointer_position[1] = y;
    // The position is stored all the same. A later switch to mode 1 queues a flush of its own, and
    // that one picks up the latest position.
    if (p.pointer_mode != 1) return;  // drawn only in virtual mode
  }
  zul_render_system_queue_flush(self);
}

ZulRendererType zul_render_system_get_renderer_type(ZulRenderSystem *self) {
  g_return_val_if_fail(ZUL_IS_RENDER_SYSTEM(self), ZUL_RENDERER_TYPE_AUTO);
  // Filled in by realize during construction and not written afterwards in this code, so it is
  // read without the lock.
  return rs_priv(self).renderer_type;
}

ZulRendererCaps zul_render_system_get_renderer_caps(ZulRenderSystem *self) {
  g_return_val_if_fail(ZUL_IS_RENDER_SYSTEM(self), ZulRendererCaps(0));
  return rs_priv(self).renderer_caps;
}

ZulRenderSystemStatus *zul_render_system_get_status(ZulRenderSystem *self) {
  g_return_val_if_fail(ZUL_IS_RENDER_SYSTEM(self), nullptr);
  // Borrowed: a caller that keeps it takes its own reference. Null once the system is disposed.
  return rs_priv(self).status;
}

gboolean zul_render_system_get_is_complete(ZulRenderSystem *self) {
  g_return_val_if_fail(ZUL_IS_RENDER_SYSTEM(self), FALSE);
  RenderSystemPrivate &p = rs_priv(self);
  // The atomic makes this readable from another thread without the lock.
  return p.status && p.status->flush_complete.load();
}

// Releases the renderer first, while its context still exists to be bound, since GL objects can be
// deleted only in a current context; then the context, the config and the window. It takes no lock
// of its own.
void zul_render_system_destroy_context(ZulRenderSystem *self) {
  rs_require(self, "zul_render_system_destroy_context");
  RenderSystemPrivate &p = rs_priv(self);
  if (p.renderer) {
    zr::RenderContext *context = zr::render_context_of(p.context);
    if (!context || context->bind()) {
      zr::renderer_release(p.renderer);
      if (context) context->unbind();
    } else {
      ZUL_LOG_WARN(zr::kRenderSystemTarget, "Leaking renderer ({}): failed to bind context",
                   static_cast<const void *>(p.renderer));
      // With the bind failed there is no context to delete the GL objects in, so renderer_leak
      // comes before the release and must stay ahead of it.
      zr::renderer_leak(p.renderer);
      zr::renderer_release(p.renderer);
    }
  }
  if (p.context) zr::render_context_release(p.context);
  if (p.config) zul_render_config_unref(p.config);
  if (p.window) zul_render_window_unref(p.window);
  // Nulling all four lets rs_dispose pass its checks even when an unrealize that called this
  // returns false.
  p.renderer = nullptr;
  p.context = nullptr;
  p.config = nullptr;
  p.window = nullptr;
}

// ---- C++ face --------------------------------------------------------------------------

namespace zul::display::render {

// This and the next getter read without the lock and lend what they return. Handlers of "updated"
// and "tick" run inside the flush, where neither value changes under them.
GlRenderer *render_system_renderer(ZulRenderSystem *self) { return renderer_of(rs_priv(self).renderer); }
std::uint64_t render_system_last_generation(ZulRenderSystem *self) { return rs_priv(self).last_generation; }

// There is one hook: a later call replaces it and null turns it off. It runs on the flushing
// thread after a flush that brought a generation without presenting.
void render_system_on_frame_wanted(ZulRenderSystem *self, void (*hook)(ZulRenderSystem *)) {
  RsLock lock(self);
  rs_priv(self).frame_wanted = hook;
}

// Answers for the mode the last flush acted on, not the one last set, so it agrees with the latest
// "cursor-changed".
bool render_system_draws_cursor(ZulRenderSystem *self) {
  RsLock lock(self);
  return rs_priv(self).local_cursor_mode == 1;
}

bool render_system_wants_ticks(ZulRenderSystem *self) {
  RsLock lock(self);
  const RenderSystemPrivate &p = rs_priv(self);
  // Frames held by the provider come due with time rather than with a new event, so something has
  // to keep flushing until they are out.
  return p.debug_layer != 0 || (p.frame_provider && p.frame_provider->is_holding());
}

// The flush copies the handler under the lock and calls it afterwards, so a handler replaced in
// that moment can still get one last call.
void render_system_on_layout(ZulRenderSystem *self, std::function<void(const DisplayLayout &)> handler) {
  RsLock lock(self);
  rs_priv(self).layout_handler = std::move(handler);
}

namespace {

// The display component's view of a ZulRenderSystem.
class GObjectRenderSystem final : public component::RenderSystem {
 public:
  explicit GObjectRenderSystem(ZulRenderSystem *rs) : rs_(ZUL_RENDER_SYSTEM(g_object_ref(rs))) {}
  ~GObjectRenderSystem() override {
    // On GTK's thread, where a call may be under way now: the slots stay
    // until their connections are gone there, so a frame presented meanwhile
    // calls no handler freed under it.
    drop_slot(presented_slot_);
    drop_slot(tick_slot_);
    if (status_slot_)
      wuk::rt::invoke_on(g_main_context_default(), [slot = status_slot_, status = status_ref()] {
        // The connection holds only a bare pointer to the slot; the captured shared pointer keeps
        // that memory alive until the handler is disconnected here.
        if (slot->id != 0) g_signal_handler_disconnect(status.get(), slot->id);
      });
    // The calls queued above carry their own references, so the system or its status outlives this
    // one for as long as they need it.
    g_object_unref(rs_);
  }
  std::uint32_t renderer_caps() override { return zul_render_system_get_renderer_caps(rs_); }
  bool status_complete() override { return zul_render_system_get_is_complete(rs_); }
  void queue_flush() override { zul_render_system_queue_flush(rs_); }
  void flush(bool present) override { zul_render_system_flush(rs_, present); }
  // "frame-presented" comes on GTK's thread; the handler is set from the
  // client's. As with the status, the handler and its connection live in
  // a slot changed on GTK's thread only, between two calls.
  void on_frame_presented(std::function<void(std::uint64_t)> handler) override {
    set_slot(presented_slot_, std::move(handler), "frame-presented",
             G_CALLBACK(+[](ZulRenderSystem *, guint64 v, gpointer d) {
               auto *on = static_cast<Slot<void(std::uint64_t)> *>(d);
               if (on->handler) on->handler(v);
             }));
  }
  // "tick" too comes on GTK's thread, each time a flush gave the renderer a
  // new generation (held frames that became due among them).
  void on_tick(std::function<void()> handler) override {
    // Generation and renderer are left out: the handler learns only that a tick came.
    set_slot(tick_slot_, std::move(handler), "tick", G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer, gpointer d) {
               auto *on = static_cast<Slot<void()> *>(d);
               if (on->handler) on->handler();
             }));
  }
  // The status is published on GTK's thread, where the handler is called;
  // it is set from the client's thread. The handler, and the connection
  // that calls it, are handed to GTK's context and changed there, between
  // two calls: replaced in place, a call could run a handler half
  // overwritten.
  void on_status_changed(std::function<void(bool)> handler) override {
    if (!status_slot_) status_slot_ = std::make_shared<StatusSlot>();
    wuk::rt::invoke_on(g_main_context_default(), [slot = status_slot_, handler = std::move(handler),
                                                  status = status_ref()]() mutable {
      slot->handler = std::move(handler);
      // Connected once; a later call only swaps the function in the slot, so the handler is never
      // called twice for one change.
      if (slot->id == 0)
        slot->id = g_signal_connect(status.get(), "notify::is-complete",
                                    G_CALLBACK(+[](ZulRenderSystemStatus *s, GParamSpec *, gpointer d) {
                                      auto *on = static_cast<StatusSlot *>(d);
                                      if (on->handler) on->handler(zul_render_system_status_get_is_complete(s));
                                    }),
                                    slot.get());
    });
  }
  void set_pointer_mode(int mode) override { zul_render_system_set_pointer_mode(rs_, mode); }
  void set_virtual_pointer_cursor(gconstpointer cursor) override {
    zul_render_system_set_virtual_pointer_cursor(rs_, static_cast<ZulCursor *>(const_cast<gpointer>(cursor)));
  }
  void set_virtual_pointer_position(int x, int y) override { zul_render_system_set_virtual_pointer_position(rs_, x, y); }
  GObject *gobject() override { return G_OBJECT(rs_); }

 private:
  ZulRenderSystem *rs_;
  // A signal's handler and connection; touched on GTK's thread only, once made.
  template <typename F>
  struct Slot {
    std::function<F> handler;
    gulong id = 0;
  };
  std::shared_ptr<Slot<void(std::uint64_t)>> presented_slot_;
  std::shared_ptr<Slot<void()>> tick_slot_;
  template <typename F>
  void set_slot(std::shared_ptr<Slot<F>> &slot, std::function<F> handler, const char *signal, GCallback callback) {
    // The shared pointer itself is made on the caller's thread, and only what it points to is left
    // to the main context.
    if (!slot) slot = std::make_shared<Slot<F>>();
    // The system's reference is taken now, so it is still alive when the call runs, even if this
    // wrapper is gone by then. Only the pointer to the signal name is captured, so it must outlive
    // the call, as the string literals passed here do.
    wuk::rt::invoke_on(g_main_context_default(), [slot, handler = std::move(handler), rs = rs_ref(), signal,
                                                  callback]() mutable {
      slot->handler = std::move(handler);
      if (slot->id == 0) slot->id = g_signal_connect(rs.get(), signal, callback, slot.get());
    });
  }
  template <typename F>
  void drop_slot(const std::shared_ptr<Slot<F>> &slot) {
    // A slot that was never made has no connection to undo.
    if (!slot) return;
    wuk::rt::invoke_on(g_main_context_default(), [slot, rs = rs_ref()] {
      // Disconnecting comes before the handler is emptied, so no emission finds the slot half
      // taken down. Whatever the handler captured is let go here too.
      if (slot->id != 0) g_signal_handler_disconnect(rs.get(), slot->id);
      slot->id = 0;
      slot->handler = {};
    });
  }
  // Touched on GTK's thread only, once made.
  struct StatusSlot {
    std::function<void(bool)> handler;
    gulong id = 0;
  };
  std::shared_ptr<StatusSlot> status_slot_;
  std::shared_ptr<ZulRenderSystem> rs_ref() {
    // Copies of the result share one GObject reference, dropped with the last copy, which lets a
    // queued lambda own the system by capturing it.
    return {ZUL_RENDER_SYSTEM(g_object_ref(rs_)), [](ZulRenderSystem *r) { g_object_unref(r); }};
  }
  std::shared_ptr<ZulRenderSystemStatus> status_ref() {
    return {ZUL_RENDER_SYSTEM_STATUS(g_object_ref(zul_render_system_get_status(rs_))),
            [](ZulRenderSystemStatus *s) { g_object_unref(s); }};
  }
};

}  // namespace

std::shared_ptr<component::RenderSystem> component_render_system(ZulRenderSystem *self) {
  return std::make_shared<GObjectRenderSystem>(self);
}

component::RenderBackend gl_render_backend(std::function<void(ZulRenderSystem *)> on_render_system) {
  component::RenderBackend b;
  b.make_frame_provider = [](pipeline::SharedServerClock server, pipeline::SharedServerClock audio) {
    return std::make_shared<component::PipelineFrameProvider>(std::move(server), std::move(audio));
  };
  b.make_render_system = [on_render_system](const ZulRenderConfig &config, component::FrameProvider &provider)
      -> std::shared_ptr<component::RenderSystem> {
    // Only a PipelineFrameProvider has the provider that render_system_new takes; any other kind
    // gets a RecordingRenderSystem, and on_render_system is not called.
    auto *pipeline_provider = dynamic_cast<component::PipelineFrameProvider *>(&provider);
    if (!pipeline_provider) return std::make_shared<component::RecordingRenderSystem>();
    ZulRenderSystem *rs = render_system_new(const_cast<ZulRenderConfig *>(&config), pipeline_provider->provider());
    // Runs before the wrapper is made, so whatever it connects is in place by the time the
    // component gets the system.
    if (on_render_system) on_render_system(rs);
    auto out = component_render_system(rs);
    // The wrapper took its own reference, so dropping the creator's leaves the system alive for as
    // long as the wrapper is.
    g_object_unref(rs);
    return out;
  };
  return b;
}

void install_render_backend(std::function<void(ZulRenderSystem *)> on_render_system) {
  component::set_render_backend(gl_render_backend(std::move(on_render_system)));
}

}  // namespace zul::display::render

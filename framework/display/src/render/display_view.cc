#include <zul/display/render/display_view.hpp>

#include <epoxy/gl.h>
#include <gsk/gl/gskglrenderer.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <zul/display/render/mappable_view.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/zul-focus-tracker.h>
#include <zul/zul-gfx.h>
#include <zul/zul-mappable-view.h>
#include <zul/log.hpp>

#include "render/head_painter.hpp"
#include "render/platform/direct_put.hpp"
#include "render/platform/pointer_trail.hpp"
#include "render/platform/window_origin.hpp"

namespace zr = zul::display::render;

namespace zul::display::render {
struct MemoryPaint;
}

// A view in a window that GTK's Cairo renderer paints (the viewer's choice
// on a software rasteriser, apply_view_paint) shows the head's memory
// picture instead of drawing it with GL: a software rasteriser would shade
// every pixel of the window for every frame, where Cairo copies (or, scaled,
// filters) only what changed. The view is cut into cells of kMemoryCell
// device pixels, each a Cairo node painting its part of the picture; a cell
// whose part of the head no change touched keeps its node, so GTK's
// comparison of the frames leaves it out of the area it paints again.
struct zul::display::render::MemoryPaint {
  static constexpr int kMemoryCell = 256;
  ~MemoryPaint() { clear(); }
  void clear_cells() {
    for (GskRenderNode *&n : cells)
      if (n) gsk_render_node_unref(std::exchange(n, nullptr));
  }
  // The cells that device pixels x0..x1, y0..y1 of the view meet make new
  // nodes at the next snapshot.
  void drop_cells(double x0, double y0, double x1, double y1) {
    if (columns <= 0 || rows <= 0) return;
    const int c0 = std::clamp(static_cast<int>(std::floor(x0)) / kMemoryCell, 0, columns - 1);
    const int c1 = std::clamp(static_cast<int>(std::ceil(x1)) / kMemoryCell, 0, columns - 1);
    const int r0 = std::clamp(static_cast<int>(std::floor(y0)) / kMemoryCell, 0, rows - 1);
    const int r1 = std::clamp(static_cast<int>(std::ceil(y1)) / kMemoryCell, 0, rows - 1);
    for (int row = r0; row <= r1; ++row)
      for (int col = c0; col <= c1; ++col) {
        GskRenderNode *&n = cells[static_cast<std::size_t>(row) * columns + col];
        if (n) gsk_render_node_unref(std::exchange(n, nullptr));
      }
  }
  void clear() {
    clear_cells();
    cells.clear();
    if (picture) cairo_surface_destroy(std::exchange(picture, nullptr));
    if (cursor) cairo_surface_destroy(std::exchange(cursor, nullptr));
    pixels.reset();
  }
  // The head's memory, and a Cairo surface over it that holds it.
  std::shared_ptr<std::uint32_t[]> pixels;
  cairo_surface_t *picture = nullptr;
  zul::display::Rect head;
  // What the cells were made for: the view's device size and scale
  // factor, and the renderer's generation they show.
  int device_width = 0, device_height = 0, scale = 0;
  std::uint64_t generation = 0;
  int columns = 0, rows = 0;
  std::vector<GskRenderNode *> cells;
  // The virtual pointer's cursor, for its serial.
  cairo_surface_t *cursor = nullptr;
  std::uint64_t cursor_serial = 0;
  zr::CursorImage cursor_image;
  // Changes put straight into the window (view_put_direct).
  std::uint64_t puts = 0;
};

struct _ZulGtkDisplayView {
  GtkGLArea parent;
  ZulRenderSystem *render_system;
  zul::display::Rect geometry;
  bool scaling;
  GWeakRef parent_mappable;
  zr::HeadPainter *painter;  // the head, debug layer and cursor in this view's GL context
  gulong tick_handler, cursor_handler;
  gconstpointer local_cursor;
  std::uint64_t draw_frame_id;
  bool capture_protected;
  gpointer input;
  std::uint64_t seen_generation;  // of the last tick that drew the view
  std::uint32_t drag_mask;  // bit 0 left, 1 right, 2 other button held
  // While mapped: the window it is in, followed for its activation.
  GtkWidget *window;
  gulong active_handler;
  guint focus_retry;  // a later try to take the focus, while a popover is up
  // The head's target as GTK's texture (the texture path below), kept while
  // the head shows the same picture: a new one tells GTK the view changed.
  GdkTexture *target_texture;
  unsigned target_id;
  bool target_stale;
  // The memory path's picture and cells (view_snapshot_memory).
  zr::MemoryPaint *memory;
  gulong updated_handler;
};

G_DEFINE_FINAL_TYPE(ZulGtkDisplayView, zul_gtk_display_view, GTK_TYPE_GL_AREA)

namespace {


void view_realize(GtkWidget *widget) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(widget);
  // The area's context takes the API of the renderer's (the display's
  // choice): GtkGLArea asks for desktop GL unless told, which a display
  // giving only OpenGL ES refuses.
  if (self->render_system) {
    ZulGfxRenderContext *context = nullptr;
    zul_render_system_freeze(self->render_system, &context, nullptr, nullptr, nullptr);
    const zr::RenderContext *c = zr::render_context_of(context);
    const bool es = c && c->is_es();
    zul_render_system_thaw(self->render_system);
    gtk_gl_area_set_use_es(GTK_GL_AREA(widget), es);
  }
  GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->realize(widget);
  gtk_gl_area_make_current(GTK_GL_AREA(widget));
  if (gtk_gl_area_get_error(GTK_GL_AREA(widget))) return;
  self->painter->realize(gdk_gl_context_get_use_es(gtk_gl_area_get_context(GTK_GL_AREA(widget))));
}

void view_unrealize(GtkWidget *widget) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(widget);
  gtk_gl_area_make_current(GTK_GL_AREA(widget));
  if (!gtk_gl_area_get_error(GTK_GL_AREA(widget))) self->painter->release();
  else self->painter->forget();
  g_clear_object(&self->target_texture);
  if (self->memory) self->memory->clear();
  GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->unrealize(widget);
}

// ---- the keyboard of a window ---------------------------------------------------------
//
// The keyboard belongs to a window's remote display, not to one display view:
// when the desktop changes its size the viewer removes the view and shows a
// new one, and a key typed in between (the window's focus on nothing) or
// released in the new view belongs to the same remote keyboard. The window
// keeps whose translator has its keys, the keys held there and whether the
// remote display has the keyboard; the focus tracker and the translator are
// told when that changes, not when one view gives way to the next.
struct WindowKeyboard {
  GtkWindow *window;
  bool owned = false;
  gpointer input = nullptr;             // a reference: the translator of the view that took the focus
  ZulFocusTracker *tracker = nullptr;   // a reference: the one told about the keyboard
  // The X keycodes (0-255) whose press reached the translator while the
  // remote display had the keyboard: only their releases follow.
  std::uint64_t held_keys[4] = {};
  // Keys typed into another window of the program after its close was
  // asked were handed here before the window manager made this window
  // active: the remote display holds the keyboard until then, for at most
  // kHandedKeysWaitMs (then it is given back unless the window is active).
  guint handed_wait = 0;
  // Of the held keys, those whose press was handed, and the check of where
  // their releases went (window_keyboard_check_handed).
  std::uint64_t handed_keys[4] = {};
  std::uint64_t handed_up[4] = {};  // of those, the ones the keyboard had let go when last asked
  guint handed_check = 0;
};

constexpr guint kHandedKeysWaitMs = 2000;

GQuark window_keyboard_quark() {
  static const GQuark quark = g_quark_from_static_string("zul-display-window-keyboard");
  return quark;
}

void window_keyboard_tell(WindowKeyboard *kb, bool owned) {
  kb->owned = owned;
  for (std::uint64_t &word : kb->held_keys) word = 0;
  for (std::uint64_t &word : kb->handed_keys) word = 0;
  for (std::uint64_t &word : kb->handed_up) word = 0;
  // The window stands for the remote display (relative pointer mode parks
  // the cursor at its centre): it stays while views are replaced.
  const zr::ViewInputHooks &hooks = zr::view_input_hooks();
  if (kb->input && hooks.focus) hooks.focus(kb->input, kb->window, owned);
  if (kb->tracker) zul_focus_tracker_set_focus(kb->tracker, kb, owned);
}

void window_keyboard_free(gpointer data) {
  auto *kb = static_cast<WindowKeyboard *>(data);
  if (kb->handed_wait) g_source_remove(kb->handed_wait);
  if (kb->handed_check) g_source_remove(kb->handed_check);
  if (kb->owned) window_keyboard_tell(kb, false);
  const zr::ViewInputHooks &hooks = zr::view_input_hooks();
  if (kb->input && hooks.free) hooks.free(kb->input);
  if (kb->tracker) zul_focus_tracker_unref(kb->tracker);
  delete kb;
}

// The focus tracker of the view's mappable view (a new reference), if any.
ZulFocusTracker *view_focus_tracker(ZulGtkDisplayView *view) {
  ZulFocusTracker *tracker = nullptr;
  if (GObject *parent = zr::display_view_get_parent_mappable(view)) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(parent), "focus-tracker"))
      g_object_get(parent, "focus-tracker", &tracker, nullptr);
    g_object_unref(parent);
  }
  return tracker;
}

// The remote display has the window's keyboard while the window is active
// and its focus is on a display view, or on nothing after a display view
// had it (one view removed, the next not shown yet). Focus on any other
// widget, or the window left, gives the keyboard back: keys held then are
// released on the server (the translator's part).
void window_keyboard_update(WindowKeyboard *kb) {
  GtkWidget *focus = gtk_window_get_focus(kb->window);
  if (gtk_window_is_active(kb->window) && kb->handed_wait) {
    g_source_remove(kb->handed_wait);
    kb->handed_wait = 0;
  }
  // Keys handed from a window that closed count as the window's own until
  // the window manager has made it active.
  const bool active = gtk_window_is_active(kb->window) || kb->handed_wait != 0;
  if (!active || (focus && !ZUL_IS_GTK_DISPLAY_VIEW(focus))) {
    if (kb->owned) window_keyboard_tell(kb, false);
    return;
  }
  if (!focus) return;
  auto *view = ZUL_GTK_DISPLAY_VIEW(focus);
  ZulFocusTracker *tracker = view_focus_tracker(view);
  if (view->input != kb->input || tracker != kb->tracker) {
    // Another session's display: the previous one gives the keyboard back.
    if (kb->owned) window_keyboard_tell(kb, false);
    const zr::ViewInputHooks &hooks = zr::view_input_hooks();
    if (kb->input && hooks.free) hooks.free(kb->input);
    kb->input = view->input && hooks.clone ? hooks.clone(view->input) : view->input;
    if (kb->tracker) zul_focus_tracker_unref(kb->tracker);
    kb->tracker = tracker;
  } else if (tracker) {
    zul_focus_tracker_unref(tracker);
  }
  if (!kb->owned) window_keyboard_tell(kb, true);
}

// A key for the remote display; false when it is not one.
bool window_keyboard_key(WindowKeyboard *kb, GdkEvent *event) {
  const zr::ViewInputHooks &hooks = zr::view_input_hooks();
  if (!kb->owned || !kb->input || !hooks.key) return false;
  const GdkEventType type = gdk_event_get_event_type(event);
  // A release whose press went elsewhere (a key held when the display took
  // the keyboard, or one a window shortcut consumed) is no key of the
  // remote desktop: the server would see a key-up alone.
  const guint keycode = gdk_key_event_get_keycode(event) & 0xffu;
  std::uint64_t &word = kb->held_keys[keycode / 64];
  const std::uint64_t bit = std::uint64_t{1} << (keycode % 64);
  if (type == GDK_KEY_PRESS) {
    word |= bit;
  } else {
    if ((word & bit) == 0) return true;
    word &= ~bit;
    kb->handed_keys[keycode / 64] &= ~bit;
  }
  const int kind = gdk_key_event_is_modifier(event) ? 2 : type == GDK_KEY_PRESS ? 0 : 1;
  hooks.key(kb->input, event, kind);
  return true;
}

// Keys the window handles before its widgets see them (F10 and the Menu key
// open the menu bar) go to the focused remote display instead: there they
// are the remote desktop's keys. With the focus on nothing while the remote
// display has the keyboard (a view being replaced), every key goes there.
gboolean window_keyboard_on_key(GtkEventControllerLegacy *, GdkEvent *event, gpointer data) {
  auto *kb = static_cast<WindowKeyboard *>(data);
  const GdkEventType type = gdk_event_get_event_type(event);
  if ((type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) || !kb->owned) return FALSE;
  GtkWidget *focus = gtk_window_get_focus(kb->window);
  if (focus) {
    if (!ZUL_IS_GTK_DISPLAY_VIEW(focus)) return FALSE;
    const guint keyval = gdk_key_event_get_keyval(event);
    if (keyval != GDK_KEY_F10 && keyval != GDK_KEY_Menu) return FALSE;
  }
  return window_keyboard_key(kb, event);
}

// A key handed from a closing window may see its release go to neither
// window: the window manager has the keyboard for a moment between them
// (X sends a release where the keyboard is, not where the press went), and
// the remote display here keeps it, so no focus loss releases the key
// either: it would stay down on the server. While a handed key is held
// here the keyboard is looked at every kHandedCheckMs: a handed key still
// held here that the keyboard had let go at one look, still held at the
// next (by then the events sent before the first answer are read), lost
// its release: the held keys go up on the server, as at a focus loss, and
// the remote display keeps the keyboard (a key still held types on, the
// translator adding what it modifies). The looks run below the display's
// events, so that none comes before the events already sent (a release
// among them ends the key; one GTK holds back during a frame may come
// after the look and then finds no key held: it sends nothing), and above
// GTK's drawing: at GLib's idle priority, under it, a viewer drawing frame
// after frame on a busy core never looked, and the key stayed down on the
// server for good.
constexpr guint kHandedCheckMs = 50;
constexpr int kHandedCheckPriority = G_PRIORITY_HIGH_IDLE;

gboolean window_keyboard_check_handed(gpointer data);

void window_keyboard_look_again(WindowKeyboard *kb, guint delay_ms) {
  kb->handed_check = g_timeout_add_full(kHandedCheckPriority, delay_ms, window_keyboard_check_handed, kb, nullptr);
}

gboolean window_keyboard_check_handed(gpointer data) {
  auto *kb = static_cast<WindowKeyboard *>(data);
  kb->handed_check = 0;
  bool handed = false, lost = false;
  for (int i = 0; i < 4; ++i) {
    handed = handed || kb->handed_keys[i] != 0;
    lost = lost || (kb->handed_keys[i] & kb->handed_up[i]) != 0;
  }
  if (!handed || !kb->owned) {
    for (std::uint64_t &word : kb->handed_up) word = 0;
    return G_SOURCE_REMOVE;
  }
  if (lost) {
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Keys handed from a closing window released: their releases went elsewhere");
    const zr::ViewInputHooks &hooks = zr::view_input_hooks();
    for (std::uint64_t &word : kb->held_keys) word = 0;
    for (std::uint64_t &word : kb->handed_keys) word = 0;
    for (std::uint64_t &word : kb->handed_up) word = 0;
    if (kb->input && hooks.focus) {
      hooks.focus(kb->input, kb->window, false);
      hooks.focus(kb->input, kb->window, true);
    }
    return G_SOURCE_REMOVE;
  }
  std::uint64_t down[4] = {};
  if (!zr::display_keys_down(gtk_widget_get_display(GTK_WIDGET(kb->window)), down)) return G_SOURCE_REMOVE;
  for (int i = 0; i < 4; ++i) kb->handed_up[i] = kb->handed_keys[i] & ~down[i];
  window_keyboard_look_again(kb, kHandedCheckMs);
  return G_SOURCE_REMOVE;
}

// A key typed into another window after its close was asked, for this
// window's remote display (zul_display_window_hand_key).
bool window_keyboard_hand(WindowKeyboard *kb, GdkEvent *event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return false;
  if (!kb->owned) {
    // A release whose press went elsewhere (the key that closed the other
    // window) takes nothing.
    if (type != GDK_KEY_PRESS) return false;
    if (kb->handed_wait) g_source_remove(kb->handed_wait);
    kb->handed_wait = g_timeout_add(kHandedKeysWaitMs, +[](gpointer data) -> gboolean {
      auto *k = static_cast<WindowKeyboard *>(data);
      k->handed_wait = 0;
      window_keyboard_update(k);
      return G_SOURCE_REMOVE;
    }, kb);
    window_keyboard_update(kb);
    if (!kb->owned) {
      // The window's focus is not on its remote display.
      g_source_remove(kb->handed_wait);
      kb->handed_wait = 0;
      return false;
    }
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Keyboard taken by the remote display with a key handed from a closing window");
  }
  if (!window_keyboard_key(kb, event)) return false;
  if (type == GDK_KEY_PRESS) {
    const guint keycode = gdk_key_event_get_keycode(event) & 0xffu;
    const std::uint64_t bit = std::uint64_t{1} << (keycode % 64);
    if (kb->held_keys[keycode / 64] & bit) kb->handed_keys[keycode / 64] |= bit;
    if (!kb->handed_check) window_keyboard_look_again(kb, 0);
  }
  return true;
}

// The window's keyboard record, made with the first display view mapped in it.
WindowKeyboard *window_keyboard(GtkWidget *window) {
  if (auto *kb = static_cast<WindowKeyboard *>(g_object_get_qdata(G_OBJECT(window), window_keyboard_quark())))
    return kb;
  auto *kb = new WindowKeyboard;
  kb->window = GTK_WINDOW(window);
  g_object_set_qdata_full(G_OBJECT(window), window_keyboard_quark(), kb, window_keyboard_free);
  auto update = G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
    window_keyboard_update(static_cast<WindowKeyboard *>(data));
  });
  g_signal_connect(window, "notify::focus-widget", update, kb);
  g_signal_connect(window, "notify::is-active", update, kb);
  GtkEventController *keys = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "event", G_CALLBACK(window_keyboard_on_key), kb);
  gtk_widget_add_controller(window, keys);
  return kb;
}

WindowKeyboard *view_window_keyboard(ZulGtkDisplayView *self) {
  return self->window ? static_cast<WindowKeyboard *>(g_object_get_qdata(G_OBJECT(self->window), window_keyboard_quark()))
                      : nullptr;
}

bool view_popover_shown(GtkWidget *widget) {
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_POPOVER(child) && gtk_widget_get_visible(child)) return true;
    if (view_popover_shown(child)) return true;
  }
  return false;
}

void view_take_focus_if_active(ZulGtkDisplayView *self);

// A window that becomes active gives its remote display the keyboard: the
// user types into the desktop without clicking into it first. Not while a
// menu or popover of the window is open: taking the focus would close it
// under the pointer (the activation of a window just shown can come late,
// as the user opens a menu); the view takes it once none is. Nor while
// the user walks the window's controls with the keys (the window shows
// where the focus is): the activation that comes as a popover closes took
// the keyboard from the button it had come back to.
void view_take_focus_if_active(ZulGtkDisplayView *self) {
  if (!self->window || !GTK_IS_WINDOW(self->window) || !gtk_window_is_active(GTK_WINDOW(self->window))) return;
  if (!gtk_widget_get_mapped(GTK_WIDGET(self))) return;
  GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(self->window));
  // Another display view of the window keeps it (one window, several heads).
  if (focus && ZUL_IS_GTK_DISPLAY_VIEW(focus) && gtk_widget_get_root(focus) == GTK_ROOT(self->window)) return;
  const bool by_keys = focus && gtk_window_get_focus_visible(GTK_WINDOW(self->window));
  const bool in_popover = focus && gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER);
  if (by_keys && !in_popover && gtk_widget_get_mapped(focus)) return;
  // A popover closing by a key still holds the focus: looked at again once
  // it has gone back where it came from.
  if (view_popover_shown(self->window) || (by_keys && in_popover)) {
    if (!self->focus_retry)
      self->focus_retry = g_timeout_add(100, +[](gpointer view) -> gboolean {
        auto *v = ZUL_GTK_DISPLAY_VIEW(view);
        v->focus_retry = 0;
        view_take_focus_if_active(v);
        return G_SOURCE_REMOVE;
      }, self);
    return;
  }
  gtk_widget_grab_focus(GTK_WIDGET(self));
}

void view_map(GtkWidget *widget) {
  GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->map(widget);
  auto *self = ZUL_GTK_DISPLAY_VIEW(widget);
  if (self->render_system) zr::render_system_view_mapped(self->render_system, widget);
  GtkWidget *window = GTK_WIDGET(gtk_widget_get_root(widget));
  if (window && GTK_IS_WINDOW(window) && !self->window) {
    self->window = GTK_WIDGET(g_object_ref(window));
    self->active_handler = g_signal_connect_swapped(window, "notify::is-active", G_CALLBACK(+[](gpointer view) {
                                                      view_take_focus_if_active(ZUL_GTK_DISPLAY_VIEW(view));
                                                    }),
                                                    self);
    window_keyboard(window);
    view_take_focus_if_active(self);
  }
}

void view_forget_window(ZulGtkDisplayView *self) {
  if (self->focus_retry) g_source_remove(self->focus_retry);
  self->focus_retry = 0;
  if (!self->window) return;
  if (self->active_handler) g_signal_handler_disconnect(self->window, self->active_handler);
  self->active_handler = 0;
  g_clear_object(&self->window);
}

void view_unmap(GtkWidget *widget) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(widget);
  if (self->render_system) zr::render_system_view_unmapped(self->render_system, widget);
  view_forget_window(self);
  GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->unmap(widget);
}

// The head the view shows: the one at its geometry (else the first that
// overlaps it).
std::optional<std::size_t> view_head(const zr::GlRenderer &r, const zul::display::Rect &g) {
  std::optional<std::size_t> overlap;
  for (std::size_t i = 0; i < r.head_count(); ++i) {
    const zul::display::Rect h = r.head_rect(i);
    if (h.x == g.x && h.y == g.y && h.width == g.width && h.height == g.height) return i;
    const bool meets = h.x < g.x + g.width && g.x < h.x + h.width && h.y < g.y + g.height && g.y < h.y + h.height;
    if (meets && !overlap) overlap = i;
  }
  return overlap;
}

gboolean view_render(GtkGLArea *area, GdkGLContext *) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(area);
  // The framebuffer's pixels: the widget's size times its scale factor.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
  const double width = static_cast<double>(gtk_widget_get_width(GTK_WIDGET(area))) * scale;
  const double height = static_cast<double>(gtk_widget_get_height(GTK_WIDGET(area))) * scale;
  const auto clear = [] {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  };
  if (!self->render_system || !self->painter->realized()) {
    clear();
    return TRUE;
  }
  ZulGfxRenderer *handle = nullptr;
  ZulRenderHistogram *histogram = nullptr;
  zul_render_system_freeze(self->render_system, nullptr, &handle, nullptr, &histogram);
  zr::GlRenderer *r = zr::renderer_of(handle);
  const auto head = r && r->is_complete() ? view_head(*r, self->geometry) : std::nullopt;
  if (head) {
    // Draws are timed in the render system's "render_frame_time".
    zul_gfx_renderer_start_sampling(handle, 1, self->draw_frame_id, histogram);
    // The painter clears what the head leaves uncovered (nothing at the
    // head's own size); the target holds what the memory pictures got.
    r->upload_pending();
    if (self->painter->draw(*r, *head, width, height, true)) {
      ++self->draw_frame_id;
      r->present_head(*head);
    }
    zul_gfx_renderer_stop_sampling(handle);
  } else {
    clear();
  }
  zul_render_system_thaw(self->render_system);
  return TRUE;
}

// A head shown at its own size with nothing drawn over it (no virtual
// pointer's cursor, no debug layer) goes to GTK as its target texture: GTK's
// GL renderer composites the target itself, sharing the renderer's GL
// context, and the copy into the GL area's framebuffer (8 MB a 1080p frame)
// is spared. The margins the head leaves are black nodes. False when the
// view must draw (scaled, an overlay, no target, another GTK renderer):
// then the GL area draws.
bool view_snapshot_target(ZulGtkDisplayView *self, GtkSnapshot *snapshot) {
  GtkWidget *widget = GTK_WIDGET(self);
  if (!self->render_system) return false;
  GtkNative *native = gtk_widget_get_native(widget);
  GskRenderer *gsk = native ? gtk_native_get_renderer(native) : nullptr;
  if (!gsk || !GSK_IS_GL_RENDERER(gsk)) return false;
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  ZulGfxRenderContext *context = nullptr;
  ZulGfxRenderer *handle = nullptr;
  zul_render_system_freeze(self->render_system, &context, &handle, nullptr, nullptr);
  bool shown = false;
  const zr::RenderContext *c = zr::render_context_of(context);
  zr::GlRenderer *r = zr::renderer_of(handle);
  const auto head = r && c && r->is_complete() ? view_head(*r, self->geometry) : std::nullopt;
  const zul::display::Rect rect = head ? r->head_rect(*head) : zul::display::Rect{};
  const unsigned id = head ? r->head_texture(*head) : 0;
  const long long w = rect.width, h = rect.height, fw = static_cast<long long>(width) * scale,
                  fh = static_cast<long long>(height) * scale;
  // Fitted at its own size: one side meets the view's, the other fits.
  const bool own_size = w > 0 && h > 0 && w <= fw && h <= fh && (w == fw || h == fh);
  if (id != 0 && own_size && r->pointer_cursor() == nullptr && r->scene().debug_duration() == 0 &&
      (fw - w) % 2 == 0 && (fh - h) % 2 == 0 && gtk_widget_get_realized(widget) &&
      (gtk_gl_area_make_current(GTK_GL_AREA(self)), gtk_gl_area_get_error(GTK_GL_AREA(self)) == nullptr)) {
    // GTK reads the target itself: it holds what the memory pictures got.
    r->upload_pending();
    if (!self->target_texture || self->target_stale || self->target_id != id ||
        gdk_texture_get_width(self->target_texture) != static_cast<int>(w) ||
        gdk_texture_get_height(self->target_texture) != static_cast<int>(h)) {
      g_clear_object(&self->target_texture);
      self->target_texture = gdk_gl_texture_new(c->gdk_context(), id, static_cast<int>(w), static_cast<int>(h), nullptr,
                                                nullptr);
      self->target_id = id;
      self->target_stale = false;
      // GTK samples the texture as its filters say; a scaled draw's linear
      // filtering costs a software rasteriser four reads a pixel where, at
      // the head's own size, the nearest pixel is the same one.
      glBindTexture(GL_TEXTURE_2D, id);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    // In points: the head's pixels over the scale factor, centred.
    const float pw = static_cast<float>(w) / scale, ph = static_cast<float>(h) / scale;
    const float x = static_cast<float>(fw - w) / 2 / scale, y = static_cast<float>(fh - h) / 2 / scale;
    const GdkRGBA black = {0, 0, 0, 1};
    const float fwp = static_cast<float>(width), fhp = static_cast<float>(height);
    if (x > 0) {
      const graphene_rect_t left = GRAPHENE_RECT_INIT(0, 0, x, fhp), right = GRAPHENE_RECT_INIT(x + pw, 0, fwp - x - pw, fhp);
      gtk_snapshot_append_color(snapshot, &black, &left);
      gtk_snapshot_append_color(snapshot, &black, &right);
    }
    if (y > 0) {
      const graphene_rect_t top = GRAPHENE_RECT_INIT(x, 0, pw, y), bottom = GRAPHENE_RECT_INIT(x, y + ph, pw, fhp - y - ph);
      gtk_snapshot_append_color(snapshot, &black, &top);
      gtk_snapshot_append_color(snapshot, &black, &bottom);
    }
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(x, y, pw, ph);
    gtk_snapshot_append_texture(snapshot, self->target_texture, &bounds);
    ++self->draw_frame_id;
    r->present_head(*head);
    shown = true;
  }
  zul_render_system_thaw(self->render_system);
  if (!shown) g_clear_object(&self->target_texture);
  return shown;
}

// One cell of the memory path: device pixels `cell` of the view, black where
// the head does not cover them, the head's picture fitted at `fit` (device
// pixels: offset and scale) elsewhere, sampled as the GL path samples its
// target (nearest at the head's own size, bilinear scaled, edges clamped).
GskRenderNode *memory_cell(const zr::MemoryPaint &m, const cairo_rectangle_int_t &cell, double s, double ox,
                           double oy) {
  const double f = m.scale;
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(cell.x / f), static_cast<float>(cell.y / f),
                                                    static_cast<float>(cell.width / f),
                                                    static_cast<float>(cell.height / f));
  GskRenderNode *node = gsk_cairo_node_new(&bounds);
  cairo_t *cr = gsk_cairo_node_get_draw_context(node);
  cairo_scale(cr, 1 / f, 1 / f);
  const double left = ox, top = oy, right = ox + m.head.width * s, bottom = oy + m.head.height * s;
  if (cell.x < left || cell.y < top || cell.x + cell.width > right || cell.y + cell.height > bottom) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, cell.x, cell.y, cell.width, cell.height);
    cairo_fill(cr);
  }
  cairo_rectangle(cr, cell.x, cell.y, cell.width, cell.height);
  cairo_clip(cr);
  cairo_translate(cr, ox, oy);
  cairo_scale(cr, s, s);
  cairo_rectangle(cr, 0, 0, m.head.width, m.head.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, m.picture, 0, 0);
  const bool own_size = s == 1 && ox == std::floor(ox) && oy == std::floor(oy);
  cairo_pattern_set_filter(cairo_get_source(cr), own_size ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  return node;
}

// The virtual pointer's cursor image as a Cairo surface (m.cursor), made
// again for each new cursor; false when none is drawn.
bool memory_cursor_image(zr::MemoryPaint &m, const zr::GlRenderer &r) {
  auto *cursor = static_cast<ZulCursor *>(const_cast<void *>(r.pointer_cursor()));
  const zr::CursorHooks &hooks = zr::cursor_hooks();
  if (!cursor || !hooks.image) return false;
  if (!m.cursor || m.cursor_serial != r.pointer_serial()) {
    zr::CursorImage image;
    if (!hooks.image(cursor, image) || image.width == 0 || image.height == 0 ||
        image.rgba_premultiplied.size() != std::size_t{image.width} * image.height * 4 || image.width > 1024 ||
        image.height > 1024)
      return false;
    if (m.cursor) cairo_surface_destroy(m.cursor);
    m.cursor = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width),
                                          static_cast<int>(image.height));
    cairo_surface_flush(m.cursor);
    unsigned char *data = cairo_image_surface_get_data(m.cursor);
    const int stride = cairo_image_surface_get_stride(m.cursor);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      auto *row = reinterpret_cast<std::uint32_t *>(data + static_cast<std::ptrdiff_t>(y) * stride);
      const std::uint8_t *src = image.rgba_premultiplied.data() + std::size_t{y} * image.width * 4;
      for (std::uint32_t x = 0; x < image.width; ++x, src += 4)
        row[x] = std::uint32_t{src[3]} << 24 | std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    }
    cairo_surface_mark_dirty(m.cursor);
    m.cursor_image = zr::CursorImage{image.width, image.height, image.hotspot_x, image.hotspot_y, {}};
    m.cursor_serial = r.pointer_serial();
  }
  return true;
}

// The virtual pointer's cursor over the memory picture, as the GL path
// draws it: its image at the pointer less the hotspot, scaled with the
// head, nearest-sampled, blended.
void memory_cursor(zr::MemoryPaint &m, const zr::GlRenderer &r, GtkSnapshot *snapshot, double s, double ox,
                   double oy) {
  if (!memory_cursor_image(m, r)) return;
  const zr::CursorImage &c = m.cursor_image;
  const double left = ox + (static_cast<double>(r.pointer_x()) - m.head.x - c.hotspot_x) * s;
  const double top = oy + (static_cast<double>(r.pointer_y()) - m.head.y - c.hotspot_y) * s;
  const double f = m.scale;
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(left / f), static_cast<float>(top / f),
                                                    static_cast<float>(c.width * s / f),
                                                    static_cast<float>(c.height * s / f));
  GskRenderNode *node = gsk_cairo_node_new(&bounds);
  cairo_t *cr = gsk_cairo_node_get_draw_context(node);
  cairo_scale(cr, 1 / f, 1 / f);
  cairo_translate(cr, left, top);
  cairo_scale(cr, s, s);
  cairo_set_source_surface(cr, m.cursor, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_destroy(cr);
  gtk_snapshot_append_node(snapshot, node);
  gsk_render_node_unref(node);
}

// The GL path forced: drawn through the GL area whatever the window's
// renderer (what the views did in Cairo windows before the memory path).
bool view_paint_forced_gl() {
  static const bool forced = [] {
    const char *paint = g_getenv(zr::kViewPaintVariable);
    return paint != nullptr && std::string_view(paint) == "gl";
  }();
  return forced;
}

// The memory path (the view's window painted by GTK's Cairo renderer):
// false when the view must draw with GL instead (the debug layer's
// stripes, which only the GL path draws).
bool view_snapshot_memory(ZulGtkDisplayView *self, GtkSnapshot *snapshot) {
  GtkWidget *widget = GTK_WIDGET(self);
  if (!self->render_system) return false;
  GtkNative *native = gtk_widget_get_native(widget);
  GskRenderer *gsk = native ? gtk_native_get_renderer(native) : nullptr;
  if (!gsk || !GSK_IS_CAIRO_RENDERER(gsk)) return false;
  if (view_paint_forced_gl()) return false;
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  ZulGfxRenderContext *context = nullptr;
  ZulGfxRenderer *handle = nullptr;
  ZulRenderHistogram *histogram = nullptr;
  zul_render_system_freeze(self->render_system, &context, &handle, nullptr, &histogram);
  zr::RenderContext *c = zr::render_context_of(context);
  zr::GlRenderer *r = zr::renderer_of(handle);
  if (r && r->scene().debug_duration() != 0) {
    zul_render_system_thaw(self->render_system);
    return false;
  }
  if (r && c && !r->memory_heads() && c->bind()) {
    // The pictures in memory the X server shares, so that a change can be
    // put into the window from there (view_put_direct).
    if (!r->has_memory_allocator()) {
      GdkDisplay *display = gtk_widget_get_display(widget);
      r->set_memory_allocator([display](std::uint32_t w, std::uint32_t h) { return zr::shared_head_memory(display, w, h); });
      r->set_defer_target_uploads(true);
    }
    r->set_memory_heads(true);
    c->unbind();
  }
  const auto head = r && r->is_complete() ? view_head(*r, self->geometry) : std::nullopt;
  std::shared_ptr<std::uint32_t[]> pixels = head ? r->head_pixels(*head) : nullptr;
  const GdkRGBA black = {0, 0, 0, 1};
  if (!pixels || width <= 0 || height <= 0) {
    zul_render_system_thaw(self->render_system);
    const graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    gtk_snapshot_append_color(snapshot, &black, &all);
    if (self->memory) self->memory->clear();
    return true;
  }
  // Timed as the GL path's draws are ("render_frame_time").
  zul_gfx_renderer_start_sampling(handle, 1, self->draw_frame_id, histogram);
  if (!self->memory) self->memory = new zr::MemoryPaint;
  zr::MemoryPaint &m = *self->memory;
  const zul::display::Rect rect = r->head_rect(*head);
  const int fw = width * scale, fh = height * scale;
  if (m.pixels != pixels || !(m.head == rect)) {
    m.clear();
    m.pixels = pixels;
    m.head = rect;
    m.picture = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char *>(pixels.get()),
                                                    CAIRO_FORMAT_RGB24, static_cast<int>(rect.width),
                                                    static_cast<int>(rect.height), static_cast<int>(rect.width * 4));
  }
  if (m.device_width != fw || m.device_height != fh || m.scale != scale) {
    m.clear_cells();
    m.device_width = fw;
    m.device_height = fh;
    m.scale = scale;
    m.columns = (fw + zr::MemoryPaint::kMemoryCell - 1) / zr::MemoryPaint::kMemoryCell;
    m.rows = (fh + zr::MemoryPaint::kMemoryCell - 1) / zr::MemoryPaint::kMemoryCell;
    m.cells.assign(static_cast<std::size_t>(m.columns) * m.rows, nullptr);
  }
  // Fitted and centred, in device pixels (as the GL path's quad).
  const double s = std::min(static_cast<double>(fw) / rect.width, static_cast<double>(fh) / rect.height);
  const double ox = (fw - rect.width * s) / 2, oy = (fh - rect.height * s) / 2;
  // The cells a change since the cells' generation touched make new nodes:
  // each changed rectangle one head pixel wider on every side (a scaled
  // pixel samples its neighbours), in device pixels.
  if (m.generation != r->generation()) {
    const auto changes = r->changed_since(m.generation, self->geometry);
    if (!changes) {
      m.clear_cells();
    } else {
      for (const zul::display::Rect &d : *changes)
        m.drop_cells(ox + (static_cast<double>(d.x) - rect.x - 1) * s, oy + (static_cast<double>(d.y) - rect.y - 1) * s,
                     ox + (static_cast<double>(d.right()) - rect.x + 1) * s,
                     oy + (static_cast<double>(d.bottom()) - rect.y + 1) * s);
    }
    m.generation = r->generation();
  }
  for (int row = 0; row < m.rows; ++row)
    for (int col = 0; col < m.columns; ++col) {
      GskRenderNode *&n = m.cells[static_cast<std::size_t>(row) * m.columns + col];
      if (!n) {
        const int x = col * zr::MemoryPaint::kMemoryCell, y = row * zr::MemoryPaint::kMemoryCell;
        const cairo_rectangle_int_t cell{x, y, std::min(zr::MemoryPaint::kMemoryCell, fw - x),
                                         std::min(zr::MemoryPaint::kMemoryCell, fh - y)};
        n = memory_cell(m, cell, s, ox, oy);
      }
      gtk_snapshot_append_node(snapshot, n);
    }
  memory_cursor(m, *r, snapshot, s, ox, oy);
  zul_gfx_renderer_stop_sampling(handle);
  ++self->draw_frame_id;
  r->present_head(*head);
  zul_render_system_thaw(self->render_system);
  return true;
}

// Whether a widget draws anything: its last render node (GTK's, through a
// paintable of it) is not empty. A widget laid over the view that draws
// nothing (the window's size probe) hides none of it.
bool widget_draws(GtkWidget *widget) {
  GdkPaintable *paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot *snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), gdk_paintable_get_intrinsic_width(paintable),
                         gdk_paintable_get_intrinsic_height(paintable));
  GskRenderNode *node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return false;
  gsk_render_node_unref(node);
  return true;
}

// Device pixels of the view: a rectangle in its points, rounded in (a part
// certainly inside) or out (all it may touch).
cairo_rectangle_int_t device_rect(const graphene_rect_t &b, int scale, bool inward) {
  const double x0 = b.origin.x * scale, y0 = b.origin.y * scale;
  const double x1 = (b.origin.x + b.size.width) * scale, y1 = (b.origin.y + b.size.height) * scale;
  const auto lo = [inward](double v) { return static_cast<int>(inward ? std::ceil(v - 1e-3) : std::floor(v + 1e-3)); };
  const auto hi = [inward](double v) { return static_cast<int>(inward ? std::floor(v + 1e-3) : std::ceil(v - 1e-3)); };
  const int l = std::clamp(lo(x0), -(1 << 20), 1 << 20), t = std::clamp(lo(y0), -(1 << 20), 1 << 20);
  const int r = std::clamp(hi(x1), -(1 << 20), 1 << 20), btm = std::clamp(hi(y1), -(1 << 20), 1 << 20);
  return {l, t, std::max(0, r - l), std::max(0, btm - t)};
}

// The part of the view (device pixels) where it is what the window shows:
// inside every widget it lies in, outside every widget beside it on the way
// up that meets it and draws (an overlay, a banner, a scroll bar), and
// outside the virtual pointer's cursor (GTK's nodes over the picture).
// Null when the view's place cannot be told.
cairo_region_t *view_open_region(ZulGtkDisplayView *self, zr::MemoryPaint &m, const zr::GlRenderer &r,
                                 GtkNative *native, int scale, int ox, int oy) {
  GtkWidget *widget = GTK_WIDGET(self);
  const cairo_rectangle_int_t picture{ox, oy, static_cast<int>(m.head.width), static_cast<int>(m.head.height)};
  cairo_region_t *open = cairo_region_create_rectangle(&picture);
  for (GtkWidget *child = widget, *parent = gtk_widget_get_parent(widget); parent != nullptr;
       child = parent, parent = gtk_widget_get_parent(parent)) {
    graphene_rect_t b;
    if (!gtk_widget_compute_bounds(parent, widget, &b)) {
      cairo_region_destroy(open);
      return nullptr;
    }
    const cairo_rectangle_int_t inside = device_rect(b, scale, true);
    cairo_region_intersect_rectangle(open, &inside);
    for (GtkWidget *sibling = gtk_widget_get_first_child(parent); sibling != nullptr;
         sibling = gtk_widget_get_next_sibling(sibling)) {
      if (sibling == child || !gtk_widget_get_mapped(sibling) || gtk_widget_get_native(sibling) != native) continue;
      if (!gtk_widget_compute_bounds(sibling, widget, &b)) continue;
      const cairo_rectangle_int_t over = device_rect(b, scale, false);
      if (over.width == 0 || over.height == 0 ||
          cairo_region_contains_rectangle(open, &over) == CAIRO_REGION_OVERLAP_OUT || !widget_draws(sibling))
        continue;
      cairo_region_subtract_rectangle(open, &over);
    }
    if (parent == GTK_WIDGET(native)) break;
  }
  if (r.pointer_cursor() != nullptr) {
    if (!memory_cursor_image(m, r)) {
      cairo_region_destroy(open);
      return nullptr;
    }
    const zr::CursorImage &c = m.cursor_image;
    const cairo_rectangle_int_t cursor{
        ox + static_cast<int>(static_cast<std::int64_t>(r.pointer_x()) - m.head.x - c.hotspot_x) - 1,
        oy + static_cast<int>(static_cast<std::int64_t>(r.pointer_y()) - m.head.y - c.hotspot_y) - 1,
        static_cast<int>(c.width) + 2, static_cast<int>(c.height) + 2};
    cairo_region_subtract_rectangle(open, &cursor);
  }
  return open;
}

// A flush brought the renderer something new: on the memory path, at the
// head's own size, what changed goes straight from the head's picture
// (memory the X server shares) into the window's X window, where the view
// shows it and nothing is drawn over it, at once: not at the window's next
// frame, and without GTK's Cairo renderer uploading the cells again. The
// cells so shown keep their nodes (they paint the same memory), so GTK's
// frame leaves them alone; the rest of what changed (under an overlay, the
// cursor, outside the window's view) is GTK's to paint, as before. Nothing
// is put when the view would paint differently (scaled, fractional
// offsets, the debug layer, the GL path, a picture its cells were not made
// for) or the display shares no memory.
void view_put_direct(ZulGtkDisplayView *self, zr::GlRenderer &r) {
  // ZUL_DISPLAY_PUT=0 leaves every change to GTK's frame (the way before,
  // to measure against).
  static const bool off = g_strcmp0(g_getenv(zr::kViewPutVariable), "0") == 0;
  GtkWidget *widget = GTK_WIDGET(self);
  if (off || !self->memory || !gtk_widget_get_mapped(widget) || view_paint_forced_gl() || r.scene().debug_duration() != 0 ||
      !r.is_complete())
    return;
  GtkNative *native = gtk_widget_get_native(widget);
  GskRenderer *gsk = native ? gtk_native_get_renderer(native) : nullptr;
  if (!gsk || !GSK_IS_CAIRO_RENDERER(gsk)) return;
  zr::MemoryPaint &m = *self->memory;
  const auto head = view_head(r, self->geometry);
  if (!head || m.generation == r.generation() || m.generation == 0) return;
  const std::shared_ptr<std::uint32_t[]> pixels = r.head_pixels(*head);
  const zul::display::Rect rect = r.head_rect(*head);
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  const int fw = gtk_widget_get_width(widget) * scale, fh = gtk_widget_get_height(widget) * scale;
  if (!pixels || pixels != m.pixels || !(m.head == rect) || m.device_width != fw || m.device_height != fh ||
      m.scale != scale || m.cells.empty())
    return;
  // Shown pixel for pixel, on whole pixels (as view_snapshot_memory fits it).
  const double s = std::min(static_cast<double>(fw) / rect.width, static_cast<double>(fh) / rect.height);
  if (s != 1 || (fw - static_cast<int>(rect.width)) % 2 != 0 || (fh - static_cast<int>(rect.height)) % 2 != 0) return;
  const int ox = (fw - static_cast<int>(rect.width)) / 2, oy = (fh - static_cast<int>(rect.height)) / 2;
  // Where the view's first pixel is in the X window.
  graphene_point_t at;
  const graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &origin, &at)) return;
  double nx = 0, ny = 0;
  gtk_native_get_surface_transform(native, &nx, &ny);
  const double wx = (at.x + nx) * scale, wy = (at.y + ny) * scale;
  if (std::abs(wx - std::round(wx)) > 1e-3 || std::abs(wy - std::round(wy)) > 1e-3) return;
  const auto changes = r.changed_since(m.generation, self->geometry);
  if (!changes) return;
  cairo_region_t *open = view_open_region(self, m, r, native, scale, ox, oy);
  if (!open) return;
  cairo_region_t *changed = cairo_region_create();
  for (const zul::display::Rect &d : *changes) {
    const cairo_rectangle_int_t c{ox + static_cast<int>(static_cast<std::int64_t>(d.x) - rect.x),
                                  oy + static_cast<int>(static_cast<std::int64_t>(d.y) - rect.y),
                                  static_cast<int>(d.width), static_cast<int>(d.height)};
    cairo_region_union_rectangle(changed, &c);
  }
  const cairo_rectangle_int_t picture{ox, oy, static_cast<int>(rect.width), static_cast<int>(rect.height)};
  cairo_region_intersect_rectangle(changed, &picture);
  cairo_region_t *put = cairo_region_copy(changed);
  cairo_region_intersect(put, open);
  cairo_region_subtract(changed, open);  // what is left to GTK
  cairo_region_destroy(open);
  std::vector<zr::PutRect> rects;
  for (int i = 0; i < cairo_region_num_rectangles(put); ++i) {
    cairo_rectangle_int_t p;
    cairo_region_get_rectangle(put, i, &p);
    rects.push_back({p.x - ox, p.y - oy, p.width, p.height, static_cast<int>(std::lround(wx)) + p.x,
                     static_cast<int>(std::lround(wy)) + p.y});
  }
  cairo_region_destroy(put);
  const bool shown = !rects.empty() && zr::put_shared_picture(gtk_native_get_surface(native), pixels.get(), rect.width,
                                                              rect.height, rects);
  if (shown) {
    // The cells of what is left get new nodes; the others keep theirs, and
    // the changes count as shown.
    for (int i = 0; i < cairo_region_num_rectangles(changed); ++i) {
      cairo_rectangle_int_t c;
      cairo_region_get_rectangle(changed, i, &c);
      m.drop_cells(c.x - 1, c.y - 1, c.x + c.width + 1, c.y + c.height + 1);
    }
    m.generation = r.generation();
    if (++m.puts == 1)
      ZUL_LOG_INFO(zr::kMappableViewTarget, "Display view ({}) puts its head's changes straight into its window",
                   static_cast<const void *>(self));
    ++self->draw_frame_id;
    r.present_head(*head);
  }
  cairo_region_destroy(changed);
}

// Otherwise the GL area draws. The view's framebuffer holds its top row
// first, as the heads' targets do, so that a head shown at its own size is
// copied into it rather than drawn again: GtkGLArea shows its framebuffer
// flipped (GL's bottom row first), and the view flips that back.
void view_snapshot(GtkWidget *widget, GtkSnapshot *snapshot) {
  if (view_snapshot_memory(ZUL_GTK_DISPLAY_VIEW(widget), snapshot)) return;
  if (view_snapshot_target(ZUL_GTK_DISPLAY_VIEW(widget), snapshot)) return;
  const float height = static_cast<float>(gtk_widget_get_height(widget));
  gtk_snapshot_save(snapshot);
  const graphene_point_t bottom = GRAPHENE_POINT_INIT(0, height);
  gtk_snapshot_translate(snapshot, &bottom);
  gtk_snapshot_scale(snapshot, 1, -1);
  GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->snapshot(widget, snapshot);
  gtk_snapshot_restore(snapshot);
}

// The view's size: the head's, in points of half the size when scaling on a
// surface of scale factor 2 or more.
void view_update_size(ZulGtkDisplayView *self) {
  int w = static_cast<int>(std::min<std::uint32_t>(self->geometry.width, 1 << 15));
  int h = static_cast<int>(std::min<std::uint32_t>(self->geometry.height, 1 << 15));
  if (self->scaling && gtk_widget_get_scale_factor(GTK_WIDGET(self)) >= 2) {
    w >>= 1;
    h >>= 1;
  }
  if (self->scaling) gtk_widget_set_size_request(GTK_WIDGET(self), w, h);
  else gtk_widget_set_size_request(GTK_WIDGET(self), -1, -1);
  gtk_gl_area_queue_render(GTK_GL_AREA(self));
}

void view_dispose(GObject *object) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(object);
  view_forget_window(self);
  g_clear_object(&self->target_texture);
  if (self->render_system) {
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Disposing display view ({})", static_cast<const void *>(self));
    if (self->tick_handler) g_signal_handler_disconnect(self->render_system, self->tick_handler);
    if (self->cursor_handler) g_signal_handler_disconnect(self->render_system, self->cursor_handler);
    if (self->updated_handler) g_signal_handler_disconnect(self->render_system, self->updated_handler);
    self->tick_handler = self->cursor_handler = self->updated_handler = 0;
    g_clear_object(&self->render_system);
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Disposed display view ({})", static_cast<const void *>(self));
  }
  G_OBJECT_CLASS(zul_gtk_display_view_parent_class)->dispose(object);
}

// Local pointer mode shows the server's cursor as the view's own (blank
// when the server hides it); in virtual mode, where it is drawn, the view's
// cursor is blank. Until the server names a cursor the desktop's own
// pointer shows: a person must see where the pointer is, and a server may
// send its images late or never.
void view_set_local_cursor(ZulGtkDisplayView *self, ZulCursor *cursor) {
  self->local_cursor = cursor;
  const zr::CursorHooks &hooks = zr::cursor_hooks();
  const bool drawn = self->render_system != nullptr && zr::render_system_draws_cursor(self->render_system);
  GdkCursor *native = cursor != nullptr ? (hooks.to_native ? hooks.to_native(cursor) : nullptr)
                      : drawn           ? (hooks.to_native ? hooks.to_native(nullptr)
                                                           : gdk_cursor_new_from_name("none", nullptr))
                                        : nullptr;
  gtk_widget_set_cursor(GTK_WIDGET(self), native);
  if (native) g_object_unref(native);
}

// Widget coordinates to the remote desktop: the inverse of the scaled-to-fit
// drawing (clamped to the head). The pointer's place reaches the view
// through GTK's single-precision transforms, a little off: the
// pixel at 255 arrives as 254.99998. Cut off as it is, that was the pixel
// to the left or above for many places at 1:1 (where every view pixel is a
// remote one), and the desktop's last column and row were out of reach.
// A thousandth of a remote pixel is well above that error at any scale and
// well below any distance a pointer can mean.
std::pair<std::int32_t, std::int32_t> view_remote_position(ZulGtkDisplayView *self, double wx, double wy) {
  const zul::display::Rect &g = self->geometry;
  const double sw = gtk_widget_get_width(GTK_WIDGET(self)), sh = gtk_widget_get_height(GTK_WIDGET(self));
  if (g.width == 0 || g.height == 0 || sw <= 0 || sh <= 0) return {static_cast<std::int32_t>(g.x), static_cast<std::int32_t>(g.y)};
  const double scale = std::min(sw / g.width, sh / g.height);
  const double ox = (sw - g.width * scale) / 2, oy = (sh - g.height * scale) / 2;
  constexpr double kTransformError = 1e-3;
  const double rx = std::clamp(std::floor((wx - ox) / scale + kTransformError), 0.0, g.width - 1.0);
  const double ry = std::clamp(std::floor((wy - oy) / scale + kTransformError), 0.0, g.height - 1.0);
  return {static_cast<std::int32_t>(g.x + static_cast<std::int64_t>(rx)),
          static_cast<std::int32_t>(g.y + static_cast<std::int64_t>(ry))};
}

// The remote position of a pointer event. With one mapped view (or a view
// not mapped through a mappable view) it is this view's, clamped to its
// head; with several, the view under the pointer decides, and none is
// under it when the pointer is outside all of them.
std::optional<std::pair<std::int32_t, std::int32_t>> view_target_position(ZulGtkDisplayView *self, GdkEvent *event,
                                                                          double vx, double vy) {
  const auto views = zr::mapped_display_views();
  if (views.size() <= 1 || std::find(views.begin(), views.end(), GTK_WIDGET(self)) == views.end())
    return view_remote_position(self, vx, vy);
  GdkDevice *device = gdk_event_get_device(event);
  double sx = 0, sy = 0;
  GdkSurface *under = device ? gdk_device_get_surface_at_position(device, &sx, &sy) : nullptr;
  for (GtkWidget *v : views) {
    GtkNative *native = gtk_widget_get_native(v);
    if (!native || !under || gtk_native_get_surface(native) != under) continue;
    double tx = 0, ty = 0, px = 0, py = 0;
    gtk_native_get_surface_transform(native, &tx, &ty);
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(native), v, sx - tx, sy - ty, &px, &py)) continue;
    if (px >= 0 && py >= 0 && px < gtk_widget_get_width(v) && py < gtk_widget_get_height(v))
      return view_remote_position(ZUL_GTK_DISPLAY_VIEW(v), px, py);
  }
  return std::nullopt;
}

gboolean view_on_event(GtkEventControllerLegacy *controller, GdkEvent *event, gpointer data) {
  auto *self = ZUL_GTK_DISPLAY_VIEW(data);
  const zr::ViewInputHooks &hooks = zr::view_input_hooks();
  if (!self->input) return FALSE;
  const GdkEventType type = gdk_event_get_event_type(event);
  auto position_at = [&](double x, double y) {
    // Surface coordinates to the view's.
    GtkWidget *native = GTK_WIDGET(gtk_widget_get_native(GTK_WIDGET(self)));
    double tx = 0, ty = 0;
    if (native) gtk_native_get_surface_transform(GTK_NATIVE(native), &tx, &ty);
    double vx = x - tx, vy = y - ty;
    if (native) gtk_widget_translate_coordinates(native, GTK_WIDGET(self), x - tx, y - ty, &vx, &vy);
    return view_target_position(self, event, vx, vy);
  };
  auto position = [&] {
    double x = 0, y = 0;
    gdk_event_get_position(event, &x, &y);
    return position_at(x, y);
  };
  (void)controller;
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      WindowKeyboard *kb = view_window_keyboard(self);
      return kb && window_keyboard_key(kb, event);
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      if (!hooks.mouse) return FALSE;
      const guint button = gdk_button_event_get_button(event);
      const int index = button == GDK_BUTTON_PRIMARY ? 0 : button == GDK_BUTTON_SECONDARY ? 1 : 2;
      const bool down = type == GDK_BUTTON_PRESS;
      if (down) gtk_widget_grab_focus(GTK_WIDGET(self));
      const auto at = position();
      const int base = index == 0 ? 0 : index == 1 ? 4 : 7;
      // A release outside every view still reaches the server (at 0, 0).
      if (at || !down) hooks.mouse(self->input, at ? at->first : 0, at ? at->second : 0, event, base + (down ? 0 : 2));
      if (down) self->drag_mask |= 1u << index;
      else self->drag_mask &= ~(1u << index);
      return TRUE;
    }
    case GDK_MOTION_NOTIFY: {
      if (!hooks.mouse) return FALSE;
      const int kind = self->drag_mask & 1u ? 1 : self->drag_mask & 2u ? 5 : self->drag_mask & 4u ? 8 : 3;
      // GDK gives a widget one motion a frame; with a button held it keeps
      // the positions it merged into it as the event's history, and a drag
      // reaches the server move by move, as it was made (only the frame's
      // last position went: a drawing on the remote lost its curves).
      // With no button held GDK keeps none: the X server's own motions
      // since the last event give them (a fast move lost a quarter of its
      // positions, and a hover menu on the remote missed the pointer).
      guint merged = 0;
      GdkTimeCoord *history = self->drag_mask != 0 ? gdk_event_get_history(event, &merged) : nullptr;
      for (guint i = 0; history != nullptr && i + 1 < merged; ++i) {
        if (!(history[i].flags & GDK_AXIS_FLAG_X) || !(history[i].flags & GDK_AXIS_FLAG_Y)) continue;
        if (const auto at = position_at(history[i].axes[GDK_AXIS_X], history[i].axes[GDK_AXIS_Y]))
          hooks.mouse(self->input, at->first, at->second, event, kind);
      }
      g_free(history);
      const auto trail = zr::pointer_trail_take(gdk_event_get_surface(event), gdk_event_get_time(event));
      if (self->drag_mask == 0) {
        double ex = 0, ey = 0;
        gdk_event_get_position(event, &ex, &ey);
        for (std::size_t i = 0; i < trail.size(); ++i) {
          // The last is the event's own position, sent below.
          if (i + 1 == trail.size() && trail[i].x == ex && trail[i].y == ey) break;
          if (const auto at = position_at(trail[i].x, trail[i].y))
            hooks.mouse(self->input, at->first, at->second, event, kind);
        }
      }
      if (const auto at = position()) hooks.mouse(self->input, at->first, at->second, event, kind);
      return TRUE;
    }
    case GDK_SCROLL:
      if (!hooks.scroll) return FALSE;
      hooks.scroll(self->input, event);
      return TRUE;
    case GDK_PROXIMITY_IN:
    case GDK_PROXIMITY_OUT:
      if (!hooks.proximity) return FALSE;
      hooks.proximity(self->input, event);
      return TRUE;
    default: return FALSE;
  }
}

// Keys (through the window's keyboard), buttons, motion and scrolling reach
// the translator; the keyboard focus is the window's (window_keyboard_update).
void view_attach_input(ZulGtkDisplayView *self) {
  GtkEventController *legacy = gtk_event_controller_legacy_new();
  g_signal_connect(legacy, "event", G_CALLBACK(view_on_event), self);
  gtk_widget_add_controller(GTK_WIDGET(self), legacy);
}

// The margin around the desktop (where a fitted desktop, or one smaller than
// the window at 1:1, leaves the area uncovered) belongs to the view: the
// pointer there is at the desktop's nearest edge (view_remote_position
// clamps), as a screen's edge stops a pointer. A quick move towards the edge
// skips the edge's own pixels, and without this the remote pointer stayed
// where the last move inside left it, short of a taskbar or a hot corner on
// that edge. Only for the one desktop view of its window: with several heads
// in one window each view keeps its own area, and the pointer between them
// is on none. The ancestors that clip (the streaming area) bound the margin.
gboolean view_contains(GtkWidget *widget, double x, double y) {
  if (GTK_WIDGET_CLASS(zul_gtk_display_view_parent_class)->contains(widget, x, y)) return TRUE;
  GtkNative *native = gtk_widget_get_native(widget);
  if (!native) return FALSE;
  bool mapped = false;
  for (GtkWidget *v : zr::mapped_display_views()) {
    if (gtk_widget_get_native(v) != native) continue;
    if (v != widget) return FALSE;
    mapped = true;
  }
  return mapped;
}

void view_finalize(GObject *object) {
  delete ZUL_GTK_DISPLAY_VIEW(object)->painter;
  delete ZUL_GTK_DISPLAY_VIEW(object)->memory;
  zr::display_view_set_input(ZUL_GTK_DISPLAY_VIEW(object), nullptr);
  g_weak_ref_clear(&ZUL_GTK_DISPLAY_VIEW(object)->parent_mappable);
  G_OBJECT_CLASS(zul_gtk_display_view_parent_class)->finalize(object);
}

}  // namespace

static void zul_gtk_display_view_class_init(ZulGtkDisplayViewClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = view_dispose;
  G_OBJECT_CLASS(klass)->finalize = view_finalize;
  GtkWidgetClass *w = GTK_WIDGET_CLASS(klass);
  w->realize = view_realize;
  w->unrealize = view_unrealize;
  w->map = view_map;
  w->unmap = view_unmap;
  w->contains = view_contains;
  w->snapshot = view_snapshot;
  GTK_GL_AREA_CLASS(klass)->render = view_render;
}

static void zul_gtk_display_view_init(ZulGtkDisplayView *self) {
  self->render_system = nullptr;
  self->geometry = {};
  self->scaling = false;
  g_weak_ref_init(&self->parent_mappable, nullptr);
  self->painter = new zr::HeadPainter();
  self->tick_handler = self->cursor_handler = 0;
  self->local_cursor = nullptr;
  self->draw_frame_id = 0;
  self->capture_protected = false;
  self->input = nullptr;
  self->seen_generation = 0;
  self->drag_mask = 0;
  self->window = nullptr;
  self->active_handler = 0;
  self->focus_retry = 0;
  self->target_texture = nullptr;
  self->target_id = 0;
  self->target_stale = true;
  self->memory = nullptr;
  self->updated_handler = 0;
  view_attach_input(self);
  gtk_gl_area_set_required_version(GTK_GL_AREA(self), 3, 2);
  gtk_gl_area_set_auto_render(GTK_GL_AREA(self), FALSE);
  gtk_widget_set_focusable(GTK_WIDGET(self), TRUE);
  gtk_widget_set_hexpand(GTK_WIDGET(self), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(self), TRUE);
}

namespace zul::display::render {

ViewPaint choose_view_paint(std::string_view gl_renderer, const char *paint, const char *gsk_renderer) {
  if (paint != nullptr && *paint != 0) {
    if (std::string_view(paint) == "cairo") return ViewPaint::Memory;
    if (std::string_view(paint) == "gl") return ViewPaint::Gl;
  }
  if (gsk_renderer != nullptr && *gsk_renderer != 0)
    return std::string_view(gsk_renderer) == "cairo" ? ViewPaint::Memory : ViewPaint::Gl;
  return is_software_gl_renderer(gl_renderer) ? ViewPaint::Memory : ViewPaint::Gl;
}

ViewPaint apply_view_paint(GdkDisplay *display) {
  const char *paint = g_getenv(kViewPaintVariable);
  const char *gsk = g_getenv("GSK_RENDERER");
  if (paint != nullptr && *paint != 0 && std::string_view(paint) != "cairo" && std::string_view(paint) != "gl")
    ZUL_LOG_WARN(kMappableViewTarget, "{}=\"{}\" is neither \"gl\" nor \"cairo\": ignored",
                 kViewPaintVariable, zul::sanitize::sanitize_log(paint));
  // The renderer's name only when it decides (making a context costs).
  const bool decided = (paint != nullptr && (std::string_view(paint) == "cairo" || std::string_view(paint) == "gl")) ||
                       (gsk != nullptr && *gsk != 0);
  const std::string gl = decided ? std::string() : default_display_gl_renderer();
  const ViewPaint chosen = choose_view_paint(gl, paint, gsk);
  // GTK asks the display for a renderer's name as each window is realized
  // (after GSK_RENDERER, which the user's choice is).
  const bool name_cairo = chosen == ViewPaint::Memory && display != nullptr && (gsk == nullptr || *gsk == 0);
  if (name_cairo) g_object_set_data(G_OBJECT(display), "gsk-renderer", const_cast<char *>("cairo"));
  ZUL_LOG_INFO(kMappableViewTarget, "Display views paint {}{}",
               chosen == ViewPaint::Memory ? "their heads' memory pictures with GTK's Cairo renderer"
                                           : "their heads with GL",
               gl.empty() ? std::string() : fmt::format(" (GL renderer \"{}\")", gl));
  return chosen;
}

void present_with_cairo(GtkWindow *window) {
  GObject *display = G_OBJECT(gtk_widget_get_display(GTK_WIDGET(window)));
  gpointer before = g_object_steal_data(display, "gsk-renderer");
  g_object_set_data(display, "gsk-renderer", const_cast<char *>("cairo"));
  gtk_window_present(window);
  g_object_steal_data(display, "gsk-renderer");
  if (before != nullptr) g_object_set_data(display, "gsk-renderer", before);
}

GtkWidget *display_view_new(ZulRenderSystem *render_system, Rect geometry, bool scaling, GObject *parent_mappable) {
  // One element that takes the keyboard, as a group (a bare GL area is a
  // filler, which screen readers pass over).
  auto *self = ZUL_GTK_DISPLAY_VIEW(g_object_new(ZUL_TYPE_GTK_DISPLAY_VIEW, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP,
                                                 nullptr));
  self->render_system = ZUL_RENDER_SYSTEM(g_object_ref(render_system));
  self->geometry = geometry;
  self->scaling = scaling;
  g_weak_ref_set(&self->parent_mappable, parent_mappable);
  // A presenting flush with a new generation: draw again.
  self->tick_handler = g_signal_connect_object(
      render_system, "tick", G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer renderer, gpointer view) {
        // Only a tick that concerns the view's head draws it again.
        auto *v = ZUL_GTK_DISPLAY_VIEW(view);
        const zr::GlRenderer *r = zr::renderer_of(static_cast<ZulGfxRenderer *>(renderer));
        if (!r || r->needs_draw(v->seen_generation, v->geometry)) {
          if (r) v->seen_generation = r->generation();
          v->target_stale = true;
          gtk_gl_area_queue_render(GTK_GL_AREA(view));
        }
      }),
      self, GConnectFlags(0));
  // A flush with something new: shown at once where the view can.
  self->updated_handler = g_signal_connect_object(
      render_system, "updated", G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer renderer, gpointer view) {
        if (zr::GlRenderer *r = zr::renderer_of(static_cast<ZulGfxRenderer *>(renderer)))
          view_put_direct(ZUL_GTK_DISPLAY_VIEW(view), *r);
      }),
      self, GConnectFlags(0));
  // Local pointer mode: the server's cursor becomes the view's own.
  self->cursor_handler = g_signal_connect_object(
      render_system, "cursor-changed", G_CALLBACK(+[](ZulRenderSystem *, gpointer cursor, gpointer view) {
        view_set_local_cursor(ZUL_GTK_DISPLAY_VIEW(view), static_cast<ZulCursor *>(cursor));
      }),
      self, GConnectFlags(0));
  ZulCursor *local = nullptr;
  zul_render_system_freeze(render_system, nullptr, nullptr, &local, nullptr);
  view_set_local_cursor(self, local);
  zul_render_system_thaw(render_system);
  view_update_size(self);
  return GTK_WIDGET(self);
}

Rect display_view_get_geometry(ZulGtkDisplayView *view) { return view->geometry; }
void display_view_set_geometry(ZulGtkDisplayView *view, Rect geometry) {
  view->geometry = geometry;
  view_update_size(view);
}
void display_view_set_scaling(ZulGtkDisplayView *view, bool scaling) {
  view->scaling = scaling;
  view_update_size(view);
}
void display_view_set_capture_protection(ZulGtkDisplayView *view, bool enabled) { view->capture_protected = enabled; }
bool display_view_get_capture_protection(ZulGtkDisplayView *view) { return view->capture_protected; }
GObject *display_view_get_parent_mappable(ZulGtkDisplayView *view) {
  return static_cast<GObject *>(g_weak_ref_get(&view->parent_mappable));
}
void display_view_set_input(ZulGtkDisplayView *view, gpointer input) {
  const ViewInputHooks &hooks = view_input_hooks();
  if (view->input && hooks.free) hooks.free(view->input);
  view->input = input && hooks.clone ? hooks.clone(input) : input;
}
gpointer display_view_get_input(ZulGtkDisplayView *view) { return view->input; }
gconstpointer display_view_get_local_cursor(ZulGtkDisplayView *view) { return view->local_cursor; }
std::uint64_t display_view_direct_puts(ZulGtkDisplayView *view) { return view->memory ? view->memory->puts : 0; }

}  // namespace zul::display::render

gboolean zul_display_window_hand_key(GtkWindow *window, GdkEvent *event) {
  g_return_val_if_fail(GTK_IS_WINDOW(window), FALSE);
  g_return_val_if_fail(event != nullptr, FALSE);
  auto *kb = static_cast<WindowKeyboard *>(g_object_get_qdata(G_OBJECT(window), window_keyboard_quark()));
  return kb && window_keyboard_hand(kb, event);
}

// Mappable views (one per mapped head, owning the head's display view) and
// display-view handles (a container of the viewer's window that shows one
// mappable view's display view).
#include <zul/display/render/mappable_view.hpp>

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <zul/core/fatal.hpp>
#include <zul/display/focus_tracker.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/log.hpp>

#include "render/platform/window_origin.hpp"

namespace zr = zul::display::render;

// ---- the interface ---------------------------------------------------------------

G_DEFINE_INTERFACE(ZulMappableView, zul_mappable_view, G_TYPE_OBJECT)

static void zul_mappable_view_default_init(ZulMappableViewInterface *) {}

namespace {

ZulMappableViewInterface *mappable_iface(ZulMappableView *self) { return ZUL_MAPPABLE_VIEW_GET_IFACE(self); }
// Operations are mandatory: a null one ends in `zul::fatal` with the failed condition as its text,
// before the call through it.
void mappable_require(const void *op, const char *name) {
  if (!op) zul::fatal(name);
}

}  // namespace

// This and the wrappers below treat errors in two ways: a wrong instance or a null geometry is
// logged by GLib and the call ignored, while an implementation lacking the operation is fatal.
void zul_mappable_view_map(ZulMappableView *self, const ZulRect *geometry, gboolean scaling) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  g_return_if_fail(geometry != nullptr);
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->map), "iface->map != NULL");
  mappable_iface(self)->map(self, geometry, scaling);
}
void zul_mappable_view_unmap(ZulMappableView *self) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->unmap), "iface->unmap != NULL");
  mappable_iface(self)->unmap(self);
}
void zul_mappable_view_set_use_relative_position(ZulMappableView *self, gboolean use) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->set_use_relative_position),
                   "iface->set_use_relative_position != NULL");
  mappable_iface(self)->set_use_relative_position(self, use);
}
void zul_mappable_view_set_geometry(ZulMappableView *self, const ZulRect *geometry) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  g_return_if_fail(geometry != nullptr);
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->set_geometry), "iface->set_geometry != NULL");
  mappable_iface(self)->set_geometry(self, geometry);
}
void zul_mappable_view_set_scaling(ZulMappableView *self, gboolean scaling) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->set_scaling), "iface->set_scaling != NULL");
  mappable_iface(self)->set_scaling(self, scaling);
}
void zul_mappable_view_set_capture_protection(ZulMappableView *self, gboolean enabled) {
  g_return_if_fail(ZUL_IS_MAPPABLE_VIEW(self));
  mappable_require(reinterpret_cast<const void *>(mappable_iface(self)->set_capture_protection),
                   "iface->set_capture_protection != NULL");
  mappable_iface(self)->set_capture_protection(self, enabled);
}

// ---- the mappable view of this platform ----------------------------------------------

struct _ZulCocoaMappableView {
  // Must stay first: GObject treats a pointer to the instance as a pointer to its parent
  // structure.
  GObject parent;
  // The clone hook's result, or the caller's own pointer when no such hook is installed; may be
  // null.
  gpointer input;
  // An owned reference that also marks the object as not yet disposed, see `mappable_dispose`.
  ZulRenderSystem *render_system;
  ZulFocusTracker *focus_tracker;
  GtkWidget *display;  // a reference while mapped
};

namespace {

// Declared ahead because the type definition below names it, while the operations it installs need
// that type's cast macros.
void mappable_iface_init(ZulMappableViewInterface *iface);

// One slot for the whole process, returned by reference so that the setter further down can assign
// it. An empty hook is allowed, and users test it before calling.
zr::ViewInputHooks &mappable_input_hooks() {
  static zr::ViewInputHooks hooks;
  return hooks;
}

// Every display view mapped now (the pointer's target among several heads).
std::vector<GtkWidget *> &mappable_current_displays() {
  static std::vector<GtkWidget *> displays;
  return displays;
}

// GObject reserves property id 0, so the real ones start at 1 and the first entry of the array
// stays null.
enum { MAPPABLE_PROP_0, MAPPABLE_PROP_INPUT, MAPPABLE_PROP_RENDER_SYSTEM, MAPPABLE_PROP_FOCUS_TRACKER, MAPPABLE_N_PROPS };
GParamSpec *mappable_props[MAPPABLE_N_PROPS];

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_CODE(ZulCocoaMappableView, zul_cocoa_mappable_view, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(ZUL_TYPE_MAPPABLE_VIEW, mappable_iface_init))

namespace {

ZulCocoaMappableView *mappable_cocoa(ZulMappableView *view) { return ZUL_COCOA_MAPPABLE_VIEW(view); }

// Creates the display view but puts it in no container; `mappable_handle_map` does that afterwards
// and needs the display made here. Mapping twice without an unmap between is fatal.
void mappable_map(ZulMappableView *view, const ZulRect *geometry, gboolean scaling) {
  auto *self = mappable_cocoa(view);
  if (self->display) zul::fatal("!self->display");
  // A new widget has a floating reference; sinking it makes this object an owner, so the widget
  // outlives being taken out of its container.
  self->display = GTK_WIDGET(g_object_ref_sink(zr::display_view_new(
      self->render_system, zul::display::Rect{geometry->x, geometry->y, geometry->width, geometry->height},
      scaling != FALSE, G_OBJECT(self))));
  zr::display_view_set_input(ZUL_GTK_DISPLAY_VIEW(self->display), self->input);
  // The list holds plain pointers without references, so each must be erased before this object
  // lets go of its widget, as `mappable_unmap` and `mappable_dispose` do.
  mappable_current_displays().push_back(self->display);
}

// Drops the display view and gives up the focus in the tracker. Unmapping twice is only a warning,
// unlike mapping twice.
void mappable_unmap(ZulMappableView *view) {
  auto *self = mappable_cocoa(view);
  if (!self->display) {
    ZUL_LOG_WARN(zr::kMappableViewTarget, "*** Unmapping mappable view ({}) without a display ***",
                 static_cast<const void *>(self));
    return;
  }
  ZUL_LOG_DEBUG(zr::kMappableViewTarget, "Restoring initial conditions");
  // Has to precede the clear, which nulls the field and leaves nothing to search for.
  std::erase(mappable_current_displays(), self->display);
  g_clear_object(&self->display);
  zul_focus_tracker_set_focus(self->focus_tracker, self, FALSE);
}

// Does nothing here, but must be installed all the same, since the public wrapper treats a missing
// operation as fatal.
void mappable_set_use_relative_position(ZulMappableView *, gboolean) {}

// Geometry, scaling and capture protection are passed straight to the display view and not stored
// here, so calling them before map or after unmap is fatal.
GtkWidget *mappable_required_display(ZulMappableView *view) {
  auto *self = mappable_cocoa(view);
  if (!self->display) zul::fatal("self->display");
  return self->display;
}

void mappable_set_geometry(ZulMappableView *view, const ZulRect *g) {
  zr::display_view_set_geometry(ZUL_GTK_DISPLAY_VIEW(mappable_required_display(view)),
                                zul::display::Rect{g->x, g->y, g->width, g->height});
}
void mappable_set_scaling(ZulMappableView *view, gboolean scaling) {
  zr::display_view_set_scaling(ZUL_GTK_DISPLAY_VIEW(mappable_required_display(view)), scaling != FALSE);
}
void mappable_set_capture_protection(ZulMappableView *view, gboolean enabled) {
  zr::display_view_set_capture_protection(ZUL_GTK_DISPLAY_VIEW(mappable_required_display(view)), enabled != FALSE);
}

void mappable_iface_init(ZulMappableViewInterface *iface) {
  iface->map = mappable_map;
  iface->unmap = mappable_unmap;
  iface->set_use_relative_position = mappable_set_use_relative_position;
  iface->set_geometry = mappable_set_geometry;
  iface->set_scaling = mappable_set_scaling;
  iface->set_capture_protection = mappable_set_capture_protection;
}

// The properties are construct-only, so each is set once while the object is built and there is no
// earlier value to release.
void mappable_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_COCOA_MAPPABLE_VIEW(object);
  switch (id) {
    case MAPPABLE_PROP_INPUT: {
      gpointer input = g_value_get_pointer(value);
      // Dispose hands this pointer to the free hook whenever one is set. The clone and free hooks
      // therefore belong together and should be in place before the first view is created.
      self->input = input && mappable_input_hooks().clone ? mappable_input_hooks().clone(input) : input;
      break;
    }
    // Takes a reference of its own, which dispose gives back.
    case MAPPABLE_PROP_RENDER_SYSTEM: self->render_system = ZUL_RENDER_SYSTEM(g_value_dup_object(value)); break;
    case MAPPABLE_PROP_FOCUS_TRACKER:
      self->focus_tracker = static_cast<ZulFocusTracker *>(g_value_dup_boxed(value));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void mappable_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_COCOA_MAPPABLE_VIEW(object);
  switch (id) {
    case MAPPABLE_PROP_INPUT: g_value_set_pointer(value, self->input); break;
    case MAPPABLE_PROP_RENDER_SYSTEM: g_value_set_object(value, self->render_system); break;
    case MAPPABLE_PROP_FOCUS_TRACKER: g_value_set_boxed(value, self->focus_tracker); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once, so the releases happen only while render_system is set.
// It is cleared last for that reason, and each other field is nulled once released.
void mappable_dispose(GObject *object) {
  auto *self = ZUL_COCOA_MAPPABLE_VIEW(object);
  if (self->render_system) {
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Disposing mappable view ({})", static_cast<const void *>(self));
    // A view dropped while still mapped would otherwise leave a dangling pointer in the list of
    // displays.
    if (self->display) std::erase(mappable_current_displays(), self->display);
    g_clear_object(&self->display);
    if (self->input && mappable_input_hooks().free) mappable_input_hooks().free(self->input);
    self->input = nullptr;
    if (self->focus_tracker) zul_focus_tracker_unref(self->focus_tracker);
    self->focus_tracker = nullptr;
    g_clear_object(&self->render_system);
    ZUL_LOG_INFO(zr::kMappableViewTarget, "Disposed mappable view ({})", static_cast<const void *>(self));
  }
  G_OBJECT_CLASS(zul_cocoa_mappable_view_parent_class)->dispose(object);
}

}  // namespace

static void zul_cocoa_mappable_view_class_init(ZulCocoaMappableViewClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->set_property = mappable_set_property;
  o->get_property = mappable_get_property;
  o->dispose = mappable_dispose;
  // Construct-only keeps the three values fixed for the object's life; relaxing it would oblige
  // the setter to release the old ones. Static strings spare GLib copying the literals.
  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  mappable_props[MAPPABLE_PROP_INPUT] = g_param_spec_pointer("input", "input", "input", flags);
  mappable_props[MAPPABLE_PROP_RENDER_SYSTEM] =
      g_param_spec_object("render-system", "render system", "render system", ZUL_TYPE_RENDER_SYSTEM, flags);
  mappable_props[MAPPABLE_PROP_FOCUS_TRACKER] =
      g_param_spec_boxed("focus-tracker", "focus tracker", "focus tracker", zul_focus_tracker_get_type(), flags);
  g_object_class_install_properties(o, MAPPABLE_N_PROPS, mappable_props);
}

static void zul_cocoa_mappable_view_init(ZulCocoaMappableView *self) {
  self->input = nullptr;
  self->render_system = nullptr;
  self->focus_tracker = nullptr;
  self->display = nullptr;
}

// Refuses null for all three arguments. `mappable_view_new` further down builds the object
// directly, because there a null input is allowed.
ZulMappableView *zul_cocoa_mappable_view_new(gpointer input, ZulRenderSystem *render_system,
                                            ZulFocusTracker *focus_tracker) {
  g_return_val_if_fail(input != nullptr, nullptr);
  g_return_val_if_fail(render_system != nullptr, nullptr);
  g_return_val_if_fail(focus_tracker != nullptr, nullptr);
  return ZUL_MAPPABLE_VIEW(g_object_new(ZUL_TYPE_COCOA_MAPPABLE_VIEW, "input", input, "render-system", render_system,
                                        "focus-tracker", focus_tracker, nullptr));
}

// The widget is lent, not referenced, and is null while the view is unmapped.
GtkWidget *zul_cocoa_mappable_view_get_display(ZulMappableView *view) {
  g_return_val_if_fail(ZUL_COCOA_IS_MAPPABLE_VIEW(view), nullptr);
  return ZUL_COCOA_MAPPABLE_VIEW(view)->display;
}

// ---- display-view handles --------------------------------------------------------------

namespace {

// What a `ZulDisplayView` pointer made here really points into. The operations must stay the first
// member, because `mappable_handle` turns a pointer to them back into the whole handle by a cast.
struct MappableHandle {
  ZulDisplayView ops;  // first: the handle's own operations
  std::atomic<int> refs{1};
  // Weak, so a handle does not keep the viewer's widget alive; every use has to cope with it being
  // gone. GLib tracks a weak reference by its address, so a handle must not be copied or moved.
  GWeakRef container;
  gint id = 0;
};
std::atomic<gint> mappable_next_view_id{0};

// Valid only for handles from `zul_cocoa_display_view_new`. Another implementation's operations
// have no such fields behind them.
MappableHandle *mappable_handle(ZulDisplayView *self) { return reinterpret_cast<MappableHandle *>(self); }

// The container's children: the window's child, or the box's children.
std::vector<GtkWidget *> mappable_children(GtkWidget *container) {
  // A snapshot, so that callers can remove children while walking it without losing their place.
  std::vector<GtkWidget *> out;
  if (GTK_IS_WINDOW(container)) {
    if (GtkWidget *c = gtk_window_get_child(GTK_WINDOW(container))) out.push_back(c);
    return out;
  }
  for (GtkWidget *c = gtk_widget_get_first_child(container); c; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
  return out;
}

// GTK wants a child removed the way it was added, so this mirrors `mappable_add_child` case by
// case. A window has a single child slot, which is emptied without looking at `child`.
void mappable_remove_child(GtkWidget *container, GtkWidget *child) {
  if (GTK_IS_WINDOW(container)) gtk_window_set_child(GTK_WINDOW(container), nullptr);
  else if (GTK_IS_BOX(container)) gtk_box_remove(GTK_BOX(container), child);
  else gtk_widget_unparent(child);
}

void mappable_add_child(GtkWidget *container, GtkWidget *child) {
  if (GTK_IS_WINDOW(container)) gtk_window_set_child(GTK_WINDOW(container), child);
  else if (GTK_IS_BOX(container)) gtk_box_append(GTK_BOX(container), child);
  else gtk_widget_set_parent(child, container);
}

// Relaxed order is enough, since the caller already holds a reference and nothing else is
// published by the increment.
ZulDisplayView *mappable_handle_ref(ZulDisplayView *self) {
  mappable_handle(self)->refs.fetch_add(1, std::memory_order_relaxed);
  return self;
}
// The decrement returns the old count, so 1 means this was the last reference. Acquire and release
// make the other threads' earlier writes visible before the handle is deleted.
void mappable_handle_unref(ZulDisplayView *self) {
  MappableHandle *h = mappable_handle(self);
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  g_weak_ref_clear(&h->container);
  delete h;
}
// Two handles are equal when they stand for the same container, even if made separately. Two whose
// containers are both gone compare equal too, as null to null. Getting a weak reference yields a
// strong one, hence the unrefs.
gboolean mappable_handle_equal(ZulDisplayView *self, ZulDisplayView *other) {
  if (!other) return FALSE;
  GObject *a = static_cast<GObject *>(g_weak_ref_get(&mappable_handle(self)->container));
  GObject *b = static_cast<GObject *>(g_weak_ref_get(&mappable_handle(other)->container));
  const gboolean same = a == b;
  if (a) g_object_unref(a);
  if (b) g_object_unref(b);
  return same;
}
// Hashes the container's address, so handles that compare equal hash alike. It becomes 0 once the
// container is gone, so a value is good only for as long as the container lives.
guint mappable_handle_hash(ZulDisplayView *self) {
  GObject *a = static_cast<GObject *>(g_weak_ref_get(&mappable_handle(self)->container));
  const guint h = a ? g_direct_hash(a) : 0;
  if (a) g_object_unref(a);
  return h;
}

// Puts the child's display view into the container, first evicting display views left there by an
// earlier mapping. Any other kind of child is fatal. With the container gone it does nothing.
void mappable_handle_map(ZulDisplayView *self, ZulMappableView *child) {
  auto *container = static_cast<GtkWidget *>(g_weak_ref_get(&mappable_handle(self)->container));
  if (!container) return;
  std::vector<GtkWidget *> children = mappable_children(container);
  if (!children.empty()) {
    ZUL_LOG_WARN(zr::kMappableViewTarget,
                 "*** Mapping display view ({}) with non-empty subviews ***\nThis should not happen, please check if:\n"
                 "- A previous client instance that has mapped the display view is still running\n"
                 "- All display views are unmapped before calling client.disconnect()\n"
                 "- You have not tampered the view by adding subviews\n\nForcibly unmap subviews",
                 static_cast<const void *>(self));
    // Holds the references that `display_view_get_parent_mappable` returned, so the evicted
    // mappable views live until the loop is over.
    std::vector<GObject *> unmapped;
    for (GtkWidget *c : children) {
      if (!ZUL_IS_GTK_DISPLAY_VIEW(c)) continue;
      // Asked before the removal, which may drop the last reference to the child.
      GObject *parent = zr::display_view_get_parent_mappable(ZUL_GTK_DISPLAY_VIEW(c));
      mappable_remove_child(container, c);
      if (parent) {
        zul_mappable_view_unmap(ZUL_MAPPABLE_VIEW(parent));
        unmapped.push_back(parent);
      }
    }
    for (GObject *o : unmapped) g_object_unref(o);
    // Read again from the widget, since the snapshot above still lists what was evicted; anything
    // found now was not a display view.
    if (!mappable_children(container).empty()) {
      ZUL_LOG_ERROR(zr::kMappableViewTarget,
                    "Display view ({}) has been tampered by adding subviews in it. That is not allowed",
                    static_cast<const void *>(self));
      zul::fatal("display view container holds foreign children");
    }
  }
  // The child must already be mapped through `zul_mappable_view_map`, as that is what creates its
  // display view.
  GtkWidget *display = zul_cocoa_mappable_view_get_display(child);
  if (!display) zul::fatal("display != NULL");
  // The container takes its own reference, beside the one the mappable view keeps.
  mappable_add_child(container, display);
  // A screen reader reads the view as its container: the viewer names and
  // describes the desktop there (a view of its own had no name, and was
  // read out as its type name).
  gtk_accessible_update_relation(GTK_ACCESSIBLE(display), GTK_ACCESSIBLE_RELATION_LABELLED_BY, container, nullptr,
                                 GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, container, nullptr, -1);
  g_object_unref(container);
}

// Takes the single child out of the container. The mappable view still holds its reference, so the
// display view itself goes only with `mappable_unmap`. An empty container is a warning, more than
// one child is fatal.
void mappable_handle_unmap(ZulDisplayView *self) {
  auto *container = static_cast<GtkWidget *>(g_weak_ref_get(&mappable_handle(self)->container));
  if (!container) return;
  std::vector<GtkWidget *> children = mappable_children(container);
  if (children.empty()) {
    ZUL_LOG_WARN(zr::kMappableViewTarget,
                 "*** Unmapping display view ({}) without subviews ***\nThis should not happen, please check if:\n"
                 "- A previous client instance that has mapped the display view is still running\n"
                 "- All display views are unmapped before calling client.disconnect()\n"
                 "- You have not tampered the view by adding / removing subviews",
                 static_cast<const void *>(self));
  } else if (children.size() != 1) {
    ZUL_LOG_ERROR(zr::kMappableViewTarget,
                  "Display view ({}) has been tampered by adding or removing subviews in it. That is not allowed",
                  static_cast<const void *>(self));
    zul::fatal("display view container holds foreign children");
  } else {
    // The display taken out would stay its window's focus, and the window's
    // keys would go to a widget outside it: the focus is on nothing until
    // the next display view takes it, and the window's keyboard hands the
    // keys typed meanwhile to the remote display.
    GtkRoot *root = gtk_widget_get_root(children[0]);
    if (root && GTK_IS_WINDOW(root) && gtk_window_get_focus(GTK_WINDOW(root)) == children[0])
      gtk_window_set_focus(GTK_WINDOW(root), nullptr);
    mappable_remove_child(container, children[0]);
  }
  // Gives back the strong reference got from the weak one; the early return above had none to give
  // back.
  g_object_unref(container);
}

std::atomic<zr::StreamingViewFactory> mappable_streaming_factory{nullptr};

// Returns whatever the installed factory makes of the view's current placement, or null when the
// view has no window or no factory is set.
gpointer mappable_handle_streaming_view(ZulDisplayView *self, gboolean scale) {
  const auto info = zr::streaming_view_info(self, scale);
  if (!info) return nullptr;
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps the
  // factory meanwhile.
  const zr::StreamingViewFactory factory = mappable_streaming_factory.load();
  if (!factory) {
    ZUL_LOG_DEBUG(zr::kMappableViewTarget, "No streaming view record for view {}", info->view_id);
    return nullptr;
  }
  return factory(*info);
}


void mappable_handle_require(ZulDisplayView *self, const void *op, const char *name) {
  if (!op) zul::fatal(name);
  (void)self;
}

}  // namespace

// This and the functions below go through the operations in the structure, not to the handle code
// directly, so a view with a caller's own operations works here as well.
ZulDisplayView *zul_display_view_ref(ZulDisplayView *self) {
  g_return_val_if_fail(self != nullptr, nullptr);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->ref), "self->ref != NULL");
  return self->ref(self);
}
void zul_display_view_unref(ZulDisplayView *self) {
  g_return_if_fail(self != nullptr);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->unref), "self->unref != NULL");
  self->unref(self);
}
gboolean zul_display_view_equal(ZulDisplayView *self, ZulDisplayView *other) {
  g_return_val_if_fail(self != nullptr, FALSE);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->equal), "self->equal != NULL");
  return self->equal(self, other);
}
void zul_display_view_map(ZulDisplayView *self, ZulMappableView *child) {
  g_return_if_fail(self != nullptr);
  // A null child is fatal, whereas a null view is merely logged and ignored.
  if (!child) zul::fatal("child != NULL");
  mappable_handle_require(self, reinterpret_cast<const void *>(self->map), "self->map != NULL");
  self->map(self, child);
}
void zul_display_view_unmap(ZulDisplayView *self) {
  g_return_if_fail(self != nullptr);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->unmap), "self->unmap != NULL");
  self->unmap(self);
}
guint zul_display_view_hash(ZulDisplayView *self) {
  g_return_val_if_fail(self != nullptr, 0);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->hash), "self->hash != NULL");
  return self->hash(self);
}
gpointer zul_display_view_get_streaming_view(ZulDisplayView *self, gboolean scale) {
  g_return_val_if_fail(self != nullptr, nullptr);
  mappable_handle_require(self, reinterpret_cast<const void *>(self->get_streaming_view),
                          "self->get_streaming_view != NULL");
  return self->get_streaming_view(self, scale);
}

// Copying a boxed value takes a reference and freeing it drops one, so all copies are the same
// handle.
G_DEFINE_BOXED_TYPE(ZulDisplayView, zul_display_view, zul_display_view_ref, zul_display_view_unref)

ZulDisplayView *zul_cocoa_display_view_new(GtkWidget *widget) {
  if (!widget) zul::fatal("widget != NULL");
  auto *h = new MappableHandle();
  // Filled by position, so the order must match the structure's. The unref and unmap operations
  // have the same signature, and swapping them would compile without complaint.
  h->ops = ZulDisplayView{mappable_handle_ref,   mappable_handle_unref, mappable_handle_equal, mappable_handle_map,
                          mappable_handle_unmap, mappable_handle_hash,  mappable_handle_streaming_view};
  g_weak_ref_init(&h->container, widget);
  // `fetch_add` returns the value before the increment, so ids count up from 0 and are not reused
  // when a handle dies.
  h->id = mappable_next_view_id.fetch_add(1);
  return &h->ops;
}

namespace zul::display::render {

// Returns a strong reference that the caller must release, or null when the container is gone. A
// handle is recognised by its ref operation, which has to be checked before the cast.
GtkWidget *display_view_container(ZulDisplayView *handle) {
  // Only the handles made here have a container (a caller's own view
  // operations may make others).
  if (handle == nullptr || handle->ref != mappable_handle_ref) return nullptr;
  return static_cast<GtkWidget *>(g_weak_ref_get(&mappable_handle(handle)->container));
}

// Measures where the container lies on the screen, cut to the window that shows it. It casts the
// handle unchecked, so only handles made here may be passed. Every return after the container was
// obtained must release it.
std::optional<StreamingViewInfo> streaming_view_info(ZulDisplayView *handle, bool scale) {
  MappableHandle *h = mappable_handle(handle);
  auto *container = static_cast<GtkWidget *>(g_weak_ref_get(&h->container));
  if (!container) {
    ZUL_LOG_WARN(kMappableViewTarget, "No widget for view {}", h->id);
    return std::nullopt;
  }
  GtkNative *native = gtk_widget_get_native(container);
  GdkSurface *surface = native ? gtk_native_get_surface(native) : nullptr;
  // The type check is false for null, so it also covers a container that is in no window. A
  // popover is a native widget as well, but not a window, and ends here too.
  if (!GTK_IS_WINDOW(native) || !surface) {
    ZUL_LOG_WARN(kMappableViewTarget, "Failed to get window for view {}", h->id);
    g_object_unref(container);
    return std::nullopt;
  }
  // Stays 1 unless scaling is asked for. A value below 1 is replaced by 1, which keeps the
  // division for inverse_scale sound; 3 and above is warned about but used as it is.
  int factor = 1;
  if (scale) {
    factor = gtk_widget_get_scale_factor(container);
    if (factor < 1) {
      ZUL_LOG_WARN(kMappableViewTarget, "Scale factor is {}, expected positive value", factor);
      factor = 1;
    } else if (factor >= 3) {
      ZUL_LOG_WARN(kMappableViewTarget, "Scale factor is {}, expected 1 or 2", factor);
    }
  }
  // O: the window's content on the screen; C: its size; R: the container
  // in the content; P: the container on the screen.
  std::int32_t sx = 0, sy = 0;
  std::int64_t window_number = 0;
  surface_screen_origin(surface, sx, sy, window_number);
  double tx = 0, ty = 0;
  // The surface can be larger than the window's content, for instance by the shadow GTK draws
  // around it; this gives the content's offset inside the surface.
  gtk_native_get_surface_transform(native, &tx, &ty);
  const double ox = sx + tx, oy = sy + ty;
  const double cw = gtk_widget_get_width(GTK_WIDGET(native)), ch = gtk_widget_get_height(GTK_WIDGET(native));
  graphene_rect_t r;
  // Without bounds the container counts as empty at the content's corner, giving a width and
  // height of 0.
  if (!gtk_widget_compute_bounds(container, GTK_WIDGET(native), &r)) graphene_rect_init(&r, 0, 0, 0, 0);
  const double px = ox + r.origin.x, py = oy + r.origin.y;
  StreamingViewInfo info;
  info.view_id = h->id;
  // A container starting left of or above the content is reported at the content's edge, and the
  // hidden part goes into the offset. With ox = 100 and r.origin.x = -30, px is 70, so x = 100 and
  // offset_x = 30, or 60 at factor 2. Only the offsets are scaled.
  info.x = static_cast<std::int32_t>(std::max(ox, px));
  info.y = static_cast<std::int32_t>(std::max(oy, py));
  // No larger than the window's content: a container 1920 wide in a 1280 wide window reports 1280.
  info.width = static_cast<std::uint32_t>(std::max(0.0, std::min(cw, static_cast<double>(r.size.width))));
  info.height = static_cast<std::uint32_t>(std::max(0.0, std::min(ch, static_cast<double>(r.size.height))));
  info.offset_x = static_cast<std::int32_t>(std::max(ox - px, 0.0) * factor);
  info.offset_y = static_cast<std::int32_t>(std::max(oy - py, 0.0) * factor);
  info.is_key = gtk_window_is_active(GTK_WINDOW(native));
  info.window_number = window_number;
  // Lets the receiver turn scaled offsets back: at factor 2 it is 0.5, and an offset of 60 becomes
  // 30 again.
  info.inverse_scale = 1.0 / factor;
  g_object_unref(container);
  return info;
}

// Passing null turns streaming views off; `mappable_handle_streaming_view` then returns null.
void set_streaming_view_factory(StreamingViewFactory factory) { mappable_streaming_factory.store(factory); }
namespace {
StreamingViewReader &mappable_streaming_reader() {
  static StreamingViewReader reader;
  return reader;
}
}  // namespace
void set_streaming_view_reader(StreamingViewReader reader) { mappable_streaming_reader() = reader; }
// A reference to the one slot, so a reader set later shows through references taken earlier.
const StreamingViewReader &streaming_view_reader() { return mappable_streaming_reader(); }

}  // namespace zul::display::render

// Ids start at 0, so -1 cannot be mistaken for one. Needs a handle made here, as it reads past the
// operations.
gint zul_cocoa_display_view_get_id(ZulDisplayView *self) {
  g_return_val_if_fail(self != nullptr, -1);
  return mappable_handle(self)->id;
}

// ---- the mapper's operations -------------------------------------------------------------

namespace zul::display::render {

namespace {
CursorHooks &mappable_cursor_hooks() {
  static CursorHooks hooks;
  return hooks;
}
}  // namespace
// Replaces all cursor hooks at once. `HeadPainter` looks them up at each draw and shows no cursor
// while the image hook is empty.
void set_cursor_hooks(CursorHooks hooks) { mappable_cursor_hooks() = hooks; }
const CursorHooks &cursor_hooks() { return mappable_cursor_hooks(); }

// Read when a mappable view is given its input and again when it is disposed, not stored per view.
void set_view_input_hooks(ViewInputHooks hooks) { mappable_input_hooks() = hooks; }
const ViewInputHooks &view_input_hooks() { return mappable_input_hooks(); }

// Looks straight into the live list: the next map or unmap may move or shift its elements, so the
// span must not be kept across one. The widgets in it are not referenced.
std::span<GtkWidget *const> mapped_display_views() { return mappable_current_displays(); }

namespace {

// Adapts the C functions above to the interface used from C++. It goes through the public
// wrappers, so their checks apply here and views with a caller's own operations are served too.
class GtkViewOperations final : public ViewOperations {
 public:
  ZulDisplayView *view_ref(ZulDisplayView *view) override { return zul_display_view_ref(view); }
  void view_unref(ZulDisplayView *view) override { zul_display_view_unref(view); }
  bool view_equal(ZulDisplayView *a, ZulDisplayView *b) override { return zul_display_view_equal(a, b); }
  std::uint32_t view_hash(ZulDisplayView *view) override { return zul_display_view_hash(view); }
  void view_map(ZulDisplayView *view, GObject *mappable) override {
    zul_display_view_map(view, ZUL_MAPPABLE_VIEW(mappable));
  }
  void view_unmap(ZulDisplayView *view) override { zul_display_view_unmap(view); }
  GObject *mappable_view_new(GObject *input_handler, GObject *render_system, ZulFocusTracker *tracker) override {
    // The translator the input handler carries; without one the view still
    // shows the head and sends nothing.
    gpointer input = input_handler ? g_object_get_data(input_handler, kInputTranslatorKey) : nullptr;
    // Built directly, not through `zul_cocoa_mappable_view_new`, which would refuse the null input
    // of a handler without a translator. The caller receives the new object's reference.
    return G_OBJECT(g_object_new(ZUL_TYPE_COCOA_MAPPABLE_VIEW, "input", input, "render-system", render_system,
                                 "focus-tracker", tracker, nullptr));
  }
  void mappable_view_map(GObject *mappable, const ZulRect &rect, bool scaling) override {
    // The pointer to `rect` is needed only during the call: `mappable_map` copies its four fields
    // into a rectangle of its own.
    zul_mappable_view_map(ZUL_MAPPABLE_VIEW(mappable), &rect, scaling);
  }
  void mappable_view_unmap(GObject *mappable) override { zul_mappable_view_unmap(ZUL_MAPPABLE_VIEW(mappable)); }
  void mappable_view_set_scaling(GObject *mappable, bool scaling) override {
    zul_mappable_view_set_scaling(ZUL_MAPPABLE_VIEW(mappable), scaling);
  }
  void mappable_view_set_capture_protection(GObject *mappable, bool protect) override {
    zul_mappable_view_set_capture_protection(ZUL_MAPPABLE_VIEW(mappable), protect);
  }
};

}  // namespace

// The object has no state, since everything mapped lives in the views and the static list, so each
// call can hand out a new one.
std::shared_ptr<ViewOperations> view_operations() { return std::make_shared<GtkViewOperations>(); }

}  // namespace zul::display::render

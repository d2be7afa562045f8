#include "toolbar/gtk/seamless_toolbar.hpp"

#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cmath>
#include <glibmm/main.h>
#include <glibmm/wrap.h>
#include <gtkmm/button.h>
#include <gtkmm/enums.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/window.h>

#include "toolbar/gtk/head_windows.hpp"

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::toolbar {

namespace {

Display *seamless_xdisplay(Gtk::Window &window, ::Window &xid) {
  auto surface = window.get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return nullptr;
  xid = gdk_x11_surface_get_xid(surface->gobj());
  return gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
}

// The pointer in root coordinates.
bool seamless_pointer(Gtk::Window &window, int &x, int &y) {
  ::Window xid = 0;
  Display *d = seamless_xdisplay(window, xid);
  if (!d) return false;
  ::Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  return XQueryPointer(d, xid, &root, &child, &x, &y, &wx, &wy, &mask) != 0;
}


// Asks the window manager to keep the window above the others (EWMH's
// _NET_WM_STATE_ABOVE), as a floating panel stays over the application's
// windows: GTK 4 has no call for it. Asked of a mapped window, which the
// window manager manages by then.
void seamless_keep_above(Gtk::Window &window) {
  ::Window xid = 0;
  Display *d = seamless_xdisplay(window, xid);
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
  event.xclient.data.l[2] = 0;
  event.xclient.data.l[3] = 1;  // asked by an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
}

}  // namespace

bool window_origin(Gtk::Window &window, int &x, int &y) {
  ::Window xid = 0;
  Display *d = seamless_xdisplay(window, xid);
  if (!d || !window.get_mapped()) return false;
  ::Window child = 0;
  return XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
}

void move_window(Gtk::Window &window, int x, int y) {
  ::Window xid = 0;
  Display *d = seamless_xdisplay(window, xid);
  if (!d) return;
  XMoveWindow(d, xid, x, y);
  XFlush(d);
}

SeamlessToolbar::SeamlessToolbar(const ToolbarContext &context)
    : c_(context), padding_(Gtk::Orientation::HORIZONTAL, 0), capsule_(Gtk::Orientation::HORIZONTAL, 0),
      row_(context, tracker_) {
  install_toolbar_style();
  set_decorated(false);
  set_resizable(false);
  set_name("seamless-toolbar");
  set_title(tr("Toolbar"));
  capsule_.add_css_class("zul-toolbar-capsule");
  capsule_.append(row_);
  padding_.set_margin(12);  // room for the shadow
  padding_.append(capsule_);
  set_child(padding_);
  // Its background moves it: a press on a control stays the control's.
  drag_ = Gtk::GestureDrag::create();
  drag_->set_button(GDK_BUTTON_PRIMARY);
  drag_->signal_drag_begin().connect([this](double x, double y) { drag_begin(x, y); });
  drag_->signal_drag_update().connect([this](double, double) { drag_update(); });
  drag_->signal_drag_end().connect([this](double, double) {
    drag_update();
    drag_start_.reset();
  });
  add_controller(drag_);
  // GDK settles a new toplevel's place after mapping it: placed once that
  // is done, on the next turn of the loop.
  signal_map().connect([this] {
    Glib::signal_timeout().connect_once(
        [this, alive = std::weak_ptr<bool>(alive_)] {
          if (!alive.expired()) place();
        },
        30);
  });
  refresh();
}

SeamlessToolbar::~SeamlessToolbar() {
  for (auto &c : children_) g_weak_ref_clear(c.get());
}

void SeamlessToolbar::drag_begin(double x, double y) {
  drag_start_.reset();
  auto *picked = pick(x, y, Gtk::PickFlags::DEFAULT);
  for (auto *w = picked; w && w != this; w = w->get_parent())
    if (dynamic_cast<Gtk::Button *>(w) || dynamic_cast<Gtk::MenuButton *>(w)) {
      drag_->set_state(Gtk::EventSequenceState::DENIED);
      return;
    }
  DragStart start;
  if (!window_origin(*this, start.x, start.y)) {
    start.x = x_;
    start.y = y_;
  }
  // Where the press was, not where the pointer is by now: on a loaded
  // machine the press is handled after the pointer moved on, and the drag
  // would fall short by that much. Nothing moves the window before the
  // drag does, so its origin now is its origin at the press.
  double fx = 0, fy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(gobj()), &fx, &fy);
  start.pointer_x = start.x + static_cast<int>(std::lround(fx + x));
  start.pointer_y = start.y + static_cast<int>(std::lround(fy + y));
  for (auto *panel : child_panels()) {
    int cx = 0, cy = 0;
    if (window_origin(*panel, cx, cy)) start.children.push_back({panel, {cx, cy}});
  }
  drag_->set_state(Gtk::EventSequenceState::CLAIMED);
  drag_start_ = std::move(start);
}

void SeamlessToolbar::drag_update() {
  if (!drag_start_) return;
  int px = 0, py = 0;
  if (!seamless_pointer(*this, px, py)) return;
  const int dx = px - drag_start_->pointer_x, dy = py - drag_start_->pointer_y;
  x_ = drag_start_->x + dx;
  y_ = drag_start_->y + dy;
  move_window(*this, x_, y_);
  const auto live = child_panels();
  for (const auto &[panel, origin] : drag_start_->children)
    if (std::find(live.begin(), live.end(), panel) != live.end())
      move_window(*panel, origin.first + dx, origin.second + dy);
}

void SeamlessToolbar::adopt_child_panel(Gtk::Window &panel) {
  for (auto *p : child_panels())
    if (p == &panel) return;
  auto ref = std::make_unique<GWeakRef>();
  g_weak_ref_init(ref.get(), panel.gobj());
  children_.push_back(std::move(ref));
  panel.set_transient_for(*this);
}

std::vector<Gtk::Window *> SeamlessToolbar::child_panels() const {
  std::vector<Gtk::Window *> live;
  for (const auto &c : children_) {
    auto *object = static_cast<GtkWindow *>(g_weak_ref_get(c.get()));
    if (!object) continue;
    if (auto *w = Glib::wrap(object)) live.push_back(w);
    g_object_unref(object);
  }
  return live;
}

std::vector<Gtk::Window *> SeamlessToolbar::take_child_panels() {
  auto live = child_panels();
  for (auto &c : children_) g_weak_ref_clear(c.get());
  children_.clear();
  for (auto *p : live) p->unset_transient_for();
  return live;
}

void SeamlessToolbar::refresh() {
  row_.show_controls(seamless_toolbar_controls(c_.filestorage && c_.filestorage()));
  row_.set_size_request(-1, int(seamless_row_height(c_.window_state->toolbar_height.get())));
  row_.refresh_popovers();
}

void SeamlessToolbar::show_on(const session::Screen &screen) {
  screen_ = screen;
  refresh();
  present();
  place();
}

void SeamlessToolbar::place() {
  if (!screen_) return;
  int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0, b1 = 0, b2 = 0;
  measure(Gtk::Orientation::HORIZONTAL, -1, min_w, nat_w, b1, b2);
  measure(Gtk::Orientation::VERTICAL, nat_w, min_h, nat_h, b1, b2);
  // The work area leaves out panels; without one the monitor's geometry.
  GdkRectangle area{int(screen_->x), int(screen_->y), int(screen_->width), int(screen_->height)};
  const auto monitor = gdk_monitor_of(screen_);
  if (monitor && GDK_IS_X11_MONITOR(monitor->gobj())) gdk_x11_monitor_get_workarea(monitor->gobj(), &area);
  x_ = area.x + (area.width - nat_w) / 2;
  y_ = area.y;
  auto surface = get_surface();
  if (!surface || !GDK_IS_X11_SURFACE(surface->gobj())) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface->gobj()));
  const ::Window xid = gdk_x11_surface_get_xid(surface->gobj());
  XMoveWindow(xdisplay, xid, x_, y_);
  XFlush(xdisplay);
  seamless_keep_above(*this);
  log_buttons();
}

// Where the row's buttons stand in the toolbar's window, once laid out
// (for the log and the journeys that press them).
void SeamlessToolbar::log_buttons(int attempt) {
  Glib::signal_timeout().connect_once(
      [this, attempt, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        std::string placed;
        for (auto *child = row_.get_first_child(); child; child = child->get_next_sibling()) {
          if (!child->get_visible() || child->get_tooltip_text().empty()) continue;
          if (child->get_width() == 0 && attempt < 10) return log_buttons(attempt + 1);
          double x = 0, y = 0;
          if (!child->translate_coordinates(*this, child->get_width() / 2.0, child->get_height() / 2.0, x, y))
            continue;
          placed += " \"" + child->get_tooltip_text() + "\" " + std::to_string(int(x)) + "," + std::to_string(int(y));
        }
        ZUL_LOG_INFO("ZUL:viewer", "Seamless toolbar buttons:{}", placed);
      },
      400);
}

}  // namespace zul::viewer::toolbar

// Window and application notifications from the toolkit's signals.
#include <zul/cocoa/platform/gtk_notifications.hpp>

#include <gtk/gtk.h>

#include <memory>
#include <set>
#include <utility>

#include <zul/channel/signal.hpp>
#include <zul/cocoa/platform/notifications.hpp>

namespace zul::cocoa::platform {

namespace {
std::set<const void *> &gtk_notifications_active_set() {
  static std::set<const void *> windows;
  return windows;
}
}  // namespace

WindowActivity &window_activity() {
  static WindowActivity activity;
  return activity;
}

void WindowActivity::size_changed() { post(kWindowDidResize); }

void WindowActivity::active_changed(const void *window, bool active) {
  auto &set = gtk_notifications_active_set();
  bool changed = active ? set.insert(window).second : set.erase(window) > 0;
  if (!changed) return;
  post(active ? kWindowDidBecomeKey : kWindowDidResignKey);
  active_ = set.size();
  set_app_active(active_ > 0);
}

void WindowActivity::window_gone(const void *window) { active_changed(window, false); }

void WindowActivity::set_app_active(bool active) {
  if (active == application_is_active()) return;
  set_application_active(active);
  post(active ? kApplicationDidBecomeActive : kApplicationDidResignActive);
}

void track_window(GtkWindow *window) {
  // Once per window, however many connections map views into it.
  if (g_object_get_data(G_OBJECT(window), "zul-tracked-window") != nullptr) return;
  g_object_set_data(G_OBJECT(window), "zul-tracked-window", GINT_TO_POINTER(1));
  auto on_size = +[](GObject *, GParamSpec *, gpointer) { window_activity().size_changed(); };
  g_signal_connect(window, "notify::default-width", G_CALLBACK(on_size), nullptr);
  g_signal_connect(window, "notify::default-height", G_CALLBACK(on_size), nullptr);
  // A size the window manager gives the window changes its surface's size,
  // not its default size.
  auto watch_surface = +[](GtkWidget *widget, gpointer) {
    GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (surface == nullptr || g_object_get_data(G_OBJECT(surface), "zul-tracked-surface") != nullptr) return;
    g_object_set_data(G_OBJECT(surface), "zul-tracked-surface", GINT_TO_POINTER(1));
    // Told once the frame that lays the window out at that size is drawn,
    // so that what the views' positions and sizes are read then is new.
    auto on_surface_size = +[](GObject *object, GParamSpec *, gpointer) {
      GdkSurface *s = GDK_SURFACE(object);
      GdkFrameClock *clock = gdk_surface_get_frame_clock(s);
      if (clock == nullptr) return window_activity().size_changed();
      // The handler disconnects itself through its own id, which it shares.
      auto handler = std::make_shared<gulong>(0);
      *handler = zul::channel::connect_signal(
          clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *c, gpointer data) {
            const gulong done = std::exchange(**static_cast<std::shared_ptr<gulong> *>(data), 0);
            if (done != 0) g_signal_handler_disconnect(c, done);
            window_activity().size_changed();
          }),
          handler);
      gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
    };
    g_signal_connect(surface, "notify::width", G_CALLBACK(on_surface_size), nullptr);
    g_signal_connect(surface, "notify::height", G_CALLBACK(on_surface_size), nullptr);
  };
  g_signal_connect(window, "realize", G_CALLBACK(watch_surface), nullptr);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) watch_surface(GTK_WIDGET(window), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) {
                     window_activity().active_changed(object, gtk_window_is_active(GTK_WINDOW(object)));
                   }),
                   nullptr);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget *widget, gpointer) { window_activity().window_gone(widget); }), nullptr);
}

}  // namespace zul::cocoa::platform

// Window and application notifications from the toolkit's signals.
#include <zul/cocoa/platform/gtk_notifications.hpp>

#include <gtk/gtk.h>

#include <set>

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
  auto on_size = +[](GObject *, GParamSpec *, gpointer) { window_activity().size_changed(); };
  g_signal_connect(window, "notify::default-width", G_CALLBACK(on_size), nullptr);
  g_signal_connect(window, "notify::default-height", G_CALLBACK(on_size), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) {
                     window_activity().active_changed(object, gtk_window_is_active(GTK_WINDOW(object)));
                   }),
                   nullptr);
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget *widget, gpointer) { window_activity().window_gone(widget); }), nullptr);
}

}  // namespace zul::cocoa::platform

// Clicks on a GTK 4 widget with the real pointer of an X11 display
// through xdotool (XTEST): a press sent to a window (XSendEvent) never
// reaches GTK's input devices. The pointer first moves onto the window and
// then onto the point, so the widget sees it arrive; the widget is clicked
// only once it has its size (rows and popovers are laid out a frame after
// they are made). The main context turns while xdotool runs and for a
// moment after, so GTK takes the events. Header-only: include it where GTK
// is linked; the caller skips when `has_xdotool` is false.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gdk/x11/gdkx.h>

namespace zul::testing {

inline bool has_xdotool() {
  gchar *tool = g_find_program_in_path("xdotool");
  g_free(tool);
  return tool != nullptr;
}

// Turns the default main context until `done` holds or the time is up. It
// sleeps between events (a 20 ms tick wakes it to look at `done` again)
// rather than spinning, so the display server and xdotool keep the CPU a
// loaded machine has for them.
inline bool pointer_settle(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() <= end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // One long iteration (a loaded machine laying out thousands of rows) can
  // pass the limit while what it waits for has happened but is not taken
  // yet (xdotool's exit is a source of its own): take what is pending
  // before giving up.
  for (int i = 0; !held && i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) held = done();
  g_source_remove(tick);
  return held;
}

// Runs xdotool with `args` while the main context turns, then lets GTK take
// the events; false when xdotool is missing, cannot start or fails.
inline bool run_xdotool(std::vector<std::string> args) {
  if (!has_xdotool()) return false;
  args.insert(args.begin(), "xdotool");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &pid, nullptr))
    return false;
  struct Exit {
    bool done = false;
    gint status = 0;
  };
  // The watch shares the record: a tool that outlasts the wait must not
  // write into this returned frame.
  auto exit = std::make_shared<Exit>();
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      +[](GPid child, gint status, gpointer data) {
        g_spawn_close_pid(child);
        **static_cast<std::shared_ptr<Exit> *>(data) = {true, status};
      },
      new std::shared_ptr<Exit>(exit), +[](gpointer data) { delete static_cast<std::shared_ptr<Exit> *>(data); });
  if (!pointer_settle([&] { return exit->done; })) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  pointer_settle([&] { return std::chrono::steady_clock::now() > until; });
  return g_spawn_check_wait_status(exit->status, nullptr);
}

// Presses `button` `count` times (80 ms apart) in the middle of `widget`,
// which lies in a mapped window of an X11 display.
inline bool click_widget(GtkWidget *widget, int button = 1, int count = 1) {
  GtkNative *native = nullptr;
  graphene_rect_t bounds;
  if (!pointer_settle([&] {
        native = gtk_widget_get_native(widget);
        return native && gtk_widget_get_mapped(widget) && gtk_widget_get_width(widget) > 0 &&
               gtk_widget_get_height(widget) > 0 && gtk_widget_get_width(GTK_WIDGET(native)) > 0 &&
               gtk_widget_compute_bounds(widget, GTK_WIDGET(native), &bounds) && bounds.size.width > 0 &&
               bounds.size.height > 0;
      }))
    return false;
  GdkSurface *surface = gtk_native_get_surface(native);
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(native, &sx, &sy);
  const int x = static_cast<int>(bounds.origin.x + sx + bounds.size.width / 2);
  const int y = static_cast<int>(bounds.origin.y + sy + bounds.size.height / 2);
  const std::string xid = std::to_string(gdk_x11_surface_get_xid(surface));
  // --sync waits for the pointer to arrive: it must not be there yet.
  std::vector<std::string> press = {"mousemove", "--window", xid, "--sync", std::to_string(x), std::to_string(y),
                                     "click"};
  if (count > 1) press.insert(press.end(), {"--repeat", std::to_string(count), "--delay", "80"});
  press.push_back(std::to_string(button));
  return run_xdotool({"mousemove", "--window", xid, std::to_string(x + 3), std::to_string(y + 3)}) &&
         run_xdotool(std::move(press));
}

}  // namespace zul::testing

// Relative pointer mode on X11, under Xvfb: the cursor goes to the focused
// view's window centre and is hidden over the view while the mode is on;
// the mouse's own reports (XInput 2's raw motion) count no warp, and a move
// of XTest's device, whose absolute moves come on the same relative axes,
// is left to the cursor's positions.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <zul/input/x11_relative_pointer.hpp>

#include "keys/xkb_layout_service.hpp"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace zul::input {
namespace {

TEST(X11RelativePointer, WarpsToTheWindowCentreAndHidesTheCursor) {
  static zul::testing::TestDisplay display;  // kept for the process: GTK stays on it
  if (!display.ok()) ZUL_SKIP_WITHOUT_PEER(display.reason());
  if (!gtk_init_check()) ZUL_SKIP_WITHOUT_PEER("no display: GTK could not open the X display");
  GdkDisplay *gdk = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(gdk)) GTEST_SKIP() << "not an X11 display";
  auto platform = std::make_shared<X11RelativePointer>(gdk);
  ASSERT_TRUE(platform->available());

  GtkWidget *window = gtk_window_new();
  GtkWidget *view = gtk_drawing_area_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
  for (int i = 0; i < 200 && !gtk_widget_get_mapped(view); ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(gtk_widget_get_mapped(view));

  auto layout = std::make_shared<keys::XkbLayoutService>();
  keys::NativeKeyboard keyboard([](keys::KeyboardMessage) -> wuk::Result<wuk::Ok, std::string> { return wuk::Ok{}; },
                                layout, nullptr);
  int relative_messages = 0;
  NativePointerInput input(
      [&](PointerInputMessage m) -> wuk::Result<wuk::Ok, std::string> {
        if (auto *p = std::get_if<PointerMessage>(&m); p && p->action == PointerMessage::RelativeMode) ++relative_messages;
        return wuk::Ok{};
      },
      keyboard, platform);
  input.process_focus_changed_event(view, true);
  input.set_relative_position(true);
  ASSERT_TRUE(input.relative_active());
  EXPECT_EQ(relative_messages, 1);

  const auto [cx, cy] = platform->window_centre(view);
  Display *x = gdk_x11_display_get_xdisplay(gdk);
  Window root, child;
  int root_x = -1, root_y = -1, win_x, win_y;
  unsigned mask;
  XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  EXPECT_NEAR(root_x, cx, 1.0);
  EXPECT_NEAR(root_y, cy, 1.0);
  GdkCursor *cursor = gtk_widget_get_cursor(view);
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(gdk_cursor_get_name(cursor), "none");

  // GDK reads the X events on the default context.
  auto pump = [&] {
    XSync(x, False);
    for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
  };
  pump();
  (void)platform->take_mouse_motion();
  ASSERT_TRUE(platform->park_cursor(view).has_value());
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 5, 5);
  pump();
  EXPECT_EQ(platform->take_mouse_motion(), (std::optional<std::pair<double, double>>{{0.0, 0.0}}))
      << "a warp counted as the mouse's movement";
  gchar *tool = g_find_program_in_path("xdotool");
  const bool have_xdotool = tool != nullptr;
  g_free(tool);
  if (zul::testing::peer_for_part(have_xdotool, "xdotool is not installed (Debian package xdotool)")) {
    struct Row {
      const char *move;
      std::optional<std::pair<double, double>> counted;
    };
    // xdotool moves the pointer to a place by a warp, and by a step through
    // XTest's device.
    for (const Row &row : {Row{"xdotool mousemove_relative -- 5 3", std::nullopt},
                           Row{"xdotool mousemove 40 30", std::pair{0.0, 0.0}}}) {
      SCOPED_TRACE(row.move);
      ASSERT_TRUE(g_spawn_command_line_sync(row.move, nullptr, nullptr, nullptr, nullptr));
      pump();
      EXPECT_EQ(platform->take_mouse_motion(), row.counted);
    }
  }

  input.set_relative_position(false);
  EXPECT_EQ(platform->take_mouse_motion(), std::nullopt) << "reports read while the cursor is free";
  EXPECT_EQ(gtk_widget_get_cursor(view), nullptr);
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
}  // namespace zul::input

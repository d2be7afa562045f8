// Relative pointer mode on X11, under Xvfb: the cursor goes to the focused
// view's window centre and is hidden over the view while the mode is on.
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
  if (!gtk_init_check()) GTEST_SKIP() << "no display: GTK could not open the X display";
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

  input.set_relative_position(false);
  EXPECT_EQ(gtk_widget_get_cursor(view), nullptr);
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
}  // namespace zul::input

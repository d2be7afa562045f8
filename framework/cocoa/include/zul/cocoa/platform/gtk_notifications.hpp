// The toolkit's window and application signals as the notification
// centre's notifications: a tracked window's size changes post
// "NSWindowDidResizeNotification", its activation "NSWindowDidBecomeKey..."
// and "NSWindowDidResignKey...", and the application's activity (any tracked
// window active) "NSApplicationDidBecomeActive..." and "...DidResignActive...".
// GTK 4 reports no window positions, so "NSWindowDidMoveNotification" is
// never posted from here. Main thread only.
#pragma once

#include <cstddef>

typedef struct _GtkWindow GtkWindow;

namespace zul::cocoa::platform {

// What a window reported; the toolkit glue below calls these.
class WindowActivity {
 public:
  void size_changed();
  // Posts key changes and, when the application's activity changes with
  // them, the application notifications.
  void active_changed(const void *window, bool active);
  void window_gone(const void *window);
  std::size_t active_windows() const noexcept { return active_; }

 private:
  std::size_t active_ = 0;
  void set_app_active(bool active);
};

WindowActivity &window_activity();

// Follows the window's "notify::default-width", "notify::default-height"
// and "notify::is-active" until it is destroyed.
void track_window(GtkWindow *window);

}  // namespace zul::cocoa::platform

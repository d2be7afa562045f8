// The system-wide key grab: while it is on, the session window receives
// every key, the desktop's own shortcuts included. On this system it is the
// toplevel's system-shortcut inhibition; the desktop may end it by itself
// (a time-out, or the user's escape gesture), which the grab reports.
#pragma once

#include <zul/zul-export.h>

#include <functional>
#include <memory>

typedef struct _GdkToplevel GdkToplevel;

namespace zul::cocoa::platform {

class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  // Asks for the grab; false when it cannot be had at all.
  virtual bool start() = 0;
  virtual void stop() = 0;
  // Called (main thread) when the grab ended without stop().
  virtual void set_lost_handler(std::function<void()> handler) = 0;
};

using KeyGrabFactory = std::function<std::unique_ptr<KeyGrab>()>;
// The factory the keyboard objects use (none: every grab fails).
ZUL_API void set_key_grab_factory(KeyGrabFactory factory);
std::unique_ptr<KeyGrab> make_key_grab();

// The grab over a GTK 4 toplevel (a reference of its own).
ZUL_API std::unique_ptr<KeyGrab> toplevel_key_grab(GdkToplevel *toplevel);

}  // namespace zul::cocoa::platform

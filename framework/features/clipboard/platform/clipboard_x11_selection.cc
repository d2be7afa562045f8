// The X selection read of the clipboard's local contents: one X connection
// and one window per read, the conversion asked target by target, the
// answer taken whole or in parts, every step on the caller's context.
#include "platform/clipboard_x11_selection.hpp"

#include <glib-unix.h>

#include <atomic>

#include <zul/log.hpp>

// Last: Xlib's macros (None, Status, ...) would rename what follows them.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zul::features::clipboard::platform {

namespace {

constexpr const char *kX11ReadTarget = "ZUL:clipboard-monitor-cocoa";
std::atomic<std::int64_t> x11_read_stall_ms{8000};
constexpr guint kX11ReadTick = 200;

struct X11Reader {
  Display *display = nullptr;
  Window window = 0;
  Atom selection = None, property = None, incr = None;
  std::vector<std::string> targets;
  std::size_t next = 0;
  std::string target;
  std::int64_t limit = -1;
  bool in_parts = false;
  bool answered = false;  // the owner's SelectionNotify came
  Window asked_owner = None;
  GByteArray *buffer = nullptr;
  GSource *io = nullptr;
  GSource *tick = nullptr;
  gint64 last_answer = 0;
  std::function<void(X11SelectionRead)> done;

  ~X11Reader() {
    for (GSource **s : {&io, &tick})
      if (*s != nullptr) {
        g_source_destroy(*s);
        g_source_unref(*s);
        *s = nullptr;
      }
    if (buffer != nullptr) g_byte_array_unref(buffer);
    if (display != nullptr) {
      if (window != 0) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }

  // Hands the outcome over and ends the read.
  void finish(X11SelectionRead::Outcome outcome) {
    X11SelectionRead out;
    out.outcome = outcome;
    out.target = target;
    out.received = buffer != nullptr ? buffer->len : 0;
    if ((outcome == X11SelectionRead::Outcome::data || outcome == X11SelectionRead::Outcome::over_limit) &&
        buffer != nullptr) {
      out.data = g_byte_array_free_to_bytes(buffer);
      buffer = nullptr;
    }
    auto cb = std::move(done);
    delete this;
    cb(out);
  }

  // Asks the owner for `target`.
  void ask(const std::string &t) {
    target = t;
    in_parts = false;
    g_byte_array_set_size(buffer, 0);
    if (window == 0) {
      // The events of its property (the parts) come only once they are asked for.
      XSetWindowAttributes attributes{};
      attributes.event_mask = PropertyChangeMask;
      window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attributes);
    }
    asked_owner = XGetSelectionOwner(display, selection);
    XConvertSelection(display, selection, XInternAtom(display, t.c_str(), False), property, window, CurrentTime);
    XFlush(display);
    answered = false;
    last_answer = g_get_monotonic_time();
  }

  // Asks the owner for the next target; false when none is left.
  bool ask_next() {
    if (next >= targets.size()) return false;
    ask(targets[next++]);
    return true;
  }

  // Takes the property's value into the buffer and deletes it (which, in a
  // transfer in parts, asks the owner for the next part). Returns the
  // number of bytes taken, or -1 when the property is gone.
  gssize take(Atom *type) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *value = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, type, &format, &items, &after,
                           &value) != Success) {
      return -1;
    }
    if (value != nullptr) XFree(value);
    if (*type == None) return -1;
    const long words = static_cast<long>((after + 3) / 4);
    value = nullptr;
    if (XGetWindowProperty(display, window, property, 0, words, True, AnyPropertyType, type, &format, &items, &after,
                           &value) != Success) {
      return -1;
    }
    gssize taken = 0;
    if (value != nullptr && *type != incr) {
      // Xlib hands 16- and 32-bit items as shorts and longs.
      if (format == 8) {
        g_byte_array_append(buffer, value, static_cast<guint>(items));
        taken = static_cast<gssize>(items);
      } else if (format == 16 || format == 32) {
        const std::size_t width = static_cast<std::size_t>(format) / 8;
        for (unsigned long i = 0; i < items; ++i) {
          const guint32 item = format == 16 ? static_cast<guint32>(reinterpret_cast<const unsigned short *>(value)[i])
                                            : static_cast<guint32>(reinterpret_cast<const unsigned long *>(value)[i]);
          g_byte_array_append(buffer, reinterpret_cast<const guint8 *>(&item), static_cast<guint>(width));
        }
        taken = static_cast<gssize>(items * width);
      }
    }
    if (value != nullptr) XFree(value);
    if (after > 0) XDeleteProperty(display, window, property);
    XFlush(display);
    return taken;
  }

  bool over() const { return limit >= 0 && static_cast<std::int64_t>(buffer->len) > limit; }

  // Handles one event; false once the read has ended (and `this` is gone).
  bool on_event(const XEvent &e) {
    if (e.type == SelectionNotify && e.xselection.requestor == window) {
      last_answer = g_get_monotonic_time();
      answered = true;
      if (e.xselection.property == None) {
        ZUL_LOG_DEBUG(kX11ReadTarget, "The clipboard's owner has no {}", target);
        if (ask_next()) return true;
        finish(X11SelectionRead::Outcome::refused);
        return false;
      }
      Atom type = None;
      const gssize n = take(&type);
      if (n < 0) {
        if (ask_next()) return true;
        finish(X11SelectionRead::Outcome::refused);
        return false;
      }
      if (type == incr) {
        ZUL_LOG_DEBUG(kX11ReadTarget, "The clipboard's owner sends {} in parts", target);
        in_parts = true;
        return true;
      }
      if (over()) {
        g_byte_array_set_size(buffer, static_cast<guint>(limit + 1));
        finish(X11SelectionRead::Outcome::over_limit);
      } else {
        finish(X11SelectionRead::Outcome::data);
      }
      return false;
    }
    if (e.type == PropertyNotify && in_parts && e.xproperty.window == window && e.xproperty.atom == property &&
        e.xproperty.state == PropertyNewValue) {
      last_answer = g_get_monotonic_time();
      Atom type = None;
      const gssize n = take(&type);
      if (n < 0) return true;  // taken already
      if (over()) {
        // The owner is left with the rest; the window it writes to goes.
        g_byte_array_set_size(buffer, static_cast<guint>(limit + 1));
        finish(X11SelectionRead::Outcome::over_limit);
        return false;
      }
      if (n == 0) {
        finish(X11SelectionRead::Outcome::data);
        return false;
      }
    }
    return true;
  }

  // Every event Xlib has read or can read without waiting.
  gboolean drain() {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (!on_event(e)) return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  gboolean on_tick() {
    if (!answered) {
      // A program that gave up the clipboard as it was asked (xclip ends
      // once another program copies) never answers: the new owner is asked.
      const Window owner = XGetSelectionOwner(display, selection);
      if (owner == None) {
        finish(X11SelectionRead::Outcome::refused);
        return G_SOURCE_REMOVE;
      }
      if (owner != asked_owner) {
        ZUL_LOG_INFO(kX11ReadTarget, "The clipboard changed hands while {} was asked: asked again", target);
        ask(target);
      }
      // A round trip reads whatever events came before its reply into
      // Xlib's queue, where no readable socket would ever announce them:
      // the owner's answer sat there, and the owner (xclip) waited for
      // the part it had offered until no one else could paste either.
      if (XQLength(display) > 0 && drain() == G_SOURCE_REMOVE) return G_SOURCE_REMOVE;
    }
    const gint64 quiet = g_get_monotonic_time() - last_answer;
    if (quiet < x11_read_stall_ms.load() * 1000) return G_SOURCE_CONTINUE;
    ZUL_LOG_WARN(kX11ReadTarget,
                 "The clipboard's owner stopped answering: {} not read after {} ms ({} bytes{} had come)", target,
                 quiet / 1000, buffer->len, in_parts ? " in parts" : "");
    finish(X11SelectionRead::Outcome::stalled);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

std::optional<std::string> x11_display_name(GdkDisplay *display) {
#ifdef GDK_WINDOWING_X11
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    const char *name = DisplayString(gdk_x11_display_get_xdisplay(display));
    return std::string(name != nullptr ? name : "");
  }
#endif
  (void)display;
  return std::nullopt;
}

void set_x11_read_stall(std::chrono::milliseconds stall) { x11_read_stall_ms.store(stall.count()); }
std::chrono::milliseconds x11_read_stall() { return std::chrono::milliseconds(x11_read_stall_ms.load()); }

void x11_read_clipboard(const std::string &display_name, std::vector<std::string> targets, std::int64_t limit,
                        GMainContext *context, std::function<void(X11SelectionRead)> done) {
  auto *r = new X11Reader();
  r->targets = std::move(targets);
  r->limit = limit;
  r->done = std::move(done);
  r->buffer = g_byte_array_new();
  r->display = XOpenDisplay(display_name.c_str());
  if (r->display == nullptr) {
    ZUL_LOG_WARN(kX11ReadTarget, "The X display {} cannot be opened to read the clipboard", display_name);
    return r->finish(X11SelectionRead::Outcome::failed);
  }
  r->selection = XInternAtom(r->display, "CLIPBOARD", False);
  r->incr = XInternAtom(r->display, "INCR", False);
  r->property = XInternAtom(r->display, "ZUL_CLIPBOARD_READ", False);
  if (XGetSelectionOwner(r->display, r->selection) == None || !r->ask_next())
    return r->finish(X11SelectionRead::Outcome::refused);
  r->io = g_unix_fd_source_new(ConnectionNumber(r->display), G_IO_IN);
  g_source_set_callback(
      r->io, reinterpret_cast<GSourceFunc>(+[](gint, GIOCondition, gpointer self) -> gboolean {
        return static_cast<X11Reader *>(self)->drain();
      }),
      r, nullptr);
  g_source_attach(r->io, context);
  r->tick = g_timeout_source_new(kX11ReadTick);
  g_source_set_callback(
      r->tick, [](gpointer self) -> gboolean { return static_cast<X11Reader *>(self)->on_tick(); }, r, nullptr);
  g_source_attach(r->tick, context);
}

}  // namespace zul::features::clipboard::platform

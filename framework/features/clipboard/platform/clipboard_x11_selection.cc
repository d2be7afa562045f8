// The X selection read of the clipboard's local contents: one X connection
// and one window per read, the conversion asked target by target, the
// answer taken whole or in parts, every step on the caller's context.
#include "platform/clipboard_x11_selection.hpp"

#include <glib-unix.h>

#include <algorithm>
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

bool x11_clipboard_has_owner(GdkDisplay *display) {
#ifdef GDK_WINDOWING_X11
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display *x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False)) != None;
  }
#endif
  (void)display;
  return false;
}

namespace {

std::atomic<std::int64_t> x11_paste_stall_ms{8000};
constexpr guint kX11PasteTick = 500;
// A transfer nothing happens to for this long is forgotten.
constexpr gint64 kX11PasteForgetUs = 120 * G_USEC_PER_SEC;
constexpr gint64 kX11PasteUndecidedUs = 30 * G_USEC_PER_SEC;

#ifdef GDK_WINDOWING_X11
// One transfer GDK serves: the requestor's window and property. In parts
// once GDK's first answer is the INCR marker; `waiting` while a part GDK
// wrote is not yet taken (deleted) by the program.
struct X11Paste {
  Window requestor = 0;
  Atom property = None;
  bool in_parts = false;
  bool decided = false;
  bool waiting = false;
  bool given_up = false;
  gint64 last = 0;
  std::uint64_t dropped = 0;
};

struct X11PasteWatch {
  GdkDisplay *display = nullptr;  // borrowed: the watch lives as long as it
  Display *xdisplay = nullptr;
  Atom clipboard = None, incr = None, multiple = None;
  // The request GDK's handlers are on, until the main loop goes on.
  std::optional<X11PasteRequest> current;
  guint current_idle = 0;
  std::vector<X11Paste> pastes;
  GSource *tick = nullptr;
  guint signal = 0;
  gulong hook = 0;

  // The size in bytes of `p`'s property now and its type (None when gone).
  std::pair<std::uint64_t, Atom> property_of(const X11Paste &p) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int rc = XGetWindowProperty(xdisplay, p.requestor, p.property, 0, 0, False, AnyPropertyType, &type, &format,
                                      &n, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (data != nullptr) XFree(data);
    if (rc != Success) return {0, None};
    return {after, type};
  }

  void take(X11Paste &p) {
    gdk_x11_display_error_trap_push(display);
    XDeleteProperty(xdisplay, p.requestor, p.property);
    XFlush(xdisplay);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  void on_event(const XEvent &e) {
    const gint64 now = g_get_monotonic_time();
    if (e.type == SelectionRequest && e.xselectionrequest.selection == clipboard) {
      const XSelectionRequestEvent &r = e.xselectionrequest;
      if (r.target != multiple) {
        current = X11PasteRequest{r.requestor, r.selection, r.target, r.property != None ? r.property : r.target,
                                  r.time};
        // The handlers run within this event's emission, before any idle.
        if (current_idle == 0)
          current_idle = g_idle_add_full(G_PRIORITY_HIGH,
                                         +[](gpointer d) -> gboolean {
                                           auto *w = static_cast<X11PasteWatch *>(d);
                                           w->current.reset();
                                           w->current_idle = 0;
                                           return G_SOURCE_REMOVE;
                                         },
                                         this, nullptr);
      }
      X11Paste p;
      p.requestor = r.requestor;
      p.property = r.property != None ? r.property : r.target;
      // A new request on the same property ends what was there.
      std::erase_if(pastes, [&](const X11Paste &q) { return q.requestor == p.requestor && q.property == p.property; });
      p.last = now;
      pastes.push_back(p);
      start_tick();
      return;
    }
    if (e.type != PropertyNotify) return;
    const XPropertyEvent &pe = e.xproperty;
    auto it = std::find_if(pastes.begin(), pastes.end(), [&](const X11Paste &p) {
      return p.requestor == pe.window && p.property == pe.atom;
    });
    if (it == pastes.end()) return;
    X11Paste &p = *it;
    p.last = now;
    if (pe.state == PropertyDelete) {
      p.waiting = false;
      return;
    }
    // A new value: GDK's answer or its next part.
    const auto [size, type] = property_of(p);
    if (!p.decided) {
      p.decided = true;
      p.in_parts = type == incr;
      if (!p.in_parts) {
        // Answered whole: nothing of it stays with GDK.
        pastes.erase(it);
        return;
      }
    }
    if (!p.given_up) {
      // The closing empty part: the transfer is complete.
      if (type != incr && size == 0) pastes.erase(it);
      else p.waiting = true;
      return;
    }
    // Taken in the program's place until GDK's closing empty part.
    take(p);
    if (type == incr) return;
    if (size != 0) {
      p.dropped += size;
      return;
    }
    ZUL_LOG_INFO(kX11ReadTarget, "Local paste given up: its transfer ended, the {} bytes left let go", p.dropped);
    pastes.erase(it);
  }

  void on_tick() {
    const gint64 now = g_get_monotonic_time();
    const gint64 stall = x11_paste_stall_ms.load() * 1000;
    for (X11Paste &p : pastes)
      if (p.in_parts && p.waiting && !p.given_up && now - p.last >= stall) {
        p.given_up = true;
        ZUL_LOG_WARN(kX11ReadTarget,
                     "Local paste given up: the program reading it (window 0x{:x}) took no part of the text for {} ms",
                     static_cast<unsigned long>(p.requestor), x11_paste_stall_ms.load());
        const auto [size, type] = property_of(p);
        if (type != incr) p.dropped += size;
        take(p);
      }
    // A request GDK refused (or answered with nothing) has no new value.
    std::erase_if(pastes, [&](const X11Paste &p) {
      return now - p.last >= (p.decided ? kX11PasteForgetUs : kX11PasteUndecidedUs);
    });
  }

  void start_tick() {
    if (tick != nullptr) return;
    tick = g_timeout_source_new(kX11PasteTick);
    g_source_set_callback(
        tick,
        [](gpointer d) -> gboolean {
          auto *w = static_cast<X11PasteWatch *>(d);
          w->on_tick();
          if (!w->pastes.empty()) return G_SOURCE_CONTINUE;
          g_source_unref(w->tick);
          w->tick = nullptr;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(tick, g_main_context_default());
  }
};
#endif

}  // namespace

void x11_watch_stalled_pastes(GdkDisplay *display) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  constexpr const char *kKey = "zul-clipboard-paste-watch";
  if (g_object_get_data(G_OBJECT(display), kKey) != nullptr) return;
  auto *w = new X11PasteWatch;
  w->display = display;
  w->xdisplay = gdk_x11_display_get_xdisplay(display);
  w->clipboard = XInternAtom(w->xdisplay, "CLIPBOARD", False);
  w->incr = XInternAtom(w->xdisplay, "INCR", False);
  w->multiple = XInternAtom(w->xdisplay, "MULTIPLE", False);
  g_object_set_data_full(G_OBJECT(display), kKey, w, [](gpointer d) {
    auto *watch = static_cast<X11PasteWatch *>(d);
    if (watch->current_idle != 0) g_source_remove(watch->current_idle);
    if (watch->tick != nullptr) {
      g_source_destroy(watch->tick);
      g_source_unref(watch->tick);
    }
    if (watch->hook != 0) g_signal_remove_emission_hook(watch->signal, watch->hook);
    delete watch;
  });
  // An emission hook: it sees every event before the handlers, of which
  // GDK's clipboard and its streams end the emission of what they handle.
  w->signal = g_signal_lookup("xevent", G_OBJECT_TYPE(display));
  if (w->signal == 0) return;
  w->hook = g_signal_add_emission_hook(
      w->signal, 0,
      +[](GSignalInvocationHint *, guint n, const GValue *values, gpointer d) -> gboolean {
        auto *watch = static_cast<X11PasteWatch *>(d);
        if (n >= 2 && g_value_get_object(&values[0]) == static_cast<gpointer>(watch->display))
          if (const auto *e = static_cast<const XEvent *>(g_value_get_pointer(&values[1]))) watch->on_event(*e);
        return TRUE;
      },
      w, nullptr);
#else
  (void)display;
#endif
}

std::optional<X11PasteRequest> x11_current_paste(GdkDisplay *display) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  auto *w = static_cast<X11PasteWatch *>(g_object_get_data(G_OBJECT(display), "zul-clipboard-paste-watch"));
  if (w == nullptr) return std::nullopt;
  return w->current;
#else
  (void)display;
  return std::nullopt;
#endif
}

void x11_refuse_paste(GdkDisplay *display, const X11PasteRequest &request) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display *xdisplay = gdk_x11_display_get_xdisplay(display);
  XEvent e{};
  e.xselection.type = SelectionNotify;
  e.xselection.display = xdisplay;
  e.xselection.requestor = request.requestor;
  e.xselection.selection = request.selection;
  e.xselection.target = request.target;
  e.xselection.property = None;
  e.xselection.time = request.time;
  gdk_x11_display_error_trap_push(display);
  XSendEvent(xdisplay, request.requestor, False, NoEventMask, &e);
  XFlush(xdisplay);
  gdk_x11_display_error_trap_pop_ignored(display);
  ZUL_LOG_INFO(kX11ReadTarget, "Local paste refused to the program reading it (window 0x{:x})", request.requestor);
#else
  (void)display;
  (void)request;
#endif
}

void set_x11_paste_stall(std::chrono::milliseconds stall) { x11_paste_stall_ms.store(stall.count()); }
std::chrono::milliseconds x11_paste_stall() { return std::chrono::milliseconds(x11_paste_stall_ms.load()); }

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
  // A descriptor source calls a GUnixFDSourceFunc through the GSourceFunc
  // slot (GLib's own G_SOURCE_FUNC cast).
  GUnixFDSourceFunc drain = [](gint, GIOCondition, gpointer self) -> gboolean {
    return static_cast<X11Reader *>(self)->drain();
  };
  g_source_set_callback(r->io, G_SOURCE_FUNC(drain), r, nullptr);
  g_source_attach(r->io, context);
  r->tick = g_timeout_source_new(kX11ReadTick);
  g_source_set_callback(
      r->tick, [](gpointer self) -> gboolean { return static_cast<X11Reader *>(self)->on_tick(); }, r, nullptr);
  g_source_attach(r->tick, context);
}

}  // namespace zul::features::clipboard::platform

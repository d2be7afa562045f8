#include "render/platform/direct_put.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <wuk/runtime/main_context.h>
#endif

namespace zul::display::render {

#ifdef GDK_WINDOWING_X11
namespace {

struct Segment {
  GdkDisplay *display = nullptr;  // referenced
  XShmSegmentInfo info{};
};

// The shared pictures by their first pixel: a put finds its segment so.
struct Registry {
  std::mutex lock;
  std::map<const void *, Segment> segments;
  // Per display: whether it shares memory (checked once), and the GCs of
  // the window depths put into.
  std::map<GdkDisplay *, bool> usable;
  std::map<std::pair<Display *, int>, GC> gcs;
  // The depth and visual of the windows put into (one round trip each).
  std::map<std::pair<Display *, Window>, std::pair<int, Visual *>> windows;
};

// GDK's X connection is the main thread's (the process's first thread, or
// whichever runs the default main context).
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) || syscall(SYS_gettid) == getpid();
}

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

void release_segment(Segment s) {
  Display *d = gdk_x11_display_get_xdisplay(s.display);
  gdk_x11_display_error_trap_push(s.display);
  XShmDetach(d, &s.info);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(s.display);
  shmdt(s.info.shmaddr);
  g_object_unref(s.display);
}

// The last share of a picture let go: its segment is detached on the main
// thread, where GDK's X connection is used.
void free_shared(std::uint32_t *pixels) {
  Segment s;
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto it = r.segments.find(pixels);
    if (it == r.segments.end()) return;
    s = it->second;
    r.segments.erase(it);
  }
  if (on_main_thread()) {
    release_segment(s);
    return;
  }
  wuk::rt::invoke_on(g_main_context_default(), [s] { release_segment(s); });
}

}  // namespace

std::shared_ptr<std::uint32_t[]> shared_head_memory(GdkDisplay *display, std::uint32_t width, std::uint32_t height) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || width == 0 || height == 0 || width > 65535 ||
      height > 65535 || !on_main_thread())
    return nullptr;
  Display *d = gdk_x11_display_get_xdisplay(display);
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    auto [it, fresh] = r.usable.try_emplace(display, false);
    if (fresh) it->second = XShmQueryExtension(d) != False;
    if (!it->second) return nullptr;
  }
  const std::size_t size = std::size_t{width} * height * 4;
  Segment s;
  s.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (s.info.shmid < 0) return nullptr;
  s.info.shmaddr = static_cast<char *>(shmat(s.info.shmid, nullptr, 0));
  // The server only reads it.
  s.info.readOnly = True;
  bool attached = false;
  if (s.info.shmaddr != reinterpret_cast<char *>(-1)) {
    gdk_x11_display_error_trap_push(display);
    attached = XShmAttach(d, &s.info) != False;
    XSync(d, False);
    attached = gdk_x11_display_error_trap_pop(display) == 0 && attached;
  }
  // Gone once both sides let go (the server holds it while attached).
  shmctl(s.info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    // A server on another host cannot attach: no more tries on this display.
    if (s.info.shmaddr != reinterpret_cast<char *>(-1)) shmdt(s.info.shmaddr);
    std::lock_guard<std::mutex> hold(r.lock);
    r.usable[display] = false;
    return nullptr;
  }
  auto *pixels = reinterpret_cast<std::uint32_t *>(s.info.shmaddr);
  std::fill_n(pixels, std::size_t{width} * height, 0xff000000u);
  s.display = GDK_DISPLAY(g_object_ref(display));
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.segments[pixels] = s;
  }
  return std::shared_ptr<std::uint32_t[]>(pixels, free_shared);
}

bool put_shared_picture(GdkSurface *surface, const std::uint32_t *pixels, std::uint32_t width, std::uint32_t height,
                        std::span<const PutRect> rects) {
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface) || pixels == nullptr || !on_main_thread()) return false;
  GdkDisplay *display = gdk_surface_get_display(surface);
  Display *d = gdk_x11_display_get_xdisplay(display);
  const Window xid = gdk_x11_surface_get_xid(surface);
  if (xid == 0) return false;
  Registry &r = registry();
  XShmSegmentInfo info{};
  std::pair<int, Visual *> kind{0, nullptr};
  GC gc = nullptr;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    const auto seg = r.segments.find(pixels);
    if (seg == r.segments.end() || seg->second.display != display) return false;
    info = seg->second.info;
    auto win = r.windows.find({d, xid});
    if (win == r.windows.end()) {
      XWindowAttributes a{};
      gdk_x11_display_error_trap_push(display);
      const bool got = XGetWindowAttributes(d, xid, &a) != 0;
      if (gdk_x11_display_error_trap_pop(display) != 0 || !got) return false;
      // Windows come and go; their ids are reused: a few are remembered.
      if (r.windows.size() >= 64) r.windows.clear();
      win = r.windows.emplace(std::pair{d, xid}, std::pair{a.depth, a.visual}).first;
    }
    kind = win->second;
    // The picture's pixels are B, G, R, X: only a visual of 8 bits a
    // channel in that order takes them as they are (24-bit, or 32-bit with
    // the fourth byte as alpha, which the pictures hold opaque).
    const Visual *v = kind.second;
    if ((kind.first != 24 && kind.first != 32) || v == nullptr || v->red_mask != 0xff0000 ||
        v->green_mask != 0xff00 || v->blue_mask != 0xff)
      return false;
    auto &slot = r.gcs[{d, kind.first}];
    if (slot == nullptr) {
      XGCValues values{};
      values.graphics_exposures = False;
      slot = XCreateGC(d, xid, GCGraphicsExposures, &values);
    }
    gc = slot;
  }
  XImage *image = XShmCreateImage(d, kind.second, static_cast<unsigned>(kind.first), ZPixmap,
                                  const_cast<char *>(reinterpret_cast<const char *>(pixels)), &info, width, height);
  if (image == nullptr) return false;
  if (image->bits_per_pixel != 32 || image->bytes_per_line != static_cast<int>(width * 4)) {
    image->data = nullptr;
    XDestroyImage(image);
    return false;
  }
  gdk_x11_display_error_trap_push(display);
  for (const PutRect &p : rects) {
    if (p.width <= 0 || p.height <= 0) continue;
    XShmPutImage(d, xid, gc, image, p.x, p.y, p.to_x, p.to_y, static_cast<unsigned>(p.width),
                 static_cast<unsigned>(p.height), False);
  }
  // The server has read the picture once this returns: it may change.
  XSync(d, False);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  image->data = nullptr;
  XDestroyImage(image);
  return !failed;
}

#else

std::shared_ptr<std::uint32_t[]> shared_head_memory(GdkDisplay *, std::uint32_t, std::uint32_t) { return nullptr; }
bool put_shared_picture(GdkSurface *, const std::uint32_t *, std::uint32_t, std::uint32_t, std::span<const PutRect>) {
  return false;
}

#endif

}  // namespace zul::display::render

#include <zul/input/x11_relative_pointer.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <zul/log.hpp>

namespace zul::input {

namespace {

Display *x11_pointer_display(GdkDisplay *display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

X11RelativePointer::X11RelativePointer(GdkDisplay *display) : display_(display) {
  Display *x = x11_pointer_display(display_);
  int event = 0, error = 0;
  // GDK's X11 back-end runs on XInput 2 (2.2 or later): it negotiated the
  // version on this connection, and asking again for another one is an
  // error of the X server's.
  if (x == nullptr || !XQueryExtension(x, "XInputExtension", &xi_opcode_, &event, &error)) xi_opcode_ = -1;
}

X11RelativePointer::~X11RelativePointer() { watch_raw_motion(false); }

bool X11RelativePointer::available() const { return x11_pointer_display(display_) != nullptr; }

std::pair<double, double> X11RelativePointer::window_centre(const void *view) {
  view_ = GTK_WIDGET(const_cast<void *>(view));
  Display *x = x11_pointer_display(display_);
  GtkNative *native = view_ ? gtk_widget_get_native(view_) : nullptr;
  GdkSurface *surface = native ? gtk_native_get_surface(native) : nullptr;
  if (x == nullptr || surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return {0, 0};
  const Window window = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return {0, 0};
  int root_x = 0, root_y = 0;
  Window child;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
  return {root_x + attributes.width / 2.0, root_y + attributes.height / 2.0};
}

int X11RelativePointer::warp_cursor(double cx, double cy) {
  Display *x = x11_pointer_display(display_);
  if (x == nullptr) return 1;
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, static_cast<int>(std::lround(cx)),
               static_cast<int>(std::lround(cy)));
  XFlush(x);
  return 0;
}

std::optional<std::pair<double, double>> X11RelativePointer::park_cursor(const void *view) {
  Display *x = x11_pointer_display(display_);
  auto *widget = GTK_WIDGET(const_cast<void *>(view));
  GtkNative *native = widget ? gtk_widget_get_native(widget) : nullptr;
  GdkSurface *surface = native ? gtk_native_get_surface(native) : nullptr;
  if (x == nullptr || surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  const Window window = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return std::nullopt;
  // The centre in the window's pixels; the warp relative to the window
  // itself needs no root position.
  const int cx = attributes.width / 2, cy = attributes.height / 2;
  XWarpPointer(x, None, window, 0, 0, 0, 0, cx, cy);
  XFlush(x);
  const int scale = std::max(1, gdk_surface_get_scale_factor(surface));
  return std::pair<double, double>{static_cast<double>(cx) / scale, static_cast<double>(cy) / scale};
}

int X11RelativePointer::associate_mouse_and_cursor(bool associate) {
  watch_raw_motion(!associate);
  if (view_ == nullptr) return 0;
  // Detached, the cursor shows nothing over the view; the view reads the
  // mouse's deltas and parks the cursor at the centre again.
  if (associate)
    gtk_widget_set_cursor(view_, nullptr);
  else
    gtk_widget_set_cursor_from_name(view_, "none");
  return 0;
}

void X11RelativePointer::watch_raw_motion(bool on) {
  Display *x = x11_pointer_display(display_);
  if (x == nullptr || xi_opcode_ < 0 || on == (handler_ != 0)) return;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(mask, XI_RawMotion);
  // The master pointers only: each raw event once, naming the device it
  // came from (a slave device's selection would bring it twice).
  XIEventMask selection{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(x, DefaultRootWindow(x), &selection, 1);
  XFlush(x);
  dx_ = dy_ = 0;
  positions_moved_ = false;
  movement_devices_.clear();
  if (on) {
    handler_ = g_signal_connect(display_, "xevent", G_CALLBACK(on_xevent), this);
  } else {
    g_signal_handler_disconnect(display_, handler_);
    handler_ = 0;
  }
}

gboolean X11RelativePointer::on_xevent(GdkDisplay *display, const void *xevent, gpointer self) {
  auto *pointer = static_cast<X11RelativePointer *>(self);
  auto *cookie = const_cast<XGenericEventCookie *>(static_cast<const XGenericEventCookie *>(xevent));
  if (cookie->type != GenericEvent || cookie->extension != pointer->xi_opcode_ || cookie->evtype != XI_RawMotion)
    return FALSE;
  // GDK claims the data of a generic event before its handlers run; should
  // it not have, the data is claimed (and given back) here.
  Display *x = gdk_x11_display_get_xdisplay(display);
  const bool claimed = cookie->data == nullptr && XGetEventData(x, cookie);
  if (cookie->data != nullptr) {
    const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
    bool has[2] = {false, false};
    double value[2] = {0, 0};
    const double *values = raw->valuators.values;
    for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
      if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
      if (axis < 2) {
        has[axis] = true;
        value[axis] = *values;
      }
      ++values;
    }
    if (has[0] || has[1]) pointer->raw_motion(raw->sourceid, has[0], value[0], has[1], value[1]);
  }
  if (claimed) XFreeEventData(x, cookie);
  return FALSE;  // GDK goes on with the event
}

void X11RelativePointer::raw_motion(int source, bool has_x, double x, bool has_y, double y) {
  if (!reports_movement(source)) {
    positions_moved_ = true;
    return;
  }
  // The values after the server's acceleration: the cursor's own movement.
  if (has_x) dx_ += x;
  if (has_y) dy_ += y;
}

bool X11RelativePointer::reports_movement(int source) {
  if (auto known = movement_devices_.find(source); known != movement_devices_.end()) return known->second;
  Display *x = x11_pointer_display(display_);
  bool movement = false;
  int count = 0;
  // A device unplugged since its event is an X error, which GDK would end
  // the program for: such a device counts as one that reports positions.
  gdk_x11_display_error_trap_push(display_);
  if (XIDeviceInfo *info = XIQueryDevice(x, source, &count); info != nullptr) {
    int relative_axes = 0;
    for (int i = 0; i < info->num_classes; ++i) {
      if (info->classes[i]->type != XIValuatorClass) continue;
      const auto *valuator = reinterpret_cast<const XIValuatorClassInfo *>(info->classes[i]);
      if (valuator->number < 2 && valuator->mode == XIModeRelative) ++relative_axes;
    }
    movement = relative_axes == 2;
    XIFreeDeviceInfo(info);
  }
  if (movement) {
    const Atom xtest = XInternAtom(x, "XTEST Device", True);
    int n = 0;
    Atom *properties = xtest != None ? XIListProperties(x, source, &n) : nullptr;
    for (int i = 0; i < n; ++i)
      if (properties[i] == xtest) movement = false;
    if (properties != nullptr) XFree(properties);
  }
  if (gdk_x11_display_error_trap_pop(display_) != 0) movement = false;
  ZUL_LOG_DEBUG("ZUL:cocoa-input", "Pointer device {} reports {}", source, movement ? "movement" : "positions");
  movement_devices_.emplace(source, movement);
  return movement;
}

std::optional<std::pair<double, double>> X11RelativePointer::take_mouse_motion() {
  if (handler_ == 0) return std::nullopt;
  const std::pair<double, double> moved{dx_, dy_};
  const bool known = !positions_moved_;
  dx_ = dy_ = 0;
  positions_moved_ = false;
  if (!known) return std::nullopt;
  return moved;
}

}  // namespace zul::input

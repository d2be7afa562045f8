// Mappable views and display-view handles in C++: the display mapper's
// operations over their C functions (<zul/zul-mappable-view.h>), and the
// hooks through which the native input translator's handle is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <zul/display/display_mapper.hpp>
#include <zul/zul-mappable-view.h>

namespace zul::display::render {

// How a mappable view shares the input handle it is given (a reference of
// its own, dropped when it goes). Unset: the handle is borrowed.
// The events a display view hands to the native input translator: the GDK
// event itself, with the remote desktop position for pointer events and the
// event kinds of the translator (key: 0 down, 1 up, 2 modifiers changed;
// mouse: 0 left down, 1 left dragged, 2 left up, 3 moved, 4..6 right down,
// dragged, up, 7..9 other button down, dragged, up).
struct ViewInputHooks {
  gpointer (*clone)(gpointer input) = nullptr;
  void (*free)(gpointer input) = nullptr;
  void (*key)(gpointer input, GdkEvent *event, int kind) = nullptr;
  void (*mouse)(gpointer input, std::int32_t x, std::int32_t y, GdkEvent *event, int kind) = nullptr;
  void (*scroll)(gpointer input, GdkEvent *event) = nullptr;
  // A tablet tool coming near the tablet or leaving it.
  void (*proximity)(gpointer input, GdkEvent *event) = nullptr;
  void (*focus)(gpointer input, gconstpointer view, bool focused) = nullptr;
};
void set_view_input_hooks(ViewInputHooks hooks);
const ViewInputHooks &view_input_hooks();

// What the display views need of the input area's cursors (ZulCursor, a
// type of a layer above): the native cursor (a new reference; a blank one
// for NULL) and the image with premultiplied RGBA rows, top first. Unset:
// the views keep the toolkit's cursor and draw no virtual one.
struct CursorImage {
  std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
  std::vector<std::uint8_t> rgba_premultiplied;
};
struct CursorHooks {
  GdkCursor *(*to_native)(ZulCursor *cursor) = nullptr;
  bool (*image)(ZulCursor *cursor, CursorImage &out) = nullptr;
};
void set_cursor_hooks(CursorHooks hooks);
const CursorHooks &cursor_hooks();

// Where a display-view handle's container shows on the screen, for the
// extensions' streaming views: the visible rectangle (screen pixels, top
// left origin), the part of the container cut off by its window (times the
// scale factor), whether its window is the active one, the window's number
// (the X window id) and 1 / the scale factor.
struct StreamingViewInfo {
  std::int32_t view_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t offset_x = 0, offset_y = 0;
  bool is_key = false;
  std::int64_t window_number = 0;
  double inverse_scale = 1.0;
};
// None when the container is gone ("No widget for view N") or in no window
// ("Failed to get window for view N"). `scale`: use the window's scale
// factor (else 1).
std::optional<StreamingViewInfo> streaming_view_info(ZulDisplayView *handle, bool scale);
// The container a display-view handle maps into (a new reference), or null
// when it is gone.
GtkWidget *display_view_container(ZulDisplayView *handle);
// The record zul_display_view_get_streaming_view returns is made by the
// layer that owns it (the extensions' streaming view); unset, the handles
// return NULL.
using StreamingViewFactory = gpointer (*)(const StreamingViewInfo &info);
void set_streaming_view_factory(StreamingViewFactory factory);
// What a record the factory made says, and its release: the connection
// proxy reads the records back into the list it posts to the extensions.
struct StreamingViewReader {
  bool (*read)(gpointer record, StreamingViewInfo &out) = nullptr;
  void (*release)(gpointer record) = nullptr;
};
void set_streaming_view_reader(StreamingViewReader reader);
const StreamingViewReader &streaming_view_reader();

// The display views mapped now, oldest first.
std::span<GtkWidget *const> mapped_display_views();

// The mapper's input handler object carries the native input translator
// (ZulCocoaInput) under this data key; the mappable views get that.
inline constexpr const char *kInputTranslatorKey = "zul-cocoa-input";

// The mapper's operations on these views.
std::shared_ptr<ViewOperations> view_operations();

}  // namespace zul::display::render

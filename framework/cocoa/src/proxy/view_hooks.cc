#include <zul/cocoa/view_hooks.hpp>

#include <mutex>

#include <zul/display/render/mappable_view.hpp>
#include <zul/input/cursor.hpp>
#include <zul/zul-cursor-native.h>

namespace zul::cocoa {

namespace {

bool view_hooks_cursor_image(ZulCursor *cursor, zul::display::render::CursorImage &out) {
  zul::input::NativeCursorImage image = zul::input::native_cursor_image(cursor);
  if (image.rgba_premultiplied.empty()) return false;
  out.width = image.width;
  out.height = image.height;
  out.hotspot_x = image.hotspot_x;
  out.hotspot_y = image.hotspot_y;
  out.rgba_premultiplied = std::move(image.rgba_premultiplied);
  return true;
}

}  // namespace

void install_view_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    zul::display::render::CursorHooks cursors;
    cursors.to_native = zul_cursor_to_ns_cursor;
    cursors.image = view_hooks_cursor_image;
    zul::display::render::set_cursor_hooks(cursors);
  });
}

}  // namespace zul::cocoa

// Remote cursors as GDK cursors (the native cursor of this platform).
#include <zul/zul-cursor-native.h>

#include <utility>

#include <zul/core/gbytes.hpp>
#include <zul/input/cursor.hpp>

extern "C" GdkCursor *zul_cursor_to_ns_cursor(ZulCursor *cursor) {
  if (cursor == nullptr) return gdk_cursor_new_from_name("none", nullptr);
  zul::input::NativeCursorImage image = zul::input::native_cursor_image(cursor);
  if (image.rgba_premultiplied.empty()) return gdk_cursor_new_from_name("none", nullptr);
  // GDK takes the pixels as a GBytes: one over the image's own buffer.
  GBytes *bytes = zul::gbytes_from_bytes(wuk::Bytes::from_vector(std::move(image.rgba_premultiplied)));
  GdkTexture *texture = gdk_memory_texture_new(static_cast<int>(image.width), static_cast<int>(image.height),
                                               GDK_MEMORY_R8G8B8A8_PREMULTIPLIED, bytes,
                                               static_cast<gsize>(image.width) * 4);
  g_bytes_unref(bytes);
  GdkCursor *native = gdk_cursor_new_from_texture(texture, static_cast<int>(image.hotspot_x),
                                                  static_cast<int>(image.hotspot_y), nullptr);
  g_object_unref(texture);
  return native;
}

// Cursors in C++: a shared handle on ZulCursor, the cursor cache, and the
// forms the native cursor is made from.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zul/zul-cursor.h>

namespace zul::input {

// A counted reference to a ZulCursor (empty or one reference).
class Cursor {
 public:
  Cursor() = default;
  // Adopts one reference.
  static Cursor adopt(ZulCursor *cursor) {
    Cursor c;
    c.cursor_ = cursor;
    return c;
  }
  // Takes a new reference.
  static Cursor ref(ZulCursor *cursor) { return adopt(cursor != nullptr ? zul_cursor_ref(cursor) : nullptr); }
  Cursor(const Cursor &other) : cursor_(other.cursor_ != nullptr ? zul_cursor_ref(other.cursor_) : nullptr) {}
  Cursor(Cursor &&other) noexcept : cursor_(other.cursor_) { other.cursor_ = nullptr; }
  Cursor &operator=(Cursor other) noexcept {
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~Cursor() {
    if (cursor_ != nullptr) zul_cursor_unref(cursor_);
  }
  ZulCursor *get() const noexcept { return cursor_; }
  explicit operator bool() const noexcept { return cursor_ != nullptr; }
  std::uint64_t id() const { return zul_cursor_get_id(cursor_); }

 private:
  ZulCursor *cursor_ = nullptr;
};

// The recency step: removes every entry equal to `id`, keeping the order of
// the others.
void remove_from_recency(std::deque<std::uint64_t> &order, std::uint64_t id);

// At most 50 cursors by id; single-threaded (the owner serialises calls).
class CursorCache {
 public:
  static constexpr std::size_t kCapacity = 50;
  // Returns the id evicted, if any.
  std::optional<std::uint64_t> add(Cursor cursor);
  // Without touching the recency order.
  Cursor get(std::uint64_t id) const;
  // Makes the id the most recent; false when not cached.
  bool access(std::uint64_t id);
  bool remove(std::uint64_t id);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, Cursor> entries_;
};

// What a native cursor is made of: premultiplied RGBA (each colour times
// alpha / 255, truncated) of width x height pixels read from at most the
// buffer's length, and the hot spot clamped to the image (0 for an empty
// side). An empty image gives no pixels; the caller shows the blank cursor.
struct NativeCursorImage {
  std::uint32_t width = 0, height = 0;
  std::uint32_t hotspot_x = 0, hotspot_y = 0;
  std::vector<std::uint8_t> rgba_premultiplied;
};
NativeCursorImage native_cursor_image(ZulCursor *cursor);

}  // namespace zul::input

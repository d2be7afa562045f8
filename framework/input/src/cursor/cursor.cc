// ZulCursor: one remote cursor image, immutable and shared by an atomic
// reference count; its pixel forms; the cursor cache and its shared C form.
#include <zul/input/cursor.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

// Holds cursor images whose pixels are A, R, G, B bytes and rearranges them into the other byte
// orders on request. A cursor takes its own reference to the pixel buffer at creation, and only
// its count changes after that, so the getters need no lock. CursorCache pairs a map of cursors
// with a queue of their ids, least recently used first, and drops the front one when a new id
// exceeds the capacity. It does no locking itself: the C functions at the end wrap it in a counted
// object and hold its mutex around each cache operation.
struct _ZulCursor {
  std::atomic<gint> refs{1};
  GBytes *argb_pixels = nullptr;
  guint64 id = 0;
  guint32 width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
};

namespace {

// Walks whole groups of four bytes; 1 to 3 bytes left over are dropped.
template <class Map>
GBytes *cursor_convert(GBytes *in, Map map) {
  gsize size = 0;
  const auto *p = static_cast<const guint8 *>(g_bytes_get_data(in, &size));
  const gsize n = size / 4 * 4;
  // g_malloc(0) returns null, so an empty result still allocates one byte; the GBytes takes over
  // the block and reports length n.
  auto *out = static_cast<guint8 *>(g_malloc(n > 0 ? n : 1));
  for (gsize i = 0; i < n; i += 4) map(p + i, out + i);
  return g_bytes_new_take(out, n);
}

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_cursor_get_type, "ZulCursor", zul_cursor_ref, zul_cursor_unref)

ZulCursor *zul_cursor_new(guint64 id, guint32 width, guint32 height, guint32 hotspot_x, guint32 hotspot_y,
                          GBytes *argb_pixels) {
  ZUL_REQUIRE_NON_NULL(argb_pixels);
  auto *c = new ZulCursor();
  // The caller keeps its own reference. The buffer's length is not checked against width and
  // height here, so readers must bound themselves by its real size.
  c->argb_pixels = g_bytes_ref(argb_pixels);
  c->id = id;
  c->width = width;
  c->height = height;
  c->hotspot_x = hotspot_x;
  c->hotspot_y = hotspot_y;
  return c;
}

ZulCursor *zul_cursor_ref(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  // fetch_add gives the count before the add, and atomic addition wraps: the call that passes the
  // maximum still returns, and the next one sees a negative count and stops.
  if (cursor->refs.fetch_add(1) < 0) zul::fatal("ZulCursor reference count overflow");
  return cursor;
}

void zul_cursor_unref(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  // A previous value of 1 means this was the last reference.
  if (cursor->refs.fetch_sub(1) == 1) {
    g_bytes_unref(cursor->argb_pixels);
    delete cursor;
  }
}

guint64 zul_cursor_get_id(ZulCursor *cursor) { return ZUL_REQUIRE_NON_NULL(cursor), cursor->id; }
guint32 zul_cursor_get_width(ZulCursor *cursor) { return ZUL_REQUIRE_NON_NULL(cursor), cursor->width; }
guint32 zul_cursor_get_height(ZulCursor *cursor) { return ZUL_REQUIRE_NON_NULL(cursor), cursor->height; }
guint32 zul_cursor_get_hotspot_x(ZulCursor *cursor) { return ZUL_REQUIRE_NON_NULL(cursor), cursor->hotspot_x; }
guint32 zul_cursor_get_hotspot_y(ZulCursor *cursor) { return ZUL_REQUIRE_NON_NULL(cursor), cursor->hotspot_y; }

GBytes *zul_cursor_get_argb_pixels(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  return g_bytes_ref(cursor->argb_pixels);
}

// Moves alpha from first to last: bytes 80 10 20 30 become 10 20 30 80. The result is a new buffer
// the caller owns, and colours are not scaled by alpha.
GBytes *zul_cursor_get_rgba_pixels(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  return cursor_convert(cursor->argb_pixels, [](const guint8 *in, guint8 *out) {
    out[0] = in[1], out[1] = in[2], out[2] = in[3], out[3] = in[0];
  });
}

// Reverses each group, so A, R, G, B becomes B, G, R, A, which a little-endian machine reads as a
// 32-bit word with alpha on top. Values are copied unscaled.
GBytes *zul_cursor_get_pargb_pixels(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  return cursor_convert(cursor->argb_pixels, [](const guint8 *in, guint8 *out) {
    out[0] = in[3], out[1] = in[2], out[2] = in[1], out[3] = in[0];
  });
}

}  // extern "C"

namespace zul::input {

// Keeps each id at most once in the queue; callers that want it newest push it back afterwards.
void remove_from_recency(std::deque<std::uint64_t> &order, std::uint64_t id) {
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

// Returns the id that was dropped to make room, if any. Adding a known id replaces its cursor and
// makes it newest, and never evicts.
std::optional<std::uint64_t> CursorCache::add(Cursor cursor) {
  const std::uint64_t id = cursor.id();
  std::optional<std::uint64_t> evicted;
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second = std::move(cursor);
    remove_from_recency(order_, id);
  } else {
    entries_.emplace(id, std::move(cursor));
    // The new id is not in the queue yet, so it cannot be chosen as its own victim.
    if (entries_.size() > kCapacity && !order_.empty()) {
      const std::uint64_t oldest = order_.front();
      order_.pop_front();
      entries_.erase(oldest);
      evicted = oldest;
    }
  }
  order_.push_back(id);
  return evicted;
}

// Leaves the recency order alone: a cursor that is in use stays recent only through access(). A
// missing id gives an empty Cursor.
Cursor CursorCache::get(std::uint64_t id) const {
  auto it = entries_.find(id);
  return it != entries_.end() ? it->second : Cursor();
}

bool CursorCache::access(std::uint64_t id) {
  if (!entries_.contains(id)) return false;
  remove_from_recency(order_, id);
  order_.push_back(id);
  return true;
}

bool CursorCache::remove(std::uint64_t id) {
  remove_from_recency(order_, id);
  return entries_.erase(id) > 0;
}

void CursorCache::clear() {
  entries_.clear();
  order_.clear();
}

NativeCursorImage native_cursor_image(ZulCursor *cursor) {
  ZUL_REQUIRE_NON_NULL(cursor);
  NativeCursorImage image;
  image.width = cursor->width;
  image.height = cursor->height;
  // Keeps the hotspot inside the image: 40 in a 32 pixel wide image becomes 31. Zero is tested
  // first because the unsigned 0 - 1 would wrap to a huge limit.
  image.hotspot_x = image.width == 0 ? 0 : std::min(cursor->hotspot_x, image.width - 1);
  image.hotspot_y = image.height == 0 ? 0 : std::min(cursor->hotspot_y, image.height - 1);
  if (image.width == 0 || image.height == 0) return image;
  gsize size = 0;
  const auto *p = static_cast<const guint8 *>(g_bytes_get_data(cursor->argb_pixels, &size));
  // Widened before multiplying, since two 32-bit sides can exceed 32 bits.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  image.rgba_premultiplied.assign(pixels * 4, 0);
  // A short buffer leaves the rest transparent: nothing is read past its end.
  const std::uint64_t available = std::min<std::uint64_t>(pixels, size / 4);
  for (std::uint64_t i = 0; i < available; ++i) {
    const guint8 *in = p + i * 4;
    guint8 *out = image.rgba_premultiplied.data() + i * 4;
    const unsigned a = in[0];
    // Scales colour by alpha, rounding down: red 200 at alpha 128 gives 25600 / 255 = 100. Alpha
    // itself moves to the last byte.
    out[0] = static_cast<guint8>(in[1] * a / 255);
    out[1] = static_cast<guint8>(in[2] * a / 255);
    out[2] = static_cast<guint8>(in[3] * a / 255);
    out[3] = static_cast<guint8>(a);
  }
  return image;
}

}  // namespace zul::input

// ---- the shared cache of the C interface -----------------------------------

struct _ZulCursorCache {
  // The count is atomic and works without the mutex, which guards only the cache.
  std::atomic<gint> refs{1};
  std::mutex mutex;
  zul::input::CursorCache cache;
};

namespace {

ZulCursorCache *cursor_cache_ref(ZulCursorCache *cache) {
  ZUL_REQUIRE_THIS(cache);
  cache->refs.fetch_add(1);
  return cache;
}

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_cursor_cache_get_type, "ZulCursorCache", cursor_cache_ref, zul_cursor_cache_unref)

ZulCursorCache *zul_cursor_cache_new(void) { return new ZulCursorCache(); }

guint64 zul_cursor_cache_add(ZulCursorCache *cache, ZulCursor *cursor) {
  ZUL_REQUIRE_THIS(cache);
  ZUL_REQUIRE_NON_NULL(cursor);
  std::lock_guard lock(cache->mutex);
  // The cache holds its own reference, apart from the caller's. Returns the evicted id, or 0 when
  // nothing was evicted.
  return cache->cache.add(zul::input::Cursor::ref(cursor)).value_or(0);
}

ZulCursor *zul_cursor_cache_get(ZulCursorCache *cache, guint64 id) {
  ZUL_REQUIRE_THIS(cache);
  std::lock_guard lock(cache->mutex);
  zul::input::Cursor c = cache->cache.get(id);
  // The caller's reference is taken while the lock is held, so the cursor outlives a later removal
  // from the cache; the caller must unref it.
  return c ? zul_cursor_ref(c.get()) : nullptr;
}

gboolean zul_cursor_cache_access(ZulCursorCache *cache, guint64 id) {
  ZUL_REQUIRE_THIS(cache);
  std::lock_guard lock(cache->mutex);
  return cache->cache.access(id);
}

gboolean zul_cursor_cache_remove(ZulCursorCache *cache, guint64 id) {
  ZUL_REQUIRE_THIS(cache);
  std::lock_guard lock(cache->mutex);
  return cache->cache.remove(id);
}

void zul_cursor_cache_remove_all(ZulCursorCache *cache) {
  ZUL_REQUIRE_THIS(cache);
  std::lock_guard lock(cache->mutex);
  cache->cache.clear();
}

void zul_cursor_cache_unref(ZulCursorCache *cache) {
  ZUL_REQUIRE_THIS(cache);
  if (cache->refs.fetch_sub(1) == 1) delete cache;
}

}  // extern "C"

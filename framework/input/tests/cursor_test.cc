// Cursors: the pixel forms, the native cursor's premultiplied image and hot
// spot, the cache's recency and eviction, the shared C cache, and GValue
// references.
#include <gtest/gtest.h>

#include <zul/input/cursor.hpp>

#include "input_test_support.hpp"

using zul::input::Cursor;
using zul::input::CursorCache;
using zul::input::test::hex;
using zul::input::test::to_hex;

namespace {

// Pixels are given as A, R, G, B bytes. The local GBytes reference is dropped before returning, so
// the cursor has to hold its own, and adopt takes over the reference that zul_cursor_new returns.
Cursor make_cursor(std::uint64_t id, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t> &pixels,
                   std::uint32_t hx = 0, std::uint32_t hy = 0) {
  GBytes *bytes = g_bytes_new(pixels.data(), pixels.size());
  Cursor c = Cursor::adopt(zul_cursor_new(id, w, h, hx, hy, bytes));
  g_bytes_unref(bytes);
  return c;
}

// Consumes the reference it is given, so pass a getter's result directly and do not unref it
// again. With no data the size is 0 and the copied range is empty.
std::vector<std::uint8_t> bytes_of(GBytes *b) {
  gsize n = 0;
  const auto *p = static_cast<const std::uint8_t *>(g_bytes_get_data(b, &n));
  std::vector<std::uint8_t> out(p, p + n);
  g_bytes_unref(b);
  return out;
}

TEST(CursorPixels, ConversionVectors) {
  Cursor one = make_cursor(1, 1, 1, hex("80 10 20 30"));
  EXPECT_EQ(to_hex(bytes_of(zul_cursor_get_rgba_pixels(one.get()))), "10 20 30 80");
  // The pargb form is the ARGB bytes reversed: 80 10 20 30 becomes 30 20 10 80. The colours are
  // not scaled by alpha, despite the 80.
  EXPECT_EQ(to_hex(bytes_of(zul_cursor_get_pargb_pixels(one.get()))), "30 20 10 80");

  Cursor two = make_cursor(2, 2, 1, hex("80 FF 00 40 00 FF FF FF"));
  EXPECT_EQ(to_hex(bytes_of(zul_cursor_get_rgba_pixels(two.get()))), "FF 00 40 80 FF FF FF 00");
  EXPECT_EQ(to_hex(bytes_of(zul_cursor_get_pargb_pixels(two.get()))), "40 00 FF 80 FF FF FF 00");
  // Only the native image is premultiplied. With alpha 0x80, FF becomes 80 and 40 becomes 20 (64 *
  // 128 / 255 is about 32). The second pixel has alpha 0, so its FF colours become 0.
  EXPECT_EQ(to_hex(zul::input::native_cursor_image(two.get()).rgba_premultiplied), "80 00 20 80 00 00 00 00");

  // Whole pixels only: 6 bytes give 4; none give none.
  Cursor odd = make_cursor(3, 1, 1, hex("01 02 03 04 05 06"));
  EXPECT_EQ(bytes_of(zul_cursor_get_rgba_pixels(odd.get())).size(), 4u);
  Cursor empty = make_cursor(4, 0, 0, {});
  EXPECT_TRUE(bytes_of(zul_cursor_get_pargb_pixels(empty.get())).empty());
}

TEST(CursorPixels, ArgbIsSharedAndConversionsAreNew) {
  Cursor c = make_cursor(1, 1, 1, hex("80 10 20 30"));
  GBytes *a = zul_cursor_get_argb_pixels(c.get());
  GBytes *b = zul_cursor_get_argb_pixels(c.get());
  // Both calls return the same GBytes, but each hands out a reference, hence two unrefs of one
  // pointer.
  EXPECT_EQ(a, b);
  g_bytes_unref(a);
  g_bytes_unref(b);
  GBytes *x = zul_cursor_get_rgba_pixels(c.get());
  GBytes *y = zul_cursor_get_rgba_pixels(c.get());
  EXPECT_NE(x, y);
  EXPECT_TRUE(g_bytes_equal(x, y));
  g_bytes_unref(x);
  g_bytes_unref(y);
}

TEST(NativeCursor, HotSpotClampedAndShortBuffersNeverOverread) {
  Cursor wide = make_cursor(1, 16, 1, std::vector<std::uint8_t>(64, 0xFF), 20, 3);
  auto image = zul::input::native_cursor_image(wide.get());
  // The hot spot must lie inside the image: x 20 in a width of 16 becomes 15, and y 3 in a height
  // of 1 becomes 0.
  EXPECT_EQ(image.hotspot_x, 15u);
  EXPECT_EQ(image.hotspot_y, 0u);
  Cursor empty = make_cursor(2, 0, 0, {}, 5, 5);
  image = zul::input::native_cursor_image(empty.get());
  // A width of 0 has no last pixel to clamp to, so the hot spot is 0 and not a wrapped 0 - 1.
  EXPECT_EQ(image.hotspot_x, 0u);
  EXPECT_TRUE(image.rgba_premultiplied.empty()) << "the caller shows the blank cursor";
  // A buffer shorter than its size (only a caller of zul_cursor_new can
  // make one): the missing pixels stay transparent.
  Cursor short_one = make_cursor(3, 2, 2, hex("FF 01 02 03"));
  image = zul::input::native_cursor_image(short_one.get());
  // A 2x2 image needs 16 bytes and gets 4. The first pixel is converted and the other 12 bytes
  // stay zero.
  EXPECT_EQ(to_hex(image.rgba_premultiplied), "01 02 03 FF 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(CursorCacheOrder, RecencyStep) {
  std::deque<std::uint64_t> q{3, 7, 3, 9};
  // Both 3s must go. A leftover one would later count as an old use of that id.
  zul::input::remove_from_recency(q, 3);
  EXPECT_EQ(q, (std::deque<std::uint64_t>{7, 9}));
  zul::input::remove_from_recency(q, 5);
  EXPECT_EQ(q, (std::deque<std::uint64_t>{7, 9}));
}

TEST(CursorCacheOrder, EvictionFollowsAddAndAccessNotGet) {
  struct Case {
    const char *name;
    int touch;  // 0 none, 1 access id 1, 2 get id 1
    std::uint64_t evicted;
  };
  // Ids 1 to 50 fill the cache, with 1 the oldest. Accessing 1 moves it to the newest end, so
  // adding 51 evicts 2. A plain get leaves the order alone, so 1 is still evicted.
  for (const Case &c : {Case{"plain", 0, 1}, Case{"accessed", 1, 2}, Case{"got", 2, 1}}) {
    CursorCache cache;
    for (std::uint64_t id = 1; id <= 50; ++id) EXPECT_EQ(cache.add(make_cursor(id, 0, 0, {})), std::nullopt);
    if (c.touch == 1) {
      EXPECT_TRUE(cache.access(1));
    } else if (c.touch == 2) {
      EXPECT_TRUE(cache.get(1));
    }
    EXPECT_EQ(cache.add(make_cursor(51, 0, 0, {})), c.evicted) << c.name;
    EXPECT_EQ(cache.size(), 50u) << c.name;
    EXPECT_FALSE(cache.get(c.evicted)) << c.name;
    EXPECT_TRUE(cache.get(51)) << c.name;
  }
}

TEST(CursorCacheOrder, ReplacingRemovingAndAccessingMissingIds) {
  CursorCache cache;
  for (std::uint64_t id = 1; id <= 50; ++id) cache.add(make_cursor(id, 0, 0, {}));
  EXPECT_EQ(cache.add(make_cursor(1, 1, 1, hex("00 00 00 00"))), std::nullopt) << "a replacement evicts nothing";
  EXPECT_EQ(zul_cursor_get_width(cache.get(1).get()), 1u);
  // Replacing 1 left the order 2 to 50, then 1, so the next new id pushes out 2.
  EXPECT_EQ(cache.add(make_cursor(52, 0, 0, {})), 2u) << "the replaced id became the most recent";
  EXPECT_FALSE(cache.remove(99));
  EXPECT_FALSE(cache.access(99));
  EXPECT_TRUE(cache.remove(3));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(CursorCacheC, SharedCacheAndGValue) {
  ZulCursorCache *cache = zul_cursor_cache_new();
  std::uint64_t evicted = 0;
  for (std::uint64_t id = 1; id <= 51; ++id) {
    Cursor c = make_cursor(id, 0, 0, {});
    // The C call returns 0 where the C++ add returns nullopt. The local cursor is released at the
    // end of each round, so the cache must keep its own reference.
    evicted = zul_cursor_cache_add(cache, c.get());
    if (id < 51) {
      EXPECT_EQ(evicted, 0u);
    }
  }
  EXPECT_EQ(evicted, 1u);
  // The caller owns the reference returned here; it is released at the end of the test, long after
  // the cache has let go of the cursor.
  ZulCursor *got = zul_cursor_cache_get(cache, 51);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(zul_cursor_cache_get(cache, 1), nullptr);
  EXPECT_TRUE(zul_cursor_cache_access(cache, 2));
  EXPECT_TRUE(zul_cursor_cache_remove(cache, 2));
  zul_cursor_cache_remove_all(cache);
  EXPECT_EQ(zul_cursor_cache_get(cache, 51), nullptr);
  zul_cursor_cache_unref(cache);
  // The cursor outlives the cache and a GValue that held it.
  GValue value = G_VALUE_INIT;
  g_value_init(&value, ZUL_TYPE_CURSOR);
  // The value takes its own hold through the boxed type and g_value_unset gives that one back, so
  // got still belongs to the test.
  g_value_set_boxed(&value, got);
  g_value_unset(&value);
  EXPECT_EQ(zul_cursor_get_id(got), 51u);
  zul_cursor_unref(got);
  EXPECT_STREQ(g_type_name(ZUL_TYPE_CURSOR_CACHE), "ZulCursorCache");
}

}  // namespace

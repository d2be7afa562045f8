// The smart-card data cache, through its C interface and its bounds.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <string>

#include "pcsc/scard_cache.hpp"
#include "zul/zul-smartcard-cache.h"

namespace {

namespace sc = zul::features::smartcard;

GBytes *cache_test_bytes(std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return g_bytes_new(v.data(), v.size());
}

struct CacheFixture : ::testing::Test {
  ZulSmartcardSCardCache *cache = zul_smartcard_scard_cache_new();
  ~CacheFixture() override { zul_smartcard_scard_cache_unref(cache); }
  // The bytes found, or "not found" / "stale".
  std::string get(const char *card, guint32 counter, const char *name) {
    GBytes *out = reinterpret_cast<GBytes *>(0x1);
    gint32 r = zul_smartcard_scard_cache_get(cache, card, counter, name, &out);
    if (r == 0 || r == -1) {
      EXPECT_EQ(out, reinterpret_cast<GBytes *>(0x1));
      return r == 0 ? "not found" : "stale";
    }
    gsize len = 0;
    auto *p = static_cast<const std::uint8_t *>(g_bytes_get_data(out, &len));
    std::string text = "found";
    for (gsize i = 0; i < len; ++i) text += " " + std::to_string(p[i]);
    g_bytes_unref(out);
    return text;
  }
};

TEST_F(CacheFixture, FreshnessDecidesFoundOrStale) {
  EXPECT_EQ(get("A", 5, "x"), "not found");
  GBytes *data = cache_test_bytes({1, 2});
  zul_smartcard_scard_cache_add(cache, "A", 5, "x", data);
  g_bytes_unref(data);  // the cache keeps its own reference
  EXPECT_EQ(get("A", 5, "x"), "found 1 2");
  EXPECT_EQ(get("A", 5, "x"), "found 1 2");
  EXPECT_EQ(get("A", 6, "x"), "stale");
  EXPECT_EQ(get("A", 5, "x"), "not found");

  GBytes *five = cache_test_bytes({5}), *seven = cache_test_bytes({7});
  zul_smartcard_scard_cache_add(cache, "A", 5, "x", five);
  zul_smartcard_scard_cache_add(cache, "A", 7, "x", seven);
  zul_smartcard_scard_cache_add(cache, "a", 5, "x", five);
  g_bytes_unref(five);
  g_bytes_unref(seven);
  EXPECT_EQ(get("a", 5, "x"), "found 5");
  EXPECT_EQ(get("A", 5, "x"), "stale");

  GBytes *empty = g_bytes_new(nullptr, 0);
  zul_smartcard_scard_cache_add(cache, "B", 1, "e", empty);
  g_bytes_unref(empty);
  EXPECT_EQ(get("B", 1, "e"), "found");
  zul_smartcard_scard_cache_clear(cache);
  EXPECT_EQ(get("B", 1, "e"), "not found");
  EXPECT_EQ(get("a", 5, "x"), "not found");
}

TEST_F(CacheFixture, BoundsDropLargeAndOldEntries) {
  std::vector<std::uint8_t> big(sc::kCacheEntryLimit + 1, 9), entry(sc::kCacheEntryLimit, 3);
  GBytes *small = cache_test_bytes({1});
  zul_smartcard_scard_cache_add(cache, "A", 1, "big", small);
  GBytes *too_big = g_bytes_new(big.data(), big.size());
  zul_smartcard_scard_cache_add(cache, "A", 1, "big", too_big);
  g_bytes_unref(too_big);
  g_bytes_unref(small);
  // Not stored, and the older value is gone with it.
  EXPECT_EQ(get("A", 1, "big"), "not found");

  GBytes *block = g_bytes_new(entry.data(), entry.size());
  const int blocks = int(sc::kCacheTotalLimit / sc::kCacheEntryLimit);
  for (int i = 0; i <= blocks; ++i) zul_smartcard_scard_cache_add(cache, "C", 1, std::to_string(i).c_str(), block);
  g_bytes_unref(block);
  EXPECT_EQ(get("C", 1, "0"), "not found");
  GBytes *out = nullptr;
  EXPECT_EQ(zul_smartcard_scard_cache_get(cache, "C", 1, "1", &out), 1);
  g_bytes_unref(out);
  EXPECT_EQ(zul_smartcard_scard_cache_get(cache, "C", 1, std::to_string(blocks).c_str(), &out), 1);
  g_bytes_unref(out);
}

TEST(SmartcardCache, BoxedTypeCopiesByReference) {
  GType type = zul_smartcard_scard_cache_get_type();
  EXPECT_STREQ(g_type_name(type), "ZulSmartcardSCardCache");
  ZulSmartcardSCardCache *cache = zul_smartcard_scard_cache_new();
  auto *copy = static_cast<ZulSmartcardSCardCache *>(g_boxed_copy(type, cache));
  EXPECT_EQ(copy, cache);
  g_boxed_free(type, copy);
  zul_smartcard_scard_cache_unref(cache);
}

TEST(SmartcardCacheDeathTest, NullArgumentsStopTheProcess) {
  ZulSmartcardSCardCache *cache = zul_smartcard_scard_cache_new();
  GBytes *out = nullptr;
  EXPECT_DEATH(zul_smartcard_scard_cache_get(cache, "A", 1, nullptr, &out), "lookup_name");
  EXPECT_DEATH(zul_smartcard_scard_cache_add(cache, "A", 1, "x", nullptr), "data");
  zul_smartcard_scard_cache_unref(cache);
}

}  // namespace

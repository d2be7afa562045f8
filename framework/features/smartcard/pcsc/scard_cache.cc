#include "pcsc/scard_cache.hpp"

#include <atomic>
#include <iterator>

#include "zul/core/fatal.hpp"
#include "zul/core/gbytes.hpp"
#include "zul/core/gtype.h"
#include "zul/core/utf8.hpp"
#include "zul/zul-smartcard-cache.h"

namespace zul::features::smartcard {

void SCardCacheInner::erase_locked(std::map<std::string, Entry> &inner, std::map<std::string, Entry>::iterator it) {
  total_ -= it->second.data.size();
  ages_.erase(it->second.age);
  inner.erase(it);
}

void SCardCacheInner::add(const std::string &card_id, std::uint32_t freshness, const std::string &lookup_name,
                          wuk::Bytes data) {
  const std::size_t size = data.size();
  std::lock_guard lock(mutex_);
  auto &inner = cards_[card_id];
  if (auto old = inner.find(lookup_name); old != inner.end()) erase_locked(inner, old);
  if (size > kCacheEntryLimit) return;
  while (total_ + size > kCacheTotalLimit && !ages_.empty()) {
    const Key oldest = ages_.front();
    auto &victims = cards_[oldest.first];
    erase_locked(victims, victims.find(oldest.second));
  }
  ages_.emplace_back(card_id, lookup_name);
  inner.emplace(lookup_name, Entry{std::move(data), freshness, std::prev(ages_.end())});
  total_ += size;
}

CacheLookup SCardCacheInner::get(const std::string &card_id, std::uint32_t freshness,
                                 const std::string &lookup_name) {
  std::lock_guard lock(mutex_);
  auto card = cards_.find(card_id);
  if (card == cards_.end()) return CacheNotFound{};
  auto it = card->second.find(lookup_name);
  if (it == card->second.end()) return CacheNotFound{};
  if (it->second.freshness == freshness) return it->second.data;
  erase_locked(card->second, it);
  return CacheStale{};
}

void SCardCacheInner::clear() {
  std::lock_guard lock(mutex_);
  cards_.clear();
  ages_.clear();
  total_ = 0;
}

std::size_t SCardCacheInner::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace zul::features::smartcard

struct _ZulSmartcardSCardCache {
  std::atomic<int> refs{1};
  zul::features::smartcard::SCardCache cache;
};

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_smartcard_scard_cache_get_type, "ZulSmartcardSCardCache", zul_smartcard_scard_cache_ref,
                          zul_smartcard_scard_cache_unref)

ZulSmartcardSCardCache *zul_smartcard_scard_cache_new(void) { return new _ZulSmartcardSCardCache(); }

ZulSmartcardSCardCache *zul_smartcard_scard_cache_ref(ZulSmartcardSCardCache *cache) {
  ZUL_REQUIRE_NON_NULL(cache);
  cache->refs.fetch_add(1, std::memory_order_relaxed);
  return cache;
}

void zul_smartcard_scard_cache_unref(ZulSmartcardSCardCache *cache) {
  ZUL_REQUIRE_NON_NULL(cache);
  if (cache->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cache;
}

void zul_smartcard_scard_cache_add(ZulSmartcardSCardCache *cache, const char *card_id, guint32 freshness_counter,
                                   const char *lookup_name, GBytes *data) {
  ZUL_REQUIRE_NON_NULL(cache);
  ZUL_REQUIRE_NON_NULL(card_id);
  ZUL_REQUIRE_NON_NULL(lookup_name);
  ZUL_REQUIRE_NON_NULL(data);
  cache->cache.add(zul::utf8_lossy(card_id), freshness_counter, zul::utf8_lossy(lookup_name),
                   zul::bytes_from_gbytes(data));
}

gint32 zul_smartcard_scard_cache_get(ZulSmartcardSCardCache *cache, const char *card_id, guint32 freshness_counter,
                                     const char *lookup_name, GBytes **data) {
  ZUL_REQUIRE_NON_NULL(cache);
  ZUL_REQUIRE_NON_NULL(card_id);
  ZUL_REQUIRE_NON_NULL(lookup_name);
  ZUL_REQUIRE_NON_NULL(data);
  auto found = cache->cache.get(zul::utf8_lossy(card_id), freshness_counter, zul::utf8_lossy(lookup_name));
  if (std::holds_alternative<zul::features::smartcard::CacheStale>(found)) return -1;
  auto *bytes = std::get_if<wuk::Bytes>(&found);
  if (!bytes) return 0;
  *data = zul::gbytes_from_bytes(std::move(*bytes));
  return 1;
}

void zul_smartcard_scard_cache_clear(ZulSmartcardSCardCache *cache) {
  ZUL_REQUIRE_NON_NULL(cache);
  cache->cache.clear();
}

}  // extern "C"

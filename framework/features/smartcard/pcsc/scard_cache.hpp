// The smart-card data cache behind READ_CACHE and WRITE_CACHE: data under
// (card identifier, lookup name) with the freshness counter it was written
// with. One mutex serialises every operation; stored buffers are immutable
// and shared, so data handed out stays valid while the cache changes.
// Bounds: an entry above 64 KiB is not stored (and the one it would replace
// is dropped, so a read never returns older data), at most 4 MiB in all,
// oldest entries dropped first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <wuk/runtime/bytes.h>

namespace zul::features::smartcard {

inline constexpr std::size_t kCacheEntryLimit = 64 * 1024;
inline constexpr std::size_t kCacheTotalLimit = 4 * 1024 * 1024;

struct CacheNotFound {};
struct CacheStale {};
// The stored bytes, shared with the cache.
using CacheLookup = std::variant<CacheNotFound, CacheStale, wuk::Bytes>;

class SCardCacheInner {
 public:
  void add(const std::string &card_id, std::uint32_t freshness, const std::string &lookup_name, wuk::Bytes data);
  CacheLookup get(const std::string &card_id, std::uint32_t freshness, const std::string &lookup_name);
  void clear();
  std::size_t total_bytes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    wuk::Bytes data;
    std::uint32_t freshness = 0;
    std::list<Key>::iterator age;
  };
  void erase_locked(std::map<std::string, Entry> &inner, std::map<std::string, Entry>::iterator it);

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Entry>> cards_;
  std::list<Key> ages_;  // oldest first
  std::size_t total_ = 0;
};

// A shared handle to one store; the last one frees it.
class SCardCache {
 public:
  SCardCache() : inner_(std::make_shared<SCardCacheInner>()) {}
  void add(const std::string &card_id, std::uint32_t freshness, const std::string &lookup_name, wuk::Bytes data) const {
    inner_->add(card_id, freshness, lookup_name, std::move(data));
  }
  CacheLookup get(const std::string &card_id, std::uint32_t freshness, const std::string &lookup_name) const {
    return inner_->get(card_id, freshness, lookup_name);
  }
  void clear() const { inner_->clear(); }
  SCardCacheInner &inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<SCardCacheInner> inner_;
};

}  // namespace zul::features::smartcard

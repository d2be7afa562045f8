#include "ivo/buffer.hpp"

#include <atomic>
#include <mutex>

#include "ivo/log.hpp"

namespace ivo {

struct buffer::Record {
  Record *next = nullptr;
  std::vector<std::uint8_t> vector;
  std::uint64_t usage = 0;
};

namespace {

// The free list: a stack under a short lock (the counters are atomic, so
// the statistics need no lock).
std::mutex g_buffer_mutex;
buffer::Record *g_buffer_free = nullptr;
std::atomic<std::uint32_t> g_buffer_requested{0}, g_buffer_from_cache{0}, g_buffer_cache_size{0},
    g_buffer_max_cache_size{0};

void buffer_give_back(buffer::Record *r) {
  r->vector.clear();  // the capacity stays
  {
    std::lock_guard<std::mutex> lock(g_buffer_mutex);
    r->next = g_buffer_free;
    g_buffer_free = r;
  }
  std::uint32_t size = ++g_buffer_cache_size;
  std::uint32_t max = g_buffer_max_cache_size.load();
  while (size > max && !g_buffer_max_cache_size.compare_exchange_weak(max, size)) {
  }
}

}  // namespace

buffer::buffer() {
  ++g_buffer_requested;
  Record *r = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_buffer_mutex);
    if (g_buffer_free) {
      r = g_buffer_free;
      g_buffer_free = r->next;
    }
  }
  if (r) {
    --g_buffer_cache_size;
    ++g_buffer_from_cache;
  } else {
    r = new Record();
  }
  ++r->usage;
  record_ = r;
  try {
    vector_ = std::shared_ptr<std::vector<std::uint8_t>>(&r->vector, [r](std::vector<std::uint8_t> *) { buffer_give_back(r); });
  } catch (...) {
    buffer_give_back(r);
    throw;
  }
}

std::uint64_t buffer::usageCount() const { return record_ ? record_->usage : 0; }

buffer::Stats buffer::stats() {
  return {g_buffer_requested.load(), g_buffer_from_cache.load(), g_buffer_cache_size.load(),
          g_buffer_max_cache_size.load()};
}

void buffer::trimPool() {
  if (g_buffer_requested.load() != 0)
    log::message(log::kDebug, "{} of {} buffers allocated from cache, current size {}, max size {}",
                 g_buffer_from_cache.load(), g_buffer_requested.load(), g_buffer_cache_size.load(),
                 g_buffer_max_cache_size.load());
  for (std::size_t index = 0;; ++index) {
    Record *r = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_buffer_mutex);
      if (!g_buffer_free) return;
      r = g_buffer_free;
      g_buffer_free = r->next;
    }
    std::uint32_t left = --g_buffer_cache_size;
    log::message(log::kDebug, "#{}: capacity {}, usage count {}", index, r->vector.capacity(), r->usage);
    delete r;
    if (left <= 8) return;
  }
}

}  // namespace ivo

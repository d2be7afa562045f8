/*
 * Recycles task frames through free lists that belong to one thread, sorted by size in steps of 64
 * bytes. allocate_frame takes a block from the list of its class or makes a new one, and
 * free_frame puts it back until the thread holds 128 KiB. The size given to free_frame must be the
 * one the frame was allocated with, since it alone picks the list.
 */
#include "wuk/runtime/task.h"

#include <new>
#include <utility>

namespace wuk::rt::detail {

// Out of line on purpose: see the declaration.
Context *&current_context() noexcept {
  static thread_local Context *cx = nullptr;
  return cx;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCacheFrames = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCacheFrames = false;
#else
constexpr bool kCacheFrames = true;
#endif
#else
constexpr bool kCacheFrames = true;
#endif

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;  // frames up to 2 KiB
constexpr std::size_t kMaxCachedBytes = 128 * 1024;

struct FreeFrame {
  FreeFrame *next;
};

struct FrameCache {
  FreeFrame *head[kClasses] = {};
  std::size_t cached_bytes = 0;
  ~FrameCache();
};

// Trivially destructible, so still readable while the thread's other
// thread_local objects are being destroyed (a task may end in one of them).
thread_local bool cache_gone = false;
thread_local FrameCache cache;

FrameCache::~FrameCache() {
  cache_gone = true;
  for (auto *&h : head) {
    while (h) ::operator delete(std::exchange(h, h->next));
  }
}

// 1 to 64 bytes give class 0, 65 gives 1 and 2048 gives 31. A size of 0 wraps to a huge value,
// which fails the kClasses test and goes uncached.
std::size_t size_class(std::size_t n) noexcept { return (n + kGranule - 1) / kGranule - 1; }

}  // namespace

void *allocate_frame(std::size_t n) {
  if constexpr (kCacheFrames) {
    const std::size_t c = size_class(n);
    if (c < kClasses && !cache_gone) {
      if (FreeFrame *f = cache.head[c]) {
        cache.head[c] = f->next;
        cache.cached_bytes -= (c + 1) * kGranule;
        return f;
      }
      // Allocated at the full size of the class, not n, so that a later frame of any size in this
      // class fits the block.
      return ::operator new((c + 1) * kGranule);
    }
  }
  return ::operator new(n);
}

void free_frame(void *p, std::size_t n) noexcept {
  if constexpr (kCacheFrames) {
    const std::size_t c = size_class(n);
    if (c < kClasses) {
      const std::size_t bytes = (c + 1) * kGranule;
      if (!cache_gone && cache.cached_bytes + bytes <= kMaxCachedBytes) {
        cache.head[c] = ::new (p) FreeFrame{cache.head[c]};
        cache.cached_bytes += bytes;
        return;
      }
      ::operator delete(p);
      return;
    }
  }
  ::operator delete(p);
}

template class FutureAwaiter<Task<void>>;
template class FutureAwaiter<Task<bool>>;

}  // namespace wuk::rt::detail

namespace wuk::rt {

template class Task<void>;
template class Task<bool>;

}  // namespace wuk::rt

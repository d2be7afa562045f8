// The memory-budget property of the decoder fuzz targets: while a budget is
// open, every C++ heap allocation is counted, and the peak of what stays
// allocated is compared with what the input may cost. Including this header
// replaces the program's operator new and delete (once per target), so it
// belongs in the one source file of a fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quic::fuzz {

struct AllocCounter {
  bool active = false;
  int64_t live = 0;
  int64_t peak = 0;
};

inline AllocCounter &alloc_counter() {
  static thread_local AllocCounter c;
  return c;
}

// Counts from its construction on; `check` aborts when the peak passed the
// budget, naming both.
class AllocBudget {
 public:
  AllocBudget() {
    AllocCounter &c = alloc_counter();
    c.live = 0;
    c.peak = 0;
    c.active = true;
  }
  ~AllocBudget() { alloc_counter().active = false; }
  AllocBudget(const AllocBudget &) = delete;
  AllocBudget &operator=(const AllocBudget &) = delete;
  int64_t peak() const { return alloc_counter().peak; }
  // With JOV_QUIC_FUZZ_PEAKS set, every check prints its peak.
  // The harness's own allocations in a scope of this kind are not counted
  // (nor their release later).
  class Pause {
   public:
    Pause() : was_(alloc_counter().active) { alloc_counter().active = false; }
    ~Pause() { alloc_counter().active = was_; }
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;

   private:
    bool was_;
  };
  void check(size_t budget, const char *what) const {
    static const bool report = std::getenv("JOV_QUIC_FUZZ_PEAKS") != nullptr;
    if (report) std::fprintf(stderr, "%s: peak %lld of %zu\n", what, static_cast<long long>(peak()), budget);
    if (peak() > static_cast<int64_t>(budget)) {
      std::fprintf(stderr, "%s: %lld bytes allocated at the peak, budget %zu\n", what,
                   static_cast<long long>(peak()), budget);
      std::abort();
    }
  }
};

namespace detail {
// Each block carries its size and whether it was counted in front of it, in
// a slot that keeps the payload aligned as malloc's is: only counted blocks
// are taken off again, so that freeing what was allocated before a budget
// (or in a pause) cannot hide what is allocated under it.
constexpr size_t kAllocHeader = alignof(std::max_align_t) < 16 ? 16 : alignof(std::max_align_t);

inline void *counted_alloc(size_t n) {
  auto *block = static_cast<unsigned char *>(std::malloc(kAllocHeader + (n ? n : 1)));
  if (block == nullptr) return nullptr;
  AllocCounter &c = alloc_counter();
  const uint64_t size = n, counted = c.active ? 1 : 0;
  std::memcpy(block, &size, 8);
  std::memcpy(block + 8, &counted, 8);
  if (counted) {
    c.live += static_cast<int64_t>(n);
    if (c.live > c.peak) c.peak = c.live;
  }
  return block + kAllocHeader;
}

inline void counted_free(void *p) {
  if (p == nullptr) return;
  auto *block = static_cast<unsigned char *>(p) - kAllocHeader;
  uint64_t size = 0, counted = 0;
  std::memcpy(&size, block, 8);
  std::memcpy(&counted, block + 8, 8);
  AllocCounter &c = alloc_counter();
  if (counted && c.active) c.live -= static_cast<int64_t>(size);
  std::free(block);
}
}  // namespace detail

}  // namespace quic::fuzz

void *operator new(std::size_t n) {
  if (void *p = quic::fuzz::detail::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
  if (void *p = quic::fuzz::detail::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return quic::fuzz::detail::counted_alloc(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return quic::fuzz::detail::counted_alloc(n); }
void operator delete(void *p) noexcept { quic::fuzz::detail::counted_free(p); }
void operator delete[](void *p) noexcept { quic::fuzz::detail::counted_free(p); }
void operator delete(void *p, std::size_t) noexcept { quic::fuzz::detail::counted_free(p); }
void operator delete[](void *p, std::size_t) noexcept { quic::fuzz::detail::counted_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { quic::fuzz::detail::counted_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { quic::fuzz::detail::counted_free(p); }

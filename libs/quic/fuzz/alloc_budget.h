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
// Each block carries its size in front of it, in a slot that keeps the
// payload aligned as malloc's is.
constexpr size_t kAllocHeader = alignof(std::max_align_t);

inline void *counted_alloc(size_t n) {
  auto *block = static_cast<unsigned char *>(std::malloc(kAllocHeader + (n ? n : 1)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  AllocCounter &c = alloc_counter();
  if (c.active) {
    c.live += static_cast<int64_t>(n);
    if (c.live > c.peak) c.peak = c.live;
  }
  return block + kAllocHeader;
}

inline void counted_free(void *p) {
  if (p == nullptr) return;
  auto *block = static_cast<unsigned char *>(p) - kAllocHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  AllocCounter &c = alloc_counter();
  if (c.active) c.live -= static_cast<int64_t>(n);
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

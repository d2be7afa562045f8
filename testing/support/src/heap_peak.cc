/*
 * Replaces the global operator new and delete so that a HeapPeak object can measure what its own
 * thread has live on the heap and the most it had at once. The forms replaced here all end in one
 * allocate and release pair, and the counters are thread-local, so they need no lock.
 */
#include "support/heap_peak.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <unordered_set>

namespace {

// The blocks counted are remembered, so that freeing one from before the
// count, or from another thread, changes nothing. The set allocates through
// the same operators: `busy` keeps that out of the count.
struct Count {
  bool on = false, busy = false;
  std::size_t live = 0, peak = 0;
  std::unordered_set<void *> *blocks = nullptr;
};
thread_local Count count;

void *allocate(std::size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (count.on && !count.busy) {
    count.busy = true;
    count.blocks->insert(p);
    count.busy = false;
    // Usable sizes, which can exceed n, are counted here and in release() alike. Blocks of 104 and
    // 56 bytes give a peak of 160; freeing the first leaves live at 56 and the peak at 160.
    count.live += malloc_usable_size(p);
    if (count.live > count.peak) count.peak = count.live;
  }
  return p;
}

void release(void *p) noexcept {
  if (!p) return;
  if (count.on && !count.busy) {
    count.busy = true;
    // The size has to be read before the block is freed below. Subtracting a block that was never
    // added could wrap the unsigned count.
    if (count.blocks->erase(p) != 0) count.live -= malloc_usable_size(p);
    count.busy = false;
  }
  std::free(p);
}

}  // namespace

namespace zul::testing {

HeapPeak::HeapPeak() {
  count.busy = true;
  count.blocks = new std::unordered_set<void *>();
  count.busy = false;
  count.live = count.peak = 0;
  count.on = true;
}

HeapPeak::~HeapPeak() {
  // Counting stops first, so that freeing the set's own nodes does not look them up in the set
  // being destroyed.
  count.on = false;
  delete count.blocks;
  count.blocks = nullptr;
}

std::size_t HeapPeak::peak() const { return count.peak; }
std::size_t HeapPeak::live() const { return count.live; }

}  // namespace zul::testing

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }

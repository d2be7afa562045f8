/*
 * Replaces the program's ordinary global new and delete with malloc and free, keeping three
 * process-wide atomic totals that tests read through dgtest.
 */
#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocated{0};
// Counts usable block sizes, not requested ones, since a plain delete gets only the pointer;
// adding and subtracting the same measure keeps it balanced.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::uint64_t> g_largest{0};

void *counted(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  std::uint64_t prev = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once another thread has stored a size at
  // least as large.
  while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
  }
  // new must return a non-null pointer even for zero bytes, which malloc(0) need not do.
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void uncounted(void *p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

namespace dgtest {
std::uint64_t heap_allocated() { return g_allocated.load(); }
std::int64_t heap_live() { return g_live.load(); }
std::uint64_t heap_largest() { return g_largest.load(); }
void reset_heap_largest() { g_largest = 0; }
}  // namespace dgtest

void *operator new(std::size_t n) { return counted(n); }
void *operator new[](std::size_t n) { return counted(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  // An exception leaving this noexcept function would terminate the program.
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t) noexcept { uncounted(p); }

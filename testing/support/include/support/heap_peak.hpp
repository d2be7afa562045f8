// The most heap a piece of code holds at once, for tests that bound what an
// input may make a reader allocate on its way (a refused input included,
// whose allocations are all gone by the time it returns). A program that
// links zul_test_heap_peak has its global operator new and delete replaced
// (src/heap_peak.cc): while a HeapPeak lives, what the calling thread
// allocates through them is counted, as the allocator sizes the blocks.
#pragma once

#include <cstddef>

namespace zul::testing {

class HeapPeak {
 public:
  // Counts from now, on this thread; one at a time per thread.
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak &) = delete;
  HeapPeak &operator=(const HeapPeak &) = delete;

  // The most bytes held at once, and those held now, of what was allocated
  // since the start (a block from before freed meanwhile counts as nothing).
  std::size_t peak() const;
  std::size_t live() const;
};

}  // namespace zul::testing

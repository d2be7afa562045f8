// The bytes a test program's allocations hold now, for tests that bound
// what an input may make the program keep. Under ASan (or another
// sanitizer's allocator) mallinfo2 sees nothing of the heap, so the
// sanitizer's own count of live allocations is read instead: freed blocks
// it keeps in quarantine are not counted, as glibc's free lists are not.
// Decided when the program runs, not by the test's own compile options: a
// test program whose own code is built uninstrumented still runs on the
// sanitizer's allocator.
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace zul::testing {

inline std::size_t heap_bytes_in_use() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace zul::testing

// Every heap allocation of the datagram test program goes through a counter
// (alloc_counter.cc replaces the global operator new and delete), so that
// tests can see what a peer makes the receiver allocate and hold.
#pragma once

#include <cstdint>

namespace dgtest {

// Bytes allocated since the program started, freed or not.
std::uint64_t heap_allocated();
// Bytes allocated and not yet freed (as the allocator sizes them).
std::int64_t heap_live();
// The largest single allocation since the last reset.
std::uint64_t heap_largest();
void reset_heap_largest();

}  // namespace dgtest

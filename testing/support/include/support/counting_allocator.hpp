// A protobuf-c allocator that counts what is live and the peak, for fuzz
// targets whose property is "nothing stays allocated after an input, and
// the peak stays within a budget of the input's size".
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zul::test {

struct CountingAllocator {
  std::size_t live = 0, peak = 0;
  ProtobufCAllocator allocator{&CountingAllocator::alloc, &CountingAllocator::release, this};

  CountingAllocator() = default;
  CountingAllocator(const CountingAllocator &) = delete;  // `allocator` points at this one
  CountingAllocator &operator=(const CountingAllocator &) = delete;

  // Each block carries its size in front of it.
  static void *alloc(void *data, std::size_t size) {
    auto *self = static_cast<CountingAllocator *>(data);
    auto *block = static_cast<std::max_align_t *>(std::malloc(sizeof(std::max_align_t) + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    self->live += size;
    if (self->live > self->peak) self->peak = self->live;
    return block + 1;
  }
  static void release(void *data, void *pointer) {
    if (pointer == nullptr) return;
    auto *self = static_cast<CountingAllocator *>(data);
    auto *block = static_cast<std::max_align_t *>(pointer) - 1;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    self->live -= size;
    std::free(block);
  }
};

}  // namespace zul::test

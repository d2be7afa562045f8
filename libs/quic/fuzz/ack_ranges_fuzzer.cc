// Iterates ACK ranges over raw, unvalidated bytes with an arbitrary largest
// value and range count: the iterator must stop without reading past its
// bytes and yield only well-formed descending ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/frame.h"

using namespace quic;
using namespace quic::frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16) return 0;
  uint64_t largest, count;
  std::memcpy(&largest, data, 8);
  std::memcpy(&count, data + 8, 8);
  AckRangesIter it(DecoderBuffer(data + 16, size - 16), VarInt::unchecked(largest & VarInt::MAX), count);
  uint64_t n = 0;
  uint64_t prev_smallest = 0;
  while (auto r = it.next()) {
    if (r->largest < r->smallest) std::abort();
    if (n > 0 && r->largest.value() + 2 > prev_smallest) std::abort();
    prev_smallest = r->smallest.value();
    if (++n > size) std::abort();  // each range consumes at least one byte
  }
  return 0;
}

// What the CBOR reader holds on its way through a key's bytes: the counts
// in the heads are claims until their items are there, and no claim may be
// reserved for before it is met. A program of its own: it replaces the
// global operator new to count (support/heap_peak.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/webauthn_cbor.h"
#include "support/heap_peak.hpp"

namespace {

namespace cbor = zul::features::webauthn::cbor;

// A head of major type `major` with a four-byte argument.
void cbor_memory_head(std::vector<std::uint8_t> &out, int major, std::uint32_t arg) {
  out.push_back(static_cast<std::uint8_t>(major << 5 | 26));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// `levels` arrays (or maps) of `size` bytes, each inside the one before and
// each claiming as many items as the bytes left after its head could hold;
// the innermost is filled with zeros and complete, every outer one lacks
// all items but its first.
std::vector<std::uint8_t> cbor_memory_claims(int major, int levels, std::size_t size) {
  std::vector<std::uint8_t> out;
  for (int level = 0; level < levels; ++level) {
    const std::size_t left = size - out.size() - 5;
    cbor_memory_head(out, major, static_cast<std::uint32_t>(major == 5 ? left / 2 : left));
  }
  out.resize(size, 0x00);
  return out;
}

TEST(WebauthnCborMemory, CountsAreReservedForOnlyOnceTheirItemsAreThere) {
  constexpr std::size_t kSize = 64 * 1024;
  constexpr std::size_t kItem = sizeof(cbor::Item);
  std::vector<std::uint8_t> flat;
  cbor_memory_head(flat, 4, kSize);
  flat.resize(kSize + 5, 0x00);
  std::vector<std::uint8_t> strings;
  cbor_memory_head(strings, 4, 2);
  cbor_memory_head(strings, 2, kSize);
  strings.resize(strings.size() + kSize, 0x61);
  cbor_memory_head(strings, 3, 0);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    bool read;
    std::size_t most;  // bytes held at once
  };
  // A refused input leaves nothing but its error text; a read one holds
  // its items and strings, each item once (and what the allocator rounds a
  // large block up to: a page).
  const Case cases[] = {
      {"arrays nested 16 deep, each claiming every byte left", cbor_memory_claims(4, 16, kSize), false, 1024},
      {"maps nested 16 deep, each claiming every byte left", cbor_memory_claims(5, 16, kSize), false, 1024},
      {"one array claiming every byte left", cbor_memory_claims(4, 2, kSize), false, 1024},
      {"an array of 64 Ki zeros", flat, true, kSize * kItem + 8192},
      {"a byte string of 64 KiB and an empty text", strings, true, kSize + 3 * kItem + 8192},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t peak = 0, live = 0;
    bool read = false;
    {
      zul::testing::HeapPeak heap;
      {
        auto item = cbor::decode(c.bytes);
        read = item.is_ok();
      }
      peak = heap.peak();
      live = heap.live();
    }
    EXPECT_EQ(read, c.read);
    EXPECT_LE(peak, c.most) << "bytes held at once";
    EXPECT_EQ(live, 0u) << "bytes left held";
  }
}

}  // namespace

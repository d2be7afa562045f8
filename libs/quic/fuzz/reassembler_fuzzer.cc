// Writes peer-chosen ranges of a known stream into the reassembler, with
// reads in between. What comes out must be the stream's bytes in order, and
// errors must match the final-size rules. Inputs whose length leaves 1 to 4
// bytes after the last 5-byte write run with a cap of 2 to 8 gaps, which a
// refused write must leave unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/reassembler.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The stream's byte at offset x is x * 7 mod 251.
  static std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> s(1 << 20);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 % 251);
    return s;
  }();
  const size_t spare = size % 5;
  buffer::Reassembler r(spare ? 2 * spare : buffer::Reassembler::DEFAULT_MAX_GAPS);
  uint64_t read = 0;
  size_t i = 0;
  while (i + 5 <= size) {
    uint64_t off = (uint64_t{data[i]} << 16 | uint64_t{data[i + 1]} << 8 | data[i + 2]) & 0xfffff;
    uint64_t len = (uint64_t{data[i + 3]} << 4 | (data[i + 4] >> 4)) & 0xfff;
    bool fin = data[i + 4] & 1;
    bool pop = data[i + 4] & 2;
    i += 5;
    if (off + len > stream.size()) continue;
    const uint64_t received = r.total_received_len();
    const size_t gaps = r.gaps(), slots = r.slot_count();
    const auto final_size = r.final_size();
    auto res = r.write_at(off, Bytes(stream.data() + off, len), fin);
    if (res.is_err() && res.error() == buffer::ReassemblerError::TooManyGaps &&
        (r.total_received_len() != received || r.gaps() != gaps || r.slot_count() != slots ||
         r.final_size() != final_size))
      std::abort();
    if (r.gaps() > r.max_gaps() || r.total_received_len() < read) std::abort();
    if (r.report() != r.total_received_len() - read) std::abort();
    if (pop) {
      while (auto chunk = r.pop_watermarked(1 + (off & 0x3fff))) {
        for (size_t k = 0; k < chunk->size(); ++k)
          if ((*chunk)[k] != stream[read + k]) std::abort();
        read += chunk->size();
      }
    }
    if (r.consumed_len() != read) std::abort();
  }
  return 0;
}

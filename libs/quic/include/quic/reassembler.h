// Turns STREAM and CRYPTO data that arrives out of order, duplicated or
// overlapping into an in-order byte stream with a known final size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/codec.h"
#include "wuk/runtime/bytes.h"

namespace quic::buffer {

enum class ReassemblerError : uint8_t { OutOfRange, InvalidFin, TooManyGaps };
inline const char *reassembler_error_text(ReassemblerError e) {
  switch (e) {
    case ReassemblerError::OutOfRange: return "out of range";
    case ReassemblerError::InvalidFin: return "invalid fin";
    case ReassemblerError::TooManyGaps: return "too many gaps";
  }
  return "";
}

// One write: its data, offset and FIN flag. Copying out advances it.
struct Request {
  Bytes data;
  uint64_t offset = 0;
  bool is_fin = false;
  size_t len() const { return data.size(); }
  // Copies as much as fits into `dest` after `written` bytes.
  size_t copy_into(std::span<uint8_t> dest, size_t &written);
  void advance(size_t n) {
    data = data.subspan(n);
    offset += n;
  }
  std::string debug() const {
    return "Request { offset: " + std::to_string(offset) + ", len: " + std::to_string(len()) +
           ", is_fin: " + (is_fin ? "true" : "false") + " }";
  }
};

// Allocation size of a slot by stream offset: 4 KiB below 64 KiB, 16 KiB
// below 256 KiB, 32 KiB below 1 MiB, 64 KiB from there. The sizes tile the
// stream in blocks; a slot never reaches across a block.
size_t allocation_size(uint64_t offset);

// What a slot holds, as `Reassembler::slots` reports it.
struct Slot {
  uint64_t start = 0;          // first byte held
  uint64_t end = 0;            // one past the last byte held
  uint64_t end_allocated = 0;  // where the slot's block (or a known final size) ends
  size_t len = 0;              // end - start, holes included
  size_t capacity = 0;         // bytes allocated for the slot's data
  std::string debug() const {
    return "SlotInfo { start: " + std::to_string(start) + ", end: " + std::to_string(end) +
           ", end_allocated: " + std::to_string(end_allocated) + ", len: " + std::to_string(len) +
           ", capacity: " + std::to_string(capacity) + " }";
  }
};

// Slots are ordered by offset (a search tree), so a write or a read costs
// O(log slots) plus the bytes it moves. A slot is one buffer for bytes that
// arrived close together in one allocation block: a gap of up to
// `BRIDGED_GAP` bytes stays inside a slot as a hole (tracked one bit per
// byte) rather than starting a slot of its own, which keeps the memory for
// scattered small writes within a few times the span they cover (bytes
// farther apart cost a slot each, about 128 heap bytes). The gaps between
// slots (and before the first, from the read offset) are capped: a write
// that would open one more than `max_gaps` fails with `TooManyGaps` and
// changes nothing.
class Reassembler {
 public:
  static constexpr uint64_t UNKNOWN_FINAL = UINT64_MAX;
  static constexpr size_t DEFAULT_MAX_GAPS = 1024;
  static constexpr uint64_t BRIDGED_GAP = 64;
  // An in-order write at least this long that outgrows the last slot's
  // buffer gives it the rest of its block at once (a stream read as it
  // arrives, in packets): grown by doubling, a 64 KiB block's bytes were
  // copied about once more on the way (1.4, 2.8, ... 45 KB).
  static constexpr uint64_t WHOLE_BLOCK_WRITE = 1024;

  // `max_gaps`: how many stretches of missing data may lie between the read
  // offset and the data held beyond it.
  explicit Reassembler(size_t max_gaps = DEFAULT_MAX_GAPS) : max_gaps_(max_gaps) {}

  Result<Ok, ReassemblerError> write_reader(Request request);
  Result<Ok, ReassemblerError> write_at(uint64_t offset, Bytes data, bool fin = false) {
    return write_reader(Request{data, offset, fin});
  }
  // Bytes readable now: contiguous data from the read offset.
  size_t report() const { return static_cast<size_t>(ready_end_ - start_offset_); }
  // The offset up to which all data has arrived.
  uint64_t total_received_len() const { return ready_end_; }
  // In-order data from the front, at most `watermark` bytes (one slot at
  // most), cut from the slot's storage without copying: the chunk shares the
  // slot's buffer, whose handed-out bytes are never written again.
  std::optional<wuk::Bytes> pop_watermarked(size_t watermark);
  std::optional<wuk::Bytes> pop() { return pop_watermarked(SIZE_MAX); }
  // Drops every slot and forgets the final size.
  void reset() {
    slots_.clear();
    final_offset_ = UNKNOWN_FINAL;
    ready_end_ = start_offset_;
    gaps_ = 0;
  }

  uint64_t consumed_len() const { return start_offset_; }
  std::optional<uint64_t> final_size() const {
    return final_offset_ == UNKNOWN_FINAL ? std::nullopt : std::optional<uint64_t>(final_offset_);
  }
  bool is_reading_complete() const { return final_offset_ == start_offset_; }
  size_t max_gaps() const { return max_gaps_; }
  size_t gaps() const { return gaps_; }
  size_t slot_count() const { return slots_.size(); }
  // The slots holding the bytes readable now (one read hands out one each).
  size_t ready_slot_count() const {
    size_t n = 0;
    for (auto it = slots_.begin(); it != slots_.end() && it->first < ready_end_; ++it) ++n;
    return n;
  }
  // The slots in offset order (for inspection: it walks them all).
  std::vector<Slot> slots() const;

 private:
  // Bytes [start, end) of one allocation block, start being the map key.
  // `data` holds stream offsets [base, base + capacity). Once the slot has
  // had a hole, `arrived` has one bit per byte, word i covering stream
  // offsets [64 * (base / 64 + i), +64); bits outside [start, end) mean
  // nothing.
  struct Run {
    uint64_t base = 0;
    uint64_t end = 0;
    uint64_t holes = 0;  // bytes of [start, end) not yet arrived
    uint32_t capacity = 0;
    // Shared with the chunks handed out of it; those cover only offsets
    // below the read offset, which no write reaches again.
    std::shared_ptr<uint8_t[]> data;
    std::unique_ptr<uint64_t[]> arrived;
  };
  using Runs = std::map<uint64_t, Run>;

  struct Block {
    uint64_t lo, hi;            // the allocation block
    uint64_t grow_lo, grow_hi;  // how far a slot's buffer may reach: not below
                                // the read offset nor past a known final size
  };
  Block block_of(uint64_t offset) const;
  // The slots that a write of [lo, hi) inside block `b` joins with.
  std::pair<Runs::iterator, Runs::iterator> joined(uint64_t lo, uint64_t hi, const Block &b);
  void write_piece(uint64_t lo, const uint8_t *bytes, uint64_t hi, const Block &b);
  ptrdiff_t added_gaps(uint64_t x, uint64_t y);
  void rekey(Runs::iterator it, uint64_t start);
  void advance_ready();
  Run *in_order_tail(uint64_t lo, uint64_t hi);

  Runs slots_;
  size_t max_gaps_;
  size_t gaps_ = 0;  // stretches of missing data that slots lie beyond
  uint64_t start_offset_ = 0;
  uint64_t ready_end_ = 0;  // everything in [start_offset_, ready_end_) has arrived
  uint64_t max_received_ = 0;
  uint64_t final_offset_ = UNKNOWN_FINAL;
};

}  // namespace quic::buffer

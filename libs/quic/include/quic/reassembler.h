// Turns STREAM and CRYPTO data that arrives out of order, duplicated or
// overlapping into an in-order byte stream with a known final size.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quic/codec.h"

namespace quic::buffer {

enum class ReassemblerError : uint8_t { OutOfRange, InvalidFin };
inline const char *reassembler_error_text(ReassemblerError e) {
  return e == ReassemblerError::OutOfRange ? "out of range" : "invalid fin";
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
// below 256 KiB, 32 KiB below 1 MiB, 64 KiB from there.
size_t allocation_size(uint64_t offset);

struct Slot {
  uint64_t start = 0;
  uint64_t end_allocated = 0;
  std::vector<uint8_t> data;  // filled bytes [start, start + size)
  uint64_t end() const { return start + data.size(); }
  bool is_full() const { return end() == end_allocated; }
  std::string debug() const {
    return "SlotInfo { start: " + std::to_string(start) + ", end: " + std::to_string(end()) +
           ", end_allocated: " + std::to_string(end_allocated) + ", len: " + std::to_string(data.size()) +
           ", capacity: " + std::to_string(data.capacity()) + " }";
  }
};

class Reassembler {
 public:
  static constexpr uint64_t UNKNOWN_FINAL = UINT64_MAX;

  Result<Ok, ReassemblerError> write_reader(Request request);
  Result<Ok, ReassemblerError> write_at(uint64_t offset, Bytes data, bool fin = false) {
    return write_reader(Request{data, offset, fin});
  }
  // Bytes readable now: contiguous filled slots from the read offset.
  size_t report() const;
  // The offset up to which all data has arrived.
  uint64_t total_received_len() const;
  // In-order data from the front, at most `watermark` bytes (one slot at most).
  std::optional<std::vector<uint8_t>> pop_watermarked(size_t watermark);
  std::optional<std::vector<uint8_t>> pop() { return pop_watermarked(SIZE_MAX); }
  // Drops every slot and forgets the final size.
  void reset() {
    slots_.clear();
    final_offset_ = UNKNOWN_FINAL;
  }

  uint64_t consumed_len() const { return start_offset_; }
  std::optional<uint64_t> final_size() const {
    return final_offset_ == UNKNOWN_FINAL ? std::nullopt : std::optional<uint64_t>(final_offset_);
  }
  bool is_reading_complete() const { return final_offset_ == start_offset_; }
  const std::deque<Slot> &slots() const { return slots_; }

 private:
  Slot new_slot(uint64_t x, size_t at, uint64_t write_end) const;
  void join_slots(size_t first, size_t last);

  std::deque<Slot> slots_;
  uint64_t start_offset_ = 0;
  uint64_t max_received_ = 0;
  uint64_t final_offset_ = UNKNOWN_FINAL;
};

}  // namespace quic::buffer

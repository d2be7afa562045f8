#include "quic/reassembler.h"

#include <algorithm>
#include <cstring>

namespace quic::buffer {

size_t Request::copy_into(std::span<uint8_t> dest, size_t &written) {
  size_t room = dest.size() - std::min(written, dest.size());
  size_t n = std::min(room, data.size());
  if (n) std::memcpy(dest.data() + written, data.data(), n);
  written += n;
  advance(n);
  return n;
}

size_t allocation_size(uint64_t offset) {
  if (offset < 65536) return 4096;
  if (offset < 262144) return 16384;
  if (offset < 1048576) return 32768;
  return 65536;
}

Slot Reassembler::new_slot(uint64_t x, size_t at, uint64_t write_end) const {
  uint64_t s = allocation_size(x);
  uint64_t block = x - x % s;
  Slot slot;
  // The slot starts at x (never inside an earlier slot's allocation) and ends
  // at its block's end, the next slot's start, or a known final size that this
  // write reaches.
  slot.start = x;
  uint64_t end = block + s;
  if (at < slots_.size()) end = std::min(end, slots_[at].start);
  if (final_offset_ != UNKNOWN_FINAL && write_end == final_offset_ && final_offset_ > x && final_offset_ < end)
    end = final_offset_;
  slot.end_allocated = end;
  // Memory follows the bytes that arrived, not the allocation size.
  slot.data.reserve(static_cast<size_t>(std::min(end, write_end) - x));
  return slot;
}

Result<Ok, ReassemblerError> Reassembler::write_reader(Request req) {
  // Drop what the reader already consumed.
  if (req.offset < start_offset_) req.advance(static_cast<size_t>(std::min<uint64_t>(req.len(), start_offset_ - req.offset)));
  const uint64_t max = VarInt::MAX;
  if (req.len() > max || req.offset > max - req.len()) return err(ReassemblerError::OutOfRange);
  uint64_t end = req.offset + req.len();
  if (final_offset_ == UNKNOWN_FINAL) {
    if (req.is_fin) {
      if (end < max_received_) return err(ReassemblerError::InvalidFin);
      final_offset_ = end;
    }
  } else if (req.is_fin ? end != final_offset_ : end > final_offset_) {
    return err(ReassemblerError::InvalidFin);
  }
  max_received_ = std::max(max_received_, end);
  if (req.len() == 0) return ok;

  // The last slot starting at or before the offset (slots are sorted by start).
  size_t i = static_cast<size_t>(
      std::upper_bound(slots_.begin(), slots_.end(), req.offset,
                       [](uint64_t off, const Slot &s) { return off < s.start; }) -
      slots_.begin());
  size_t idx = i == 0 ? 0 : i - 1;
  if (i == 0) slots_.insert(slots_.begin(), new_slot(req.offset, 0, end));
  const size_t first_touched = idx;

  while (req.len() > 0) {
    Slot &slot = slots_[idx];
    if (req.offset < slot.end()) {  // duplicate bytes are skipped, not compared
      req.advance(static_cast<size_t>(std::min<uint64_t>(req.len(), slot.end() - req.offset)));
      continue;
    }
    if (req.offset < slot.end_allocated) {
      if (req.offset == slot.end()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(req.len(), slot.end_allocated - req.offset));
        slot.data.insert(slot.data.end(), req.data.begin(), req.data.begin() + static_cast<ptrdiff_t>(n));
        req.advance(n);
        continue;
      }
      // A hole inside the slot's allocation: split it there.
      Slot tail;
      tail.start = req.offset;
      tail.end_allocated = slot.end_allocated;
      slot.end_allocated = req.offset;
      slots_.insert(slots_.begin() + static_cast<ptrdiff_t>(idx + 1), std::move(tail));
      ++idx;
      continue;
    }
    // Past this slot's allocation: the next slot, or a new one here.
    if (idx + 1 < slots_.size() && slots_[idx + 1].start <= req.offset) {
      ++idx;
      continue;
    }
    slots_.insert(slots_.begin() + static_cast<ptrdiff_t>(idx + 1), new_slot(req.offset, idx + 1, end));
    ++idx;
  }
  join_slots(first_touched, idx);
  return ok;
}

// Joins full slots with their successors around the slots a write touched, so
// that a write costs time in what it touched, not in the number of slots.
void Reassembler::join_slots(size_t first, size_t last) {
  size_t hi = std::min(last + 2, slots_.size());
  size_t lo = first == 0 ? 1 : first;
  for (size_t i = hi; i-- > lo;) {
    Slot &a = slots_[i - 1];
    Slot &b = slots_[i];
    uint64_t block_a = a.start - a.start % allocation_size(a.start);
    uint64_t block_b = b.start - b.start % allocation_size(b.start);
    if (a.is_full() && b.start == a.end() && block_a == block_b) {
      a.data.insert(a.data.end(), b.data.begin(), b.data.end());
      a.end_allocated = b.end_allocated;
      slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

size_t Reassembler::report() const {
  uint64_t at = start_offset_;
  size_t n = 0;
  for (const Slot &s : slots_) {
    if (s.start != at || s.data.empty()) break;
    n += s.data.size();
    at = s.end();
  }
  return n;
}

uint64_t Reassembler::total_received_len() const {
  uint64_t at = start_offset_;
  for (const Slot &s : slots_) {
    if (s.start != at || s.data.empty()) break;
    at = s.end();
  }
  return at;
}

std::optional<std::vector<uint8_t>> Reassembler::pop_watermarked(size_t watermark) {
  while (!slots_.empty() && slots_.front().data.empty() && slots_.front().end_allocated <= start_offset_)
    slots_.pop_front();
  if (slots_.empty() || watermark == 0) return std::nullopt;
  Slot &s = slots_.front();
  if (s.start != start_offset_ || s.data.empty()) return std::nullopt;
  size_t n = std::min(watermark, s.data.size());
  std::vector<uint8_t> out(s.data.begin(), s.data.begin() + static_cast<ptrdiff_t>(n));
  s.data.erase(s.data.begin(), s.data.begin() + static_cast<ptrdiff_t>(n));
  s.start += n;
  start_offset_ += n;
  if (s.data.empty() && s.start >= s.end_allocated) slots_.pop_front();
  return out;
}

}  // namespace quic::buffer

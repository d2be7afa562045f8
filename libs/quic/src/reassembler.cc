#include "quic/reassembler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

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

namespace {

// The bits of [lo, hi) that fall into the word holding `lo`; `stop` becomes
// the end of that part.
uint64_t word_mask(uint64_t lo, uint64_t hi, uint64_t &stop) {
  stop = std::min(hi, (lo / 64 + 1) * 64);
  uint64_t n = stop - lo;
  return (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << (lo % 64);
}

size_t word_count(uint64_t base, uint64_t capacity) { return static_cast<size_t>((base + capacity - 1) / 64 - base / 64 + 1); }

}  // namespace

Reassembler::Block Reassembler::block_of(uint64_t offset) const {
  uint64_t s = allocation_size(offset);
  uint64_t lo = offset - offset % s;
  return {lo, lo + s, std::max(lo, start_offset_), std::min(lo + s, final_offset_)};
}

// Slots of the same block that touch [lo, hi) or lie within BRIDGED_GAP of it.
std::pair<Reassembler::Runs::iterator, Reassembler::Runs::iterator> Reassembler::joined(uint64_t lo, uint64_t hi,
                                                                                         const Block &b) {
  auto after = slots_.upper_bound(lo);
  auto first = after;
  if (after != slots_.begin()) {
    auto before = std::prev(after);
    if (before->first >= b.lo && before->second.end + BRIDGED_GAP >= lo) first = before;
  }
  auto last = after;
  while (last != slots_.end() && last->first < b.hi && last->first <= hi + BRIDGED_GAP) ++last;
  return {first, last};
}

namespace {

// Makes r's buffer hold stream offsets [lo, hi), keeping the bytes of
// [start, r.end). A buffer that must grow at least doubles on that side (so
// bytes arriving one at a time in either direction are copied O(1) times
// each), never beyond the limits of its block.
template <class Run, class Block>
void cover(Run &r, uint64_t start, uint64_t lo, uint64_t hi, const Block &b) {
  const uint64_t old_lo = r.base, old_hi = r.base + r.capacity;
  if (lo >= old_lo && hi <= old_hi) return;
  uint64_t new_lo = old_lo, new_hi = old_hi;
  if (lo < old_lo) new_lo = std::max(b.grow_lo, std::min(lo, old_lo - std::min<uint64_t>(old_lo, r.capacity)));
  if (hi > old_hi) new_hi = std::min(b.grow_hi, std::max(hi, old_hi + r.capacity));
  std::shared_ptr<uint8_t[]> data = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(new_hi - new_lo));
  std::memcpy(data.get() + (start - new_lo), r.data.get() + (start - old_lo), static_cast<size_t>(r.end - start));
  if (r.arrived) {
    size_t words = word_count(new_lo, new_hi - new_lo);
    auto arrived = std::make_unique<uint64_t[]>(words);
    std::memcpy(arrived.get() + (old_lo / 64 - new_lo / 64), r.arrived.get(),
                word_count(old_lo, r.capacity) * sizeof(uint64_t));
    r.arrived = std::move(arrived);
  }
  r.data = std::move(data);
  r.base = new_lo;
  r.capacity = static_cast<uint32_t>(new_hi - new_lo);
}

// Marks [lo, hi) as arrived in r.
template <class Run>
void mark(Run &r, uint64_t lo, uint64_t hi) {
  for (uint64_t stop; lo < hi; lo = stop) r.arrived[lo / 64 - r.base / 64] |= word_mask(lo, hi, stop);
}

// Copies into r the bytes of [lo, hi) that r does not have yet (a duplicate
// keeps the first copy) and marks them; returns how many it copied.
template <class Run>
uint64_t fill(Run &r, uint64_t lo, uint64_t hi, const uint8_t *bytes) {
  uint64_t copied = 0;
  const uint64_t from = lo;
  for (uint64_t stop; lo < hi; lo = stop) {
    uint64_t mask = word_mask(lo, hi, stop);
    uint64_t &word = r.arrived[lo / 64 - r.base / 64];
    uint64_t missing = mask & ~word;
    if (missing == mask) {
      std::memcpy(r.data.get() + (lo - r.base), bytes + (lo - from), static_cast<size_t>(stop - lo));
      copied += stop - lo;
    } else {
      for (; missing; missing &= missing - 1) {
        uint64_t at = lo / 64 * 64 + static_cast<uint64_t>(std::countr_zero(missing));
        r.data[at - r.base] = bytes[at - from];
        ++copied;
      }
    }
    word |= mask;
  }
  return copied;
}

}  // namespace

void Reassembler::rekey(Runs::iterator it, uint64_t start) {
  auto next = std::next(it);
  auto node = slots_.extract(it);
  node.key() = start;
  slots_.insert(next, std::move(node));
}

// Writes [lo, hi), all inside block `b`: into a new slot, or into the largest
// of the slots it joins, which takes over the others' bytes.
void Reassembler::write_piece(uint64_t lo, const uint8_t *bytes, uint64_t hi, const Block &b) {
  auto [first, last] = joined(lo, hi, b);
  if (first == last) {
    Run r;
    r.base = lo;
    r.end = hi;
    r.capacity = static_cast<uint32_t>(hi - lo);
    r.data = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(hi - lo));
    std::memcpy(r.data.get(), bytes, static_cast<size_t>(hi - lo));
    slots_.emplace_hint(last, lo, std::move(r));
    return;
  }
  auto host = first;
  for (auto it = first; it != last; ++it)
    if (it->second.capacity > host->second.capacity) host = it;
  Run &h = host->second;
  const uint64_t h_start = host->first;
  const uint64_t new_start = std::min(lo, first->first);
  const uint64_t new_end = std::max(hi, std::prev(last)->second.end);
  cover(h, h_start, new_start, new_end, b);

  if (std::next(first) == last && h.holes == 0 && lo <= h.end && hi >= h_start) {
    // One slot without holes that the write overlaps or continues.
    if (lo < h_start) {
      std::memcpy(h.data.get() + (lo - h.base), bytes, static_cast<size_t>(h_start - lo));
      if (h.arrived) mark(h, lo, h_start);
    }
    if (hi > h.end) {
      std::memcpy(h.data.get() + (h.end - h.base), bytes + (h.end - lo), static_cast<size_t>(hi - h.end));
      if (h.arrived) mark(h, h.end, hi);
    }
  } else {
    if (!h.arrived) {
      h.arrived = std::make_unique<uint64_t[]>(word_count(h.base, h.capacity));
      mark(h, h_start, h.end);
    }
    uint64_t arrived = (h.end - h_start) - h.holes;
    for (auto it = first; it != last; ++it) {
      if (it == host) continue;
      const Run &o = it->second;
      const uint64_t o_start = it->first;
      std::memcpy(h.data.get() + (o_start - h.base), o.data.get() + (o_start - o.base),
                  static_cast<size_t>(o.end - o_start));
      if (!o.arrived) {
        mark(h, o_start, o.end);
      } else {
        for (uint64_t at = o_start, stop; at < o.end; at = stop) {
          uint64_t mask = word_mask(at, o.end, stop);
          h.arrived[at / 64 - h.base / 64] |= o.arrived[at / 64 - o.base / 64] & mask;
        }
      }
      arrived += (o.end - o_start) - o.holes;
    }
    arrived += fill(h, lo, hi, bytes);
    // The bits stay once a slot had a hole: dropping them when the last hole
    // closes would make a write that opens a gap next to a long slot pay
    // for marking all of it again.
    h.holes = (new_end - new_start) - arrived;
  }
  h.end = new_end;
  for (auto it = first; it != last;) it = it == host ? std::next(it) : slots_.erase(it);
  if (new_start != h_start) rekey(host, new_start);
}

// How many gaps writing [x, y) adds (or, negative, closes). The pieces of
// the write in each block, with the slots they join, will cover [lo, hi)
// without a gap; the gaps that change are those between the slot before
// (or the read offset), the joined slots and the slot after.
ptrdiff_t Reassembler::added_gaps(uint64_t x, uint64_t y) {
  Runs::iterator first = slots_.end(), last = slots_.end();
  uint64_t lo = x, hi = y;
  for (uint64_t at = x; at < y;) {
    Block b = block_of(at);
    uint64_t stop = std::min(y, b.hi);
    auto [f, l] = joined(at, stop, b);
    if (at == x) {
      first = f;
      if (f != l) lo = std::min(lo, f->first);
    }
    if (stop == y && f != l) hi = std::max(hi, std::prev(l)->second.end);
    last = l;
    at = stop;
  }
  const uint64_t before_end = first == slots_.begin() ? start_offset_ : std::prev(first)->second.end;
  ptrdiff_t old_gaps = 0;
  uint64_t covered = before_end;
  for (auto it = first; it != last; ++it) {
    old_gaps += covered < it->first;
    covered = it->second.end;
  }
  const bool has_after = last != slots_.end();
  if (has_after) old_gaps += covered < last->first;
  const ptrdiff_t new_gaps = (before_end < lo) + (has_after && hi < last->first);
  return new_gaps - old_gaps;
}

Result<Ok, ReassemblerError> Reassembler::write_reader(Request req) {
  // Drop what the reader already consumed.
  if (req.offset < start_offset_) req.advance(static_cast<size_t>(std::min<uint64_t>(req.len(), start_offset_ - req.offset)));
  const uint64_t max = VarInt::MAX;
  if (req.len() > max || req.offset > max - req.len()) return err(ReassemblerError::OutOfRange);
  const uint64_t end = req.offset + req.len();
  if (final_offset_ == UNKNOWN_FINAL) {
    if (req.is_fin && end < max_received_) return err(ReassemblerError::InvalidFin);
  } else if (req.is_fin ? end != final_offset_ : end > final_offset_) {
    return err(ReassemblerError::InvalidFin);
  }
  Run *tail = req.len() > 0 ? in_order_tail(req.offset, end) : nullptr;
  if (req.len() > 0 && !tail) {
    const ptrdiff_t added = added_gaps(req.offset, end);
    if (added > 0 && gaps_ + static_cast<size_t>(added) > max_gaps_) return err(ReassemblerError::TooManyGaps);
    gaps_ = static_cast<size_t>(static_cast<ptrdiff_t>(gaps_) + added);
  }
  if (req.is_fin) final_offset_ = end;
  max_received_ = std::max(max_received_, end);
  if (req.len() == 0) return ok;
  if (tail) {
    // Only the last slot grows: the searches for the slots a write joins,
    // and the gap count (zero before and after), are not needed.
    const uint64_t start = slots_.rbegin()->first;
    const Block b = block_of(start);
    const bool bulk = req.len() >= WHOLE_BLOCK_WRITE && end > tail->base + tail->capacity;
    cover(*tail, start, start, bulk ? std::max(end, b.grow_hi) : end, b);
    std::memcpy(tail->data.get() + (req.offset - tail->base), req.data.data(), req.len());
    if (tail->arrived) mark(*tail, req.offset, end);
    tail->end = end;
    ready_end_ = end;
    return ok;
  }

  for (uint64_t lo = req.offset; lo < end;) {
    Block b = block_of(lo);
    uint64_t hi = std::min(end, b.hi);
    write_piece(lo, req.data.data() + (lo - req.offset), hi, b);
    lo = hi;
  }
  advance_ready();
  return ok;
}

// The slot that a write of [lo, hi) only extends when the data comes in
// order, the common case of a stream read as it arrives: right after
// everything that arrived, nothing held beyond it, inside the block of the
// last slot, which has no hole. Null otherwise.
Reassembler::Run *Reassembler::in_order_tail(uint64_t lo, uint64_t hi) {
  if (lo != ready_end_ || slots_.empty()) return nullptr;
  auto &[start, r] = *slots_.rbegin();
  if (r.end != lo || r.holes != 0 || hi > block_of(start).hi) return nullptr;
  return &r;
}

// Moves ready_end_ over the data that arrived right after it.
void Reassembler::advance_ready() {
  for (;;) {
    auto it = slots_.upper_bound(ready_end_);
    if (it == slots_.begin()) return;
    const Run &r = std::prev(it)->second;
    if (r.end <= ready_end_) return;
    if (r.holes == 0) {
      ready_end_ = r.end;
      continue;
    }
    for (uint64_t stop; ready_end_ < r.end; ready_end_ = stop) {
      uint64_t mask = word_mask(ready_end_, r.end, stop);
      uint64_t missing = mask & ~r.arrived[ready_end_ / 64 - r.base / 64];
      if (missing) {
        ready_end_ = ready_end_ / 64 * 64 + static_cast<uint64_t>(std::countr_zero(missing));
        return;
      }
    }
  }
}

std::optional<wuk::Bytes> Reassembler::pop_watermarked(size_t watermark) {
  if (watermark == 0 || ready_end_ == start_offset_) return std::nullopt;
  auto front = slots_.begin();  // it starts at the read offset
  Run &r = front->second;
  size_t n = static_cast<size_t>(std::min<uint64_t>(watermark, std::min(ready_end_, r.end) - start_offset_));
  const uint8_t *from = r.data.get() + (start_offset_ - r.base);
  start_offset_ += n;
  if (start_offset_ == r.end) {
    // The slot is used up: its buffer goes with the chunk.
    std::shared_ptr<uint8_t[]> storage = std::move(r.data);
    slots_.erase(front);
    return wuk::Bytes::from_shared(from, n, std::move(storage));
  }
  wuk::Bytes out = wuk::Bytes::from_shared(from, n, r.data);
  rekey(front, start_offset_);
  return out;
}

std::vector<Slot> Reassembler::slots() const {
  std::vector<Slot> out;
  out.reserve(slots_.size());
  for (const auto &[start, r] : slots_) {
    Block b = block_of(start);
    out.push_back({start, r.end, std::min(b.hi, final_offset_), static_cast<size_t>(r.end - start), r.capacity});
  }
  return out;
}

}  // namespace quic::buffer

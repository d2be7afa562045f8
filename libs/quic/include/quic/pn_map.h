// The packet-number map: one value per sent packet number of one space, in a
// ring buffer indexed by the distance from the oldest number held.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "quic/packet.h"

namespace quic::packet_number {

// Keeps values in a ring whose slot for a number is head_ plus its distance from start_, modulo
// the ring size, so lookup needs no search. Insertions go through prepare, which finds the slot
// and doubles the ring when the span outgrows it. While the map holds entries, the slots of start_
// and end_ are both occupied and numbers between may be gaps; head_ equal to the ring size marks
// it empty. Removal narrows these bounds first and empties the slots afterwards, so the map must
// not be inserted into while a RemoveIter is alive.
template <class V>
class Map {
 public:
  Map() : slots_(8) {}

  size_t capacity() const { return slots_.size(); }
  bool is_empty() const { return head_ == slots_.size(); }
  PacketNumber start() const { return start_; }
  PacketNumber end() const { return end_; }
  size_t head() const { return head_; }

  void insert(PacketNumber pn, V value) {
    size_t idx = prepare(pn);
    slots_[idx] = std::move(value);
    // Set without a comparison, so pn must not be below end_; a lower one would hide the entries
    // above it.
    end_ = pn;
  }

  template <class F>
  void insert_or_update(PacketNumber pn, V value, F &&update) {
    size_t idx = prepare(pn);
    if (slots_[idx])
      update(*slots_[idx], std::move(value));
    else
      slots_[idx] = std::move(value);
    // Filling a gap or updating an older entry leaves the upper bound alone.
    if (end_ < pn) end_ = pn;
  }

  V *get(PacketNumber pn) {
    auto idx = index_of(pn);
    // Null for a gap as well as for a number out of bounds. The pointer lasts until the entry is
    // removed or an insertion grows the ring.
    return idx && slots_[*idx] ? &*slots_[*idx] : nullptr;
  }
  const V *get(PacketNumber pn) const { return const_cast<Map *>(this)->get(pn); }

  void clear() {
    for (auto &s : slots_) s.reset();
    // start_ and end_ keep stale values here, so is_empty has to be checked before either is used.
    head_ = slots_.size();
  }

  // Visits every entry in ascending order.
  template <class F>
  void for_each(F &&f) const {
    if (is_empty()) return;
    uint64_t n = end_.as_u64() - start_.as_u64() + 1;
    for (uint64_t i = 0; i < n; ++i) {
      const auto &s = slots_[(head_ + i) % slots_.size()];
      if (s) f(start_.with_number(start_.as_u64() + i), *s);
    }
  }

  // Removal of every entry of an inclusive range; dropping it early still
  // empties the rest of the range.
  class RemoveIter {
   public:
    RemoveIter(Map &m, PacketNumber a, PacketNumber b) : m_(&m) { setup(a, b); }
    RemoveIter(const RemoveIter &) = delete;
    RemoveIter &operator=(const RemoveIter &) = delete;
    ~RemoveIter() {
      while (next()) {
      }
    }
    std::optional<std::pair<PacketNumber, V>> next() {
      while (left_ > 0) {
        --left_;
        PacketNumber pn = next_pn_;
        size_t idx = idx_;
        idx_ = (idx_ + 1) % m_->slots_.size();
        // Skipped on the last step, so that no number past the range is formed.
        if (left_ > 0) next_pn_ = next_pn_.with_number(next_pn_.as_u64() + 1);
        auto &slot = m_->slots_[idx];
        if (slot) {
          std::pair<PacketNumber, V> out{pn, std::move(*slot)};
          // Moving the value out leaves the optional engaged; without the reset the slot would
          // still count as occupied.
          slot.reset();
          return out;
        }
      }
      return std::nullopt;
    }

   private:
    void setup(PacketNumber a, PacketNumber b) {
      Map &m = *m_;
      if (m.is_empty() || b < m.start_ || m.end_ < a) return;
      PacketNumber lo = a < m.start_ ? m.start_ : a;
      PacketNumber hi = m.end_ < b ? m.end_ : b;
      next_pn_ = lo;
      // Taken from the old head_ and start_, before the cases below change them.
      idx_ = (m.head_ + (lo.as_u64() - m.start_.as_u64())) % m.slots_.size();
      left_ = hi.as_u64() - lo.as_u64() + 1;
      bool strictly_after_start = m.start_ < a;
      bool covers_end = !(b < m.end_);
      // Both end entries survive, so the bounds stay and the range just becomes a gap.
      if (strictly_after_start && !covers_end) return;  // strictly inside
      if (strictly_after_start && covers_end) {
        // With 10, 12 and 15 held, removing 12 to 20 scans down from 12 past the gap at 11 and
        // leaves end_ at 10.
        m.end_ = m.scan_down(a);
        return;
      }
      if (covers_end) {  // a <= start and b >= end
        m.head_ = m.slots_.size();
        return;
      }
      // a <= start and b < end: start moves to the first occupied slot above b.
      PacketNumber ns = m.scan_up(b);
      // The shift is measured from the old start_, so head_ moves first: in a ring of 8 with head_
      // 6, going from 10 to 13 gives (6 + 3) % 8 = 1.
      m.head_ = (m.head_ + (ns.as_u64() - m.start_.as_u64())) % m.slots_.size();
      m.start_ = ns;
    }
    Map *m_;
    PacketNumber next_pn_;
    size_t idx_ = 0;
    uint64_t left_ = 0;
  };

  RemoveIter remove_range(PacketNumber a, PacketNumber b) { return RemoveIter(*this, a, b); }

 private:
  std::optional<size_t> index_of(PacketNumber pn) const {
    if (is_empty() || pn < start_ || end_ < pn) return std::nullopt;
    uint64_t d = pn.as_u64() - start_.as_u64();
    return (head_ + d) % slots_.size();
  }

  size_t prepare(PacketNumber pn) {
    if (is_empty()) {
      start_ = end_ = pn;
      head_ = 0;
      return 0;
    }
    if (pn < start_) panic("packet number bounds have already been checked");
    uint64_t d = pn.as_u64() - start_.as_u64();
    if (d >= slots_.size()) {
      size_t cap = slots_.size();
      while (d >= cap) {
        // Checked before doubling, since a capacity wrapped to zero would keep this loop running
        // forever.
        if (cap > (SIZE_MAX >> 1)) panic("packet number map capacity overflow");
        cap *= 2;
      }
      std::vector<std::optional<V>> grown(cap);
      uint64_t used = end_.as_u64() - start_.as_u64() + 1;
      // Unrolls the ring so that start_ lands in slot 0; the old size must still be the modulus
      // here, hence the swap comes after.
      for (uint64_t i = 0; i < used; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      slots_.swap(grown);
      head_ = 0;
    }
    return (head_ + d) % slots_.size();
  }

  // Largest occupied packet number below `a` (start is always found).
  PacketNumber scan_down(PacketNumber a) const {
    uint64_t n = a.as_u64();
    while (n > start_.as_u64()) {
      --n;
      if (slots_[(head_ + (n - start_.as_u64())) % slots_.size()]) return start_.with_number(n);
    }
    panic("could not find an occupied entry; map should be empty");
  }
  // Smallest occupied packet number above `b` (end is always found).
  PacketNumber scan_up(PacketNumber b) const {
    uint64_t n = b.as_u64();
    while (n < end_.as_u64()) {
      ++n;
      if (slots_[(head_ + (n - start_.as_u64())) % slots_.size()]) return start_.with_number(n);
    }
    panic("could not find an occupied entry; map should be empty");
  }

  std::vector<std::optional<V>> slots_;
  PacketNumber start_;
  PacketNumber end_;
  // Must equal the ring size the constructor sets, or a new map would not read as empty.
  size_t head_ = 8;
};

}  // namespace quic::packet_number

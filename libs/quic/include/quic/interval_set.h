// A set of integers kept as sorted, disjoint, non-touching inclusive
// intervals, with an optional limit on the number of intervals (which bounds
// what a peer can make the ACK manager hold).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "quic/codec.h"

namespace quic {

enum class IntervalSetError : uint8_t { LimitExceeded, InvalidInterval };
inline const char *interval_set_error_name(IntervalSetError e) {
  return e == IntervalSetError::LimitExceeded ? "LimitExceeded" : "InvalidInterval";
}

template <class B>
struct Interval {
  B start;
  B end;
  friend bool operator==(const Interval &, const Interval &) = default;

  // One bound of a range: included, excluded or absent.
  struct Bound {
    enum class Kind : uint8_t { Included, Excluded, Unbounded } kind = Kind::Unbounded;
    B value{};
    static Bound included(B v) { return {Kind::Included, v}; }
    static Bound excluded(B v) { return {Kind::Excluded, v}; }
    static Bound unbounded() { return {}; }
  };
  static Result<Interval, IntervalSetError> inclusive(B s, B e) {
    if (e < s) return err(IntervalSetError::InvalidInterval);
    return Interval{s, e};
  }
  static Result<Interval, IntervalSetError> from_range_bounds(Bound s, Bound e) {
    if (s.kind == Bound::Kind::Unbounded || e.kind == Bound::Kind::Unbounded)
      return err(IntervalSetError::InvalidInterval);
    B start = s.value, end = e.value;
    if (s.kind == Bound::Kind::Excluded) {
      if (start.step_up_saturating() == start) return err(IntervalSetError::InvalidInterval);
      start = start.step_up_saturating();
    }
    if (e.kind == Bound::Kind::Excluded) {
      if (end.step_down_saturating() == end) return err(IntervalSetError::InvalidInterval);
      end = end.step_down_saturating();
    }
    return inclusive(start, end);
  }
};

template <class B>
class IntervalSet {
 public:
  using I = Interval<B>;
  IntervalSet() = default;
  static IntervalSet with_limit(size_t limit) {
    IntervalSet s;
    s.limit_ = limit;
    return s;
  }

  Result<Ok, IntervalSetError> insert(I iv) {
    if (iv.end < iv.start) return err(IntervalSetError::InvalidInterval);
    // Past the last interval: the packet numbers a connection receives and
    // most ranges come in order, so this answers them without a search.
    if (v_.empty() || v_.back().end < iv.start) {
      if (!v_.empty() && !(v_.back().end.step_up_saturating() < iv.start)) {
        v_.back().end = iv.end;
        return ok;
      }
      if (v_.size() >= limit_) return err(IntervalSetError::LimitExceeded);
      v_.push_back(iv);
      return ok;
    }
    size_t i = first_touching(iv.start);
    size_t j = i;
    B touch_end = iv.end.step_up_saturating();
    while (j < v_.size() && !(touch_end < v_[j].start)) ++j;
    if (i == j) {
      if (v_.size() >= limit_) return err(IntervalSetError::LimitExceeded);
      v_.insert(v_.begin() + static_cast<ptrdiff_t>(i), iv);
      return ok;
    }
    I merged{std::min(iv.start, v_[i].start), std::max(iv.end, v_[j - 1].end)};
    v_[i] = merged;
    v_.erase(v_.begin() + static_cast<ptrdiff_t>(i + 1), v_.begin() + static_cast<ptrdiff_t>(j));
    return ok;
  }
  Result<Ok, IntervalSetError> insert(B s, B e) {
    auto iv = I::inclusive(s, e);
    if (!iv) return err(iv.error());
    return insert(iv.value());
  }
  Result<Ok, IntervalSetError> insert_value(B v) { return insert(I{v, v}); }

  Result<Ok, IntervalSetError> remove(I iv) {
    if (iv.end < iv.start) return err(IntervalSetError::InvalidInterval);
    if (v_.empty()) return ok;
    // Up to a point inside the first interval (data sent or acknowledged
    // from the front): only that interval's start moves.
    if (!(v_.front().start < iv.start) && iv.end < v_.front().end) {
      if (!(iv.end < v_.front().start)) v_.front().start = iv.end.step_up_saturating();
      return ok;
    }
    // First interval reaching s, and the end of those starting at or before e.
    size_t i = static_cast<size_t>(
        std::partition_point(v_.begin(), v_.end(), [&](const I &x) { return x.end < iv.start; }) - v_.begin());
    size_t j = i;
    while (j < v_.size() && !(iv.end < v_[j].start)) ++j;
    if (i == j) return ok;
    bool left = v_[i].start < iv.start;
    bool right = iv.end < v_[j - 1].end;
    if (i + 1 == j && left && right) {
      if (!(v_.size() + 1 < limit_)) return err(IntervalSetError::LimitExceeded);
      I hi{iv.end.step_up_saturating(), v_[i].end};
      v_[i].end = iv.start.step_down_saturating();
      v_.insert(v_.begin() + static_cast<ptrdiff_t>(i + 1), hi);
      return ok;
    }
    std::optional<I> lo, hi;
    if (left) lo = I{v_[i].start, iv.start.step_down_saturating()};
    if (right) hi = I{iv.end.step_up_saturating(), v_[j - 1].end};
    v_.erase(v_.begin() + static_cast<ptrdiff_t>(i), v_.begin() + static_cast<ptrdiff_t>(j));
    size_t at = i;
    if (lo) v_.insert(v_.begin() + static_cast<ptrdiff_t>(at++), *lo);
    if (hi) v_.insert(v_.begin() + static_cast<ptrdiff_t>(at), *hi);
    return ok;
  }
  Result<Ok, IntervalSetError> remove(B s, B e) {
    auto iv = I::inclusive(s, e);
    if (!iv) return err(iv.error());
    return remove(iv.value());
  }

  // this := this ∩ other (no limit applies).
  void intersect(const IntervalSet &other) {
    if (v_.empty()) return;
    if (other.v_.empty()) {
      v_.clear();
      return;
    }
    std::deque<I> out;
    size_t a = 0, b = 0;
    while (a < v_.size() && b < other.v_.size()) {
      const I &x = v_[a];
      const I &y = other.v_[b];
      B s = std::max(x.start, y.start);
      B e = std::min(x.end, y.end);
      if (!(e < s)) out.push_back(I{s, e});
      if (x.end < y.end)
        ++a;
      else
        ++b;
    }
    v_.swap(out);
  }

  bool contains(B v) const {
    size_t i = static_cast<size_t>(
        std::partition_point(v_.begin(), v_.end(), [&](const I &x) { return x.end < v; }) - v_.begin());
    return i < v_.size() && !(v < v_[i].start);
  }
  size_t interval_len() const { return v_.size(); }
  bool is_empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  std::optional<B> min_value() const { return v_.empty() ? std::nullopt : std::optional<B>(v_.front().start); }
  std::optional<B> max_value() const { return v_.empty() ? std::nullopt : std::optional<B>(v_.back().end); }
  // Drops the lowest interval (the ACK manager's answer to LimitExceeded).
  void pop_front() {
    if (!v_.empty()) v_.pop_front();
  }
  const std::deque<I> &intervals() const { return v_; }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  size_t limit() const { return limit_; }

 private:
  // First interval whose end + 1 reaches s. Linear below 16 intervals, binary
  // search from there (the result is the same either way).
  size_t first_touching(B s) const {
    auto below = [&](const I &x) { return x.end.step_up_saturating() < s; };
    if (v_.size() < 16) {
      size_t i = 0;
      while (i < v_.size() && below(v_[i])) ++i;
      return i;
    }
    return static_cast<size_t>(std::partition_point(v_.begin(), v_.end(), below) - v_.begin());
  }

  std::deque<I> v_;
  size_t limit_ = std::numeric_limits<size_t>::max();
};

namespace intersection {
template <class B>
void apply(IntervalSet<B> &a, const IntervalSet<B> &b) {
  a.intersect(b);
}
}  // namespace intersection

}  // namespace quic

/*
 * Tracks a byte queue in a fixed circular buffer: callers write into the spans from unfilled,
 * commit with fill, read through filled and drop with consume.
 */
#include "quic/ring.h"

#include <algorithm>

namespace quic::ring {

std::pair<std::span<uint8_t>, std::span<uint8_t>> Deque::unfilled() {
  size_t cap = buf_.size();
  if (len_ == cap) return {};
  size_t start = (head_ + len_) % cap;
  size_t room = cap - len_;
  // With capacity 8, head 2 and 3 bytes held, free space starts at 5, giving spans of 3 and 2.
  size_t first = std::min(room, cap - start);
  return {std::span<uint8_t>(buf_.data() + start, first), std::span<uint8_t>(buf_.data(), room - first)};
}

std::pair<Bytes, Bytes> Deque::filled() const {
  size_t cap = buf_.size();
  if (len_ == 0) return {};
  size_t first = std::min(len_, cap - head_);
  return {Bytes(buf_.data() + head_, first), Bytes(buf_.data(), len_ - first)};
}

Result<Ok, FillError> Deque::fill(size_t n) {
  if (n > remaining_capacity()) return err(FillError{});
  len_ += n;
  return ok;
}

void Deque::consume(size_t n) {
  if (n > len_) panic("consumed more bytes than the ring holds");
  len_ -= n;
  // An emptied ring restarts at 0, so the next free span is contiguous; this also avoids a
  // remainder by zero at zero capacity.
  head_ = len_ == 0 ? 0 : (head_ + n) % buf_.size();
}

std::string Cursor::debug() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "Cursor { head: " + std::to_string(head) + ", tail: " + std::to_string(tail) +
         ", len: " + std::to_string(len()) + ", capacity: " + std::to_string(capacity()) +
         ", is_empty: " + b(is_empty()) + ", is_full: " + b(is_full()) +
         ", is_contiguous: " + b(is_contiguous()) + " }";
}

}  // namespace quic::ring

// The byte ring the socket layer reads datagrams into, and the cursor of the
// single-producer single-consumer ring between the socket tasks and the
// endpoint task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quic/codec.h"

namespace quic::ring {

struct FillError {
  std::string display() const { return "the buffer does not have enough capacity for the provided fill amount"; }
  std::string debug() const { return "FillError"; }
};

// A fixed-capacity ring of bytes. A producer writes into `unfilled()` and
// then calls `fill` with the count; a consumer reads `filled()` and calls
// `consume`. Either region may wrap, so each is given as two slices.
class Deque {
 public:
  explicit Deque(size_t capacity) : buf_(capacity) {}
  size_t len() const { return len_; }
  size_t capacity() const { return buf_.size(); }
  size_t remaining_capacity() const { return buf_.size() - len_; }
  bool is_empty() const { return len_ == 0; }

  std::pair<std::span<uint8_t>, std::span<uint8_t>> unfilled();
  std::pair<Bytes, Bytes> filled() const;
  // Marks n more bytes after the filled ones as filled.
  Result<Ok, FillError> fill(size_t n);
  // Drops the n oldest bytes (at most len: a larger n is a caller bug).
  void consume(size_t n);
  std::string debug() const {
    return "Deque { len: " + std::to_string(len_) + ", capacity: " + std::to_string(capacity()) + " }";
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // index of the oldest filled byte
  size_t len_ = 0;
};

// Head and tail of a ring of `size` slots (a power of two); one slot stays
// free so that a full ring differs from an empty one.
struct Cursor {
  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t size = 1;

  uint32_t mask() const { return size - 1; }
  uint32_t len() const { return (tail - head) & mask(); }
  uint32_t capacity() const { return size - 1; }
  bool is_empty() const { return head == tail; }
  bool is_full() const { return ((head - tail) & mask()) == 1; }
  bool is_contiguous() const { return tail >= head; }
  std::string debug() const;
};

}  // namespace quic::ring

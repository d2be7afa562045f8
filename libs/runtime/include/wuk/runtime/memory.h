// Chained message data: immutable chains of shared buffers, a read cursor over
// a chain, the accumulator of received buffers, and a cache-line padded cell.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"

namespace wuk {

class MemoryChunksReader;

// An immutable chain of shared byte buffers with its total length. Empty
// buffers may occur in the chain; readers and comparison skip them.
// A chain of one buffer (most messages' body, and their payload) holds it
// in place: a vector for it cost an allocation, and its release, for every
// part of every message, and a move of a message through the stream's
// layers a call to the vector's destructor.
class MemoryChunks {
 public:
  MemoryChunks() = default;
  explicit MemoryChunks(std::vector<Bytes> chunks);
  // A move leaves the chain empty; the moved-from buffer's view is never
  // reached again (has_one_ is cleared).
  MemoryChunks(MemoryChunks &&o) noexcept
      : one_(std::move(o.one_)), many_(std::move(o.many_)), total_len_(o.total_len_), has_one_(o.has_one_) {
    o.total_len_ = 0;
    o.has_one_ = false;
  }
  MemoryChunks &operator=(MemoryChunks &&o) noexcept {
    if (this != &o) {
      one_ = std::move(o.one_);
      many_ = std::move(o.many_);
      total_len_ = std::exchange(o.total_len_, 0);
      has_one_ = std::exchange(o.has_one_, false);
    }
    return *this;
  }
  MemoryChunks(const MemoryChunks &o)
      : one_(o.one_),
        many_(o.many_ ? new std::vector<Bytes>(*o.many_) : nullptr),
        total_len_(o.total_len_),
        has_one_(o.has_one_) {}
  MemoryChunks &operator=(const MemoryChunks &o) {
    if (this != &o) *this = MemoryChunks(o);
    return *this;
  }
  static MemoryChunks single(Bytes b);
  static MemoryChunks from_single_static(std::string_view s);
  static MemoryChunks from_vector(std::vector<std::uint8_t> v) { return single(Bytes::from_vector(std::move(v))); }
  // Moves every buffer out of `chunks` (each slot is left holding an empty
  // static buffer).
  static MemoryChunks takes_from_bytes(std::span<Bytes> chunks);
  static std::uint64_t compute_total_len(std::span<const Bytes> chunks) noexcept;

  std::span<const Bytes> chunks() const noexcept {
    if (has_one_) return {&one_, 1};
    if (many_) return *many_;
    return {};
  }
  std::uint64_t total_len() const noexcept { return total_len_; }
  bool empty() const noexcept { return total_len_ == 0; }

  Bytes to_contiguous() const;
  Bytes make_contiguous() &&;
  bool is_same_content(const MemoryChunks &other) const;
  std::string debug() const;
  MemoryChunksReader into_reader() &&;

 private:
  // Out of line, so that dropping a chain (most often an empty one that was
  // moved from) stays two tests where it happens.
  struct DropMany {
    void operator()(std::vector<Bytes> *v) const noexcept;
  };
  Bytes one_;                                           // the chain when it is one buffer (has_one_)
  std::unique_ptr<std::vector<Bytes>, DropMany> many_;  // a chain of two or more
  std::uint64_t total_len_ = 0;
  bool has_one_ = false;
};

// A read cursor over a chain, for decoders that read without first making the
// chain contiguous.
class MemoryChunksReader {
 public:
  explicit MemoryChunksReader(std::vector<Bytes> chunks, std::uint64_t total);
  std::uint64_t remaining() const noexcept { return remaining_; }
  bool has_remaining() const noexcept { return remaining_ != 0; }
  // The bytes of the first non-empty buffer at or after the cursor.
  std::span<const std::uint8_t> chunk() const noexcept;
  // Consumes n bytes; n above remaining() panics with
  // "assertion failed: cnt <= self.remaining()".
  void advance(std::uint64_t n);

 private:
  std::vector<Bytes> chunks_;
  std::size_t index_ = 0;
  std::uint64_t remaining_ = 0;
};

// The growing list of received buffers of a stream decoder. Invariant: no
// buffer in the list is empty, and remaining() is the sum of their lengths.
class ChunksAccumulator {
 public:
  static ChunksAccumulator with_capacity(std::size_t slots);
  ChunksAccumulator() = default;

  void accumulate(Bytes b);
  void accumulate_chunks(std::span<Bytes> chunks);
  std::uint64_t remaining() const noexcept { return remaining_; }
  std::size_t chunk_count() const noexcept { return chunks_.size(); }
  std::span<const std::uint8_t> chunk() const noexcept;
  void advance(std::uint64_t n);
  MemoryChunks get_bytes(std::uint64_t n);
  std::uint32_t get_u32_le();
  MemoryChunks take() &&;

 private:
  std::deque<Bytes> chunks_;
  std::uint64_t remaining_ = 0;
};

// A value aligned and padded to its own 128-byte block, so that atomics
// written by different threads never share a cache line.
template <class T>
struct alignas(128) CachePadded {
  T value;
  CachePadded() = default;
  template <class... A>
  explicit CachePadded(A &&...a) : value(std::forward<A>(a)...) {}
  T &operator*() noexcept { return value; }
  const T &operator*() const noexcept { return value; }
  T *operator->() noexcept { return &value; }
  const T *operator->() const noexcept { return &value; }
};
static_assert(sizeof(CachePadded<std::atomic<std::uint64_t>>) == 128);
static_assert(alignof(CachePadded<std::atomic<bool>>) == 128);

}  // namespace wuk

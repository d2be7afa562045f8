// The data sender's send buffer: the chunks an owner pushed, held by
// reference (never copied in), from the oldest byte not yet acknowledged on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quic/frame.h"
#include "wuk/runtime/bytes.h"

namespace quic::data_sender::buffer {

// The offsets a pushed chunk occupies, both ends included.
struct OffsetRange {
  uint64_t start = 0;
  uint64_t end_inclusive = 0;
  friend bool operator==(const OffsetRange &, const OffsetRange &) = default;
};

// Chunks in stream order from `head` on. The chunks sit contiguously (a
// vector whose consumed front is compacted away once it outweighs the rest)
// so that a frame's `View` is a span of them; a lookup by offset is a binary
// search over the chunks' start offsets.
class Buffer {
 public:
  // Appends a chunk and returns the offsets it occupies; an empty chunk is
  // dropped. Data beyond the largest stream offset is a broken invariant of
  // the owner ("cannot send more than VarInt::MAX").
  std::optional<OffsetRange> push(wuk::Bytes chunk);
  // Frees everything below `offset` (nothing when it is at or below head).
  void release(uint64_t offset);
  // Frees everything; head advances by len.
  void release_all();
  // Frees everything; head and len become 0.
  void clear();

  uint64_t head() const { return head_; }
  uint64_t len() const { return len_; }
  uint64_t end_offset() const { return head_ + len_; }
  bool empty() const { return len_ == 0; }
  size_t chunk_count() const { return chunks_.size() - front_; }

  // The bytes [offset, offset + n) as a view over the held chunks. Asking
  // for bytes not held is a broken invariant ("out of bounds access").
  View view(uint64_t offset, size_t n) const;

  // Debug text: only the length.
  std::string debug() const { return "Buffer { len: " + std::to_string(len_) + " }"; }

 private:
  void compact();
  std::vector<wuk::Bytes> chunks_;
  std::vector<uint64_t> starts_;  // stream offset of each chunk's first byte
  size_t front_ = 0;              // chunks before it are released
  uint64_t head_ = 0;
  uint64_t len_ = 0;
};

}  // namespace quic::data_sender::buffer

/*
 * Holds outgoing stream data as a list of chunks with their stream offsets, from push until
 * release, and serves ranges through view. Released chunks stay as empty entries before front_
 * until compact erases them.
 */
#include "quic/send_buffer.h"

#include <algorithm>

namespace quic::data_sender::buffer {

std::optional<OffsetRange> Buffer::push(wuk::Bytes chunk) {
  if (chunk.empty()) return std::nullopt;
  const uint64_t start = end_offset();
  if (chunk.size() > VarInt::MAX || start > VarInt::MAX - chunk.size()) panic("cannot send more than VarInt::MAX");
  starts_.push_back(start);
  len_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  return OffsetRange{start, end_offset() - 1};
}

void Buffer::release(uint64_t offset) {
  if (offset <= head_) return;
  if (offset >= end_offset()) {
    release_all();
    return;
  }
  // Chunks of 10 and 5 bytes from offset 0, released to 12: the first goes, the second loses 2
  // bytes and starts at 12.
  while (starts_[front_] + chunks_[front_].size() <= offset) {
    chunks_[front_] = {};
    ++front_;
  }
  const uint64_t cut = offset - starts_[front_];
  chunks_[front_].advance(static_cast<size_t>(cut));
  starts_[front_] = offset;
  len_ -= offset - head_;
  head_ = offset;
  compact();
}

void Buffer::release_all() {
  head_ += len_;
  len_ = 0;
  chunks_.clear();
  starts_.clear();
  front_ = 0;
}

void Buffer::clear() {
  release_all();
  head_ = 0;
}

void Buffer::compact() {
  // Erasing waits until at least 16 entries and half the list are dead, which keeps the shifting
  // cost per release low.
  if (front_ < 16 || front_ < chunks_.size() - front_) return;
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(front_));
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<ptrdiff_t>(front_));
  front_ = 0;
}

View Buffer::view(uint64_t offset, size_t n) const {
  if (offset < head_ || offset > end_offset() || n > end_offset() - offset) panic("out of bounds access");
  std::span<const wuk::Bytes> live(chunks_.data() + front_, chunks_.size() - front_);
  // Here offset may equal the end, where no chunk holds it.
  if (n == 0) return {live, 0, 0, 0};
  // The last chunk starting at or below offset holds it.
  auto it = std::upper_bound(starts_.begin() + static_cast<ptrdiff_t>(front_), starts_.end(), offset);
  const size_t idx = static_cast<size_t>(it - starts_.begin()) - 1 - front_;
  return {live, idx, static_cast<size_t>(offset - starts_[front_ + idx]), n};
}

}  // namespace quic::data_sender::buffer

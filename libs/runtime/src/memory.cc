/*
 * Keeps a byte sequence as a list of separate buffers, so that it can be queued, cut and compared
 * without being joined first. ChunksAccumulator takes buffers at the back and gives out bytes from
 * the front as MemoryChunks, which holds one buffer inline or a vector of them and can turn into a
 * MemoryChunksReader. All three carry a byte total beside the buffers. It must equal the sum of
 * their sizes, because the bounds checks look at the total alone.
 */
#include "wuk/runtime/memory.h"

#include <algorithm>
#include <cstring>

#include "wuk/runtime/panic.h"

namespace wuk {

namespace {
constexpr const char *kRemainingAssert = "assertion failed: cnt <= self.remaining()";
}

MemoryChunks::MemoryChunks(std::vector<Bytes> chunks) {
  if (chunks.size() == 1) {
    *this = single(std::move(chunks[0]));
    return;
  }
  // Has to be summed before the vector is moved away. An empty list stops after this, with a total
  // of 0 and no vector allocated.
  total_len_ = compute_total_len(chunks);
  if (chunks.empty()) return;
  chunks.shrink_to_fit();
  many_.reset(new std::vector<Bytes>(std::move(chunks)));
}

void MemoryChunks::DropMany::operator()(std::vector<Bytes> *v) const noexcept { delete v; }

MemoryChunks MemoryChunks::single(Bytes b) {
  MemoryChunks c;
  c.total_len_ = b.size();
  c.one_ = std::move(b);
  // A flag of its own, because an inline buffer may be empty and still count as held.
  c.has_one_ = true;
  return c;
}

MemoryChunks MemoryChunks::from_single_static(std::string_view s) { return single(Bytes::from_static(s)); }

MemoryChunks MemoryChunks::takes_from_bytes(std::span<Bytes> chunks) {
  if (chunks.size() == 1) return single(std::exchange(chunks[0], Bytes()));
  std::vector<Bytes> v;
  v.reserve(chunks.size());
  for (auto &b : chunks) {
    v.push_back(std::move(b));
    // Leaves the caller's slot a plain empty buffer, whatever the move left in it.
    b = Bytes();
  }
  return MemoryChunks(std::move(v));
}

std::uint64_t MemoryChunks::compute_total_len(std::span<const Bytes> chunks) noexcept {
  std::uint64_t n = 0;
  for (const auto &b : chunks) n += b.size();
  return n;
}

// Bytes are copied only when there are two or more buffers; a single one is returned as it is.
Bytes MemoryChunks::to_contiguous() const {
  const auto chunks = this->chunks();
  if (chunks.empty()) return Bytes();
  if (chunks.size() == 1) return chunks[0];
  std::vector<std::uint8_t> out;
  out.reserve(total_len_);
  for (const auto &b : chunks) out.insert(out.end(), b.data(), b.data() + b.size());
  return Bytes::from_vector(std::move(out));
}

Bytes MemoryChunks::make_contiguous() && {
  Bytes b = has_one_ ? std::exchange(one_, Bytes()) : to_contiguous();
  has_one_ = false;
  many_.reset();
  total_len_ = 0;
  return b;
}

// Compares content and ignores where the buffers are cut: "ab","c" equals "a","bc". Equal totals
// are required first, so both readers run out together.
bool MemoryChunks::is_same_content(const MemoryChunks &other) const {
  if (total_len_ != other.total_len_) return false;
  const auto mine = chunks(), theirs = other.chunks();
  MemoryChunksReader a(std::vector<Bytes>(mine.begin(), mine.end()), total_len_);
  MemoryChunksReader b(std::vector<Bytes>(theirs.begin(), theirs.end()), other.total_len_);
  while (a.has_remaining()) {
    auto ca = a.chunk();
    auto cb = b.chunk();
    // Goes as far as the shorter piece. It is at least 1, since chunk skips empty buffers and both
    // sides have bytes left, so the loop makes progress.
    std::size_t n = std::min(ca.size(), cb.size());
    if (std::memcmp(ca.data(), cb.data(), n) != 0) return false;
    a.advance(n);
    b.advance(n);
  }
  return true;
}

std::string MemoryChunks::debug() const {
  const auto chunks = this->chunks();
  if (chunks.empty()) return "b\"\"";
  if (chunks.size() == 1) return chunks[0].debug();
  std::string out = "[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += ", ";
    out += chunks[i].debug();
  }
  out += "]";
  return out;
}

MemoryChunksReader MemoryChunks::into_reader() && {
  // The total is cleared along with the buffers, which leaves this object a valid empty one.
  auto total = std::exchange(total_len_, 0);
  std::vector<Bytes> v;
  if (has_one_) {
    v.push_back(std::exchange(one_, Bytes()));
    has_one_ = false;
  } else if (many_) {
    v = std::move(*many_);
    many_.reset();
  }
  return MemoryChunksReader(std::move(v), total);
}

MemoryChunksReader::MemoryChunksReader(std::vector<Bytes> chunks, std::uint64_t total)
    : chunks_(std::move(chunks)), remaining_(total) {}

std::span<const std::uint8_t> MemoryChunksReader::chunk() const noexcept {
  for (std::size_t i = index_; i < chunks_.size(); ++i)
    if (!chunks_[i].empty()) return chunks_[i].span();
  return {};
}

void MemoryChunksReader::advance(std::uint64_t n) {
  if (n > remaining_) panic(kRemainingAssert);
  remaining_ -= n;
  if (n == 0) return;
  // Skips buffers that are used up, empty ones included. With buffers of 3 and 5 bytes, advancing
  // 4 passes the first and leaves 1, which is then cut from the second.
  while (index_ < chunks_.size() && n >= chunks_[index_].size()) {
    n -= chunks_[index_].size();
    ++index_;
    if (n == 0) return;
  }
  chunks_[index_].advance(static_cast<std::size_t>(n));
}

// The capacity is ignored; the queue grows as buffers arrive.
ChunksAccumulator ChunksAccumulator::with_capacity(std::size_t) { return ChunksAccumulator(); }

void ChunksAccumulator::accumulate(Bytes b) {
  // Empty buffers never enter the queue, so the front one has bytes to give. chunk and get_u32_le
  // rely on that.
  if (b.empty()) return;
  remaining_ += b.size();
  chunks_.push_back(std::move(b));
}

void ChunksAccumulator::accumulate_chunks(std::span<Bytes> chunks) {
  for (auto &b : chunks) {
    Bytes taken = std::move(b);
    b = Bytes();
    accumulate(std::move(taken));
  }
}

std::span<const std::uint8_t> ChunksAccumulator::chunk() const noexcept {
  if (chunks_.empty()) return {};
  return chunks_.front().span();
}

void ChunksAccumulator::advance(std::uint64_t n) {
  if (n == 0) return;
  if (n > remaining_) panic(kRemainingAssert);
  std::uint64_t left = n;
  std::size_t whole = 0;
  // Counts the buffers used up and erases them together afterwards, since erasing inside the loop
  // would invalidate its iterator.
  for (auto &b : chunks_) {
    if (b.size() <= left) {
      left -= b.size();
      ++whole;
      if (left == 0) break;
    } else {
      b.advance(static_cast<std::size_t>(left));
      left = 0;
      break;
    }
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  remaining_ -= n;
}

// Takes whole buffers while they fit and splits the next one. With buffers of 4 and 6 bytes,
// asking for 7 gives whole = 1 and left = 3: the result holds 4 + 3 bytes, and 3 remain queued.
MemoryChunks ChunksAccumulator::get_bytes(std::uint64_t n) {
  if (n == 0) return MemoryChunks();
  if (n > remaining_) panic(kRemainingAssert);
  std::size_t whole = 0;
  std::uint64_t left = n;
  for (const auto &b : chunks_) {
    if (b.size() > left) break;
    left -= b.size();
    ++whole;
    if (left == 0) break;
  }
  remaining_ -= n;
  // One buffer, or the first part of one: no vector for it.
  if (whole + (left ? 1 : 0) == 1) {
    if (left) return MemoryChunks::single(chunks_.front().split_to(static_cast<std::size_t>(left)));
    MemoryChunks one = MemoryChunks::single(std::move(chunks_.front()));
    chunks_.pop_front();
    return one;
  }
  std::vector<Bytes> out;
  out.reserve(whole + (left ? 1 : 0));
  for (std::size_t i = 0; i < whole; ++i) out.push_back(std::move(chunks_[i]));
  // Erased before the split, so that front is the buffer that is taken in part.
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (left) out.push_back(chunks_.front().split_to(static_cast<std::size_t>(left)));
  return MemoryChunks(std::move(out));
}

std::uint32_t ChunksAccumulator::get_u32_le() {
  if (remaining_ < 4) panic(kRemainingAssert);
  std::uint8_t word[4];
  if (chunks_.front().size() >= 4) {
    std::memcpy(word, chunks_.front().data(), 4);
    advance(4);
  } else {
    // The word straddles buffers and is gathered piece by piece; with 1 byte in the first and 3 or
    // more in the second, two rounds fill it.
    std::size_t filled = 0;
    while (filled < 4) {
      auto c = chunk();
      std::size_t n = std::min<std::size_t>(4 - filled, c.size());
      std::memcpy(word + filled, c.data(), n);
      filled += n;
      advance(n);
    }
  }
  // Built by shifts, so the result does not depend on the machine's byte order: bytes 1, 2, 0, 0
  // give 513. The casts keep the top byte from shifting into the sign of an int.
  return std::uint32_t(word[0]) | std::uint32_t(word[1]) << 8 | std::uint32_t(word[2]) << 16 |
         std::uint32_t(word[3]) << 24;
}

MemoryChunks ChunksAccumulator::take() && {
  // Avoids allocating a vector for a single buffer. In both branches the accumulator ends empty
  // with a total of 0.
  if (chunks_.size() == 1) {
    MemoryChunks one = MemoryChunks::single(std::move(chunks_.front()));
    chunks_.clear();
    remaining_ = 0;
    return one;
  }
  std::vector<Bytes> v(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  remaining_ = 0;
  return MemoryChunks(std::move(v));
}

}  // namespace wuk

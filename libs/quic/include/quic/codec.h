// Byte codec of the QUIC library: the decoder's error and views, the QUIC
// variable-length integer, and the encoders every frame and packet writer uses.
//
// Decoders are total: for any input they return a value or a DecoderError,
// never read past their input and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/panic.h"
#include "wuk/runtime/result.h"

namespace quic {

using wuk::Err;
using wuk::err;
using wuk::Ok;
using wuk::ok;
using wuk::panic;
using wuk::Result;

using Bytes = std::span<const uint8_t>;

// ---------------------------------------------------------------------------
// DecoderError

struct DecoderError {
  enum class Kind : uint8_t { UnexpectedEof, UnexpectedBytes, LengthCapacityExceeded, InvariantViolation };
  Kind kind = Kind::UnexpectedEof;
  uint64_t count = 0;             // bytes needed (eof) or left over (bytes)
  const char *reason = "";        // InvariantViolation only

  static DecoderError eof(uint64_t n) { return {Kind::UnexpectedEof, n, ""}; }
  static DecoderError bytes(uint64_t n) { return {Kind::UnexpectedBytes, n, ""}; }
  static DecoderError capacity() { return {Kind::LengthCapacityExceeded, 0, ""}; }
  static DecoderError invariant(const char *text) { return {Kind::InvariantViolation, 0, text}; }

  bool is_invariant() const { return kind == Kind::InvariantViolation; }
  std::string display() const;
  std::string debug() const;
  // The variant's name ("UnexpectedEof", ...).
  const char *name() const;
  friend bool operator==(const DecoderError &a, const DecoderError &b) {
    return a.kind == b.kind && a.count == b.count &&
           (a.kind != Kind::InvariantViolation || std::string_view(a.reason) == std::string_view(b.reason));
  }
};

// ---------------------------------------------------------------------------
// VarInt (RFC 9000 section 16)

struct VarIntError {
  std::string display() const { return "varint range exceeded"; }
  std::string debug() const { return "VarIntError"; }
};

class VarInt {
 public:
  static constexpr uint64_t MAX = (uint64_t{1} << 62) - 1;
  constexpr VarInt() = default;
  static Result<VarInt, VarIntError> try_from(uint64_t v) {
    if (v > MAX) return err(VarIntError{});
    return unchecked(v);
  }
  // For values known to be in range (constants, masked numbers).
  static constexpr VarInt unchecked(uint64_t v) {
    VarInt r;
    r.v_ = v;
    return r;
  }
  static constexpr VarInt max() { return unchecked(MAX); }
  constexpr uint64_t value() const { return v_; }
  constexpr VarInt step_up_saturating() const { return unchecked(v_ == MAX ? MAX : v_ + 1); }
  constexpr VarInt step_down_saturating() const { return unchecked(v_ == 0 ? 0 : v_ - 1); }
  std::optional<VarInt> checked_add(VarInt o) const {
    uint64_t s = v_ + o.v_;  // both below 2^62: no wrap
    if (s > MAX) return std::nullopt;
    return unchecked(s);
  }
  // Shortest wire size of a value.
  static constexpr size_t size_of(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (uint64_t{1} << 30) ? 4 : 8; }
  constexpr size_t encoding_size() const { return size_of(v_); }
  std::string display() const { return std::to_string(v_); }
  std::string debug() const { return "VarInt(" + std::to_string(v_) + ")"; }
  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  uint64_t v_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding

// A checked start..end range into a buffer, recorded while decoding.
struct CheckedRange {
  size_t start = 0;
  size_t end = 0;
  size_t len() const { return end - start; }
  std::string debug() const { return std::to_string(start) + ".." + std::to_string(end); }
  friend bool operator==(const CheckedRange &, const CheckedRange &) = default;
};

// A read-only view of bytes still to be decoded; every read consumes from the
// front and fails, without consuming, when the bytes are not there.
class DecoderBuffer {
 public:
  DecoderBuffer() = default;
  explicit DecoderBuffer(Bytes b) : b_(b) {}
  DecoderBuffer(const uint8_t *p, size_t n) : b_(p, n) {}

  size_t len() const { return b_.size(); }
  bool is_empty() const { return b_.empty(); }
  Bytes bytes() const { return b_; }
  const uint8_t *data() const { return b_.data(); }

  Result<uint8_t, DecoderError> peek_byte(size_t at = 0) const {
    if (at >= b_.size()) return err(DecoderError::eof(at + 1));
    return b_[at];
  }
  // Splits off n bytes; fails with UnexpectedEof(n).
  Result<Bytes, DecoderError> take(uint64_t n) {
    if (n > b_.size()) return err(DecoderError::eof(n));
    Bytes out = b_.first(static_cast<size_t>(n));
    b_ = b_.subspan(static_cast<size_t>(n));
    return out;
  }
  Result<uint8_t, DecoderError> take_u8() {
    if (b_.empty()) return err(DecoderError::eof(1));
    uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }
  Result<uint16_t, DecoderError> take_u16() {
    if (b_.size() < 2) return err(DecoderError::eof(2));
    uint16_t v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return v;
  }
  Result<uint32_t, DecoderError> take_u32() {
    if (b_.size() < 4) return err(DecoderError::eof(4));
    uint32_t v = uint32_t{b_[0]} << 24 | uint32_t{b_[1]} << 16 | uint32_t{b_[2]} << 8 | b_[3];
    b_ = b_.subspan(4);
    return v;
  }
  // A QUIC variable-length integer in any of its forms: an empty buffer is
  // UnexpectedEof(0); a form longer than what remains is UnexpectedEof(width).
  Result<VarInt, DecoderError> take_varint() {
    if (b_.empty()) return err(DecoderError::eof(0));
    size_t w = size_t{1} << (b_[0] >> 6);
    if (b_.size() < w) return err(DecoderError::eof(w));
    uint64_t v = b_[0] & 0x3f;
    for (size_t i = 1; i < w; ++i) v = v << 8 | b_[i];
    b_ = b_.subspan(w);
    return VarInt::unchecked(v);
  }
  // A varint-length-prefixed run of bytes.
  Result<Bytes, DecoderError> take_with_len_prefix() {
    auto n = take_varint();
    if (!n) return err(n.error());
    return take(n.value().value());
  }
  Result<Ok, DecoderError> ensure_empty() const {
    if (!b_.empty()) return err(DecoderError::bytes(b_.size()));
    return ok;
  }
  std::vector<uint8_t> encode_to_vec() const { return {b_.begin(), b_.end()}; }

 private:
  Bytes b_;
};

// Reads a varint from [p, end) without building a Result; false when the
// bytes end inside it (p is then unchanged). Used by the ACK range loops.
inline bool read_varint_raw(const uint8_t *&p, const uint8_t *end, uint64_t &v) {
  if (p == end) return false;
  size_t w = size_t{1} << (*p >> 6);
  if (static_cast<size_t>(end - p) < w) return false;
  switch (w) {
    case 1: v = p[0]; break;
    case 2: v = (uint64_t{p[0]} & 0x3f) << 8 | p[1]; break;
    case 4: v = (uint64_t{p[0]} & 0x3f) << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3]; break;
    default:
      v = (uint64_t{p[0]} & 0x3f) << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
          uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
  }
  p += w;
  return true;
}

// A decoded value together with the bytes that follow it.
template <class T>
struct Decoded {
  T value;
  DecoderBuffer rest;
};

// ---------------------------------------------------------------------------
// Encoding

// Counts the bytes values would take, against a capacity.
class EncoderLenEstimator {
 public:
  explicit EncoderLenEstimator(size_t capacity = SIZE_MAX) : cap_(capacity) {}
  void write_repeated(size_t n, uint8_t) { len_ += n; }
  void write_u8(uint8_t) { len_ += 1; }
  void write_u16(uint16_t) { len_ += 2; }
  void write_u32(uint32_t) { len_ += 4; }
  void write_bytes(Bytes b) { len_ += b.size(); }
  void write_varint(VarInt v) { len_ += v.encoding_size(); }
  void write_varint_forced(uint64_t, size_t width) { len_ += width; }
  size_t len() const { return len_; }
  size_t remaining_capacity() const { return len_ >= cap_ ? 0 : cap_ - len_; }
  bool overflowed() const { return len_ > cap_; }

 private:
  size_t cap_;
  size_t len_ = 0;
};

// A byte slice with a write position. Writing beyond the capacity is a
// programming error (callers size their frames first). A scatter buffer may
// hold one pending segment that stands logically after the written bytes and
// is copied in only when something else is written after it.
class EncoderBuffer {
 public:
  EncoderBuffer(uint8_t *p, size_t cap) : p_(p), cap_(cap) {}
  explicit EncoderBuffer(std::span<uint8_t> s) : p_(s.data()), cap_(s.size()) {}

  size_t capacity() const { return cap_; }
  // Written bytes plus the pending segment.
  size_t len() const { return pos_ + pending_.size(); }
  size_t remaining_capacity() const { return cap_ - len(); }
  std::span<const uint8_t> written() const { return {p_, pos_}; }
  Bytes pending_segment() const { return pending_; }
  uint8_t *data() { return p_; }

  void write_u8(uint8_t v) {
    prepare(1);
    p_[pos_++] = v;
  }
  void write_repeated(size_t n, uint8_t v) {
    prepare(n);
    std::memset(p_ + pos_, v, n);
    pos_ += n;
  }
  void write_u16(uint16_t v) {
    prepare(2);
    p_[pos_++] = static_cast<uint8_t>(v >> 8);
    p_[pos_++] = static_cast<uint8_t>(v);
  }
  void write_u32(uint32_t v) {
    prepare(4);
    for (int s = 24; s >= 0; s -= 8) p_[pos_++] = static_cast<uint8_t>(v >> s);
  }
  void write_bytes(Bytes b) {
    prepare(b.size());
    if (!b.empty()) std::memcpy(p_ + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void write_varint(VarInt v) { write_varint_forced(v.value(), v.encoding_size()); }
  // A varint written in a given width (1, 2, 4 or 8), as a long header's
  // Length placeholder is.
  void write_varint_forced(uint64_t v, size_t width);
  // Attaches a segment that is copied only when something is written after
  // it. A borrowed slice must outlive the buffer's use; a chunk is held by
  // reference until it is flushed or handed on (`pending_chunk`).
  void attach_segment(Bytes b) {
    flush_pending();
    if (b.size() > remaining_capacity()) panic("write beyond the capacity of the encoder buffer");
    pending_ = b;
  }
  void attach_segment(const wuk::Bytes &chunk) {
    attach_segment(chunk.span());
    pending_owner_ = chunk;
  }
  // The pending segment's chunk, when it was attached as one (the socket
  // layer keeps it while the datagram goes out without a copy).
  const wuk::Bytes &pending_chunk() const { return pending_owner_; }
  // Copies the pending segment in.
  void flush_pending() {
    if (pending_.empty()) return;
    Bytes b = pending_;
    pending_ = {};
    std::memcpy(p_ + pos_, b.data(), b.size());
    pos_ += b.size();
    pending_owner_ = {};
  }
  // Overwrites bytes already written (length placeholders).
  void write_at(size_t at, Bytes b) {
    if (at + b.size() > pos_) panic("write beyond the written bytes of the encoder buffer");
    std::memcpy(p_ + at, b.data(), b.size());
  }

 private:
  void prepare(size_t n) {
    flush_pending();
    if (n > cap_ - pos_) panic("write beyond the capacity of the encoder buffer");
  }
  uint8_t *p_;
  size_t cap_;
  size_t pos_ = 0;
  Bytes pending_;
  wuk::Bytes pending_owner_;
};

inline void EncoderBuffer::write_varint_forced(uint64_t v, size_t width) {
  prepare(width);
  uint8_t *o = p_ + pos_;
  switch (width) {
    case 1: o[0] = static_cast<uint8_t>(v & 0x3f); break;
    case 2:
      o[0] = static_cast<uint8_t>(0x40 | ((v >> 8) & 0x3f));
      o[1] = static_cast<uint8_t>(v);
      break;
    case 4:
      o[0] = static_cast<uint8_t>(0x80 | ((v >> 24) & 0x3f));
      o[1] = static_cast<uint8_t>(v >> 16);
      o[2] = static_cast<uint8_t>(v >> 8);
      o[3] = static_cast<uint8_t>(v);
      break;
    default:
      o[0] = static_cast<uint8_t>(0xc0 | ((v >> 56) & 0x3f));
      for (int i = 1; i < 8; ++i) o[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      width = 8;
  }
  pos_ += width;
}

// Encodes `value` (anything with `encode(Encoder&)` templated over encoders)
// into a vector of exactly its size.
template <class T>
std::vector<uint8_t> encode_to_vec(const T &value) {
  EncoderLenEstimator est;
  value.encode(est);
  std::vector<uint8_t> out(est.len());
  EncoderBuffer buf(out.data(), out.size());
  value.encode(buf);
  buf.flush_pending();
  return out;
}

// Constant-time comparison of two byte strings of the same length.
bool ct_equal(Bytes a, Bytes b);

}  // namespace quic

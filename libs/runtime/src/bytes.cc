/*
 * Moves and narrows a view of bytes by changing its pointer and length, with a panic on a range
 * outside it, and prints the bytes as an escaped literal.
 */
#include "wuk/runtime/bytes.h"

#include <cstdio>

#include "wuk/runtime/panic.h"

namespace wuk {

void Bytes::advance(std::size_t n) {
  if (n > len_) panic("cannot advance past `remaining`: " + std::to_string(n) + " <= " + std::to_string(len_));
  ptr_ += n;
  len_ -= n;
}

Bytes Bytes::split_to(std::size_t n) {
  if (n > len_) panic("split_to out of bounds: " + std::to_string(n) + " <= " + std::to_string(len_));
  Bytes head = *this;
  head.len_ = n;
  ptr_ += n;
  len_ -= n;
  return head;
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  // The order begin <= end <= len_ is settled first, so the subtraction below cannot wrap. An
  // empty range at the very end passes.
  if (begin > end || end > len_) panic("range out of bounds");
  Bytes b = *this;
  b.ptr_ += begin;
  b.len_ = end - begin;
  return b;
}

std::string Bytes::debug() const {
  std::string out = "b\"";
  for (std::size_t i = 0; i < len_; ++i) {
    unsigned char c = ptr_[i];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Four characters and the closing NUL: byte 7 becomes \x07. The unsigned type of c keeps
          // bytes from 0x80 up at two digits.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace wuk

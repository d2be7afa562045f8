/*
 * Provides reference-counted byte ranges, lists of such ranges, a printable dump of bytes and a
 * process-wide slot for a control body decoder. A range is a shared owner plus a pointer and
 * length, so slicing shares storage, and a chunk list copies bytes only when several chunks must
 * be joined.
 */
#include "wuk/datagram/seam.h"

#include <atomic>
#include <cstring>

namespace zul::transport::datagrams {

void panic(std::string message) { throw Panic(std::move(message)); }

SharedBytes SharedBytes::from_vector(std::vector<std::uint8_t> bytes) {
  // The vector lives on the heap behind the shared pointer, so data stays valid when owner is
  // moved into the result.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  const std::uint8_t *data = owner->data();
  std::size_t len = owner->size();
  return SharedBytes(std::move(owner), data, len);
}

SharedBytes SharedBytes::copy_from(std::span<const std::uint8_t> bytes) {
  return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  // Comparing len with the remainder avoids computing offset + len, which could wrap. An empty
  // slice at the very end is allowed.
  if (offset > len_ || len > len_ - offset) panic("range out of bounds in SharedBytes::slice");
  return SharedBytes(owner_, data_ + offset, len);
}

// Printable ASCII is kept, apart from the escaped quote and backslash; other bytes become two hex
// digits, so 0x1F prints as \x1f.
std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (std::uint8_t c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += char(c);
        } else {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
    }
  }
  out += '"';
  return out;
}

MemoryChunks::MemoryChunks(std::vector<SharedBytes> chunks) : chunks_(std::move(chunks)) {
  for (const auto &c : chunks_) total_len_ += c.size();
}

MemoryChunks MemoryChunks::single(SharedBytes chunk) {
  std::vector<SharedBytes> v;
  v.push_back(std::move(chunk));
  return MemoryChunks(std::move(v));
}

// A single chunk is returned as another handle on the same storage; two or more are copied into
// one new buffer.
SharedBytes MemoryChunks::to_contiguous() const {
  if (chunks_.empty()) return SharedBytes();
  if (chunks_.size() == 1) return chunks_[0];
  std::vector<std::uint8_t> all;
  all.reserve(total_len_);
  for (const auto &c : chunks_) all.insert(all.end(), c.data(), c.data() + c.size());
  return SharedBytes::from_vector(std::move(all));
}

namespace {
// Null until a decoder is set, and a later call replaces the earlier one. Being atomic, it can be
// read and set from different threads.
std::atomic<ControlBodyDecoder> g_control_decoder{nullptr};
}

void set_control_body_decoder(ControlBodyDecoder decoder) { g_control_decoder.store(decoder); }
ControlBodyDecoder control_body_decoder() { return g_control_decoder.load(); }

}  // namespace zul::transport::datagrams

// CRYPTO frames of a known byte stream, chosen by the peer, into a crypto
// stream, with reads and a finish in between. What comes out must be the
// stream's bytes in order, errors must fall exactly where the limits put
// them, and the bytes held must stay within the buffered range (131,072
// bytes past the read cursor) plus the partly used blocks at its two ends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/crypto_stream.h"

using namespace quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The stream's byte at offset x is x * 13 mod 253.
  static std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> s(1 << 20);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 13 % 253);
    return s;
  }();
  CryptoStream s;
  uint64_t read = 0;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint64_t off = (uint64_t{data[i]} << 16 | uint64_t{data[i + 1]} << 8 | data[i + 2]) & 0xfffff;
    const uint64_t len = (uint64_t{data[i + 3]} << 3 | (data[i + 4] >> 5)) & 0x7ff;
    const uint8_t op = data[i + 4] & 0x1f;
    if (off + len > stream.size()) continue;
    const uint64_t contiguous = s.rx.total_received_len();
    auto r = s.on_crypto_frame(frame::Crypto{VarInt::unchecked(off), Bytes(stream.data() + off, len)});
    const uint64_t end = off + len;
    if (s.is_finished() && end > contiguous) {
      if (r.is_ok() || r.error().code.value.value() != transport::error::PROTOCOL_VIOLATION) std::abort();
    } else if (end > read && end - read > CryptoStream::MAX_BUFFERED) {
      if (r.is_ok() || r.error().code.value.value() != transport::error::CRYPTO_BUFFER_EXCEEDED) std::abort();
    } else if (r.is_err() && r.error().code.value.value() != transport::error::INTERNAL_ERROR) {
      std::abort();  // only the gap cap may refuse an acceptable frame
    }
    uint64_t held = 0;
    for (const auto &slot : s.rx.slots()) held += slot.capacity;
    if (held > CryptoStream::MAX_BUFFERED + 2 * 65536) std::abort();
    if (s.rx.gaps() > CryptoStream::MAX_GAPS) std::abort();
    if (op & 1) {
      while (auto chunk = s.rx.pop_watermarked(1 + op * 97)) {
        for (size_t k = 0; k < chunk->size(); ++k)
          if ((*chunk)[k] != stream[read + k]) std::abort();
        read += chunk->size();
      }
    }
    if (op == 0x1e) {
      const bool unread = s.rx.report() > 0;
      if (s.finish().is_ok() == unread) std::abort();
    }
    if (s.rx.consumed_len() != read) std::abort();
  }
  return 0;
}

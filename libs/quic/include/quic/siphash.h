// Keyed SipHash-1-3 for the connection-ID maps. The key is drawn once per
// process from the system's random generator, so a peer that chooses the
// connection IDs it sends cannot make them collide in our tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quic::hash {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The process's random key (drawn on first use, thread-safe).
const SipKey &process_key();

// Streaming SipHash-1-3 (one compression round per 8-byte word, three
// finalization rounds); the words are little-endian as in the reference.
class SipHasher13 {
 public:
  explicit SipHasher13(const SipKey &key);
  void write(const void *data, size_t len);
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // bytes not yet forming a whole word, little-endian
  size_t ntail_ = 0;      // how many
  uint64_t length_ = 0;   // total bytes written
};

}  // namespace quic::hash

/*
 * Computes a keyed 64-bit hash over bytes fed in any number of writes, with one mixing round per
 * 8-byte word and three at the end. write keeps up to 7 leftover bytes in tail_, and finish folds
 * them in with the total length.
 */
#include "quic/siphash.h"

#include "crypto/lc.h"

#include <cstring>

#include "quic/codec.h"

namespace quic::hash {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

const SipKey &process_key() {
  // Initialised once, on first use, and kept for the life of the process, so hashers built from it
  // agree.
  static const SipKey key = [] {
    uint8_t b[16];
    if (!crypto::lc::random_fill(b)) panic("the system random generator failed");
    return SipKey{load_le64(b), load_le64(b + 8)};
  }();
  return key;
}

SipHasher13::SipHasher13(const SipKey &key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  length_ += len;
  auto compress = [&](uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  };
  // After a 3-byte write, a 7-byte one spends 5 bytes completing the word and leaves 2 in tail_.
  while (len > 0 && ntail_ > 0 && ntail_ < 8) {
    tail_ |= uint64_t{*p++} << (8 * ntail_++);
    --len;
  }
  if (ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  for (; len >= 8; len -= 8, p += 8) compress(load_le64(p));
  for (; len > 0; --len) tail_ |= uint64_t{*p++} << (8 * ntail_++);
}

uint64_t SipHasher13::finish() const {
  // Works on copies, so more data can be written afterwards.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  uint64_t b = (length_ & 0xff) << 56 | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quic::hash

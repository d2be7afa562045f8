// Masked, branch-free helpers for code that handles secrets. A "mask" is all
// ones (true) or all zeros (false); every helper computes without branching
// on or indexing by its inputs, and value_barrier() stops the compiler from
// turning the arithmetic back into branches.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quzlc {

using crypto_word_t = uint64_t;

template <typename T>
inline T value_barrier(T a) {
  __asm__("" : "+r"(a) : /* no inputs */);
  return a;
}

// All ones when the top bit of a is set.
inline crypto_word_t constant_time_msb_w(crypto_word_t a) { return 0u - (a >> 63); }

inline crypto_word_t constant_time_lt_w(crypto_word_t a, crypto_word_t b) {
  // a < b exactly when a - b borrows; computed from the top bits so that no
  // comparison instruction is emitted.
  return constant_time_msb_w(a ^ ((a ^ b) | ((a - b) ^ a)));
}
inline uint8_t constant_time_lt_8(crypto_word_t a, crypto_word_t b) {
  return static_cast<uint8_t>(constant_time_lt_w(a, b));
}
inline crypto_word_t constant_time_ge_w(crypto_word_t a, crypto_word_t b) {
  return ~constant_time_lt_w(a, b);
}
inline uint8_t constant_time_ge_8(crypto_word_t a, crypto_word_t b) {
  return static_cast<uint8_t>(constant_time_ge_w(a, b));
}
inline crypto_word_t constant_time_is_zero_w(crypto_word_t a) {
  return constant_time_msb_w(~a & (a - 1));
}
inline uint8_t constant_time_is_zero_8(crypto_word_t a) {
  return static_cast<uint8_t>(constant_time_is_zero_w(a));
}
inline crypto_word_t constant_time_eq_w(crypto_word_t a, crypto_word_t b) {
  return constant_time_is_zero_w(a ^ b);
}
inline uint8_t constant_time_eq_8(crypto_word_t a, crypto_word_t b) {
  return static_cast<uint8_t>(constant_time_eq_w(a, b));
}
inline crypto_word_t constant_time_eq_int(int a, int b) {
  return constant_time_eq_w(static_cast<crypto_word_t>(a), static_cast<crypto_word_t>(b));
}
// mask ? a : b
inline crypto_word_t constant_time_select_w(crypto_word_t mask, crypto_word_t a,
                                            crypto_word_t b) {
  mask = value_barrier(mask);
  return (mask & a) | (~mask & b);
}
inline uint8_t constant_time_select_8(uint8_t mask, uint8_t a, uint8_t b) {
  mask = value_barrier(mask);
  return static_cast<uint8_t>((mask & a) | (~mask & b));
}
inline int constant_time_select_int(crypto_word_t mask, int a, int b) {
  return static_cast<int>(constant_time_select_w(mask, static_cast<crypto_word_t>(a),
                                                 static_cast<crypto_word_t>(b)));
}
// out[i] = mask ? a[i] : b[i]
inline void constant_time_select_bytes(uint8_t mask, uint8_t *out, const uint8_t *a,
                                       const uint8_t *b, size_t len) {
  for (size_t i = 0; i < len; i++) out[i] = constant_time_select_8(mask, a[i], b[i]);
}

}  // namespace quzlc

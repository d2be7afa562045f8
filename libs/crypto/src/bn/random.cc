// Random big numbers: a given bit length, uniform in a range by rejection,
// and a constant-time draw in a range for secret use.
//
// The bytes come from the calling thread's private generator; uniform range
// draws pass their 32-byte additional input to it as prediction-resistance
// input (ECDSA nonces and EC keys hedge with it).
#include <limits.h>
#include <string.h>
#include <stdlib.h>

#include <quzlc/rand.h>

#include "bn/internal.h"

using namespace quzlc;

namespace quzlc {

int bn_random_bytes(uint8_t *out, size_t len) {
  // No randomness is a fatal condition for every caller.
  if (!RAND_priv_bytes(out, len)) abort();
  return 1;
}

namespace {
int (*g_bn_rand_with_additional_data)(uint8_t *out, size_t out_len,
                                      const uint8_t additional_data[32]) =
    RAND_bytes_with_user_prediction_resistance;
}  // namespace

int bn_random_bytes_with_additional_data(uint8_t *out, size_t len,
                                         const uint8_t additional_data[32]) {
  if (!g_bn_rand_with_additional_data(out, len, additional_data)) abort();
  return 1;
}

void bn_set_rand_with_additional_data_for_testing(
    int (*draw)(uint8_t *out, size_t out_len, const uint8_t additional_data[32])) {
  g_bn_rand_with_additional_data =
      draw != nullptr ? draw : RAND_bytes_with_user_prediction_resistance;
}

}  // namespace quzlc

namespace {

const uint8_t kDefaultAdditionalData[32] = {0};

// The significant length of the bound (public) and the mask for its top word.
int bn_range_to_mask(size_t *out_words, BN_ULONG *out_mask, size_t min_inclusive,
                     const BN_ULONG *max_exclusive, size_t len) {
  // The bound may be a secret prime (the Miller-Rabin witnesses): its bit
  // length is public, so the tests on its top words are declassified.
  size_t words = len;
  while (words > 0 && constant_time_declassify_int(max_exclusive[words - 1] == 0)) words--;
  if (words == 0 ||
      (words == 1 && constant_time_declassify_int(max_exclusive[0] <= min_inclusive))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INVALID_RANGE);
    return 0;
  }
  BN_ULONG mask = max_exclusive[words - 1];
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  *out_words = words;
  *out_mask = mask;
  return 1;
}

}  // namespace

extern "C" {

int BN_rand(BIGNUM *rnd, int bits, int top, int bottom) {
  if (rnd == nullptr) return 0;
  if (top != BN_RAND_TOP_ANY && top != BN_RAND_TOP_ONE && top != BN_RAND_TOP_TWO) {
    ZIDUVUD_PUT_ERROR(BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (bottom != BN_RAND_BOTTOM_ANY && bottom != BN_RAND_BOTTOM_ODD) {
    ZIDUVUD_PUT_ERROR(BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  // A negative count asks for nothing (and writes nothing).
  if (bits <= 0) {
    BN_zero(rnd);
    return 1;
  }
  if (bits > INT_MAX - (64 - 1)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  int words = (bits + 63) / 64;
  int bit = (bits - 1) % 64;
  const BN_ULONG kOne = 1;
  const BN_ULONG kThree = 3;
  BN_ULONG mask = bit < 63 ? (kOne << (bit + 1)) - 1 : ~static_cast<BN_ULONG>(0);
  if (!bn_wexpand(rnd, words)) return 0;
  bn_random_bytes(reinterpret_cast<uint8_t *>(rnd->d), words * sizeof(BN_ULONG));
  rnd->d[words - 1] &= mask;
  if (top != BN_RAND_TOP_ANY) {
    if (top == BN_RAND_TOP_TWO && bits > 1) {
      if (bit == 0) {
        rnd->d[words - 1] |= 1;
        rnd->d[words - 2] |= kOne << 63;
      } else {
        rnd->d[words - 1] |= kThree << (bit - 1);
      }
    } else {
      rnd->d[words - 1] |= kOne << bit;
    }
  }
  if (bottom == BN_RAND_BOTTOM_ODD) rnd->d[0] |= 1;
  rnd->neg = 0;
  rnd->width = words;
  return 1;
}

int BN_pseudo_rand(BIGNUM *rnd, int bits, int top, int bottom) {
  return BN_rand(rnd, bits, top, bottom);
}

int bn_in_range_words(const BN_ULONG *a, BN_ULONG min_inclusive,
                      const BN_ULONG *max_exclusive, size_t len) {
  crypto_word_t mask = ~static_cast<crypto_word_t>(0);
  for (size_t i = 1; i < len; i++) mask &= constant_time_is_zero_w(a[i]);
  // a >= min: some upper word non-zero, or the low word at least min.
  crypto_word_t ge_min = ~mask | constant_time_ge_w(a[0], min_inclusive);
  crypto_word_t lt_max = 0u - static_cast<crypto_word_t>(bn_less_than_words(a, max_exclusive, len));
  return static_cast<int>(ge_min & lt_max & 1);
}

int bn_rand_range_words(BN_ULONG *out, BN_ULONG min_inclusive, const BN_ULONG *max_exclusive,
                        size_t len, const uint8_t additional_data[32]) {
  if (additional_data == nullptr) abort();
  size_t words;
  BN_ULONG mask;
  if (!bn_range_to_mask(&words, &mask, min_inclusive, max_exclusive, len)) return 0;
  if (len > words) memset(out + words, 0, (len - words) * sizeof(BN_ULONG));
  unsigned count = 100;
  do {
    if (!--count) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_TOO_MANY_ITERATIONS);
      return 0;
    }
    bn_random_bytes_with_additional_data(reinterpret_cast<uint8_t *>(out),
                                         words * sizeof(BN_ULONG), additional_data);
    out[words - 1] &= mask;
  } while (!constant_time_declassify_int(
      bn_in_range_words(out, min_inclusive, max_exclusive, words)));
  return 1;
}

int BN_rand_range_ex(BIGNUM *r, BN_ULONG min_inclusive, const BIGNUM *max_exclusive) {
  if (!bn_wexpand(r, max_exclusive->width) ||
      !bn_rand_range_words(r->d, min_inclusive, max_exclusive->d, max_exclusive->width,
                           kDefaultAdditionalData)) {
    return 0;
  }
  r->neg = 0;
  r->width = max_exclusive->width;
  return 1;
}

int bn_rand_secret_range(BIGNUM *r, int *out_is_uniform, BN_ULONG min_inclusive,
                         const BIGNUM *max_exclusive) {
  size_t words;
  BN_ULONG mask;
  if (!bn_range_to_mask(&words, &mask, min_inclusive, max_exclusive->d, max_exclusive->width) ||
      !bn_wexpand(r, words)) {
    return 0;
  }
  // The range must be at least half the mask for the fix-up below.
  if (words == 1 && constant_time_declassify_int(min_inclusive > mask >> 1)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INVALID_RANGE);
    return 0;
  }
  bn_random_bytes(reinterpret_cast<uint8_t *>(r->d), words * sizeof(BN_ULONG));
  r->d[words - 1] &= mask;
  *out_is_uniform = bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words);
  crypto_word_t in_range = *out_is_uniform;
  in_range = 0 - in_range;
  // Out of range: force min_inclusive <= r < max by setting min's bits and
  // clearing the top bit.
  r->d[0] |= constant_time_select_w(in_range, 0, min_inclusive);
  r->d[words - 1] &= constant_time_select_w(in_range, ~static_cast<BN_ULONG>(0), mask >> 1);
  r->neg = 0;
  r->width = static_cast<int>(words);
  return 1;
}

int BN_rand_range(BIGNUM *r, const BIGNUM *range) { return BN_rand_range_ex(r, 0, range); }

int BN_pseudo_rand_range(BIGNUM *r, const BIGNUM *range) { return BN_rand_range(r, range); }

}  // extern "C"

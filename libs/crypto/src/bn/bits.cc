// Bit access and shifts.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

extern "C" {

// Tests and changes single bits and shifts whole values, with bit n found in word n / 64 at
// position n % 64. The BIGNUM shifts make room in the result first, then move the words and set
// the new width. Right shifts walk upwards and the left shift by n walks downwards, so that source
// and result may be the same array.
int BN_is_bit_set(const BIGNUM *a, int n) {
  if (n < 0) return 0;
  int i = n / 64, j = n % 64;
  if (a->width <= i) return 0;
  return (a->d[i] >> j) & 1;
}

int bn_is_bit_set_words(const BN_ULONG *a, size_t num, size_t bit) {
  size_t i = bit / 64, j = bit % 64;
  if (i >= num) return 0;
  return (a[i] >> j) & 1;
}

int BN_set_bit(BIGNUM *a, int n) {
  if (n < 0) return 0;
  int i = n / 64, j = n % 64;
  if (a->width <= i) {
    if (!bn_wexpand(a, i + 1)) return 0;
    // Words above the old width may hold leftovers, since bn_wexpand leaves storage that is
    // already large enough as it is.
    for (int k = a->width; k < i + 1; k++) a->d[k] = 0;
    a->width = i + 1;
  }
  a->d[i] |= static_cast<BN_ULONG>(1) << j;
  return 1;
}

int BN_clear_bit(BIGNUM *a, int n) {
  if (n < 0) return 0;
  int i = n / 64, j = n % 64;
  if (a->width <= i) return 0;
  a->d[i] &= ~(static_cast<BN_ULONG>(1) << j);
  bn_set_minimal_width(a);
  return 1;
}

// Keeps the low n bits of the magnitude. With n = 70, w is 1 and b is 6, so two words stay and the
// upper one keeps its low 6 bits.
int BN_mask_bits(BIGNUM *a, int n) {
  if (n < 0) return 0;
  int w = n / 64, b = n % 64;
  if (w >= a->width) return 1;
  if (b == 0) {
    a->width = w;
  } else {
    a->width = w + 1;
    a->d[w] &= ~(~static_cast<BN_ULONG>(0) << b);
  }
  bn_set_minimal_width(a);
  return 1;
}

void bn_rshift_words(BN_ULONG *r, const BN_ULONG *a, unsigned shift, size_t num) {
  size_t shift_words = shift / 64;
  unsigned shift_bits = shift % 64;
  if (shift_words >= num) {
    if (num > 0) memset(r, 0, num * sizeof(BN_ULONG));
    return;
  }
  // Whole-word shifts take their own branch because a[i + 1] << 64 would be undefined.
  if (shift_bits == 0) {
    memmove(r, a + shift_words, (num - shift_words) * sizeof(BN_ULONG));
  } else {
    for (size_t i = shift_words; i < num - 1; i++) {
      r[i - shift_words] = (a[i] >> shift_bits) | (a[i + 1] << (64 - shift_bits));
    }
    r[num - 1 - shift_words] = a[num - 1] >> shift_bits;
  }
  memset(r + num - shift_words, 0, shift_words * sizeof(BN_ULONG));
}

void bn_rshift1_words(BN_ULONG *r, const BN_ULONG *a, size_t num) {
  if (num == 0) return;
  for (size_t i = 0; i < num - 1; i++) r[i] = (a[i] >> 1) | (a[i + 1] << 63);
  r[num - 1] = a[num - 1] >> 1;
}

int BN_rshift1(BIGNUM *r, const BIGNUM *a) {
  if (!bn_wexpand(r, a->width)) return 0;
  bn_rshift1_words(r->d, a->d, a->width);
  r->width = a->width;
  r->neg = a->neg;
  bn_set_minimal_width(r);
  return 1;
}

int BN_rshift(BIGNUM *r, const BIGNUM *a, int n) {
  if (n < 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!bn_wexpand(r, a->width)) return 0;
  bn_rshift_words(r->d, a->d, static_cast<unsigned>(n), a->width);
  r->neg = a->neg;
  r->width = a->width;
  bn_set_minimal_width(r);
  return 1;
}

int bn_rshift_secret_shift(BIGNUM *r, const BIGNUM *a, unsigned n, BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (tmp == nullptr || !BN_copy(r, a) || !bn_wexpand(tmp, r->width)) goto err;
  // Shift conditionally by each power of two.
  for (unsigned i = 0; (static_cast<unsigned>(r->width) * 64) >> i != 0; i++) {
    // The mask is all ones when bit i of n is set and 0 otherwise, so the shift is computed either
    // way and the mask picks the result. n = 5 shifts by 1 and then by 4. For a width of 2, i runs
    // from 0 to 7, which covers shifts up to 255.
    BN_ULONG mask = 0u - static_cast<BN_ULONG>((n >> i) & 1);
    bn_rshift_words(tmp->d, r->d, 1u << i, r->width);
    bn_select_words(r->d, mask, tmp->d, r->d, r->width);
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

int BN_lshift(BIGNUM *r, const BIGNUM *a, int n) {
  if (n < 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  r->neg = a->neg;
  int nw = n / 64;
  if (!bn_wexpand(r, a->width + nw + 1)) return 0;
  int lb = n % 64, rb = 64 - lb;
  BN_ULONG *t = r->d;
  const BN_ULONG *f = a->d;
  t[a->width + nw] = 0;
  if (lb == 0) {
    for (int i = a->width - 1; i >= 0; i--) t[nw + i] = f[i];
  } else {
    // Going from the top word down, each word is read before it is overwritten when r is a. The
    // word above the top one was zeroed earlier, so the first OR adds to a clean value.
    for (int i = a->width - 1; i >= 0; i--) {
      BN_ULONG l = f[i];
      t[nw + i + 1] |= l >> rb;
      t[nw + i] = l << lb;
    }
  }
  if (nw > 0) memset(t, 0, sizeof(BN_ULONG) * nw);
  r->width = a->width + nw + 1;
  bn_set_minimal_width(r);
  return 1;
}

int BN_lshift1(BIGNUM *r, const BIGNUM *a) {
  if (r != a) {
    r->neg = a->neg;
    if (!bn_wexpand(r, a->width + 1)) return 0;
    r->width = a->width;
  } else {
    if (!bn_wexpand(r, a->width + 1)) return 0;
  }
  const BN_ULONG *ap = a->d;
  BN_ULONG *rp = r->d;
  BN_ULONG c = 0;
  for (int i = 0; i < a->width; i++) {
    BN_ULONG t = *(ap++);
    *(rp++) = (t << 1) | c;
    c = t >> 63;
  }
  if (c) {
    *rp = 1;
    r->width++;
  }
  return 1;
}

}  // extern "C"

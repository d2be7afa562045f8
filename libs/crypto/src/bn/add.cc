// Signed and unsigned addition and subtraction, and the word-array carry
// chains under them.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

extern "C" {

// Adds and subtracts multi-word integers whose 64-bit words run from lowest to highest. The signed
// functions use the two signs to choose between adding and subtracting magnitudes, and a
// comparison puts the larger magnitude first before a subtraction. The word chains beneath pass a
// carry or borrow from word to word and return the last one. The constant-time forms may leave
// zero words at the top, which their callers here strip.
BN_ULONG bn_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG c = 0;
  for (size_t i = 0; i < n; i++) r[i] = addc(a[i], b[i], c, &c);
  return c;
}

BN_ULONG bn_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n) {
  BN_ULONG c = 0;
  for (size_t i = 0; i < n; i++) r[i] = subc(a[i], b[i], c, &c);
  return c;
}

int bn_uadd_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (a->width < b->width) {
    const BIGNUM *tmp = a;
    a = b;
    b = tmp;
  }
  // Both widths are copied before r->width is written, because r may be the same object as a or b.
  // The extra word takes the final carry, even when that is 0.
  int max = a->width, min = b->width;
  if (!bn_wexpand(r, max + 1)) return 0;
  r->width = max + 1;
  BN_ULONG carry = bn_add_words(r->d, a->d, b->d, min);
  for (int i = min; i < max; i++) r->d[i] = addc(a->d[i], 0, carry, &carry);
  r->d[max] = carry;
  return 1;
}

int BN_uadd(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (!bn_uadd_consttime(r, a, b)) return 0;
  bn_set_minimal_width(r);
  return 1;
}

int bn_usub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  int b_width = b->width;
  // A wider b is acceptable while its extra words are all zero; ORing them together keeps the time
  // dependent on the widths alone.
  if (b_width > a->width) {
    BN_ULONG acc = 0;
    for (int i = a->width; i < b_width; i++) acc |= b->d[i];
    if (constant_time_declassify_int(acc != 0)) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_ARG2_LT_ARG3);
      return 0;
    }
    b_width = a->width;
  }
  if (!bn_wexpand(r, a->width)) return 0;
  BN_ULONG borrow = bn_sub_words(r->d, a->d, b->d, b_width);
  for (int i = b_width; i < a->width; i++) r->d[i] = subc(a->d[i], 0, borrow, &borrow);
  // Only reveals that the precondition |a| >= |b| was broken.
  if (constant_time_declassify_int(static_cast<int>(borrow))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_ARG2_LT_ARG3);
    return 0;
  }
  r->width = a->width;
  r->neg = 0;
  return 1;
}

int BN_usub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (!bn_usub_consttime(r, a, b)) return 0;
  bn_set_minimal_width(r);
  return 1;
}

int BN_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (a->neg == b->neg) {
    int neg = a->neg;
    if (!bn_uadd_consttime(r, a, b)) return 0;
    r->neg = neg;
    bn_set_minimal_width(r);
    return 1;
  }
  // Different signs: subtract the smaller magnitude from the larger.
  int cmp = bn_cmp_words_consttime(a->d, a->width, b->d, b->width);
  if (cmp < 0) {
    int neg = b->neg;
    if (!bn_usub_consttime(r, b, a)) return 0;
    r->neg = neg;
  } else {
    int neg = a->neg;
    if (!bn_usub_consttime(r, a, b)) return 0;
    r->neg = neg;
  }
  bn_set_minimal_width(r);
  return 1;
}

int BN_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
  if (a->neg != b->neg) {
    int neg = a->neg;
    if (!bn_uadd_consttime(r, a, b)) return 0;
    r->neg = neg;
    bn_set_minimal_width(r);
    return 1;
  }
  int cmp = bn_cmp_words_consttime(a->d, a->width, b->d, b->width);
  // The sign is read first because r may be a, and the subtraction clears r->neg. For 3 - 5 the
  // comparison is negative, 5 - 3 leaves 2, and the flipped sign makes it -2.
  int a_neg = a->neg;
  if (cmp < 0) {
    if (!bn_usub_consttime(r, b, a)) return 0;
    r->neg = !a_neg;
  } else {
    if (!bn_usub_consttime(r, a, b)) return 0;
    r->neg = a_neg;
  }
  bn_set_minimal_width(r);
  return 1;
}

int BN_add_word(BIGNUM *a, BN_ULONG w) {
  if (w == 0) return 1;
  if (BN_is_zero(a)) return BN_set_word(a, w);
  // With a negative, w comes off the magnitude: -5 + 3 is -(5 - 3) = -2, while -3 + 5 computes 3 -
  // 5 = -2 and flips it to 2. A zero result keeps its sign clear.
  if (a->neg) {
    a->neg = 0;
    int ret = BN_sub_word(a, w);
    if (!BN_is_zero(a)) a->neg = !a->neg;
    return ret;
  }
  int i;
  for (i = 0; w != 0 && i < a->width; i++) {
    BN_ULONG l = a->d[i] + w;
    w = l < w;
    a->d[i] = l;
  }
  if (w && i == a->width) {
    if (!bn_wexpand(a, a->width + 1)) return 0;
    a->width++;
    a->d[i] = w;
  }
  return 1;
}

int BN_sub_word(BIGNUM *a, BN_ULONG w) {
  if (w == 0) return 1;
  if (BN_is_zero(a)) {
    if (!BN_set_word(a, w)) return 0;
    BN_set_negative(a, 1);
    return 1;
  }
  if (a->neg) {
    a->neg = 0;
    int ret = BN_add_word(a, w);
    a->neg = 1;
    return ret;
  }
  if (bn_minimal_width(a) == 1 && a->d[0] < w) {
    a->d[0] = w - a->d[0];
    a->width = 1;
    a->neg = 1;
    return 1;
  }
  int i = 0;
  // The value is at least w here, so a borrow ends at some higher non-zero word. After the first
  // word just the borrow of 1 is left to subtract.
  for (;;) {
    if (a->d[i] >= w) {
      a->d[i] -= w;
      break;
    }
    a->d[i] -= w;
    i++;
    w = 1;
  }
  if (a->d[i] == 0 && i == a->width - 1) a->width--;
  bn_set_minimal_width(a);
  return 1;
}

}  // extern "C"

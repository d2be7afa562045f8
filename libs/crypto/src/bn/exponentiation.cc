// Modular exponentiation: integer powers, sliding windows for public
// exponents (Montgomery or reciprocal reduction), the constant-time fixed
// window for secret exponents with its vector fast paths, two bases, and the
// fixed-width forms.
#include <string.h>

#include <atomic>

#include "bn/internal.h"

using namespace quzlc;

namespace {

// Process-wide switch that lets BN_mod_exp_mont_consttime_x2 pass its CPU feature test.
std::atomic<bool> g_force_ifma{false};

// Longer exponents repay a larger table, which holds 2^(window - 1) odd powers: a 256-bit exponent
// gets window 5 and 16 entries. The largest result is 6, which matches kTableSize, so the two must
// change together.
int window_bits_for_exponent_size(size_t b) {
  if (b > 671) return 6;
  if (b > 239) return 5;
  if (b > 79) return 4;
  if (b > 23) return 3;
  return 1;
}

constexpr int kTableSize = 32;  // 1 << (6 - 1)

// Sliding window over the bits of p with product `mul` (r = x * y) and
// squaring `sqr`; table[i] = a^(2i+1). `copy` sets r from a table entry.
template <typename Mul, typename Sqr, typename Copy>
int sliding_window(int bits, int window, const BIGNUM *p, BIGNUM *r, BIGNUM **val, Mul mul,
                   Sqr sqr, Copy copy) {
  // Until the first window is loaded the result is implicitly one. This saves squarings of one,
  // and r is not read before then.
  bool r_is_one = true;
  int wstart = bits - 1;
  for (;;) {
    if (!BN_is_bit_set(p, wstart)) {
      if (!r_is_one && !sqr(r)) return 0;
      if (wstart == 0) break;
      wstart--;
      continue;
    }
    // A window starts at a set bit and ends at the last set bit within reach, so its value is odd.
    // For exponent 11 (binary 1011) and window 3, the first window is 101: it loads a^5 and leaves
    // one bit. One squaring and a multiplication then give a^11.
    int wvalue = 1, wsize = 0;
    for (int i = 1; i < window && i <= wstart; i++) {
      if (BN_is_bit_set(p, wstart - i)) {
        wvalue <<= (i - wsize);
        wvalue |= 1;
        wsize = i;
      }
    }
    QUZLC_CHECK((wvalue & 1) && wvalue < (1 << window));
    if (!r_is_one) {
      // The window spans wsize + 1 exponent bits, and each needs one squaring before the table
      // entry is multiplied in.
      for (int i = 0; i < wsize + 1; i++) {
        if (!sqr(r)) return 0;
      }
    }
    if (r_is_one) {
      if (!copy(r, val[wvalue >> 1])) return 0;
    } else {
      if (!mul(r, val[wvalue >> 1])) return 0;
    }
    r_is_one = false;
    // The window ended at bit 0. Without this exit wstart would become -1.
    if (wstart == wsize) break;
    wstart -= wsize + 1;
  }
  // Callers pass the exact bit length of a nonzero exponent, so its top bit is set and at least
  // one window was loaded.
  QUZLC_CHECK(!r_is_one);
  return 1;
}

// Serves even moduli, which Montgomery reduction cannot handle. The time depends on the exponent.
// r is written while p is still being read, so r must not be p.
int mod_exp_recp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
  int bits = static_cast<int>(BN_num_bits(p));
  if (bits == 0) return BN_one(r);
  int ret = 0;
  BN_RECP_CTX recp;
  memset(&recp, 0, sizeof(recp));
  BN_init(&recp.modulus);
  BN_init(&recp.reciprocal);
  BN_CTX_start(ctx);
  BIGNUM *aa = BN_CTX_get(ctx);
  BIGNUM *val[kTableSize];
  val[0] = BN_CTX_get(ctx);
  if (aa == nullptr || val[0] == nullptr) goto err;
  // The reciprocal context needs a nonnegative modulus. It keeps its own copy, so aa is free to
  // hold a^2 later.
  if (m->neg) {
    if (!BN_copy(aa, m)) goto err;
    aa->neg = 0;
    if (!BN_RECP_CTX_set(&recp, aa)) goto err;
  } else {
    if (!BN_RECP_CTX_set(&recp, m)) goto err;
  }
  if (!BN_nnmod(val[0], a, m, ctx)) goto err;
  // The exponent is nonzero here, so a zero base gives zero.
  if (BN_is_zero(val[0])) {
    BN_zero(r);
    ret = 1;
    goto err;
  }
  {
    int window = window_bits_for_exponent_size(bits);
    if (window > 1) {
      if (!BN_mod_mul_reciprocal(aa, val[0], val[0], &recp, ctx)) goto err;
      // Each step multiplies by aa, which holds a^2, so the entries are a, a^3, a^5 and so on.
      for (int i = 1; i < 1 << (window - 1); i++) {
        val[i] = BN_CTX_get(ctx);
        if (val[i] == nullptr || !BN_mod_mul_reciprocal(val[i], val[i - 1], aa, &recp, ctx)) {
          goto err;
        }
      }
    }
    if (!BN_one(r)) goto err;
    auto mul = [&](BIGNUM *x, const BIGNUM *y) {
      return BN_mod_mul_reciprocal(x, x, y, &recp, ctx);
    };
    auto sqr = [&](BIGNUM *x) { return BN_mod_mul_reciprocal(x, x, x, &recp, ctx); };
    auto copy = [](BIGNUM *x, const BIGNUM *y) { return BN_copy(x, y) != nullptr; };
    if (!sliding_window(bits, window, p, r, val, mul, sqr, copy)) goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  // These two numbers own their storage and are not part of ctx. They were initialised before the
  // first jump to err, so freeing them is valid on each path.
  BN_free(&recp.modulus);
  BN_free(&recp.reciprocal);
  return ret;
}

// Constant-time power table, row layout (one-word moduli).
int copy_to_prebuf(const BIGNUM *b, int top, BN_ULONG *table, int idx, int window) {
  QUZLC_CHECK(window == 5);
  return bn_copy_words(table + idx * top, top, b);
}

// Reads all 32 rows and keeps one through a mask, so the memory accesses do not reveal idx. The
// barrier keeps the compiler from turning the mask back into a branch.
int copy_from_prebuf(BIGNUM *b, int top, const BN_ULONG *table, int idx, int window) {
  QUZLC_CHECK(window == 5);
  if (!bn_wexpand(b, top)) return 0;
  memset(b->d, 0, sizeof(BN_ULONG) * top);
  const int width = 1 << window;
  for (int i = 0; i < width; i++, table += top) {
    BN_ULONG mask = value_barrier(constant_time_eq_int(i, idx));
    for (int j = 0; j < top; j++) b->d[j] |= table[j] & mask;
  }
  b->width = top;
  return 1;
}

}  // namespace

namespace quzlc {
void bn_force_ifma_for_testing(bool on) { g_force_ifma.store(on); }
bool bn_ifma_forced() { return g_force_ifma.load(); }
}  // namespace quzlc

extern "C" {

// Plain integer power with no modulus, taking the exponent from its lowest bit: v is squared at
// each step and multiplied into rr where the bit is set. For p = 5, rr starts as a, skips a^2 and
// takes in a^4.
int BN_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  // a and p are read after rr is first written, so an aliased r is replaced by scratch space.
  BIGNUM *rr = (r == a || r == p) ? BN_CTX_get(ctx) : r;
  BIGNUM *v = BN_CTX_get(ctx);
  if (rr == nullptr || v == nullptr) goto err;
  if (BN_copy(v, a) == nullptr) goto err;
  {
    int bits = static_cast<int>(BN_num_bits(p));
    if (BN_is_odd(p)) {
      if (BN_copy(rr, a) == nullptr) goto err;
    } else {
      if (!BN_one(rr)) goto err;
    }
    for (int i = 1; i < bits; i++) {
      if (!BN_sqr(v, v, ctx)) goto err;
      if (BN_is_bit_set(p, i) && !BN_mul(rr, rr, v, ctx)) goto err;
    }
  }
  if (r != rr && !BN_copy(r, rr)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Reduces the base if needed, then picks the method by the modulus's parity. The reduced base is
// stored in r while p and m are still needed, so r must be neither of them.
int BN_mod_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx) {
  if (m->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (a->neg || BN_ucmp(a, m) >= 0) {
    if (!BN_nnmod(r, a, m, ctx)) return 0;
    a = r;
  }
  if (BN_is_odd(m)) return BN_mod_exp_mont(r, a, p, m, ctx, nullptr);
  return mod_exp_recp(r, a, p, m, ctx);
}

// Sliding-window exponentiation whose time and table accesses depend on p, so p must be public. rr
// is written only once the inputs are no longer needed and may alias them.
int BN_mod_exp_mont(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                    BN_CTX *ctx, const BN_MONT_CTX *mont) {
  if (!BN_is_odd(m)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (m->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (a->neg || BN_ucmp(a, m) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int bits = static_cast<int>(BN_num_bits(p));
  if (bits == 0) {
    // Modulo 1 the only residue is 0, so even a zero exponent gives 0 and not 1.
    if (BN_abs_is_word(m, 1)) {
      BN_zero(rr);
      return 1;
    }
    return BN_one(rr);
  }
  int ret = 0;
  BIGNUM *val[kTableSize];
  BN_MONT_CTX *new_mont = nullptr;
  BN_CTX_start(ctx);
  BIGNUM *r = BN_CTX_get(ctx);
  val[0] = BN_CTX_get(ctx);
  if (r == nullptr || val[0] == nullptr) goto err;
  if (mont == nullptr) {
    // A context made here is released at err. One supplied by the caller is left alone.
    new_mont = BN_MONT_CTX_new_consttime(m, ctx);
    if (new_mont == nullptr) goto err;
    mont = new_mont;
  }
  {
    int window = window_bits_for_exponent_size(bits);
    if (!BN_to_montgomery(val[0], a, mont, ctx)) goto err;
    if (window > 1) {
      BIGNUM *d = BN_CTX_get(ctx);
      if (d == nullptr || !BN_mod_mul_montgomery(d, val[0], val[0], mont, ctx)) goto err;
      for (int i = 1; i < 1 << (window - 1); i++) {
        val[i] = BN_CTX_get(ctx);
        if (val[i] == nullptr || !BN_mod_mul_montgomery(val[i], val[i - 1], d, mont, ctx)) {
          goto err;
        }
      }
    }
    auto mul = [&](BIGNUM *x, const BIGNUM *y) {
      return BN_mod_mul_montgomery(x, x, y, mont, ctx);
    };
    auto sqr = [&](BIGNUM *x) { return BN_mod_mul_montgomery(x, x, x, mont, ctx); };
    auto copy = [](BIGNUM *x, const BIGNUM *y) { return BN_copy(x, y) != nullptr; };
    if (!sliding_window(bits, window, p, r, val, mul, sqr, copy)) goto err;
  }
  if (!BN_from_montgomery(rr, r, mont, ctx)) goto err;
  ret = 1;
err:
  BN_MONT_CTX_free(new_mont);
  BN_CTX_end(ctx);
  return ret;
}

// Sliding window on raw words with stack storage only, for moduli of up to nine words. The base
// and the result are both in Montgomery form. The exponent must be public, and misuse aborts
// because there is no error return.
void bn_mod_exp_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num, const BN_ULONG *p,
                           size_t num_p, const BN_MONT_CTX *mont) {
  if (num != static_cast<size_t>(mont->N.width) || num > 9 ||
      num_p >= (static_cast<size_t>(1) << 58)) {
    abort();
  }
  QUZLC_CHECK(BN_is_odd(&mont->N));
  while (num_p != 0 && p[num_p - 1] == 0) num_p--;
  if (num_p == 0) {
    // Converting RR, which is R^2 mod N, out of Montgomery form gives R mod N, the Montgomery form
    // of one.
    bn_from_montgomery_small(r, num, mont->RR.d, num, mont);
    return;
  }
  size_t bits = BN_num_bits_word(p[num_p - 1]) + (num_p - 1) * 64;
  int window = window_bits_for_exponent_size(bits);
  // val has 16 rows, just enough for the odd powers of a 5-bit window.
  if (window > 5) window = 5;
  BN_ULONG val[16][9];
  memcpy(val[0], a, num * sizeof(BN_ULONG));
  if (window > 1) {
    BN_ULONG d[9];
    bn_mod_mul_montgomery_small(d, val[0], val[0], num, mont);
    for (int i = 1; i < 1 << (window - 1); i++) {
      bn_mod_mul_montgomery_small(val[i], val[i - 1], d, num, mont);
    }
  }
  // The same scheme as sliding_window. wstart is unsigned here, so both exits must come before the
  // subtraction that would wrap it.
  bool r_is_one = true;
  size_t wstart = bits - 1;
  for (;;) {
    if (!bn_is_bit_set_words(p, num_p, wstart)) {
      if (!r_is_one) bn_mod_mul_montgomery_small(r, r, r, num, mont);
      if (wstart == 0) break;
      wstart--;
      continue;
    }
    unsigned wvalue = 1, wsize = 0;
    for (int i = 1; i < window && static_cast<size_t>(i) <= wstart; i++) {
      if (bn_is_bit_set_words(p, num_p, wstart - i)) {
        wvalue <<= (i - wsize);
        wvalue |= 1;
        wsize = i;
      }
    }
    if (!r_is_one) {
      for (unsigned i = 0; i < wsize + 1; i++) bn_mod_mul_montgomery_small(r, r, r, num, mont);
    }
    if (r_is_one) {
      memcpy(r, val[wvalue >> 1], num * sizeof(BN_ULONG));
    } else {
      bn_mod_mul_montgomery_small(r, r, val[wvalue >> 1], num, mont);
    }
    r_is_one = false;
    if (wstart == wsize) break;
    wstart -= wsize + 1;
  }
  ZIDUVUD_cleanse(val, sizeof(val));
}

// Inverts through Fermat's little theorem as a^(p-2), so the modulus must be prime and public. A
// zero input gives zero for an odd prime.
void bn_mod_inverse0_prime_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num,
                                      const BN_MONT_CTX *mont) {
  if (num != static_cast<size_t>(mont->N.width) || num > 9) abort();
  BN_ULONG p_minus_two[9];
  memcpy(p_minus_two, mont->N.d, num * sizeof(BN_ULONG));
  const BN_ULONG kTwo = 2;
  if (p_minus_two[0] >= kTwo) {
    p_minus_two[0] -= kTwo;
  } else {
    p_minus_two[0] -= kTwo;
    // Carries the borrow upward until a word that was nonzero before its decrement absorbs it. The
    // words {1, 1} for 2^64 + 1 become {2^64 - 1, 0}.
    for (size_t i = 1; i < num; i++) {
      if (p_minus_two[i]-- != 0) break;
    }
  }
  bn_mod_exp_mont_small(r, a, num, p_minus_two, num, mont);
}

int BN_mod_exp_mont_consttime(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                              BN_CTX *ctx, const BN_MONT_CTX *mont) {
  // The modulus's parity and bit length are public; its other bits are not.
  if (!constant_time_declassify_int(BN_is_odd(m))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (m->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // The comparison reveals only whether a was reduced, which is public.
  if (a->neg || constant_time_declassify_int(BN_ucmp(a, m)) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  // The exponent's width, not its bit count, is public.
  int max_bits = p->width * 64;
  // Leading zero bits are processed like all others, so the running time does not show the
  // exponent's real length.
  int bits = max_bits;
  if (bits == 0) {
    if (constant_time_declassify_int(BN_abs_is_word(m, 1))) {
      BN_zero(rr);
      return 1;
    }
    return BN_one(rr);
  }

  int ret = 0;
  BN_MONT_CTX *new_mont = nullptr;
  BN_ULONG *powerbuf = nullptr;
  void *powerbuf_free = nullptr;
  size_t powerbuf_len = 0;
  alignas(64) uint8_t storage[5568];
  if (mont == nullptr) {
    new_mont = BN_MONT_CTX_new_consttime(m, ctx);
    if (new_mont == nullptr) goto err;
    mont = new_mont;
  }
  {
    const int top = mont->N.width;
    // 1024-bit AVX2 path: only where the MULX kernels are not all present.
    if (a->width == 16 && p->width == 16 && bn_num_bits_public(m) == 1024 && cpu_has_avx2() &&
        !(cpu_has_bmi1() && cpu_has_bmi2() && cpu_has_adx())) {
      if (!bn_wexpand(rr, 16)) goto err;
      RSAZ_1024_mod_exp_avx2(rr->d, a->d, p->d, m->d, mont->RR.d, mont->n0[0],
                             reinterpret_cast<BN_ULONG *>(storage));
      rr->width = 16;
      rr->neg = 0;
      ret = 1;
      goto err;
    }
    QUZLC_CHECK(top <= BN_MONTGOMERY_MAX_WORDS);
    const int window = 5;
    const int num_powers = 1 << window;
    // The buffer holds 32 powers and three more rows of top words: tmp, am and a copy of the
    // modulus. Moduli of up to 19 words need at most 5320 bytes and use the stack array.
    powerbuf_len = sizeof(BN_ULONG) * (num_powers + 3) * top;
    if (top < 20) {
      static_assert(sizeof(storage) >= sizeof(BN_ULONG) * 35 * 19, "stack buffer");
      powerbuf = reinterpret_cast<BN_ULONG *>(storage);
    } else {
      // The extra 64 bytes leave room to round the start up to a 64-byte boundary. The original
      // pointer is kept for freeing.
      powerbuf_free = ZIDUVUD_zalloc(powerbuf_len + 64);
      if (powerbuf_free == nullptr) goto err;
      powerbuf = reinterpret_cast<BN_ULONG *>(
          (reinterpret_cast<uintptr_t>(powerbuf_free) + 63) & ~static_cast<uintptr_t>(63));
    }
    memset(powerbuf, 0, powerbuf_len);

    // tmp and am live in the buffer after the table.
    BIGNUM tmp, am;
    BN_init(&tmp);
    BN_init(&am);
    tmp.d = powerbuf + top * num_powers;
    am.d = tmp.d + top;
    tmp.width = am.width = 0;
    tmp.dmax = am.dmax = top;
    tmp.flags = am.flags = BN_FLAG_STATIC_WORDS;

    // tmp becomes power 0, which is one in Montgomery form. Both starting values are widened to
    // exactly top words, because the kernels below always process that many.
    if (!bn_one_to_montgomery(&tmp, mont, ctx) || !bn_resize_words(&tmp, top)) goto err;
    QUZLC_CHECK(!a->neg);
    if (!BN_to_montgomery(&am, a, mont, ctx) || !bn_resize_words(&am, top)) goto err;

    if (top >= 2) {
      BN_ULONG *np = am.d + top;
      const BN_ULONG *n0 = mont->n0;
      memcpy(np, mont->N.d, top * sizeof(BN_ULONG));
      bn_scatter5(tmp.d, top, powerbuf, 0);
      bn_scatter5(am.d, am.width, powerbuf, 1);
      bn_mul_mont(tmp.d, am.d, am.d, np, n0, top);
      bn_scatter5(tmp.d, top, powerbuf, 2);
      // Powers 4, 8 and 16 come from repeated squaring of power 2.
      for (int i = 4; i < 32; i *= 2) {
        bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
        bn_scatter5(tmp.d, top, powerbuf, i);
      }
      // Each odd power is the base times the even power just below it, which earlier rounds have
      // already stored. Doubling then fills in its multiples: i = 3 also yields 6, 12 and 24, and
      // i = 5 yields 10 and 20.
      for (int i = 3; i < 32; i += 2) {
        bn_mul_mont_gather5(tmp.d, am.d, powerbuf, np, n0, top, i - 1);
        bn_scatter5(tmp.d, top, powerbuf, i);
        for (int j = 2 * i; j < 32; j *= 2) {
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_scatter5(tmp.d, top, powerbuf, j);
        }
      }
      // bits now indexes the top bit. The first window takes bits % 5 + 1 bits so that a multiple
      // of five remains: for 256 bits it takes one and leaves 51 full windows.
      bits--;
      int wvalue = 0;
      for (int i = bits % 5; i >= 0; i--, bits--) wvalue = (wvalue << 1) + BN_is_bit_set(p, bits);
      bn_gather5(tmp.d, top, powerbuf, wvalue);
      QUZLC_CHECK(bits == -1 || (bits + 1) % 5 == 0);

      if (top % 8 != 0) {
        while (bits >= 0) {
          // Every window costs five squarings and one multiplication, even when its value is 0.
          // Entry 0 is one, so that multiplication changes nothing but keeps the sequence of
          // operations fixed.
          wvalue = 0;
          for (int i = 0; i < 5; i++, bits--) wvalue = (wvalue << 1) + BN_is_bit_set(p, bits);
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, top);
          bn_mul_mont_gather5(tmp.d, tmp.d, powerbuf, np, n0, top, wvalue);
        }
      } else {
        const uint8_t *p_bytes = reinterpret_cast<const uint8_t *>(p->d);
        QUZLC_CHECK(bits < max_bits);
        QUZLC_CHECK(max_bits >= 64);
        // The 16-bit read below must not pass the exponent's last byte.
        if (bits - 4 >= max_bits - 8) {
          // For a 512-bit exponent the first window takes two bits and leaves bits at 509. The
          // next one covers bits 505 to 509, all in the last byte, so a single byte is read and
          // shifted right by 1.
          wvalue = p_bytes[p->width * 8 - 1];
          wvalue = (wvalue >> ((bits - 4) & 7)) & 0x1f;
          bits -= 5;
          bn_power5(tmp.d, tmp.d, powerbuf, np, n0, top, wvalue);
        }
        while (bits >= 0) {
          int first_bit = bits - 4;
          uint16_t val;
          // A five-bit window may straddle two bytes. At most 7 bits are shifted out, so 16 bits
          // always contain it.
          memcpy(&val, p_bytes + (first_bit >> 3), sizeof(val));
          val >>= first_bit & 7;
          val &= 0x1f;
          bits -= 5;
          bn_power5(tmp.d, tmp.d, powerbuf, np, n0, top, val);
        }
      }
    } else {
      // One word: row layout, masked scans.
      if (!copy_to_prebuf(&tmp, top, powerbuf, 0, window) ||
          !copy_to_prebuf(&am, top, powerbuf, 1, window)) {
        goto err;
      }
      if (!BN_mod_mul_montgomery(&tmp, &am, &am, mont, ctx) ||
          !copy_to_prebuf(&tmp, top, powerbuf, 2, window)) {
        goto err;
      }
      // Each power is the previous one times the base, so the table fills in order.
      for (int i = 3; i < num_powers; i++) {
        if (!BN_mod_mul_montgomery(&tmp, &am, &tmp, mont, ctx) ||
            !copy_to_prebuf(&tmp, top, powerbuf, i, window)) {
          goto err;
        }
      }
      bits--;
      int wvalue = 0;
      for (int i = bits % window; i >= 0; i--, bits--) {
        wvalue = (wvalue << 1) + BN_is_bit_set(p, bits);
      }
      if (!copy_from_prebuf(&tmp, top, powerbuf, wvalue, window)) goto err;
      while (bits >= 0) {
        wvalue = 0;
        for (int i = 0; i < window; i++, bits--) {
          if (!BN_mod_mul_montgomery(&tmp, &tmp, &tmp, mont, ctx)) goto err;
          wvalue = (wvalue << 1) + BN_is_bit_set(p, bits);
        }
        // am can be overwritten by the selected entry because the base is already stored in row 1.
        if (!copy_from_prebuf(&am, top, powerbuf, wvalue, window) ||
            !BN_mod_mul_montgomery(&tmp, &tmp, &am, mont, ctx)) {
          goto err;
        }
      }
    }
    // The kernels may leave a value below R but not below N; this reduces
    // fully.
    if (!BN_from_montgomery(rr, &tmp, mont, ctx)) goto err;
    ret = 1;
  }
err:
  BN_MONT_CTX_free(new_mont);
  // The stack buffer holds powers of the base and is not released through the allocator, so it has
  // to be wiped here.
  if (powerbuf != nullptr && powerbuf_free == nullptr) {
    ZIDUVUD_cleanse(powerbuf, powerbuf_len);
  }
  ZIDUVUD_free(powerbuf_free);
  return ret;
}

// Runs two independent exponentiations, together in one vector kernel when both have the same
// supported size of 1024, 1536 or 2048 bits, and otherwise one after the other.
int BN_mod_exp_mont_consttime_x2(BIGNUM *rr1, const BIGNUM *a1, const BIGNUM *p1,
                                 const BIGNUM *m1, const BN_MONT_CTX *in_mont1, BIGNUM *rr2,
                                 const BIGNUM *a2, const BIGNUM *p2, const BIGNUM *m2,
                                 const BN_MONT_CTX *in_mont2, BN_CTX *ctx) {
  const bool caps = (cpu_has_avx512f() && cpu_has_avx512dq() && cpu_has_avx512ifma() &&
                     cpu_has_avx512bw() && cpu_has_avx512vl()) ||
                    bn_ifma_forced();
  const int n = a1->width;
  const bool sizes = (n == 16 || n == 24 || n == 32) && p1->width == n &&
                     static_cast<int>(bn_num_bits_public(m1)) == 64 * n && a2->width == n &&
                     p2->width == n && static_cast<int>(bn_num_bits_public(m2)) == 64 * n;
  if (!(caps && sizes)) {
    // Both calls run even if the first fails, and success requires both.
    int ret1 = BN_mod_exp_mont_consttime(rr1, a1, p1, m1, ctx, in_mont1);
    int ret2 = BN_mod_exp_mont_consttime(rr2, a2, p2, m2, ctx, in_mont2);
    return ret1 && ret2;
  }
  // The vector kernel takes its constants from the contexts, so here both must be supplied. The
  // fallback above also accepts null ones.
  if (in_mont1 == nullptr || in_mont2 == nullptr || !bn_wexpand(rr1, n) ||
      !bn_wexpand(rr2, n)) {
    return 0;
  }
  if (!constant_time_declassify_int(BN_is_odd(m1) & BN_is_odd(m2))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (m1->neg || m2->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (a1->neg || constant_time_declassify_int(BN_ucmp(a1, m1)) >= 0 || a2->neg ||
      constant_time_declassify_int(BN_ucmp(a2, m2)) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int ret = RSAZ_mod_exp_avx512_x2(rr1->d, a1->d, p1->d, m1->d, in_mont1->RR.d,
                                   in_mont1->n0[0], rr2->d, a2->d, p2->d, m2->d,
                                   in_mont2->RR.d, in_mont2->n0[0], 64 * n);
  // The widths are set to the full n words, so leading zero words stay in place and the results
  // may not be minimal.
  rr1->width = n;
  rr1->neg = 0;
  rr2->width = n;
  rr2->neg = 0;
  return ret;
}

int BN_mod_exp_mont_word(BIGNUM *rr, BN_ULONG a, const BIGNUM *p, const BIGNUM *m,
                         BN_CTX *ctx, const BN_MONT_CTX *mont) {
  // BN_mod_exp_mont refuses a base that is not below m. Only a one-word modulus can be less than
  // or equal to a word, so longer ones need no reduction.
  if (bn_minimal_width(m) == 1) a %= m->d[0];
  BIGNUM a_bn;
  BN_init(&a_bn);
  if (!BN_set_word(&a_bn, a)) {
    ZIDUVUD_PUT_ERROR(BN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  int ret = BN_mod_exp_mont(rr, &a_bn, p, m, ctx, mont);
  BN_free(&a_bn);
  return ret;
}

// Computes a1^p1 * a2^p2 mod m as two separate exponentiations that share one Montgomery context.
// rr receives the first result before a2, p2 and m are used again, so it must not alias them.
int BN_mod_exp2_mont(BIGNUM *rr, const BIGNUM *a1, const BIGNUM *p1, const BIGNUM *a2,
                     const BIGNUM *p2, const BIGNUM *m, BN_CTX *ctx, const BN_MONT_CTX *mont) {
  BIGNUM tmp;
  BN_init(&tmp);
  int ret = 0;
  BN_MONT_CTX *new_mont = nullptr;
  if (mont == nullptr) {
    new_mont = BN_MONT_CTX_new_for_modulus(m, ctx);
    if (new_mont == nullptr) goto err;
    mont = new_mont;
  }
  // Only rr is converted to Montgomery form. Multiplying xR by the plain y removes the factor R,
  // so the product is already an ordinary residue and needs no conversion back.
  if (!BN_mod_exp_mont(rr, a1, p1, m, ctx, mont) ||
      !BN_mod_exp_mont(&tmp, a2, p2, m, ctx, mont) || !BN_to_montgomery(rr, rr, mont, ctx) ||
      !BN_mod_mul_montgomery(rr, rr, &tmp, mont, ctx)) {
    goto err;
  }
  ret = 1;
err:
  BN_MONT_CTX_free(new_mont);
  BN_free(&tmp);
  return ret;
}

}  // extern "C"

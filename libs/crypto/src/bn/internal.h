// Internal interface of the big-number code: word-array primitives, the
// fixed-width and constant-time routines, and the kernels. Not installed.
#pragma once

#include <stdlib.h>

#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/thread.h>

#include "core/constant_time.h"
#include "core/cpucap.h"
#include "core/internal.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

extern "C" {

// Representation (bn.cc).
int bn_wexpand(BIGNUM *bn, size_t words);
// Takes bits where bn_wexpand takes words; with 64-bit words, room for 2048 bits is the same
// request as 32 words.
int bn_expand(BIGNUM *bn, size_t bits);
int bn_resize_words(BIGNUM *bn, size_t words);
int bn_fits_in_words(const BIGNUM *bn, size_t num);
int bn_minimal_width(const BIGNUM *bn);
void bn_set_minimal_width(BIGNUM *bn);
int bn_set_words(BIGNUM *bn, const BN_ULONG *words, size_t num);
// Unlike bn_set_words this returns nothing, so a caller gets no failure to test for.
void bn_set_static_words(BIGNUM *bn, const BN_ULONG *words, size_t num);
int bn_copy_words(BN_ULONG *out, size_t num, const BIGNUM *bn);
// The mask is a whole word, not a 0/1 flag. A bitwise selection, like the one in final_sub, needs
// all ones or all zeros; a mask of 1 would mix the lowest bit of one input with the other bits of
// the second.
void bn_select_words(BN_ULONG *r, BN_ULONG mask, const BN_ULONG *a, const BN_ULONG *b,
                     size_t num);
int bn_cmp_words_consttime(const BN_ULONG *a, size_t a_len, const BN_ULONG *b, size_t b_len);
int bn_less_than_words(const BN_ULONG *a, const BN_ULONG *b, size_t len);
// out_len counts words and in_len counts bytes, so 20 bytes need 3 words (20 / 8 rounded up). Word
// arrays in this code run least significant word first, whatever the byte order of the input.
void bn_big_endian_to_words(BN_ULONG *out, size_t out_len, const uint8_t *in, size_t in_len);
void bn_little_endian_to_words(BN_ULONG *out, size_t out_len, const uint8_t *in,
                               size_t in_len);
void bn_words_to_big_endian(uint8_t *out, size_t out_len, const BN_ULONG *in, size_t in_len);
void bn_words_to_little_endian(uint8_t *out, size_t out_len, const BN_ULONG *in,
                               size_t in_len);
// num is in bytes here but in words in bn_fits_in_words: a limit of 256 bytes equals one of 32
// words.
void bn_assert_fits_in_bytes(const BIGNUM *bn, size_t num);

// Bits (bits.cc).
int bn_is_bit_set_words(const BN_ULONG *a, size_t num, size_t bit);
void bn_rshift_words(BN_ULONG *r, const BN_ULONG *a, unsigned shift, size_t num);
void bn_rshift1_words(BN_ULONG *r, const BN_ULONG *a, size_t num);
int bn_rshift_secret_shift(BIGNUM *r, const BIGNUM *a, unsigned n, BN_CTX *ctx);

// Addition and multiplication (add.cc, mul.cc).
int bn_uadd_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
int bn_usub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
int bn_mul_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
int bn_sqr_consttime(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
int bn_abs_sub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
BN_ULONG bn_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n);
BN_ULONG bn_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, size_t n);
// A product of n words by one word needs n + 1 words. r has room for n, so the top word comes back
// as the return value and the caller must place or add it.
BN_ULONG bn_mul_words(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w);
BN_ULONG bn_mul_add_words(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w);
void bn_sqr_words(BN_ULONG *r, const BN_ULONG *a, size_t n);
// Four words by four give eight. In this and the other fixed-size declarations the array bounds
// are only documentation: the parameters are plain pointers, so the compiler does not enforce the
// sizes and a shorter buffer would be overrun.
void bn_mul_comba4(BN_ULONG r[8], const BN_ULONG a[4], const BN_ULONG b[4]);
void bn_mul_comba8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]);
void bn_sqr_comba4(BN_ULONG r[8], const BN_ULONG a[4]);
void bn_sqr_comba8(BN_ULONG r[16], const BN_ULONG a[8]);
BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl);
void bn_mul_normal(BN_ULONG *r, const BN_ULONG *a, int na, const BN_ULONG *b, int nb);
void bn_sqr_normal(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp);
void bn_mul_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n2, int dna,
                      int dnb, BN_ULONG *t);
void bn_mul_part_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n, int tna,
                           int tnb, BN_ULONG *t);
void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t);
// The lengths are separate because a full product takes num_a + num_b words; 4 by 6 words needs
// room for 10.
void bn_mul_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a,
                  const BN_ULONG *b, size_t num_b);
void bn_sqr_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a);

// Division and modular arithmetic (div.cc).
int bn_div_consttime(BIGNUM *quotient, BIGNUM *remainder, const BIGNUM *numerator,
                     const BIGNUM *divisor, unsigned divisor_min_bits, BN_CTX *ctx);
// A remainder is below d, so it fits the 16-bit return type. d must not be zero, since there is no
// remainder by zero.
uint16_t bn_mod_u16_consttime(const BIGNUM *bn, uint16_t d);
int bn_mod_add_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                         BN_CTX *ctx);
int bn_mod_sub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                         BN_CTX *ctx);
int bn_mod_lshift_consttime(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m, BN_CTX *ctx);
int bn_mod_lshift1_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx);
BIGNUM *bn_resized_from_ctx(const BIGNUM *bn, size_t width, BN_CTX *ctx);
// carry is the word above a, so the value being reduced is carry * 2^(64 num) + a. A single
// subtraction is enough only when that value is below 2m: with m = 7, 12 becomes 5, but 15 would
// become 8, which is still too large.
BN_ULONG bn_reduce_once(BN_ULONG *r, const BN_ULONG *a, BN_ULONG carry, const BN_ULONG *m,
                        size_t num);
// With r as both input and output, the difference needs a second place until the choice between
// the two is made; tmp gives that room and must hold num words.
BN_ULONG bn_reduce_once_in_place(BN_ULONG *r, BN_ULONG carry, const BN_ULONG *m,
                                 BN_ULONG *tmp, size_t num);
// Both inputs are to be below m already. Their sum is then below 2m, which one conditional
// subtraction brings back into range.
void bn_mod_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, const BN_ULONG *m,
                      BN_ULONG *tmp, size_t num);
void bn_mod_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, const BN_ULONG *m,
                      BN_ULONG *tmp, size_t num);

// Montgomery (montgomery.cc).
void bn_mont_ctx_init(BN_MONT_CTX *mont);
void bn_mont_ctx_cleanup(BN_MONT_CTX *mont);
// The modulus has to be odd: n0 is an inverse modulo 2^64, and an even number has none.
int bn_mont_ctx_set_N_and_n0(BN_MONT_CTX *mont, const BIGNUM *mod);
// RR is R^2 mod N. A Montgomery product divides by R, so multiplying a by RR gives a * R mod N,
// which is how a number enters Montgomery form.
int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX *mont, BN_CTX *ctx);
// The kernels need n0 = -1/n mod 2^64, which depends on the lowest word of n alone. For a lowest
// word of 3 it is 0x5555555555555555, because 3 times that is 2^64 - 1, that is, -1.
BN_ULONG bn_mont_n0(const BIGNUM *n);
int BN_from_montgomery_word(BIGNUM *ret, BIGNUM *r, const BN_MONT_CTX *mont);
// a is not const: treat it as working space whose contents are lost after the call.
int bn_from_montgomery_in_place(BN_ULONG *r, size_t num_r, BN_ULONG *a, size_t num_a,
                                const BN_MONT_CTX *mont);
// One in Montgomery form is R mod N, not the word 1. For N = 7 and one word, R = 2^64 and the
// result is 2.
int bn_one_to_montgomery(BIGNUM *r, const BN_MONT_CTX *mont, BN_CTX *ctx);
int bn_less_than_montgomery_R(const BIGNUM *bn, const BN_MONT_CTX *mont);
int bn_mul_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                const BN_ULONG *n0, size_t num);
void bn_mod_mul_montgomery_small(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b,
                                 size_t num, const BN_MONT_CTX *mont);
void bn_to_montgomery_small(BN_ULONG *r, const BN_ULONG *a, size_t num,
                            const BN_MONT_CTX *mont);
void bn_from_montgomery_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a,
                              const BN_MONT_CTX *mont);

// Exponentiation (exponentiation.cc).
void bn_mod_exp_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num, const BN_ULONG *p,
                           size_t num_p, const BN_MONT_CTX *mont);
void bn_mod_inverse0_prime_mont_small(BN_ULONG *r, const BN_ULONG *a, size_t num,
                                      const BN_MONT_CTX *mont);
// Sixteen words are 1024 bits. storage is scratch space from the caller, 8 * 87 = 696 words or
// 5568 bytes, and the bound is not checked by the compiler.
void RSAZ_1024_mod_exp_avx2(BN_ULONG result[16], const BN_ULONG base[16],
                            const BN_ULONG exponent[16], const BN_ULONG m[16],
                            const BN_ULONG RR[16], BN_ULONG k0, BN_ULONG storage[8 * 87]);
// Two independent exponentiations in one call, each with its own base, exponent, modulus, RR and
// k0. They share modlen, so the two moduli must be of the same size.
int RSAZ_mod_exp_avx512_x2(uint64_t *res1, const uint64_t *base1, const uint64_t *exponent1,
                           const uint64_t *m1, const uint64_t *RR1, uint64_t k0_1,
                           uint64_t *res2, const uint64_t *base2, const uint64_t *exponent2,
                           const uint64_t *m2, const uint64_t *RR2, uint64_t k0_2,
                           int modlen);

// Inverses and GCD (gcd.cc).
int bn_mod_inverse_consttime(BIGNUM *r, int *out_no_inverse, const BIGNUM *a, const BIGNUM *n,
                             BN_CTX *ctx);
// For a prime p the inverse of a is a^(p-2) mod p, so p really has to be prime and a must not be a
// multiple of it. With p = 7 and a = 3, 3^5 = 243 leaves 5, and 3 * 5 = 15 leaves 1.
int bn_mod_inverse_prime(BIGNUM *out, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx,
                         const BN_MONT_CTX *mont_p);
int bn_mod_inverse_secret_prime(BIGNUM *out, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx,
                                const BN_MONT_CTX *mont_p);
// The answer goes to out_relatively_prime; the return value is separate from it and must be
// checked first.
int bn_is_relatively_prime(int *out_relatively_prime, const BIGNUM *x, const BIGNUM *y,
                           BN_CTX *ctx);
int bn_lcm_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
int bn_jacobi(const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);

// Random numbers (random.cc).
int bn_rand_range_words(BN_ULONG *out, BN_ULONG min_inclusive, const BN_ULONG *max_exclusive,
                        size_t len, const uint8_t additional_data[32]);
// The lower bound is a single word and belongs to the range, the upper one does not: with a
// minimum of 1 and a maximum of n, both 0 and n are outside.
int bn_in_range_words(const BN_ULONG *a, BN_ULONG min_inclusive,
                      const BN_ULONG *max_exclusive, size_t len);
int bn_rand_secret_range(BIGNUM *r, int *out_is_uniform, BN_ULONG min_inclusive,
                         const BIGNUM *max_exclusive);

// Kernels (kernels/). Numbers are word arrays of num words.
int bn_mul_mont_nohw(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                     const BN_ULONG *n0, size_t num);
// Runs the same body as bn_mul_mont_nohw and gives the same result. Like the other Montgomery
// kernels in mont.cc it returns 1 in every case.
int bn_mul4x_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                  const BN_ULONG *n0, size_t num);
// Does not test the processor itself; the caller must have checked for MULX and ADX, for instance
// with bn_mulx_adx_capable.
int bn_mulx4x_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                   const BN_ULONG *n0, size_t num);
// mulx_adx_capable picks the squaring core and is taken at its word, so a nonzero value on a
// processor without those instructions would fault.
int bn_sqr8x_mont(BN_ULONG *rp, const BN_ULONG *ap, BN_ULONG mulx_adx_capable,
                  const BN_ULONG *np, const BN_ULONG *n0, size_t num);
// Stores word i of inp at table[32 * i + power], so entry 5 has its word 2 at index 69. The table
// needs 32 * num words and power must be in 0..31. Here power forms the address, unlike in
// bn_gather5, so it should be a public index.
void bn_scatter5(const BN_ULONG *inp, size_t num, BN_ULONG *table, size_t power);
// Reads back what bn_scatter5 stored under the same power and num. It goes through the whole
// table, so the memory addresses do not depend on power.
void bn_gather5(BN_ULONG *out, size_t num, const BN_ULONG *table, size_t power);
// Multiplies ap by table entry number power, without exposing that entry's index through the
// addresses read. num is converted to size_t, so it must not be negative.
int bn_mul_mont_gather5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table,
                        const BN_ULONG *np, const BN_ULONG *n0, int num, int power);
// One step of a 5-bit window: ap is squared five times and then multiplied by the chosen entry,
// giving ap^32 times that entry in Montgomery form.
int bn_power5(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *table, const BN_ULONG *np,
              const BN_ULONG *n0, int num, int power);

// Numbers enter the form that the AVX2 product and square work on through this call and leave it
// through rsaz_1024_red2norm_avx2. The pointers are void, so the compiler cannot notice the two
// forms being mixed up.
void rsaz_1024_norm2red_avx2(void *red, const void *norm);
void rsaz_1024_mul_avx2(void *ret, const void *a, const void *b, const void *n, BN_ULONG k);
void rsaz_1024_sqr_avx2(void *ret, const void *a, const void *n, BN_ULONG k, int cnt);
void rsaz_1024_scatter5_avx2(void *tbl, const void *val, int i);
void rsaz_1024_gather5_avx2(void *val, const void *tbl, int i);
void rsaz_1024_red2norm_avx2(void *norm, const void *red);

// The IFMA instructions multiply 52-bit digits. Twenty digits hold 1040 bits, thirty 1560 and
// forty 2080, so operands must be converted from 64-bit words first.
void rsaz_amm52x20_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, BN_ULONG k0);
// The x2 forms work on two numbers at once, with one k0 for each modulus.
void rsaz_amm52x20_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]);
void rsaz_amm52x30_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, BN_ULONG k0);
void rsaz_amm52x30_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]);
void rsaz_amm52x40_x1_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, BN_ULONG k0);
void rsaz_amm52x40_x2_ifma256(BN_ULONG *res, const BN_ULONG *a, const BN_ULONG *b,
                              const BN_ULONG *m, const BN_ULONG k0[2]);
void extract_multiplier_2x20_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int red_table_idx1,
                                  int red_table_idx2);
void extract_multiplier_2x30_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int red_table_idx1,
                                  int red_table_idx2);
void extract_multiplier_2x40_win5(BN_ULONG *red_Y, const BN_ULONG *red_table, int red_table_idx1,
                                  int red_table_idx2);

}  // extern "C"

namespace quzlc {

// Marks a value computed from secrets as public (a branch on it is
// intended). Under valgrind's constant-time check this tells memcheck so;
// natively it is a few no-op instructions.
inline int constant_time_declassify_int(int v) {
#if __has_include(<valgrind/memcheck.h>)
  // Only the local copy v is marked as defined. The caller must branch on the returned value, as
  // its own variable keeps its secret mark.
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
#endif
  return value_barrier(v);
}

// Bit length and minimal width of a number whose size is public but whose
// words are secret: computed without branches on the words, then declassified.
unsigned bn_num_bits_public(const BIGNUM *bn);
int bn_minimal_width_public(const BIGNUM *bn);

}  // namespace quzlc

// An internal invariant on values computed from secrets: always true, so
// checking it (after declassifying the outcome) reveals nothing.
#define QUZLC_CHECK_SECRET(cond) QUZLC_CHECK(::quzlc::constant_time_declassify_int((cond) ? 1 : 0))

namespace quzlc {

// Dispatch by the capability vector (word 2 of ZIDUVUD_ia32cap_P).
inline bool bn_mulx_adx_capable() { return cpucap_bit(2, 8) && cpucap_bit(2, 19); }

// Test hook: when set, BN_mod_exp_mont_consttime_x2 takes the AVX-512 IFMA
// path whenever the operand sizes allow it, whatever the capability vector
// says (the load-time set-up clears AVX512F, so dispatch alone never picks
// it). Tests set it only after checking the processor by raw CPUID.
void bn_force_ifma_for_testing(bool on);
// The switch overrides the capability bits, not the processor: the forced path still needs the
// real instructions.
bool bn_ifma_forced();

// Where random bytes for big numbers come from until the library's random
// generator lands: one seam, drawing from the kernel (getrandom).
int bn_random_bytes(uint8_t *out, size_t len);

// The same generator with 32 bytes of additional input mixed into the draw
// (RAND_bytes_with_user_prediction_resistance). Tests may put a recorder in
// its place (null restores the generator).
int bn_random_bytes_with_additional_data(uint8_t *out, size_t len,
                                         const uint8_t additional_data[32]);
void bn_set_rand_with_additional_data_for_testing(
    int (*draw)(uint8_t *out, size_t out_len, const uint8_t additional_data[32]));

// Add with carry / subtract with borrow of one word (carry in and out 0 or 1).
inline BN_ULONG addc(BN_ULONG x, BN_ULONG y, BN_ULONG carry, BN_ULONG *out_carry) {
  // The sum cannot overflow 128 bits. With both words at 2^64 - 1 and a carry of 1 it is 2^65 - 1,
  // giving the word 2^64 - 1 and carry 1, so the carry out stays 0 or 1 and can feed the next
  // call.
  unsigned __int128 t = static_cast<unsigned __int128>(x) + y + carry;
  *out_carry = static_cast<BN_ULONG>(t >> 64);
  return static_cast<BN_ULONG>(t);
}
inline BN_ULONG subc(BN_ULONG x, BN_ULONG y, BN_ULONG borrow, BN_ULONG *out_borrow) {
  // A negative difference wraps modulo 2^128 and leaves the upper half all ones; masking with 1
  // turns that into a borrow of 1. For 3 - 5 the word is 2^64 - 2 and the borrow is 1.
  unsigned __int128 t = static_cast<unsigned __int128>(x) - y - borrow;
  *out_borrow = static_cast<BN_ULONG>(t >> 64) & 1;
  return static_cast<BN_ULONG>(t);
}

}  // namespace quzlc

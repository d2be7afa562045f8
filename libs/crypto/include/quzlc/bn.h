/* Arbitrary-precision integers: the record, the scratch pool, conversions,
 * ring and modular arithmetic, Montgomery contexts, exponentiation, inverses,
 * GCD, Jacobi symbols, square roots and random numbers.
 *
 * Words are 64 bits, least significant first. Functions returning int give 1
 * on success and 0 on failure (with an error record) unless noted. Routines
 * whose names carry _consttime treat the values (not the widths) of their
 * operands as secret. */
#ifndef QUZLC_BN_H
#define QUZLC_BN_H

#include <quzlc/base.h>
#include <quzlc/bio.h>
#include <quzlc/thread.h>
#include <stdio.h>

QUZLC_BEGIN_DECLS

typedef uint64_t BN_ULONG;
#define BN_BITS2 64
#define BN_BYTES 8
#define BN_MAX_WORDS 0x7fffff
#define BN_MONTGOMERY_MAX_WORDS 1024

#define BN_FLAG_ALLOCATED 0x01
#define BN_FLAG_STATIC_WORDS 0x02

#define BN_RAND_TOP_ANY (-1)
#define BN_RAND_TOP_ONE 0
#define BN_RAND_TOP_TWO 1
#define BN_RAND_BOTTOM_ANY 0
#define BN_RAND_BOTTOM_ODD 1

typedef struct bignum_st {
  BN_ULONG *d;
  int width;
  int dmax;
  int neg;
  int flags;
} BIGNUM;

typedef struct bignum_ctx BN_CTX;

typedef struct bn_mont_ctx_st {
  BIGNUM RR;
  BIGNUM N;
  BN_ULONG n0[2];
} BN_MONT_CTX;

typedef struct bn_recp_ctx_st {
  BIGNUM modulus;
  BIGNUM reciprocal;
  int modulus_bits;
  int reciprocal_shift;
} BN_RECP_CTX;

/* Reasons of library 3 ("bignum routines"). */
#define BN_R_ARG2_LT_ARG3 100
#define BN_R_BAD_RECIPROCAL 101
#define BN_R_BIGNUM_TOO_LONG 102
#define BN_R_BITS_TOO_SMALL 103
#define BN_R_CALLED_WITH_EVEN_MODULUS 104
#define BN_R_DIV_BY_ZERO 105
#define BN_R_EXPAND_ON_STATIC_BIGNUM_DATA 106
#define BN_R_INPUT_NOT_REDUCED 107
#define BN_R_INVALID_RANGE 108
#define BN_R_NEGATIVE_NUMBER 109
#define BN_R_NOT_A_SQUARE 110
#define BN_R_NOT_INITIALIZED 111
#define BN_R_NO_INVERSE 112
#define BN_R_PRIVATE_KEY_TOO_LARGE 113
#define BN_R_P_IS_NOT_PRIME 114
#define BN_R_TOO_MANY_ITERATIONS 115
#define BN_R_TOO_MANY_TEMPORARY_VARIABLES 116
#define BN_R_BAD_ENCODING 117
#define BN_R_ENCODE_ERROR 118
#define BN_R_INVALID_INPUT 119

/* Life cycle. */
QUZLC_EXPORT BIGNUM *BN_new(void);
QUZLC_EXPORT BIGNUM *BN_secure_new(void);
QUZLC_EXPORT void BN_init(BIGNUM *bn);
QUZLC_EXPORT void BN_free(BIGNUM *bn);
QUZLC_EXPORT void BN_clear_free(BIGNUM *bn);
QUZLC_EXPORT void BN_clear(BIGNUM *bn);
QUZLC_EXPORT BIGNUM *BN_dup(const BIGNUM *a);
QUZLC_EXPORT BIGNUM *BN_copy(BIGNUM *r, const BIGNUM *a);
QUZLC_EXPORT const BIGNUM *BN_value_one(void);
QUZLC_EXPORT int BN_get_flags(const BIGNUM *bn, int mask);
QUZLC_EXPORT void BN_set_flags(BIGNUM *bn, int flags);

/* Setting values, predicates and comparisons. */
QUZLC_EXPORT void BN_zero(BIGNUM *bn);
QUZLC_EXPORT int BN_one(BIGNUM *bn);
QUZLC_EXPORT int BN_set_word(BIGNUM *bn, BN_ULONG value);
QUZLC_EXPORT int BN_set_u64(BIGNUM *bn, uint64_t value);
QUZLC_EXPORT void BN_set_negative(BIGNUM *bn, int sign);
QUZLC_EXPORT int BN_is_zero(const BIGNUM *bn);
QUZLC_EXPORT int BN_is_one(const BIGNUM *bn);
QUZLC_EXPORT int BN_is_word(const BIGNUM *bn, BN_ULONG w);
QUZLC_EXPORT int BN_abs_is_word(const BIGNUM *bn, BN_ULONG w);
QUZLC_EXPORT int BN_is_odd(const BIGNUM *bn);
QUZLC_EXPORT int BN_is_negative(const BIGNUM *bn);
QUZLC_EXPORT int BN_is_pow2(const BIGNUM *bn);
QUZLC_EXPORT unsigned BN_num_bits_word(BN_ULONG l);
QUZLC_EXPORT unsigned BN_num_bits(const BIGNUM *bn);
QUZLC_EXPORT unsigned BN_num_bytes(const BIGNUM *bn);
QUZLC_EXPORT BN_ULONG BN_get_word(const BIGNUM *bn);
QUZLC_EXPORT int BN_get_u64(const BIGNUM *bn, uint64_t *out);
QUZLC_EXPORT int BN_ucmp(const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_cmp(const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_cmp_word(const BIGNUM *a, BN_ULONG b);
QUZLC_EXPORT int BN_equal_consttime(const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_get_minimal_width(const BIGNUM *bn);

/* Scratch pool. */
QUZLC_EXPORT BN_CTX *BN_CTX_new(void);
QUZLC_EXPORT BN_CTX *BN_CTX_secure_new(void);
QUZLC_EXPORT void BN_CTX_free(BN_CTX *ctx);
QUZLC_EXPORT void BN_CTX_start(BN_CTX *ctx);
QUZLC_EXPORT BIGNUM *BN_CTX_get(BN_CTX *ctx);
QUZLC_EXPORT void BN_CTX_end(BN_CTX *ctx);

/* Bytes and DER. */
QUZLC_EXPORT BIGNUM *BN_bin2bn(const uint8_t *in, size_t len, BIGNUM *ret);
QUZLC_EXPORT BIGNUM *BN_le2bn(const uint8_t *in, size_t len, BIGNUM *ret);
QUZLC_EXPORT size_t BN_bn2bin(const BIGNUM *bn, uint8_t *out);
QUZLC_EXPORT int BN_bn2bin_padded(uint8_t *out, size_t len, const BIGNUM *bn);
QUZLC_EXPORT int BN_bn2le_padded(uint8_t *out, size_t len, const BIGNUM *bn);
QUZLC_EXPORT int BN_bn2binpad(const BIGNUM *bn, uint8_t *out, int len);
QUZLC_EXPORT int BN_bn2cbb_padded(CBB *cbb, size_t len, const BIGNUM *bn);
QUZLC_EXPORT int BN_parse_asn1_unsigned(CBS *cbs, BIGNUM *ret);
QUZLC_EXPORT int BN_marshal_asn1(CBB *cbb, const BIGNUM *bn);

/* Text and MPI forms. */
QUZLC_EXPORT char *BN_bn2hex(const BIGNUM *bn);
QUZLC_EXPORT int BN_hex2bn(BIGNUM **outp, const char *in);
QUZLC_EXPORT char *BN_bn2dec(const BIGNUM *a);
QUZLC_EXPORT int BN_dec2bn(BIGNUM **outp, const char *in);
QUZLC_EXPORT int BN_asc2bn(BIGNUM **outp, const char *in);
/* Sign and upper-case hexadecimal digits without leading zeros ("0" for
 * zero), no prefix, no line end. */
QUZLC_EXPORT int BN_print(BIO *bio, const BIGNUM *a);
QUZLC_EXPORT int BN_print_fp(FILE *fp, const BIGNUM *a);
QUZLC_EXPORT size_t BN_bn2mpi(const BIGNUM *in, uint8_t *out);
QUZLC_EXPORT BIGNUM *BN_mpi2bn(const uint8_t *in, size_t len, BIGNUM *out);

/* Addition, subtraction, multiplication. */
QUZLC_EXPORT int BN_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_uadd(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_add_word(BIGNUM *a, BN_ULONG w);
QUZLC_EXPORT int BN_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_usub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b);
QUZLC_EXPORT int BN_sub_word(BIGNUM *a, BN_ULONG w);
QUZLC_EXPORT int BN_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
QUZLC_EXPORT int BN_mul_word(BIGNUM *bn, BN_ULONG w);
QUZLC_EXPORT int BN_sqr(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);

/* Division, shifts, modular arithmetic. */
QUZLC_EXPORT int BN_div(BIGNUM *quotient, BIGNUM *rem, const BIGNUM *numerator,
                        const BIGNUM *divisor, BN_CTX *ctx);
QUZLC_EXPORT BN_ULONG BN_div_word(BIGNUM *numerator, BN_ULONG divisor);
QUZLC_EXPORT BN_ULONG BN_mod_word(const BIGNUM *a, BN_ULONG w);
QUZLC_EXPORT int BN_mod_pow2(BIGNUM *r, const BIGNUM *a, size_t e);
QUZLC_EXPORT int BN_nnmod_pow2(BIGNUM *r, const BIGNUM *a, size_t e);
QUZLC_EXPORT int BN_nnmod(BIGNUM *rem, const BIGNUM *numerator, const BIGNUM *divisor,
                          BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                            BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_add_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b,
                                  const BIGNUM *m);
QUZLC_EXPORT int BN_mod_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                            BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_sub_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b,
                                  const BIGNUM *m);
QUZLC_EXPORT int BN_mod_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                            BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_sqr(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_lshift(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m,
                               BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_lshift_quick(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m);
QUZLC_EXPORT int BN_mod_lshift1(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_lshift1_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *m);
QUZLC_EXPORT int BN_lshift(BIGNUM *r, const BIGNUM *a, int n);
QUZLC_EXPORT int BN_lshift1(BIGNUM *r, const BIGNUM *a);
QUZLC_EXPORT int BN_rshift(BIGNUM *r, const BIGNUM *a, int n);
QUZLC_EXPORT int BN_rshift1(BIGNUM *r, const BIGNUM *a);
QUZLC_EXPORT int BN_RECP_CTX_set(BN_RECP_CTX *recp, const BIGNUM *d);
QUZLC_EXPORT int BN_mod_mul_reciprocal(BIGNUM *r, const BIGNUM *x, const BIGNUM *y,
                                       BN_RECP_CTX *recp, BN_CTX *ctx);

/* Bits. */
QUZLC_EXPORT int BN_set_bit(BIGNUM *a, int n);
QUZLC_EXPORT int BN_clear_bit(BIGNUM *a, int n);
QUZLC_EXPORT int BN_is_bit_set(const BIGNUM *a, int n);
QUZLC_EXPORT int BN_mask_bits(BIGNUM *a, int n);

/* Montgomery. */
QUZLC_EXPORT BN_MONT_CTX *BN_MONT_CTX_new(void);
QUZLC_EXPORT BN_MONT_CTX *BN_MONT_CTX_new_for_modulus(const BIGNUM *mod, BN_CTX *ctx);
QUZLC_EXPORT BN_MONT_CTX *BN_MONT_CTX_new_consttime(const BIGNUM *mod, BN_CTX *ctx);
QUZLC_EXPORT void BN_MONT_CTX_free(BN_MONT_CTX *mont);
QUZLC_EXPORT BN_MONT_CTX *BN_MONT_CTX_copy(BN_MONT_CTX *to, const BN_MONT_CTX *from);
QUZLC_EXPORT int BN_MONT_CTX_set(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx);
/* Fills *pmont once, under lock, for a key that creates its context on first
 * use: 1 when *pmont is set on return (by this call or an earlier one); a
 * refused modulus leaves it null, so a later call tries again. */
QUZLC_EXPORT int BN_MONT_CTX_set_locked(BN_MONT_CTX **pmont, CRYPTO_MUTEX *lock,
                                        const BIGNUM *mod, BN_CTX *bn_ctx);
QUZLC_EXPORT int BN_to_montgomery(BIGNUM *ret, const BIGNUM *a, const BN_MONT_CTX *mont,
                                  BN_CTX *ctx);
QUZLC_EXPORT int BN_from_montgomery(BIGNUM *ret, const BIGNUM *a, const BN_MONT_CTX *mont,
                                    BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_mul_montgomery(BIGNUM *result, const BIGNUM *a, const BIGNUM *b,
                                       const BN_MONT_CTX *mont, BN_CTX *ctx);

/* Exponentiation. */
QUZLC_EXPORT int BN_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_exp(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                            BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_exp_mont(BIGNUM *r, const BIGNUM *a, const BIGNUM *p,
                                 const BIGNUM *m, BN_CTX *ctx, const BN_MONT_CTX *mont);
QUZLC_EXPORT int BN_mod_exp_mont_consttime(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p,
                                           const BIGNUM *m, BN_CTX *ctx,
                                           const BN_MONT_CTX *mont);
QUZLC_EXPORT int BN_mod_exp_mont_consttime_x2(BIGNUM *rr1, const BIGNUM *a1,
                                              const BIGNUM *p1, const BIGNUM *m1,
                                              const BN_MONT_CTX *in_mont1, BIGNUM *rr2,
                                              const BIGNUM *a2, const BIGNUM *p2,
                                              const BIGNUM *m2, const BN_MONT_CTX *in_mont2,
                                              BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_exp_mont_word(BIGNUM *r, BN_ULONG a, const BIGNUM *p,
                                      const BIGNUM *m, BN_CTX *ctx,
                                      const BN_MONT_CTX *mont);
QUZLC_EXPORT int BN_mod_exp2_mont(BIGNUM *r, const BIGNUM *a1, const BIGNUM *p1,
                                  const BIGNUM *a2, const BIGNUM *p2, const BIGNUM *m,
                                  BN_CTX *ctx, const BN_MONT_CTX *mont);

/* Inverses, GCD, square roots. */
QUZLC_EXPORT BIGNUM *BN_mod_inverse(BIGNUM *out, const BIGNUM *a, const BIGNUM *n,
                                    BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_inverse_odd(BIGNUM *out, int *out_no_inverse, const BIGNUM *a,
                                    const BIGNUM *n, BN_CTX *ctx);
QUZLC_EXPORT int BN_mod_inverse_blinded(BIGNUM *out, int *out_no_inverse, const BIGNUM *a,
                                        const BN_MONT_CTX *mont, BN_CTX *ctx);
QUZLC_EXPORT int BN_gcd(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
QUZLC_EXPORT BIGNUM *BN_mod_sqrt(BIGNUM *in, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx);
QUZLC_EXPORT int BN_sqrt(BIGNUM *out_sqrt, const BIGNUM *in, BN_CTX *ctx);

/* Random numbers. */
QUZLC_EXPORT int BN_rand(BIGNUM *rnd, int bits, int top, int bottom);
QUZLC_EXPORT int BN_pseudo_rand(BIGNUM *rnd, int bits, int top, int bottom);
QUZLC_EXPORT int BN_rand_range(BIGNUM *rnd, const BIGNUM *range);
QUZLC_EXPORT int BN_rand_range_ex(BIGNUM *r, BN_ULONG min_inclusive,
                                  const BIGNUM *max_exclusive);
QUZLC_EXPORT int BN_pseudo_rand_range(BIGNUM *rnd, const BIGNUM *range);

/* Progress of long generations. Events: 0 a prime candidate was made (n
 * counts candidates), 1 a primality-test iteration passed (n counts them;
 * -1 after trial division), 2 and 3 milestones of the key and parameter
 * generators. A new-style callback returning 0 stops the generation. A
 * record that was never set stops it at the first event. */
typedef struct bn_gencb_st BN_GENCB;
#define BN_GENCB_TYPE_UNSET 0
#define BN_GENCB_TYPE_NEW 1
#define BN_GENCB_TYPE_OLD 2
struct bn_gencb_st {
  uint8_t type;
  void *arg;
  union {
    int (*new_style)(int event, int n, BN_GENCB *cb);
    void (*old_style)(int event, int n, BN_GENCB *cb);
  } callback;
};

QUZLC_EXPORT BN_GENCB *BN_GENCB_new(void);
QUZLC_EXPORT void BN_GENCB_free(BN_GENCB *cb);
QUZLC_EXPORT void BN_GENCB_set(BN_GENCB *cb, int (*callback)(int event, int n, BN_GENCB *),
                               void *arg);
QUZLC_EXPORT void BN_GENCB_set_old(BN_GENCB *cb, void (*callback)(int event, int n, BN_GENCB *),
                                   void *arg);
QUZLC_EXPORT void *BN_GENCB_get_arg(const BN_GENCB *cb);
/* 1 for a null cb; else what the callback asks (old style: always 1). */
QUZLC_EXPORT int BN_GENCB_call(BN_GENCB *cb, int event, int n);

/* Primes. BN_primality_test treats a w that turns out prime as secret; a
 * composite w becomes public. checks 0 picks the iteration count by the bit
 * length. */
QUZLC_EXPORT int BN_count_low_zero_bits(const BIGNUM *bn);
QUZLC_EXPORT int bn_odd_number_is_obviously_composite(const BIGNUM *bn);
QUZLC_EXPORT int BN_primality_test(int *out_is_probably_prime, const BIGNUM *w, int checks,
                                   BN_CTX *ctx, int do_trial_division, BN_GENCB *cb);
/* 1 prime, 0 composite, -1 error. */
QUZLC_EXPORT int BN_is_prime_fasttest_ex(const BIGNUM *w, int checks, BN_CTX *ctx,
                                         int do_trial_division, BN_GENCB *cb);
QUZLC_EXPORT int BN_is_prime_ex(const BIGNUM *w, int checks, BN_CTX *ctx, BN_GENCB *cb);
enum bn_primality_result_t {
  bn_probably_prime = 0,
  bn_composite = 1,
  bn_non_prime_power_composite = 2
};
/* The FIPS 186-4 C.3.2 test, in variable time: public numbers only. ctx is
 * required. */
QUZLC_EXPORT int BN_enhanced_miller_rabin_primality_test(enum bn_primality_result_t *out_result,
                                                         const BIGNUM *w, int checks,
                                                         BN_CTX *ctx, BN_GENCB *cb);
/* A prime of `bits` bits; safe asks for (p - 1) / 2 prime too; add, when
 * given, asks for p = rem (or 1) mod add. No attempt limit: it ends with a
 * prime, an error or a callback that returns 0. */
QUZLC_EXPORT int BN_generate_prime_ex(BIGNUM *ret, int bits, int safe, const BIGNUM *add,
                                      const BIGNUM *rem, BN_GENCB *cb);

QUZLC_END_DECLS

#endif /* QUZLC_BN_H */

// Portable Curve25519 arithmetic shared by X25519 and Ed25519: field elements
// modulo p = 2^255 - 19 as five 51-bit limbs, edwards25519 points and
// scalars modulo the group order L.
#pragma once

#include <quzlc/base.h>

#include <cstddef>
#include <cstdint>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

#include "core/constant_time.h"

extern "C" {
// Shared Ed25519 signer and verifier (variant: 0 pure, 1 context, 2 prehash).
int ed25519_sign_internal(int variant, uint8_t out_sig[64], const uint8_t *message,
                          size_t message_len, const uint8_t private_key[64],
                          const uint8_t *context, size_t context_len);
int ed25519_verify_internal(int variant, const uint8_t *message, size_t message_len,
                            const uint8_t signature[64], const uint8_t public_key[32],
                            const uint8_t *context, size_t context_len);

// X25519 ladder on 4-word little-endian operands (the scalar is clamped by
// the ladder itself), MULX/ADX and base-instruction forms, and their byte
// twins. Identical outputs; constant time.
void curve25519_x25519(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]);
void curve25519_x25519_alt(uint64_t res[4], const uint64_t scalar[4], const uint64_t point[4]);
void curve25519_x25519_byte(uint8_t res[32], const uint8_t scalar[32], const uint8_t point[32]);
void curve25519_x25519_byte_alt(uint8_t res[32], const uint8_t scalar[32],
                                const uint8_t point[32]);

// X25519 of the scalar (clamping implied) and the base point u = 9, through
// edwards25519 and its 506-entry table. Constant time.
void curve25519_x25519base(uint64_t res[4], const uint64_t scalar[4]);
void curve25519_x25519base_alt(uint64_t res[4], const uint64_t scalar[4]);
void curve25519_x25519base_byte(uint8_t res[32], const uint8_t scalar[32]);
void curve25519_x25519base_byte_alt(uint8_t res[32], const uint8_t scalar[32]);

// (k mod n) B as affine (x, y), both below p, for any 256-bit k. Constant
// time.
void edwards25519_scalarmulbase(uint64_t res[8], const uint64_t scalar[4]);
void edwards25519_scalarmulbase_alt(uint64_t res[8], const uint64_t scalar[4]);

// scalar P + bscalar B as affine (x, y), both below p; P must be on the
// curve (any 256-bit coordinates standing for it). Constant time.
void edwards25519_scalarmuldouble(uint64_t res[8], const uint64_t scalar[4],
                                  const uint64_t point[8], const uint64_t bscalar[4]);
void edwards25519_scalarmuldouble_alt(uint64_t res[8], const uint64_t scalar[4],
                                      const uint64_t point[8], const uint64_t bscalar[4]);

// Compressed form of a reduced affine point, and strict decoding (0 valid,
// 1 invalid; all 8 words written either way). Constant time.
void edwards25519_encode(uint8_t z[32], const uint64_t p[8]);
uint64_t edwards25519_decode(uint64_t z[8], const uint8_t c[32]);
uint64_t edwards25519_decode_alt(uint64_t z[8], const uint8_t c[32]);

// (-x) mod p for x <= p.
void bignum_neg_p25519(uint64_t z[4], const uint64_t x[4]);

// x mod n (n the group order) for k words of x, any k (z may be x); time
// depends on k only.
void bignum_mod_n25519(uint64_t z[4], uint64_t k, const uint64_t *x);
// (x y + c) mod n for any 4-word inputs; z may be any of them. The first
// form multiplies with MULX/ADCX/ADOX (callers check BMI2 and ADX), the
// second with MUL/ADD/ADC; equal words.
void bignum_madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                        const uint64_t c[4]);
void bignum_madd_n25519_alt(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                            const uint64_t c[4]);

// The kernels' tables (see tools/make_curve25519_tables.py), one copy per
// form.
inline constexpr size_t kFixedBaseTableWords = 506 * 12;
inline constexpr size_t kDoubleTableWords = 8 * 12;
extern const uint64_t curve25519_x25519base_constant[kFixedBaseTableWords];
extern const uint64_t curve25519_x25519base_alt_constant[kFixedBaseTableWords];
extern const uint64_t edwards25519_scalarmulbase_constant[kFixedBaseTableWords];
extern const uint64_t edwards25519_scalarmulbase_alt_constant[kFixedBaseTableWords];
extern const uint64_t edwards25519_scalarmuldouble_constant[kDoubleTableWords];
extern const uint64_t edwards25519_scalarmuldouble_alt_constant[kDoubleTableWords];
}

namespace quzlc::c25519 {

// Marks a value computed from secrets as public where a branch on it is
// intended (a failed invariant, a key check's verdict). Tells valgrind's
// constant-time check so; natively a no-op.
inline uint64_t declassify(uint64_t v) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
#endif
  return value_barrier(v);
}

// value = l[0] + l[1] 2^51 + l[2] 2^102 + l[3] 2^153 + l[4] 2^204 (mod p).
// "Tight": every limb below about 1.1 * 2^51; "loose": below about 3.3 * 2^51.
struct fe {
  uint64_t v[5];
};
struct ge_p2 {
  fe X, Y, Z;
};
struct ge_p3 {
  fe X, Y, Z, T;
};
struct ge_p1p1 {
  fe X, Y, Z, T;
};
struct ge_precomp {
  fe yplusx, yminusx, xy2d;
};
struct ge_cached {
  fe YplusX, YminusX, Z, T2d;
};

// The two forms of the secret-path routines: MULX/ADCX/ADOX code, chosen only
// when word 2 of the capability vector has BMI2 and ADX, else the base
// instruction set. Both give identical results.
enum class Form { kAlt, kMulx };
Form current_form();
void x25519_ladder_form(uint8_t out[32], const uint8_t e[32], const uint8_t point[32], Form form);
void ge_scalarmult_base_form(ge_p3 &h, const uint8_t a[32], Form form);

// (k1 mod n) B and (k2 mod n) B as affine words, one inversion for both:
// the same words as two edwards25519_scalarmulbase calls. Constant time.
void scalarmulbase_pair(uint64_t res1[8], const uint64_t k1[4], uint64_t res2[8],
                        const uint64_t k2[4], Form form);

// Product and square of loose operands (limbs up to about 3.3 * 2^51), tight
// result: the field's central step, open to the tests' bound checks.
void fe_mul_loose(fe &h, const fe &f, const fe &g);
void fe_sq_loose(fe &h, const fe &f);

void fe_frombytes_strict(fe &h, const uint8_t s[32]);
void fe_tobytes(uint8_t s[32], const fe &h);

// a B for a scalar below 2^255, constant time.
void ge_scalarmult_base(ge_p3 &h, const uint8_t a[32]);
// Encoding of a point (one inversion).
void ge_p3_tobytes(uint8_t s[32], const ge_p3 &h);
// Strict RFC 8032 decoding; 0 when s encodes no point. Variable time.
int ge_frombytes_vartime(ge_p3 &h, const uint8_t s[32]);

// RFC 7748 ladder with an already clamped scalar; the point's bit 255 is
// ignored. Constant time.
void x25519_ladder(uint8_t out[32], const uint8_t e[32], const uint8_t point[32]);
// u-coordinate of e B (e clamped), through the Edwards form. Constant time.
void x25519_base(uint8_t out[32], const uint8_t e[32]);
// h = -h.
void ge_p3_neg(ge_p3 &h);
// Encoding of a A + b B (scalars below 2^255). Variable time: public data only.
void ge_double_scalarmult_vartime_tobytes(uint8_t out[32], const uint8_t a[32], const ge_p3 &A,
                                          const uint8_t b[32]);

// z^-1 mod p (fully reduced; 0 for multiples of p) by divsteps, constant
// time: the copies the two ladder forms call.
void inverse_p25519_mulx(uint64_t out[4], const uint64_t z[4]);
void inverse_p25519_alt(uint64_t out[4], const uint64_t z[4]);

// Group order L in four little-endian words.
inline constexpr uint64_t kOrder[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0,
                                       0x1000000000000000ull};
// z = x mod L for k words of x (any k), constant time in the values.
void mod_n25519(uint64_t z[4], size_t k, const uint64_t *x);
// z = (x y + c) mod L, constant time.
void madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                 const uint64_t c[4]);

}  // namespace quzlc::c25519

// The portable group operations, exported for callers that build on the
// point forms above (same results as the word kernels).
extern "C" {
void x25519_ge_p3_to_cached(quzlc::c25519::ge_cached *r, const quzlc::c25519::ge_p3 *p);
void x25519_ge_p1p1_to_p2(quzlc::c25519::ge_p2 *r, const quzlc::c25519::ge_p1p1 *p);
void x25519_ge_p1p1_to_p3(quzlc::c25519::ge_p3 *r, const quzlc::c25519::ge_p1p1 *p);
void x25519_ge_add(quzlc::c25519::ge_p1p1 *r, const quzlc::c25519::ge_p3 *p,
                   const quzlc::c25519::ge_cached *q);
void x25519_ge_sub(quzlc::c25519::ge_p1p1 *r, const quzlc::c25519::ge_p3 *p,
                   const quzlc::c25519::ge_cached *q);
// Encoding of a ge_p2 point (one inversion).
void x25519_ge_tobytes(uint8_t s[32], const quzlc::c25519::ge_p2 *h);
// 1 and the point (Z = 1), or 0 when s encodes no point. Variable time.
int x25519_ge_frombytes_vartime(quzlc::c25519::ge_p3 *h, const uint8_t s[32]);
// a B for a below 2^255, constant time.
void x25519_ge_scalarmult_base(quzlc::c25519::ge_p3 *h, const uint8_t a[32]);
// a P from 15 affine (x, y) byte pairs: entry j - 1 is the sum of 2^(64 k) P
// over the bits k of j. Coordinates must have bit 255 clear. Constant time.
void x25519_ge_scalarmult_small_precomp(quzlc::c25519::ge_p3 *h, const uint8_t a[32],
                                        const uint8_t precomp_table[15 * 2 * 32]);
// a A, constant time.
void x25519_ge_scalarmult(quzlc::c25519::ge_p2 *r, const uint8_t a[32],
                          const quzlc::c25519::ge_p3 *A);
}

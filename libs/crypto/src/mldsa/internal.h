// ML-DSA internals shared by the portable code, the AVX2 kernels and the
// tests: polynomial types, constants, the portable building blocks and the
// kernel entry points. Nothing here is installed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>
#include <quzlc/mldsa.h>

#include "core/constant_time.h"
#include "core/cpucap.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

#define MLD_N 256
#define MLD_Q 8380417
#define MLD_QINV 58728449
#define MLD_D 13

// 256 signed coefficients; every polynomial starts on a 32-byte boundary,
// which the AVX2 kernels rely on for their aligned loads.
typedef struct {
  alignas(32) int32_t coeffs[MLD_N];
} mld_poly;

// The shared constant tables.
extern "C" {
// 2^32 * zeta^brv8(k) mod q, centred; entry 0 unused.
extern QUZLC_HIDDEN const int32_t mld_zetas[MLD_N];
// The AVX2 backend's table: q, q^-1, the scaling constants, then the
// twiddles and their q^-1 multiples in the order the kernels consume them.
extern QUZLC_HIDDEN const int32_t mldsa_qdata[624];
// Entry m: the positions of the set bits of m in ascending order, zero padded.
extern QUZLC_HIDDEN const uint8_t mldsa_mld_rej_uniform_table[256][8];
}

#define MLD_QDATA_Q 0
#define MLD_QDATA_QINV 8
#define MLD_QDATA_SCALE_QINV 16
#define MLD_QDATA_SCALE 24
#define MLD_QDATA_ZETAS_QINV 32
#define MLD_QDATA_ZETAS 328

// The AVX2 kernels: intrinsics compiled for avx2,bmi2,popcnt in translation
// units of their own (native/x86_64/src). Callers test the capability
// vector before every call.
QUZLC_BEGIN_DECLS
QUZLC_EXPORT void mldsa_ntt_avx2_asm(int32_t *a, const int32_t *qdata);
QUZLC_EXPORT void mldsa_invntt_avx2_asm(int32_t *a, const int32_t *qdata);
QUZLC_EXPORT void mldsa_nttunpack_avx2_asm(int32_t *a);
QUZLC_EXPORT void mldsa_pointwise_avx2_asm(int32_t *c, const int32_t *b, const int32_t *qdata);
QUZLC_EXPORT void mldsa_pointwise_acc_l4_avx2_asm(int32_t *w, const int32_t *u, const int32_t *v,
                                                   const int32_t *qdata);
QUZLC_EXPORT void mldsa_pointwise_acc_l5_avx2_asm(int32_t *w, const int32_t *u, const int32_t *v,
                                                   const int32_t *qdata);
QUZLC_EXPORT void mldsa_pointwise_acc_l7_avx2_asm(int32_t *w, const int32_t *u, const int32_t *v,
                                                   const int32_t *qdata);
QUZLC_EXPORT void mldsa_poly_caddq_avx2_asm(int32_t *a);
QUZLC_EXPORT uint32_t mldsa_poly_chknorm_avx2_asm(const int32_t *a, int32_t bound);
QUZLC_EXPORT void mldsa_poly_decompose_32_avx2_asm(int32_t *a1, int32_t *a);
QUZLC_EXPORT void mldsa_poly_decompose_88_avx2_asm(int32_t *a1, int32_t *a);
QUZLC_EXPORT void mldsa_poly_use_hint_32_avx2_asm(int32_t *b, const int32_t *h);
QUZLC_EXPORT void mldsa_poly_use_hint_88_avx2_asm(int32_t *b, const int32_t *h);
QUZLC_EXPORT void mldsa_polyz_unpack_17_avx2_asm(int32_t *z, const uint8_t *buf);
QUZLC_EXPORT void mldsa_polyz_unpack_19_avx2_asm(int32_t *z, const uint8_t *buf);
QUZLC_EXPORT uint32_t mldsa_rej_uniform_avx2_asm(int32_t *r, const uint8_t *buf,
                                                 const uint8_t *table);
QUZLC_EXPORT uint32_t mldsa_rej_uniform_eta2_avx2_asm(int32_t *r, const uint8_t *buf,
                                                      const uint8_t *table);
QUZLC_EXPORT uint32_t mldsa_rej_uniform_eta4_avx2_asm(int32_t *r, const uint8_t *buf,
                                                      const uint8_t *table);

// The external-mu forms: exported (the key object's method table calls
// them) but kept out of the public header, since they sign any 64 bytes.
#define QUZLC_MLDSA_EXTMU_DECLARE(N)                                                                    \
  QUZLC_EXPORT int ml_dsa_extmu_##N##_sign(const uint8_t *private_key, uint8_t *sig, size_t *sig_len,    \
                                           const uint8_t *mu, size_t mu_len);                            \
  QUZLC_EXPORT int ml_dsa_extmu_##N##_sign_internal(const uint8_t *private_key, uint8_t *sig,            \
                                                    size_t *sig_len, const uint8_t *mu, size_t mu_len,   \
                                                    const uint8_t *pre, size_t pre_len,                  \
                                                    const uint8_t *rnd);                                 \
  QUZLC_EXPORT int ml_dsa_extmu_##N##_verify(const uint8_t *public_key, const uint8_t *sig,             \
                                             size_t sig_len, const uint8_t *mu, size_t mu_len);          \
  QUZLC_EXPORT int ml_dsa_extmu_##N##_verify_internal(const uint8_t *public_key, const uint8_t *sig,    \
                                                      size_t sig_len, const uint8_t *mu, size_t mu_len,  \
                                                      const uint8_t *pre, size_t pre_len);
QUZLC_MLDSA_EXTMU_DECLARE(44)
QUZLC_MLDSA_EXTMU_DECLARE(65)
QUZLC_MLDSA_EXTMU_DECLARE(87)
#undef QUZLC_MLDSA_EXTMU_DECLARE

// The cores of the three sets (the library's self test calls them directly).
// Signing returns 0 or -4 (attempts exhausted), verification 0 or -6.
#define QUZLC_MLDSA_CORES(N)                                                                            \
  QUZLC_HIDDEN void mldsa##N##_keypair_internal(uint8_t *pk, uint8_t *sk, const uint8_t *seed);        \
  QUZLC_HIDDEN int mldsa##N##_signature_internal(uint8_t *sig, const uint8_t *m, size_t mlen,          \
                                                 const uint8_t *pre, size_t prelen, const uint8_t *rnd, \
                                                 const uint8_t *sk, int external_mu);                   \
  QUZLC_HIDDEN int mldsa##N##_verify_internal(const uint8_t *sig, const uint8_t *m, size_t mlen,       \
                                              const uint8_t *pre, size_t prelen, const uint8_t *pk,     \
                                              int external_mu);
QUZLC_MLDSA_CORES(44)
QUZLC_MLDSA_CORES(65)
QUZLC_MLDSA_CORES(87)
#undef QUZLC_MLDSA_CORES
QUZLC_END_DECLS

namespace quzlc::mldsa {

// Capability test of every ML-DSA dispatch point: AVX2 alone.
inline bool use_avx2() { return cpu_has_avx2(); }

// Marks a value computed from secrets as public where a branch on it is
// intended (which ExpandS candidates were rejected, whether a signing attempt
// is rejected, the published commitment). Natively a no-op.
inline uint32_t declassify(uint32_t v) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
#endif
  return value_barrier(v);
}
inline void declassify_bytes(const void *p, size_t n) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// ---- Arithmetic (portable, with AVX2 hand-over where a kernel exists) ----

inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * static_cast<uint32_t>(MLD_QINV));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * MLD_Q) >> 32);
}
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * MLD_Q;
}
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & MLD_Q); }

void ntt_portable(int32_t a[MLD_N]);
void invntt_tomont_portable(int32_t a[MLD_N]);
// The transforms; each hands the whole call to its kernel when AVX2 is there.
void mldsa_poly_ntt(mld_poly *a);
void mldsa_poly_invntt_tomont(mld_poly *a);
void pointwise_portable(int32_t c[MLD_N], const int32_t b[MLD_N]);
void pointwise_acc_portable(int32_t w[MLD_N], const mld_poly *u, const mld_poly *v, int l);
void caddq_portable(int32_t a[MLD_N]);
uint32_t chknorm_portable(const int32_t a[MLD_N], int32_t bound);

void poly_pointwise(mld_poly *c, const mld_poly *b);
void poly_pointwise_acc(mld_poly *w, const mld_poly *u, const mld_poly *v, int l);
void poly_caddq(mld_poly *a);
void poly_reduce(mld_poly *a);
uint32_t poly_chknorm(const mld_poly *a, int32_t bound);
uint32_t polyvec_chknorm(const mld_poly *v, int n, int32_t bound);

// ---- Rounding ----

// Power2Round with d = 13.
inline void power2round(int32_t *a0, int32_t *a1, int32_t a) {
  *a1 = (a + (1 << (MLD_D - 1)) - 1) >> MLD_D;
  *a0 = a - (*a1 << MLD_D);
}
// Decompose for gamma2 = (q-1)/88 (gamma2_div 88) or (q-1)/32.
void decompose_portable(int gamma2_div, int32_t a1[MLD_N], int32_t a[MLD_N]);
int32_t decompose_one(int gamma2_div, int32_t *a0, int32_t a);
int32_t use_hint_one(int gamma2_div, int32_t a, int32_t hint);
void use_hint_portable(int gamma2_div, int32_t b[MLD_N], const int32_t h[MLD_N]);

// ---- Sampling and packing ----

uint32_t rej_uniform_portable(int32_t *a, uint32_t count, const uint8_t *buf, size_t n);
uint32_t rej_eta_portable(int eta, int32_t *a, uint32_t count, const uint8_t *buf, size_t n);
void polyz_unpack_portable(int gamma1_bits, int32_t r[MLD_N], const uint8_t *buf);
void mldsa_poly_uniform_4x(mld_poly *a0, mld_poly *a1, mld_poly *a2, mld_poly *a3, uint8_t seeds[4][64]);
void poly_uniform_one(mld_poly *a, const uint8_t seed[34]);
void poly_uniform_eta_4x(int eta, mld_poly *r0, mld_poly *r1, mld_poly *r2, mld_poly *r3,
                         const uint8_t rhoprime[64], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3);
void poly_uniform_gamma1(int gamma1_bits, mld_poly *a, const uint8_t rhopp[64], uint16_t nonce);
void poly_uniform_gamma1_4x(int gamma1_bits, mld_poly *r0, mld_poly *r1, mld_poly *r2, mld_poly *r3,
                            const uint8_t rhopp[64], uint16_t n0, uint16_t n1, uint16_t n2, uint16_t n3);
void poly_challenge(int tau, mld_poly *c, const uint8_t *ctilde, size_t ctilde_len);
void matrix_expand(mld_poly *mat, int k, int l, const uint8_t rho[32]);

void mldsa_polyt0_pack(uint8_t r[416], const mld_poly *a);
void mldsa_polyt0_unpack(mld_poly *r, const uint8_t a[416]);
void polyt1_pack(uint8_t r[320], const mld_poly *a);
void polyt1_unpack(mld_poly *r, const uint8_t a[320]);
void polyeta_pack(int eta, uint8_t *r, const mld_poly *a);
void polyeta_unpack(int eta, mld_poly *r, const uint8_t *a);
void polyz_pack(int gamma1_bits, uint8_t *r, const mld_poly *a);
void polyz_unpack(int gamma1_bits, mld_poly *r, const uint8_t *a);
void polyw1_pack(int gamma2_div, uint8_t *r, const mld_poly *a);

// t = A s1 + s2 for key generation, with Power2Round and packing of t1 and t0.
void compute_pack_t0_t1(int k, int l, uint8_t *t1_out, uint8_t *t0_out, const mld_poly *s1hat,
                        const mld_poly *s2, const uint8_t rho[32]);

}  // namespace quzlc::mldsa

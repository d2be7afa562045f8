// ML-KEM (FIPS 203) inside the library: polynomial types, the per-set cores,
// the portable arithmetic and the AVX2 kernels with their tables.
//
// Two backends hold NTT-domain polynomials in different coefficient orders:
// the portable code keeps FIPS 203 order, the AVX2 kernels their own "native"
// order (each half of a polynomial, read as a 16 x 8 matrix, transposed). One
// operation runs wholly on one backend: every dispatch point reads the
// capability vector, which does not change after the library's set-up. Byte
// encodings are the same on both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

#include "core/cpucap.h"

#define MLKEM_N 256
#define MLKEM_Q 3329
#define MLKEM_SYMBYTES 32
#define MLKEM_POLYBYTES 384

extern "C" {

struct alignas(32) mlk_poly {
  int16_t coeffs[MLKEM_N];
};
struct alignas(32) mlk_poly_mulcache {
  int16_t coeffs[MLKEM_N / 2];
};

// Per-set cores (FIPS 203 KeyGen_internal, Encaps_internal, Decaps_internal
// and the two input checks). Sizes are the set's; nothing is tested here.
#define MLKEM_DECLARE_SET(N)                                                                  \
  void mlkem##N##_keypair_derand(uint8_t *ek, uint8_t *dk, const uint8_t seed[64]);         \
  int mlkem##N##_enc_derand(uint8_t *c, uint8_t ss[32], const uint8_t *ek, const uint8_t m[32]); \
  int mlkem##N##_dec(uint8_t ss[32], const uint8_t *c, const uint8_t *dk);                 \
  int mlkem##N##_check_pk(const uint8_t *ek);                                                \
  int mlkem##N##_check_sk(const uint8_t *dk);                                                \
  void mlkem##N##_gen_matrix(mlk_poly *a, const uint8_t rho[32], int transposed);           \
  void mlkem##N##_pke_encrypt(uint8_t *c, const uint8_t m[32], const uint8_t *ek,            \
                              const uint8_t r[32]);                                          \
  void mlkem##N##_polyvec_mulcache_compute(mlk_poly_mulcache *x, const mlk_poly *a);        \
  void mlkem##N##_polyvec_reduce(mlk_poly *r);                                               \
  void mlkem##N##_polyvec_frombytes(mlk_poly *r, const uint8_t *a);
MLKEM_DECLARE_SET(512)
MLKEM_DECLARE_SET(768)
MLKEM_DECLARE_SET(1024)
#undef MLKEM_DECLARE_SET

void mlkem768_polyvec_basemul_acc_montgomery_cached(mlk_poly *r, const mlk_poly *a, const mlk_poly *b,
                                                     const mlk_poly_mulcache *bc);
void mlkem1024_polyvec_basemul_acc_montgomery_cached(mlk_poly *r, const mlk_poly *a, const mlk_poly *b,
                                                      const mlk_poly_mulcache *bc);
void mlkem768_polyvec_tobytes(uint8_t *r, const mlk_poly *a);
void mlkem1024_polyvec_tobytes(uint8_t *r, const mlk_poly *a);
void mlk_matvec_mul512(mlk_poly *out, const mlk_poly *a, const mlk_poly *v, const mlk_poly_mulcache *vc);
void mlkem768_poly_getnoise_eta1_4x(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3,
                                    const uint8_t seed[32], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3);
void mlkem1024_poly_getnoise_eta1_4x(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3,
                                     const uint8_t seed[32], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3);
unsigned mlk_rej_uniform(int16_t *r, unsigned offset, const uint8_t *buf, unsigned buflen);
void mlkem_poly_rej_uniform_x4(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3,
                               uint8_t seed[4][64]);

// Single polynomials, all sets; each dispatches on the capability vector.
void mlkem_poly_ntt(mlk_poly *p);
void mlkem_poly_invntt_tomont(mlk_poly *p);
void mlkem_poly_cbd2(mlk_poly *r, const uint8_t buf[128]);
void mlkem_poly_compress_d4(uint8_t r[128], const mlk_poly *a);
void mlkem_poly_decompress_d10(mlk_poly *r, const uint8_t a[320]);
void mlkem_poly_frommsg(mlk_poly *r, const uint8_t msg[32]);
void mlkem_poly_tomsg(uint8_t msg[32], const mlk_poly *a);

// The AVX2 kernels (exported; see kernels/). Polynomials, caches and tables
// 32-byte aligned; byte strings need no alignment.
QUZLC_EXPORT void mlkem_ntt_avx2_asm(int16_t *p, const int16_t *qdata);
QUZLC_EXPORT void mlkem_invntt_avx2_asm(int16_t *p, const int16_t *qdata);
QUZLC_EXPORT void mlkem_nttunpack_avx2_asm(int16_t *p);
QUZLC_EXPORT void mlkem_nttfrombytes_avx2_asm(int16_t *p, const uint8_t *a);
QUZLC_EXPORT void mlkem_ntttobytes_avx2_asm(uint8_t *r, const int16_t *p);
QUZLC_EXPORT void mlkem_poly_mulcache_compute_avx2_asm(int16_t *x, const int16_t *p, const int16_t *qdata);
QUZLC_EXPORT void mlkem_polyvec_basemul_acc_montgomery_cached_k2_avx2_asm(int16_t *r, const int16_t *a,
                                                                          const int16_t *b, const int16_t *bc);
QUZLC_EXPORT void mlkem_polyvec_basemul_acc_montgomery_cached_k3_avx2_asm(int16_t *r, const int16_t *a,
                                                                          const int16_t *b, const int16_t *bc);
QUZLC_EXPORT void mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm(int16_t *r, const int16_t *a,
                                                                          const int16_t *b, const int16_t *bc);
QUZLC_EXPORT void mlkem_reduce_avx2_asm(int16_t *p);
QUZLC_EXPORT void mlkem_tomont_avx2_asm(int16_t *p);
QUZLC_EXPORT void mlkem_poly_compress_d4_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_compress_d5_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_compress_d10_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_compress_d11_avx2_asm(uint8_t *r, const int16_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_decompress_d4_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_decompress_d5_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_decompress_d10_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data);
QUZLC_EXPORT void mlkem_poly_decompress_d11_avx2_asm(int16_t *r, const uint8_t *a, const uint8_t *data);
QUZLC_EXPORT uint64_t mlkem_rej_uniform_avx2_asm(int16_t *r, const uint8_t *buf, uint64_t buflen,
                                                 const uint8_t *table);

// Constant tables (tables.cc, computed at compile time from their rules).
extern const int16_t mlk_zetas[128];
extern const int16_t mlkem_qdata[624];
extern const uint8_t mlkem_rej_uniform_table[4096];
extern const uint8_t mlkem_compress_d4_data[32];
extern const uint8_t mlkem_compress_d5_data[32];
extern const uint8_t mlkem_compress_d10_data[32];
extern const uint8_t mlkem_compress_d11_data[64];
extern const uint8_t mlkem_decompress_d4_data[32];
extern const uint8_t mlkem_decompress_d5_data[96];
extern const uint8_t mlkem_decompress_d10_data[32];
extern const uint8_t mlkem_decompress_d11_data[128];

}  // extern "C"

namespace quzlc::mlkem {

// True when the AVX2 kernels may run: word 2 has AVX2 (bit 5) and BMI2 (bit 8).
inline bool mlkem_use_avx2() { return (~ZIDUVUD_ia32cap_P[2] & 0x120u) == 0; }

// Portable arithmetic, exposed for the tests that compare the kernels with it.
int16_t montgomery_reduce(int32_t a);
int16_t fqmul(int16_t a, int16_t b);
int16_t barrett_reduce(int16_t a);
int16_t canonical(int16_t a);
void ntt_portable(int16_t r[256]);
void invntt_portable(int16_t r[256]);
void mulcache_portable(int16_t x[128], const int16_t b[256]);
void basemul_acc_portable(int16_t r[256], const mlk_poly *a, const mlk_poly *b, const mlk_poly_mulcache *bc,
                          int k);
void reduce_portable(int16_t r[256]);
void tomont_portable(int16_t r[256]);
void tobytes_portable(uint8_t r[384], const int16_t a[256]);
void frombytes_portable(int16_t r[256], const uint8_t a[384]);
void compress_portable(uint8_t *r, const int16_t a[256], int d);
void decompress_portable(int16_t r[256], const uint8_t *a, int d);
void cbd3_portable(int16_t r[256], const uint8_t buf[192]);
unsigned rej_uniform_portable(int16_t *r, unsigned offset, const uint8_t *buf, unsigned buflen);
// Standard order -> the AVX2 backend's order (a permutation, no arithmetic).
void to_native_order(int16_t r[256]);

}  // namespace quzlc::mlkem

// ML-KEM key generation, encapsulation, decapsulation and the key checks
// (FIPS 203 KeyGen_internal, Encaps_internal, Decaps_internal), with the
// K-PKE encryption, matrix generation and noise sampling they are built from.
// One template per operation, instantiated for k = 2, 3, 4 under the per-set
// names. Working values live on the stack and are wiped before returning.
#include <string.h>

#include <quzlc/keccak.h>
#include <quzlc/mem.h>

#include "core/constant_time.h"
#include "mlkem/internal.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Memcheck reports branches that depend on undefined memory, so a test can mark secrets as
// undefined to find such branches. This marks n bytes as defined again once they may be public.
#define MLKEM_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
// Without the Valgrind header the macro still evaluates both arguments, so they do not become
// unused, but it has no other effect.
#define MLKEM_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace quzlc::mlkem {
namespace {

// Bits kept per coefficient in the two ciphertext parts: du for the vector u, dv for the
// polynomial v. The primary template has no definition, so a K other than 2, 3 or 4 does not
// compile.
template <int K>
struct Params;
template <>
struct Params<2> {
  // Ciphertext size 32 * (10 * 2 + 4) = 768 bytes.
  static constexpr int du = 10, dv = 4;
};
template <>
struct Params<3> {
  // Ciphertext size 32 * (10 * 3 + 4) = 1088 bytes.
  static constexpr int du = 10, dv = 4;
};
template <>
struct Params<4> {
  // Ciphertext size 32 * (11 * 4 + 5) = 1568 bytes.
  static constexpr int du = 11, dv = 5;
};

// K polynomials of 256 coefficients at 12 bits, which is 384 bytes each, then the 32-byte rho:
// 800, 1184 and 1568 bytes for K = 2, 3, 4.
template <int K>
constexpr size_t kEkBytes = 384 * K + 32;
// 256 coefficients of d bits fill 32 * d bytes, hence the factor 32.
template <int K>
constexpr size_t kCtBytes = 32 * (Params<K>::du * K + Params<K>::dv);

// Takes a reference so that sizeof covers a whole array or struct. Given a pointer, it would wipe
// only the pointer itself.
template <typename T>
inline void wipe(T &v) {
  ZIDUVUD_cleanse(&v, sizeof(v));
}

// 0 when the n bytes are equal, 0xFF otherwise, without a data-dependent branch.
inline uint8_t ct_differs(const uint8_t *a, const uint8_t *b, size_t n) {
  // Differences are gathered with OR and the loop has no early exit, so the running time does not
  // tell where the first difference lies.
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
  const uint32_t x = value_barrier(static_cast<uint32_t>(acc));
  // For x from 1 to 255, 0 - x wraps to a value whose upper 24 bits are all ones, so bits 16 to 23
  // give 0xFF. The low byte would not do: for x = 255 the difference is 0xFFFFFF01.
  return static_cast<uint8_t>((0u - x) >> 16);
}

// ---- Polynomial vectors (one function per k; each dispatches per call). ----

template <int K>
void polyvec_mulcache(mlk_poly_mulcache *x, const mlk_poly *a) {
  for (int i = 0; i < K; i++) {
    if (mlkem_use_avx2()) {
      mlkem_poly_mulcache_compute_avx2_asm(x[i].coeffs, a[i].coeffs, mlkem_qdata);
    } else {
      mulcache_portable(x[i].coeffs, a[i].coeffs);
    }
  }
}

// Sums a[i] * b[i] over the K polynomials in the NTT domain, with bc the cache of b. The result
// carries an extra factor 2^-16 from Montgomery reduction, which the caller must remove with the
// tomont step or the inverse transform.
template <int K>
void basemul_acc(mlk_poly *r, const mlk_poly *a, const mlk_poly *b, const mlk_poly_mulcache *bc) {
  if (mlkem_use_avx2()) {
    if constexpr (K == 2) {
      // The kernel gets only a pointer to the first coefficient, so the K polynomials must lie one
      // after another, as they do in an array of mlk_poly.
      mlkem_polyvec_basemul_acc_montgomery_cached_k2_avx2_asm(r->coeffs, a->coeffs, b->coeffs, bc->coeffs);
    } else if constexpr (K == 3) {
      mlkem_polyvec_basemul_acc_montgomery_cached_k3_avx2_asm(r->coeffs, a->coeffs, b->coeffs, bc->coeffs);
    } else {
      mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm(r->coeffs, a->coeffs, b->coeffs, bc->coeffs);
    }
  } else {
    basemul_acc_portable(r->coeffs, a, b, bc, K);
  }
}

// Brings the coefficients into 0..q-1. This has to come before poly_tobytes and poly_compress, and
// check_pk relies on the result being the one canonical value.
inline void poly_reduce(mlk_poly *r) {
  if (mlkem_use_avx2()) {
    mlkem_reduce_avx2_asm(r->coeffs);
  } else {
    reduce_portable(r->coeffs);
  }
}

template <int K>
void polyvec_reduce(mlk_poly *r) {
  for (int i = 0; i < K; i++) poly_reduce(&r[i]);
}

inline void poly_tobytes(uint8_t *out, const mlk_poly *a) {
  if (mlkem_use_avx2()) {
    mlkem_ntttobytes_avx2_asm(out, a->coeffs);
  } else {
    tobytes_portable(out, a->coeffs);
  }
}

template <int K>
void polyvec_tobytes(uint8_t *out, const mlk_poly *a) {
  for (int i = 0; i < K; i++) poly_tobytes(out + 384 * i, &a[i]);
}

// Unpacks 12-bit values without testing them, so coefficients from 3329 to 4095 can come out;
// check_pk looks for these.
template <int K>
void polyvec_frombytes(mlk_poly *r, const uint8_t *in) {
  for (int i = 0; i < K; i++) {
    if (mlkem_use_avx2()) {
      mlkem_nttfrombytes_avx2_asm(r[i].coeffs, in + 384 * i);
    } else {
      frombytes_portable(r[i].coeffs, in + 384 * i);
    }
  }
}

// Plain 16-bit addition without reduction, so the inputs must be small enough for the sum to fit,
// and the caller reduces afterwards. Both operands must be in the same domain and coefficient
// order.
inline void poly_add(mlk_poly *r, const mlk_poly *b) {
  for (int i = 0; i < MLKEM_N; i++) r->coeffs[i] = static_cast<int16_t>(r->coeffs[i] + b->coeffs[i]);
}
inline void poly_sub(mlk_poly *r, const mlk_poly *b) {
  for (int i = 0; i < MLKEM_N; i++) r->coeffs[i] = static_cast<int16_t>(r->coeffs[i] - b->coeffs[i]);
}

// Writes 32 * d bytes from reduced coefficients. d must be 4, 5, 10 or 11: the default branch is
// the 11-bit kernel, not an error case.
inline void poly_compress(uint8_t *out, const mlk_poly *a, int d) {
  if (mlkem_use_avx2()) {
    switch (d) {
      case 4: mlkem_poly_compress_d4_avx2_asm(out, a->coeffs, mlkem_compress_d4_data); break;
      case 5: mlkem_poly_compress_d5_avx2_asm(out, a->coeffs, mlkem_compress_d5_data); break;
      case 10: mlkem_poly_compress_d10_avx2_asm(out, a->coeffs, mlkem_compress_d10_data); break;
      default: mlkem_poly_compress_d11_avx2_asm(out, a->coeffs, mlkem_compress_d11_data); break;
    }
  } else {
    compress_portable(out, a->coeffs, d);
  }
}

// Reads 32 * d bytes. The rounding done by poly_compress is not undone, so values come back only
// approximately. The same four d values apply.
inline void poly_decompress(mlk_poly *r, const uint8_t *in, int d) {
  if (mlkem_use_avx2()) {
    switch (d) {
      case 4: mlkem_poly_decompress_d4_avx2_asm(r->coeffs, in, mlkem_decompress_d4_data); break;
      case 5: mlkem_poly_decompress_d5_avx2_asm(r->coeffs, in, mlkem_decompress_d5_data); break;
      case 10: mlkem_poly_decompress_d10_avx2_asm(r->coeffs, in, mlkem_decompress_d10_data); break;
      default: mlkem_poly_decompress_d11_avx2_asm(r->coeffs, in, mlkem_decompress_d11_data); break;
    }
  } else {
    decompress_portable(r->coeffs, in, d);
  }
}

// Sampling fills polynomials in FIPS 203 order, while the AVX2 multiplication expects the native
// order. On the portable backend nothing has to move.
inline void poly_reorder(mlk_poly *p) {
  if (mlkem_use_avx2()) mlkem_nttunpack_avx2_asm(p->coeffs);
}

// ---- Sampling. ----

// The ninth entry of the ML-KEM-768 matrix, from the one-way sponge.
void sample_single(mlk_poly *r, const uint8_t seed[34]) {
  KECCAK1600_CONTEXT ctx;
  // Three blocks of 168 bytes. Each 3 bytes give two 12-bit candidates, so 336 in all, of which
  // about 3329/4096 are accepted, or 273 on average; usually no refill is needed.
  alignas(32) uint8_t buf[504];
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  KeccakSponge_Absorb(&ctx, seed, 34);
  SHAKE_Squeeze(buf, &ctx, sizeof(buf));
  unsigned n = mlk_rej_uniform(r->coeffs, 0, buf, sizeof(buf));
  // A refill adds one block and continues at index n. Since 168 is a multiple of 3, no candidate
  // pair is split between blocks.
  while (n < 256) {
    SHAKE_Squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
    n = mlk_rej_uniform(r->coeffs, n, buf, SHAKE128_BLOCKSIZE);
  }
  wipe(buf);
}

template <int K>
void gen_matrix(mlk_poly *a, const uint8_t rho[32], int transposed) {
  alignas(32) uint8_t slots[4][64];
  for (auto &s : slots) memcpy(s, rho, 32);
  constexpr int entries = K * K;
  int e = 0;
  // Entries are sampled four at a time: one batch for K = 2, two batches and a single entry for K
  // = 3, four batches for K = 4.
  for (; e + 4 <= entries; e += 4) {
    for (int j = 0; j < 4; j++) {
      // Entry e + j is row x, column y. The plain matrix hashes rho, column, row; the transposed
      // one swaps the two index bytes. For K = 3, entry 5 is row 1, column 2: bytes 2, 1 plain and
      // 1, 2 transposed.
      const int x = (e + j) / K, y = (e + j) % K;
      slots[j][32] = static_cast<uint8_t>(transposed ? x : y);
      slots[j][33] = static_cast<uint8_t>(transposed ? y : x);
    }
    mlkem_poly_rej_uniform_x4(&a[e], &a[e + 1], &a[e + 2], &a[e + 3], slots);
  }
  if (e < entries) {  // ML-KEM-768: entry 8 (row 2, column 2)
    // Row and column are equal here, so transposition makes no difference. Slot 0 still holds rho
    // from the start.
    slots[0][32] = static_cast<uint8_t>(K - 1);
    slots[0][33] = static_cast<uint8_t>(K - 1);
    sample_single(&a[e], slots[0]);
  }
  for (int i = 0; i < entries; i++) poly_reorder(&a[i]);
  wipe(slots);
}

// Four noise polynomials with eta = 2; r3 may be null (its lane still runs).
void getnoise_eta2_4x(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3, const uint8_t seed[32],
                      uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3) {
  alignas(32) uint8_t slots[4][64];
  alignas(32) uint8_t blocks[4][SHAKE256_BLOCKSIZE];
  alignas(32) uint8_t parts[4][128];
  KECCAK1600_CONTEXT_x4 st;
  const uint8_t nonces[4] = {n0, n1, n2, n3};
  for (int j = 0; j < 4; j++) {
    memcpy(slots[j], seed, 32);
    slots[j][32] = nonces[j];
  }
  memset(&st, 0, sizeof(st));
  Keccak1600_Absorb_once_x4(&st, slots[0], slots[1], slots[2], slots[3], 33, SHAKE256_BLOCKSIZE, SHAKE_PAD_CHAR);
  // Noise with eta = 2 uses 4 bits per coefficient, 128 bytes in all, so one 136-byte block is
  // enough and its last 8 bytes are dropped.
  Keccak1600_Squeezeblocks_x4(&st, blocks[0], blocks[1], blocks[2], blocks[3], 1, SHAKE256_BLOCKSIZE);
  for (int j = 0; j < 4; j++) memcpy(parts[j], blocks[j], 128);
  wipe(blocks);
  wipe(st);
  mlkem_poly_cbd2(r0, parts[0]);
  mlkem_poly_cbd2(r1, parts[1]);
  mlkem_poly_cbd2(r2, parts[2]);
  if (r3 != nullptr) mlkem_poly_cbd2(r3, parts[3]);
  wipe(parts);
  wipe(slots);
}

// ML-KEM-512: four lanes of 192 bytes; the first `eta3_lanes` are sampled
// with eta = 3, the rest with eta = 2 from their first 128 bytes.
void getnoise_512_4x(mlk_poly r[4], const uint8_t seed[32], int eta3_lanes) {
  alignas(32) uint8_t slots[4][64];
  alignas(32) uint8_t out[4][192];
  for (int j = 0; j < 4; j++) {
    memcpy(slots[j], seed, 32);
    slots[j][32] = static_cast<uint8_t>(j);
  }
  // eta = 3 uses 6 bits per coefficient, 192 bytes, more than one block. The first 128 bytes of a
  // longer SHAKE output equal a 128-byte output, so the eta = 2 lanes still get the standard
  // noise. Nonces are the lane numbers 0 to 3.
  SHAKE256_x4(slots[0], slots[1], slots[2], slots[3], 33, out[0], out[1], out[2], out[3], 192);
  for (int j = 0; j < 4; j++) {
    if (j < eta3_lanes) {
      cbd3_portable(r[j].coeffs, out[j]);
    } else {
      mlkem_poly_cbd2(&r[j], out[j]);
    }
  }
  wipe(out);
  wipe(slots);
}

// One noise polynomial (eta = 2) from the one-way SHAKE256.
void getnoise_single(mlk_poly *r, const uint8_t seed[32], uint8_t nonce) {
  uint8_t in[33];
  uint8_t buf[128];
  memcpy(in, seed, 32);
  in[32] = nonce;
  SHAKE256(in, sizeof(in), buf, sizeof(buf));
  mlkem_poly_cbd2(r, buf);
  wipe(buf);
  wipe(in);
}

// ---- K-PKE encryption. ----

template <int K>
void pke_encrypt(uint8_t *c, const uint8_t m[32], const uint8_t *ek, const uint8_t r[32]) {
  constexpr int du = Params<K>::du, dv = Params<K>::dv;
  mlk_poly t[K], at[K * K], y[K], u[K], e1[K], e2, mu, v;
  mlk_poly_mulcache yc[K];
  uint8_t rho[32];

  polyvec_frombytes<K>(t, ek);
  memcpy(rho, ek + 384 * K, 32);
  mlkem_poly_frommsg(&mu, m);
  gen_matrix<K>(at, rho, 1);

  if constexpr (K == 2) {
    mlk_poly lanes[4];
    // y uses eta = 3 and e1 uses eta = 2, hence two lanes of each kind.
    getnoise_512_4x(lanes, r, 2);
    y[0] = lanes[0];
    y[1] = lanes[1];
    e1[0] = lanes[2];
    e1[1] = lanes[3];
    wipe(lanes);
    getnoise_single(&e2, r, 4);
  } else if constexpr (K == 3) {
    // Nonces run on without gaps through y, e1 and e2, and must not repeat under one seed. 0xFF
    // belongs to the lane whose output is dropped.
    getnoise_eta2_4x(&y[0], &y[1], &y[2], nullptr, r, 0, 1, 2, 0xFF);
    getnoise_eta2_4x(&e1[0], &e1[1], &e1[2], &e2, r, 3, 4, 5, 6);
  } else {
    getnoise_eta2_4x(&y[0], &y[1], &y[2], &y[3], r, 0, 1, 2, 3);
    getnoise_eta2_4x(&e1[0], &e1[1], &e1[2], &e1[3], r, 4, 5, 6, 7);
    getnoise_single(&e2, r, 8);
  }

  for (int i = 0; i < K; i++) mlkem_poly_ntt(&y[i]);
  polyvec_mulcache<K>(yc, y);
  // Row i of the transposed matrix starts at at[K * i]. One cache of y serves all K rows and the
  // product with t.
  for (int i = 0; i < K; i++) basemul_acc<K>(&u[i], &at[K * i], y, yc);
  basemul_acc<K>(&v, t, y, yc);
  // This inverse transform also multiplies by 2^16, which cancels the factor left by basemul_acc,
  // so the noise and message can be added as they are.
  for (int i = 0; i < K; i++) mlkem_poly_invntt_tomont(&u[i]);
  mlkem_poly_invntt_tomont(&v);
  for (int i = 0; i < K; i++) poly_add(&u[i], &e1[i]);
  poly_add(&v, &e2);
  poly_add(&v, &mu);
  polyvec_reduce<K>(u);
  poly_reduce(&v);
  // For K = 3 the parts of u start at bytes 0, 320 and 640, and v fills the 128 bytes from 960.
  for (int i = 0; i < K; i++) poly_compress(c + 32 * du * i, &u[i], du);
  poly_compress(c + 32 * du * K, &v, dv);

  wipe(yc);
  wipe(e2);
  wipe(mu);
  wipe(v);
  wipe(u);
  wipe(e1);
  wipe(t);
  wipe(y);
  wipe(at);
  wipe(rho);
}

// ---- The KEM. ----

template <int K>
int check_pk(const uint8_t *ek) {
  mlk_poly p[K];
  uint8_t again[384 * K];
  polyvec_frombytes<K>(p, ek);
  polyvec_reduce<K>(p);
  polyvec_tobytes<K>(again, p);
  const uint8_t fail = ct_differs(again, ek, sizeof(again));
  wipe(again);
  wipe(p);
  return fail == 0 ? 0 : -4;
}

template <int K>
int check_sk(const uint8_t *dk) {
  uint8_t h[32];
  SHA3_256(dk + 384 * K, kEkBytes<K>, h);
  const uint8_t fail = ct_differs(h, dk + 768 * K + 32, 32);
  wipe(h);
  return fail == 0 ? 0 : -5;
}

template <int K>
void keypair_derand(uint8_t *ek, uint8_t *dk, const uint8_t seed[64]) {
  uint8_t gin[33];
  uint8_t rhosigma[64];
  mlk_poly a[K * K], s[K], e[K], t[K];
  mlk_poly_mulcache sc[K];

  memcpy(gin, seed, 32);
  // K goes into the hash, so one seed gives unrelated keys in different parameter sets.
  gin[32] = static_cast<uint8_t>(K);
  SHA3_512(gin, sizeof(gin), rhosigma);
  const uint8_t *rho = rhosigma, *sigma = rhosigma + 32;
  // rho becomes part of the public key; the matrix sampler may branch on it.
  MLKEM_DECLASSIFY(rhosigma, 32);

  gen_matrix<K>(a, rho, 0);
  if constexpr (K == 2) {
    mlk_poly lanes[4];
    // In key generation both s and e use eta = 3, so all four lanes do.
    getnoise_512_4x(lanes, sigma, 4);
    s[0] = lanes[0];
    s[1] = lanes[1];
    e[0] = lanes[2];
    e[1] = lanes[3];
    wipe(lanes);
  } else if constexpr (K == 3) {
    getnoise_eta2_4x(&s[0], &s[1], &s[2], nullptr, sigma, 0, 1, 2, 0xFF);
    getnoise_eta2_4x(&e[0], &e[1], &e[2], nullptr, sigma, 3, 4, 5, 0xFF);
  } else {
    getnoise_eta2_4x(&s[0], &s[1], &s[2], &s[3], sigma, 0, 1, 2, 3);
    getnoise_eta2_4x(&e[0], &e[1], &e[2], &e[3], sigma, 4, 5, 6, 7);
  }
  for (int i = 0; i < K; i++) mlkem_poly_ntt(&s[i]);
  for (int i = 0; i < K; i++) mlkem_poly_ntt(&e[i]);
  polyvec_mulcache<K>(sc, s);
  for (int i = 0; i < K; i++) basemul_acc<K>(&t[i], &a[K * i], s, sc);
  for (int i = 0; i < K; i++) {
    if (mlkem_use_avx2()) {
      // t stays in the NTT domain, so no inverse transform removes the factor 2^-16 from
      // basemul_acc. This step does, and it must come before e is added, because e does not carry
      // that factor.
      mlkem_tomont_avx2_asm(t[i].coeffs);
    } else {
      tomont_portable(t[i].coeffs);
    }
  }
  for (int i = 0; i < K; i++) poly_add(&t[i], &e[i]);
  polyvec_reduce<K>(t);
  polyvec_reduce<K>(s);
  polyvec_tobytes<K>(dk, s);
  polyvec_tobytes<K>(ek, t);
  // rho points into rhosigma, so this copy must come before that buffer is wiped.
  memcpy(ek + 384 * K, rho, 32);

  wipe(sc);
  wipe(s);
  wipe(t);
  wipe(e);
  wipe(a);
  wipe(gin);
  wipe(rhosigma);

  // ek must be complete by now: it is copied into dk and hashed, and check_sk later compares
  // exactly these bytes.
  memcpy(dk + 384 * K, ek, kEkBytes<K>);
  SHA3_256(ek, kEkBytes<K>, dk + 768 * K + 32);
  memcpy(dk + 768 * K + 64, seed + 32, 32);
}

template <int K>
int enc_derand(uint8_t *c, uint8_t ss[32], const uint8_t *ek, const uint8_t m[32]) {
  uint8_t buf[64], kr[64];
  const int r = check_pk<K>(ek);
  // A key that fails leaves c and ss untouched and returns -4; the wipes run on both paths.
  if (r == 0) {
    memcpy(buf, m, 32);
    SHA3_256(ek, kEkBytes<K>, buf + 32);
    // Hashes m together with the hash of ek. The first half of kr is the shared secret, the second
    // half the encryption randomness.
    SHA3_512(buf, sizeof(buf), kr);
    pke_encrypt<K>(c, m, ek, kr + 32);
    memcpy(ss, kr, 32);
  }
  wipe(kr);
  wipe(buf);
  return r;
}

template <int K>
int dec(uint8_t ss[32], const uint8_t *c, const uint8_t *dk) {
  constexpr int du = Params<K>::du, dv = Params<K>::dv;
  constexpr size_t ct_bytes = kCtBytes<K>;
  uint8_t mh[64], kr[64];
  uint8_t zc[32 + ct_bytes];  // first holds the re-encryption, then z || c
  // The only failure reported. It depends on the key alone, never on the ciphertext.
  const int r = check_sk<K>(dk);
  if (r != 0) {
    wipe(zc);
    wipe(kr);
    wipe(mh);
    return r;
  }

  {
    mlk_poly u[K], sk[K], v, w;
    mlk_poly_mulcache uc[K];
    for (int i = 0; i < K; i++) poly_decompress(&u[i], c + 32 * du * i, du);
    poly_decompress(&v, c + 32 * du * K, dv);
    polyvec_frombytes<K>(sk, dk);
    for (int i = 0; i < K; i++) mlkem_poly_ntt(&u[i]);
    polyvec_mulcache<K>(uc, u);
    basemul_acc<K>(&w, sk, u, uc);
    mlkem_poly_invntt_tomont(&w);
    // v minus s * u is the message polynomial plus small noise; poly_reduce brings it into range
    // and tomsg rounds each coefficient to one bit.
    poly_sub(&v, &w);
    poly_reduce(&v);
    mlkem_poly_tomsg(mh, &v);
    wipe(uc);
    wipe(w);
    wipe(v);
    wipe(sk);
    wipe(u);
  }
  // The stored hash was just matched against ek by check_sk, so it need not be computed again.
  memcpy(mh + 32, dk + 768 * K + 32, 32);
  SHA3_512(mh, sizeof(mh), kr);
  pke_encrypt<K>(zc, mh, dk + 384 * K, kr + 32);
  // The comparison must come before zc is reused below, which overwrites the re-encryption.
  const uint8_t fail = ct_differs(c, zc, ct_bytes);

  memcpy(zc, dk + 768 * K + 64, 32);
  memcpy(zc + 32, c, ct_bytes);
  // The fallback secret is computed whether or not the ciphertext matched, so both cases do the
  // same work.
  SHAKE256(zc, sizeof(zc), ss, 32);
  const uint8_t mask = static_cast<uint8_t>(value_barrier((0u - static_cast<uint32_t>(fail)) >> 16));
  // With mask 0 the term vanishes and ss becomes kr; with 0xFF, kr cancels and the fallback stays.
  // The mismatch is not reported.
  for (int i = 0; i < 32; i++) ss[i] = static_cast<uint8_t>(kr[i] ^ ((ss[i] ^ kr[i]) & mask));

  wipe(zc);
  wipe(kr);
  wipe(mh);
  return 0;
}

}  // namespace
}  // namespace quzlc::mlkem

using namespace quzlc::mlkem;

extern "C" {

unsigned mlk_rej_uniform(int16_t *r, unsigned offset, const uint8_t *buf, unsigned buflen) {
  // A full polynomial stays as it is. The four-lane sampler relies on this when a finished lane is
  // called again.
  if (offset > 255) return offset;
  // The kernel takes no offset, so it can only fill from index 0, and it is used only for lengths
  // that are multiples of 12, such as 504. Refills usually take the portable path.
  if (offset == 0 && buflen % 12 == 0 && mlkem_use_avx2())
    return static_cast<unsigned>(mlkem_rej_uniform_avx2_asm(r, buf, buflen, mlkem_rej_uniform_table));
  return rej_uniform_portable(r, offset, buf, buflen);
}

void mlkem_poly_rej_uniform_x4(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3, uint8_t seed[4][64]) {
  alignas(32) uint8_t buf[4][504];
  KECCAK1600_CONTEXT_x4 st;
  mlk_poly *r[4] = {r0, r1, r2, r3};
  memset(&st, 0, sizeof(st));
  Keccak1600_Absorb_once_x4(&st, seed[0], seed[1], seed[2], seed[3], 34, SHAKE128_BLOCKSIZE, SHAKE_PAD_CHAR);
  Keccak1600_Squeezeblocks_x4(&st, buf[0], buf[1], buf[2], buf[3], 3, SHAKE128_BLOCKSIZE);
  unsigned n[4];
  for (int j = 0; j < 4; j++) n[j] = mlk_rej_uniform(r[j]->coeffs, 0, buf[j], 504);
  // One short lane makes all four squeeze another block. Each lane keeps its own count, so the
  // result is the same as sampling it alone.
  while (n[0] < 256 || n[1] < 256 || n[2] < 256 || n[3] < 256) {
    Keccak1600_Squeezeblocks_x4(&st, buf[0], buf[1], buf[2], buf[3], 1, SHAKE128_BLOCKSIZE);
    for (int j = 0; j < 4; j++) n[j] = mlk_rej_uniform(r[j]->coeffs, n[j], buf[j], SHAKE128_BLOCKSIZE);
  }
  ZIDUVUD_cleanse(buf, sizeof(buf));
}

// a holds the 2 x 2 matrix row by row. out must not overlap v or a, since out[0] is written before
// the second row is read.
void mlk_matvec_mul512(mlk_poly *out, const mlk_poly *a, const mlk_poly *v, const mlk_poly_mulcache *vc) {
  basemul_acc<2>(&out[0], &a[0], v, vc);
  basemul_acc<2>(&out[1], &a[2], v, vc);
}

void mlkem768_polyvec_basemul_acc_montgomery_cached(mlk_poly *r, const mlk_poly *a, const mlk_poly *b,
                                                     const mlk_poly_mulcache *bc) {
  basemul_acc<3>(r, a, b, bc);
}
void mlkem1024_polyvec_basemul_acc_montgomery_cached(mlk_poly *r, const mlk_poly *a, const mlk_poly *b,
                                                      const mlk_poly_mulcache *bc) {
  basemul_acc<4>(r, a, b, bc);
}
void mlkem768_polyvec_tobytes(uint8_t *r, const mlk_poly *a) { polyvec_tobytes<3>(r, a); }
void mlkem1024_polyvec_tobytes(uint8_t *r, const mlk_poly *a) { polyvec_tobytes<4>(r, a); }

// For k = 3 and 4 eta1 is 2, so this is the eta = 2 sampler, and r3 may be null here too.
void mlkem768_poly_getnoise_eta1_4x(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3,
                                    const uint8_t seed[32], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3) {
  getnoise_eta2_4x(r0, r1, r2, r3, seed, n0, n1, n2, n3);
}
void mlkem1024_poly_getnoise_eta1_4x(mlk_poly *r0, mlk_poly *r1, mlk_poly *r2, mlk_poly *r3,
                                     const uint8_t seed[32], uint8_t n0, uint8_t n1, uint8_t n2, uint8_t n3) {
  getnoise_eta2_4x(r0, r1, r2, r3, seed, n0, n1, n2, n3);
}

// Gives each template instance a C name. K must be N / 256, since nothing ties the two arguments
// together.
#define MLKEM_DEFINE_SET(N, K)                                                                         \
  void mlkem##N##_keypair_derand(uint8_t *ek, uint8_t *dk, const uint8_t seed[64]) {                 \
    keypair_derand<K>(ek, dk, seed);                                                                   \
  }                                                                                                    \
  int mlkem##N##_enc_derand(uint8_t *c, uint8_t ss[32], const uint8_t *ek, const uint8_t m[32]) {    \
    return enc_derand<K>(c, ss, ek, m);                                                                \
  }                                                                                                    \
  int mlkem##N##_dec(uint8_t ss[32], const uint8_t *c, const uint8_t *dk) { return dec<K>(ss, c, dk); } \
  int mlkem##N##_check_pk(const uint8_t *ek) { return check_pk<K>(ek); }                               \
  int mlkem##N##_check_sk(const uint8_t *dk) { return check_sk<K>(dk); }                               \
  void mlkem##N##_gen_matrix(mlk_poly *a, const uint8_t rho[32], int transposed) {                     \
    gen_matrix<K>(a, rho, transposed);                                                                 \
  }                                                                                                    \
  void mlkem##N##_pke_encrypt(uint8_t *c, const uint8_t m[32], const uint8_t *ek, const uint8_t r[32]) { \
    pke_encrypt<K>(c, m, ek, r);                                                                       \
  }                                                                                                    \
  void mlkem##N##_polyvec_mulcache_compute(mlk_poly_mulcache *x, const mlk_poly *a) {                 \
    polyvec_mulcache<K>(x, a);                                                                         \
  }                                                                                                    \
  void mlkem##N##_polyvec_reduce(mlk_poly *r) { polyvec_reduce<K>(r); }                                \
  void mlkem##N##_polyvec_frombytes(mlk_poly *r, const uint8_t *a) { polyvec_frombytes<K>(r, a); }
MLKEM_DEFINE_SET(512, 2)
MLKEM_DEFINE_SET(768, 3)
MLKEM_DEFINE_SET(1024, 4)
#undef MLKEM_DEFINE_SET

}  // extern "C"

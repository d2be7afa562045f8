// AES-GCM on 512-bit registers (AVX-512 with VAES and VPCLMULQDQ): the hash
// key table, one-block and bulk GHASH, the IV set-up, and one engine for
// encryption and decryption, a template over the direction and the number
// of AES rounds. Four blocks travel in one register; the GHASH products of
// up to sixteen blocks against H^16..H^1 are summed unreduced and reduced
// once.
//
// Forms. A block in "working form" is its 16 bytes reversed, read as a
// little-endian 128-bit number. Powers of H in the table are in "table
// form", the working form of H^k x^-1, so a product of a working-form value
// and a table-form power, reduced with POLY2, is the working form of the
// field product. Table entry i holds H^(16-i): a run of the last n entries
// serves a group of n blocks. `counter_block` is kept in working form and
// holds the counter of the last block used (J0 after the IV set-up), so
// the 32-bit counter is dword 0 and a 32-bit lane addition steps it.
//
// A stretch that ends inside a block leaves that block deferred:
// `encrypted_counter` holds its output followed by the unused keystream,
// `hash_state` its zero-padded ciphertext XORed in but not yet multiplied
// by H, and the partial length its byte count. A stretch of exactly 256
// bytes (after any completion) defers its sixteenth block although it is
// whole (partial length 16): sixteen blocks share one reduction only with
// H^15..H^1 here. The next stretch, or the tag step of the GCM layer,
// makes the owed multiplication.
//
// Partial blocks are read and written under byte masks: no byte outside
// the caller's buffers is touched. Branches and addresses depend only on
// lengths, the partial length and the round count.
// GCC 12 takes the deliberately undefined pass-through operand inside the
// unmasked AVX-512 intrinsics for an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#include <stddef.h>
#include <string.h>

#include "cipher/internal.h"

#define Z512_TARGET_TEXT "avx512f,avx512dq,avx512bw,avx512vl,vaes,vpclmulqdq"
#define Z512_TARGET __attribute__((target(Z512_TARGET_TEXT)))
#define Z512_FN static inline __attribute__((always_inline, target(Z512_TARGET_TEXT)))

namespace quzlc::avx512_gcm {
namespace {

// The constant pool, in the address order and 64-byte slots its readers
// assume (aligned 64-byte loads of the shuffle and counter rows; 16-byte
// windows anywhere in the first 32 bytes of SHIFT_MASK, ALL_F, ZERO).
struct alignas(64) Pool {
  uint8_t poly[64];        // 0xC2000000000000000000000000000001 (working form of x^-1)
  uint8_t poly2[64];       // per lane: Q0 = 0x00000001C2000000, Q1 = 0xC200000000000000
  uint8_t twoone[64];      // dwords 1, 0, 0, 1
  uint8_t shuf_mask[64];   // 15 .. 0 in every lane
  uint8_t shift_mask[16];  // 0 .. 15
  uint8_t all_f[16];
  uint8_t zero[16];
  uint8_t one_a[16];  // 1 in byte 0: +1 to a working-form counter
  uint8_t one_f[16];  // 1 in byte 15: the last four bytes of J0 for a 12-byte IV
  uint8_t pad0[48];
  uint8_t add_1234[64];  // lane k: k + 1 in byte 0
  uint8_t add_5678[64];
  uint8_t add_4444[64];
  uint8_t add_8888[64];
  uint8_t addbe_1234[64];  // lane k: k + 1 in byte 15
  uint8_t addbe_4444[64];
  uint16_t len_mask16[17];  // entry n: 2^n - 1
  uint8_t pad1[30];
  uint64_t len_mask64[65];  // entry n: 2^n - 1 (entry 64: all ones)
};

static_assert(offsetof(Pool, poly2) == 64 && offsetof(Pool, twoone) == 128 &&
              offsetof(Pool, shuf_mask) == 192 && offsetof(Pool, shift_mask) == 256 &&
              offsetof(Pool, all_f) == 272 && offsetof(Pool, zero) == 288 &&
              offsetof(Pool, one_a) == 304 && offsetof(Pool, one_f) == 320 &&
              offsetof(Pool, add_1234) == 384 && offsetof(Pool, addbe_4444) == 704 &&
              offsetof(Pool, len_mask16) == 768 && offsetof(Pool, len_mask64) == 832,
              "constant pool layout");

constexpr void put_le64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

constexpr Pool make_pool() {
  Pool p{};
  p.poly[0] = 0x01;
  p.poly[15] = 0xc2;
  for (int l = 0; l < 4; l++) {
    put_le64(p.poly2 + 16 * l, 0x00000001c2000000ull);
    put_le64(p.poly2 + 16 * l + 8, 0xc200000000000000ull);
    for (int i = 0; i < 16; i++) p.shuf_mask[16 * l + i] = (uint8_t)(15 - i);
    p.add_1234[16 * l] = (uint8_t)(l + 1);
    p.add_5678[16 * l] = (uint8_t)(l + 5);
    p.add_4444[16 * l] = 4;
    p.add_8888[16 * l] = 8;
    p.addbe_1234[16 * l + 15] = (uint8_t)(l + 1);
    p.addbe_4444[16 * l + 15] = 4;
  }
  p.twoone[0] = 1;
  p.twoone[12] = 1;
  for (int i = 0; i < 16; i++) {
    p.shift_mask[i] = (uint8_t)i;
    p.all_f[i] = 0xff;
  }
  p.one_a[0] = 1;
  p.one_f[15] = 1;
  for (int n = 0; n <= 16; n++) p.len_mask16[n] = (uint16_t)((1u << n) - 1);
  for (int n = 0; n <= 64; n++) p.len_mask64[n] = n == 64 ? ~0ull : (1ull << n) - 1;
  return p;
}

constexpr Pool kPool = make_pool();

// ---- Loads, stores, shuffles -------------------------------------------------

Z512_FN __m512i load512(const void *p) { return _mm512_loadu_si512(p); }
Z512_FN void store512(void *p, __m512i v) { _mm512_storeu_si512(p, v); }
Z512_FN __m128i load128(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
Z512_FN void store128(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

Z512_FN __m512i shuf512(__m512i v) { return _mm512_shuffle_epi8(v, _mm512_load_si512(kPool.shuf_mask)); }
Z512_FN __m128i shuf128(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kPool.shuf_mask)));
}
Z512_FN __m512i bcast(__m128i v) { return _mm512_broadcast_i32x4(v); }
Z512_FN __m512i zext(__m128i v) { return _mm512_zextsi128_si512(v); }
Z512_FN __m512i pool512(const uint8_t *row) { return _mm512_load_si512(row); }

// ---- GHASH arithmetic ----------------------------------------------------------

// Unreduced sums of lane-by-lane products.
struct Sums {
  __m512i lo, hi, mid;
};

Z512_FN void mul_add(Sums &s, __m512i x, __m512i h, bool first) {
  const __m512i lo = _mm512_clmulepi64_epi128(x, h, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(x, h, 0x11);
  const __m512i mid = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, h, 0x01),
                                       _mm512_clmulepi64_epi128(x, h, 0x10));
  if (first) {
    s.lo = lo;
    s.hi = hi;
    s.mid = mid;
  } else {
    s.lo = _mm512_xor_si512(s.lo, lo);
    s.hi = _mm512_xor_si512(s.hi, hi);
    s.mid = _mm512_xor_si512(s.mid, mid);
  }
  // Keeps the sums as chains: GCC otherwise rebalances the XORs into trees,
  // which keeps every product alive and spills them.
  __asm__("" : "+v"(s.lo), "+v"(s.hi), "+v"(s.mid));
}

// Two-step reduction of hi:lo in every lane with the two halves of POLY2.
Z512_FN __m512i reduce_lanes(__m512i hi, __m512i lo) {
  const __m512i poly2 = pool512(kPool.poly2);
  __m512i t = _mm512_clmulepi64_epi128(poly2, lo, 0x01);  // Q1 * LO0
  t = _mm512_xor_si512(lo, _mm512_bslli_epi128(t, 8));
  const __m512i r0 = _mm512_bsrli_epi128(_mm512_clmulepi64_epi128(poly2, t, 0x00), 4);  // Q0 * T0
  const __m512i r1 = _mm512_bslli_epi128(_mm512_clmulepi64_epi128(poly2, t, 0x10), 4);  // Q0 * T1
  return _mm512_ternarylogic_epi64(hi, r0, r1, 0x96);
}

// Every lane of x times the same lane of h, each reduced on its own.
Z512_FN __m512i mul_lanes(__m512i x, __m512i h) {
  Sums s;
  mul_add(s, x, h, true);
  const __m512i hi = _mm512_xor_si512(s.hi, _mm512_bsrli_epi128(s.mid, 8));
  const __m512i lo = _mm512_xor_si512(s.lo, _mm512_bslli_epi128(s.mid, 8));
  return reduce_lanes(hi, lo);
}

Z512_FN __m128i xor_lanes(__m512i v) {
  const __m256i y = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
}

// Folds the middle sum, adds the four lanes and reduces: the new hash.
Z512_FN __m128i finish(const Sums &s) {
  const __m512i hi = _mm512_xor_si512(s.hi, _mm512_bsrli_epi128(s.mid, 8));
  const __m512i lo = _mm512_xor_si512(s.lo, _mm512_bslli_epi128(s.mid, 8));
  return _mm512_castsi512_si128(reduce_lanes(zext(xor_lanes(hi)), zext(xor_lanes(lo))));
}

// x * H (table entry 15), one block.
Z512_FN __m128i gmul1(__m128i x, const uint8_t *table) {
  return _mm512_castsi512_si128(mul_lanes(zext(x), zext(load128(table + 16 * 15))));
}

// Folds k = 1..16 blocks in working form (g[v] holds blocks 4v..4v+3) into
// x: block j times H^(k-j), the last k table entries; one reduction. Lanes
// at or past k take no part (their powers load as zero; the table is not
// read past entry 15).
Z512_FN __m128i hash_rows(__m128i x, const __m512i g[4], unsigned k, const uint8_t *table) {
  Sums s;
  const uint8_t *pw = table + 16 * (16 - k);
#pragma GCC unroll 4
  for (unsigned v = 0; v < 4; v++) {
    if (4 * v >= k) break;
    const unsigned lanes = k - 4 * v < 4 ? k - 4 * v : 4;
    const __mmask8 m = (__mmask8)((1u << (2 * lanes)) - 1);
    const __m512i h = _mm512_maskz_loadu_epi64(m, pw + 64 * v);
    __m512i b = g[v];
    if (v == 0) b = _mm512_xor_si512(b, zext(x));
    mul_add(s, b, h, v == 0);
  }
  return finish(s);
}

// H^16..H^1 as four rows.
Z512_FN void load_powers(const uint8_t *table, __m512i h[4]) {
#pragma GCC unroll 4
  for (int v = 0; v < 4; v++) h[v] = load512(table + 64 * v);
}

// Sixteen blocks in working form against H^16..H^1, one reduction.
Z512_FN __m128i hash16(__m128i x, const __m512i g[4], const __m512i h[4]) {
  Sums s;
  mul_add(s, _mm512_xor_si512(g[0], zext(x)), h[0], true);
  mul_add(s, g[1], h[1], false);
  mul_add(s, g[2], h[2], false);
  mul_add(s, g[3], h[3], false);
  return finish(s);
}

// GHASH of len bytes (the last block zero-padded) into x.
Z512_FN __m128i ghash_bytes(__m128i x, const uint8_t *table, const uint8_t *in, size_t len) {
  if (len >= 256) {
    __m512i h[4];
    load_powers(table, h);
    do {
      __m512i g[4];
#pragma GCC unroll 4
      for (int v = 0; v < 4; v++) g[v] = shuf512(load512(in + 64 * v));
      x = hash16(x, g, h);
      in += 256;
      len -= 256;
    } while (len >= 256);
  }
  if (len == 0) return x;
  // The final group of 1..16 blocks, its last row under a byte mask.
  const unsigned n = (unsigned)(len + 15) / 16;
  const unsigned rows = (n + 3) / 4;
  __m512i g[4];
#pragma GCC unroll 4
  for (unsigned v = 0; v < 4; v++) {
    if (v >= rows) {
      g[v] = _mm512_setzero_si512();
      continue;
    }
    const __mmask64 m = v + 1 == rows ? kPool.len_mask64[len - 64 * v] : ~0ull;
    g[v] = shuf512(_mm512_maskz_loadu_epi8(m, in + 64 * v));
  }
  return hash_rows(x, g, n, table);
}

// ---- AES ---------------------------------------------------------------------

Z512_FN __m512i rk(const uint8_t *rkp, int r) { return bcast(load128(rkp + 16 * r)); }

// V registers of counter blocks (standard order) through NR AES rounds.
template <int NR, int V>
Z512_FN void aes_blocks(__m512i b[V], const uint8_t *rkp) {
  const __m512i k0 = rk(rkp, 0);
#pragma GCC unroll 4
  for (int i = 0; i < V; i++) b[i] = _mm512_xor_si512(b[i], k0);
#pragma GCC unroll 14
  for (int r = 1; r < NR; r++) {
    const __m512i kr = rk(rkp, r);
#pragma GCC unroll 4
    for (int i = 0; i < V; i++) b[i] = _mm512_aesenc_epi128(b[i], kr);
  }
  const __m512i kl = rk(rkp, NR);
#pragma GCC unroll 4
  for (int i = 0; i < V; i++) b[i] = _mm512_aesenclast_epi128(b[i], kl);
}

// One block: lane 0 of a register.
template <int NR>
Z512_FN __m128i aes1(__m128i block, const uint8_t *rkp) {
  __m512i b[1] = {zext(block)};
  aes_blocks<NR, 1>(b, rkp);
  return _mm512_castsi512_si128(b[0]);
}

// Counters ctr + 1 + 4v .. ctr + 4 + 4v in standard order, v = 0..V-1.
template <int V>
Z512_FN void counters(__m512i b[V], __m512i ctr) {
  __m512i inc = pool512(kPool.add_1234);
  const __m512i four = pool512(kPool.add_4444);
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) {
    b[v] = shuf512(_mm512_add_epi32(ctr, inc));
    inc = _mm512_add_epi32(inc, four);
  }
}

// Lane t (0..3) of v.
Z512_FN __m128i lane(__m512i v, unsigned t) {
  const __m512i idx = _mm512_add_epi64(_mm512_set1_epi64(2 * (long long)t), _mm512_setr_epi64(0, 1, 0, 1, 0, 1, 0, 1));
  return _mm512_castsi512_si128(_mm512_permutexvar_epi64(idx, v));
}

// ---- The engine ------------------------------------------------------------------

struct State {
  __m128i x;    // working hash
  __m128i ctr;  // counter of the last block used, working form
};

// The last 1..256 bytes of a stretch (s bytes, V = ceil(ceil(s/16)/4)
// registers): one pass of counter mode, the whole blocks hashed with one
// reduction, the last block deferred when it is partial or the sixteenth.
template <int NR, bool Enc, int V>
Z512_FN void last_blocks(State &st, const uint8_t *rkp, const uint8_t *table, unsigned *plen,
                         uint8_t *enc_counter, const uint8_t *in, uint8_t *out, unsigned s) {
  const unsigned n = (s + 15) / 16;
  const __mmask64 m = kPool.len_mask64[s - 64 * (V - 1)];
  __m512i d[V], ks[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; v++)
    d[v] = v + 1 < V ? load512(in + 64 * v) : _mm512_maskz_loadu_epi8(m, in + 64 * v);
  counters<V>(ks, bcast(st.ctr));
  aes_blocks<NR, V>(ks, rkp);
  __m512i g[4];
#pragma GCC unroll 4
  for (int v = 0; v < 4; v++) g[v] = _mm512_setzero_si512();
  __m512i last_out = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) {
    const __m512i o = _mm512_xor_si512(ks[v], d[v]);
    if (v + 1 < V) {
      store512(out + 64 * v, o);
      g[v] = shuf512(Enc ? o : d[v]);
    } else {
      _mm512_mask_storeu_epi8(out + 64 * v, m, o);
      g[v] = shuf512(Enc ? _mm512_maskz_mov_epi8(m, o) : d[v]);
      last_out = o;
    }
  }
  const unsigned l = s - 16 * (n - 1);
  const bool defer = n == 16 || l < 16;
  const unsigned k = defer ? n - 1 : n;
  __m128i x = st.x;
  if (k > 0) x = hash_rows(x, g, k, table);
  if (defer) {
    const unsigned t = (n - 1) & 3;
    store128(enc_counter, lane(last_out, t));
    x = _mm_xor_si128(x, lane(g[V - 1], t));
    *plen = l;
  } else {
    *plen = 0;
  }
  st.x = x;
  st.ctr = _mm_add_epi32(st.ctr, _mm_cvtsi32_si128((int)n));
#pragma GCC unroll 4
  for (int v = 0; v < V; v++) ks[v] = d[v] = _mm512_setzero_si512();
  __asm__ __volatile__("" : : "v"(ks[0]), "v"(d[0]) : "memory");
}

template <int NR, bool Enc>
Z512_FN void last_any(State &st, const uint8_t *rkp, const uint8_t *table, unsigned *plen,
                      uint8_t *enc_counter, const uint8_t *in, uint8_t *out, unsigned s) {
  const unsigned n = (s + 15) / 16;
  if (n <= 4) last_blocks<NR, Enc, 1>(st, rkp, table, plen, enc_counter, in, out, s);
  else if (n <= 8) last_blocks<NR, Enc, 2>(st, rkp, table, plen, enc_counter, in, out, s);
  else if (n <= 12) last_blocks<NR, Enc, 3>(st, rkp, table, plen, enc_counter, in, out, s);
  else last_blocks<NR, Enc, 4>(st, rkp, table, plen, enc_counter, in, out, s);
}

// Whole groups of sixteen blocks (groups >= 1): counter mode on four
// registers with the GHASH of sixteen blocks stitched between the rounds.
// Decryption hashes the group it decrypts; encryption the group it wrote
// one pass earlier, and the last group after the loop.
template <int NR, bool Enc>
Z512_FN void bulk(State &st, const uint8_t *rkp, const uint8_t *table, const uint8_t *in,
                  uint8_t *out, size_t groups) {
  __m512i h[4];
  load_powers(table, h);
  __m512i ctr = bcast(st.ctr);
  const __m512i sixteen = bcast(_mm_cvtsi32_si128(16));
  __m128i x = st.x;
  if (Enc) {
    __m512i b[4];
    counters<4>(b, ctr);
    aes_blocks<NR, 4>(b, rkp);
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) store512(out + 64 * v, _mm512_xor_si512(b[v], load512(in + 64 * v)));
    ctr = _mm512_add_epi32(ctr, sixteen);
    in += 256;
    out += 256;
    groups--;
  }
  while (groups > 0) {
    const uint8_t *src = Enc ? out - 256 : in;
    __m512i b[4];
    counters<4>(b, ctr);
    const __m512i k0 = rk(rkp, 0);
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) b[v] = _mm512_xor_si512(b[v], k0);
    Sums s;
#pragma GCC unroll 4
    for (int r = 1; r <= 4; r++) {
      const __m512i kr = rk(rkp, r);
#pragma GCC unroll 4
      for (int v = 0; v < 4; v++) b[v] = _mm512_aesenc_epi128(b[v], kr);
      __m512i g = shuf512(load512(src + 64 * (r - 1)));
      if (r == 1) g = _mm512_xor_si512(g, zext(x));
      mul_add(s, g, h[r - 1], r == 1);
    }
    x = finish(s);
#pragma GCC unroll 14
    for (int r = 5; r < NR; r++) {
      const __m512i kr = rk(rkp, r);
#pragma GCC unroll 4
      for (int v = 0; v < 4; v++) b[v] = _mm512_aesenc_epi128(b[v], kr);
    }
    const __m512i kl = rk(rkp, NR);
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++)
      store512(out + 64 * v, _mm512_aesenclast_epi128(b[v], _mm512_xor_si512(kl, load512(in + 64 * v))));
    ctr = _mm512_add_epi32(ctr, sixteen);
    in += 256;
    out += 256;
    groups--;
  }
  if (Enc) {
    __m512i g[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) g[v] = shuf512(load512(out - 256 + 64 * v));
    x = hash16(x, g, h);
  }
  st.x = x;
  st.ctr = _mm512_castsi512_si128(ctr);
#pragma GCC unroll 4
  for (int v = 0; v < 4; v++) h[v] = _mm512_setzero_si512();
  __asm__ __volatile__("" : : "v"(h[0]), "v"(h[1]), "v"(h[2]), "v"(h[3]) : "memory");
}

// Field offsets the engine relies on (the GCM layer's record).
inline uint8_t *ctx_counter(GCM_CTX *c) { return c->counter_block; }
inline uint8_t *ctx_enc_counter(GCM_CTX *c) { return c->keystream_block; }
inline uint8_t *ctx_hash(GCM_CTX *c) { return c->hash; }
inline const uint8_t *ctx_table(const GCM_CTX *c) {
  return reinterpret_cast<const uint8_t *>(c->key.key_table);
}

template <int NR, bool Enc>
Z512_FN void crypt(const AES_KEY *key, GCM_CTX *ctx, unsigned *plen, const uint8_t *in, size_t len,
                   uint8_t *out) {
  if (len == 0) return;
  const uint8_t *rkp = reinterpret_cast<const uint8_t *>(key->round_keys);
  const uint8_t *table = ctx_table(ctx);
  State st;
  st.x = shuf128(load128(ctx_hash(ctx)));
  const unsigned p = *plen;
  size_t c = 0;
  if (p != 0) {
    // Continue the deferred block: its unused keystream moved to the front.
    const size_t nb = len < 16 - p ? len : 16 - p;
    const __m128i shift = load128(kPool.shift_mask + p);
    const __m128i ks = _mm_shuffle_epi8(load128(ctx_enc_counter(ctx)), shift);
    const unsigned take = len < 16 ? (unsigned)len : 16;
    __m128i d = _mm_maskz_loadu_epi8(kPool.len_mask16[take], in);
    __m128i o = _mm_xor_si128(ks, d);
    const __m128i keep = load128(kPool.all_f + 16 - nb);
    o = _mm_and_si128(o, keep);
    d = _mm_and_si128(d, keep);
    st.x = _mm_xor_si128(st.x, _mm_shuffle_epi8(shuf128(Enc ? o : d), shift));
    if (p + len < 16) {
      *plen = p + (unsigned)len;
      c = len;
    } else {
      st.x = gmul1(st.x, table);
      *plen = 0;
      c = 16 - p;
    }
    _mm_mask_storeu_epi8(out, kPool.len_mask16[c], o);
  }
  const size_t s = len - c;
  if (s == 0) {
    store128(ctx_hash(ctx), shuf128(st.x));
    return;
  }
  in += c;
  out += c;
  st.ctr = load128(ctx_counter(ctx));
  size_t rest = s;
  if (s > 256) {
    const size_t groups = s / 256;
    bulk<NR, Enc>(st, rkp, table, in, out, groups);
    in += 256 * groups;
    out += 256 * groups;
    rest = s % 256;
  }
  if (rest > 0) last_any<NR, Enc>(st, rkp, table, plen, ctx_enc_counter(ctx), in, out, (unsigned)rest);
  store128(ctx_counter(ctx), st.ctr);
  store128(ctx_hash(ctx), shuf128(st.x));
}

template <bool Enc>
__attribute__((noinline)) Z512_TARGET void crypt_any(const AES_KEY *key, GCM_CTX *ctx, unsigned *plen,
                                                     const uint8_t *in, size_t len, uint8_t *out) {
  switch (key->rounds) {
    case 9: crypt<10, Enc>(key, ctx, plen, in, len, out); break;
    case 11: crypt<12, Enc>(key, ctx, plen, in, len, out); break;
    case 13: crypt<14, Enc>(key, ctx, plen, in, len, out); break;
    default: break;
  }
  _mm256_zeroupper();
}

// Overwrites the stack the engine's frame used (register spills may hold
// keystream, text and powers of H): called right after it from the same
// caller, its frame lies over the engine's.
__attribute__((noinline)) void wipe_frame() {
  alignas(64) uint8_t area[4096];
  memset(area, 0, sizeof(area));
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

template <int NR>
Z512_FN __m128i encrypt_j0(__m128i j0, const AES_KEY *key) {
  return aes1<NR>(j0, reinterpret_cast<const uint8_t *>(key->round_keys));
}

}  // namespace

const uint8_t *constant_pool(size_t *len) {
  *len = sizeof(Pool);
  return reinterpret_cast<const uint8_t *>(&kPool);
}

}  // namespace quzlc::avx512_gcm

namespace quzlc {
// The constant pool, for the tests' byte-exact check.
const uint8_t *gcm_avx512_constant_pool(size_t *len) { return avx512_gcm::constant_pool(len); }
}  // namespace quzlc

using namespace quzlc::avx512_gcm;

extern "C" {

Z512_TARGET void gcm_init_avx512(u128 Htable[16], const uint64_t H[2]) {
  // H as a big-endian number, shifted left by one bit, POLY added when the
  // bit shifted out was set: the table form of H.
  const uint64_t carry = 0 - (H[0] >> 63);
  const uint64_t hi = (H[0] << 1) | (H[1] >> 63);
  const uint64_t lo = H[1] << 1;
  __m128i h1 = _mm_set_epi64x((long long)hi, (long long)lo);
  h1 = _mm_xor_si128(h1, _mm_and_si128(load128(kPool.poly), _mm_set1_epi64x((long long)carry)));
  const __m128i h2 = _mm512_castsi512_si128(mul_lanes(zext(h1), zext(h1)));
  const __m256i p21 = _mm256_set_m128i(h1, h2);
  const __m256i p43 = _mm512_castsi512_si256(mul_lanes(_mm512_castsi256_si512(p21), bcast(h2)));
  // Row 3: H^4, H^3, H^2, H^1 (lane 0 first).
  const __m512i row3 = _mm512_inserti64x4(_mm512_castsi256_si512(p43), p21, 1);
  const __m512i h4 = _mm512_broadcast_i32x4(_mm256_castsi256_si128(p43));
  const __m512i row2 = mul_lanes(row3, h4);                                    // H^8..H^5
  const __m512i h8 = _mm512_broadcast_i32x4(_mm512_castsi512_si128(row2));
  const __m512i row1 = mul_lanes(row3, h8);                                    // H^12..H^9
  const __m512i row0 = mul_lanes(row2, h8);                                    // H^16..H^13
  uint8_t *t = reinterpret_cast<uint8_t *>(Htable);
  store512(t, row0);
  store512(t + 64, row1);
  store512(t + 128, row2);
  store512(t + 192, row3);
  _mm256_zeroupper();
}

Z512_TARGET void gcm_gmult_avx512(uint8_t Xi[16], const u128 Htable[16]) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(Htable);
  store128(Xi, shuf128(gmul1(shuf128(load128(Xi)), t)));
  _mm256_zeroupper();
}

Z512_TARGET void gcm_ghash_avx512(uint8_t Xi[16], const u128 Htable[16], const uint8_t *in,
                                  size_t len) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(Htable);
  store128(Xi, shuf128(ghash_bytes(shuf128(load128(Xi)), t, in, len)));
  _mm256_zeroupper();
}

Z512_TARGET void gcm_setiv_avx512(const AES_KEY *key, GCM_CTX *ctx, const uint8_t *iv,
                                  size_t iv_len) {
  __m128i j0;
  if (iv_len == 12) {
    // IV || 00 00 00 01: twelve bytes over ONEf, nothing past the IV read.
    j0 = _mm_mask_loadu_epi8(load128(kPool.one_f), 0x0fff, iv);
  } else {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(ctx->key.key_table);
    __m128i x = ghash_bytes(_mm_setzero_si128(), t, iv, iv_len);
    x = _mm_xor_si128(x, _mm_set_epi64x(0, (long long)((uint64_t)iv_len * 8)));
    j0 = shuf128(gmul1(x, t));
  }
  __m128i e;
  switch (key->rounds) {
    case 9: e = encrypt_j0<10>(j0, key); break;
    case 11: e = encrypt_j0<12>(j0, key); break;
    case 13: e = encrypt_j0<14>(j0, key); break;
    default: e = j0; break;
  }
  store128(ctx->tag_mask, e);
  store128(ctx->counter_block, shuf128(j0));
  _mm256_zeroupper();
}

Z512_TARGET void aes_gcm_encrypt_avx512(const AES_KEY *key, GCM_CTX *ctx, unsigned *partial_length,
                                        const uint8_t *in, size_t len, uint8_t *out) {
  crypt_any<true>(key, ctx, partial_length, in, len, out);
  if (len > 256) wipe_frame();
}

Z512_TARGET void aes_gcm_decrypt_avx512(const AES_KEY *key, GCM_CTX *ctx, unsigned *partial_length,
                                        const uint8_t *in, size_t len, uint8_t *out) {
  crypt_any<false>(key, ctx, partial_length, in, len, out);
  if (len > 256) wipe_frame();
}

}  // extern "C"

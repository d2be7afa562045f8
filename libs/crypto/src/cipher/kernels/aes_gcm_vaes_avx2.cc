// Fused AES-GCM bulk on 256-bit registers with VAES and VPCLMULQDQ (AVX2, no
// AVX-512): every AES round instruction and every carry-less multiply works on
// two blocks. The main pass covers sixteen blocks (eight registers of rounds
// in flight): AES in counter mode of sixteen counters, stitched with the
// GHASH of sixteen ciphertext blocks against H^16..H^1 (two powers per
// register) and one reduction per pass. Then at most one pass of eight
// blocks (H^8..H^1), then the last one to seven blocks, which go through the
// same rounds and are hashed with H^k..H^1. Decryption hashes the batch it
// decrypts; encryption hashes the batch it wrote one pass earlier, so that
// the products never wait on the rounds.
//
// Unlike the six-block AES-NI kernel, these take every whole block of the
// input, so only a final partial block is left to the caller. They read the
// AVX key table (H^1..H^8 in entries 0, 1, 3, 4, 6, 7, 9, 10) and make
// H^9..H^16 per call; the table's folds are not used (each product is
// formed from four carry-less products). Branches and addresses depend only
// on the length and the round count.
#include <immintrin.h>
#include <string.h>

#include "cipher/kernels/ghash_inl.h"

#define VAES_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul")))
#define VAES_FN static inline __attribute__((always_inline, target("vaes,vpclmulqdq,avx2,aes,pclmul")))

// A namespace of its own: the file-local names stay apart from those of the
// other kernels when sources are compiled in batches.
namespace quzlc::vaes_gcm {
namespace {

using quzlc::ghash::Acc;
using quzlc::ghash::finish_schoolbook;
using quzlc::ghash::reduce_cp;
using quzlc::ghash::schoolbook;

VAES_FN __m256i load256(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
VAES_FN void store256(uint8_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
VAES_FN __m128i load128(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
VAES_FN void store128(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Byte reversal of each 128-bit lane: serialized form <-> register form, and
// counter block <-> little-endian number with the 32-bit counter in dword 0.
VAES_FN __m256i bswap256(__m256i v) {
  const __m256i m = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                     15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm256_shuffle_epi8(v, m);
}
VAES_FN __m128i bswap128(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// Round key r in both lanes, broadcast from the key record at each use (a
// load folded into the broadcast; no copy of the schedule is made).
VAES_FN __m256i rk(const uint8_t *rkp, int r) {
  return _mm256_broadcastsi128_si256(load128(rkp + 16 * r));
}

// Table entry of H^p (p = 1..8) in the AVX layout.
constexpr int power_entry(int p) { return 3 * ((p - 1) / 2) + ((p - 1) & 1); }

// Unreduced sum of two-lane products.
struct Acc2 {
  __m256i lo, hi, mid;
};

// a (+)= x * h per lane, from four carry-less products.
VAES_FN void mul2(Acc2 &a, __m256i x, __m256i h, bool first) {
  const __m256i lo = _mm256_clmulepi64_epi128(x, h, 0x00);
  const __m256i hi = _mm256_clmulepi64_epi128(x, h, 0x11);
  const __m256i mid = _mm256_xor_si256(_mm256_clmulepi64_epi128(x, h, 0x01),
                                       _mm256_clmulepi64_epi128(x, h, 0x10));
  if (first) {
    a.lo = lo;
    a.hi = hi;
    a.mid = mid;
  } else {
    a.lo = _mm256_xor_si256(a.lo, lo);
    a.hi = _mm256_xor_si256(a.hi, hi);
    a.mid = _mm256_xor_si256(a.mid, mid);
  }
  // Keeps the sums in this order: GCC otherwise rebalances the XOR chains
  // into a tree, which keeps every product alive and spills them.
  __asm__("" : "+x"(a.lo), "+x"(a.hi), "+x"(a.mid));
}

VAES_FN __m128i fold_lanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Adds the two lanes and reduces: the new hash state in register form.
VAES_FN __m128i reduce2(const Acc2 &a) {
  Acc s;
  s.lo = fold_lanes(a.lo);
  s.hi = fold_lanes(a.hi);
  s.mid = fold_lanes(a.mid);
  finish_schoolbook(s);
  return reduce_cp(s.hi, s.lo);
}

// Reduces each lane on its own (two independent products).
VAES_FN __m256i reduce_lanes(const Acc2 &a) {
  const __m256i lo = _mm256_xor_si256(a.lo, _mm256_bslli_epi128(a.mid, 8));
  const __m256i hi = _mm256_xor_si256(a.hi, _mm256_bsrli_epi128(a.mid, 8));
  const __m256i poly = _mm256_set1_epi64x((long long)0xc200000000000000ULL);
  __m256i t = _mm256_clmulepi64_epi128(lo, poly, 0x10);
  __m256i r = _mm256_xor_si256(_mm256_shuffle_epi32(lo, 0x4e), t);
  t = _mm256_clmulepi64_epi128(r, poly, 0x10);
  r = _mm256_xor_si256(_mm256_shuffle_epi32(r, 0x4e), t);
  return _mm256_xor_si256(r, hi);
}

// H^16..H^1 paired for blocks (0,1) .. (14,15) of a sixteen-block pass:
// H^9..H^16 are H^8 times the table's H^1..H^8 (in shifted form, a product
// of shifted forms is the shifted form of the product).
VAES_FN void make_powers16(const u128 *t, __m256i h[8]) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(t);
  const __m256i h8 = _mm256_broadcastsi128_si256(load128(b + 16 * power_entry(8)));
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    // Table pair (H^(2j+1), H^(2j+2)), then (H^(2j+9), H^(2j+10)).
    const __m256i low = load256(b + 16 * power_entry(2 * j + 1));
    Acc2 a;
    mul2(a, low, h8, true);
    h[3 - j] = _mm256_permute4x64_epi64(reduce_lanes(a), 0x4e);
    h[7 - j] = _mm256_permute4x64_epi64(low, 0x4e);
  }
}

// H^8..H^1 paired for blocks (0,1), (2,3), (4,5), (6,7) of a pass: the table
// holds each pair with the odd power first, so the halves are swapped.
VAES_FN void load_powers(const u128 *t, __m256i h[4]) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(t);
  h[0] = _mm256_permute4x64_epi64(load256(b + 16 * power_entry(7)), 0x4e);  // H^8, H^7
  h[1] = _mm256_permute4x64_epi64(load256(b + 16 * power_entry(5)), 0x4e);  // H^6, H^5
  h[2] = _mm256_permute4x64_epi64(load256(b + 16 * power_entry(3)), 0x4e);  // H^4, H^3
  h[3] = _mm256_permute4x64_epi64(load256(b + 16 * power_entry(1)), 0x4e);  // H^2, H
}

// Hashes eight blocks already in register form (g[0] holds blocks 0 and 1);
// x is the state, added into block 0.
VAES_FN __m128i hash8(__m128i x, const __m256i g[4], const __m256i h[4]) {
  Acc2 a;
  mul2(a, _mm256_xor_si256(g[0], _mm256_zextsi128_si256(x)), h[0], true);
  mul2(a, g[1], h[1], false);
  mul2(a, g[2], h[2], false);
  mul2(a, g[3], h[3], false);
  return reduce2(a);
}

// Hashes k = 1..7 blocks (serialized form): the first, with the state added,
// times H^k, ..., the last times H; one reduction.
VAES_FN __m128i hash_tail(__m128i x, const __m128i *blocks, size_t k, const u128 *t) {
  static constexpr uint8_t kEntry[8] = {0, power_entry(1), power_entry(2), power_entry(3),
                                        power_entry(4), power_entry(5), power_entry(6),
                                        power_entry(7)};
  Acc a;
  schoolbook(a, _mm_xor_si128(x, bswap128(blocks[0])), load128(&t[kEntry[k]]), true);
  for (size_t i = 1; i < k; i++) schoolbook(a, bswap128(blocks[i]), load128(&t[kEntry[k - i]]), false);
  finish_schoolbook(a);
  return reduce_cp(a.hi, a.lo);
}

// N counter blocks (two per register) whitened with round key 0; the
// counters move on by 2N.
template <int N>
VAES_FN void counter_blocks(__m256i b[N], __m256i &ctr, __m256i k0) {
  const __m256i two = _mm256_setr_epi32(2, 0, 0, 0, 2, 0, 0, 0);
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    b[i] = _mm256_xor_si256(bswap256(ctr), k0);
    ctr = _mm256_add_epi32(ctr, two);
  }
}

// Rounds first .. last - 1 on N registers.
template <int N>
VAES_FN void aes_rounds(__m256i b[N], const uint8_t *rkp, int first, int last) {
#pragma GCC unroll 16
  for (int r = first; r < last; r++) {
    const __m256i kr = rk(rkp, r);
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) b[i] = _mm256_aesenc_epi128(b[i], kr);
  }
}

// The last round on N registers, its key XORed with the text first, stored.
template <int N>
VAES_FN void last_round_store(const __m256i b[N], __m256i kl, const uint8_t *in, uint8_t *out) {
#pragma GCC unroll 8
  for (int i = 0; i < N; i++)
    store256(out + 32 * i, _mm256_aesenclast_epi128(b[i], _mm256_xor_si256(kl, load256(in + 32 * i))));
}

template <int NR, bool Enc>
VAES_FN size_t crypt(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                     uint8_t ivec[16], const u128 *Htable, uint8_t Xi[16]) {
  const size_t blocks = len / 16;
  if (blocks == 0) return 0;
  const uint8_t *rkp = reinterpret_cast<const uint8_t *>(key->round_keys);
  __m128i x = bswap128(load128(Xi));
  const __m128i ctr0 = bswap128(load128(ivec));
  // Counters of blocks 0 and 1 of the next pass; dword 0 of each lane is the
  // 32-bit counter, so the additions wrap it without touching bytes 0..11.
  __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr0), _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));

  size_t passes16 = blocks / 16;
  if (passes16 > 0) {
    // Sixteen blocks (eight registers) per pass: enough rounds in flight to
    // cover the latency of the round instruction, and one reduction per
    // sixteen blocks.
    __m256i h[8];
    make_powers16(Htable, h);
    if (Enc) {
      __m256i b[8];
      counter_blocks<8>(b, ctr, rk(rkp, 0));
      aes_rounds<8>(b, rkp, 1, NR);
      last_round_store<8>(b, rk(rkp, NR), in, out);
      in += 256;
      out += 256;
      passes16--;
    }
    while (passes16 > 0) {
      // Blocks to hash: the batch being decrypted, or the ciphertext the
      // previous pass wrote.
      const uint8_t *src = Enc ? out - 256 : in;
      __m256i b[8];
      counter_blocks<8>(b, ctr, rk(rkp, 0));
      // One product per round; the block the state is added to goes last,
      // so the state's path through the pass is as short as it can be.
      Acc2 a;
#pragma GCC unroll 8
      for (int r = 1; r <= 8; r++) {
        const __m256i kr = rk(rkp, r);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) b[i] = _mm256_aesenc_epi128(b[i], kr);
        const int j = r & 7;
        __m256i g = bswap256(load256(src + 32 * j));
        if (j == 0) g = _mm256_xor_si256(g, _mm256_zextsi128_si256(x));
        mul2(a, g, h[j], r == 1);
      }
      x = reduce2(a);
      aes_rounds<8>(b, rkp, 9, NR);
      last_round_store<8>(b, rk(rkp, NR), in, out);
      in += 256;
      out += 256;
      passes16--;
    }
    if (Enc) {
      Acc2 a;
#pragma GCC unroll 8
      for (int j = 0; j < 8; j++) {
        __m256i g = bswap256(load256(out - 256 + 32 * j));
        if (j == 0) g = _mm256_xor_si256(g, _mm256_zextsi128_si256(x));
        mul2(a, g, h[j], j == 0);
      }
      x = reduce2(a);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) h[i] = _mm256_setzero_si256();
    __asm__ __volatile__("" : : "r"(h) : "memory");
  }

  size_t passes = (blocks % 16) / 8;
  if (passes > 0) {
    __m256i h[4];
    load_powers(Htable, h);
    if (Enc) {
      // First pass: counter mode only; its ciphertext is hashed in the next.
      __m256i b[4];
      counter_blocks<4>(b, ctr, rk(rkp, 0));
      aes_rounds<4>(b, rkp, 1, NR);
      last_round_store<4>(b, rk(rkp, NR), in, out);
      in += 128;
      out += 128;
      passes--;
    }
    while (passes > 0) {
      // Blocks to hash this pass, in register form: the batch being
      // decrypted, or the ciphertext written by the previous pass.
      __m256i g[4], d[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; i++) {
        d[i] = load256(in + 32 * i);
        g[i] = bswap256(Enc ? load256(out - 128 + 32 * i) : d[i]);
      }
      g[0] = _mm256_xor_si256(g[0], _mm256_zextsi128_si256(x));
      __m256i b[4];
      counter_blocks<4>(b, ctr, rk(rkp, 0));
      Acc2 a;
      // The four products and the reduction between the first rounds.
#pragma GCC unroll 4
      for (int r = 1; r <= 4; r++) {
        const __m256i kr = rk(rkp, r);
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) b[i] = _mm256_aesenc_epi128(b[i], kr);
        mul2(a, g[r - 1], h[r - 1], r == 1);
      }
      aes_rounds<4>(b, rkp, 5, 6);
      x = reduce2(a);
      aes_rounds<4>(b, rkp, 6, NR);
      const __m256i kl = rk(rkp, NR);
#pragma GCC unroll 4
      for (int i = 0; i < 4; i++)
        store256(out + 32 * i, _mm256_aesenclast_epi128(b[i], _mm256_xor_si256(kl, d[i])));
      in += 128;
      out += 128;
      passes--;
    }
    if (Enc) {
      __m256i g[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; i++) g[i] = bswap256(load256(out - 128 + 32 * i));
      x = hash8(x, g, h);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) h[i] = _mm256_setzero_si256();
  }

  const size_t rest = blocks % 8;  // after the passes above
  if (rest > 0) {
    // One to seven blocks: the input is read whole before anything is
    // written (in may equal out), then hashed from registers.
    __m128i t[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) t[i] = _mm_setzero_si128();
    for (size_t i = 0; i < rest; i++) t[i] = load128(in + 16 * i);
    __m256i b[4];
    counter_blocks<4>(b, ctr, rk(rkp, 0));
    aes_rounds<4>(b, rkp, 1, NR);
    const __m256i kl = rk(rkp, NR);
    __m128i o[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
      const __m256i ks = _mm256_aesenclast_epi128(b[i], kl);
      o[2 * i] = _mm_xor_si128(_mm256_castsi256_si128(ks), t[2 * i]);
      o[2 * i + 1] = _mm_xor_si128(_mm256_extracti128_si256(ks, 1), t[2 * i + 1]);
    }
    for (size_t i = 0; i < rest; i++) store128(out + 16 * i, o[i]);
    x = hash_tail(x, Enc ? o : t, rest, Htable);
    // The text of the run may have gone through the stack: wipe both copies.
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) t[i] = o[i] = _mm_setzero_si128();
    __asm__ __volatile__("" : : "r"(t), "r"(o) : "memory");
  }
  store128(Xi, bswap128(x));
  store128(ivec, bswap128(_mm_add_epi32(ctr0, _mm_cvtsi32_si128((int)(uint32_t)blocks))));
  return blocks * 16;
}

template <bool Enc>
__attribute__((noinline)) VAES_TARGET size_t crypt_any(const uint8_t *in, uint8_t *out, size_t len, const AES_KEY *key,
                         uint8_t ivec[16], const u128 *Htable, uint8_t Xi[16]) {
  // The key record's round field: 9, 11 or 13.
  size_t done;
  if (key->rounds < 11) done = crypt<10, Enc>(in, out, len, key, ivec, Htable, Xi);
  else if (key->rounds == 11) done = crypt<12, Enc>(in, out, len, key, ivec, Htable, Xi);
  else done = crypt<14, Enc>(in, out, len, key, ivec, Htable, Xi);
  _mm256_zeroall();
  return done;
}

// A whole message under a 12-byte nonce in one pass: the additional data
// hashed from registers (up to seven blocks a product chain), the whole
// blocks by the kernel above, the last partial block's key stream and the
// tag mask (counter 1) from one pair of blocks through the rounds, and the
// partial block and the length block hashed together. For a packet of
// 1.2-1.5 KB this is what separate calls cost about a fifth of the bulk
// for: two GHASH calls on two blocks each, an ECB call on two blocks, and
// the buffers each of them zeroed.
//
// When sealing, the message may go on in a second input (`extra`, sealed
// to `extra_out`): the message is in || extra. The block that spans the
// two is put together in a block of its own; the rest of each input is
// read where it is, so a packet whose payload ends in a chunk of the
// sender's data needs no copy of the chunk first.
template <int NR, bool Enc>
VAES_FN void message(const AES_KEY *key, const u128 *Htable, const uint8_t nonce[12], const uint8_t *ad,
                     size_t ad_len, const uint8_t *in, uint8_t *out, size_t len, const uint8_t *extra,
                     uint8_t *extra_out, size_t extra_len, uint8_t tag[16]) {
  const uint8_t *rkp = reinterpret_cast<const uint8_t *>(key->round_keys);
  const uint64_t ad_bits = (uint64_t)ad_len * 8, text_bits = (uint64_t)(len + extra_len) * 8;
  __m128i x = _mm_setzero_si128();
  __m128i blk[8];
  while (ad_len > 0) {
    const size_t take = ad_len < 112 ? ad_len : 112;
    const size_t k = (take + 15) / 16;
    blk[k - 1] = _mm_setzero_si128();  // the last block's padding
    memcpy(blk, ad, take);
    x = hash_tail(x, blk, k, Htable);
    ad += take;
    ad_len -= take;
  }
  alignas(16) uint8_t ivec[16], xi[16];
  memcpy(ivec, nonce, 12);
  store_be32(ivec + 12, 2);  // counter 1 is the tag mask's block
  store128(xi, bswap128(x));
  const size_t done = crypt<NR, Enc>(in, out, len, key, ivec, Htable, xi);
  // What is left after the whole blocks: `rest` bytes, the last r of the
  // first input and the first (rest - r) of the second, written back to
  // out + done and extra_out.
  alignas(16) uint8_t part[16] = {};
  size_t r = len - done, rest = r;
  if (r > 0) memcpy(part, in + done, r);  // read whole before writing (in may equal out)
  if (extra_len > 0) {
    size_t from = 0;
    if (r > 0) {
      // The block that spans the two inputs.
      const size_t s = extra_len < 16 - r ? extra_len : 16 - r;
      memcpy(part + r, extra, s);
      from = s;
      rest = r + s;
      if (rest == 16) {
        crypt<NR, Enc>(part, part, 16, key, ivec, Htable, xi);
        memcpy(out + done, part, r);
        memcpy(extra_out, part + r, s);
        rest = 0;
      }
    }
    if (rest == 0) {
      const size_t more = crypt<NR, Enc>(extra + from, extra_out + from, extra_len - from, key, ivec, Htable, xi);
      from += more;
      rest = extra_len - from;
      r = 0;
      memset(part, 0, sizeof(part));
      if (rest > 0) memcpy(part, extra + from, rest);
      extra_out += from;
    }
  }
  x = bswap128(load128(xi));
  // Lane 0: the counter after the whole blocks (the partial block's key
  // stream); lane 1: counter 1 (the tag mask).
  alignas(32) uint8_t ctrs[32];
  memcpy(ctrs, ivec, 16);
  memcpy(ctrs + 16, nonce, 12);
  store_be32(ctrs + 28, 1);
  __m256i b = _mm256_xor_si256(load256(ctrs), rk(rkp, 0));
#pragma GCC unroll 14
  for (int i = 1; i < NR; i++) b = _mm256_aesenc_epi128(b, rk(rkp, i));
  b = _mm256_aesenclast_epi128(b, rk(rkp, NR));
  const __m128i mask = _mm256_extracti128_si256(b, 1);
  size_t k = 0;
  if (rest > 0) {
    const __m128i text = load128(part);
    store128(part, _mm_xor_si128(text, _mm256_castsi256_si128(b)));
    // The first r bytes belong to the first input's place, the rest to the
    // second's.
    if (r > 0) memcpy(out + done, part, r);
    if (rest > r) memcpy(extra_out, part + r, rest - r);
    if (Enc) {
      memset(part + rest, 0, 16 - rest);
      blk[k++] = load128(part);
    } else {
      blk[k++] = text;
    }
  }
  store_be64(ctrs, ad_bits);
  store_be64(ctrs + 8, text_bits);
  blk[k++] = load128(ctrs);
  x = hash_tail(x, blk, k, Htable);
  store128(tag, _mm_xor_si128(bswap128(x), mask));
  // Text and key stream went through these: wipe them.
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) blk[i] = _mm_setzero_si128();
  memset(part, 0, sizeof(part));
  memset(ctrs, 0, sizeof(ctrs));
  __asm__ __volatile__("" : : "r"(blk), "r"(part), "r"(ctrs) : "memory");
}

template <bool Enc>
__attribute__((noinline)) VAES_TARGET void message_any(const AES_KEY *key, const u128 *Htable, const uint8_t nonce[12],
                                                       const uint8_t *ad, size_t ad_len, const uint8_t *in,
                                                       uint8_t *out, size_t len, const uint8_t *extra,
                                                       uint8_t *extra_out, size_t extra_len, uint8_t tag[16]) {
  if (key->rounds < 11) message<10, Enc>(key, Htable, nonce, ad, ad_len, in, out, len, extra, extra_out, extra_len, tag);
  else if (key->rounds == 11)
    message<12, Enc>(key, Htable, nonce, ad, ad_len, in, out, len, extra, extra_out, extra_len, tag);
  else message<14, Enc>(key, Htable, nonce, ad, ad_len, in, out, len, extra, extra_out, extra_len, tag);
  _mm256_zeroall();
}

// Overwrites the stack area the kernel's frame used (its register spills may
// hold keystream, text and powers of H): called right after the kernel from
// the same caller, its frame lies over the kernel's. Whole 32-byte stores: a
// string store (what memset becomes here) took twice as long for the 2 KiB,
// about a tenth of a packet's seal.
__attribute__((noinline)) VAES_TARGET void wipe_kernel_frame() {
  alignas(32) uint8_t area[2048];
  __m256i z = _mm256_setzero_si256();
#pragma GCC unroll 64
  for (size_t i = 0; i < sizeof(area); i += 32) {
    // Opaque to the compiler, so that the loop is not made a memset again.
    __asm__("" : "+x"(z));
    _mm256_store_si256(reinterpret_cast<__m256i *>(area + i), z);
  }
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace
}  // namespace quzlc::vaes_gcm

extern "C" {

VAES_TARGET size_t aes_gcm_encrypt_vaes_avx2(const uint8_t *in, uint8_t *out, size_t len,
                                             const AES_KEY *key, uint8_t ivec[16],
                                             const u128 Htable[16], uint8_t Xi[16]) {
  const size_t done = quzlc::vaes_gcm::crypt_any<true>(in, out, len, key, ivec, Htable, Xi);
  // Below eight blocks only the tail runs, which wipes its own arrays.
  if (done >= 128) quzlc::vaes_gcm::wipe_kernel_frame();
  return done;
}

VAES_TARGET size_t aes_gcm_decrypt_vaes_avx2(const uint8_t *in, uint8_t *out, size_t len,
                                             const AES_KEY *key, uint8_t ivec[16],
                                             const u128 Htable[16], uint8_t Xi[16]) {
  const size_t done = quzlc::vaes_gcm::crypt_any<false>(in, out, len, key, ivec, Htable, Xi);
  // Below eight blocks only the tail runs, which wipes its own arrays.
  if (done >= 128) quzlc::vaes_gcm::wipe_kernel_frame();
  return done;
}

}  // extern "C"

namespace quzlc {

VAES_TARGET void aes_gcm_message_vaes_avx2(bool enc, const AES_KEY *key, const u128 Htable[16],
                                           const uint8_t nonce[12], const uint8_t *ad, size_t ad_len,
                                           const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[16]) {
  if (enc) vaes_gcm::message_any<true>(key, Htable, nonce, ad, ad_len, in, out, len, nullptr, nullptr, 0, tag);
  else vaes_gcm::message_any<false>(key, Htable, nonce, ad, ad_len, in, out, len, nullptr, nullptr, 0, tag);
  vaes_gcm::wipe_kernel_frame();
}

VAES_TARGET void aes_gcm_seal_extra_vaes_avx2(const AES_KEY *key, const u128 Htable[16], const uint8_t nonce[12],
                                              const uint8_t *ad, size_t ad_len, const uint8_t *in, uint8_t *out,
                                              size_t len, const uint8_t *extra, uint8_t *extra_out, size_t extra_len,
                                              uint8_t tag[16]) {
  vaes_gcm::message_any<true>(key, Htable, nonce, ad, ad_len, in, out, len, extra, extra_out, extra_len, tag);
  vaes_gcm::wipe_kernel_frame();
}

VAES_TARGET void aes_gcm_messages_vaes_avx2(bool enc, const AES_KEY *key, const u128 Htable[16],
                                            const EVP_AEAD_BATCH_MSG *msgs, const size_t *which, size_t n,
                                            uint8_t (*tags)[16]) {
  for (size_t j = 0; j < n; j++) {
    const EVP_AEAD_BATCH_MSG &m = msgs[which[j]];
    if (enc && m.extra_in_len > 0)
      vaes_gcm::message_any<true>(key, Htable, m.nonce, m.ad, m.ad_len, m.in, m.out, m.in_len, m.extra_in, m.out_tag,
                                  m.extra_in_len, tags[j]);
    else if (enc)
      vaes_gcm::message_any<true>(key, Htable, m.nonce, m.ad, m.ad_len, m.in, m.out, m.in_len, nullptr, nullptr, 0,
                                  tags[j]);
    else
      vaes_gcm::message_any<false>(key, Htable, m.nonce, m.ad, m.ad_len, m.in, m.out, m.in_len, nullptr, nullptr, 0,
                                   tags[j]);
  }
  // Every message's kernel frame lay at the same place under this one.
  vaes_gcm::wipe_kernel_frame();
}

}  // namespace quzlc

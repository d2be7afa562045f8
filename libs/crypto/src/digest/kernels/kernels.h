// Block kernels of the hashes. Plain functions over caller memory: no
// checks, no state between calls; the caller picks the variant.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <quzlc/base.h>

extern "C" {
// Hidden here as where they are defined: GCC then addresses the tables
// directly and adds a round constant straight from memory, instead of
// loading their addresses from the GOT and copying every constant to the
// stack at each call.
#pragma GCC visibility push(hidden)
// Round constants of SHA-1, each repeated eight times, then the 32-bit
// byte-swap mask twice and the full 16-byte reversal mask.
extern const uint32_t K_XX_XX[4 * 8 + 8 + 4];
// SHA-256 constants in doubled groups of four, then the byte-swap, low-pair
// and high-pair masks, each doubled.
extern const uint32_t K256[128 + 24];
// SHA-512 constants in doubled pairs, then the doubled 64-bit byte-swap mask.
extern const uint64_t K512[160 + 4];
extern const uint64_t iotas[24];
extern const uint8_t keccak_rho8[32];
extern const uint8_t keccak_rho56[32];

void sha1_block_data_order_nohw(uint32_t state[5], const uint8_t *data, size_t num);
void sha1_block_data_order_ssse3(uint32_t state[5], const uint8_t *data, size_t num);
void sha1_block_data_order_avx(uint32_t state[5], const uint8_t *data, size_t num);
void sha1_block_data_order_avx2(uint32_t state[5], const uint8_t *data, size_t num);
void sha1_block_data_order_hw(uint32_t state[5], const uint8_t *data, size_t num);

void sha256_block_data_order_nohw(uint32_t state[8], const uint8_t *data, size_t num);
void sha256_block_data_order_ssse3(uint32_t state[8], const uint8_t *data, size_t num);
void sha256_block_data_order_avx(uint32_t state[8], const uint8_t *data, size_t num);
void sha256_block_data_order_hw(uint32_t state[8], const uint8_t *data, size_t num);

void sha512_block_data_order_nohw(uint64_t state[8], const uint8_t *data, size_t num);
void sha512_block_data_order_avx(uint64_t state[8], const uint8_t *data, size_t num);
void sha512_block_data_order_avx2(uint64_t state[8], const uint8_t *data, size_t num);
void sha512_block_data_order_avx512(uint64_t state[8], const uint8_t *data, size_t num);

void md5_block_asm_data_order(uint32_t state[4], const uint8_t *data, size_t num);

void sha3_keccak_f1600(uint64_t A[25], const uint64_t rc[24]);
void sha3_keccak_f1600_bmi(uint64_t A[25], const uint64_t rc[24]);
// Absorbs the whole blocks of `in` (rate r bytes: 72, 104, 136, 144 or 168)
// and returns the bytes left over.
size_t sha3_keccak_absorb(uint64_t A[25], const uint64_t rc[24], const uint8_t *in, size_t len, size_t r);
size_t sha3_keccak_absorb_bmi(uint64_t A[25], const uint64_t rc[24], const uint8_t *in, size_t len, size_t r);
void sha3_keccak4_f1600_alt(uint64_t A[100], const uint64_t rc[24], const uint8_t rho8[32],
                            const uint8_t rho56[32]);
#pragma GCC visibility pop
}

namespace quzlc::digest {
inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline void store_be32(uint8_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, 4);
}
inline void store_be64(uint8_t *p, uint64_t v) {
  v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, 8);
}
inline void store_le32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
inline void store_le64(uint8_t *p, uint64_t v) { __builtin_memcpy(p, &v, 8); }
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << ((64 - n) & 63)); }
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> ((64 - n) & 63)); }
}  // namespace quzlc::digest

namespace quzlc::digest {

// Zeroes xmm0-xmm15 after a kernel that held message or state words in them
// (legacy encoding, for the SSSE3 and SHA-extension kernels).
inline __attribute__((always_inline)) void clear_xmm_registers() {
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}

// Zeroes ymm0-ymm15 (VZEROALL) after an AVX or AVX2 kernel.
inline __attribute__((always_inline)) void clear_ymm_registers() {
  __asm__ __volatile__("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// Zeroes xmm16-xmm31 (and the whole zmm registers under them) after a kernel
// built for AVX-512VL, whose EVEX encoding lets the compiler use them.
inline __attribute__((always_inline)) void clear_evex_vector_registers() {
  __asm__ __volatile__(
      "vpxord %%xmm16, %%xmm16, %%xmm16\n\tvpxord %%xmm17, %%xmm17, %%xmm17\n\t"
      "vpxord %%xmm18, %%xmm18, %%xmm18\n\tvpxord %%xmm19, %%xmm19, %%xmm19\n\t"
      "vpxord %%xmm20, %%xmm20, %%xmm20\n\tvpxord %%xmm21, %%xmm21, %%xmm21\n\t"
      "vpxord %%xmm22, %%xmm22, %%xmm22\n\tvpxord %%xmm23, %%xmm23, %%xmm23\n\t"
      "vpxord %%xmm24, %%xmm24, %%xmm24\n\tvpxord %%xmm25, %%xmm25, %%xmm25\n\t"
      "vpxord %%xmm26, %%xmm26, %%xmm26\n\tvpxord %%xmm27, %%xmm27, %%xmm27\n\t"
      "vpxord %%xmm28, %%xmm28, %%xmm28\n\tvpxord %%xmm29, %%xmm29, %%xmm29\n\t"
      "vpxord %%xmm30, %%xmm30, %%xmm30\n\tvpxord %%xmm31, %%xmm31, %%xmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
            "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// Zeroes a stack buffer that held message words, in a way the optimiser keeps.
inline __attribute__((always_inline)) void wipe_scratch(void *p, size_t n) {
  __builtin_memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Runs block(state, data) over num blocks of BlockBytes on a stack copy of the
// chaining state (the caller's need not be aligned), writes the result back
// and wipes the copy. (Kernels compiled for a vector extension keep a loop of
// their own: code of that target cannot be inlined into this generic one.)
template <class Word, size_t N, size_t BlockBytes, class Block>
inline __attribute__((always_inline)) void run_blocks(Word *state_out, const uint8_t *data, size_t num,
                                                      Block block) {
  Word state[N];
  __builtin_memcpy(state, state_out, sizeof(state));
  for (; num != 0; num--, data += BlockBytes) block(state, data);
  __builtin_memcpy(state_out, state, sizeof(state));
  wipe_scratch(state, sizeof(state));
}

}  // namespace quzlc::digest

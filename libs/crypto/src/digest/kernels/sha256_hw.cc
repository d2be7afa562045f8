// SHA-256 with the SHA extensions: two rounds per SHA256RNDS2, state held as
// the groups (a, b, e, f) and (c, d, g, h).
#include <immintrin.h>

#include "digest/kernels/kernels.h"

#define SHA256HW_RNDS(G, M)                                                                        \
  msg = _mm_add_epi32(M, _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 8 * (G))));        \
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                             \
  state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));

// Next four schedule words into M0 from the previous sixteen (M0..M3 oldest first).
#define SHA256HW_SCHED(M0, M1, M2, M3) \
  M0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(M0, M1), _mm_alignr_epi8(M3, M2, 4)), M3);

extern "C" __attribute__((target("sha,ssse3"))) void sha256_block_data_order_hw(uint32_t state[8],
                                                                                       const uint8_t *data,
                                                                                       size_t num) {
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 128));
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);  // c d a b
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);  // h g f e
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);    // a b e f
  state1 = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(tmp), _mm_castsi128_pd(state1)));  // c d g h
  __m128i msg;
  while (num--) {
    const __m128i save0 = state0, save1 = state1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 0)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 48)), mask);
    SHA256HW_RNDS(0, m0)
    SHA256HW_RNDS(1, m1)
    SHA256HW_RNDS(2, m2)
    SHA256HW_RNDS(3, m3)
    SHA256HW_SCHED(m0, m1, m2, m3) SHA256HW_RNDS(4, m0)
    SHA256HW_SCHED(m1, m2, m3, m0) SHA256HW_RNDS(5, m1)
    SHA256HW_SCHED(m2, m3, m0, m1) SHA256HW_RNDS(6, m2)
    SHA256HW_SCHED(m3, m0, m1, m2) SHA256HW_RNDS(7, m3)
    SHA256HW_SCHED(m0, m1, m2, m3) SHA256HW_RNDS(8, m0)
    SHA256HW_SCHED(m1, m2, m3, m0) SHA256HW_RNDS(9, m1)
    SHA256HW_SCHED(m2, m3, m0, m1) SHA256HW_RNDS(10, m2)
    SHA256HW_SCHED(m3, m0, m1, m2) SHA256HW_RNDS(11, m3)
    SHA256HW_SCHED(m0, m1, m2, m3) SHA256HW_RNDS(12, m0)
    SHA256HW_SCHED(m1, m2, m3, m0) SHA256HW_RNDS(13, m1)
    SHA256HW_SCHED(m2, m3, m0, m1) SHA256HW_RNDS(14, m2)
    SHA256HW_SCHED(m3, m0, m1, m2) SHA256HW_RNDS(15, m3)
    state0 = _mm_add_epi32(state0, save0);
    state1 = _mm_add_epi32(state1, save1);
    data += 64;
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);         // f e b a
  state1 = _mm_shuffle_epi32(state1, 0xB1);      // d c h g
  state0 = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(state1), _mm_castsi128_pd(tmp)));  // d c b a
  state1 = _mm_alignr_epi8(state1, tmp, 8);      // h g f e
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), state1);
  quzlc::digest::clear_xmm_registers();
}

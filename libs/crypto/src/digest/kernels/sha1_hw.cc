// SHA-1 with the SHA extensions: four rounds per SHA1RNDS4.
#include <immintrin.h>

#include "digest/kernels/kernels.h"

// One group of four rounds. E is the register that receives the next e term,
// O the other one; M0 the message vector of this group and M1..M3 the next
// three; the three flags say which schedule steps the group performs.
#define SHA1HW_GROUP(FN, E, O, M0, M1, M2, M3, DO_MSG2, DO_MSG1, DO_XOR) \
  E = _mm_sha1nexte_epu32(E, M0);                                         \
  O = abcd;                                                               \
  if (DO_MSG2) M1 = _mm_sha1msg2_epu32(M1, M0);                           \
  abcd = _mm_sha1rnds4_epu32(abcd, E, FN);                                \
  if (DO_MSG1) M3 = _mm_sha1msg1_epu32(M3, M0);                           \
  if (DO_XOR) M2 = _mm_xor_si128(M2, M0);

// Keeps a to d in one vector with a in the top lane, and e in the top lane of a second one, which
// is the order the SHA instructions expect. Each block takes twenty groups of four rounds, with e0
// and e1 alternating as the source of e and m0 to m3 serving as a ring for the schedule. Needs a
// CPU with SHA and SSSE3. With num 0 the loop is skipped and the state is written back unchanged.
extern "C" __attribute__((target("sha,ssse3"))) void sha1_block_data_order_hw(uint32_t state[5],
                                                                                     const uint8_t *data,
                                                                                     size_t num) {
  // This row reverses all 16 bytes, which swaps each word to big-endian order and also puts the
  // first word in the top lane. The load needs 16-byte alignment, which the table gives at word 40
  // (byte 160).
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(K_XX_XX + 40));
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  uint32_t e_in;
  __builtin_memcpy(&e_in, state + 4, 4);
  // The three lower lanes must be zero, because the first group adds the whole vector to m0 and
  // only the first word may receive e.
  __m128i e0 = _mm_set_epi32(static_cast<int>(e_in), 0, 0, 0);
  __m128i e1;
  while (num--) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 0)), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16)), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 32)), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 48)), mask);

    // Rounds 0-3.
    e0 = _mm_add_epi32(e0, m0);
    // Taken before the rounds change abcd: the next group's SHA1NEXTE rotates this old a left by
    // 30 to get its e. The first group needs no such rotation, since e is at hand.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // Rounds 4-15.
    SHA1HW_GROUP(0, e1, e0, m1, m2, m3, m0, 0, 1, 0)
    SHA1HW_GROUP(0, e0, e1, m2, m3, m0, m1, 0, 1, 1)
    SHA1HW_GROUP(0, e1, e0, m3, m0, m1, m2, 1, 1, 1)
    // Rounds 16-63.
    SHA1HW_GROUP(0, e0, e1, m0, m1, m2, m3, 1, 1, 1)
    SHA1HW_GROUP(1, e1, e0, m1, m2, m3, m0, 1, 1, 1)
    SHA1HW_GROUP(1, e0, e1, m2, m3, m0, m1, 1, 1, 1)
    SHA1HW_GROUP(1, e1, e0, m3, m0, m1, m2, 1, 1, 1)
    SHA1HW_GROUP(1, e0, e1, m0, m1, m2, m3, 1, 1, 1)
    SHA1HW_GROUP(1, e1, e0, m1, m2, m3, m0, 1, 1, 1)
    SHA1HW_GROUP(2, e0, e1, m2, m3, m0, m1, 1, 1, 1)
    SHA1HW_GROUP(2, e1, e0, m3, m0, m1, m2, 1, 1, 1)
    SHA1HW_GROUP(2, e0, e1, m0, m1, m2, m3, 1, 1, 1)
    SHA1HW_GROUP(2, e1, e0, m1, m2, m3, m0, 1, 1, 1)
    SHA1HW_GROUP(2, e0, e1, m2, m3, m0, m1, 1, 1, 1)
    SHA1HW_GROUP(3, e1, e0, m3, m0, m1, m2, 1, 1, 1)
    // Rounds 64-79.
    SHA1HW_GROUP(3, e0, e1, m0, m1, m2, m3, 1, 1, 1)
    SHA1HW_GROUP(3, e1, e0, m1, m2, m3, m0, 1, 0, 1)
    SHA1HW_GROUP(3, e0, e1, m2, m3, m0, m1, 1, 0, 0)
    SHA1HW_GROUP(3, e1, e0, m3, m0, m1, m2, 0, 0, 0)

    e0 = _mm_sha1nexte_epu32(e0, e_save);
    // SHA1NEXTE in the line before has already added the saved e to the final one; its lower lanes
    // come from e_save, so they stay zero for the next block.
    abcd = _mm_add_epi32(abcd, abcd_save);
    data += 64;
  }
  // 0x1B reverses the four lanes and is its own inverse, so this restores memory order.
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), abcd);
  // Shifting right by 12 bytes brings the top lane, e, down to lane 0.
  const uint32_t e_out = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(e0, 12)));
  __builtin_memcpy(state + 4, &e_out, 4);
  quzlc::digest::clear_xmm_registers();
}

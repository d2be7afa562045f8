// Keccak-f[1600] on one state (FIPS 202), two rounds per pass alternating
// between two sets of 25 lanes held in locals. The absorbing loop keeps the
// lanes in registers from block to block (a permutation per block costs no
// loads, stores or wipe of the state), and a second copy of both is built
// for processors with BMI1/BMI2, where chi's ~x & y is one ANDN and the
// rotations are RORX.
#include "digest/kernels/kernels.h"

// Provides a permutation and a multi-block absorber, each expanded from the same macros into a
// portable and a BMI build. Both kernels copy the state to a local array, spread it over the
// locals a0 to a24, run the rounds there, and write the lanes back at the end. The absorber XORs
// each input block into those locals before permuting. The macros share names rather than
// parameters, so a round only compiles where KECCAK_LOAD_LANES has declared its variables. ROL64
// needs n from 1 to 63, since a shift by 64 is undefined; the one lane with rotation 0 is
// therefore used without it.
#define ROL64(x, n) (((x) << (n)) | ((x) >> (64 - (n))))
// One round from the lanes I0..I24 into O0..O24 (without iota).
#define KECCAK_ROUND(I, O) \
    c0 = I##0 ^ I##5 ^ I##10 ^ I##15 ^ I##20; \
    c1 = I##1 ^ I##6 ^ I##11 ^ I##16 ^ I##21; \
    c2 = I##2 ^ I##7 ^ I##12 ^ I##17 ^ I##22; \
    c3 = I##3 ^ I##8 ^ I##13 ^ I##18 ^ I##23; \
    c4 = I##4 ^ I##9 ^ I##14 ^ I##19 ^ I##24; \
    d0 = c4 ^ ROL64(c1, 1); d1 = c0 ^ ROL64(c2, 1); d2 = c1 ^ ROL64(c3, 1); d3 = c2 ^ ROL64(c4, 1); d4 = c3 ^ ROL64(c0, 1); \
    b0 = I##0 ^ d0; b1 = ROL64(I##6 ^ d1, 44); b2 = ROL64(I##12 ^ d2, 43); b3 = ROL64(I##18 ^ d3, 21); b4 = ROL64(I##24 ^ d4, 14); \
    O##0 = b0 ^ (~b1 & b2); O##1 = b1 ^ (~b2 & b3); O##2 = b2 ^ (~b3 & b4); O##3 = b3 ^ (~b4 & b0); O##4 = b4 ^ (~b0 & b1); \
    b0 = ROL64(I##3 ^ d3, 28); b1 = ROL64(I##9 ^ d4, 20); b2 = ROL64(I##10 ^ d0, 3); b3 = ROL64(I##16 ^ d1, 45); b4 = ROL64(I##22 ^ d2, 61); \
    O##5 = b0 ^ (~b1 & b2); O##6 = b1 ^ (~b2 & b3); O##7 = b2 ^ (~b3 & b4); O##8 = b3 ^ (~b4 & b0); O##9 = b4 ^ (~b0 & b1); \
    b0 = ROL64(I##1 ^ d1, 1); b1 = ROL64(I##7 ^ d2, 6); b2 = ROL64(I##13 ^ d3, 25); b3 = ROL64(I##19 ^ d4, 8); b4 = ROL64(I##20 ^ d0, 18); \
    O##10 = b0 ^ (~b1 & b2); O##11 = b1 ^ (~b2 & b3); O##12 = b2 ^ (~b3 & b4); O##13 = b3 ^ (~b4 & b0); O##14 = b4 ^ (~b0 & b1); \
    b0 = ROL64(I##4 ^ d4, 27); b1 = ROL64(I##5 ^ d0, 36); b2 = ROL64(I##11 ^ d1, 10); b3 = ROL64(I##17 ^ d2, 15); b4 = ROL64(I##23 ^ d3, 56); \
    O##15 = b0 ^ (~b1 & b2); O##16 = b1 ^ (~b2 & b3); O##17 = b2 ^ (~b3 & b4); O##18 = b3 ^ (~b4 & b0); O##19 = b4 ^ (~b0 & b1); \
    b0 = ROL64(I##2 ^ d2, 62); b1 = ROL64(I##8 ^ d3, 55); b2 = ROL64(I##14 ^ d4, 39); b3 = ROL64(I##15 ^ d0, 41); b4 = ROL64(I##21 ^ d1, 2); \
    O##20 = b0 ^ (~b1 & b2); O##21 = b1 ^ (~b2 & b3); O##22 = b2 ^ (~b3 & b4); O##23 = b3 ^ (~b4 & b0); O##24 = b4 ^ (~b0 & b1);

// Declares everything a round touches, so it has to come first and only once in a scope. The a
// lanes carry the state and the e lanes take the output of every other round. In a round, c holds
// the five column parities and d the value each column is XORed with. b gathers the five rotated
// lanes that form one output row: the first row comes from lanes 0, 6, 12, 18 and 24, rotated by
// 0, 44, 43, 21 and 14.
#define KECCAK_LOAD_LANES(A)                                                                                    \
  uint64_t a0 = A[0], a1 = A[1], a2 = A[2], a3 = A[3], a4 = A[4], a5 = A[5], a6 = A[6], a7 = A[7], a8 = A[8],   \
           a9 = A[9], a10 = A[10], a11 = A[11], a12 = A[12], a13 = A[13], a14 = A[14], a15 = A[15],             \
           a16 = A[16], a17 = A[17], a18 = A[18], a19 = A[19], a20 = A[20], a21 = A[21], a22 = A[22],           \
           a23 = A[23], a24 = A[24];                                                                            \
  uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20, e21, \
      e22, e23, e24;                                                                                            \
  uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;

// Reads only the a lanes, which is right because KECCAK_PERMUTE ends with its result there. It has
// to name all 25, as the absorber changes every lane.
#define KECCAK_STORE_LANES(A)                                                                            \
  A[0] = a0; A[1] = a1; A[2] = a2; A[3] = a3; A[4] = a4; A[5] = a5; A[6] = a6; A[7] = a7; A[8] = a8;      \
  A[9] = a9; A[10] = a10; A[11] = a11; A[12] = a12; A[13] = a13; A[14] = a14; A[15] = a15; A[16] = a16; \
  A[17] = a17; A[18] = a18; A[19] = a19; A[20] = a20; A[21] = a21; A[22] = a22; A[23] = a23; A[24] = a24;

// Twelve passes of two rounds give the 24 rounds. The first round of a pass reads a and writes e,
// the second goes back from e to a, so no lane is overwritten while the round still needs it and
// nothing is copied between rounds. The round constant goes into lane 0 of whichever set was just
// written: pass i = 4 uses rc[4] on e0 and rc[5] on a0. An odd number of rounds would leave the
// result in e.
#define KECCAK_PERMUTE(rc)      \
  for (int i = 0; i < 24; i += 2) { \
    KECCAK_ROUND(a, e)          \
    e0 ^= rc[i];                \
    KECCAK_ROUND(e, a)          \
    a0 ^= rc[i + 1];            \
  }

namespace {

// Input blocks may start at any address; the fixed-size memcpy allows that without breaking
// alignment or aliasing rules and normally compiles to a single load.
inline uint64_t load_lane(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;  // x86-64 is little-endian, as the lanes are
}

// The rate's lanes of one block into the state: `lanes` is 9 to 21.
#define KECCAK_XOR_BLOCK(in, lanes)                                                                       \
  a0 ^= load_lane(in); a1 ^= load_lane(in + 8); a2 ^= load_lane(in + 16); a3 ^= load_lane(in + 24);         \
  a4 ^= load_lane(in + 32); a5 ^= load_lane(in + 40); a6 ^= load_lane(in + 48); a7 ^= load_lane(in + 56);   \
  a8 ^= load_lane(in + 64);                                                                                \
  if (lanes > 9) {                                                                                         \
    a9 ^= load_lane(in + 72); a10 ^= load_lane(in + 80); a11 ^= load_lane(in + 88); a12 ^= load_lane(in + 96); \
    if (lanes > 13) {                                                                                      \
      a13 ^= load_lane(in + 104); a14 ^= load_lane(in + 112); a15 ^= load_lane(in + 120);                  \
      a16 ^= load_lane(in + 128);                                                                          \
      if (lanes > 17) {                                                                                    \
        a17 ^= load_lane(in + 136);                                                                        \
        if (lanes > 18) {                                                                                  \
          a18 ^= load_lane(in + 144); a19 ^= load_lane(in + 152); a20 ^= load_lane(in + 160);              \
        }                                                                                                  \
      }                                                                                                    \
    }                                                                                                      \
  }

// The absorber returns early when there is no full block, because its do-while loop always
// consumes one. With len 300 and r 136 it runs twice and returns 28, leaving the tail to the
// caller. The rate has to be 72, 104, 136, 144 or 168, that is 9, 13, 17, 18 or 21 lanes, since
// KECCAK_XOR_BLOCK adds lanes in those steps. A rate of 160 has 20 lanes but would take the last
// step too and read 8 bytes past the block. The array copy of the state is wiped before either
// kernel returns.
#define KECCAK_KERNELS(suffix, attrs)                                                                    \
  attrs void permute_##suffix(uint64_t A_out[25], const uint64_t rc[24]) {                              \
    uint64_t A[25];                                                                                     \
    __builtin_memcpy(A, A_out, sizeof(A));                                                              \
    KECCAK_LOAD_LANES(A)                                                                                \
    KECCAK_PERMUTE(rc)                                                                                  \
    KECCAK_STORE_LANES(A)                                                                               \
    __builtin_memcpy(A_out, A, sizeof(A));                                                              \
    quzlc::digest::wipe_scratch(A, sizeof(A));                                                          \
  }                                                                                                     \
  attrs size_t absorb_##suffix(uint64_t A_out[25], const uint64_t rc[24], const uint8_t *in, size_t len, \
                               size_t r) {                                                              \
    if (len < r) return len;                                                                            \
    const size_t lanes = r / 8;                                                                         \
    uint64_t A[25];                                                                                     \
    __builtin_memcpy(A, A_out, sizeof(A));                                                              \
    KECCAK_LOAD_LANES(A)                                                                                \
    do {                                                                                                \
      KECCAK_XOR_BLOCK(in, lanes)                                                                       \
      KECCAK_PERMUTE(rc)                                                                                \
      in += r;                                                                                          \
      len -= r;                                                                                         \
    } while (len >= r);                                                                                 \
    KECCAK_STORE_LANES(A)                                                                               \
    __builtin_memcpy(A_out, A, sizeof(A));                                                              \
    quzlc::digest::wipe_scratch(A, sizeof(A));                                                          \
    return len;                                                                                         \
  }

// The attribute goes on each generated function, so only the second pair may contain BMI
// instructions and the rest of the file still runs on any x86-64 processor. Both pairs compute the
// same results, so a change to a macro reaches both.
KECCAK_KERNELS(portable, static)
KECCAK_KERNELS(bmi, __attribute__((target("bmi,bmi2"))) static)

}  // namespace

// Gives the file-local kernel an external name. The declarations in kernels.h supply its C linkage
// and hidden visibility.
void sha3_keccak_f1600(uint64_t A_out[25], const uint64_t rc[24]) { permute_portable(A_out, rc); }
// Does not test the processor: the caller has to have confirmed BMI1 and BMI2, as an unsupported
// instruction would fault.
void sha3_keccak_f1600_bmi(uint64_t A_out[25], const uint64_t rc[24]) { permute_bmi(A_out, rc); }
// The rate is passed on unchecked, so the caller has to filter it; Keccak1600_Absorb does so
// before it calls.
size_t sha3_keccak_absorb(uint64_t A[25], const uint64_t rc[24], const uint8_t *in, size_t len, size_t r) {
  return absorb_portable(A, rc, in, len, r);
}
size_t sha3_keccak_absorb_bmi(uint64_t A[25], const uint64_t rc[24], const uint8_t *in, size_t len, size_t r) {
  return absorb_bmi(A, rc, in, len, r);
}

// Constant tables shared by the block kernels.
#include "digest/kernels/kernels.h"

// Holds the round constants and byte-shuffle masks that the kernels load directly into vector
// registers. Constants are repeated so that one load fills both 128-bit halves of a 256-bit
// register, and the masks sit behind the constants in the same array. Kernels reach the rows by
// fixed word offsets, so inserting, removing or reordering entries breaks them.
#define X8(k) k, k, k, k, k, k, k, k
// Each SHA-1 constant fills eight words, so schedule row i loads from 8 * (i / 5): row 7 starts at
// word 8 and gets 0x6ed9eba1. Word 32 starts the mask that swaps the bytes within each word, given
// twice for the two halves. Word 40 starts the mask that reverses all 16 bytes, used by the SHA
// extension kernel.
alignas(64) const uint32_t K_XX_XX[4 * 8 + 8 + 4] = {
    X8(0x5a827999u), X8(0x6ed9eba1u), X8(0x8f1bbcdcu), X8(0xca62c1d6u),
    0x00010203u, 0x04050607u, 0x08090a0bu, 0x0c0d0e0fu,
    0x00010203u, 0x04050607u, 0x08090a0bu, 0x0c0d0e0fu,
    0x0c0d0e0fu, 0x08090a0bu, 0x04050607u, 0x00010203u,
};
#undef X8

// Repeats a group of four, one copy for each 128-bit half.
#define G4(a, b, c, d) a, b, c, d, a, b, c, d
// Because of the doubling, K[t] is at (t >> 2) * 8 + (t & 3): t = 5 gives word 9, 0x59f111f1. The
// 64 constants take 128 words, and the byte-swap mask that the SHA extension kernel loads starts
// at word 128.
alignas(64) const uint32_t K256[128 + 24] = {
    G4(0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u), G4(0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u),
    G4(0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u), G4(0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u),
    G4(0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu), G4(0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau),
    G4(0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u), G4(0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u),
    G4(0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u), G4(0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u),
    G4(0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u), G4(0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u),
    G4(0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u), G4(0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u),
    G4(0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u), G4(0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u),
    G4(0x00010203u, 0x04050607u, 0x08090a0bu, 0x0c0d0e0fu),
    G4(0x03020100u, 0x0b0a0908u, 0xffffffffu, 0xffffffffu),
    G4(0xffffffffu, 0xffffffffu, 0x03020100u, 0x0b0a0908u),
};
#undef G4

// Only two 64-bit words fit in a 128-bit half, so constants are doubled in pairs here.
#define G2(a, b) a, b, a, b
// K[t] is at (t >> 1) * 4 + (t & 1): t = 3 gives entry 5, 0xe9b5dba58189dbbc. The 80 constants end
// at entry 159; the last row is a shuffle mask, not a constant.
alignas(64) const uint64_t K512[160 + 4] = {
    G2(0x428a2f98d728ae22ull, 0x7137449123ef65cdull), G2(0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull),
    G2(0x3956c25bf348b538ull, 0x59f111f1b605d019ull), G2(0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull),
    G2(0xd807aa98a3030242ull, 0x12835b0145706fbeull), G2(0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull),
    G2(0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull), G2(0x9bdc06a725c71235ull, 0xc19bf174cf692694ull),
    G2(0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull), G2(0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull),
    G2(0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull), G2(0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull),
    G2(0x983e5152ee66dfabull, 0xa831c66d2db43210ull), G2(0xb00327c898fb213full, 0xbf597fc7beef0ee4ull),
    G2(0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull), G2(0x06ca6351e003826full, 0x142929670a0e6e70ull),
    G2(0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull), G2(0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull),
    G2(0x650a73548baf63deull, 0x766a0abb3c77b2a8ull), G2(0x81c2c92e47edaee6ull, 0x92722c851482353bull),
    G2(0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull), G2(0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull),
    G2(0xd192e819d6ef5218ull, 0xd69906245565a910ull), G2(0xf40e35855771202aull, 0x106aa07032bbd1b8ull),
    G2(0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull), G2(0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull),
    G2(0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull), G2(0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull),
    G2(0x748f82ee5defb2fcull, 0x78a5636f43172f60ull), G2(0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull),
    G2(0x90befffa23631e28ull, 0xa4506cebde82bde9ull), G2(0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull),
    G2(0xca273eceea26619cull, 0xd186b8c721c0c207ull), G2(0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull),
    G2(0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull), G2(0x113f9804bef90daeull, 0x1b710b35131c471bull),
    G2(0x28db77f523047d84ull, 0x32caab7b40c72493ull), G2(0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull),
    G2(0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull), G2(0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull),
    G2(0x0001020304050607ull, 0x08090a0b0c0d0e0full),
};
#undef G2

// The round constants of Keccak-f[1600] in round order; the iota step XORs one into the first lane
// in each of the 24 rounds.
const uint64_t iotas[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// As byte-shuffle indices this rotates each little-endian 64-bit lane left by 8: result byte 0
// comes from byte 7, so 0x0102030405060708 becomes 0x0203040506070801. The 16 indices appear twice
// because a 256-bit byte shuffle works within each 128-bit half.
alignas(32) const uint8_t keccak_rho8[32] = {7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                             7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14};
// The opposite direction: left by 56, which equals right by 8, so 0x0102030405060708 becomes
// 0x0801020304050607.
alignas(32) const uint8_t keccak_rho56[32] = {1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                              1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8};

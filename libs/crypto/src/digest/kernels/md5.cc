// MD5 compression (RFC 1321 3.4) over whole 64-byte blocks; constants and
// rotation amounts are immediates.
#include "digest/kernels/kernels.h"

using namespace quzlc::digest;

// Folds 64-byte blocks into the four-word MD5 state in 64 steps per block, sixteen for each of the
// functions F, G, H and I. run_blocks hands the lambda a state and one block; the lambda decodes
// the block into X, runs the steps on copies of the state and adds the copies back in. MD5_STEP
// reads X by name, so it works only where such an array is in scope.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// Here z selects: x where its bit is 1, y where it is 0. MD5_F selects with x instead: a 1 bit
// turns (y ^ z) ^ z into y, a 0 bit leaves z.
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
// Where z is 1 this gives x ^ y, where z is 0 it gives ~y.
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Overwrites only a; b, c and d are read. The sum wraps modulo 2^32, as MD5 requires, so the
// operands must stay uint32_t.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + rotl32(a + f(b, c, d) + X[k] + (t), s);

void md5_block_asm_data_order(uint32_t state[4], const uint8_t *data, size_t num) {
  // Declared outside the lambda and captured by reference, so that one wipe after the last block
  // covers it.
  uint32_t X[16];
  run_blocks<uint32_t, 4, 64>(state, data, num, [&X](uint32_t s[4], const uint8_t *block)
                                                    __attribute__((always_inline)) {
    // MD5 words are little-endian: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; i++) X[i] = load_le32(block + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    // Instead of moving values between variables, each step rotates the argument names: a, d, c, b
    // are written in turn. After four steps the names line up again, so after 64 steps a to d
    // match s[0] to s[3]. The word index runs 0, 1, 2 in the F steps, then advances modulo 16 by 5
    // from 1 (G), by 3 from 5 (H) and by 7 from 0 (I).
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478u)
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u)
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070dbu)
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu)
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu)
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62au)
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613u)
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501u)
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8u)
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu)
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u)
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7beu)
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122u)
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193u)
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438eu)
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821u)
    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562u)
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340u)
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51u)
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau)
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105du)
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453u)
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u)
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u)
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u)
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6u)
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u)
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14edu)
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u)
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u)
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9u)
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au)
    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942u)
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681u)
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u)
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380cu)
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44u)
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u)
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u)
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u)
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u)
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fau)
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u)
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05u)
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u)
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u)
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u)
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u)
    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244u)
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97u)
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7u)
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039u)
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3u)
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u)
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47du)
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1u)
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu)
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u)
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314u)
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u)
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82u)
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235u)
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu)
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391u)
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
  });
  wipe_scratch(X, sizeof(X));
}

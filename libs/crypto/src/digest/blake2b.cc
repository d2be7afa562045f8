// BLAKE2b with a 32-byte output and no key (RFC 7693).
#include "digest/internal.h"

using namespace quzlc::digest;

namespace {
// Computes BLAKE2b with a 32-byte result, in one call or piece by piece through Init, Update and
// Final. Update collects input in the context's block buffer and passes full blocks to
// blake2b_transform, which mixes them into the state h and advances the byte counter. The last
// block needs a different flag, so Update holds back up to a whole block until more input arrives
// or Final is called. Final changes the state, so a context needs Init before it is used again.
const uint64_t kIv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                         0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                         0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
// Each row orders the 16 message words for one round. Twelve rounds share ten rows, so rounds 10
// and 11 reuse rows 0 and 1.
const uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Mixes two message words into four state words, wrapping modulo 2^64. Each line uses the result
// of the one before, so the order is fixed.
inline void blake2b_g(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr64(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr64(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr64(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr64(v[b] ^ v[c], 63);
}
}  // namespace

extern "C" void blake2b_transform(BLAKE2B_CONTEXT *b2b, const uint8_t block[BLAKE2B_CBLOCK], size_t num_bytes,
                                  int is_final_block) {
  uint64_t m[16];
  for (int i = 0; i < 16; i++) m[i] = load_le64(block + 8 * i);
  const uint64_t low = b2b->t_low;
  // Counts message bytes only, not padding: a 200-byte message ends at 128 + 72 = 200. A sum
  // smaller than the old value means the low half wrapped, so the carry goes into t_high.
  b2b->t_low += num_bytes;
  if (b2b->t_low < low) b2b->t_high++;
  uint64_t v[16];
  memcpy(v, b2b->h, sizeof(b2b->h));
  memcpy(v + 8, kIv, sizeof(kIv));
  v[12] ^= b2b->t_low;
  v[13] ^= b2b->t_high;
  if (is_final_block) v[14] = ~v[14];
  for (int r = 0; r < 12; r++) {
    const uint8_t *s = kSigma[r % 10];
    // The first four calls mix the columns of the 4 by 4 state and the next four its diagonals.
    blake2b_g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    blake2b_g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    blake2b_g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    blake2b_g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    blake2b_g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    blake2b_g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    blake2b_g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    blake2b_g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) b2b->h[i] ^= v[i] ^ v[i + 8];
}

void BLAKE2B256_Init(BLAKE2B_CONTEXT *b2b) {
  memset(b2b, 0, sizeof(*b2b));
  memcpy(b2b->h, kIv, sizeof(kIv));
  b2b->h[0] ^= 0x01010020u;  // digest length 32, no key, fan-out 1, depth 1
}

void BLAKE2B256_Update(BLAKE2B_CONTEXT *b2b, const void *in_data, size_t len) {
  if (len == 0) return;
  const uint8_t *data = static_cast<const uint8_t *>(in_data);
  size_t todo = BLAKE2B_CBLOCK - b2b->block_used;
  if (todo > len) todo = len;
  memcpy(b2b->block + b2b->block_used, data, todo);
  b2b->block_used += todo;
  data += todo;
  len -= todo;
  if (len == 0) return;
  // The buffer is full and more data follows, so it is not the last block.
  QUZLC_CHECK(b2b->block_used == BLAKE2B_CBLOCK);
  blake2b_transform(b2b, b2b->block, BLAKE2B_CBLOCK, 0);
  b2b->block_used = 0;
  // Strictly greater, so a final full block stays buffered. For 256 bytes into an empty context,
  // 128 are compressed above and the other 128 are kept for Final.
  while (len > BLAKE2B_CBLOCK) {
    blake2b_transform(b2b, data, BLAKE2B_CBLOCK, 0);
    data += BLAKE2B_CBLOCK;
    len -= BLAKE2B_CBLOCK;
  }
  memcpy(b2b->block, data, len);
  b2b->block_used = len;
}

void BLAKE2B256_Final(uint8_t out[BLAKE2B256_DIGEST_LENGTH], BLAKE2B_CONTEXT *b2b) {
  // Clears stale bytes behind the input, while the transform still gets the unpadded length. Empty
  // input becomes one zero block with a count of 0.
  memset(b2b->block + b2b->block_used, 0, BLAKE2B_CBLOCK - b2b->block_used);
  blake2b_transform(b2b, b2b->block, b2b->block_used, 1);
  for (int i = 0; i < 4; i++) store_le64(out + 8 * i, b2b->h[i]);
}

void BLAKE2B256(const uint8_t *data, size_t len, uint8_t out[BLAKE2B256_DIGEST_LENGTH]) {
  BLAKE2B_CONTEXT ctx;
  BLAKE2B256_Init(&ctx);
  BLAKE2B256_Update(&ctx, data, len);
  BLAKE2B256_Final(out, &ctx);
}

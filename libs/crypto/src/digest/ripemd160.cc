// RIPEMD-160 (ISO/IEC 10118-3) with the shared 64-byte-block feeding and padding.
#include "digest/internal.h"

using namespace quzlc::digest;

namespace {
// Message word read at each step of the left line. Each run of 16 entries is a permutation of 0 to
// 15, so every round uses each word once; kRp does the same for the right line.
const uint8_t kR[80] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9,
                        5, 2, 14, 11, 8, 3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8,
                        12, 4, 13, 3, 7, 15, 14, 5, 6, 2, 4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
const uint8_t kRp[80] = {5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8,
                         12, 4, 9, 1, 2, 15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11,
                         15, 0, 5, 12, 2, 13, 9, 7, 10, 14, 12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
// Left-rotation amounts, indexed by step like kR; kRipemdSp belongs to the right line. They lie
// between 5 and 15, so rotl32 never sees a shift of 0 or 32.
const uint8_t kRipemdS[80] = {11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15,
                        9, 11, 7, 13, 12, 11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14,
                        15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12, 9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
const uint8_t kRipemdSp[80] = {8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12,
                         7, 6, 15, 13, 11, 9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14,
                         14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8, 8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
const uint32_t kK[5] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu};
const uint32_t kKp[5] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};

inline uint32_t rmd_f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j / 16) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}
}  // namespace

// Both lines start from the same chaining value and run side by side without mixing until the
// block ends. With num equal to 0 the state stays unchanged.
void ripemd160_block_data_order(uint32_t *h, const uint8_t *data, size_t num) {
  while (num--) {
    uint32_t X[16];
    for (int i = 0; i < 16; i++) X[i] = load_le32(data + 4 * i);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
#pragma GCC unroll 80
    for (int j = 0; j < 80; j++) {
      // t must be complete before the registers shift, since it reads the old al and el. The same
      // variable is then reused for the right line, which is possible because bl has already taken
      // the left result.
      uint32_t t = rotl32(al + rmd_f(j, bl, cl, dl) + X[kR[j]] + kK[j / 16], kRipemdS[j]) + el;
      al = el;
      el = dl;
      dl = rotl32(cl, 10);
      cl = bl;
      bl = t;
      t = rotl32(ar + rmd_f(79 - j, br, cr, dr) + X[kRp[j]] + kKp[j / 16], kRipemdSp[j]) + er;
      ar = er;
      er = dr;
      dr = rotl32(cr, 10);
      cr = br;
      br = t;
    }
    // The lines are combined with the old state shifted by one word. The new h[0] waits in t
    // because the old h[0] is still needed for h[4]; storing it early would corrupt that sum.
    const uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
    data += 64;
  }
}

int RIPEMD160_Init(RIPEMD160_CONTEXT *ctx) { return md32_init<5>(ctx, kMd32Iv); }

int RIPEMD160_Update(RIPEMD160_CONTEXT *c, const void *data, size_t len) {
  md32_update(ripemd160_block_data_order, c->h, &c->Nl, &c->Nh, c->data, &c->num, data, len);
  return 1;
}

// Five chaining words give a 20-byte digest, so out must have room for that many bytes.
int RIPEMD160_Final(uint8_t *out, RIPEMD160_CONTEXT *c) {
  crypto_md32_final(ripemd160_block_data_order, c->h, c->data, RIPEMD160_CBLOCK, &c->num, c->Nh, c->Nl, 0);
  for (int i = 0; i < 5; i++) store_le32(out + 4 * i, c->h[i]);
  return 1;
}

uint8_t *RIPEMD160(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<RIPEMD160_CONTEXT, RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final>(data, len, out);
}

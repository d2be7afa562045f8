// MD4 (RFC 1320) and MD5 (RFC 1321) with the shared 64-byte-block feeding and
// padding steps; the bit count is stored and the digest written little-endian.
#include "digest/internal.h"

using namespace quzlc::digest;

// ---- MD4 ----

#define MD4_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// The majority function: each result bit takes the value that at least two of the three inputs
// hold. Arguments are evaluated more than once, so they must have no side effects; the callers
// pass plain dereferences.
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

// X lives outside the lambda, so one buffer serves every block of the call and is wiped once at
// the end. run_blocks hands the lambda the chaining words s and the current 64-byte block.
void md4_block_data_order(uint32_t *state, const uint8_t *data, size_t num) {
  uint32_t X[16];
  run_blocks<uint32_t, 4, 64>(state, data, num, [&X](uint32_t s[4], const uint8_t *block) {
    for (int i = 0; i < 16; i++) X[i] = load_le32(block + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static const int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // Instead of moving values between registers, each step shifts the roles through this table.
    // Step 0 updates a from b, c, d; step 1 updates d from a, b, c; after four steps the roles are
    // back where they began.
    uint32_t *r[4] = {&a, &d, &c, &b};
    for (int i = 0; i < 16; i++) {
      uint32_t *p = r[i & 3], *q = r[(i + 3) & 3], *u = r[(i + 2) & 3], *v = r[(i + 1) & 3];
      *p = rotl32(*p + MD4_F(*q, *u, *v) + X[i], s1[i & 3]);
    }
    for (int i = 0; i < 16; i++) {
      uint32_t *p = r[i & 3], *q = r[(i + 3) & 3], *u = r[(i + 2) & 3], *v = r[(i + 1) & 3];
      // Walks the message words column by column: i = 0, 1, 2, 3 gives 0, 4, 8, 12, then i = 4
      // gives 1 and i = 5 gives 5.
      const int k = (i & 3) * 4 + (i >> 2);
      *p = rotl32(*p + MD4_G(*q, *u, *v) + X[k] + 0x5a827999u, s2[i & 3]);
    }
    for (int i = 0; i < 16; i++) {
      uint32_t *p = r[i & 3], *q = r[(i + 3) & 3], *u = r[(i + 2) & 3], *v = r[(i + 1) & 3];
      *p = rotl32(*p + MD4_H(*q, *u, *v) + X[k3[i]] + 0x6ed9eba1u, s3[i & 3]);
    }
    // Adding the block's starting state back in keeps the compression from being run backwards.
    // The additions wrap modulo 2^32.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
  });
  wipe_scratch(X, sizeof(X));
}

int MD4_Init(MD4_CONTEXT *md4) { return md32_init<4>(md4, kMd32Iv); }

int MD4_Update(MD4_CONTEXT *c, const void *data, size_t len) {
  md32_update(md4_block_data_order, c->h, &c->Nl, &c->Nh, c->data, &c->num, data, len);
  return 1;
}

// Writes 16 bytes to out. The trailing 0 selects the little-endian bit count in the shared padding
// step, and the digest words must use the same byte order.
int MD4_Final(uint8_t *out, MD4_CONTEXT *c) {
  crypto_md32_final(md4_block_data_order, c->h, c->data, MD4_CBLOCK, &c->num, c->Nh, c->Nl, 0);
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->h[i]);
  return 1;
}

void MD4_Transform(MD4_CONTEXT *c, const uint8_t *block) { md4_block_data_order(c->h, block, 1); }

uint8_t *MD4(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<MD4_CONTEXT, MD4_Init, MD4_Update, MD4_Final>(data, len, out);
}

// ---- MD5 ----

static void md5_block(uint32_t *state, const uint8_t *data, size_t num) {
  md5_block_asm_data_order(state, data, num);
}

int MD5_Init(MD5_CONTEXT *md5) { return md32_init<4>(md5, kMd32Iv); }

int MD5_Update(MD5_CONTEXT *c, const void *data, size_t len) {
  md32_update(md5_block, c->h, &c->Nl, &c->Nh, c->data, &c->num, data, len);
  return 1;
}

int MD5_Final(uint8_t *out, MD5_CONTEXT *c) {
  crypto_md32_final(md5_block, c->h, c->data, MD5_CBLOCK, &c->num, c->Nh, c->Nl, 0);
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->h[i]);
  return 1;
}

void MD5_Transform(MD5_CONTEXT *c, const uint8_t *block) { md5_block_asm_data_order(c->h, block, 1); }

uint8_t *MD5(const uint8_t *data, size_t len, uint8_t *out) {
  return one_shot<MD5_CONTEXT, MD5_Init, MD5_Update, MD5_Final>(data, len, out);
}

int MD5_Init_from_state(MD5_CONTEXT *md5, const uint8_t *state, uint64_t n) {
  return md32_init_from_state<4>(md5, state, n);
}

int MD5_get_state(MD5_CONTEXT *ctx, uint8_t *out_state, uint64_t *out_n) {
  return md32_get_state<4>(ctx, out_state, out_n);
}

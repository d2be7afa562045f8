// CTR_DRBG of SP 800-90A rev. 1 (section 10.2.1): AES-256, no derivation
// function, 32-bit counter field. Callers feed it full-entropy seeds and
// serialise access; it never reseeds itself.
#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <quzlc/thread.h>
#include <string.h>

#include "cipher/internal.h"

// Keeps a 32-byte AES key and a 16-byte counter block in a context and makes output by encrypting
// successive counter values. CTR_DRBG_init has to run first; afterwards reseed and generate both
// rely on ctr_drbg_update, which replaces key and counter with keystream XORed with the caller's
// data. Generate ends with such an update, so the key that made the output is no longer in the
// context when it returns. reseed_counter tracks generate calls since the last seeding and bounds
// them.
static_assert(CTR_DRBG_ENTROPY_LEN % 16 == 0, "seed length is whole blocks");

namespace {

// The counter starts at 1 and is tested before it is incremented, so one seed serves 2^48 generate
// calls and the next is refused.
constexpr uint64_t kMaxReseedCount = uint64_t{1} << 48;
// A multiple of 16, so a pass never splits a block: 8192 bytes are 512 blocks.
constexpr size_t kChunk = 8192;

// Step 1 of the update under the all-zero key and V: AES-256(0, 1..3).
uint8_t g_init_mask[CTR_DRBG_ENTROPY_LEN];
CRYPTO_once_t g_init_mask_once = CRYPTO_ONCE_INIT;

// The mask depends on no seed, so one computation per process spares each CTR_DRBG_init a key
// setup under the zero key.
void compute_init_mask() {
  AES_KEY key;
  block128_f block;
  const uint8_t zero_key[32] = {};
  aes_ctr_set_key(&key, nullptr, &block, zero_key, sizeof(zero_key));
  for (int i = 0; i < 3; i++) {
    uint8_t v[16] = {};
    v[15] = static_cast<uint8_t>(i + 1);
    block(v, g_init_mask + 16 * i, &key);
  }
  ZIDUVUD_cleanse(&key, sizeof(key));
}

inline uint32_t drbg_load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void drbg_store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Only the last four bytes move, modulo 2^32, with no carry into byte 11: ff ff ff ff plus 1 gives
// 00 00 00 00.
inline void ctr32_add(CTR_DRBG_CTX *drbg, uint32_t n) {
  drbg_store_be32(drbg->counter + 12, drbg_load_be32(drbg->counter + 12) + n);
}

void set_key(CTR_DRBG_CTX *drbg, const uint8_t key[32]) {
  block128_f block;
  drbg->ctr = aes_ctr_set_key(&drbg->ks, nullptr, &block, key, 32);
  drbg->block = block;
}

// Ranges are half-open, so touching buffers pass: 48 bytes at address 100 do not overlap a buffer
// at 148. An empty range overlaps nothing, whatever its pointer.
bool overlaps(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  const uintptr_t ab = reinterpret_cast<uintptr_t>(a), bb = reinterpret_cast<uintptr_t>(b);
  return ab < bb + b_len && bb < ab + a_len;
}

}  // namespace

CTR_DRBG_CTX *CTR_DRBG_new(const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t *personalization,
                           size_t personalization_len) {
  auto *drbg = static_cast<CTR_DRBG_CTX *>(ZIDUVUD_malloc(sizeof(CTR_DRBG_CTX)));
  if (drbg == nullptr) return nullptr;
  if (!CTR_DRBG_init(drbg, entropy, personalization, personalization_len)) {
    ZIDUVUD_free(drbg);
    return nullptr;
  }
  return drbg;
}

void CTR_DRBG_free(CTR_DRBG_CTX *state) { ZIDUVUD_free(state); }

int CTR_DRBG_init(CTR_DRBG_CTX *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t *personalization,
                  size_t personalization_len) {
  // Checked before the context is touched. Entropy XORed with itself would cancel to zeros, hence
  // the overlap test.
  if (personalization_len > CTR_DRBG_ENTROPY_LEN ||
      overlaps(entropy, CTR_DRBG_ENTROPY_LEN, personalization, personalization_len)) {
    return 0;
  }
  CRYPTO_once(&g_init_mask_once, compute_init_mask);
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  memcpy(seed, entropy, CTR_DRBG_ENTROPY_LEN);
  for (size_t i = 0; i < personalization_len; i++) seed[i] ^= personalization[i];
  // After this XOR the buffer holds what an update from the zero key and V would give: the new key
  // in bytes 0 to 31, the new V in bytes 32 to 47.
  for (size_t i = 0; i < CTR_DRBG_ENTROPY_LEN; i++) seed[i] ^= g_init_mask[i];
  set_key(drbg, seed);
  memcpy(drbg->counter, seed + 32, 16);
  drbg->reseed_counter = 1;
  ZIDUVUD_cleanse(seed, sizeof(seed));
  return 1;
}

int ctr_drbg_update(CTR_DRBG_CTX *drbg, const uint8_t *data, size_t data_len) {
  if (data_len > CTR_DRBG_ENTROPY_LEN) return 0;
  // E(Key, V+1) || E(Key, V+2) || E(Key, V+3): the three blocks go through
  // the counter-mode routine together, which keeps them in flight at once.
  uint8_t temp[CTR_DRBG_ENTROPY_LEN] = {};
  ctr32_add(drbg, 1);
  drbg->ctr(temp, temp, CTR_DRBG_ENTROPY_LEN / 16, &drbg->ks, drbg->counter);
  ctr32_add(drbg, CTR_DRBG_ENTROPY_LEN / 16 - 1);
  // Short data acts as if padded with zeros; with length 0 the key and counter still change.
  for (size_t i = 0; i < data_len; i++) temp[i] ^= data[i];
  set_key(drbg, temp);
  memcpy(drbg->counter, temp + 32, 16);
  ZIDUVUD_cleanse(temp, sizeof(temp));
  return 1;
}

int CTR_DRBG_reseed(CTR_DRBG_CTX *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                    const uint8_t *additional_data, size_t additional_data_len) {
  if (additional_data != nullptr && additional_data_len > CTR_DRBG_ENTROPY_LEN) return 0;
  if (additional_data == nullptr) additional_data_len = 0;
  if (overlaps(entropy, CTR_DRBG_ENTROPY_LEN, additional_data, additional_data_len)) return 0;
  uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  memcpy(seed, entropy, CTR_DRBG_ENTROPY_LEN);
  for (size_t i = 0; i < additional_data_len; i++) seed[i] ^= additional_data[i];
  // The new state mixes the seed with keystream from the old key, so earlier state still
  // contributes.
  const int ok = ctr_drbg_update(drbg, seed, CTR_DRBG_ENTROPY_LEN);
  ZIDUVUD_cleanse(seed, sizeof(seed));
  if (!ok) return 0;
  drbg->reseed_counter = 1;
  return 1;
}

int CTR_DRBG_generate(CTR_DRBG_CTX *drbg, uint8_t *out, size_t out_len, const uint8_t *additional_data,
                      size_t additional_data_len) {
  if (out_len > CTR_DRBG_MAX_GENERATE_LENGTH || drbg->reseed_counter > kMaxReseedCount) return 0;
  // Oversized additional data is refused here, before any output is written, so the closing update
  // cannot fail on its length.
  if (additional_data_len != 0 && !ctr_drbg_update(drbg, additional_data, additional_data_len)) return 0;

  // Whole blocks straight from the bulk counter-mode routine: the chunk holds
  // AES(Key, V+1), AES(Key, V+2), ... as the block-by-block definition gives.
  size_t whole = out_len & ~size_t{15};
  // For 8212 bytes, whole is 8208: passes of 8192 and 16 bytes, then 4 bytes from the single block
  // below.
  while (whole > 0) {
    const size_t todo = whole < kChunk ? whole : kChunk;
    const size_t blocks = todo / 16;
    memset(out, 0, todo);
    ctr32_add(drbg, 1);
    drbg->ctr(out, out, blocks, &drbg->ks, drbg->counter);
    // The first block was counted by the add of 1 above, so 512 blocks advance the counter by 1 +
    // 511.
    ctr32_add(drbg, static_cast<uint32_t>(blocks - 1));
    out += todo;
    out_len -= todo;
    whole -= todo;
  }
  if (out_len > 0) {
    uint8_t block[16];
    ctr32_add(drbg, 1);
    drbg->block(drbg->counter, block, &drbg->ks);
    memcpy(out, block, out_len);
    ZIDUVUD_cleanse(block, sizeof(block));
  }
  if (!ctr_drbg_update(drbg, additional_data, additional_data_len)) return 0;
  drbg->reseed_counter++;
  return 1;
}

// The function pointers are wiped along with the key, so the context needs CTR_DRBG_init before
// further use.
void CTR_DRBG_clear(CTR_DRBG_CTX *drbg) { ZIDUVUD_cleanse(drbg, sizeof(CTR_DRBG_CTX)); }

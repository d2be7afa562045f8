// ChaCha20 in general-purpose registers: one block at a time.
#include "aead/chacha_internal.h"
#include "core/internal.h"

using namespace quzlc;

extern "C" void ChaCha20_ctr32_nohw(uint8_t *out, const uint8_t *in, size_t in_len,
                                    const uint32_t key[8], const uint32_t counter[4]) {
  uint32_t ctr[4];
  memcpy(ctr, counter, sizeof(ctr));
  uint8_t buf[64];
  uint32_t state[16], work[16];
  while (in_len > 0) {
    chacha_block(buf, key, ctr, state, work);
    const size_t n = in_len < 64 ? in_len : 64;
    for (size_t i = 0; i < n; i++) out[i] = in[i] ^ buf[i];
    in += n;
    out += n;
    in_len -= n;
    ctr[0]++;
  }
  // The state holds the key words: nothing of it stays on the stack
  // (AeadStack.ChaCha20Poly1305LeavesNoKeyOnTheStack).
  ZIDUVUD_cleanse(buf, sizeof(buf));
  ZIDUVUD_cleanse(state, sizeof(state));
  ZIDUVUD_cleanse(work, sizeof(work));
}

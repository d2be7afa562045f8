// The AES-GCM AEADs: plain, random-nonce, and the TLS 1.2 / TLS 1.3 variants
// that enforce the record layer's nonce discipline when sealing. All share one
// seal and one open over the GCM engine.
#include <stddef.h>

#include "aead/internal.h"
#include "cipher/internal.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

// Algorithm state, placed 16-byte aligned inside the context's state area.
// The GHASH table comes first (it wants 16-byte alignment); the TLS fields use
// what is left so that the largest variant still fits with the 8 bytes the
// alignment may cost.
struct AesGcmState {
  GCM_KEY gcm_key;
  AES_KEY ks;
  uint8_t tls13_first;  // TLS 1.3: no record sealed yet
  ctr128_f ctr;
  uint64_t min_next_nonce;  // TLS 1.2 and 1.3
  uint64_t mask;            // TLS 1.3
};
static_assert(sizeof(AesGcmState) + 8 <= EVP_AEAD_CTX_STATE_SIZE,
              "AES-GCM state does not fit the context's state area");
static_assert(alignof(AesGcmState) == 16, "AES-GCM state alignment");
// The AES kernels may read round keys as aligned memory operands.
static_assert(offsetof(AesGcmState, ks) % 16 == 0, "AES key schedule alignment");

AesGcmState *aead_gcm_state(const EVP_AEAD_CTX *ctx) { return aead_aligned_state<AesGcmState>(ctx); }

int init_impl(AesGcmState *st, size_t *out_tag_len, const uint8_t *key, size_t key_len,
              size_t tag_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  if (tag_len == EVP_AEAD_DEFAULT_TAG_LENGTH) tag_len = 16;
  if (tag_len > 16) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  st->ctr = aes_ctr_set_key(&st->ks, &st->gcm_key, nullptr, key, key_len);
  *out_tag_len = tag_len;
  return 1;
}

// One whole message with a 12-byte nonce for a key on the VAES kernel (an
// AES-NI schedule and the AVX GHASH table), the form of every QUIC packet:
// the streaming engine costs as much again as the bulk for a packet of
// 1.2-1.5 KB (the key table copied into a context and wiped, the counter
// block and the last partial block encrypted one block each, four single
// GHASH multiplications for the partial blocks and the lengths). Here the
// whole message goes through one call of the kernel's own (the table read
// in place, see aes_gcm_message_vaes_avx2).
bool one_shot_usable(const AesGcmState *st, size_t nonce_len) {
  return nonce_len == 12 && st->ctr != nullptr && st->gcm_key.fused_bulk &&
         st->gcm_key.hash_fn == gcm_ghash_avx && crypto_gcm_vaes_avx2_enabled() &&
         !crypto_gcm_avx512_enabled();
}

// The streaming engine's limits (a longer message or more additional data is
// refused there, and so left to it).
constexpr uint64_t kMaxMessageOneShot = (uint64_t(1) << 36) - 32;
constexpr uint64_t kMaxAdOneShot = uint64_t(1) << 61;

template <bool Enc>
void one_shot(const AesGcmState *st, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
              const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[16]) {
  aes_gcm_message_vaes_avx2(Enc, &st->ks, st->gcm_key.key_table, nonce, ad, ad_len, in, out, len, tag);
}

}  // namespace

extern "C" {

int aead_aes_gcm_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len, size_t requested) {
  size_t tag_len;
  AesGcmState *st = aead_gcm_state(ctx);
  if (!init_impl(st, &tag_len, key, key_len, requested)) return 0;
  ctx->tag_len = (uint8_t)tag_len;
  return 1;
}

void aead_aes_gcm_cleanup(EVP_AEAD_CTX *) {}

static int aead_aes_gcm_seal_scatter_impl(const AesGcmState *st, uint8_t *out, uint8_t *out_tag,
                                   size_t *out_tag_len, size_t max_out_tag_len,
                                   const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                   size_t in_len, const uint8_t *extra_in, size_t extra_in_len,
                                   const uint8_t *ad, size_t ad_len, size_t tag_len) {
  if (extra_in_len + tag_len < tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len == 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  if (one_shot_usable(st, nonce_len) && ad_len <= kMaxAdOneShot && in_len <= kMaxMessageOneShot &&
      extra_in_len <= kMaxMessageOneShot - in_len) {
    uint8_t full[16];
    if (extra_in_len == 0) {
      one_shot<true>(st, nonce, ad, ad_len, in, out, in_len, full);
    } else {
      aes_gcm_seal_extra_vaes_avx2(&st->ks, st->gcm_key.key_table, nonce, ad, ad_len, in, out, in_len, extra_in,
                                   out_tag, extra_in_len, full);
    }
    memcpy(out_tag + extra_in_len, full, tag_len);
    ZIDUVUD_cleanse(full, sizeof(full));
    *out_tag_len = tag_len + extra_in_len;
    return 1;
  }
  const uintptr_t extra_at = (uintptr_t)extra_in, tag_at = (uintptr_t)out_tag;
  if (extra_in_len > 0 && in == out && out_tag == out + in_len &&
      (extra_at + extra_in_len <= tag_at || tag_at + extra_in_len <= extra_at)) {
    // The extra input's place follows the message sealed in place (a QUIC
    // packet whose payload ends in a chunk of the sender's data): copied
    // there, the whole is one message, which costs less than the two
    // pieces (the bulk routine started twice, the bytes around the seam
    // one at a time and one more block).
    memcpy(out_tag, extra_in, extra_in_len);
    size_t n = 0;
    if (!aead_aes_gcm_seal_scatter_impl(st, out, out_tag + extra_in_len, &n, max_out_tag_len - extra_in_len, nonce,
                                        nonce_len, out, in_len + extra_in_len, nullptr, 0, ad, ad_len, tag_len))
      return 0;
    *out_tag_len = n + extra_in_len;
    return 1;
  }
  const AES_KEY *key = &st->ks;
  GCM_CTX gcm;
  memcpy(&gcm.key, &st->gcm_key, sizeof(gcm.key));
  CRYPTO_gcm128_setiv(&gcm, key, nonce, nonce_len);
  int ok = 0;
  if (ad_len > 0 && !CRYPTO_gcm128_aad(&gcm, ad, ad_len)) goto done;
  if (st->ctr != nullptr) {
    if (!CRYPTO_gcm128_encrypt_ctr32(&gcm, key, in, out, in_len, st->ctr)) goto done;
  } else {
    if (!CRYPTO_gcm128_encrypt(&gcm, key, in, out, in_len)) goto done;
  }
  if (extra_in_len > 0) {
    if (st->ctr != nullptr) {
      if (!CRYPTO_gcm128_encrypt_ctr32(&gcm, key, extra_in, out_tag, extra_in_len, st->ctr))
        goto done;
    } else {
      if (!CRYPTO_gcm128_encrypt(&gcm, key, extra_in, out_tag, extra_in_len)) goto done;
    }
  }
  CRYPTO_gcm128_tag(&gcm, out_tag + extra_in_len, tag_len);
  *out_tag_len = tag_len + extra_in_len;
  ok = 1;
done:
  ZIDUVUD_cleanse(&gcm, sizeof(gcm));
  return ok;
}

static int aead_aes_gcm_open_gather_impl(const AesGcmState *st, uint8_t *out, const uint8_t *nonce,
                                  size_t nonce_len, const uint8_t *in, size_t in_len,
                                  const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                                  size_t ad_len, size_t tag_len) {
  if (nonce_len == 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  if (in_tag_len != tag_len) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (one_shot_usable(st, nonce_len) && ad_len <= kMaxAdOneShot && in_len <= kMaxMessageOneShot) {
    uint8_t computed[16];
    one_shot<false>(st, nonce, ad, ad_len, in, out, in_len, computed);
    const bool bad = aead_tag_mismatch(computed, in_tag, tag_len);
    ZIDUVUD_cleanse(computed, sizeof(computed));
    if (bad) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
      return 0;
    }
    return 1;
  }
  const AES_KEY *key = &st->ks;
  GCM_CTX gcm;
  memcpy(&gcm.key, &st->gcm_key, sizeof(gcm.key));
  CRYPTO_gcm128_setiv(&gcm, key, nonce, nonce_len);
  int ok = 0;
  uint8_t tag[16];
  if (!CRYPTO_gcm128_aad(&gcm, ad, ad_len)) goto done;
  if (st->ctr != nullptr) {
    if (!CRYPTO_gcm128_decrypt_ctr32(&gcm, key, in, out, in_len, st->ctr)) goto done;
  } else {
    if (!CRYPTO_gcm128_decrypt(&gcm, key, in, out, in_len)) goto done;
  }
  CRYPTO_gcm128_tag(&gcm, tag, tag_len);
  if (aead_tag_mismatch(tag, in_tag, tag_len)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    goto done;
  }
  ok = 1;
done:
  ZIDUVUD_cleanse(&gcm, sizeof(gcm));
  ZIDUVUD_cleanse(tag, sizeof(tag));
  return ok;
}

int aead_aes_gcm_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                              size_t *out_tag_len, size_t max_out_tag_len, const uint8_t *nonce,
                              size_t nonce_len, const uint8_t *in, size_t in_len,
                              const uint8_t *extra_in, size_t extra_in_len, const uint8_t *ad,
                              size_t ad_len) {
  return aead_aes_gcm_seal_scatter_impl(aead_gcm_state(ctx), out, out_tag, out_tag_len,
                                        max_out_tag_len, nonce, nonce_len, in, in_len, extra_in,
                                        extra_in_len, ad, ad_len, ctx->tag_len);
}

int aead_aes_gcm_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out, const uint8_t *nonce,
                             size_t nonce_len, const uint8_t *in, size_t in_len,
                             const uint8_t *in_tag, size_t in_tag_len, const uint8_t *ad,
                             size_t ad_len) {
  return aead_aes_gcm_open_gather_impl(aead_gcm_state(ctx), out, nonce, nonce_len, in, in_len, in_tag,
                                       in_tag_len, ad, ad_len, ctx->tag_len);
}

// A batch under a plain AES-GCM key on the one-message path: the messages
// whose lengths that path takes go through the kernel a chunk at a time (its
// frame wiped once per chunk), the others one by one through the calls
// above. Messages arrive with their arguments checked (`ok` 1; 0 is passed
// over); a bad tag zeroes that message's plaintext alone.
int aead_aes_gcm_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs, size_t n, int seal) {
  if (ctx->aead->seal_scatter != aead_aes_gcm_seal_scatter) return 0;
  const AesGcmState *st = aead_gcm_state(ctx);
  if (!one_shot_usable(st, 12)) return 0;
  const size_t tag_len = ctx->tag_len;
  constexpr size_t kChunk = 16;
  size_t which[kChunk];
  uint8_t tags[kChunk][16];
  size_t i = 0;
  while (i < n) {
    size_t k = 0;
    for (; i < n && k < kChunk; i++) {
      EVP_AEAD_BATCH_MSG &m = msgs[i];
      if (!m.ok) continue;
      const bool fits = m.ad_len <= kMaxAdOneShot && m.in_len <= kMaxMessageOneShot &&
                        (!seal || m.extra_in_len <= kMaxMessageOneShot - m.in_len);
      if (!fits) {
        size_t tl = 0;
        m.ok = seal ? aead_aes_gcm_seal_scatter(ctx, m.out, m.out_tag, &tl, m.max_out_tag_len, m.nonce, 12, m.in,
                                                m.in_len, m.extra_in, m.extra_in_len, m.ad, m.ad_len)
                    : aead_aes_gcm_open_gather(ctx, m.out, m.nonce, 12, m.in, m.in_len, m.out_tag,
                                               m.max_out_tag_len, m.ad, m.ad_len);
        continue;
      }
      which[k++] = i;
    }
    if (k == 0) continue;
    aes_gcm_messages_vaes_avx2(seal != 0, &st->ks, st->gcm_key.key_table, msgs, which, k, tags);
    for (size_t j = 0; j < k; j++) {
      EVP_AEAD_BATCH_MSG &m = msgs[which[j]];
      if (seal) {
        memcpy(m.out_tag + m.extra_in_len, tags[j], tag_len);
      } else if (aead_tag_mismatch(tags[j], m.out_tag, tag_len)) {
        ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
        m.ok = 0;
      }
    }
    ZIDUVUD_cleanse(tags, sizeof(tags));
  }
  return 1;
}

// Random-nonce variant: the nonce is drawn inside seal and travels after the
// tag (ciphertext || encrypted extra input || tag || nonce).
int aead_aes_gcm_init_randnonce(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                                size_t requested) {
  if (requested != EVP_AEAD_DEFAULT_TAG_LENGTH) {
    if (requested < 12) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
      return 0;
    }
    requested -= 12;
  }
  size_t tag_len;
  if (!init_impl(aead_gcm_state(ctx), &tag_len, key, key_len, requested)) return 0;
  ctx->tag_len = (uint8_t)(tag_len + 12);
  return 1;
}

int aead_aes_gcm_seal_scatter_randnonce(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                        size_t *out_tag_len, size_t max_out_tag_len,
                                        const uint8_t *external_nonce, size_t external_nonce_len,
                                        const uint8_t *in, size_t in_len,
                                        const uint8_t *extra_in, size_t extra_in_len,
                                        const uint8_t *ad, size_t ad_len) {
  (void)external_nonce;
  if (external_nonce_len != 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  if (max_out_tag_len < 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  uint8_t nonce[12];
  aead_random_bytes(nonce, sizeof(nonce));
  if (!aead_aes_gcm_seal_scatter_impl(aead_gcm_state(ctx), out, out_tag, out_tag_len,
                                      max_out_tag_len - 12, nonce, sizeof(nonce), in, in_len,
                                      extra_in, extra_in_len, ad, ad_len, ctx->tag_len - 12)) {
    return 0;
  }
  memcpy(out_tag + *out_tag_len, nonce, sizeof(nonce));
  *out_tag_len += sizeof(nonce);
  return 1;
}

int aead_aes_gcm_open_gather_randnonce(const EVP_AEAD_CTX *ctx, uint8_t *out,
                                       const uint8_t *external_nonce, size_t external_nonce_len,
                                       const uint8_t *in, size_t in_len, const uint8_t *in_tag,
                                       size_t in_tag_len, const uint8_t *ad, size_t ad_len) {
  (void)external_nonce;
  if (external_nonce_len != 0) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  if (in_tag_len < 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  const uint8_t *nonce = in_tag + in_tag_len - 12;
  return aead_aes_gcm_open_gather_impl(aead_gcm_state(ctx), out, nonce, 12, in, in_len, in_tag,
                                       in_tag_len - 12, ad, ad_len, ctx->tag_len - 12);
}

// TLS 1.2 (RFC 5288): the explicit part of the nonce is a counter that must
// grow with every record sealed.
int aead_aes_gcm_tls12_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                            size_t requested) {
  AesGcmState *st = aead_gcm_state(ctx);
  st->min_next_nonce = 0;
  return aead_aes_gcm_init(ctx, key, key_len, requested);
}

int aead_aes_gcm_tls12_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                    size_t *out_tag_len, size_t max_out_tag_len,
                                    const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                    size_t in_len, const uint8_t *extra_in, size_t extra_in_len,
                                    const uint8_t *ad, size_t ad_len) {
  AesGcmState *st = aead_gcm_state(ctx);
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  const uint64_t given = load_be64(nonce + 4);
  if (given == UINT64_MAX || given < st->min_next_nonce) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE);
    return 0;
  }
  st->min_next_nonce = given + 1;
  return aead_aes_gcm_seal_scatter_impl(st, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                        nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                                        ctx->tag_len);
}

// TLS 1.3 (RFC 8446): nonce = IV XOR sequence number. The first record's
// nonce gives the mask; every later one must decode to a larger sequence.
int aead_aes_gcm_tls13_init(EVP_AEAD_CTX *ctx, const uint8_t *key, size_t key_len,
                            size_t requested) {
  AesGcmState *st = aead_gcm_state(ctx);
  st->min_next_nonce = 0;
  st->mask = 0;
  st->tls13_first = 1;
  return aead_aes_gcm_init(ctx, key, key_len, requested);
}

int aead_aes_gcm_tls13_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out, uint8_t *out_tag,
                                    size_t *out_tag_len, size_t max_out_tag_len,
                                    const uint8_t *nonce, size_t nonce_len, const uint8_t *in,
                                    size_t in_len, const uint8_t *extra_in, size_t extra_in_len,
                                    const uint8_t *ad, size_t ad_len) {
  AesGcmState *st = aead_gcm_state(ctx);
  if (nonce_len != 12) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  const uint64_t given = load_be64(nonce + 4);
  uint64_t sequence;
  if (st->tls13_first) {
    st->mask = given;
    st->tls13_first = 0;
    sequence = 0;
  } else {
    sequence = given ^ st->mask;
    if (sequence == UINT64_MAX) {
      ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE);
      return 0;
    }
  }
  if (sequence < st->min_next_nonce) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE);
    return 0;
  }
  st->min_next_nonce = sequence + 1;
  return aead_aes_gcm_seal_scatter_impl(st, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                        nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                                        ctx->tag_len);
}

int aead_aes_gcm_tls13_serialize_state(const EVP_AEAD_CTX *ctx, CBB *cbb) {
  const AesGcmState *st = aead_gcm_state(ctx);
  CBB seq;
  if (!CBB_add_asn1(cbb, &seq, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&seq, 1) ||
      !CBB_add_asn1_uint64(&seq, st->min_next_nonce) || !CBB_add_asn1_uint64(&seq, st->mask) ||
      !CBB_add_asn1_bool(&seq, st->tls13_first ? 1 : 0) || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int aead_aes_gcm_tls13_deserialize_state(const EVP_AEAD_CTX *ctx, CBS *cbs) {
  AesGcmState *st = aead_gcm_state(ctx);
  CBS seq;
  uint64_t version;
  if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&seq, &version) ||
      version != 1) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  uint64_t value;
  if (!CBS_get_asn1_uint64(&seq, &value)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->min_next_nonce = value;
  if (!CBS_get_asn1_uint64(&seq, &value)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->mask = value;
  int first;
  if (!CBS_get_asn1_bool(&seq, &first)) {
    ZIDUVUD_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->tls13_first = first ? 1 : 0;
  return 1;
}

}  // extern "C"

namespace {

constexpr EVP_AEAD make_gcm(uint8_t key_len, uint16_t id) {
  return EVP_AEAD{key_len, 12, 16, 16, id, 1, aead_aes_gcm_init, nullptr, aead_aes_gcm_cleanup,
                  nullptr, aead_aes_gcm_seal_scatter, aead_aes_gcm_open_gather, nullptr, nullptr,
                  nullptr, nullptr, aead_ctx_copy_state_trivial};
}
constexpr EVP_AEAD make_randnonce(uint8_t key_len, uint16_t id) {
  return EVP_AEAD{key_len, 0, 28, 28, id, 1, aead_aes_gcm_init_randnonce, nullptr,
                  aead_aes_gcm_cleanup, nullptr, aead_aes_gcm_seal_scatter_randnonce,
                  aead_aes_gcm_open_gather_randnonce, nullptr, nullptr, nullptr, nullptr,
                  aead_ctx_copy_state_trivial};
}
constexpr EVP_AEAD make_tls12(uint8_t key_len, uint16_t id) {
  return EVP_AEAD{key_len, 12, 16, 16, id, 1, aead_aes_gcm_tls12_init, nullptr,
                  aead_aes_gcm_cleanup, nullptr, aead_aes_gcm_tls12_seal_scatter,
                  aead_aes_gcm_open_gather, nullptr, nullptr, nullptr, nullptr, nullptr};
}
constexpr EVP_AEAD make_tls13(uint8_t key_len, uint16_t id) {
  return EVP_AEAD{key_len, 12, 16, 16, id, 1, aead_aes_gcm_tls13_init, nullptr,
                  aead_aes_gcm_cleanup, nullptr, aead_aes_gcm_tls13_seal_scatter,
                  aead_aes_gcm_open_gather, nullptr, nullptr,
                  aead_aes_gcm_tls13_serialize_state, aead_aes_gcm_tls13_deserialize_state,
                  nullptr};
}

// Constant data: nothing to build at first use.
constexpr EVP_AEAD kAes128Gcm = make_gcm(16, AEAD_AES_128_GCM_ID);
constexpr EVP_AEAD kAes192Gcm = make_gcm(24, AEAD_AES_192_GCM_ID);
constexpr EVP_AEAD kAes256Gcm = make_gcm(32, AEAD_AES_256_GCM_ID);
constexpr EVP_AEAD kAes128GcmRandNonce = make_randnonce(16, AEAD_AES_128_GCM_RANDNONCE_ID);
constexpr EVP_AEAD kAes256GcmRandNonce = make_randnonce(32, AEAD_AES_256_GCM_RANDNONCE_ID);
constexpr EVP_AEAD kAes128GcmTls12 = make_tls12(16, AEAD_AES_128_GCM_TLS12_ID);
constexpr EVP_AEAD kAes256GcmTls12 = make_tls12(32, AEAD_AES_256_GCM_TLS12_ID);
constexpr EVP_AEAD kAes128GcmTls13 = make_tls13(16, AEAD_AES_128_GCM_TLS13_ID);
constexpr EVP_AEAD kAes256GcmTls13 = make_tls13(32, AEAD_AES_256_GCM_TLS13_ID);

}  // namespace

extern "C" {
const EVP_AEAD *EVP_aead_aes_128_gcm(void) { return &kAes128Gcm; }
const EVP_AEAD *EVP_aead_aes_192_gcm(void) { return &kAes192Gcm; }
const EVP_AEAD *EVP_aead_aes_256_gcm(void) { return &kAes256Gcm; }
const EVP_AEAD *EVP_aead_aes_128_gcm_randnonce(void) { return &kAes128GcmRandNonce; }
const EVP_AEAD *EVP_aead_aes_256_gcm_randnonce(void) { return &kAes256GcmRandNonce; }
const EVP_AEAD *EVP_aead_aes_128_gcm_tls12(void) { return &kAes128GcmTls12; }
const EVP_AEAD *EVP_aead_aes_256_gcm_tls12(void) { return &kAes256GcmTls12; }
const EVP_AEAD *EVP_aead_aes_128_gcm_tls13(void) { return &kAes128GcmTls13; }
const EVP_AEAD *EVP_aead_aes_256_gcm_tls13(void) { return &kAes256GcmTls13; }
}

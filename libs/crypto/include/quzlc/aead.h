/* Authenticated encryption with associated data (AEAD): read-only algorithm
 * descriptors (EVP_AEAD) and keyed contexts (EVP_AEAD_CTX) with sealing and
 * opening calls. Output buffers of failed calls are zeroed, so a failed open
 * never leaves plaintext behind. Descriptors are shared by all threads; a
 * context belongs to one thread at a time.
 *
 * Also ChaCha20, HChaCha20 and Poly1305, used directly by QUIC header
 * protection. */
#ifndef QUZLC_AEAD_H
#define QUZLC_AEAD_H

#include <quzlc/base.h>
#include <quzlc/cipher.h>

QUZLC_BEGIN_DECLS

typedef struct evp_aead_st EVP_AEAD;

/* Size of the algorithm state area inside a context. */
#define EVP_AEAD_CTX_STATE_SIZE 568
#define EVP_AEAD_DEFAULT_TAG_LENGTH 0
#define EVP_AEAD_MAX_KEY_LENGTH 80
#define EVP_AEAD_MAX_NONCE_LENGTH 24
#define EVP_AEAD_MAX_OVERHEAD 64

enum evp_aead_direction_t { evp_aead_open = 0, evp_aead_seal = 1 };

typedef struct evp_aead_ctx_st {
  const EVP_AEAD *aead;
  union {
    uint8_t opaque[EVP_AEAD_CTX_STATE_SIZE];
    uint64_t alignment;
  } state;
  uint8_t state_offset;
  uint8_t tag_len;
} EVP_AEAD_CTX;

/* Reasons of the cipher library (ERR_LIB_CIPHER) used by the AEADs, beside
 * those of <quzlc/cipher.h>. */
#define CIPHER_R_INVALID_NONCE_SIZE 111
#define CIPHER_R_OUTPUT_ALIASES_INPUT 115
#define CIPHER_R_TAG_TOO_LARGE 116
#define CIPHER_R_TOO_LARGE 117
#define CIPHER_R_UNSUPPORTED_KEY_SIZE 120
#define CIPHER_R_UNSUPPORTED_NONCE_SIZE 121
#define CIPHER_R_NO_DIRECTION_SET 124
#define CIPHER_R_INVALID_NONCE 125
#define CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX 141
#define CIPHER_R_ALIGNMENT_CHANGED 142
#define CIPHER_R_SERIALIZATION_INVALID_SERDE_VERSION 143
#define CIPHER_R_SERIALIZATION_INVALID_CIPHER_ID 144

/* Serialisation identifiers (EVP_AEAD_CTX_get_aead_id). */
#define AEAD_AES_128_GCM_SIV_ID 3
#define AEAD_AES_256_GCM_SIV_ID 4
#define AEAD_CHACHA20_POLY1305_ID 5
#define AEAD_XCHACHA20_POLY1305_ID 6
#define AEAD_AES_128_GCM_ID 16
#define AEAD_AES_192_GCM_ID 17
#define AEAD_AES_256_GCM_ID 18
#define AEAD_AES_128_GCM_RANDNONCE_ID 19
#define AEAD_AES_256_GCM_RANDNONCE_ID 20
#define AEAD_AES_128_GCM_TLS12_ID 21
#define AEAD_AES_256_GCM_TLS12_ID 22
#define AEAD_AES_128_GCM_TLS13_ID 23
#define AEAD_AES_256_GCM_TLS13_ID 24
#define AEAD_AES_128_CCM_BLUETOOTH_ID 25
#define AEAD_AES_128_CCM_BLUETOOTH_8_ID 26
#define AEAD_AES_128_CCM_MATTER_ID 27

QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_gcm(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_192_gcm(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_256_gcm(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_gcm_randnonce(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_256_gcm_randnonce(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_gcm_tls12(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_256_gcm_tls12(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_gcm_tls13(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_256_gcm_tls13(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_chacha20_poly1305(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_xchacha20_poly1305(void);
/* AES-GCM-SIV (RFC 8452): 12-byte nonce, 16-byte tag, no extra input. */
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_gcm_siv(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_256_gcm_siv(void);
/* AES-128-CCM with a 13-byte nonce and a 2-byte length field: the Bluetooth
 * profiles (4- and 8-byte tags, no associated data limit beyond CCM's) and
 * the Matter profile (16-byte tag). Messages up to 65,535 bytes. */
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_ccm_bluetooth(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_ccm_bluetooth_8(void);
QUZLC_EXPORT const EVP_AEAD *EVP_aead_aes_128_ccm_matter(void);

QUZLC_EXPORT size_t EVP_AEAD_key_length(const EVP_AEAD *aead);
QUZLC_EXPORT size_t EVP_AEAD_nonce_length(const EVP_AEAD *aead);
QUZLC_EXPORT size_t EVP_AEAD_max_overhead(const EVP_AEAD *aead);
QUZLC_EXPORT size_t EVP_AEAD_max_tag_len(const EVP_AEAD *aead);

QUZLC_EXPORT void EVP_AEAD_CTX_zero(EVP_AEAD_CTX *ctx);
QUZLC_EXPORT EVP_AEAD_CTX *EVP_AEAD_CTX_new(const EVP_AEAD *aead, const uint8_t *key,
                                           size_t key_len, size_t tag_len);
QUZLC_EXPORT void EVP_AEAD_CTX_free(EVP_AEAD_CTX *ctx);
QUZLC_EXPORT int EVP_AEAD_CTX_init(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead, const uint8_t *key,
                                   size_t key_len, size_t tag_len, ENGINE *impl);
QUZLC_EXPORT int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX *ctx, const EVP_AEAD *aead,
                                                  const uint8_t *key, size_t key_len,
                                                  size_t tag_len,
                                                  enum evp_aead_direction_t dir);
QUZLC_EXPORT void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX *ctx);
QUZLC_EXPORT int EVP_AEAD_CTX_copy(EVP_AEAD_CTX *dst, const EVP_AEAD_CTX *src);

QUZLC_EXPORT int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len,
                                   size_t max_out_len, const uint8_t *nonce, size_t nonce_len,
                                   const uint8_t *in, size_t in_len, const uint8_t *ad,
                                   size_t ad_len);
QUZLC_EXPORT int EVP_AEAD_CTX_open(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *out_len,
                                   size_t max_out_len, const uint8_t *nonce, size_t nonce_len,
                                   const uint8_t *in, size_t in_len, const uint8_t *ad,
                                   size_t ad_len);
QUZLC_EXPORT int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX *ctx, uint8_t *out,
                                           uint8_t *out_tag, size_t *out_tag_len,
                                           size_t max_out_tag_len, const uint8_t *nonce,
                                           size_t nonce_len, const uint8_t *in, size_t in_len,
                                           const uint8_t *extra_in, size_t extra_in_len,
                                           const uint8_t *ad, size_t ad_len);
QUZLC_EXPORT int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX *ctx, uint8_t *out,
                                          const uint8_t *nonce, size_t nonce_len,
                                          const uint8_t *in, size_t in_len,
                                          const uint8_t *in_tag, size_t in_tag_len,
                                          const uint8_t *ad, size_t ad_len);

/* Several messages under one key in one call, as EVP_AEAD_CTX_seal_scatter
 * and EVP_AEAD_CTX_open_gather would take them one at a time (the same
 * argument rules and results, byte for byte), for a sender or receiver
 * holding a batch of packets: the fixed cost of a call (argument layers,
 * the kernel's set-up and the wipe of its stack frame) is paid once per
 * batch where the key's kernel allows it. Each message's `nonce` has the
 * context's nonce length. Sealing: `in` (in_len bytes) to `out`, `extra_in`
 * as its continuation to the front of `out_tag`, then the tag
 * (`max_out_tag_len` bytes of room). Opening: `in` to `out`, checked
 * against the tag at `out_tag` (`max_out_tag_len` is its length; extra_in
 * unused). `ok` is set per message: a message that fails (a bad tag, bad
 * arguments) has its outputs zeroed as the single calls do and leaves the
 * others as they are. Returns the number of messages that succeeded. */
typedef struct evp_aead_batch_msg_st {
  const uint8_t *nonce;
  const uint8_t *ad;
  size_t ad_len;
  const uint8_t *in;
  uint8_t *out;
  size_t in_len;
  const uint8_t *extra_in;
  size_t extra_in_len;
  uint8_t *out_tag;
  size_t max_out_tag_len;
  int ok;
} EVP_AEAD_BATCH_MSG;

QUZLC_EXPORT size_t EVP_AEAD_CTX_seal_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs,
                                            size_t n);
QUZLC_EXPORT size_t EVP_AEAD_CTX_open_batch(const EVP_AEAD_CTX *ctx, EVP_AEAD_BATCH_MSG *msgs,
                                            size_t n);

QUZLC_EXPORT const EVP_AEAD *EVP_AEAD_CTX_aead(const EVP_AEAD_CTX *ctx);
QUZLC_EXPORT uint16_t EVP_AEAD_CTX_get_aead_id(const EVP_AEAD_CTX *ctx);
QUZLC_EXPORT int EVP_AEAD_CTX_get_iv(const EVP_AEAD_CTX *ctx, const uint8_t **out_iv,
                                     size_t *out_len);
QUZLC_EXPORT int EVP_AEAD_CTX_tag_len(const EVP_AEAD_CTX *ctx, size_t *out_tag_len,
                                      size_t in_len, size_t extra_in_len);
QUZLC_EXPORT int EVP_AEAD_get_iv_from_ipv4_nanosecs(uint32_t ipv4_address, uint64_t nanosecs,
                                                    uint8_t out_iv[12]);
QUZLC_EXPORT int EVP_AEAD_CTX_serialize_state(const EVP_AEAD_CTX *ctx, CBB *cbb);
QUZLC_EXPORT int EVP_AEAD_CTX_deserialize_state(const EVP_AEAD_CTX *ctx, CBS *cbs);

/* ChaCha20 (RFC 8439): XORs the keystream from block `counter` into `in`.
 * `out` equals `in` or does not overlap it. The counter wraps modulo 2^32
 * with the nonce unchanged. */
QUZLC_EXPORT void CRYPTO_chacha_20(uint8_t *out, const uint8_t *in, size_t in_len,
                                   const uint8_t key[32], const uint8_t nonce[12],
                                   uint32_t counter);
QUZLC_EXPORT void CRYPTO_hchacha20(uint8_t out[32], const uint8_t key[32],
                                   const uint8_t nonce[16]);

/* ChaCha20-Poly1305 (RFC 8439) for the streaming cipher interface of
 * <quzlc/cipher.h>: 32-byte key, 12-byte IV; additional data as updates with a
 * null output, the tag through EVP_CTRL_AEAD_GET_TAG / EVP_CTRL_AEAD_SET_TAG
 * (1 to 16 bytes) around the final call. */
QUZLC_EXPORT const EVP_CIPHER *EVP_chacha20_poly1305(void);

/* Poly1305 (RFC 8439) over a caller-owned opaque state. */
typedef uint8_t poly1305_state[512];
QUZLC_EXPORT void CRYPTO_poly1305_init(poly1305_state *state, const uint8_t key[32]);
QUZLC_EXPORT void CRYPTO_poly1305_update(poly1305_state *state, const uint8_t *in, size_t in_len);
QUZLC_EXPORT void CRYPTO_poly1305_finish(poly1305_state *state, uint8_t mac[16]);

QUZLC_END_DECLS

#endif

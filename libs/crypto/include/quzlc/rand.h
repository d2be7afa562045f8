/* Random bytes: per-thread CTR-DRBGs seeded from a tree of generators whose
 * root draws from the kernel, reseeded after fork and VM-generation changes.
 * These functions never fail: a failure below them ends the process. */
#ifndef QUZLC_RAND_H
#define QUZLC_RAND_H

#include <quzlc/aes.h>
#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

QUZLC_EXPORT int RAND_bytes(uint8_t *buf, size_t len);
QUZLC_EXPORT int RAND_priv_bytes(uint8_t *buf, size_t len);
QUZLC_EXPORT int RAND_pseudo_bytes(uint8_t *buf, size_t len);
QUZLC_EXPORT int RAND_public_bytes(uint8_t *buf, size_t len);
QUZLC_EXPORT int RAND_bytes_with_user_prediction_resistance(uint8_t *out, size_t out_len,
                                                            const uint8_t user_pred_resistance[32]);
QUZLC_EXPORT void CRYPTO_pre_sandbox_init(void);

/* Diagnostics: the calling thread's counters (0 when it has no generator). */
QUZLC_EXPORT uint64_t get_private_thread_generate_calls_since_seed(void);
QUZLC_EXPORT uint64_t get_public_thread_generate_calls_since_seed(void);
QUZLC_EXPORT uint64_t get_private_thread_reseed_calls_since_initialization(void);
QUZLC_EXPORT uint64_t get_public_thread_reseed_calls_since_initialization(void);
QUZLC_EXPORT void rand_thread_local_state_clear_all_FOR_TESTING(void);

/* CTR-DRBG of SP 800-90A (AES-256, no derivation function, 32-bit counter). */
#define CTR_DRBG_ENTROPY_LEN 48
#define CTR_DRBG_MAX_GENERATE_LENGTH 65536

typedef void (*quzlc_block128_f)(const uint8_t in[16], uint8_t out[16], const AES_KEY *key);
typedef void (*quzlc_ctr128_f)(const uint8_t *in, uint8_t *out, size_t blocks, const AES_KEY *key,
                               const uint8_t ivec[16]);

typedef struct ctr_drbg_state_st {
  AES_KEY ks;
  quzlc_block128_f block;
  quzlc_ctr128_f ctr;
  uint8_t counter[16];
  uint64_t reseed_counter;
} CTR_DRBG_CTX;

QUZLC_EXPORT CTR_DRBG_CTX *CTR_DRBG_new(const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                                        const uint8_t *personalization, size_t personalization_len);
QUZLC_EXPORT void CTR_DRBG_free(CTR_DRBG_CTX *state);
QUZLC_EXPORT int CTR_DRBG_init(CTR_DRBG_CTX *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                               const uint8_t *personalization, size_t personalization_len);
QUZLC_EXPORT int CTR_DRBG_reseed(CTR_DRBG_CTX *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                                 const uint8_t *additional_data, size_t additional_data_len);
QUZLC_EXPORT int CTR_DRBG_generate(CTR_DRBG_CTX *drbg, uint8_t *out, size_t out_len,
                                   const uint8_t *additional_data, size_t additional_data_len);
QUZLC_EXPORT void CTR_DRBG_clear(CTR_DRBG_CTX *drbg);
QUZLC_EXPORT int ctr_drbg_update(CTR_DRBG_CTX *drbg, const uint8_t *data, size_t data_len);

/* Fork and VM-generation detection: 1 and the process-wide generation number,
 * which grows whenever a fork or VM clone has been seen; 0 when detection is
 * unavailable (or out is null). */
QUZLC_EXPORT int CRYPTO_get_ube_generation_number(uint64_t *current_generation_number);
/* The raw fork generation: 0 when fork detection is unavailable. */
QUZLC_EXPORT uint64_t CRYPTO_get_fork_ube_generation(void);
QUZLC_EXPORT int CRYPTO_get_vm_ube_generation(uint32_t *current_generation);
QUZLC_EXPORT int CRYPTO_get_vm_ube_supported(void);
QUZLC_EXPORT int CRYPTO_get_vm_ube_active(void);
QUZLC_EXPORT const char *CRYPTO_get_sysgenid_path(void);
QUZLC_EXPORT void CRYPTO_fork_detect_ignore_wipeonfork_FOR_TESTING(void);
QUZLC_EXPORT void CRYPTO_fork_detect_ignore_inheritzero_FOR_TESTING(void);
QUZLC_EXPORT void allow_mocked_ube_detection_FOR_TESTING(void);
QUZLC_EXPORT void disable_mocked_ube_detection_FOR_TESTING(void);
QUZLC_EXPORT void set_fork_ube_generation_number_FOR_TESTING(uint64_t fork_gn);
QUZLC_EXPORT void set_vm_ube_generation_number_FOR_TESTING(uint32_t vm_gn);

/* Operating-system randomness (ends the process on failure) and the
 * processor's random instruction (1 on success, 0 otherwise). */
QUZLC_EXPORT void CRYPTO_sysrand(uint8_t *buf, size_t len);
QUZLC_EXPORT int rdrand_multiple8(uint8_t *buf, size_t len);
QUZLC_EXPORT int rndr_multiple8(uint8_t *buf, size_t len);

QUZLC_END_DECLS

#endif /* QUZLC_RAND_H */

/* DES (FIPS 46-3) and triple DES (SP 800-67), kept for stored keys and legacy
 * containers: key schedules, one-block ECB, CBC over a buffer and the EDE
 * forms. Encryption of a triple-DES block is E(ks1), D(ks2), E(ks3). */
#ifndef QUZLC_DES_H
#define QUZLC_DES_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

typedef struct DES_cblock_st {
  uint8_t bytes[8];
} DES_cblock;

/* The 16 round subkeys, each as two 32-bit words (internal arrangement). */
typedef struct DES_ks {
  uint32_t subkeys[16][2];
} DES_key_schedule;

#define DES_ENCRYPT 1
#define DES_DECRYPT 0

QUZLC_EXPORT void DES_set_key_unchecked(const DES_cblock *key, DES_key_schedule *schedule);
QUZLC_EXPORT void DES_set_key_ex(const uint8_t key[8], DES_key_schedule *schedule);
/* 0 for a good key, -1 for a parity error, -2 for a weak or semi-weak key;
 * the schedule is computed in every case. */
QUZLC_EXPORT int DES_set_key(const DES_cblock *key, DES_key_schedule *schedule);
QUZLC_EXPORT int DES_key_sched(const DES_cblock *key, DES_key_schedule *schedule);
QUZLC_EXPORT void DES_set_odd_parity(DES_cblock *key);
QUZLC_EXPORT int DES_is_weak_key(const DES_cblock *key);

QUZLC_EXPORT void DES_ecb_encrypt(const DES_cblock *in, DES_cblock *out,
                                  const DES_key_schedule *schedule, int enc);
QUZLC_EXPORT void DES_ecb_encrypt_ex(const uint8_t in[8], uint8_t out[8],
                                     const DES_key_schedule *schedule, int enc);
QUZLC_EXPORT void DES_ecb3_encrypt(const DES_cblock *input, DES_cblock *output,
                                   const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                                   const DES_key_schedule *ks3, int enc);
QUZLC_EXPORT void DES_ecb3_encrypt_ex(const uint8_t in[8], uint8_t out[8],
                                      const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                                      const DES_key_schedule *ks3, int enc);
/* Triple DES on a block held as two 32-bit words (big-endian halves), in place. */
QUZLC_EXPORT void DES_encrypt3(uint32_t data[2], const DES_key_schedule *ks1,
                               const DES_key_schedule *ks2, const DES_key_schedule *ks3);
QUZLC_EXPORT void DES_decrypt3(uint32_t data[2], const DES_key_schedule *ks1,
                               const DES_key_schedule *ks2, const DES_key_schedule *ks3);

QUZLC_EXPORT void DES_ncbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                   const DES_key_schedule *schedule, DES_cblock *ivec, int enc);
QUZLC_EXPORT void DES_ncbc_encrypt_ex(const uint8_t *in, uint8_t *out, size_t len,
                                      const DES_key_schedule *schedule, uint8_t ivec[8], int enc);
QUZLC_EXPORT void DES_ede3_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                       const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                                       const DES_key_schedule *ks3, DES_cblock *ivec, int enc);
QUZLC_EXPORT void DES_ede3_cbc_encrypt_ex(const uint8_t *in, uint8_t *out, size_t len,
                                          const DES_key_schedule *ks1,
                                          const DES_key_schedule *ks2,
                                          const DES_key_schedule *ks3, uint8_t ivec[8], int enc);
QUZLC_EXPORT void DES_ede2_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t len,
                                       const DES_key_schedule *ks1, const DES_key_schedule *ks2,
                                       DES_cblock *ivec, int enc);

QUZLC_END_DECLS

#endif /* QUZLC_DES_H */

// The exported ML-KEM functions: output tests, randomness for the randomised
// forms, the cores of kem.cc, and the lengths written. 0 is success, 1 failure.
#include <quzlc/mem.h>
#include <quzlc/mlkem.h>
#include <quzlc/rand.h>

#include "mlkem/internal.h"

namespace {

// The null tests come first because the length is read through its pointer. On entry *len is the
// capacity of buf, and more room than needed is fine: with need 1088, a capacity of 1088 or 2000
// passes and 1087 is refused.
inline bool fits(const uint8_t *buf, const size_t *len, size_t need) {
  return buf != nullptr && len != nullptr && *len >= need;
}

// Both outputs are tested before Keygen runs, since the core writes PK and SK bytes without
// looking at a length. Keygen returns nothing, so a passed test means success. The lengths are
// in-out: capacity on entry, bytes written on return, and unchanged when the result is 1. The seed
// is not tested here; the core reads 64 bytes from it.
template <size_t PK, size_t SK, void (*Keygen)(uint8_t *, uint8_t *, const uint8_t *)>
int keypair_deterministic(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len, const uint8_t *seed) {
  if (!fits(pk, pk_len, PK) || !fits(sk, sk_len, SK)) return 1;
  Keygen(pk, sk, seed);
  *pk_len = PK;
  *sk_len = SK;
  return 0;
}

// Draws a fresh seed and hands it to keypair_deterministic, so both forms derive their keys in the
// same way.
template <size_t PK, size_t SK, void (*Keygen)(uint8_t *, uint8_t *, const uint8_t *)>
int keypair(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len) {
  // Tested here as well as in the callee, so that a call with unusable buffers returns before
  // randomness is drawn.
  if (!fits(pk, pk_len, PK) || !fits(sk, sk_len, SK)) return 1;
  uint8_t seed[MLKEM_KEYGEN_SEED_BYTES];
  RAND_bytes(seed, sizeof(seed));
  const int r = keypair_deterministic<PK, SK, Keygen>(pk, pk_len, sk, sk_len, seed);
  // The seed alone is enough to recompute the secret key, so it must not stay on the stack. The
  // result is held in r so that the wipe comes before the return.
  ZIDUVUD_cleanse(seed, sizeof(seed));
  return r;
}

// The core tests the public key before it encrypts and returns a negative code when a coefficient
// is not below q; a nonzero code becomes 1 here. In that case neither the output buffers nor the
// lengths have been written.
template <size_t CT, int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *)>
int encapsulate_deterministic(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk,
                              const uint8_t *seed) {
  if (!fits(ct, ct_len, CT) || !fits(ss, ss_len, MLKEM_SHARED_SECRET_BYTES)) return 1;
  if (Enc(ct, ss, pk, seed) != 0) return 1;
  *ct_len = CT;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 0;
}

// As in keypair, the output test precedes the random draw. The public key is tested only further
// down, in the core, so a bad key still costs one draw.
template <size_t CT, int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *)>
int encapsulate(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk) {
  if (!fits(ct, ct_len, CT) || !fits(ss, ss_len, MLKEM_SHARED_SECRET_BYTES)) return 1;
  uint8_t m[MLKEM_ENCAPS_SEED_BYTES];
  RAND_bytes(m, sizeof(m));
  const int r = encapsulate_deterministic<CT, Enc>(ct, ct_len, ss, ss_len, pk, m);
  // Together with the public key, m is all that is needed to recompute the shared secret.
  ZIDUVUD_cleanse(m, sizeof(m));
  return r;
}

// A result of 0 does not mean that the ciphertext was genuine. The core fails only when the hash
// stored in the secret key does not match; for an altered ciphertext it returns 0 and a secret
// derived from the key's z, so the two sides simply end up with different secrets. ct and sk come
// without lengths, so the caller must supply full-sized buffers, for ML-KEM-768 1088 and 2400
// bytes.
template <int (*Dec)(uint8_t *, const uint8_t *, const uint8_t *)>
int decapsulate(uint8_t *ss, size_t *ss_len, const uint8_t *ct, const uint8_t *sk) {
  if (!fits(ss, ss_len, MLKEM_SHARED_SECRET_BYTES)) return 1;
  if (Dec(ss, ct, sk) != 0) return 1;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 0;
}

// The same test as fits, except that the required size comes from the caller's descriptor and not
// from a template argument.
inline bool descriptor_ok(const ml_kem_output_buffer &d) {
  return d.buffer != nullptr && d.length != nullptr && *d.length >= d.expected_length;
}

}  // namespace

extern "C" {

// N is pasted into the names of the size constants and the cores, so both must exist for each set.
// The names with and without no_self_test run the same code. The key checks want the exact length,
// not a minimum as for outputs, and the comparison with 0 turns the cores' -4 and -5 into 1.
#define QUZLC_MLKEM_DEFINE(N)                                                                                 \
  int ml_kem_##N##_keypair_deterministic(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len,           \
                                         const uint8_t *seed) {                                              \
    return keypair_deterministic<MLKEM##N##_PUBLIC_KEY_BYTES, MLKEM##N##_SECRET_KEY_BYTES,                   \
                                 mlkem##N##_keypair_derand>(pk, pk_len, sk, sk_len, seed);                   \
  }                                                                                                           \
  int ml_kem_##N##_keypair_deterministic_no_self_test(uint8_t *pk, size_t *pk_len, uint8_t *sk,              \
                                                      size_t *sk_len, const uint8_t *seed) {                  \
    return ml_kem_##N##_keypair_deterministic(pk, pk_len, sk, sk_len, seed);                                 \
  }                                                                                                           \
  int ml_kem_##N##_keypair(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len) {                       \
    return keypair<MLKEM##N##_PUBLIC_KEY_BYTES, MLKEM##N##_SECRET_KEY_BYTES, mlkem##N##_keypair_derand>(     \
        pk, pk_len, sk, sk_len);                                                                              \
  }                                                                                                           \
  int ml_kem_##N##_encapsulate_deterministic(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len,       \
                                             const uint8_t *pk, const uint8_t *seed) {                       \
    return encapsulate_deterministic<MLKEM##N##_CIPHERTEXT_BYTES, mlkem##N##_enc_derand>(ct, ct_len, ss,     \
                                                                                         ss_len, pk, seed);   \
  }                                                                                                           \
  int ml_kem_##N##_encapsulate_deterministic_no_self_test(uint8_t *ct, size_t *ct_len, uint8_t *ss,          \
                                                          size_t *ss_len, const uint8_t *pk,                 \
                                                          const uint8_t *seed) {                              \
    return ml_kem_##N##_encapsulate_deterministic(ct, ct_len, ss, ss_len, pk, seed);                         \
  }                                                                                                           \
  int ml_kem_##N##_encapsulate(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk) { \
    return encapsulate<MLKEM##N##_CIPHERTEXT_BYTES, mlkem##N##_enc_derand>(ct, ct_len, ss, ss_len, pk);      \
  }                                                                                                           \
  int ml_kem_##N##_decapsulate_no_self_test(uint8_t *ss, size_t *ss_len, const uint8_t *ct,                  \
                                            const uint8_t *sk) {                                              \
    return decapsulate<mlkem##N##_dec>(ss, ss_len, ct, sk);                                                  \
  }                                                                                                           \
  int ml_kem_##N##_decapsulate(uint8_t *ss, size_t *ss_len, const uint8_t *ct, const uint8_t *sk) {          \
    return ml_kem_##N##_decapsulate_no_self_test(ss, ss_len, ct, sk);                                        \
  }                                                                                                           \
  int ml_kem_##N##_check_pk(const uint8_t *pk, size_t len) {                                                 \
    if (pk == nullptr || len != MLKEM##N##_PUBLIC_KEY_BYTES) return 1;                                       \
    return mlkem##N##_check_pk(pk) != 0;                                                                     \
  }                                                                                                           \
  int ml_kem_##N##_check_sk(const uint8_t *sk, size_t len) {                                                 \
    if (sk == nullptr || len != MLKEM##N##_SECRET_KEY_BYTES) return 1;                                       \
    return mlkem##N##_check_sk(sk) != 0;                                                                     \
  }
QUZLC_MLKEM_DEFINE(512)
QUZLC_MLKEM_DEFINE(768)
QUZLC_MLKEM_DEFINE(1024)
#undef QUZLC_MLKEM_DEFINE

int ml_kem_common_keypair(ml_kem_keypair_fn keygen, ml_kem_output_buffer public_key,
                          ml_kem_output_buffer secret_key) {
  // The descriptors arrive by value, but buffer and length point at the caller's storage, so the
  // writes below reach the caller.
  if (!descriptor_ok(public_key) || !descriptor_ok(secret_key)) return 1;
  // keygen is given no sizes, so it must write no more than expected_length bytes to each buffer.
  // On failure both lengths keep the capacities the caller set.
  if (keygen(public_key.buffer, secret_key.buffer) != 0) return 1;
  *public_key.length = public_key.expected_length;
  *secret_key.length = secret_key.expected_length;
  return 0;
}

// Only the two outputs are tested; public_key and seed go to the callback as they are.
int ml_kem_common_encapsulate_deterministic(ml_kem_encapsulate_deterministic_fn encaps, const uint8_t *public_key,
                                            const uint8_t *seed, ml_kem_output_buffer ciphertext,
                                            ml_kem_output_buffer shared_secret) {
  if (!descriptor_ok(ciphertext) || !descriptor_ok(shared_secret)) return 1;
  if (encaps(ciphertext.buffer, shared_secret.buffer, public_key, seed) != 0) return 1;
  *ciphertext.length = ciphertext.expected_length;
  *shared_secret.length = shared_secret.expected_length;
  return 0;
}

// The callback has no seed parameter and nothing is drawn here, so randomness is the callback's
// own task.
int ml_kem_common_encapsulate(ml_kem_encapsulate_fn encaps, const uint8_t *public_key,
                              ml_kem_output_buffer ciphertext, ml_kem_output_buffer shared_secret) {
  if (!descriptor_ok(ciphertext) || !descriptor_ok(shared_secret)) return 1;
  if (encaps(ciphertext.buffer, shared_secret.buffer, public_key) != 0) return 1;
  *ciphertext.length = ciphertext.expected_length;
  *shared_secret.length = shared_secret.expected_length;
  return 0;
}

int ml_kem_common_decapsulate(ml_kem_decapsulate_fn decaps, const uint8_t *ciphertext, const uint8_t *secret_key,
                              ml_kem_output_buffer shared_secret) {
  if (!descriptor_ok(shared_secret)) return 1;
  // As above, the length is written only after the callback reports 0, so a changed length never
  // goes with a failure.
  if (decaps(shared_secret.buffer, ciphertext, secret_key) != 0) return 1;
  *shared_secret.length = shared_secret.expected_length;
  return 0;
}

}  // extern "C"

// The KEM key object, the three ML-KEM descriptors and their method tables.
// The slots translate the ML-KEM results (0 success) into 1/0.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>
#include <quzlc/mlkem.h>
#include <quzlc/rand.h>
#include <quzlc/thread.h>

#include "evp/internal.h"
#include "mlkem/internal.h"


namespace {

// Lengths work as in/out values: on entry *len is the capacity of buf, and a larger buffer is
// accepted. The slots below shrink *len to the exact size once they succeed.
inline bool key_buffer_fits(const uint8_t *buf, const size_t *len, size_t need) {
  return buf != nullptr && len != nullptr && *len >= need;
}

// Sizes and the ML-KEM function are template arguments, so each instantiation has the plain
// signature a method table slot needs. With PK = 800, a capacity of 1000 passes and comes back as
// 800, while 799 returns 0 with nothing written. The seed arrives without a length, so the caller
// must have checked it; KEM_KEY_set_raw_keypair_from_seed does.
template <size_t PK, size_t SK, void (*Keygen)(uint8_t *, uint8_t *, const uint8_t *)>
int keygen_deterministic(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len, const uint8_t *seed) {
  if (!key_buffer_fits(pk, pk_len, PK) || !key_buffer_fits(sk, sk_len, SK)) return 0;
  // Keygen returns void, so once both buffers fit this slot cannot fail.
  Keygen(pk, sk, seed);
  *pk_len = PK;
  *sk_len = SK;
  return 1;
}

template <size_t CT, int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *)>
int encaps_deterministic(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk,
                         const uint8_t *seed) {
  if (!key_buffer_fits(ct, ct_len, CT) || !key_buffer_fits(ss, ss_len, MLKEM_SHARED_SECRET_BYTES)) return 0;
  // Both lengths still hold the caller's capacities after a failure here, and ct and ss must not
  // be used.
  if (Enc(ct, ss, pk, seed) != 0) return 0;
  *ct_len = CT;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 1;
}

template <size_t CT, int (*Enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *)>
int encaps(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk) {
  // Checked before any randomness is drawn; encaps_deterministic repeats the test on the same
  // values.
  if (!key_buffer_fits(ct, ct_len, CT) || !key_buffer_fits(ss, ss_len, MLKEM_SHARED_SECRET_BYTES)) return 0;
  // Whoever knows m and the public key can recompute the shared secret, so m must stay on this
  // stack frame and be wiped.
  uint8_t m[MLKEM_ENCAPS_SEED_BYTES];
  RAND_bytes(m, sizeof(m));
  // The result is kept in r rather than returned directly, so the wipe below also runs when
  // encapsulation fails.
  const int r = encaps_deterministic<CT, Enc>(ct, ct_len, ss, ss_len, pk, m);
  ZIDUVUD_cleanse(m, sizeof(m));
  return r;
}

// Dec takes the length pointer itself, so this wrapper only flips the result: 0 becomes 1,
// anything else becomes 0. ML-KEM rejects implicitly: a well-formed but altered ciphertext yields
// an unrelated secret, not an error, so a 1 does not prove that both sides agree.
template <int (*Dec)(uint8_t *, size_t *, const uint8_t *, const uint8_t *)>
int decaps(uint8_t *ss, size_t *ss_len, const uint8_t *ct, const uint8_t *sk) {
  return Dec(ss, ss_len, ct, sk) == 0 ? 1 : 0;
}

// OIDs 2.16.840.1.101.3.4.4.1 to .3, back to back.
const uint8_t kOIDMLKEM512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
const uint8_t kOIDMLKEM768[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
const uint8_t kOIDMLKEM1024[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};

}  // namespace

extern "C" {

// Generates one parameter set: four slots, their method table, the descriptor and its accessor. N
// is pasted into names, so a new set also needs its MLKEM and kOIDMLKEM constants. The accessor
// fills the descriptor on first use through CRYPTO_once, and that initialiser runs the table's own
// once before storing the method pointer, so no caller gets a descriptor with empty slots. Both
// objects are static: the returned pointer stays valid and must not be freed.
#define QUZLC_KEM_SET(N, NID, NAME)                                                                           \
  static int ml_kem_##N##_keygen_deterministic(uint8_t *pk, size_t *pk_len, uint8_t *sk, size_t *sk_len,     \
                                               const uint8_t *seed) {                                        \
    return keygen_deterministic<MLKEM##N##_PUBLIC_KEY_BYTES, MLKEM##N##_SECRET_KEY_BYTES,                    \
                                mlkem##N##_keypair_derand>(pk, pk_len, sk, sk_len, seed);                    \
  }                                                                                                           \
  static int ml_kem_##N##_encaps_deterministic(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len,     \
                                               const uint8_t *pk, const uint8_t *seed) {                     \
    return encaps_deterministic<MLKEM##N##_CIPHERTEXT_BYTES, mlkem##N##_enc_derand>(ct, ct_len, ss, ss_len,  \
                                                                                    pk, seed);               \
  }                                                                                                           \
  static int ml_kem_##N##_encaps(uint8_t *ct, size_t *ct_len, uint8_t *ss, size_t *ss_len, const uint8_t *pk) { \
    return encaps<MLKEM##N##_CIPHERTEXT_BYTES, mlkem##N##_enc_derand>(ct, ct_len, ss, ss_len, pk);           \
  }                                                                                                           \
  static int ml_kem_##N##_decaps(uint8_t *ss, size_t *ss_len, const uint8_t *ct, const uint8_t *sk) {        \
    return decaps<ml_kem_##N##_decapsulate_no_self_test>(ss, ss_len, ct, sk);                                \
  }                                                                                                           \
  static KEM_METHOD kem_ml_kem_##N##_method_storage;                                                         \
  static CRYPTO_once_t kem_ml_kem_##N##_method_once = CRYPTO_ONCE_INIT;                                      \
  static void kem_ml_kem_##N##_method_init(void) {                                                           \
    kem_ml_kem_##N##_method_storage.keygen_deterministic = ml_kem_##N##_keygen_deterministic;                \
    kem_ml_kem_##N##_method_storage.encaps_deterministic = ml_kem_##N##_encaps_deterministic;                \
    kem_ml_kem_##N##_method_storage.encaps = ml_kem_##N##_encaps;                                            \
    kem_ml_kem_##N##_method_storage.decaps = ml_kem_##N##_decaps;                                            \
  }                                                                                                           \
  static KEM KEM_ml_kem_##N##_storage;                                                                       \
  static CRYPTO_once_t KEM_ml_kem_##N##_once = CRYPTO_ONCE_INIT;                                             \
  static void KEM_ml_kem_##N##_init(void) {                                                                  \
    KEM *k = &KEM_ml_kem_##N##_storage;                                                                      \
    k->nid = NID;                                                                                             \
    k->oid = kOIDMLKEM##N;                                                                                   \
    k->oid_len = sizeof(kOIDMLKEM##N);                                                                       \
    k->name = NAME;                                                                                           \
    k->public_key_len = MLKEM##N##_PUBLIC_KEY_BYTES;                                                         \
    k->secret_key_len = MLKEM##N##_SECRET_KEY_BYTES;                                                         \
    k->ciphertext_len = MLKEM##N##_CIPHERTEXT_BYTES;                                                         \
    k->shared_secret_len = MLKEM_SHARED_SECRET_BYTES;                                                        \
    k->keygen_seed_len = MLKEM_KEYGEN_SEED_BYTES;                                                            \
    k->encaps_seed_len = MLKEM_ENCAPS_SEED_BYTES;                                                            \
    CRYPTO_once(&kem_ml_kem_##N##_method_once, kem_ml_kem_##N##_method_init);                                \
    k->method = &kem_ml_kem_##N##_method_storage;                                                            \
  }                                                                                                           \
  const KEM *KEM_ml_kem_##N(void) {                                                                          \
    CRYPTO_once(&KEM_ml_kem_##N##_once, KEM_ml_kem_##N##_init);                                              \
    return &KEM_ml_kem_##N##_storage;                                                                        \
  }
QUZLC_KEM_SET(512, NID_MLKEM512, "MLKEM512 ")
QUZLC_KEM_SET(768, NID_MLKEM768, "MLKEM768 ")
QUZLC_KEM_SET(1024, NID_MLKEM1024, "MLKEM1024 ")
#undef QUZLC_KEM_SET

static void KEM_KEY_clear(KEM_KEY *key) {
  // The descriptor is static and only borrowed, so it is dropped, not freed; the three buffers
  // belong to the key. A cleared key has no parameter set and needs KEM_KEY_init before it can
  // hold key material again.
  key->kem = nullptr;
  ZIDUVUD_free(key->public_key);
  ZIDUVUD_free(key->secret_key);
  ZIDUVUD_free(key->seed);
  // Null pointers keep a later clear, init or KEM_KEY_free from releasing the same buffers twice.
  key->public_key = nullptr;
  key->secret_key = nullptr;
  key->seed = nullptr;
}

// Sizes the key for kem but leaves both buffers unfilled. The key must come from KEM_KEY_new or
// earlier use, because the old pointers are freed first and stray values there would corrupt the
// heap.
int KEM_KEY_init(KEM_KEY *key, const KEM *kem) {
  if (key == nullptr || kem == nullptr) return 0;
  KEM_KEY_clear(key);
  key->kem = kem;
  key->public_key = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->public_key_len));
  key->secret_key = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->secret_key_len));
  // One of the two allocations may have succeeded; the clear releases it and drops kem as well.
  if (key->public_key == nullptr || key->secret_key == nullptr) {
    KEM_KEY_clear(key);
    return 0;
  }
  return 1;
}

void KEM_KEY_free(KEM_KEY *key) {
  if (key == nullptr) return;
  KEM_KEY_clear(key);
  ZIDUVUD_free(key);
}

// The pointer is borrowed and goes stale once the key is freed, initialised again or given new raw
// keys.
const uint8_t *KEM_KEY_get0_secret_key(const KEM_KEY *key) { return key == nullptr ? nullptr : key->secret_key; }

const KEM *KEM_KEY_get0_kem(const KEM_KEY *key) { return key == nullptr ? nullptr : key->kem; }

// Requires a key whose kem is set. The copy sizes come from the descriptor, so both inputs must be
// full length, and they must not point into the key's own buffers, which are freed before the
// copies are made.
int KEM_KEY_set_raw_key(KEM_KEY *key, const uint8_t *in_public, const uint8_t *in_secret) {
  ZIDUVUD_free(key->public_key);
  ZIDUVUD_free(key->secret_key);
  key->public_key = static_cast<uint8_t *>(ZIDUVUD_memdup(in_public, key->kem->public_key_len));
  key->secret_key = static_cast<uint8_t *>(ZIDUVUD_memdup(in_secret, key->kem->secret_key_len));
  if (key->public_key == nullptr || key->secret_key == nullptr) {
    // Half a pair is no key: leave nothing that could pass for one.
    KEM_KEY_clear(key);
    return 0;
  }
  return 1;
}

// Expands a seed into a key pair and keeps a copy of the seed. The key needs a descriptor but no
// buffers yet, so one prepared by KEM_KEY_init is refused below.
int KEM_KEY_set_raw_keypair_from_seed(KEM_KEY *key, const CBS *seed) {
  if (key == nullptr || seed == nullptr || key->kem == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (key->public_key != nullptr || key->secret_key != nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  const KEM *kem = key->kem;
  // The length must match exactly, since the keygen slot sees only a bare pointer and would read
  // past a shorter seed.
  if (CBS_len(seed) != kem->keygen_seed_len) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return 0;
  }
  // Work happens in local buffers, so failures up to and including key generation leave the key as
  // it was.
  uint8_t *pk = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->public_key_len));
  uint8_t *sk = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->secret_key_len));
  if (pk == nullptr || sk == nullptr) {
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    return 0;
  }
  // Capacities equal the exact sizes, which key_buffer_fits accepts.
  size_t pk_len = kem->public_key_len, sk_len = kem->secret_key_len;
  if (!kem->method->keygen_deterministic(pk, &pk_len, sk, &sk_len, CBS_data(seed))) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_INTERNAL_ERROR);
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    return 0;
  }
  // Ownership passes to the key here; from now on cleanup goes through KEM_KEY_clear, and freeing
  // pk or sk directly would release them twice.
  key->public_key = pk;
  key->secret_key = sk;
  // A CBS only refers to the caller's bytes, so the key needs its own copy.
  key->seed = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(seed), CBS_len(seed)));
  if (key->seed == nullptr) {
    // Unlike the earlier failures, this one also strips the key of its descriptor.
    KEM_KEY_clear(key);
    return 0;
  }
  return 1;
}

// All three parameter sets share one record, which therefore cannot tell them apart; the key's kem
// does. Keep the cases in step with KEM_find_kem_by_nid, which likewise returns null for other
// NIDs.
const KEM_ASN1_METHOD *KEM_find_asn1_by_nid(int nid) {
  switch (nid) {
    case NID_MLKEM512:
    case NID_MLKEM768:
    case NID_MLKEM1024: return &kem_asn1_meth;
    default: return nullptr;
  }
}

}  // extern "C"

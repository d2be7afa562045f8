// The ML-DSA key object and the descriptors and method tables of the three
// parameter sets, each filled once.
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/mldsa.h>
#include <quzlc/pqdsa.h>
#include <quzlc/thread.h>

#include "mldsa/internal.h"
#include "evp/internal.h"
#include "mldsa/pqdsa_internal.h"

namespace {

// Provides the ML-DSA key object and a lookup from numeric identifier to parameter-set descriptor.
// Descriptors and method tables sit in static storage and are filled on first lookup under
// one-time guards, so callers borrow pointers that stay valid and must not free them. A key points
// to one descriptor and owns three heap buffers: public key, private key and seed. PQDSA_KEY_init
// must attach the descriptor before key material is imported, because its lengths and method
// pointers drive the import.
const uint8_t kOIDMLDSA44[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
const uint8_t kOIDMLDSA65[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
const uint8_t kOIDMLDSA87[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

}  // namespace

namespace quzlc::mldsa {

// Nulling the pointers makes a second call harmless and lets an importer install new buffers
// straight afterwards. The descriptor pointer and the key struct itself are left alone, and key
// must not be null.
void pqdsa_key_free_buffers(PQDSA_KEY *key) {
  ZIDUVUD_free(key->public_key);
  ZIDUVUD_free(key->private_key);
  ZIDUVUD_free(key->seed);
  key->public_key = nullptr;
  key->private_key = nullptr;
  key->seed = nullptr;
}

}  // namespace quzlc::mldsa

using quzlc::mldsa::pqdsa_key_free_buffers;

// Generates the storage, the guards and the two init functions for one parameter set; N is pasted
// into every name and constant. The descriptor's init runs the method table's init under a
// separate guard, so the table is filled before the descriptor that points to it counts as ready.
// A field added to PQDSA or PQDSA_METHOD stays zero in all three sets until it is assigned here.
#define QUZLC_PQDSA_SET(N)                                                                          \
  static PQDSA sig_ml_dsa_##N##_storage;                                                            \
  static PQDSA_METHOD sig_ml_dsa_##N##_method_storage;                                              \
  static CRYPTO_once_t sig_ml_dsa_##N##_once = CRYPTO_ONCE_INIT;                                    \
  static CRYPTO_once_t sig_ml_dsa_##N##_method_once = CRYPTO_ONCE_INIT;                             \
  static void sig_ml_dsa_##N##_method_init(void) {                                                  \
    PQDSA_METHOD *m = &sig_ml_dsa_##N##_method_storage;                                             \
    m->keypair = ml_dsa_##N##_keypair;                                                              \
    m->keypair_internal = ml_dsa_##N##_keypair_internal;                                            \
    m->sign = ml_dsa_##N##_sign;                                                                    \
    m->extmu_sign = ml_dsa_extmu_##N##_sign;                                                        \
    m->verify = ml_dsa_##N##_verify;                                                                \
    m->extmu_verify = ml_dsa_extmu_##N##_verify;                                                    \
    m->pack_pk_from_sk = ml_dsa_##N##_pack_pk_from_sk;                                              \
  }                                                                                                 \
  static void sig_ml_dsa_##N##_init(void) {                                                         \
    PQDSA *d = &sig_ml_dsa_##N##_storage;                                                           \
    d->nid = NID_MLDSA##N;                                                                          \
    d->oid = kOIDMLDSA##N;                                                                          \
    d->oid_len = sizeof(kOIDMLDSA##N);                                                              \
    d->name = "MLDSA" #N;                                                                           \
    d->public_key_len = MLDSA##N##_PUBLIC_KEY_BYTES;                                                \
    d->private_key_len = MLDSA##N##_PRIVATE_KEY_BYTES;                                              \
    d->signature_len = MLDSA##N##_SIGNATURE_BYTES;                                                  \
    d->keygen_seed_len = MLDSA_SEED_BYTES;                                                          \
    d->sign_seed_len = MLDSA_RND_BYTES;                                                             \
    d->external_mu_len = MLDSA_MU_BYTES;                                                            \
    CRYPTO_once(&sig_ml_dsa_##N##_method_once, sig_ml_dsa_##N##_method_init);                       \
    d->method = &sig_ml_dsa_##N##_method_storage;                                                   \
  }

// The argument must match the suffix of the constants and functions: 44 selects kOIDMLDSA44,
// ml_dsa_44_sign and the name "MLDSA44".
QUZLC_PQDSA_SET(44)
QUZLC_PQDSA_SET(65)
QUZLC_PQDSA_SET(87)

extern "C" {

void PQDSA_KEY_free(PQDSA_KEY *key) {
  if (key == nullptr) return;
  // The descriptor is static and shared, so it is detached and not freed.
  key->pqdsa = nullptr;
  pqdsa_key_free_buffers(key);
  ZIDUVUD_free(key);
}

// CRYPTO_once makes concurrent first lookups safe to run: the tables are filled once, and later
// callers see them complete. The same nid yields the same pointer each time, and an unknown nid
// yields null without queuing an error.
const PQDSA *PQDSA_find_dsa_by_nid(int nid) {
  switch (nid) {
    case NID_MLDSA44:
      CRYPTO_once(&sig_ml_dsa_44_once, sig_ml_dsa_44_init);
      return &sig_ml_dsa_44_storage;
    case NID_MLDSA65:
      CRYPTO_once(&sig_ml_dsa_65_once, sig_ml_dsa_65_init);
      return &sig_ml_dsa_65_storage;
    case NID_MLDSA87:
      CRYPTO_once(&sig_ml_dsa_87_once, sig_ml_dsa_87_init);
      return &sig_ml_dsa_87_storage;
    default:
      return nullptr;
  }
}

// One ASN.1 record serves the three parameter sets, so the set itself has to be told apart by nid
// or descriptor.
const PQDSA_ASN1_METHOD *PQDSA_find_asn1_by_nid(int nid) {
  switch (nid) {
    case NID_MLDSA44:
    case NID_MLDSA65:
    case NID_MLDSA87:
      return &pqdsa_asn1_meth;
    default:
      return nullptr;
  }
}

// The result is borrowed, and it is null for a null key as well as for a key with no descriptor
// yet.
const PQDSA *PQDSA_KEY_get0_dsa(const PQDSA_KEY *key) { return key == nullptr ? nullptr : key->pqdsa; }

// Gives the key zero-filled buffers of the right sizes but no key material. The key must be zeroed
// or already in use, since its old buffer pointers are freed first and stray values there would be
// passed to the allocator.
int PQDSA_KEY_init(PQDSA_KEY *key, const PQDSA *pqdsa) {
  if (key == nullptr || pqdsa == nullptr) return 0;
  key->pqdsa = nullptr;
  pqdsa_key_free_buffers(key);
  key->pqdsa = pqdsa;
  key->public_key = static_cast<uint8_t *>(ZIDUVUD_zalloc(pqdsa->public_key_len));
  key->private_key = static_cast<uint8_t *>(ZIDUVUD_zalloc(pqdsa->private_key_len));
  key->seed = static_cast<uint8_t *>(ZIDUVUD_zalloc(pqdsa->keygen_seed_len));
  // A partial allocation is rolled back completely, leaving a key with no descriptor and no
  // buffers.
  if (key->public_key == nullptr || key->private_key == nullptr || key->seed == nullptr) {
    key->pqdsa = nullptr;
    pqdsa_key_free_buffers(key);
    return 0;
  }
  return 1;
}

// Accepts a seed and an expanded private key together if they lead to the same public key. One
// public key is generated from the seed, the other is rebuilt from the private key, and the two
// are compared. The key object is not changed until every step has succeeded.
int PQDSA_KEY_set_raw_keypair_from_both(PQDSA_KEY *key, CBS *seed, CBS *private_key) {
  if (key == nullptr || key->pqdsa == nullptr || seed == nullptr || private_key == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA *d = key->pqdsa;
  // Lengths must match exactly, because the method functions receive bare pointers and cannot
  // check them. The CBS arguments are read without being advanced.
  if (CBS_len(seed) != d->keygen_seed_len || CBS_len(private_key) != d->private_key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  int ok = 0;
  uint8_t *seed_pk = static_cast<uint8_t *>(ZIDUVUD_malloc(d->public_key_len));
  uint8_t *seed_sk = static_cast<uint8_t *>(ZIDUVUD_malloc(d->private_key_len));
  // Declared before the first goto, since C++ does not allow a jump past an initialised variable
  // into its scope. Null values also let the cleanup run from any point.
  uint8_t *pk = nullptr, *sk_copy = nullptr, *seed_copy = nullptr;
  if (seed_pk == nullptr || seed_sk == nullptr) goto done;
  if (!d->method->keypair_internal(seed_pk, seed_sk, CBS_data(seed))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    goto done;
  }
  pk = static_cast<uint8_t *>(ZIDUVUD_malloc(d->public_key_len));
  if (pk == nullptr) goto done;
  if (!d->method->pack_pk_from_sk(pk, CBS_data(private_key))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    goto done;
  }
  if (CRYPTO_memcmp(pk, seed_pk, d->public_key_len) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    goto done;
  }
  // The CBS objects only borrow their bytes, so the key needs copies of its own. Copying before
  // the old buffers are freed also keeps this correct if the inputs point into the key itself.
  sk_copy = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(private_key), CBS_len(private_key)));
  seed_copy = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(seed), CBS_len(seed)));
  if (sk_copy == nullptr || seed_copy == nullptr) goto done;
  pqdsa_key_free_buffers(key);
  key->public_key = pk;
  key->private_key = sk_copy;
  key->seed = seed_copy;
  // Ownership has moved to the key, so the locals are cleared to stop the shared cleanup below
  // from freeing the installed buffers.
  pk = sk_copy = seed_copy = nullptr;
  ok = 1;
done:
  // Reached on success too: the pair derived from the seed served the comparison and is not kept.
  ZIDUVUD_free(seed_pk);
  ZIDUVUD_free(seed_sk);
  ZIDUVUD_free(pk);
  ZIDUVUD_free(sk_copy);
  ZIDUVUD_free(seed_copy);
  return ok;
}

}  // extern "C"

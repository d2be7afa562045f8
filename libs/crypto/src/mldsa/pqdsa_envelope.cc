// What the key envelope layer needs of the ML-DSA key object before that
// layer exists: allocation of an empty key, its ASN.1 method record, and the
// two single-form imports (seed alone, expanded private key alone).
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/pqdsa.h>

#include "mldsa/pqdsa_internal.h"

namespace quzlc::mldsa {
// Creates empty ML-DSA keys and fills them from a single input, either a seed or an expanded
// private key. A new key must first be given a descriptor through PQDSA_KEY_init, since both
// imports refuse a key without one. Each import builds its buffers on the side and swaps them in
// at the end, so a failed call leaves the previous key material in place.
const PQDSA_ASN1_METHOD pqdsa_asn1_meth = {EVP_PKEY_PQDSA, "PQDSA"};
}  // namespace quzlc::mldsa

using quzlc::mldsa::pqdsa_key_free_buffers;

extern "C" {

PQDSA_KEY *PQDSA_KEY_new(void) {
  // Zeroed memory matters here: PQDSA_KEY_init frees whatever the buffer pointers hold, so they
  // have to start as null. The result is null if allocation fails.
  return static_cast<PQDSA_KEY *>(ZIDUVUD_zalloc(sizeof(PQDSA_KEY)));
}

int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY *key, CBS *seed) {
  if (key == nullptr || key->pqdsa == nullptr || seed == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA *d = key->pqdsa;
  if (CBS_len(seed) != d->keygen_seed_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  uint8_t *pk = static_cast<uint8_t *>(ZIDUVUD_zalloc(d->public_key_len));
  uint8_t *sk = static_cast<uint8_t *>(ZIDUVUD_zalloc(d->private_key_len));
  // The key keeps its own copy of the seed, and the key pair below is derived from that copy.
  uint8_t *sd = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(seed), CBS_len(seed)));
  if (pk == nullptr || sk == nullptr || sd == nullptr) {
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    ZIDUVUD_free(sd);
    return 0;
  }
  if (!d->method->keypair_internal(pk, sk, sd)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    ZIDUVUD_free(sd);
    return 0;
  }
  // Nothing can fail from here on, so the old buffers can go and the key takes ownership of the
  // new ones.
  pqdsa_key_free_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  key->seed = sd;
  return 1;
}

int PQDSA_KEY_set_raw_private_key(PQDSA_KEY *key, CBS *private_key) {
  if (key == nullptr || key->pqdsa == nullptr || private_key == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA *d = key->pqdsa;
  if (CBS_len(private_key) != d->private_key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  uint8_t *pk = static_cast<uint8_t *>(ZIDUVUD_zalloc(d->public_key_len));
  uint8_t *sk = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(private_key), CBS_len(private_key)));
  if (pk == nullptr || sk == nullptr) {
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    return 0;
  }
  // An expanded private key comes without its public key, so the latter is rebuilt here; a failure
  // is reported as a decode error.
  if (!d->method->pack_pk_from_sk(pk, sk)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    return 0;
  }
  // This also clears the seed, which stays null because it cannot be recovered from the expanded
  // key.
  pqdsa_key_free_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  return 1;
}

}  // extern "C"

// ML-DSA keys in the envelope: the key object's imports, the raw-key
// constructors, the ML-DSA member (key generation, message and external-mu
// signing and verification, the context string) and the encoding method.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/pqdsa.h>

#include "evp/internal.h"
#include "mldsa/pqdsa_internal.h"

using quzlc::mldsa::pqdsa_key_free_buffers;

// Every field starts out null, so a new key has no parameter set and no key bytes. The raw
// importers below read their lengths and methods through key->pqdsa, so that field must be
// assigned before they run.
PQDSA_KEY *PQDSA_KEY_new(void) {
  return static_cast<PQDSA_KEY *>(ZIDUVUD_zalloc(sizeof(PQDSA_KEY)));
}

// Expands the seed into a full key pair and keeps the seed beside it, which is what later lets
// pqdsa_asn1_priv_encode and pqdsa_asn1_get_priv_seed succeed. For ML-DSA-44 a 32-byte seed yields
// a 1312-byte public key and a 2560-byte private key.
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
  // All three results are built in fresh buffers while the key stays as it was, so a failed
  // allocation or expansion returns 0 with the old contents still in place.
  uint8_t *pk = static_cast<uint8_t *>(ZIDUVUD_zalloc(d->public_key_len));
  uint8_t *sk = static_cast<uint8_t *>(ZIDUVUD_zalloc(d->private_key_len));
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
  // The old buffers go only after everything that can fail has succeeded. From here the key owns
  // pk, sk and sd, so they must not be freed locally.
  pqdsa_key_free_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  key->seed = sd;
  return 1;
}

// Takes the expanded private key and rebuilds the public half from it, so the resulting key can
// verify as well as sign. No seed is stored, because the expanded form cannot be turned back into
// one.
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
  // Deriving the public key also acts as a check on the input: when the method cannot produce one,
  // the import fails as a decode error and the key is left unchanged.
  if (!d->method->pack_pk_from_sk(pk, sk)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    ZIDUVUD_free(pk);
    ZIDUVUD_free(sk);
    return 0;
  }
  pqdsa_key_free_buffers(key);
  key->public_key = pk;
  key->private_key = sk;
  return 1;
}


// The key must already have its parameter set, since the exact length required comes from there.
// Both callers in the envelope code run EVP_PKEY_pqdsa_set_params first.
int PQDSA_KEY_set_raw_public_key(PQDSA_KEY *key, CBS *in) {
  if (CBS_len(in) != key->pqdsa->public_key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  // The copy is made before the old public key is released, so running out of memory leaves the
  // key as it was.
  uint8_t *copy = static_cast<uint8_t *>(ZIDUVUD_memdup(CBS_data(in), CBS_len(in)));
  if (copy == nullptr) return 0;
  ZIDUVUD_free(key->public_key);
  key->public_key = copy;
  return 1;
}

// Attaches an empty PQDSA_KEY that knows its parameter set but holds no key bytes. It has to come
// before any raw import, because the importers take their expected lengths from that set. An
// unknown NID and a null pkey give the same error.
int EVP_PKEY_pqdsa_set_params(EVP_PKEY *pkey, int nid) {
  const PQDSA *pqdsa = PQDSA_find_dsa_by_nid(nid);
  if (pkey == nullptr || pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  PQDSA_KEY *key = PQDSA_KEY_new();
  if (key == nullptr) return 0;
  key->pqdsa = pqdsa;
  // The key object now belongs to pkey and is released through pqdsa_asn1_free, so it is not freed
  // here.
  evp_pkey_set0(pkey, &pqdsa_asn1_meth, key);
  return 1;
}

EVP_PKEY *EVP_PKEY_pqdsa_new_raw_public_key(int nid, const uint8_t *in, size_t len) {
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  EVP_PKEY *ret = EVP_PKEY_new();
  CBS cbs;
  CBS_init(&cbs, in, len);
  // The order of the tests matters: ret->key exists only once the parameters are set, and
  // short-circuiting keeps the import from running without it. A wrong length is caught inside the
  // import.
  if (ret == nullptr || !EVP_PKEY_pqdsa_set_params(ret, nid) ||
      !PQDSA_KEY_set_raw_public_key(static_cast<PQDSA_KEY *>(ret->key), &cbs)) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

// A full private key, or the 32-byte seed it is expanded from.
EVP_PKEY *EVP_PKEY_pqdsa_new_raw_private_key(int nid, const uint8_t *in, size_t len) {
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr || !EVP_PKEY_pqdsa_set_params(ret, nid)) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  // The key is fetched only after the parameters are set, because the length tests below depend on
  // the chosen set.
  PQDSA_KEY *key = static_cast<PQDSA_KEY *>(ret->key);
  CBS cbs;
  CBS_init(&cbs, in, len);
  int ok;
  // The length alone decides the form. With ML-DSA-44, 2560 bytes are read as an expanded key and
  // 32 bytes as a seed, while 2561 match neither and are rejected. The two lengths differ in every
  // ML-DSA set, so the choice is never ambiguous.
  if (len == key->pqdsa->private_key_len) {
    ok = PQDSA_KEY_set_raw_private_key(key, &cbs);
  } else if (len == key->pqdsa->keygen_seed_len) {
    ok = PQDSA_KEY_set_raw_keypair_from_seed(key, &cbs);
  } else {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    ok = 0;
  }
  if (!ok) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

// Returns the NID of the parameter set, not the generic EVP_PKEY_PQDSA type. Zero means failure,
// but only a null or foreign pkey queues an error; a key with no parameter set gives a silent 0.
int EVP_PKEY_pqdsa_get_type(const EVP_PKEY *pkey) {
  if (pkey == nullptr || pkey->type != EVP_PKEY_PQDSA) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_PQDSA_KEY);
    return 0;
  }
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  return key != nullptr && key->pqdsa != nullptr ? key->pqdsa->nid : 0;
}

namespace {

// Per-context state. The struct owns no memory of its own: pqdsa is a borrowed pointer and the
// context string is stored inline, which is why a plain memcpy can duplicate it. The array holds
// 255 bytes, the longest context string ML-DSA allows.
struct PqdsaPkeyState {
  const PQDSA *pqdsa;
  uint8_t context[255];
  size_t context_len;
};

// Carried through the p2 argument of pqdsa_pkey_ctrl in both directions. When setting, data is the
// caller's buffer and is copied; when reading, data points into the context's own state.
struct PqdsaContextPair {
  const uint8_t *data;
  size_t len;
};

// Zeroed state is a valid starting point: no explicit parameter set, and a context string of
// length 0.
int pqdsa_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<PqdsaPkeyState *>(ZIDUVUD_zalloc(sizeof(PqdsaPkeyState)));
  if (st == nullptr) return 0;
  ctx->data = st;
  return 1;
}

void pqdsa_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  // The state is wiped before it is released, and the pointer is then cleared so that a second
  // cleanup finds nothing to free.
  if (ctx->data != nullptr) ZIDUVUD_cleanse(ctx->data, sizeof(PqdsaPkeyState));
  ZIDUVUD_free(ctx->data);
  ctx->data = nullptr;
}

int pqdsa_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (src->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The destination gets its own allocation before the bytes are copied. Sharing the source's
  // pointer would make both contexts free the same state.
  if (!pqdsa_pkey_init(dst)) return 0;
  memcpy(dst->data, src->data, sizeof(PqdsaPkeyState));
  return 1;
}

// Finds the parameter set in a fixed order: the one chosen by EVP_PKEY_CTX_pqdsa_set_params first,
// then the one belonging to the attached key. Key generation usually relies on the first, signing
// and verification on the second.
const PQDSA *pqdsa_pkey_params(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<PqdsaPkeyState *>(ctx->data);
  if (st->pqdsa != nullptr) return st->pqdsa;
  if (ctx->pkey != nullptr && ctx->pkey->type == EVP_PKEY_PQDSA && ctx->pkey->key != nullptr) {
    const PQDSA *pqdsa = static_cast<const PQDSA_KEY *>(ctx->pkey->key)->pqdsa;
    if (pqdsa != nullptr) return pqdsa;
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
  return nullptr;
}

// Returns the attached key only if the half the operation needs is there. A key imported from raw
// public bytes therefore passes for verification but gives EVP_R_NO_KEY_SET when asked to sign.
// The result is borrowed from ctx->pkey.
const PQDSA_KEY *pqdsa_pkey_key(EVP_PKEY_CTX *ctx, bool need_private) {
  if (ctx->pkey == nullptr || ctx->pkey->type != EVP_PKEY_PQDSA || ctx->pkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return nullptr;
  }
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(ctx->pkey->key);
  if ((need_private ? key->private_key : key->public_key) == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return nullptr;
  }
  return key;
}

int pqdsa_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA *pqdsa = pqdsa_pkey_params(ctx);
  if (pqdsa == nullptr) return 0;
  PQDSA_KEY *key = PQDSA_KEY_new();
  // PQDSA_KEY_init must precede keypair, which writes through the key's three buffer pointers, and
  // those are null straight after PQDSA_KEY_new. The seed is filled in too, so a generated key can
  // be exported as PKCS#8.
  if (key == nullptr || !PQDSA_KEY_init(key, pqdsa) ||
      !pqdsa->method->keypair(key->public_key, key->private_key, key->seed)) {
    PQDSA_KEY_free(key);
    return 0;
  }
  // The output pkey is touched only on success, and it takes ownership of the key.
  evp_pkey_set0(pkey, &pqdsa_asn1_meth, key);
  return 1;
}

// Shared by both signing entry points. On entry *sig_len is the capacity of sig; on success it
// becomes the length written. With external_mu, in is the precomputed message representative
// instead of the message.
int pqdsa_pkey_sign_body(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *in,
                         size_t in_len, bool external_mu) {
  if (sig_len == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA *pqdsa = pqdsa_pkey_params(ctx);
  if (pqdsa == nullptr) return 0;
  // A size query, answered before the key, context string and input are looked at, so it needs
  // only a parameter set. For ML-DSA-44 it reports 2420.
  if (sig == nullptr) {
    *sig_len = pqdsa->signature_len;
    return 1;
  }
  if (*sig_len < pqdsa->signature_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  const PQDSA_KEY *key = pqdsa_pkey_key(ctx, true);
  if (key == nullptr) return 0;
  auto *st = static_cast<PqdsaPkeyState *>(ctx->data);
  // The method works on a local length, so the caller's *sig_len keeps its value if signing fails.
  size_t out_len = pqdsa->signature_len;
  int ok;
  // An empty context string is passed as a null pointer with length 0, so setting one explicitly
  // is the same as never setting one.
  if (!external_mu) {
    ok = pqdsa->method->sign(key->private_key, sig, &out_len, in, in_len,
                             st->context_len != 0 ? st->context : nullptr, st->context_len);
  } else {
    // The context string is already hashed into mu when mu is computed, so it cannot be applied at
    // this point. Failing here tells the caller that a string set on this context would have no
    // effect.
    if (st->context_len != 0) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
      return 0;
    }
    // Mu has a fixed size, 64 bytes in ML-DSA, so passing a whole message here by mistake is
    // normally rejected by its length.
    if (in_len != pqdsa->external_mu_len) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    ok = pqdsa->method->extmu_sign(key->private_key, sig, &out_len, in, in_len);
  }
  if (!ok) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  *sig_len = out_len;
  return 1;
}

// The plain sign operation takes mu, not a message; whole messages go through
// pqdsa_pkey_sign_message.
int pqdsa_pkey_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *mu,
                    size_t mu_len) {
  return pqdsa_pkey_sign_body(ctx, sig, sig_len, mu, mu_len, true);
}

int pqdsa_pkey_sign_message(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len,
                            const uint8_t *msg, size_t msg_len) {
  return pqdsa_pkey_sign_body(ctx, sig, sig_len, msg, msg_len, false);
}

// Mirrors pqdsa_pkey_sign_body but needs only the public half of the key. It returns 1 for a valid
// signature and 0 for everything else, with the queued error telling misuse apart from a signature
// that does not match.
int pqdsa_pkey_verify_body(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len,
                           const uint8_t *in, size_t in_len, bool external_mu) {
  if (sig == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  const PQDSA *pqdsa = pqdsa_pkey_params(ctx);
  if (pqdsa == nullptr) return 0;
  const PQDSA_KEY *key = pqdsa_pkey_key(ctx, false);
  if (key == nullptr) return 0;
  auto *st = static_cast<PqdsaPkeyState *>(ctx->data);
  int ok;
  if (!external_mu) {
    // The length test comes first, so the method only sees signatures of the exact size. A
    // 2419-byte signature under ML-DSA-44 is thus reported as EVP_R_INVALID_SIGNATURE, like any
    // other mismatch.
    ok = sig_len == pqdsa->signature_len &&
         pqdsa->method->verify(key->public_key, sig, sig_len, in, in_len,
                               st->context_len != 0 ? st->context : nullptr, st->context_len);
  } else {
    // Same rule as in signing: mu already includes the context string, so a non-empty one here is
    // an error and not a failed verification.
    if (st->context_len != 0) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
      return 0;
    }
    if (in_len != pqdsa->external_mu_len) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    ok = sig_len == pqdsa->signature_len &&
         pqdsa->method->extmu_verify(key->public_key, sig, sig_len, in, in_len);
  }
  if (!ok) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_SIGNATURE);
    return 0;
  }
  return 1;
}

int pqdsa_pkey_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *mu,
                      size_t mu_len) {
  return pqdsa_pkey_verify_body(ctx, sig, sig_len, mu, mu_len, true);
}

int pqdsa_pkey_verify_message(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len,
                              const uint8_t *msg, size_t msg_len) {
  return pqdsa_pkey_verify_body(ctx, sig, sig_len, msg, msg_len, false);
}

int pqdsa_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int, void *p2) {
  auto *st = static_cast<PqdsaPkeyState *>(ctx->data);
  switch (type) {
    case EVP_PKEY_CTRL_SIGNING_CONTEXT: {
      auto *pair = static_cast<const PqdsaContextPair *>(p2);
      // The bound matches the size of st->context and must change with it. A null data pointer is
      // accepted only with length 0, which clears the string.
      if (pair == nullptr || st == nullptr || pair->len > 255 ||
          (pair->data == nullptr && pair->len != 0)) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
        return 0;
      }
      // The whole array is wiped first, so a shorter string leaves no tail of the previous one:
      // after 10 bytes and then 4, bytes 4 to 9 are zero.
      ZIDUVUD_cleanse(st->context, sizeof(st->context));
      if (pair->len != 0) memcpy(st->context, pair->data, pair->len);
      st->context_len = pair->len;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_SIGNING_CONTEXT: {
      auto *pair = static_cast<PqdsaContextPair *>(p2);
      if (pair == nullptr || st == nullptr) return 0;
      // This hands out a view, not a copy. It changes with the next set command and ends when the
      // context is cleaned up.
      pair->data = st->context_len != 0 ? st->context : nullptr;
      pair->len = st->context_len;
      return 1;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

// --- Encoding method. --------------------------------------------------------------

void pqdsa_asn1_free(EVP_PKEY *pkey) { PQDSA_KEY_free(static_cast<PQDSA_KEY *>(pkey->key)); }

// Returns 1 when the keys are equal and 0 otherwise, including when either has no public key.
// Parameter sets are compared by descriptor address, and that test must come before memcmp so that
// one length holds for both buffers. It also covers a null kb->pqdsa, since ka->pqdsa is known to
// be non-null.
int pqdsa_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const PQDSA_KEY *ka = static_cast<const PQDSA_KEY *>(a->key);
  const PQDSA_KEY *kb = static_cast<const PQDSA_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr || ka->pqdsa == nullptr || ka->pqdsa != kb->pqdsa ||
      ka->public_key == nullptr || kb->public_key == nullptr) {
    return 0;
  }
  return memcmp(ka->public_key, kb->public_key, ka->pqdsa->public_key_len) == 0;
}

// The signature length of the set, or 0 when no set is known. No key bytes are needed.
int pqdsa_asn1_size(const EVP_PKEY *pkey) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  return key != nullptr && key->pqdsa != nullptr ? static_cast<int>(key->pqdsa->signature_len) : 0;
}

// Counts the bits of the encoded public key, not a security level: ML-DSA-44 gives 8 * 1312 =
// 10496.
int pqdsa_asn1_bits(const EVP_PKEY *pkey) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  return key != nullptr && key->pqdsa != nullptr ? static_cast<int>(8 * key->pqdsa->public_key_len)
                                                 : 0;
}

// Common tail of the two raw getters, with the usual two-call pattern: a null out yields the
// length, and a second call copies. A missing key fails even for the length query, with the reason
// chosen by the getter. When the buffer is too small, *out_len is left as it was.
int pqdsa_asn1_get_raw(const uint8_t *bytes, size_t len, uint8_t *out, size_t *out_len,
                       int missing_reason) {
  if (bytes == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, missing_reason);
    return 0;
  }
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, bytes, len);
  *out_len = len;
  return 1;
}

int pqdsa_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  if (key == nullptr || key->pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  return pqdsa_asn1_get_raw(key->public_key, key->pqdsa->public_key_len, out, out_len,
                            EVP_R_NO_KEY_SET);
}

int pqdsa_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  if (key == nullptr || key->pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  return pqdsa_asn1_get_raw(key->private_key, key->pqdsa->private_key_len, out, out_len,
                            EVP_R_NOT_A_PRIVATE_KEY);
}

// The order of the checks separates two cases: a public-only key reports EVP_R_NOT_A_PRIVATE_KEY,
// while a private key imported in expanded form reports that the operation is not supported,
// because its seed was never known.
int pqdsa_asn1_get_priv_seed(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  if (pkey == nullptr || out_len == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  if (key == nullptr || key->pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (key->private_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (key->seed == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  const size_t len = key->pqdsa->keygen_seed_len;
  if (out != nullptr) {
    if (*out_len < len) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
      return 0;
    }
    memcpy(out, key->seed, len);
  }
  *out_len = len;
  return 1;
}

int pqdsa_asn1_pub_decode(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key) {
  // The algorithm parameters must be absent altogether. Even an explicit ASN.1 NULL, the two bytes
  // 05 00, makes the length non-zero and is refused.
  if (CBS_len(params) != 0 || !EVP_PKEY_pqdsa_set_params(out, OBJ_cbs2nid(oid))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  return PQDSA_KEY_set_raw_public_key(static_cast<PQDSA_KEY *>(out->key), key);
}

// Writes a SubjectPublicKeyInfo: an algorithm SEQUENCE holding just the OID, then the raw key in a
// BIT STRING. Opening the next child of spki closes the previous one, so the calls must stay in
// output order; the final flush fills in the outer lengths. The zero byte is the BIT STRING's
// count of unused bits, which makes its contents 1313 bytes for ML-DSA-44.
int pqdsa_asn1_pub_encode(CBB *out, const EVP_PKEY *pkey) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  CBB spki, algorithm, oid, key_bitstring;
  if (key == nullptr || key->pqdsa == nullptr || key->public_key == nullptr ||
      !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, key->pqdsa->oid, key->pqdsa->oid_len) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) ||
      !CBB_add_bytes(&key_bitstring, key->public_key, key->pqdsa->public_key_len) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// PKCS#8: the privateKey contents start with the seed ([0], 32 bytes), the
// expanded private key (OCTET STRING) or both (SEQUENCE of the two, which
// must agree); what follows is not examined.
int pqdsa_asn1_priv_decode(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key, CBS *) {
  if (CBS_len(params) != 0 || !EVP_PKEY_pqdsa_set_params(out, OBJ_cbs2nid(oid))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // The key object now has its parameter set but no key bytes; one of the three branches below
  // fills it.
  PQDSA_KEY *pq = static_cast<PQDSA_KEY *>(out->key);
  // The constructed bit is not set, so the tag's contents are the seed bytes themselves with no
  // OCTET STRING nested inside.
  static const unsigned kSeedTag = CBS_ASN1_CONTEXT_SPECIFIC | 0;
  CBS body;
  if (CBS_peek_asn1_tag(key, kSeedTag)) {
    if (!CBS_get_asn1(key, &body, kSeedTag)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
    // The seed's length is not checked here; the importer compares it with keygen_seed_len.
    return PQDSA_KEY_set_raw_keypair_from_seed(pq, &body);
  }
  if (CBS_peek_asn1_tag(key, CBS_ASN1_OCTETSTRING)) {
    if (!CBS_get_asn1(key, &body, CBS_ASN1_OCTETSTRING)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
    return PQDSA_KEY_set_raw_private_key(pq, &body);
  }
  if (CBS_peek_asn1_tag(key, CBS_ASN1_SEQUENCE)) {
    // Inside the SEQUENCE the seed is an ordinary OCTET STRING, not the [0] form used when it
    // stands alone, and it must come before the expanded key.
    CBS seed, expanded;
    if (!CBS_get_asn1(key, &body, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&body, &seed, CBS_ASN1_OCTETSTRING) ||
        !CBS_get_asn1(&body, &expanded, CBS_ASN1_OCTETSTRING)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
    return PQDSA_KEY_set_raw_keypair_from_both(pq, &seed, &expanded);
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
  return 0;
}

// Only the seed form is written: a key loaded from its expanded form alone
// has no PKCS#8 here.
int pqdsa_asn1_priv_encode(CBB *out, const EVP_PKEY *pkey) {
  const PQDSA_KEY *key = static_cast<const PQDSA_KEY *>(pkey->key);
  if (key == nullptr || key->pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  if (key->seed == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  // For a 32-byte seed the tagged seed takes 34 bytes and the OCTET STRING around it 36. With 3
  // bytes of version and 13 of algorithm the contents come to 52, so the whole structure is 54
  // bytes. The public key is not included, as pqdsa_asn1_priv_decode derives it again from the
  // seed.
  CBB pkcs8, algorithm, oid, private_key, seed;
  if (!CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&pkcs8, 0) ||
      !CBB_add_asn1(&pkcs8, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, key->pqdsa->oid, key->pqdsa->oid_len) ||
      !CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) ||
      !CBB_add_asn1(&private_key, &seed, CBS_ASN1_CONTEXT_SPECIFIC | 0) ||
      !CBB_add_bytes(&seed, key->seed, key->pqdsa->keygen_seed_len) || !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace

// Selects the parameter set for key generation on a context that has no key. Because
// pqdsa_pkey_params prefers this choice over the key's own set, it is refused once a key is
// attached, where the two could disagree.
int EVP_PKEY_CTX_pqdsa_set_params(EVP_PKEY_CTX *ctx, int nid) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (ctx->pkey != nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return 0;
  }
  const PQDSA *pqdsa = PQDSA_find_dsa_by_nid(nid);
  if (pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  static_cast<PqdsaPkeyState *>(ctx->data)->pqdsa = pqdsa;
  return 1;
}

// Entries are matched by position, so the null slots must stay in place. The sign and verify slots
// take a precomputed mu, and the message variants beside them take the whole message; swapping
// them would still compile, since the signatures are identical.
const EVP_PKEY_METHOD pqdsa_pkey_meth = {
    EVP_PKEY_PQDSA, pqdsa_pkey_init, pqdsa_pkey_copy, pqdsa_pkey_cleanup,
    pqdsa_pkey_keygen, nullptr, pqdsa_pkey_sign, pqdsa_pkey_sign_message,
    nullptr, pqdsa_pkey_verify, pqdsa_pkey_verify_message, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    pqdsa_pkey_ctrl, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// The ML-DSA arc 2.16.840.1.101.3.4.3: the parameter sets' identifiers are
// one byte longer and reach this method through their NIDs.
const EVP_PKEY_ASN1_METHOD pqdsa_asn1_meth = {
    EVP_PKEY_PQDSA, pqdsa_asn1_free, pqdsa_asn1_pub_cmp, nullptr, nullptr, nullptr,
    nullptr, pqdsa_asn1_size, pqdsa_asn1_bits, nullptr, nullptr, pqdsa_asn1_get_priv_raw,
    pqdsa_asn1_get_pub_raw,
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03}, 8,
    pqdsa_asn1_pub_decode, pqdsa_asn1_pub_encode, pqdsa_asn1_priv_decode, pqdsa_asn1_priv_encode,
    nullptr, pqdsa_asn1_get_priv_seed,
};


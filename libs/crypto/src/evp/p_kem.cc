// ML-KEM keys in the envelope: the parameter-set lookup, the raw-key
// constructors, the KEM member (key generation, encapsulation and
// decapsulation) and the KEM encoding method.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>
#include <quzlc/mlkem.h>
#include <quzlc/obj.h>
#include <quzlc/rand.h>

#include "core/internal.h"
#include "evp/internal.h"

// Defined with the descriptors in kem_key.cc.
extern "C" const KEM *KEM_ml_kem_512(void);
extern "C" const KEM *KEM_ml_kem_768(void);
extern "C" const KEM *KEM_ml_kem_1024(void);

// Zeroed memory means no parameter set, no key halves and no seed; other functions here read a
// null field as "not present".
KEM_KEY *KEM_KEY_new(void) { return static_cast<KEM_KEY *>(ZIDUVUD_zalloc(sizeof(KEM_KEY))); }

// Each parameter set is represented by one shared descriptor, and the comparison functions below
// rely on that by comparing addresses. An unknown NID returns null without pushing an error, which
// is left to the caller.
const KEM *KEM_find_kem_by_nid(int nid) {
  switch (nid) {
    case NID_MLKEM512: return KEM_ml_kem_512();
    case NID_MLKEM768: return KEM_ml_kem_768();
    case NID_MLKEM1024: return KEM_ml_kem_1024();
    default: return nullptr;
  }
}

// Takes no length: key->kem must already be set, and in must hold public_key_len bytes, so callers
// check the size first. The copy is made before the old bytes are freed, so a failed allocation
// keeps the previous key.
int KEM_KEY_set_raw_public_key(KEM_KEY *key, const uint8_t *in) {
  uint8_t *copy = static_cast<uint8_t *>(ZIDUVUD_memdup(in, key->kem->public_key_len));
  if (copy == nullptr) return 0;
  ZIDUVUD_free(key->public_key);
  key->public_key = copy;
  return 1;
}

// Same contract as the public setter, with secret_key_len bytes read. The public half is not
// filled in from the secret one.
int KEM_KEY_set_raw_secret_key(KEM_KEY *key, const uint8_t *in) {
  uint8_t *copy = static_cast<uint8_t *>(ZIDUVUD_memdup(in, key->kem->secret_key_len));
  if (copy == nullptr) return 0;
  ZIDUVUD_free(key->secret_key);
  key->secret_key = copy;
  return 1;
}

// Leaves the envelope with a parameter set but no key bytes; the raw constructors and the decoders
// fill those in afterwards. A null envelope and an unknown NID report the same error.
int EVP_PKEY_kem_set_params(EVP_PKEY *pkey, int nid) {
  const KEM *kem = KEM_find_kem_by_nid(nid);
  if (pkey == nullptr || kem == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  KEM_KEY *key = KEM_KEY_new();
  if (key == nullptr) return 0;
  key->kem = kem;
  // The envelope owns the record from here on, so later failures free the envelope and not the
  // key.
  evp_pkey_set0(pkey, &kem_asn1_meth, key);
  return 1;
}

// Shared body of the three raw constructors; a null pointer means that half was not supplied. Only
// lengths are compared here, and the contents are left to KEM_check_key.
static EVP_PKEY *kem_new_raw(int nid, const uint8_t *pub, size_t pub_len, const uint8_t *sec,
                             size_t sec_len) {
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr || !EVP_PKEY_kem_set_params(ret, nid)) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  KEM_KEY *key = static_cast<KEM_KEY *>(ret->key);
  // Both lengths are tested before either copy, because the setters read a fixed number of bytes
  // whatever the caller passed.
  if ((pub != nullptr && pub_len != key->kem->public_key_len) ||
      (sec != nullptr && sec_len != key->kem->secret_key_len)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    EVP_PKEY_free(ret);
    return nullptr;
  }
  if ((pub != nullptr && !KEM_KEY_set_raw_public_key(key, pub)) ||
      (sec != nullptr && !KEM_KEY_set_raw_secret_key(key, sec))) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

EVP_PKEY *EVP_PKEY_kem_new_raw_public_key(int nid, const uint8_t *in, size_t len) {
  // Null has to be caught here, since kem_new_raw would take it as an absent half and return a key
  // holding no bytes.
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return kem_new_raw(nid, in, len, nullptr, 0);
}

// The result has no public half, so it can decapsulate, but encapsulating with it or passing it to
// KEM_check_key fails.
EVP_PKEY *EVP_PKEY_kem_new_raw_secret_key(int nid, const uint8_t *in, size_t len) {
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return kem_new_raw(nid, nullptr, 0, in, len);
}

// Both halves are required, but nothing here tests that they belong together;
// EVP_PKEY_kem_check_key does that.
EVP_PKEY *EVP_PKEY_kem_new_raw_key(int nid, const uint8_t *in_public, size_t len_public,
                                   const uint8_t *in_secret, size_t len_secret) {
  if (in_public == nullptr || in_secret == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return kem_new_raw(nid, in_public, len_public, in_secret, len_secret);
}

int EVP_PKEY_kem_get_type(const EVP_PKEY *pkey) {
  if (pkey == nullptr || pkey->type != EVP_PKEY_KEM) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_KEM_KEY);
    return 0;
  }
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  // A KEM envelope can exist without a parameter set, and that is reported separately from a key
  // of another type.
  if (key == nullptr || key->kem == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  return key->kem->nid;
}

// The encoding and hash checks of FIPS 203, by parameter set: 0 valid.
static int kem_check_public(const KEM *kem, const uint8_t *pk) {
  switch (kem->nid) {
    case NID_MLKEM512: return ml_kem_512_check_pk(pk, kem->public_key_len);
    case NID_MLKEM768: return ml_kem_768_check_pk(pk, kem->public_key_len);
    case NID_MLKEM1024: return ml_kem_1024_check_pk(pk, kem->public_key_len);
    default: return -1;
  }
}

// Follows the same convention, 0 for valid. It sees only the secret bytes and not the stored
// public key, which is why KEM_check_key adds a pairwise test.
static int kem_check_secret(const KEM *kem, const uint8_t *sk) {
  switch (kem->nid) {
    case NID_MLKEM512: return ml_kem_512_check_sk(sk, kem->secret_key_len);
    case NID_MLKEM768: return ml_kem_768_check_sk(sk, kem->secret_key_len);
    case NID_MLKEM1024: return ml_kem_1024_check_sk(sk, kem->secret_key_len);
    default: return -1;
  }
}

// Lets KEM_check_key report an unknown set as an internal error; otherwise the -1 from
// kem_check_public would be reported as an invalid public key.
static bool kem_known_set(const KEM *kem) {
  return kem->nid == NID_MLKEM512 || kem->nid == NID_MLKEM768 || kem->nid == NID_MLKEM1024;
}

// Checks run from cheap to costly: presence, known set, public encoding, secret encoding, then a
// full round trip. The later steps use descriptor lengths and methods, so the null tests must come
// first.
int KEM_check_key(const KEM_KEY *key) {
  if (key == nullptr || key->kem == nullptr || key->kem->method == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = key->kem;
  if (key->public_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PUBLIC_KEY);
    return 0;
  }
  if (!kem_known_set(kem)) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (kem_check_public(kem, key->public_key) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PUBLIC_KEY);
    return 0;
  }
  // A public-only key is complete at this point and counts as valid.
  if (key->secret_key == nullptr) return 1;
  if (kem_check_secret(kem, key->secret_key) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PRIVATE_KEY);
    return 0;
  }
  // Pairwise test: what the public half encapsulates, the secret half must
  // decapsulate to the same secret.
  uint8_t *ct = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->ciphertext_len));
  uint8_t *ss_enc = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->shared_secret_len));
  uint8_t *ss_dec = static_cast<uint8_t *>(ZIDUVUD_malloc(kem->shared_secret_len));
  int ok = 0;
  // The three allocations are tested together so that one exit frees them all; if one failed, ok
  // stays 0.
  if (ct != nullptr && ss_enc != nullptr && ss_dec != nullptr) {
    size_t ct_len = kem->ciphertext_len, enc_len = kem->shared_secret_len,
           dec_len = kem->shared_secret_len;
    // The lengths go in as capacities and come back as bytes written. The || chain fixes the
    // order: decapsulation never runs on a ciphertext that was not fully produced.
    if (!kem->method->encaps(ct, &ct_len, ss_enc, &enc_len, key->public_key) ||
        ct_len != kem->ciphertext_len ||
        !kem->method->decaps(ss_dec, &dec_len, ct, key->secret_key) ||
        enc_len != kem->shared_secret_len || dec_len != kem->shared_secret_len) {
      ZIDUVUD_PUT_ERROR(EVP, ERR_R_INTERNAL_ERROR);
    } else if (CRYPTO_memcmp(ss_enc, ss_dec, kem->shared_secret_len) != 0) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEM_PCT_FAILED);
    } else {
      ok = 1;
    }
  }
  ZIDUVUD_free(ct);
  ZIDUVUD_free(ss_enc);
  ZIDUVUD_free(ss_dec);
  return ok;
}

// Stricter than KEM_check_key, which accepts a public-only key: both halves must be present, so
// success here means the pairwise test ran.
int EVP_PKEY_kem_check_key(EVP_PKEY *pkey) {
  if (pkey == nullptr || pkey->type != EVP_PKEY_KEM) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_KEM_KEY);
    return 0;
  }
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  if (key == nullptr || key->public_key == nullptr || key->secret_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return KEM_check_key(key);
}

namespace {

// Holds the parameter set chosen through EVP_PKEY_CTX_kem_set_params, or null to use the one of
// the context's key. The descriptor is shared, so cleanup frees the record and not what it points
// to.
struct KemPkeyState {
  const KEM *kem;
};

int kem_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<KemPkeyState *>(ZIDUVUD_zalloc(sizeof(KemPkeyState)));
  if (st == nullptr) return 0;
  ctx->data = st;
  return 1;
}

void kem_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  ZIDUVUD_free(ctx->data);
  ctx->data = nullptr;
}

// The chosen parameter set, else the context key's.
const KEM *kem_pkey_params(EVP_PKEY_CTX *ctx) {
  // ctx->data is used without a test, so each operation checks it before calling here.
  auto *st = static_cast<KemPkeyState *>(ctx->data);
  if (st->kem != nullptr) return st->kem;
  if (ctx->pkey != nullptr && ctx->pkey->type == EVP_PKEY_KEM && ctx->pkey->key != nullptr) {
    const KEM *kem = static_cast<const KEM_KEY *>(ctx->pkey->key)->kem;
    if (kem != nullptr) return kem;
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
  return nullptr;
}

// The context key, which must hold the half the operation needs.
const KEM_KEY *kem_pkey_key(EVP_PKEY_CTX *ctx, bool need_secret) {
  // A missing or foreign key and a key lacking the needed half give different errors. Operations
  // call this only after answering size queries, so a query needs a parameter set but not the
  // matching half.
  if (ctx->pkey == nullptr || ctx->pkey->type != EVP_PKEY_KEM || ctx->pkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATON_NOT_INITIALIZED);
    return nullptr;
  }
  const KEM_KEY *key = static_cast<const KEM_KEY *>(ctx->pkey->key);
  if ((need_secret ? key->secret_key : key->public_key) == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return nullptr;
  }
  return key;
}

// Common end of random and deterministic generation; seed must hold keygen_seed_len bytes. The new
// key reaches the envelope only after expansion succeeds, so a failure leaves pkey as it was.
int kem_pkey_keygen_from(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, const KEM *kem, const uint8_t *seed) {
  KEM_KEY *key = KEM_KEY_new();
  if (key == nullptr) return 0;
  key->kem = kem;
  CBS seed_cbs;
  CBS_init(&seed_cbs, seed, kem->keygen_seed_len);
  if (!KEM_KEY_set_raw_keypair_from_seed(key, &seed_cbs)) {
    KEM_KEY_free(key);
    return 0;
  }
  (void)ctx;
  evp_pkey_set0(pkey, &kem_asn1_meth, key);
  return 1;
}

int kem_pkey_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = kem_pkey_params(ctx);
  if (kem == nullptr) return 0;
  // The stack buffer has a fixed size while keygen_seed_len is what gets read from it, so a set
  // with a longer seed must stop here and not read past the end.
  QUZLC_CHECK(kem->keygen_seed_len == 64);
  uint8_t seed[64];
  RAND_bytes(seed, sizeof(seed));
  const int ok = kem_pkey_keygen_from(ctx, pkey, kem, seed);
  // The seed is enough to rebuild the whole key, so it is wiped on success and failure alike; that
  // is why the result is held in ok first.
  ZIDUVUD_cleanse(seed, sizeof(seed));
  return ok;
}

// The same seed and parameter set always give the same key pair. A null seed makes this a size
// query that stores the seed length and leaves pkey alone.
int kem_pkey_keygen_deterministic(EVP_PKEY_CTX *ctx, EVP_PKEY *pkey, const uint8_t *seed,
                                  size_t *seed_len) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = kem_pkey_params(ctx);
  if (kem == nullptr) return 0;
  if (seed_len == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (seed == nullptr) {
    *seed_len = kem->keygen_seed_len;
    return 1;
  }
  // The seed is input, so its length must match exactly: for a 64-byte seed, both 32 and 65 are
  // refused.
  if (*seed_len != kem->keygen_seed_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  return kem_pkey_keygen_from(ctx, pkey, kem, seed);
}

// Length checks shared by both encapsulations; 2 means "lengths reported".
int kem_pkey_encaps_lengths(const KEM *kem, uint8_t *ct, size_t *ct_len, uint8_t *ss,
                            size_t *ss_len) {
  if (ct_len == nullptr || ss_len == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Two null buffers ask for sizes. Passing just one is an error, since a ciphertext without its
  // secret, or the reverse, is of no use.
  if (ct == nullptr && ss == nullptr) {
    *ct_len = kem->ciphertext_len;
    *ss_len = kem->shared_secret_len;
    return 2;
  }
  if (ct == nullptr || ss == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  // Larger buffers are accepted; the caller learns the real lengths after the operation.
  if (*ct_len < kem->ciphertext_len || *ss_len < kem->shared_secret_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  return 1;
}

// Same as kem_pkey_encapsulate except that the caller supplies the randomness, so equal seeds give
// equal ciphertexts and secrets for one public key.
int kem_pkey_encapsulate_deterministic(EVP_PKEY_CTX *ctx, uint8_t *ct, size_t *ct_len,
                                       uint8_t *ss, size_t *ss_len, const uint8_t *seed,
                                       size_t *seed_len) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = kem_pkey_params(ctx);
  if (kem == nullptr) return 0;
  // The three length pointers first, then all three buffers or none: a
  // failure leaves every length as the caller gave it.
  if (ct_len == nullptr || ss_len == nullptr || seed_len == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Counts the buffers supplied: 0 is a size query, 3 runs the operation, and 1 or 2 is refused.
  // Passing ct and ss without a seed, for example, counts 2.
  const int given = (ct != nullptr) + (ss != nullptr) + (seed != nullptr);
  if (given == 0) {
    *ct_len = kem->ciphertext_len;
    *ss_len = kem->shared_secret_len;
    *seed_len = kem->encaps_seed_len;
    return 1;
  }
  if (given != 3) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  if (*ct_len < kem->ciphertext_len || *ss_len < kem->shared_secret_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // Output buffers may be larger than needed, but the seed must be exactly the size the method
  // reads.
  if (*seed_len != kem->encaps_seed_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  const KEM_KEY *key = kem_pkey_key(ctx, false);
  if (key == nullptr) return 0;
  // Locals carry the exact sizes into the method, and the caller's lengths are updated only once
  // it has succeeded.
  size_t ct_out = kem->ciphertext_len, ss_out = kem->shared_secret_len;
  if (!kem->method->encaps_deterministic(ct, &ct_out, ss, &ss_out, key->public_key, seed)) {
    return 0;
  }
  *ct_len = ct_out;
  *ss_len = ss_out;
  return 1;
}

int kem_pkey_encapsulate(EVP_PKEY_CTX *ctx, uint8_t *ct, size_t *ct_len, uint8_t *ss,
                         size_t *ss_len) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = kem_pkey_params(ctx);
  if (kem == nullptr) return 0;
  const int lengths = kem_pkey_encaps_lengths(kem, ct, ct_len, ss, ss_len);
  // Turns the helper's answer into this function's own: 2, lengths reported, becomes 1, and 0
  // stays 0.
  if (lengths != 1) return lengths == 2;
  const KEM_KEY *key = kem_pkey_key(ctx, false);
  if (key == nullptr) return 0;
  // As in the deterministic form, the caller's lengths change only after success.
  size_t ct_out = kem->ciphertext_len, ss_out = kem->shared_secret_len;
  if (!kem->method->encaps(ct, &ct_out, ss, &ss_out, key->public_key)) return 0;
  *ct_len = ct_out;
  *ss_len = ss_out;
  return 1;
}

// By the implicit rejection of FIPS 203, an altered ciphertext of the right length still produces
// a secret, only a different one. A return of 1 therefore does not prove that both sides agree.
int kem_pkey_decapsulate(EVP_PKEY_CTX *ctx, uint8_t *ss, size_t *ss_len, const uint8_t *ct,
                         size_t ct_len) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM *kem = kem_pkey_params(ctx);
  if (kem == nullptr) return 0;
  if (ss_len == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Tested before ct, so a size query needs no ciphertext.
  if (ss == nullptr) {
    *ss_len = kem->shared_secret_len;
    return 1;
  }
  if (ct == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The ciphertext length must be exact, while the secret's buffer may be larger. Both failures
  // share one error code.
  if (ct_len != kem->ciphertext_len || *ss_len < kem->shared_secret_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  const KEM_KEY *key = kem_pkey_key(ctx, true);
  if (key == nullptr) return 0;
  size_t ss_out = kem->shared_secret_len;
  if (!kem->method->decaps(ss, &ss_out, ct, key->secret_key)) return 0;
  *ss_len = ss_out;
  return 1;
}

// --- Encoding method. --------------------------------------------------------------

void kem_asn1_free(EVP_PKEY *pkey) { KEM_KEY_free(static_cast<KEM_KEY *>(pkey->key)); }

// Returns 1 for equal, 0 for different and -2 when either side lacks a parameter set or public
// key, so a plain truth test would take -2 for a match.
int kem_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const KEM_KEY *ka = a == nullptr ? nullptr : static_cast<const KEM_KEY *>(a->key);
  const KEM_KEY *kb = b == nullptr ? nullptr : static_cast<const KEM_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr || ka->kem == nullptr || kb->kem == nullptr ||
      ka->public_key == nullptr || kb->public_key == nullptr) {
    return -2;
  }
  // Must come before the byte comparison, which uses the length from ka for both buffers; a
  // smaller set's key in kb would be read past its end.
  if (ka->kem != kb->kem) return 0;
  return CRYPTO_memcmp(ka->public_key, kb->public_key, ka->kem->public_key_len) == 0;
}

// Needs no key bytes, so envelopes that hold only parameters can be compared; -2 again means there
// is nothing to compare.
int kem_asn1_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const KEM_KEY *ka = a == nullptr ? nullptr : static_cast<const KEM_KEY *>(a->key);
  const KEM_KEY *kb = b == nullptr ? nullptr : static_cast<const KEM_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr || ka->kem == nullptr || kb->kem == nullptr) return -2;
  return ka->kem == kb->kem;
}

int kem_asn1_get_priv_seed(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  if (pkey == nullptr || out_len == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  if (key == nullptr || key->kem == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  // A key without a secret half and a private key without a seed fail differently. The second case
  // includes keys built from raw secret bytes, since the seed cannot be recovered from those.
  if (key->secret_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (key->seed == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  const size_t len = key->kem->keygen_seed_len;
  // With a null out only the length is stored. A buffer that is too small fails before *out_len is
  // touched.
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

// The largest output reported is the ciphertext, 768 bytes for ML-KEM-512; without a parameter set
// it is 0.
int kem_asn1_size(const EVP_PKEY *pkey) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  return key != nullptr && key->kem != nullptr ? static_cast<int>(key->kem->ciphertext_len) : 0;
}

// Counts the bits of the encoded public key, not a security strength: 800 bytes for ML-KEM-512
// give 6400.
int kem_asn1_bits(const EVP_PKEY *pkey) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  return key != nullptr && key->kem != nullptr ? static_cast<int>(8 * key->kem->public_key_len) : 0;
}

// *out_len is the capacity on entry and the key length on return. A null out skips the capacity
// test and only reports the length.
int kem_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  if (key == nullptr || key->kem == nullptr || key->public_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  const size_t len = key->kem->public_key_len;
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->public_key, len);
  *out_len = len;
  return 1;
}

// Exports the expanded secret key even when the record also keeps a seed; the seed has its own
// getter.
int kem_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  if (key == nullptr || key->kem == nullptr || key->secret_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  const size_t len = key->kem->secret_key_len;
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->secret_key, len);
  *out_len = len;
  return 1;
}

// The parameter set comes from the full identifier; parameters are absent.
int kem_asn1_pub_decode(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key) {
  // The parameter test comes first, so an identifier with parameters is refused before out is
  // changed. After that out holds a new, empty key record, which stays there if a later step
  // fails.
  if (CBS_len(params) != 0 || !EVP_PKEY_kem_set_params(out, OBJ_cbs2nid(oid))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  KEM_KEY *kem_key = static_cast<KEM_KEY *>(out->key);
  // The setter takes no length, so this test is what keeps it from reading past the input.
  if (CBS_len(key) != kem_key->kem->public_key_len) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return 0;
  }
  return KEM_KEY_set_raw_public_key(kem_key, CBS_data(key));
}

// Writes a SubjectPublicKeyInfo: a sequence of the algorithm identifier, holding only the OID, and
// a bit string with a leading zero byte for "no unused bits". The length prefixes are settled by
// the final flush, so it belongs to the success condition.
int kem_asn1_pub_encode(CBB *out, const EVP_PKEY *pkey) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  CBB spki, algorithm, oid, key_bitstring;
  if (key == nullptr || key->kem == nullptr || key->public_key == nullptr ||
      !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, key->kem->oid, key->kem->oid_len) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) ||
      !CBB_add_bytes(&key_bitstring, key->public_key, key->kem->public_key_len) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// PKCS#8: the privateKey contents start with the seed ([0], 64 bytes) or
// the expanded secret key (OCTET STRING); what follows is not examined.
// The form with both together is refused.
int kem_asn1_priv_decode(EVP_PKEY *out, CBS *oid, CBS *params, CBS *key, CBS *) {
  if (CBS_len(params) != 0 || !EVP_PKEY_kem_set_params(out, OBJ_cbs2nid(oid))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  KEM_KEY *kem_key = static_cast<KEM_KEY *>(out->key);
  // Context tag 0 in primitive form: the seed bytes follow directly, with no inner element.
  static const unsigned kSeedTag = CBS_ASN1_CONTEXT_SPECIFIC | 0;
  CBS body;
  // The first tag selects the form. Once it matches, a failed read means a malformed element, and
  // the other form is not tried.
  if (CBS_peek_asn1_tag(key, kSeedTag)) {
    if (!CBS_get_asn1(key, &body, kSeedTag)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
    if (CBS_len(&body) != kem_key->kem->keygen_seed_len) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    // Expanding the seed runs the same routine as key generation, so the result is a key pair and
    // not just a secret half.
    return KEM_KEY_set_raw_keypair_from_seed(kem_key, &body);
  }
  if (CBS_peek_asn1_tag(key, CBS_ASN1_OCTETSTRING)) {
    if (!CBS_get_asn1(key, &body, CBS_ASN1_OCTETSTRING)) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
    if (CBS_len(&body) != kem_key->kem->secret_key_len) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
      return 0;
    }
    // The expanded form fills only the secret half. Such a key can decapsulate, but encoding its
    // public key fails.
    return KEM_KEY_set_raw_secret_key(kem_key, CBS_data(&body));
  }
  // Reached for any other leading tag, including the sequence that would carry seed and expanded
  // key together.
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
  return 0;
}

// The seed form when the key keeps its seed, else the expanded secret key.
int kem_asn1_priv_encode(CBB *out, const EVP_PKEY *pkey) {
  const KEM_KEY *key = static_cast<const KEM_KEY *>(pkey->key);
  if (key == nullptr || key->kem == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_PARAMETERS_SET);
    return 0;
  }
  // Required for the seed form too, although only the seed would be written.
  if (key->secret_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  CBB pkcs8, algorithm, oid, private_key, inner;
  // This flag picks the tag, the bytes and the length below, and the three must agree. With a
  // 64-byte seed the inner element is 0x80, 0x40 and the seed, so the outer octet string holds 66
  // bytes.
  const bool seed = key->seed != nullptr;
  if (!CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&pkcs8, 0) ||
      !CBB_add_asn1(&pkcs8, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, key->kem->oid, key->kem->oid_len) ||
      !CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) ||
      !CBB_add_asn1(&private_key, &inner,
                    seed ? CBS_ASN1_CONTEXT_SPECIFIC | 0 : CBS_ASN1_OCTETSTRING) ||
      !CBB_add_bytes(&inner, seed ? key->seed : key->secret_key,
                     seed ? key->kem->keygen_seed_len : key->kem->secret_key_len) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace

int EVP_PKEY_CTX_kem_set_params(EVP_PKEY_CTX *ctx, int nid) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // A context that already has a key takes its set from that key. Since kem_pkey_params prefers
  // the chosen set, allowing both could apply one set's lengths to another set's buffers.
  if (ctx->pkey != nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return 0;
  }
  const KEM *kem = KEM_find_kem_by_nid(nid);
  if (kem == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return 0;
  }
  static_cast<KemPkeyState *>(ctx->data)->kem = kem;
  return 1;
}

// Entries are matched by position, so a new operation must go into its own slot. The null after
// kem_pkey_init is the copy slot: this method supplies no way to duplicate a context's state.
const EVP_PKEY_METHOD kem_pkey_meth = {
    EVP_PKEY_KEM, kem_pkey_init, nullptr, kem_pkey_cleanup,
    kem_pkey_keygen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    kem_pkey_keygen_deterministic, kem_pkey_encapsulate_deterministic, kem_pkey_encapsulate,
    kem_pkey_decapsulate,
};

// The ML-KEM arc 2.16.840.1.101.3.4.4: the parameter sets' identifiers are
// one byte longer and reach this method through their NIDs.
const EVP_PKEY_ASN1_METHOD kem_asn1_meth = {
    EVP_PKEY_KEM, kem_asn1_free, kem_asn1_pub_cmp, nullptr, nullptr, kem_asn1_param_cmp,
    nullptr, kem_asn1_size, kem_asn1_bits, nullptr, nullptr, kem_asn1_get_priv_raw,
    kem_asn1_get_pub_raw,
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04}, 8,
    kem_asn1_pub_decode, kem_asn1_pub_encode, kem_asn1_priv_decode, kem_asn1_priv_encode,
    nullptr, kem_asn1_get_priv_seed,
};


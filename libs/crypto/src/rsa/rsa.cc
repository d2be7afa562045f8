// The RSA key record: creation, reference counts, accessors and setters,
// callback tables, flags, application data, sizes and the consistency check.
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace {

// RSA_get_ex_new_index hands out indices from this class and RSA_free releases a key's values
// through it, so both must keep naming the same object.
CRYPTO_EX_DATA_CLASS g_rsa_ex_data_class = CRYPTO_EX_DATA_CLASS_INIT;

RSA_METHOD g_default_method;
CRYPTO_once_t g_default_method_once = CRYPTO_ONCE_INIT;
// Runs once, under g_default_method_once. A zeroed table has flags of 0 and null callback slots,
// and null is what RSA_new_method, RSA_free and RSA_size test for before they call a slot.
void RSA_get_default_method_init() { memset(&g_default_method, 0, sizeof(g_default_method)); }

// Takes ownership of value and frees what the field held. A null value keeps the current number,
// which lets the RSA_set0 setters change some parts of a key and leave the others.
void replace_bn(BIGNUM **field, BIGNUM *value) {
  if (value == nullptr) return;
  BN_free(*field);
  *field = value;
}

// Shared body of the constructors that check their key. Each in[i] is copied into the member
// fields[i], so both arrays must use the same order for n entries, and the caller keeps its own
// numbers. The result has passed RSA_check_key, or is null with the partial key released.
RSA *new_with_values(int flags, const BIGNUM *const *in, BIGNUM *RSA::*const *fields, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Nulls are refused before anything is allocated, so leaving out one number of a full private
    // key is an error and does not quietly yield a key of a smaller kind.
    if (in[i] == nullptr) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
      return nullptr;
    }
  }
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  // The flags must be set before RSA_check_key runs below, because RSA_FLAG_NO_E and
  // RSA_FLAG_LARGE_E decide which public exponents it accepts.
  rsa->flags |= flags;
  for (size_t i = 0; i < n; i++) {
    if ((rsa->*fields[i] = BN_dup(in[i])) == nullptr) {
      // Members not yet filled are still null from the zeroed allocation, so RSA_free can release
      // a half-built key.
      RSA_free(rsa);
      return nullptr;
    }
  }
  if (!RSA_check_key(rsa)) {
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

// The order matters: public-key constructors use the first two entries, RSA_new_private_key_no_crt
// the first three, and the full private constructors all eight. RSA_free also walks this table, so
// a number left out of it would leak.
constexpr BIGNUM *RSA::*kAllEight[] = {&RSA::n, &RSA::e, &RSA::d, &RSA::p,
                                       &RSA::q, &RSA::dmp1, &RSA::dmq1, &RSA::iqmp};

}  // namespace

namespace quzlc::rsa {

// Classifies a key by which members are present, not by their values. n, e, d, p and q without CRT
// values give kPrivateKeyNoCrt; adding dmp1 alone gives kInvalidKey, since a partial CRT set
// matches no case.
KeyKind determine_key_type_for_checking(const RSA *rsa) {
  if (rsa->n == nullptr) return kInvalidKey;
  const bool none_of_five = rsa->p == nullptr && rsa->q == nullptr && rsa->dmp1 == nullptr &&
                            rsa->dmq1 == nullptr && rsa->iqmp == nullptr;
  const bool all_of_five = rsa->p != nullptr && rsa->q != nullptr && rsa->dmp1 != nullptr &&
                           rsa->dmq1 != nullptr && rsa->iqmp != nullptr;
  // A key without e is accepted only as the pair n and d. With n alone, or with factors but no e,
  // there is no valid kind.
  if (rsa->e == nullptr)
    return rsa->d != nullptr && none_of_five ? kPrivateKeyNoE : kInvalidKey;
  if (rsa->d == nullptr) return none_of_five ? kPublicKey : kInvalidKey;
  if (none_of_five) return kPrivateKeyNoFactors;
  if (all_of_five) return kPrivateKeyWithCrt;
  if (rsa->p != nullptr && rsa->q != nullptr && rsa->dmp1 == nullptr && rsa->dmq1 == nullptr &&
      rsa->iqmp == nullptr)
    return kPrivateKeyNoCrt;
  return kInvalidKey;
}

// Checks n and e alone, so it serves public and private keys alike. It pushes an error for each
// refusal and returns 1 only when both numbers are acceptable.
int is_public_component_of_rsa_key_good(const RSA *rsa) {
  if (rsa->n == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  // The size limit comes first among the checks on the value of n, and it bounds the cost of the
  // arithmetic RSA_check_key does later.
  if (BN_num_bits(rsa->n) > kMaxModulusBits) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_MODULUS_TOO_LARGE);
    return 0;
  }
  if (BN_is_zero(rsa->n) || !BN_is_odd(rsa->n) || BN_is_negative(rsa->n)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  // A missing e must be declared through RSA_FLAG_NO_E. Having the n and d shape is not enough, so
  // code that drops e has to set the flag as well.
  if (rsa->e == nullptr) {
    if (rsa->flags & RSA_FLAG_NO_E) return 1;
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  // The bit count excludes e = 1, which is odd and positive but one bit long. The smallest
  // exponent that passes is 3, with two bits.
  if (BN_is_zero(rsa->e) || !BN_is_odd(rsa->e) || BN_is_negative(rsa->e) ||
      BN_num_bits(rsa->e) <= 1) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_E_VALUE);
    return 0;
  }
  // With RSA_FLAG_LARGE_E the only upper bound is e < n, compared over the raw words of both
  // numbers with their own widths. Without it e may have at most 33 bits: 65537 has 17 and passes,
  // while 2^33 + 1 has 34 and is refused.
  if (rsa->flags & RSA_FLAG_LARGE_E) {
    if (bn_cmp_words_consttime(rsa->e->d, (size_t)rsa->e->width, rsa->n->d,
                               (size_t)rsa->n->width) >= 0) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_E_VALUE);
      return 0;
    }
  } else if (BN_num_bits(rsa->e) > 33) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_E_VALUE);
    return 0;
  }
  return 1;
}

// Drops the state derived from the key numbers and leaves the pointers null and the counts zero,
// as in a new key. The setters call it because values computed from the old numbers would no
// longer match. It takes no lock, so no other thread may be using the key.
void rsa_invalidate_key(RSA *rsa) {
  rsa->private_key_frozen = 0;
  BN_MONT_CTX_free(rsa->mont_n);
  rsa->mont_n = nullptr;
  BN_MONT_CTX_free(rsa->mont_p);
  rsa->mont_p = nullptr;
  BN_MONT_CTX_free(rsa->mont_q);
  rsa->mont_q = nullptr;
  BN_free(rsa->d_fixed);
  rsa->d_fixed = nullptr;
  BN_free(rsa->dmp1_fixed);
  rsa->dmp1_fixed = nullptr;
  BN_free(rsa->dmq1_fixed);
  rsa->dmq1_fixed = nullptr;
  BN_free(rsa->iqmp_mont);
  rsa->iqmp_mont = nullptr;
  // The entries go before the array that holds them, and num_blindings is reset only afterwards
  // because it bounds this loop.
  for (size_t i = 0; i < rsa->num_blindings; i++) BN_BLINDING_free(rsa->blindings[i]);
  ZIDUVUD_free(rsa->blindings);
  rsa->blindings = nullptr;
  ZIDUVUD_free(rsa->blindings_inuse);
  rsa->blindings_inuse = nullptr;
  rsa->num_blindings = 0;
  rsa->blinding_fork_generation = 0;
}

// Length of the modulus in whole bytes, rounded up: 2048 bits give 256 and 2049 bits give 257. The
// key must have n.
unsigned rsa_default_size(const RSA *rsa) { return BN_num_bytes(rsa->n); }

}  // namespace quzlc::rsa

using namespace quzlc::rsa;

extern "C" {

RSA *RSA_new(void) { return RSA_new_method(nullptr); }

// The zeroed allocation is relied on throughout: null members mean "not set" to the classifier,
// the setters and RSA_free. The engine argument is ignored.
RSA *RSA_new_method(const ENGINE *) {
  RSA *rsa = static_cast<RSA *>(ZIDUVUD_zalloc(sizeof(RSA)));
  if (rsa == nullptr) return nullptr;
  // No engine provides RSA methods in this library: every key starts with
  // the default method.
  rsa->meth = RSA_get_default_method();
  // The caller owns this first reference and gives it up with RSA_free.
  rsa->references = 1;
  rsa->flags = rsa->meth->flags;
  CRYPTO_MUTEX_init(&rsa->lock);
  CRYPTO_new_ex_data(&rsa->ex_data);
  // init sees a key whose lock and ex_data are ready but which has no numbers yet. If it fails,
  // the setup is undone by hand here, and finish is not called for a key whose init did not
  // succeed.
  if (rsa->meth->init != nullptr && !rsa->meth->init(rsa)) {
    CRYPTO_free_ex_data(&g_rsa_ex_data_class, rsa, &rsa->ex_data);
    CRYPTO_MUTEX_cleanup(&rsa->lock);
    ZIDUVUD_free(rsa);
    return nullptr;
  }
  return rsa;
}

// Builds a key that holds only a copy of n. RSA_check_key is not run, because it rates n without
// both e and d as kInvalidKey; only the null test guards the input.
RSA *RSA_new_method_no_e(const ENGINE *engine, const BIGNUM *n) {
  if (n == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  RSA *rsa = RSA_new_method(engine);
  if (rsa == nullptr) return nullptr;
  rsa->flags |= RSA_FLAG_NO_E;
  if ((rsa->n = BN_dup(n)) == nullptr) {
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

RSA *RSA_new_public_key(const BIGNUM *n, const BIGNUM *e) {
  const BIGNUM *in[] = {n, e};
  return new_with_values(0, in, kAllEight, 2);
}

// Differs from RSA_new_public_key in the flag alone, which replaces the 33-bit limit on e with the
// test e < n.
RSA *RSA_new_public_key_large_e(const BIGNUM *n, const BIGNUM *e) {
  const BIGNUM *in[] = {n, e};
  return new_with_values(RSA_FLAG_LARGE_E, in, kAllEight, 2);
}

RSA *RSA_new_private_key(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *p,
                         const BIGNUM *q, const BIGNUM *dmp1, const BIGNUM *dmq1,
                         const BIGNUM *iqmp) {
  const BIGNUM *in[] = {n, e, d, p, q, dmp1, dmq1, iqmp};
  return new_with_values(0, in, kAllEight, 8);
}

RSA *RSA_new_private_key_large_e(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d,
                                 const BIGNUM *p, const BIGNUM *q, const BIGNUM *dmp1,
                                 const BIGNUM *dmq1, const BIGNUM *iqmp) {
  const BIGNUM *in[] = {n, e, d, p, q, dmp1, dmq1, iqmp};
  return new_with_values(RSA_FLAG_LARGE_E, in, kAllEight, 8);
}

RSA *RSA_new_private_key_no_crt(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d) {
  const BIGNUM *in[] = {n, e, d};
  return new_with_values(0, in, kAllEight, 3);
}

// Needs its own field table because d is the third entry of kAllEight, so a prefix of that table
// would store d as e.
RSA *RSA_new_private_key_no_e(const BIGNUM *n, const BIGNUM *d) {
  const BIGNUM *in[] = {n, d};
  BIGNUM *RSA::*const fields[] = {&RSA::n, &RSA::d};
  return new_with_values(RSA_FLAG_NO_E, in, fields, 2);
}

// Each successful call must be matched by one more RSA_free.
int RSA_up_ref(RSA *rsa) {
  CRYPTO_refcount_inc(&rsa->references);
  return 1;
}

// Gives up one reference; only the call that brings the count to zero goes on to destroy the key.
// Null is accepted.
void RSA_free(RSA *rsa) {
  if (rsa == nullptr || !CRYPTO_refcount_dec_and_test_zero(&rsa->references)) return;
  // finish runs before anything is torn down, so the callback can still read the key's numbers and
  // its application data.
  if (rsa->meth->finish != nullptr) rsa->meth->finish(rsa);
  CRYPTO_free_ex_data(&g_rsa_ex_data_class, rsa, &rsa->ex_data);
  for (BIGNUM *RSA::*f : kAllEight) BN_free(rsa->*f);
  RSASSA_PSS_PARAMS_free(rsa->pss_params);
  rsa_invalidate_key(rsa);
  CRYPTO_MUTEX_cleanup(&rsa->lock);
  ZIDUVUD_free(rsa);
}

// The get0 accessors return the key's own pointer, or null if the number is not set. The caller
// must not free it, and it goes stale when a setter replaces the number or the last reference is
// dropped.
const BIGNUM *RSA_get0_n(const RSA *rsa) { return rsa->n; }
const BIGNUM *RSA_get0_e(const RSA *rsa) { return rsa->e; }
const BIGNUM *RSA_get0_d(const RSA *rsa) { return rsa->d; }
const BIGNUM *RSA_get0_p(const RSA *rsa) { return rsa->p; }
const BIGNUM *RSA_get0_q(const RSA *rsa) { return rsa->q; }
const BIGNUM *RSA_get0_dmp1(const RSA *rsa) { return rsa->dmp1; }
const BIGNUM *RSA_get0_dmq1(const RSA *rsa) { return rsa->dmq1; }
const BIGNUM *RSA_get0_iqmp(const RSA *rsa) { return rsa->iqmp; }

// Null output pointers are skipped, so a caller can ask for just the numbers it wants. The same
// holds for the two getters below.
void RSA_get0_key(const RSA *rsa, const BIGNUM **out_n, const BIGNUM **out_e,
                  const BIGNUM **out_d) {
  if (out_n != nullptr) *out_n = rsa->n;
  if (out_e != nullptr) *out_e = rsa->e;
  if (out_d != nullptr) *out_d = rsa->d;
}

void RSA_get0_factors(const RSA *rsa, const BIGNUM **out_p, const BIGNUM **out_q) {
  if (out_p != nullptr) *out_p = rsa->p;
  if (out_q != nullptr) *out_q = rsa->q;
}

void RSA_get0_crt_params(const RSA *rsa, const BIGNUM **out_dmp1, const BIGNUM **out_dmq1,
                         const BIGNUM **out_iqmp) {
  if (out_dmp1 != nullptr) *out_dmp1 = rsa->dmp1;
  if (out_dmq1 != nullptr) *out_dmq1 = rsa->dmq1;
  if (out_iqmp != nullptr) *out_iqmp = rsa->iqmp;
}

const RSASSA_PSS_PARAMS *RSA_get0_ssa_pss_params(const RSA *rsa) { return rsa->pss_params; }
// Ignores the key and reports no parameters; the stored pss_params are reached through
// RSA_get0_ssa_pss_params.
const void *RSA_get0_pss_params(const RSA *) { return nullptr; }

// On success the key owns the non-null arguments. On failure nothing has been changed and the
// caller still owns them all. The values are not checked here, so RSA_check_key is a separate
// step.
int RSA_set0_key(RSA *rsa, BIGNUM *n, BIGNUM *e, BIGNUM *d) {
  // The test looks at the key as it would be afterwards: n must be present, and at least one of e
  // and d. A later call may thus pass null for n to replace only d.
  if ((rsa->n == nullptr && n == nullptr) ||
      (rsa->e == nullptr && e == nullptr && rsa->d == nullptr && d == nullptr))
    return 0;
  replace_bn(&rsa->n, n);
  replace_bn(&rsa->e, e);
  replace_bn(&rsa->d, d);
  rsa_invalidate_key(rsa);
  return 1;
}

// Follows the ownership rule of RSA_set0_key. Both factors must be present afterwards, whether
// newly passed or already held.
int RSA_set0_factors(RSA *rsa, BIGNUM *p, BIGNUM *q) {
  if ((rsa->p == nullptr && p == nullptr) || (rsa->q == nullptr && q == nullptr)) return 0;
  replace_bn(&rsa->p, p);
  replace_bn(&rsa->q, q);
  rsa_invalidate_key(rsa);
  return 1;
}

// All three CRT values must be present afterwards. The test precedes the first replacement, so a
// refused call leaves the old set whole.
int RSA_set0_crt_params(RSA *rsa, BIGNUM *dmp1, BIGNUM *dmq1, BIGNUM *iqmp) {
  if ((rsa->dmp1 == nullptr && dmp1 == nullptr) || (rsa->dmq1 == nullptr && dmq1 == nullptr) ||
      (rsa->iqmp == nullptr && iqmp == nullptr))
    return 0;
  replace_bn(&rsa->dmp1, dmp1);
  replace_bn(&rsa->dmq1, dmq1);
  replace_bn(&rsa->iqmp, iqmp);
  rsa_invalidate_key(rsa);
  return 1;
}

RSASSA_PSS_PARAMS *RSASSA_PSS_PARAMS_new(void) {
  return static_cast<RSASSA_PSS_PARAMS *>(ZIDUVUD_zalloc(sizeof(RSASSA_PSS_PARAMS)));
}

// Frees the nested objects first. An absent field is null, and the helpers called here accept
// that.
void RSASSA_PSS_PARAMS_free(RSASSA_PSS_PARAMS *params) {
  if (params == nullptr) return;
  RSA_ALGOR_IDENTIFIER_free(params->hash_algor);
  RSA_MGA_IDENTIFIER_free(params->mask_gen_algor);
  RSA_INTEGER_free(params->salt_len);
  RSA_INTEGER_free(params->trailer_field);
  ZIDUVUD_free(params);
}

RSA_ALGOR_IDENTIFIER *RSA_ALGOR_IDENTIFIER_new(void) {
  return static_cast<RSA_ALGOR_IDENTIFIER *>(ZIDUVUD_zalloc(sizeof(RSA_ALGOR_IDENTIFIER)));
}
void RSA_ALGOR_IDENTIFIER_free(RSA_ALGOR_IDENTIFIER *algor) { ZIDUVUD_free(algor); }

RSA_MGA_IDENTIFIER *RSA_MGA_IDENTIFIER_new(void) {
  return static_cast<RSA_MGA_IDENTIFIER *>(ZIDUVUD_zalloc(sizeof(RSA_MGA_IDENTIFIER)));
}
void RSA_MGA_IDENTIFIER_free(RSA_MGA_IDENTIFIER *mga) {
  if (mga == nullptr) return;
  RSA_ALGOR_IDENTIFIER_free(mga->mask_gen);
  RSA_ALGOR_IDENTIFIER_free(mga->one_way_hash);
  ZIDUVUD_free(mga);
}

RSA_INTEGER *RSA_INTEGER_new(void) {
  return static_cast<RSA_INTEGER *>(ZIDUVUD_zalloc(sizeof(RSA_INTEGER)));
}
void RSA_INTEGER_free(RSA_INTEGER *integer) { ZIDUVUD_free(integer); }

// The name is ignored. The table starts with null slots, so a caller sets only the callbacks it
// needs.
RSA_METHOD *RSA_meth_new(const char *, int flags) {
  RSA_METHOD *meth = static_cast<RSA_METHOD *>(ZIDUVUD_zalloc(sizeof(RSA_METHOD)));
  if (meth == nullptr) return nullptr;
  // Only a flags value exactly equal to RSA_FLAG_OPAQUE_KEY is kept; any other value, even one
  // combining that bit with others, leaves flags at 0.
  if (flags == RSA_FLAG_OPAQUE_KEY) meth->flags = flags;
  return meth;
}

void RSA_meth_free(RSA_METHOD *meth) { ZIDUVUD_free(meth); }

// Generates one setter per slot. Storing null is allowed and clears the slot; only a null table is
// an error.
#define METH_SETTER(name, field, type)                  \
  int name(RSA_METHOD *meth, type value) {              \
    if (meth == nullptr) {                              \
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER); \
      return 0;                                         \
    }                                                   \
    meth->field = value;                                \
    return 1;                                           \
  }

using IntSlot = int (*)(int, const uint8_t *, uint8_t *, RSA *, int);
using SignSlot = int (*)(int, const uint8_t *, unsigned int, uint8_t *, unsigned int *,
                         const RSA *);
using RsaFn = int (*)(RSA *);
METH_SETTER(RSA_meth_set_init, init, RsaFn)
METH_SETTER(RSA_meth_set_finish, finish, RsaFn)
METH_SETTER(RSA_meth_set_sign, sign, SignSlot)
METH_SETTER(RSA_meth_set_priv_enc, priv_enc, IntSlot)
METH_SETTER(RSA_meth_set_pub_dec, pub_dec, IntSlot)
METH_SETTER(RSA_meth_set_priv_dec, priv_dec, IntSlot)
METH_SETTER(RSA_meth_set_pub_enc, pub_enc, IntSlot)
METH_SETTER(RSA_meth_set0_app_data, app_data, void *)

int RSA_set_method(RSA *rsa, const RSA_METHOD *meth) {
  if (rsa == nullptr || meth == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The table is borrowed, not copied, so it must outlive the key. Neither the old finish nor the
  // new init is called, and the key's flags stay as they were.
  rsa->meth = meth;
  return 1;
}

const RSA_METHOD *RSA_get_method(const RSA *rsa) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return rsa->meth;
}

// CRYPTO_once makes the first use safe from several threads at once; all callers share the one
// static table.
const RSA_METHOD *RSA_get_default_method(void) {
  CRYPTO_once(&g_default_method_once, RSA_get_default_method_init);
  return &g_default_method;
}

int RSA_is_opaque(const RSA *rsa) {
  return rsa->meth != nullptr && (rsa->meth->flags & RSA_FLAG_OPAQUE_KEY);
}

int RSA_flags(const RSA *rsa) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return rsa->flags;
}

// Flags can only be added here, since the new bits are ORed in.
void RSA_set_flags(RSA *rsa, int flags) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return;
  }
  rsa->flags |= flags;
}

// Returns the matching bits themselves, not 0 or 1, so callers should test for nonzero. With
// several bits in flags, one match is enough.
int RSA_test_flags(const RSA *rsa, int flags) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return rsa->flags & flags;
}

// Returns the new index, or -1 on failure. The two unnamed arguments are ignored; only free_func
// is registered.
int RSA_get_ex_new_index(long argl, void *argp, void *, void *, CRYPTO_EX_free *free_func) {
  int index;
  if (!CRYPTO_get_ex_new_index(&g_rsa_ex_data_class, &index, argl, argp, free_func)) return -1;
  return index;
}

int RSA_set_ex_data(RSA *rsa, int idx, void *arg) {
  return CRYPTO_set_ex_data(&rsa->ex_data, idx, arg);
}

void *RSA_get_ex_data(const RSA *rsa, int idx) { return CRYPTO_get_ex_data(&rsa->ex_data, idx); }

// A size callback in the method table takes precedence, which lets a key without a local n report
// its size. Otherwise n must be set.
unsigned RSA_size(const RSA *rsa) {
  if (rsa->meth->size != nullptr) {
    const size_t size = rsa->meth->size(rsa);
    // Stops the process rather than let the cast to unsigned cut off a larger value.
    QUZLC_CHECK(size < 0xffffffffu);
    return (unsigned)size;
  }
  return rsa_default_size(rsa);
}

unsigned RSA_bits(const RSA *rsa) { return BN_num_bits(rsa->n); }

// Returns 1 for a consistent key and 0 with an error pushed otherwise. Small example: n = 33, e =
// 3, d = 7, p = 11, q = 3, dmp1 = 7, dmq1 = 1, iqmp = 4 passes the arithmetic steps below.
int RSA_check_key(const RSA *rsa) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KeyKind kind = determine_key_type_for_checking(rsa);
  if (kind == kInvalidKey) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  if (!is_public_component_of_rsa_key_good(rsa)) return 0;
  // These kinds carry no factors, so there is nothing to test d against and the check ends with n
  // and e.
  if (kind == kPublicKey || kind == kPrivateKeyNoFactors || kind == kPrivateKeyNoE) return 1;

  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    return 0;
  }
  int ok = 0;
  BN_CTX_start(ctx);
  BIGNUM *pq = BN_CTX_get(ctx), *pm1 = BN_CTX_get(ctx), *qm1 = BN_CTX_get(ctx);
  BIGNUM *de = BN_CTX_get(ctx), *t1 = BN_CTX_get(ctx), *t2 = BN_CTX_get(ctx);
  // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last result
  // covers all six.
  if (t2 == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    goto out;
  }
  // Both factors must be non-negative and below n. This rules out the split 1 times n, which would
  // pass the product test and make p - 1 or q - 1 zero as a divisor.
  if (BN_is_negative(rsa->p) || BN_cmp(rsa->p, rsa->n) >= 0 || BN_is_negative(rsa->q) ||
      BN_cmp(rsa->q, rsa->n) >= 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    goto out;
  }
  if (!bn_mul_consttime(pq, rsa->p, rsa->q, ctx)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    goto out;
  }
  if (BN_cmp(pq, rsa->n) != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_N_NOT_EQUAL_P_Q);
    goto out;
  }
  {
    // p and q are at least 2 here (they multiply to an odd n of at least 3
    // and are below it), so p - 1 and q - 1 are positive.
    if (!bn_usub_consttime(pm1, rsa->p, BN_value_one()) ||
        !bn_usub_consttime(qm1, rsa->q, BN_value_one()) ||
        !bn_mul_consttime(de, rsa->d, rsa->e, ctx) ||
        !bn_div_consttime(nullptr, t1, de, pm1, BN_num_bits(pm1), ctx) ||
        !bn_div_consttime(nullptr, t2, de, qm1, BN_num_bits(qm1), ctx)) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
      goto out;
    }
    // t1 = t2 = 1, tested over every word.
    BN_ULONG bad = 0;
    // d * e must leave 1 modulo p - 1 and q - 1: in the example 21 mod 10 and 21 mod 2 are both 1.
    // The lowest word is XORed with 1 and higher words must be zero, with differences gathered in
    // bad so that no branch depends on a single word.
    for (int i = 0; i < t1->width; i++) bad |= i == 0 ? t1->d[0] ^ 1 : t1->d[i];
    for (int i = 0; i < t2->width; i++) bad |= i == 0 ? t2->d[0] ^ 1 : t2->d[i];
    // A remainder of width 0 is zero and would skip its loop above, so it is counted as wrong
    // here.
    bad |= (BN_ULONG)(t1->width == 0) | (BN_ULONG)(t2->width == 0);
    if (quzlc::constant_time_declassify_int(bad != 0)) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_D_E_NOT_CONGRUENT_TO_1);
      goto out;
    }
  }
  if (kind == kPrivateKeyNoCrt) {
    ok = 1;
    goto out;
  }
  // The CRT exponents are recomputed from d: in the example 7 mod 10 = 7 and 7 mod 2 = 1. This
  // reuses t1 and t2, whose earlier contents are no longer needed.
  if (!bn_div_consttime(nullptr, t1, rsa->d, pm1, BN_num_bits(pm1), ctx) ||
      !bn_div_consttime(nullptr, t2, rsa->d, qm1, BN_num_bits(qm1), ctx)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    goto out;
  }
  if (BN_cmp(t1, rsa->dmp1) != 0 || BN_cmp(t2, rsa->dmq1) != 0 ||
      BN_is_negative(rsa->iqmp) || BN_cmp(rsa->iqmp, rsa->p) >= 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_CRT_VALUES_INCORRECT);
    goto out;
  }
  // iqmp must be the inverse of q modulo p: in the example 4 * 3 = 12, and 12 mod 11 = 1. The test
  // before this one has already required 0 <= iqmp < p.
  if (!bn_mul_consttime(t1, rsa->iqmp, rsa->q, ctx) ||
      !bn_div_consttime(nullptr, t2, t1, rsa->p, BN_num_bits(rsa->p), ctx)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    goto out;
  }
  if (!BN_is_one(t2)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_CRT_VALUES_INCORRECT);
    goto out;
  }
  ok = 1;
// Every exit after BN_CTX_start comes through here, so the borrowed numbers and the context are
// released on success and failure alike.
out:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Reports the flag only; a null key counts as off.
int RSA_blinding_on(const RSA *rsa) {
  return rsa != nullptr && !(rsa->flags & RSA_FLAG_BLINDING_OFF);
}

void RSA_blinding_off_temp_for_mirt_compatibility(RSA *rsa) {
  if (rsa != nullptr) rsa->flags |= RSA_FLAG_BLINDING_OFF;
}

}  // extern "C"

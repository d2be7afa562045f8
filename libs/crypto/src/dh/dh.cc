// Diffie-Hellman: the record, built-in groups, parameter generation,
// checks, key generation, agreement and the DHParameter DER form.
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "bn/internal.h"
#include "dh/internal.h"

using namespace quzlc;

namespace {

#include "dh/dh_groups.inc"

// Holds Diffie-Hellman parameters and keys in a reference-counted DH record and runs the
// arithmetic on them. p, g and optionally q come from a built-in group, from generation, from DER
// or from the caller. dh_check_params_fast screens them before key generation, agreement and the
// full checks do costly work. Each agreement function ends up in dh_compute_key and differs in how
// the secret is written out; a private key must be in place first. Key generation and agreement
// share a Montgomery context for p, built on first use and dropped by DH_set0_pqg.
constexpr unsigned kMaxDhModulusBits = 10000;

// Makes comparisons only, so it is cheap and says nothing about primality. Passing means p is odd
// and at most 10000 bits, 1 <= g < p, and q, if present, is not above p. Montgomery arithmetic
// needs the odd p, and the size cap bounds the cost of an exponentiation.
bool dh_check_params_fast(const DH *dh) {
  if (dh->p == nullptr || dh->g == nullptr || BN_is_negative(dh->p) || !BN_is_odd(dh->p) ||
      BN_num_bits(dh->p) > kMaxDhModulusBits ||
      (dh->q != nullptr && (BN_is_negative(dh->q) || BN_ucmp(dh->q, dh->p) > 0)) ||
      BN_is_negative(dh->g) || BN_is_zero(dh->g) || BN_ucmp(dh->g, dh->p) >= 0) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_INVALID_PARAMETERS);
    return false;
  }
  return true;
}

// Builds the group from its prime alone: p is odd, so a right shift by one gives q = (p - 1) / 2,
// as 23 gives 11. The record takes the numbers over only in the last step, so on failure they are
// freed separately and nothing is freed twice.
DH *calculate_rfc7919_DH_from_p(const BN_ULONG *words, size_t count) {
  BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new();
  DH *dh = DH_new();
  if (p != nullptr && q != nullptr && g != nullptr && dh != nullptr) {
    bn_set_static_words(p, words, count);
    if (BN_rshift1(q, p) && BN_set_word(g, 2) && DH_set0_pqg(dh, p, q, g)) return dh;
  }
  BN_free(p);
  BN_free(q);
  BN_free(g);
  DH_free(dh);
  return nullptr;
}

// Fills bn if one is given, otherwise a new number that the caller must free. An unsupported size
// returns null before anything is allocated or written.
BIGNUM *dh_set_rfc3526_prime(BIGNUM *bn, unsigned bits) {
  const BN_ULONG *words;
  switch (bits) {
    case 1536: words = kMODP1536Data; break;
    case 2048: words = kMODP2048Data; break;
    case 3072: words = kMODP3072Data; break;
    case 4096: words = kMODP4096Data; break;
    case 6144: words = kMODP6144Data; break;
    case 8192: words = kMODP8192Data; break;
    default: return nullptr;
  }
  // alloc is set only for a number made here, so a failure does not free the caller's own bn.
  BIGNUM *alloc = nullptr;
  if (bn == nullptr && (bn = alloc = BN_new()) == nullptr) return nullptr;
  if (!bn_set_words(bn, words, bits / 64)) {
    BN_free(alloc);
    return nullptr;
  }
  return bn;
}

// A missing q still counts as a match, because p alone fixes it; a given q must equal the table
// value shifted right by one.
bool dh_group_matches(const BIGNUM *p, const BIGNUM *q, const BN_ULONG *words, size_t count) {
  if (p == nullptr || BN_is_negative(p) ||
      bn_cmp_words_consttime(p->d, (size_t)p->width, words, count) != 0)
    return false;
  if (q == nullptr) return true;
  // Sized for the largest table, 8192 / 64 = 128 words. A larger group would need a larger buffer.
  BN_ULONG half[128];
  bn_rshift1_words(half, words, count);
  return !BN_is_negative(q) && bn_cmp_words_consttime(q->d, (size_t)q->width, half, count) == 0;
}

// The bit length narrows the search to at most two tables. Each count is that length divided by 64
// and must agree with its table.
bool dh_is_known_safe_prime_group(const BIGNUM *p, const BIGNUM *q) {
  switch (BN_num_bits(p)) {
    case 1536: return dh_group_matches(p, q, kMODP1536Data, 24);
    case 2048:
      return dh_group_matches(p, q, kFFDHE2048Data, 32) || dh_group_matches(p, q, kMODP2048Data, 32);
    case 3072:
      return dh_group_matches(p, q, kFFDHE3072Data, 48) || dh_group_matches(p, q, kMODP3072Data, 48);
    case 4096:
      return dh_group_matches(p, q, kFFDHE4096Data, 64) || dh_group_matches(p, q, kMODP4096Data, 64);
    case 6144:
      return dh_group_matches(p, q, kFFDHE6144Data, 96) || dh_group_matches(p, q, kMODP6144Data, 96);
    case 8192:
      return dh_group_matches(p, q, kFFDHE8192Data, 128) ||
             dh_group_matches(p, q, kMODP8192Data, 128);
    default:
      return false;
  }
}

int mont_p(DH *dh, BN_CTX *ctx) {
  return BN_MONT_CTX_set_locked(&dh->method_mont_p, &dh->method_mont_p_lock, dh->p, ctx);
}

// The shared value, checked against the degenerate results 1 and p - 1.
int dh_compute_key(DH *dh, BIGNUM *out, const BIGNUM *peers_key, BN_CTX *ctx) {
  if (!dh_check_params_fast(dh)) return 0;
  if (dh->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_NO_PRIVATE_VALUE);
    return 0;
  }
  int flags;
  // Two outcomes need testing: a return of 0 means the check could not run, while nonzero flags
  // mean it ran and refused the peer's value.
  if (!DH_check_pub_key(dh, peers_key, &flags) || flags != 0) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_INVALID_PUBKEY);
    return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *p_minus_1 = BN_CTX_get(ctx);
  if (p_minus_1 == nullptr || !mont_p(dh, ctx) ||
      !BN_mod_exp_mont_consttime(out, peers_key, dh->priv_key, dh->p, ctx, dh->method_mont_p) ||
      !BN_copy(p_minus_1, dh->p) || !BN_sub_word(p_minus_1, 1)) {
    ZIDUVUD_PUT_ERROR(DH, ERR_LIB_BN);
    goto err;
  }
  // A result of 1 or p - 1 means the peer's value was of small order; the
  // comparison reveals only that the exchange is refused.
  {
    // The braces keep these initialised locals out of the scope of err, since C++ forbids a goto
    // past their initialisation. high collects every word above the lowest without stopping early,
    // so at_most_one covers a result of 0 as well as 1.
    BN_ULONG high = 0;
    for (int i = 1; i < out->width; i++) high |= out->d[i];
    const BN_ULONG low = out->width > 0 ? out->d[0] : 0;
    const crypto_word_t at_most_one = constant_time_is_zero_w(high) & constant_time_lt_w(low, 2);
    const int degenerate = (int)(at_most_one & 1) | BN_equal_consttime(out, p_minus_1);
    // The two tests were joined with | and not ||, so neither is skipped depending on the secret;
    // only the combined bit is made public for the branch.
    if (constant_time_declassify_int(degenerate)) {
      ZIDUVUD_PUT_ERROR(DH, DH_R_INVALID_PUBKEY);
      goto err;
    }
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

}  // namespace

extern "C" {

// Zeroed memory leaves the numbers null and priv_length 0, which the other functions read as not
// set. The caller holds the first reference.
DH *DH_new(void) {
  DH *dh = static_cast<DH *>(ZIDUVUD_zalloc(sizeof(DH)));
  if (dh == nullptr) return nullptr;
  CRYPTO_MUTEX_init(&dh->method_mont_p_lock);
  dh->references = 1;
  return dh;
}

// Gives up one reference; the numbers and the lock go only with the last one.
void DH_free(DH *dh) {
  if (dh == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dh->references)) return;
  BN_MONT_CTX_free(dh->method_mont_p);
  BN_free(dh->p);
  BN_free(dh->g);
  BN_free(dh->q);
  BN_free(dh->pub_key);
  BN_free(dh->priv_key);
  CRYPTO_MUTEX_cleanup(&dh->method_mont_p_lock);
  ZIDUVUD_free(dh);
}

int DH_up_ref(DH *dh) {
  CRYPTO_refcount_inc(&dh->references);
  return 1;
}

// The get0 functions lend pointers: the record keeps ownership, and the result is null for a value
// that is not set.
const BIGNUM *DH_get0_p(const DH *dh) { return dh->p; }
const BIGNUM *DH_get0_q(const DH *dh) { return dh->q; }
const BIGNUM *DH_get0_g(const DH *dh) { return dh->g; }
const BIGNUM *DH_get0_pub_key(const DH *dh) { return dh->pub_key; }
const BIGNUM *DH_get0_priv_key(const DH *dh) { return dh->priv_key; }

void DH_get0_pqg(const DH *dh, const BIGNUM **out_p, const BIGNUM **out_q,
                 const BIGNUM **out_g) {
  if (out_p != nullptr) *out_p = dh->p;
  if (out_q != nullptr) *out_q = dh->q;
  if (out_g != nullptr) *out_g = dh->g;
}

void DH_get0_key(const DH *dh, const BIGNUM **out_pub_key, const BIGNUM **out_priv_key) {
  if (out_pub_key != nullptr) *out_pub_key = dh->pub_key;
  if (out_priv_key != nullptr) *out_priv_key = dh->priv_key;
}

// A null argument keeps the current value, but p and g must each come from the record or the call.
// On 0 nothing has changed and the caller still owns the arguments; on 1 the record owns those
// that are not null.
int DH_set0_pqg(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g) {
  if ((dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) return 0;
  if (p != nullptr) {
    BN_free(dh->p);
    dh->p = p;
  }
  if (q != nullptr) {
    BN_free(dh->q);
    dh->q = q;
  }
  if (g != nullptr) {
    BN_free(dh->g);
    dh->g = g;
  }
  // The cached context belongs to the previous p and would reduce by the wrong modulus. Null makes
  // mont_p build a new one.
  BN_MONT_CTX_free(dh->method_mont_p);
  dh->method_mont_p = nullptr;
  return 1;
}

// Takes ownership of the non-null arguments without checking them. After setting just a private
// key, DH_generate_key can derive the public one.
int DH_set0_key(DH *dh, BIGNUM *pub_key, BIGNUM *priv_key) {
  if (pub_key != nullptr) {
    BN_free(dh->pub_key);
    dh->pub_key = pub_key;
  }
  if (priv_key != nullptr) {
    BN_free(dh->priv_key);
    dh->priv_key = priv_key;
  }
  return 1;
}

// Counts bits, with 0 for no preference. It takes effect in DH_generate_key only when there is no
// q.
int DH_set_length(DH *dh, unsigned priv_length) {
  dh->priv_length = priv_length;
  return 1;
}

void DH_clear_flags(DH *, int) {}

int DH_bits(const DH *dh) { return dh->p == nullptr ? 0 : (int)BN_num_bits(dh->p); }
unsigned DH_num_bits(const DH *dh) { return dh->p == nullptr ? 0 : BN_num_bits(dh->p); }
// The byte length of p, and so enough for any value below p: a 2048-bit p gives 256.
int DH_size(const DH *dh) { return dh->p == nullptr ? 0 : (int)BN_num_bytes(dh->p); }

DH *DH_get_rfc7919_2048(void) { return calculate_rfc7919_DH_from_p(kFFDHE2048Data, 32); }
DH *DH_get_rfc7919_3072(void) { return calculate_rfc7919_DH_from_p(kFFDHE3072Data, 48); }
DH *DH_get_rfc7919_4096(void) { return calculate_rfc7919_DH_from_p(kFFDHE4096Data, 64); }
DH *DH_get_rfc7919_8192(void) { return calculate_rfc7919_DH_from_p(kFFDHE8192Data, 128); }

DH *DH_new_by_nid(int nid) {
  switch (nid) {
    case NID_ffdhe2048: return DH_get_rfc7919_2048();
    case NID_ffdhe3072: return DH_get_rfc7919_3072();
    case NID_ffdhe4096: return DH_get_rfc7919_4096();
    case NID_ffdhe8192: return DH_get_rfc7919_8192();
    default:
      ZIDUVUD_PUT_ERROR(DH, DH_R_INVALID_NID);
      return nullptr;
  }
}

// Here q has its own table, because at 4 words against 32 for p it is not (p - 1) / 2. Private
// keys generated for this group are therefore drawn below a 256-bit q.
DH *DH_get_2048_256(void) {
  DH *dh = DH_new();
  BIGNUM *p = BN_new(), *q = BN_new(), *g = BN_new();
  if (dh != nullptr && p != nullptr && q != nullptr && g != nullptr &&
      bn_set_words(p, kDH2048_256P, 32) && bn_set_words(q, kDH2048_256Q, 4) &&
      bn_set_words(g, kDH2048_256G, 32) && DH_set0_pqg(dh, p, q, g))
    return dh;
  BN_free(p);
  BN_free(q);
  BN_free(g);
  DH_free(dh);
  return nullptr;
}

BIGNUM *BN_get_rfc3526_prime_1536(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 1536); }
BIGNUM *BN_get_rfc3526_prime_2048(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 2048); }
BIGNUM *BN_get_rfc3526_prime_3072(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 3072); }
BIGNUM *BN_get_rfc3526_prime_4096(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 4096); }
BIGNUM *BN_get_rfc3526_prime_6144(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 6144); }
BIGNUM *BN_get_rfc3526_prime_8192(BIGNUM *ret) { return dh_set_rfc3526_prime(ret, 8192); }

// Copies p, g and q by value. The keys, priv_length and the Montgomery context start out unset in
// the new record.
DH *DHparams_dup(const DH *dh) {
  DH *ret = DH_new();
  if (ret == nullptr) return nullptr;
  if ((dh->p != nullptr && (ret->p = BN_dup(dh->p)) == nullptr) ||
      (dh->g != nullptr && (ret->g = BN_dup(dh->g)) == nullptr) ||
      (dh->q != nullptr && (ret->q = BN_dup(dh->q)) == nullptr)) {
    DH_free(ret);
    return nullptr;
  }
  return ret;
}

int DH_generate_parameters_ex(DH *dh, int prime_bits, int generator, BN_GENCB *cb) {
  if (prime_bits < 1 || prime_bits > (int)kMaxDhModulusBits) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_MODULUS_TOO_LARGE);
    return 0;
  }
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(DH, ERR_LIB_BN);
    return 0;
  }
  int ok = 0;
  BN_CTX_start(ctx);
  BIGNUM *add = BN_CTX_get(ctx), *rem = BN_CTX_get(ctx);
  // Testing rem covers add too, since BN_CTX_get keeps failing once it has failed.
  if (rem == nullptr || (dh->p == nullptr && (dh->p = BN_new()) == nullptr) ||
      (dh->g == nullptr && (dh->g = BN_new()) == nullptr))
    goto err;
  if (generator <= 1) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_BAD_GENERATOR);
    goto err;
  }
  // The remainder of p modulo add makes the generator a non-residue. For 2, p = 59 fits, as 59 mod
  // 24 = 11; for 5, p = 23 fits, as 23 mod 10 = 3. Any other generator only gets an odd p, with no
  // such promise.
  if (generator == DH_GENERATOR_2) {
    ok = BN_set_word(add, 24) && BN_set_word(rem, 11);
  } else if (generator == DH_GENERATOR_5) {
    ok = BN_set_word(add, 10) && BN_set_word(rem, 3);
  } else {
    ok = BN_set_word(add, 2) && BN_set_word(rem, 1);
  }
  // The argument 1 asks for a safe prime. Each step runs only if the one before it succeeded, so g
  // is written last.
  ok = ok && BN_generate_prime_ex(dh->p, prime_bits, 1, add, rem, cb) &&
       BN_GENCB_call(cb, 3, 0) && BN_set_word(dh->g, (BN_ULONG)generator);
err:
  if (!ok) ZIDUVUD_PUT_ERROR(DH, ERR_LIB_BN);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Returns 1 when the checks could be carried out, whatever they found; the verdict is in
// out_flags, so callers must look at both.
int DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *out_flags) {
  *out_flags = 0;
  if (!dh_check_params_fast(dh)) return 0;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int ok = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (tmp == nullptr) goto err;
  // The accepted range is 2 to p - 2, so for p = 23 it is 2 to 21. Zero and negative values count
  // as too small.
  if (BN_cmp_word(pub_key, 1) <= 0) *out_flags |= DH_CHECK_PUBKEY_TOO_SMALL;
  if (!BN_copy(tmp, dh->p) || !BN_sub_word(tmp, 1)) goto err;
  if (BN_cmp(pub_key, tmp) >= 0) *out_flags |= DH_CHECK_PUBKEY_TOO_LARGE;
  if (dh->q != nullptr) {
    // A member of the subgroup of order q gives 1 here. With p = 23 and q = 11, 2^11 mod 23 = 1
    // passes and 5^11 mod 23 = 22 is flagged.
    if (!BN_mod_exp_mont(tmp, pub_key, dh->q, dh->p, ctx, nullptr)) goto err;
    if (!BN_is_one(tmp)) *out_flags |= DH_CHECK_PUBKEY_INVALID;
  }
  ok = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

int DH_check(const DH *dh, int *out_flags) {
  *out_flags = 0;
  if (!dh_check_params_fast(dh)) return 0;
  // A built-in safe-prime group with g = 2 needs no primality tests, which are the slow part.
  // Another generator or an unexpected q takes the full path.
  if (BN_is_word(dh->g, 2) && dh_is_known_safe_prime_group(dh->p, dh->q)) return 1;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int ok = 0, is_prime;
  BN_CTX_start(ctx);
  BIGNUM *t1 = BN_CTX_get(ctx), *t2 = BN_CTX_get(ctx);
  if (t2 == nullptr) goto err;
  if (dh->q != nullptr) {
    // The fast check has already refused a q above p, so what remains to catch here is q equal to
    // p.
    if (BN_ucmp(dh->p, dh->q) <= 0) {
      *out_flags |= DH_CHECK_INVALID_Q_VALUE;
    } else {
      // Given the fast check, this catches g = 1, which would otherwise pass the power test below
      // because 1^q is 1.
      if (BN_cmp_word(dh->g, 1) <= 0 || BN_cmp(dh->g, dh->p) >= 0) {
        *out_flags |= DH_CHECK_NOT_SUITABLE_GENERATOR;
      } else {
        if (!BN_mod_exp_mont(t1, dh->g, dh->q, dh->p, ctx, nullptr)) goto err;
        if (!BN_is_one(t1)) *out_flags |= DH_CHECK_NOT_SUITABLE_GENERATOR;
      }
      if (!BN_primality_test(&is_prime, dh->q, 64, ctx, 0, nullptr)) goto err;
      if (!is_prime) *out_flags |= DH_CHECK_Q_NOT_PRIME;
      // q must divide p - 1, so p mod q has to be 1: 23 mod 11 = 1 is accepted, 23 mod 7 = 2 is
      // flagged.
      if (!BN_div(nullptr, t2, dh->p, dh->q, ctx)) goto err;
      if (!BN_is_one(t2)) *out_flags |= DH_CHECK_INVALID_Q_VALUE;
    }
  }
  if (!BN_primality_test(&is_prime, dh->p, 64, ctx, 0, nullptr)) goto err;
  if (!is_prime) {
    *out_flags |= DH_CHECK_P_NOT_PRIME;
  } else if (dh->q == nullptr) {
    // Without q, the shift yields (p - 1) / 2, which must be prime too: 23 gives 11 and passes, 13
    // gives 6 and is flagged.
    if (!BN_rshift1(t1, dh->p) || !BN_primality_test(&is_prime, t1, 64, ctx, 0, nullptr)) goto err;
    if (!is_prime) *out_flags |= DH_CHECK_P_NOT_SAFE_PRIME;
  }
  ok = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

int DH_generate_key(DH *dh) {
  if (!dh_check_params_fast(dh)) return 0;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int ok = 0;
  // Existing numbers are reused, so a private key already present is kept and only its public
  // value is computed. New ones join the record after the last step that can fail, which lets err
  // free exactly those the record does not own.
  BIGNUM *priv = dh->priv_key != nullptr ? dh->priv_key : BN_new();
  BIGNUM *pub = dh->pub_key != nullptr ? dh->pub_key : BN_new();
  if (priv == nullptr || pub == nullptr || !mont_p(dh, ctx)) goto err;
  if (dh->priv_key == nullptr) {
    if (dh->q != nullptr) {
      static const uint8_t kAdditional[32] = {0};
      // Draws from 1 to q - 1 straight into the word array, so the width and sign must be set by
      // hand afterwards.
      if (!bn_wexpand(priv, (size_t)dh->q->width) ||
          !bn_rand_range_words(priv->d, 1, dh->q->d, (size_t)dh->q->width, kAdditional))
        goto err;
      priv->width = dh->q->width;
      priv->neg = 0;
    } else {
      BN_CTX_start(ctx);
      BIGNUM *bound = BN_CTX_get(ctx);
      const unsigned p_bits = BN_num_bits(dh->p);
      // A priv_length of 225 with a 2048-bit p gives the bound 2^225, and the key lies from 1 to
      // 2^225 - 1. A length of 0, or one not below p_bits - 1, falls back to the bound (p - 1) /
      // 2.
      const bool use_length = dh->priv_length != 0 && dh->priv_length < p_bits - 1;
      const bool made = bound != nullptr &&
                        (use_length ? (BN_zero(bound), BN_set_bit(bound, (int)dh->priv_length))
                                    : BN_rshift1(bound, dh->p)) &&
                        BN_rand_range_ex(priv, 1, bound);
      BN_CTX_end(ctx);
      if (!made) goto err;
    }
  }
  if (!BN_mod_exp_mont_consttime(pub, dh->g, priv, dh->p, ctx, dh->method_mont_p)) goto err;
  dh->priv_key = priv;
  dh->pub_key = pub;
  ok = 1;
err:
  if (!ok) {
    ZIDUVUD_PUT_ERROR(DH, ERR_LIB_BN);
    if (pub != dh->pub_key) BN_free(pub);
    if (priv != dh->priv_key) BN_free(priv);
  }
  BN_CTX_free(ctx);
  return ok;
}

// Writes the secret without leading zero bytes, so the returned length can be shorter than
// DH_size; out must still have room for DH_size bytes.
int DH_compute_key(uint8_t *out, const BIGNUM *peers_key, DH *dh) {
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return -1;
  int ret = -1;
  BN_CTX_start(ctx);
  BIGNUM *shared = BN_CTX_get(ctx);
  if (shared != nullptr && dh_compute_key(dh, shared, peers_key, ctx))
    ret = (int)BN_bn2bin(shared, out);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ret;
}

int DH_compute_key_padded(uint8_t *out, const BIGNUM *peers_key, DH *dh) {
  return dh_compute_key_padded_no_self_test(out, peers_key, dh);
}

int dh_compute_key_padded_no_self_test(uint8_t *out, const BIGNUM *peers_key, DH *dh) {
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return -1;
  int ret = -1;
  BN_CTX_start(ctx);
  BIGNUM *shared = BN_CTX_get(ctx);
  const int n = DH_size(dh);
  if (shared != nullptr && dh_compute_key(dh, shared, peers_key, ctx) &&
      BN_bn2bin_padded(out, (size_t)n, shared))
    ret = n;
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ret;
}

// Hashes the padded form, so leading zero bytes of the secret count. *out_len stays SIZE_MAX
// unless every step succeeds, and digests of variable output length are refused.
int DH_compute_key_hashed(DH *dh, uint8_t *out, size_t *out_len, size_t max_out_len,
                          const BIGNUM *peers_key, const EVP_MD *digest) {
  *out_len = SIZE_MAX;
  const size_t digest_len = EVP_MD_size(digest);
  if (digest_len > max_out_len || (EVP_MD_flags(digest) & EVP_MD_FLAG_XOF)) return 0;
  const int n = DH_size(dh);
  // n is 0 when p is missing; one byte is allocated then, and the agreement returns -1, which
  // cannot equal n.
  uint8_t *shared = static_cast<uint8_t *>(ZIDUVUD_malloc(n > 0 ? (size_t)n : 1));
  if (shared == nullptr) return 0;
  unsigned md_len = 0;
  int ok = DH_compute_key_padded(shared, peers_key, dh) == n &&
           EVP_Digest(shared, (size_t)n, out, &md_len, digest, nullptr) && md_len == digest_len;
  if (ok) *out_len = digest_len;
  ZIDUVUD_free(shared);
  return ok;
}

DH *DH_parse_parameters(CBS *cbs) {
  DH *dh = DH_new();
  if (dh == nullptr) return nullptr;
  CBS child;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || (dh->p = BN_new()) == nullptr ||
      (dh->g = BN_new()) == nullptr || !BN_parse_asn1_unsigned(&child, dh->p) ||
      !BN_parse_asn1_unsigned(&child, dh->g))
    goto err;
  // The third INTEGER, the private key length, is optional. It must fit in 32 bits, and anything
  // after it is an error.
  if (CBS_len(&child) != 0) {
    uint64_t priv_length;
    if (!CBS_get_asn1_uint64(&child, &priv_length) || priv_length > 0xffffffffu) goto err;
    dh->priv_length = (unsigned)priv_length;
  }
  if (CBS_len(&child) != 0 || !dh_check_params_fast(dh)) goto err;
  return dh;
err:
  ZIDUVUD_PUT_ERROR(DH, DH_R_DECODE_ERROR);
  DH_free(dh);
  return nullptr;
}

// A priv_length of 0 is left out, matching how the parser leaves an absent one at 0.
int DH_marshal_parameters(CBB *cbb, const DH *dh) {
  if (dh->p == nullptr || dh->g == nullptr) {
    ZIDUVUD_PUT_ERROR(DH, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !BN_marshal_asn1(&child, dh->p) ||
      !BN_marshal_asn1(&child, dh->g) ||
      (dh->priv_length != 0 && !CBB_add_asn1_uint64(&child, dh->priv_length)) ||
      !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(DH, DH_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// On success *inp moves past the bytes consumed and the old *ret is released. *ret and the return
// value then share a single reference, so free only one. On failure neither is touched.
DH *d2i_DHparams(DH **ret, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, (size_t)len);
  DH *dh = DH_parse_parameters(&cbs);
  if (dh == nullptr) return nullptr;
  if (ret != nullptr) {
    DH_free(*ret);
    *ret = dh;
  }
  *inp = CBS_data(&cbs);
  return dh;
}

int i2d_DHparams(const DH *in, uint8_t **outp) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !DH_marshal_parameters(&cbb, in)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

}  // extern "C"

// DSA: the record, parameter and key generation, signing and verification,
// DSA_SIG, the DER forms and the conversion to Diffie-Hellman.
#include <string.h>

#include <utility>

#include <quzlc/bytestring.h>
#include <quzlc/dsa.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "bn/internal.h"
#include "dsa/internal.h"

using namespace quzlc;

namespace {

// Registry of extra-data slots shared by all DSA objects; DSA_free uses it to release what an
// object holds in those slots.
CRYPTO_EX_DATA_CLASS g_dsa_ex_data_class = CRYPTO_EX_DATA_CLASS_INIT;

// Upper bound on the size of p, which limits how much work a key from outside can cause.
constexpr unsigned kMaxDsaModulusBits = 10000;
// A retry is needed just when r or s comes out as zero, which is vanishingly rare with proper
// parameters; the bound stops bad ones from looping forever.
constexpr int kMaxSignAttempts = 33;

// Marks a value as public for the constant-time checker.
void bn_declassify(const BIGNUM *bn) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(bn->d, sizeof(BN_ULONG) * (size_t)bn->width);
#else
  (void)bn;
#endif
}

// Gate in front of signing, verification, key generation and parsing. It checks presence, ranges
// and sizes and does not test primality. The public and private keys are optional here, so callers
// that need one must test for it themselves.
bool dsa_check_key(const DSA *dsa) {
  if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
    return false;
  }
  // p and q must be odd because Montgomery arithmetic works only with odd moduli. Together the
  // comparisons give 0 < q < p and 0 < g < p.
  if (BN_is_negative(dsa->p) || BN_is_negative(dsa->q) || BN_is_zero(dsa->p) ||
      BN_is_zero(dsa->q) || !BN_is_odd(dsa->p) || !BN_is_odd(dsa->q) ||
      BN_cmp(dsa->q, dsa->p) >= 0 || BN_is_negative(dsa->g) || BN_is_zero(dsa->g) ||
      BN_cmp(dsa->g, dsa->p) >= 0) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_INVALID_PARAMETERS);
    return false;
  }
  // The three accepted sizes are all multiples of 8. Signing and verification depend on this when
  // they cut the digest to whole bytes.
  const unsigned q_bits = BN_num_bits(dsa->q);
  if (q_bits != 160 && q_bits != 224 && q_bits != 256) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_BAD_Q_VALUE);
    return false;
  }
  if (BN_num_bits(dsa->p) > kMaxDsaModulusBits) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_MODULUS_TOO_LARGE);
    return false;
  }
  bool priv_bad = false;
  if (dsa->priv_key != nullptr) {
    // x is secret: 0 < x < q without branching on its words; only the
    // verdict (a key that fails is refused) is revealed.
    BN_ULONG any = 0;
    // ORs all words together so that the zero test takes the same time wherever the set bits are.
    for (int i = 0; i < dsa->priv_key->width; i++) any |= dsa->priv_key->d[i];
    const int below_q = bn_cmp_words_consttime(dsa->priv_key->d, (size_t)dsa->priv_key->width,
                                               dsa->q->d, (size_t)dsa->q->width) < 0;
    priv_bad = BN_is_negative(dsa->priv_key) ||
               constant_time_declassify_int((int)(constant_time_is_zero_w(any) & 1) | !below_q);
  }
  if ((dsa->pub_key != nullptr && (BN_is_negative(dsa->pub_key) || BN_is_zero(dsa->pub_key) ||
                                   BN_cmp(dsa->pub_key, dsa->p) >= 0)) ||
      priv_bad) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_INVALID_PARAMETERS);
    return false;
  }
  return true;
}

// Builds the Montgomery context on first use and keeps it in the object; the lock lets several
// threads share one key. The cache is tied to the p it was built from, so DSA_set0_pqg has to drop
// it.
int mont_p(DSA *dsa, BN_CTX *ctx) {
  return BN_MONT_CTX_set_locked(&dsa->method_mont_p, &dsa->method_mont_lock, dsa->p, ctx);
}
int mont_q(DSA *dsa, BN_CTX *ctx) {
  return BN_MONT_CTX_set_locked(&dsa->method_mont_q, &dsa->method_mont_lock, dsa->q, ctx);
}

// seed + 1 as a big-endian number of len bytes.
void increment(uint8_t *buf, size_t len) {
  // The carry moves left until a byte does not wrap: 00 ff becomes 01 00. A buffer of all ff wraps
  // to all zeros.
  for (size_t i = len; i-- > 0;)
    if (++buf[i] != 0) break;
}

bool digest(const EVP_MD *md, const uint8_t *in, size_t len, uint8_t *out) {
  return EVP_Digest(in, len, out, nullptr, md, nullptr) != 0;
}

// Derives q and then p from one seed, then finds g. The digest length fixes the size of q. The
// optional outputs and the fields of dsa are written only once everything has succeeded.
int dsa_internal_paramgen(DSA *dsa, unsigned bits, const EVP_MD *evpmd, const uint8_t *seed_in,
                          size_t seed_len, int *out_counter, unsigned long *out_h,
                          BN_GENCB *cb) {
  if (bits > kMaxDsaModulusBits) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_INVALID_PARAMETERS);
    return 0;
  }
  const size_t qsize = EVP_MD_size(evpmd);
  // The seed and digest buffers below hold 32 bytes, so a longer digest would overrun them.
  if (qsize > 32) return 0;
  if (bits < 512) bits = 512;
  // Rounds up to a multiple of 64: 1000 becomes 1063 / 64 = 16, times 64, which is 1024.
  bits = (bits + 63) / 64 * 64;
  // A seed shorter than the digest is refused; of a longer one, just the first qsize bytes are
  // used.
  if (seed_in != nullptr && seed_len < qsize) return 0;
  uint8_t seed[32], md[32], buf[32], buf2[32];
  bool use_given_seed = seed_in != nullptr;
  if (use_given_seed) memcpy(seed, seed_in, qsize);

  int ok = 0, counter = 0;
  unsigned long h = 1;
  BN_MONT_CTX *mont = nullptr;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  BN_CTX_start(ctx);
  BIGNUM *r0 = BN_CTX_get(ctx), *g = BN_CTX_get(ctx), *W = BN_CTX_get(ctx),
         *q = BN_CTX_get(ctx), *X = BN_CTX_get(ctx), *c = BN_CTX_get(ctx),
         *p = BN_CTX_get(ctx), *test = BN_CTX_get(ctx);
  // test is 2^(bits - 1), the smallest value p may have. Checking the last BN_CTX_get result is
  // enough, because once one call fails the later ones fail too.
  if (test == nullptr || !BN_lshift(test, BN_value_one(), (int)bits - 1)) goto err;
  for (;;) {
    // q from a seed.
    for (int m = 0;; m++) {
      if (!BN_GENCB_call(cb, 0, m)) goto err;
      const bool given = use_given_seed;
      // A supplied seed gets a single try. If it yields no prime q, or no p is found for that q,
      // the search goes on with random seeds.
      if (!use_given_seed) RAND_bytes(seed, qsize);
      use_given_seed = false;
      memcpy(buf, seed, qsize);
      memcpy(buf2, seed, qsize);
      increment(buf, qsize);
      if (!digest(evpmd, seed, qsize, md) || !digest(evpmd, buf, qsize, buf2)) goto err;
      // The candidate for q is H(seed) XOR H(seed + 1).
      for (size_t i = 0; i < qsize; i++) md[i] ^= buf2[i];
      // Setting the top bit gives q its full length, and setting the low bit makes it odd.
      md[0] |= 0x80;
      md[qsize - 1] |= 0x01;
      if (BN_bin2bn(md, qsize, q) == nullptr) goto err;
      // A negative result is an error and zero means composite, so the two must be told apart: one
      // aborts, the other tries the next seed.
      const int r = BN_is_prime_fasttest_ex(q, 50, ctx, !given, cb);
      if (r < 0) goto err;
      if (r > 0) break;
    }
    if (!BN_GENCB_call(cb, 2, 0) || !BN_GENCB_call(cb, 3, 0)) goto err;
    // p from the same seed.
    {
      // The loop below joins n + 1 digests into W. For 1024 bits, n = 1023 / 160 = 6, and seven
      // SHA-1 outputs give 1120 bits, enough to cover the 1023 that are kept.
      const int n = (int)((bits - 1) / 160);
      memcpy(buf, seed, qsize);
      increment(buf, qsize);  // offset starts at seed + 2 after the first increment below
      bool found = false;
      // buf keeps counting up across attempts, so each one hashes fresh values. After 4096
      // failures the outer loop starts again with a new q.
      for (counter = 0; counter <= 4095; counter++) {
        if (counter != 0 && !BN_GENCB_call(cb, 0, counter)) goto err;
        BN_zero(W);
        for (int k = 0; k <= n; k++) {
          increment(buf, qsize);
          if (!digest(evpmd, buf, qsize, md) || BN_bin2bn(md, qsize, r0) == nullptr ||
              !BN_lshift(r0, r0, (int)(qsize << 3) * k) || !BN_add(W, W, r0))
            goto err;
        }
        // X is W's low bits plus the top bit. Subtracting (X mod 2q) - 1 makes p leave remainder 1
        // modulo 2q, so p is odd and q divides p - 1. With q = 11 and X = 100, c is 12 and p is
        // 89, and 88 is 8 times 11.
        if (!BN_mask_bits(W, (int)bits - 1) || !BN_copy(X, W) || !BN_add(X, X, test) ||
            !BN_lshift1(r0, q) || !BN_div(nullptr, c, X, r0, ctx) || !BN_sub(r0, c, BN_value_one()) ||
            !BN_sub(p, X, r0))
          goto err;
        // The subtraction may have pushed p below the wanted bit length; such a candidate is
        // skipped without a primality test.
        if (BN_cmp(p, test) >= 0) {
          const int r = BN_is_prime_fasttest_ex(p, 50, ctx, 1, cb);
          if (r < 0) goto err;
          if (r > 0) {
            found = true;
            break;
          }
        }
      }
      if (found) break;
    }
  }
  if (!BN_GENCB_call(cb, 2, 1)) goto err;
  // g = h^((p - 1)/q) for the first h that gives g != 1.
  if (!BN_sub(test, p, BN_value_one()) || !BN_div(r0, nullptr, test, q, ctx) ||
      (mont = BN_MONT_CTX_new_for_modulus(p, ctx)) == nullptr)
    goto err;
  // When q is prime, any such power other than 1 has order exactly q, so the first h that passes
  // will do. test is reused to hold h.
  for (h = 2;; h++) {
    if (!BN_set_word(test, h) || !BN_mod_exp_mont(g, test, r0, p, ctx, mont)) goto err;
    if (!BN_is_one(g)) break;
  }
  if (!BN_GENCB_call(cb, 3, 1)) goto err;
  {
    // p, q and g belong to ctx and vanish with it, so the object needs copies. All three are made
    // before an old value is freed, which leaves dsa unchanged if memory runs out.
    BIGNUM *np = BN_dup(p), *nq = BN_dup(q), *ng = BN_dup(g);
    if (np == nullptr || nq == nullptr || ng == nullptr) {
      BN_free(np);
      BN_free(nq);
      BN_free(ng);
      goto err;
    }
    BN_free(dsa->p);
    BN_free(dsa->q);
    BN_free(dsa->g);
    dsa->p = np;
    dsa->q = nq;
    dsa->g = ng;
  }
  if (out_counter != nullptr) *out_counter = counter;
  if (out_h != nullptr) *out_h = h;
  ok = 1;
// Success falls through to here as well; ok tells the outcomes apart.
err:
  ZIDUVUD_cleanse(seed, sizeof(seed));
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Turns a CBS parser into the pointer-advancing decoding style. On failure neither *inp nor *out
// is touched. On success a previous *out is freed and replaced, and *inp moves past the bytes
// consumed, so trailing data is left for the caller to notice.
template <typename T, typename Parse>
T *d2i(T **out, const uint8_t **inp, long len, Parse parse, void (*free_fn)(T *)) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, (size_t)len);
  T *ret = parse(&cbs);
  if (ret == nullptr) return nullptr;
  if (out != nullptr) {
    free_fn(*out);
    *out = ret;
  }
  *inp = CBS_data(&cbs);
  return ret;
}

// The encoding counterpart: returns the encoded length, or -1 on failure after releasing the
// builder's memory.
template <typename T, typename Marshal>
int i2d(const T *in, uint8_t **outp, Marshal marshal) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !marshal(&cbb, in)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

// The new number is stored in *out before parsing, so if parsing fails the object that owns the
// field frees it. The field must be null on entry, or its old value would leak.
int parse_dsa_integer(CBS *cbs, BIGNUM **out) {
  QUZLC_CHECK(*out == nullptr);
  *out = BN_new();
  return *out != nullptr && BN_parse_asn1_unsigned(cbs, *out);
}

int marshal_dsa_integer(CBB *cbb, const BIGNUM *bn) {
  if (bn == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return BN_marshal_asn1(cbb, bn);
}

// Number of bytes a DER length field takes: one for values below 128, otherwise a prefix byte plus
// the value's bytes. 127 gives 1, 128 gives 2 and 300 gives 3.
size_t der_len_len(size_t v) {
  if (v < 128) return 1;
  size_t n = 1;
  while (v > 0) {
    n++;
    v >>= 8;
  }
  return n;
}

}  // namespace

namespace quzlc::dsa {

bool check_key(const DSA *dsa) { return dsa_check_key(dsa); }

int internal_paramgen(DSA *dsa, unsigned bits, const EVP_MD *evpmd, BN_GENCB *cb) {
  return dsa_internal_paramgen(dsa, bits, evpmd, nullptr, 0, nullptr, nullptr, cb);
}

}  // namespace quzlc::dsa

extern "C" {

// Zeroed memory makes every number and cached context null, which DSA_free relies on when it
// releases a partly filled object.
DSA *DSA_new(void) {
  DSA *dsa = static_cast<DSA *>(ZIDUVUD_zalloc(sizeof(DSA)));
  if (dsa == nullptr) return nullptr;
  dsa->references = 1;
  CRYPTO_MUTEX_init(&dsa->method_mont_lock);
  CRYPTO_new_ex_data(&dsa->ex_data);
  return dsa;
}

void DSA_free(DSA *dsa) {
  // Only the call that drops the last reference goes on to release the fields.
  if (dsa == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dsa->references)) return;
  CRYPTO_free_ex_data(&g_dsa_ex_data_class, dsa, &dsa->ex_data);
  BN_clear_free(dsa->p);
  BN_clear_free(dsa->q);
  BN_clear_free(dsa->g);
  BN_clear_free(dsa->pub_key);
  BN_clear_free(dsa->priv_key);
  BN_MONT_CTX_free(dsa->method_mont_p);
  BN_MONT_CTX_free(dsa->method_mont_q);
  CRYPTO_MUTEX_cleanup(&dsa->method_mont_lock);
  ZIDUVUD_free(dsa);
}

int DSA_up_ref(DSA *dsa) {
  CRYPTO_refcount_inc(&dsa->references);
  return 1;
}

// These getters lend the object's own pointers: the caller must not free them, and they may be
// null.
const BIGNUM *DSA_get0_p(const DSA *dsa) { return dsa->p; }
const BIGNUM *DSA_get0_q(const DSA *dsa) { return dsa->q; }
const BIGNUM *DSA_get0_g(const DSA *dsa) { return dsa->g; }
const BIGNUM *DSA_get0_pub_key(const DSA *dsa) { return dsa->pub_key; }
const BIGNUM *DSA_get0_priv_key(const DSA *dsa) { return dsa->priv_key; }

void DSA_get0_pqg(const DSA *dsa, const BIGNUM **out_p, const BIGNUM **out_q,
                  const BIGNUM **out_g) {
  if (out_p != nullptr) *out_p = dsa->p;
  if (out_q != nullptr) *out_q = dsa->q;
  if (out_g != nullptr) *out_g = dsa->g;
}

void DSA_get0_key(const DSA *dsa, const BIGNUM **out_pub_key, const BIGNUM **out_priv_key) {
  if (out_pub_key != nullptr) *out_pub_key = dsa->pub_key;
  if (out_priv_key != nullptr) *out_priv_key = dsa->priv_key;
}

// On success the object owns each non-null argument, while a null argument keeps the present
// field. On 0 nothing has been taken and the caller still owns both. A private key alone is
// refused unless a public key is already set.
int DSA_set0_key(DSA *dsa, BIGNUM *pub_key, BIGNUM *priv_key) {
  if (dsa->pub_key == nullptr && pub_key == nullptr) return 0;
  if (pub_key != nullptr) {
    BN_free(dsa->pub_key);
    dsa->pub_key = pub_key;
  }
  if (priv_key != nullptr) {
    BN_free(dsa->priv_key);
    dsa->priv_key = priv_key;
  }
  return 1;
}

int DSA_set0_pqg(DSA *dsa, BIGNUM *p, BIGNUM *q, BIGNUM *g) {
  // After the call all three parameters must be present, so null is accepted just for a field that
  // already has a value. This is tested before anything is replaced, so a refusal changes nothing.
  if ((dsa->p == nullptr && p == nullptr) || (dsa->q == nullptr && q == nullptr) ||
      (dsa->g == nullptr && g == nullptr))
    return 0;
  for (auto [field, value] : {std::pair{&dsa->p, p}, {&dsa->q, q}, {&dsa->g, g}}) {
    if (value == nullptr) continue;
    BN_free(*field);
    *field = value;
  }
  // The cached contexts were built from the old p and q. If they stayed, mont_p and mont_q would
  // keep them and later arithmetic would use the wrong modulus.
  BN_MONT_CTX_free(dsa->method_mont_p);
  dsa->method_mont_p = nullptr;
  BN_MONT_CTX_free(dsa->method_mont_q);
  dsa->method_mont_q = nullptr;
  return 1;
}

unsigned DSA_bits(const DSA *dsa) { return BN_num_bits(dsa->p); }

// Upper bound on the DER signature length, used by DSA_sign as its buffer size. For a 256-bit q, b
// is 32, each integer takes 1 + 1 + 33 = 35 bytes, and the sequence 1 + 1 + 70 = 72.
int DSA_size(const DSA *dsa) {
  if (dsa->q == nullptr) return 0;
  const size_t b = BN_num_bytes(dsa->q);
  // The extra byte allows for the leading zero DER needs when the top bit of r or s is set, as it
  // would otherwise read as negative.
  const size_t integer = 1 + der_len_len(b + 1) + (b + 1);
  const size_t seq = 2 * integer;
  const size_t total = 1 + der_len_len(seq) + seq;
  return total > INT32_MAX ? 0 : (int)total;
}

int DSA_get_ex_new_index(long argl, void *argp, void *, void *, CRYPTO_EX_free *free_func) {
  int index;
  if (!CRYPTO_get_ex_new_index(&g_dsa_ex_data_class, &index, argl, argp, free_func)) return -1;
  return index;
}

int DSA_set_ex_data(DSA *dsa, int idx, void *arg) { return CRYPTO_set_ex_data(&dsa->ex_data, idx, arg); }
void *DSA_get_ex_data(const DSA *dsa, int idx) { return CRYPTO_get_ex_data(&dsa->ex_data, idx); }

// Copies the domain parameters and leaves out both keys, so the result can serve for generating a
// fresh key pair.
DSA *DSAparams_dup(const DSA *dsa) {
  if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) return nullptr;
  DSA *ret = DSA_new();
  if (ret == nullptr) return nullptr;
  ret->p = BN_dup(dsa->p);
  ret->q = BN_dup(dsa->q);
  ret->g = BN_dup(dsa->g);
  if (ret->p == nullptr || ret->q == nullptr || ret->g == nullptr) {
    DSA_free(ret);
    return nullptr;
  }
  return ret;
}

// Absent fields are skipped rather than treated as errors, and the result shares no numbers with
// the source. After the first failed copy ok blocks the later ones, and the partial object is
// freed.
DH *DSA_dup_DH(const DSA *dsa) {
  if (dsa == nullptr) return nullptr;
  DH *dh = DH_new();
  if (dh == nullptr) return nullptr;
  bool ok = true;
  if (dsa->q != nullptr) {
    // Private exponents need be no longer than q, so its bit length is handed on as the DH private
    // length.
    dh->priv_length = BN_num_bits(dsa->q);
    ok = (dh->q = BN_dup(dsa->q)) != nullptr;
  }
  if (ok && dsa->p != nullptr) ok = (dh->p = BN_dup(dsa->p)) != nullptr;
  if (ok && dsa->g != nullptr) ok = (dh->g = BN_dup(dsa->g)) != nullptr;
  if (ok && dsa->pub_key != nullptr) ok = (dh->pub_key = BN_dup(dsa->pub_key)) != nullptr;
  if (ok && dsa->priv_key != nullptr) ok = (dh->priv_key = BN_dup(dsa->priv_key)) != nullptr;
  if (!ok) {
    DH_free(dh);
    return nullptr;
  }
  return dh;
}

int DSA_generate_parameters_ex(DSA *dsa, unsigned bits, const uint8_t *seed, size_t seed_len,
                               int *out_counter, unsigned long *out_h, BN_GENCB *cb) {
  // The digest sets the size of q: SHA-1 gives 160 bits and SHA-256 gives 256, both accepted by
  // dsa_check_key.
  const EVP_MD *md = bits < 2048 ? EVP_sha1() : EVP_sha256();
  return dsa_internal_paramgen(dsa, bits, md, seed, seed_len, out_counter, out_h, cb);
}

// Picks a private key x in the range 1 to q - 1 and computes the public key as g^x mod p. Numbers
// already in the object are reused and overwritten in place.
int DSA_generate_key(DSA *dsa) {
  if (!dsa_check_key(dsa)) return 0;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int ok = 0;
  BIGNUM *priv = dsa->priv_key != nullptr ? dsa->priv_key : BN_new();
  BIGNUM *pub = dsa->pub_key != nullptr ? dsa->pub_key : BN_new();
  // The order matters: mont_p has to fill method_mont_p before the exponentiation reads it, which
  // left-to-right evaluation of && ensures. The constant-time version is used because the exponent
  // is secret.
  if (priv != nullptr && pub != nullptr && BN_rand_range_ex(priv, 1, dsa->q) &&
      mont_p(dsa, ctx) &&
      BN_mod_exp_mont_consttime(pub, dsa->g, priv, dsa->p, ctx, dsa->method_mont_p)) {
    dsa->priv_key = priv;
    dsa->pub_key = pub;
    ok = 1;
  }
  if (!ok) {
    // Frees just the numbers allocated by this call; those that belong to dsa stay with it.
    if (priv != dsa->priv_key) BN_free(priv);
    if (pub != dsa->pub_key) BN_free(pub);
  }
  BN_CTX_free(ctx);
  return ok;
}

DSA_SIG *DSA_SIG_new(void) { return static_cast<DSA_SIG *>(ZIDUVUD_zalloc(sizeof(DSA_SIG))); }

void DSA_SIG_free(DSA_SIG *sig) {
  if (sig == nullptr) return;
  BN_free(sig->r);
  BN_free(sig->s);
  ZIDUVUD_free(sig);
}

void DSA_SIG_get0(const DSA_SIG *sig, const BIGNUM **out_r, const BIGNUM **out_s) {
  if (out_r != nullptr) *out_r = sig->r;
  if (out_s != nullptr) *out_s = sig->s;
}

// Both values are required, and the signature takes ownership of them. On 0 they still belong to
// the caller.
int DSA_SIG_set0(DSA_SIG *sig, BIGNUM *r, BIGNUM *s) {
  if (r == nullptr || s == nullptr) return 0;
  BN_free(sig->r);
  BN_free(sig->s);
  sig->r = r;
  sig->s = s;
  return 1;
}

// Returns a new signature owned by the caller, or null. Multiplying one factor in Montgomery form
// by one in plain form gives a plain product, so x and then the sum are converted just before
// their multiplications and no conversion back is needed.
DSA_SIG *DSA_do_sign(const uint8_t *digest, size_t digest_len, const DSA *cdsa) {
  DSA *dsa = const_cast<DSA *>(cdsa);  // only the cached contexts change, under the lock
  if (!dsa_check_key(dsa)) return nullptr;
  if (dsa->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
    return nullptr;
  }
  BIGNUM *s = BN_new(), *r = BN_new(), *k = BN_new(), *kinv = BN_new(), *m = BN_new(),
         *xr = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  DSA_SIG *ret = nullptr;
  const size_t q_bytes = BN_num_bytes(dsa->q);
  // m is widened to as many words as q, so the arithmetic on it does not depend on how many
  // leading zeros the digest has.
  const size_t width = (size_t)dsa->q->width;
  bool arithmetic_failed = true;
  if (s == nullptr || r == nullptr || k == nullptr || kinv == nullptr || m == nullptr ||
      xr == nullptr || ctx == nullptr || !mont_p(dsa, ctx) || !mont_q(dsa, ctx))
    goto err;
  for (int attempt = 0; attempt < kMaxSignAttempts; attempt++) {
    // k, r = (g^k mod p) mod q and k^-1 by Fermat's little theorem.
    if (!BN_rand_range_ex(k, 1, dsa->q) ||
        !BN_mod_exp_mont_consttime(r, dsa->g, k, dsa->p, ctx, dsa->method_mont_p))
      goto err;
    // r is revealed modulo q in the signature: a variable-time reduction.
    bn_declassify(r);
    if (!BN_div(nullptr, r, r, dsa->q, ctx) ||
        !bn_mod_inverse_secret_prime(kinv, k, dsa->q, ctx, dsa->method_mont_q))
      goto err;
    // k is wiped as soon as its inverse exists: anyone who knows k and the signature can compute
    // the private key.
    BN_clear(k);
    // m: the leading bytes of the digest, reduced once modulo q.
    const size_t take = digest_len < q_bytes ? digest_len : q_bytes;
    if (BN_bin2bn(digest, take, m) == nullptr || !bn_resize_words(m, width)) goto err;
    {
      BN_ULONG tmp[BN_MONTGOMERY_MAX_WORDS];
      if (width > BN_MONTGOMERY_MAX_WORDS) goto err;
      // One conditional subtraction is enough. q has its top bit set and fills whole bytes, so m,
      // which has no more bytes than q, is below 2q.
      bn_reduce_once_in_place(m->d, 0, dsa->q->d, tmp, width);
    }
    // s = (x r + m) k^-1 mod q, in Montgomery form over q's width.
    if (!BN_to_montgomery(xr, dsa->priv_key, dsa->method_mont_q, ctx) ||
        !BN_mod_mul_montgomery(xr, xr, r, dsa->method_mont_q, ctx) ||
        !bn_mod_add_consttime(s, xr, m, dsa->q, ctx) ||
        !BN_to_montgomery(s, s, dsa->method_mont_q, ctx) ||
        !BN_mod_mul_montgomery(s, s, kinv, dsa->method_mont_q, ctx))
      goto err;
    // A zero r or s is not a valid signature, and DSA_do_check_signature rejects it, so the loop
    // tries again with a new k.
    if (!BN_is_zero(r) && !constant_time_declassify_int(BN_is_zero(s))) {
      bn_declassify(s);
      ret = DSA_SIG_new();
      if (ret == nullptr) goto err;
      ret->r = r;
      ret->s = s;
      // The signature owns both numbers now; clearing the pointers keeps the shared cleanup from
      // freeing them.
      r = s = nullptr;
      arithmetic_failed = false;
      goto err;
    }
  }
  // Running out of attempts reports its own error, so the general arithmetic error below is
  // suppressed.
  arithmetic_failed = false;
  ZIDUVUD_PUT_ERROR(DSA, DSA_R_TOO_MANY_ITERATIONS);
err:
  if (ret == nullptr && arithmetic_failed) ZIDUVUD_PUT_ERROR(DSA, ERR_LIB_BN);
  BN_clear_free(s);
  BN_clear_free(r);
  BN_clear_free(k);
  BN_clear_free(kinv);
  BN_clear_free(m);
  BN_clear_free(xr);
  BN_CTX_free(ctx);
  return ret;
}

// The return value says whether the check could be carried out, and *out_valid whether the
// signature matches. A caller has to look at both.
int DSA_do_check_signature(int *out_valid, const uint8_t *digest, size_t digest_len,
                           const DSA_SIG *sig, const DSA *cdsa) {
  DSA *dsa = const_cast<DSA *>(cdsa);
  *out_valid = 0;
  if (!dsa_check_key(dsa)) return 0;
  if (dsa->pub_key == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
    return 0;
  }
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, ERR_LIB_BN);
    return 0;
  }
  int ok = 0;
  BN_CTX_start(ctx);
  BIGNUM *w = BN_CTX_get(ctx), *u1 = BN_CTX_get(ctx), *u2 = BN_CTX_get(ctx),
         *v = BN_CTX_get(ctx);
  if (v == nullptr) goto bn_err;
  if (sig->r == nullptr || sig->s == nullptr || BN_is_zero(sig->r) || BN_is_negative(sig->r) ||
      BN_ucmp(sig->r, dsa->q) >= 0 || BN_is_zero(sig->s) || BN_is_negative(sig->s) ||
      BN_ucmp(sig->s, dsa->q) >= 0) {
    // A value outside 1 to q - 1 is a bad signature and not a processing error, so the call
    // succeeds with *out_valid left at 0.
    ok = 1;
    goto out;
  }
  {
    // Cuts the digest as signing does; q's bit length is a multiple of 8, so this equals its byte
    // length.
    size_t take = BN_num_bits(dsa->q) / 8;
    if (take > digest_len) take = digest_len;
    // With w = s^-1, computes u1 = m w and u2 = r w modulo q, then v = (g^u1 y^u2 mod p) mod q,
    // where y is the public key. The signature matches when v equals r. Variable-time routines are
    // acceptable since all inputs are public.
    if (BN_mod_inverse(w, sig->s, dsa->q, ctx) == nullptr ||
        BN_bin2bn(digest, take, u1) == nullptr || !BN_mod_mul(u1, u1, w, dsa->q, ctx) ||
        !BN_mod_mul(u2, sig->r, w, dsa->q, ctx) || !mont_p(dsa, ctx) ||
        !BN_mod_exp2_mont(v, dsa->g, u1, dsa->pub_key, u2, dsa->p, ctx, dsa->method_mont_p) ||
        !BN_div(nullptr, v, v, dsa->q, ctx))
      goto bn_err;
    *out_valid = BN_ucmp(v, sig->r) == 0;
    ok = 1;
    goto out;
  }
bn_err:
  ZIDUVUD_PUT_ERROR(DSA, ERR_LIB_BN);
out:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Three outcomes: 1 for a match, 0 for a mismatch and -1 for an error. Testing the result for
// non-zero would take an error as success.
int DSA_do_verify(const uint8_t *digest, size_t digest_len, const DSA_SIG *sig, const DSA *dsa) {
  int valid;
  if (!DSA_do_check_signature(&valid, digest, digest_len, sig, dsa)) return -1;
  return valid;
}

// The first argument is ignored. out_sig must have room for DSA_size(dsa) bytes, and *out_siglen
// stays 0 unless the whole encoding succeeds.
int DSA_sign(int, const uint8_t *digest, size_t digest_len, uint8_t *out_sig,
             unsigned int *out_siglen, const DSA *dsa) {
  *out_siglen = 0;
  DSA_SIG *sig = DSA_do_sign(digest, digest_len, dsa);
  if (sig == nullptr) return 0;
  CBB cbb;
  size_t len;
  const int ok = CBB_init_fixed(&cbb, out_sig, (size_t)DSA_size(dsa)) && DSA_SIG_marshal(&cbb, sig) &&
                 CBB_finish(&cbb, nullptr, &len);
  if (!ok) CBB_cleanup(&cbb);
  DSA_SIG_free(sig);
  if (ok) *out_siglen = (unsigned)len;
  return ok;
}

// *out_valid is set only once DSA_do_check_signature is reached, so it may be read only when the
// return value is 1.
int DSA_check_signature(int *out_valid, const uint8_t *digest, size_t digest_len,
                        const uint8_t *sig, size_t sig_len, const DSA *dsa) {
  const uint8_t *p = sig;
  DSA_SIG *s = d2i_DSA_SIG(nullptr, &p, (long)sig_len);
  uint8_t *der = nullptr;
  int ret = 0;
  // The signature must fill the whole input, and encoding it again must give the same bytes. This
  // refuses trailing data and any second encoding of the same r and s.
  if (s != nullptr && p == sig + sig_len) {
    const int der_len = i2d_DSA_SIG(s, &der);
    if (der_len >= 0 && (size_t)der_len == sig_len && memcmp(der, sig, sig_len) == 0)
      ret = DSA_do_check_signature(out_valid, digest, digest_len, s, dsa);
  }
  ZIDUVUD_free(der);
  DSA_SIG_free(s);
  return ret;
}

int DSA_verify(int, const uint8_t *digest, size_t digest_len, const uint8_t *sig,
               size_t sig_len, const DSA *dsa) {
  int valid;
  if (!DSA_check_signature(&valid, digest, digest_len, sig, sig_len, dsa)) return -1;
  return valid;
}

DSA_SIG *DSA_SIG_parse(CBS *cbs) {
  DSA_SIG *sig = DSA_SIG_new();
  if (sig == nullptr) return nullptr;
  CBS child;
  // Reads r, then s, and refuses anything left over inside the sequence. Bytes after the sequence
  // stay in cbs for the caller.
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_dsa_integer(&child, &sig->r) ||
      !parse_dsa_integer(&child, &sig->s) || CBS_len(&child) != 0) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_DECODE_ERROR);
    DSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

// The flush fills in the sequence's length, which is known only after both integers are written. A
// missing r or s makes the call fail.
int DSA_SIG_marshal(CBB *cbb, const DSA_SIG *sig) {
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !marshal_dsa_integer(&child, sig->r) ||
      !marshal_dsa_integer(&child, sig->s) || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

DSA_SIG *d2i_DSA_SIG(DSA_SIG **out_sig, const uint8_t **inp, long len) {
  return d2i(out_sig, inp, len, DSA_SIG_parse, DSA_SIG_free);
}
int i2d_DSA_SIG(const DSA_SIG *in, uint8_t **outp) { return i2d(in, outp, DSA_SIG_marshal); }

// One parser for the three key forms: the fields in order, then the check.
static DSA *parse_fields(CBS *cbs, bool with_version, BIGNUM *DSA::*const *fields, size_t n) {
  DSA *dsa = DSA_new();
  if (dsa == nullptr) return nullptr;
  CBS child;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE)) goto decode_err;
  if (with_version) {
    uint64_t version;
    if (!CBS_get_asn1_uint64(&child, &version)) goto decode_err;
    // Zero is the one version accepted, and it is the value marshal_fields writes.
    if (version != 0) {
      ZIDUVUD_PUT_ERROR(DSA, DSA_R_BAD_VERSION);
      goto err;
    }
  }
  for (size_t i = 0; i < n; i++)
    if (!parse_dsa_integer(&child, &(dsa->*fields[i]))) goto decode_err;
  if (CBS_len(&child) != 0) goto decode_err;
  // A well-formed encoding can still hold unusable numbers, so a parsed object is returned only if
  // it passes the key check. That check adds its own error, hence the jump past the decode error.
  if (!dsa_check_key(dsa)) goto err;
  return dsa;
decode_err:
  ZIDUVUD_PUT_ERROR(DSA, DSA_R_DECODE_ERROR);
err:
  DSA_free(dsa);
  return nullptr;
}

// Writes the fields in the order of the table, so passing the same table to parse_fields reads
// them back. A null field fails the whole encoding.
static int marshal_fields(CBB *cbb, const DSA *dsa, bool with_version,
                          BIGNUM *DSA::*const *fields, size_t n) {
  CBB child;
  bool ok = CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) &&
            (!with_version || CBB_add_asn1_uint64(&child, 0));
  for (size_t i = 0; i < n && ok; i++) ok = marshal_dsa_integer(&child, dsa->*fields[i]);
  if (!ok || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(DSA, DSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// The table order is the order on the wire, with the public key ahead of the parameters in this
// form. The counts passed alongside these tables must match their lengths.
static BIGNUM *DSA::*const kPublicFields[] = {&DSA::pub_key, &DSA::p, &DSA::q, &DSA::g};
static BIGNUM *DSA::*const kParamFields[] = {&DSA::p, &DSA::q, &DSA::g};
static BIGNUM *DSA::*const kPrivateFields[] = {&DSA::p, &DSA::q, &DSA::g, &DSA::pub_key,
                                               &DSA::priv_key};

DSA *DSA_parse_public_key(CBS *cbs) { return parse_fields(cbs, false, kPublicFields, 4); }
int DSA_marshal_public_key(CBB *cbb, const DSA *dsa) {
  return marshal_fields(cbb, dsa, false, kPublicFields, 4);
}
DSA *d2i_DSAPublicKey(DSA **out, const uint8_t **inp, long len) {
  return d2i(out, inp, len, DSA_parse_public_key, DSA_free);
}
int i2d_DSAPublicKey(const DSA *in, uint8_t **outp) { return i2d(in, outp, DSA_marshal_public_key); }

// With no key fields in this form, both keys stay null, which dsa_check_key allows.
DSA *DSA_parse_parameters(CBS *cbs) { return parse_fields(cbs, false, kParamFields, 3); }
int DSA_marshal_parameters(CBB *cbb, const DSA *dsa) {
  return marshal_fields(cbb, dsa, false, kParamFields, 3);
}
DSA *d2i_DSAparams(DSA **out, const uint8_t **inp, long len) {
  return d2i(out, inp, len, DSA_parse_parameters, DSA_free);
}
int i2d_DSAparams(const DSA *in, uint8_t **outp) { return i2d(in, outp, DSA_marshal_parameters); }

// The private form is the one that carries a version number, and the key check also confirms that
// the private value lies between 0 and q.
DSA *DSA_parse_private_key(CBS *cbs) { return parse_fields(cbs, true, kPrivateFields, 5); }
int DSA_marshal_private_key(CBB *cbb, const DSA *dsa) {
  return marshal_fields(cbb, dsa, true, kPrivateFields, 5);
}
DSA *d2i_DSAPrivateKey(DSA **out, const uint8_t **inp, long len) {
  return d2i(out, inp, len, DSA_parse_private_key, DSA_free);
}
int i2d_DSAPrivateKey(const DSA *in, uint8_t **outp) {
  return i2d(in, outp, DSA_marshal_private_key);
}

}  // extern "C"

// The raw RSA operations: the private transform (CRT with Garner's
// recombination, fault check, blinding), the public operation, raw signing
// and verification, encryption and decryption, and the int wrappers.
#include <limits.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace quzlc::rsa {

namespace {

// Fills *out once with a copy of in that is exactly width words wide, so that later constant-time
// code works from the width of a modulus and not from the real size of the secret. A slot that is
// already filled is left alone, which lets freeze_private_key run again after an earlier attempt
// stopped halfway.
int ensure_fixed_copy(BIGNUM **out, const BIGNUM *in, int width) {
  if (*out != nullptr) return 1;
  BIGNUM *copy = BN_dup(in);
  if (copy == nullptr) return 0;
  // Only zero words may be dropped. With width 4 and a copy of 6 words, d[4] and d[5] are ORed
  // together, and a nonzero result is refused because cutting them off would change the value.
  if (copy->width > width) {
    BN_ULONG extra = 0;
    for (int i = width; i < copy->width; i++) extra |= copy->d[i];
    if (constant_time_declassify_int(extra != 0)) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
      BN_free(copy);
      return 0;
    }
    copy->width = width;
  } else if (!bn_resize_words(copy, (size_t)width)) {
    BN_free(copy);
    return 0;
  }
  *out = copy;
  return 1;
}

// a below mont's radix: non-negative and no word at or above its width.
bool below_radix(const BIGNUM *a, const BN_MONT_CTX *mont) {
  return bn_less_than_montgomery_R(a, mont);
}

// I mod p for I < n = p q with q below p's radix, by Montgomery reduction.
int reduce_by_prime(BIGNUM *r, const BIGNUM *I, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  return BN_from_montgomery(r, I, mont, ctx) && BN_to_montgomery(r, r, mont, ctx);
}

// Computes r0 = I^d mod n from two half-size powers, r1 mod q and r0 mod p, joined as r1 + q *
// ((r0 - r1) * iqmp mod p). With p = 11, q = 3 and iqmp = 4, the halves r0 = 9 and r1 = 2 give (9
// - 2) * 4 mod 11 = 6, and 6 * 3 + 2 = 20, which is 9 mod 11 and 2 mod 3. The result is not
// checked here; the caller does that.
int mod_exp(BIGNUM *r0, const BIGNUM *I, RSA *rsa, BN_CTX *ctx) {
  if (!freeze_private_key(rsa, ctx)) return 0;
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *r1 = BN_CTX_get(ctx), *m1 = BN_CTX_get(ctx);
  // BN_CTX_get keeps failing once it has failed, so testing the last value taken covers the
  // earlier ones too.
  if (m1 == nullptr) goto err;
  // Each prime must be below the other's Montgomery radix. Otherwise I, which can be almost p * q,
  // would be too large for one reduction, and so might r1 when it is reduced mod p.
  if (!below_radix(rsa->p, rsa->mont_q) || !below_radix(rsa->q, rsa->mont_p)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  if (!reduce_by_prime(r1, I, rsa->mont_q, ctx) || !reduce_by_prime(m1, I, rsa->mont_p, ctx) ||
      !BN_mod_exp_mont_consttime_x2(r1, r1, rsa->dmq1_fixed, rsa->q, rsa->mont_q, r0, m1,
                                    rsa->dmp1_fixed, rsa->p, rsa->mont_p, ctx) ||
      // r1 mod p: q is below p's radix and r1 < q.
      !reduce_by_prime(m1, r1, rsa->mont_p, ctx) ||
      !bn_mod_sub_consttime(r0, r0, m1, rsa->p, ctx) ||
      !BN_mod_mul_montgomery(r0, r0, rsa->iqmp_mont, rsa->mont_p, ctx) ||
      !bn_mul_consttime(r0, r0, rsa->q, ctx) || !bn_uadd_consttime(r0, r0, r1))
    goto err;
  // The sum is at most (p - 1) * q + (q - 1) = n - 1, so cutting it to n's width loses only zero
  // words.
  bn_assert_fits_in_bytes(r0, BN_num_bytes(rsa->n));
  if (!bn_resize_words(r0, (size_t)rsa->n->width)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Tells Valgrind's memcheck, when its header is present at build time, that these words may steer
// branches. It changes no value and does nothing in other builds.
void bn_declassify_words(const BIGNUM *bn) {
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(bn->d, sizeof(BN_ULONG) * (size_t)bn->width);
#else
  (void)bn;
#endif
}

// Asked after freeze_private_key, which fills mont_p and mont_q. e is required although the CRT
// arithmetic does not use it: the fault check in rsa_default_private_transform needs e, so a key
// without it takes the plain exponentiation with d.
bool use_crt(const RSA *rsa) {
  return rsa->p != nullptr && rsa->q != nullptr && rsa->e != nullptr && rsa->dmp1 != nullptr &&
         rsa->dmq1 != nullptr && rsa->iqmp != nullptr && rsa->mont_p != nullptr &&
         rsa->mont_q != nullptr && below_radix(rsa->q, rsa->mont_p) &&
         below_radix(rsa->p, rsa->mont_q);
}

}  // namespace

// Adapts a method slot that returns a length, or a negative number on failure, to the form of 1 or
// 0 plus *out_len. A return of 0 is a success with empty output: -1 becomes 0, while 5 becomes 1
// with *out_len = 5.
int call_int_slot(int (*slot)(int, const uint8_t *, uint8_t *, RSA *, int), RSA *rsa,
                  size_t *out_len, uint8_t *out, const uint8_t *in, size_t in_len,
                  int padding) {
  *out_len = 0;
  // The slot takes its length as an int, so a larger value would not survive the cast.
  if (in_len > INT_MAX) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_OVERFLOW);
    return 0;
  }
  const int r = slot((int)in_len, in, out, rsa, padding);
  if (r < 0) return 0;
  *out_len = (size_t)r;
  return 1;
}

// Derives the Montgomery contexts, the fixed-width exponents and iqmp_mont once per key. Callers
// that find the flag set pay only for a read lock. The derived values are later read without the
// lock, so they and the key numbers behind them must not change once the flag is set.
int freeze_private_key(RSA *rsa, BN_CTX *ctx) {
  CRYPTO_MUTEX_lock_read(&rsa->lock);
  const bool frozen = rsa->private_key_frozen;
  CRYPTO_MUTEX_unlock_read(&rsa->lock);
  if (frozen) return 1;

  int ret = 0;
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  // Another thread may have done the work between the release of the read lock and the grant of
  // the write lock, so the flag is tested again.
  if (rsa->private_key_frozen) {
    ret = 1;
    goto out;
  }
  // mont_n may exist already, since rsa_public_op builds it on its own.
  if (rsa->mont_n == nullptr && (rsa->mont_n = BN_MONT_CTX_new_for_modulus(rsa->n, ctx)) == nullptr)
    goto out;
  if (rsa->d != nullptr && !ensure_fixed_copy(&rsa->d_fixed, rsa->d, rsa->mont_n->N.width))
    goto out;
  // A key without e or without both primes gets no CRT values. It still counts as frozen, and
  // use_crt then sends it to the exponentiation with d_fixed.
  if (rsa->e != nullptr && rsa->p != nullptr && rsa->q != nullptr) {
    if (rsa->mont_p == nullptr &&
        (rsa->mont_p = BN_MONT_CTX_new_consttime(rsa->p, ctx)) == nullptr)
      goto out;
    if (rsa->mont_q == nullptr &&
        (rsa->mont_q = BN_MONT_CTX_new_consttime(rsa->q, ctx)) == nullptr)
      goto out;
    if (rsa->dmp1 != nullptr && rsa->dmq1 != nullptr) {
      // iqmp is the inverse of q mod p, worked out when the key came without it; for q = 3 and p =
      // 11 it is 4, since 3 * 4 = 12. mont_p has to be built before this point.
      if (rsa->iqmp == nullptr) {
        BIGNUM *iqmp = BN_new();
        if (iqmp == nullptr || !bn_mod_inverse_secret_prime(iqmp, rsa->q, rsa->p, ctx, rsa->mont_p)) {
          BN_free(iqmp);
          goto out;
        }
        rsa->iqmp = iqmp;
      }
      if (!ensure_fixed_copy(&rsa->dmp1_fixed, rsa->dmp1, rsa->mont_p->N.width) ||
          !ensure_fixed_copy(&rsa->dmq1_fixed, rsa->dmq1, rsa->mont_q->N.width))
        goto out;
      // Stored in Montgomery form so that mod_exp needs one multiplication and no conversion. The
      // pointer is set only when the value is complete, so a failed attempt is simply repeated by
      // the next call.
      if (rsa->iqmp_mont == nullptr) {
        BIGNUM *iqmp_mont = BN_new();
        if (iqmp_mont == nullptr ||
            !BN_to_montgomery(iqmp_mont, rsa->iqmp, rsa->mont_p, ctx)) {
          BN_free(iqmp_mont);
          goto out;
        }
        rsa->iqmp_mont = iqmp_mont;
      }
    }
  }
  // Set last and under the write lock, so a reader that sees the flag also sees everything built
  // above.
  rsa->private_key_frozen = 1;
  ret = 1;
out:
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
  return ret;
}

// Computes in^d mod n over a big-endian block of len bytes and writes len bytes, leading zeros
// included. The order is range check, freeze, blinding, exponentiation, check against e,
// unblinding, output. in is read completely before out is written, so both may be the same buffer.
int rsa_default_private_transform(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len) {
  if (rsa->n == nullptr || rsa->d == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  QUZLC_CHECK(len == BN_num_bytes(rsa->n));
  int ret = 0;
  BN_BLINDING *blinding = nullptr;
  size_t blinding_index = 0;
  // RSA_FLAG_NO_E switches blinding off as well, because blinding needs e.
  const bool blind = !(rsa->flags & (RSA_FLAG_BLINDING_OFF | RSA_FLAG_NO_E));
  BN_CTX_start(ctx);
  BIGNUM *c = BN_CTX_get(ctx), *r = BN_CTX_get(ctx), *v = BN_CTX_get(ctx);
  BIGNUM *nm1 = BN_CTX_get(ctx);
  if (nm1 == nullptr || BN_bin2bn(in, len, c) == nullptr) goto err;
  // 1 < c < n - 1 (NIST SP 800-56B): c and n are public.
  if (!BN_copy(nm1, rsa->n) || !BN_sub_word(nm1, 1)) goto err;
  // With n = 33 this lets 2 to 31 through. 0, 1 and n - 1 are excluded because an odd d maps each
  // of them to itself.
  if (bn_cmp_words_consttime(c->d, (size_t)c->width, nm1->d, (size_t)nm1->width) >= 0 ||
      BN_is_zero(c) || BN_is_one(c)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    goto err;
  }
  if (!freeze_private_key(rsa, ctx)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  // Blinding replaces c in place, so the secret exponentiation runs on a number unrelated to the
  // input, and the later check compares against the blinded c.
  if (blind) {
    if (rsa->e == nullptr) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_NO_PUBLIC_EXPONENT);
      goto err;
    }
    // The blinding is borrowed together with its index, and the code after err hands both back on
    // success and failure alike.
    blinding = rsa_blinding_get(rsa, &blinding_index);
    if (blinding == nullptr) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
      goto err;
    }
    if (!BN_BLINDING_convert(c, blinding, rsa->e, rsa->mont_n, ctx)) goto err;
  }
  if (use_crt(rsa)) {
    if (!mod_exp(r, c, rsa, ctx)) goto err;
  } else if (!BN_mod_exp_mont_consttime(r, c, rsa->d_fixed, rsa->n, ctx, rsa->mont_n)) {
    goto err;
  }
  // A fault in the exponentiation (or wrong CRT values) must never leave
  // the key: the result is checked against e first.
  if (rsa->e != nullptr) {
    // The check raises r to the public e in variable time. With blinding r
    // is c^d times a uniform factor; without it, r is what the operation
    // returns. Its words are marked public for the constant-time checker.
    bn_declassify_words(r);
    // r^e must give back c. With n = 33, e = 3, d = 7 and c = 2, r is 2^7 mod 33 = 29, and 29^3
    // mod 33 is 2 again. This has to come before BN_BLINDING_invert, while r and c still belong
    // together.
    if (!BN_mod_exp_mont(v, r, rsa->e, rsa->n, ctx, rsa->mont_n)) goto err;
    if (!constant_time_declassify_int(BN_equal_consttime(v, c))) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
      goto err;
    }
  }
  if (blind && !BN_BLINDING_invert(r, blinding, rsa->mont_n, ctx)) goto err;
  if (!bn_resize_words(r, (size_t)rsa->n->width)) goto err;
  bn_assert_fits_in_bytes(r, len);
  if (!BN_bn2bin_padded(out, len, r)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  if (blinding != nullptr) rsa_blinding_release(rsa, blinding, blinding_index);
  return ret;
}

// A private_transform slot takes over completely: the range check, blinding and fault check of the
// default then do not run here.
int rsa_private_transform(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len) {
  if (rsa->meth->private_transform != nullptr) return rsa->meth->private_transform(rsa, out, in, len);
  return rsa_default_private_transform(rsa, out, in, len);
}

// Computes block^e mod n, for encryption and for opening signatures alike. Callers have already
// made sure that n and e are present and that out holds k bytes.
int rsa_public_op(RSA *rsa, uint8_t *out, const uint8_t *block, size_t k) {
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *m = BN_CTX_get(ctx), *c = BN_CTX_get(ctx);
  if (c == nullptr || BN_bin2bn(block, k, m) == nullptr) goto err;
  // Values from n upwards are refused and not reduced, so with n = 33 an input of 35 is never
  // taken for 2.
  if (bn_cmp_words_consttime(m->d, (size_t)m->width, rsa->n->d, (size_t)rsa->n->width) >= 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    goto err;
  }
  // The context is built under rsa->lock on first use and kept, so later public and private
  // operations share it.
  if (!BN_MONT_CTX_set_locked(&rsa->mont_n, &rsa->lock, rsa->n, ctx) ||
      !BN_mod_exp_mont(c, m, rsa->e, rsa->n, ctx, rsa->mont_n))
    goto err;
  if (!BN_bn2bin_padded(out, k, c)) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ret;
}

// Pads in to a block of k bytes and runs the private transform on it. out needs k bytes however
// short in is, because the result can be any number below n. *out_len is set only on success.
int rsa_default_sign_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                         const uint8_t *in, size_t in_len, int padding) {
  const size_t k = RSA_size(rsa);
  if (max_out < k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(k == 0 ? 1 : k));
  if (buf == nullptr) return 0;
  int ok = 0;
  switch (padding) {
    case RSA_PADDING_PKCS1:
      ok = RSA_padding_add_PKCS1_type_1(buf, k, in, in_len);
      break;
    case RSA_PADDING_NONE:
      ok = RSA_padding_add_none(buf, k, in, in_len);
      break;
    default:
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_PADDING_TYPE);
      break;
  }
  if (ok) ok = rsa_private_transform(rsa, out, buf, k);
  if (ok) *out_len = k;
  ZIDUVUD_free(buf);  // wiped on release
  return ok;
}

// Raises a signature to e and strips the padding asked for. A pub_dec slot is tried before n and e
// are looked at, so a key served by such a slot need not carry them.
int rsa_verify_raw_no_self_test(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                                const uint8_t *in, size_t in_len, int padding) {
  *out_len = 0;
  if (rsa->meth->pub_dec != nullptr)
    return call_int_slot(rsa->meth->pub_dec, rsa, out_len, out, in, in_len, padding);
  if (rsa->n == nullptr || rsa->e == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  if (!is_public_component_of_rsa_key_good(rsa)) return 0;
  const size_t k = RSA_size(rsa);
  if (max_out < k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  if (in_len != k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
    return 0;
  }
  // The value is checked against n before the padding mode, so a value
  // out of range reports that whatever mode was asked for.
  uint8_t *block = padding == RSA_PADDING_NONE ? out : static_cast<uint8_t *>(ZIDUVUD_malloc(k));
  if (block == nullptr) return 0;
  int ok = rsa_public_op(rsa, block, in, k);
  if (ok) {
    if (padding == RSA_PADDING_NONE) {
      *out_len = k;
    } else if (padding != RSA_PADDING_PKCS1) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_PADDING_TYPE);
      ok = 0;
    } else if (!RSA_padding_check_PKCS1_type_1(out, out_len, k, block, k)) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_PADDING_CHECK_FAILED);
      ok = 0;
    }
  }
  // With RSA_PADDING_NONE block is the caller's own out and must not be freed.
  if (block != out) ZIDUVUD_free(block);
  return ok;
}

}  // namespace quzlc::rsa

using namespace quzlc::rsa;

int rsa_private_transform_no_self_test(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len) {
  return rsa_private_transform(rsa, out, in, len);
}

namespace {

// Failure is -1 and not 0, because an empty message gives a valid length of 0.
int int_result(int ok, size_t len) {
  if (!ok) return -1;
  if (len > INT_MAX) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_OVERFLOW);
    return -1;
  }
  return (int)len;
}

}  // namespace

extern "C" {

// priv_enc replaces padding and arithmetic together, while a private_transform slot replaces only
// the arithmetic inside rsa_default_sign_raw.
int RSA_sign_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out, const uint8_t *in,
                 size_t in_len, int padding) {
  if (rsa->meth->priv_enc != nullptr)
    return call_int_slot(rsa->meth->priv_enc, rsa, out_len, out, in, in_len, padding);
  return rsa_default_sign_raw(rsa, out_len, out, max_out, in, in_len, padding);
}

int RSA_verify_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out, const uint8_t *in,
                   size_t in_len, int padding) {
  return rsa_verify_raw_no_self_test(rsa, out_len, out, max_out, in, in_len, padding);
}

int RSA_encrypt(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out, const uint8_t *in,
                size_t in_len, int padding) {
  if (rsa->meth->pub_enc != nullptr)
    return call_int_slot(rsa->meth->pub_enc, rsa, out_len, out, in, in_len, padding);
  if (rsa->n == nullptr || rsa->e == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  if (!is_public_component_of_rsa_key_good(rsa)) return 0;
  const size_t k = RSA_size(rsa);
  if (max_out < k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  uint8_t *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(k));
  if (buf == nullptr) return 0;
  int ok = 0;
  switch (padding) {
    case RSA_PADDING_PKCS1:
      ok = rsa_padding_add_PKCS1_type_2(buf, k, in, in_len);
      break;
    case RSA_PADDING_OAEP:
      // No label and no explicit digests are passed. RSA_decrypt passes the same, and the two must
      // change together or OAEP messages no longer open.
      ok = RSA_padding_add_PKCS1_OAEP_mgf1(buf, k, in, in_len, nullptr, 0, nullptr, nullptr);
      break;
    case RSA_PADDING_NONE:
      ok = RSA_padding_add_none(buf, k, in, in_len);
      break;
    default:
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_PADDING_TYPE);
      break;
  }
  if (ok) ok = rsa_public_op(rsa, out, buf, k);
  if (ok) *out_len = k;
  ZIDUVUD_free(buf);
  return ok;
}

// Runs the private transform first and looks at the padding mode afterwards, so an unknown mode is
// reported only once the transform has succeeded. With RSA_PADDING_NONE the transform writes
// straight into out.
int RSA_decrypt(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out, const uint8_t *in,
                size_t in_len, int padding) {
  if (rsa->meth->priv_dec != nullptr)
    return call_int_slot(rsa->meth->priv_dec, rsa, out_len, out, in, in_len, padding);
  const size_t k = RSA_size(rsa);
  if (max_out < k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  uint8_t *block = padding == RSA_PADDING_NONE ? out : static_cast<uint8_t *>(ZIDUVUD_malloc(k));
  if (block == nullptr) return 0;
  int ok = 0;
  if (in_len != k) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
  } else if (rsa_private_transform(rsa, block, in, k)) {
    switch (padding) {
      case RSA_PADDING_OAEP:
        ok = RSA_padding_check_PKCS1_OAEP_mgf1(out, out_len, k, block, k, nullptr, 0, nullptr,
                                               nullptr);
        break;
      case RSA_PADDING_NONE:
        *out_len = k;
        ok = 1;
        break;
      case RSA_PADDING_PKCS1:
        ok = rsa_padding_check_PKCS1_type_2(out, out_len, k, block, k);
        break;
      default:
        ZIDUVUD_PUT_ERROR(RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        break;
    }
    // An unknown mode has put its own error already, so this one is added only for the two modes
    // that have padding to check.
    if (!ok && (padding == RSA_PADDING_OAEP || padding == RSA_PADDING_PKCS1))
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_PADDING_CHECK_FAILED);
  }
  if (block != out) ZIDUVUD_free(block);
  return ok;
}

// This wrapper and the three below pass RSA_size(rsa) as the room in to, so the caller must
// provide that many bytes even for a short result.
int RSA_public_encrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa, int padding) {
  size_t out_len = 0;
  const int ok = RSA_encrypt(rsa, &out_len, to, RSA_size(rsa), from, flen, padding);
  return int_result(ok, out_len);
}

int RSA_private_decrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa, int padding) {
  size_t out_len = 0;
  const int ok = RSA_decrypt(rsa, &out_len, to, RSA_size(rsa), from, flen, padding);
  return int_result(ok, out_len);
}

int RSA_private_encrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa, int padding) {
  size_t out_len = 0;
  const int ok = RSA_sign_raw(rsa, &out_len, to, RSA_size(rsa), from, flen, padding);
  return int_result(ok, out_len);
}

int RSA_public_decrypt(size_t flen, const uint8_t *from, uint8_t *to, RSA *rsa, int padding) {
  size_t out_len = 0;
  const int ok = RSA_verify_raw(rsa, &out_len, to, RSA_size(rsa), from, flen, padding);
  return int_result(ok, out_len);
}

}  // extern "C"

// ECDSA: signing with hedged nonces (the private key and the digest enter the
// generator's draw as additional input), signing with a given nonce for
// known-answer tests, verification, and the ECDSA-Sig-Value DER form.
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/sha.h>

#include "ec/internal.h"

namespace {

// s = k^-1 (m + r d) for the secret d and k; constant time but for the two
// zero tests, whose outcome is public.
ECDSA_SIG *ecdsa_sign_impl(const EC_GROUP *group, int *out_retry, const EC_SCALAR *priv_key,
                           const EC_SCALAR *k, const uint8_t *digest, size_t digest_len) {
  *out_retry = 0;
  QUZLC_CHECK(group->has_order);
  // FIPS 186-4 wants at least 160 bits of order.
  if (EC_GROUP_order_bits(group) < 160) {
    ZIDUVUD_PUT_ERROR(ECDSA, EC_R_INVALID_GROUP_ORDER);
    return nullptr;
  }
  // r is the x-coordinate of k G taken modulo the order. The point itself is only needed for that.
  EC_JACOBIAN tmp_point;
  EC_SCALAR r;
  if (!ec_point_mul_scalar_base(group, &tmp_point, k) ||
      !ec_get_x_coordinate_as_scalar(group, &r, &tmp_point)) {
    return nullptr;
  }
  // With r = 0 the term r d vanishes and the signature would not depend on the private key. The
  // caller is told to retry with another nonce.
  if (constant_time_declassify_int(ec_scalar_is_zero(group, &r))) {
    *out_retry = 1;
    return nullptr;
  }
  // s = priv_key * r. Note if only one parameter is in the Montgomery
  // domain, the result is in the normal domain.
  EC_SCALAR s;
  // Converting r gives r R, and the Montgomery product with priv_key divides by R again, leaving r
  // d. Only one factor may be converted, or a stray R would remain in s.
  ec_scalar_to_montgomery(group, &s, &r);
  ec_scalar_mul_montgomery(group, &s, priv_key, &s);
  // s = m + priv_key * r.
  EC_SCALAR tmp;
  digest_to_scalar(group, &tmp, digest, digest_len);
  ec_scalar_add(group, &s, &s, &tmp);
  // s = k^-1 * (m + priv_key * r): the constant-time inversion only.
  ec_scalar_inv0_montgomery(group, &tmp, k);     // k^-1 R^2
  ec_scalar_from_montgomery(group, &tmp, &tmp);  // k^-1 R
  // With order 11, d = 5, k = 3, m = 2 and r = 7: m + r d = 37 = 4, k^-1 = 4, and s = 16 = 5.
  ec_scalar_mul_montgomery(group, &s, &s, &tmp);
  // tmp holds the inverse of k, and anyone knowing k can solve a signature for the private key as
  // (s k - m) / r. In the example above that is (15 - 2) / 7 = 2 * 8 = 5 modulo 11.
  ZIDUVUD_cleanse(&tmp, sizeof(tmp));
  // An s of zero has no inverse, so no verifier could accept the signature; this too asks for a
  // fresh nonce.
  if (constant_time_declassify_int(ec_scalar_is_zero(group, &s))) {
    *out_retry = 1;
    return nullptr;
  }
  // r and s are public from here on.
#if __has_include(<valgrind/memcheck.h>)
  VALGRIND_MAKE_MEM_DEFINED(&r, sizeof(r));
  VALGRIND_MAKE_MEM_DEFINED(&s, sizeof(s));
#endif
  // Failures from here on leave *out_retry at 0, so ECDSA_do_sign stops instead of drawing another
  // nonce.
  ECDSA_SIG *ret = ECDSA_SIG_new();
  if (ret == nullptr || !bn_set_words(ret->r, r.words, group->order.N.width) ||
      !bn_set_words(ret->s, s.words, group->order.N.width)) {
    ECDSA_SIG_free(ret);
    return nullptr;
  }
  return ret;
}

ECDSA_SIG *ecdsa_sign_with_given_nonce(const uint8_t *digest, size_t digest_len,
                                       const EC_KEY *eckey, const uint8_t *nonce,
                                       size_t nonce_len) {
  // A custom sign hook has no parameter here for the caller's nonce, so such keys are refused
  // rather than signed with the built-in code.
  if (eckey->meth != nullptr && eckey->meth->sign != nullptr) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_NOT_IMPLEMENTED);
    return nullptr;
  }
  const EC_GROUP *group = EC_KEY_get0_group(eckey);
  if (group == nullptr || eckey->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(ECDSA, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  const EC_SCALAR *priv_key = &eckey->priv_key->scalar;
  EC_SCALAR k;
  if (!ec_scalar_from_bytes(group, &k, nonce, nonce_len)) return nullptr;
  // The nonce is fixed, so a retry could only repeat the same result; a zero r or s simply comes
  // back as null.
  int retry_ignored;
  ECDSA_SIG *ret = ecdsa_sign_impl(group, &retry_ignored, priv_key, &k, digest, digest_len);
  ZIDUVUD_cleanse(&k, sizeof(k));
  return ret;
}

}  // namespace

extern "C" {

ECDSA_SIG *ecdsa_sign_with_nonce_for_known_answer_test(const uint8_t *digest, size_t digest_len,
                                                       const EC_KEY *eckey,
                                                       const uint8_t *nonce, size_t nonce_len) {
  return ecdsa_sign_with_given_nonce(digest, digest_len, eckey, nonce, nonce_len);
}

// The nonce must not be used for two different digests. With the numbers order 11, d = 5, k = 3
// and r = 7, digests 2 and 6 give s = 5 and s = 10, and k = (2 - 6) / (5 - 10) = 3 follows from
// public values, and the private key from k.
ECDSA_SIG *ECDSA_sign_with_nonce_and_leak_private_key_for_testing(
    const uint8_t *digest, size_t digest_len, const EC_KEY *eckey, const uint8_t *nonce,
    size_t nonce_len) {
  return ecdsa_sign_with_given_nonce(digest, digest_len, eckey, nonce, nonce_len);
}

ECDSA_SIG *ecdsa_digestsign_no_self_test(const EVP_MD *md, const uint8_t *input,
                                         size_t in_len, const EC_KEY *eckey,
                                         const uint8_t *nonce, size_t nonce_len) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = EVP_MAX_MD_SIZE;
  // EVP_Digest replaces digest_len with the length actually written, and only that many bytes are
  // signed.
  if (!EVP_Digest(input, in_len, digest, &digest_len, md, nullptr)) return nullptr;
  return ecdsa_sign_with_given_nonce(digest, digest_len, eckey, nonce, nonce_len);
}

ECDSA_SIG *ECDSA_do_sign(const uint8_t *digest, size_t digest_len, const EC_KEY *eckey) {
  // A do_sign hook takes over completely, before the group and private key are looked at, so a key
  // whose secret lives elsewhere can still sign. The cast is needed because the hook takes a
  // non-const key.
  if (eckey->meth != nullptr && eckey->meth->do_sign != nullptr) {
    return eckey->meth->do_sign(digest, static_cast<int>(digest_len), nullptr, nullptr,
                                const_cast<EC_KEY *>(eckey));
  }
  const EC_GROUP *group = EC_KEY_get0_group(eckey);
  if (group == nullptr || eckey->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(ECDSA, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  const BIGNUM *order = EC_GROUP_get0_order(group);
  const EC_SCALAR *priv_key = &eckey->priv_key->scalar;
  // Hedged nonces: the private key and the digest go into each draw as
  // additional input, so a failing generator alone does not repeat a nonce
  // across messages. SHA-512 over both; its first 32 bytes are the input the
  // generator takes.
  SHA512_CONTEXT sha;
  uint8_t additional_data[SHA512_DIGEST_LENGTH];
  SHA512_Init(&sha);
  // The scalar is hashed at the full width of the order, so the number of bytes hashed does not
  // depend on its value.
  SHA512_Update(&sha, priv_key->words, order->width * sizeof(BN_ULONG));
  SHA512_Update(&sha, digest, digest_len);
  SHA512_Final(additional_data, &sha);
  // The hash state has absorbed the private key, so it is wiped as soon as the output has been
  // taken.
  ZIDUVUD_cleanse(&sha, sizeof(sha));
  ECDSA_SIG *ret = nullptr;
  EC_SCALAR k;
  // additional_data stays the same across the rounds; a new nonce comes from the generator's own
  // output. A zero r or s is so rare for real orders that running through all 33 rounds points to
  // something broken.
  for (int iter = 0; iter < 33; iter++) {
    if (!ec_random_nonzero_scalar(group, &k, additional_data)) goto out;
    int retry;
    ret = ecdsa_sign_impl(group, &retry, priv_key, &k, digest, digest_len);
    // Leaves on success and also on an error that another nonce would not cure; only a zero r or s
    // goes round again.
    if (ret != nullptr || !retry) goto out;
  }
  ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_TOO_MANY_ITERATIONS);
out:
  ZIDUVUD_cleanse(&k, sizeof(k));
  ZIDUVUD_cleanse(additional_data, sizeof(additional_data));
  return ret;
}

int ecdsa_do_verify_no_self_test(const uint8_t *digest, size_t digest_len, const ECDSA_SIG *sig,
                                 const EC_KEY *eckey) {
  const EC_GROUP *group = EC_KEY_get0_group(eckey);
  const EC_POINT *pub_key = EC_KEY_get0_public_key(eckey);
  if (group == nullptr || pub_key == nullptr || sig == nullptr) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_MISSING_PARAMETERS);
    return 0;
  }
  EC_SCALAR r, s, u1, u2, s_inv_mont, m;
  // r and s must lie between 1 and the order minus 1. Zero is tested on its own because it
  // converts to a scalar without trouble, yet s has to be inverted below.
  if (BN_is_zero(sig->r) || !ec_bignum_to_scalar(group, &r, sig->r) || BN_is_zero(sig->s) ||
      !ec_bignum_to_scalar(group, &s, sig->s)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_BAD_SIGNATURE);
    return 0;
  }
  // s_inv_mont = s^-1 in the Montgomery domain (the inputs are public).
  if (!ec_scalar_to_montgomery_inv_vartime(group, &s_inv_mont, &s)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // u1 = m * s^-1 mod order, u2 = r * s^-1 mod order: one Montgomery factor
  // gives products in the normal domain.
  digest_to_scalar(group, &m, digest, digest_len);
  // With order 11, m = 2, r = 7 and s = 5 the inverse of s is 9, so u1 = 18 = 7 and u2 = 63 = 8.
  // For d = 5, u1 + u2 d = 47 = 3, which is the nonce, so the sum below is k G again.
  ec_scalar_mul_montgomery(group, &u1, &m, &s_inv_mont);
  ec_scalar_mul_montgomery(group, &u2, &r, &s_inv_mont);
  EC_JACOBIAN point;
  // Computes u1 G + u2 Q. The variable-time kernel is acceptable because signature, digest and
  // public key are all public.
  if (!ec_point_mul_scalar_public(group, &point, &u1, &pub_key->jacobian, &u2)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ERR_R_EC_LIB);
    return 0;
  }
  // r was reduced modulo the order when signing, while the point's x is a field element and can be
  // larger than the order, so the two cannot be compared as plain integers.
  if (!ec_cmp_x_coordinate(group, &point, &r)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_MISMATCHED_SIGNATURE);
    return 0;
  }
  return 1;
}

int ECDSA_do_verify(const uint8_t *digest, size_t digest_len, const ECDSA_SIG *sig,
                    const EC_KEY *eckey) {
  return ecdsa_do_verify_no_self_test(digest, digest_len, sig, eckey);
}

int ecdsa_digestverify_no_self_test(const EVP_MD *md, const uint8_t *input, size_t in_len,
                                    const ECDSA_SIG *sig, const EC_KEY *eckey) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = EVP_MAX_MD_SIZE;
  if (!EVP_Digest(input, in_len, digest, &digest_len, md, nullptr)) return 0;
  return ecdsa_do_verify_no_self_test(digest, digest_len, sig, eckey);
}

int ECDSA_sign(int type, const uint8_t *digest, size_t digest_len, uint8_t *sig,
               unsigned int *sig_len, const EC_KEY *eckey) {
  // This entry looks only at the sign hook. Without one it goes through ECDSA_do_sign, where a
  // do_sign hook still applies and its result is encoded below.
  if (eckey->meth != nullptr && eckey->meth->sign != nullptr) {
    return eckey->meth->sign(type, digest, static_cast<int>(digest_len), sig, sig_len,
                             nullptr, nullptr, const_cast<EC_KEY *>(eckey));
  }
  int ret = 0;
  ECDSA_SIG *s = ECDSA_do_sign(digest, digest_len, eckey);
  if (s == nullptr) {
    *sig_len = 0;
    return 0;
  }
  CBB cbb;
  // The encoder writes straight into the caller's buffer, which must therefore have room for
  // ECDSA_size(eckey) bytes.
  CBB_init_fixed(&cbb, sig, ECDSA_size(eckey));
  size_t len;
  if (!ECDSA_SIG_marshal(&cbb, s) || !CBB_finish(&cbb, nullptr, &len)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_ENCODE_ERROR);
    *sig_len = 0;
    goto err;
  }
  *sig_len = static_cast<unsigned>(len);
  ret = 1;
err:
  ECDSA_SIG_free(s);
  return ret;
}

int ECDSA_verify(int, const uint8_t *digest, size_t digest_len, const uint8_t *sig,
                 size_t sig_len, const EC_KEY *eckey) {
  ECDSA_SIG *s;
  int ret = 0;
  // Starts as null because the error path frees it even when parsing fails before anything is
  // encoded.
  uint8_t *der = nullptr;
  // Only the strict DER form is accepted: it must re-encode to the input.
  s = ECDSA_SIG_from_bytes(sig, sig_len);
  if (s == nullptr) goto err;
  size_t der_len;
  // The length is compared first, so the byte comparison cannot read past the end of der.
  if (!ECDSA_SIG_to_bytes(&der, &der_len, s) || der_len != sig_len ||
      CRYPTO_memcmp(sig, der, sig_len) != 0) {
    ZIDUVUD_PUT_ERROR(ECDSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  ret = ECDSA_do_verify(digest, digest_len, s, eckey);
err:
  ZIDUVUD_free(der);
  ECDSA_SIG_free(s);
  return ret;
}

// The DER form.

ECDSA_SIG *ECDSA_SIG_new(void) {
  auto *sig = static_cast<ECDSA_SIG *>(ZIDUVUD_malloc(sizeof(ECDSA_SIG)));
  if (sig == nullptr) return nullptr;
  sig->r = BN_new();
  sig->s = BN_new();
  // Both fields are assigned before this test because the struct comes from malloc unzeroed and
  // ECDSA_SIG_free reads both of them.
  if (sig->r == nullptr || sig->s == nullptr) {
    ECDSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

void ECDSA_SIG_free(ECDSA_SIG *sig) {
  if (sig == nullptr) return;
  BN_free(sig->r);
  BN_free(sig->s);
  ZIDUVUD_free(sig);
}

const BIGNUM *ECDSA_SIG_get0_r(const ECDSA_SIG *sig) { return sig->r; }
const BIGNUM *ECDSA_SIG_get0_s(const ECDSA_SIG *sig) { return sig->s; }

void ECDSA_SIG_get0(const ECDSA_SIG *sig, const BIGNUM **out_r, const BIGNUM **out_s) {
  if (out_r != nullptr) *out_r = sig->r;
  if (out_s != nullptr) *out_s = sig->s;
}

int ECDSA_SIG_set0(ECDSA_SIG *sig, BIGNUM *r, BIGNUM *s) {
  // Both values are required, and a refused call takes ownership of neither. On success sig owns r
  // and s, so the caller must not free them.
  if (r == nullptr || s == nullptr) return 0;
  BN_free(sig->r);
  BN_free(sig->s);
  sig->r = r;
  sig->s = s;
  return 1;
}

ECDSA_SIG *ECDSA_SIG_parse(CBS *cbs) {
  ECDSA_SIG *ret = ECDSA_SIG_new();
  if (ret == nullptr) return nullptr;
  CBS child;
  // Reads one SEQUENCE holding exactly two INTEGERs. Bytes after the SEQUENCE stay in cbs for the
  // caller to judge: ECDSA_SIG_from_bytes rejects them, d2i_ECDSA_SIG steps up to them.
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !BN_parse_asn1_unsigned(&child, ret->r) ||
      !BN_parse_asn1_unsigned(&child, ret->s) || CBS_len(&child) != 0) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_BAD_SIGNATURE);
    ECDSA_SIG_free(ret);
    return nullptr;
  }
  return ret;
}

ECDSA_SIG *ECDSA_SIG_from_bytes(const uint8_t *in, size_t in_len) {
  CBS cbs;
  CBS_init(&cbs, in, in_len);
  ECDSA_SIG *ret = ECDSA_SIG_parse(&cbs);
  if (ret == nullptr || CBS_len(&cbs) != 0) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_BAD_SIGNATURE);
    ECDSA_SIG_free(ret);
    return nullptr;
  }
  return ret;
}

int ECDSA_SIG_marshal(CBB *cbb, const ECDSA_SIG *sig) {
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !BN_marshal_asn1(&child, sig->r) ||
      !BN_marshal_asn1(&child, sig->s) || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

int ECDSA_SIG_to_bytes(uint8_t **out_bytes, size_t *out_len, const ECDSA_SIG *sig) {
  CBB cbb;
  // Zeroing first makes the CBB_cleanup on the error path valid even if CBB_init fails.
  CBB_zero(&cbb);
  if (!CBB_init(&cbb, 0) || !ECDSA_SIG_marshal(&cbb, sig) ||
      !CBB_finish(&cbb, out_bytes, out_len)) {
    ZIDUVUD_PUT_ERROR(ECDSA, ECDSA_R_ENCODE_ERROR);
    CBB_cleanup(&cbb);
    return 0;
  }
  return 1;
}

// Bytes of a DER length, plus the tag byte.
static size_t ecdsa_der_len_len(size_t len) {
  // Counts only the length octets; callers add the tag themselves. Lengths up to 127 fit in one
  // octet, 128 to 255 need a prefix octet plus one, and 256 needs a prefix plus two.
  if (len < 0x80) return 1;
  size_t ret = 1;
  while (len > 0) {
    ret++;
    len >>= 8;
  }
  return ret;
}

size_t ECDSA_SIG_max_len(size_t order_len) {
  // Compute the maximum length of an |order_len| byte integer. Defensively
  // assume that the leading 0x00 is included.
  size_t integer_len = 1 /* tag */ + ecdsa_der_len_len(order_len + 1) + 1 + order_len;
  // A sum smaller than one of its parts has wrapped around, and 0 reports that.
  if (integer_len < order_len) return 0;
  // An ECDSA signature is two INTEGERs.
  size_t value_len = 2 * integer_len;
  if (value_len < integer_len) return 0;
  // Add the header.
  size_t ret = 1 /* tag */ + ecdsa_der_len_len(value_len) + value_len;
  // For a 32-byte order an INTEGER takes 1 + 1 + 1 + 32 = 35 bytes, the pair 70 and the whole 72.
  // For 66 bytes the pair takes 138, which needs two length octets, giving 141.
  if (ret < value_len) return 0;
  return ret;
}

size_t ECDSA_size(const EC_KEY *key) {
  if (key == nullptr) return 0;
  const EC_GROUP *group = EC_KEY_get0_group(key);
  if (group == nullptr) return 0;
  return ECDSA_SIG_max_len(BN_num_bytes(EC_GROUP_get0_order(group)));
}

ECDSA_SIG *d2i_ECDSA_SIG(ECDSA_SIG **out, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  ECDSA_SIG *ret = ECDSA_SIG_parse(&cbs);
  if (ret == nullptr) return nullptr;
  if (out != nullptr) {
    // An old signature in *out is freed and replaced, so *out must be null or a valid object on
    // entry. The returned pointer is then the same object, not a second one to free.
    ECDSA_SIG_free(*out);
    *out = ret;
  }
  *inp = CBS_data(&cbs);
  return ret;
}

int i2d_ECDSA_SIG(const ECDSA_SIG *sig, uint8_t **outp) {
  CBB cbb;
  // Errors are reported as -1, since the normal result is a length.
  if (!CBB_init(&cbb, 0)) return -1;
  if (!ECDSA_SIG_marshal(&cbb, sig)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

}  // extern "C"

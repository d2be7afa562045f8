// DER forms of EC keys and parameters: ECPrivateKey (RFC 5915), the
// ECParameters choice (a named curve, or explicit parameters that must be one
// of the built-in curves), the raw public key, and the legacy d2i/i2d and BIO
// wrappers. All of these read peer or file bytes.
#include <limits.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

namespace {

// Reads and writes EC keys and parameters with CBS and CBB; the d2i, i2d and BIO functions are
// thin layers over a few parse and marshal functions. Parameters read from input end at one of the
// shared built-in groups, found by OID or by matching explicit numbers, so no group is built from
// input values. Private key parsing settles the group first, then the scalar, then the public
// point, since each step needs the one before. The writers name the curve by OID, even for a key
// that was read from explicit parameters.
const CBS_ASN1_TAG kParametersTag = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
// Tags [0] and [1] of ECPrivateKey: the optional parameters and the optional public key, each
// wrapped in its own constructed element.
const CBS_ASN1_TAG kPublicKeyTag = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 1;

// 1.2.840.10045.1.1
const uint8_t kPrimeField[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};

// Searched in order by both parameter parsers. The entries are functions, so a curve's group is
// set up only when the search reaches it.
const EC_GROUP *(*const kAllGroups[])(void) = {
    EC_group_p224,           EC_group_p256,           EC_group_p384,
    EC_group_p521,           EC_group_secp256k1,      EC_group_brainpoolP224r1,
    EC_group_brainpoolP256r1, EC_group_brainpoolP320r1, EC_group_brainpoolP384r1,
    EC_group_brainpoolP512r1,
};

// Views into the input of the parse, not copies: they stay valid only as long as the caller's
// buffer does.
struct ExplicitPrimeCurve {
  CBS prime, a, b, base_x, base_y, order;
};

// Splits explicit parameters into their numbers without judging whether they form a known curve;
// the caller compares them. Advances in past the whole sequence. On failure out may be partly
// filled.
int ec_asn1_parse_explicit_prime_curve(CBS *in, ExplicitPrimeCurve *out) {
  // See RFC 3279, section 2.3.5. Only the prime field is known.
  CBS params, field_id, field_type, curve, base, cofactor;
  int has_cofactor;
  uint64_t version;
  // The chain reads the fields in their encoded order and stops at the first one that is missing
  // or wrong. The length checks on field_id, curve and params refuse trailing data at each level.
  if (!CBS_get_asn1(in, &params, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&params, &version) ||
      version != 1 || !CBS_get_asn1(&params, &field_id, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&field_id, &field_type, CBS_ASN1_OBJECT) ||
      CBS_len(&field_type) != sizeof(kPrimeField) ||
      memcmp(CBS_data(&field_type), kPrimeField, sizeof(kPrimeField)) != 0 ||
      !CBS_get_asn1(&field_id, &out->prime, CBS_ASN1_INTEGER) ||
      !CBS_is_unsigned_asn1_integer(&out->prime) || CBS_len(&field_id) != 0 ||
      !CBS_get_asn1(&params, &curve, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&curve, &out->a, CBS_ASN1_OCTETSTRING) ||
      !CBS_get_asn1(&curve, &out->b, CBS_ASN1_OCTETSTRING) ||
      // The seed is optional and ignored.
      !CBS_get_optional_asn1(&curve, nullptr, nullptr, CBS_ASN1_BITSTRING) ||
      CBS_len(&curve) != 0 || !CBS_get_asn1(&params, &base, CBS_ASN1_OCTETSTRING) ||
      !CBS_get_asn1(&params, &out->order, CBS_ASN1_INTEGER) ||
      !CBS_is_unsigned_asn1_integer(&out->order) ||
      !CBS_get_optional_asn1(&params, &cofactor, &has_cofactor, CBS_ASN1_INTEGER) ||
      CBS_len(&params) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return 0;
  }
  // An absent cofactor is accepted and taken as one.
  if (has_cofactor) {
    // Only cofactor one is supported.
    if (CBS_len(&cofactor) != 1 || CBS_data(&cofactor)[0] != 1) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_UNKNOWN_GROUP);
      return 0;
    }
  }
  // The generator must be uncompressed.
  uint8_t form;
  // Taking the form byte off here leaves just the two coordinates in base; an empty string fails
  // as well.
  if (!CBS_get_u8(&base, &form) || form != POINT_CONVERSION_UNCOMPRESSED) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_FORM);
    return 0;
  }
  // X and Y have equal length, so an odd number of bytes cannot be split.
  if (CBS_len(&base) % 2 != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return 0;
  }
  // A 65-byte generator leaves 64 bytes after the form byte, so each coordinate gets 32.
  size_t field_len = CBS_len(&base) / 2;
  CBS_init(&out->base_x, CBS_data(&base), field_len);
  CBS_init(&out->base_y, CBS_data(&base) + field_len, field_len);
  return 1;
}

}  // namespace

extern "C" {

// Whether the big-endian bytes (leading zeros ignored) equal the number.
int integers_equal(const CBS *bytes, const BIGNUM *bn) {
  // Works on a copy of the view, so the caller's position does not move.
  CBS copy = *bytes;
  while (CBS_len(&copy) > 0 && CBS_data(&copy)[0] == 0) CBS_skip(&copy, 1);
  // Keeps the write below inside buf.
  if (CBS_len(&copy) > EC_MAX_BYTES) return 0;
  uint8_t buf[EC_MAX_BYTES];
  // Fails when the number needs more bytes than remain. Bytes 00 17 shrink to 17 and equal 23,
  // whereas 300 does not fit in one byte and is unequal. That is an ordinary mismatch, so the
  // error record is dropped. Note that this clears the whole error queue.
  if (!BN_bn2bin_padded(buf, CBS_len(&copy), bn)) {
    ERR_clear_error();
    return 0;
  }
  return CBS_mem_equal(&copy, buf, CBS_len(&copy));
}

// Reads one OID and returns the shared built-in group it names, which the caller need not release.
// An unknown OID fails after cbs has already moved past it.
EC_GROUP *EC_KEY_parse_curve_name(CBS *cbs) {
  CBS named_curve;
  if (!CBS_get_asn1(cbs, &named_curve, CBS_ASN1_OBJECT)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  for (const auto group_func : kAllGroups) {
    const EC_GROUP *group = group_func();
    if (CBS_mem_equal(&named_curve, group->oid, group->oid_len)) {
      return const_cast<EC_GROUP *>(group);
    }
  }
  ZIDUVUD_PUT_ERROR(EC, EC_R_UNKNOWN_GROUP);
  return nullptr;
}

// Writes the group's OID. A custom group has oid_len 0 from its zeroed allocation and is refused,
// so only built-in curves and copies of them can be encoded.
int EC_KEY_marshal_curve_name(CBB *cbb, const EC_GROUP *group) {
  if (group->oid_len == 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_UNKNOWN_GROUP);
    return 0;
  }
  CBB child;
  return CBB_add_asn1(cbb, &child, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&child, group->oid, group->oid_len) && CBB_flush(cbb);
}

// Accepts either form of parameters and reports which one it saw: 1 for a named curve, 2 for
// explicit parameters, 0 on failure. The result is always a shared built-in group.
EC_GROUP *EC_KEY_parse_parameters_and_type(CBS *cbs, int *out_curve_type) {
  if (out_curve_type == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  *out_curve_type = 0;
  // Explicit parameters are a SEQUENCE; anything else is left to the OID parser, which rejects
  // what is not an OID.
  if (!CBS_peek_asn1_tag(cbs, CBS_ASN1_SEQUENCE)) {
    EC_GROUP *group = EC_KEY_parse_curve_name(cbs);
    if (group != nullptr) *out_curve_type = 1;
    return group;
  }
  // Explicit parameters are accepted only for a built-in curve.
  ExplicitPrimeCurve curve;
  if (!ec_asn1_parse_explicit_prime_curve(cbs, &curve)) return nullptr;
  // Stays null until every number has matched, so each early exit returns failure.
  const EC_GROUP *ret = nullptr;
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  if (p == nullptr || a == nullptr || b == nullptr || x == nullptr || y == nullptr) goto err;
  for (const auto group_func : kAllGroups) {
    const EC_GROUP *group = group_func();
    // The order serves as the lookup key because it differs between the built-in curves.
    if (!integers_equal(&curve.order, EC_GROUP_get0_order(group))) continue;
    // The order matched: this group or none.
    if (!EC_GROUP_get_curve_GFp(group, p, a, b, nullptr)) goto err;
    // Same order but another field or coefficient: no later curve can match, so the search ends.
    if (!integers_equal(&curve.prime, p) || !integers_equal(&curve.a, a) ||
        !integers_equal(&curve.b, b)) {
      break;
    }
    if (!EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group), x, y,
                                             nullptr)) {
      goto err;
    }
    // The generator must match too, otherwise keys on the same curve would have a different
    // meaning.
    if (!integers_equal(&curve.base_x, x) || !integers_equal(&curve.base_y, y)) break;
    ret = group;
    break;
  }
  // Reached with null both when no order matched and when a later number differed.
  if (ret == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_UNKNOWN_GROUP);
  } else {
    *out_curve_type = 2;
  }
err:
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_free(x);
  BN_free(y);
  return const_cast<EC_GROUP *>(ret);
}

// For callers that do not care whether the curve was named or explicit.
EC_GROUP *EC_KEY_parse_parameters(CBS *cbs) {
  int type;
  return EC_KEY_parse_parameters_and_type(cbs, &type);
}

// Reads one ECPrivateKey and advances cbs past it. The group may come from the caller, from the
// key itself, or from both, in which case they must agree; with neither, the parse fails. The
// caller owns the returned key.
EC_KEY *EC_KEY_parse_private_key(CBS *cbs, const EC_GROUP *group) {
  CBS ec_private_key, private_key;
  uint64_t version;
  if (!CBS_get_asn1(cbs, &ec_private_key, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1_uint64(&ec_private_key, &version) || version != 1 ||
      !CBS_get_asn1(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  // Stays 0 when the key carries no parameters, so the key is then not marked as explicit.
  int curve_type = 0;
  EC_KEY *ret = nullptr;
  BIGNUM *priv_key = nullptr;
  if (CBS_peek_asn1_tag(&ec_private_key, kParametersTag)) {
    CBS child;
    if (!CBS_get_asn1(&ec_private_key, &child, kParametersTag)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
      goto err;
    }
    const EC_GROUP *inner_group = EC_KEY_parse_parameters_and_type(&child, &curve_type);
    if (inner_group == nullptr) goto err;
    if (group == nullptr) {
      group = inner_group;
    } else if (EC_GROUP_cmp(group, inner_group, nullptr) != 0) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_GROUP_MISMATCH);
      goto err;
    }
    // Nothing may follow the parameters inside their [0] wrapper.
    if (CBS_len(&child) != 0) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
      goto err;
    }
  }
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_MISSING_PARAMETERS);
    goto err;
  }
  ret = EC_KEY_new();
  // The group must be on the key before the private key is set, because the allowed range of the
  // scalar depends on the group's order.
  if (ret == nullptr || !EC_KEY_set_group(ret, group)) goto err;
  // Keeps a record that the curve was spelled out, since the group alone no longer shows it.
  ret->decoded_from_explicit_params = curve_type == 2;
  // Any length is read; the range check then refuses what is not in [1, n).
  priv_key = BN_bin2bn(CBS_data(&private_key), CBS_len(&private_key), nullptr);
  // Allocated up front because both branches below write the point in place.
  ret->pub_key = EC_POINT_new(group);
  if (priv_key == nullptr || ret->pub_key == nullptr ||
      !EC_KEY_set_private_key(ret, priv_key)) {
    goto err;
  }
  if (CBS_peek_asn1_tag(&ec_private_key, kPublicKeyTag)) {
    CBS child, public_key;
    uint8_t padding;
    if (!CBS_get_asn1(&ec_private_key, &child, kPublicKeyTag) ||
        !CBS_get_asn1(&child, &public_key, CBS_ASN1_BITSTRING) ||
        // The whole-byte padding octet must be zero.
        !CBS_get_u8(&public_key, &padding) || padding != 0 ||
        // Explicitly check |public_key| is non-empty to save the conversion
        // form later.
        CBS_len(&public_key) == 0 ||
        !EC_POINT_oct2point(group, ret->pub_key, CBS_data(&public_key), CBS_len(&public_key),
                            nullptr) ||
        CBS_len(&child) != 0) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
      goto err;
    }
    // Clearing the low bit drops the sign of y from a compressed point: 02 and 03 both give 02,
    // and 04 stays 04. The key is then written back in the form it was read in.
    ret->conv_form = static_cast<point_conversion_form_t>(CBS_data(&public_key)[0] & ~0x01);
  } else {
    // Compute the public key; leave it out again when re-encoding.
    if (!ec_point_mul_scalar_base(group, &ret->pub_key->jacobian, &ret->priv_key->scalar)) goto err;
    ret->enc_flag |= EC_PKEY_NO_PUBKEY;
  }
  // Checked after both optional fields, so unknown or misplaced fields at the end are refused.
  if (CBS_len(&ec_private_key) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    goto err;
  }
  // Runs last, when group, scalar and public point are all in place.
  if (!EC_KEY_check_key(ret)) goto err;
  BN_free(priv_key);
  return ret;
// Shared by all failures after the header; ret and priv_key may still be null here.
err:
  EC_KEY_free(ret);
  BN_free(priv_key);
  return nullptr;
}

// The caller's enc_flags decide which optional parts are written; the flags stored in the key are
// not consulted. On failure cbb may hold partial output, so the caller must discard it.
int EC_KEY_marshal_private_key(CBB *cbb, const EC_KEY *key, unsigned enc_flags) {
  if (key == nullptr || key->group == nullptr || key->priv_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CBB ec_private_key, private_key;
  // The scalar is padded to the byte length of the order, so the size does not reveal leading
  // zeros. For P-521 the order has 521 bits, which gives 66 bytes.
  if (!CBB_add_asn1(cbb, &ec_private_key, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1_uint64(&ec_private_key, 1 /* version */) ||
      !CBB_add_asn1(&ec_private_key, &private_key, CBS_ASN1_OCTETSTRING) ||
      !BN_bn2cbb_padded(&private_key, BN_num_bytes(EC_GROUP_get0_order(key->group)),
                        EC_KEY_get0_private_key(key))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_ENCODE_ERROR);
    return 0;
  }
  // Without parameters the reader must be told the group by other means, or
  // EC_KEY_parse_private_key fails.
  if (!(enc_flags & EC_PKEY_NO_PARAMETERS)) {
    CBB child;
    if (!CBB_add_asn1(&ec_private_key, &child, kParametersTag) ||
        !EC_KEY_marshal_curve_name(&child, key->group) || !CBB_flush(&ec_private_key)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_ENCODE_ERROR);
      return 0;
    }
  }
  // The public key is also left out, without an error, when the key has none.
  if (!(enc_flags & EC_PKEY_NO_PUBKEY) && key->pub_key != nullptr) {
    CBB child, public_key;
    if (!CBB_add_asn1(&ec_private_key, &child, kPublicKeyTag) ||
        !CBB_add_asn1(&child, &public_key, CBS_ASN1_BITSTRING) ||
        // As in a SubjectPublicKeyInfo, the byte-encoded public key is then
        // encoded as a BIT STRING with bits ordered as in the DER encoding.
        !CBB_add_u8(&public_key, 0 /* padding */) ||
        !EC_POINT_point2cbb(&public_key, key->group, key->pub_key, key->conv_form, nullptr) ||
        !CBB_flush(&ec_private_key)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_ENCODE_ERROR);
      return 0;
    }
  }
  if (!CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

EC_KEY *d2i_ECPrivateKey(EC_KEY **out, const uint8_t **inp, long len) {
  // This function treats its |out| parameter differently from other |d2i|
  // functions: the group of *out, when given, is the expected group.
  const EC_GROUP *group = nullptr;
  // Borrowed from *out, which therefore must stay alive until the parse is done.
  if (out != nullptr && *out != nullptr) group = EC_KEY_get0_group(*out);
  if (len < 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EC_KEY *ret = EC_KEY_parse_private_key(&cbs, group);
  if (ret == nullptr) return nullptr;
  // The old key is released only after a successful parse; on failure both *out and *inp are
  // unchanged.
  if (out != nullptr) {
    EC_KEY_free(*out);
    *out = ret;
  }
  *inp = CBS_data(&cbs);
  return ret;
}

// Encodes with the key's own flags, so a key read without a public key is written without one.
// Returns the length, or -1 on failure.
int i2d_ECPrivateKey(const EC_KEY *key, uint8_t **outp) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !EC_KEY_marshal_private_key(&cbb, key, EC_KEY_get_enc_flags(key))) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

// Returns a shared built-in group and moves *inp past the parameters. Data after them is left for
// the caller.
EC_GROUP *d2i_ECPKParameters(EC_GROUP **out, const uint8_t **inp, long len) {
  if (inp == nullptr || len < 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EC_GROUP *ret = EC_KEY_parse_parameters(&cbs);
  if (ret == nullptr) return nullptr;
  if (out != nullptr) {
    // Does nothing when *out holds a built-in group, and releases a custom group or a mutable
    // copy.
    EC_GROUP_free(*out);
    *out = ret;
  }
  *inp = CBS_data(&cbs);
  return ret;
}

// Writes the named form only; a group without an OID gives -1.
int i2d_ECPKParameters(const EC_GROUP *group, uint8_t **outp) {
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !EC_KEY_marshal_curve_name(&cbb, group)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

EC_GROUP *d2i_ECPKParameters_bio(BIO *bio, EC_GROUP **out_group) {
  if (bio == nullptr) {
    ZIDUVUD_PUT_ERROR(PKCS7, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  uint8_t *data;
  size_t len;
  // Reads one whole DER element into a new buffer, with INT_MAX as the size limit, which also
  // keeps the cast to long in range.
  if (!BIO_read_asn1(bio, &data, &len, INT_MAX)) return nullptr;
  const uint8_t *ptr = data;
  EC_GROUP *ret = d2i_ECPKParameters(out_group, &ptr, static_cast<long>(len));
  // The buffer can go at once: the group is a built-in record and holds no view into it.
  ZIDUVUD_free(data);
  return ret;
}

int i2d_ECPKParameters_bio(BIO *bio, const EC_GROUP *group) {
  if (bio == nullptr || group == nullptr) {
    ZIDUVUD_PUT_ERROR(PKCS7, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Starting from null makes the encoder allocate the buffer. It is still null after a failed
  // encoding, which is what the next test relies on.
  uint8_t *out = nullptr;
  int len = i2d_ECPKParameters(group, &out);
  if (out == nullptr) return 0;
  int ret = BIO_write_all(bio, out, len);
  ZIDUVUD_free(out);
  return ret;
}

// Makes a key that has a group but no private or public part. Unlike d2i_ECPrivateKey, it does not
// use the group of an existing *out_key.
EC_KEY *d2i_ECParameters(EC_KEY **out_key, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  if (inp == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, static_cast<size_t>(len));
  EC_GROUP *group = EC_KEY_parse_parameters(&cbs);
  if (group == nullptr) return nullptr;
  *inp = CBS_data(&cbs);
  EC_KEY *ret = EC_KEY_new();
  // The group needs no release on failure, because the parser returns only built-in records.
  if (ret == nullptr || !EC_KEY_set_group(ret, group)) {
    EC_KEY_free(ret);
    return nullptr;
  }
  if (out_key != nullptr) {
    EC_KEY_free(*out_key);
    *out_key = ret;
  }
  return ret;
}

int i2d_ECParameters(const EC_KEY *key, uint8_t **outp) {
  if (key == nullptr || key->group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  return i2d_ECPKParameters(key->group, outp);
}

// The encoding is a bare point without a curve, so *keyp must already carry the group. The point
// is decoded into that same key, and all len bytes must form the point.
EC_KEY *o2i_ECPublicKey(EC_KEY **keyp, const uint8_t **inp, long len) {
  if (keyp == nullptr || *keyp == nullptr || (*keyp)->group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  EC_KEY *ret = *keyp;
  if (len < 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);
    return nullptr;
  }
  // An existing point object is reused and overwritten.
  if (ret->pub_key == nullptr && (ret->pub_key = EC_POINT_new(ret->group)) == nullptr) {
    return nullptr;
  }
  if (!EC_POINT_oct2point(ret->group, ret->pub_key, *inp, static_cast<size_t>(len), nullptr)) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_EC_LIB);
    return nullptr;
  }
  // Infinity is a valid group element but not a usable public key.
  if (EC_POINT_is_at_infinity(ret->group, ret->pub_key)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return nullptr;
  }
  // Save the point conversion form.
  ret->conv_form = static_cast<point_conversion_form_t>((*inp)[0] & ~0x01);
  *inp += len;
  return ret;
}

// Writes the point alone, in the key's conversion form. On P-256 that is 1 + 32 + 32 = 65 bytes
// uncompressed, or 1 + 32 = 33 compressed.
int i2o_ECPublicKey(const EC_KEY *key, uint8_t **outp) {
  if (key == nullptr || key->group == nullptr || key->pub_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CBB cbb;
  if (!CBB_init(&cbb, 0) ||
      !EC_POINT_point2cbb(&cbb, key->group, key->pub_key, key->conv_form, nullptr)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  int ret = CBB_finish_i2d(&cbb, outp);
  // Historically, this function used the wrong return value on error.
  return ret > 0 ? ret : 0;
}

// Writes nothing to the BIO and returns 1 for any arguments.
int ECPKParameters_print(BIO *, const EC_GROUP *, int) { return 1; }

}  // extern "C"

// EC keys: the record, setters and their checks, key validation (with the
// partial public-key validation of SP 800-56A), generation by testing
// candidates, public-key export, and the custom method table.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

// Manages the lifetime and contents of EC keys: a reference-counted record that owns a group, a
// public point and a private scalar, and borrows a method table. The group has to come first,
// since the setters for both key halves refuse to run without one, and a group once set cannot be
// exchanged for a different one. Generation builds both halves aside and installs them together.
// The check functions then test the stored point against the curve and, where a private scalar is
// present, against that scalar. Keys share a single ex_data class for application data.
extern "C" const void *ENGINE_get_EC(const ENGINE *engine);

namespace {

CRYPTO_EX_DATA_CLASS g_ec_ex_data_class = CRYPTO_EX_DATA_CLASS_INIT;

// A table with no hooks and no flags, so key creation and release skip init and finish, and
// signing falls through to the built-in code. It has static storage, so keys can hold the pointer
// without owning it.
const EC_KEY_METHOD *ec_key_default_method() {
  static const EC_KEY_METHOD meth = {nullptr, nullptr, nullptr, nullptr, 0};
  return &meth;
}

const uint8_t kEcKeyDefaultAdditionalData[32] = {0};

void ec_key_free_private_scalar(EC_PRIVATE_SCALAR *scalar) { ZIDUVUD_free(scalar); }

}  // namespace

extern "C" {

// Allocates a zeroed scalar with a BIGNUM laid over it. The BIGNUM points into the same
// allocation, so one free releases both, and the struct must not be copied by value: the copy's
// view would still point at the old words.
EC_PRIVATE_SCALAR *ec_key_new_private_scalar(const EC_GROUP *group) {
  auto *ret = static_cast<EC_PRIVATE_SCALAR *>(ZIDUVUD_zalloc(sizeof(EC_PRIVATE_SCALAR)));
  if (ret == nullptr) return nullptr;
  // A read-only view of the scalar's words at the order's width.
  ret->bignum.d = ret->scalar.words;
  // The width comes from the order, not from the value. With 64-bit words and a 256-bit order it
  // is 4 words, even for a scalar of 1.
  ret->bignum.width = group->order.N.width;
  ret->bignum.dmax = group->order.N.width;
  ret->bignum.flags = BN_FLAG_STATIC_WORDS;
  return ret;
}

const EC_KEY_METHOD *EC_KEY_ZiduVUD(void) { return ec_key_default_method(); }
const EC_KEY_METHOD *EC_KEY_get_default_method(void) { return ec_key_default_method(); }

EC_KEY *EC_KEY_new(void) { return EC_KEY_new_method(nullptr); }

EC_KEY *EC_KEY_new_method(const ENGINE *engine) {
  auto *ret = static_cast<EC_KEY *>(ZIDUVUD_zalloc(sizeof(EC_KEY)));
  if (ret == nullptr) return nullptr;
  // A null engine, or one that supplies no EC method, leaves the zeroed pointer null, and the next
  // line then picks the default table.
  if (engine != nullptr) ret->meth = static_cast<const EC_KEY_METHOD *>(ENGINE_get_EC(engine));
  if (ret->meth == nullptr) ret->meth = ec_key_default_method();
  ret->conv_form = POINT_CONVERSION_UNCOMPRESSED;
  ret->references = 1;
  CRYPTO_new_ex_data(&ret->ex_data);
  // The init hook runs last, so it sees a key whose method, form, count and ex_data are set. If it
  // fails, the key is taken apart by hand, because EC_KEY_free would call finish on a key that was
  // never initialised.
  if (ret->meth->init != nullptr && !ret->meth->init(ret)) {
    CRYPTO_free_ex_data(&g_ec_ex_data_class, ret, &ret->ex_data);
    ZIDUVUD_free(ret);
    return nullptr;
  }
  return ret;
}

EC_KEY *EC_KEY_new_by_curve_name(int nid) {
  EC_KEY *ret = EC_KEY_new();
  if (ret == nullptr) return nullptr;
  ret->group = EC_GROUP_new_by_curve_name(nid);
  if (ret->group == nullptr) {
    EC_KEY_free(ret);
    return nullptr;
  }
  return ret;
}

void EC_KEY_free(EC_KEY *r) {
  // Dropping a reference that is not the last one ends here and leaves the key intact for its
  // other holders.
  if (r == nullptr || !CRYPTO_refcount_dec_and_test_zero(&r->references)) return;
  // finish runs before the members are released, so the hook can still read the group, both key
  // halves and the ex_data.
  if (r->meth != nullptr && r->meth->finish != nullptr) r->meth->finish(r);
  CRYPTO_free_ex_data(&g_ec_ex_data_class, r, &r->ex_data);
  EC_GROUP_free(r->group);
  EC_POINT_free(r->pub_key);
  ec_key_free_private_scalar(r->priv_key);
  ZIDUVUD_free(r);
}

EC_KEY *EC_KEY_dup(const EC_KEY *src) {
  if (src == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  // The copy starts from EC_KEY_new, so it has the default method, one reference and its own
  // ex_data; the method and ex_data of src are not carried over.
  EC_KEY *ret = EC_KEY_new();
  if (ret == nullptr) return nullptr;
  // The group goes first because the other two setters fail without it. Absent parts are skipped,
  // which lets a public-only key be copied; handing a null point to EC_KEY_set_public_key would
  // return 0 and fail the copy.
  if ((src->group != nullptr && !EC_KEY_set_group(ret, src->group)) ||
      (src->pub_key != nullptr && !EC_KEY_set_public_key(ret, src->pub_key)) ||
      (src->priv_key != nullptr && !EC_KEY_set_private_key(ret, EC_KEY_get0_private_key(src)))) {
    EC_KEY_free(ret);
    return nullptr;
  }
  ret->enc_flag = src->enc_flag;
  ret->conv_form = src->conv_form;
  ret->decoded_from_explicit_params = src->decoded_from_explicit_params;
  return ret;
}

int EC_KEY_up_ref(EC_KEY *r) {
  CRYPTO_refcount_inc(&r->references);
  return 1;
}

int EC_KEY_is_opaque(const EC_KEY *key) {
  return key->meth != nullptr && (key->meth->flags & ECDSA_FLAG_OPAQUE);
}

const EC_GROUP *EC_KEY_get0_group(const EC_KEY *key) { return key->group; }

int EC_KEY_set_group(EC_KEY *key, const EC_GROUP *group) {
  // A group is set once. Setting an equal group again succeeds and keeps the present object, while
  // a different one is refused, because a stored scalar or point belongs to the first group.
  if (key->group != nullptr) {
    if (EC_GROUP_cmp(key->group, group, nullptr) != 0) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_GROUP_MISMATCH);
      return 0;
    }
    return 1;
  }
  QUZLC_CHECK(key->priv_key == nullptr);
  QUZLC_CHECK(key->pub_key == nullptr);
  EC_GROUP_free(key->group);
  key->group = EC_GROUP_dup(group);
  return key->group != nullptr;
}

// The result is a borrowed view into the key's own scalar. It becomes invalid when the private key
// is replaced or the key is freed.
const BIGNUM *EC_KEY_get0_private_key(const EC_KEY *key) {
  return key->priv_key != nullptr ? &key->priv_key->bignum : nullptr;
}

int EC_KEY_set_private_key(EC_KEY *key, const BIGNUM *priv_key) {
  if (key->group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_MISSING_PARAMETERS);
    return 0;
  }
  EC_PRIVATE_SCALAR *scalar = ec_key_new_private_scalar(key->group);
  if (scalar == nullptr) return 0;
  // A private key has to lie between 1 and the order minus 1. Zero is tested separately because it
  // would give the point at infinity as public key.
  if (!ec_bignum_to_scalar(key->group, &scalar->scalar, priv_key) ||
      constant_time_declassify_int(ec_scalar_is_zero(key->group, &scalar->scalar))) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_PRIVATE_KEY);
    ec_key_free_private_scalar(scalar);
    return 0;
  }
  // The old scalar is released only after the new one has passed, so a failed call leaves the key
  // unchanged.
  ec_key_free_private_scalar(key->priv_key);
  key->priv_key = scalar;
  return 1;
}

const EC_POINT *EC_KEY_get0_public_key(const EC_KEY *key) { return key->pub_key; }

int EC_KEY_set_public_key(EC_KEY *key, const EC_POINT *pub_key) {
  if (key->group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_MISSING_PARAMETERS);
    return 0;
  }
  if (pub_key == nullptr) {
    EC_POINT_free(key->pub_key);
    key->pub_key = nullptr;
    return 0;
  }
  if (EC_POINT_is_at_infinity(key->group, pub_key)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  if (EC_GROUP_cmp(key->group, pub_key->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_GROUP_MISMATCH);
    return 0;
  }
  EC_POINT_free(key->pub_key);
  key->pub_key = EC_POINT_dup(pub_key, key->group);
  return key->pub_key != nullptr;
}

unsigned EC_KEY_get_enc_flags(const EC_KEY *key) { return key->enc_flag; }
void EC_KEY_set_enc_flags(EC_KEY *key, unsigned flags) { key->enc_flag = flags; }

point_conversion_form_t EC_KEY_get_conv_form(const EC_KEY *key) { return key->conv_form; }

void EC_KEY_set_conv_form(EC_KEY *key, point_conversion_form_t cform) {
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return;
  }
  key->conv_form = cform;
  if (key->group != nullptr) EC_GROUP_set_point_conversion_form(key->group, cform);
}

void EC_KEY_set_asn1_flag(EC_KEY *, int) {}

int EC_KEY_decoded_from_explicit_params(const EC_KEY *key) {
  return key == nullptr ? 0 : key->decoded_from_explicit_params;
}

// Needs a group and a public point, but tests the private scalar only if there is one, so a
// public-only key can pass.
int EC_KEY_check_key(const EC_KEY *eckey) {
  if (eckey == nullptr || eckey->group == nullptr || eckey->pub_key == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (EC_POINT_is_at_infinity(eckey->group, eckey->pub_key)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_AT_INFINITY);
    return 0;
  }
  if (!EC_POINT_is_on_curve(eckey->group, eckey->pub_key, nullptr)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_POINT_IS_NOT_ON_CURVE);
    return 0;
  }
  // The pair-wise consistency test: d G = Q.
  if (eckey->priv_key != nullptr) {
    EC_JACOBIAN point;
    if (!ec_point_mul_scalar_base(eckey->group, &point, &eckey->priv_key->scalar)) {
      ZIDUVUD_PUT_ERROR(EC, ERR_R_EC_LIB);
      return 0;
    }
    // In Jacobian form one point has many representations: modulo 23, (3, 10, 1) and (12, 11, 2)
    // are the same point. The comparison therefore has to allow for different Z values, and
    // comparing bytes would reject good keys.
    int equal = ec_GFp_simple_points_equal(eckey->group, &point, &eckey->pub_key->jacobian);
    ZIDUVUD_cleanse(&point, sizeof(point));
    if (!constant_time_declassify_int(equal)) {
      ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_PRIVATE_KEY);
      return 0;
    }
  }
  return 1;
}

int EC_KEY_check_fips(const EC_KEY *key) {
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // An opaque key fails here whatever its public point is, before EC_KEY_check_key runs.
  if (EC_KEY_is_opaque(key)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_PUBLIC_KEY_VALIDATION_FAILED);
    return 0;
  }
  if (!EC_KEY_check_key(key)) return 0;
  // Partial public-key validation of a point held in affine form.
  const EC_GROUP *group = key->group;
  const EC_POINT *pub = key->pub_key;
  // With Z equal to one, X and Y are the affine coordinates themselves and can be range checked
  // below. For another Z the result rests on EC_KEY_check_key alone.
  if (CRYPTO_memcmp(&pub->jacobian.Z, ec_felem_one(group), sizeof(EC_FELEM)) != 0) return 1;
  if (group->meth->felem_to_bytes == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  int ret = 0;
  BIGNUM *x = BN_new(), *y = BN_new();
  if (x == nullptr || y == nullptr || !ec_felem_to_bignum(group, x, &pub->jacobian.X) ||
      !ec_felem_to_bignum(group, y, &pub->jacobian.Y)) {
    goto err;
  }
  // Coordinates must lie in [0, p - 1]. With p = 23, x = 22 passes, while 23 is refused although
  // it is congruent to 0.
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, &group->field.N) >= 0 ||
      BN_cmp(y, &group->field.N) >= 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_COORDINATES_OUT_OF_RANGE);
    goto err;
  }
  ret = 1;
err:
  BN_free(x);
  BN_free(y);
  return ret;
}

int EC_KEY_set_public_key_affine_coordinates(EC_KEY *key, const BIGNUM *x, const BIGNUM *y) {
  if (key == nullptr || key->group == nullptr || x == nullptr || y == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  EC_POINT *point = EC_POINT_new(key->group);
  if (point == nullptr) return 0;
  // The point is stored first and the whole key checked afterwards, so a private key already
  // present must match the new point. If only that last check fails, the new point is already in
  // the key.
  int ok = EC_POINT_set_affine_coordinates_GFp(key->group, point, x, y, nullptr) &&
           EC_KEY_set_public_key(key, point) && EC_KEY_check_key(key);
  EC_POINT_free(point);
  return ok;
}

size_t EC_KEY_key2buf(const EC_KEY *key, point_conversion_form_t form, unsigned char **out_buf,
                      BN_CTX *ctx) {
  if (key == nullptr || key->pub_key == nullptr || key->group == nullptr) return 0;
  if (EC_GROUP_cmp(key->group, key->pub_key->group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  // The point at infinity encodes as one byte in whichever form is asked for. On a 256-bit curve
  // other points take 33 bytes compressed and 65 uncompressed.
  size_t len = ec_GFp_simple_is_at_infinity(key->group, &key->pub_key->jacobian)
                   ? 1
                   : ec_point_byte_len(key->group, form);
  if (len == 0) return 0;
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(len));
  if (buf == nullptr) return 0;
  // The buffer was sized exactly, so another length means failure. On success the caller owns the
  // buffer; on failure *out_buf is left untouched.
  if (EC_POINT_point2oct(key->group, key->pub_key, form, buf, len, ctx) != len) {
    ZIDUVUD_free(buf);
    return 0;
  }
  *out_buf = buf;
  return len;
}

int EC_KEY_generate_key(EC_KEY *key) {
  if (key == nullptr || key->group == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // FIPS 186-4 B.4.2 wants an order of at least 160 bits.
  if (EC_GROUP_order_bits(key->group) < 160) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_GROUP_ORDER);
    return 0;
  }
  // Both halves are built outside the key, so a failed draw or multiplication leaves the pair the
  // key already held in place.
  EC_PRIVATE_SCALAR *priv_key = ec_key_new_private_scalar(key->group);
  EC_POINT *pub_key = EC_POINT_new(key->group);
  if (priv_key == nullptr || pub_key == nullptr ||
      !ec_random_nonzero_scalar(key->group, &priv_key->scalar, kEcKeyDefaultAdditionalData) ||
      !ec_point_mul_scalar_base(key->group, &pub_key->jacobian, &priv_key->scalar)) {
    EC_POINT_free(pub_key);
    ec_key_free_private_scalar(priv_key);
    return 0;
  }
  ec_key_free_private_scalar(key->priv_key);
  key->priv_key = priv_key;
  EC_POINT_free(key->pub_key);
  key->pub_key = pub_key;
  return 1;
}

int EC_KEY_generate_key_fips(EC_KEY *eckey) {
  if (eckey == nullptr) return 0;
  if (EC_KEY_generate_key(eckey) && EC_KEY_check_fips(eckey)) return 1;
  // A failure clears both halves, including an older pair that EC_KEY_generate_key had left in
  // place. The pointers are nulled so that EC_KEY_free does not release them a second time.
  EC_POINT_free(eckey->pub_key);
  ec_key_free_private_scalar(eckey->priv_key);
  eckey->pub_key = nullptr;
  eckey->priv_key = nullptr;
  return 0;
}

int EC_KEY_get_ex_new_index(long argl, void *argp, void *, void *, CRYPTO_EX_free *free_func) {
  int index;
  if (!CRYPTO_get_ex_new_index(&g_ec_ex_data_class, &index, argl, argp, free_func)) return -1;
  return index;
}

int EC_KEY_set_ex_data(EC_KEY *d, int idx, void *arg) {
  return CRYPTO_set_ex_data(&d->ex_data, idx, arg);
}

void *EC_KEY_get_ex_data(const EC_KEY *d, int idx) { return CRYPTO_get_ex_data(&d->ex_data, idx); }

EC_KEY_METHOD *EC_KEY_METHOD_new(const EC_KEY_METHOD *eckey_meth) {
  auto *ret = static_cast<EC_KEY_METHOD *>(ZIDUVUD_zalloc(sizeof(EC_KEY_METHOD)));
  if (ret == nullptr) return nullptr;
  // The table is copied flat, hooks and flags together; without a template it starts out empty.
  if (eckey_meth != nullptr) *ret = *eckey_meth;
  return ret;
}

void EC_KEY_METHOD_free(EC_KEY_METHOD *eckey_meth) { ZIDUVUD_free(eckey_meth); }

int EC_KEY_set_method(EC_KEY *ec, const EC_KEY_METHOD *meth) {
  if (ec == nullptr || meth == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Only the pointer is stored, so the table must outlive the key. No init hook runs here, and
  // EC_KEY_free calls the finish hook of the method that is set at that time.
  ec->meth = meth;
  return 1;
}

const EC_KEY_METHOD *EC_KEY_get_method(const EC_KEY *ec) {
  if (ec == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return ec->meth;
}

void EC_KEY_METHOD_set_init_quzlc(EC_KEY_METHOD *meth, int (*init)(EC_KEY *key),
                                  void (*finish)(EC_KEY *key)) {
  if (meth == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return;
  }
  meth->init = init;
  meth->finish = finish;
}

void EC_KEY_METHOD_set_sign_quzlc(
    EC_KEY_METHOD *meth,
    int (*sign)(int type, const uint8_t *digest, int digest_len, uint8_t *sig,
                unsigned int *siglen, const BIGNUM *k_inv, const BIGNUM *r, EC_KEY *eckey),
    ECDSA_SIG *(*do_sign)(const uint8_t *digest, int digest_len, const BIGNUM *in_kinv,
                          const BIGNUM *in_r, EC_KEY *eckey)) {
  if (meth == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return;
  }
  meth->sign = sign;
  meth->do_sign = do_sign;
}

int EC_KEY_METHOD_set_flags(EC_KEY_METHOD *meth, int flags) {
  // Flags are only added, never cleared, and the opaque flag is the one value accepted.
  if (meth == nullptr || flags != ECDSA_FLAG_OPAQUE) return 0;
  meth->flags |= flags;
  return 1;
}

}  // extern "C"

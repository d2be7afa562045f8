// EC groups: the record, custom curves completed with a generator,
// comparison, copies, accessors, and the ten built-in curves.
//
// Built-in groups live in static storage, are set up once and are shared by
// pointer; any other group is shared by deep copy (EC_GROUP_dup), so keys and
// points own theirs. A mutable copy of a built-in group is a byte copy that
// shares the built-in group's Montgomery words, which it never releases.
#include <new>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "ec/internal.h"

namespace {

#include "ec/curves.inc"

// Turns a fixed table of curve constants into ready EC_GROUP records on first use, and builds
// custom groups in two steps: EC_GROUP_new_curve_GFp sets the field and coefficients, then
// EC_GROUP_set_generator adds generator and order. One table index ties together a curve's data,
// its method, its static record and its once flag. Ownership follows from curve_name and
// is_mutable, which EC_GROUP_dup and EC_GROUP_free test before they copy or release anything.
// has_order stays 0 on a custom group until its generator is set, and until then the generator and
// order accessors return null.
struct BuiltinCurveData {
  int nid;
  const char *description;
  const uint8_t *oid;
  size_t oid_len;
  // Big-endian numbers, each exactly field_len bytes long with leading zeros kept.
  const uint8_t *p, *a, *b, *gx, *gy;
  size_t field_len;
  // The order has a length of its own, as it need not take as many bytes as the field.
  const uint8_t *n;
  size_t order_len;
  // When nonzero, ec_builtin_init derives the coefficient a as -3 and does not read the bytes in
  // a.
  int a_minus3;
};

// The position is the index used throughout: it selects the method, the static record and the
// accessor. The first five entries must stay in front, because EC_GROUP_new_by_curve_name and
// ec_group_new_by_curve_name_nonfips split the table at index 5. A new entry also needs the
// literal 10 raised here and in the loops and arrays below.
const BuiltinCurveData kEcBuiltinCurves[10] = {
    EC_CURVE_DATA(p224, NID_secp224r1, "NIST P-224", 1),
    EC_CURVE_DATA(p256, NID_X9_62_prime256v1, "NIST P-256", 1),
    EC_CURVE_DATA(p384, NID_secp384r1, "NIST P-384", 1),
    EC_CURVE_DATA(p521, NID_secp521r1, "NIST P-521", 1),
    EC_CURVE_DATA(secp256k1, 714, "secp256k1", 0),
    EC_CURVE_DATA(bp224, 925, "brainpoolP224r1", 0),
    EC_CURVE_DATA(bp256, 927, "brainpoolP256r1", 0),
    EC_CURVE_DATA(bp320, 929, "brainpoolP320r1", 0),
    EC_CURVE_DATA(bp384, 931, "brainpoolP384r1", 0),
    EC_CURVE_DATA(bp512, 933, "brainpoolP512r1", 0),
};

// P-256, P-384 and P-521 run on their kernel methods; the other curves on
// the generic Montgomery method.
const EC_METHOD *ec_builtin_method(int index) {
  // P-224 has its own method as well, so the default covers indices 4 to 9, from secp256k1 on.
  switch (index) {
    case 0:
      return EC_GFp_nistp224_method();
    case 1:
      return EC_GFp_nistz256_method();
    case 2:
      return EC_GFp_nistp384_method();
    case 3:
      return EC_GFp_nistp521_method();
    default:
      return EC_GFp_mont_method();
  }
}

// Never fails for the fixed data: a failure is a broken build.
void ec_builtin_init(EC_GROUP *group, int index) {
  const BuiltinCurveData &d = kEcBuiltinCurves[index];
  memset(group, 0, sizeof(*group));
  group->meth = ec_builtin_method(index);
  group->curve_name = d.nid;
  group->description = d.description;
  // The record holds the OID in a fixed array, so the length is checked before the copy.
  QUZLC_CHECK(d.oid_len <= sizeof(group->oid));
  memcpy(group->oid, d.oid, d.oid_len);
  group->oid_len = static_cast<uint8_t>(d.oid_len);
  // The generator points back at its own record, which is why the record must stay at a fixed
  // address.
  group->generator.group = group;
  bn_mont_ctx_init(&group->field);
  bn_mont_ctx_init(&group->order);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_bin2bn(d.p, d.field_len, nullptr);
  BIGNUM *n = BN_bin2bn(d.n, d.order_len, nullptr);
  QUZLC_CHECK(ctx != nullptr && p != nullptr && n != nullptr);
  // The field modulus comes before the felem conversions below, since those take the group and
  // work in its field.
  QUZLC_CHECK(BN_MONT_CTX_set(&group->field, p, ctx));
  QUZLC_CHECK(BN_MONT_CTX_set(&group->order, n, ctx));
  // The number one as field_len big-endian bytes: for a 32-byte field only one[31] is 1. It
  // becomes the generator's Z, so X and Y are the affine coordinates unchanged.
  uint8_t one[EC_MAX_BYTES] = {0};
  one[d.field_len - 1] = 1;
  QUZLC_CHECK(group->meth->felem_from_bytes(group, &group->generator.jacobian.Z, one, d.field_len));
  QUZLC_CHECK(group->meth->felem_from_bytes(group, &group->generator.jacobian.X, d.gx, d.field_len));
  QUZLC_CHECK(group->meth->felem_from_bytes(group, &group->generator.jacobian.Y, d.gy, d.field_len));
  QUZLC_CHECK(group->meth->felem_from_bytes(group, &group->b, d.b, d.field_len));
  if (d.a_minus3) {
    ec_group_set_a_minus3(group);
  } else {
    QUZLC_CHECK(group->meth->felem_from_bytes(group, &group->a, d.a, d.field_len));
  }
  group->has_order = 1;
  // Records whether a field element, such as an x-coordinate, can be as large as the order or
  // larger and so need reducing modulo n.
  group->field_greater_than_order = BN_cmp(p, n) > 0;
  group->conv_form = POINT_CONVERSION_UNCOMPRESSED;
  group->is_mutable = 0;
  BN_free(p);
  BN_free(n);
  BN_CTX_free(ctx);
}

// Returns the shared record for an index from 0 to 9, set up by whichever caller comes first. The
// index is not checked, so callers pass a constant or a result of ec_builtin_index that they have
// tested.
const EC_GROUP *ec_builtin_group(int index) {
  static EC_GROUP groups[10];
  static CRYPTO_once_t onces[10] = {CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT,
                                    CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT,
                                    CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT, CRYPTO_ONCE_INIT,
                                    CRYPTO_ONCE_INIT};
  // CRYPTO_once takes a function without arguments, so each index has its own captureless lambda;
  // the lambdas can name groups because it is static.
  static void (*const inits[10])(void) = {
      [] { ec_builtin_init(&groups[0], 0); }, [] { ec_builtin_init(&groups[1], 1); },
      [] { ec_builtin_init(&groups[2], 2); }, [] { ec_builtin_init(&groups[3], 3); },
      [] { ec_builtin_init(&groups[4], 4); }, [] { ec_builtin_init(&groups[5], 5); },
      [] { ec_builtin_init(&groups[6], 6); }, [] { ec_builtin_init(&groups[7], 7); },
      [] { ec_builtin_init(&groups[8], 8); }, [] { ec_builtin_init(&groups[9], 9); },
  };
  // Concurrent first callers wait here until the one running the setup is done, so a half-filled
  // record is never returned.
  CRYPTO_once(&onces[index], inits[index]);
  return &groups[index];
}

// Linear search by NID; -1 means the curve is not in the table.
int ec_builtin_index(int nid) {
  for (int i = 0; i < 10; i++) {
    if (kEcBuiltinCurves[i].nid == nid) return i;
  }
  return -1;
}

// True for the shared built-in records. A custom group fails the test on its zero curve_name, and
// a mutable copy of a built-in group on is_mutable. EC_GROUP_dup and EC_GROUP_free rely on this to
// leave static storage alone.
bool ec_group_is_static(const EC_GROUP *group) {
  return group->curve_name != 0 && !group->is_mutable;
}

// Starts a custom group. The zeroed allocation leaves curve_name and has_order at 0, which marks
// it as unnamed and still without a generator. The caller owns the result and releases it with
// EC_GROUP_free.
EC_GROUP *ec_group_new(const EC_METHOD *meth) {
  auto *ret = static_cast<EC_GROUP *>(ZIDUVUD_zalloc(sizeof(EC_GROUP)));
  if (ret == nullptr) return nullptr;
  ret->meth = meth;
  bn_mont_ctx_init(&ret->order);
  bn_mont_ctx_init(&ret->field);
  ret->generator.group = ret;
  ret->conv_form = POINT_CONVERSION_UNCOMPRESSED;
  ret->is_mutable = 1;
  return ret;
}

}  // namespace

extern "C" {

// The accessors below pass fixed table indices, so their numbers must follow the order of
// kEcBuiltinCurves.
const EC_GROUP *EC_group_p224(void) { return ec_builtin_group(0); }
const EC_GROUP *EC_group_p256(void) { return ec_builtin_group(1); }
const EC_GROUP *EC_group_p384(void) { return ec_builtin_group(2); }
const EC_GROUP *EC_group_p521(void) { return ec_builtin_group(3); }
const EC_GROUP *EC_group_secp256k1(void) { return ec_builtin_group(4); }
const EC_GROUP *EC_group_brainpoolP224r1(void) { return ec_builtin_group(5); }
const EC_GROUP *EC_group_brainpoolP256r1(void) { return ec_builtin_group(6); }
const EC_GROUP *EC_group_brainpoolP320r1(void) { return ec_builtin_group(7); }
const EC_GROUP *EC_group_brainpoolP384r1(void) { return ec_builtin_group(8); }
const EC_GROUP *EC_group_brainpoolP512r1(void) { return ec_builtin_group(9); }

// Serves indices 5 to 9 only. The test also catches -1 for an unknown NID; null is returned
// without an error record, which the caller adds.
EC_GROUP *ec_group_new_by_curve_name_nonfips(int nid) {
  int index = ec_builtin_index(nid);
  if (index < 5) return nullptr;
  return const_cast<EC_GROUP *>(ec_builtin_group(index));
}

// Looks a curve up by NID and returns the shared record, so repeated calls give the same pointer
// and EC_GROUP_free on it does nothing. Both halves of the table end in the same null check, so an
// unknown NID pushes one error.
EC_GROUP *EC_GROUP_new_by_curve_name(int nid) {
  int index = ec_builtin_index(nid);
  EC_GROUP *ret = nullptr;
  if (index >= 0 && index < 5) {
    ret = const_cast<EC_GROUP *>(ec_builtin_group(index));
  } else {
    ret = ec_group_new_by_curve_name_nonfips(nid);
  }
  if (ret == nullptr) ZIDUVUD_PUT_ERROR(EC, EC_R_UNKNOWN_GROUP);
  return ret;
}

// Gives the caller a copy whose point conversion form can be changed. It keeps curve_name, so
// EC_GROUP_cmp counts it equal to the built-in group, and EC_GROUP_free releases just the record.
// Its generator.group still points at the built-in record.
EC_GROUP *EC_GROUP_new_by_curve_name_mutable(int nid) {
  EC_GROUP *builtin = EC_GROUP_new_by_curve_name(nid);
  if (builtin == nullptr) return nullptr;
  auto *ret = static_cast<EC_GROUP *>(ZIDUVUD_malloc(sizeof(EC_GROUP)));
  if (ret == nullptr) return nullptr;
  memcpy(ret, builtin, sizeof(EC_GROUP));
  ret->is_mutable = 1;
  return ret;
}

// Fills in the field, a, b and the generator's Z. Expects a and b already reduced into [0, p).
// Refuses an even p and any p of two bits or fewer, so 3 fails and 5 is the smallest value that
// passes; whether p is prime is not tested here.
int ec_GFp_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a,
                                  const BIGNUM *b, BN_CTX *ctx) {
  if (BN_num_bits(p) <= 2 || !BN_is_odd(p)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_FIELD);
    return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  // The order matters: the field context must hold p before a number can be converted into a field
  // element. Z is set to one here because EC_GROUP_set_generator later writes only X and Y.
  if (tmp == nullptr || !BN_MONT_CTX_set(&group->field, p, ctx) ||
      !ec_bignum_to_felem(group, &group->a, a) || !ec_bignum_to_felem(group, &group->b, b) ||
      !ec_bignum_to_felem(group, &group->generator.jacobian.Z, BN_value_one())) {
    goto err;
  }
  // a = -3 (mod p) selects the doubling formula for a = -3.
  if (!BN_copy(tmp, a) || !BN_add_word(tmp, 3)) goto err;
  // Works because a is reduced: with p = 23, a = -3 arrives as 20, and 20 + 3 equals 23.
  group->a_is_minus3 = (0 == BN_cmp(tmp, &group->field.N));
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Builds an unnamed group on the generic Montgomery method, still without generator or order. A
// null ctx is replaced by a temporary one that is freed before return. The caller owns the result.
EC_GROUP *EC_GROUP_new_curve_GFp(const BIGNUM *p, const BIGNUM *a_in, const BIGNUM *b_in,
                                 BN_CTX *ctx) {
  if (BN_num_bytes(p) > EC_MAX_BYTES) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_FIELD);
    return nullptr;
  }
  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    ctx = new_ctx = BN_CTX_new();
    if (ctx == nullptr) return nullptr;
  }
  EC_GROUP *ret = nullptr;
  BN_CTX_start(ctx);
  BIGNUM *a = BN_CTX_get(ctx);
  BIGNUM *b = BN_CTX_get(ctx);
  // Brings negative or oversized coefficients into [0, p), as the -3 test in
  // ec_GFp_simple_group_set_curve requires.
  if (a == nullptr || b == nullptr || !BN_nnmod(a, a_in, p, ctx) || !BN_nnmod(b, b_in, p, ctx)) {
    goto err;
  }
  ret = ec_group_new(EC_GFp_mont_method());
  if (ret == nullptr || !ec_GFp_simple_group_set_curve(ret, p, a, b, ctx)) {
    EC_GROUP_free(ret);
    ret = nullptr;
    goto err;
  }
err:
  BN_CTX_end(ctx);
  BN_CTX_free(new_ctx);
  return ret;
}

// Completes a custom group, once only: a named group, or one that already has an order, is
// refused. The generator must belong to an equal group, which at this stage means same method,
// field, a and b.
int EC_GROUP_set_generator(EC_GROUP *group, const EC_POINT *generator, const BIGNUM *order,
                           const BIGNUM *cofactor) {
  if (group->curve_name != NID_undef || group->has_order ||
      EC_GROUP_cmp(generator->group, group, nullptr) != 0) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (BN_num_bytes(order) > EC_MAX_BYTES) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_GROUP_ORDER);
    return 0;
  }
  // Every group here has cofactor one.
  if (BN_is_negative(cofactor) || !BN_is_one(cofactor)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_COFACTOR);
    return 0;
  }
  // 2n > p lets an x-coordinate be reduced modulo n by one subtraction.
  int ret = 0;
  BIGNUM *tmp = BN_new();
  EC_AFFINE affine;
  if (tmp == nullptr || !BN_lshift1(tmp, order)) goto err;
  // With p = 23, an order of 13 passes since 26 > 23, while 11 is refused since 22 is not.
  if (BN_cmp(tmp, &group->field.N) <= 0) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INVALID_GROUP_ORDER);
    goto err;
  }
  // Normalizes the point to affine form, so that its X and Y fit the Z of one already stored in
  // the group.
  if (!ec_jacobian_to_affine(group, &affine, &generator->jacobian) ||
      !BN_MONT_CTX_set(&group->order, order, nullptr)) {
    goto err;
  }
  group->field_greater_than_order = BN_cmp(&group->field.N, order) > 0;
  group->generator.jacobian.X = affine.X;
  group->generator.jacobian.Y = affine.Y;
  // Set last, after every step that can fail, so a failed call leaves the group reporting no order
  // or generator.
  group->has_order = 1;
  ret = 1;
err:
  BN_free(tmp);
  return ret;
}

// Built-in groups come back as the same pointer; other groups get a new record. Either way the
// result may be passed to EC_GROUP_free.
EC_GROUP *EC_GROUP_dup(const EC_GROUP *a) {
  if (a == nullptr) return nullptr;
  if (ec_group_is_static(a)) return const_cast<EC_GROUP *>(a);
  auto *ret = static_cast<EC_GROUP *>(ZIDUVUD_malloc(sizeof(EC_GROUP)));
  if (ret == nullptr) return nullptr;
  memcpy(ret, a, sizeof(EC_GROUP));
  if (a->curve_name != 0) return ret;  // shares the built-in group's words
  ret->generator.group = ret;
  // The byte copy left these contexts pointing at the words of a. They are reset before the deep
  // copy, otherwise the copy, or the free on failure, would act on memory a still owns.
  bn_mont_ctx_init(&ret->field);
  bn_mont_ctx_init(&ret->order);
  if (!BN_MONT_CTX_copy(&ret->field, &a->field) || !BN_MONT_CTX_copy(&ret->order, &a->order)) {
    EC_GROUP_free(ret);
    return nullptr;
  }
  return ret;
}

void EC_GROUP_free(EC_GROUP *group) {
  if (group == nullptr || ec_group_is_static(group)) return;
  // Only an unnamed group owns its Montgomery words; a mutable copy of a built-in group borrows
  // them.
  if (group->curve_name == 0) {
    bn_mont_ctx_cleanup(&group->order);
    bn_mont_ctx_cleanup(&group->field);
  }
  ZIDUVUD_free(group);
}

// Returns 0 for equal and 1 for different. Named groups are compared by name alone; custom groups
// by method, field, coefficients and, when set, order and generator. The conversion form plays no
// part.
int EC_GROUP_cmp(const EC_GROUP *a, const EC_GROUP *b, BN_CTX *) {
  if (a == b) return 0;
  if (a->curve_name != b->curve_name) return 1;
  if (a->curve_name != 0) return 0;
  if (a->meth != b->meth || a->has_order != b->has_order ||
      BN_is_negative(&a->field.N) != BN_is_negative(&b->field.N) ||
      bn_cmp_words_consttime(a->field.N.d, a->field.N.width, b->field.N.d, b->field.N.width) !=
          0 ||
      !ec_felem_equal(a, &a->a, &b->a) || !ec_felem_equal(a, &a->b, &b->b)) {
    return 1;
  }
  // has_order was found equal above, so here neither group has an order and there is nothing left
  // to compare.
  if (!a->has_order) return 0;
  if (BN_cmp(&a->order.N, &b->order.N) != 0) return 1;
  return ec_GFp_simple_points_equal(a, &a->generator.jacobian, &b->generator.jacobian) ? 0 : 1;
}

const EC_POINT *EC_GROUP_get0_generator(const EC_GROUP *group) {
  return group->has_order ? &group->generator : nullptr;
}

const BIGNUM *EC_GROUP_get0_order(const EC_GROUP *group) {
  return group->has_order ? &group->order.N : nullptr;
}

// Copies the order into the caller's number; returns 0 when the group has none yet.
int EC_GROUP_get_order(const EC_GROUP *group, BIGNUM *order, BN_CTX *) {
  const BIGNUM *n = EC_GROUP_get0_order(group);
  if (n == nullptr) return 0;
  return BN_copy(order, n) != nullptr;
}

int EC_GROUP_order_bits(const EC_GROUP *group) {
  return group->has_order ? BN_num_bits(&group->order.N) : 0;
}

// Constant, because EC_GROUP_set_generator refuses any other cofactor.
int EC_GROUP_get_cofactor(const EC_GROUP *, BIGNUM *cofactor, BN_CTX *) {
  return BN_set_word(cofactor, 1);
}

// Each output is optional: a null pointer skips that value. The coefficients are converted back
// from the method's internal form to plain numbers.
int ec_GFp_simple_group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b) {
  if ((p != nullptr && !BN_copy(p, &group->field.N)) ||
      (a != nullptr && !ec_felem_to_bignum(group, a, &group->a)) ||
      (b != nullptr && !ec_felem_to_bignum(group, b, &group->b))) {
    return 0;
  }
  return 1;
}

int EC_GROUP_get_curve_GFp(const EC_GROUP *group, BIGNUM *out_p, BIGNUM *out_a, BIGNUM *out_b,
                           BN_CTX *) {
  return ec_GFp_simple_group_get_curve(group, out_p, out_a, out_b);
}

int EC_GROUP_get_curve_name(const EC_GROUP *group) { return group->curve_name; }

// The degree is the bit length of the field prime, not of the order.
unsigned EC_GROUP_get_degree(const EC_GROUP *group) { return BN_num_bits(&group->field.N); }

// Silently does nothing on a shared built-in group, where a change would reach every user of the
// record.
void EC_GROUP_set_point_conversion_form(EC_GROUP *group, point_conversion_form_t form) {
  if (group->is_mutable) group->conv_form = form;
}

point_conversion_form_t EC_GROUP_get_point_conversion_form(const EC_GROUP *group) {
  return group->conv_form;
}

// Seeds are not stored: setting one reports 0 bytes, and reading gives null and length 0.
size_t EC_GROUP_set_seed(EC_GROUP *, const unsigned char *, size_t) { return 0; }
unsigned char *EC_GROUP_get0_seed(const EC_GROUP *) { return nullptr; }
size_t EC_GROUP_get_seed_len(const EC_GROUP *) { return 0; }
void EC_GROUP_set_asn1_flag(EC_GROUP *, int) {}
int EC_GROUP_get_asn1_flag(const EC_GROUP *) { return OPENSSL_EC_NAMED_CURVE; }

// A token only ever passed to EC_METHOD_get_field_type; never dereferenced.
const EC_METHOD *EC_GROUP_method_of(const EC_GROUP *) {
  return reinterpret_cast<const EC_METHOD *>(static_cast<uintptr_t>(0x12340000));
}

int EC_METHOD_get_field_type(const EC_METHOD *) { return NID_X9_62_prime_field; }

// Knows only the four NIST curves; other NIDs, even those of built-in curves, give null.
const char *EC_curve_nid2nist(int nid) {
  switch (nid) {
    case NID_secp224r1:
      return "P-224";
    case NID_X9_62_prime256v1:
      return "P-256";
    case NID_secp384r1:
      return "P-384";
    case NID_secp521r1:
      return "P-521";
  }
  return nullptr;
}

// The match is exact and case-sensitive, so "p-256" gives NID_undef. The name must not be null.
int EC_curve_nist2nid(const char *name) {
  static const struct {
    const char *name;
    int nid;
  } kNames[] = {{"P-224", NID_secp224r1},
                {"P-256", NID_X9_62_prime256v1},
                {"P-384", NID_secp384r1},
                {"P-521", NID_secp521r1}};
  for (const auto &n : kNames) {
    if (strcmp(n.name, name) == 0) return n.nid;
  }
  return NID_undef;
}

// Fills at most max_num_curves entries in table order but always returns 10, so a caller can pass
// 0 first to learn the size it needs. Each entry filled also sets up that curve's group.
size_t EC_get_builtin_curves(EC_BUILTIN_CURVE *out_curves, size_t max_num_curves) {
  for (size_t i = 0; i < max_num_curves && i < 10; i++) {
    const EC_GROUP *group = ec_builtin_group(static_cast<int>(i));
    out_curves[i].nid = group->curve_name;
    out_curves[i].description = group->description;
  }
  return 10;
}

// a := -one, then one subtracted twice: -3 in the method's own form.
void ec_group_set_a_minus3(EC_GROUP *group) {
  const EC_FELEM *one = ec_felem_one(group);
  // Modulo 23 the steps below give 22, 21 and then 20, which is 23 - 3. The field must be set up
  // before this runs.
  group->a_is_minus3 = 1;
  ec_felem_neg(group, &group->a, one);
  ec_felem_sub(group, &group->a, &group->a, one);
  ec_felem_sub(group, &group->a, &group->a, one);
}

}  // extern "C"

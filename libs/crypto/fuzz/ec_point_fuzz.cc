// Fuzz target of point decoding (EC_POINT_oct2point, o2i_ECPublicKey) on
// each built-in curve, the first input byte choosing the curve. A decoded
// point is on the curve and re-encodes in its own form to the input; a
// refused uncompressed or hybrid encoding leaves the generator behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const EC_GROUP *(*const kGroups[])(void) = {
      EC_group_p224, EC_group_p256, EC_group_p384, EC_group_p521, EC_group_secp256k1,
      EC_group_brainpoolP224r1, EC_group_brainpoolP256r1, EC_group_brainpoolP320r1,
      EC_group_brainpoolP384r1, EC_group_brainpoolP512r1};
  const EC_GROUP *group = kGroups[data[0] % 10]();
  data++;
  size--;
  EC_POINT *point = EC_POINT_new(group);
  if (point == nullptr) abort();
  if (EC_POINT_oct2point(group, point, data, size, nullptr)) {
    if (!EC_POINT_is_on_curve(group, point, nullptr)) abort();
    if (EC_POINT_is_at_infinity(group, point)) {
      if (size != 1 || data[0] != 0) abort();
    } else {
      const point_conversion_form_t form = static_cast<point_conversion_form_t>(data[0] & ~1);
      uint8_t out[1 + 2 * 66];
      const size_t len = EC_POINT_point2oct(group, point, form, out, sizeof(out), nullptr);
      if (len != size || memcmp(out, data, size) != 0) abort();
    }
  } else if (size > 0 && ((data[0] & ~1) == 4 || (data[0] & ~1) == 6)) {
    if (EC_POINT_cmp(group, point, EC_GROUP_get0_generator(group), nullptr) != 0) abort();
  }
  EC_POINT_free(point);
  EC_KEY *key = EC_KEY_new();
  if (key == nullptr || !EC_KEY_set_group(key, group)) abort();
  const uint8_t *p = data;
  if (o2i_ECPublicKey(&key, &p, static_cast<long>(size)) != nullptr) {
    if (p != data + size || !EC_KEY_check_key(key)) abort();
  }
  EC_KEY_free(key);
  ERR_clear_error();
  return 0;
}

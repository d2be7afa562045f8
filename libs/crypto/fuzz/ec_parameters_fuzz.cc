// Fuzz target of the ECParameters readers (named curve or explicit
// parameters, which must be a built-in curve) and d2i_ECPKParameters. What
// is accepted is a built-in group; its named form reads back to it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  int type = -1;
  const EC_GROUP *group = EC_KEY_parse_parameters_and_type(&cbs, &type);
  if (group == nullptr) {
    if (type != 0) abort();
  } else {
    if ((type != 1 && type != 2) || EC_GROUP_get_curve_name(group) == 0) abort();
    uint8_t *der = nullptr;
    const int len = i2d_ECPKParameters(group, &der);
    if (len <= 0) abort();
    const uint8_t *p = der;
    if (d2i_ECPKParameters(nullptr, &p, len) != group || p != der + len) abort();
    if (type == 1 && (static_cast<size_t>(len) != size - CBS_len(&cbs) ||
                      memcmp(der, data, static_cast<size_t>(len)) != 0)) {
      abort();
    }
    ZIDUVUD_free(der);
  }
  const uint8_t *p = data;
  EC_KEY *key = d2i_ECParameters(nullptr, &p, static_cast<long>(size));
  EC_KEY_free(key);
  ERR_clear_error();
  return 0;
}

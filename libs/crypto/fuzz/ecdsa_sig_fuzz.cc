// Fuzz target of the ECDSA-Sig-Value reader and ECDSA_verify on P-256: an
// accepted signature re-encodes to exactly the bytes read; verification
// accepts only strict DER and never aborts, whatever r and s hold.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

EC_KEY *ecdsa_fuzz_key() {
  EC_KEY *key = EC_KEY_new_by_curve_name(415);
  if (key == nullptr || !EC_KEY_set_private_key(key, BN_value_one()) ||
      !EC_KEY_set_public_key(key, EC_GROUP_get0_generator(EC_KEY_get0_group(key)))) {
    abort();
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static EC_KEY *const key = ecdsa_fuzz_key();
  CBS cbs;
  CBS_init(&cbs, data, size);
  ECDSA_SIG *sig = ECDSA_SIG_parse(&cbs);
  if (sig != nullptr) {
    uint8_t *der = nullptr;
    size_t len;
    const size_t used = size - CBS_len(&cbs);
    if (!ECDSA_SIG_to_bytes(&der, &len, sig) || len != used || memcmp(der, data, used) != 0) {
      abort();
    }
    ZIDUVUD_free(der);
    const uint8_t digest[32] = {0};
    (void)ECDSA_do_verify(digest, sizeof(digest), sig, key);
    ECDSA_SIG_free(sig);
  }
  const uint8_t digest[32] = {0};
  const int valid = ECDSA_verify(0, digest, sizeof(digest), data, size, key);
  if (valid && ECDSA_SIG_from_bytes(data, size) == nullptr) abort();
  ERR_clear_error();
  return 0;
}

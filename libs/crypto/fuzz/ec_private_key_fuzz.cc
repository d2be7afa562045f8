// Fuzz target of the ECPrivateKey reader, with and without an expected
// group. An accepted key has passed the key check; written back with its
// encoding flags it reads again to the same key. A sanitizer report or an
// abort (a broken internal width check included) is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const EC_GROUP *groups[] = {nullptr, EC_group_p256(), EC_group_p224()};
  for (const EC_GROUP *group : groups) {
    CBS cbs;
    CBS_init(&cbs, data, size);
    EC_KEY *key = EC_KEY_parse_private_key(&cbs, group);
    if (key == nullptr) continue;
    if (!EC_KEY_check_key(key)) abort();
    uint8_t *der = nullptr;
    const int len = i2d_ECPrivateKey(key, &der);
    if (len <= 0) abort();
    CBS again;
    CBS_init(&again, der, static_cast<size_t>(len));
    EC_KEY *copy = EC_KEY_parse_private_key(&again, EC_KEY_get0_group(key));
    if (copy == nullptr || CBS_len(&again) != 0 ||
        BN_cmp(EC_KEY_get0_private_key(copy), EC_KEY_get0_private_key(key)) != 0 ||
        EC_POINT_cmp(EC_KEY_get0_group(key), EC_KEY_get0_public_key(copy),
                     EC_KEY_get0_public_key(key), nullptr) != 0) {
      abort();
    }
    // A signature with the key verifies.
    const uint8_t digest[32] = {1, 2, 3};
    ECDSA_SIG *sig = ECDSA_do_sign(digest, sizeof(digest), key);
    if (sig == nullptr || !ECDSA_do_verify(digest, sizeof(digest), sig, copy)) abort();
    ECDSA_SIG_free(sig);
    EC_KEY_free(copy);
    ZIDUVUD_free(der);
    EC_KEY_free(key);
  }
  ERR_clear_error();
  return 0;
}

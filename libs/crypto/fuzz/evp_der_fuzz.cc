// Fuzz target of the DER AlgorithmIdentifier reader of digests. Whatever it
// accepts must be one of the two DER forms of that digest's identifier (the
// parameters absent, or one empty NULL, which is what the writer emits), and
// it must consume exactly that element; what the writer emits must read back
// as the same digest with nothing left. The writer also runs on the digest
// whose number the first two input bytes give, whether or not it has an
// identifier. A
// sanitizer report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>

namespace {

// The writer's DER of md's identifier (always with the NULL parameter).
bool marshal(const EVP_MD *md, uint8_t **der, size_t *der_len) {
  CBB cbb;
  if (!CBB_init(&cbb, 0)) abort();
  if (!EVP_marshal_digest_algorithm(&cbb, md) || !CBB_finish(&cbb, der, der_len)) {
    CBB_cleanup(&cbb);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  const EVP_MD *md = EVP_parse_digest_algorithm(&cbs);
  if (md != nullptr) {
    const size_t used = size - CBS_len(&cbs);
    uint8_t *der = nullptr;
    size_t der_len = 0;
    if (!marshal(md, &der, &der_len)) abort();
    // SEQUENCE { OID, NULL } with short lengths: the form without the NULL
    // is two bytes shorter, in the sequence's length too.
    const bool with_null = used == der_len && memcmp(data, der, der_len) == 0;
    const bool without_null = der_len >= 4 && used == der_len - 2 && data[0] == der[0] &&
                              data[1] == der[1] - 2 && memcmp(data + 2, der + 2, used - 2) == 0;
    if (!with_null && !without_null) abort();
    CBS back;
    CBS_init(&back, der, der_len);
    if (EVP_parse_digest_algorithm(&back) != md || CBS_len(&back) != 0) abort();
    ZIDUVUD_free(der);
  }
  if (size >= 2) {
    const EVP_MD *named = EVP_get_digestbynid((data[0] | (data[1] << 8)) % 1024);
    uint8_t *der = nullptr;
    size_t der_len = 0;
    if (named != nullptr && marshal(named, &der, &der_len)) {
      CBS back;
      CBS_init(&back, der, der_len);
      if (EVP_parse_digest_algorithm(&back) != named || CBS_len(&back) != 0) abort();
      ZIDUVUD_free(der);
    }
  }
  ERR_clear_error();
  return 0;
}

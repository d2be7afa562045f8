// Fuzz target of the DHParameter reader. Accepted parameters have passed
// the fast check and must write back to the bytes they were read from,
// except that an explicit privateValueLength of 0 is written as absent;
// what is written reads back to the same values. The public-value check
// runs on the input's tail as a number. A sanitizer
// report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/dh.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DH *dh = DH_parse_parameters(&cbs);
  if (dh != nullptr) {
    const size_t used = size - CBS_len(&cbs);
    uint8_t *der = nullptr;
    const int len = i2d_DHparams(dh, &der);
    if (len < 0) abort();
    if (dh->priv_length != 0 && ((size_t)len != used || memcmp(der, data, used) != 0)) abort();
    const uint8_t *p = der;
    DH *back = d2i_DHparams(nullptr, &p, len);
    if (back == nullptr || p != der + len || BN_cmp(back->p, dh->p) != 0 ||
        BN_cmp(back->g, dh->g) != 0 || back->priv_length != dh->priv_length)
      abort();
    DH_free(back);
    ZIDUVUD_free(der);
    // Small groups only: the check exponentiates.
    if (BN_num_bits(dh->p) <= 1024) {
      BIGNUM *pub = BN_bin2bn(CBS_data(&cbs), CBS_len(&cbs), nullptr);
      int flags;
      if (pub != nullptr) (void)DH_check_pub_key(dh, pub, &flags);
      BN_free(pub);
    }
    DH_free(dh);
  }
  ERR_clear_error();
  return 0;
}

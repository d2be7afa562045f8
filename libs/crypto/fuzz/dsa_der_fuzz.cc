// Fuzz target of the DSA DER readers: signatures, public keys, parameters
// and private keys. What is accepted must write back to the bytes it was
// read from; accepted keys have passed the key check, and a signature is
// checked against an accepted public key when the input holds both. A
// sanitizer report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/dsa.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

namespace {

template <typename T, typename Marshal>
void expect_same(const T *v, const uint8_t *data, size_t used, Marshal marshal) {
  uint8_t *der = nullptr;
  const int len = marshal(v, &der);
  if (len < 0 || (size_t)len != used || memcmp(der, data, used) != 0) abort();
  ZIDUVUD_free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DSA_SIG *sig = DSA_SIG_parse(&cbs);
  if (sig != nullptr) {
    expect_same(sig, data, size - CBS_len(&cbs), i2d_DSA_SIG);
  }
  const size_t sig_used = size - CBS_len(&cbs);

  CBS_init(&cbs, data, size);
  DSA *pub = DSA_parse_public_key(&cbs);
  if (pub != nullptr) {
    expect_same(pub, data, size - CBS_len(&cbs), i2d_DSAPublicKey);
    // A signature after the key, over a fixed digest (small groups only).
    CBS rest = cbs;
    DSA_SIG *tail_sig = DSA_SIG_parse(&rest);
    if (tail_sig != nullptr && BN_num_bits(pub->p) <= 2048) {
      const uint8_t digest[32] = {1};
      int valid;
      (void)DSA_do_check_signature(&valid, digest, sizeof(digest), tail_sig, pub);
    }
    DSA_SIG_free(tail_sig);
    DSA_free(pub);
  }
  CBS_init(&cbs, data, size);
  DSA *params = DSA_parse_parameters(&cbs);
  if (params != nullptr) {
    expect_same(params, data, size - CBS_len(&cbs), i2d_DSAparams);
    DSA_free(params);
  }
  CBS_init(&cbs, data, size);
  DSA *priv = DSA_parse_private_key(&cbs);
  if (priv != nullptr) {
    expect_same(priv, data, size - CBS_len(&cbs), i2d_DSAPrivateKey);
    DSA_free(priv);
  }
  (void)sig_used;
  DSA_SIG_free(sig);
  ERR_clear_error();
  return 0;
}

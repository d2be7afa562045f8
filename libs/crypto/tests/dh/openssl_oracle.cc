// The only translation unit of these tests that includes OpenSSL's headers.
// The low-level DH interface is deprecated in OpenSSL 3 but still the
// plainest way to hold raw numbers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/objects.h>

namespace dh_oracle {

namespace {

// Minimal big-endian bytes, the same form that ToBytes in the test produces, so the two can be
// compared directly.
Bytes to_bytes(const BIGNUM *bn) {
  Bytes b((size_t)BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  return b;
}

// The caller owns the new number and must free it or pass it to a DH.
BIGNUM *from(const Bytes &b) { return BN_bin2bn(b.data(), (int)b.size(), nullptr); }

// The DH takes over both numbers, and the caller frees it with DH_free. No q is given.
DH *make(const Bytes &p, const Bytes &g) {
  DH *dh = DH_new();
  DH_set0_pqg(dh, from(p), nullptr, from(g));
  return dh;
}

}  // namespace

Bytes ffdhe_prime(int bits) {
  int nid = 0;
  // A size outside this list leaves nid at 0. If no group comes back, the result is empty and
  // cannot match a real prime.
  switch (bits) {
    case 2048: nid = NID_ffdhe2048; break;
    case 3072: nid = NID_ffdhe3072; break;
    case 4096: nid = NID_ffdhe4096; break;
    case 6144: nid = NID_ffdhe6144; break;
    case 8192: nid = NID_ffdhe8192; break;
  }
  DH *dh = DH_new_by_nid(nid);
  Bytes out;
  if (dh != nullptr) out = to_bytes(DH_get0_p(dh));
  DH_free(dh);
  return out;
}

bool generate(const Bytes &p, const Bytes &g, Bytes *priv, Bytes *pub) {
  DH *dh = make(p, g);
  // On failure priv and pub are left untouched.
  const bool ok = DH_generate_key(dh) == 1;
  if (ok) {
    *priv = to_bytes(DH_get0_priv_key(dh));
    *pub = to_bytes(DH_get0_pub_key(dh));
  }
  DH_free(dh);
  return ok;
}

bool derive(const Bytes &p, const Bytes &g, const Bytes &priv, const Bytes &peer, Bytes *out) {
  DH *dh = make(p, g);
  DH_set0_key(dh, nullptr, from(priv));
  BIGNUM *peer_bn = from(peer);
  out->resize((size_t)DH_size(dh));
  const int n = DH_compute_key_padded(out->data(), peer_bn, dh);
  // The peer's number was never handed to the DH, so it is freed separately.
  BN_free(peer_bn);
  DH_free(dh);
  // An error return of -1 can't equal the buffer size and becomes false.
  return n == (int)out->size();
}

}  // namespace dh_oracle

// DSA internals the key envelope's DSA member uses.
#pragma once

#include <quzlc/bn.h>
#include <quzlc/dsa.h>
#include <quzlc/evp_md.h>

namespace quzlc::dsa {

// The key's parameter (and, when present, key value) checks; pushes the
// DSA library's record on failure.
bool check_key(const DSA *dsa);
// Parameter generation of `bits` with the given digest, without a seed.
int internal_paramgen(DSA *dsa, unsigned bits, const EVP_MD *evpmd, BN_GENCB *cb);

}  // namespace quzlc::dsa

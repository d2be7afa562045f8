// Shared by the key object (pqdsa.cc) and the envelope-layer pieces
// (pqdsa_envelope.cc).
#pragma once

#include <quzlc/pqdsa.h>

namespace quzlc::mldsa {

// The one ASN.1 method record of ML-DSA keys (envelope type 993).
extern const PQDSA_ASN1_METHOD pqdsa_asn1_meth;

// Frees (wiping) the three buffers of a key and sets them to null.
void pqdsa_key_free_buffers(PQDSA_KEY *key);

}  // namespace quzlc::mldsa

// Shared by the key object (pqdsa.cc) and the envelope-layer pieces
// (src/evp/p_pqdsa.cc).
#pragma once

#include <quzlc/pqdsa.h>

namespace quzlc::mldsa {

// Frees (wiping) the three buffers of a key and sets them to null.
void pqdsa_key_free_buffers(PQDSA_KEY *key);

}  // namespace quzlc::mldsa

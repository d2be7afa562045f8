// Seams of the digest layer towards code that is not part of it.
#pragma once
#include <quzlc/evp_md.h>

extern "C" {
// The descriptor whose object identifier has these contents, or null.
const EVP_MD *cbs_to_md(const CBS *cbs);
}

namespace quzlc::digest {
// Re-keys the HMAC context held by the key context attached to ctx (HMAC key
// mode) with its key and ctx's digest (src/hmac/hmac.cc).
int evp_md_hmac_rekey(EVP_MD_CTX *ctx);
}  // namespace quzlc::digest

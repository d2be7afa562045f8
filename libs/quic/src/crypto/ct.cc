#include <quzlc/mem.h>

#include "quic/codec.h"

namespace quic {

bool ct_equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;  // lengths are public
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quic

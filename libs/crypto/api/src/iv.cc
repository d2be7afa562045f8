/*
 * Draws sixteen random bytes into a new Iv128 and wipes the stack copy; a failed draw returns
 * Unspecified.
 */
#include "quzlc/api/iv.h"

#include <quzlc/rand.h>

namespace quzlc::api::iv {

wuk::Result<Iv128, error::Unspecified> new_iv128() {
  std::array<uint8_t, 16> bytes;
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) return wuk::err(error::Unspecified{});
  Iv128 iv(bytes);
  ZIDUVUD_cleanse(bytes.data(), bytes.size());
  return iv;
}

}  // namespace quzlc::api::iv

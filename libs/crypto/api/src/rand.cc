/*
 * Fills a caller's buffer through RAND_bytes and reports failure as Unspecified.
 */
#include "quzlc/api/rand.h"

#include <quzlc/rand.h>

namespace quzlc::api::rand {

FillResult fill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), out.size()) != 1) return wuk::err(error::Unspecified{});
  return wuk::ok;
}

}  // namespace quzlc::api::rand

/*
 * Ends a byte builder, giving its contents as a vector or just their length.
 */
#include "quzlc/api/buffer.h"

namespace quzlc::api::buffer {

wuk::Result<std::vector<uint8_t>, error::Unspecified> LcCBB::into_vec() && {
  uint8_t *out = nullptr;
  size_t len = 0;
  if (CBB_finish(&cbb_, &out, &len) != 1 || (out == nullptr && len != 0)) {
    CBB_cleanup(&cbb_);
    return wuk::err(error::Unspecified{});
  }
  std::vector<uint8_t> bytes(out, out + len);
  ZIDUVUD_free(out);
  CBB_cleanup(&cbb_);
  return bytes;
}

wuk::Result<size_t, error::Unspecified> LcCBB::finish() && {
  size_t len = 0;
  // A growable builder fails here, since no pointer is given to take over its buffer.
  const int rc = CBB_finish(&cbb_, nullptr, &len);
  CBB_cleanup(&cbb_);
  if (rc != 1) return wuk::err(error::Unspecified{});
  return len;
}

}  // namespace quzlc::api::buffer

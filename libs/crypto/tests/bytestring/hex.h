// Hexadecimal helpers of the byte-string tests.
#pragma once

#include <string>
#include <vector>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>

#include "support/hex.hpp"
#include "vectors.h"

namespace bs_test {

using Bytes = std::vector<uint8_t>;

// Hexadecimal text, spaces allowed.
inline Bytes H(const std::string &spaced) {
  std::string hex;
  for (char c : spaced)
    if (c != ' ') hex += c;
  return quzlc_test::from_hex(hex);
}

// Bytes separated by spaces: "00 ff 10".
inline std::string to_hex(const uint8_t *p, size_t n) { return zul::test::to_hex(p, n, " "); }
inline std::string to_hex(const Bytes &b) { return zul::test::to_hex(b, " "); }

// Finishes a growable builder and returns its bytes (empty on failure, with
// a test failure).
inline Bytes finish(CBB *cbb) {
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!CBB_finish(cbb, &data, &len)) {
    ADD_FAILURE() << "CBB_finish failed";
    CBB_cleanup(cbb);
    return {};
  }
  Bytes out(data, data + len);
  ZIDUVUD_free(data);
  return out;
}

}  // namespace bs_test

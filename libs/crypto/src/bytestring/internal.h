// Shared between the builder and the parser.
#pragma once

#include <quzlc/bytestring.h>

namespace quzlc {

// Base-128 number, most significant group first, bit 7 set on every group but
// the last: no leading 0x80 group, at most 64 bits.
bool parse_base128_integer(CBS *cbs, uint64_t *out);
bool add_base128_integer(CBB *cbb, uint64_t v);

}  // namespace quzlc

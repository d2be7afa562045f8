// The reader icon answered for every GetReaderIcon call: a 72 x 72 BMP
// drawn here (the local service has no icons of its own to give).
#pragma once

#include "protocol/smartcard_wire.hpp"

namespace zul::features::smartcard {

// 20792 bytes: file header, information header, 72 x 72 pixels of 4 bytes
// (blue, green, red, zero), rows bottom-up, two zero bytes.
const ByteVec &builtin_reader_icon();

}  // namespace zul::features::smartcard

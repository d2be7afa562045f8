// Byte-shuffle tables of the SSSE3 AES (generated: tools/gen_vpaes_tables.py).
#pragma once

#include <stdint.h>

namespace quzlc::vpaes {

// Row h, column l: the S-box (resp. inverse S-box) of the byte 16 h + l.
extern const uint8_t kSboxRows[16][16];
extern const uint8_t kInvSboxRows[16][16];

}  // namespace quzlc::vpaes

// The reason table of the error queue (generated into err_data.cc).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quzlc {

// Sorted by (library, reason): library in bits 26..31, reason in bits 15..25,
// offset of the name in kReasonNames in bits 0..14.
extern const uint32_t kReasonValues[];
extern const size_t kReasonValuesCount;
extern const char kReasonNames[];

}  // namespace quzlc

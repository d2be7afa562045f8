// Lower-case hexadecimal text of bytes, and back.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/result.h"

namespace quzlc::api::hex {

// 2n lower-case digits, high nibble first.
std::string encode(std::span<const uint8_t> bytes);

// Digits of either case; anything else fails with "Invalid hex string". An
// odd last digit becomes a byte of its own with a low nibble of 0 ("abc" is
// AB C0).
wuk::Result<std::vector<uint8_t>, std::string> decode(std::string_view text);

// Drops every character that is not a hexadecimal digit, then decodes.
std::vector<uint8_t> decode_dirty(std::string_view text);

}  // namespace quzlc::api::hex

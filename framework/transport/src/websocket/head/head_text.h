// Text helpers of the opening handshake's HTTP head, shared by the head
// parser and the handshake that builds and checks heads.
#pragma once

#include <string_view>

namespace wuk::websocket::detail {

// ASCII case-insensitive equality, as HTTP compares header names and tokens.
bool handshake_iequals(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs.
std::string_view trim(std::string_view s);

}  // namespace wuk::websocket::detail

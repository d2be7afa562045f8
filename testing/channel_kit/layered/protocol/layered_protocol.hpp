// The layered example's protocol: its schema (the generated code under the
// folder the call names, "schema/") and the one reading of a greeting.
#pragma once

#include <string>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/channel/schema.hpp>

#include "schema/layered.pb-c.h"

namespace zul::layered::protocol {

inline constexpr zul::channel::Schema<Zul__Layered__ServerMessage, Zul__Layered__ClientMessage> kSchema{
    &zul__layered__server_message__descriptor, &zul__layered__client_message__descriptor};

// The name a server body greets, or why it does not: the body does not
// decode, it is no greeting, or the name is not one (names.hpp).
wuk::Result<std::string, std::string> greeted_name(const std::vector<std::uint8_t> &body);

}  // namespace zul::layered::protocol

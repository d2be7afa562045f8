// The example channel's protocol: its schema and the client's one encoder.
#pragma once

#include <cstdint>
#include <vector>

#include <zul/channel/schema.hpp>

#include "example.pb-c.h"

namespace zul::example::protocol {

using ServerMessage = Zul__Example__ServerMessage;

inline constexpr zul::channel::Schema<ServerMessage, Zul__Example__ClientMessage> kSchema{
    &zul__example__server_message__descriptor, &zul__example__client_message__descriptor};

// The ClientMessage answering the ping `id`.
std::vector<std::uint8_t> encode_pong(std::uint64_t id);

}  // namespace zul::example::protocol

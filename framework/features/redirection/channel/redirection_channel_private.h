// What the channel's tests and fuzz target reach beyond the public
// operations: the message entry point.
#pragma once

#include <zul/features/redirection_channel.hpp>

#include "protocol/redirection_protocol.h"

namespace zul::features::redirection_channel {

// The receive loop's entry point for one decoded server envelope.
void on_message(ZulRedirectionChannel *self, const Zul__Redirection__ServerMessage &message);

}  // namespace zul::features::redirection_channel

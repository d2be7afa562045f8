// Received layouts into the model: a protocol head keeps its name and
// rectangle (0, 0, 0, 0 when absent), always has a dpi (the message's value,
// also 0), is never primary, and the heads go through layout construction.
#pragma once

#include <zul/display/display_layout.hpp>

#include "protocol/protocol.h"

namespace zul::display::protocol {

zul::display::DisplayHead head_from_protocol(const protocol::DisplayHead &head);
zul::display::DisplayLayout layout_from_protocol(const protocol::DisplayLayout &layout);

}  // namespace zul::display::protocol

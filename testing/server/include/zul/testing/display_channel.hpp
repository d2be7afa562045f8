// A data channel class of the client, "zul::display" speaking up to 1.12,
// for tests that open a data channel against this server.
#pragma once

#include <glib-object.h>

namespace zul::testing {

// The GType of the channel class (registered on the first call).
GType display_channel_type();

}  // namespace zul::testing

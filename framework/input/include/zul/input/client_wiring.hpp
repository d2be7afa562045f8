// How the input features plug into the client: the pointer, keyboard,
// touch, stylus (and, when built, gamepad) components, and the input
// channel's wiring.
#pragma once

#include <zul/zul-export.h>

#include <functional>

#include <glib-object.h>

#include <zul/session/client.hpp>
#include <zul/zul-input-channel.h>

namespace zul::input {

// Registers the components and the input channel class with its steps
// (once per process; later calls do nothing). When the channel connects:
// the client's frame-responsiveness state goes to it, then each registered
// component of pointer, keyboard, touch, stylus, gamepad and security key,
// in this order, gets it; when it disconnects, all but the security key
// lose it.
ZUL_API void register_input_features();

// The security-key component lives elsewhere: it says here how it takes
// the input channel (null: none).
void set_input_channel_setter(session::ClientComponent which,
                              std::function<void(GObject *component, ZulInputChannel *channel)> setter);

// Forgets the registration (tests; no client may exist).
void reset_input_features_for_tests();

}  // namespace zul::input

// The security-key component's operations (main context only) and its
// place in the client's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <zul/zul-export.h>
#include <zul/zul-input-channel.h>
#include <zul/zul-webauthn.h>

namespace zul::features {

namespace webauthn_component {

// Binds the component to a newly connected input channel, or to none.
void set_input_channel(ZulWebauthn *self, ZulInputChannel *channel);
// The user's answers to the component's prompts.
void set_device_pin(ZulWebauthn *self, std::string pin);  // empty: cancel
void cancel_operation(ZulWebauthn *self);
void confirm_registration(ZulWebauthn *self);
void set_selected_credential(ZulWebauthn *self, std::int32_t index);
void cancel_request(ZulWebauthn *self, const std::string &request_id);
// The touch the key waits for now (its kind and the site's name), if any:
// what a prompt shown after the request began has to say.
std::optional<std::pair<std::int32_t, std::string>> pending_touch(ZulWebauthn *self);
// The PIN the key waits for now (retry after a wrong one, the attempts
// left), if any, for the same reason.
std::optional<std::pair<bool, std::uint64_t>> pending_pin(ZulWebauthn *self);

}  // namespace webauthn_component

// Registers the component as the client's security-key component and has
// it take the input channel at each connection (once per process).
ZUL_API void register_webauthn_features();
void reset_webauthn_features_for_tests();

}  // namespace zul::features

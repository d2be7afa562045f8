// The smart-card component's C++ operations (main context only) and its
// client wiring.
#pragma once

#include <cstdint>

#include <zul/zul-channel-enums.h>
#include <zul/zul-smartcard-channel.h>
#include <zul/zul-smartcard.h>

namespace zul::features::smartcard_component {

// Cleanup, then binds `channel` (null: none) and notifies "status".
void set_smartcard_channel(ZulSmartcard *self, ZulSmartcardChannel *channel);
// The user's requests. Attach before a usable channel stays pending until
// the channel reports the service available.
void attach(ZulSmartcard *self);
void detach(ZulSmartcard *self);
// Releases every PC/SC resource of every remote application, stops the
// reader monitor, empties the caches.
void cleanup(ZulSmartcard *self);
ZulFeatureStatus status(ZulSmartcard *self);
// Remote applications and connections now (tests, diagnostics).
std::size_t application_count(ZulSmartcard *self);
std::size_t connection_count(ZulSmartcard *self);

}  // namespace zul::features::smartcard_component

namespace zul::features {

// Registers the smart-card component and channel class (once per process):
// a connected "smartcard" channel goes to the component; its disconnection
// and the client's disposal run cleanup and take it away.
ZUL_API void register_smartcard_features();
// Whether this machine's PC/SC service answers: a context established in
// the system scope and released at once. 0 when it does, else the
// service's result code (0x8010001D: no service running). Waits for as
// long as the service takes to answer: call it off the main thread.
ZUL_API std::uint32_t smartcard_service_check();
void reset_smartcard_features_for_tests();

}  // namespace zul::features

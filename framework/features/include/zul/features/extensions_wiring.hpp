// How the extension host plugs into the client: the custom channel class,
// the relays the connection creates, and the extensions of each connection.
#pragma once

#include <zul/zul-client.h>
#include <zul/zul-export.h>
#include <zul/zul-extensions-api.h>
#include <zul/zul-extensions-manager.h>

namespace zul::features {

// Registers the custom channel class, the relay and custom-channel hooks of
// the connection and the client's extension hooks (once per process): each
// client gets an API manager and an extensions manager at construction; the
// first-party extensions start when the main channel is set up, the third
// party when "extensions-enabled" turns on, and they stop with the
// connection.
ZUL_API void register_extensions_features();
void reset_extensions_features_for_tests();

// The client's API manager and extensions manager (borrowed), or null.
ZulExtensionsApiManager *client_extensions_api_manager(ZulClient *client);
ZulExtensionsManager *client_extensions_manager(ZulClient *client);

}  // namespace zul::features

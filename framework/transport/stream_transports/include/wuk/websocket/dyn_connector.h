// A WebSocket connector held by the dynamic network connector.
#pragma once

#include <memory>

#include "wuk/stream/dyn_network_connector.h"
#include "wuk/websocket/connector.h"

namespace wuk::websocket {

// The dynamic connector of the WebSocket kind, holding `connector`: its
// identity, validation switch and URL are the connector's own.
transport::DynNetworkConnector dyn_network_connector(std::unique_ptr<WebSocketConnector> connector);

}  // namespace wuk::websocket

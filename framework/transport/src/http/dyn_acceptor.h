// A WebSocket acceptor held by the dynamic network acceptor.
#pragma once

#include <memory>

#include "http/websocket.h"
#include "wuk/stream/dyn_network_acceptor.h"

namespace wuk::http {

// The dynamic acceptor of the WebSocket kind, holding `acceptor`: its
// addresses, identity and certificate chain are the acceptor's own.
transport::DynNetworkAcceptor dyn_network_acceptor(std::unique_ptr<WebSocketAcceptor> acceptor);

}  // namespace wuk::http

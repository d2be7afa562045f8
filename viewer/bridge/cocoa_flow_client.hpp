// The connect flow's client over the framework's ZulCocoaClient: creation
// values, the settings pushed before connecting, the connect with its TLS
// failure data, and observations of the client's and its feature objects'
// properties by key path ("status", "display.layout", ...). Main context
// only, as the framework's client is.
#pragma once

#include <memory>

#include "flow/flow_client.hpp"

class ZulCocoaClient;

namespace zul::viewer {

// A FlowClient over a new ZulCocoaClient made from the values.
std::shared_ptr<FlowClient> make_cocoa_flow_client(const ClientParams &params);
// The framework's client a FlowClient made here wraps (null for others).
std::shared_ptr<ZulCocoaClient> cocoa_client_of(const FlowClient &client);

}  // namespace zul::viewer

// A QUIC connector held by the dynamic network connector.
#pragma once

#include <memory>

#include "quic/endpoints.h"
#include "wuk/stream/dyn_network_connector.h"

namespace wuk::quic {

// The dynamic connector of the QUIC kind, holding `connector`: its identity,
// validation switch and URL are the connector's own.
transport::DynNetworkConnector dyn_network_connector(std::shared_ptr<QuicConnector> connector);

}  // namespace wuk::quic

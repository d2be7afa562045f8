// A QUIC acceptor held by the dynamic network acceptor.
#pragma once

#include <memory>

#include "quic/endpoints.h"
#include "wuk/stream/dyn_network_acceptor.h"

namespace wuk::quic {

// The dynamic acceptor of the QUIC kind, holding `acceptor`: its addresses,
// identity and certificate chain are the acceptor's own.
transport::DynNetworkAcceptor dyn_network_acceptor(std::shared_ptr<QuicAcceptor> acceptor);

}  // namespace wuk::quic

// WukNetworkStream for code linked with the transport: wrapping a network
// stream, and its inner stream.
#pragma once

#include <wuk/wuk-network-stream.h>

#include <memory>
#include <optional>

#include "wuk/net/addr.h"
#include "wuk/stream/dyn_network_stream.h"

namespace wuk::datagram {
struct FlowStatsQueue;
}
namespace wuk::websocket {
class WebSocketStream;
}

namespace wuk::capi {

// What the network stream object reads besides the stream itself, fixed when
// the stream was established.
struct NetworkStreamFacts {
  std::optional<net::SocketAddr> local_address;
  std::optional<net::SocketAddr> peer_address;
  // The client address an intermediary reported (WebSocket acceptor only).
  std::optional<net::IpAddr> client_origin;
  // The datagram reader's flow-statistics queue (QUIC only).
  std::shared_ptr<wuk::datagram::FlowStatsQueue> dgram_flow_stats;
};

// A new object (transfer full) holding the stream.
WukNetworkStream *network_stream_from(transport::DynNetworkStream stream, NetworkStreamFacts facts);
// A WebSocket stream with its TCP addresses and client origin.
WukNetworkStream *network_stream_from(std::unique_ptr<websocket::WebSocketStream> stream);
// The inner stream, borrowed for the object's lifetime.
transport::DynNetworkStream &network_stream_inner(WukNetworkStream *stream);

}  // namespace wuk::capi

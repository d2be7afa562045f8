// The stream workers for the WebSocket stream's event type, compiled once
// here rather than in every file that uses a WebSocket stream.
#include "wuk/stream/worker_handle_impl.h"
#include "wuk/websocket/stream.h"

namespace wuk::transport {

template class WorkerHandle<websocket::IoWebSocketEvent>;

}  // namespace wuk::transport

// The stream workers for the QUIC stream's event type, compiled once here
// rather than in every file that uses a QUIC stream.
#include "wuk/stream/worker_handle_impl.h"
#include "quic/stream.h"
#include "quic/stream_writer.h"

namespace wuk::transport {

template class WorkerHandle<quic::IoQuicEvent>;

}  // namespace wuk::transport

// WukUnixSocketStream and WukPeerCredentials for code linked with the
// transport: the object around a local socket stream, and the C record of
// the peer's credentials.
#pragma once

#include <wuk/wuk-unix-socket-stream.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "wuk/local/stream.h"
#include "wuk/stream/stream_utils.h"

struct _WukPeerCredentials {
  std::optional<std::uint32_t> group_id;
  std::optional<std::uint32_t> process_id;
  std::uint32_t user_id = 0;
};

namespace wuk::capi {

// A new record (free with wuk_peer_credentials_free) copied field for field.
WukPeerCredentials *peer_credentials_from(const transport::PeerCredentials &credentials);

// A new object (one reference for the caller) that owns the stream.
WukUnixSocketStream *unix_socket_stream_from(std::unique_ptr<local::UnixSocketStream> stream);
// The stream inside; stops the process with "set at construction" when the
// object holds none.
local::UnixSocketStream &unix_socket_stream_inner(WukUnixSocketStream *stream);

}  // namespace wuk::capi

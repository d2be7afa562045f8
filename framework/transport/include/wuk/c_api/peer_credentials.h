// The C record of a local socket peer's credentials, for code linked with
// the transport.
#pragma once

#include <wuk/wuk-unix-socket-stream.h>

#include <cstdint>
#include <optional>

#include "wuk/transport/stream_utils.h"

struct _WukPeerCredentials {
  std::optional<std::uint32_t> group_id;
  std::optional<std::uint32_t> process_id;
  std::uint32_t user_id = 0;
};

namespace wuk::c_api {

// A new record (free with wuk_peer_credentials_free) copied field for field.
WukPeerCredentials *peer_credentials_from(const transport::PeerCredentials &credentials);

}  // namespace wuk::c_api

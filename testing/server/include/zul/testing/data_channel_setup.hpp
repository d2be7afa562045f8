// The server's answer to a data channel's setup request on a bare stream
// pair (no SessionServer): reads the request, answers with a confirm of
// protocol 1.`minor`, and drives the thread-default main context until both
// are done. The request's bytes, or empty when reading failed.
#pragma once

#include <cstdint>
#include <string>

#include <wuk/wuk-stream.h>

namespace zul::testing {

std::string confirm_data_channel_setup(WukStream *server_stream, std::uint32_t minor, int seconds = 10);

}  // namespace zul::testing

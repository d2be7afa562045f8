// The server's side of a client's display channel up to its first layout:
// the channel announced on the main channel, the handshake, the codecs, then
// one head. `display` is where the test's on_channel_open puts the channel's
// server half. False when a step did not come within the limit.
#pragma once

#include <chrono>
#include <memory>

#include "zul/testing/display_channel_server.hpp"
#include "zul/testing/main_channel_server.hpp"
#include "zul/testing/main_loop.hpp"

namespace zul::testing {

bool serve_first_layout(MainLoop &loop, SessionServer &session, const std::unique_ptr<DisplayChannelServer> &display,
                        std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace zul::testing

// A session server's handlers for a client that shows a desktop, as most of
// the viewer's and the framework's session tests want it: the connection
// confirmed as number 7, every data channel confirmed at version 1.12, and
// the display channel's stream served by a DisplayChannelServer put in the
// caller's `display` (which must live as long as the session server). A
// test changes what it needs in the handlers it gets back.
#pragma once

#include <memory>
#include <utility>

#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>

namespace zul::testing {

inline SessionServer::Handlers display_session_handlers(std::unique_ptr<DisplayChannelServer> &display) {
  SessionServer::Handlers handlers;
  handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
    Confirm confirm;
    confirm.connection_id = 7;
    return SetupReply::confirm_with(confirm);
  };
  handlers.on_channel_request = [](const ChannelRequest &) {
    ChannelReply reply;
    reply.version = std::make_pair(1u, 12u);
    return reply;
  };
  handlers.on_channel_open = [&display](WukStream *stream, const ChannelRequest &request) {
    if (request.name == "display") display = std::make_unique<DisplayChannelServer>(stream);
  };
  return handlers;
}

}  // namespace zul::testing

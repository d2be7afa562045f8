// The test server's session half: one server serving every stream of a
// session, the main channel's and a data channel's, each told apart by its
// setup request. Runs over WebSocket/TLS pairs on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/session/main_channel.hpp>
#include <zul/testing/async_init.hpp>
#include <zul/testing/display_channel.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-channel.h>

#include "support/loopback.h"

namespace {

namespace mc = zul::session::main_channel;
namespace srv = zul::testing;

// Follows one announcement from end to end: the main channel connects, the server announces a data
// channel, and the client opens it with the announced token. Client and server share this thread's
// main loop, so each step is started first and then waited for with `iterate_until`.
TEST(MainChannelSessionServer, MainChannelThenAnnouncedDataChannel) {
  // The open handler captures this by reference, so it is declared before the session and outlives
  // it.
  std::vector<std::string> opened;
  srv::SessionServer::Handlers handlers;
  handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
    srv::Confirm confirm;
    // An arbitrary id that the data channel's setup request must repeat further down.
    confirm.connection_id = 21;
    return srv::SetupReply::confirm_with(confirm);
  };
  handlers.on_channel_open = [&](WukStream *, const srv::ChannelRequest &r) { opened.push_back(r.space + "::" + r.name); };
  // Held by pointer so that the test can end the server before it releases the channels.
  auto session = std::make_unique<srv::SessionServer>(handlers);

  srv::StreamPair main;
  ASSERT_TRUE(wuk_test_websocket_pair(&main.client, &main.server));
  session->serve(WUK_STREAM(main.server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(main.client);
  params.session_id = "session-9";
  params.authentication_token = "main-token";
  ZulMainChannel *channel = mc::create(params);
  std::string announced_token;
  ZulChannelName *announced = nullptr;
  mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
    // The name is borrowed for the length of the callback, hence the extra reference, released at
    // the end of the test. The token is kept as a copy of its text for the same reason.
    announced = zul_channel_name_ref(name);
    announced_token = zul_auth_token_get_text(token);
  });
  srv::AsyncInit main_init;
  srv::start_async_init(G_OBJECT(channel), &main_init);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return main_init.done; }));
  // `done` only says that initialisation finished; success is a separate flag and needs its own
  // check.
  ASSERT_TRUE(main_init.ok);
  ASSERT_NE(session->main_channel(), nullptr);

  session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
  ASSERT_TRUE(zul::testing::iterate_until([&] { return announced != nullptr; }));
  EXPECT_STREQ(zul_channel_name_get_representation(announced), "zul::display");

  // The client opens the announced channel on a stream of its own.
  srv::StreamPair data;
  ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
  session->serve(WUK_STREAM(data.server));
  // Token and connection id come from the main channel rather than from literals, so the checks
  // below show that both values travelled through it.
  GObject *display = G_OBJECT(g_object_new(srv::display_channel_type(), "stream", data.client, "id", 2u,
                                           "session-id", "session-9", "authentication-token", announced_token.c_str(),
                                           "connection-id", zul_main_channel_get_connection_id(channel), nullptr));
  srv::AsyncInit display_init;
  srv::start_async_init(display, &display_init);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return display_init.done; }));
  ASSERT_TRUE(display_init.ok) << display_init.error->message;
  // One request, although the session has served two streams: the main channel's setup is not
  // counted among the channel requests.
  ASSERT_EQ(session->channel_requests().size(), 1u);
  const srv::ChannelRequest &request = session->channel_requests()[0];
  // The 21 went from the server's confirmation into the main channel, from there into the data
  // channel's property, and back to the server in its request.
  EXPECT_EQ(request.connection_id, 21u);
  EXPECT_EQ(request.token, "display-token");
  EXPECT_EQ(request.session_id, "session-9");
  EXPECT_EQ(opened, std::vector<std::string>{"zul::display"});
  const ZulProtocolVersion *version = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(display));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(zul_protocol_version_get_minor(version), 12u);  // the offered version, confirmed

  zul_channel_name_unref(announced);
  // The server goes first, while both client channels still exist; the final loop run gives work
  // that is already pending a turn.
  session.reset();
  g_object_unref(display);
  g_object_unref(channel);
  zul::testing::iterate_for(std::chrono::milliseconds(0));
}

// No main channel is needed here: the data channel connects on its own with made-up ids, and the
// server turns it down at the setup request.
TEST(MainChannelSessionServer, RefusedDataChannelGetsTheAbortReason) {
  srv::SessionServer::Handlers handlers;
  // The handler's reply decides the outcome; with `accept` false, the abort reason is what the
  // client gets to see.
  handlers.on_channel_request = [](const srv::ChannelRequest &) {
    srv::ChannelReply reply;
    reply.accept = false;
    reply.abort_reason = 31;  // busy gateway
    return reply;
  };
  srv::SessionServer session(handlers);
  srv::StreamPair data;
  ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
  session.serve(WUK_STREAM(data.server));
  GObject *display = G_OBJECT(g_object_new(srv::display_channel_type(), "stream", data.client, "id", 3u,
                                           "session-id", "s", "authentication-token", "t", "connection-id", 1u,
                                           nullptr));
  srv::AsyncInit init;
  srv::start_async_init(display, &init);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return init.done; }));
  // Initialisation must finish and fail. Waiting on `done` alone would not tell a refusal from a
  // success.
  EXPECT_FALSE(init.ok);
  ASSERT_NE(init.error, nullptr);
  EXPECT_EQ(init.error->domain, zul_protocol_error_quark());
  // The client reports its own error code, not the number on the wire: the server's 31 surfaces as
  // 17 in the protocol error domain.
  EXPECT_EQ(init.error->code, 17);
  // The test owns the error and clears it. The channel still has to be released even though its
  // initialisation failed.
  g_clear_error(&init.error);
  g_object_unref(display);
  zul::testing::iterate_for(std::chrono::milliseconds(0));
}

}  // namespace

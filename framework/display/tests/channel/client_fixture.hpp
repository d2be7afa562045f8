// The fixture of the client tests: a ZulClient with the display wired in,
// against our own server on loopback (WebSocket/TLS, certificate pinned),
// whose display half is the test server's. The display channel is accepted
// at protocol 1.<minor>; `announce` makes the server offer it and waits until
// the client has bound it to its display component.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/display/channel/display_channel.hpp>
#include <zul/display/channel/environment.hpp>
#include <zul/display/component/display.hpp>
#include <zul/display/component/seamless.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/channel/message_stream.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>

#include "dispatch/display_dispatch.hpp"

namespace zul::display::testing {

namespace ss = zul::session;
namespace srv = zul::testing;
namespace sd = zul::testing::display;
namespace dcomp = zul::display::component;

class DisplayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dcomp::register_client_wiring();
    zul::set_main_context(loop.context());
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm confirm;
      confirm.connection_id = 7;
      return srv::SetupReply::confirm_with(confirm);
    };
    handlers.main.on_client_message = [this](const Zul__Main__ClientMessage *m) {
      if (m != nullptr && m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION)
        client_modes.push_back(m->client_information->client_mode);
    };
    handlers.on_channel_request = [this](const srv::ChannelRequest &) {
      srv::ChannelReply reply;
      reply.version = std::make_pair(1u, minor);
      return reply;
    };
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &r) {
      if (r.name == "display") display_server = std::make_unique<srv::DisplayChannelServer>(stream);
    };
    session = std::make_unique<srv::SessionServer>(handlers);
    server = srv::TestServer::start();
    ASSERT_NE(server, nullptr);
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
  }
  void TearDown() override {
    if (client != nullptr) {
      ss::client::disconnect(client);
      loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::Disconnected; });
      g_object_unref(client);
    }
    display_server.reset();
    session.reset();
    server.reset();
    loop.run_until([] { return false; }, std::chrono::milliseconds(20));
    zul::display::set_display_environment({});
    zul::set_main_context(nullptr);
  }

  void connect() {
    auto settings = zul::testing::client_settings_trusting(*server, "display");
    client = ss::client_new(settings);
    g_signal_connect(client, "notify::status", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer self) {
                       static_cast<DisplayClientTest *>(self)->statuses.push_back(ss::client::status(ZUL_CLIENT(o)));
                     }),
                     this);
    bool done = false;
    GError *result = nullptr;
    ss::client::connect(client, std::nullopt, ss::ConnectTarget{"session-1", "secret"}, [&](GError *error) {
      done = true;
      result = error;
    });
    ASSERT_TRUE(loop.run_until([&] { return done; }));
    ASSERT_EQ(result, nullptr) << result->message;
  }

  // The server announces the display channel; returns once the client has
  // opened it and bound it to the component.
  void announce() {
    ASSERT_NE(session->main_channel(), nullptr);
    session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
    ASSERT_TRUE(loop.run_until([&] { return display_server != nullptr; }));
    ZulDisplayChannel *bound = nullptr;
    ASSERT_TRUE(loop.run_until([&] { return (bound = dcomp::display_channel(display())) != nullptr; }));
    g_object_unref(bound);
  }

  // The channel the component holds (borrowed; null once it has gone).
  ZulDisplayChannel *channel() {
    ZulDisplayChannel *c = dcomp::display_channel(display());
    if (c != nullptr) g_object_unref(c);  // the component keeps its own reference
    return c;
  }

  bool wait_for(Zul__Display__ClientMessage__MsgCase which, std::size_t n = 1) {
    return loop.run_until([&] { return display_server->count(which) >= n; }, std::chrono::seconds(10));
  }

  ZulDisplay *display() { return ZUL_DISPLAY(ss::client::component(client, ss::ClientComponent::Display)); }

  std::uint32_t minor = 12;
  srv::MainLoop loop;
  std::unique_ptr<srv::SessionServer> session;
  std::unique_ptr<srv::TestServer> server;
  std::unique_ptr<srv::DisplayChannelServer> display_server;
  ZulClient *client = nullptr;
  std::vector<ss::ClientStatus> statuses;
  std::vector<int> client_modes;
};

}  // namespace zul::display::testing

// What the connection-road tests share: our session server on loopback
// over WebSocket/TLS with the setup confirmed (connection 7) and every
// channel accepted at version 1.12, its certificate pinned in the
// known-hosts file of a folder; and the input channel's key and button
// events as short texts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/server.hpp>

namespace zul::cocoa::road {

struct RoadServer {
  std::unique_ptr<zul::testing::SessionServer> session;
  std::unique_ptr<zul::testing::TestServer> server;
  // Each connection request's metadata text as the server read it (set
  // before start).
  std::vector<std::string> *request_metadata = nullptr;
  // Each message the client sends on the main channel (set before start).
  std::function<void(const Zul__Main__ClientMessage *)> on_client_message;
  // Which channel set-up requests the server drops unanswered (closing
  // their stream), asked at each request.
  std::function<bool(const zul::testing::ChannelRequest &)> drop_request;

  // Starts serving; `on_open` gets each opened channel's stream. With a
  // folder, the server's certificate is pinned in its "known_hosts.json".
  // With `resources`, the same port serves the resource downloads (paths
  // below "/resource").
  void start(std::function<void(WukStream *, const zul::testing::ChannelRequest &)> on_open,
             const std::string &store_folder = {},
             std::function<void(::_WukHttpRequest *)> resources = {}) {
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [seen = request_metadata](const Zul__Setup__ConnectionRequest *request) {
      if (seen != nullptr && request != nullptr)
        seen->push_back(request->connection_metadata != nullptr ? request->connection_metadata : "");
      zul::testing::Confirm confirm;
      confirm.connection_id = 7;
      return zul::testing::SetupReply::confirm_with(confirm);
    };
    handlers.main.on_client_message = on_client_message;
    handlers.on_channel_request = [this](const zul::testing::ChannelRequest &request) {
      zul::testing::ChannelReply reply;
      reply.version = std::make_pair(1u, 12u);
      reply.drop = drop_request && drop_request(request);
      return reply;
    };
    handlers.on_channel_open = std::move(on_open);
    session = std::make_unique<zul::testing::SessionServer>(handlers);
    zul::testing::TestServerOptions options;
    options.resource_handler = std::move(resources);
    server = zul::testing::TestServer::start(std::move(options));
    ASSERT_NE(server, nullptr);
    server->set_handler([s = session.get()](WukNetworkStream *stream) { s->serve(WUK_STREAM(stream)); });
    if (store_folder.empty()) return;
    auto cert = zul::session::Certificate::from_der(server->certificate_der());
    ASSERT_TRUE(cert.is_ok());
    zul::session::CertificateStore::open(store_folder + "/known_hosts.json").add("localhost", cert.value(), true);
  }
  void stop() {
    session.reset();
    server.reset();
  }
};

// The input channel options of a server whose keyboard, mouse, pointer and
// secure attention sequence are active (statuses sent in that order).
inline zul::testing::InputChannelServer::Options road_active_input() {
  zul::testing::InputChannelServer::Options options;
  options.capabilities_pointer_modes = std::vector<std::int32_t>{ZUL__INPUT__INPUT_POINTER_MODE__Server};
  options.statuses = {{ZUL__INPUT__INPUT_SERVICE__KEYBOARD, 2},
                      {ZUL__INPUT__INPUT_SERVICE__MOUSE, 2},
                      {ZUL__INPUT__INPUT_SERVICE__POINTER, 2},
                      {ZUL__INPUT__INPUT_SERVICE__SAS, 2}};
  return options;
}

// The server's key and button events so far: "down a", "up a",
// "sdown Shift", "sup Shift", "press 1 at 16,8", "release 1".
inline std::vector<std::string> road_input_events(const zul::testing::InputChannelServer &input) {
  std::vector<std::string> out;
  for (const auto &m : input.messages()) {
    if (!m.message) continue;
    const auto *c = m.message.get();
    switch (c->msg_case) {
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT: out.push_back(std::string("down ") + c->key_down_event->character); break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_UP_EVENT: out.push_back(std::string("up ") + c->key_up_event->character); break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT:
        out.push_back(std::string("sdown ") + c->special_key_down_event->key_name);
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_UP_EVENT:
        out.push_back(std::string("sup ") + c->special_key_up_event->key_name);
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_PRESS_EVENT:
        out.push_back("press " + std::to_string(c->pointer_button_press_event->button) + " at " +
                      std::to_string(c->pointer_button_press_event->x) + "," +
                      std::to_string(c->pointer_button_press_event->y));
        break;
      case ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_BUTTON_RELEASE_EVENT:
        out.push_back("release " + std::to_string(c->pointer_button_release_event->button));
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace zul::cocoa::road

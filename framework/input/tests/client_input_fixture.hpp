// The fixture of the tests that run a ZulClient against the test server
// with the input channel announced (the version of the channel chosen by
// each test), and a stand-in security-key component.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/input/components.hpp>
#include <zul/input/input_channel.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>

#include "protocol/dispatch.h"

namespace zul::input::test {

using namespace std::chrono_literals;
using zul::testing::InputChannelServer;

// The security-key component stands in as a plain object: it records what
// reaches it through the input channel's signals.
struct SecurityKeyRecord {
  ZulInputChannel *channel = nullptr;  // borrowed; what it was last given
  // Counts every call of the setter, including one that passes null, so an unbinding would show up
  // here as well.
  int bindings = 0;
  // One entry per request as id, body and type joined by bars, for example
  // req-1|{"challenge":1}|1.
  std::vector<std::string> requests;
  std::vector<std::string> cancels;
};
// A global because the setter and signal handlers below are lambdas without captures and can't
// reach the fixture. It is set in SetUp before the setter is registered and goes back to null at
// the end of TearDown.
inline SecurityKeyRecord *security_key_record = nullptr;

inline constexpr std::int32_t kActive = 2;  // InputStatus Active

// A test calls connect() first and then activate() for each service it needs. Tests that need
// several connections call TearDown() and SetUp() themselves between them; GoogleTest's own
// TearDown then ends the last round.
class ClientInputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zul::set_main_context(loop_.context());
    zul::input::register_input_features();
    // A plain GObject is enough as the component, since the setter ignores the object and works
    // only on the record.
    zul::session::register_client_component(zul::session::ClientComponent::Webauthn, G_TYPE_OBJECT);
    security_key_record = &security_key_;
    zul::input::set_input_channel_setter(
        zul::session::ClientComponent::Webauthn, [](GObject *, ZulInputChannel *channel) {
          SecurityKeyRecord &r = *security_key_record;
          // The channel and the count are stored before the null check, so that losing the channel
          // is recorded too.
          r.channel = channel;
          r.bindings++;
          if (channel == nullptr) return;
          g_signal_connect(channel, "webauthn-request",
                           G_CALLBACK(+[](ZulInputChannel *, const char *id, const char *request, int type, gpointer) {
                             security_key_record->requests.push_back(std::string(id) + "|" + request + "|" +
                                                                     std::to_string(type));
                           }),
                           nullptr);
          g_signal_connect(channel, "webauthn-cancel-request",
                           G_CALLBACK(+[](ZulInputChannel *, const char *id, gpointer) {
                             security_key_record->cancels.push_back(id);
                           }),
                           nullptr);
        });
    // The current layout outlives a connection, and a test that expects none set would otherwise
    // see the one announced by an earlier test.
    zul::input::dispatch::reset_current_keyboard_layout();
    server_ = zul::testing::TestServer::start();
    ASSERT_NE(server_, nullptr);
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [this](const Zul__Setup__ConnectionRequest *) {
      zul::testing::Confirm confirm;
      confirm.server_os = server_os_;
      return zul::testing::SetupReply::confirm_with(confirm);
    };
    // The version is read when the client asks for the channel, so minor_ must be set before the
    // client connects.
    handlers.on_channel_request = [this](const zul::testing::ChannelRequest &) {
      zul::testing::ChannelReply reply;
      reply.version = std::make_pair(1u, minor_);
      return reply;
    };
    // The input server exists only once the client has opened the channel; until then
    // input_server_ is null, which connect() checks for.
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &request) {
      if (request.name == "input") input_server_ = std::make_unique<InputChannelServer>(stream, options_);
    };
    session_ = std::make_unique<zul::testing::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  void TearDown() override {
    // Without a connect() there is no client, and only the server side is taken down.
    if (client_ != nullptr) {
      zul::session::client::disconnect(client_);
      // Disconnecting finishes on the loop, so the references are held until the client reports
      // that it is done.
      loop_.run_until([&] { return zul::session::client::status(client_) == zul::session::ClientStatus::Disconnected; });
      g_clear_object(&channel_);
      g_object_unref(client_);
      client_ = nullptr;
    }
    input_server_.reset();
    session_.reset();
    server_.reset();
    // The condition is never true, so this runs the loop for the full 20 ms. Callbacks still
    // queued run while the record and the main context are in place, which is why both are cleared
    // afterwards.
    loop_.run_until([] { return false; }, 20ms);
    security_key_record = nullptr;
    zul::set_main_context(nullptr);
    // The feature registrations are shared by the whole process; dropping them lets the next SetUp
    // register from the start.
    zul::session::reset_client_features_for_tests();
    zul::input::reset_input_features_for_tests();
  }

  // Connects at 1.`minor` and waits for the input channel to connect.
  void connect(std::uint32_t minor) {
    minor_ = minor;
    auto settings = zul::testing::client_settings_trusting(*server_, "input");
    client_ = zul::session::client_new(settings);
    bool done = false;
    zul::session::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    // The announcement of the input channel goes over the main channel, so the main channel must
    // have finished its setup first.
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(zul::testing::channel_notification({{"input", "input-token", "zul"}}));
    ZulChannelName *name = zul_channel_name_new("zul", "input");
    // The lookup returns a reference. A poll that finds the channel unready releases it, while the
    // successful one keeps it in channel_ until TearDown.
    ASSERT_TRUE(loop_.run_until([&] {
      auto *connection = ZUL_CONNECTION(zul::session::client::connection(client_));
      if (connection == nullptr || input_server_ == nullptr) return false;
      ZulChannel *c = zul::session::connection_channel(connection, name);
      if (c == nullptr) return false;
      // Ready means the version is negotiated, the pointer component exists, the input signals
      // exist and the security key is bound to this same channel. Tests can therefore use all of
      // these straight after connect() without waiting.
      bool ready = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(c)) != nullptr &&
                   pointer() != nullptr && zul::input::input_channel::input_signals(ZUL_INPUT_CHANNEL(c)) &&
                   security_key_.channel == ZUL_INPUT_CHANNEL(c);
      if (ready) channel_ = ZUL_INPUT_CHANNEL(c);
      else g_object_unref(c);
      return ready;
    }, 20s));
    zul_channel_name_unref(name);
  }

  ZulPointer *pointer() {
    return ZUL_POINTER(zul::session::client::component(client_, zul::session::ClientComponent::Pointer));
  }
  ZulTouch *touch() { return ZUL_TOUCH(zul::session::client::component(client_, zul::session::ClientComponent::Touch)); }

  // Waits for the server to have `n` messages of the case `field`.
  std::vector<const Zul__Input__ClientMessage *> wait_for(std::uint32_t field, std::size_t n,
                                                          std::chrono::milliseconds limit = 5s) {
    // `n` is a total since the channel opened, not an increment: a test that has seen 10 messages
    // waits for 11 to get one more. On a timeout the shorter list is returned, so callers must
    // check its size.
    loop_.run_until([&] { return input_server_->messages_of(field).size() >= n; }, limit);
    return input_server_->messages_of(field);
  }

  // Returns once the client has seen the new status, not merely once it was sent. A service
  // without a case below stays at not available and runs into the timeout. A failed ASSERT leaves
  // only this helper, not the calling test.
  void activate(std::int32_t service) {
    input_server_->send_status(service, kActive);
    auto active = [&] {
      ZulFeatureStatus s = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
      switch (service) {
        case 0: s = zul_input_channel_get_keyboard_status(channel_); break;
        case 1: s = zul_input_channel_get_mouse_status(channel_); break;
        case 2: s = zul_input_channel_get_touch_status(channel_); break;
        case 3: s = zul_input_channel_get_pointer_status(channel_); break;
        case 4: s = zul_input_channel_get_stylus_status(channel_); break;
        case 5: s = zul_input_channel_get_gamepad_status(channel_); break;
        case 20: s = zul_input_channel_get_webauthn_status(channel_); break;
      }
      return s == ZUL_FEATURE_STATUS_ACTIVE;
    };
    ASSERT_TRUE(loop_.run_until(active));
  }

  // Declared first and so destroyed last, after the members that may rely on it.
  zul::testing::MainLoop loop_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::unique_ptr<zul::testing::SessionServer> session_;
  std::unique_ptr<InputChannelServer> input_server_;
  // Read when the channel opens, so a change made after connect() has no effect on that
  // connection.
  InputChannelServer::Options options_;
  std::uint32_t minor_ = 8;
  std::string server_os_ = "Linux";  // the server's operating system in its setup reply
  ZulClient *client_ = nullptr;
  ZulInputChannel *channel_ = nullptr;
  SecurityKeyRecord security_key_;
};

}  // namespace zul::input::test

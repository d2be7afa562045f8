// What the feature-command tests share: the test thread's main loop as the
// viewer's main context, our session server on loopback (road_server.hpp)
// with its certificate pinned in a store folder, and a ZulCocoaClient
// connected to it over WebSocket/TLS. A test derives its fixture from
// CocoaCommandsTest, registers its features and calls connect(); the
// channel servers it keeps are released in release_channels(), after the
// client and before the server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/testing/main_loop.hpp>

#include "road_server.hpp"

namespace zul::cocoa::commands {

class CocoaCommandsTest : public ::testing::Test {
 protected:
  using OnOpen = std::function<void(WukStream *, const zul::testing::ChannelRequest &)>;
  using Resources = std::function<void(::_WukHttpRequest *)>;

  // Starts the server (each opened channel's stream goes to `on_open`; with
  // `resources`, the same port serves the resource downloads), then connects
  // a client called `name` whose downloads land in `downloads`. A fatal
  // failure when the connection is not confirmed.
  void connect(const char *name, OnOpen on_open = {}, Resources resources = {},
               std::optional<std::string> downloads = std::nullopt) {
    set_main_queue_context(loop_.context());
    if (!on_open) on_open = [](WukStream *, const zul::testing::ChannelRequest &) {};
    road_.start(std::move(on_open), store_.path(), std::move(resources));
    if (HasFatalFailure()) return;
    client_ = ZulCocoaClient::init(name, std::string("localhost"), road_.server->port(), 0,
                                   ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                   store_.path(), std::move(downloads));
    if (before_connect) before_connect(*client_);
    auto outcome = std::make_shared<std::optional<std::optional<ObjcError>>>();
    client_->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                          [](_ZulCocoaDisconnectionReason) {},
                          [outcome](std::optional<ObjcError> error) { *outcome = std::move(error); });
    ASSERT_TRUE(wait([&] { return outcome->has_value(); })) << "the connection was never answered";
    ASSERT_FALSE(outcome->value().has_value()) << outcome->value()->localized_description();
    ASSERT_NE(road_.session->main_channel(), nullptr);
  }

  // The channel servers a test keeps (none here).
  virtual void release_channels() {}
  // Settings of the client that its connection takes along.
  std::function<void(ZulCocoaClient &)> before_connect;

  void TearDown() override {
    client_.reset();
    release_channels();
    road_.stop();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }

  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(20)); }

  zul::testing::MainLoop loop_;
  zul::test::TempDir store_;
  road::RoadServer road_;
  std::shared_ptr<ZulCocoaClient> client_;
};

}  // namespace zul::cocoa::commands

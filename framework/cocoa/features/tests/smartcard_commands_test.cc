// A ZulCocoaClient's smart-card object against our own server over
// WebSocket/TLS, through the default handler on the real ZulSmartcard: with
// the server's service available, attach sends the channel's Attach; once
// the service is active, detach sends its Release.
#include <gtest/gtest.h>

#include <memory>

#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/features/smartcard.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/smartcard_channel_server.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;
namespace srv = zul::testing;

namespace {

class CocoaSmartcardCommands : public commands::CocoaCommandsTest {
 protected:
  void SetUp() override {
    zul::features::register_smartcard_features();
    install_default_feature_commands();
    connect("cards", [this](WukStream *stream, const srv::ChannelRequest &r) {
      if (r.name != "smartcard") return;
      srv::SmartcardChannelServer::Options options;
      options.statuses = {{1, false}};  // available
      server_ = std::make_unique<srv::SmartcardChannelServer>(stream, options);
    });
  }
  void release_channels() override { server_.reset(); }

  std::unique_ptr<srv::SmartcardChannelServer> server_;
};

TEST_F(CocoaSmartcardCommands, AttachAndDetachReachTheServer) {
  auto card = client_->smartcard();
  ASSERT_NE(card, nullptr);
  road_.session->main_channel()->send(srv::channel_notification({{"smartcard", "sc-token", "zul"}}));
  ASSERT_TRUE(wait([&] { return server_ != nullptr; }));
  // The attach waits for the channel and the server's available service
  // (pending until then), so it may be asked before the channel is bound.
  card->attach();
  ASSERT_TRUE(wait([&] { return server_->messages_of(10).size() == 1; }));
  // Detach goes once the server reports the service active.
  server_->send_status(2, false);
  ASSERT_TRUE(wait([&] { return card->smartcardStatus() == ZUL_FEATURE_STATUS_ACTIVE; })) << card->smartcardStatus();
  card->detach();
  ASSERT_TRUE(wait([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(server_->messages_of(10).size(), 1u);
}

}  // namespace

// A ZulCocoaClient's collaboration object against our own server over
// WebSocket/TLS, through the default handler on the real ZulCollaboration:
// disconnecting a collaborator by name asks the server to disconnect that
// user's connection; an unknown name asks nothing; no name asks for every
// other connection. The collaborator list the server sends shows in the
// object's collaborators, and its changes reach the event handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/testing/main_channel_server.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;
namespace srv = zul::testing;

namespace {

// What the server and the event handler saw: members, since the server and
// the client outlive the test's body.
class CocoaCollaborationCommands : public commands::CocoaCommandsTest {
 protected:
  std::vector<std::uint32_t> disconnects_;
  std::vector<std::string> events_;
};

TEST_F(CocoaCollaborationCommands, DisconnectAsksTheServerForThatUser) {
  zul::features::register_agentic_features();  // registers the collaboration component
  install_default_feature_commands();
  road_.on_client_message = [this](const Zul__Main__ClientMessage *m) {
    if (m != nullptr && m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_DISCONNECT_COLLABORATOR)
      disconnects_.push_back(m->disconnect_collaborator->connection_id);
  };
  ASSERT_NO_FATAL_FAILURE(connect("collab"));
  auto collaboration = client_->collaboration();
  ASSERT_NE(collaboration, nullptr);
  ASSERT_NE(road_.session->main_channel(), nullptr);
  road_.session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"bob", false, 8}}));
  // The list has reached the component once the local user reads as the owner.
  ASSERT_TRUE(wait([&] { return collaboration->isOwner(); }));
  // The monitored list follows the component's rows, one per user name.
  ASSERT_TRUE(wait([&] { return collaboration->collaborators().size() == 2; }));
  auto rows = collaboration->collaborators();
  EXPECT_EQ(rows[0]->username(), "alice");
  EXPECT_EQ(rows[1]->username(), "bob");
  EXPECT_EQ(rows[1]->numClients(), 1u);
  collaboration->disconnect("nobody");
  collaboration->disconnect("bob");
  ASSERT_TRUE(wait([&] { return !disconnects_.empty(); }));
  EXPECT_EQ(disconnects_, (std::vector<std::uint32_t>{8}));

  // Joins and leaves against the previous list: kind 0 joined, 1 left.
  collaboration->registerEventHandler(
      [this](std::string user, std::uint32_t kind) { events_.push_back(user + " " + std::to_string(kind)); });
  bool queried = false;  // travels behind the registration
  client_->getExtensionsInfo([&](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>) { queried = true; });
  ASSERT_TRUE(wait([&] { return queried; }));
  road_.session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"bob", false, 8}, {"cyd", false, 9}}));
  ASSERT_TRUE(wait([&] { return events_.size() == 1; }));
  road_.session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"cyd", false, 9}}));
  ASSERT_TRUE(wait([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"cyd 0", "bob 1"}));

  // Without a name: every connection but the local one.
  disconnects_.clear();
  collaboration->disconnect(nullptr);
  ASSERT_TRUE(wait([&] { return !disconnects_.empty(); }));
  loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(disconnects_, (std::vector<std::uint32_t>{9}));
}

}  // namespace

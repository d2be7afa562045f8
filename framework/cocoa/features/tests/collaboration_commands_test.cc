// A ZulCocoaClient's collaboration object against our own server over
// WebSocket/TLS, through the default handler on the real ZulCollaboration:
// disconnecting a collaborator by name asks the server to disconnect that
// user's connection; an unknown name asks nothing; no name asks for every
// other connection. The collaborator list the server sends shows in the
// object's collaborators, and its changes reach the event handler.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

using namespace zul::cocoa;
namespace srv = zul::testing;

namespace {

TEST(CocoaCollaborationCommands, DisconnectAsksTheServerForThatUser) {
  zul::features::register_agentic_features();  // registers the collaboration component
  install_default_feature_commands();
  zul::testing::MainLoop loop;
  zul::test::TempDir store;
  set_main_queue_context(loop.context());
  std::vector<std::uint32_t> disconnects;
  srv::SessionServer::Handlers handlers;
  handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
    srv::Confirm confirm;
    confirm.connection_id = 7;
    return srv::SetupReply::confirm_with(confirm);
  };
  handlers.main.on_client_message = [&](const Zul__Main__ClientMessage *m) {
    if (m != nullptr && m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_DISCONNECT_COLLABORATOR)
      disconnects.push_back(m->disconnect_collaborator->connection_id);
  };
  auto session = std::make_unique<srv::SessionServer>(handlers);
  auto server = srv::TestServer::start();
  ASSERT_NE(server, nullptr);
  server->set_handler([s = session.get()](WukNetworkStream *stream) { s->serve(WUK_STREAM(stream)); });
  auto cert = zul::session::Certificate::from_der(server->certificate_der(), nullptr);
  ASSERT_TRUE(cert.has_value());
  zul::session::CertificateStore::open(store.path() + "/known_hosts.json").add("localhost", *cert, true);
  auto wait = [&](const std::function<bool()> &pred) { return loop.run_until(pred, std::chrono::seconds(15)); };

  auto client = ZulCocoaClient::init("collab", std::string("localhost"), server->port(), 0,
                                     ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                     store.path(), std::nullopt);
  bool connected = false;
  client->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                       [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                         ASSERT_FALSE(error.has_value()) << error->localized_description();
                         connected = true;
                       });
  ASSERT_TRUE(wait([&] { return connected; }));
  auto collaboration = client->collaboration();
  ASSERT_NE(collaboration, nullptr);
  ASSERT_NE(session->main_channel(), nullptr);
  session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"bob", false, 8}}));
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
  ASSERT_TRUE(wait([&] { return !disconnects.empty(); }));
  EXPECT_EQ(disconnects, (std::vector<std::uint32_t>{8}));

  // Joins and leaves against the previous list: kind 0 joined, 1 left.
  std::vector<std::string> events;
  collaboration->registerEventHandler(
      [&](std::string user, std::uint32_t kind) { events.push_back(user + " " + std::to_string(kind)); });
  bool queried = false;  // travels behind the registration
  client->getExtensionsInfo([&](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>>) { queried = true; });
  ASSERT_TRUE(wait([&] { return queried; }));
  session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"bob", false, 8}, {"cyd", false, 9}}));
  ASSERT_TRUE(wait([&] { return events.size() == 1; }));
  session->main_channel()->send(srv::collaborator_list({{"alice", true, 7}, {"cyd", false, 9}}));
  ASSERT_TRUE(wait([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"cyd 0", "bob 1"}));

  // Without a name: every connection but the local one.
  disconnects.clear();
  collaboration->disconnect(nullptr);
  ASSERT_TRUE(wait([&] { return !disconnects.empty(); }));
  loop.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(disconnects, (std::vector<std::uint32_t>{9}));

  client.reset();
  session.reset();
  server.reset();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
}

}  // namespace

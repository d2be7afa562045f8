// A ZulCocoaClient's time-zone object against our own server over
// WebSocket/TLS: the SDK's default handler sets the real ZulTimezone's
// "enable-timezone-redirection", whose change reaches the object's
// observers, and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/testing/main_loop.hpp>

#include "road_server.hpp"

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;

namespace {

TEST(CocoaTimezoneCommands, RedirectionFollowsTheRequests) {
  zul::features::register_redirection_features();
  zul::testing::MainLoop loop;
  zul::test::TempDir store;
  road::RoadServer server;
  set_main_queue_context(loop.context());
  server.start([](WukStream *, const srv::ChannelRequest &) {}, store.path());
  auto wait = [&](const std::function<bool()> &pred) { return loop.run_until(pred, std::chrono::seconds(15)); };
  auto client = ZulCocoaClient::init("zone", std::string("localhost"), server.server->port(), 0,
                                     ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                     store.path(), std::nullopt);
  bool connected = false;
  client->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                       [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                         ASSERT_FALSE(error.has_value()) << error->localized_description();
                         connected = true;
                       });
  ASSERT_TRUE(wait([&] { return connected; }));
  auto zone = client->timezone();
  ASSERT_NE(zone, nullptr);
  EXPECT_FALSE(zone->redirectionEnabled());
  std::vector<bool> seen;
  zone->addObserver("redirectionEnabled", [&](const std::string &, bool prior) {
    if (!prior) seen.push_back(zone->redirectionEnabled());
  });
  zone->setRedirection(true);
  ASSERT_TRUE(wait([&] { return zone->redirectionEnabled(); }));
  zone->setRedirection(false);
  ASSERT_TRUE(wait([&] { return !zone->redirectionEnabled(); }));
  // (A delivery of the first state may come first.)
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<bool>(seen.end() - 2, seen.end()), (std::vector<bool>{true, false}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1);
  client.reset();
  server.stop();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
}

}  // namespace

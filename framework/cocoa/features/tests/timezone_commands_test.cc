// A ZulCocoaClient's time-zone object against our own server over
// WebSocket/TLS: the SDK's default handler sets the real ZulTimezone's
// "enable-timezone-redirection", whose change reaches the object's
// observers, and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zul/features/client_wiring.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;

namespace {

// The observed values: a member, since the client outlives the test's body.
class CocoaTimezoneCommands : public commands::CocoaCommandsTest {
 protected:
  std::vector<bool> seen_;
};

TEST_F(CocoaTimezoneCommands, RedirectionFollowsTheRequests) {
  zul::features::register_redirection_features();
  ASSERT_NO_FATAL_FAILURE(connect("zone"));
  auto zone = client_->timezone();
  ASSERT_NE(zone, nullptr);
  EXPECT_FALSE(zone->redirectionEnabled());
  zone->addObserver("redirectionEnabled", [this, z = zone.get()](const std::string &, bool prior) {
    if (!prior) seen_.push_back(z->redirectionEnabled());
  });
  zone->setRedirection(true);
  ASSERT_TRUE(wait([&] { return zone->redirectionEnabled(); }));
  zone->setRedirection(false);
  ASSERT_TRUE(wait([&] { return !zone->redirectionEnabled(); }));
  // (A delivery of the first state may come first.)
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_EQ(std::vector<bool>(seen_.end() - 2, seen_.end()), (std::vector<bool>{true, false}));
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), true), 1);
}

}  // namespace

/*
 * Checks on what ground a peer uid is accepted or refused, with a fake console user put in place
 * of the system's. The fake is shared by the whole process, so a test that depends on it installs
 * its own first. The decision rows pass a peer and a group to authorizePeer(), which takes the
 * console user from that fake. The last test changes the uid in the fake and waits for the watch
 * to call back from another thread.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ivo/peer_auth.hpp"
#include "ivo/platform/fakes.hpp"

namespace {

using ivo::PeerAuthResult;
using ivo::platform::kNoGid;
using ivo::platform::kNoUid;

// Debian's fixed accounts: daemon (uid 1, primary group daemon 1), bin (2).
constexpr uid_t kAuthDaemonUid = 1, kAuthBinUid = 2;
constexpr gid_t kAuthDaemonGid = 1;

// The plain pointer is taken before the move, because fake is empty afterwards. The caller may use
// it to change the uid later but does not own the object.
ivo::platform::FakeConsoleUser *auth_install_console(uid_t uid) {
  auto fake = std::make_unique<ivo::platform::FakeConsoleUser>(uid);
  auto *raw = fake.get();
  ivo::platform::setConsoleUser(std::move(fake));
  return raw;
}

// The rows fix the order of the checks: root, then the console user, then the group. With no
// match, the answer is Denied if there was a console user or a resolved group to compare with,
// otherwise NoPolicy. So peer 3 is Denied while uid 2 is at the console, but gets NoPolicy when
// nobody is.
TEST(PeerAuthTest, DecisionTable) {
  struct Case {
    uid_t console;
    uid_t peer;
    const char *group;
    gid_t gid;
    PeerAuthResult expect;
  };
  const Case cases[] = {
      {kNoUid, 0, "", kNoGid, PeerAuthResult::Root},
      {kAuthBinUid, 0, "daemon", kAuthDaemonGid, PeerAuthResult::Root},
      {kAuthBinUid, kAuthBinUid, "", kNoGid, PeerAuthResult::ConsoleUser},
      {kAuthBinUid, 3, "", kNoGid, PeerAuthResult::Denied},
      {kNoUid, 3, "", kNoGid, PeerAuthResult::NoPolicy},
      {kNoUid, kAuthDaemonUid, "daemon", kAuthDaemonGid, PeerAuthResult::GroupMember},
      {kNoUid, kAuthDaemonUid, "daemon", kNoGid, PeerAuthResult::NoPolicy},  // unresolved group: no group
      {kAuthBinUid, kAuthDaemonUid, "daemon", kNoGid, PeerAuthResult::Denied},
      {kAuthDaemonUid, kAuthDaemonUid, "daemon", kAuthDaemonGid, PeerAuthResult::ConsoleUser},
      {kNoUid, kAuthBinUid, "daemon", kAuthDaemonGid, PeerAuthResult::Denied},
      {kNoUid, 4242424, "daemon", kAuthDaemonGid, PeerAuthResult::Denied},  // no account at all
  };
  for (const Case &c : cases) {
    auth_install_console(c.console);
    EXPECT_EQ(ivo::authorizePeer(c.peer, c.group, c.gid), c.expect)
        << "console " << c.console << " peer " << c.peer << " group " << c.group;
  }
}

TEST(PeerAuthTest, NamesAndPredicates) {
  EXPECT_EQ(ivo::peerAuthResultName(0u), "root");
  EXPECT_EQ(ivo::peerAuthResultName(2u), "group member");
  EXPECT_EQ(ivo::peerAuthResultName(4u), "no_policy");
  EXPECT_EQ(ivo::peerAuthResultName(5u), "unknown");
  struct Share {
    uid_t requester, owner;
    bool may;
  };
  // Root may change any of these shares, others only their own. Two kNoUid values are equal but
  // must not count as the same person, so the first row is false.
  for (const Share &s : {Share{kNoUid, kNoUid, false}, Share{0, 501, true}, Share{501, 501, true},
                         Share{502, 501, false}, Share{501, kNoUid, false}, Share{0, kNoUid, true}})
    EXPECT_EQ(ivo::mayModifyShare(s.requester, s.owner), s.may) << s.requester << " " << s.owner;
  EXPECT_TRUE(ivo::isRootUid(0));
  EXPECT_FALSE(ivo::isRootUid(1));
  EXPECT_FALSE(ivo::peer_auth(kAuthDaemonUid, kNoGid));
}

TEST(PeerAuthTest, WatchRunsTheHandlerOnItsQueueAndStops) {
  auto *console = auth_install_console(kNoUid);
  ivo::ConsoleUserWatch watch;
  std::atomic<int> calls{0};
  ASSERT_TRUE(watch.start([&] { ++calls; }));
  // The handlers add different amounts, so the total tells who ran: 10 means the second alone, 11
  // would mean both.
  ASSERT_TRUE(watch.start([&] { calls += 10; }));  // the second start replaces the first
  console->set(kAuthBinUid);
  // The handler runs on another thread, so the loop polls for up to 500 times 2 ms, about a
  // second, and leaves early once a call is seen.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(calls.load(), 10);
  watch.stop();
  watch.stop();
  console->set(kNoUid);
  // The second stop() above must do no harm. This pause gives a stray late call time to show up
  // before the total is compared again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 10);
}

}  // namespace

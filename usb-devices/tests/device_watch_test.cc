// DeviceWatch against scripted daemons (socat answering each connection
// with a script that notes the connection): what calls for a new query,
// and how often a daemon that refuses is asked again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/device_watch.hpp"
#include "scripted_daemon.hpp"
#include "support/peer_skip.hpp"

using zul::usb_devices::DeviceWatch;
using zul::usb_devices::test::deviceInfo;
using zul::usb_devices::test::ScriptedDaemon;
using zul::usb_devices::test::wireFrame;

namespace {

std::string watch_test_keyboard() {
  return wireFrame("device_added 2-1,0,Keyboard") +
         wireFrame(deviceInfo({"2-1", "512", "3", "1", "1", "64", "1133", "49948", "256", "Keyboard", "", "", "1"}));
}

// Waits up to `seconds` for `done`.
template <class F>
bool watch_test_until(F done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

// Each case: the daemon's answer to every connection (then it holds the
// connection for 5 s, or closes it at once), and whether the watch calls
// for a query within a second.
TEST(DeviceWatch, WhatCallsForAQuery) {
  struct Case {
    const char *what;
    std::string reply;
    bool holds;
    bool changed;
  };
  const Case cases[] = {
      // Its own answer lists what the window's query showed: no news.
      {"the answer alone", watch_test_keyboard() + wireFrame("plugged_eol"), true, false},
      // A device plugged after the answer's end.
      {"a device added after the answer", wireFrame("plugged_eol") + watch_test_keyboard(), true, true},
      {"a device removed after the answer", watch_test_keyboard() + wireFrame("plugged_eol") +
                                                wireFrame("device_removed 2-1"), true, true},
      // The daemon closed the connection after answering: gone or restarting.
      {"closed after the answer", watch_test_keyboard() + wireFrame("plugged_eol"), false, true},
      // Closed before any answer (a daemon that refuses this user): nothing
      // a query would show differently.
      {"refused", wireFrame("error not_authorized denied"), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zul::test::TempDir dir;
    // The request ("000Fplugged_devices", 19 bytes) is read first: a close
    // with it unread would be a reset.
    ScriptedDaemon daemon(dir.path(), c.reply,
                          std::string("head -c 19 > /dev/null; cat \"$REPLY\"") + (c.holds ? "; sleep 5" : ""));
    if (!daemon.ok()) ZUL_SKIP_WITHOUT_PEER("socat (Debian socat) did not start a scripted daemon");
    std::atomic<int> changes{0};
    {
      DeviceWatch watch([&] { ++changes; }, daemon.path(), 0.1);
      const bool changed = watch_test_until([&] { return changes > 0; }, 1.0);
      EXPECT_EQ(changed, c.changed);
    }
  }
}

// A daemon that closes every connection before answering is asked again
// after 0.2, 0.4, 0.8 ... times the retry's doubling, not at each retry.
TEST(DeviceWatch, ARefusingDaemonIsAskedLessAndLessOften) {
  zul::test::TempDir dir;
  ScriptedDaemon daemon(dir.path(), wireFrame("error not_authorized denied"),
                        "echo q >> \"$(dirname \"$REPLY\")/connections\"; head -c 19 > /dev/null; cat \"$REPLY\"");
  if (!daemon.ok()) ZUL_SKIP_WITHOUT_PEER("socat (Debian socat) did not start a scripted daemon");
  const auto connections = [&] { return zul::test::read_file(dir / "connections").size() / 2; };
  std::atomic<int> changes{0};
  {
    DeviceWatch watch([&] { ++changes; }, daemon.path(), 0.1);
    // At 0, 0.2, 0.6 and 1.4 s (later on a loaded machine, never more
    // often); a retry every 0.1 s would have made 16.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  }
  EXPECT_GE(connections(), 1u);
  EXPECT_LE(connections(), 5u);
  EXPECT_EQ(changes.load(), 0);
}

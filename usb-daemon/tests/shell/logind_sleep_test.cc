// The daemon's sleep and shutdown watch against python3-dbusmock's logind on
// a private system bus: PrepareForSleep reaches the run loop's callback, the
// delay inhibitor is taken from logind, and a coming power-off or its
// cancellation is said in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ivo/log.hpp"
#include "ivo/platform/platform.hpp"
#include "ivousbd_test/support.hpp"
#include "support/peer_skip.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// A private bus with the logind mock; its address becomes the system bus
// of this process, which sd-bus reads when the monitor opens it.
class LogindBus {
 public:
  LogindBus() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/gdbus", X_OK) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char *argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int r = posix_spawn(&daemon_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (r != 0) {
      ::close(out[0]);
      daemon_ = -1;
      return;
    }
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) return;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const char *mock[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", nullptr};
    if (posix_spawn(&mock_, mock[0], nullptr, nullptr, const_cast<char **>(mock), environ) != 0) mock_ = -1;
    ready_ = mock_ > 0 && system("gdbus wait --system --timeout 20 org.freedesktop.login1 >/dev/null 2>&1") == 0;
  }
  ~LogindBus() {
    for (pid_t p : {mock_, daemon_})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  bool ready() const { return ready_; }

  // Has logind's mock emit a Manager signal with one boolean.
  static void emit(const char *signal, bool value) {
    std::string cmd = std::string("gdbus call --system --dest org.freedesktop.login1 --object-path "
                                  "/org/freedesktop/login1 --method org.freedesktop.DBus.Mock.EmitSignal "
                                  "org.freedesktop.login1.Manager ") +
                      signal + " b \"[<" + (value ? "true" : "false") + ">]\" >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  }

 private:
  pid_t daemon_ = -1, mock_ = -1;
  bool ready_ = false;
};

bool logind_wait_for(const std::function<bool()> &done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(LogindSleepMonitor, SleepReachesTheLoopAndShutdownIsLogged) {
  LogindBus bus;
  if (!bus.ready()) ZUL_SKIP_WITHOUT_PEER("no private bus with logind's mock (Debian dbus, python3-dbusmock)");
  ivousbd_test::TempRoot root;
  const std::string log_path = root.path() + "/pm.log";
  ASSERT_TRUE(ivo::log::setup({ivo::log::Mode::File, log_path, 7}));
  auto monitor = ivo::platform::makeLogindSleepMonitor();
  std::mutex m;
  std::vector<bool> seen;
  ASSERT_TRUE(monitor->start([&](bool sleeping) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(sleeping);
  }));

  // The servers are up: logind holds the daemon's delay inhibitor.
  monitor->hold();
  const std::string inhibitors = ivousbd_test::runCommand(
      "gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
      "org.freedesktop.login1.Manager.ListInhibitors");
  EXPECT_NE(inhibitors.find("ivousbd"), std::string::npos) << inhibitors;
  EXPECT_NE(inhibitors.find("delay"), std::string::npos) << inhibitors;

  LogindBus::emit("PrepareForSleep", true);
  LogindBus::emit("PrepareForSleep", false);
  EXPECT_TRUE(logind_wait_for([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }

  LogindBus::emit("PrepareForShutdown", true);
  LogindBus::emit("PrepareForShutdown", false);
  EXPECT_TRUE(logind_wait_for([&] {
    return ivousbd_test::readFile(log_path).find("Computer reboot canceled") != std::string::npos;
  })) << ivousbd_test::readFile(log_path);
  const std::string log = ivousbd_test::readFile(log_path);
  EXPECT_NE(log.find("[pm] WAR Computer will reboot!"), std::string::npos) << log;
  EXPECT_LT(log.find("Computer will reboot!"), log.find("Computer reboot canceled"));
  monitor->stop();
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen.size(), 2u);  // shutdowns are no sleeps
  }
}

}  // namespace

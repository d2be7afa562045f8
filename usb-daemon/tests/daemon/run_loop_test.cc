// The run loop through the simulator: a real process with real signals and
// real peers on its control socket.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ivousbd_test/support.hpp"

extern char **environ;

namespace {

int sim_count(const std::string &text, const std::string &word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<ivousbd_test::TempRoot>(true);
    root_ = temp_->path();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    temp_.reset();
  }
  std::string socketDir() const { return root_ + "/run"; }
  std::string control() const { return socketDir() + "/control"; }
  std::string notify() const { return root_ + "/notify"; }
  std::string logFile() const { return root_ + "/state/daemon.log"; }

  // The test process is the console user unless a test says otherwise, so
  // that its clients are admitted when it does not run as root.
  pid_t spawn(std::string console = "") {
    if (console.empty()) console = std::to_string(getuid());
    std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", socketDir(), "--state-dir", root_ + "/state",
                                     "--notify-file", notify(), "--console-user", console};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  // Waits until the notify file holds `n` readiness notices.
  bool waitReady(int n) {
    for (int i = 0; i < 500; ++i) {
      if (sim_count(ivousbd_test::readFile(notify()), "READY=1") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (pid == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string client(const std::string &args) { return ivousbd_test::runCommand(std::string(IVOUSBD_CTL_CLIENT) + " " + control() + " " + args); }

  std::unique_ptr<ivousbd_test::TempRoot> temp_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(SimulatorTest, ServesAndStopsOnSigterm) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  EXPECT_EQ(client("--frames 1 protocol_version"), "24:protocol_version max=1,0\nDONE\n");
  EXPECT_EQ(client("--frames 1 plugged_devices"), "11:plugged_eol\nDONE\n");
  kill(pid_, SIGTERM);
  EXPECT_EQ(waitExit(pid_), 0);
  struct stat st {};
  EXPECT_NE(stat(control().c_str(), &st), 0);
  EXPECT_EQ(ivousbd_test::readFile(socketDir() + "/exitcode"), "0");
  EXPECT_NE(ivousbd_test::readFile(logFile()).find("exit(0)"), std::string::npos);
}

TEST_F(SimulatorTest, SighupRecreatesTheSocket) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  // A connection of the first pass ends with it; the new socket serves.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // Admitted before the signal (a connection still in the backlog would be
  // reset, not ended).
  ASSERT_EQ(write(fd, "000Fplugged_devices", 19), 19);
  char reply[15];
  for (std::size_t got = 0; got < sizeof reply;) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  kill(pid_, SIGHUP);
  ASSERT_TRUE(waitReady(2));
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);
  EXPECT_EQ(client("--frames 1 loglevel"), "15:loglevel notice\nDONE\n");
  EXPECT_NE(ivousbd_test::readFile(logFile()).find("[pm]     daemon restarted due to SIGHUP"), std::string::npos);
}

TEST_F(SimulatorTest, SecondInstanceExits114) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  pid_t second = spawn();
  EXPECT_EQ(waitExit(second), 114);
  EXPECT_EQ(ivousbd_test::readFile(socketDir() + "/exitcode"), "114");
  EXPECT_NE(ivousbd_test::readFile(logFile()).find("CRT Daemon is allready working - no new instances"), std::string::npos);
  // The first one still serves.
  EXPECT_EQ(client("--frames 1 protocol_version"), "24:protocol_version max=1,0\nDONE\n");
}

// Another user's link in the socket directory's place (to a directory that
// would pass the checks itself): the start ends there, and neither the lock,
// the exit-code file nor a socket appears behind the link.
TEST_F(SimulatorTest, ALinkedSocketDirectoryEndsTheStart) {
  const std::string target = root_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), socketDir().c_str()), 0);
  pid_ = spawn();
  // A daemon that went on serves until killed: it counts as no exit.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ended, pid_) << "the daemon started behind the link";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 109);
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_NE(ivousbd_test::readFile(logFile()).find("' is not a directory -- not starting: the socket directory"),
            std::string::npos)
      << ivousbd_test::readFile(logFile());
}

TEST_F(SimulatorTest, SleepTearsDownAndRebuildsASecondAfterWake) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  kill(pid_, SIGRTMIN);
  struct stat st {};
  for (int i = 0; i < 500 && stat(control().c_str(), &st) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(stat(control().c_str(), &st), 0);  // torn down while asleep
  EXPECT_EQ(sim_count(ivousbd_test::readFile(notify()), "READY=1"), 1);
  // The wake is sent once the daemon has gone to sleep: a wake during the
  // teardown rightly starts the next pass at once.
  for (int i = 0; i < 500 && ivousbd_test::readFile(logFile()).find("call thread_suspend()") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto woke = std::chrono::steady_clock::now();
  kill(pid_, SIGRTMIN + 1);
  ASSERT_TRUE(waitReady(2));
  EXPECT_GE(std::chrono::steady_clock::now() - woke, std::chrono::milliseconds(1000));
  std::string log = ivousbd_test::readFile(logFile());
  EXPECT_NE(log.find("call thread_suspend()"), std::string::npos);
  EXPECT_NE(log.find("call thread_resume(main)"), std::string::npos);
  EXPECT_NE(log.find("thread_suspend(main) returned: 0x0"), std::string::npos);
  // A wake without a sleep changes nothing.
  kill(pid_, SIGRTMIN + 1);
  EXPECT_EQ(client("--frames 1 protocol_version"), "24:protocol_version max=1,0\nDONE\n");
  EXPECT_EQ(sim_count(ivousbd_test::readFile(notify()), "READY=1"), 2);
}

TEST_F(SimulatorTest, DaemonCommandsAreRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "setpriv needs root";
  pid_ = spawn("2");  // bin is the console user
  ASSERT_TRUE(waitReady(1));
  auto as_console = [&](const std::string &args) {
    return ivousbd_test::runCommand("setpriv --reuid 2 --regid 2 --clear-groups " + std::string(IVOUSBD_CTL_CLIENT) + " " + control() +
                   " " + args);
  };
  EXPECT_EQ(as_console("--frames 1 stop_daemon"), "32:error not_authorized stop_daemon\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 reload_daemon"), "34:error not_authorized reload_daemon\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 'loglevel error'"), "29:error not_authorized loglevel\nDONE\n");
  // A word that names no level is refused the same way, not left unanswered.
  EXPECT_EQ(as_console("--frames 1 'loglevel loudest'"), "29:error not_authorized loglevel\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 loglevel"), "15:loglevel notice\nDONE\n");
  EXPECT_EQ(sim_count(ivousbd_test::readFile(notify()), "READY=1"), 1);
  // Root may: the reload starts a second pass, the stop ends the daemon.
  client("reload_daemon");
  ASSERT_TRUE(waitReady(2));
  client("stop_daemon");
  EXPECT_EQ(waitExit(pid_), 0);
}

TEST_F(SimulatorTest, DaemonLevelCommands) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  EXPECT_EQ(client("--frames 1 compress"), "13:compress none\nDONE\n");
  EXPECT_EQ(client("--frames 1 'compress fast'"), "13:compress fast\nDONE\n");
  EXPECT_EQ(client("--frames 1 'compress best,fast'"), "13:compress fast\nDONE\n");
  EXPECT_EQ(client("--frames 1 'compress other'"), "13:compress none\nDONE\n");
  EXPECT_EQ(client("--frames 1 shared_devices"), "10:shared_eol\nDONE\n");
  EXPECT_EQ(client("--frames 1 remote_devices"), "10:remote_eol\nDONE\n");
  EXPECT_EQ(client("--frames 2 version protocol_version"),
            "31:version 950.0\nBuilt Oct 21 2026\n24:protocol_version max=1,0\nDONE\n");
  // Refused ids and texts are logged; nothing is replied.
  EXPECT_EQ(client("--frames 1 'share_id 0 ,,1,usb20,20-1,,,,,,,' 'share_id x7 ,,1,usb20,20-1,,,,,,,' "
                   "'share_id 7' 'share ,,abc,usb20,20-1,,,,,,,' 'unshare a\\' nosuch protocol_version"),
            "24:protocol_version max=1,0\nDONE\n");
  std::string log = ivousbd_test::readFile(logFile());
  for (const char *line : {"Compression enabled with 'lz4'", "Incorrect message: compress best,fast",
                           "=> share_id device id 0 is reserved", "=> share_id device id 'x7' is not an int32",
                           "=> share_id needs '<device_id> <spec>'", "Device parse error: share ,,abc,usb20,20-1,,,,,,,",
                           "=> unshare a\\", "command: nosuch"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A device command that does not parse is logged so that its sender can
// be found, but a password it carries (the record's twelfth field) is not:
// the log is read by more people than the password was meant for.
TEST_F(SimulatorTest, RefusedDeviceCommandsLogNoPassword) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  struct Case {
    const char *command;
    const char *logged;
  };
  const Case cases[] = {
      {"share ,,abc,usb20,20-1,,,1,,,,s3cret-a", "Device parse error: share ,,abc,usb20,20-1,,,1,,,,<password>"},
      {"online h,,abc,usb20,20-1,,,1,,,,s3cret-b,1", "Device parse error: online h,,abc,usb20,20-1,,,1,,,,<password>,1"},
      {"share_id 5 ,,abc,usb20,20-1,,,1,,,,s3\\,cret-c", "Device parse error: share_id 5 ,,abc,usb20,20-1,,,1,,,,<password>"},
      {"unshare ,,1,usb20,20-1,,,1,,,,s3cret-d\\", "Bad ctl #"},
  };
  std::string args = "--frames 1";
  for (const Case &c : cases) args += std::string(" '") + c.command + "'";
  EXPECT_EQ(client(args + " protocol_version"), "24:protocol_version max=1,0\nDONE\n");
  // The daemon writes its log after it answers: under load the last lines
  // land a moment after the reply.
  const auto all_logged = [&cases](const std::string &log) {
    for (const Case &c : cases)
      if (log.find(c.logged) == std::string::npos) return false;
    return log.find("=> unshare ,,1,usb20,20-1,,,1,,,,<password>") != std::string::npos;
  };
  std::string log = ivousbd_test::readFile(logFile());
  for (int i = 0; i < 500 && !all_logged(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ivousbd_test::readFile(logFile());
  }
  for (const Case &c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.command << "\n" << log;
  EXPECT_NE(log.find("=> unshare ,,1,usb20,20-1,,,1,,,,<password>"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3"), std::string::npos) << log;
}

TEST_F(SimulatorTest, Sigusr1TurnsDebugLoggingOn) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  EXPECT_EQ(client("--frames 1 loglevel"), "15:loglevel notice\nDONE\n");
  kill(pid_, SIGUSR1);
  for (int i = 0; i < 500 && ivousbd_test::readFile(logFile()).find("Debug logging enabled") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(ivousbd_test::readFile(logFile()).find("[siginfo]     Debug logging enabled"), std::string::npos) << ivousbd_test::readFile(logFile());
  EXPECT_EQ(client("--frames 1 loglevel"), "14:loglevel debug\nDONE\n");
}

TEST_F(SimulatorTest, AuthGroupEqualToTheControlGroupIsDeleted) {
  std::filesystem::create_directories(root_ + "/state");
  std::ofstream(root_ + "/state/settings.conf")
      << "[settings]\nauth_group=s:ivousbd-no-such-group\ncontrol_group=s:ivousbd-no-such-group\n";
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  std::string log = ivousbd_test::readFile(logFile());
  EXPECT_NE(log.find("ERR auth_group 'ivousbd-no-such-group' must not equal a socket group (control_group "
                     "'ivousbd-no-such-group', data_group ''); deleting the override"),
            std::string::npos)
      << log;
  // The control group does not exist either: the default (none) is used.
  EXPECT_NE(log.find("ERR Invalid group: ivousbd-no-such-group"), std::string::npos);
  EXPECT_NE(log.find("Control server will use default group for unix socket: \n"), std::string::npos);
  std::string settings = ivousbd_test::readFile(root_ + "/state/settings.conf");
  EXPECT_EQ(settings.find("auth_group"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("control_group"), std::string::npos) << settings;
  struct stat st {};
  ASSERT_EQ(stat(control().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace

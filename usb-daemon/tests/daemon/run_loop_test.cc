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

extern char **environ;

namespace {

std::string sim_read(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sim_run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int sim_count(const std::string &text, const std::string &word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ivousbd-sim-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string socketDir() const { return root_ + "/run"; }
  std::string control() const { return socketDir() + "/control"; }
  std::string notify() const { return root_ + "/notify"; }
  std::string logFile() const { return root_ + "/state/daemon.log"; }

  pid_t spawn(const std::string &console = "none") {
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
      if (sim_count(sim_read(notify()), "READY=1") >= n) return true;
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
  std::string client(const std::string &args) { return sim_run(std::string(IVOUSBD_CTL_CLIENT) + " " + control() + " " + args); }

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
  EXPECT_EQ(sim_read(socketDir() + "/exitcode"), "0");
  EXPECT_NE(sim_read(logFile()).find("exit(0)"), std::string::npos);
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
  EXPECT_NE(sim_read(logFile()).find("[pm]     daemon restarted due to SIGHUP"), std::string::npos);
}

TEST_F(SimulatorTest, SecondInstanceExits114) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  pid_t second = spawn();
  EXPECT_EQ(waitExit(second), 114);
  EXPECT_EQ(sim_read(socketDir() + "/exitcode"), "114");
  EXPECT_NE(sim_read(logFile()).find("CRT Daemon is allready working - no new instances"), std::string::npos);
  // The first one still serves.
  EXPECT_EQ(client("--frames 1 protocol_version"), "24:protocol_version max=1,0\nDONE\n");
}

TEST_F(SimulatorTest, SleepTearsDownAndRebuildsASecondAfterWake) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  kill(pid_, SIGRTMIN);
  struct stat st {};
  for (int i = 0; i < 500 && stat(control().c_str(), &st) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(stat(control().c_str(), &st), 0);  // torn down while asleep
  EXPECT_EQ(sim_count(sim_read(notify()), "READY=1"), 1);
  auto woke = std::chrono::steady_clock::now();
  kill(pid_, SIGRTMIN + 1);
  ASSERT_TRUE(waitReady(2));
  EXPECT_GE(std::chrono::steady_clock::now() - woke, std::chrono::milliseconds(1000));
  std::string log = sim_read(logFile());
  EXPECT_NE(log.find("call thread_suspend()"), std::string::npos);
  EXPECT_NE(log.find("call thread_resume(main)"), std::string::npos);
  EXPECT_NE(log.find("thread_suspend(main) returned: 0x0"), std::string::npos);
  // A wake without a sleep changes nothing.
  kill(pid_, SIGRTMIN + 1);
  EXPECT_EQ(client("--frames 1 protocol_version"), "24:protocol_version max=1,0\nDONE\n");
  EXPECT_EQ(sim_count(sim_read(notify()), "READY=1"), 2);
}

TEST_F(SimulatorTest, DaemonCommandsAreRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "setpriv needs root";
  pid_ = spawn("2");  // bin is the console user
  ASSERT_TRUE(waitReady(1));
  auto as_console = [&](const std::string &args) {
    return sim_run("setpriv --reuid 2 --regid 2 --clear-groups " + std::string(IVOUSBD_CTL_CLIENT) + " " + control() +
                   " " + args);
  };
  EXPECT_EQ(as_console("--frames 1 stop_daemon"), "32:error not_authorized stop_daemon\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 reload_daemon"), "34:error not_authorized reload_daemon\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 'loglevel error'"), "29:error not_authorized loglevel\nDONE\n");
  EXPECT_EQ(as_console("--frames 1 loglevel"), "15:loglevel notice\nDONE\n");
  EXPECT_EQ(sim_count(sim_read(notify()), "READY=1"), 1);
  // Root may: the reload starts a second pass, the stop ends the daemon.
  client("reload_daemon");
  ASSERT_TRUE(waitReady(2));
  client("stop_daemon");
  EXPECT_EQ(waitExit(pid_), 0);
}

TEST_F(SimulatorTest, Sigusr1TurnsDebugLoggingOn) {
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  EXPECT_EQ(client("--frames 1 loglevel"), "15:loglevel notice\nDONE\n");
  kill(pid_, SIGUSR1);
  for (int i = 0; i < 500 && sim_read(logFile()).find("Debug logging enabled") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(sim_read(logFile()).find("[siginfo]     Debug logging enabled"), std::string::npos) << sim_read(logFile());
  EXPECT_EQ(client("--frames 1 loglevel"), "14:loglevel debug\nDONE\n");
}

TEST_F(SimulatorTest, AuthGroupEqualToTheControlGroupIsDeleted) {
  std::filesystem::create_directories(root_ + "/state");
  std::ofstream(root_ + "/state/settings.conf")
      << "[settings]\nauth_group=s:ivousbd-no-such-group\ncontrol_group=s:ivousbd-no-such-group\n";
  pid_ = spawn();
  ASSERT_TRUE(waitReady(1));
  std::string log = sim_read(logFile());
  EXPECT_NE(log.find("ERR auth_group 'ivousbd-no-such-group' must not equal a socket group (control_group "
                     "'ivousbd-no-such-group', data_group ''); deleting the override"),
            std::string::npos)
      << log;
  // The control group does not exist either: the default (none) is used.
  EXPECT_NE(log.find("ERR Invalid group: ivousbd-no-such-group"), std::string::npos);
  EXPECT_NE(log.find("Control server will use default group for unix socket: \n"), std::string::npos);
  std::string settings = sim_read(root_ + "/state/settings.conf");
  EXPECT_EQ(settings.find("auth_group"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("control_group"), std::string::npos) << settings;
  struct stat st {};
  ASSERT_EQ(stat(control().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace

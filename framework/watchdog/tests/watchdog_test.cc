// zulextensionswatchdog against real processes: children of this test play
// the extensions, this test plays the host (it holds the write end of the
// watchdog's standard input and is the parent of both).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The behaviour of a child playing an extension.
enum class Child { kEndsOnTerm, kIgnoresTerm, kExitsAtOnce };

[[noreturn]] void child_body(Child kind) {
  // Nothing of the test's descriptors: above all no write end of the
  // watchdog's pipe, which would keep its input open.
  ::close_range(3, ~0U, 0);
  if (kind == Child::kExitsAtOnce) ::_exit(0);
  if (kind == Child::kIgnoresTerm) ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();
}

pid_t spawn_child(Child kind) {
  const pid_t pid = ::fork();
  if (pid == 0) child_body(kind);
  return pid;
}

// How a child ended: its signal, 0 for a normal exit, nullopt while it runs.
std::optional<int> ended_by(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Watchdog {
  pid_t pid = -1;
  int input = -1;   // the host's end of its standard input
  int errors = -1;  // its standard error
  std::string said;

  void close_input() {
    ::close(input);
    input = -1;
  }
  // Its exit status (or 128 + signal), and what it wrote on standard error.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(errors, buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
    ::close(errors);
    if (input >= 0) ::close(input);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
};

Watchdog start_watchdog(const std::vector<std::string> &args, bool proc_only) {
  int in[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (proc_only) ::setenv("ZUL_WATCHDOG_PROC_ONLY", "1", 1);
    std::vector<char *> argv{const_cast<char *>(ZUL_WATCHDOG_PROGRAM)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ZUL_WATCHDOG_PROGRAM, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // Let it take hold of its processes before the test goes on.
  std::this_thread::sleep_for(200ms);
  return Watchdog{pid, in[1], err[0], {}};
}

// pidfds, and the start-time fallback of kernels without them.
class WatchdogTest : public ::testing::TestWithParam<bool> {};

TEST_P(WatchdogTest, EndOfInputEndsTheExtensionsTermThenKill) {
  const pid_t polite = spawn_child(Child::kEndsOnTerm);
  const pid_t stubborn = spawn_child(Child::kIgnoresTerm);
  std::this_thread::sleep_for(100ms);  // the stubborn one ignores SIGTERM by now
  Watchdog w = start_watchdog({std::to_string(polite), std::to_string(stubborn)}, GetParam());
  EXPECT_FALSE(ended_by(polite, 300ms)) << "ended before the host went away";
  w.close_input();
  EXPECT_EQ(ended_by(polite, 1500ms), SIGTERM);
  // SIGKILL after the grace of about 2 s, not before.
  EXPECT_FALSE(ended_by(stubborn, 1000ms));
  EXPECT_EQ(ended_by(stubborn, 3000ms), SIGKILL);
  EXPECT_EQ(w.wait(), 0);
  EXPECT_NE(w.said.find("the host is gone"), std::string::npos) << w.said;
}

TEST_P(WatchdogTest, KilledWatchdogLeavesTheExtensionsAlone) {
  const pid_t extension = spawn_child(Child::kEndsOnTerm);
  Watchdog w = start_watchdog({std::to_string(extension)}, GetParam());
  ::kill(w.pid, SIGKILL);
  EXPECT_EQ(w.wait(), 128 + SIGKILL);
  EXPECT_EQ(w.said, "");
  EXPECT_FALSE(ended_by(extension, 500ms));
  end_child(extension);
}

TEST_P(WatchdogTest, NormalStopEndsQuietly) {
  // The host stopped its extension (and reaped it) and then went away
  // before killing the watchdog: nothing left to end, nothing said.
  const pid_t extension = spawn_child(Child::kEndsOnTerm);
  Watchdog w = start_watchdog({std::to_string(extension)}, GetParam());
  end_child(extension);
  w.close_input();
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(w.said, "");
}

TEST_P(WatchdogTest, EndsWhenEveryExtensionHasEndedByItself) {
  // The extensions end on their own while the host lives on: the watchdog,
  // with nothing left to end, goes too (quietly), one at a time.
  const pid_t first = spawn_child(Child::kEndsOnTerm);
  const pid_t second = spawn_child(Child::kEndsOnTerm);
  Watchdog w = start_watchdog({std::to_string(first), std::to_string(second)}, GetParam());
  end_child(first);
  EXPECT_FALSE(ended_by(w.pid, 1500ms)) << "the watchdog went while an extension still ran";
  end_child(second);
  const auto ended = ended_by(w.pid, 3000ms);
  EXPECT_EQ(ended, std::optional<int>(0)) << "the watchdog stayed with every extension ended";
  if (!ended) {
    w.close_input();
    w.wait();
    return;
  }
  w.close_input();
  char said[256];
  EXPECT_EQ(::read(w.errors, said, sizeof said), 0) << "the watchdog spoke as it went";
  ::close(w.errors);
}

// Writes the kernel's last-used process id so that the next fork gets
// `pid` (root only; other forks on the machine may take it first).
std::optional<pid_t> fork_with_pid(pid_t wanted) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return std::nullopt;
      last << wanted - 1;
      if (!last.flush()) return std::nullopt;
    }
    const pid_t pid = spawn_child(Child::kEndsOnTerm);
    if (pid == wanted) return pid;
    end_child(pid);
  }
  return std::nullopt;
}

TEST_P(WatchdogTest, AReusedIdIsNotSignalled) {
  // The extension exits while watched, and its id goes to a new process of
  // the same host: the host's end must not end that one.
  const pid_t gone = spawn_child(Child::kEndsOnTerm);
  const pid_t other = spawn_child(Child::kEndsOnTerm);
  Watchdog w = start_watchdog({std::to_string(gone), std::to_string(other)}, GetParam());
  end_child(gone);
  // The fallback tells processes apart by start time, in clock ticks.
  std::this_thread::sleep_for(50ms);
  const auto reused = fork_with_pid(gone);
  if (!reused) {
    w.close_input();
    w.wait();
    end_child(other);
    GTEST_SKIP() << "could not give a new process the id " << gone << " (needs root)";
  }
  w.close_input();
  EXPECT_EQ(ended_by(other, 1500ms), SIGTERM);
  EXPECT_EQ(w.wait(), 0);
  EXPECT_FALSE(ended_by(*reused, 100ms)) << "the watchdog signalled the process that took over id " << gone;
  end_child(*reused);
}

TEST_P(WatchdogTest, IdsOfNoExtensionOfTheHostAreLeftAlone) {
  // An id that ended before the watchdog started, and a live process that
  // is not the host's child (a grandchild here): neither is watched, the
  // others are.
  const pid_t ended = spawn_child(Child::kExitsAtOnce);
  ::waitpid(ended, nullptr, 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(report[0]);
      ::close(report[1]);
      child_body(Child::kEndsOnTerm);
    }
    [[maybe_unused]] const ssize_t n = ::write(report[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t stranger = 0;
  ASSERT_EQ(::read(report[0], &stranger, sizeof stranger), static_cast<ssize_t>(sizeof stranger));
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  const pid_t extension = spawn_child(Child::kEndsOnTerm);

  Watchdog w = start_watchdog({std::to_string(ended), std::to_string(stranger), std::to_string(extension)},
                              GetParam());
  w.close_input();
  EXPECT_EQ(ended_by(extension, 1500ms), SIGTERM);
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(::kill(stranger, 0), 0) << "the watchdog ended a process that is not the host's";
  ::kill(stranger, SIGKILL);
  for (const pid_t pid : {ended, stranger})
    EXPECT_NE(w.said.find("process " + std::to_string(pid) + " is not a running extension of this host"),
              std::string::npos)
        << w.said;
}

INSTANTIATE_TEST_SUITE_P(Holds, WatchdogTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("ProcStat") : std::string("Pidfd"); });

TEST(WatchdogArguments, RefusesWhatIsNotAProcessId) {
  const pid_t extension = spawn_child(Child::kEndsOnTerm);
  const std::string good = std::to_string(extension);
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{}, "usage: zulextensionswatchdog PID..."},
      {{""}, "'' is not a process id"},
      {{"abc"}, "'abc' is not a process id"},
      {{good, "-5"}, "'-5' is not a process id"},
      {{"+5"}, "'+5' is not a process id"},
      {{" 5"}, "' 5' is not a process id"},
      {{"12x"}, "'12x' is not a process id"},
      {{"0"}, "'0' is not a process id"},
      {{"1"}, "'1' is not a process id"},
      {{"99999999999"}, "'99999999999' is not a process id"},
  };
  for (const auto &c : cases) {
    Watchdog w = start_watchdog(c.args, false);
    EXPECT_EQ(w.wait(), 2) << c.said;
    EXPECT_NE(w.said.find(c.said), std::string::npos) << w.said;
  }
  // A refused list ends nothing.
  EXPECT_FALSE(ended_by(extension, 100ms));
  end_child(extension);
}

}  // namespace

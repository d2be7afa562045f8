// zulextensionswatchdog: ends a host's extension processes when the host
// dies without stopping them.
//
// The extensions manager starts one per connection and party, with the
// decimal process ids of the extensions it started as arguments and a pipe
// on standard input whose write end only the host holds. A living host
// never writes to it nor closes it; when the host process ends for any
// reason (a crash, SIGKILL, the OOM killer) the kernel closes that end and
// the read here sees end of input. The watchdog then sends SIGTERM to the
// extensions still running, SIGKILL after a short grace to those that
// ignore it, and exits. A host that stops its extensions itself kills the
// watchdog with SIGKILL, which ends it without touching anything.
//
// The parent-death signal is no use here: it follows the thread that
// spawned the process, not the host process, and the host may spawn from
// any thread. End of input follows the process.
//
// A process id is reused once its process has ended, so each extension is
// held by a pidfd taken at start (signals through it reach that process or
// nobody); on kernels without pidfds, by its start time, checked again
// before every signal. Ids that are not live at start, that started after
// the watchdog or that are not children of the same host are left alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zul::watchdog {
namespace {

constexpr const char *kName = "zulextensionswatchdog";
// How long the extensions get to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kGrace{2000};

// The fields of /proc/<pid>/stat the checks need.
struct Stat {
  char state = '?';
  long parent = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
};

std::optional<Stat> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // The command name in parentheses may hold spaces and parentheses: the
  // fields start after its last ')'.
  const char *rest = std::strrchr(buffer, ')');
  if (rest == nullptr) return std::nullopt;
  Stat stat;
  // state(3) ppid(4) ... starttime(22)
  int field = 3;
  const char *p = rest + 1;
  while (*p != '\0' && field <= 22) {
    while (*p == ' ') ++p;
    const char *end = p;
    while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
    const std::string value(p, end);
    if (field == 3 && !value.empty()) stat.state = value[0];
    if (field == 4) stat.parent = std::strtol(value.c_str(), nullptr, 10);
    if (field == 22) stat.start_time = std::strtoull(value.c_str(), nullptr, 10);
    ++field;
    p = end;
  }
  if (field <= 22) return std::nullopt;
  return stat;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return -1;
#endif
}

// One extension, held so that a signal reaches it or nobody.
struct Target {
  pid_t pid = 0;
  int pidfd = -1;                     // when the kernel has pidfds
  unsigned long long start_time = 0;  // its identity otherwise
  bool ended = false;
};

// A decimal process id greater than 1 (1 is init; 0 and negative ids name
// process groups for kill()).
std::optional<pid_t> parse_pid(const char *text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return std::nullopt;
  unsigned long long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value <= 1 || value > 0x3fffffff) return std::nullopt;  // above the kernel's PID_MAX_LIMIT
  return static_cast<pid_t>(value);
}

bool use_pidfds() {
  // The fallback can be forced, so that it is tested where pidfds exist.
  const char *proc_only = std::getenv("ZUL_WATCHDOG_PROC_ONLY");
  return proc_only == nullptr || std::strcmp(proc_only, "1") != 0;
}

// Holds `pid` if it names a live child of our host that started before us.
std::optional<Target> hold(pid_t pid, const Stat &self, bool pidfds) {
  Target target{pid};
  if (pidfds) {
    target.pidfd = pidfd_open(pid);
    if (target.pidfd < 0 && errno == ESRCH) return std::nullopt;
    if (target.pidfd >= 0) ::fcntl(target.pidfd, F_SETFD, FD_CLOEXEC);
  }
  // Read after taking the pidfd: if the id was reused in between, the new
  // process started after us and is refused.
  const auto stat = read_stat(pid);
  const bool ours = stat && stat->state != 'Z' && stat->state != 'X' && stat->parent == self.parent &&
                    stat->start_time <= self.start_time;
  if (!ours) {
    if (target.pidfd >= 0) ::close(target.pidfd);
    return std::nullopt;
  }
  target.start_time = stat->start_time;
  return target;
}

// Whether the held process has ended (a zombie counts as ended).
bool has_ended(Target &t) {
  if (t.ended) return true;
  if (t.pidfd >= 0) {
    pollfd p{t.pidfd, POLLIN, 0};
    t.ended = ::poll(&p, 1, 0) > 0;
  } else {
    const auto stat = read_stat(t.pid);
    t.ended = !stat || stat->start_time != t.start_time || stat->state == 'Z' || stat->state == 'X';
  }
  return t.ended;
}

void send(Target &t, int signal) {
  if (has_ended(t)) return;
  if (t.pidfd >= 0) {
    if (pidfd_send_signal(t.pidfd, signal) == 0 || errno != ENOSYS) return;
    // A kernel with pidfd_open has pidfd_send_signal; never seen otherwise.
    ::close(t.pidfd);
    t.pidfd = -1;
    if (has_ended(t)) return;
  }
  // Without a pidfd the id is checked just before the signal; the window
  // between the two is as small as it gets.
  ::kill(t.pid, signal);
}

bool all_ended(std::vector<Target> &targets) {
  bool all = true;
  for (auto &t : targets) all = has_ended(t) && all;
  return all;
}

// Waits until the host is gone (true) or every target has ended (false).
bool wait_for_host_or_extensions(std::vector<Target> &targets) {
  char buffer[256];
  std::vector<pollfd> watched;
  for (;;) {
    if (all_ended(targets)) return false;
    watched.assign(1, pollfd{STDIN_FILENO, POLLIN, 0});
    bool every_one_by_pidfd = true;
    for (const auto &t : targets) {
      if (t.ended) continue;
      if (t.pidfd >= 0)
        watched.push_back(pollfd{t.pidfd, POLLIN, 0});
      else
        every_one_by_pidfd = false;
    }
    const int ready = ::poll(watched.data(), watched.size(), every_one_by_pidfd ? -1 : 1000);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0 || watched[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    return true;
  }
}

void say(const std::string &text) {
  const std::string line = std::string(kName) + ": " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int run(int argc, char **argv) {
  if (argc < 2) {
    say("usage: zulextensionswatchdog PID... (the process ids of the extensions to end when standard input closes)");
    return 2;
  }
  std::vector<pid_t> pids;
  for (int i = 1; i < argc; ++i) {
    const auto pid = parse_pid(argv[i]);
    if (!pid) {
      say(std::string("'") + argv[i] + "' is not a process id: give the decimal ids (greater than 1) of the "
          "extension processes to watch");
      return 2;
    }
    pids.push_back(*pid);
  }
  // The host's process group gets the terminal's signals; the watchdog
  // waits for the host's end instead. A closed standard error must not end
  // it either.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (::chdir("/") != 0) {
    // Keeps the folder it was started in busy, nothing worse.
  }

  const auto self = read_stat(::getpid());
  if (!self) {
    say("cannot read /proc/self/stat; nothing is watched");
    return 1;
  }
  const bool pidfds = use_pidfds();
  std::vector<Target> targets;
  for (const pid_t pid : pids) {
    if (auto target = hold(pid, *self, pidfds)) {
      targets.push_back(*target);
    } else {
      say("process " + std::to_string(pid) + " is not a running extension of this host; it is not watched");
    }
  }

  // The host never writes; whatever comes is read and dropped. End of input
  // or an error means the host is gone. Once every extension has ended by
  // itself (it crashed, or finished its work) there is nothing left to end:
  // the watchdog goes too, rather than idle beside the host for the rest of
  // the connection. A pidfd reads ready when its process ends; without
  // pidfds the ids are looked at again once a second.
  if (!wait_for_host_or_extensions(targets)) return 0;

  // After a normal stop the extensions have ended already.
  std::string running;
  for (auto &t : targets) {
    if (has_ended(t)) continue;
    running += " " + std::to_string(t.pid);
    send(t, SIGTERM);
  }
  if (running.empty()) return 0;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (!all_ended(targets) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string killed;
  for (auto &t : targets) {
    if (has_ended(t)) continue;
    send(t, SIGKILL);
    killed += " " + std::to_string(t.pid);
  }
  say("the host is gone; ended its extensions" + running + (killed.empty() ? std::string() : " (killed:" + killed + ")"));
  return 0;
}

}  // namespace
}  // namespace zul::watchdog

int main(int argc, char **argv) { return zul::watchdog::run(argc, argv); }

// A watchdog for tests that could freeze (a lost wake-up, a deadlock): a
// thread of its own, outside whatever the test drives, that ends the process
// with SIGABRT when the test has not reported progress for the given time,
// after printing what it was doing and a dump of every thread of the process
// (each thread's name, state and the system call it sits in, from /proc, and
// the stacks from gdb when gdb is installed and may attach). A test that
// freezes then fails within that time with the place it froze at, instead of
// running into the test driver's time-out with nothing said.
//
//   support::Watchdog dog(std::chrono::seconds(10), "exchange");
//   for (...) { dog.progress("exchange " + std::to_string(i)); ... }
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace support {

class Watchdog {
 public:
  // `what` names the activity in the message; `state`, if given, adds a text
  // of the test's own (read on the watchdog's thread when it fires).
  Watchdog(std::chrono::milliseconds limit, std::string what, std::function<std::string()> state = {})
      : limit_(limit), what_(std::move(what)), state_(std::move(state)), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;
  ~Watchdog() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // The test got on: the time starts again, `where` names the next step.
  void progress(std::string where) {
    std::lock_guard l(m_);
    where_ = std::move(where);
    ++steps_;
  }

  // Every thread of this process: name, state, kernel wait channel and the
  // system call it is in (number and first arguments), one line each.
  static std::string thread_lines() {
    std::ostringstream out;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const auto dir = t.path();
      auto first_line = [&](const char *name) {
        std::ifstream f(dir / name);
        std::string s;
        std::getline(f, s);
        return s;
      };
      std::string stat = first_line("stat");
      const auto close = stat.rfind(')');
      const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      out << "  thread " << dir.filename().string() << " \"" << first_line("comm") << "\" state " << state
          << " wchan " << first_line("wchan") << " syscall " << first_line("syscall") << "\n";
    }
    return out.str();
  }

 private:
  void watch() {
    std::unique_lock l(m_);
    for (;;) {
      const unsigned long seen = steps_;
      if (cv_.wait_for(l, limit_, [&] { return done_ || steps_ != seen; })) {
        if (done_) return;
        continue;
      }
      fire(l);
    }
  }

  [[noreturn]] void fire(std::unique_lock<std::mutex> &l) {
    const std::string where = where_;
    l.unlock();
    std::fprintf(stderr, "\nWATCHDOG: %s froze at \"%s\": no progress for %lld ms; thread dump follows\n",
                 what_.c_str(), where.c_str(), static_cast<long long>(limit_.count()));
    if (state_) std::fprintf(stderr, "state: %s\n", state_().c_str());
    std::fprintf(stderr, "%s", thread_lines().c_str());
    std::fflush(stderr);
    dump_stacks();
    std::abort();
  }

  // gdb's backtraces of every thread, on standard error; skipped quietly
  // when gdb is missing or may not attach.
  static void dump_stacks() {
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string pid = std::to_string(self);
      ::dup2(2, 1);
      ::execlp("gdb", "gdb", "-batch", "-nx", "-q", "-ex", "thread apply all bt", "-p", pid.c_str(),
               static_cast<char *>(nullptr));
      ::_exit(127);
    }
    if (child < 0) return;
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  const std::chrono::milliseconds limit_;
  const std::string what_;
  const std::function<std::string()> state_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string where_ = "start";
  unsigned long steps_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace support

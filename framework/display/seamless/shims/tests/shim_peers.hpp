// The test broker and shim programs as child processes of a test, and
// waiting on GLib's global default context (where the broker client and
// the shim timers run).
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <support/temp_dir.h>
#include <zul/testing/main_loop.hpp>

namespace shims_test {

// Iterates the default context until done() or the limit; returns done().
inline bool run_default_until(const std::function<bool()> &done,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return zul::testing::iterate_until(done, limit, g_main_context_default());
}

inline void drain_default() {
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

// zul-test-broker on a socket path; killed (SIGKILL) and reaped when it goes.
class TestBroker {
 public:
  TestBroker(const std::string &socket, const std::string &folder, long uid = -1) {
    ready_ = folder + "/broker.ready";
    log_ = folder + "/broker.log";
    ::unlink(ready_.c_str());
    std::vector<std::string> args = {ZUL_TEST_BROKER, "--socket", socket, "--ready", ready_, "--log", log_};
    if (uid >= 0) {
      args.push_back("--uid");
      args.push_back(std::to_string(uid));
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError *error = nullptr;
    g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error);
    if (error) g_error_free(error);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && !zul::test::exists(ready_) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TestBroker() { kill(); }
  bool ready() const { return zul::test::exists(ready_); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string log() const { return zul::test::read_file(log_); }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
  std::string ready_, log_;
};

}  // namespace shims_test

// Helpers of the WebSocket tests: a temporary folder with a localhost
// certificate, free loopback ports, child processes and the independent
// peers' command lines.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/localhost_cert.h"
#include "wuk/runtime/net.h"
#include "zul/testing/free_port.hpp"

namespace wuk::websocket::test_util {

using namespace std::chrono_literals;

inline std::string tmpdir() { return wuk::test::localhost_cert_dir(); }

// The process's resident memory, in KiB (-1 when it cannot be read).
inline long resident_kib() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

using zul::testing::free_port;

// A child process whose output goes to a file; killed when done.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : out_(tmpdir() + "/out-" + std::to_string(counter_++)) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE *f = std::fopen(out_.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      std::vector<char *> a;
      for (auto &s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool wait_for(const std::string &text, std::chrono::seconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int wait(std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -2;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string out_;
};

// The command line of a peer: "python" (python3-websockets) or "node"
// (Node's ws package, installed by scripts/install-deps from
// scripts/deps/tests/websocket.npm); empty when that peer is not installed.
inline std::vector<std::string> peer_command(const std::string &peer) {
  const std::string dir = WUK_WEBSOCKET_TEST_DIR;
  if (peer == "python") return {"/usr/bin/python3", dir + "/peer.py"};
  if (access((dir + "/node/node_modules/ws/package.json").c_str(), R_OK) != 0) return {};
  return {"node", dir + "/node/peer.js"};
}

inline std::vector<std::string> with(std::vector<std::string> command, std::vector<std::string> args) {
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

inline std::string peer_name(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

// Starts the peer's server on a free port and waits until it listens; a
// port taken by another test in the meantime gets a second and third try.
inline std::unique_ptr<Child> start_peer_server(const std::vector<std::string> &command, std::uint16_t &port,
                                                const std::string &mode = "server") {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_port();
    auto server = std::make_unique<Child>(
        with(command, {mode, tmpdir() + "/cert.pem", tmpdir() + "/key.pem", std::to_string(port)}));
    if (server->wait_for("listening", 20s)) return server;
  }
  return nullptr;
}

}  // namespace wuk::websocket::test_util

// Helpers for tests that run real peers on loopback (proxies): a child
// process stopped when the test ends, free ports, waiting for a listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "support/temp_dir.h"
#include "zul/testing/free_port.hpp"

namespace zul::testing {

// Whether the program is on PATH (or /usr/sbin, where Debian puts daemons).
bool have_program(const std::string &name);


// Whether 127.0.0.1:port accepts a TCP connection within the limit.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The shared temporary folder, with its path as a filesystem path for the
// peers' command lines and configuration files.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix) : dir_(prefix), path_(dir_.path()) {}
  const std::filesystem::path &path() const { return path_; }

 private:
  zul::test::TempDir dir_;
  std::filesystem::path path_;
};

// A child process started with `argv` in `cwd`; stopped (SIGTERM, then
// SIGKILL) and reaped on destruction. Its output goes to `cwd`/<argv0>.out.
class Process {
 public:
  Process(const std::vector<std::string> &argv, const std::filesystem::path &cwd);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  bool started() const { return pid_ > 0; }
  // The exit status once the process has ended within `limit`; none while
  // it still runs (or when it was killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Still running (a process that has ended is reaped here).
  bool running();
  // Asks it to end (SIGTERM) and waits up to `limit`; true when it ended
  // by itself, false when it had to be killed.
  bool terminate(std::chrono::milliseconds limit);

 private:
  GPid pid_ = 0;
};

}  // namespace zul::testing

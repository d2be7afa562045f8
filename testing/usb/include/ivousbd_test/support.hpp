// Helpers of the USB daemon's tests, on the tree's shared test support: a
// temporary root that the daemon's paths point into, a file's text, a shell
// command's standard output.
#pragma once

#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/paths.hpp"
#include "support/oracle.hpp"
#include "support/temp_dir.h"

namespace ivousbd_test {

class TempRoot {
 public:
  // `reachable`: mode 0755, so that peers of other uids reach the sockets.
  explicit TempRoot(bool reachable = false) {
    if (reachable) chmod(dir_.path().c_str(), 0755);
    ivo::Paths p;
    p.socketDir = dir_ / "run";
    p.stateDir = dir_ / "state";
    p.logFile = dir_ / "daemon.log";
    p.legacySettings = dir_ / "legacy.plist";
    p.unitDir = dir_ / "units";
    p.parentOwner = geteuid();
    ivo::setPaths(p);
    ivo::config::resetForTests();
  }
  const std::string &path() const { return dir_.path(); }

 private:
  zul::test::TempDir dir_;
};

inline std::string readFile(const std::string &path) { return zul::test::read_file(path); }

// The standard output of a shell command (with `input` on its standard input).
inline std::string runCommand(const std::string &command, const std::string &input = {}) {
  auto result = zul::test::run_oracle({"sh", "-c", command}, input);
  return result ? result->out : std::string();
}

}  // namespace ivousbd_test

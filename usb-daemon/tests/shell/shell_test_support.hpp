// A temporary root for one test: the daemon's paths point into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/paths.hpp"

namespace ivo::testing_support {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ivousbd-test-XXXXXX").string();
    char *made = mkdtemp(tmpl.data());
    root_ = made ? made : "";
    Paths p;
    p.socketDir = root_ + "/run";
    p.stateDir = root_ + "/state";
    p.logFile = root_ + "/daemon.log";
    p.legacySettings = root_ + "/legacy.plist";
    p.parentOwner = geteuid();
    setPaths(p);
    config::resetForTests();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string &path() const { return root_; }

 private:
  std::string root_;
};

}  // namespace ivo::testing_support

// Shared helpers of the USB daemon's tests: a temporary root that the
// daemon's paths point into, a command's standard output, a file's text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/paths.hpp"

namespace ivousbd_test {

class TempRoot {
 public:
  // `reachable`: mode 0755, so that peers of other uids reach the sockets.
  explicit TempRoot(bool reachable = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ivousbd-test-XXXXXX").string();
    char *made = mkdtemp(tmpl.data());
    root_ = made ? made : "";
    if (reachable) chmod(root_.c_str(), 0755);
    ivo::Paths p;
    p.socketDir = root_ + "/run";
    p.stateDir = root_ + "/state";
    p.logFile = root_ + "/daemon.log";
    p.legacySettings = root_ + "/legacy.plist";
    p.unitDir = root_ + "/units";
    p.parentOwner = geteuid();
    ivo::setPaths(p);
    ivo::config::resetForTests();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;
  const std::string &path() const { return root_; }

 private:
  std::string root_;
};

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The standard output of a shell command.
inline std::string runCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace ivousbd_test

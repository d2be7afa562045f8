// Where the daemon keeps its files. The deliverable always uses the built-in
// paths; the simulator (testing/usb/ivousbd-sim) and the tests point them at
// a temporary root before anything starts.
#pragma once

#include <string>

#include <sys/types.h>

namespace ivo {

struct Paths {
  std::string socketDir;       // /run/<label>: control and data sockets, lock, exit code
  std::string stateDir;        // /var/lib/<label>: settings.conf
  std::string logFile;         // /var/log/<label>.log
  std::string legacySettings;  // a plist of an older installation, imported once
  std::string unitDir;         // where the install mode writes the systemd unit
  // Owner that the directory above the socket directory must have (root for
  // the deliverable).
  uid_t parentOwner = 0;

  std::string controlSocket() const { return socketDir + "/control"; }
  std::string dataSocket() const { return socketDir + "/data"; }
  std::string lockFile() const { return socketDir + "/daemon.lock"; }
  std::string exitCodeFile() const { return socketDir + "/exitcode"; }
  std::string settingsFile() const { return stateDir + "/settings.conf"; }
  std::string unitFile() const;
};

// The built-in paths.
Paths defaultPaths();
// The process's paths: the built-in ones until setPaths.
const Paths &paths();
void setPaths(Paths p);

}  // namespace ivo

#include "ivo/paths.hpp"

#include <mutex>

#include "ivo/label.h"

namespace ivo {

namespace {
Paths &paths_storage() {
  static Paths p = defaultPaths();
  return p;
}
}  // namespace

Paths defaultPaths() {
  Paths p;
  p.socketDir = IVOUSBD_SOCKET_DIR;
  p.stateDir = IVOUSBD_STATE_DIR;
  p.logFile = IVOUSBD_LOG_FILE;
  p.legacySettings = IVOUSBD_LEGACY_SETTINGS;
  p.unitDir = "/etc/systemd/system";
  p.parentOwner = 0;
  return p;
}

std::string Paths::unitFile() const { return unitDir + "/" IVOUSBD_UNIT_NAME; }

const Paths &paths() { return paths_storage(); }
void setPaths(Paths p) { paths_storage() = std::move(p); }

}  // namespace ivo

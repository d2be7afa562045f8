#pragma once

// The extensions manager's C++ face: where it looks for manifests, how it
// checks executables and where its watchdog is, all given by the caller in
// tests; the C constructor takes the installation's.

#include <string>

#include "extension_manifest_loader.hpp"
#include "zul/core/executable_trust.hpp"
#include "zul/zul-extensions-manager.h"

namespace zul::features::extensions {

struct ManagerOptions {
  ManifestFolders folders = ManifestFolders::from_install();
  trust::ExecutableTrustConfig trust = trust::ExecutableTrustConfig::from_install();
  // "<libexec zul dir>/zulextensionswatchdog" by default.
  std::string watchdog_path;
  // The watchdog outlives its connection's entry by this long, one second
  // more than the longest termination wait.
  unsigned watchdog_kill_ms = 11000;
  // Handed to each extension record (tests shorten the termination waits).
  unsigned ms_per_second = 1000;
  unsigned kill_after_ms = 5000;
};

ZulExtensionsManager *extensions_manager_new(ZulExtensionsApiProcessor *api_processor, bool is_server,
                                             ManagerOptions options);

// The extension ids handed out so far (the last one).
unsigned extensions_manager_last_extension_id(ZulExtensionsManager *self);
// The process ids of a connection's extensions of one party, in start order.
std::vector<std::string> extensions_manager_pids(ZulExtensionsManager *self, unsigned connection_id,
                                                 bool first_party);
// The watchdog's process id for a connection and party, or empty.
std::string extensions_manager_watchdog_pid(ZulExtensionsManager *self, unsigned connection_id, bool first_party);

}  // namespace zul::features::extensions

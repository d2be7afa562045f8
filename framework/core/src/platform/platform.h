// Small Linux stand-ins for the macOS interfaces the core's utilities ask
// about: the process's own executable, the application bundle, the shared
// application-group container, other processes' executables and the system
// time zone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace zul::platform {

// The running executable (/proc/self/exe), or none.
std::optional<std::string> executable_path();

// The main bundle's resource folder: "<executable's folder>/../share/zulviewer"
// (an installation's data folder beside its bin/ folder). None when the
// executable cannot be found.
std::optional<std::string> main_bundle_resource_path();

// Whether the executable runs from an installation, i.e. its resource folder
// exists (the stand-in for "the main bundle has a bundle identifier").
bool main_bundle_is_bundled();

// The container folder of an application group: "$XDG_RUNTIME_DIR/<group>",
// else "$XDG_DATA_HOME/<group>", else "$HOME/.local/share/<group>"; none when
// none of these is set to an absolute path. The environment is read anew on
// every call.
std::optional<std::string> app_group_container_path(std::string_view group_id);

// The executable of process `pid` (/proc/<pid>/exe), or the OS error.
std::optional<std::string> process_executable_path(pid_t pid, IoError &error);

// The IANA name of the system time zone (GLib's view of TZ and
// /etc/localtime, read anew on every call), or none.
std::optional<std::string> system_timezone_name();

}  // namespace zul::platform

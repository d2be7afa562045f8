// The daemon's exit codes and the exit-code file (/run/<label>/exitcode),
// which holds the decimal text of the last run's code.
#pragma once

#include <string>
#include <string_view>

namespace ivo {

enum ExitCode : int {
  kExitBadEuid = 108,
  kExitPermissionsFailure = 109,
  kExitSetupSystemContextFailure = 110,
  kExitLaunchFailure = 111,
  kExitLaunchTimeout = 112,
  kExitDaemonAlreadyWorking = 114,
  kExitKernelExtensionUnloadFailure = 115,
  kExitKernelExtensionLoadFailure = 116,
};

// "OK" for 0, the name of one of the daemon's own codes, else empty (errno
// values 108-116 share the numbers: callers print strerror for those).
std::string_view exitCodeName(int code);
// The name, or strerror of the code when it has none.
std::string exitCodeText(int code);

// Stores `code` and returns the code the file held before (0 when none).
// The file is opened without following a link, neither in the socket
// directory's place nor in its own, and gets mode 0644.
int writeExitCode(int code);
int readExitCode();

}  // namespace ivo

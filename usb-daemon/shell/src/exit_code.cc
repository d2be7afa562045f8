#include "ivo/exit_code.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/paths.hpp"
#include "ivo/socket_dir.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {
// The names the install and start-up log lines give the daemon's exit codes.
constexpr auto kExitCodeNames = zul::enum_texts<int>({
    {0, "OK"},
    {kExitBadEuid, "BAD_EUID"},
    {kExitPermissionsFailure, "PERMISSIONS_FAILURE"},
    {kExitSetupSystemContextFailure, "SETUP_SYSTEM_CONTEXT_FAILURE"},
    {kExitLaunchFailure, "LAUNCH_FAILURE"},
    {kExitLaunchTimeout, "LAUNCH_TIMEOUT"},
    {kExitDaemonAlreadyWorking, "DAEMON_ALLREADY_WORKING"},
    {kExitKernelExtensionUnloadFailure, "KERNEL_EXTENSION_UNLOAD_FAILURE"},
    {kExitKernelExtensionLoadFailure, "KERNEL_EXTENSION_LOAD_FAILURE"},
});
}  // namespace

std::string_view exitCodeName(int code) { return kExitCodeNames.text(code, {}); }

std::string exitCodeText(int code) {
  std::string_view name = exitCodeName(code);
  if (!name.empty()) return std::string(name);
  return std::strerror(code);
}

namespace {
int exit_code_read_fd(int fd) {
  char buf[11] = {};
  ssize_t n = ::read(fd, buf, 10);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return std::atoi(buf);
}
}  // namespace

int readExitCode() {
  int fd = openInSecureSocketDirectory(paths().exitCodeFile(), O_RDONLY, 0);
  if (fd < 0) return 0;
  int code = exit_code_read_fd(fd);
  ::close(fd);
  return code;
}

int writeExitCode(int code) {
  const std::string path = paths().exitCodeFile();
  int old = readExitCode();
  int fd = openInSecureSocketDirectory(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return old;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", code);
  if (::ftruncate(fd, 0) != 0 || ::write(fd, text, static_cast<size_t>(n)) != n) std::perror("exit code file: ");
  if (::fsync(fd) != 0) std::perror("fsync(exit code file): ");
  ::fchmod(fd, 0644);
  ::close(fd);
  return old;
}

}  // namespace ivo

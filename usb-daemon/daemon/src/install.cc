#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/daemon.hpp"
#include "ivo/exit_code.hpp"
#include "ivo/label.h"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"

namespace ivo {

namespace {

constexpr int kInstallPreferredGid = 489;
constexpr int kInstallWaitSeconds = 60;

std::string install_systemctl_state(platform::JobControl &jobs) {
  std::string out;
  jobs.capture({"systemctl", "is-active", IVOUSBD_UNIT_NAME}, out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void install_data_group(DaemonEnvironment &env) {
  std::string group = config::getString("auth_group");
  if (group.empty()) return;
  auto lookup = [&]() -> gid_t {
    auto r = env.lookupGroup(group);
    if (r.is_err()) {
      log::message(log::kWarning, "getgrnam({}): {}", group, std::strerror(r.error()));
      return platform::kNoGid;
    }
    return r.value();
  };
  gid_t gid = lookup();
  if (gid != platform::kNoGid) {
    log::message(log::kNotice, "data group '{}' already exists (gid {})", group, gid);
    return;
  }
  log::message(log::kNotice, "creating data group '{}'", group);
  int r = env.jobs->run({"groupadd", "--system", "-g", std::to_string(kInstallPreferredGid), group});
  if (r != 0 || (gid = lookup()) == platform::kNoGid) {
    log::message(log::kNotice, "could not create group '{}' with gid {} (groupadd returned {}); retrying without a preferred gid",
                 group, kInstallPreferredGid, r);
    r = env.jobs->run({"groupadd", "--system", group});
    gid = lookup();
  }
  if (gid != platform::kNoGid)
    log::message(log::kNotice, "data group '{}' created with gid {}", group, gid);
  else
    log::message(log::kError,
                 "could not create group '{}' (groupadd returned {}); the data socket will stay root-only and "
                 "unprivileged clients will not be able to connect",
                 group, r);
}

// The program systemd runs as root must be changeable by root alone: the
// file and every directory above it root's and writable by no group or
// other user (else whoever may write there chooses what runs as root).
// Links on the way are judged where they lie: /proc/self/exe has none.
// An empty text when it is, else what is not.
std::string install_unsafe_program_part(const std::string &program) {
  std::string path = program;
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (st.st_uid != 0) return path + " belongs to uid " + std::to_string(st.st_uid);
    // A sticky directory of root's (/tmp) lets no one else move root's
    // entries in it.
    bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (!S_ISLNK(st.st_mode) && !sticky && (st.st_mode & 022) != 0)
      return path + " is writable by its group or by everyone";
    if (path == "/") return {};
    std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// Writes the unit: 0 or 109.
int install_write_unit() {
  const std::string path = paths().unitFile();
  log::message(log::kInfo, "writing '{}'", path);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::message(log::kCritical, "could not create {}", path);
    return kExitPermissionsFailure;
  }
  if (::fchown(fd, 0, 0) != 0 && ::geteuid() == 0) log::message(log::kWarning, "fchown({}): {}", path, std::strerror(errno));
  ::fchmod(fd, 0644);
  std::string text = unitText(installedProgram());
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) != text.size()) {
    log::message(log::kCritical, "could not write unit: {}", std::strerror(n < 0 ? e : EIO));
    return kExitPermissionsFailure;
  }
  return 0;
}

int install_steps(DaemonEnvironment &env) {
  if (::geteuid() != 0) {
    log::message(log::kCritical, "root privileges are required (uid - {}, gid - {}, euid - {}, egid - {})", ::getuid(),
                 ::getgid(), ::geteuid(), ::getegid());
    return kExitBadEuid;
  }
  // Without systemd there is nothing to start the unit: said before a
  // group is made or a unit written (it made both, then failed with
  // "systemctl daemon-reload returned 1").
  if (env.systemdRunning && !env.systemdRunning()) {
    log::message(log::kCritical,
                 "systemd does not run this system (no /run/systemd/system), so there is no unit to install: start "
                 "'{}' as root from the system's own service manager instead",
                 installedProgram());
    return kExitLaunchFailure;
  }
  // The unit runs the program being run now, wherever it was installed
  // (a prefix other than the build's default gave a unit that named a
  // missing file).
  const std::string program = installedProgram();
  if (std::string refusal = unitProgramRefusal(program); !refusal.empty()) {
    log::message(log::kCritical, "{} cannot be installed as a service: {}; install it in another folder", program,
                 refusal);
    return kExitLaunchFailure;
  }
  if (std::string unsafe = install_unsafe_program_part(program); !unsafe.empty()) {
    log::message(log::kCritical,
                 "{} is not safe to run as root ({}): install it where only root can change it, then run its install",
                 program, unsafe);
    return kExitPermissionsFailure;
  }
  install_data_group(env);

  platform::JobControl &jobs = *env.jobs;
  log::message(log::kInfo, "looking for active job at systemd");
  std::string state = install_systemctl_state(jobs);
  if (state == "active" || state == "activating" || state == "reloading" || state == "deactivating") {
    log::message(log::kInfo, "state of daemon is {}", state);
    log::message(log::kInfo, "stopping the running unit");
    if (int r = jobs.run({"systemctl", "stop", IVOUSBD_UNIT_NAME}); r != 0) {
      log::message(log::kCritical, "systemctl stop failed: status {}", r);
      return kExitDaemonAlreadyWorking;
    }
  }

  if (int r = install_write_unit(); r != 0) return r;
  if (int r = jobs.run({"systemctl", "daemon-reload"}); r != 0) {
    log::message(log::kCritical, "could not launch {}: systemctl daemon-reload returned {}", IVOUSBD_LABEL, r);
    return kExitLaunchFailure;
  }
  log::message(log::kInfo, "launching '{}'", IVOUSBD_LABEL);
  if (int r = jobs.run({"systemctl", "enable", "--now", IVOUSBD_UNIT_NAME}); r != 0) {
    log::message(log::kCritical, "could not launch {}: systemctl enable returned {}", IVOUSBD_LABEL, r);
    return kExitLaunchFailure;
  }
  // A daemon that exits at once (114: another instance) is restarted by
  // systemd and stays "activating": its last exit status tells.
  jobs.sleepSeconds(2);
  std::string status_text;
  jobs.capture({"systemctl", "show", "-p", "ExecMainStatus", "--value", IVOUSBD_UNIT_NAME}, status_text);
  if (int status = std::atoi(status_text.c_str()); status != 0) {
    log::message(log::kCritical, "daemon failed to launch");
    return status;
  }
  // The unit is of type notify: it is "active" once the daemon has its
  // servers up.
  log::message(log::kInfo, "waiting {} seconds for daemon to launch", kInstallWaitSeconds);
  for (int waited = 0;; ++waited) {
    state = install_systemctl_state(jobs);
    if (state == "active") break;
    if (state == "failed" || state == "inactive") {
      log::message(log::kCritical, "daemon failed to launch");
      int code = readExitCode();
      return code != 0 ? code : kExitLaunchFailure;
    }
    if (waited >= kInstallWaitSeconds) {
      log::message(log::kCritical, "daemon was not launched within {} seconds", kInstallWaitSeconds);
      return kExitLaunchTimeout;
    }
    jobs.sleepSeconds(1);
  }
  if (int code = readExitCode(); code != 0) return code;
  log::message(log::kInfo, "daemon launched");
  return 0;
}

}  // namespace

std::string installedProgram() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return IVOUSBD_PROGRAM_PATH;
  return std::string(path, static_cast<std::size_t>(n));
}

std::string unitProgramRefusal(const std::string &program) {
  // systemd runs no executable whose name holds a quote, a backslash or a
  // control character, however it is written in the unit.
  for (char c : program)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "systemd runs no program whose path holds a quote, a backslash or a control character";
  return {};
}

std::string unitText(const std::string &program) {
  // A path with other characters than these is quoted (for its blanks);
  // systemd's specifier sign is doubled. Its variables are not expanded in
  // the program's name.
  bool plain = !program.empty() && program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._+-") == std::string::npos;
  std::string exec = plain ? program : "\"";
  if (!plain) {
    for (char c : program) {
      if (c == '%') exec += c;
      exec += c;
    }
    exec += '"';
  }
  // No ProtectSystem, ProtectHome, PrivateTmp or PrivateDevices: each gives
  // the service a mount namespace of its own, where unmounting a shared
  // drive's volumes would unmount them for the service alone and leave
  // them mounted for everyone else while the device is taken from the
  // system; PrivateDevices also hides the USB devices it opens. The
  // service runs no other program, so NoNewPrivileges costs it nothing.
  return "# Written by ivousbd-IOUSBHost install.\n"
         "[Unit]\n"
         "Description=ZUL USB device sharing daemon (" IVOUSBD_LABEL ")\n"
         "After=systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "Restart=on-failure\n"
         "TimeoutStopSec=5\n"
         "User=root\n"
         "Group=root\n"
         "NoNewPrivileges=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int installDaemon(DaemonEnvironment &env) {
  int code = install_steps(env);
  if (code != 0) {
    std::string name = exitCodeText(code);
    log::message(log::kError, "install failed: {} ({})", name, code);
    // No enabled unit is left behind.
    env.jobs->run({"systemctl", "disable", "--now", IVOUSBD_UNIT_NAME});
  }
  return code;
}

}  // namespace ivo

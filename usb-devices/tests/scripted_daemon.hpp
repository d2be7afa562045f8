// Peers of the tool's tests: a scripted daemon (socat listening on a local
// socket and answering every connection with a shell script) and the USB
// daemon's simulator, each started in its own process group and stopped
// with it.
#pragma once

#include <glib.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/oracle.hpp"
#include "support/temp_dir.h"

namespace zul::usb_devices::test {

// A control frame as the daemon writes it.
inline std::string wireFrame(const std::string &body) {
  char header[8];
  std::snprintf(header, sizeof header, "%04X", static_cast<unsigned>(body.size()));
  return std::string(header, 4) + body;
}

// A "device_info" body from its 13 fields (already escaped).
inline std::string deviceInfo(const std::vector<std::string> &fields) {
  std::string body = "device_info ";
  for (std::size_t i = 0; i < fields.size(); ++i) body += (i ? "," : "") + fields[i];
  return body;
}

inline bool waitForFile(const std::string &path, const std::string &contains = {}) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 &&
        (contains.empty() || zul::test::read_file(path).find(contains) != std::string::npos))
      return true;
    g_usleep(5000);
  }
  return false;
}

// Waits until a socket listens at `path` (the file appears at bind, before
// listen): /proc/net/unix marks a listening socket with the flag 00010000.
inline bool waitForListener(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    const std::string table = zul::test::read_file("/proc/net/unix");
    for (std::size_t pos = 0; pos < table.size();) {
      std::size_t end = table.find('\n', pos);
      if (end == std::string::npos) end = table.size();
      const std::string line = table.substr(pos, end - pos);
      if (line.size() > path.size() && line.ends_with(" " + path) && line.find(" 00010000 ") != std::string::npos)
        return true;
      pos = end + 1;
    }
    g_usleep(5000);
  }
  return false;
}

// Whether a daemon listens at `path`, by connecting to it (the connection
// is closed at once). The daemon binds below its socket folder's
// descriptor, so /proc/net/unix names its socket by that descriptor's
// path, not by `path`.
inline bool acceptsAt(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process in its own process group: the group is ended with it.
class PeerProcess {
 public:
  PeerProcess() = default;
  // `uid`: run as that user and group (with no supplementary groups).
  bool start(const std::vector<std::string> &argv, std::optional<uid_t> uid = std::nullopt) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (!g_getenv("ZUL_USB_DEVICES_TEST_VERBOSE")) ::dup2(null, 2);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
        ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
    return pid_ > 0;
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  // True once the process has ended (it is then reaped).
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  int status() const { return status_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// socat listening on `dir`/control; every connection runs `script` (sh)
// with $REPLY naming a file that holds `reply`.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string &dir, const std::string &reply, const std::string &script = "cat \"$REPLY\"; sleep 5",
                 std::optional<uid_t> uid = std::nullopt)
      : path_(dir + "/control") {
    // socat reads commas, quotes and colons in an address: the script goes
    // in a file whose path has none.
    const std::string reply_file = dir + "/reply.bin", script_file = dir + "/reply.sh";
    zul::test::write_file(reply_file, reply);
    zul::test::write_file(script_file, "REPLY='" + reply_file + "'\n" + script + "\n");
    ::chmod(reply_file.c_str(), 0644);
    ::chmod(script_file.c_str(), 0644);
    ok_ = zul::test::find_program("socat").has_value() &&
          process_.start({"socat", "UNIX-LISTEN:" + path_ + ",fork", "SYSTEM:sh " + script_file}, uid) &&
          waitForListener(path_);
  }
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  void stop() { process_.stop(); }

 private:
  std::string path_;
  PeerProcess process_;
  bool ok_ = false;
};

// A hub with the flash drive in its second port, a billboard device and a
// keyboard, as a --sim-devices script of the daemon's simulator.
inline constexpr const char *kSimDevices = R"(device 2-1
  device vid=0x046d pid=0xc31c product="Keyboard"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
device 1-1 ports=4
  device vid=0x05e3 pid=0x0608 class=9 product="USB2.0 Hub"
  config
  interface 0 class=9 function=loopback
end
device 1-2
  device vid=0x05ac pid=0x1100 class=17 product="Billboard"
  config
  interface 0 class=17 function=loopback
end
device 1-1.2
  device vid=0x0781 pid=0x5567 product="Flash Drive" manufacturer="SanDisk" serial="4C53"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
)";

// The USB daemon's simulator: $ZUL_USB_DEVICES_TEST_SIM, else the one this
// build made.
inline std::string simProgram() {
  const char *env = g_getenv("ZUL_USB_DEVICES_TEST_SIM");
  return env && *env ? env : ZUL_USB_DEVICES_SIM;
}

// ivousbd-sim in a temporary root that other uids can reach, with the
// console user given ("none" or a uid) and the simulated devices of a
// script (none when empty).
class SimDaemon {
 public:
  explicit SimDaemon(const std::string &console_user = "none", const std::string &devices = {}) {
    const std::string program = simProgram();
    if (!g_file_test(program.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
      reason_ = "ivousbd-sim is not built (" + program + ")";
      return;
    }
    ::chmod(dir_.path().c_str(), 0755);
    std::vector<std::string> argv{program, "--socket-dir", dir_ / "run", "--state-dir", dir_ / "state",
                                  "--console-user", console_user, "--notify-file", dir_ / "notify"};
    if (!devices.empty()) {
      zul::test::write_file(dir_ / "devices.sim", devices);
      argv.insert(argv.end(), {"--sim-devices", dir_ / "devices.sim"});
    }
    if (!process_.start(argv)) {
      reason_ = "ivousbd-sim did not start";
      return;
    }
    for (int i = 0; i < 1000 && !ok_; ++i) {
      if (zul::test::read_file(dir_ / "notify").find("READY=1") != std::string::npos && acceptsAt(socket())) {
        ok_ = true;
      } else if (process_.exited()) {
        reason_ = "ivousbd-sim ended at start (status " + std::to_string(process_.status()) + ")" +
                  (devices.empty() ? "" : ": this one may not know --sim-devices");
        return;
      } else {
        g_usleep(5000);
      }
    }
    if (!ok_) reason_ = "ivousbd-sim did not become ready";
  }
  bool ok() const { return ok_; }
  const std::string &reason() const { return reason_; }
  std::string socketDir() const { return dir_ / "run"; }
  std::string socket() const { return dir_ / "run/control"; }
  void stop() { process_.stop(); }

 private:
  zul::test::TempDir dir_;
  PeerProcess process_;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace zul::usb_devices::test

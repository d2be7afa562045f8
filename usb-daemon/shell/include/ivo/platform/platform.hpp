// What the daemon needs of the system, each behind a small interface with
// the Linux implementation and a fake (platform/fakes.hpp) for the tests and
// the simulator:
// - the console user: seat0's active user (sd-login), watched with
//   sd_login_monitor;
// - a socket peer's uid, gid and pid (SO_PEERCRED) and group membership
//   (getgrouplist);
// - one instance: flock on /run/<label>/daemon.lock;
// - readiness and stopping (sd_notify);
// - system sleep: logind's PrepareForSleep with a delay inhibitor (sd-bus);
// - job control for the install mode (systemctl, groupadd).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuk/runtime/result.h"

namespace ivo::platform {

inline constexpr uid_t kNoUid = static_cast<uid_t>(-1);
inline constexpr gid_t kNoGid = static_cast<gid_t>(-1);

class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  // The console user's uid, or kNoUid when nobody is at the console.
  virtual uid_t current() = 0;
  // Calls `changed` (on a thread of its own) whenever the console user may
  // have changed: the watch's number, or none when it cannot be set up.
  // Each socket server holds a watch of its own.
  virtual std::optional<int> watch(std::function<void()> changed) = 0;
  virtual void unwatch(int watch) = 0;
};

// seat0's active session's user, watched through sd_login_monitor.
std::unique_ptr<ConsoleUser> makeSeatConsoleUser();

// The process's console-user source: seat0's unless the simulator or a
// test installed another.
ConsoleUser &consoleUser();
void setConsoleUser(std::unique_ptr<ConsoleUser> source);

struct PeerCredentials {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};
// SO_PEERCRED of a connected local socket, or the errno.
wuk::Result<PeerCredentials, int> peerCredentials(int fd);

// True when the user is a member of the group (primary or supplementary),
// through getgrouplist; failures log and answer false.
bool isGroupMember(uid_t uid, gid_t gid);

// Resolves a group name (getgrnam_r with a growing buffer): the gid, kNoGid
// when no such group exists, or the errno of a failed lookup.
wuk::Result<gid_t, int> lookupGroup(const std::string &name);
// Whether the system is going down: systemd's manager reports the state
// "stopping" (false when the system bus or systemd does not answer).
bool systemStopping();

// Holds the single-instance lock while it lives.
class InstanceLock {
 public:
  // The lock, or EWOULDBLOCK when another process holds it (or the errno).
  static wuk::Result<std::unique_ptr<InstanceLock>, int> acquire(const std::string &path);
  ~InstanceLock();
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual void notifyReady() = 0;
  virtual void notifyReloading() = 0;
  virtual void notifyStopping() = 0;
};
std::unique_ptr<ServiceManager> makeSystemdServiceManager();

// System sleep. `prepare(true)` comes before the system sleeps,
// `prepare(false)` after it woke (or when the sleep was cancelled).
class SleepMonitor {
 public:
  virtual ~SleepMonitor() = default;
  virtual bool start(std::function<void(bool sleeping)> prepare) = 0;
  virtual void stop() = 0;
  // Takes the delay inhibitor (the servers are up); releases it (the servers
  // are down, the system may sleep now).
  virtual void hold() = 0;
  virtual void release() = 0;
};
std::unique_ptr<SleepMonitor> makeLogindSleepMonitor();

// Runs programs for the install mode.
class JobControl {
 public:
  virtual ~JobControl() = default;
  // The exit status (0-255), or -1 when it could not run or was killed.
  virtual int run(const std::vector<std::string> &argv) = 0;
  // Standard output of a run (systemctl is-active), with its status.
  virtual int capture(const std::vector<std::string> &argv, std::string &out) = 0;
  // Waits; a fake advances its clock instead.
  virtual void sleepSeconds(int seconds) = 0;
};
std::unique_ptr<JobControl> makeSystemJobControl();

}  // namespace ivo::platform

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include "ivo/log.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/socket_dir.hpp"

extern char **environ;

namespace ivo::platform {

namespace {

// seat0's active user; one thread waits on sd_login_monitor and a stop
// pipe while any watch is held, and calls every watch's handler.
class SeatConsoleUser final : public ConsoleUser {
 public:
  ~SeatConsoleUser() override { stopThread(); }

  uid_t current() override {
    uid_t uid = kNoUid;
    if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return kNoUid;
    return uid;
  }

  std::optional<int> watch(std::function<void()> changed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() && !startThread()) return std::nullopt;
    int id = next_++;
    handlers_[id] = std::move(changed);
    return id;
  }

  void unwatch(int watch) override {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.erase(watch);
      last = handlers_.empty();
    }
    if (last) stopThread();
  }

 private:
  // Under the mutex.
  bool startThread() {
    sd_login_monitor *monitor = nullptr;
    int r = sd_login_monitor_new("session", &monitor);
    if (r < 0) {
      log::message(log::kError, "peer_auth: cannot watch the console user ({}); authorization is checked at connect only",
                   std::strerror(-r));
      return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      sd_login_monitor_unref(monitor);
      return false;
    }
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    thread_ = std::thread([this, monitor] {
      log::setCurrentQueueLabel("console-user");
      for (;;) {
        struct pollfd p[2] = {{sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0},
                              {stop_read_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents) break;
        if (p[0].revents) {
          sd_login_monitor_flush(monitor);
          std::vector<std::function<void()>> handlers;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &[id, h] : handlers_) handlers.push_back(h);
          }
          for (auto &h : handlers) h();
        }
      }
      sd_login_monitor_unref(monitor);
    });
    return true;
  }

  void stopThread() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handlers_.empty()) return;
      if (stop_write_ >= 0) ::close(stop_write_);
      stop_write_ = -1;
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_read_ >= 0) ::close(stop_read_);
    stop_read_ = -1;
  }

  std::mutex mutex_;
  std::map<int, std::function<void()>> handlers_;
  int next_ = 1;
  std::thread thread_;
  int stop_read_ = -1, stop_write_ = -1;
};

std::mutex g_platform_console_mutex;
std::unique_ptr<ConsoleUser> &platform_console_storage() {
  static std::unique_ptr<ConsoleUser> source;
  return source;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  void notifyReady() override { sd_notify(0, "READY=1"); }
  void notifyReloading() override { sd_notify(0, "RELOADING=1"); }
  void notifyStopping() override { sd_notify(0, "STOPPING=1"); }
};

// logind's PrepareForSleep, with a delay inhibitor held while the servers
// are up. The bus is processed by a thread of its own.
class LogindSleepMonitor final : public SleepMonitor {
 public:
  ~LogindSleepMonitor() override { stop(); }

  bool start(std::function<void(bool)> prepare) override {
    stop();
    prepare_ = std::move(prepare);
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      log::tagged(log::kError, "pm", "cannot open the system bus: {}", std::strerror(-r));
      return false;
    }
    r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindSleepMonitor::on_signal, this);
    if (r < 0) {
      log::tagged(log::kError, "pm", "cannot watch PrepareForSleep: {}", std::strerror(-r));
      stop();
      return false;
    }
    // A power-off or reboot is only said in the log: the shares end with
    // the service when systemd stops it.
    r = sd_bus_match_signal(bus_, &shutdown_slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForShutdown", &LogindSleepMonitor::on_shutdown,
                            this);
    if (r < 0) log::tagged(log::kWarning, "pm", "cannot watch PrepareForShutdown: {}", std::strerror(-r));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      stop();
      return false;
    }
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    thread_ = std::thread([this] {
      log::setCurrentQueueLabel("pm");
      for (;;) {
        int r2;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          while ((r2 = sd_bus_process(bus_, nullptr)) > 0) {
          }
        }
        if (r2 < 0) break;
        struct pollfd p[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                              {stop_read_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
      }
    });
    return true;
  }

  void stop() override {
    if (stop_write_ >= 0) {
      ::close(stop_write_);
      stop_write_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (stop_read_ >= 0) {
      ::close(stop_read_);
      stop_read_ = -1;
    }
    release();
    slot_ = sd_bus_slot_unref(slot_);
    shutdown_slot_ = sd_bus_slot_unref(shutdown_slot_);
    bus_ = sd_bus_flush_close_unref(bus_);
  }

  void hold() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bus_ || inhibitor_ >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                               "ivousbd", "shares end before the system sleeps", "delay");
    if (r >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0) inhibitor_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } else {
      log::tagged(log::kWarning, "pm", "cannot take the sleep inhibitor: {}", error.message ? error.message : "");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  void release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inhibitor_ >= 0) {
      ::close(inhibitor_);
      inhibitor_ = -1;
    }
  }

 private:
  static int on_signal(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<LogindSleepMonitor *>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) >= 0 && self->prepare_) self->prepare_(sleeping != 0);
    return 0;
  }

  // true: the system is about to power off or reboot; false: that was
  // cancelled.
  static int on_shutdown(sd_bus_message *m, void *, sd_bus_error *) {
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) return 0;
    log::tagged(log::kNotice, "pm", "PrepareForShutdown ({})", going ? "true" : "false");
    if (going)
      log::tagged(log::kWarning, "pm", "Computer will reboot!");
    else
      log::tagged(log::kWarning, "pm", "Computer reboot canceled");
    return 0;
  }

  std::recursive_mutex rmutex_;
  std::mutex mutex_;
  sd_bus *bus_ = nullptr;
  sd_bus_slot *slot_ = nullptr;
  sd_bus_slot *shutdown_slot_ = nullptr;
  std::thread thread_;
  int stop_read_ = -1, stop_write_ = -1;
  int inhibitor_ = -1;
  std::function<void(bool)> prepare_;
};

int platform_spawn(const std::vector<std::string> &argv, int out_fd) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    log::message(log::kError, "could not run {}: {}", argv[0], std::strerror(r));
    return -1;
  }
  if (out_fd >= 0) ::close(out_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SystemJobControl final : public JobControl {
 public:
  int run(const std::vector<std::string> &argv) override { return platform_spawn(argv, -1); }
  int capture(const std::vector<std::string> &argv, std::string &out) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::thread reader([&] {
      char buf[256];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    int status = platform_spawn(argv, fds[1]);
    if (status == -1) ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return status;
  }
  void sleepSeconds(int seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
};

}  // namespace

std::unique_ptr<ConsoleUser> makeSeatConsoleUser() { return std::make_unique<SeatConsoleUser>(); }

ConsoleUser &consoleUser() {
  std::lock_guard<std::mutex> lock(g_platform_console_mutex);
  auto &source = platform_console_storage();
  if (!source) source = makeSeatConsoleUser();
  return *source;
}

void setConsoleUser(std::unique_ptr<ConsoleUser> source) {
  std::lock_guard<std::mutex> lock(g_platform_console_mutex);
  platform_console_storage() = std::move(source);
}

wuk::Result<PeerCredentials, int> peerCredentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return wuk::err(errno);
  if (len != sizeof cred) return wuk::err(EINVAL);
  return PeerCredentials{cred.uid, cred.gid, cred.pid};
}

bool isGroupMember(uid_t uid, gid_t gid) {
  if (gid == kNoGid) return false;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  struct passwd pw {}, *found = nullptr;
  int r;
  while ((r = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() <= 0xFFFFF)
    buf.resize(buf.size() * 2);
  if (r != 0 || !found) {
    if (r != 0) log::message(log::kError, "peer_auth: getpwuid_r({}): {}", uid, std::strerror(r));
    return false;  // a uid without account has no supplementary groups
  }
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    if (n > 65536) return false;
    groups.resize(static_cast<size_t>(n));
  }
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

wuk::Result<gid_t, int> lookupGroup(const std::string &name) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  struct group gr {}, *found = nullptr;
  int r;
  while ((r = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() <= 0xFFFFF)
    buf.resize(buf.size() * 2);
  if (r != 0) return wuk::err(r);
  return found ? found->gr_gid : kNoGid;
}

wuk::Result<std::unique_ptr<InstanceLock>, int> InstanceLock::acquire(const std::string &path) {
  int fd = openInSecureSocketDirectory(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return wuk::err(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return wuk::err(e);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

bool systemStopping() {
  sd_bus *bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char *state = nullptr;
  const int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "SystemState", &error, &state);
  const bool stopping = r >= 0 && state && std::strcmp(state, "stopping") == 0;
  std::free(state);
  sd_bus_error_free(&error);
  sd_bus_unref(bus);
  return stopping;
}

std::unique_ptr<ServiceManager> makeSystemdServiceManager() { return std::make_unique<SystemdServiceManager>(); }
std::unique_ptr<SleepMonitor> makeLogindSleepMonitor() { return std::make_unique<LogindSleepMonitor>(); }
std::unique_ptr<JobControl> makeSystemJobControl() { return std::make_unique<SystemJobControl>(); }

}  // namespace ivo::platform

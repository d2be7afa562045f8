#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <getopt.h>

#include <fmt/core.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "ivo/build_info.hpp"
#include "ivo/config.hpp"
#include "ivo/connection_manager.hpp"
#include "ivo/control.hpp"
#include "ivo/service_controller.hpp"
#include "ivo/ctrl_server.hpp"
#include "ivo/daemon.hpp"
#include "ivo/exit_code.hpp"
#include "ivo/kernel_log.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/libusb_device.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/serial_queue.hpp"
#include "ivo/socket_dir.hpp"

namespace ivo {

namespace {

// 1 from the will-sleep notice until the wake; changed only by
// compare-and-swap.
std::atomic<int> g_sleep_mode{0};
bool g_restart = false;
// Set while the main thread waits for the wake-up.
std::mutex g_loop_sleep_mutex;
std::condition_variable g_loop_sleep_cv;
bool g_loop_main_waiting = false;

void loop_write_stderr(const char *text) {
  if (::write(2, text, std::strlen(text)) < 0) { /* nothing to do */ }
}

sigset_t loop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, s);
  return set;
}

// The power handling: a will-sleep notice ends the pass (SIGHUP to the own
// process); the wake resumes the main thread where the next pass waits.
void loop_on_sleep(bool sleeping) {
  log::tagged(log::kNotice, "pm", "PrepareForSleep ({})", sleeping ? "true" : "false");
  if (sleeping) {
    int expected = 0;
    if (g_sleep_mode.compare_exchange_strong(expected, 1)) {
      log::tagged(log::kNotice, "pm", "sending HUP signal our self due to kIOMessageSystemWillSleep message");
      ::kill(::getpid(), SIGHUP);
    }
    return;
  }
  int expected = 1;
  if (!g_sleep_mode.compare_exchange_strong(expected, 0)) return;
  std::lock_guard<std::mutex> lock(g_loop_sleep_mutex);
  if (g_loop_main_waiting) {
    log::tagged(log::kNotice, "pm", "call thread_resume(main)");
  } else {
    log::tagged(log::kWarning, "pm", "nothing to resume with thread_resume");
  }
  g_loop_sleep_cv.notify_all();
}

// The state dump: debug logging on, then the manager's ports and shares.
// It runs on the siginfo queue, which the pass drains before it destroys
// the manager.
void loop_dump_state(LocalDeviceManager *devices) {
  if (log::getLogLevel() != log::kDebug) {
    log::setLogLevel(log::kDebug);
    log::message(log::kNotice, "Debug logging enabled");
  }
  if (!devices) return;
  log::message(log::kDebug, "LocalDeviceManager ports:");
  devices->enumeratePorts([](bool plugged, const DeviceInfo &info, const PnPInfo &) {
    log::message(log::kDebug, "\t{} 0x{:x}\t{:<10}\t{}", plugged ? '+' : '-', info.locationID, info.portPath,
                 info.name);
  });
  log::message(log::kDebug, "LocalDeviceManager shares:");
  devices->enumerateShares([](const vantorix::Device &device) {
    log::message(log::kDebug, "\t{} {}", device.portPath(), device.toString(false));
  });
}

// Waits for the run loop's signals; true to start the next pass.
bool loop_wait_for_signal(SerialQueue &siginfo, LocalDeviceManager *devices) {
  sigset_t set = loop_signal_set();
  for (;;) {
    siginfo_t info {};
    int s = sigwaitinfo(&set, &info);
    if (s < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    switch (s) {
      case SIGHUP:
        g_restart = true;
        loop_write_stderr("ivousbd: hangup signal received\n");
        return true;
      case SIGINT:
        g_restart = false;
        loop_write_stderr("ivousbd: interrupt signal received\n");
        return false;
      case SIGTERM:
        g_restart = false;
        loop_write_stderr("ivousbd: termination signal received\n");
        return false;
      case SIGUSR1:
        siginfo.async([devices] { loop_dump_state(devices); });
        break;
      default:
        break;
    }
  }
}

void loop_pause(DaemonEnvironment &env, int seconds) {
  if (env.pause)
    env.pause(seconds);
  else
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The servers' life in passes.
int runDaemon(DaemonEnvironment &env) {
  if (env.sleep && !env.sleep->start(loop_on_sleep))
    log::tagged(log::kError, "pm", "cannot watch system sleep; shares stay up while the system sleeps");
  g_restart = false;
  bool first = true;
  for (;;) {
    if (!first) {
      g_restart = false;
      if (g_sleep_mode.load() != 0) {
        // The servers are down: let the system sleep, and wait here until it
        // woke.
        log::tagged(log::kNotice, "pm", "call thread_suspend()");
        if (env.sleep) env.sleep->release();
        {
          std::unique_lock<std::mutex> lock(g_loop_sleep_mutex);
          g_loop_main_waiting = true;
          g_loop_sleep_cv.wait(lock, [] { return g_sleep_mode.load() == 0; });
          g_loop_main_waiting = false;
        }
        loop_pause(env, 1);
        log::tagged(log::kNotice, "pm", "thread_suspend(main) returned: 0x{:x}", 0);
      } else {
        log::tagged(log::kNotice, "pm", "daemon restarted due to SIGHUP");
      }
    }
    first = false;

    std::string auth = config::getString("auth_group");
    std::string control_group = config::getString("control_group");
    std::string data_group = config::getString("data_group");
    if (!auth.empty() && (auth == control_group || auth == data_group)) {
      log::message(log::kError,
                   "auth_group '{}' must not equal a socket group (control_group '{}', data_group '{}'); deleting the "
                   "override so the bundled default reasserts. Until the collision source is fixed, only root and the "
                   "console user are authorized on both sockets.",
                   auth, control_group, data_group);
      config::set("auth_group", std::nullopt);
    }

    auto control = std::make_unique<Control>();
    auto server = std::make_unique<CtrlServer>();
    LocalDeviceManager::Options ldmOptions;
    ldmOptions.ports = env.makePorts ? env.makePorts() : nullptr;
    ldmOptions.bus = env.bus;
    ldmOptions.translators = env.translators;
    auto devices = std::make_unique<LocalDeviceManager>(std::move(ldmOptions));
    auto connections = std::make_unique<ConnectionManager>(ConnectionManager::Hooks{[] {
      if (Control *c = Control::instance()) c->releaseAllShares();
    }});
    auto controller = std::make_unique<vantorix::IvousbController>(*devices, *connections, paths().dataSocket());
    if (int e = controller->start(); e != 0) {
      // No device side: the daemon ends with the reason (systemd restarts
      // it) rather than serve a control socket that can share nothing.
      log::message(log::kError, "Device controller start error '{}'", std::strerror(e));
      controller->stop();
      controller.reset();
      connections.reset();
      devices.reset();
      server.reset();
      control.reset();
      if (env.sleep) env.sleep->stop();
      return e;
    }
    log::message(log::kInfo, "Device controller started");
    Control *dispatcher = control.get();
    if (int e = server->start([dispatcher](int connection, buffer body) {
          dispatcher->dispatch(connection, std::string(body.view()));
        });
        e != 0)
      log::message(log::kError, "Control server start error '{}'", std::strerror(e));
    // Shares and remote devices come back whether or not clients can reach
    // the control socket.
    control->replayInitFile();

    if (env.sleep) env.sleep->hold();
    if (g_sleep_mode.load() != 0) {
      log::tagged(log::kError, "pm", "g_sleep_mode was true just before calling notify_post() while starting");
      g_sleep_mode.store(0);
    }
    if (env.service) env.service->notifyReady();

    bool next;
    {
      SerialQueue siginfo("siginfo");
      next = loop_wait_for_signal(siginfo, devices.get());
      // A pass that ends for system sleep is no reload: the next one waits
      // for the wake, however long the system sleeps.
      if (env.service) {
        if (!next)
          env.service->notifyStopping();
        else if (g_sleep_mode.load() == 0)
          env.service->notifyReloading();
      }
    }

    control->saveInitFile();
    log::message(log::kDebug, "Terminating control server ...");
    server->stop();
    log::message(log::kInfo, "Control server terminated");
    log::message(log::kDebug, "Terminating device controller ...");
    controller->stop();
    log::message(log::kInfo, "Device controller terminated");
    controller.reset();
    connections.reset();
    devices.reset();
    server.reset();
    control.reset();
    if (!next || !g_restart) break;
  }
  if (env.sleep) env.sleep->stop();
  log::message(log::kNotice, "Daemon stopped");
  return 0;
}

// The maintenance mode: the local device manager runs for a while around
// a claim and release of the device at `location`. Claiming and releasing
// belong to a kernel driver this daemon does not have, so both succeed
// without doing anything; the mode shows the ports' and shares' changes in
// the log. The exit-code file is not touched.
void loop_reset_mode(DaemonEnvironment &env, unsigned location) {
  log::startKernelLog();
  {
    LocalDeviceManager::Options options;
    options.ports = env.makePorts ? env.makePorts() : nullptr;
    options.bus = env.bus;
    options.translators = env.translators;
    auto devices = std::make_unique<LocalDeviceManager>(std::move(options));
    bool started = devices->start(
        [](const DeviceInfo &port, const PnPInfo &, bool) {
          log::message(log::kNotice, "{}: 0x{:x}", port.unplugged ? "unplugged" : "plugged", port.locationID);
        },
        [](const vantorix::Device &device, bool connected) {
          log::message(log::kNotice, "{}: {}", connected ? "acquired" : "unacquired", device.toString());
        });
    if (started) {
      // A locationID that names no plugged device is said, with the ones
      // that do: the mode would otherwise run its 15 s and end as if it had
      // worked on something.
      bool found = false;
      std::string plugged;
      devices->enumeratePorts([&](bool is_plugged, const DeviceInfo &info, const PnPInfo &) {
        if (!is_plugged) return;
        if (info.locationID == location) found = true;
        plugged += fmt::format("{}0x{:x} ({})", plugged.empty() ? "" : ", ", info.locationID, info.name);
      });
      if (!found)
        log::message(log::kWarning, "reset: no USB device is plugged at 0x{:x}; plugged: {}", location,
                     plugged.empty() ? std::string("none") : plugged);
      log::message(log::kDebug, "reset: claiming the device at 0x{:x}", location);
      loop_pause(env, 10);
      log::message(log::kDebug, "reset: releasing the device at 0x{:x}", location);
      loop_pause(env, 1);
    } else {
      log::message(log::kError, "LocalDeviceManager start error '{}'", std::strerror(errno));
    }
    loop_pause(env, 1);
    devices->stop();
  }
  loop_pause(env, 3);
  log::stopKernelLog();
}

std::string loop_start_time_text(std::time_t t) {
  char buf[64];
  ctime_r(&t, buf);
  std::string text(buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int loop_exit(int code) {
  log::message(log::kNotice, "version {}, built '{} {}', uuid '{}', karch {}, {}exit({})", kVersion, kBuildDate,
               kBuildTime, buildUuid(), kernelArchitecture(), "", code);
  return code;
}

}  // namespace

namespace {

constexpr const char *kDaemonUsage =
    "Usage: ivousbd-IOUSBHost [-d]                 the USB sharing service (as root; systemd runs it)\n"
    "       ivousbd-IOUSBHost install              as root: write, enable and start its systemd unit\n"
    "       ivousbd-IOUSBHost reset 0xLOCATION     as root: watch the ports around the device at that locationID\n"
    "  -d          debug lines on standard output instead of the log file\n"
    "  -h, --help  this text\n"
    "LOCATION is a locationID in hexadecimal (bus << 24, then one digit per port), such as 0x01120000.\n";

int daemon_usage_error(const std::string &what) {
  std::fprintf(stderr, "ivousbd-IOUSBHost: %s\n%s", what.c_str(), kDaemonUsage);
  return kExitUsage;
}

// "0x" and one to eight hexadecimal digits.
bool daemon_location_text(const std::string &text) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

}  // namespace

int checkDaemonCommandLine(int argc, char **argv, std::vector<std::string> &normalized) {
  bool debug = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kDaemonUsage, stdout);
      return 0;
    }
    if (a == "-d")
      debug = true;
    else if (a.size() > 1 && a[0] == '-')
      return daemon_usage_error("unknown option '" + a + "'");
    else
      words.push_back(a);
  }
  normalized = {argc > 0 ? argv[0] : "ivousbd-IOUSBHost"};
  if (words.empty()) {
    if (debug) normalized.push_back("-d");
    return -1;
  }
  if (words[0] == "install") {
    if (words.size() > 1) return daemon_usage_error("install takes no arguments ('" + words[1] + "' given)");
    normalized.push_back("install");
    return -1;
  }
  if (words[0] == "reset") {
    if (words.size() < 2) return daemon_usage_error("reset needs the device's locationID, such as 0x01120000");
    if (!daemon_location_text(words[1]))
      return daemon_usage_error("'" + words[1] + "' is not a locationID: write 0x and up to 8 hexadecimal digits, "
                                "such as 0x01120000");
    if (words.size() > 2) return daemon_usage_error("reset takes one locationID ('" + words[2] + "' given too)");
    // Its lines go to the terminal at every level anyway.
    normalized.insert(normalized.end(), {"reset", words[1]});
    return -1;
  }
  return daemon_usage_error("unknown command '" + words[0] + "'");
}

void blockDaemonSignals() {
  sigset_t set = loop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void setUpDaemonLog(int argc, char **argv) {
  bool debug = false;
  if (argc >= 2) {
    opterr = 1;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "d")) != -1)
      if (c == 'd') debug = true;
    optind = 1;
  }
  bool console = argc >= 2 && !debug && (std::strcmp(argv[1], "install") == 0 || std::strcmp(argv[1], "reset") == 0);
  // Run under a debugger: debug lines on standard output too.
  if (!debug && !console && ::getppid() >= 2) {
    std::string comm_path = "/proc/" + std::to_string(::getppid()) + "/comm";
    char name[32] = {};
    int fd = ::open(comm_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, name, sizeof name - 1);
      ::close(fd);
      if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
      debug = std::strcmp(name, "gdb") == 0 || std::strcmp(name, "lldb") == 0 || std::strcmp(name, "debugserver") == 0;
    }
  }
  if (console) {
    log::setup({log::Mode::Console, {}, 7});
  } else if (debug) {
    log::setup({log::Mode::Stdout, {}, 7});
  } else {
    log::setup({log::Mode::File, paths().logFile, log::levelFromSetting(config::getInt("loglevel"))});
  }
}

DaemonEnvironment systemEnvironment() {
  DaemonEnvironment env;
  env.service = platform::makeSystemdServiceManager();
  env.sleep = platform::makeLogindSleepMonitor();
  env.jobs = platform::makeSystemJobControl();
  env.lookupGroup = platform::lookupGroup;
  env.systemdRunning = [] { return sd_booted() > 0; };
  env.systemStopping = platform::systemStopping;
  env.makePorts = makeUdevPortSource;
  env.bus = platform::LibusbBus::create();
  return env;
}

int daemonMain(int argc, char **argv, DaemonEnvironment &env) {
  std::time_t start = std::time(nullptr);
  std::string start_text = loop_start_time_text(start);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  log::setCurrentQueueLabel("main-thread");

  if (argc >= 2 && std::strcmp(argv[1], "install") == 0) {
    try {
      return installDaemon(env);
    } catch (const std::exception &e) {
      log::message(log::kError, "install() throwed exception: {}", e.what());
    } catch (...) {
      log::message(log::kError, "install() throwed exception");
    }
    return kExitLaunchFailure;
  }

  // Started while the system goes down (systemd's "stopping"): the version
  // line on standard error and nothing else.
  const bool stopping = env.systemStopping && env.systemStopping();
  if (stopping) {
    fmt::print(stderr, "version {}, built '{} {}', uuid '{}', time '{}', {}{}", kVersion, kBuildDate, kBuildTime,
               buildUuid(), start_text, "", "willshutdown");
    return 0;
  }
  log::message(log::kNotice, "version {}, built '{} {}', uuid '{}', karch {}, time '{}', {}{}", kVersion, kBuildDate,
               kBuildTime, buildUuid(), kernelArchitecture(), start_text, "", "launching");
  if (env.requireRoot && ::geteuid() != 0) {
    log::message(log::kCritical, "daemon can not work without root privileges");
    writeExitCode(kExitBadEuid);
    return loop_exit(kExitBadEuid);
  }

  if (argc >= 3 && std::strcmp(argv[1], "reset") == 0) {
    unsigned location = 0;
    if (std::sscanf(argv[2], "0x%x", &location) != 1) location = 0;
    loop_reset_mode(env, location);
    return 0;
  }

  // The socket directory holds the lock and the exit-code file: it is made
  // (and checked) first. A directory that fails the checks ends the start:
  // the lock, the exit code and the control socket would land where another
  // user decides. Nothing is written there.
  if (auto r = makeSecureSocketDirectory(paths().socketDir); r.is_err()) {
    log::message(log::kCritical, "{} -- not starting: the socket directory {} is not safe", r.error(),
                 paths().socketDir);
    return loop_exit(kExitPermissionsFailure);
  }

  int previous = writeExitCode(0);
  if (previous != 0) {
    log::message(log::kWarning, "Previous exit code is {}: {}", previous, exitCodeText(previous));
    log::message(log::kWarning, "not showing the '{}' alert: this build reports failures in the log only",
                 previous == kExitKernelExtensionLoadFailure ? "PrevDaemonLoadDriversFailed" : "PrevDaemonLaunchFailed");
  }

  auto lock = platform::InstanceLock::acquire(paths().lockFile());
  if (lock.is_err()) {
    log::message(log::kCritical, "Daemon is allready working - no new instances");
    writeExitCode(kExitDaemonAlreadyWorking);
    return loop_exit(kExitDaemonAlreadyWorking);
  }

  log::message(log::kNotice, "Versions of drivers:");
  log::message(log::kNotice, "       Kernel: {}", kernelRelease());
  log::message(log::kNotice, "     vhci-hcd: {}", vhciHcdPresent() ? "present" : "absent");
  log::startKernelLog();

  int result = runDaemon(env);
  // A pause before the exit code is reported, so that a restart by the
  // service manager does not race the last pass's sockets; not while the
  // system is going down.
  if (!(env.systemStopping && env.systemStopping())) loop_pause(env, 1);
  log::stopKernelLog();
  writeExitCode(result);
  if (result < 0) log::message(log::kError, "launch failed: {}", result);
  return loop_exit(result);
}

}  // namespace ivo

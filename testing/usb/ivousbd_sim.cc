// ivousbd-sim: the USB daemon's library run as the calling user in a
// temporary root, with fakes for systemd, logind and the console user. The
// deliverable accepts none of these options.
//
//   ivousbd-sim --socket-dir DIR --state-dir DIR [--log-file FILE | -d]
//               [--console-user UID|none] [--notify-file FILE]
//               [--sim-devices SCRIPT | --udev-ports] [--second-ms N]
//               [--reset LOCATIONID] [--ports-fail]
//
// --sim-devices: the USB ports are the timeline of simulated devices in the
// script (ivo/platform/sim_ports.hpp), shares open those devices; without
// it the simulator has no USB ports. --udev-ports: the deliverable's port
// source (sysfs and a udev monitor; the tests run it inside a umockdev
// testbed). --second-ms: each of the run loop's pauses of a second lasts N
// ms. --reset: the maintenance mode for the port at LOCATIONID ("0x...").
// --ports-fail: the port source refuses to start, as a udev monitor that
// cannot be opened (the device controller then does not start).
//
// The socket directory's parent must belong to the calling user and be
// writable by it alone (or sticky). Signals: SIGHUP restarts the servers,
// SIGINT and SIGTERM stop, SIGUSR1 dumps the state, SIGRTMIN makes the fake
// system sleep and SIGRTMIN+1 wake it. With --notify-file every readiness
// notice appends "READY=1", a stop "STOPPING=1", a restart "RELOADING=1".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <getopt.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/daemon.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/fakes.hpp"
#include "ivo/platform/sim_ports.hpp"

namespace {

class SimServiceManager final : public ivo::platform::ServiceManager {
 public:
  explicit SimServiceManager(std::string path) : path_(std::move(path)) {}
  void notifyReady() override { note("READY=1"); }
  void notifyReloading() override { note("RELOADING=1"); }
  void notifyStopping() override { note("STOPPING=1"); }

 private:
  void note(const char *text) {
    if (path_.empty()) return;
    std::ofstream(path_, std::ios::app) << text << "\n";
  }
  std::string path_;
};

// The bus of the current pass's timeline.
class SimBusRelay final : public ivo::UsbHostBus {
 public:
  ivo::IOReturn open(std::string_view portPath, std::shared_ptr<ivo::UsbHostDevice> *out) override {
    std::shared_ptr<ivo::platform::SimUsbBus> bus;
    {
      std::lock_guard lock(mutex_);
      bus = target_;
    }
    return bus ? bus->open(portPath, out) : ivo::io::kNoDevice;
  }
  void setTarget(std::shared_ptr<ivo::platform::SimUsbBus> bus) {
    std::lock_guard lock(mutex_);
    target_ = std::move(bus);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ivo::platform::SimUsbBus> target_;
};

}  // namespace

int main(int argc, char **argv) {
  ivo::blockDaemonSignals();
  sigset_t sleep_set;
  sigemptyset(&sleep_set);
  sigaddset(&sleep_set, SIGRTMIN);
  sigaddset(&sleep_set, SIGRTMIN + 1);
  pthread_sigmask(SIG_BLOCK, &sleep_set, nullptr);

  ivo::Paths p = ivo::defaultPaths();
  std::string log_file, notify_file, sim_devices, reset_location;
  bool debug = false, udev_ports = false, ports_fail = false;
  long second_ms = -1;
  uid_t console = ivo::platform::kNoUid;
  static const struct option options[] = {{"socket-dir", required_argument, nullptr, 's'},
                                          {"state-dir", required_argument, nullptr, 't'},
                                          {"log-file", required_argument, nullptr, 'l'},
                                          {"console-user", required_argument, nullptr, 'c'},
                                          {"notify-file", required_argument, nullptr, 'n'},
                                          {"sim-devices", required_argument, nullptr, 'D'},
                                          {"udev-ports", no_argument, nullptr, 'U'},
                                          {"second-ms", required_argument, nullptr, 'S'},
                                          {"reset", required_argument, nullptr, 'R'},
                                          {"ports-fail", no_argument, nullptr, 'F'},
                                          {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "d", options, nullptr)) != -1) {
    switch (c) {
      case 's': p.socketDir = optarg; break;
      case 't': p.stateDir = optarg; break;
      case 'l': log_file = optarg; break;
      case 'c': console = std::strcmp(optarg, "none") == 0 ? ivo::platform::kNoUid : static_cast<uid_t>(std::atoi(optarg)); break;
      case 'n': notify_file = optarg; break;
      case 'D': sim_devices = optarg; break;
      case 'U': udev_ports = true; break;
      case 'S': second_ms = std::atol(optarg); break;
      case 'R': reset_location = optarg; break;
      case 'F': ports_fail = true; break;
      case 'd': debug = true; break;
      default:
        std::fprintf(stderr, "usage: %s --socket-dir DIR --state-dir DIR [--log-file FILE | -d] "
                             "[--console-user UID|none] [--notify-file FILE] [--sim-devices SCRIPT | --udev-ports] "
                             "[--second-ms N] [--reset LOCATIONID] [--ports-fail]\n", argv[0]);
        return 2;
    }
  }
  if (p.socketDir == ivo::defaultPaths().socketDir || p.stateDir == ivo::defaultPaths().stateDir) {
    std::fprintf(stderr, "%s: --socket-dir and --state-dir are required\n", argv[0]);
    return 2;
  }
  p.logFile = log_file.empty() ? p.stateDir + "/daemon.log" : log_file;
  p.legacySettings.clear();
  p.parentOwner = ::geteuid();
  ivo::setPaths(p);
  std::string mkdir_state = p.stateDir;
  ::mkdir(mkdir_state.c_str(), 0755);
  ivo::platform::setConsoleUser(std::make_unique<ivo::platform::FakeConsoleUser>(console));
  if (debug)
    ivo::log::setup({ivo::log::Mode::Stdout, {}, 7});
  else
    ivo::log::setup({ivo::log::Mode::File, p.logFile,
                     ivo::log::levelFromSetting(ivo::config::getInt("loglevel"))});

  auto sleep = std::make_unique<ivo::platform::FakeSleepMonitor>();
  ivo::platform::FakeSleepMonitor *fake_sleep = sleep.get();
  std::thread([fake_sleep, sleep_set] {
    for (;;) {
      int s = 0;
      if (sigwait(&sleep_set, &s) != 0) continue;
      if (s == SIGRTMIN)
        fake_sleep->sleep();
      else
        fake_sleep->wake();
    }
  }).detach();

  ivo::DaemonEnvironment env;
  env.service = std::make_unique<SimServiceManager>(notify_file);
  env.sleep = std::move(sleep);
  env.jobs = std::make_unique<ivo::platform::FakeJobControl>();
  env.requireRoot = false;
  if (!sim_devices.empty()) {
    std::ifstream in(sim_devices);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!in || !ivo::platform::SimDeviceTimeline::fromScript(script, &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], sim_devices.c_str(), in ? error.c_str() : "cannot be read");
      return 2;
    }
    // Each pass gets the timeline from its start; the devices' bus is the
    // timeline's.
    auto bus = std::make_shared<SimBusRelay>();
    env.bus = bus;
    env.makePorts = [script, bus]() -> std::unique_ptr<ivo::UsbPortSource> {
      auto timeline = ivo::platform::SimDeviceTimeline::fromScript(script);
      bus->setTarget(timeline->bus());
      return timeline;
    };
  }
  if (udev_ports) env.makePorts = ivo::makeUdevPortSource;
  if (ports_fail) {
    struct Refusing final : ivo::UsbPortSource {
      bool start(BatchHandler) override { return false; }
      void stop() override {}
    };
    env.makePorts = [] { return std::make_unique<Refusing>(); };
  }
  if (second_ms >= 0)
    env.pause = [second_ms](int seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(second_ms * seconds));
    };
  std::string reset_word = "reset";
  char *args[] = {argv[0], reset_word.data(), reset_location.data(), nullptr};
  int status = reset_location.empty() ? ivo::daemonMain(1, args, env) : ivo::daemonMain(3, args, env);
  std::fflush(stdout);
  std::_Exit(status);
}

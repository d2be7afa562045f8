// The process of ivousbd-IOUSBHost: its modes, the start checks (root, one
// instance), the run loop in passes (SIGHUP and system sleep start the next
// pass, SIGINT and SIGTERM end the daemon, SIGUSR1 dumps the state), the
// exit-code file, and the install mode that sets the systemd unit up.
//
// The deliverable runs it with the system's platform; the simulator
// (testing/usb/ivousbd-sim) with fakes, as the calling user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ivo/local_device_manager.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/usb_host.hpp"
#include "ivo/usb_ports.hpp"
#include "wuk/runtime/result.h"

namespace ivo {

struct DaemonEnvironment {
  std::unique_ptr<platform::ServiceManager> service;
  std::unique_ptr<platform::SleepMonitor> sleep;
  std::unique_ptr<platform::JobControl> jobs;
  // Group lookups of the install mode (the tests answer them).
  std::function<wuk::Result<gid_t, int>(const std::string &)> lookupGroup;
  // Whether systemd runs this system (the install mode needs it to start
  // the unit); unset: it does (the tests' fake job control answers for it).
  std::function<bool()> systemdRunning;
  // Whether the system is shutting down; unset: it is not.
  std::function<bool()> systemStopping;
  // The deliverable requires effective uid 0; the simulator runs as the
  // calling user.
  bool requireRoot = true;
  // Waits of the run loop (the second before the rebuild after a wake, the
  // second at the end).
  std::function<void(int seconds)> pause;
  // The USB ports of each pass (udev, or the simulator's timeline), the bus
  // the shares open devices on (libusb, or the simulated devices), and the
  // translator of each share (the server side; by default every request
  // comes back as it went).
  std::function<std::unique_ptr<UsbPortSource>()> makePorts;
  std::shared_ptr<UsbHostBus> bus;
  LocalDeviceManager::ShareTranslators translators;
};

// The environment of the deliverable: sd_notify, logind, systemctl.
DaemonEnvironment systemEnvironment();

// The signals the run loop takes with sigwaitinfo; they must be blocked in
// every thread, so this runs before any thread starts.
void blockDaemonSignals();

// The command line as a person types it: the service (no argument, or -d
// for debug lines on standard output), "install", or "reset 0xLOCATION".
// -h/--help prints the usage; anything else is refused with what is
// accepted, before the log, the socket directory or a device is touched.
// Returns the exit status to end with (0 after the usage, kExitUsage for a
// refused command line), or -1 to go on with `normalized` as the argument
// vector (the program's name first).
inline constexpr int kExitUsage = 64;
int checkDaemonCommandLine(int argc, char **argv, std::vector<std::string> &normalized);

// The process entry after the log set-up: the exit status.
int daemonMain(int argc, char **argv, DaemonEnvironment &env);
// The log set-up of the command line ("install": console lines; -d: full
// lines on standard output; else the log file).
void setUpDaemonLog(int argc, char **argv);

// The install mode: 0 or an exit code.
int installDaemon(DaemonEnvironment &env);
// The program being run (the one the unit starts).
std::string installedProgram();
// Why systemd could not run `program` from a unit (an empty text when it
// can): the install mode refuses such a path.
std::string unitProgramRefusal(const std::string &program);
// The systemd unit the install mode writes for `program`.
std::string unitText(const std::string &program);

}  // namespace ivo

// The command dispatcher's daemon-level commands: "version",
// "protocol_version", "loglevel", "plugged_devices" (without a device
// manager: the end marker only), "reload_daemon" and "stop_daemon". The
// device commands belong to the device managers, which this daemon does not
// run yet: they are logged as bad commands.
#pragma once

#include <mutex>
#include <string>

namespace ivo {

class Control {
 public:
  // One complete body from a connection (-1: from inside the daemon, as
  // root).
  void dispatch(int connection, std::string body);

 private:
  void send(const std::string &body, int connection);
  bool fromRoot(int connection);
  std::mutex commandMutex_;
};

}  // namespace ivo

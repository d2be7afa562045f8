// The command dispatcher's daemon-level commands: "version",
// "protocol_version", "loglevel", "compress", "reload_daemon" and
// "stop_daemon"; the listings answer with their end markers alone, as the
// device and remote tables are empty without the device managers, which
// this daemon does not run yet. The device commands are checked (the
// "share_id" id, the device text) and then logged as not served.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ivo {

class Control {
 public:
  // One complete body from a connection (-1: from inside the daemon, as
  // root).
  void dispatch(int connection, std::string body);

 private:
  void send(const std::string &body, int connection);
  bool fromRoot(int connection);
  void compress(int connection, const std::string &body, const std::vector<std::string> &args);
  void deviceCommand(int connection, const std::string &name, const std::string &body,
                     const std::vector<std::string> &args, bool local);
  std::mutex commandMutex_;
};

}  // namespace ivo

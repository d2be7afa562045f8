// Follows the USB daemon while the window shows its list: a control
// connection of its own on which the daemon's broadcasts arrive, so that a
// device plugged in or pulled out, the daemon gone and the daemon back each
// call for a new query. The list itself always comes from a query.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zul::usb_devices {

class DeviceWatch {
 public:
  // `changed` runs on the watch's thread (the runtime's blocking pool);
  // `retry`: seconds between attempts to reach a daemon that is not there.
  DeviceWatch(std::function<void()> changed, std::string path, double retry = 1.0);
  explicit DeviceWatch(std::function<void()> changed);
  // Stops the watch: its connection is shut down and `changed` not called again.
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch &) = delete;
  DeviceWatch &operator=(const DeviceWatch &) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::usb_devices

// The simulator's USB ports: a timeline of simulated devices plugged and
// unplugged, as a port source for the local device manager and a bus on
// which the shares open them.
//
// Script, one statement a line ("#" comments):
//   device PATH [ports=N]   a device at the port path ("1-1.2"), plugged at
//     ...                   once; the lines up to "end" are its script
//   end                     (ivo/platform/sim_usb_device.hpp); ports=N
//                           makes it a hub of N ports
//   wait MS                 pause the timeline
//   await FILE              pause the timeline until FILE exists (a test
//                           says when the next step comes)
//   unplug PATH             the device leaves (its transfers fail)
//   plug PATH               a device defined earlier comes back
// The devices defined before the first "wait" or "await" are the ones
// present at start.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/serial_queue.hpp"
#include "ivo/usb_ports.hpp"

namespace ivo::platform {

class SimDeviceTimeline : public UsbPortSource {
 public:
  // Null with `error` ("line N: ...") when the script is wrong.
  static std::unique_ptr<SimDeviceTimeline> fromScript(std::string_view script, std::string *error = nullptr);
  ~SimDeviceTimeline() override;

  bool start(BatchHandler handler) override;
  void stop() override;
  std::shared_ptr<SimUsbBus> bus() const { return bus_; }
  // The simulated device defined at the port path, or null.
  std::shared_ptr<SimUsbDevice> device(const std::string &portPath) const;

 private:
  struct Step {
    enum Kind { Plug, Unplug, Wait, Await } kind;
    std::string path;
    int ms = 0;
  };
  struct Defined {
    std::shared_ptr<SimUsbDevice> device;
    int ports = 0;
  };
  SimDeviceTimeline() = default;
  PortEvent eventFor(const std::string &path, bool attach);
  void run(std::size_t from);

  std::shared_ptr<SimUsbBus> bus_ = std::make_shared<SimUsbBus>();
  std::map<std::string, Defined> defined_;
  std::vector<Step> steps_;
  BatchHandler handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false, running_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace ivo::platform

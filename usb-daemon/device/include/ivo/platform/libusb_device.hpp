// Real USB devices through libusb: a device is found by its port path
// ("3-1.2": bus number and the port numbers from the root hub), captured by
// opening it with the kernel drivers detached automatically while an
// interface is claimed, and driven with asynchronous transfers that
// complete on the bus's one event thread. Every libusb result goes through
// the tables of ivo/platform/libusb_status.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ivo/usb_host.hpp"

struct libusb_context;

namespace ivo::platform {

class LibusbBus : public UsbHostBus, public std::enable_shared_from_this<LibusbBus> {
 public:
  // Null (logged) when libusb cannot be initialised.
  static std::shared_ptr<LibusbBus> create();
  ~LibusbBus() override;

  IOReturn open(std::string_view portPath, std::shared_ptr<UsbHostDevice> *out) override;
  // The port paths of the devices libusb sees now.
  std::vector<std::string> portPaths();
  libusb_context *context() const { return context_; }

 private:
  LibusbBus() = default;
  void runEvents();

  libusb_context *context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread events_;
};

}  // namespace ivo::platform

// Where the local device manager learns of USB devices appearing and
// leaving: a source that reports the devices present at start as one batch,
// then every change. On Linux it is libudev (sysfs enumeration and a udev
// monitor on usb/usb_device); the simulator has a timeline of simulated
// devices plugged and unplugged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivo/pnp_info.hpp"
#include "ivo/usb_host.hpp"

namespace ivo {

struct PortEvent {
  bool attach = true;
  std::uint32_t locationID = 0;
  std::string portPath;       // "3-1.2"
  PnPInfo info;               // filled on attach
  bool onVirtualController = false;
  std::string sysfsPath;      // the device's sysfs directory; empty when there is none
};

class UsbPortSource {
 public:
  using BatchHandler = std::function<void(std::vector<PortEvent>)>;
  virtual ~UsbPortSource() = default;
  // Reports the present devices as the first batch (possibly empty), then
  // each change, from the source's own thread or queue.
  virtual bool start(BatchHandler handler) = 0;
  // After it returns no handler runs.
  virtual void stop() = 0;
};

// libudev: the "usb_device" devices of the "usb" subsystem. Devices that no
// locationID can hold are logged once and not reported.
std::unique_ptr<UsbPortSource> makeUdevPortSource();

// The identity of an open device from its descriptors (device,
// configuration 1, strings), for devices without sysfs.
PnPInfo pnpInfoFromDevice(UsbHostDevice &device, std::uint32_t locationID);

}  // namespace ivo

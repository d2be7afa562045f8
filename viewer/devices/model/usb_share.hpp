// The session's USB sharing over the framework's USB object: share and
// unshare with their failures, the device list's updates (reconciling the
// requests in flight, remembering devices that reached "shared") and the
// enrolled keys sent whenever they change or sharing becomes available.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/model/usb_devices.hpp"

namespace zul::viewer::devices {

class RemoteUsb {
 public:
  virtual ~RemoteUsb() = default;
  virtual void share(const UsbDeviceInfo &device, std::function<void(std::optional<std::string> error)> done) = 0;
  virtual void unshare(const UsbDeviceInfo &device, std::function<void(std::optional<std::string> error)> done) = 0;
  virtual void set_auto_share_enrolled(const std::vector<std::string> &keys) = 0;
};

class UsbShareCoordinator : public std::enable_shared_from_this<UsbShareCoordinator> {
 public:
  // `failure` gets the title ("Share <name> failed") and the error text.
  UsbShareCoordinator(UsbDevices &model, std::function<void(const std::string &, const std::string &)> failure);
  void attach(std::shared_ptr<RemoteUsb> usb) { usb_ = std::move(usb); }
  void detach() { usb_.reset(); }

  void share(const UsbDevice &device);
  void unshare(const UsbDevice &device);
  void devices_changed(const std::vector<UsbDeviceInfo> &devices);
  void sharing_available_changed(bool available);
  void auto_share_switched(bool on, const UsbDevice &device);

 private:
  void send_enrolled();
  UsbDevices &model_;
  std::function<void(const std::string &, const std::string &)> failure_;
  std::shared_ptr<RemoteUsb> usb_;
};

}  // namespace zul::viewer::devices

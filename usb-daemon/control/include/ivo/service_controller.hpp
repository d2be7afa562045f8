// The service controller: starts the local device manager, then the
// connection manager, stops them in the other order, makes the checks that
// come before a local share, and turns the device manager's reports (port
// changes, clients starting and ending, share results) into control
// messages through the command centre.
#pragma once

#include <string>

#include "ivo/connection_manager.hpp"
#include "ivo/device.hpp"
#include "ivo/local_device_manager.hpp"

namespace vantorix {

class IvousbController {
 public:
  IvousbController(ivo::LocalDeviceManager &devices, ivo::ConnectionManager &connections, std::string dataSocket);
  ~IvousbController();
  IvousbController(const IvousbController &) = delete;
  IvousbController &operator=(const IvousbController &) = delete;
  static IvousbController *instance();

  // 0 or the errno of the manager that failed to start.
  int start();
  void stop();
  bool share(Device &device);

  void onPortChange(const ivo::DeviceInfo &port, const ivo::PnPInfo &info, bool last);
  void onClientConnection(const Device &device, bool connected);
  void onShareResult(const Device &device, bool shared, bool acquired);

 private:
  ivo::LocalDeviceManager &devices_;
  ivo::ConnectionManager &connections_;
  std::string dataSocket_;
};

}  // namespace vantorix

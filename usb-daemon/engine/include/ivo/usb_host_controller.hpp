// The virtual USB host controller: devices on the far side of a session
// appear on it as local USB devices. It registers two controller
// interfaces with the host-controller framework (A: low, full and high
// speed; B: SuperSpeed), answers the controller, port, device and endpoint
// commands the USB stack sends, and turns the transfer messages of an
// endpoint into requests to its delegate, which answers them later with
// CompleteTransfer.
//
// Every handler runs under the controller's lock (the framework's commands
// and doorbells, AttachDevice, DetachDevice, CompleteTransfer): one at a
// time, re-entrantly from the delegate's own calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ivo/platform/host_controller_framework.hpp"

namespace ivo {

class IOUSBHostController {
 public:
  class Delegate {
   public:
    virtual void EnqueueTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint, std::uint8_t type,
                                 std::uint8_t direction, const std::uint8_t *setup, std::uint8_t *buffer,
                                 std::uint32_t length) = 0;
    virtual void CancelTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint, std::uint8_t type,
                                std::uint8_t direction) = 0;
    virtual void ResetPort(int port, std::uint64_t deviceId) = 0;
    virtual void ResetEndpoint(std::uint64_t deviceId, std::uint8_t endpointAddress, std::uint8_t type,
                               std::uint8_t direction, bool flag) = 0;
    virtual void DeviceDetached(std::uint64_t deviceId) = 0;

   protected:
    ~Delegate() = default;
  };

  IOUSBHostController(Delegate &delegate, std::shared_ptr<hci::Framework> framework);
  virtual ~IOUSBHostController();
  IOUSBHostController(const IOUSBHostController &) = delete;
  IOUSBHostController &operator=(const IOUSBHostController &) = delete;

  bool Startup(int ports);
  bool isStarted();
  void Shutdown();
  // speed: 1 low, 2 full, 3 high, 4 wireless, 5 super.
  bool AttachDevice(std::uint64_t deviceId, int speed);
  int DetachDevice(std::uint64_t deviceId);
  bool CompleteTransfer(std::uint64_t key, const std::uint8_t *data, std::uint32_t length, std::uint32_t error);

  // The capabilities data for `ports` ports.
  static std::vector<hci::Message> capabilities(int ports);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivo

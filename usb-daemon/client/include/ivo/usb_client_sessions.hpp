// The sessions of the virtual host controller's devices: the controller's
// delegate, which hands each device's transfers to that device's client
// translator as transfer request records, and each completion record back
// to the controller. A session joins a virtual device id to its client;
// the controller calls in under its own lock (re-entrantly, also from a
// completion that the client gives at once), and completions that arrive
// later (the far side's answers, on the client's receive path) take the
// same lock through `CompleteTransfer`.
//
// Records: the transfer context is the controller's transfer key (device
// address and endpoint), the device id the low 32 bits of the virtual
// device id, the pipe word the transfer type (bits 30-31), the endpoint
// number (bits 15-18) and the direction (bit 7). An isochronous transfer
// goes as one packet of its whole length at frame 0: the controller's
// transfer messages carry no packet list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ivo/usb_client.hpp"
#include "ivo/usb_host_controller.hpp"

namespace ivo {

class ClientSessions final : public IOUSBHostController::Delegate {
 public:
  ClientSessions() = default;
  ClientSessions(const ClientSessions &) = delete;
  ClientSessions &operator=(const ClientSessions &) = delete;

  // The controller completions go to (set before a device is attached).
  void setController(IOUSBHostController *controller);
  // The virtual device `deviceId` is served by `client` from now on.
  void add(std::uint64_t deviceId, std::shared_ptr<Client> client);
  // Ends the session: the client is shut down (its transfers complete
  // aborted).
  void remove(std::uint64_t deviceId);
  std::shared_ptr<Client> client(std::uint64_t deviceId);
  std::size_t count();

  // The transfer request record of a controller transfer (exposed for the
  // tests' tables).
  static buffer transferRecord(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint, std::uint8_t type,
                               std::uint8_t direction, const std::uint8_t *setup, const std::uint8_t *data,
                               std::uint32_t length);

  void EnqueueTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint, std::uint8_t type,
                       std::uint8_t direction, const std::uint8_t *setup, std::uint8_t *buffer,
                       std::uint32_t length) override;
  void CancelTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint, std::uint8_t type,
                      std::uint8_t direction) override;
  void ResetPort(int port, std::uint64_t deviceId) override;
  void ResetEndpoint(std::uint64_t deviceId, std::uint8_t endpointAddress, std::uint8_t type, std::uint8_t direction,
                     bool flag) override;
  void DeviceDetached(std::uint64_t deviceId) override;

 private:
  void complete(std::uint64_t key, bool in, bool isoch, const buffer &record);

  std::mutex lock_;
  IOUSBHostController *controller_ = nullptr;
  std::map<std::uint64_t, std::shared_ptr<Client>> sessions_;
};

}  // namespace ivo

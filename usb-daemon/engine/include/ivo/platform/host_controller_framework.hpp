// The host-controller framework under the virtual USB host controller: what
// a user-space controller interface offers (its controller, port, device and
// endpoint state machines, command inspection and responses, doorbells,
// transfer messages and their completions). The operating system's USB
// stack drives the controller through it with 16-byte messages. The
// simulated framework (sim_host_controller_framework.hpp) implements it for
// tests, driven by a scripted host.
//
// A call fails when it returns false or leaves a non-zero code in its Error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ivo::hci {

// Control word bits: 0-5 type, 14 no response expected, 15 valid; 16-19
// the port count or number in capabilities, 16-23 the frame and 24 ASAP in
// an isochronous transfer.
struct Message {
  std::uint32_t control = 0;
  std::uint32_t data0 = 0;
  std::uint64_t data1 = 0;
  std::uint32_t type() const { return control & 0x3F; }
  bool noResponse() const { return (control & (1u << 14)) != 0; }
  bool valid() const { return (control & (1u << 15)) != 0; }
};

namespace msg {
inline constexpr std::uint32_t kControllerPowerOn = 0x10, kControllerPowerOff = 0x11, kControllerStart = 0x12,
                               kControllerPause = 0x13, kControllerFrameNumber = 0x14, kPortPowerOn = 0x18,
                               kPortPowerOff = 0x19, kPortResume = 0x1a, kPortSuspend = 0x1b, kPortReset = 0x1c,
                               kPortDisable = 0x1d, kPortStatus = 0x1e, kDeviceCreate = 0x20, kDeviceDestroy = 0x21,
                               kDeviceStart = 0x22, kDevicePause = 0x23, kDeviceUpdate = 0x24, kEndpointCreate = 0x28,
                               kEndpointDestroy = 0x29, kEndpointPause = 0x2b, kEndpointUpdate = 0x2c,
                               kEndpointReset = 0x2d, kEndpointSetNextTransfer = 0x2e, kSetupTransfer = 0x38,
                               kNormalTransfer = 0x39, kStatusTransfer = 0x3a, kIsochTransfer = 0x3b, kLink = 0x3c;
}  // namespace msg

struct Error {
  int code = 0;
};

class ControllerStateMachine {
 public:
  virtual ~ControllerStateMachine() = default;
  virtual int state() = 0;
  virtual bool inspect(const Message &command, Error &error) = 0;
  virtual bool respond(const Message &command, int status, Error &error) = 0;
  virtual bool respondFrame(const Message &command, int status, std::uint64_t frame, std::uint64_t timestamp,
                            Error &error) = 0;
  virtual bool enqueueUpdatedFrame(std::uint64_t frame, std::uint64_t timestamp, Error &error) = 0;
};

class PortStateMachine {
 public:
  virtual ~PortStateMachine() = default;
  virtual int state() = 0;
  virtual int portNumber() = 0;
  virtual bool powered() = 0;
  virtual void setPowered(bool on) = 0;
  virtual bool connected() = 0;
  virtual void setConnected(bool on) = 0;
  virtual int speed() = 0;
  virtual int linkState() = 0;
  virtual bool updateLinkState(int linkState, int speed, bool inhibitLinkStateChange, Error &error) = 0;
  virtual bool inspect(const Message &command, Error &error) = 0;
  virtual bool respond(const Message &command, int status, Error &error) = 0;
};

class DeviceStateMachine {
 public:
  virtual ~DeviceStateMachine() = default;
  virtual int state() = 0;
  virtual int deviceAddress() = 0;
  virtual bool inspect(const Message &command, Error &error) = 0;
  virtual bool respond(const Message &command, int status, Error &error) = 0;
  virtual bool respondWithAddress(const Message &command, int status, int deviceAddress, Error &error) = 0;
};

class EndpointStateMachine {
 public:
  virtual ~EndpointStateMachine() = default;
  virtual int state() = 0;
  virtual int deviceAddress() = 0;
  virtual int endpointAddress() = 0;
  virtual bool inspect(const Message &command, Error &error) = 0;
  virtual bool respond(const Message &command, int status, Error &error) = 0;
  virtual bool processDoorbell(std::uint32_t doorbell, Error &error) = 0;
  // The message at the endpoint's current position, or null.
  virtual const Message *currentTransferMessage() = 0;
  virtual bool enqueueTransferCompletion(const Message *message, int status, std::uint32_t length, Error &error) = 0;
};

class ControllerInterface {
 public:
  virtual ~ControllerInterface() = default;
  virtual const std::vector<Message> &capabilities() = 0;
  virtual std::shared_ptr<ControllerStateMachine> controllerStateMachine() = 0;
  virtual std::shared_ptr<PortStateMachine> portStateMachineForCommand(const Message &command, Error &error) = 0;
  virtual std::shared_ptr<DeviceStateMachine> createDeviceStateMachine(const Message &command, Error &error) = 0;
  virtual std::shared_ptr<EndpointStateMachine> createEndpointStateMachine(const Message &command, Error &error) = 0;
  virtual bool enqueueInterrupt(const Message &message, Error &error) = 0;
};

using CommandHandler = std::function<void(ControllerInterface &, const Message &)>;
using DoorbellHandler = std::function<void(ControllerInterface &, const std::vector<std::uint32_t> &)>;

class Framework {
 public:
  virtual ~Framework() = default;
  // A registered controller interface, or null (with the code).
  virtual std::shared_ptr<ControllerInterface> createInterface(const std::vector<Message> &capabilities,
                                                               int interruptRateHz, CommandHandler commands,
                                                               DoorbellHandler doorbells, Error &error) = 0;
  // A monotonic tick count and the nanoseconds of one tick (numer/denom).
  virtual std::uint64_t ticks() = 0;
  virtual std::uint32_t timebaseNumer() { return 1; }
  virtual std::uint32_t timebaseDenom() { return 1; }
};

}  // namespace ivo::hci

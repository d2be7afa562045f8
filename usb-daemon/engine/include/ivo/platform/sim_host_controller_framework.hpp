// A simulated host-controller framework for tests: a scripted host sends
// the commands and doorbells, and reads back every response, link-state
// update, interrupt and transfer completion. The state machines follow
// the states the controller expects: controller 0 off, 1 on, 2 running;
// port 0 off, 1 powered and free, 2 suspended, 3 connected and active;
// device 1 created, 2 started; endpoint 2 idle, 3 active (a doorbell),
// 1 paused. A port command names its port in data word 0 bits 0-3; an
// endpoint create points data word 1 at the endpoint descriptor and names
// the device address in data word 0 bits 0-7. The clock is `now`
// (nanoseconds).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ivo/platform/host_controller_framework.hpp"

namespace ivo::hci {

struct SimResponse {
  Message command;
  int status = 0;
  std::optional<int> address;
  std::optional<std::uint64_t> frame, timestamp;
};

struct SimCompletion {
  Message message;
  int status = 0;
  std::uint32_t length = 0;
};

class SimEndpoint;
class SimPort;

class SimInterface final : public ControllerInterface, public std::enable_shared_from_this<SimInterface> {
 public:
  SimInterface(std::vector<Message> capabilities, CommandHandler commands, DoorbellHandler doorbells);
  const std::vector<Message> &capabilities() override { return capabilities_; }
  std::shared_ptr<ControllerStateMachine> controllerStateMachine() override;
  std::shared_ptr<PortStateMachine> portStateMachineForCommand(const Message &command, Error &error) override;
  std::shared_ptr<DeviceStateMachine> createDeviceStateMachine(const Message &command, Error &error) override;
  std::shared_ptr<EndpointStateMachine> createEndpointStateMachine(const Message &command, Error &error) override;
  bool enqueueInterrupt(const Message &message, Error &error) override;

  // The scripted host.
  void command(const Message &m);
  void doorbells(const std::vector<std::uint32_t> &d);
  std::shared_ptr<SimPort> port(int number);
  // The endpoint `endpoint` of the device at `address`, or null.
  std::shared_ptr<SimEndpoint> endpoint(int address, int endpoint);

  std::vector<SimResponse> responses;
  std::vector<Message> interrupts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> updatedFrames;
  bool failDeviceCreate = false, failInspect = false;
  int controllerState = 0;

 private:
  friend class SimController;
  friend class SimPort;
  friend class SimDevice;
  friend class SimEndpoint;
  std::vector<Message> capabilities_;
  CommandHandler commands_;
  DoorbellHandler doorbells_;
  std::shared_ptr<ControllerStateMachine> controller_;
  std::map<int, std::shared_ptr<SimPort>> ports_;
  std::vector<std::shared_ptr<SimEndpoint>> endpoints_;
};

class SimPort final : public PortStateMachine {
 public:
  SimPort(SimInterface &owner, int number) : owner_(owner), number_(number) {}
  int state() override;
  int portNumber() override { return number_; }
  bool powered() override { return powered_; }
  void setPowered(bool on) override { powered_ = on; }
  bool connected() override { return connected_; }
  void setConnected(bool on) override { connected_ = on; }
  int speed() override { return speed_; }
  int linkState() override { return link_; }
  bool updateLinkState(int linkState, int speed, bool inhibit, Error &error) override;
  bool inspect(const Message &command, Error &error) override;
  bool respond(const Message &command, int status, Error &error) override;
  // Every link-state update as (state, speed).
  std::vector<std::pair<int, int>> linkUpdates;

 private:
  SimInterface &owner_;
  int number_;
  bool powered_ = false, connected_ = false;
  int speed_ = 0, link_ = 0;
};

class SimEndpoint final : public EndpointStateMachine {
 public:
  SimEndpoint(SimInterface &owner, int device, int endpoint) : owner_(owner), device_(device), endpoint_(endpoint) {}
  int state() override { return state_; }
  int deviceAddress() override { return device_; }
  int endpointAddress() override { return endpoint_; }
  bool inspect(const Message &command, Error &error) override;
  bool respond(const Message &command, int status, Error &error) override;
  bool processDoorbell(std::uint32_t doorbell, Error &error) override;
  const Message *currentTransferMessage() override { return ring.empty() ? nullptr : &ring.front(); }
  bool enqueueTransferCompletion(const Message *message, int status, std::uint32_t length, Error &error) override;

  std::deque<Message> ring;
  std::vector<SimCompletion> completions;
  bool refuseCompletion = false;

 private:
  SimInterface &owner_;
  int device_, endpoint_;
  int state_ = 2;
};

class SimFramework final : public Framework {
 public:
  std::shared_ptr<ControllerInterface> createInterface(const std::vector<Message> &capabilities, int interruptRateHz,
                                                       CommandHandler commands, DoorbellHandler doorbells,
                                                       Error &error) override;
  std::uint64_t ticks() override { return now; }

  std::vector<std::shared_ptr<SimInterface>> interfaces;
  std::vector<int> interruptRates;
  // The next registrations fail with code 0xe00002bc.
  int failRegistrations = 0;
  std::uint64_t now = 0;
};

}  // namespace ivo::hci

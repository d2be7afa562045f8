/*
 * Simulates a USB host controller in memory. SimFramework creates interfaces, and a SimInterface
 * hands out state machines for the controller, ports, devices and endpoints. These append their
 * responses to lists on the interface and track state as small integers, so a caller can drive
 * commands in and then look at what was recorded. Public flags and counters such as failInspect
 * and failRegistrations force error paths, with a distinct error code for most kinds of refusal.
 */
#include "ivo/platform/sim_host_controller_framework.hpp"

namespace ivo::hci {

class SimController final : public ControllerStateMachine {
 public:
  explicit SimController(SimInterface &owner) : owner_(owner) {}
  int state() override { return owner_.controllerState; }
  bool inspect(const Message &, Error &error) override {
    if (owner_.failInspect) error.code = 1;
    return !owner_.failInspect;
  }
  // The state follows the command type whatever the status is: start gives 2, a following pause
  // gives 1 and power off gives 0. Other commands are recorded without a state change. The three
  // empty fields are the address, frame and timestamp, which other respond variants fill in.
  bool respond(const Message &command, int status, Error &) override {
    owner_.responses.push_back({command, status, std::nullopt, std::nullopt, std::nullopt});
    switch (command.type()) {
      case msg::kControllerPowerOn: owner_.controllerState = 1; break;
      case msg::kControllerPowerOff: owner_.controllerState = 0; break;
      case msg::kControllerStart: owner_.controllerState = 2; break;
      case msg::kControllerPause: owner_.controllerState = 1; break;
      default: break;
    }
    return true;
  }
  bool respondFrame(const Message &command, int status, std::uint64_t frame, std::uint64_t timestamp,
                    Error &) override {
    owner_.responses.push_back({command, status, std::nullopt, frame, timestamp});
    return true;
  }
  bool enqueueUpdatedFrame(std::uint64_t frame, std::uint64_t timestamp, Error &) override {
    owner_.updatedFrames.emplace_back(frame, timestamp);
    return true;
  }

 private:
  // A plain reference, because the interface owns this object through controller_ and a shared
  // pointer back would form a cycle. The state machine must not be used after its interface is
  // gone.
  SimInterface &owner_;
};

class SimDevice final : public DeviceStateMachine {
 public:
  explicit SimDevice(SimInterface &owner) : owner_(owner) {}
  int state() override { return state_; }
  int deviceAddress() override { return address_; }
  bool inspect(const Message &, Error &error) override {
    if (owner_.failInspect) error.code = 1;
    return !owner_.failInspect;
  }
  bool respond(const Message &command, int status, Error &) override {
    owner_.responses.push_back({command, status, std::nullopt, std::nullopt, std::nullopt});
    if (command.type() == msg::kDeviceStart) state_ = 2;
    if (command.type() == msg::kDevicePause) state_ = 1;
    if (command.type() == msg::kDeviceDestroy) state_ = 0;
    return true;
  }
  // The only place where the device gets its address. It also moves the device to state 1, the
  // same state a pause leads to.
  bool respondWithAddress(const Message &command, int status, int address, Error &) override {
    owner_.responses.push_back({command, status, address, std::nullopt, std::nullopt});
    address_ = address;
    state_ = 1;
    return true;
  }

 private:
  SimInterface &owner_;
  int state_ = 0, address_ = 0;
};

SimInterface::SimInterface(std::vector<Message> capabilities, CommandHandler commands, DoorbellHandler doorbells)
    : capabilities_(std::move(capabilities)), commands_(std::move(commands)), doorbells_(std::move(doorbells)) {
  controller_ = std::make_shared<SimController>(*this);
}

std::shared_ptr<ControllerStateMachine> SimInterface::controllerStateMachine() { return controller_; }

// Finds only ports that a command has already brought into being through
// portStateMachineForCommand(), and returns null for others without creating an entry.
std::shared_ptr<SimPort> SimInterface::port(int number) {
  auto it = ports_.find(number);
  return it != ports_.end() ? it->second : nullptr;
}

std::shared_ptr<SimEndpoint> SimInterface::endpoint(int address, int endpoint) {
  for (auto &e : endpoints_)
    if (e->deviceAddress() == address && e->endpointAddress() == endpoint) return e;
  return nullptr;
}

std::shared_ptr<PortStateMachine> SimInterface::portStateMachineForCommand(const Message &command, Error &error) {
  const int number = static_cast<int>(command.data0 & 0x0F);
  // The port count is in bits 16 to 19 of the first capability's control word. With 0x00020000
  // there are two ports, so numbers 1 and 2 are accepted while 0 and 3 fail with code 2. An empty
  // capability list means no ports, and every number is refused.
  const int ports = capabilities_.empty() ? 0 : static_cast<int>((capabilities_[0].control >> 16) & 0x0F);
  if (number < 1 || number > ports) {
    error.code = 2;
    return nullptr;
  }
  // Created on first use and then reused, so a port keeps its power, connection and link state
  // between commands.
  auto &p = ports_[number];
  if (!p) p = std::make_shared<SimPort>(*this, number);
  return p;
}

std::shared_ptr<DeviceStateMachine> SimInterface::createDeviceStateMachine(const Message &, Error &error) {
  if (failDeviceCreate) {
    error.code = 3;
    return nullptr;
  }
  return std::make_shared<SimDevice>(*this);
}

std::shared_ptr<EndpointStateMachine> SimInterface::createEndpointStateMachine(const Message &command,
                                                                               Error &error) {
  // data1 carries the address of an endpoint descriptor in this process, and the byte at offset 2
  // is the endpoint address. The caller must keep at least three bytes readable there during the
  // call. A null pointer is refused with code 4.
  const auto *d = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(command.data1));
  if (d == nullptr) {
    error.code = 4;
    return nullptr;
  }
  auto e = std::make_shared<SimEndpoint>(*this, static_cast<int>(command.data0 & 0xFF), d[2]);
  endpoints_.push_back(e);
  return e;
}

bool SimInterface::enqueueInterrupt(const Message &message, Error &) {
  interrupts.push_back(message);
  return true;
}

void SimInterface::command(const Message &m) {
  // An empty handler is skipped, as calling an empty std::function would throw.
  if (commands_) commands_(*this, m);
}

void SimInterface::doorbells(const std::vector<std::uint32_t> &d) {
  if (doorbells_) doorbells_(*this, d);
}

// Power outranks connection, and connection outranks the link. A powered, connected port reports 2
// when the link state is 3 and 3 for any other link state, while an unpowered one reports 0 even
// if connected.
int SimPort::state() {
  if (!powered_) return 0;
  if (!connected_) return 1;
  return link_ == 3 ? 2 : 3;
}

bool SimPort::updateLinkState(int linkState, int speed, bool, Error &) {
  link_ = linkState;
  speed_ = speed;
  linkUpdates.emplace_back(linkState, speed);
  return true;
}

bool SimPort::inspect(const Message &, Error &error) {
  if (owner_.failInspect) error.code = 1;
  return !owner_.failInspect;
}

bool SimPort::respond(const Message &command, int status, Error &) {
  owner_.responses.push_back({command, status, std::nullopt, std::nullopt, std::nullopt});
  return true;
}

bool SimEndpoint::inspect(const Message &, Error &error) {
  if (owner_.failInspect) error.code = 1;
  return !owner_.failInspect;
}

bool SimEndpoint::respond(const Message &command, int status, Error &) {
  owner_.responses.push_back({command, status, std::nullopt, std::nullopt, std::nullopt});
  if (command.type() == msg::kEndpointPause) state_ = 1;
  if (command.type() == msg::kEndpointReset) state_ = 2;
  return true;
}

// Only marks the endpoint as state 3. The ring is left alone, and its entries leave through
// enqueueTransferCompletion().
bool SimEndpoint::processDoorbell(std::uint32_t, Error &) {
  state_ = 3;
  return true;
}

bool SimEndpoint::enqueueTransferCompletion(const Message *message, int status, std::uint32_t length, Error &error) {
  if (refuseCompletion) {
    error.code = 5;
    return false;
  }
  // The pointer must be that of the front ring entry itself: an equal copy or a later entry fails
  // with code 6. Transfers therefore complete strictly in ring order, and a refusal leaves both
  // the ring and completions unchanged.
  if (message == nullptr || ring.empty() || message != &ring.front()) {
    error.code = 6;
    return false;
  }
  // Copied before the pop, which destroys the entry message points to. The caller must not use
  // that pointer after a successful return.
  completions.push_back({*message, status, length});
  ring.pop_front();
  return true;
}

std::shared_ptr<ControllerInterface> SimFramework::createInterface(const std::vector<Message> &capabilities,
                                                                   int interruptRateHz, CommandHandler commands,
                                                                   DoorbellHandler doorbells, Error &error) {
  // Counts down forced failures: a value of 2 makes the next two calls fail and the third succeed.
  // Failed calls leave no trace in interruptRates or interfaces.
  if (failRegistrations > 0) {
    --failRegistrations;
    error.code = static_cast<int>(0xe00002bcu);
    return nullptr;
  }
  interruptRates.push_back(interruptRateHz);
  auto i = std::make_shared<SimInterface>(capabilities, std::move(commands), std::move(doorbells));
  interfaces.push_back(i);
  return i;
}

}  // namespace ivo::hci

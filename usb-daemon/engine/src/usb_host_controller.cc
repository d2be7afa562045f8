#include "ivo/usb_host_controller.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <optional>

#include "ivo/log.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {
namespace {

using hci::Error;
using hci::Message;
namespace m = hci::msg;

constexpr int kRespondOk = 1, kRespondPaused = 3, kCompleteOk = 1, kCompleteFailed = 13;
constexpr std::uint8_t kTypeNone = 255, kTypeControl = 2, kTypeBulk = 3, kTypeIsoch = 0;
constexpr std::uint32_t kStateIdle = 2, kStatePending = 1, kStateWaiting = 3;

// The handler of each controller, port and device command, for its log
// lines, and what the command does to its object.
constexpr auto kCommandHandlerNames = zul::enum_texts<std::uint32_t>({
    {m::kControllerPowerOn, "ProcessControllerPowerOn"},
    {m::kControllerPowerOff, "ProcessControllerPowerOff"},
    {m::kControllerStart, "ProcessControllerStart"},
    {m::kControllerPause, "ProcessControllerPause"},
    {m::kControllerFrameNumber, "ProcessControllerFrameNumber"},
    {m::kPortPowerOn, "ProcessPortPowerOn"},
    {m::kPortPowerOff, "ProcessPortPowerOff"},
    {m::kPortResume, "ProcessPortResume"},
    {m::kPortSuspend, "ProcessPortSuspend"},
    {m::kPortReset, "ProcessPortReset"},
    {m::kPortDisable, "ProcessPortDisable"},
    {m::kPortStatus, "ProcessPortStatus"},
    {m::kDeviceCreate, "ProcessDeviceCreate"},
    {m::kDeviceDestroy, "ProcessDeviceDestroy"},
    {m::kDeviceStart, "ProcessDeviceStart"},
    {m::kDevicePause, "ProcessDevicePause"},
    {m::kDeviceUpdate, "ProcessDeviceUpdate"},
});
constexpr auto kControllerActions = zul::enum_texts<std::uint32_t>({
    {m::kControllerPowerOn, "power on"},
    {m::kControllerPowerOff, "power off"},
    {m::kControllerStart, "start"},
    {m::kControllerPause, "pause"},
    {m::kControllerFrameNumber, "frame number"},
});
constexpr auto kPortActions = zul::enum_texts<std::uint32_t>({
    {m::kPortPowerOn, "power on"},
    {m::kPortPowerOff, "power off"},
    {m::kPortResume, "resume"},
    {m::kPortSuspend, "suspend"},
    {m::kPortReset, "reset"},
    {m::kPortDisable, "disable"},
    {m::kPortStatus, "status"},
});
constexpr auto kDeviceActions = zul::enum_texts<std::uint32_t>({
    {m::kDeviceCreate, "create"},
    {m::kDeviceDestroy, "destroy"},
    {m::kDeviceStart, "start"},
    {m::kDevicePause, "pause"},
    {m::kDeviceUpdate, "update"},
});

// The frame clock's start, one per interface for the whole process.
std::optional<std::uint64_t> &hc_start_time(bool b) {
  static std::optional<std::uint64_t> a_start, b_start;
  return b ? b_start : a_start;
}

int hc_framework_speed(int speed) {
  switch (speed) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    case 4: return 0;
    case 5: return 4;
    default: return 0;
  }
}

}  // namespace

struct IOUSBHostController::Impl {
  struct PortEntry {
    std::uint64_t deviceId = 0;
    std::shared_ptr<hci::PortStateMachine> port;
    std::shared_ptr<hci::DeviceStateMachine> device;
    std::map<std::uint32_t, std::shared_ptr<hci::EndpointStateMachine>> endpoints;
  };
  struct Transfer {
    std::uint8_t type = kTypeNone;
    std::uint32_t state = kStateIdle;
    std::uint32_t deviceAddress = 0, endpointAddress = 0;
    const Message *message = nullptr;
    std::uint8_t setup[8] = {};
  };
  struct Interface {
    std::shared_ptr<hci::ControllerInterface> ci;
    std::vector<PortEntry> ports;
    bool b = false;
  };

  Impl(Delegate &d, std::shared_ptr<hci::Framework> f) : delegate(d), framework(std::move(f)) { B.b = true; }

  Delegate &delegate;
  std::shared_ptr<hci::Framework> framework;
  bool queue = false;
  std::recursive_mutex lock;
  Interface A, B;
  std::map<std::uint64_t, Transfer> transfers;

  Interface *interfaceOf(hci::ControllerInterface &ci) {
    if (A.ci.get() == &ci) return &A;
    if (B.ci.get() == &ci) return &B;
    return nullptr;
  }
  PortEntry *entryByDevice(Interface &i, int address) {
    for (auto &e : i.ports)
      if (e.device && e.device->deviceAddress() == address) return &e;
    return nullptr;
  }

  // The common steps of a command: expected state, action line, inspection.
  template <class SM>
  bool prepare(SM &sm, const Message &c, bool stateOk, const char *fn, const char *what, const std::string &action) {
    if (!stateOk) log::message(log::kWarning, "{}: bad {} state ({})", fn, what, sm.state());
    log::message(log::kDebug, "{}", action);
    Error e;
    return sm.inspect(c, e) && e.code == 0;
  }
  template <class SM>
  bool respond(SM &sm, const Message &c, const char *fn, int status = kRespondOk) {
    Error e;
    if (!sm.respond(c, status, e) || e.code != 0) {
      log::message(log::kError, "{}: respondToCommand failed: 0x{:08x}", fn, static_cast<std::uint32_t>(e.code));
      return false;
    }
    return true;
  }

  void onCommand(hci::ControllerInterface &ci, const Message &c) {
    std::lock_guard g(lock);
    Interface *iface = interfaceOf(ci);
    if (iface == nullptr) return;
    const std::uint32_t t = c.type();
    if (t >= m::kControllerPowerOn && t <= m::kControllerFrameNumber) controllerCommand(*iface, c);
    else if (t >= m::kPortPowerOn && t <= m::kPortStatus) portCommand(*iface, c);
    else if (t >= m::kDeviceCreate && t <= m::kDeviceUpdate) deviceCommand(*iface, c);
    else if (t >= m::kEndpointCreate && t <= m::kEndpointSetNextTransfer && t != 0x2a) endpointCommand(*iface, c);
    else log::message(log::kWarning, "{}: unknown command 0x{:08x})", "CommandHandler", c.control);
  }

  void controllerCommand(Interface &i, const Message &c) {
    const std::uint32_t k = c.type() - m::kControllerPowerOn;
    const char *fn = kCommandHandlerNames.c_str(c.type());
    auto sm = i.ci->controllerStateMachine();
    if (!sm) {
      log::message(log::kError, "{}: no state machine for controller", fn);
      return;
    }
    const int s = sm->state();
    const bool ok = k == 0 ? s == 0 : k == 1 ? (s == 1 || s == 2) : k == 2 ? s == 1 : s == 2;
    if (!prepare(*sm, c, ok, fn, "controller", fmt::format("{}: controller {}", fn, kControllerActions.text(c.type())))) return;
    if (k == 1) {
      for (auto &e : i.ports) {
        if (!e.port) continue;
        if (e.port->connected() && e.deviceId != 0) {
          detach(e.deviceId);
          delegate.DeviceDetached(e.deviceId);
        } else {
          e.port->setConnected(false);
        }
        e.port->setPowered(false);
        e.port.reset();
      }
      for (auto &e : i.ports) e = PortEntry{};
    }
    if (k == 4) {
      frameNumber(i, *sm, c, fn);
      return;
    }
    const bool responded = respond(*sm, c, fn);
    if (k == 2 && responded && !hc_start_time(i.b)) hc_start_time(i.b) = framework->ticks();
  }

  void frameNumber(Interface &i, hci::ControllerStateMachine &sm, const Message &c, const char *fn) {
    const std::uint64_t start = hc_start_time(i.b).value_or(framework->ticks());
    const std::uint64_t numer = framework->timebaseNumer(), denom = framework->timebaseDenom();
    const std::uint64_t elapsed = (framework->ticks() - start) * numer / denom;
    const std::uint64_t frames = elapsed / 1000000;
    const auto stamp = [&](std::uint64_t f) { return start + f * 1000000 * denom / numer; };
    const std::uint64_t early = frames >= 8 ? frames - 8 : 0;
    log::message(log::kError, "{}: enqueueUpdatedFrame: numFrames {} timestamp {}", fn, early, stamp(early));
    Error e;
    if (!sm.enqueueUpdatedFrame(early, stamp(early), e) || e.code != 0)
      log::message(log::kError, "{}: enqueueUpdatedFrame failed: 0x{:08x}", fn, static_cast<std::uint32_t>(e.code));
    log::message(log::kError, "{}: respondToCommand: numFrames {} timestamp {}", fn, frames, stamp(frames));
    Error r;
    if (!sm.respondFrame(c, kRespondOk, frames, stamp(frames), r) || r.code != 0)
      log::message(log::kError, "{}: respondToCommand failed: 0x{:08x}", fn, static_cast<std::uint32_t>(r.code));
  }

  void updateLink(Interface &i, hci::PortStateMachine &p, int state, const char *fn) {
    const int speed = p.speed() != 0 ? p.speed() : (i.b ? 4 : 3);
    Error e;
    if (!p.updateLinkState(state, speed, false, e) || e.code != 0)
      log::message(log::kWarning, "{}: updateLinkState failed: 0x{:08x}", fn, static_cast<std::uint32_t>(e.code));
  }

  void portCommand(Interface &i, const Message &c) {
    const std::uint32_t k = c.type() - m::kPortPowerOn;
    const char *fn = kCommandHandlerNames.c_str(c.type());
    Error e;
    auto sm = i.ci->portStateMachineForCommand(c, e);
    if (!sm || e.code != 0) {
      if (k == 0)
        log::message(log::kError, "{}: failed to create port state machine: 0x{:08x}", fn,
                     static_cast<std::uint32_t>(e.code));
      else
        log::message(log::kError, "{}: no state machine for port: 0x{:08x}", fn, static_cast<std::uint32_t>(e.code));
      return;
    }
    const int port = sm->portNumber();
    PortEntry *entry = port >= 1 && static_cast<std::size_t>(port) <= i.ports.size() ? &i.ports[port - 1] : nullptr;
    const int s = sm->state();
    const bool ok = k == 0 ? s == 0 : k == 2 ? s == 2 : k == 3 ? s == 3 : k == 6 ? true : s != 0;
    if (!prepare(*sm, c, ok, fn, "port", fmt::format("{}: port#{} {}", fn, port, kPortActions.text(c.type())))) return;
    switch (k) {
      case 0: sm->setPowered(true); break;
      case 1:
        if (sm->connected() && entry != nullptr && entry->deviceId != 0) {
          detach(entry->deviceId);
          delegate.DeviceDetached(entry->deviceId);
        } else {
          sm->setConnected(false);
        }
        sm->setPowered(false);
        break;
      case 2: updateLink(i, *sm, 0, fn); break;
      case 3: updateLink(i, *sm, 3, fn); break;
      case 4:
        if (sm->connected() && entry != nullptr && entry->deviceId != 0 && entry->device)
          delegate.ResetPort(port, entry->deviceId);
        updateLink(i, *sm, 0, fn);
        break;
      case 5: updateLink(i, *sm, 4, fn); break;
      default: updateLink(i, *sm, sm->linkState(), fn); break;
    }
    if (respond(*sm, c, fn) && k == 0 && entry != nullptr) entry->port = sm;
  }

  void deviceCommand(Interface &i, const Message &c) {
    const std::uint32_t k = c.type() - m::kDeviceCreate;
    const char *fn = kCommandHandlerNames.c_str(c.type());
    if (k == 0) {
      Error e;
      auto sm = i.ci->createDeviceStateMachine(c, e);
      if (!sm || e.code != 0) {
        log::message(log::kError, "{}: no state machine for device 0x{:x}: 0x{:08x}", fn, c.data1,
                     static_cast<std::uint32_t>(e.code));
        Error ie;
        i.ci->enqueueInterrupt(c, ie);
        return;
      }
      const int root = static_cast<int>(c.data0 & 0x0F);
      const int address = i.b ? root + static_cast<int>(A.ports.size()) : root;
      Error r;
      if (!sm->respondWithAddress(c, kRespondOk, address, r) || r.code != 0) {
        log::message(log::kError, "{}: respondToCommand failed: 0x{:08x}", fn, static_cast<std::uint32_t>(r.code));
        return;
      }
      log::message(log::kDebug, "{}: device 0x{:x} created", fn, address);
      if (root >= 1 && static_cast<std::size_t>(root) <= i.ports.size()) i.ports[root - 1].device = sm;
      return;
    }
    const int address = static_cast<int>(c.data0 & 0xFF);
    PortEntry *entry = entryByDevice(i, address);
    if (entry == nullptr) {
      log::message(log::kError, "{}: no state machine for device 0x{:x}", fn, address);
      return;
    }
    auto sm = entry->device;
    std::uint64_t hadId = 0;
    if (k == 1) {
      hadId = entry->deviceId;
      entry->deviceId = 0;
      entry->device.reset();
      entry->endpoints.clear();
    }
    const int s = sm->state();
    const bool ok = k == 2 ? s == 1 : k == 3 ? s == 2 : s != 0;
    if (!prepare(*sm, c, ok, fn, "device", fmt::format("{}: device 0x{:x} {}", fn, address, kDeviceActions.text(c.type())))) return;
    if (k == 1 && hadId != 0) delegate.DeviceDetached(hadId);
    respond(*sm, c, fn);
  }

  void endpointCommand(Interface &i, const Message &c) {
    const std::uint32_t t = c.type();
    if (t == m::kEndpointCreate) {
      const char *fn = "ProcessEndpointCreate";
      Error e;
      auto sm = i.ci->createEndpointStateMachine(c, e);
      if (!sm || e.code != 0) {
        log::message(log::kError, "{}: failed to create endpoint state machine: 0x{:08x}", fn,
                     static_cast<std::uint32_t>(e.code));
        Error ie;
        i.ci->enqueueInterrupt(c, ie);
        return;
      }
      if (const auto *d = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(c.data1)))
        log::message(log::kDebug, "{}: bEndpointAddress 0x{:x}, bmAttributes 0x{:x}, wMaxPacketSize {}, bInterval {}",
                     fn, d[2], d[3], d[4] | d[5] << 8, d[6]);
      if (!respond(*sm, c, fn)) return;
      if (PortEntry *entry = entryByDevice(i, sm->deviceAddress()))
        entry->endpoints[static_cast<std::uint32_t>(sm->endpointAddress())] = sm;
      log::message(log::kDebug, "{}: endpoint 0x{:x}:0x{:x} created", fn, sm->deviceAddress(), sm->endpointAddress());
      return;
    }
    const char *fn = t == m::kEndpointDestroy ? "ProcessEndpointDestroy"
                     : t == m::kEndpointPause ? "ProcessEndpointPause"
                     : t == m::kEndpointUpdate ? "ProcessEndpointUpdate"
                     : t == m::kEndpointReset  ? "ProcessEndpointReset"
                                               : "ProcessEndpointSetNextTransfer";
    const char *action = t == m::kEndpointDestroy ? "destroy"
                         : t == m::kEndpointPause ? "pause"
                         : t == m::kEndpointUpdate ? "update"
                         : t == m::kEndpointReset  ? "reset"
                                                   : "set next transfer";
    const int dev = static_cast<int>(c.data0 & 0xFF);
    const std::uint32_t ep = (c.data0 >> 8) & 0xFF;
    PortEntry *entry = entryByDevice(i, dev);
    std::shared_ptr<hci::EndpointStateMachine> sm;
    if (entry != nullptr)
      if (auto it = entry->endpoints.find(ep); it != entry->endpoints.end()) sm = it->second;
    if (!sm) {
      log::message(log::kError, "{}: no state machine for endpoint 0x{:x}:0x{:x}", fn, dev, ep);
      return;
    }
    if (t == m::kEndpointDestroy) entry->endpoints.erase(ep);
    const int s = sm->state();
    const bool ok = t == m::kEndpointDestroy ? s != 0 : t == m::kEndpointPause ? s == 3 : t == m::kEndpointReset ? s == 1
                                                                                                               : s == 2;
    if (!prepare(*sm, c, ok, fn, "endpoint", fmt::format("{}: endpoint 0x{:x}:0x{:x} {}", fn, dev, ep, action))) return;
    if (t == m::kEndpointReset) {
      const std::uint64_t key = static_cast<std::uint64_t>(dev) | std::uint64_t{ep} << 32;
      if (auto it = transfers.find(key); it != transfers.end() && it->second.state == kStatePending) {
        const std::uint8_t type = it->second.type;
        delegate.CancelTransfer(key, entry->deviceId, static_cast<std::uint8_t>(ep & 0x0F), type,
                                static_cast<std::uint8_t>(ep & 0x80));
        delegate.ResetEndpoint(entry->deviceId, static_cast<std::uint8_t>(ep), type,
                               static_cast<std::uint8_t>(ep & 0x80), (c.data1 & 1) != 0);
      }
    }
    if (respond(*sm, c, fn, t == m::kEndpointPause ? kRespondPaused : kRespondOk) && t == m::kEndpointDestroy)
      log::message(log::kInfo, "{}: endpoint 0x{:x}:0x{:x} destroyed", fn, dev, ep);
  }

  void onDoorbells(hci::ControllerInterface &ci, const std::vector<std::uint32_t> &doorbells) {
    std::lock_guard g(lock);
    Interface *iface = interfaceOf(ci);
    if (iface == nullptr) return;
    const char *fn = "DoorbellHandler";
    log::message(log::kDebug, "{}: {} doorbells", fn, doorbells.size());
    for (std::uint32_t db : doorbells) {
      const int dev = static_cast<int>(db & 0xFF);
      const std::uint32_t ep = (db >> 8) & 0xFF;
      PortEntry *entry = entryByDevice(*iface, dev);
      std::shared_ptr<hci::EndpointStateMachine> sm;
      if (entry != nullptr && entry->port && entry->port->connected())
        if (auto it = entry->endpoints.find(ep); it != entry->endpoints.end()) sm = it->second;
      if (!sm) {
        log::message(log::kError, "{}: no state machine for endpoint 0x{:x}:0x{:x}", fn, dev, ep);
        continue;
      }
      Error e;
      if (!sm->processDoorbell(db, e) || e.code != 0) continue;
      if (sm->state() != 3) log::message(log::kWarning, "{}: bad endpoint state ({})", fn, sm->state());
      serve(entry->deviceId, *sm);
    }
  }

  bool serve(std::uint64_t deviceId, hci::EndpointStateMachine &sm) {
    const char *fn = "ProcessEndpointTransfers";
    const std::uint32_t dev = static_cast<std::uint32_t>(sm.deviceAddress()),
                        ep = static_cast<std::uint32_t>(sm.endpointAddress());
    const std::uint64_t key = std::uint64_t{dev} | std::uint64_t{ep} << 32;
    auto [it, created] = transfers.try_emplace(key);
    Transfer &r = it->second;
    if (created) {
      r.deviceAddress = dev;
      r.endpointAddress = ep;
    }
    if (r.state == kStateWaiting) {
      log::message(log::kWarning, "{}: transfer is waiting for completion", fn);
      return false;
    }
    if (r.state == kStatePending) {
      log::message(log::kWarning, "{}: transfer for endpoint 0x{:x}:0x{:x} is pending", fn, dev, ep);
      return false;
    }
    const std::uint8_t number = static_cast<std::uint8_t>(ep & 0x0F);
    const Message *msg = sm.currentTransferMessage();
    while (msg != nullptr && msg->valid() && r.state == kStateIdle) {
      const Message *next = nullptr;
      bool ask = true;
      switch (msg->type()) {
        case m::kSetupTransfer: {
          r.type = kTypeControl;
          for (int b = 0; b < 8; ++b) r.setup[b] = static_cast<std::uint8_t>(msg->data1 >> (8 * b));
          const std::uint16_t wLength = static_cast<std::uint16_t>(r.setup[6] | r.setup[7] << 8);
          log::message(log::kDebug,
                       "{}: setup transfer: bmRequestType 0x{:02x}, bRequest 0x{:02x}, wValue 0x{:04x}, wIndex "
                       "0x{:04x}, wLength {}",
                       fn, r.setup[0], r.setup[1], r.setup[2] | r.setup[3] << 8, r.setup[4] | r.setup[5] << 8,
                       wLength);
          if (wLength > 0) {
            if (!msg->noResponse()) {
              Error e;
              sm.enqueueTransferCompletion(msg, kCompleteOk, 8, e);
            }
          } else {
            r.state = kStatePending;
            r.message = msg;
            delegate.EnqueueTransfer(key, deviceId, number, kTypeControl, r.setup[0] & 0x80, r.setup, nullptr, 0);
          }
          break;
        }
        case m::kNormalTransfer: {
          r.state = kStatePending;
          r.message = msg;
          auto *buffer = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(msg->data1));
          const std::uint32_t length = msg->data0 & 0x0FFFFFFF;
          if (r.type == kTypeControl) {
            log::message(log::kDebug, "{}: control transfer: {} bytes", fn, length);
            delegate.EnqueueTransfer(key, deviceId, number, kTypeControl, r.setup[0] & 0x80, r.setup, buffer, length);
          } else {
            r.type = kTypeBulk;
            log::message(log::kDebug, "{}: bulk/int {} transfer: {} bytes", fn, (ep & 0x80) ? "in" : "out", length);
            delegate.EnqueueTransfer(key, deviceId, number, kTypeBulk, static_cast<std::uint8_t>(ep & 0x80), nullptr,
                                     buffer, length);
          }
          break;
        }
        case m::kStatusTransfer:
          log::message(log::kDebug, "{}: status transfer", fn);
          if (!msg->noResponse()) {
            Error e;
            sm.enqueueTransferCompletion(msg, kCompleteOk, 0, e);
          }
          break;
        case m::kIsochTransfer: {
          r.type = kTypeIsoch;
          r.state = kStatePending;
          r.message = msg;
          const std::uint32_t length = msg->data0 & 0x0FFFFFFF;
          log::message(log::kDebug, "{}: isoc {} transfer: frameNumber {}, asap {}, length {}", fn,
                       (ep & 0x80) ? "in" : "out", (msg->control >> 16) & 0xFF, (msg->control >> 24) & 1, length);
          delegate.EnqueueTransfer(key, deviceId, number, kTypeIsoch, static_cast<std::uint8_t>(ep & 0x80), nullptr,
                                   reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(msg->data1)), length);
          break;
        }
        case m::kLink:
          log::message(log::kDebug, "{}: link", fn);
          next = reinterpret_cast<const Message *>(static_cast<std::uintptr_t>(msg->data1));
          ask = false;
          break;
        default:
          log::message(log::kWarning, "{}: unknown transfer 0x{:08x}", fn, msg->control);
          break;
      }
      const Message *served = msg;
      msg = ask ? sm.currentTransferMessage() : next;
      // A message the state machine still reports after it was served
      // without a completion (no response expected, unknown) would be
      // served again: stop.
      if (ask && msg == served) break;
    }
    return true;
  }

  std::shared_ptr<hci::EndpointStateMachine> endpointOf(std::uint32_t dev, std::uint32_t ep) {
    for (Interface *i : {&A, &B})
      if (PortEntry *e = entryByDevice(*i, static_cast<int>(dev)))
        if (auto it = e->endpoints.find(ep); it != e->endpoints.end()) return it->second;
    return nullptr;
  }
  std::uint64_t deviceIdOf(std::uint32_t dev) {
    for (Interface *i : {&A, &B})
      if (PortEntry *e = entryByDevice(*i, static_cast<int>(dev))) return e->deviceId;
    return 0;
  }

  bool complete(std::uint64_t key, const std::uint8_t *data, std::uint32_t length, std::uint32_t error) {
    const char *fn = "CompleteTransfer_block_invoke";
    auto it = transfers.find(key);
    if (it == transfers.end()) {
      log::message(log::kError, "{}: no transfer found 0x{:x}", fn, key);
      return false;
    }
    Transfer &r = it->second;
    if (r.state != kStatePending) {
      log::message(log::kError, "{}: transfer 0x{:x} is not in pending state ({})", fn, key, r.state);
      return false;
    }
    const Message *msg = r.message;
    std::uint32_t requested = 0;
    std::uint8_t *buffer = nullptr;
    if (msg != nullptr && msg->type() == m::kNormalTransfer) {
      requested = msg->data0 & 0x0FFFFFFF;
      buffer = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(msg->data1));
    } else if (msg != nullptr && msg->type() == m::kSetupTransfer) {
      requested = 8;
    }
    auto sm = endpointOf(r.deviceAddress, r.endpointAddress);
    if (!sm) {
      log::message(log::kError, "{}: no endpoint for transfer 0x{:x}", fn, key);
      return false;
    }
    const std::uint64_t deviceId = deviceIdOf(r.deviceAddress);
    if (msg != nullptr && msg->noResponse()) {
      log::message(log::kError, "{}: transfer 0x{:x} no-response", fn, key);
      return serve(deviceId, *sm);
    }
    const std::uint32_t n = std::min(length, requested);
    const bool copied = error == 0 && data != nullptr && buffer != nullptr && n > 0;
    if (copied) std::memcpy(buffer, data, n);
    Error e;
    if (sm->enqueueTransferCompletion(msg, error == 0 ? kCompleteOk : kCompleteFailed, copied ? n : requested, e) &&
        e.code == 0) {
      log::message(log::kDebug,
                   "{}: transfer 0x{:x} successfully completed with {} bytes (requested {} bytes, response {} bytes)",
                   fn, key, copied ? n : requested, requested, length);
      transfers.erase(it);
    } else {
      r.state = kStateWaiting;
      log::message(log::kError,
                   "{}: complete transfer 0x{:x} failed (0x{:08x}) - {} bytes (requested {} bytes, response {} bytes)",
                   fn, key, static_cast<std::uint32_t>(e.code), copied ? n : requested, requested, length);
    }
    return serve(deviceId, *sm);
  }

  void detach(std::uint64_t deviceId) {
    const char *fn = "DetachDevice_block_invoke";
    for (Interface *i : {&A, &B}) {
      for (std::size_t p = 0; p < i->ports.size(); ++p) {
        PortEntry &e = i->ports[p];
        if (e.deviceId != deviceId || deviceId == 0) continue;
        if (!e.port || !e.port->connected()) return;
        for (auto &[address, sm] : e.endpoints) {
          const std::uint64_t key = static_cast<std::uint64_t>(sm->deviceAddress()) | std::uint64_t{address} << 32;
          auto t = transfers.find(key);
          if (t == transfers.end() || t->second.state != kStatePending) continue;
          const std::uint8_t dir = t->second.type == kTypeControl ? (t->second.setup[0] & 0x80)
                                                                  : static_cast<std::uint8_t>(address & 0x80);
          delegate.CancelTransfer(key, deviceId, static_cast<std::uint8_t>(address & 0x0F), t->second.type, dir);
        }
        e.port->setConnected(false);
        log::message(log::kInfo, "{}: device 0x{:08x} detached from port#{}", fn, deviceId, e.port->portNumber());
        return;
      }
    }
  }
};

IOUSBHostController::IOUSBHostController(Delegate &delegate, std::shared_ptr<hci::Framework> framework)
    : impl_(std::make_unique<Impl>(delegate, std::move(framework))) {}

IOUSBHostController::~IOUSBHostController() = default;

std::vector<hci::Message> IOUSBHostController::capabilities(int ports) {
  std::vector<hci::Message> out;
  out.push_back({0xc000u | (static_cast<std::uint32_t>(ports) & 0xF) << 16, 0xc3, 0});
  for (int n = 1; n <= ports; ++n) out.push_back({0xc001u | (static_cast<std::uint32_t>(n) & 0xF) << 16, 0x7d, 0});
  return out;
}

bool IOUSBHostController::Startup(int ports) {
  std::lock_guard g(impl_->lock);
  const auto caps = capabilities(ports);
  impl_->queue = true;
  bool started = false;
  Impl *impl = impl_.get();
  for (Impl::Interface *i : {&impl_->A, &impl_->B}) {
    if (i->ci) continue;
    i->ports.resize(static_cast<std::size_t>(ports));
    hci::Error e;
    i->ci = impl_->framework->createInterface(
        caps, 1024, [impl](hci::ControllerInterface &ci, const hci::Message &c) { impl->onCommand(ci, c); },
        [impl](hci::ControllerInterface &ci, const std::vector<std::uint32_t> &d) { impl->onDoorbells(ci, d); }, e);
    if (!i->ci || e.code != 0) {
      log::message(log::kError, "{}: IOUSBHostControllerInterface::initWithCapabilities failed: 0x{:08x}", "Startup",
                   static_cast<std::uint32_t>(e.code));
      if (e.code != 0) i->ci.reset();
      continue;
    }
    started = true;
  }
  log::message(log::kInfo, "controller {}", started ? "started" : "not started");
  return started;
}

bool IOUSBHostController::isStarted() {
  std::lock_guard g(impl_->lock);
  return impl_->queue && impl_->A.ci && impl_->B.ci;
}

void IOUSBHostController::Shutdown() {
  std::lock_guard g(impl_->lock);
  impl_->queue = false;
  impl_->A.ci.reset();
  impl_->B.ci.reset();
}

bool IOUSBHostController::AttachDevice(std::uint64_t deviceId, int speed) {
  std::lock_guard g(impl_->lock);
  if (!impl_->queue || !impl_->A.ci || !impl_->B.ci) return false;
  const char *fn = "AttachDevice_block_invoke";
  Impl::Interface &i = speed == 5 ? impl_->B : impl_->A;
  for (std::size_t p = 0; p < i.ports.size(); ++p) {
    Impl::PortEntry &e = i.ports[p];
    if (!e.port) {
      log::message(log::kError, "{}: no state machine for port#{}", fn, p);
      continue;
    }
    if (!e.port->powered()) {
      log::message(log::kError, "{}: port#{} is not powered", fn, p);
      continue;
    }
    if (e.port->state() != 1) {
      log::message(log::kError, "{}: port#{} is not in powered state ({})", fn, p, e.port->state());
      continue;
    }
    hci::Error err;
    if (!e.port->updateLinkState(0, hc_framework_speed(speed), false, err) || err.code != 0)
      log::message(log::kWarning, "{}: updateLinkState failed: 0x{:08x}", fn, static_cast<std::uint32_t>(err.code));
    e.deviceId = deviceId;
    e.port->setConnected(true);
    return true;
  }
  return false;
}

int IOUSBHostController::DetachDevice(std::uint64_t deviceId) {
  std::lock_guard g(impl_->lock);
  if (!impl_->queue || !impl_->A.ci || !impl_->B.ci) return 0;
  impl_->detach(deviceId);
  return 0;
}

bool IOUSBHostController::CompleteTransfer(std::uint64_t key, const std::uint8_t *data, std::uint32_t length,
                                           std::uint32_t error) {
  std::lock_guard g(impl_->lock);
  if (!impl_->queue) return false;
  return impl_->complete(key, data, length, error);
}

}  // namespace ivo

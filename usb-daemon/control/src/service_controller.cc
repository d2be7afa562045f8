#include "ivo/service_controller.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ivo/control.hpp"
#include "ivo/log.hpp"

namespace vantorix {

namespace {
std::atomic<IvousbController *> svc_instance{nullptr};
}

IvousbController::IvousbController(ivo::LocalDeviceManager &devices, ivo::ConnectionManager &connections,
                                   std::string dataSocket)
    : devices_(devices), connections_(connections), dataSocket_(std::move(dataSocket)) {
  svc_instance.store(this);
}

IvousbController::~IvousbController() {
  IvousbController *self = this;
  svc_instance.compare_exchange_strong(self, nullptr);
}

IvousbController *IvousbController::instance() { return svc_instance.load(); }

int IvousbController::start() {
  if (!devices_.start([this](const ivo::DeviceInfo &p, const ivo::PnPInfo &i, bool last) { onPortChange(p, i, last); },
                      [this](const Device &d, bool connected) { onClientConnection(d, connected); })) {
    int e = errno ? errno : ENOMEM;
    ivo::log::message(ivo::log::kError, "LocalDeviceManager start error '{}'", std::strerror(e));
    return e;
  }
  if (!connections_.start(dataSocket_)) {
    int e = errno ? errno : EIO;
    ivo::log::message(ivo::log::kError, "ConnectionManager start error '{}'", std::strerror(e));
    return e;
  }
  errno = 0;
  return 0;
}

void IvousbController::stop() {
  ivo::log::message(ivo::log::kDebug, "Stopping Virtual Device Manager...");
  connections_.stop();
  ivo::log::message(ivo::log::kInfo, "Virtual Device Manager stopped.");
  ivo::log::message(ivo::log::kDebug, "Stopping Local Device Manager...");
  devices_.stop();
  ivo::log::message(ivo::log::kInfo, "Local Device Manager stopped.");
}

bool IvousbController::share(Device &device) {
  std::uint32_t id = locationIDFromPortPath(device.portPath());
  std::string name;
  devices_.enumeratePorts([&](bool, const ivo::DeviceInfo &p, const ivo::PnPInfo &) {
    if (p.locationID == id) name = p.name;
  });
  device.setName(name);
  if (devices_.isPortShared(id)) {
    if (auto *c = ivo::Control::instance()) c->deviceShared(device, -1);
    return true;
  }
  if (devices_.isTCPPortBusy(device.port())) {
    ivo::log::message(ivo::log::kError, "Unable to share device '{}' at 0x{:x}: tcp port {} is busy", device.name(), id,
                      device.port());
    device.setName("!port");
    if (auto *c = ivo::Control::instance()) c->deviceUnshared(device, -1);
    return false;
  }
  return devices_.share(device, [this](const Device &d, bool shared, bool acquired) { onShareResult(d, shared, acquired); });
}

void IvousbController::onPortChange(const ivo::DeviceInfo &port, const ivo::PnPInfo &info, bool last) {
  auto *c = ivo::Control::instance();
  if (!c) return;
  c->sendPortState(port, -1);
  if (!port.unplugged) c->sendDeviceInfo(port.portPath, info, -1);
  if (last) c->sendPluggedEol(-1);
}

void IvousbController::onClientConnection(const Device &device, bool connected) {
  std::uint32_t id = locationIDFromPortPath(device.portPath());
  if (connected)
    ivo::log::message(ivo::log::kInfo, "'{}' connected to '{}' at 0x{:x}", device.acquiredBy(), device.name(), id);
  else
    ivo::log::message(ivo::log::kInfo, "'{}' is disconnected from '{}' at 0x{:x}", device.acquiredBy(), device.name(), id);
  auto *c = ivo::Control::instance();
  if (!c) return;
  if (connected)
    c->deviceAcquired(device, -1);
  else
    c->deviceReleased(device, -1);
}

void IvousbController::onShareResult(const Device &device, bool shared, bool acquired) {
  auto *c = ivo::Control::instance();
  if (!c) return;
  if (!shared)
    c->deviceUnshared(device, -1);
  else if (!acquired)
    c->deviceShared(device, -1);
  else
    c->deviceAcquired(device, -1);
}

}  // namespace vantorix

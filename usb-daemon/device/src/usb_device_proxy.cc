#include "ivo/usb_device_proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ivo/log.hpp"

namespace ivo {

namespace {

void *proxy_count_arg(std::uint64_t n) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(n)); }

SetupPacket proxy_setup_of(const DevRequestTO &r) {
  return {r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength};
}

// A request on the default pipe, queued or run at once. A request without a
// data pointer still moves its wLength bytes (into a buffer of its own).
IOReturn proxy_device_request(UsbHostDevice &dev, DevRequestTO *r, IOAsyncCallback1 callback, void *refcon) {
  SetupPacket setup = proxy_setup_of(*r);
  std::shared_ptr<std::vector<std::uint8_t>> scratch;
  std::span<std::uint8_t> data;
  if (r->wLength != 0) {
    if (r->pData) {
      data = {static_cast<std::uint8_t *>(r->pData), r->wLength};
    } else {
      scratch = std::make_shared<std::vector<std::uint8_t>>(r->wLength);
      data = *scratch;
    }
  }
  if (!callback) {
    std::uint32_t n = 0;
    IOReturn status = dev.deviceRequest(setup, data, &n, nullptr);
    if (status == 0) r->wLenDone = n;
    return status;
  }
  return dev.deviceRequest(setup, data, nullptr, [callback, refcon, scratch](IOReturn status, std::uint32_t n) {
    callback(refcon, status, proxy_count_arg(n));
  });
}

}  // namespace

USBHostDeviceProxyImpl::USBHostDeviceProxyImpl(std::shared_ptr<UsbHostBus> bus) : bus_(std::move(bus)) {}

USBHostDeviceProxyImpl::~USBHostDeviceProxyImpl() {
  try {
    CloseDevice(0);
  } catch (...) {
  }
}

std::vector<std::optional<EndpointInfo>> USBHostDeviceProxyImpl::pipesOf(const InterfaceInfo &info) {
  std::vector<std::optional<EndpointInfo>> pipes;
  for (const EndpointInfo &e : info.endpoints) pipes.emplace_back(e);
  return pipes;
}

std::vector<std::uint8_t> USBHostDeviceProxyImpl::claimedInterfaces() const {
  std::vector<std::uint8_t> out;
  for (const Claimed &c : claimed_) out.push_back(c.number);
  return out;
}

IOReturn USBHostDeviceProxyImpl::GetBusFrameNumber(std::uint64_t *frame, std::uint64_t *time, bool) {
  if (!device_) return io::kNotOpen;
  std::uint64_t t = 0;
  std::uint64_t f = device_->frameNumber(&t);
  if (f != 0 && frame) *frame = f;
  if (time) *time = t;
  return 0;
}

IOReturn USBHostDeviceProxyImpl::GetUSBDeviceInformation(std::uint32_t *info) {
  if (!device_) return io::kNotOpen;
  // No bit of the information word (captive, internal, resumed ...) is
  // known for a device reached through the platform layer.
  if (info) *info = 0;
  return 0;
}

IOReturn USBHostDeviceProxyImpl::GetLocationID(std::uint32_t *locationID) {
  if (!device_) return io::kNotOpen;
  if (locationID) *locationID = device_->locationID();
  return 0;
}

int USBHostDeviceProxyImpl::OpenDevice(const std::string &portPath) {
  if (!closed_.load() || device_) {
    log::message(log::kWarning, "{} already opened", portPath);
    return EALREADY;
  }
  std::shared_ptr<UsbHostDevice> dev;
  IOReturn r = bus_ ? bus_->open(portPath, &dev) : io::kNoDevice;
  if (r == io::kNoDevice) {
    log::message(log::kError,
                 "!!! !matching {} -- no IOUSBHostDevice at this location; another driver may own the device",
                 portPath);
    return ENODEV;
  }
  if (r != 0 || !dev) {
    log::message(log::kError, "!!! failed to acquire device {} (0x{:08x})", portPath, static_cast<std::uint32_t>(r));
    return EINVAL;
  }
  device_ = std::move(dev);
  portPath_ = portPath;
  closed_.store(false);
  log::message(log::kDebug, "{} opened", portPath);
  return 0;
}

void USBHostDeviceProxyImpl::releaseInterfaces() {
  if (device_)
    for (const Claimed &c : claimed_) device_->releaseInterface(c.number);
  claimed_.clear();
}

void USBHostDeviceProxyImpl::CloseDevice(int) {
  closed_.store(true);
  releaseInterfaces();
  device_.reset();
}

IOReturn USBHostDeviceProxyImpl::ResetDevice() { return SetConfiguration(0); }

IOReturn USBHostDeviceProxyImpl::ReEnumerateDevice(std::uint32_t) {
  if (!device_) {
    log::message(log::kError, "{} GetLocationID. {}", "ReEnumerateDevice", "not open");
    return io::kNotOpen;
  }
  std::string path = portPath_;
  CloseDevice(0);
  return OpenDevice(path) == 0 ? 0 : io::kNotOpen;
}

IOReturn USBHostDeviceProxyImpl::AbortPipeZero() { return device_ ? 0 : io::kNotOpen; }

IOReturn USBHostDeviceProxyImpl::USBDeviceSuspend(bool) {
  log::message(log::kDebug, "{}: not implemented", "USBDeviceSuspend");
  return io::kError;
}

IOReturn USBHostDeviceProxyImpl::DeviceRequest(DevRequestTO *request) {
  if (!device_) return io::kNotOpen;
  return proxy_device_request(*device_, request, nullptr, nullptr);
}

IOReturn USBHostDeviceProxyImpl::DeviceRequestAsync(DevRequestTO *request, IOAsyncCallback1 callback, void *refcon) {
  if (!device_) return io::kNotOpen;
  return proxy_device_request(*device_, request, callback, refcon);
}

IOReturn USBHostDeviceProxyImpl::SetConfiguration(std::uint8_t value) {
  releaseInterfaces();
  if (!device_) return io::kNotOpen;
  IOReturn r = device_->setConfiguration(value);
  if (r != 0) return r;
  if (value != 0) addInterfaces();
  return 0;
}

void USBHostDeviceProxyImpl::addInterfaces() {
  std::uint32_t location = device_->locationID();
  std::vector<std::uint8_t> found;
  for (int attempt = 0; attempt < 5; ++attempt) {
    found = device_->interfaces();
    if (!found.empty()) break;
    log::message(log::kError, "{}: !!! no interfaces for location 0x{:08x}", "addInterfaces", location);
    std::this_thread::sleep_for(pause_);
  }
  for (std::uint8_t number : found) {
    IOReturn r = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = device_->claimInterface(number);
      if (r != io::kExclusiveAccess) break;
      std::this_thread::sleep_for(pause_);
    }
    if (r != 0) {
      log::message(log::kError, "{}: !!! failed to claim interface 0x{:08x} (0x{:08x})", "addInterfaces", location,
                   static_cast<std::uint32_t>(r));
      continue;
    }
    auto info = device_->interfaceInfo(number);
    claimed_.push_back({number, info ? pipesOf(*info) : std::vector<std::optional<EndpointInfo>>{}});
  }
  std::stable_sort(claimed_.begin(), claimed_.end(),
                   [](const Claimed &a, const Claimed &b) { return a.number < b.number; });
}

IOReturn USBHostDeviceProxyImpl::GetConfiguration(std::uint8_t *value) {
  if (!device_) return io::kNotOpen;
  if (value) *value = device_->configuration();
  return 0;
}

IOReturn USBHostDeviceProxyImpl::SetAlternateInterface(std::uint8_t interface, std::uint8_t alternate) {
  if (interface >= claimed_.size() || !device_) {
    log::message(log::kDebug, "{}: interface {} not found", "SetAlternateInterface", interface);
    return io::kUsbInterfaceNotFound;
  }
  Claimed &c = claimed_[interface];
  IOReturn r = device_->selectAlternateSetting(c.number, alternate);
  if (r != 0) return r;
  auto info = device_->interfaceInfo(c.number);
  c.pipes = info ? pipesOf(*info) : std::vector<std::optional<EndpointInfo>>{};
  return 0;
}

IOReturn USBHostDeviceProxyImpl::GetAlternateSetting(std::uint8_t interface, std::uint8_t *setting) {
  std::optional<InterfaceInfo> info;
  if (interface < claimed_.size() && device_) info = device_->interfaceInfo(claimed_[interface].number);
  if (!info) {
    log::message(log::kDebug, "{}: interface {} not found", "GetAlternateSetting", interface);
    return io::kUsbInterfaceNotFound;
  }
  if (setting) *setting = info->alternate;
  return 0;
}

const EndpointInfo *USBHostDeviceProxyImpl::findPipe(const char *who, std::uint8_t interface,
                                                     std::uint8_t pipe) const {
  if (interface < claimed_.size() && pipe < claimed_[interface].pipes.size() && claimed_[interface].pipes[pipe])
    return &*claimed_[interface].pipes[pipe];
  log::message(log::kDebug, "{}: pipe {} on interface {} not found", who, pipe, interface);
  return nullptr;
}

IOReturn USBHostDeviceProxyImpl::GetPipeProperties(std::uint8_t interface, std::uint8_t pipe, std::uint8_t *direction,
                                                   std::uint8_t *number, std::uint8_t *transferType,
                                                   std::uint16_t *maxPacketSize, std::uint8_t *interval) {
  const EndpointInfo *e = findPipe("GetPipeProperties", interface, pipe);
  if (!e) return io::kUsbEndpointNotFound;
  if (direction) *direction = e->address & 0x80;
  if (number) *number = e->address & 0x0F;
  if (transferType) *transferType = e->attributes & 3;
  if (maxPacketSize) *maxPacketSize = e->maxPacketSize;
  if (interval) *interval = e->interval;
  return 0;
}

IOReturn USBHostDeviceProxyImpl::SetPipePolicy(std::uint8_t, std::uint8_t, std::uint16_t, std::uint8_t) {
  log::message(log::kDebug, "{}: not implemented", "SetPipePolicy");
  return 0;
}

IOReturn USBHostDeviceProxyImpl::PipeAction(std::uint8_t interface, std::uint8_t pipe, int action) {
  if (!device_) return io::kNotOpen;
  const EndpointInfo *e = findPipe("PipeAction", interface, pipe);
  if (!e) return io::kUsbEndpointNotFound;
  switch (action) {
    case 0:
      return device_->abortPipe(e->address);
    case 1:
    case 2:
      return device_->clearStall(e->address);
    case 3: {
      IOReturn r = device_->clearStall(e->address);
      std::uint8_t direction = 0, number = 0;
      if (GetPipeProperties(interface, pipe, &direction, &number, nullptr, nullptr, nullptr) == 0) {
        // CLEAR_FEATURE(ENDPOINT_HALT) so the device's side of the
        // endpoint restarts too; its result does not change the answer.
        DevRequestTO clear;
        clear.bmRequestType = 0x02;
        clear.bRequest = 1;
        clear.wIndex = static_cast<std::uint16_t>(direction | number);
        (void)proxy_device_request(*device_, &clear, nullptr, nullptr);
      }
      return r;
    }
    default:
      return io::kBadArgument;
  }
}

IOReturn USBHostDeviceProxyImpl::transferChecks(const char *who, std::uint8_t interface, std::uint8_t pipe,
                                                const EndpointInfo **ep) const {
  if (!device_) return io::kNotOpen;
  if (closed_.load()) return io::kOffline;
  *ep = findPipe(who, interface, pipe);
  return *ep ? 0 : io::kUsbEndpointNotFound;
}

IOReturn USBHostDeviceProxyImpl::ControlRequestAsyncTO(std::uint8_t interface, std::uint8_t pipe,
                                                       DevRequestTO *request, IOAsyncCallback1 callback,
                                                       void *refcon) {
  const EndpointInfo *e = nullptr;
  if (IOReturn r = transferChecks("ControlRequestAsyncTO", interface, pipe, &e); r != 0) return r;
  // The platforms carry control requests on the default pipe only; the
  // request's own recipient and index say where it goes.
  return proxy_device_request(*device_, request, callback, refcon);
}

IOReturn USBHostDeviceProxyImpl::PipeAsync(bool, std::uint8_t interface, std::uint8_t pipe, void *buffer,
                                           std::uint32_t length, IOAsyncCallback1 callback, void *refcon) {
  const EndpointInfo *e = nullptr;
  if (IOReturn r = transferChecks("PipeAsync", interface, pipe, &e); r != 0) return r;
  std::span<std::uint8_t> data;
  if (length != 0 && buffer) data = {static_cast<std::uint8_t *>(buffer), length};
  return device_->bulkIntTransfer(e->address, data, [callback, refcon](IOReturn status, std::uint32_t n) {
    if (callback) callback(refcon, status, proxy_count_arg(n));
  });
}

IOReturn USBHostDeviceProxyImpl::IsochPipeAsyncLegacy(bool, std::uint8_t, std::uint8_t, void *, std::uint64_t,
                                                      std::uint32_t, IOUSBIsocFrame *, IOAsyncCallback1, void *) {
  return io::kError;
}

IOReturn USBHostDeviceProxyImpl::IsochPipeAsync(bool, std::uint8_t interface, std::uint8_t pipe, void *buffer,
                                                std::uint64_t firstFrame, std::span<std::uint8_t> urb32,
                                                std::span<std::uint8_t> urb64, IOAsyncCallback1 callback,
                                                void *refcon) {
  const EndpointInfo *e = nullptr;
  if (IOReturn r = transferChecks("IsochPipeAsync", interface, pipe, &e); r != 0) return r;
  bool use64 = !urb64.empty();
  auto urb = std::make_shared<IsochUrb>(use64 ? urb64 : urb32, use64 ? kIsochUrb64 : kIsochUrb32);
  std::vector<IsochFrame> frames = isochFramesOf(*urb);
  std::uint64_t total = isochTotal(frames);
  std::uint32_t tbl = urb->transferBufferLength();
  log::message(log::kError, "{}: NumberOfPackets {}, tbl {}, IsoPacket(0) length {}", "doIsochTransfer",
               urb->numberOfPackets(), tbl, frames.empty() ? 0u : urb->length(0));
  // The packets may not reach past the transfer buffer the URB describes.
  if (total > tbl || (total != 0 && !buffer)) return io::kBadArgument;
  bool in = e->address & 0x80;
  auto staging = std::make_shared<std::vector<std::uint8_t>>(total);
  auto *caller = static_cast<std::uint8_t *>(buffer);
  if (!in && total != 0) std::memcpy(staging->data(), caller, total);
  return device_->isochTransfer(
      e->address, *staging, std::move(frames), firstFrame,
      [urb, staging, caller, tbl, callback, refcon](IOReturn status, std::vector<IsochFrame> done) {
        std::span<std::uint8_t> out(caller, caller ? tbl : 0);
        std::uint64_t n = completeIsochFrames(status, done, *staging, out, *urb);
        if (callback) callback(refcon, status, proxy_count_arg(n));
      });
}

USBDeviceProxy::USBDeviceProxy(std::string_view, std::shared_ptr<UsbHostBus> bus)
    : impl_(std::make_unique<USBHostDeviceProxyImpl>(std::move(bus))) {}

USBDeviceProxy::~USBDeviceProxy() = default;

IOReturn USBDeviceProxy::DeviceRequestTO(DevRequest *r, IOAsyncCallback1 cb, void *refcon) {
  DevRequestTO to;
  to.bmRequestType = r->bmRequestType;
  to.bRequest = r->bRequest;
  to.wValue = r->wValue;
  to.wIndex = r->wIndex;
  to.wLength = r->wLength;
  to.pData = r->pData;
  to.wLenDone = r->wLenDone;
  to.noDataTimeout = 5000;
  to.completionTimeout = 0;
  return impl_->DeviceRequestAsync(&to, cb, refcon);
}

}  // namespace ivo

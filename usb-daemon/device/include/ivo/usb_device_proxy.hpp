// Access to one shared device for the server side of the engine: the
// device-access interface (IOReturn results, completions of the
// callback-with-refcon shape, pipes addressed by interface and pipe
// position), its implementation over the platform layer (ivo/usb_host.hpp),
// and the facade the server holds.
//
// Positions: the interface argument is a position in the list of claimed
// interfaces, kept sorted by interface number (for interfaces numbered 0, 1,
// 2 ... it is the number); the pipe argument is the endpoint's position
// among the endpoint descriptors of the interface's current setting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivo/io_return.hpp"
#include "ivo/usb_host.hpp"

namespace ivo {

// A device request with its timeouts (milliseconds; completionTimeout 0:
// the platform's default).
struct DevRequestTO {
  std::uint8_t bmRequestType = 0, bRequest = 0;
  std::uint16_t wValue = 0, wIndex = 0, wLength = 0;
  void *pData = nullptr;
  std::uint32_t wLenDone = 0;
  std::uint32_t noDataTimeout = 0, completionTimeout = 0;
};
// The same without timeouts.
struct DevRequest {
  std::uint8_t bmRequestType = 0, bRequest = 0;
  std::uint16_t wValue = 0, wIndex = 0, wLength = 0;
  void *pData = nullptr;
  std::uint32_t wLenDone = 0;
};

// (refcon, result, bytes transferred as a pointer-sized value)
using IOAsyncCallback1 = void (*)(void *refcon, IOReturn result, void *arg0);

// An isochronous frame of the legacy interface (never served).
struct IOUSBIsocFrame {
  IOReturn frStatus;
  std::uint16_t frReqCount, frActCount;
};

class IUSBDeviceProxyImpl {
 public:
  virtual ~IUSBDeviceProxyImpl() = default;
  virtual IOReturn GetBusFrameNumber(std::uint64_t *frame, std::uint64_t *time, bool microframe) = 0;
  virtual IOReturn GetUSBDeviceInformation(std::uint32_t *info) = 0;
  virtual IOReturn GetLocationID(std::uint32_t *locationID) = 0;
  // An errno value: 0, EALREADY already open, ENODEV nothing there, EINVAL
  // capture refused.
  virtual int OpenDevice(const std::string &portPath) = 0;
  virtual void CloseDevice(int mode) = 0;
  virtual IOReturn ResetDevice() = 0;
  virtual IOReturn ReEnumerateDevice(std::uint32_t options) = 0;
  virtual IOReturn AbortPipeZero() = 0;
  virtual IOReturn USBDeviceSuspend(bool suspend) = 0;
  virtual IOReturn DeviceRequest(DevRequestTO *request) = 0;
  virtual IOReturn DeviceRequestAsync(DevRequestTO *request, IOAsyncCallback1 callback, void *refcon) = 0;
  virtual IOReturn SetConfiguration(std::uint8_t value) = 0;
  virtual IOReturn GetConfiguration(std::uint8_t *value) = 0;
  virtual IOReturn SetAlternateInterface(std::uint8_t interface, std::uint8_t alternate) = 0;
  virtual IOReturn GetAlternateSetting(std::uint8_t interface, std::uint8_t *setting) = 0;
  virtual IOReturn GetPipeProperties(std::uint8_t interface, std::uint8_t pipe, std::uint8_t *direction,
                                     std::uint8_t *number, std::uint8_t *transferType, std::uint16_t *maxPacketSize,
                                     std::uint8_t *interval) = 0;
  virtual IOReturn SetPipePolicy(std::uint8_t interface, std::uint8_t pipe, std::uint16_t maxPacketSize,
                                 std::uint8_t interval) = 0;
  // 0 abort, 1 reset, 2 clear stall, 3 clear stall on both ends.
  virtual IOReturn PipeAction(std::uint8_t interface, std::uint8_t pipe, int action) = 0;
  virtual IOReturn ControlRequestAsyncTO(std::uint8_t interface, std::uint8_t pipe, DevRequestTO *request,
                                         IOAsyncCallback1 callback, void *refcon) = 0;
  virtual IOReturn PipeAsync(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer, std::uint32_t length,
                             IOAsyncCallback1 callback, void *refcon) = 0;
  virtual IOReturn IsochPipeAsyncLegacy(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer,
                                        std::uint64_t startFrame, std::uint32_t frames, IOUSBIsocFrame *list,
                                        IOAsyncCallback1 callback, void *refcon) = 0;
  // The URB views are the isochronous URB in the 32-bit or the 64-bit
  // layout (exactly one is given, with its size); its packets get their
  // Length and Status when the transfer completes, so the URB must live
  // until then.
  virtual IOReturn IsochPipeAsync(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer,
                                  std::uint64_t firstFrame, std::span<std::uint8_t> urb32,
                                  std::span<std::uint8_t> urb64, IOAsyncCallback1 callback, void *refcon) = 0;
};

class USBHostDeviceProxyImpl : public IUSBDeviceProxyImpl {
 public:
  explicit USBHostDeviceProxyImpl(std::shared_ptr<UsbHostBus> bus);
  ~USBHostDeviceProxyImpl() override;

  IOReturn GetBusFrameNumber(std::uint64_t *frame, std::uint64_t *time, bool microframe) override;
  IOReturn GetUSBDeviceInformation(std::uint32_t *info) override;
  IOReturn GetLocationID(std::uint32_t *locationID) override;
  int OpenDevice(const std::string &portPath) override;
  void CloseDevice(int mode) override;
  IOReturn ResetDevice() override;
  IOReturn ReEnumerateDevice(std::uint32_t options) override;
  IOReturn AbortPipeZero() override;
  IOReturn USBDeviceSuspend(bool suspend) override;
  IOReturn DeviceRequest(DevRequestTO *request) override;
  IOReturn DeviceRequestAsync(DevRequestTO *request, IOAsyncCallback1 callback, void *refcon) override;
  IOReturn SetConfiguration(std::uint8_t value) override;
  IOReturn GetConfiguration(std::uint8_t *value) override;
  IOReturn SetAlternateInterface(std::uint8_t interface, std::uint8_t alternate) override;
  IOReturn GetAlternateSetting(std::uint8_t interface, std::uint8_t *setting) override;
  IOReturn GetPipeProperties(std::uint8_t interface, std::uint8_t pipe, std::uint8_t *direction, std::uint8_t *number,
                             std::uint8_t *transferType, std::uint16_t *maxPacketSize,
                             std::uint8_t *interval) override;
  IOReturn SetPipePolicy(std::uint8_t interface, std::uint8_t pipe, std::uint16_t maxPacketSize,
                         std::uint8_t interval) override;
  IOReturn PipeAction(std::uint8_t interface, std::uint8_t pipe, int action) override;
  IOReturn ControlRequestAsyncTO(std::uint8_t interface, std::uint8_t pipe, DevRequestTO *request,
                                 IOAsyncCallback1 callback, void *refcon) override;
  IOReturn PipeAsync(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer, std::uint32_t length,
                     IOAsyncCallback1 callback, void *refcon) override;
  IOReturn IsochPipeAsyncLegacy(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer,
                                std::uint64_t startFrame, std::uint32_t frames, IOUSBIsocFrame *list,
                                IOAsyncCallback1 callback, void *refcon) override;
  IOReturn IsochPipeAsync(bool in, std::uint8_t interface, std::uint8_t pipe, void *buffer, std::uint64_t firstFrame,
                          std::span<std::uint8_t> urb32, std::span<std::uint8_t> urb64, IOAsyncCallback1 callback,
                          void *refcon) override;

  // The pause between claim attempts of an interface another driver holds,
  // and between lookups of a configuration's interfaces (200 ms).
  void setRetryPause(std::chrono::milliseconds pause) { pause_ = pause; }
  // The interface numbers of the claimed list, in position order.
  std::vector<std::uint8_t> claimedInterfaces() const;

 private:
  struct Claimed {
    std::uint8_t number;
    std::vector<std::optional<EndpointInfo>> pipes;
  };
  void releaseInterfaces();
  void addInterfaces();
  const EndpointInfo *findPipe(const char *who, std::uint8_t interface, std::uint8_t pipe) const;
  IOReturn transferChecks(const char *who, std::uint8_t interface, std::uint8_t pipe, const EndpointInfo **ep) const;
  static std::vector<std::optional<EndpointInfo>> pipesOf(const InterfaceInfo &info);

  std::shared_ptr<UsbHostBus> bus_;
  std::shared_ptr<UsbHostDevice> device_;
  std::vector<Claimed> claimed_;
  std::string portPath_;
  std::atomic<bool> closed_{true};
  std::chrono::milliseconds pause_{200};
};

// The facade: one implementation, every call forwarded.
class USBDeviceProxy {
 public:
  USBDeviceProxy(std::string_view name, std::shared_ptr<UsbHostBus> bus);
  ~USBDeviceProxy();
  IUSBDeviceProxyImpl &impl() { return *impl_; }

  int OpenDevice(const std::string &portPath) { return impl_->OpenDevice(portPath); }
  void CloseDevice() { impl_->CloseDevice(2); }
  IOReturn GetBusFrameNumber(std::uint64_t *frame, std::uint64_t *time, bool micro) {
    return impl_->GetBusFrameNumber(frame, time, micro);
  }
  IOReturn GetUSBDeviceInformation(std::uint32_t *info) { return impl_->GetUSBDeviceInformation(info); }
  IOReturn GetLocationID(std::uint32_t *id) { return impl_->GetLocationID(id); }
  IOReturn ResetDevice() { return impl_->ResetDevice(); }
  IOReturn AbortPipeZero() { return impl_->AbortPipeZero(); }
  IOReturn DeviceRequest(DevRequestTO *r) { return impl_->DeviceRequest(r); }
  IOReturn DeviceRequestAsync(DevRequestTO *r, IOAsyncCallback1 cb, void *refcon) {
    return impl_->DeviceRequestAsync(r, cb, refcon);
  }
  // Without timeouts: sent with noDataTimeout 5000 ms and the platform's
  // default completion timeout.
  IOReturn DeviceRequestTO(DevRequest *r, IOAsyncCallback1 cb, void *refcon);
  IOReturn SetConfiguration(std::uint8_t v) { return impl_->SetConfiguration(v); }
  IOReturn GetConfiguration(std::uint8_t *v) { return impl_->GetConfiguration(v); }
  IOReturn SetAlternateInterface(std::uint8_t i, std::uint8_t a) { return impl_->SetAlternateInterface(i, a); }
  IOReturn GetAlternateSetting(std::uint8_t i, std::uint8_t *s) { return impl_->GetAlternateSetting(i, s); }
  IOReturn GetPipeProperties(std::uint8_t i, std::uint8_t p, std::uint8_t *dir, std::uint8_t *num, std::uint8_t *type,
                             std::uint16_t *mps, std::uint8_t *interval) {
    return impl_->GetPipeProperties(i, p, dir, num, type, mps, interval);
  }
  IOReturn SetPipePolicy(std::uint8_t i, std::uint8_t p, std::uint16_t mps, std::uint8_t interval) {
    return impl_->SetPipePolicy(i, p, mps, interval);
  }
  IOReturn PipeAction(std::uint8_t i, std::uint8_t p, int action) { return impl_->PipeAction(i, p, action); }
  IOReturn ControlRequestAsyncTO(std::uint8_t i, std::uint8_t p, DevRequestTO *r, IOAsyncCallback1 cb, void *refcon) {
    return impl_->ControlRequestAsyncTO(i, p, r, cb, refcon);
  }
  IOReturn PipeAsync(bool in, std::uint8_t i, std::uint8_t p, void *buf, std::uint32_t len, IOAsyncCallback1 cb,
                     void *refcon) {
    return impl_->PipeAsync(in, i, p, buf, len, cb, refcon);
  }
  IOReturn IsochPipeAsyncLegacy(bool in, std::uint8_t i, std::uint8_t p, void *buf, std::uint64_t start,
                                std::uint32_t n, IOUSBIsocFrame *list, IOAsyncCallback1 cb, void *refcon) {
    return impl_->IsochPipeAsyncLegacy(in, i, p, buf, start, n, list, cb, refcon);
  }
  IOReturn IsochPipeAsync(bool in, std::uint8_t i, std::uint8_t p, void *buf, std::uint64_t first,
                          std::span<std::uint8_t> urb32, std::span<std::uint8_t> urb64, IOAsyncCallback1 cb,
                          void *refcon) {
    return impl_->IsochPipeAsync(in, i, p, buf, first, urb32, urb64, cb, refcon);
  }

 private:
  std::unique_ptr<IUSBDeviceProxyImpl> impl_;
};

}  // namespace ivo

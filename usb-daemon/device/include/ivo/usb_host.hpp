// The platform layer under device access: one captured USB device with its
// configuration, interfaces, pipes and transfers, in the result codes of
// ivo/io_return.hpp. The device proxy is written once against it; libusb
// drives real devices through it and the simulated device stands in for
// them in tests. Completions of queued transfers arrive on the platform's
// own thread or queue, never inside the submitting call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivo/io_return.hpp"

namespace ivo {

struct SetupPacket {
  std::uint8_t bmRequestType = 0, bRequest = 0;
  std::uint16_t wValue = 0, wIndex = 0, wLength = 0;
  bool in() const { return bmRequestType & 0x80; }
};

struct EndpointInfo {
  std::uint8_t address = 0, attributes = 0;  // attributes & 3: the transfer type
  std::uint16_t maxPacketSize = 0;
  std::uint8_t interval = 0;
};

struct InterfaceInfo {
  std::uint8_t number = 0, alternate = 0;
  std::uint8_t interfaceClass = 0, subClass = 0, protocol = 0;
  std::vector<EndpointInfo> endpoints;  // descriptor order: the pipe positions
};

// Status and bytes transferred.
using TransferDone = std::function<void(IOReturn, std::uint32_t)>;
// Status and the frames with their completeCount and status.
using IsochDone = std::function<void(IOReturn, std::vector<IsochFrame>)>;

class UsbHostDevice {
 public:
  virtual ~UsbHostDevice() = default;

  virtual std::vector<std::uint8_t> deviceDescriptor() = 0;
  // The device's place on the bus: bus << 24 and the port nibbles.
  virtual std::uint32_t locationID() = 0;
  virtual IOReturn setConfiguration(std::uint8_t value) = 0;
  virtual std::uint8_t configuration() = 0;
  // The interface numbers of the current configuration, in the order the
  // platform reports them (not necessarily ascending).
  virtual std::vector<std::uint8_t> interfaces() = 0;
  virtual IOReturn claimInterface(std::uint8_t number) = 0;
  virtual void releaseInterface(std::uint8_t number) = 0;
  virtual IOReturn selectAlternateSetting(std::uint8_t number, std::uint8_t alternate) = 0;
  virtual std::optional<InterfaceInfo> interfaceInfo(std::uint8_t number) = 0;

  virtual IOReturn abortPipe(std::uint8_t endpoint) = 0;
  virtual IOReturn clearStall(std::uint8_t endpoint) = 0;
  // The bus frame number (1 ms frames) and the time it was read, in ns.
  virtual std::uint64_t frameNumber(std::uint64_t *time) = 0;

  // A request on the default pipe. With `done` it is queued (0 when queued,
  // then `done` exactly once); without, it runs at once and `*transferred`
  // gets the byte count. `data` holds wLength bytes and lives until done.
  virtual IOReturn deviceRequest(const SetupPacket &setup, std::span<std::uint8_t> data, std::uint32_t *transferred,
                                 TransferDone done) = 0;
  // Bulk or interrupt transfer on the endpoint, queued.
  virtual IOReturn bulkIntTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, TransferDone done) = 0;
  // Isochronous transfer, queued: `data` holds the frames' requestCounts one
  // after the other; first frame 0 is as soon as possible.
  virtual IOReturn isochTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, std::vector<IsochFrame> frames,
                                 std::uint64_t firstFrame, IsochDone done) = 0;
};

// Where devices are found and captured. The port path text ("3-1.2": the
// bus, a dash, the ports from the root hub down) names the device.
class UsbHostBus {
 public:
  virtual ~UsbHostBus() = default;
  // kIOReturnNoDevice when nothing is at the place; any other failure is a
  // refused capture.
  virtual IOReturn open(std::string_view portPath, std::shared_ptr<UsbHostDevice> *out) = 0;
};

}  // namespace ivo

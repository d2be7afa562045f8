#include "ivo/io_return.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ivo/log.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {

struct Row {
  IOReturn io;
  std::uint32_t usbd;
};

// IOReturn to USBD status.
constexpr Row kToUsbd[] = {
    {io::kBadArgument, usbd::kInvalidParameter},
    {io::kUnsupported, usbd::kNotSupported},
    {io::kBusy, usbd::kErrorBusy},
    {io::kUsbTransactionTimeout, usbd::kTimeout},
    {io::kNoBandwidth, usbd::kNoBandwidth},
    {io::kNotResponding, usbd::kDevNotResponding},
    {io::kNoSpace, usbd::kBufferTooSmall},
    {io::kNoDevice, usbd::kDeviceGone},
    {io::kNoResources, usbd::kInsufficientResources},
    {io::kUsbInterfaceNotFound, usbd::kInterfaceNotFound},
    {io::kUsbEndpointNotFound, usbd::kBadEndpointAddress},
    {io::kUsbUnknownPipeErr, usbd::kInvalidPipeHandle},
    {io::kUsbConfigNotFound, usbd::kInvalidConfigurationDescriptor},
    {io::kAborted, usbd::kCanceled},
    {io::kUsbTransactionReturned, usbd::kCanceled},
    {io::kUsbPipeStalled, usbd::kStallPid},
    {io::kUsbHostPipeStalled, usbd::kStallPid},
    {io::kIsoTooOld, usbd::kBadStartFrame},
    {io::kIsoTooNew, usbd::kBadStartFrame},
    {io::kUsbNotSent1Err, usbd::kBadStartFrame},
    {io::kUsbNotSent2Err, usbd::kBadStartFrame},
    {io::kUsbCrcErr, usbd::kCrc},
    {io::kUsbBitstufErr, usbd::kBtstuff},
    {io::kUsbDataToggleErr, usbd::kDataToggleMismatch},
    {io::kUsbWrongPidErr, usbd::kUnexpectedPid},
    {io::kUsbPidCheckErr, usbd::kPidCheckFailure},
    {io::kUsbBufferOverrunErr, usbd::kBufferOverrun},
    {io::kUsbBufferUnderrunErr, usbd::kBufferUnderrun},
    {io::kOverrun, usbd::kDataOverrun},
    {io::kUnderrun, usbd::kDataUnderrun},
    {io::kDeviceError, usbd::kInternalHcError},
    {io::kUsbReserved1Err, usbd::kReserved1},
    {io::kUsbReserved2Err, usbd::kReserved2},
};

// USBD status to IOReturn (negative statuses only).
constexpr Row kToIo[] = {
    {io::kBadArgument, usbd::kInvalidParameter},
    {io::kUnsupported, usbd::kNotSupported},
    {io::kBusy, usbd::kErrorBusy},
    {io::kUsbTransactionTimeout, usbd::kTimeout},
    {io::kNoBandwidth, usbd::kNoBandwidth},
    {io::kNotResponding, usbd::kDevNotResponding},
    {io::kNotResponding, usbd::kXactError},
    {io::kNoSpace, usbd::kBufferTooSmall},
    {io::kNoDevice, usbd::kDeviceGone},
    {io::kNoResources, usbd::kInsufficientResources},
    {io::kUsbInterfaceNotFound, usbd::kInterfaceNotFound},
    {io::kUsbUnknownPipeErr, usbd::kInvalidPipeHandle},
    {io::kUsbEndpointNotFound, usbd::kBadEndpointAddress},
    {io::kUsbConfigNotFound, usbd::kInvalidConfigurationDescriptor},
    {io::kAborted, usbd::kCanceled},
    {io::kUsbPipeStalled, usbd::kStallPid},
    {io::kUsbPipeStalled, usbd::kEndpointHalted},
    {io::kIsoTooOld, usbd::kBadStartFrame},
    {io::kUnderrun, usbd::kErrorShortTransfer},
    {io::kError, usbd::kIsochRequestFailed},
    {io::kIsoTooOld, usbd::kIsoNotAccessedLate},
    {io::kUsbCrcErr, usbd::kCrc},
    {io::kUsbBitstufErr, usbd::kBtstuff},
    {io::kUsbDataToggleErr, usbd::kDataToggleMismatch},
    {io::kUsbWrongPidErr, usbd::kUnexpectedPid},
    {io::kUsbPidCheckErr, usbd::kPidCheckFailure},
    {io::kUsbBufferOverrunErr, usbd::kBufferOverrun},
    {io::kUsbBufferUnderrunErr, usbd::kBufferUnderrun},
    {io::kOverrun, usbd::kBabbleDetected},
    {io::kOverrun, usbd::kDataOverrun},
    {io::kUnderrun, usbd::kDataUnderrun},
    {io::kDeviceError, usbd::kHubInternalError},
    {io::kDeviceError, usbd::kInternalHcError},
    {io::kUsbReserved1Err, usbd::kReserved1},
    {io::kUsbReserved2Err, usbd::kReserved2},
};

// The names log lines give the USB-specific codes; others read "kIOReturn?".
constexpr auto kIoReturnNames = zul::enum_texts<IOReturn>({
    {io::kUnderrun, "kIOReturnUnderrun"},
    {io::kOverrun, "kIOReturnOverrun"},
    {io::kAborted, "kIOReturnAborted"},
    {io::kIsoTooOld, "kIOReturnIsoTooOld"},
    {io::kIsoTooNew, "kIOReturnIsoTooNew"},
    {io::kUsbBufferOverrunErr, "kIOUSBBufferOverrunErr"},
    {io::kUsbBufferUnderrunErr, "kIOUSBBufferUnderrunErr"},
    {io::kUsbNotSent1Err, "kIOUSBNotSent1Err"},
    {io::kUsbNotSent2Err, "kIOUSBNotSent2Err"},
    {io::kUsbInterfaceNotFound, "kIOUSBInterfaceNotFound"},
    {io::kUsbPipeStalled, "kIOUSBPipeStalled"},
    {io::kUsbTransactionReturned, "kIOUSBTransactionReturned"},
});

struct Maps {
  std::unordered_map<std::uint32_t, std::uint32_t> toUsbd, toIo;
};

const Maps &maps() {
  static std::once_flag once;
  static Maps *m = nullptr;
  std::call_once(once, [] {
    m = new Maps;
    for (const Row &r : kToUsbd) m->toUsbd.emplace(static_cast<std::uint32_t>(r.io), r.usbd);
    for (const Row &r : kToIo) m->toIo.emplace(r.usbd, static_cast<std::uint32_t>(r.io));
  });
  return *m;
}

}  // namespace

std::uint32_t ioReturnToUsbdStatus(IOReturn code) {
  if (code == 0) return usbd::kSuccess;
  const auto &m = maps().toUsbd;
  auto it = m.find(static_cast<std::uint32_t>(code));
  return it == m.end() ? usbd::kInvalidParameter : it->second;
}

std::uint32_t ioReturnToUsbdIsoStatus(IOReturn code) {
  switch (code) {
    case 0:
    case io::kUnderrun:
      return usbd::kSuccess;
    case io::kOverrun:
      return usbd::kBabbleDetected;
    case io::kNotResponding:
      return usbd::kXactError;
    case io::kIsoTooOld:
      return usbd::kIsoNotAccessedLate;
    case io::kUsbNotSent1Err:
      return usbd::kIsoNotAccessedByHw;
    case io::kUsbNotSent2Err:
      return usbd::kIsoNaLateUsbport;
    case io::kUsbPipeStalled:
    case io::kUsbHostPipeStalled:
      return usbd::kEndpointHalted;
    default:
      return ioReturnToUsbdStatus(code);
  }
}

const char *usbdStatusName(std::uint32_t status) {
  struct Named {
    std::uint32_t status;
    const char *name;
  };
  static constexpr Named kNames[] = {
      {0x80000200, "INVALID_URB_FUNCTION"},
      {0x80000300, "INVALID_PARAMETER"},
      {0x80000400, "ERROR_BUSY"},
      {0x80000600, "INVALID_PIPE_HANDLE"},
      {0x80000700, "NO_BANDWIDTH"},
      {0x80000800, "INTERNAL_HC_ERROR"},
      {0x80000900, "ERROR_SHORT_TRANSFER"},
      {0xC0000001, "CRC"},
      {0xC0000002, "BTSTUFF"},
      {0xC0000003, "DATA_TOGGLE_MISMATCH"},
      {0xC0000004, "STALL_PID"},
      {0xC0000005, "DEV_NOT_RESPONDING"},
      {0xC0000006, "PID_CHECK_FAILURE"},
      {0xC0000007, "UNEXPECTED_PID"},
      {0xC0000008, "DATA_OVERRUN"},
      {0xC0000009, "DATA_UNDERRUN"},
      {0xC000000A, "RESERVED1"},
      {0xC000000B, "RESERVED2"},
      {0xC000000C, "BUFFER_OVERRUN"},
      {0xC000000D, "BUFFER_UNDERRUN"},
      {0xC000000F, "NOT_ACCESSED"},
      {0xC0000010, "FIFO"},
      {0xC0000011, "XACT_ERROR"},
      {0xC0000012, "BABBLE_DETECTED"},
      {0xC0000013, "DATA_BUFFER_ERROR"},
      {0xC0000030, "ENDPOINT_HALTED"},
      {0xC0000A00, "BAD_START_FRAME"},
      {0xC0000B00, "ISOCH_REQUEST_FAILED"},
      {0xC0000C00, "FRAME_CONTROL_OWNED"},
      {0xC0000D00, "FRAME_CONTROL_NOT_OWNED"},
      {0xC0000E00, "NOT_SUPPORTED"},
      {0xC0000F00, "INVALID_CONFIGURATION_DESCRIPTOR"},
      {0xC0001000, "INSUFFICIENT_RESOURCES"},
      {0xC0002000, "SET_CONFIG_FAILED"},
      {0xC0003000, "BUFFER_TOO_SMALL"},
      {0xC0004000, "INTERFACE_NOT_FOUND"},
      {0xC0005000, "INVALID_PIPE_FLAGS"},
      {0xC0006000, "TIMEOUT"},
      {0xC0007000, "DEVICE_GONE"},
      {0xC0008000, "STATUS_NOT_MAPPED"},
      {0xC0009000, "HUB_INTERNAL_ERROR"},
      {0xC0010000, "CANCELED"},
      {0xC0020000, "ISO_NOT_ACCESSED_BY_HW"},
      {0xC0030000, "ISO_TD_ERROR"},
      {0xC0040000, "ISO_NA_LATE_USBPORT"},
      {0xC0050000, "ISO_NOT_ACCESSED_LATE"},
      {0xC0100000, "BAD_DESCRIPTOR"},
      {0xC0100001, "BAD_DESCRIPTOR_BLEN"},
      {0xC0100002, "BAD_DESCRIPTOR_TYPE"},
      {0xC0100003, "BAD_INTERFACE_DESCRIPTOR"},
      {0xC0100004, "BAD_ENDPOINT_DESCRIPTOR"},
      {0xC0100005, "BAD_INTERFACE_ASSOC_DESCRIPTOR"},
      {0xC0100006, "BAD_CONFIG_DESC_LENGTH"},
      {0xC0100007, "BAD_NUMBER_OF_INTERFACES"},
      {0xC0100008, "BAD_NUMBER_OF_ENDPOINTS"},
      {0xC0100009, "BAD_ENDPOINT_ADDRESS"},
  };
  if (static_cast<std::int32_t>(status) >= 0) return "Success";
  for (const Named &n : kNames)
    if (n.status == status) return n.name;
  return "<unknown>";
}

IOReturn usbdStatusToIOReturn(std::uint32_t status) {
  if (static_cast<std::int32_t>(status) >= 0) return 0;
  const auto &m = maps().toIo;
  auto it = m.find(status);
  return it == m.end() ? io::kError : static_cast<IOReturn>(it->second);
}

std::string_view ioReturnName(IOReturn code) {
  // The host stack's own pipe-stalled code reads as the common one.
  return kIoReturnNames.text(code == io::kUsbHostPipeStalled ? io::kUsbPipeStalled : code, "kIOReturn?");
}

int showAlert(const char *name) {
  log::message(log::kWarning, "not showing the '{}' alert: this build reports failures in the log only",
               name ? name : "?");
  return -1;
}

std::size_t ioReturnToUsbdTableSize() { return maps().toUsbd.size(); }
std::size_t usbdToIOReturnTableSize() { return maps().toIo.size(); }

std::uint32_t IsochUrb::read(std::size_t at) const {
  if (at + 4 > bytes_.size()) return 0;
  std::uint32_t v;
  std::memcpy(&v, bytes_.data() + at, 4);
  return v;
}

void IsochUrb::write(std::size_t at, std::uint32_t v) {
  if (at + 4 > bytes_.size()) return;
  std::memcpy(bytes_.data() + at, &v, 4);
}

std::uint32_t IsochUrb::packetsCarried() const {
  std::size_t n = numberOfPackets();
  if (bytes_.size() < layout_.isoPacket0) return 0;
  return static_cast<std::uint32_t>(std::min(n, (bytes_.size() - layout_.isoPacket0) / 12));
}

std::vector<IsochFrame> isochFramesOf(const IsochUrb &urb) {
  std::uint32_t n = urb.packetsCarried();
  std::vector<IsochFrame> frames(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t at = urb.offset(i);
    std::uint32_t want;
    if (i + 1 < n) {
      std::uint32_t next = urb.offset(i + 1);
      // Offsets that go backwards would ask for nearly 4 GiB: such a packet
      // asks for nothing.
      want = next >= at ? next - at : 0;
    } else if (urb.length(i) != 0) {
      want = urb.length(i);
    } else {
      std::uint32_t tbl = urb.transferBufferLength();
      want = tbl >= at ? tbl - at : 0;
    }
    frames[i].requestCount = want;
  }
  return frames;
}

std::uint64_t isochTotal(std::span<const IsochFrame> frames) {
  std::uint64_t total = 0;
  for (const IsochFrame &f : frames) total += f.requestCount;
  return total;
}

std::uint64_t completeIsochFrames(IOReturn status, std::span<const IsochFrame> frames,
                                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out, IsochUrb &urb) {
  auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames.size(), urb.packetsCarried()));
  if (status == io::kAborted) {
    for (std::uint32_t i = 0; i < n; ++i) {
      urb.setLength(i, 0);
      urb.setStatus(i, usbd::kSuccess);
    }
    return 0;
  }
  if (status != 0) return 0;
  std::uint64_t readAt = 0, written = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const IsochFrame &f = frames[i];
    if (f.status == io::kUsbNotSent1Err || f.status == io::kUsbNotSent2Err) {
      urb.setLength(i, 0);
      urb.setStatus(i, usbd::kSuccess);
    } else if (f.status != 0 && f.status != io::kUnderrun) {
      urb.setLength(i, 0);
      urb.setStatus(i, ioReturnToUsbdIsoStatus(f.status));
    } else {
      // A frame never completes more than it asked for, nor past either buffer.
      std::uint64_t count = std::min<std::uint64_t>(f.completeCount, f.requestCount);
      if (readAt + count > in.size()) count = readAt < in.size() ? in.size() - readAt : 0;
      if (written + count > out.size()) count = written < out.size() ? out.size() - written : 0;
      if (count != 0) std::memmove(out.data() + written, in.data() + readAt, count);
      written += count;
      urb.setLength(i, static_cast<std::uint32_t>(count));
      urb.setStatus(i, usbd::kSuccess);
    }
    readAt += f.requestCount;
  }
  return written;
}

}  // namespace ivo

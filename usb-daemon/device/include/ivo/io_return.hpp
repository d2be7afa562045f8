// Result codes towards the device (IOReturn, the codes the device-access
// interface speaks) and the Windows USBD statuses the remote stack speaks,
// with the conversions between them, the names of the USB-specific codes for
// log lines, and the placement of isochronous packets in a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ivo {

using IOReturn = std::int32_t;

namespace io {
inline constexpr IOReturn code(std::uint32_t v) { return static_cast<IOReturn>(v); }
inline constexpr IOReturn kSuccess = 0;
inline constexpr IOReturn kError = code(0xE00002BC);
inline constexpr IOReturn kNoResources = code(0xE00002BE);
inline constexpr IOReturn kNoDevice = code(0xE00002C0);
inline constexpr IOReturn kBadArgument = code(0xE00002C2);
inline constexpr IOReturn kExclusiveAccess = code(0xE00002C5);
inline constexpr IOReturn kUnsupported = code(0xE00002C7);
inline constexpr IOReturn kNotOpen = code(0xE00002CD);
inline constexpr IOReturn kBusy = code(0xE00002D5);
inline constexpr IOReturn kOffline = code(0xE00002D7);
inline constexpr IOReturn kNoSpace = code(0xE00002DB);
inline constexpr IOReturn kTimeout = code(0xE00002D6);
inline constexpr IOReturn kNotPermitted = code(0xE00002E2);
inline constexpr IOReturn kUnderrun = code(0xE00002E7);
inline constexpr IOReturn kOverrun = code(0xE00002E8);
inline constexpr IOReturn kDeviceError = code(0xE00002E9);
inline constexpr IOReturn kAborted = code(0xE00002EB);
inline constexpr IOReturn kNoBandwidth = code(0xE00002EC);
inline constexpr IOReturn kNotResponding = code(0xE00002ED);
inline constexpr IOReturn kIsoTooOld = code(0xE00002EE);
inline constexpr IOReturn kIsoTooNew = code(0xE00002EF);
inline constexpr IOReturn kNotFound = code(0xE00002F0);
inline constexpr IOReturn kUsbCrcErr = code(0xE0004001);
inline constexpr IOReturn kUsbBitstufErr = code(0xE0004002);
inline constexpr IOReturn kUsbDataToggleErr = code(0xE0004003);
inline constexpr IOReturn kUsbPidCheckErr = code(0xE0004006);
inline constexpr IOReturn kUsbWrongPidErr = code(0xE0004007);
inline constexpr IOReturn kUsbReserved1Err = code(0xE000400A);
inline constexpr IOReturn kUsbReserved2Err = code(0xE000400B);
inline constexpr IOReturn kUsbBufferOverrunErr = code(0xE000400C);
inline constexpr IOReturn kUsbBufferUnderrunErr = code(0xE000400D);
inline constexpr IOReturn kUsbNotSent1Err = code(0xE000400E);
inline constexpr IOReturn kUsbNotSent2Err = code(0xE000400F);
inline constexpr IOReturn kUsbInterfaceNotFound = code(0xE000404E);
inline constexpr IOReturn kUsbPipeStalled = code(0xE000404F);
inline constexpr IOReturn kUsbTransactionReturned = code(0xE0004050);
inline constexpr IOReturn kUsbTransactionTimeout = code(0xE0004051);
inline constexpr IOReturn kUsbConfigNotFound = code(0xE0004056);
inline constexpr IOReturn kUsbEndpointNotFound = code(0xE0004057);
inline constexpr IOReturn kUsbUnknownPipeErr = code(0xE0004061);
// The host stack's own pipe-stalled code.
inline constexpr IOReturn kUsbHostPipeStalled = code(0xE0005000);
}  // namespace io

// USBD statuses (published values).
namespace usbd {
inline constexpr std::uint32_t kSuccess = 0x00000000, kPending = 0x40000000;
inline constexpr std::uint32_t kCrc = 0xC0000001, kBtstuff = 0xC0000002, kDataToggleMismatch = 0xC0000003,
                               kStallPid = 0xC0000004, kDevNotResponding = 0xC0000005, kPidCheckFailure = 0xC0000006,
                               kUnexpectedPid = 0xC0000007, kDataOverrun = 0xC0000008, kDataUnderrun = 0xC0000009,
                               kReserved1 = 0xC000000A, kReserved2 = 0xC000000B, kBufferOverrun = 0xC000000C,
                               kBufferUnderrun = 0xC000000D, kXactError = 0xC0000011, kBabbleDetected = 0xC0000012,
                               kEndpointHalted = 0xC0000030, kBadStartFrame = 0xC0000A00,
                               kIsochRequestFailed = 0xC0000B00, kNotSupported = 0xC0000E00,
                               kInvalidConfigurationDescriptor = 0xC0000F00, kInsufficientResources = 0xC0001000,
                               kBufferTooSmall = 0xC0003000, kInterfaceNotFound = 0xC0004000, kTimeout = 0xC0006000,
                               kDeviceGone = 0xC0007000, kHubInternalError = 0xC0009000, kCanceled = 0xC0010000,
                               kIsoNotAccessedByHw = 0xC0020000, kIsoNaLateUsbport = 0xC0040000,
                               kIsoNotAccessedLate = 0xC0050000, kBadEndpointAddress = 0xC0100009,
                               kInvalidParameter = 0x80000300, kErrorBusy = 0x80000400,
                               kInvalidPipeHandle = 0x80000600, kNoBandwidth = 0x80000700,
                               kInternalHcError = 0x80000800, kErrorShortTransfer = 0x80000900;
}  // namespace usbd

// 0 gives 0; a code outside the table gives INVALID_PARAMETER.
std::uint32_t ioReturnToUsbdStatus(IOReturn code);
// The rule of one isochronous packet.
std::uint32_t ioReturnToUsbdIsoStatus(IOReturn code);
// Statuses that are not negative (success, pending) give 0; a status
// outside the table gives kIOReturnError.
IOReturn usbdStatusToIOReturn(std::uint32_t status);
// The USBD status by its Windows usb.h name without the USBD_STATUS_
// prefix: "Success" for every status that is not negative, "<unknown>"
// for a negative one outside the table.
const char *usbdStatusName(std::uint32_t status);
// The USB-specific codes by name, every other "kIOReturn?".
std::string_view ioReturnName(IOReturn code);
// No alert is ever shown: logs the warning and answers -1.
int showAlert(const char *name);

// The table sizes, for their tests.
std::size_t ioReturnToUsbdTableSize();
std::size_t usbdToIOReturnTableSize();

// Isochronous requests. The URB of an isochronous transfer in either Windows
// layout: where its length, packet count and first packet sit; each packet
// entry is Offset, Length, Status (12 bytes).
struct IsochUrbLayout {
  std::size_t transferBufferLength, numberOfPackets, isoPacket0;
};
inline constexpr IsochUrbLayout kIsochUrb32{24, 76, 84}, kIsochUrb64{36, 132, 140};

// One frame of an isochronous request as the device completes it.
struct IsochFrame {
  IOReturn status = io::code(0xFFFFFFFF);
  std::uint32_t requestCount = 0;
  std::uint32_t completeCount = 0;
};

// A view of the URB bytes with its layout; every read and write is bounds
// checked (a packet entry outside the URB reads as zero and is not written).
class IsochUrb {
 public:
  IsochUrb(std::span<std::uint8_t> bytes, IsochUrbLayout layout) : bytes_(bytes), layout_(layout) {}
  std::uint32_t transferBufferLength() const { return read(layout_.transferBufferLength); }
  std::uint32_t numberOfPackets() const { return read(layout_.numberOfPackets); }
  // Packets whose entries the URB holds in full (at most numberOfPackets).
  std::uint32_t packetsCarried() const;
  std::uint32_t offset(std::uint32_t i) const { return read(entry(i)); }
  std::uint32_t length(std::uint32_t i) const { return read(entry(i) + 4); }
  std::uint32_t status(std::uint32_t i) const { return read(entry(i) + 8); }
  void setLength(std::uint32_t i, std::uint32_t v) { write(entry(i) + 4, v); }
  void setStatus(std::uint32_t i, std::uint32_t v) { write(entry(i) + 8, v); }

 private:
  std::size_t entry(std::uint32_t i) const { return layout_.isoPacket0 + 12 * std::size_t{i}; }
  std::uint32_t read(std::size_t at) const;
  void write(std::size_t at, std::uint32_t v);
  std::span<std::uint8_t> bytes_;
  IsochUrbLayout layout_;
};

// The frames of a request: each packet asks for the distance to the next
// packet's Offset; the last for its Length, or, when that is 0, the rest of
// the transfer buffer. Frames start not sent (status 0xFFFFFFFF).
std::vector<IsochFrame> isochFramesOf(const IsochUrb &urb);
std::uint64_t isochTotal(std::span<const IsochFrame> frames);

// Completion: with status 0 the received bytes are packed one after the
// other at the start of `out` (read from `in` at each frame's requested
// place) and each packet gets its Length and Status; aborted answers every
// packet with Length 0 and Status 0; any other status leaves the packets.
// Returns the byte total handed to the completion.
std::uint64_t completeIsochFrames(IOReturn status, std::span<const IsochFrame> frames,
                                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out, IsochUrb &urb);

}  // namespace ivo

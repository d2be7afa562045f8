// The redirection packet: one I/O request of the remote Windows USB stack (an
// IRP with its stack-location parameters and, for URB requests, the URB and
// its transfer buffer), or the answer to one. On the wire a fixed 96-byte
// little-endian header, then BufferLength data bytes.
//
// Received packets come from one process-wide pool of fixed-size blocks, so
// the receive path does not go to the general heap for the packet object;
// the data area is copied exactly once, into the packet's own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ivo/buffer.hpp"

namespace ivo {

namespace wunp {
inline constexpr std::size_t kHeaderSize = 96;

// Header offsets.
inline constexpr std::size_t kOffSize = 0, kOffNeedSize = 4, kOffEchoFlag = 8, kOffFlags = 16, kOffIrp = 20,
                             kOffStatus = 24, kOffInformation = 32, kOffCancel = 40, kOffMajor = 48,
                             kOffMinor = 49, kOffParameters = 56, kOffBufferLength = 88;
inline constexpr std::size_t kParametersSize = 32;

// Flags bits.
inline constexpr std::uint8_t kFlagUrb64 = 0x01, kFlagIsoch = 0x02, kFlagNoResponse = 0x04, kFlagAutoIn = 0x10;

// Major functions that occur.
inline constexpr std::uint8_t kIrpMjDeviceControl = 0x0E, kIrpMjInternalDeviceControl = 0x0F, kIrpMjPnp = 0x1B,
                              kIrpMjPnpCallback = 0xFF;
inline constexpr std::uint32_t kIoctlInternalUsbSubmitUrb = 0x00220003;
// A bus-interface call record at the start of an IRP_MJ_PNP_CALLBACK packet.
inline constexpr std::size_t kBusInterfaceCallSize = 48;
}  // namespace wunp

class WUNP_common {
 public:
  WUNP_common() = default;
  virtual ~WUNP_common() = default;
  WUNP_common(const WUNP_common &) = default;
  WUNP_common &operator=(const WUNP_common &) = default;

  // Size (low word) and NeedSize (high word) as read; diagnostics only.
  std::uint64_t sizes = 0;
  bool echoFlag = false;
  bool urb64 = false, isoch = false, noResponse = false, autoIn = false;
  std::uint32_t irp = 0;
  std::uint32_t status = 0;  // NTSTATUS
  std::uint64_t information = 0;
  std::uint32_t cancel = 0;
  std::uint8_t majorFunction = 0, minorFunction = 0;
  std::uint8_t parameters[wunp::kParametersSize] = {};
  buffer data;

  std::uint32_t size() const { return static_cast<std::uint32_t>(sizes); }
  std::uint32_t needSize() const { return static_cast<std::uint32_t>(sizes >> 32); }
  std::uint8_t flagsByte() const;
  // The device-control code of Parameters (the word at Parameters + 16).
  std::uint32_t ioControlCode() const;
};

// A received packet, or one made by the daemon to be handled like one.
class WUNP_in : public WUNP_common {};

// A request built by the client side and kept until its answer arrives.
class WUNP_out : public WUNP_common {
 public:
  buffer transferRequest;
  std::uint64_t transferContext = 0;
  double isochOutDeadline = 0;
  std::function<void(const std::shared_ptr<WUNP_out> &, const std::shared_ptr<WUNP_in> &)> completion;
  std::function<void(buffer)> hostCompletion;
};

// One whole packet in, the new packet out; empty (with an error line) when
// it is shorter than the header or its BufferLength exceeds what it carries.
// Bytes beyond 96 + BufferLength are ignored; nothing else is checked.
std::shared_ptr<WUNP_in> parseWunpPacket(const buffer &packet);
std::shared_ptr<WUNP_in> parseWunpPacket(std::span<const std::uint8_t> packet);

// Writes the header of `p` into `out` (96 bytes, every reserved byte zeroed)
// with Size = NeedSize = `sizeValue`.
void writeWunpHeader(const WUNP_common &p, std::span<std::uint8_t, wunp::kHeaderSize> out, std::uint32_t sizeValue);
// The packet as it leaves the daemon: header with Size = NeedSize = 96 +
// data length, then the data.
buffer serializeWunpPacket(const WUNP_common &p);

// Information and status 0, data emptied (its capacity kept).
void resetForReply(WUNP_common &p);
// The BusInterfaceCall record at the start of the data, or null when the
// data holds fewer than 48 bytes.
const std::uint8_t *callbackArgs(const WUNP_common &p);

// The received-packet pool: blocks handed out in chunks of 32, 64, 128 ...;
// freed blocks return to the free list and are never given back.
struct WunpPoolStats {
  std::size_t chunks = 0, blocks = 0, free = 0;
};
WunpPoolStats wunpPoolStats();

}  // namespace ivo

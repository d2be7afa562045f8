// What both translators do with the URB inside a request packet: find and
// check its header (32-bit or 64-bit Windows layout, by the packet's URB64
// flag), write its status with the matching IRP status, locate the
// transfer buffer behind it, describe flags, setup packets and pipe
// requests for log lines, and build the transport frame of a packet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ivo/buffer.hpp"
#include "ivo/wunp.hpp"

namespace ivo::urb {

inline constexpr std::size_t kHeader32 = 16, kHeader64 = 24;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;

// Views into the packet's data; at most one is set, both empty when the
// packet has no usable URB.
struct UrbViews {
  std::span<std::uint8_t> urb32, urb64;
  bool empty() const { return urb32.empty() && urb64.empty(); }
};

// The URB when its header fits (data at least the header and the URB's
// Length); else the error line and STATUS_INVALID_PARAMETER in the packet.
UrbViews getURB(WUNP_common &packet, const char *caller);
// A submit-URB request (internal device control, function 0) with a usable
// URB.
bool hasURB(WUNP_common &packet);
// The USBD status into the URB (when it is usable) and the IRP status it
// maps to into the packet.
WUNP_common &setUrbStatus(WUNP_common &packet, std::uint32_t usbdStatus);
std::uint32_t irpStatusOfUsbdStatus(std::uint32_t usbdStatus);
// The bytes after the URB (its Length on), from the 64-bit view when set.
std::span<std::uint8_t> urbTransferData(const UrbViews &views);
void setIoControlCode(WUNP_common &packet, std::uint32_t code);

std::string transferFlagsText(std::uint32_t flags, bool withDirection);
std::string setupPacketText(std::span<const std::uint8_t, 8> setup);
const char *pipe_request_function_str(unsigned function);

// One transport frame: head (type 0 from the client side, 1 from the
// server side; payload 96 + data), the packet header with Size and
// NeedSize the whole frame's length, the data. Never compressed.
buffer buildWunpFrame(const WUNP_common &packet, std::uint32_t compression, bool fromClient);

}  // namespace ivo::urb

#include "ivo/urb_helpers.hpp"

#include <cstring>

#include "ivo/log.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo::urb {

namespace {

std::uint16_t urbh_read16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void urbh_write32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The header check shared by getURB, hasURB and setUrbStatus.
bool urbh_check(WUNP_common &packet, const char *caller) {
  std::size_t size = packet.data.size();
  std::size_t header = packet.urb64 ? kHeader64 : kHeader32;
  unsigned length = size >= 2 ? urbh_read16(packet.data.data()) : 0;
  if (size != 0 && size >= header && size >= length) return true;
  log::message(log::kError, "{}: buffer size({}) less than UrbHeader({}) or UrbHeader.Length({}), irp {}", caller,
               size, size == 0 ? 0 : header, size == 0 ? 0 : length, packet.irp);
  return false;
}

// The URB functions of a pipe request.
constexpr auto kPipeRequestFunctionNames = zul::enum_texts<unsigned>({
    {0x0002, "ABORT_PIPE"},
    {0x001E, "SYNC_RESET_PIPE_AND_CLEAR_STALL"},
    {0x0030, "SYNC_RESET_PIPE"},
    {0x0031, "SYNC_CLEAR_STALL"},
});

}  // namespace

UrbViews getURB(WUNP_common &packet, const char *caller) {
  if (!urbh_check(packet, caller)) {
    packet.status = kStatusInvalidParameter;
    return {};
  }
  std::span<std::uint8_t> all(packet.data.data(), packet.data.size());
  return packet.urb64 ? UrbViews{{}, all} : UrbViews{all, {}};
}

bool hasURB(WUNP_common &packet) {
  if (packet.majorFunction != wunp::kIrpMjInternalDeviceControl || (packet.ioControlCode() & 0xFFFC) != 0)
    return false;
  if (urbh_check(packet, "hasURB")) return true;
  packet.status = kStatusInvalidParameter;
  return false;
}

std::uint32_t irpStatusOfUsbdStatus(std::uint32_t usbd) {
  switch (usbd) {
    case 0x00000000: return 0x00000000;
    case 0xC0000E00: return 0xC00000BB;
    case 0xC0007000: return 0xC000000E;
    case 0xC0010000: return 0xC0000120;
    default: return 0xC0000001;
  }
}

WUNP_common &setUrbStatus(WUNP_common &packet, std::uint32_t usbd) {
  if (urbh_check(packet, "setUrbStatus")) urbh_write32(packet.data.data() + 4, usbd);
  packet.status = irpStatusOfUsbdStatus(usbd);
  return packet;
}

std::span<std::uint8_t> urbTransferData(const UrbViews &views) {
  std::span<std::uint8_t> urb = views.urb64.empty() ? views.urb32 : views.urb64;
  if (urb.size() < 2) return {};
  std::size_t length = urbh_read16(urb.data());
  if (length > urb.size()) return {};
  return urb.subspan(length);
}

void setIoControlCode(WUNP_common &packet, std::uint32_t code) { urbh_write32(packet.parameters + 16, code); }

std::string transferFlagsText(std::uint32_t flags, bool withDirection) {
  std::string out = "[";
  auto add = [&](const char *word) {
    if (out.size() > 1) out += ", ";
    out += word;
  };
  if (withDirection) add(flags & 1 ? "IN" : "OUT");
  if (flags & 8) add("DEF_PIPE");
  if (flags & 4) add("ISO_ASAP");
  if (flags & 2) add("SHORT_OK");
  return out + "]";
}

std::string setupPacketText(std::span<const std::uint8_t, 8> s) {
  auto hex = [](unsigned v) { return v == 0 ? std::string("0") : fmt::format("0x{:x}", v); };
  return "{bRequestType " + hex(s[0]) + ", bRequest " + hex(s[1]) + ", wValue " + hex(urbh_read16(&s[2])) +
         ", wIndex " + hex(urbh_read16(&s[4])) + ", wLength " + std::to_string(urbh_read16(&s[6])) + "}";
}

const char *pipe_request_function_str(unsigned function) {
  if (const char *name = kPipeRequestFunctionNames.c_str(function, nullptr)) return name;
  log::message(log::kCritical, "pipe_request_function_str: invalid function: {}", function);
  return "pipe_request_function_str: invalid function";
}

buffer buildWunpFrame(const WUNP_common &packet, std::uint32_t, bool fromClient) {
  std::size_t l = packet.data.size();
  buffer out;
  auto &b = out.bytes();
  // The head is zeroed and written; the data is copied once (no zero fill
  // of its room first: a frame may be megabytes).
  b.reserve(l + 104);
  b.assign(104, 0);
  urbh_write32(out.data(), fromClient ? 0 : 1);
  urbh_write32(out.data() + 4, static_cast<std::uint32_t>(96 + l));
  writeWunpHeader(packet, std::span<std::uint8_t, wunp::kHeaderSize>(out.data() + 8, wunp::kHeaderSize),
                  static_cast<std::uint32_t>(l + 104));
  if (l) b.insert(b.end(), packet.data.bytes().begin(), packet.data.bytes().end());
  return out;
}

}  // namespace ivo::urb

#include "protocol/usb_client_urb.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace zul::features::usb::urb {
namespace {

constexpr const char *kUrbTarget = "ZUL:usb-engine";
constexpr std::size_t kUrbControlHeader = 128;
constexpr std::size_t kUrbControlLength = 136;
constexpr std::size_t kUrbBulkLength = 128;
constexpr std::size_t kUrbPipeLength = 40;
constexpr std::uint32_t kUrbTransferBuffer = 32;

std::uint16_t urb_le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t urb_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint64_t urb_le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(urb_le32(b, at)) | static_cast<std::uint64_t>(urb_le32(b, at + 4)) << 32;
}
void urb_put16(Buffer &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void urb_put32(Buffer &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void urb_put64(Buffer &b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The fields of a transfer request record the builders read.
struct UrbRequest {
  std::uint32_t size = 0;
  std::uint32_t pipe_word = 0;
  std::uint32_t length = 0;
  bool in = false;
  std::span<const std::uint8_t> bytes;  // the whole record, cut to its size
};

bool urb_request(std::span<const std::uint8_t> record, std::size_t need, UrbRequest &out) {
  if (record.size() < 32) return false;
  out.size = std::min<std::uint32_t>(urb_le32(record, 0), static_cast<std::uint32_t>(record.size()));
  if (out.size < need) return false;
  out.bytes = record.first(out.size);
  out.pipe_word = urb_le32(record, 20);
  out.length = urb_le32(record, 28);
  out.in = (out.pipe_word & 0x80) != 0;
  return true;
}

Buffer urb_header(std::size_t length, std::uint16_t function) {
  Buffer b(length, 0);
  urb_put16(b, 0, static_cast<std::uint16_t>(length));
  urb_put16(b, 2, function);
  return b;
}

// A control URB of 128 bytes and the 8 raw setup bytes, then `out`.
Buffer urb_control(std::uint16_t function, std::span<const std::uint8_t> setup, std::uint32_t length,
                   std::span<const std::uint8_t> out) {
  Buffer b = urb_header(kUrbControlLength, function);
  urb_put32(b, 36, length);
  urb_put64(b, 40, kUrbTransferBuffer);
  std::copy(setup.begin(), setup.end(), b.begin() + kUrbControlHeader);
  b.insert(b.end(), out.begin(), out.end());
  return b;
}

void urb_flags_and_pipe(Buffer &b, std::uint64_t pipe, bool in) {
  urb_put64(b, 24, pipe);
  urb_put32(b, 32, 0x0A | (in ? 1u : 0u));
}

Buffer urb_select_configuration(ClientUrbState &client, std::uint8_t c) {
  ClientDeviceModel &m = client.model;
  m.configuration = c;
  ConfigurationEntry &entry = m.configurationEntry(c);
  ZUL_LOG_INFO(kUrbTarget, "Selecting configuration #{}", c);
  if (c != 0 && !entry.interfaces.empty()) {
    m.interface = entry.interfaces.begin()->first;
    const auto &alts = entry.interfaces.begin()->second;
    m.alternate = alts.empty() ? 0 : alts.begin()->first;
  } else {
    m.interface = 0;
    m.alternate = 0;
  }
  ZUL_LOG_INFO(kUrbTarget, "Selecting interface {}.{}", m.interface, m.alternate);
  std::size_t length = kUrbPipeLength;
  for (const auto &[number, alts] : entry.interfaces) {
    const std::int32_t n = alts.empty() ? 0 : std::max(0, alts.begin()->second);
    length += 24 + 24 * static_cast<std::size_t>(n);
  }
  Buffer b = urb_header(length, 0x0000);
  urb_put64(b, 24, entry.descriptor_request);
  std::size_t at = kUrbPipeLength;
  for (const auto &[number, alts] : entry.interfaces) {
    const std::uint8_t alt = alts.empty() ? 0 : alts.begin()->first;
    const std::int32_t n = alts.empty() ? 0 : std::max(0, alts.begin()->second);
    const std::size_t record = 24 + 24 * static_cast<std::size_t>(n);
    urb_put16(b, at, static_cast<std::uint16_t>(record));
    b[at + 2] = number;
    b[at + 3] = alt;
    urb_put32(b, at + 16, static_cast<std::uint32_t>(n));
    at += record;
  }
  b.insert(b.end(), entry.buffer.begin(), entry.buffer.end());
  return b;
}

Buffer urb_select_interface(ClientUrbState &client, std::uint8_t interface, std::uint8_t alternate) {
  ClientDeviceModel &m = client.model;
  m.interface = interface;
  m.alternate = alternate;
  ZUL_LOG_INFO(kUrbTarget, "Selecting interface {}.{}", interface, alternate);
  const std::int32_t n = std::max(0, m.endpointCount(m.configuration, interface, alternate));
  const std::size_t record = 24 + 24 * static_cast<std::size_t>(n);
  Buffer b = urb_header(32 + record, 0x0001);
  urb_put64(b, 24, m.configurationEntry(m.configuration).handle);
  urb_put16(b, 32, static_cast<std::uint16_t>(record));
  b[34] = interface;
  b[35] = alternate;
  urb_put32(b, 48, static_cast<std::uint32_t>(n));
  return b;
}

std::uint16_t urb_by_recipient(std::uint8_t recipient, std::uint16_t device, std::uint16_t interface,
                               std::uint16_t endpoint) {
  switch (recipient) {
    case 0: return device;
    case 1: return interface;
    case 2: return endpoint;
    default: return 0;  // other recipients have no function of their own
  }
}

// The descriptors of a configuration answer, walked to rewrite endpoint
// descriptors (`learn` false) or to fill the model (`learn` true).
void urb_walk(ClientUrbState &client, std::span<std::uint8_t> descriptors, std::uint64_t descriptor_request,
              bool learn) {
  ClientDeviceModel &m = client.model;
  std::uint8_t c = 0, interface = 0, alternate = 0;
  std::size_t at = 0;
  while (at + 2 <= descriptors.size()) {
    const std::uint8_t length = descriptors[at];
    const std::uint8_t type = descriptors[at + 1];
    if (length == 0) return;
    if (at + length > descriptors.size()) {
      if (learn) ZUL_LOG_DEBUG(kUrbTarget, "Incomplete USB descriptor received");
      return;
    }
    const auto d = descriptors.subspan(at, length);
    if (learn) {
      if (type == 2 && length >= 6) {
        c = d[5];
        m.setConfigurationDescriptor(c, descriptor_request, descriptors);
        interface = 0;
        alternate = 0;
      } else if (type == 4 && length >= 4) {
        interface = d[2];
        alternate = d[3];
        m.setEndpointCount(c, interface, alternate, 0, true);
      } else if (type == 5) {
        m.setEndpointCount(c, interface, alternate, 1, true);
      }
    } else if (type == 5) {
      if (length < 7) {
        ZUL_LOG_ERROR(kUrbTarget, "[C] {}: not a usb_endpoint_descriptor: bLength {:#x}, bDescriptorType {:#x}",
                      "patch_usb_descr", length, 5);
      } else if ((d[3] & 3) == 2 && client.speed_patch == 3) {
        const std::uint16_t w = static_cast<std::uint16_t>(d[4] | d[5] << 8);
        if ((w & 0x7FF) > 0x200) {
          const std::uint16_t patched = static_cast<std::uint16_t>((w & 0xF800) | 0x200);
          d[4] = static_cast<std::uint8_t>(patched);
          d[5] = static_cast<std::uint8_t>(patched >> 8);
          ZUL_LOG_WARN(kUrbTarget,
                       "[C] bulk endpoint descriptor patched for {}-speed HCD compliance: bEndpointAddress {:#x}, "
                       "wMaxPacketSize {:#x} => {:#x}",
                       "high", d[2], w, patched);
        }
      }
    }
    at += length;
  }
}

// The kernel's USB speed codes, as its speed texts name them.
constexpr auto kUrbSpeedTexts = zul::enum_texts<unsigned>({
    {0, "unknown"},
    {1, "low"},
    {2, "full"},
    {3, "high"},
    {4, "wireless"},
    {5, "super"},
});

const char *urb_speed_name(unsigned speed) { return kUrbSpeedTexts.c_str(speed, "bad get_speed_str() argument"); }

unsigned urb_speed_from_bcd(std::uint16_t bcd) {
  switch (bcd >> 8) {
    case 1: return bcd == 0x0100 ? 1 : 2;
    case 2: return 3;
    case 3: return 5;
    default: return 0;
  }
}

// The device rule of a driver that patches descriptors (not this daemon).
void urb_device_rule(ClientUrbState &client, std::span<std::uint8_t> d) {
  const std::uint8_t length = d[0];
  if (length == 0) {
    ZUL_LOG_WARN(kUrbTarget,
                 "[C] {}: we've got zero length usb_device_descriptor, working it around by returning USB_SPEED_HIGH",
                 "patch_usb_descr");
    client.speed_patch = 3;
    return;
  }
  if (length != 18 || d.size() < 18 || d[1] != 1) {
    ZUL_LOG_ERROR(kUrbTarget, "[C] {}: not a usb_device_descriptor: bLength {:#x}, bDescriptorType {:#x}",
                  "patch_usb_descr", length, d.size() > 1 ? d[1] : 0);
    client.speed_patch = 0;
    return;
  }
  const std::uint16_t bcd = static_cast<std::uint16_t>(d[2] | d[3] << 8);
  const unsigned speed = urb_speed_from_bcd(bcd);
  if (speed <= 3) {
    if (speed < 3)
      ZUL_LOG_DEBUG(kUrbTarget, "[C] {}: device is {}-speed, HCD is {}-speed", "patch_usb_descr", urb_speed_name(speed),
                    "high");
    client.speed_patch = 0;
    return;
  }
  const std::uint8_t mps = d[7];
  const std::uint8_t new_mps = mps == 9 ? 64 : mps;
  d[2] = 0x10;
  d[3] = 0x02;
  d[7] = new_mps;
  ZUL_LOG_WARN(kUrbTarget,
               "[C] {}-speed device descriptor patched for {}-speed HCD compliance: bcdUSB {:#x} => {:#x}, "
               "bMaxPacketSize0 {:#x} => {:#x}",
               urb_speed_name(speed), "high", bcd, 0x0210, mps, new_mps);
  client.speed_patch = 3;
}

// An interface has at most 15 IN and 15 OUT endpoints besides endpoint 0.
constexpr std::uint32_t kUrbMaxInterfacePipes = 30;

// Interface information records of an answer: what the model learns. The
// pipe count comes from the other side and sizes the next SET_INTERFACE URB:
// it is learned only when the record holds that many pipes and a device can
// have them (a count of 2^30 made a 24 GiB URB).
void urb_learn_interface(ClientDeviceModel &m, std::span<const std::uint8_t> record) {
  const std::uint32_t pipes = urb_le32(record, 16);
  if (pipes > kUrbMaxInterfacePipes || 24 + 24 * std::uint64_t{pipes} > record.size()) {
    ZUL_LOG_INFO(kUrbTarget, "Broken interface descriptor received");
    return;
  }
  m.setEndpointCount(m.configuration, record[2], record[3], static_cast<std::int32_t>(pipes), false);
  for (std::uint32_t p = 0; p < pipes && 24 + 24 * (p + 1) <= record.size(); ++p) {
    const auto pipe = record.subspan(24 + 24 * p, 24);
    m.setPipeHandle(pipe[2], urb_le64(pipe, 8));
  }
}

}  // namespace

void ClientDeviceModel::setPipeHandle(std::uint8_t a, std::uint64_t h) {
  const std::uint32_t index = (a & 0x0F) == 0 ? 0 : ((a >> 7) << 4) | (a & 0x0F);
  if (index >= 32) return;
  pipe_handles[index] = h;
  handle_map[h] = a;
}

void ClientDeviceModel::setEndpointCount(std::uint8_t c, std::uint8_t i, std::uint8_t s, std::int32_t n, bool add) {
  std::int32_t &count = configurations[c].interfaces[i][s];
  count = add ? count + n : n;
}

std::int32_t ClientDeviceModel::endpointCount(std::uint8_t c, std::uint8_t i, std::uint8_t s) {
  return configurations[c].interfaces[i][s];
}

ConfigurationEntry &ClientDeviceModel::configurationEntry(std::uint8_t value) { return configurations[value]; }

void ClientDeviceModel::setConfigurationDescriptor(std::uint8_t c, std::uint64_t v, std::span<const std::uint8_t> bytes) {
  ConfigurationEntry &e = configurations[c];
  e.descriptor_request = v;
  e.buffer.assign(bytes.begin(), bytes.end());
  e.interfaces.clear();
  handle_map.clear();
}

std::string ClientDeviceModel::modelText() const {
  return fmt::format("actconfig #{}, ifnum #{}, altnum #{}", configuration, interface, alternate);
}

const char *pipe_request_function_str(std::uint16_t function) {
  static constexpr auto kPipeRequestFunctionTexts = zul::enum_texts<std::uint16_t>({
      {kUrbAbortPipe, "ABORT_PIPE"},
      {kUrbSyncResetPipeAndClearStall, "SYNC_RESET_PIPE_AND_CLEAR_STALL"},
      {kUrbSyncResetPipe, "SYNC_RESET_PIPE"},
      {kUrbSyncClearStall, "SYNC_CLEAR_STALL"},
  });
  if (const char *text = kPipeRequestFunctionTexts.c_str(function, nullptr)) return text;
  ZUL_LOG_ERROR(kUrbTarget, "pipe_request_function_str: invalid function: {}", function);
  return "pipe_request_function_str: invalid function";
}

std::uint32_t pipe_index(std::uint32_t pipe_word) noexcept {
  const std::uint32_t endpoint = (pipe_word >> 15) & 0x0F;
  return endpoint == 0 ? 0 : (((pipe_word >> 7) & 1) << 4) | endpoint;
}

Buffer buildIsochUrb(ClientUrbState &client, std::span<const std::uint8_t> record) {
  UrbRequest r;
  if (!urb_request(record, 48, r)) return {};
  const std::uint32_t n = urb_le32(r.bytes, 40);
  if (r.bytes.size() < 48 + 8 * std::size_t{n}) return {};
  const std::size_t length = n == 0 ? 152 : 152 + 12 * (std::size_t{n} - 1);
  Buffer b = urb_header(length, 0x000A);
  urb_put64(b, 24, client.model.pipe_handles[pipe_index(r.pipe_word)]);
  urb_put32(b, 32, 2 | (r.in ? 1u : 0u));
  urb_put32(b, 36, r.length);
  urb_put64(b, 40, kUrbTransferBuffer);
  urb_put32(b, 128, urb_le32(r.bytes, 32));
  urb_put32(b, 132, n);
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    urb_put32(b, 140 + 12 * i, offset);
    offset += urb_le16(r.bytes, 48 + 8 * i + 4);
  }
  if (!r.in && n != 0 && r.length != 0) b.insert(b.end(), r.bytes.begin() + 48 + 8 * n, r.bytes.end());
  return b;
}

Buffer buildBulkUrb(ClientUrbState &client, std::span<const std::uint8_t> record) {
  UrbRequest r;
  if (!urb_request(record, 32, r)) return {};
  Buffer b = urb_header(kUrbBulkLength, 0x0009);
  urb_put64(b, 24, client.model.pipe_handles[pipe_index(r.pipe_word)]);
  urb_put32(b, 32, r.in ? 3u : 0u);
  urb_put32(b, 36, r.length);
  urb_put64(b, 40, kUrbTransferBuffer);
  if (!r.in) b.insert(b.end(), r.bytes.begin() + 32, r.bytes.end());
  return b;
}

Buffer buildControlUrb(ClientUrbState &client, std::span<const std::uint8_t> record) {
  UrbRequest r;
  if (!urb_request(record, 40, r)) return {};
  const auto setup = r.bytes.subspan(32, 8);
  const auto out = r.in ? std::span<const std::uint8_t>() : r.bytes.subspan(40);
  const std::uint8_t type = setup[0];
  const std::uint8_t request = setup[1];
  const std::uint8_t recipient = type & 0x1F;
  const bool in = (type & 0x80) != 0;
  const std::uint64_t default_pipe = client.model.pipe_handles[0];
  switch ((type >> 5) & 3) {
    case 1: {
      Buffer b = urb_control(urb_by_recipient(recipient, 0x001A, 0x001B, 0x001C), setup, r.length, out);
      urb_flags_and_pipe(b, default_pipe, in);
      return b;
    }
    case 2: {
      Buffer b = urb_control(urb_by_recipient(recipient, 0x0017, 0x0018, 0x0019), setup, r.length, out);
      urb_flags_and_pipe(b, default_pipe, in);
      return b;
    }
    case 3: {
      Buffer b = urb_control(0x0008, setup, r.length, out);
      urb_flags_and_pipe(b, default_pipe, in);
      return b;
    }
    default: break;
  }
  switch (request) {
    case 6: return urb_control(urb_by_recipient(recipient, 0x000B, 0x0028, 0x0024), setup, r.length, out);
    case 7: return urb_control(urb_by_recipient(recipient, 0x000C, 0x0029, 0x0025), setup, r.length, out);
    case 8: return urb_control(0x0026, setup, r.length, out);
    case 10: return urb_control(0x0027, setup, r.length, out);
    case 9: return urb_select_configuration(client, setup[2]);
    case 11: return urb_select_interface(client, setup[4], setup[2]);
    case 0xFE: {
      static constexpr std::uint8_t kUrbFeSetup[8] = {0x00, 0xFE, 0, 0, 0, 0, 0, 0};
      const Buffer zeros(out.size(), 0);
      Buffer b = urb_control(0x001B, kUrbFeSetup, r.length, zeros);
      urb_put32(b, 32, 0x0A | (in ? 1u : 0u));
      return b;
    }
    default: {
      Buffer b = urb_control(0x0008, setup, r.length, out);
      urb_flags_and_pipe(b, default_pipe, in);
      return b;
    }
  }
}

Buffer buildPipeRequest(std::uint16_t function, std::uint64_t pipe_handle, std::uint32_t irp) {
  Buffer b = urb_header(kUrbPipeLength, function);
  urb_put64(b, 24, pipe_handle);
  if (zul::log::enabled(zul::log::Level::Debug, kUrbTarget))
    ZUL_LOG_DEBUG(kUrbTarget, "{}({}): PipeHandle {:#x}, irp {}", "UrbPipeRequest64",
                  pipe_request_function_str(function), pipe_handle, irp);
  return b;
}

void analyseControlAnswer(ClientUrbState &client, std::span<std::uint8_t> answer, std::size_t answer_data_size,
                          std::uint64_t descriptor_request) {
  ClientDeviceModel &m = client.model;
  const std::size_t size = std::min(answer.size(), answer_data_size);
  if (size < 4) return;
  const std::uint16_t function = urb_le16(answer, 2);
  if (function == 0x0000) {
    m.handle_map.clear();
    if (size < 40) return;
    const std::uint64_t handle = urb_le64(answer, 32);
    if (handle == 0) {
      ZUL_LOG_INFO(kUrbTarget, "Configuration #{} selected, device unconfigured", m.configuration);
      return;
    }
    m.configurationEntry(m.configuration).handle = handle;
    const std::size_t limit = std::min<std::size_t>(urb_le16(answer, 0), size);
    std::size_t at = 40;
    while (at + 24 <= limit) {
      const std::uint16_t length = urb_le16(answer, at);
      const std::uint32_t pipes = urb_le32(answer, at + 16);
      if (length < 24) {
        ZUL_LOG_INFO(kUrbTarget, "Too short interface descriptor received");
        break;
      }
      if (length > limit - at) {
        ZUL_LOG_INFO(kUrbTarget, "Too long interface descriptor received");
        break;
      }
      if (std::uint64_t{length} != 24 + 24 * std::uint64_t{pipes}) {
        ZUL_LOG_INFO(kUrbTarget, "Broken interface descriptor received");
        break;
      }
      urb_learn_interface(m, answer.subspan(at, length));
      at += length;
    }
    ZUL_LOG_INFO(kUrbTarget, "Configuration #{} selected", m.configuration);
    ZUL_LOG_DEBUG(kUrbTarget, "{}", m.modelText());
  } else if (function == 0x0001) {
    if (size < 56) return;
    const std::uint16_t length = urb_le16(answer, 32);
    const auto record = answer.subspan(32, std::min<std::size_t>(std::max<std::size_t>(length, 24), size - 32));
    urb_learn_interface(m, record);
    ZUL_LOG_INFO(kUrbTarget, "Interface {}.{} selected", record[2], record[3]);
    ZUL_LOG_DEBUG(kUrbTarget, "{}", m.modelText());
  } else if (function == 0x0008 || function == 0x000B) {
    if (size < kUrbControlLength) return;
    if (m.pipe_handles[0] == 0) m.pipe_handles[0] = urb_le64(answer, 24);
    const auto setup = answer.subspan(kUrbControlHeader, 8);
    if ((setup[0] & 0xE0) != 0x80 || setup[1] != 6 || size <= kUrbControlLength) return;
    const auto descriptors = answer.subspan(kUrbControlLength, size - kUrbControlLength);
    const std::uint8_t type = setup[3];
    if (type == 2) {
      if (client.speed_patch != 0) urb_walk(client, descriptors, descriptor_request, false);
      urb_walk(client, descriptors, descriptor_request, true);
      ZUL_LOG_DEBUG(kUrbTarget, "{}", m.modelText());
    } else if (type == 1) {
      if (client.no_kext_mode) client.speed_patch = 0;
      else urb_device_rule(client, descriptors);
      if (descriptors.size() >= 12)
        m.vendor_product = static_cast<std::uint32_t>(urb_le16(descriptors, 8)) |
                           static_cast<std::uint32_t>(urb_le16(descriptors, 10)) << 16;
    }
  }
}

}  // namespace zul::features::usb::urb

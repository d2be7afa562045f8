#include "protocol/usb_allowlist.hpp"

#include <fmt/format.h>

namespace zul::features::usb::allowlist {
namespace {

// The byte length of a white-space character (Unicode White_Space) at the
// start of `s`, 0 when there is none. Names reach here as valid UTF-8.
std::size_t allowlist_space_length(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                 // U+2000-200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string allowlist_hex(std::uint32_t v) { return v == kAny ? "*" : fmt::format("0x{:04x}", v); }
std::string allowlist_dec(std::uint32_t v) { return v == kAny ? "*" : std::to_string(v); }
bool allowlist_field(std::uint32_t want, std::uint32_t have) noexcept { return want == kAny || want == have; }

}  // namespace

std::string filter_string(const daemon::LocalUsbDevice &device) {
  std::string label;
  std::string_view name = device.name;
  while (!name.empty()) {
    if (name.front() == ',') {
      label.push_back('_');
      name.remove_prefix(1);
    } else if (const std::size_t n = allowlist_space_length(name)) {
      label.push_back('_');
      name.remove_prefix(n);
    } else {
      label.push_back(name.front());
      name.remove_prefix(1);
    }
  }
  return fmt::format("{},{},{},{},{},{},0,0", label, device.device_class, device.device_subclass,
                     device.device_protocol, device.vendor_id, device.product_id);
}

std::string format_entry(const protocol::UsbDeviceInfo &entry) {
  return fmt::format("{}:{} class={}/{}/{}", allowlist_hex(entry.vendor_id), allowlist_hex(entry.product_id),
                     allowlist_dec(entry.base_class), allowlist_dec(entry.sub_class), allowlist_dec(entry.protocol));
}

bool entry_matches(const protocol::UsbDeviceInfo &entry, const daemon::LocalUsbDevice &device) noexcept {
  return allowlist_field(entry.base_class, device.device_class) &&
         allowlist_field(entry.sub_class, device.device_subclass) &&
         allowlist_field(entry.protocol, device.device_protocol) && allowlist_field(entry.vendor_id, device.vendor_id) &&
         allowlist_field(entry.product_id, device.product_id);
}

}  // namespace zul::features::usb::allowlist

// One entry of the server's USB allow-list, or the description of a device
// to virtualise. In an entry each number 4294967295 (the pattern of -1)
// means "any value"; the name and the flags take no part in matching.
#pragma once

#include <cstdint>
#include <string>

namespace zul::features::usb {

struct UsbDeviceInfo {
  std::string name;
  std::uint32_t base_class = 0;
  std::uint32_t sub_class = 0;
  std::uint32_t protocol = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  bool supports_automatic_share = false;
  // Carried from the server's entry; the client does not act on it.
  bool skip_reset = false;
  friend bool operator==(const UsbDeviceInfo &, const UsbDeviceInfo &) = default;
};

}  // namespace zul::features::usb

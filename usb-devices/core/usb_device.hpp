// One USB device as the daemon reports it, and what the tool derives from
// it: whether it is infrastructure (hidden unless "Show all"), the label of
// the list's Name column, and the filter string a server's allow-list takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zul::usb_devices {

struct UsbDevice {
  std::string devname;       // the daemon's spec of the device: identity and sort key
  std::string name;          // product name, trimmed (may be empty)
  std::string manufacturer;  // manufacturer name, trimmed (may be empty)
  std::int64_t baseClass = 0;
  std::int64_t subClass = 0;
  std::int64_t proto = 0;
  std::int64_t vendorId = 0;
  std::int64_t productId = 0;

  // Hubs (class 9) and billboard devices (class 17).
  bool isInfrastructure() const noexcept;
  // The cleaned name, else the cleaned manufacturer, else "USB device "
  // followed by the cleaned spec.
  std::string label() const;
  // label,class,subclass,protocol,vendor,product,0,0 with the numbers in decimal.
  std::string filterString() const;

  friend bool operator==(const UsbDevice &, const UsbDevice &) = default;
};

// A text made safe for a label and a filter string: every control or format
// character and each of , # " \ becomes one space, then spaces (Zs) and tabs
// at both ends go. Invalid UTF-8 reads as U+FFFD first.
std::string clean(std::string_view text);

// Spaces (Unicode Zs) and tabs removed from both ends; nothing else.
std::string trimSpaces(std::string_view text);

}  // namespace zul::usb_devices

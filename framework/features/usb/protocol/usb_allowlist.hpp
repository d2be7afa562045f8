// The two text forms of the USB allow-list and its matching rule: the filter
// string of a local device (what the user copies into the server's
// allow-list), the one-line log form of a server entry, and whether an
// entry (4294967295 in a number meaning "any") admits a device.
#pragma once

#include <string>

#include "protocol/usb_daemon_wire.hpp"
#include "protocol/usb_protocol.h"

namespace zul::features::usb::allowlist {

inline constexpr std::uint32_t kAny = 4294967295u;

// "label,class,subclass,protocol,vendor,product,0,0": the name with every
// comma and Unicode white-space character as "_", the numbers in decimal.
std::string filter_string(const daemon::LocalUsbDevice &device);
// "0x046d:* class=3/1/*".
std::string format_entry(const protocol::UsbDeviceInfo &entry);
// Class triple and ids equal or "any"; name and flags take no part.
bool entry_matches(const protocol::UsbDeviceInfo &entry, const daemon::LocalUsbDevice &device) noexcept;

}  // namespace zul::features::usb::allowlist

// The tool's side of the USB daemon's control socket: where the socket is,
// the frames of both directions (four hexadecimal digits of body length,
// then the body), splitting a received byte stream into message texts,
// splitting and unescaping a message's arguments, and what each received
// message means to the tool. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <wuk/runtime/bytes.h>

#include "core/usb_device.hpp"

namespace zul::usb_devices::ControlProtocol {

// The daemon's control socket: "control" in $ZUL_USB_DAEMON_DIR when that
// is set and not empty, else in the daemon's socket directory of the build
// (/run/<service label>).
std::string socketPath();
// The build's socket directory, without the environment's override.
std::string_view defaultSocketDir();

// Header ("%04X" of the body's byte count) followed by the body. Bodies
// longer than 65535 bytes are never framed (the tool sends one command).
wuk::Bytes frame(std::string_view message);

// Removes every complete frame from the front of `buffer` and returns the
// bodies, read as UTF-8 with each maximal ill-formed subsequence as one
// U+FFFD, in arrival order. A partial frame stays for the next read. When the
// front holds four bytes that are not all hexadecimal digits the answer is
// no list at all (the bodies taken in this call are dropped with it).
std::optional<std::vector<std::string>> takeMessages(wuk::BytesMut &buffer);

// The argument texts of a message: split at commas, a backslash keeping the
// next character literally (a backslash at the very end is dropped). At
// least one element.
std::vector<std::string> splitEscaped(std::string_view arguments);

// The record of a "device_info" argument text: 13 fields at least, fields 3,
// 4, 5, 7 and 8 decimal integers; none otherwise.
std::optional<UsbDevice> device(std::string_view arguments);

// What one received message means.
struct DeviceReply {
  UsbDevice record;
  friend bool operator==(const DeviceReply &, const DeviceReply &) = default;
};
struct EndReply {
  friend bool operator==(EndReply, EndReply) { return true; }
};
struct RefusedReply {
  friend bool operator==(RefusedReply, RefusedReply) { return true; }
};
struct OtherReply {
  friend bool operator==(OtherReply, OtherReply) { return true; }
};
using Reply = std::variant<DeviceReply, EndReply, RefusedReply, OtherReply>;

Reply classify(std::string_view message);

}  // namespace zul::usb_devices::ControlProtocol

// One blocking query of the USB daemon: connect to its control socket, send
// "plugged_devices", read until "plugged_eol", close. Each call has its own
// socket and buffers, so several may run at once on different threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>

#include "core/usb_device.hpp"

namespace zul::usb_devices {

// Why a query produced no list.
struct DeviceQueryError {
  enum class Kind { failed, serviceNotRunning, notAuthorized, groupOnly };
  Kind kind = Kind::failed;
  std::string detail;  // `failed`: what went wrong; `groupOnly`: the socket's group

  static DeviceQueryError failed(std::string detail) { return {Kind::failed, std::move(detail)}; }
  static DeviceQueryError serviceNotRunning() { return {Kind::serviceNotRunning, {}}; }
  static DeviceQueryError notAuthorized() { return {Kind::notAuthorized, {}}; }
  // The socket file lets only its group in (the daemon's "control_group"),
  // and this user is not in it: the daemon never heard of the request.
  static DeviceQueryError groupOnly(std::string group) { return {Kind::groupOnly, std::move(group)}; }

  // The text the user sees.
  std::string message() const;

  friend bool operator==(const DeviceQueryError &, const DeviceQueryError &) = default;
};

// The devices sorted by spec (canonically composed, by scalar value), or why not.
using DeviceQueryResult = wuk::Result<std::vector<UsbDevice>, DeviceQueryError>;

// Detail texts of `failed` that are not the system's error texts.
inline constexpr std::string_view kQueryTruncated = "the request to the USB service was truncated";
inline constexpr std::string_view kQueryUnexpectedReply = "unexpected reply from the USB service";
inline constexpr std::string_view kQueryNoAnswer = "the USB service didn't answer";
inline constexpr std::string_view kQueryClosed = "the USB service closed the connection";
inline constexpr std::string_view kQueryForeignSocket = "the USB service socket belongs to another user";

// `timeout`: seconds each read may wait for a byte (finite, positive).
DeviceQueryResult queryPluggedDevices(double timeout = 5);
// The same against the socket at `path` (tests and scripted daemons).
DeviceQueryResult queryPluggedDevices(const std::string &path, double timeout);

// Devices in the order a query answers them: by spec after NFC composition.
void sortBySpec(std::vector<UsbDevice> &devices);

}  // namespace zul::usb_devices

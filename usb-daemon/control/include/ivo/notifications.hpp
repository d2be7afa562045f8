// The reader rules of the daemon's messages: a table that maps each message
// name to its reader, which accepts the message only in its documented form
// and hands the decoded values to a listener. The daemon builds it at start
// and does not consult it itself; it is the rule book for a receiver of the
// daemon's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ivo/device.hpp"

namespace ivo::control {

// The thirteen fields of "device_info".
struct DeviceInfoRecord {
  std::string portPath;
  std::uint16_t usbVersion = 0;
  unsigned deviceClass = 0, subClass = 0, protocol = 0;
  unsigned maxPacketSize0 = 0;
  std::uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
  std::string product, manufacturer, serial;
  unsigned numConfigurations = 0;
};

// One operation per kind of message, in the order of the reader table.
class NotificationListener {
 public:
  virtual ~NotificationListener() = default;
  virtual void version(const std::string &) {}
  virtual void compression(const std::string &) {}
  virtual void logLevel(int) {}
  virtual void pluggedEol() {}
  virtual void sharedEol() {}
  virtual void remoteEol() {}
  virtual void server(const std::string &) {}
  virtual void serverDevice(const vantorix::Device &) {}
  virtual void serverDevicesEol(const std::string &) {}
  virtual void deviceInfo(const std::string & /*portPath*/, const DeviceInfoRecord &) {}
  virtual void deviceAddedOrRemoved(const std::string & /*portPath*/, unsigned /*hubPorts*/,
                                    const std::string & /*name*/, bool /*added*/) {}
  // The last argument is the ",id=" suffix's client id, 0 without one.
  virtual void sharedOrUnshared(const vantorix::Device &, bool /*shared*/, std::int32_t /*clientId*/) {}
  virtual void acquiredOrReleased(const vantorix::Device &, bool /*acquired*/, std::int32_t /*clientId*/) {}
  virtual void connecting(const vantorix::Device &) {}
  virtual void online(const vantorix::Device &) {}
  virtual void reconnect(const vantorix::Device &) {}
  virtual void disconnecting(const vantorix::Device &) {}
  virtual void offline(const vantorix::Device &) {}
  virtual void deleted(const vantorix::Device &) {}
};

using NotificationReader = std::function<bool(const std::vector<std::string> &args, NotificationListener &)>;
using NotificationParsers = std::unordered_map<std::string, NotificationReader>;

NotificationParsers buildNotificationParsers();

// Reads one message body with the table: true when it was accepted and
// delivered.
bool readNotification(const NotificationParsers &parsers, std::string_view body, NotificationListener &listener);

}  // namespace ivo::control

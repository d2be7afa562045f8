#include "ivo/notifications.hpp"

#include <charconv>
#include <limits>

#include "ivo/control_protocol.hpp"

namespace ivo::control {

namespace {

// A whole unsigned decimal number up to `max`.
bool notify_number(const std::string &text, unsigned long max, unsigned long &out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// A device text, with the ",id=" client-id suffix the daemon appends to
// "shared", "acquired" and "released" taken off first.
bool notify_device(std::vector<std::string> args, bool local, vantorix::Device &device, std::int32_t &clientId) {
  clientId = 0;
  if (args.size() == 14 && args.back().starts_with("id=")) {
    std::string_view digits = std::string_view(args.back()).substr(3);
    long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return false;
    clientId = static_cast<std::int32_t>(value);
    args.pop_back();
  }
  auto parsed = vantorix::Device::parse(args, local);
  if (parsed.is_err() || parsed.value().empty()) return false;
  device = parsed.value();
  return true;
}

NotificationReader notify_remote(void (NotificationListener::*op)(const vantorix::Device &)) {
  return [op](const std::vector<std::string> &args, NotificationListener &l) {
    vantorix::Device d;
    std::int32_t id = 0;
    if (args.size() > 13 || !notify_device(args, false, d, id)) return false;
    (l.*op)(d);
    return true;
  };
}

bool notify_device_info(const std::vector<std::string> &a, NotificationListener &l) {
  if (a.size() != 13) return false;
  unsigned long n[13] = {};
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 12})
    if (!notify_number(a[static_cast<std::size_t>(i)], i == 1 || (i >= 6 && i <= 8) ? 0xFFFF : 0xFFFFFFFFul, n[i]))
      return false;
  if (n[1] == 0 || n[5] == 0 || n[12] == 0) return false;
  DeviceInfoRecord r;
  r.portPath = a[0];
  r.usbVersion = static_cast<std::uint16_t>(n[1]);
  r.deviceClass = static_cast<unsigned>(n[2]);
  r.subClass = static_cast<unsigned>(n[3]);
  r.protocol = static_cast<unsigned>(n[4]);
  r.maxPacketSize0 = static_cast<unsigned>(n[5]);
  r.vendorId = static_cast<std::uint16_t>(n[6]);
  r.productId = static_cast<std::uint16_t>(n[7]);
  r.bcdDevice = static_cast<std::uint16_t>(n[8]);
  r.product = a[9];
  r.manufacturer = a[10];
  r.serial = a[11];
  r.numConfigurations = static_cast<unsigned>(n[12]);
  l.deviceInfo(r.portPath, r);
  return true;
}

}  // namespace

NotificationParsers buildNotificationParsers() {
  NotificationParsers t;
  t["version"] = [](const std::vector<std::string> &a, NotificationListener &l) {
    if (a.size() != 1) return false;
    l.version(a[0]);
    return true;
  };
  t["compress"] = [](const std::vector<std::string> &a, NotificationListener &l) {
    if (a.size() != 1) return false;
    l.compression(a[0]);
    return true;
  };
  t["loglevel"] = [](const std::vector<std::string> &a, NotificationListener &l) {
    if (a.size() != 1) return false;
    int level = parseLogLevelName(a[0]);
    if (level < 0) return false;
    l.logLevel(level);
    return true;
  };
  t["plugged_eol"] = [](const std::vector<std::string> &, NotificationListener &l) {
    l.pluggedEol();
    return true;
  };
  t["shared_eol"] = [](const std::vector<std::string> &, NotificationListener &l) {
    l.sharedEol();
    return true;
  };
  t["remote_eol"] = [](const std::vector<std::string> &, NotificationListener &l) {
    l.remoteEol();
    return true;
  };
  t["server"] = [](const std::vector<std::string> &a, NotificationListener &l) {
    if (a.size() != 1) return false;
    l.server(a[0]);
    return true;
  };
  t["server_device"] = notify_remote(&NotificationListener::serverDevice);
  t["server_device_eol"] = [](const std::vector<std::string> &a, NotificationListener &l) {
    if (a.size() != 1) return false;
    l.serverDevicesEol(a[0]);
    return true;
  };
  t["device_info"] = notify_device_info;
  for (bool added : {true, false}) {
    t[added ? "device_added" : "device_removed"] = [added](const std::vector<std::string> &a, NotificationListener &l) {
      unsigned long hub = 0;
      if (a.size() != 3 || !notify_number(a[1], 0xFFFFFFFFul, hub)) return false;
      l.deviceAddedOrRemoved(a[0], static_cast<unsigned>(hub), a[2], added);
      return true;
    };
  }
  for (bool on : {true, false}) {
    t[on ? "shared" : "unshared"] = [on](const std::vector<std::string> &a, NotificationListener &l) {
      vantorix::Device d;
      std::int32_t id = 0;
      if (!notify_device(a, true, d, id)) return false;
      l.sharedOrUnshared(d, on, id);
      return true;
    };
    t[on ? "acquired" : "released"] = [on](const std::vector<std::string> &a, NotificationListener &l) {
      vantorix::Device d;
      std::int32_t id = 0;
      if (!notify_device(a, true, d, id)) return false;
      l.acquiredOrReleased(d, on, id);
      return true;
    };
  }
  t["connecting"] = notify_remote(&NotificationListener::connecting);
  t["online"] = notify_remote(&NotificationListener::online);
  t["reconnect"] = notify_remote(&NotificationListener::reconnect);
  t["disconnecting"] = notify_remote(&NotificationListener::disconnecting);
  t["offline"] = notify_remote(&NotificationListener::offline);
  t["delete"] = notify_remote(&NotificationListener::deleted);
  return t;
}

bool readNotification(const NotificationParsers &parsers, std::string_view body, NotificationListener &listener) {
  Command cmd = splitCommand(trimTrailingNuls(body));
  auto it = parsers.find(cmd.name);
  if (it == parsers.end()) return false;
  auto args = splitArguments(cmd.args);
  if (!args) return false;
  return it->second(*args, listener);
}

}  // namespace ivo::control

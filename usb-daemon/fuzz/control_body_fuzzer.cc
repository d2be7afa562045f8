// A control body as a local client sends it: the command split, the argument
// list, the device parser, and the escaping round trip of every argument;
// and the same bytes as a daemon message through the reader table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ivo/control_protocol.hpp"
#include "ivo/device.hpp"
#include "ivo/notifications.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  // The first four bytes are read as a header, as the socket server does.
  if (input.size() >= 4) (void)ivo::control::decodeMsgLength(input.substr(0, 4));
  std::string_view body = ivo::control::trimTrailingNuls(input);
  // The same bytes as a daemon message, through the reader table.
  static const auto parsers = ivo::control::buildNotificationParsers();
  ivo::control::NotificationListener listener;
  (void)ivo::control::readNotification(parsers, body, listener);
  auto cmd = ivo::control::splitCommand(body);
  auto list = ivo::control::splitArguments(cmd.args);
  if (!list) return 0;
  for (const std::string &arg : *list) {
    if (arg.empty()) continue;  // an empty text is an empty list
    auto again = ivo::control::splitArguments(ivo::control::escapeArgument(arg));
    if (!again || again->size() != 1 || again->front() != arg) std::abort();
  }
  for (bool local : {true, false}) {
    auto d = vantorix::Device::parse(*list, local);
    if (d.is_err() || d.value().empty()) continue;
    const vantorix::Device &dev = d.value();
    auto fields = ivo::control::splitArguments(dev.toString(true));
    if (!fields || fields->size() != 13) std::abort();
    auto back = vantorix::Device::parse(*fields, local);
    if (back.is_err() || !(back.value() == dev)) std::abort();
    (void)dev.password();
    (void)vantorix::locationIDFromPortPath(dev.portPath());
  }
  return 0;
}

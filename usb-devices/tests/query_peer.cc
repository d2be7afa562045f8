// A client of the tool's daemon query for tests that run it as another user
// (setpriv): one query of the socket in $ZUL_USB_DAEMON_DIR, with the
// time-out in seconds given as the only argument. Prints "devices N" and a
// label and filter string line per device, or the error's text.
#include <cstdio>
#include <cstdlib>

#include "core/device_query.hpp"

int main(int argc, char **argv) {
  const double timeout = argc > 1 ? std::atof(argv[1]) : 5;
  const auto result = zul::usb_devices::queryPluggedDevices(timeout);
  if (result.is_err()) {
    std::printf("%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("devices %zu\n", result.value().size());
  for (const auto &d : result.value()) std::printf("%s\t%s\n", d.label().c_str(), d.filterString().c_str());
  return 0;
}

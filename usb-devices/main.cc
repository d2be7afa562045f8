// zul-usb-devices: lists this computer's USB devices as the USB daemon sees
// them and copies a device's filter string to the clipboard.
#include <cstdio>
#include <cstring>

#include "app/device_list_window.hpp"

int main(int argc, char **argv) {
  // The tool opens no files and takes no device names: GApplication would
  // answer such an argument with a GLib critical about opening files.
  // Options are GApplication's to judge; after "--" everything is an
  // argument.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0) {
      options = false;
      continue;
    }
    if (options && argv[i][0] == '-') continue;
    std::fprintf(stderr,
                 "zul-usb-devices: unexpected argument '%s': the tool takes no arguments; it lists every USB device "
                 "the USB service sees (--help lists its options)\n",
                 argv[i]);
    return 1;
  }
  return zul::usb_devices::createDeviceListApplication()->run(argc, argv);
}

// zul-usb-devices: lists this computer's USB devices as the USB daemon sees
// them and copies a device's filter string to the clipboard.
#include <glib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/device_list_window.hpp"

namespace {

constexpr const char *kUsbDevicesSummary =
    "Lists the USB devices of this computer as the ZUL USB service (ivousbd-IOUSBHost) sees them, in a window.\n"
    "Right-click a device and choose \"Copy filter string\" to copy what a server's USB allow-list takes.\n"
    "The tool takes no arguments; the service's socket is in $ZUL_USB_DAEMON_DIR when that is set.";

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  // The command line is judged before the window toolkit starts: GTK opens
  // the display first, and without one even --help or a misspelt option
  // ended with "cannot open display". The tool opens no files and takes no
  // device names (GApplication would answer such an argument with a GLib
  // critical about opening files); after "--" everything is an argument.
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> options(g_option_context_new(nullptr),
                                                                           &g_option_context_free);
  g_option_context_set_summary(options.get(), kUsbDevicesSummary);
  GError *error = nullptr;
  if (!g_option_context_parse(options.get(), &argc, &argv, &error)) {
    std::fprintf(stderr, "zul-usb-devices: %s (--help lists its options)\n", error->message);
    g_error_free(error);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) continue;
    std::fprintf(stderr,
                 "zul-usb-devices: unexpected argument '%s': the tool takes no arguments; it lists every USB device "
                 "the USB service sees (--help lists its options)\n",
                 argv[i]);
    return 1;
  }
  if (!gtk_init_check()) {
    std::fprintf(stderr,
                 "zul-usb-devices: cannot open a display: the tool is a window; run it in a desktop session (neither "
                 "DISPLAY nor WAYLAND_DISPLAY names a display it can open)\n");
    return 1;
  }
  // The options are taken: the application sees the program alone.
  int app_argc = 1;
  return zul::usb_devices::createDeviceListApplication()->run(app_argc, argv);
}

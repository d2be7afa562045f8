// zul-usb-devices: lists this computer's USB devices as the USB daemon sees
// them and copies a device's filter string to the clipboard.
#include "app/device_list_window.hpp"

int main(int argc, char **argv) { return zul::usb_devices::createDeviceListApplication()->run(argc, argv); }

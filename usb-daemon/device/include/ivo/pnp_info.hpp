// A local USB device's identity, shape, speed and bus position, read from
// sysfs (/sys/bus/usb/devices/<bus>-<ports>): the ids, the class triple
// (for a non-composite device of class 0, its first interface's), the
// strings, the speed, the port numbers and its root hub's identity.
//
// Everything in sysfs comes from the device: the attribute texts and the
// descriptors are read as peer input (sizes checked, nothing trusted).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ivo {

// usb_device_speed: 0 unknown, 1 low, 2 full, 3 high, 4 wireless, 5 super.
enum usb_device_speed : std::int32_t {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW = 1,
  USB_SPEED_FULL = 2,
  USB_SPEED_HIGH = 3,
  USB_SPEED_WIRELESS = 4,
  USB_SPEED_SUPER = 5,
};

struct PnPInfo {
  std::int32_t rootHubVendorId = 0, rootHubProductId = 0, rootHubBcdDevice = 0, rootHubBcdUSB = 0;
  std::int32_t locationID = 0;
  std::int32_t idVendor = 0, idProduct = 0, bcdDevice = 0;
  std::int32_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0;
  std::int32_t bNumConfigurations = 0, numInterfaces = 0, bMaxPacketSize0 = 0, numPorts = 0;
  bool isComposite = false;
  std::int32_t bcdUSB = 0, speed = 0, rootHubSpeed = 0;
  std::uint32_t portNumbers[6] = {};
  std::string product, manufacturer, serialNumber, rootHubProduct;
  std::int32_t iProduct = 0, iManufacturer = 0, iSerialNumber = 0;
  std::int32_t bInterfaceClass = 0, bInterfaceSubClass = 0, bInterfaceProtocol = 0;
  bool hasInterfaceClass = false;

  bool isValid() const { return idVendor != 0 && idProduct != 0 && bcdUSB != 0; }
};

std::uint16_t bcdUSBFromSpeed(std::int32_t speed);
std::int32_t speedFromBcdUSB(std::uint16_t bcd);
bool isCompositeDevice(const PnPInfo &info);

// The sysfs "speed" attribute (Mbit/s: "1.5", "12", "480", "5000", "10000",
// "20000") as usb_device_speed; unknown texts are high speed, logged.
std::int32_t speedFromSysfs(std::string_view text);
// A hexadecimal (ids, bcdDevice, classes) or decimal attribute; nullopt for
// anything that is not a whole number of at most 32 bits.
std::optional<std::uint32_t> parseSysfsNumber(std::string_view text, int base);
// bus << 24 and the port numbers (root port first) as nibbles, from the
// "busnum" and "devpath" ("1.4.2"; "0" for a root hub) attributes; nullopt
// when no locationID can hold them (bus above 255, a port above 15 or 0,
// more than 6 tiers).
std::optional<std::uint32_t> locationIDFromSysfs(std::uint32_t bus, std::string_view devpath);
// The first configuration descriptor in `bytes`: bNumInterfaces into
// numInterfaces (when 0) and the first interface's class triple.
void scanConfigurationDescriptor(std::span<const std::uint8_t> bytes, PnPInfo &info);
// The "descriptors" attribute: the device descriptor, then the
// configuration descriptors; fills the numbers the device descriptor holds
// when its attributes are missing, and scans the first configuration.
void scanDescriptorsAttribute(std::span<const std::uint8_t> bytes, PnPInfo &info);

// 0; ENODEV when the directory is no USB device; the record is written only
// on 0. `sysfsDevice` is the device's directory, its root hub is
// "usb<busnum>" next to it.
int fillPnPInfoFromSysfs(PnPInfo &info, const std::string &sysfsDevice);
// The device hangs under a virtual host controller (vhci_hcd): its sysfs
// directory resolves to a path through a "vhci_hcd.N" device.
bool isOnVirtualController(const std::string &sysfsDevice);

}  // namespace ivo

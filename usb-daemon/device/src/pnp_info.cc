#include "ivo/pnp_info.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ivo/log.hpp"

namespace ivo {

namespace {

// An attribute's text without its line end; nullopt when unreadable.
std::optional<std::string> pnp_read_attribute(const std::string &dir, const char *name, std::size_t limit = 4096) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::int32_t pnp_number(const std::string &dir, const char *name, int base) {
  auto text = pnp_read_attribute(dir, name, 64);
  if (!text) return 0;
  auto v = parseSysfsNumber(*text, base);
  if (!v) {
    log::message(log::kError, "fillPnPInfo: key {} is not number", name);
    return 0;
  }
  return static_cast<std::int32_t>(*v);
}

// A string attribute; bytes outside printable ASCII and UTF-8 are kept as
// the kernel gives them (it decodes the device's UTF-16), control bytes
// become "?", 255 bytes at most.
std::string pnp_text(const std::string &dir, const char *name) {
  auto text = pnp_read_attribute(dir, name, 255);
  if (!text) return {};
  for (char &c : *text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return *text;
}

}  // namespace

std::uint16_t bcdUSBFromSpeed(std::int32_t speed) {
  switch (speed) {
    case USB_SPEED_LOW: return 0x0100;
    case USB_SPEED_FULL: return 0x0110;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS: return 0x0200;
    case USB_SPEED_SUPER: return 0x0300;
    default: return 0;
  }
}

std::int32_t speedFromBcdUSB(std::uint16_t bcd) {
  switch (bcd >> 8) {
    case 1: return bcd == 0x0100 ? USB_SPEED_LOW : USB_SPEED_FULL;
    case 2: return USB_SPEED_HIGH;
    case 3: return USB_SPEED_SUPER;
    default: return USB_SPEED_UNKNOWN;
  }
}

bool isCompositeDevice(const PnPInfo &i) {
  if (i.idVendor == 0x05AC && i.bDeviceClass == 0 && i.bDeviceSubClass == 0) return true;
  bool oneConfigMany = i.bNumConfigurations == 1 && i.numInterfaces >= 2;
  if (i.bDeviceClass == 0) return oneConfigMany;
  if (i.bDeviceClass == 0xEF && i.bDeviceSubClass == 2 && i.bDeviceProtocol == 1) return oneConfigMany;
  return false;
}

std::int32_t speedFromSysfs(std::string_view text) {
  if (text == "1.5") return USB_SPEED_LOW;
  if (text == "12") return USB_SPEED_FULL;
  if (text == "480") return USB_SPEED_HIGH;
  if (text == "53.3-480") return USB_SPEED_WIRELESS;
  if (text == "5000" || text == "10000" || text == "20000") return USB_SPEED_SUPER;
  log::message(log::kError, "{}({}): unknown usb device speed, {}-speed will be returned", "linuxUsbSpeed", text, "high");
  return USB_SPEED_HIGH;
}

std::optional<std::uint32_t> parseSysfsNumber(std::string_view text, int base) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> locationIDFromSysfs(std::uint32_t bus, std::string_view devpath) {
  if (bus > 255) return std::nullopt;
  std::uint32_t id = bus << 24;
  if (devpath == "0") return id;  // the root hub
  int tier = 0;
  while (!devpath.empty()) {
    auto dot = devpath.find('.');
    auto part = devpath.substr(0, dot);
    auto port = parseSysfsNumber(part, 10);
    if (!port || *port == 0 || *port > 15 || tier >= 6) return std::nullopt;
    id |= *port << (20 - 4 * tier);
    ++tier;
    if (dot == std::string_view::npos) break;
    devpath = devpath.substr(dot + 1);
    if (devpath.empty()) return std::nullopt;
  }
  return tier == 0 ? std::nullopt : std::optional<std::uint32_t>(id);
}

void scanConfigurationDescriptor(std::span<const std::uint8_t> bytes, PnPInfo &info) {
  std::size_t usable = bytes.size();
  if (bytes.size() >= 4) usable = std::min<std::size_t>(usable, bytes[2] | bytes[3] << 8);
  if (bytes.size() > 8 && bytes[1] == 2 && bytes[0] >= 9) {
    std::size_t at = bytes[0];
    while (at + 2 <= usable) {
      std::size_t d = bytes[at];
      if (d < 2 || at + d > usable) break;
      if (d >= 9 && bytes[at + 1] == 4) {
        info.bInterfaceClass = bytes[at + 5];
        info.bInterfaceSubClass = bytes[at + 6];
        info.bInterfaceProtocol = bytes[at + 7];
        info.hasInterfaceClass = true;
        break;
      }
      at += d;
    }
  }
  if (bytes.size() >= 5 && info.numInterfaces == 0) info.numInterfaces = bytes[4];
}

void scanDescriptorsAttribute(std::span<const std::uint8_t> bytes, PnPInfo &info) {
  if (bytes.size() < 18 || bytes[0] != 18 || bytes[1] != 1) return;
  if (info.bcdUSB == 0) info.bcdUSB = bytes[2] | bytes[3] << 8;
  if (info.bMaxPacketSize0 == 0) info.bMaxPacketSize0 = bytes[7];
  if (info.iManufacturer == 0) info.iManufacturer = bytes[14];
  if (info.iProduct == 0) info.iProduct = bytes[15];
  if (info.iSerialNumber == 0) info.iSerialNumber = bytes[16];
  if (info.bNumConfigurations == 0) info.bNumConfigurations = bytes[17];
  scanConfigurationDescriptor(bytes.subspan(18), info);
}

int fillPnPInfoFromSysfs(PnPInfo &out, const std::string &dir) {
  auto devpath = pnp_read_attribute(dir, "devpath", 64);
  auto busnum = pnp_read_attribute(dir, "busnum", 16);
  if (!devpath || !busnum || !pnp_read_attribute(dir, "idVendor", 16)) {
    log::message(log::kError, "fillPnPInfo: bad device passed");
    return ENODEV;
  }
  PnPInfo info;
  auto bus = parseSysfsNumber(*busnum, 10);
  auto location = bus ? locationIDFromSysfs(*bus, *devpath) : std::nullopt;
  if (!location) {
    log::message(log::kError, "fillPnPInfo: bad device passed");
    return ENODEV;
  }
  info.locationID = static_cast<std::int32_t>(*location);
  for (int i = 0; i < 6; ++i) info.portNumbers[i] = (*location >> (20 - 4 * i)) & 0xF;
  info.product = pnp_text(dir, "product");
  info.manufacturer = pnp_text(dir, "manufacturer");
  info.serialNumber = pnp_text(dir, "serial");
  info.idVendor = pnp_number(dir, "idVendor", 16);
  info.idProduct = pnp_number(dir, "idProduct", 16);
  info.bcdDevice = pnp_number(dir, "bcdDevice", 16);
  info.bDeviceClass = pnp_number(dir, "bDeviceClass", 16);
  info.bDeviceSubClass = pnp_number(dir, "bDeviceSubClass", 16);
  info.bDeviceProtocol = pnp_number(dir, "bDeviceProtocol", 16);
  info.bNumConfigurations = pnp_number(dir, "bNumConfigurations", 10);
  info.bMaxPacketSize0 = pnp_number(dir, "bMaxPacketSize0", 10);
  info.numPorts = pnp_number(dir, "maxchild", 10);
  if (info.numPorts == 0 && info.bDeviceClass == 9) info.numPorts = 7;
  if (info.product.empty()) info.product = dir.substr(dir.rfind('/') + 1);
  auto speed = pnp_read_attribute(dir, "speed", 32);
  info.speed = speed ? speedFromSysfs(*speed) : USB_SPEED_UNKNOWN;
  info.bcdUSB = bcdUSBFromSpeed(info.speed);
  // The cached descriptors: the device descriptor and every configuration.
  if (std::ifstream in(dir + "/descriptors", std::ios::binary); in) {
    std::vector<std::uint8_t> bytes(65536);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::int32_t bcd = info.bcdUSB;
    scanDescriptorsAttribute(bytes, info);
    info.bcdUSB = bcd != 0 ? bcd : info.bcdUSB;
  }
  if (info.numInterfaces == 0) info.numInterfaces = pnp_number(dir, "bNumInterfaces", 10);
  info.isComposite = isCompositeDevice(info);
  if (!info.isComposite && info.bDeviceClass == 0) {
    info.bDeviceClass = info.bInterfaceClass;
    info.bDeviceSubClass = info.bInterfaceSubClass;
    info.bDeviceProtocol = info.bInterfaceProtocol;
  }
  // Under /sys/bus/usb/devices the root hub is a sibling; under
  // /sys/devices (the paths udev reports) the device sits below it.
  std::string hubName = "usb" + *busnum;
  std::string hub = dir.substr(0, dir.rfind('/') + 1) + hubName;
  if (!pnp_read_attribute(hub, "idVendor", 16)) {
    for (std::string up = dir; up.rfind('/') != std::string::npos && up.rfind('/') > 0;) {
      up.resize(up.rfind('/'));
      if (up.substr(up.rfind('/') + 1) == hubName) {
        hub = up;
        break;
      }
    }
  }
  if (pnp_read_attribute(hub, "idVendor", 16)) {
    info.rootHubProduct = pnp_text(hub, "product");
    info.rootHubVendorId = pnp_number(hub, "idVendor", 16);
    info.rootHubProductId = pnp_number(hub, "idProduct", 16);
    info.rootHubBcdDevice = pnp_number(hub, "bcdDevice", 16);
    auto hubSpeed = pnp_read_attribute(hub, "speed", 32);
    info.rootHubSpeed = hubSpeed ? speedFromSysfs(*hubSpeed) : USB_SPEED_UNKNOWN;
    info.rootHubBcdUSB = bcdUSBFromSpeed(info.rootHubSpeed);
  }
  out = std::move(info);
  return 0;
}

bool isOnVirtualController(const std::string &sysfsDevice) {
  std::error_code ec;
  auto real = std::filesystem::canonical(sysfsDevice, ec);
  if (ec) return false;
  for (const auto &part : real)
    if (part.string().rfind("vhci_hcd", 0) == 0) return true;
  return false;
}

}  // namespace ivo

#include <cstring>

#include <glib.h>

#include "ivo/usb_ports.hpp"

namespace ivo {

namespace {

std::vector<std::uint8_t> pnpdev_descriptor(UsbHostDevice &device, std::uint8_t type, std::uint8_t index,
                                            std::uint16_t language, std::uint16_t length) {
  std::vector<std::uint8_t> bytes(length);
  SetupPacket setup{0x80, 6, static_cast<std::uint16_t>(type << 8 | index), language, length};
  std::uint32_t done = 0;
  if (device.deviceRequest(setup, bytes, &done, nullptr) != 0) return {};
  bytes.resize(std::min<std::size_t>(done, bytes.size()));
  return bytes;
}

// A string descriptor as UTF-8, as the kernel gives sysfs a device's
// strings (it decodes their UTF-16): control characters and an unpaired
// surrogate as "?", 255 bytes at most, cut between characters. Every unit
// outside printable ASCII was "?", so a device sysfs does not know (the
// simulated ones) named "Gerät" was listed as "Ger?t".
std::string pnpdev_string(UsbHostDevice &device, std::uint8_t index) {
  if (index == 0) return {};
  auto langs = pnpdev_descriptor(device, 3, 0, 0, 255);
  std::uint16_t lang = langs.size() >= 4 ? static_cast<std::uint16_t>(langs[2] | langs[3] << 8) : 0x0409;
  auto s = pnpdev_descriptor(device, 3, index, lang, 255);
  std::string out;
  std::size_t n = s.size() >= 2 ? std::min<std::size_t>(s[0], s.size()) : 0;
  for (std::size_t i = 2; i + 1 < n; i += 2) {
    std::uint32_t c = s[i] | s[i + 1] << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < n) {
      const std::uint32_t low = s[i + 2] | s[i + 3] << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c < 0xE000)) c = '?';
    char bytes[6];
    const auto len = static_cast<std::size_t>(g_unichar_to_utf8(c, bytes));
    if (out.size() + len > 255) break;
    out.append(bytes, len);
  }
  return out;
}

}  // namespace

PnPInfo pnpInfoFromDevice(UsbHostDevice &device, std::uint32_t locationID) {
  PnPInfo info;
  info.locationID = static_cast<std::int32_t>(locationID);
  for (int i = 0; i < 6; ++i) info.portNumbers[i] = (locationID >> (20 - 4 * i)) & 0xF;
  std::vector<std::uint8_t> bytes = device.deviceDescriptor();
  if (bytes.size() < 18) return info;
  bytes.resize(18);
  std::uint16_t bcd = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  auto head = pnpdev_descriptor(device, 2, 0, 0, 9);
  if (head.size() >= 4) {
    std::uint16_t total = static_cast<std::uint16_t>(head[2] | head[3] << 8);
    auto config = pnpdev_descriptor(device, 2, 0, 0, total);
    bytes.insert(bytes.end(), config.begin(), config.end());
  }
  info.bDeviceClass = bytes[4];
  info.bDeviceSubClass = bytes[5];
  info.bDeviceProtocol = bytes[6];
  info.idVendor = bytes[8] | bytes[9] << 8;
  info.idProduct = bytes[10] | bytes[11] << 8;
  info.bcdDevice = bytes[12] | bytes[13] << 8;
  info.iManufacturer = bytes[14];
  info.iProduct = bytes[15];
  info.iSerialNumber = bytes[16];
  scanDescriptorsAttribute(bytes, info);
  info.speed = speedFromBcdUSB(bcd);
  info.bcdUSB = bcdUSBFromSpeed(info.speed);
  info.product = pnpdev_string(device, bytes[15]);
  info.manufacturer = pnpdev_string(device, bytes[14]);
  info.serialNumber = pnpdev_string(device, bytes[16]);
  if (info.bDeviceClass == 9 && info.numPorts == 0) info.numPorts = 7;
  info.isComposite = isCompositeDevice(info);
  if (!info.isComposite && info.bDeviceClass == 0) {
    info.bDeviceClass = info.bInterfaceClass;
    info.bDeviceSubClass = info.bInterfaceSubClass;
    info.bDeviceProtocol = info.bInterfaceProtocol;
  }
  return info;
}

}  // namespace ivo

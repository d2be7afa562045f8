#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_log.hpp"
#include "ivo/pnp_info.hpp"
#include "support/temp_dir.h"

namespace {

using ivo::PnPInfo;

void pnp_write_device(const std::string &dir, const std::map<std::string, std::string> &attrs,
                      const std::vector<std::uint8_t> &descriptors = {}) {
  std::filesystem::create_directories(dir);
  for (const auto &[k, v] : attrs) std::ofstream(dir + "/" + k) << v << "\n";
  if (!descriptors.empty())
    std::ofstream(dir + "/descriptors", std::ios::binary)
        .write(reinterpret_cast<const char *>(descriptors.data()), static_cast<std::streamsize>(descriptors.size()));
}

// Device descriptor (class 0), then a configuration of two interfaces, the
// first of class 8/6/0x50.
std::vector<std::uint8_t> pnp_descriptors() {
  std::vector<std::uint8_t> d{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
  std::vector<std::uint8_t> c{9, 2, 0, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x50, 0,
                              7, 5, 0x81, 2, 0, 2, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0};
  c[2] = static_cast<std::uint8_t>(c.size());
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

TEST(PnPInfoTest, Conversions) {
  EXPECT_EQ(ivo::speedFromSysfs("1.5"), ivo::USB_SPEED_LOW);
  EXPECT_EQ(ivo::speedFromSysfs("12"), ivo::USB_SPEED_FULL);
  EXPECT_EQ(ivo::speedFromSysfs("480"), ivo::USB_SPEED_HIGH);
  EXPECT_EQ(ivo::speedFromSysfs("10000"), ivo::USB_SPEED_SUPER);
  ivousbd_device_test::logPath();
  EXPECT_EQ(ivo::speedFromSysfs("fast"), ivo::USB_SPEED_HIGH);
  EXPECT_TRUE(ivousbd_device_test::logHas("linuxUsbSpeed(fast): unknown usb device speed, high-speed will be returned"));
  EXPECT_EQ(ivo::bcdUSBFromSpeed(ivo::USB_SPEED_FULL), 0x0110);
  EXPECT_EQ(ivo::bcdUSBFromSpeed(9), 0);
  EXPECT_EQ(ivo::speedFromBcdUSB(0x0100), ivo::USB_SPEED_LOW);
  EXPECT_EQ(ivo::speedFromBcdUSB(0x0110), ivo::USB_SPEED_FULL);
  EXPECT_EQ(ivo::speedFromBcdUSB(0x0320), ivo::USB_SPEED_SUPER);

  struct Case {
    std::uint32_t bus;
    const char *devpath;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {20, "1.2", 0x14120000}, {3, "0", 0x03000000},      {1, "4", 0x01400000},
      {1, "1.2.3.4.5.6", 0x01123456}, {1, "1.2.3.4.5.6.7", std::nullopt}, {256, "1", std::nullopt},
      {1, "16", std::nullopt}, {1, "1..2", std::nullopt},   {1, "1.", std::nullopt}, {1, "", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(ivo::locationIDFromSysfs(c.bus, c.devpath), c.id) << c.devpath;
  EXPECT_EQ(ivo::parseSysfsNumber("05ac", 16), 0x05ACu);
  EXPECT_FALSE(ivo::parseSysfsNumber("12x", 10));
  EXPECT_FALSE(ivo::parseSysfsNumber("", 10));
  EXPECT_FALSE(ivo::parseSysfsNumber("99999999999", 10));
}

TEST(PnPInfoTest, ReadsADeviceAndItsRootHub) {
  zul::test::TempDir dir;
  std::string base = dir.path() + "/devices";
  pnp_write_device(base + "/usb3", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"bcdDevice", "0601"},
                                    {"speed", "480"}, {"product", "EHCI Host Controller"}, {"busnum", "3"},
                                    {"devpath", "0"}, {"bDeviceClass", "09"}});
  pnp_write_device(base + "/3-1.2",
                   {{"idVendor", "1234"}, {"idProduct", "5678"}, {"bcdDevice", "0100"}, {"bDeviceClass", "00"},
                    {"bDeviceSubClass", "00"}, {"bDeviceProtocol", "00"}, {"bNumConfigurations", "1"},
                    {"bMaxPacketSize0", "64"}, {"speed", "480"}, {"busnum", "3"}, {"devpath", "1.2"},
                    {"manufacturer", "Maker"}, {"product", "Disk\x01"}, {"serial", "0001"}},
                   pnp_descriptors());
  PnPInfo info;
  ASSERT_EQ(ivo::fillPnPInfoFromSysfs(info, base + "/3-1.2"), 0);
  EXPECT_EQ(info.locationID, 0x03120000);
  EXPECT_EQ(info.portNumbers[0], 1u);
  EXPECT_EQ(info.portNumbers[1], 2u);
  EXPECT_EQ(info.portNumbers[2], 0u);
  EXPECT_EQ(info.idVendor, 0x1234);
  EXPECT_EQ(info.speed, ivo::USB_SPEED_HIGH);
  EXPECT_EQ(info.bcdUSB, 0x0200);
  EXPECT_EQ(info.numInterfaces, 2);
  EXPECT_TRUE(info.isComposite);  // class 0, one configuration, two interfaces
  EXPECT_EQ(info.bDeviceClass, 0);
  EXPECT_TRUE(info.hasInterfaceClass);
  EXPECT_EQ(info.bInterfaceClass, 8);
  EXPECT_EQ(info.bInterfaceProtocol, 0x50);
  EXPECT_EQ(info.product, "Disk?");
  // The string descriptors' indices, which the remote host reads from the
  // port's connection information to ask for the names.
  EXPECT_EQ(info.iManufacturer, 1);
  EXPECT_EQ(info.iProduct, 2);
  EXPECT_EQ(info.iSerialNumber, 3);
  EXPECT_EQ(info.rootHubProduct, "EHCI Host Controller");
  EXPECT_EQ(info.rootHubVendorId, 0x1d6b);
  EXPECT_EQ(info.rootHubBcdUSB, 0x0200);
  EXPECT_TRUE(info.isValid());

  // A hub that reports no port count has 7; a bad attribute reads as 0.
  pnp_write_device(base + "/3-2", {{"idVendor", "zz"}, {"idProduct", "0001"}, {"bDeviceClass", "09"},
                                   {"busnum", "3"}, {"devpath", "2"}, {"speed", "12"}});
  ASSERT_EQ(ivo::fillPnPInfoFromSysfs(info, base + "/3-2"), 0);
  EXPECT_EQ(info.numPorts, 7);
  EXPECT_EQ(info.idVendor, 0);
  EXPECT_FALSE(info.isValid());
  EXPECT_EQ(info.product, "3-2");  // no product string: the device's name

  PnPInfo kept;
  kept.idVendor = 42;
  EXPECT_EQ(ivo::fillPnPInfoFromSysfs(kept, base + "/none"), ENODEV);
  pnp_write_device(base + "/3-1.2.3.4.5.6.7", {{"idVendor", "1"}, {"busnum", "3"}, {"devpath", "1.2.3.4.5.6.7"}});
  EXPECT_EQ(ivo::fillPnPInfoFromSysfs(kept, base + "/3-1.2.3.4.5.6.7"), ENODEV);  // no locationID holds it
  EXPECT_EQ(kept.idVendor, 42);
}

// udev reports a device's directory under /sys/devices, below its hubs.
TEST(PnPInfoTest, FindsTheRootHubAboveADeviceDirectory) {
  zul::test::TempDir dir;
  std::string hub = dir.path() + "/devices/pci0000:00/0000:00:14.0/usb3";
  pnp_write_device(hub, {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"speed", "5000"},
                         {"product", "xHCI Host Controller"}, {"busnum", "3"}, {"devpath", "0"}});
  pnp_write_device(hub + "/3-1", {{"idVendor", "05e3"}, {"bDeviceClass", "09"}, {"busnum", "3"}, {"devpath", "1"}});
  pnp_write_device(hub + "/3-1/3-1.4", {{"idVendor", "0781"}, {"busnum", "3"}, {"devpath", "1.4"}, {"speed", "480"}});
  PnPInfo info;
  ASSERT_EQ(ivo::fillPnPInfoFromSysfs(info, hub + "/3-1/3-1.4"), 0);
  EXPECT_EQ(info.locationID, 0x03140000);
  EXPECT_EQ(info.rootHubProduct, "xHCI Host Controller");
  EXPECT_EQ(info.rootHubProductId, 3);
  EXPECT_EQ(info.rootHubSpeed, ivo::USB_SPEED_SUPER);
}

TEST(PnPInfoTest, VirtualController) {
  zul::test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/platform/vhci_hcd.0/usb3/3-1");
  std::filesystem::create_directories(dir.path() + "/pci0000:00/usb1/1-1");
  std::filesystem::create_directories(dir.path() + "/bus/usb/devices");
  std::filesystem::create_directory_symlink("../../../platform/vhci_hcd.0/usb3/3-1", dir.path() + "/bus/usb/devices/3-1");
  std::filesystem::create_directory_symlink("../../../pci0000:00/usb1/1-1", dir.path() + "/bus/usb/devices/1-1");
  EXPECT_TRUE(ivo::isOnVirtualController(dir.path() + "/bus/usb/devices/3-1"));
  EXPECT_FALSE(ivo::isOnVirtualController(dir.path() + "/bus/usb/devices/1-1"));
  EXPECT_FALSE(ivo::isOnVirtualController(dir.path() + "/bus/usb/devices/9-9"));
}

TEST(PnPInfoTest, ConfigurationDescriptorScan) {
  PnPInfo a;
  // wTotalLength cuts the walk before the interface.
  std::vector<std::uint8_t> cut{9, 2, 9, 0, 3, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 3, 1, 1, 0};
  ivo::scanConfigurationDescriptor(cut, a);
  EXPECT_FALSE(a.hasInterfaceClass);
  EXPECT_EQ(a.numInterfaces, 3);
  // A zero-length descriptor stops the walk.
  PnPInfo b;
  std::vector<std::uint8_t> zero{9, 2, 30, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ivo::scanConfigurationDescriptor(zero, b);
  EXPECT_FALSE(b.hasInterfaceClass);
  // Class 0xEF/2/1 with two interfaces is composite.
  PnPInfo c;
  c.bDeviceClass = 0xEF;
  c.bDeviceSubClass = 2;
  c.bDeviceProtocol = 1;
  c.bNumConfigurations = 1;
  c.numInterfaces = 2;
  EXPECT_TRUE(ivo::isCompositeDevice(c));
  c.numInterfaces = 1;
  EXPECT_FALSE(ivo::isCompositeDevice(c));
}

}  // namespace

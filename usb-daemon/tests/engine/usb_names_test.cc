// Names of USB codes, endpoint and setup tests, and the configuration
// walkers on well-formed and broken descriptors.
#include <vector>

#include <gtest/gtest.h>

#include "ivo/usb_names.hpp"

namespace {

using namespace ivo::usb;

TEST(UsbNamesTest, CodeTexts) {
  EXPECT_STREQ(get_speed_str(3), "high");
  EXPECT_STREQ(get_speed_str(6), "bad get_speed_str() argument");
  EXPECT_STREQ(get_speed_str(-1), "bad get_speed_str() argument");
  EXPECT_STREQ(get_usb_type(0x60), "RESERVED");
  EXPECT_STREQ(get_usb_type(0x21), "bad get_usb_type() argument");
  EXPECT_STREQ(get_usb_type(0x80), "bad get_usb_type() argument");
  EXPECT_STREQ(get_usb_recipient(5), "RPIPE");
  EXPECT_STREQ(get_usb_recipient(6), "bad get_usb_recipient() argument");
  EXPECT_STREQ(get_descr_type(0), "bad get_descr_type() argument");
  EXPECT_STREQ(get_descr_type(8), "DT_INTERFACE_POWER");
  EXPECT_STREQ(get_descr_type(9), "bad get_descr_type() argument");
  EXPECT_STREQ(get_transfer_type_str(3), "INT");
  EXPECT_STREQ(get_transfer_type_str(4), "bad get_transfer_type_str() argument");
  EXPECT_STREQ(getDeviceRelationStr(6), "TransportRelations");
  EXPECT_STREQ(getDeviceRelationStr(7), "bad getDeviceRelationStr() argument");
}

TEST(UsbNamesTest, EndpointAndSetupTests) {
  EXPECT_EQ(pipeTypeToTransferType(0), 1);
  EXPECT_EQ(pipeTypeToTransferType(1), 3);
  EXPECT_EQ(pipeTypeToTransferType(2), 0);
  EXPECT_EQ(pipeTypeToTransferType(3), 2);
  EXPECT_EQ(pipeTypeToTransferType(4), -1);
  EXPECT_EQ(endpointNumber(0x83), 3u);
  EXPECT_EQ(endpointDirection(0x83), 1u);
  EXPECT_FALSE(endpointIsOut(0x80));
  EXPECT_TRUE(endpointIsOut(0x7F));
  EXPECT_EQ(transferType(0x0E), 2u);
  EXPECT_EQ(effectiveMaxPacketSize(3, 0x1400), 3072u);
  EXPECT_EQ(effectiveMaxPacketSize(2, 0x1400), 0x1400u);
  EXPECT_TRUE(setupIsHostToDevice(0x80, 0));
  EXPECT_FALSE(setupIsHostToDevice(0x80, 18));
  EXPECT_TRUE(setupIsHostToDevice(0x00, 8));
  timeval tv = secondsToTimeval(12.25);
  EXPECT_EQ(tv.tv_sec, 12);
  EXPECT_EQ(tv.tv_usec, 250000);
  EXPECT_GT(nowSeconds(), 1.6e9);
}

// Two interfaces of two settings each, a class descriptor between an
// interface and its endpoint.
std::vector<std::uint8_t> names_config() {
  std::vector<std::uint8_t> c = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  auto iface = [&](std::uint8_t n, std::uint8_t alt, std::uint8_t eps) {
    c.insert(c.end(), {9, 4, n, alt, eps, 0xFF, 0, 0, 0});
  };
  auto ep = [&](std::uint8_t address) { c.insert(c.end(), {7, 5, address, 2, 0x40, 0, 0}); };
  iface(0, 0, 1);
  c.insert(c.end(), {5, 0x24, 1, 2, 3});  // a class-specific descriptor
  ep(0x81);
  iface(0, 1, 0);
  iface(1, 0, 2);
  ep(0x82);
  ep(0x02);
  iface(1, 1, 0);
  c[2] = static_cast<std::uint8_t>(c.size());
  c[3] = static_cast<std::uint8_t>(c.size() >> 8);
  return c;
}

TEST(UsbNamesTest, ConfigurationWalk) {
  auto c = names_config();
  EXPECT_EQ(validateConfigDescriptor(c), 4);
  EXPECT_EQ(configDescriptorError(c), 0);
  ASSERT_EQ(firstInterface(c, true), std::optional<std::size_t>(9));
  auto second = nextInterface(c, 9);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 9u + 9 + 5 + 7);
  EXPECT_TRUE(isInterfaceDescriptor(c, *second));
  EXPECT_FALSE(isEndpointDescriptor(c, *second));
  EXPECT_EQ(interfaceBody(c, 9), std::optional<std::size_t>(18));
  EXPECT_FALSE(interfaceBody(c, 18));  // the class descriptor
  EXPECT_EQ(nextDescriptor(c, 18), std::optional<std::size_t>(23));
  auto found = findInterface(c, 1, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(c[*found + 2], 1);
  EXPECT_EQ(c[*found + 3], 1);
  EXPECT_FALSE(findInterface(c, 2, 0));
  EXPECT_FALSE(nextInterface(c, 18));
}

TEST(UsbNamesTest, BrokenConfigurations) {
  auto good = names_config();
  struct Case {
    const char *what;
    std::vector<std::uint8_t> bytes;
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, -1});
  auto header = good;
  header[0] = 8;
  cases.push_back({"bLength not 9", header, -2});
  auto type = good;
  type[1] = 4;
  cases.push_back({"type not 2", type, -2});
  cases.push_back({"wTotalLength 9", {9, 2, 9, 0, 0, 1, 0, 0x80, 50}, -2});
  auto fewer = good;
  fewer[4] = 5;
  cases.push_back({"fewer interfaces than bNumInterfaces", fewer, -3});
  auto middle = good;
  middle[2] = static_cast<std::uint8_t>(good.size() - 3);  // ends inside the last descriptor
  cases.push_back({"wTotalLength inside the last descriptor", middle, -4});
  auto zero = good;
  zero[18] = 0;  // the class descriptor's length
  cases.push_back({"a descriptor of length 0", zero, -4});
  auto missing = good;
  missing[9 + 4] = 9;  // the first interface claims 9 endpoints
  cases.push_back({"endpoints missing before the end", missing, -4});
  auto cut = good;
  cut.resize(good.size() - 10);  // wTotalLength beyond the bytes given
  cases.push_back({"fewer bytes than wTotalLength", cut, -4});
  for (const Case &c : cases) {
    EXPECT_EQ(validateConfigDescriptor(c.bytes), c.code) << c.what;
    EXPECT_EQ(configDescriptorError(c.bytes), c.code) << c.what;
    EXPECT_FALSE(findInterface(c.bytes, 0, 0)) << c.what;
  }
  EXPECT_FALSE(firstInterface(cases[4].bytes, true));
  EXPECT_TRUE(firstInterface(cases[4].bytes, false));
}

}  // namespace

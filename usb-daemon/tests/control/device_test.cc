#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/control.hpp"
#include "ivo/control_protocol.hpp"
#include "ivo/device.hpp"
#include "ivo/local_device_manager.hpp"

namespace {

using vantorix::Device;

std::vector<std::string> device_fields(std::string text) {
  auto list = ivo::control::splitArguments(text);
  EXPECT_TRUE(list.has_value()) << text;
  return list.value_or(std::vector<std::string>{});
}

Device device_parse_ok(const std::string &text, bool local) {
  auto d = Device::parse(device_fields(text), local);
  EXPECT_TRUE(d.is_ok()) << text;
  return d.is_ok() ? d.value() : Device();
}

TEST(DeviceTest, LocalDeviceFullText) {
  Device d("", "", 32032, "usb99", "20-1.2");
  d.setName("Key");
  EXPECT_EQ(d.bus(), "usb20");
  EXPECT_EQ(d.shortText(), ",,32032,usb20,20-1.2");
  EXPECT_EQ(d.toString(), ",,32032,usb20,20-1.2,,Key,,,,,,");
  EXPECT_EQ(device_fields(d.toString()).size(), 13u);
}

TEST(DeviceTest, RemoteDeviceFullTextAndEscaping) {
  Device d("host,a", "", 7, "usb1", "1-1");
  d.setName("N,ame");
  EXPECT_EQ(d.shortText(), "host\\,a,,7");
  auto fields = device_fields(d.toString());
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[0], "host,a");
  EXPECT_EQ(fields[3], "usb1");
  EXPECT_EQ(fields[6], "N,ame");
}

TEST(DeviceTest, ParseRefusals) {
  struct Case {
    const char *text;
    bool local;
  };
  const Case empty_cases[] = {
      {",,1,usb20,20-1,,,,,,", true},            // 11 fields
      {",,1,usb20,20-1,,,,,,,,,", true},         // 14 fields
      {",,1,usb20,20-1,,,,,,,", false},          // local device, remote flag
      {"h,,1,usb20,20-1,,,,,,,", true},          // remote device, local flag
      {",,0,usb20,20-1,,,,,,,", true},           // TCP port 0
      {",,1,,20-1,,,,,,,", true},                // empty bus
      {",,1,usb20,,,,,,,,", true},               // empty port path
  };
  for (const Case &c : empty_cases) EXPECT_TRUE(device_parse_ok(c.text, c.local).empty()) << c.text;
  for (const char *port : {"abc", "", "70000", "1x"}) {
    std::string text = std::string(",,") + port + ",usb20,20-1,,,,,,,";
    EXPECT_TRUE(Device::parse(device_fields(text), true).is_err()) << port;
  }
  EXPECT_EQ(device_parse_ok(",,+7,usb20,20-1,,,,,,,", true).port(), 7);
  EXPECT_EQ(device_parse_ok(",,-1,usb20,20-1,,,,,,,", true).port(), 65535);
}

TEST(DeviceTest, ParseOfFullTextGivesTheSameRecord) {
  Device d("", "", 32032, "usb20", "20-1.2");
  d.setNickname("nick\\name");
  d.setName("Key, the");
  d.setEncryption(true);
  d.setAcquiredBy("someone");
  d.setPassword("secret");
  Device back = device_parse_ok(d.toString(true), true);
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.toString(true), d.toString(true));
  EXPECT_EQ(back.password(), "secret");
  EXPECT_TRUE(back.auth());
  // Without the password the stored form stays out of the text.
  EXPECT_EQ(device_fields(d.toString(false))[11], "");
}

TEST(DeviceTest, AuthAndUpdate) {
  Device d("", "", 1, "usb20", "20-1");
  d.setPassword("pw");
  d.setAuth(false);
  auto fields = device_fields(d.toString(true));
  EXPECT_EQ(fields[7], "");
  EXPECT_EQ(fields[11], "");
  Device other = d.clone();
  EXPECT_FALSE(d.update(d));
  EXPECT_FALSE(d.update(other));
  other.setName("changed");
  EXPECT_TRUE(d.update(other));
  EXPECT_EQ(d.name(), "changed");
  EXPECT_FALSE(Device() == d);
  EXPECT_TRUE(Device() == Device());
  EXPECT_TRUE(Device() < d);
}

TEST(DeviceTest, PortPaths) {
  struct Case {
    std::uint32_t id;
    const char *path;
  };
  for (const Case &c : {Case{0x14100000, "20-1"}, Case{0x14123450, "20-1.2.3.4.5"}, Case{0x14000000, "20-0"},
                        Case{0x14120000, "20-1.2"}, Case{0x01F12345, "1-15.1.2.3.4.5"}})
    EXPECT_EQ(vantorix::portPathFromLocationID(c.id), c.path) << std::hex << c.id;
  struct Back {
    const char *path;
    std::uint32_t id;
  };
  for (const Back &c : {Back{"20-1.2", 0x14120000}, Back{"256-1", 0}, Back{"20-16", 0}, Back{"2-", 0},
                        Back{"20", 0}, Back{"20-1.16.3", 0x14100000}, Back{"20-1,2", 0x14100000},
                        Back{"1-15.1.2.3.4.5.6", 0x01F12345}})
    EXPECT_EQ(vantorix::locationIDFromPortPath(c.path), c.id) << c.path;
}

}  // namespace

namespace {

TEST(DeviceTest, RemoteDeviceRoundTrip) {
  auto list = ivo::control::splitArguments("host\\,a,,7,usb1,1-1,,,,,,,");
  ASSERT_TRUE(list.has_value());
  auto d = vantorix::Device::parse(*list, false);
  ASSERT_TRUE(d.is_ok());
  ASSERT_FALSE(d.value().empty());
  std::string text = d.value().toString(true);
  auto fields = ivo::control::splitArguments(text);
  ASSERT_TRUE(fields.has_value()) << text;
  EXPECT_EQ(fields->size(), 13u) << text;
  auto back = vantorix::Device::parse(*fields, false);
  ASSERT_TRUE(back.is_ok());
  EXPECT_TRUE(back.value() == d.value()) << text;
}

}  // namespace

namespace {

TEST(ShareIdTest, MultiplesOfFourNeverZeroNorTaken) {
  std::set<std::uint32_t> taken;
  for (int i = 0; i < 2000; ++i) {
    std::uint32_t id = ivo::drawShareId([&](std::uint32_t v) { return taken.count(v) != 0; });
    EXPECT_EQ(id % 4, 0u);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, 0xFFFFFFFCu);
    EXPECT_TRUE(taken.insert(id).second);
  }
}

// A shared port's change carried over to a record: only differing fields
// count, and turning authentication off drops the password.
TEST(DeviceTest, RemoteFieldsApplyOnlyWhatDiffers) {
  Device d("host", "", 7, "usb1", "1-1");
  d.setNickname("nick");
  d.setName("Disk");
  d.setPassword("secret");
  ivo::Control::RemoteFields same{"nick", "Disk", "", true, false, false};
  EXPECT_FALSE(ivo::Control::applyRemoteDeviceFields(d, same));
  EXPECT_EQ(d.password(), "secret");

  struct Case {
    const char *what;
    ivo::Control::RemoteFields fields;
  };
  const Case cases[] = {{"nickname", {"other", "Disk", "", true, false, false}},
                        {"name", {"nick", "Port1-1", "", true, false, false}},
                        {"acquired by", {"nick", "Disk", "viewer", true, false, false}},
                        {"encryption", {"nick", "Disk", "", true, true, false}},
                        {"compression", {"nick", "Disk", "", true, false, true}}};
  for (const Case &c : cases) {
    Device e = d.clone();
    EXPECT_TRUE(ivo::Control::applyRemoteDeviceFields(e, c.fields)) << c.what;
    EXPECT_EQ(e.nickname(), c.fields.nickname) << c.what;
    EXPECT_EQ(e.name(), c.fields.name) << c.what;
    EXPECT_EQ(e.acquiredBy(), c.fields.acquiredBy) << c.what;
    EXPECT_EQ(e.encryption(), c.fields.encryption) << c.what;
    EXPECT_EQ(e.compression(), c.fields.compression) << c.what;
    EXPECT_EQ(e.shortText(), d.shortText()) << c.what;
  }
  ivo::Control::RemoteFields noAuth{"nick", "Disk", "", false, false, false};
  EXPECT_TRUE(ivo::Control::applyRemoteDeviceFields(d, noAuth));
  EXPECT_FALSE(d.auth());
  EXPECT_EQ(d.password(), "");
}

}  // namespace

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/notifications.hpp"

namespace {

using namespace ivo::control;

struct RecordingListener : NotificationListener {
  std::vector<std::string> seen;
  void version(const std::string &v) override { seen.push_back("version " + v); }
  void logLevel(int level) override { seen.push_back("level " + std::to_string(level)); }
  void pluggedEol() override { seen.push_back("plugged_eol"); }
  void deviceInfo(const std::string &path, const DeviceInfoRecord &r) override {
    seen.push_back("info " + path + " " + std::to_string(r.vendorId) + " " + r.product);
  }
  void deviceAddedOrRemoved(const std::string &path, unsigned hub, const std::string &name, bool added) override {
    seen.push_back(std::string(added ? "added " : "removed ") + path + " " + std::to_string(hub) + " " + name);
  }
  void sharedOrUnshared(const vantorix::Device &d, bool shared, std::int32_t id) override {
    seen.push_back(std::string(shared ? "shared " : "unshared ") + d.portPath() + " " + std::to_string(id));
  }
  void online(const vantorix::Device &d) override { seen.push_back("online " + d.host()); }
};

TEST(NotificationReaderTest, AcceptedAndDroppedForms) {
  const NotificationParsers parsers = buildNotificationParsers();
  struct Case {
    std::string body;
    const char *seen;  // nullptr: dropped
  };
  const std::vector<Case> cases = {
      {"version 950.0\nBuilt Oct 21 2026", "version 950.0\nBuilt Oct 21 2026"},
      {"version a,b", nullptr},
      {"loglevel debug", "level 7"},
      {"loglevel loud", nullptr},
      {"plugged_eol", "plugged_eol"},
      {"plugged_eol anything", "plugged_eol"},
      {"device_added 20-1,0,Key\\, the", "added 20-1 0 Key, the"},
      {"device_removed 20-2,x,Port20-2", nullptr},
      {"device_added 20-1,0", nullptr},
      {"device_info 20-1,512,0,0,0,64,1234,5678,256,Pro\\,duct,Maker,SN,1", "info 20-1 1234 Pro,duct"},
      {"device_info 20-1,0,0,0,0,64,1234,5678,256,P,M,S,1", nullptr},       // field 2 zero
      {"device_info 20-1,70000,0,0,0,64,1234,5678,256,P,M,S,1", nullptr},   // not 16-bit
      {"device_info 20-1,512,0,0,0,0,1234,5678,256,P,M,S,1", nullptr},      // field 6 zero
      {"device_info 20-1,512,0,0,0,64,1234,5678,256,P,M,S,0", nullptr},     // field 13 zero
      {"device_info 20-1,512,0,0,0,64,1234,5678,256,P,M,S", nullptr},       // 12 fields
      {"shared ,,32032,usb20,20-1.2,,Key,,,,,,", "shared 20-1.2 0"},
      {"shared ,,32032,usb20,20-1.2,,Key,,,,,,,id=7", "shared 20-1.2 7"},
      {"shared ,,32032,usb20,20-1.2,,Key,,,,,,,id=x", nullptr},
      {"unshared h,,1,usb1,1-1,,,,,,,", nullptr},  // a remote device
      {"online h,,1,usb1,1-1,,,,,,,", "online h"},
      {"online ,,1,usb1,1-1,,,,,,,", nullptr},     // a local device
      {"online h,,abc,usb1,1-1,,,,,,,", nullptr},  // port is no number
      {"nonsense x", nullptr},
      {"version a\\", nullptr},
  };
  for (const Case &c : cases) {
    RecordingListener l;
    bool accepted = readNotification(parsers, c.body, l);
    EXPECT_EQ(accepted, c.seen != nullptr) << c.body;
    if (c.seen) {
      ASSERT_EQ(l.seen.size(), 1u) << c.body;
      EXPECT_EQ(l.seen[0], c.seen);
    } else {
      EXPECT_TRUE(l.seen.empty()) << c.body;
    }
  }
}

}  // namespace

// The USB device list: enrolment merged through a real defaults file shared
// by two windows, the share requests' bookkeeping, and the share protocol
// over a fake framework object.
#include <gtest/gtest.h>

#include "devices/model/usb_devices.hpp"
#include "devices/model/usb_share.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::devices {
namespace {

using zul::test::TempDir;

UsbDevice usb(std::string spec, std::uint32_t status, std::string key = "", bool autoshare = true) {
  UsbDeviceInfo info;
  info.device_spec = spec;
  info.name = "Device " + spec;
  info.status = status;
  info.auto_share_key = std::move(key);
  info.supports_auto_share = autoshare;
  return UsbDevice(info);
}

class UsbDevicesTest : public ::testing::Test {
 protected:
  TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
};

TEST_F(UsbDevicesTest, EnrolmentMergesOverTwoWindows) {
  UsbDevices a(defaults), b(defaults);
  EXPECT_FALSE(a.set_enrolled(true, usb("1", 1, "")));
  EXPECT_FALSE(a.set_enrolled(false, usb("1", 1, "")));
  EXPECT_FALSE(defaults.contains(kUsbEnrolledKey));
  EXPECT_FALSE(a.set_enrolled(true, usb("1", 1, "K", false)));  // no automatic sharing
  EXPECT_TRUE(a.set_enrolled(true, usb("1", 1, "K")));
  EXPECT_FALSE(a.set_enrolled(true, usb("1", 1, "K")));  // already there
  EXPECT_TRUE(b.enrolled().empty());
  EXPECT_TRUE(b.set_enrolled(true, usb("2", 1, "L")));
  EXPECT_EQ(b.enrolled(), (std::set<std::string>{"K", "L"}));
  UsbDevices c(defaults);
  EXPECT_EQ(c.enrolled(), (std::set<std::string>{"K", "L"}));
  // Removal goes ahead whatever automatic sharing says.
  EXPECT_TRUE(c.set_enrolled(false, usb("1", 1, "K", false)));
  EXPECT_EQ(c.enrolled(), (std::set<std::string>{"L"}));
  defaults.set(kUsbEnrolledKey, std::string("not json"));
  EXPECT_TRUE(UsbDevices(defaults).enrolled().empty());
}

TEST_F(UsbDevicesTest, ShareRequestsAndReconcile) {
  UsbDevices m(defaults);
  std::vector<std::string> remembered;
  auto remember = [&](const UsbDevice &d) { remembered.push_back(d.id()); };
  m.set_devices({usb("a", 1, "KA"), usb("b", 1, "KB"), usb("c", 1)});
  m.share_requested(m.devices()[0]);
  m.share_requested(m.devices()[1]);
  m.share_requested(m.devices()[2]);
  // a goes sharing then shared; b goes sharing then back; c disappears.
  m.set_devices({usb("a", 2, "KA"), usb("b", 2, "KB")});
  m.reconcile(remember);
  EXPECT_EQ(m.pending_shares(), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  m.set_devices({usb("a", 3, "KA"), usb("b", 1, "KB")});
  m.reconcile(remember);
  EXPECT_TRUE(m.pending_shares().empty());
  EXPECT_EQ(remembered, std::vector<std::string>{"a"});
  EXPECT_EQ(m.enrolled(), (std::set<std::string>{"KA"}));
  // A request not yet seen busy stays.
  m.share_requested(m.devices()[1]);
  m.reconcile(remember);
  EXPECT_EQ(m.pending_shares(), (std::map<std::string, bool>{{"b", false}}));
  EXPECT_FALSE(m.auto_share_switched(false, m.devices()[1]));
  EXPECT_TRUE(m.pending_shares().empty());
}

TEST_F(UsbDevicesTest, DerivedValues) {
  UsbDevices m(defaults);
  EXPECT_EQ(m.service_status(), 1u);
  // Each problem says what to do.
  EXPECT_EQ(m.unavailable_reason(),
            "USB service isn't responding. Start it with \"sudo systemctl start " ZUL_USB_SERVICE_LABEL ".service\".");
  m.set_service_status(0);
  // Not installed: no notice (the menu says it), but the problem is known.
  EXPECT_FALSE(m.unavailable_reason());
  ASSERT_TRUE(m.service_problem());
  EXPECT_EQ(m.service_problem()->what, "USB service isn't installed");
  EXPECT_EQ(m.service_problem()->todo, "Install it with \"sudo ivousbd-IOUSBHost install\".");
  m.set_session_allows_sharing(true);
  EXPECT_FALSE(m.sharing_allowed());
  m.set_service_status(3);
  EXPECT_TRUE(m.sharing_allowed());
  m.set_devices({usb("a", 0), usb("b", 3)});
  EXPECT_FALSE(m.has_devices());
  m.set_sharing_available(true);
  EXPECT_TRUE(m.has_devices());
  EXPECT_EQ(m.shareable_devices().size(), 1u);
  EXPECT_EQ(m.forbidden_devices()[0].id(), "a");
  EXPECT_TRUE(m.devices()[1].is_on());
  int announced = 0;
  m.devices_property().track([&] { ++announced; });
  auto renamed = usb("a", 0);
  renamed.raw_item.name = "other";
  m.set_devices({renamed, usb("b", 3)});  // only a name changed
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace zul::viewer::devices

namespace zul::viewer::devices {
namespace {

class FakeRemoteUsb : public RemoteUsb {
 public:
  std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> shares, unshares;
  std::vector<std::vector<std::string>> sent;
  void share(const UsbDeviceInfo &d, std::function<void(std::optional<std::string>)> done) override {
    shares.emplace_back(d.device_spec, std::move(done));
  }
  void unshare(const UsbDeviceInfo &d, std::function<void(std::optional<std::string>)> done) override {
    unshares.emplace_back(d.device_spec, std::move(done));
  }
  void set_auto_share_enrolled(const std::vector<std::string> &keys) override { sent.push_back(keys); }
};

UsbDeviceInfo share_info(std::string spec, std::uint32_t status, std::string key) {
  UsbDeviceInfo info;
  info.device_spec = spec;
  info.name = "Key " + spec;
  info.status = status;
  info.auto_share_key = std::move(key);
  info.supports_auto_share = true;
  return info;
}

TEST_F(UsbDevicesTest, ShareProtocolRemembersAndReportsFailures) {
  UsbDevices model(defaults);
  std::vector<std::string> titles;
  auto coordinator = std::make_shared<UsbShareCoordinator>(
      model, [&](const std::string &title, const std::string &) { titles.push_back(title); });
  auto usb = std::make_shared<FakeRemoteUsb>();
  coordinator->share(UsbDevice(share_info("a", 1, "KA")));  // no connection: nothing
  EXPECT_TRUE(model.pending_shares().empty());
  coordinator->attach(usb);
  coordinator->devices_changed({share_info("a", 1, "KA"), share_info("b", 1, "KB")});
  coordinator->share(model.devices()[0]);
  coordinator->share(model.devices()[1]);
  usb->shares[1].second(std::string("refused"));
  EXPECT_EQ(titles, std::vector<std::string>{"Share Key b failed"});
  EXPECT_EQ(model.pending_shares().size(), 1u);
  coordinator->devices_changed({share_info("a", 3, "KA"), share_info("b", 1, "KB")});
  ASSERT_EQ(usb->sent.size(), 1u);
  EXPECT_EQ(usb->sent[0], std::vector<std::string>{"KA"});
  coordinator->sharing_available_changed(true);
  EXPECT_EQ(usb->sent.size(), 2u);
  coordinator->unshare(model.devices()[0]);  // the enrolment stays
  EXPECT_EQ(model.enrolled(), (std::set<std::string>{"KA"}));
  coordinator->auto_share_switched(false, model.devices()[0]);
  EXPECT_TRUE(model.enrolled().empty());
  EXPECT_EQ(usb->sent.back(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zul::viewer::devices

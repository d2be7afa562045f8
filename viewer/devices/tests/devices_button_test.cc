// The Devices button's disabling and activity rules, and the forbidden
// row's copy gesture over a manual main loop.
#include <gtest/gtest.h>

#include "devices/model/devices_button.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::devices {
namespace {

using zul::test::TempDir;

UsbDevice button_usb(std::string spec, std::uint32_t status) {
  UsbDeviceInfo info;
  info.device_spec = std::move(spec);
  info.status = status;
  return UsbDevice(info);
}

TEST(DevicesButton, DisablingAndActivity) {
  TempDir dir;
  UserDefaults defaults(dir / "d.ini");
  UsbDevices usb(defaults);
  auto s = devices_button_state({}, usb, false);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.activity_dot);
  EXPECT_TRUE(devices_button_state({}, usb, true).activity_dot);  // a camera in use elsewhere
  s = devices_button_state({0, 0, 0, 1}, usb, false);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.show_smartcard);
  EXPECT_TRUE(s.smartcard_busy);
  EXPECT_FALSE(devices_button_state({0, 0, 0, 6}, usb, false).smartcard_busy);
  s = devices_button_state({2, 6, 0, 0}, usb, false);
  EXPECT_TRUE(s.activity_dot);
  EXPECT_TRUE(s.microphone_dot);
  s = devices_button_state({2, 2, 0, 0}, usb, false);
  EXPECT_FALSE(s.activity_dot);
  EXPECT_FALSE(s.microphone_dot);
  usb.set_session_allows_sharing(true);
  usb.set_service_status(3);
  usb.set_devices({button_usb("a", 3), button_usb("b", 1)});
  s = devices_button_state({}, usb, false);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.activity_dot);  // merely shared
  usb.set_devices({button_usb("a", 4)});
  EXPECT_TRUE(devices_button_state({}, usb, false).activity_dot);
  usb.set_devices({button_usb("z", 0)});
  // Offered by the session with the service not installed: the section
  // shows (to say so), and the button is on for it.
  usb.set_service_status(0);
  EXPECT_TRUE(devices_button_state({}, usb, false).show_usb);
  usb.set_session_allows_sharing(false);
  EXPECT_FALSE(devices_button_state({}, usb, false).enabled);
}

TEST(ForbiddenRow, DragLimitAndOneSecondMark) {
  ManualMainLoop loop;
  int copies = 0;
  ForbiddenRowCopy row(loop, [&] { ++copies; });
  row.press();
  EXPECT_TRUE(row.pressed());
  row.release(10, 0);
  EXPECT_FALSE(row.pressed());
  EXPECT_EQ(copies, 0);
  row.press();
  row.release(0, -10);
  EXPECT_EQ(copies, 0);
  row.press();
  row.release(9, -9);
  EXPECT_EQ(copies, 1);
  EXPECT_STREQ(row.icon(), "doc.on.clipboard");
  loop.advance(std::chrono::milliseconds(500));
  row.press();
  row.release(0, 0);  // a second copy does not extend the first mark
  EXPECT_EQ(copies, 2);
  loop.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(row.copied());
  EXPECT_STREQ(row.icon(), "doc.on.doc");
}

}  // namespace
}  // namespace zul::viewer::devices

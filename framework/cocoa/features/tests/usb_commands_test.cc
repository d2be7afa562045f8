// A ZulCocoaClient's USB object against our own server over WebSocket/TLS,
// through the default operations on the real USB manager: with no daemon
// on this machine a share is refused at once with the manager's answer (the
// completion runs; before the operations existed the command was dropped
// and the completion never ran), and the device list reads the manager's
// empty model.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/features/client_wiring.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;

namespace {

class CocoaUsbCommands : public commands::CocoaCommandsTest {
 protected:
  void TearDown() override {
    CocoaCommandsTest::TearDown();
    g_unsetenv("ZUL_USB_DAEMON_DIR");
  }
};

TEST_F(CocoaUsbCommands, AShareWithoutADaemonIsRefusedThroughItsCompletion) {
  // No daemon listens in this folder.
  g_setenv("ZUL_USB_DAEMON_DIR", (store_.path() + "/no-daemon").c_str(), TRUE);
  zul::features::register_usb_features();
  install_default_feature_commands();
  ASSERT_NO_FATAL_FAILURE(connect("usb"));
  auto usb = client_->usb();
  ASSERT_NE(usb, nullptr);
  EXPECT_TRUE(usb->devices().empty());
  std::optional<std::optional<ObjcError>> shared;
  ZulCocoaUsbDevice::Fields fields;
  fields.device_spec = std::string("1-1");
  usb->share(ZulCocoaUsbDevice(fields), [&](std::optional<ObjcError> e) { shared = std::move(e); });
  ASSERT_TRUE(wait([&] { return shared.has_value(); }));
  ASSERT_TRUE(shared->has_value());
  EXPECT_EQ((*shared)->localized_description(), "The device '1-1' could not be shared.");
}

}  // namespace

// A ZulCocoaClient's USB object against our own server over WebSocket/TLS,
// through the default operations on the real USB manager: with no daemon
// on this machine a share is refused at once with the manager's answer (the
// completion runs; before the operations existed the command was dropped
// and the completion never ran), and the device list reads the manager's
// empty model.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

using namespace zul::cocoa;
namespace srv = zul::testing;

namespace {

TEST(CocoaUsbCommands, AShareWithoutADaemonIsRefusedThroughItsCompletion) {
  zul::test::TempDir store;
  // No daemon listens in this folder.
  g_setenv("ZUL_USB_DAEMON_DIR", (store.path() + "/no-daemon").c_str(), TRUE);
  zul::features::register_usb_features();
  install_default_feature_commands();
  zul::testing::MainLoop loop;
  set_main_queue_context(loop.context());
  srv::SessionServer::Handlers handlers;
  handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
    srv::Confirm confirm;
    confirm.connection_id = 7;
    return srv::SetupReply::confirm_with(confirm);
  };
  auto session = std::make_unique<srv::SessionServer>(handlers);
  auto server = srv::TestServer::start();
  ASSERT_NE(server, nullptr);
  server->set_handler([s = session.get()](WukNetworkStream *stream) { s->serve(WUK_STREAM(stream)); });
  auto cert = zul::session::Certificate::from_der(server->certificate_der(), nullptr);
  ASSERT_TRUE(cert.has_value());
  zul::session::CertificateStore::open(store.path() + "/known_hosts.json").add("localhost", *cert, true);
  auto wait = [&](const std::function<bool()> &pred) { return loop.run_until(pred, std::chrono::seconds(15)); };

  auto client = ZulCocoaClient::init("usb", std::string("localhost"), server->port(), 0,
                                     ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                     store.path(), std::nullopt);
  bool connected = false;
  client->connectAsync(ZulCocoaSessionTarget{"session-1", "secret"}, std::nullopt, nullptr,
                       [](_ZulCocoaDisconnectionReason) {}, [&](std::optional<ObjcError> error) {
                         ASSERT_FALSE(error.has_value()) << error->localized_description();
                         connected = true;
                       });
  ASSERT_TRUE(wait([&] { return connected; }));
  auto usb = client->usb();
  ASSERT_NE(usb, nullptr);
  EXPECT_TRUE(usb->devices().empty());
  std::optional<std::optional<ObjcError>> shared;
  ZulCocoaUsbDevice::Fields fields;
  fields.device_spec = std::string("1-1");
  usb->share(ZulCocoaUsbDevice(fields), [&](std::optional<ObjcError> e) { shared = std::move(e); });
  ASSERT_TRUE(wait([&] { return shared.has_value(); }));
  ASSERT_TRUE(shared->has_value());
  EXPECT_EQ((*shared)->localized_description(), "The device '1-1' could not be shared.");

  client.reset();
  session.reset();
  server.reset();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  g_unsetenv("ZUL_USB_DAEMON_DIR");
}

}  // namespace

// The clipboard's registration with the client: the component and channel
// classes, and the user's activity reaching the component through the
// feature hooks.
#include <gtest/gtest.h>

#include <zul/features/client_wiring.hpp>
#include <zul/features/clipboard.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>

#include "support/log_capture.hpp"

namespace {

namespace ss = zul::session;

TEST(ClipboardClientWiring, ComponentChannelAndHooks) {
  ss::reset_client_features_for_tests();
  zul::features::reset_clipboard_features_for_tests();
  zul::features::register_clipboard_features();
  zul::features::register_clipboard_features();  // once only
  EXPECT_EQ(ss::wired_channel_type(ss::WiredChannel::Clipboard), ZUL_TYPE_CLIPBOARD_CHANNEL);
  EXPECT_EQ(ss::client_component_type(ss::ClientComponent::Clipboard), ZUL_TYPE_CLIPBOARD);

  zul::testing::LogCapture logs{zul::log::Level::Debug};
  ss::ClientSettings settings;
  settings.name = "session";
  settings.host = "server.example";
  ZulClient *client = ss::client_new(settings);
  GObject *component = ss::client::component(client, ss::ClientComponent::Clipboard);
  ASSERT_NE(component, nullptr);
  ASSERT_TRUE(ZUL_IS_CLIPBOARD(component));
  // The user's activity reaches the component (no monitor yet).
  ss::client::set_user_active(client, true);
  EXPECT_EQ(logs.take_messages("ZUL:clipboard"),
            (std::vector<std::string>{"User became active", "No clipboard monitor, ignoring"}));
  g_object_unref(client);
  ss::reset_client_features_for_tests();
  zul::features::reset_clipboard_features_for_tests();
}

}  // namespace

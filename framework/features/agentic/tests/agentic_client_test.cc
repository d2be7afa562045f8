// The agent, collaboration and URL-redirection features in a real ZulClient
// against the test server (SessionServer with the agentic and
// URL-redirection halves): the connection opens the channels the server
// announces, the agent component gets its channel and forwards input within
// the permissions, a collaborator list reaches the collaboration component
// (notice in the client's store, clipboard sync on focus), the URL channel
// answers a capability check, and a lost agent channel is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <zul/core/main-context.hpp>
#include <zul/features/agentic.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/collaboration.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/url_redir_channel.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/agentic_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>
#include <zul/testing/url_redir_channel_server.hpp>
#include <zul/zul-client.h>
#include <zul/zul-maker.h>

namespace {

using namespace std::chrono_literals;
namespace ss = zul::session;
namespace srv = zul::testing;
namespace ag = zul::features::agentic;

constexpr const char *kAgClientUrlName = ZUL_MAKER_ID ".zul.urlredirection:control";

class AgClient : public ::testing::Test {
 protected:
  void SetUp() override {
    zul::set_main_context(loop_.context());
    ss::reset_client_features_for_tests();
    zul::features::reset_redirection_features_for_tests();
    zul::features::reset_agentic_features_for_tests();
    zul::features::register_redirection_features();
    zul::features::register_agentic_features();
    server_ = srv::TestServer::start();
    ASSERT_NE(server_, nullptr);
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm confirm;
      confirm.connection_id = 1;
      return srv::SetupReply::confirm_with(confirm);
    };
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &request) {
      if (request.name == "agentic") {
        agentic_stream_ = WUK_STREAM(g_object_ref(stream));
        srv::AgenticChannelServer::Options o;
        o.permissions = std::vector<bool>{true, true, false, false, false, false};
        agentic_server_ = std::make_unique<srv::AgenticChannelServer>(stream, std::move(o));
      }
      if (request.name == kAgClientUrlName)
        url_server_ = std::make_unique<srv::UrlRedirChannelServer>(stream, srv::UrlRedirChannelServer::Options{});
    };
    session_ = std::make_unique<srv::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  void TearDown() override {
    if (client_ != nullptr) {
      ss::client::disconnect(client_);
      loop_.run_until([&] { return ss::client::status(client_) == ss::ClientStatus::Disconnected; });
      g_object_unref(client_);
      client_ = nullptr;
    }
    agentic_server_.reset();
    g_clear_object(&agentic_stream_);
    url_server_.reset();
    session_.reset();
    server_.reset();
    loop_.run_until([] { return false; }, 20ms);
    zul::set_main_context(nullptr);
    ss::reset_client_features_for_tests();
    zul::features::reset_redirection_features_for_tests();
    zul::features::reset_agentic_features_for_tests();
  }

  void connect() {
    auto settings = zul::testing::client_settings_trusting(*server_, "agentic");
    client_ = ss::client_new(settings);
    bool done = false;
    ss::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
  }

  ZulAgentic *agentic() { return ZUL_AGENTIC(ss::client::component(client_, ss::ClientComponent::Agentic)); }
  ZulCollaboration *collaboration() {
    return ZUL_COLLABORATION(ss::client::component(client_, ss::ClientComponent::Collaboration));
  }

  srv::MainLoop loop_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::AgenticChannelServer> agentic_server_;
  WukStream *agentic_stream_ = nullptr;
  std::unique_ptr<srv::UrlRedirChannelServer> url_server_;
  ZulClient *client_ = nullptr;
};

TEST_F(AgClient, AnnouncedChannelsReachTheirComponents) {
  connect();
  ASSERT_NE(agentic(), nullptr);
  std::vector<guint> permissions;
  g_signal_connect(agentic(), "permissions-received", G_CALLBACK(+[](ZulAgentic *, guint f, gpointer d) {
                     static_cast<std::vector<guint> *>(d)->push_back(f);
                   }),
                   &permissions);
  session_->main_channel()->send(
      srv::channel_notification({{"agentic", "agentic-token", "zul"}, {kAgClientUrlName, "url-token", "zul"}}));
  ASSERT_TRUE(loop_.run_until([&] { return !permissions.empty(); }, 10s));
  EXPECT_EQ(permissions[0], 3u);
  ASSERT_NE(ag::channel(agentic()), nullptr);

  ASSERT_TRUE(ag::pointer_motion(agentic(), 7, 8).is_ok());
  ASSERT_TRUE(loop_.run_until([&] { return !agentic_server_->messages_of(30).empty(); }));
  EXPECT_EQ(agentic_server_->messages_of(30)[0].x, 7u);

  ASSERT_TRUE(loop_.run_until([&] { return url_server_ != nullptr; }));
  url_server_->send_capability_check("cc");
  ASSERT_TRUE(loop_.run_until([&] { return !url_server_->replies().empty(); }));
  EXPECT_EQ(url_server_->replies()[0].request_id, "cc");

  // The collaborator list reaches the collaboration component through the
  // connection's main channel; the client turns to on-focus clipboard sync.
  ss::client::set_clipboard_sync_mode(client_, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  session_->main_channel()->send(srv::collaborator_list({{"me", true, 1}}));
  session_->main_channel()->send(srv::collaborator_list({{"me", true, 1}, {"guest", false, 2}}));
  ASSERT_TRUE(loop_.run_until([&] { return zul::features::collaboration::has_collaborators(collaboration()); }));
  EXPECT_EQ(ss::client::clipboard_sync_mode(client_), ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  auto *store = ZUL_NOTIFICATION_STORE(ss::client::component(client_, ss::ClientComponent::NotificationStore));
  EXPECT_EQ(zul::features::notification_store::num_items(store), 1u);

  // The agent channel goes (the server ends its stream): the component
  // reports the loss and lets the channel go.
  int closed = 0;
  g_signal_connect(agentic(), "channel-closed", G_CALLBACK(+[](ZulAgentic *, ZulAgenticChannelClosure *, gpointer d) {
                     ++*static_cast<int *>(d);
                   }),
                   &closed);
  agentic_server_.reset();
  wuk_stream_close_async(agentic_stream_, G_PRIORITY_DEFAULT, nullptr,
                         +[](GObject *s, GAsyncResult *r, gpointer) {
                           if (GError *e = wuk_stream_close_finish(WUK_STREAM(s), r)) g_error_free(e);
                         },
                         nullptr);
  ASSERT_TRUE(loop_.run_until([&] { return closed == 1; }, 10s));
  EXPECT_EQ(ag::channel(agentic()), nullptr);
}

}  // namespace

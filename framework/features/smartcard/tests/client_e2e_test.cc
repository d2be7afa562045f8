// Smart-card redirection through a real ZulClient: the test server
// (WebSocket/TLS, SessionServer with the smart-card half) announces the
// smartcard channel, the client's component takes it and, once the user
// attaches, runs a remote application's PC/SC calls on pcsclite, a real
// pcscd and a virtual card in the virtual reader's slot. Skipped without
// pcscd or the virtual reader driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <zul/core/main-context.hpp>
#include <zul/features/smartcard.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>
#include <zul/testing/smartcard_channel_server.hpp>
#include <zul/zul-client.h>

#include "pcscd_peer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zul::features::smartcard::testing;
namespace ss = zul::session;
namespace srv = zul::testing;
namespace sccomp = zul::features::smartcard_component;
namespace codec = zul::testing::smartcard_codec;
using ClientE2eBytes = std::vector<std::uint8_t>;

const ClientE2eBytes kClientE2ePivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
const ClientE2eBytes kClientE2eAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
constexpr std::uint32_t kClientE2eSource = 7;
constexpr std::uint64_t kClientE2eProcess = 4242;

class SmartcardClientE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    zul::set_main_context(loop_.context());
    ss::reset_client_features_for_tests();
    zul::features::reset_smartcard_features_for_tests();
    zul::features::register_smartcard_features();
    server_ = srv::TestServer::start();
    ASSERT_NE(server_, nullptr);
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm confirm;
      confirm.connection_id = 1;
      return srv::SetupReply::confirm_with(confirm);
    };
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &request) {
      if (request.name != "smartcard") return;
      srv::SmartcardChannelServer::Options o;
      o.statuses = {{1, false}};  // available, no data cache
      o.on_message = [this](const srv::SmartcardClientRecord &r) {
        // The user attached the readers: the service is in use.
        if (r.field == 10 && smartcard_) smartcard_->send_status(2, false);
      };
      smartcard_ = std::make_unique<srv::SmartcardChannelServer>(stream, std::move(o));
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
    smartcard_.reset();
    session_.reset();
    server_.reset();
    loop_.run_until([] { return false; }, 20ms);
    zul::set_main_context(nullptr);
    ss::reset_client_features_for_tests();
    zul::features::reset_smartcard_features_for_tests();
  }

  void create_client() {
    auto settings = zul::testing::client_settings_trusting(*server_, "smartcard");
    client_ = ss::client_new(settings);
    ASSERT_NE(component(), nullptr);
  }

  // Connects, announces the smartcard channel and waits until the component
  // holds it with the service available.
  void connect() {
    bool done = false;
    ss::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(srv::channel_notification({{"smartcard", "smartcard-token", "zul"}}));
    ASSERT_TRUE(loop_.run_until(
        [&] { return smartcard_ != nullptr && sccomp::status(component()) == ZUL_FEATURE_STATUS_AVAILABLE; }, 20s));
  }

  ZulSmartcard *component() {
    GObject *c = ss::client::component(client_, ss::ClientComponent::Smartcard);
    return c != nullptr && ZUL_IS_SMARTCARD(c) ? ZUL_SMARTCARD(c) : nullptr;
  }

  // Sends one call of the remote application and waits for its reply.
  std::optional<codec::Reply> call(std::uint32_t command_id, const ClientE2eBytes &record) {
    const std::size_t before = smartcard_->messages_of(30).size();
    smartcard_->send_request(kClientE2eSource, command_id, kClientE2eProcess, record);
    if (!loop_.run_until([&] { return smartcard_->messages_of(30).size() > before; }, 20s)) return std::nullopt;
    const srv::SmartcardClientRecord r = smartcard_->messages_of(30).back();
    EXPECT_EQ(r.command_id, command_id);
    EXPECT_EQ(r.destination_id, kClientE2eSource);
    EXPECT_EQ(r.process_id, kClientE2eProcess);
    return codec::read_reply(command_id, r.payload);
  }

  srv::MainLoop loop_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::SmartcardChannelServer> smartcard_;
  ZulClient *client_ = nullptr;
};

TEST_F(SmartcardClientE2e, ARemoteApplicationUsesTheLocalCard) {
  // Queued on the lock the other pcscd tests hold, for the whole test.
  PCSCD_PEER_FIRST_READER(peer, local, reader);
  VirtualCard card(peer.slot_port(), kClientE2eAtr, kClientE2ePivAid, {0x90, 0x00});
  ASSERT_TRUE(card.inserted()) << "the virtual reader's slot does not answer on port " << peer.slot_port();
  ASSERT_TRUE(pcscd_test_slot(local, reader, true));

  create_client();
  connect();
  // Before the user's attach nothing runs.
  auto refused = call(1, codec::establish_context(2));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rv, 0x8010001Du);
  EXPECT_EQ(card.commands(), 0);

  const std::size_t attaches = smartcard_->messages_of(10).size();
  sccomp::attach(component());
  ASSERT_TRUE(loop_.run_until([&] { return smartcard_->messages_of(10).size() > attaches; }));
  ASSERT_TRUE(loop_.run_until([&] { return sccomp::status(component()) == ZUL_FEATURE_STATUS_ACTIVE; }));
  // The reader monitor sees the PIV card and probes it once: one
  // AtrCacheUpdate with its ATR.
  ASSERT_TRUE(loop_.run_until([&] { return !smartcard_->messages_of(40).empty(); }, 20s));
  EXPECT_EQ(card.commands(), 1);

  auto established = call(1, codec::establish_context(2));
  ASSERT_TRUE(established.has_value());
  ASSERT_EQ(established->rv, 0u);
  const std::int32_t context = established->handle;
  auto listed = call(3, codec::list_readers(context));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->rv, 0u);
  EXPECT_NE(std::find(listed->readers.begin(), listed->readers.end(), reader), listed->readers.end());
  auto connected = call(4, codec::connect(context, reader, 2, 3));
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(connected->rv, 0u);
  EXPECT_EQ(connected->protocol, 2u);  // T=1
  const std::int32_t handle = connected->handle;
  ClientE2eBytes select = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(kClientE2ePivAid.size())};
  select.insert(select.end(), kClientE2ePivAid.begin(), kClientE2ePivAid.end());
  const int commands_before = card.commands();
  auto selected = call(9, codec::transmit(handle, connected->protocol, select, 0xFFFFFFFF, 258));
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->rv, 0u);
  EXPECT_EQ(selected->data, (ClientE2eBytes{0x90, 0x00}));
  // The card itself answered it.
  EXPECT_EQ(card.commands(), commands_before + 1);
  auto status = call(11, codec::status(handle));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rv, 0u);
  EXPECT_EQ(status->state, 0x34u) << std::hex << status->state;  // negotiable, T=1 active
  EXPECT_EQ(status->protocol, 2u);
  EXPECT_EQ(status->data, kClientE2eAtr);
  auto disconnected = call(6, codec::disconnect(handle, 0));
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_EQ(disconnected->rv, 0u);
  auto released = call(2, codec::release_context(context));
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->rv, 0u);
  // The handle is gone with its context.
  auto stale = call(11, codec::status(handle));
  ASSERT_TRUE(stale.has_value());
  EXPECT_NE(stale->rv, 0u);

  const auto updates = smartcard_->messages_of(40);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].piv, (std::vector<ClientE2eBytes>{kClientE2eAtr}));
  EXPECT_TRUE(updates[0].idmp.empty());
}

}  // namespace

// A client against the test server with the input channel announced and
// the security-key service active: the server's WebAuthn requests reach the
// component and each is answered exactly once on the channel.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zul/core/main-context.hpp>
#include <zul/features/webauthn.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <soft_authenticator.h>
#include <support/log_capture.hpp>

#include "component/webauthn_device_object.h"
#include "device/webauthn_keys.h"
#include "protocol/webauthn_encoding.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zul::testing::InputChannelServer;

constexpr std::int32_t kWebauthnService = 20;
constexpr std::int32_t kServiceActive = 2;

class WebauthnClient : public testing::Test {
 protected:
  void SetUp() override {
    zul::set_main_context(loop_.context());
    zul::input::register_input_features();
    zul::features::register_webauthn_features();
    server_ = zul::testing::TestServer::start();
    ASSERT_NE(server_, nullptr);
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      zul::testing::Confirm confirm;
      confirm.server_os = "Linux";
      return zul::testing::SetupReply::confirm_with(confirm);
    };
    handlers.on_channel_request = [](const zul::testing::ChannelRequest &) {
      zul::testing::ChannelReply reply;
      reply.version = std::make_pair(1u, 8u);
      return reply;
    };
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &request) {
      if (request.name == "input") input_server_ = std::make_unique<InputChannelServer>(stream, options_);
    };
    session_ = std::make_unique<zul::testing::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  void TearDown() override {
    if (client_ != nullptr) {
      zul::session::client::disconnect(client_);
      loop_.run_until([&] { return zul::session::client::status(client_) == zul::session::ClientStatus::Disconnected; });
      g_object_unref(client_);
      client_ = nullptr;
    }
    input_server_.reset();
    session_.reset();
    server_.reset();
    loop_.run_until([] { return false; }, 20ms);
    zul::set_main_context(nullptr);
    zul::session::reset_client_features_for_tests();
    zul::input::reset_input_features_for_tests();
    zul::features::reset_webauthn_features_for_tests();
  }

  void connect_and_activate() {
    auto settings = zul::testing::client_settings_trusting(*server_, "webauthn");
    client_ = zul::session::client_new(settings);
    bool done = false;
    zul::session::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(zul::testing::channel_notification({{"input", "input-token", "zul"}}));
    ZulChannelName *name = zul_channel_name_new("zul", "input");
    ZulInputChannel *channel = nullptr;
    ASSERT_TRUE(loop_.run_until([&] {
      auto *connection = ZUL_CONNECTION(zul::session::client::connection(client_));
      if (connection == nullptr || input_server_ == nullptr) return false;
      ZulChannel *c = zul::session::connection_channel(connection, name);
      if (c == nullptr) return false;
      if (zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(c)) == nullptr) {
        g_object_unref(c);
        return false;
      }
      channel = ZUL_INPUT_CHANNEL(c);
      return true;
    }, 20s));
    zul_channel_name_unref(name);
    input_server_->send_status(kWebauthnService, kServiceActive);
    ASSERT_TRUE(loop_.run_until(
        [&] { return zul_input_channel_get_webauthn_status(channel) == ZUL_FEATURE_STATUS_ACTIVE; }));
    g_object_unref(channel);
  }

  // The responses the server has, by request id, in arrival order.
  std::vector<std::pair<std::string, json>> responses() {
    std::vector<std::pair<std::string, json>> out;
    for (const auto *m : input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_WEBAUTHN_RESPONSE)) {
      out.emplace_back(m->webauthn_response->id, json::parse(m->webauthn_response->response));
    }
    return out;
  }
  bool wait_responses(std::size_t n) { return loop_.run_until([&] { return responses().size() >= n; }, 10s); }

  zul::testing::MainLoop loop_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::unique_ptr<zul::testing::SessionServer> session_;
  std::unique_ptr<InputChannelServer> input_server_;
  InputChannelServer::Options options_;
  ZulClient *client_ = nullptr;
};

TEST_F(WebauthnClient, EveryRequestIsAnsweredExactlyOnce) {
  connect_and_activate();
  input_server_->send_webauthn_request("uv", R"({"operation":"is-uvpaa","requestId":3,"request":null})", 0);
  input_server_->send_webauthn_request("bad-type", R"({"operation":"is-uvpaa","requestId":4,"request":null})", 2);
  input_server_->send_webauthn_request("not-json", "{", 1);
  input_server_->send_webauthn_request(
      "get", R"({"operation":"get","requestId":5,"request":{"challenge":"Y2g","rpId":"example.test","extensions":{"remoteDesktopClientOverride":{}}}})",
      0);
  ASSERT_TRUE(wait_responses(4));
  loop_.run_until([] { return false; }, 50ms);  // nothing more arrives
  auto got = responses();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, "uv");
  EXPECT_EQ(got[0].second, json::parse(R"({"operation":"is-uvpaa","requestId":3,"response":{"isUvpaa":false}})"));
  EXPECT_EQ(got[1].first, "bad-type");
  EXPECT_EQ(got[1].second["response"]["error"], "Error validating webauthn request - invalid webauthn request type=2");
  EXPECT_EQ(got[2].first, "not-json");
  EXPECT_EQ(got[2].second["operation"], "unknown");
  EXPECT_EQ(got[3].first, "get");
  EXPECT_EQ(got[3].second["operation"], "get");
  EXPECT_EQ(got[3].second["requestId"], 5);
  EXPECT_TRUE(got[3].second["response"].contains("error"));
}

TEST_F(WebauthnClient, ACancelledQueuedRequestIsNotAnswered) {
  connect_and_activate();
  // The cancel arrives before the loop takes the request off the queue.
  input_server_->send_webauthn_cancel("gone");
  input_server_->send_webauthn_request("gone", R"({"operation":"is-uvpaa","requestId":1,"request":null})", 0);
  input_server_->send_webauthn_request("kept", R"({"operation":"is-uvpaa","requestId":2,"request":null})", 0);
  ASSERT_TRUE(wait_responses(1));
  loop_.run_until([] { return false; }, 50ms);
  auto got = responses();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "kept");
}

// -- through a software key ---------------------------------------------------

std::vector<std::uint8_t> client_test_b64(const json &text) {
  auto d = zul::features::webauthn::base64url_decode(text.get<std::string>());
  EXPECT_TRUE(d);
  return d ? d.value() : std::vector<std::uint8_t>();
}

bool client_test_verify(const std::vector<std::uint8_t> &spki, std::vector<std::uint8_t> message,
                        const std::vector<std::uint8_t> &client_data, const std::vector<std::uint8_t> &sig) {
  const unsigned char *p = spki.data();
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  unsigned char hash[32];
  SHA256(client_data.data(), client_data.size(), hash);
  message.insert(message.end(), hash, hash + 32);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

class WebauthnClientKeys : public WebauthnClient {
 protected:
  void SetUp() override {
    WebauthnClient::SetUp();
    key_ = std::make_shared<zul::test::fido2::SoftKey>(zul::test::fido2::SoftKeyConfig{});
    source_->plug(key_);
    zul::features::webauthn::set_device_source(source_);
  }
  void TearDown() override {
    WebauthnClient::TearDown();
    zul::features::webauthn::set_device_source(nullptr);
    source_->unplug_all();
  }

  ZulWebauthn *component() {
    return ZUL_WEBAUTHN(zul::session::client::component(client_, zul::session::ClientComponent::Webauthn));
  }

  std::shared_ptr<zul::test::fido2::SoftKeySource> source_ = std::make_shared<zul::test::fido2::SoftKeySource>();
  std::shared_ptr<zul::test::fido2::SoftKey> key_;
};

// What the component's "confirm-registration" gave: the user name first,
// then the relying party's name.
std::vector<std::pair<std::string, std::string>> client_test_confirmations;

void client_test_confirm(ZulWebauthn *self, const char *user_name, const char *rp_name, gpointer) {
  client_test_confirmations.emplace_back(user_name != nullptr ? user_name : "", rp_name != nullptr ? rp_name : "");
  zul::features::webauthn_component::confirm_registration(self);
}

TEST_F(WebauthnClientKeys, BrowserCreateThenGetAnsweredWithVerifiableSignatures) {
  connect_and_activate();
  ZulWebauthn *webauthn = component();
  ASSERT_NE(webauthn, nullptr);
  client_test_confirmations.clear();
  zul::testing::LogCapture logs(zul::log::Level::Info);
  g_signal_connect(webauthn, "confirm-registration", G_CALLBACK(client_test_confirm), nullptr);
  std::vector<int> touches;
  g_signal_connect_swapped(webauthn, "touch-request", G_CALLBACK(+[](std::vector<int> *t, int kind, const char *) {
                             t->push_back(kind);
                           }),
                           &touches);

  const json ext = {{"remoteDesktopClientOverride", {{"origin", "https://example.test"}, {"sameOriginWithAncestors", true}}}};
  const json create = {{"operation", "create"},
                       {"requestId", 11},
                       {"request",
                        {{"rp", {{"id", "example.test"}, {"name", "Example"}}},
                         {"user", {{"displayName", "Ann"}, {"id", "YW5u"}, {"name", "ann"}}},
                         {"challenge", "Y2g"},
                         {"pubKeyCredParams", json::array({{{"alg", -7}, {"type", "public-key"}}})},
                         {"excludeCredentials", json::array()},
                         {"extensions", ext}}}};
  input_server_->send_webauthn_request("c", create.dump(), 0);
  ASSERT_TRUE(wait_responses(1));
  const json created = responses()[0].second;
  ASSERT_FALSE(created["response"].contains("error")) << created.dump();
  EXPECT_EQ(created["operation"], "create");
  const auto spki = client_test_b64(created["response"]["response"]["publicKey"]);

  const json get = {{"operation", "get"},
                    {"requestId", 12},
                    {"request",
                     {{"challenge", "Z2V0"},
                      {"rpId", "example.test"},
                      {"allowCredentials",
                       json::array({{{"id", created["response"]["id"]}, {"transports", json::array({"usb"})},
                                     {"type", "public-key"}}})},
                      {"extensions", ext}}}};
  input_server_->send_webauthn_request("g", get.dump(), 0);
  ASSERT_TRUE(wait_responses(2));
  loop_.run_until([] { return false; }, 50ms);
  auto got = responses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, "g");
  const json &r = got[1].second["response"];
  ASSERT_FALSE(r.contains("error")) << got[1].second.dump();
  EXPECT_TRUE(client_test_verify(spki, client_test_b64(r["response"]["authenticatorData"]),
                                 client_test_b64(r["response"]["clientDataJSON"]),
                                 client_test_b64(r["response"]["signature"])));
  // Selection and creation, then the lone key used at once and the touch.
  EXPECT_EQ(touches, (std::vector<int>{0, 2, 1, 2, 0, 2, 1, 2}));
  // The key's prompts reach the component through its device object, each
  // relayed with its line; the confirmation names the user first.
  EXPECT_EQ(client_test_confirmations,
            (std::vector<std::pair<std::string, std::string>>{{"ann", "Example"}}));
  std::vector<std::string> relayed;
  for (const std::string &m : logs.take_messages("ZUL:webauthn"))
    if (m.rfind("Received ", 0) == 0) relayed.push_back(m);
  EXPECT_EQ(relayed, (std::vector<std::string>{
                         "Received touch request for webauthn: DeviceSelection",
                         "Received touch request for webauthn: Finish",
                         "Received confirm registration for webauthn",
                         "Received touch request for webauthn: Verification",
                         "Received touch request for webauthn: Finish",
                         "Received touch request for webauthn: DeviceSelection",
                         "Received touch request for webauthn: Finish",
                         "Received touch request for webauthn: Verification",
                         "Received touch request for webauthn: Finish",
                     }));
}

// The device object and its touch type as registered types, and the
// device going with its component.
TEST(WebauthnDeviceObject, TypesNicksAndDisposal) {
  GEnumClass *touch = G_ENUM_CLASS(g_type_class_ref(ZUL_TYPE_TOUCH_REQUEST_TYPE));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_TOUCH_REQUEST_TYPE), "ZulTouchRequestType");
  EXPECT_STREQ(g_enum_get_value(touch, 0)->value_nick, "device-selection");
  EXPECT_STREQ(g_enum_get_value(touch, 1)->value_nick, "Verification");
  EXPECT_STREQ(g_enum_get_value(touch, 2)->value_nick, "Finish");
  g_type_class_unref(touch);
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto *webauthn = ZUL_WEBAUTHN(g_object_new(ZUL_TYPE_WEBAUTHN, nullptr));
  ZulWebauthnDevice *device = zul::features::webauthn_component::device_object(webauthn);
  ASSERT_NE(device, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(device), "ZulWebauthnDevice");
  // A relayed touch keeps its number in the component's own type.
  int kind = -1;
  g_signal_connect_swapped(webauthn, "touch-request", G_CALLBACK(+[](int *k, int t, const char *) { *k = t; }), &kind);
  g_signal_emit_by_name(device, "touch-request", ZUL_TOUCH_REQUEST_TYPE_VERIFICATION, "Example");
  EXPECT_EQ(kind, ZUL_WEBAUTHN_TOUCH_REQUEST_TYPE_VERIFICATION);
  g_object_unref(webauthn);
  const auto messages = logs.take_messages("ZUL:webauthn");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "WebauthnDevice component disposed"), messages.end());
}

TEST_F(WebauthnClientKeys, ServerCancelDuringTheTouchIsAnsweredAsCancelled) {
  connect_and_activate();
  const auto id = key_->add_credential("example.test", "ann", false).id;
  key_->set_always_touched(false);
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulWebauthn *webauthn = component();
  struct Cancel {
    InputChannelServer *server;
    bool sent = false;
  } cancel{input_server_.get()};
  g_signal_connect_swapped(webauthn, "touch-request", G_CALLBACK(+[](Cancel *c, int kind, const char *) {
                             if (kind == 1 && !c->sent) {
                               c->sent = true;
                               c->server->send_webauthn_cancel("g");
                             }
                           }),
                           &cancel);
  const json get = {{"operation", "get"},
                    {"requestId", 13},
                    {"request",
                     {{"rpId", "example.test"},
                      {"allowCredentials",
                       json::array({{{"id", zul::features::webauthn::base64url(id)}, {"transports", json::array()},
                                     {"type", "public-key"}}})},
                      {"clientData", {{"clientDataJson", "{}"}, {"hashAlgorithm", "SHA-256"}}}}}};
  input_server_->send_webauthn_request("g", get.dump(), 1);
  // The key answers only once the cancel has reached the request.
  ASSERT_TRUE(loop_.run_until([&] {
    for (const auto &m : logs.take_messages("ZUL:webauthn"))
      if (m == "Received cancel for currently processing request.") return true;
    return false;
  }, 10s));
  key_->touch();
  ASSERT_TRUE(wait_responses(1));
  loop_.run_until([] { return false; }, 50ms);
  auto got = responses();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second["operation"], "native get");
  EXPECT_EQ(got[0].second["response"]["error"], "Request cancelled (auth touch request)");
}

}  // namespace

// ZulUrlRedirChannel against the test server's URL-redirection half over a
// real WebSocket/TLS pair on loopback, with recording opener scripts in
// place of xdg-open: frames split and joined, the targets handed over as
// received, refusals, the capability reply, unanswered frames, dropped
// deliveries, the frame limit, the opener's exit codes and signals, and a
// sleeping opener that leaves the main context free.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/url_redir_channel.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/url_redir_channel_server.hpp>
#include <zul/zul-maker.h>

#include "channel/url_redir_channel_private.h"
#include "protocol/url_redir_rules.h"
#include "support/log_capture.hpp"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

namespace urc = zul::features::url_redir_channel;
namespace ur = zul::features::url_redir;
using Server = zul::testing::UrlRedirChannelServer;
using zul::log::Level;

class UrlRedir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording opener: each target on a line of its own.
    log_path_ = dir_ / "opened";
    opener_ = script("record", "printf '%s\\n' \"$1\" >> '" + log_path_ + "'\n");
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    channel_ = ZUL_URL_REDIR_CHANNEL(g_object_new(ZUL_TYPE_URL_REDIR_CHANNEL, "stream", client_, "id", 9u, "session-id",
                                                  "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    urc::set_opener(channel_, opener_);
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<UrlRedir *>(data)->reasons_.push_back(reason);
                     }),
                     this);
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 0);
    EXPECT_NE(request.find(ZUL_MAKER_ID ".zul.urlredirection:control"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    server_ = std::make_unique<Server>(WUK_STREAM(server_stream_), Server::Options{});
  }

  void TearDown() override {
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_by_data(channel_, this);
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        server_.reset();
        g_clear_object(&server_stream_);
      }))
          << "the channel outlived its test";
    }
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  std::string script(const std::string &name, const std::string &body) {
    const std::string path = dir_ / name;
    const std::string text = "#!/bin/sh\n" + body;
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    g_chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<std::string> opened() {
    std::vector<std::string> out;
    const std::string text = zul::test::read_file(log_path_);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  void wait_replies(std::size_t n, int seconds = 10) {
    ASSERT_TRUE(
        zul::testing::iterate_until([&] { return server_->replies().size() >= n; }, std::chrono::seconds(seconds)));
  }

  // Sends a capability check behind what was sent and waits for its reply:
  // everything before it has been handled.
  void settle() {
    const std::string id = "settle-" + std::to_string(++settles_);
    server_->send_capability_check(id);
    ASSERT_TRUE(zul::testing::iterate_until([&] {
      return std::any_of(server_->replies().begin(), server_->replies().end(),
                         [&](const auto &r) { return r.request_id == id; });
    }));
  }

  std::vector<zul::testing::CapturedRecord> &records() {
    for (auto &r : logs_.take()) records_.push_back(r);
    return records_;
  }
  std::size_t count(Level level, const std::string &text) {
    auto &all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto &r) {
      return r.target == "ZUL:url-redir" && r.level == level && r.message == text;
    }));
  }

  zul::testing::LogCapture logs_{Level::Debug};
  std::vector<zul::testing::CapturedRecord> records_;
  zul::test::TempDir dir_;
  std::string log_path_;
  std::string opener_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulUrlRedirChannel *channel_ = nullptr;
  std::unique_ptr<Server> server_;
  std::vector<int> reasons_;
  int settles_ = 0;
};

TEST_F(UrlRedir, ChannelNameCarriesTheMakerPrefix) {
  EXPECT_EQ(urc::channel_name_text(), "zul::" ZUL_MAKER_ID ".zul.urlredirection:control");
  EXPECT_EQ(std::string(zul_channel_name_get_representation(zul_channel_get_name(ZUL_CHANNEL(channel_)))),
            urc::channel_name_text());
  EXPECT_EQ(count(Level::Info, "URL redirection channel connected"), 1u);
}

TEST_F(UrlRedir, FrameOverTwoMessagesAndTwoInOne) {
  server_->send_split(Server::request_frame("a", "url.redirect", std::string("https://one.example/")), 9);
  server_->send_joined({Server::request_frame("b", "ftp.redirect", std::string("HTTPS://Two.Example/X")),
                        Server::request_frame("c", "url.redirect", std::string("sftp://three.example/f"))});
  wait_replies(3);
  const auto &r = server_->replies();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].request_id, "a");
  EXPECT_EQ(r[1].request_id, "b");
  EXPECT_EQ(r[2].request_id, "c");
  for (const auto &reply : r) {
    EXPECT_EQ(reply.type, "response");
    EXPECT_EQ(reply.success, std::optional<bool>(true)) << reply.json;
  }
  const auto success = ur::success_reply("a");
  EXPECT_EQ(r[0].frame, std::string(success.begin(), success.end()));
  // The targets reach the opener exactly as received, capitals included.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://one.example/", "HTTPS://Two.Example/X", "sftp://three.example/f"}));
  EXPECT_EQ(count(Level::Info, "Opening URL in default browser: HTTPS://Two.Example/X"), 1u);
  EXPECT_EQ(count(Level::Info, "Successfully opened URL: HTTPS://Two.Example/X"), 1u);
  EXPECT_EQ(count(Level::Info, "Successfully processed ftp.redirect"), 1u);
}

TEST_F(UrlRedir, RefusedTargetsAreNeverOpened) {
  server_->send_request("d", "url.redirect", std::string("https://x.example/?next=data:text/html,hi"));
  server_->send_request("t", "url.redirect", std::string("https://x.example/a\tb"));
  server_->send_request("m", "mailto.redirect", std::string("mailto:a@example.com?subject=x&Attach=/etc/passwd"));
  server_->send_request("n", "url.redirect", std::nullopt);
  server_->send_request("f", "url.redirect", std::string("file:///etc/passwd"));
  wait_replies(5);
  for (const auto &reply : server_->replies()) EXPECT_EQ(reply.success, std::optional<bool>(false)) << reply.json;
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(count(Level::Warn, "Target validation failed: URL contains dangerous pattern 'data:': https://x.example/"), 1u);
  EXPECT_EQ(count(Level::Warn,
                  "Target validation failed: URL contains invalid control character (code: 0x09): https://x.example/ab"),
            1u);
  EXPECT_EQ(count(Level::Warn, "Target validation failed: mailto target contains an attachment parameter"), 1u);
  EXPECT_EQ(count(Level::Debug, "Failed to parse target from redirect request 'n'"), 1u);
}

TEST_F(UrlRedir, BareMailtoIsOpened) {
  server_->send_request("m", "mailto.redirect", std::string("mailto:"));
  wait_replies(1);
  EXPECT_EQ(server_->replies()[0].success, std::optional<bool>(true));
  EXPECT_EQ(opened(), (std::vector<std::string>{"mailto:"}));
  EXPECT_EQ(count(Level::Info, "Opening mailto target in default mail handler"), 1u);
  EXPECT_EQ(count(Level::Info, "Successfully processed mailto.redirect"), 1u);
}

TEST_F(UrlRedir, CredentialsAndQueryStayOutOfTheLogs) {
  const std::string target = "https://alice:s3cret@host.example/" + std::string(60, 'p') + "?token=abc123#frag";
  server_->send_request("s", "url.redirect", target);
  wait_replies(1);
  EXPECT_EQ(opened(), (std::vector<std::string>{target}));
  const std::string shown = "https://host.example/" + std::string(29, 'p') + "...";
  EXPECT_EQ(count(Level::Info, "Opening URL in default browser: " + shown), 1u);
  for (const auto &r : records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("alice"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("token"), std::string::npos) << r.message;
  }
}

TEST_F(UrlRedir, CapabilityReplyAndUnansweredFrames) {
  server_->send_request("u", "unknown.api", std::string("https://x"));
  server_->send_payload(Server::request_frame("r", "url.redirect", std::string("https://x"), "response"));
  server_->send_payload(Server::frame("{not json"));
  server_->send_capability_check("cap");
  wait_replies(1);
  settle();
  const auto &r = server_->replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].request_id, "cap");
  const auto expected = ur::capability_reply("cap");
  EXPECT_EQ(r[0].frame, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(r[0].message,
            "{\"capabilities\":[\"url.redirect\",\"ftp.redirect\",\"mailto.redirect\"],\"capability\":\"url.redirect\","
            "\"supported\":true}");
  EXPECT_EQ(count(Level::Debug, "Unknown API: unknown.api"), 1u);
  EXPECT_EQ(count(Level::Info, "Received capability check request, responding with supported"), 2u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(UrlRedir, LostOrIncompleteDeliveriesAreDropped) {
  const std::string f = Server::request_frame("l", "url.redirect", std::string("https://lost.example"));
  const wuk::Bytes payload = wuk::Bytes::copy_from(f);
  urc::on_message(channel_, payload,
                  static_cast<ZulReliabilityFlags>(ZUL_RELIABILITY_FLAGS_UNRELIABLE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST));
  urc::on_message(channel_, payload, ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE);
  // Nothing joined the buffer: a whole frame after them is handled alone.
  urc::on_message(channel_, {}, ZUL_RELIABILITY_FLAGS_RELIABLE);
  settle();
  EXPECT_EQ(server_->replies().size(), 1u);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(count(Level::Debug,
                  "Dropped URL redir message with flags: ZUL_RELIABILITY_FLAGS_UNRELIABLE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST"),
            1u);
}

TEST_F(UrlRedir, FrameAboveTheLimitEndsTheChannel) {
  std::string header(4, '\0');
  const std::uint32_t n = ur::kMaxFrameBytes + 1;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  server_->send_payload(header + "{");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_, (std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR}));
  EXPECT_TRUE(server_->replies().empty());
}

TEST_F(UrlRedir, OpenerExitCodesAndSignals) {
  struct Case {
    const char *name;
    std::string body;
    const char *failure;
  };
  const Case cases[] = {
      {"exit3", "exit 3\n", "'open' command failed with exit code: Some(3)"},
      {"killed", "kill -9 $$\n", "'open' command failed with exit code: None"},
  };
  std::size_t replies = 0;
  for (const Case &c : cases) {
    urc::set_opener(channel_, script(c.name, c.body));
    server_->send_request(c.name, "url.redirect", std::string("https://x.example"));
    wait_replies(++replies);
    EXPECT_EQ(server_->replies().back().success, std::optional<bool>(false)) << c.name;
    EXPECT_EQ(count(Level::Error, std::string("Failed to open target: ") + c.failure), 1u) << c.name;
    EXPECT_EQ(count(Level::Error, c.failure), 1u) << c.name;
  }
  urc::set_opener(channel_, dir_ / "missing");
  server_->send_request("gone", "mailto.redirect", std::string("mailto:x@example.com"));
  wait_replies(++replies);
  EXPECT_EQ(server_->replies().back().success, std::optional<bool>(false));
  bool logged = false;
  for (const auto &r : records())
    logged |= r.level == Level::Error && r.message.starts_with("Failed to open target: Failed to execute 'open' command: ");
  EXPECT_TRUE(logged);
}

TEST_F(UrlRedir, OpenerOverItsLimitIsEnded) {
  urc::set_opener(channel_, script("hang", "exec sleep 30\n"));
  urc::set_opener_limit_ms(channel_, 200);
  server_->send_request("h", "url.redirect", std::string("https://x.example"));
  wait_replies(1);
  EXPECT_EQ(server_->replies()[0].success, std::optional<bool>(false));
  EXPECT_EQ(count(Level::Error, "Failed to open target: 'open' command failed with exit code: None"), 1u);
}

TEST_F(UrlRedir, SleepingOpenerLeavesTheMainChannelAnswering) {
  // A main channel on the same context as the URL channel.
  WukNetworkStream *main_client = nullptr, *main_server = nullptr;
  ASSERT_TRUE(wuk_test_websocket_pair(&main_client, &main_server));
  std::int64_t last_pong = 0;
  zul::testing::MainChannelServer::Handlers handlers;
  handlers.on_request = [](const Zul__Setup__ConnectionRequest *) {
    return zul::testing::SetupReply::confirm_with(zul::testing::Confirm{});
  };
  handlers.on_client_message = [&](const Zul__Main__ClientMessage *m) {
    if (m != nullptr && m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG && m->pong != nullptr)
      last_pong = m->pong->ping_timestamp;
  };
  auto peer = std::make_unique<zul::testing::MainChannelServer>(WUK_STREAM(main_server), handlers);
  zul::session::main_channel::CreateParams params;
  params.stream = WUK_STREAM(main_client);
  params.id = 1;
  params.session_id = "s";
  params.authentication_token = "t";
  ZulMainChannel *main = zul::session::main_channel::create(params);
  bool done = false;
  g_async_initable_init_async(G_ASYNC_INITABLE(main), G_PRIORITY_DEFAULT, nullptr,
                              +[](GObject *s, GAsyncResult *r, gpointer d) {
                                EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(s), r, nullptr));
                                *static_cast<bool *>(d) = true;
                              },
                              &done);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return done; }));

  const std::string release = dir_ / "release";
  urc::set_opener(channel_, script("sleepy", "while [ ! -e '" + release + "' ]; do sleep 0.05; done\nprintf '%s\\n' \"$1\" >> '" +
                                                 log_path_ + "'\n"));
  server_->send_joined({Server::request_frame("s1", "url.redirect", std::string("https://first.example")),
                        Server::request_frame("s2", "url.redirect", std::string("https://second.example"))});
  // While the opener waits, pings are answered and the second frame waits.
  for (std::int64_t marker = 1; marker <= 3; ++marker) {
    peer->send(zul::testing::ping(-marker));
    ASSERT_TRUE(zul::testing::iterate_until([&] { return last_pong == -marker; }));
  }
  EXPECT_TRUE(server_->replies().empty());
  g_file_set_contents(release.c_str(), "", 0, nullptr);
  wait_replies(2);
  EXPECT_EQ(server_->replies()[0].request_id, "s1");
  EXPECT_EQ(server_->replies()[1].request_id, "s2");
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://first.example", "https://second.example"}));

  peer.reset();
  g_object_unref(main);
  zul::testing::iterate_for(std::chrono::milliseconds(0));
  g_object_unref(main_client);
  g_object_unref(main_server);
}

}  // namespace

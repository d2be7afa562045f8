// The demo server's session half over WebSocket/TLS pairs on loopback: the
// client's main channel gets the announcements, and a data channel opens
// with the token announced for it, never with one the server did not issue.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/session/main_channel.hpp>
#include <zul/testing/async_init.hpp>
#include <zul/testing/display_channel.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/features/audio_channel.hpp>
#include <zul/zul-audio-channel.h>
#include <zul/features/printer.hpp>
#include <zul/features/url_redir_channel.hpp>
#include <zul/zul-redirection-channel.h>
#include <zul/zul-maker.h>
#include <zul/zul-channel.h>

#include "demo_session.hpp"
#include "support/loopback.h"

namespace {

namespace mc = zul::session::main_channel;
namespace srv = zul::testing;

// Runs four attempts to open the display channel against one confirmed main session. Each attempt
// gets a stream pair and client object of its own and differs from the others only in the token it
// presents.
TEST(DemoSession, OpensADataChannelOnlyWithTheTokenItIssued) {
  srv::MainLoop loop;
  std::vector<std::string> lines;
  // The callback writes into `lines` by reference, so `lines` is declared first and outlives the
  // session. The session sits in a unique_ptr so that the test can end it ahead of the client
  // objects.
  auto demo = std::make_unique<zul::demo::DemoSession>([&](const std::string &line) { lines.push_back(line); });

  srv::StreamPair main;
  ASSERT_TRUE(wuk_test_websocket_pair(&main.client, &main.server));
  demo->serve(WUK_STREAM(main.server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(main.client);
  params.session_id = "demo-session";
  params.authentication_token = "main-token";
  ZulMainChannel *channel = mc::create(params);
  std::map<std::string, std::string> announced;  // channel -> token
  // Connected before the init starts, so an announcement that arrives while the init is still
  // under way is recorded too.
  mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
    announced[zul_channel_name_get_representation(name)] = zul_auth_token_get_text(token);
  });
  srv::AsyncInit main_init;
  srv::start_async_init(G_OBJECT(channel), &main_init);
  ASSERT_TRUE(loop.run_until([&] { return main_init.done; }));
  ASSERT_TRUE(main_init.ok);
  // The map counts distinct names: a second announcement of one name would replace its token and
  // leave the size alone. With no optional channel switched on, five names are expected, so
  // another channel announced by default changes this number.
  ASSERT_TRUE(loop.run_until([&] { return announced.size() == 5; }));
  ASSERT_EQ(announced.count("zul::display"), 1u);
  ASSERT_EQ(announced.count("zul::input"), 1u);
  ASSERT_EQ(announced.count("zul::audio"), 1u);
  ASSERT_EQ(announced.count("zul::pointer"), 1u);

  struct Case {
    const char *what;
    std::string token;
    bool opens;
  };
  // The tokens are copied out of the map here. The lookups use operator[], which yields an empty
  // string for a missing name; without the count checks above, the "another channel" case could
  // quietly turn into a second "no token" case.
  const std::vector<Case> cases = {
      {"a forged token", "0f6e2a4c-8d1b-4c3e-9a57-2b1d6f0e8c93", false},
      {"no token", "", false},
      {"the token issued for another channel", announced["zul::pointer"], false},
      {"the token issued for this channel", announced["zul::display"], true},
  };
  // The refusals come first, so the last case also shows that three failed openings leave the
  // session up and the display token still usable.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    srv::StreamPair data;
    ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
    demo->serve(WUK_STREAM(data.server));
    // The connection id is read from the main channel, whose init has completed by now. The
    // argument list is read as name and value pairs up to the closing nullptr.
    GObject *display = G_OBJECT(g_object_new(srv::display_channel_type(), "stream", data.client, "id", 2u,
                                             "session-id", "demo-session", "authentication-token", c.token.c_str(),
                                             "connection-id", zul_main_channel_get_connection_id(channel), nullptr));
    srv::AsyncInit init;
    srv::start_async_init(display, &init);
    ASSERT_TRUE(loop.run_until([&] { return init.done; }));
    // An EXPECT, so that one wrong outcome still lets the remaining cases run under their own
    // trace.
    EXPECT_EQ(init.ok, c.opens);
    if (!c.opens) {
      // Has to stop the test when there is no error, because the next two checks dereference it.
      ASSERT_NE(init.error, nullptr);
      EXPECT_EQ(init.error->domain, zul_protocol_error_quark());
      EXPECT_EQ(init.error->code, 9) << init.error->message;  // authentication failed
    }
    g_object_unref(display);
  }
  // One line for each case, in order. The server words the three refusals alike: the pointer token
  // was issued, but for "zul::pointer", so for "zul::display" it counts as unknown just as the
  // forged and the empty one do.
  const std::vector<std::string> expected_tail = {
      "data channel: zul::display refused (unknown token)",
      "data channel: zul::display refused (unknown token)",
      "data channel: zul::display refused (unknown token)",
      "data channel: zul::display open",
  };
  // Guards `lines.end() - 4` below, which would step in front of the vector's start with fewer
  // than four lines. Only the tail is compared, since the main channel's events have printed lines
  // before it.
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected_tail);

  // The server half goes first, while the client's main channel still exists. The loop is declared
  // before everything else and so is still there to run what the teardown leaves queued.
  demo.reset();
  g_object_unref(channel);
  // The predicate never holds, so the call ends on its time limit; it is made for the work the
  // loop does meanwhile, and its result is ignored.
  loop.run_until([] { return false; }, std::chrono::milliseconds(0));
}

// Follows the tone from end to end: the client's audio channel opens with its announced token,
// packets are counted as they arrive, and switching playback off must reach the server as a
// detach.
TEST(DemoSession, PlaysTheToneWhileTheSpeakersAreAttached) {
  srv::MainLoop loop;
  std::vector<std::string> lines;
  auto demo = std::make_unique<zul::demo::DemoSession>([&](const std::string &line) { lines.push_back(line); });
  srv::StreamPair main;
  ASSERT_TRUE(wuk_test_websocket_pair(&main.client, &main.server));
  demo->serve(WUK_STREAM(main.server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(main.client);
  params.session_id = "demo-session";
  params.authentication_token = "main-token";
  ZulMainChannel *channel = mc::create(params);
  std::map<std::string, std::string> announced;
  mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
    announced[zul_channel_name_get_representation(name)] = zul_auth_token_get_text(token);
  });
  srv::AsyncInit main_init;
  srv::start_async_init(G_OBJECT(channel), &main_init);
  // Waits for the one channel this test needs instead of a total, so other announcements make no
  // difference here.
  ASSERT_TRUE(loop.run_until([&] { return main_init.done && announced.count("zul::audio") == 1; }));

  srv::StreamPair data;
  ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
  demo->serve(WUK_STREAM(data.server));
  auto *audio = ZUL_AUDIO_CHANNEL(g_object_new(ZUL_TYPE_AUDIO_CHANNEL, "stream", data.client, "id", 3u, "session-id",
                                               "demo-session", "authentication-token",
                                               announced["zul::audio"].c_str(), "connection-id",
                                               zul_main_channel_get_connection_id(channel), nullptr));
  std::vector<gint64> indices;
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast. The vector therefore travels as the user data pointer. Connecting before the init
  // keeps the first packet from being missed.
  g_signal_connect(audio, "play-audio-packet", G_CALLBACK(+[](ZulAudioChannel *, ZulAudioPacket *p, gpointer d) {
                     static_cast<std::vector<gint64> *>(d)->push_back(zul_audio_packet_get_index(p));
                   }),
                   &indices);
  srv::AsyncInit init;
  srv::start_async_init(G_OBJECT(audio), &init);
  ASSERT_TRUE(loop.run_until([&] { return init.done; }));
  ASSERT_TRUE(init.ok);
  wuk_stream_mark_peer_as_trusted(WUK_STREAM(data.client));
  // Three packets are also what the indexing below needs to stay in range.
  ASSERT_TRUE(loop.run_until([&] { return indices.size() >= 3; }));
  // Indices start at 1 and rise by one. Had the second packet been lost, the list would read 1, 3,
  // 4 and the third check would see 4; had the first come twice, it would read 1, 1, 2 and the
  // check would see 2.
  EXPECT_EQ(indices[0], 1);
  EXPECT_EQ(indices[2], 3);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "audio channel: speakers attached, playing the tone"), lines.end());
  // The detach has to cross the loopback and be handled by the server, so its line is waited for
  // in the loop and not checked at once.
  zul::features::audio_channel::set_playback_enabled(audio, false);
  ASSERT_TRUE(loop.run_until([&] {
    return std::find(lines.begin(), lines.end(), "audio channel: speakers detached") != lines.end();
  }));

  // Matches the handler by the `&indices` pointer it was connected with, so packets dispatched
  // during the teardown no longer write to the vector.
  g_signal_handlers_disconnect_by_data(audio, &indices);
  demo.reset();
  g_object_unref(audio);
  g_object_unref(channel);
  loop.run_until([] { return false; }, std::chrono::milliseconds(200));
}

TEST(DemoSession, UrlCheckPrintsTheClientsCapabilityReply) {
  srv::MainLoop loop;
  std::vector<std::string> lines;
  auto demo = std::make_unique<zul::demo::DemoSession>([&](const std::string &line) { lines.push_back(line); });
  // Switched on before the stream is served, because the channel is announced along with the
  // others once the main channel is up.
  demo->serve_url_check();
  srv::StreamPair main;
  ASSERT_TRUE(wuk_test_websocket_pair(&main.client, &main.server));
  demo->serve(WUK_STREAM(main.server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(main.client);
  params.session_id = "demo-session";
  params.authentication_token = "main-token";
  ZulMainChannel *channel = mc::create(params);
  std::map<std::string, std::string> announced;
  mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
    announced[zul_channel_name_get_representation(name)] = zul_auth_token_get_text(token);
  });
  // Adjacent literals are joined at compile time, so ZUL_MAKER_ID has to expand to a string
  // literal. The result must match the announced name exactly, as it is the key for the token
  // below.
  const std::string name = "zul::" ZUL_MAKER_ID ".zul.urlredirection:control";
  srv::AsyncInit main_init;
  srv::start_async_init(G_OBJECT(channel), &main_init);
  // Uses count() because operator[] would insert an empty token under the name and make the wait
  // succeed by itself.
  ASSERT_TRUE(loop.run_until([&] { return main_init.done && announced.count(name) == 1; }));

  srv::StreamPair data;
  ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
  wuk_stream_mark_peer_as_trusted(WUK_STREAM(data.client));
  demo->serve(WUK_STREAM(data.server));
  GObject *url = G_OBJECT(g_object_new(ZUL_TYPE_URL_REDIR_CHANNEL, "stream", data.client, "id", 4u, "session-id",
                                       "demo-session", "authentication-token", announced[name].c_str(),
                                       "connection-id", zul_main_channel_get_connection_id(channel), nullptr));
  srv::AsyncInit init;
  srv::start_async_init(url, &init);
  ASSERT_TRUE(loop.run_until([&] { return init.done; }));
  ASSERT_TRUE(init.ok);
  const std::string prefix = "url redirection: capability reply ";
  // Searches afresh on each call: `lines` grows while the loop runs, and a push_back may
  // invalidate an iterator kept from earlier. The first matching line is the one returned.
  auto reply = [&] {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
  };
  ASSERT_TRUE(loop.run_until([&] { return reply() != lines.end(); }));
  EXPECT_NE(reply()->find("\"requestId\":\"demo-capability-check\""), std::string::npos) << *reply();
  // Compared as text, so the order of the keys and the lack of spaces count: a reply with the same
  // content serialised differently would fail here.
  EXPECT_NE(reply()->find("carrying {\"capabilities\":[\"url.redirect\",\"ftp.redirect\",\"mailto.redirect\"],"
                          "\"capability\":\"url.redirect\",\"supported\":true}"),
            std::string::npos)
      << *reply();

  demo.reset();
  g_object_unref(url);
  g_object_unref(channel);
  loop.run_until([] { return false; }, std::chrono::milliseconds(100));
}

// Joins the client's printer component to a redirection channel and reads the resulting report
// from the server's printed line.
TEST(DemoSession, RedirectionPrintsThePrintersTheClientReports) {
  // No CUPS server: the client reports no printers, only its host.
  g_setenv("CUPS_SERVER", "/nonexistent/zul-demo-cups.sock", TRUE);
  srv::MainLoop loop;
  std::vector<std::string> lines;
  auto demo = std::make_unique<zul::demo::DemoSession>([&](const std::string &line) { lines.push_back(line); });
  demo->serve_redirection();
  srv::StreamPair main;
  ASSERT_TRUE(wuk_test_websocket_pair(&main.client, &main.server));
  demo->serve(WUK_STREAM(main.server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(main.client);
  params.session_id = "demo-session";
  params.authentication_token = "main-token";
  ZulMainChannel *channel = mc::create(params);
  std::map<std::string, std::string> announced;
  mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
    announced[zul_channel_name_get_representation(name)] = zul_auth_token_get_text(token);
  });
  const std::string name = "zul::redirection";
  srv::AsyncInit main_init;
  srv::start_async_init(G_OBJECT(channel), &main_init);
  ASSERT_TRUE(loop.run_until([&] { return main_init.done && announced.count(name) == 1; }));

  srv::StreamPair data;
  ASSERT_TRUE(wuk_test_websocket_pair(&data.client, &data.server));
  demo->serve(WUK_STREAM(data.server));
  GObject *redirection = G_OBJECT(g_object_new(ZUL_TYPE_REDIRECTION_CHANNEL, "stream", data.client, "id", 4u,
                                               "session-id", "demo-session", "authentication-token",
                                               announced[name].c_str(), "connection-id",
                                               zul_main_channel_get_connection_id(channel), nullptr));
  // The component is created and enabled on its own and receives the channel only after the
  // channel's init has succeeded, so its report has an open channel to go out on.
  ZulPrinter *printer = zul::features::printer_component::printer_new();
  zul::features::printer_component::set_enable_printer_redirection(printer, true);
  srv::AsyncInit init;
  srv::start_async_init(redirection, &init);
  ASSERT_TRUE(loop.run_until([&] { return init.done; }));
  ASSERT_TRUE(init.ok);
  zul::features::printer_component::set_redirection_channel(printer, ZUL_REDIRECTION_CHANNEL(redirection));
  const std::string prefix = "printers: machine \"";
  auto reported = [&] {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
  };
  ASSERT_TRUE(loop.run_until([&] { return reported() != lines.end(); }));
  // Copied into a string so that it can be shortened to the form expected in the report. The
  // suffix has six characters and is removed as often as it occurs: "studio.local.local" becomes
  // "studio.local", then "studio".
  std::string host = g_get_host_name();
  while (host.ends_with(".local")) host.resize(host.size() - 6);
  // Equality covers the whole line, so anything printed after the empty default printer name fails
  // the test as well.
  EXPECT_EQ(*reported(), prefix + host + "\" default \"\"");

  // Takes the channel away from the component before either is released, so the component does not
  // keep working with a channel that is being torn down.
  zul::features::printer_component::set_redirection_channel(printer, nullptr);
  g_object_unref(printer);
  demo.reset();
  g_object_unref(redirection);
  g_object_unref(channel);
  loop.run_until([] { return false; }, std::chrono::milliseconds(100));
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run after this one.
  g_unsetenv("CUPS_SERVER");
}

}  // namespace

// ZulAgenticChannel against the test server's agentic half over a real
// WebSocket/TLS pair on loopback: the input gate and its permissions,
// request ids, telemetry, the MCP manifest with its delay (on hand-fired
// timers), responses matched against pending requests, an empty envelope,
// dropped deliveries, and the fuzz target's seeds replayed.
#include <glib/gstdio.h>

#include "agentic_test_fixture.hpp"

// Drives the channel from both ends: the tests send server envelopes over the loopback connection
// and read what the channel emitted, or call the channel's functions and read what the server
// received. Results collect in the fixture's flags_, manifests_ and reasons_ and in the captured
// log, while delays_ holds the delay timers so that a test can fire them by hand. Sending is
// asynchronous, so the tests run settle() or a wait between sending and checking. The last test
// feeds the stored corpus to the fuzz entry point declared here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace agc = zul::features::agentic_channel;
using namespace zul::features::agentic::test;
using AgChannel = AgChannelFixture;
using zul::log::Level;

agc::InputEvent ag_motion(std::uint32_t x, std::uint32_t y) {
  agc::InputEvent e;
  e.kind = agc::InputEvent::Kind::PointerMotion;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

TEST_F(AgChannel, InputIsRefusedUntilPermittedAndNothingIsSent) {
  const auto refused = agc::input(channel_, ag_motion(1, 2));
  ASSERT_TRUE(refused.is_err());
  EXPECT_TRUE(g_error_matches(refused.error().get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
  EXPECT_STREQ(refused.error()->message, "input capability not enabled");
  EXPECT_EQ(count(Level::Warn, "Agentic channel does not have permissions to perform an input request"), 1u);

  // Only the telemetry reaches the server.
  agc::send_telemetry(channel_, "m", 1.0, "count", {}, 1);
  // The wait ends at the first message; settle then gives a stray input request time to arrive, so
  // the count of one shows that the refused input never left the client.
  wait_messages(1);
  settle();
  ASSERT_EQ(server_->messages().size(), 1u);
  EXPECT_EQ(server_->messages()[0].field, 40u);
  EXPECT_EQ(count(Level::Debug, "Sent telemetry metric 'm' = 1 count"), 1u);
}

TEST_F(AgChannel, OutsideWriteCannotLiftTheInputGate) {
  g_object_set(channel_, "input-available", TRUE, "clipboard-copy-available", TRUE, nullptr);
  // Starts as TRUE so that the FALSE below must come from the property read and not from the
  // initial value.
  gboolean input = TRUE;
  g_object_get(channel_, "input-available", &input, nullptr);
  EXPECT_FALSE(input);
  EXPECT_FALSE(agc::clipboard_copy_available(channel_));
  EXPECT_EQ(count(Level::Warn, "Refused to write 'input-available': only the server's permissions set it"), 1u);
  EXPECT_TRUE(agc::input(channel_, ag_motion(1, 2)).is_err());
}

TEST_F(AgChannel, PermissionsReplaceEachOtherWhole) {
  server_->send_permissions(false, false, false, true, false, false);  // clipboard only
  settle();
  ASSERT_EQ(flags_.size(), 1u);
  // The single clipboard permission opens both directions: 8 for copy plus 16 for paste makes 24.
  EXPECT_EQ(flags_[0], 24u);
  EXPECT_TRUE(agc::clipboard_copy_available(channel_));
  EXPECT_TRUE(agc::clipboard_paste_available(channel_));
  EXPECT_FALSE(agc::input_available(channel_));

  // With clipboard off, copy alone is granted, giving 1 + 2 + 4 + 8 = 15. Paste was open after the
  // first message and must now close, which tells replacing from merging.
  server_->send_permissions(true, true, true, false, true, false);
  settle();
  ASSERT_EQ(flags_.size(), 2u);
  EXPECT_EQ(flags_[1], 1u | 2u | 4u | 8u);
  EXPECT_TRUE(agc::display_available(channel_));
  EXPECT_TRUE(agc::mcp_available(channel_));
  EXPECT_FALSE(agc::clipboard_paste_available(channel_));

  server_->send_permissions(false, false, false, false, false, false);
  settle();
  ASSERT_EQ(flags_.size(), 3u);
  EXPECT_EQ(flags_[2], 0u);
  for (const char *p : {"display-available", "input-available", "mcp-available", "clipboard-copy-available",
                        "clipboard-paste-available"}) {
    gboolean v = TRUE;
    g_object_get(channel_, p, &v, nullptr);
    EXPECT_FALSE(v) << p;
  }
  // The record shows the message as it came, with clipboard true and clipboard_copy false,
  // although the flags derived from it had copy open.
  EXPECT_EQ(count(Level::Debug,
                  "Received agentic permissions: AgenticPermissions { display: false, input: false, mcp_redirection: "
                  "false, clipboard: true, clipboard_copy: false, clipboard_paste: false }"),
            1u);
}

TEST_F(AgChannel, InputAndTelemetryShareConsecutiveIds) {
  server_->send_permissions(false, true, false, false, false, false);
  settle();
  ASSERT_TRUE(agc::input(channel_, ag_motion(10, 20)).is_ok());
  agc::send_telemetry(channel_, "frame_time", 0.25, "ms", {{"codec", "h264"}, {"head", "0"}}, 2);
  agc::InputEvent key;
  key.kind = agc::InputEvent::Kind::Key;
  key.key.kind = agc::KeyKind::SpecialKeyDown;
  key.key.text = "Escape";
  key.key.macos_key_code = 53;
  key.key.physical_key_name = "Escape";
  // Set to off, which differs from unset: the server must see one lock entry, {1, false}, and none
  // for num_lock and scroll_lock.
  key.key.caps_lock = false;
  ASSERT_TRUE(agc::input(channel_, key).is_ok());
  wait_messages(3);
  const auto &m = server_->messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].field, 30u);
  EXPECT_EQ(m[0].event, 10u);
  EXPECT_EQ(m[0].x, 10u);
  EXPECT_EQ(m[0].y, 20u);
  EXPECT_EQ(m[1].field, 40u);
  // Ids are compared with the one before, so the test holds whatever number the channel starts
  // from; telemetry in the middle shows that both kinds draw on one counter.
  EXPECT_EQ(m[1].request_id, m[0].request_id + 1);
  EXPECT_EQ(m[1].metric_name, "frame_time");
  EXPECT_EQ(m[1].metric_value, 0.25);
  EXPECT_EQ(m[1].unit, "ms");
  EXPECT_EQ(m[1].dimensions, (std::vector<std::pair<std::string, std::string>>{{"codec", "h264"}, {"head", "0"}}));
  EXPECT_EQ(m[1].metric_type, 2);
  EXPECT_EQ(m[2].request_id, m[1].request_id + 1);
  EXPECT_EQ(m[2].event, 22u);
  EXPECT_EQ(m[2].text, "Escape");
  EXPECT_EQ(m[2].physical_key, std::optional<std::string>("Escape"));
  EXPECT_EQ(m[2].code_macos, 53u);
  EXPECT_EQ(m[2].locks, (std::vector<std::pair<std::int32_t, bool>>{{1, false}}));
  EXPECT_EQ(count(Level::Debug, "Input request sent (id = " + std::to_string(m[0].request_id) + ")."), 1u);
  EXPECT_EQ(count(Level::Debug, "Sent telemetry metric 'frame_time' = 0.25 ms"), 1u);
  // The server's InputResponse is ignored.
  server_->send_response(30, m[0].request_id, 6, "nope");
  settle();
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(AgChannel, BackendUnavailableManifestIsReplacedByALaterOne) {
  server_->send_manifest("{\"old\":1}", 2, "");
  settle();
  EXPECT_TRUE(manifests_.empty());
  EXPECT_EQ(delays_.live_count(), 1u);
  EXPECT_EQ(delays_.entries[0].ms, 60000u);
  EXPECT_EQ(count(Level::Info, "Scheduling delayed MCP redirection manifest signal"), 1u);
  // A manifest with status 0 goes out at once and must cancel the held one, otherwise the stale
  // "old" text would follow a minute later.
  server_->send_manifest("{\"new\":1}", 0, "");
  settle();
  EXPECT_EQ(count(Level::Debug, "Cancelled delayed MCP redirection manifest signal"), 1u);
  EXPECT_EQ(delays_.live_count(), 0u);
  ASSERT_EQ(manifests_.size(), 1u);
  EXPECT_EQ(manifests_[0].payload, std::optional<std::string>("{\"new\":1}"));
  EXPECT_FALSE(manifests_[0].code);
  delays_.fire_all();  // nothing is left armed
  EXPECT_EQ(manifests_.size(), 1u);
}

TEST_F(AgChannel, NoAgentConnectionManifestWaitsSixtySeconds) {
  const std::string text = agc::kNoAgentConnection;
  // The delay depends on this exact text, so its length is pinned; the next test sends 51
  // characters ending in a full stop and gets no delay.
  ASSERT_EQ(text.size(), 50u);
  server_->send_manifest("", 6, text);
  settle();
  EXPECT_TRUE(manifests_.empty());
  ASSERT_EQ(delays_.live_count(), 1u);
  EXPECT_TRUE(agc::delayed_manifest_pending(channel_));
  delays_.fire_all();
  EXPECT_FALSE(agc::delayed_manifest_pending(channel_));
  ASSERT_EQ(manifests_.size(), 1u);
  EXPECT_FALSE(manifests_[0].payload);
  EXPECT_EQ(manifests_[0].code, std::optional<int>(G_IO_ERROR_FAILED));
  EXPECT_EQ(manifests_[0].message, text);
  EXPECT_EQ(count(Level::Debug, "Emitting delayed MCP redirection manifest signal"), 1u);
}

TEST_F(AgChannel, OtherManifestsAreEmittedAtOnce) {
  struct Case {
    std::string payload;
    std::int32_t status;
    std::string error;
    std::optional<std::string> want_payload;
    std::optional<int> want_code;
    std::string want_message;
  };
  // Status 9 lies outside 0 to 6 and counts as success, so it carries no code; an empty error text
  // with status 6 or 1 becomes the wire name, FAILED or NOT_AUTHORIZED. None of the five may leave
  // a timer armed.
  const Case cases[] = {
      {"{}", 6, "No agent connection available with agentic backend.", "{}", G_IO_ERROR_FAILED,
       "No agent connection available with agentic backend."},
      {"{}", 6, "", "{}", G_IO_ERROR_FAILED, "FAILED"},
      {"", 0, "", std::nullopt, std::nullopt, ""},
      {"m", 1, "", "m", G_IO_ERROR_PERMISSION_DENIED, "NOT_AUTHORIZED"},
      {"m", 9, "", "m", std::nullopt, ""},
  };
  for (const Case &c : cases) {
    manifests_.clear();
    server_->send_manifest(c.payload, c.status, c.error);
    settle();
    ASSERT_EQ(manifests_.size(), 1u) << c.status << " " << c.error;
    EXPECT_EQ(manifests_[0].payload, c.want_payload);
    EXPECT_EQ(manifests_[0].code, c.want_code);
    EXPECT_EQ(manifests_[0].message, c.want_message);
  }
  EXPECT_EQ(delays_.live_count(), 0u);
}

TEST_F(AgChannel, ChannelGoneBeforeTheDelayEmitsNothing) {
  server_->send_manifest("x", 2, "");
  settle();
  ASSERT_EQ(delays_.entries.size(), 1u);
  // The timer keeps only a weak reference: firing it after the channel
  // went (here: by hand, before the channel's own timer is destroyed)
  // finds nothing.
  auto fire = delays_.entries[0].fire;
  GObject *alive = G_OBJECT(channel_);
  // GLib sets alive to null when the channel is disposed, which is how the wait below knows that
  // the last reference is gone; clearing channel_ drops just the fixture's own.
  g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
  for (gulong id : handler_ids_) g_signal_handler_disconnect(channel_, id);
  handler_ids_.clear();
  g_signal_handlers_disconnect_by_data(channel_, this);
  g_clear_object(&channel_);
  server_.reset();
  g_clear_object(&server_stream_);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return alive == nullptr; }));
  // Runs after the channel is gone, so a callback holding a plain pointer would touch freed memory
  // here.
  fire();
  EXPECT_TRUE(manifests_.empty());
}

TEST_F(AgChannel, ResponsesMatchPendingRequests) {
  struct Got {
    bool called = false;
    std::optional<agc::Reply> reply;
    std::string payload;
    // -1 marks a field no reply has written; clipboard_error needs the same start, since 0 is a
    // value a real reply carries.
    int code = -1;
    std::string message;
    std::int32_t clipboard_error = -1;
  };
  // The callback writes through a reference to a local, so each request must be settled before the
  // test returns; the pending count of zero at the end confirms it.
  auto waiter = [](Got &g) {
    return [&g](std::optional<agc::Reply> r) {
      g.called = true;
      g.reply = r;
      if (!r) return;
      if (auto *e = std::get_if<const GError *>(&*r)) {
        g.code = (*e)->code;
        g.message = (*e)->message;
      } else if (auto *s = std::get_if<agc::ScreenshotReply>(&*r)) {
        g.payload = s->payload.view();
      } else if (auto *p = std::get_if<wuk::Bytes>(&*r)) {
        g.payload = p->view();
      } else if (auto *c = std::get_if<agc::ClipboardReply>(&*r)) {
        g.clipboard_error = c->error;
        g.payload = c->payload.view();
      }
    };
  };
  using K = agc::RequestKind;
  Got shot, shot_empty, mcp, mcp_failed, clip, wrong, cleaned;
  agc::register_pending_request(channel_, K::Screenshot, K::Screenshot, 1, waiter(shot));
  agc::register_pending_request(channel_, K::Screenshot, K::Screenshot, 2, waiter(shot_empty));
  agc::register_pending_request(channel_, K::Mcp, K::Mcp, 3, waiter(mcp));
  agc::register_pending_request(channel_, K::Mcp, K::Mcp, 4, waiter(mcp_failed));
  agc::register_pending_request(channel_, K::Clipboard, K::Clipboard, 5, waiter(clip));
  // Registered under Mcp with a Screenshot handle, so the MCP response for id 6 finds a waiter of
  // the wrong kind: it is cancelled with a warning instead of given the payload.
  agc::register_pending_request(channel_, K::Mcp, K::Screenshot, 6, waiter(wrong));
  agc::register_pending_request(channel_, K::Clipboard, K::Clipboard, 7, waiter(cleaned));
  server_->send_response(10, 1, 0, "", std::string("PNG"));
  // A screenshot with status 0 but no payload is an error, while the clipboard response for id 5,
  // equally without one, is a valid empty reply.
  server_->send_response(10, 2, 0);
  server_->send_response(20, 3, 0, "", std::string("{\"mcp\":true}"));
  // A failing status wins over a payload sent along with it.
  server_->send_response(20, 4, 2, "backend gone", std::string("ignored"));
  server_->send_response(70, 5, 0, "");
  server_->send_response(20, 6, 0, "", std::string("x"));
  server_->send_response(10, 99, 0, "", std::string("x"));
  settle();
  EXPECT_EQ(shot.payload, "PNG");
  // A reply kept past the call still holds its bytes.
  ASSERT_TRUE(shot.reply && std::holds_alternative<agc::ScreenshotReply>(*shot.reply));
  EXPECT_EQ(std::get<agc::ScreenshotReply>(*shot.reply).payload.view(), "PNG");
  EXPECT_EQ(shot_empty.code, G_IO_ERROR_INVALID_DATA);
  EXPECT_EQ(shot_empty.message, "Received empty payload for screenshot");
  EXPECT_EQ(mcp.payload, "{\"mcp\":true}");
  EXPECT_EQ(mcp_failed.code, G_IO_ERROR_NOT_FOUND);
  EXPECT_EQ(mcp_failed.message, "backend gone");
  EXPECT_TRUE(clip.called);
  EXPECT_EQ(clip.clipboard_error, 0);
  EXPECT_EQ(clip.payload, "");
  EXPECT_TRUE(wrong.called);
  EXPECT_FALSE(wrong.reply);  // cancelled
  EXPECT_EQ(count(Level::Warn, "Received wrong handle for request type mcp (id = 6)"), 1u);
  EXPECT_EQ(count(Level::Warn, "Received unknown screenshot request response (id = 99)"), 1u);
  EXPECT_FALSE(cleaned.called);
  agc::cleanup_pending_request(channel_, K::Clipboard, 7);
  EXPECT_TRUE(cleaned.called);
  EXPECT_FALSE(cleaned.reply);
  // Of the seven requests five were answered, one was cancelled by the mismatch and one by
  // cleanup, so none may be left.
  EXPECT_EQ(agc::pending_request_count(channel_), 0u);
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(AgChannel, EmptyEnvelopeIsAProtocolError) {
  // Zero bytes are a valid protobuf message with no member set, so decoding succeeds and the
  // channel itself has to refuse it.
  server_->send(std::string());
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_, (std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR}));
}

TEST_F(AgChannel, IncompleteOrLostDeliveriesAreDropped) {
  Zul__Agentic__AgenticPermissions p = ZUL__AGENTIC__AGENTIC_PERMISSIONS__INIT;
  p.input = true;
  Zul__Agentic__ServerMessage m = ZUL__AGENTIC__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AGENTIC__SERVER_MESSAGE__MSG_AGENTIC_PERMISSIONS;
  m.agentic_permissions = &p;
  agc::handle_message(channel_, m, {},
                      static_cast<ZulReliabilityFlags>(ZUL_RELIABILITY_FLAGS_UNRELIABLE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST));
  agc::handle_message(channel_, m, {}, ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE);
  // The message would open input if it counted, so the empty flags_ and the closed gate show that
  // both deliveries were dropped.
  EXPECT_TRUE(flags_.empty());
  EXPECT_FALSE(agc::input_available(channel_));
  EXPECT_EQ(count(Level::Debug,
                  "Dropped agentic message with flags : ZUL_RELIABILITY_FLAGS_UNRELIABLE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST"),
            1u);
  // Delivered unreliably but whole, the same message counts.
  server_->send(zul::testing::pack_agentic_server_message(m), std::nullopt, true);
  settle();
  EXPECT_TRUE(agc::input_available(channel_));
}

TEST_F(AgChannel, StreamErrorIsKeptFirstOnly) {
  GError *first = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "refused");
  GError *second = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "later");
  // The second failure must neither replace the stored error nor cause a second disconnection.
  agc::fail_stream(channel_, first, "first failure");
  agc::fail_stream(channel_, second, "second failure");
  ASSERT_NE(agc::stream_error(channel_), nullptr);
  EXPECT_TRUE(g_error_matches(agc::stream_error(channel_), G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED));
  EXPECT_EQ(reasons_.size(), 1u);
  // The test still owns both errors after the calls, so fail_stream must leave them to its caller.
  g_error_free(first);
  g_error_free(second);
}

TEST(AgenticFuzzSeeds, Replay) {
  GDir *dir = g_dir_open(ZUL_CHANNEL_KIT_CORPUS "/server_message", 0, nullptr);
  ASSERT_NE(dir, nullptr);
  int seen = 0;
  while (const char *name = g_dir_read_name(dir)) {
    gchar *path = g_build_filename(ZUL_CHANNEL_KIT_CORPUS "/server_message", name, nullptr);
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr));
    // A broken property aborts the whole test process, so the return value of 0 says little beyond
    // that the input ran to its end.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length), 0) << name;
    g_free(contents);
    g_free(path);
    ++seen;
  }
  g_dir_close(dir);
  // Guards against an empty or wrongly placed corpus, with which the loop would pass without
  // running anything.
  EXPECT_GT(seen, 5);
}

}  // namespace

// ZulAgentic: the entry points without a channel, the relay of the
// channel's reports over a real connection (the test server's agentic
// half), and the table that tells a closed agent channel from a dropped one
// with the round trips that settle it.
#include <wuk/wuk-errors.h>

#include "agentic_test_fixture.hpp"

namespace {

namespace agc = zul::features::agentic_channel;
namespace ag = zul::features::agentic;
using namespace zul::features::agentic::test;
using zul::log::Level;

struct AgSignals {
  std::vector<guint> permissions;
  std::vector<AgManifest> manifests;
  std::vector<std::pair<int, std::string>> closed;   // reason, debug text
  std::vector<std::pair<int, std::string>> dropped;
};

void ag_watch(ZulAgentic *agentic, AgSignals *s) {
  g_signal_connect(agentic, "permissions-received", G_CALLBACK(+[](ZulAgentic *, guint f, gpointer d) {
                     static_cast<AgSignals *>(d)->permissions.push_back(f);
                   }),
                   s);
  g_signal_connect(agentic, "mcp-redirection-manifest-received",
                   G_CALLBACK(+[](ZulAgentic *, const char *payload, const GError *error, gpointer d) {
                     AgManifest m;
                     if (payload != nullptr) m.payload = payload;
                     if (error != nullptr) {
                       m.code = error->code;
                       m.message = error->message;
                     }
                     static_cast<AgSignals *>(d)->manifests.push_back(m);
                   }),
                   s);
  g_signal_connect(agentic, "channel-closed", G_CALLBACK(+[](ZulAgentic *, ZulAgenticChannelClosure *c, gpointer d) {
                     static_cast<AgSignals *>(d)->closed.emplace_back(static_cast<int>(zul_agentic_channel_closure_get_reason(c)),
                                                                      ag::closure_debug_text(c));
                   }),
                   s);
  g_signal_connect(agentic, "channel-dropped", G_CALLBACK(+[](ZulAgentic *, ZulAgenticChannelClosure *c, gpointer d) {
                     static_cast<AgSignals *>(d)->dropped.emplace_back(static_cast<int>(zul_agentic_channel_closure_get_reason(c)),
                                                                       ag::closure_debug_text(c));
                   }),
                   s);
}

TEST(AgenticComponent, EntryPointsWithoutAChannelAreNotConnected) {
  ZulAgentic *agentic = ag::agentic_new();
  const auto key = ag::key_down(agentic, "a", agc::KeyLocation::Standard, std::nullopt, 0);
  ASSERT_TRUE(key.is_err());
  EXPECT_TRUE(g_error_matches(key.error().get(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
  EXPECT_STREQ(key.error()->message, "Channel not connected");
  const auto telemetry = ag::send_telemetry(agentic, "m", 1, "u", {}, 0);
  ASSERT_TRUE(telemetry.is_err());
  EXPECT_TRUE(g_error_matches(telemetry.error().get(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
  // A loss without a channel is ignored.
  AgSignals s;
  ag_watch(agentic, &s);
  ag::agentic_channel_disconnected(agentic, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
  EXPECT_TRUE(s.closed.empty());
  g_object_unref(agentic);
}

class AgComponentOnChannel : public AgChannelFixture {
 protected:
  void SetUp() override {
    AgChannelFixture::SetUp();
    agentic_ = ag::agentic_new();
    ag_watch(agentic_, &signals_);
    ag::set_agentic_channel(agentic_, channel_);
  }
  void TearDown() override {
    g_clear_object(&agentic_);
    AgChannelFixture::TearDown();
  }
  ZulAgentic *agentic_ = nullptr;
  AgSignals signals_;
};

TEST_F(AgComponentOnChannel, RelaysReportsAndForwardsInputInOrder) {
  // Before the permissions, the channel's own refusal comes back unchanged.
  const auto refused = ag::pointer_motion(agentic_, 1, 1);
  ASSERT_TRUE(refused.is_err());
  EXPECT_TRUE(g_error_matches(refused.error().get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));

  server_->send_permissions(false, true, false, true, false, false);
  server_->send_manifest("{\"tools\":[]}", 0, "");
  settle();
  EXPECT_EQ(signals_.permissions, (std::vector<guint>{2u | 8u | 16u}));
  ASSERT_EQ(signals_.manifests.size(), 1u);
  EXPECT_EQ(signals_.manifests[0].payload, std::optional<std::string>("{\"tools\":[]}"));

  ASSERT_TRUE(ag::pointer_motion(agentic_, 3, 4).is_ok());
  ASSERT_TRUE(ag::pointer_button_press(agentic_, 1, true, 3, 4).is_ok());
  ASSERT_TRUE(ag::pointer_button_release(agentic_, 1, false, 3, 4).is_ok());
  ASSERT_TRUE(ag::pointer_axis(agentic_, agc::Axis::Y, -2).is_ok());
  ASSERT_TRUE(ag::key_down(agentic_, "a", agc::KeyLocation::Standard, std::string("KeyA"), 0).is_ok());
  ASSERT_TRUE(ag::key_up(agentic_, "a", agc::KeyLocation::Standard, std::nullopt, 12).is_ok());
  ASSERT_TRUE(ag::special_key_down(agentic_, "Enter", agc::KeyLocation::Numpad, std::nullopt, 76).is_ok());
  ASSERT_TRUE(ag::special_key_up(agentic_, "Enter", agc::KeyLocation::Numpad, std::string("NumpadEnter"), 76).is_ok());
  ASSERT_TRUE(ag::send_telemetry(agentic_, "t", 2.5, "s", {}, 1).is_ok());
  wait_messages(9);
  const auto &m = server_->messages();
  std::vector<std::uint32_t> events;
  for (std::size_t i = 0; i < 8; ++i) {
    events.push_back(m[i].event);
    if (i > 0) { EXPECT_EQ(m[i].request_id, m[i - 1].request_id + 1); }
  }
  EXPECT_EQ(events, (std::vector<std::uint32_t>{10, 11, 12, 13, 20, 21, 22, 23}));
  EXPECT_EQ(m[1].button, 1u);
  EXPECT_EQ(m[3].axis, 1);
  EXPECT_EQ(m[3].value, -2);
  // Without a physical key name the key code stays behind.
  EXPECT_FALSE(m[5].physical_key);
  EXPECT_EQ(m[5].code_macos, 0u);
  EXPECT_EQ(m[6].location, 3);
  EXPECT_EQ(m[7].physical_key, std::optional<std::string>("NumpadEnter"));
  EXPECT_EQ(m[7].code_macos, 76u);
  EXPECT_EQ(m[8].field, 40u);
}

TEST_F(AgComponentOnChannel, PermissionFlagsAreLimitedToTheFiveBits) {
  g_signal_emit_by_name(channel_, "permissions-received", 24u);
  g_signal_emit_by_name(channel_, "permissions-received", 0xFFu);
  EXPECT_EQ(signals_.permissions, (std::vector<guint>{24u, 31u}));
}

TEST_F(AgComponentOnChannel, ReleasedChannelIsNoLongerRelayed) {
  ag::agentic_channel_disconnected(agentic_, ZUL_DISCONNECTION_REASON_NORMAL);
  EXPECT_EQ(ag::channel(agentic_), nullptr);
  server_->send_permissions(true, true, true, true, true, true);
  settle();
  EXPECT_TRUE(signals_.permissions.empty());
  EXPECT_EQ(flags_.size(), 1u);  // the channel itself still reported
}

// One loss of a channel that never ran, with the given stream error.
struct AgLossCase {
  const char *name;
  int reason;  // a number: reasons the enumeration does not name pass too
  GQuark domain;  // 0: no stream error
  int code;
  bool waits;
};

TEST(AgenticComponent, ClosureTable) {
  const AgLossCase cases[] = {
      {"normal, no error", ZUL_DISCONNECTION_REASON_NORMAL, 0, 0, false},
      {"protocol error, no error", ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR, 0, 0, true},
      {"protocol error, application closed", ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR, WUK_STREAM_ERROR, 0, true},
      {"transport error, no error", ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, 0, 0, false},
      {"transport error, application closed", ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, WUK_STREAM_ERROR, 0, false},
      {"transport error, cancelled", ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
      {"transport error, connection refused", ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, G_IO_ERROR,
       G_IO_ERROR_CONNECTION_REFUSED, true},
      {"transport error, failed", ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, G_IO_ERROR, G_IO_ERROR_FAILED, true},
      {"normal, failed", ZUL_DISCONNECTION_REASON_NORMAL, G_IO_ERROR, G_IO_ERROR_FAILED, false},
      {"normal, protocol closed", ZUL_DISCONNECTION_REASON_NORMAL, WUK_STREAM_ERROR, 1, false},
      {"normal, interrupted", ZUL_DISCONNECTION_REASON_NORMAL, WUK_STREAM_ERROR, 2, false},
      {"normal, other error", ZUL_DISCONNECTION_REASON_NORMAL, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true},
      {"unnamed reason 20, other error", 20, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true},
  };
  for (const AgLossCase &c : cases) {
    ZulAgentic *agentic = ag::agentic_new();
    AgSignals s;
    ag_watch(agentic, &s);
    auto *channel = ZUL_AGENTIC_CHANNEL(g_object_new(ZUL_TYPE_AGENTIC_CHANNEL, nullptr));
    if (c.domain != 0) {
      GError *e = g_error_new_literal(c.domain, c.code, "why");
      agc::fail_stream(channel, e, "stream failed");
      g_error_free(e);
    }
    ag::set_agentic_channel(agentic, channel);
    ag::agentic_channel_disconnected(agentic, static_cast<ZulDisconnectionReason>(c.reason));
    ASSERT_EQ(s.closed.size(), 1u) << c.name;
    EXPECT_EQ(s.closed[0].first, c.reason) << c.name;
    EXPECT_EQ(ag::has_pending_closure(agentic), c.waits) << c.name;
    EXPECT_EQ(ag::channel(agentic), nullptr) << c.name;
    ag::main_channel_round_trip(agentic, g_get_monotonic_time() + 1);
    EXPECT_EQ(s.dropped.size(), c.waits ? 1u : 0u) << c.name;
    if (c.waits) { EXPECT_EQ(s.dropped[0].second, s.closed[0].second) << c.name; }
    g_object_unref(channel);
    g_object_unref(agentic);
  }
}

TEST(AgenticComponent, RoundTripOrderAndConnectionClosure) {
  zul::testing::LogCapture logs(Level::Info);
  ZulAgentic *agentic = ag::agentic_new();
  AgSignals s;
  ag_watch(agentic, &s);
  auto *channel = ZUL_AGENTIC_CHANNEL(g_object_new(ZUL_TYPE_AGENTIC_CHANNEL, nullptr));
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "refused");
  agc::fail_stream(channel, e, "stream failed");
  g_error_free(e);

  // A round trip that started before (or at) the loss proves nothing.
  const std::int64_t before = g_get_monotonic_time();
  ag::set_agentic_channel(agentic, channel);
  ag::agentic_channel_disconnected(agentic, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
  ag::main_channel_round_trip(agentic, before);
  EXPECT_TRUE(ag::has_pending_closure(agentic));
  EXPECT_TRUE(s.dropped.empty());
  // The connection closes first: only the record.
  ag::connection_closed(agentic);
  EXPECT_FALSE(ag::has_pending_closure(agentic));
  ag::main_channel_round_trip(agentic, g_get_monotonic_time() + 1000);
  EXPECT_TRUE(s.dropped.empty());

  // A new channel while a closure waits drops it without a signal.
  ag::set_agentic_channel(agentic, channel);
  ag::agentic_channel_disconnected(agentic, ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
  ASSERT_TRUE(ag::has_pending_closure(agentic));
  ag::set_agentic_channel(agentic, channel);
  EXPECT_FALSE(ag::has_pending_closure(agentic));
  ag::main_channel_round_trip(agentic, g_get_monotonic_time() + 1000);
  EXPECT_TRUE(s.dropped.empty());
  ag::set_agentic_channel(agentic, nullptr);

  const std::string closure =
      "AgenticChannelClosure { reason: transport-error, stream_error: Some(GError { domain: g-io-error-quark, code: 39, "
      "message: \"refused\" }) }";
  EXPECT_EQ(s.closed.at(0).second, closure);
  std::vector<std::string> lines;
  for (const auto &r : logs.take())
    if (r.target == "ZUL:agentic") lines.push_back(r.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Closing existing agentic channel (disconnected: " + closure + ")"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Waiting for a main channel round trip to tell whether the connection is up"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Agentic channel closed as part of the connection closure (" + closure + ")"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Closing existing agentic channel (received new channel notification)"),
            lines.end());
  g_object_unref(channel);
  g_object_unref(agentic);
}

TEST(AgenticComponent, ClosureCopiesItsError) {
  GError *e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "x");
  ZulAgenticChannelClosure *a = ag::closure_new(static_cast<ZulDisconnectionReason>(42), e);
  g_error_free(e);
  auto *b = static_cast<ZulAgenticChannelClosure *>(g_boxed_copy(ZUL_TYPE_AGENTIC_CHANNEL_CLOSURE, a));
  zul_agentic_channel_closure_free(a);
  EXPECT_STREQ(zul_agentic_channel_closure_get_stream_error(b)->message, "x");
  EXPECT_EQ(ag::closure_debug_text(b),
            "AgenticChannelClosure { reason: 42, stream_error: Some(GError { domain: g-io-error-quark, code: 0, message: "
            "\"x\" }) }");
  g_boxed_free(ZUL_TYPE_AGENTIC_CHANNEL_CLOSURE, b);
}

TEST(AgenticComponent, PermissionFlagsType) {
  GFlagsClass *klass = static_cast<GFlagsClass *>(g_type_class_ref(ZUL_TYPE_AGENTIC_PERMISSIONS));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_AGENTIC_PERMISSIONS), "ZulAgenticPermissions");
  struct Case {
    guint value;
    const char *nick;
  };
  for (const Case c : {Case{0, "none"}, Case{1, "display"}, Case{2, "input"}, Case{4, "mcp-redirection"},
                       Case{8, "clipboard-copy"}, Case{16, "clipboard-paste"}}) {
    GFlagsValue *v = g_flags_get_value_by_nick(klass, c.nick);
    ASSERT_NE(v, nullptr) << c.nick;
    EXPECT_EQ(v->value, c.value) << c.nick;
  }
  g_type_class_unref(klass);
}

}  // namespace

// The clipboard channel object before it connects: its identity, "ready"
// and the signals the component connects to.
#include <gtest/gtest.h>

#include <zul/features/clipboard_channel.hpp>

namespace cc = zul::features::clipboard_channel;

namespace {

TEST(ClipboardChannelObject, ClassDataPropertyAndSignals) {
  ZulClipboardChannel *channel = ZUL_CLIPBOARD_CHANNEL(g_object_new(ZUL_TYPE_CLIPBOARD_CHANNEL, nullptr));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_CLIPBOARD_CHANNEL), "ZulClipboardChannel");
  EXPECT_TRUE(g_type_is_a(ZUL_TYPE_CLIPBOARD_CHANNEL, ZUL_TYPE_DATA_CHANNEL));
  gboolean ready = TRUE;
  g_object_get(channel, "ready", &ready, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_FALSE(cc::ready(channel));
  EXPECT_FALSE(cc::paste_enabled(channel));
  EXPECT_FALSE(cc::raw_mode_enabled(channel));
  EXPECT_EQ(cc::queue_length(channel), 0u);

  struct SignalShape {
    const char *name;
    std::vector<GType> params;
  };
  const SignalShape shapes[] = {
      {"request-data", {G_TYPE_UINT, G_TYPE_STRING}},
      {"store-data", {G_TYPE_UINT, G_TYPE_STRING, G_TYPE_BYTES}},
      {"update-event", {G_TYPE_STRV}},
  };
  for (const SignalShape &s : shapes) {
    GSignalQuery q;
    g_signal_query(g_signal_lookup(s.name, ZUL_TYPE_CLIPBOARD_CHANNEL), &q);
    ASSERT_NE(q.signal_id, 0u) << s.name;
    EXPECT_EQ(q.return_type, G_TYPE_NONE) << s.name;
    EXPECT_TRUE(q.signal_flags & G_SIGNAL_RUN_LAST) << s.name;
    ASSERT_EQ(q.n_params, s.params.size()) << s.name;
    for (guint i = 0; i < q.n_params; ++i)
      EXPECT_EQ(q.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE, s.params[i]) << s.name;
  }

  // The handlers given as functions are reached, and released with the
  // channel.
  int notified = 0;
  std::vector<std::string> seen;
  cc::connect_ready_notify(channel, [&] { ++notified; });
  cc::connect_update_event(channel, [&](char **targets) {
    for (char **t = targets; *t; ++t) seen.emplace_back(*t);
  });
  cc::notify_ready(channel);
  const char *targets[] = {"zul/text", "CF_HTML", nullptr};
  g_signal_emit_by_name(channel, "update-event", targets);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"zul/text", "CF_HTML"}));

  // A send before the stream started is dropped (logged), not a crash.
  cc::request_data(channel, 1, "zul/text");
  EXPECT_EQ(cc::queue_length(channel), 0u);
  g_object_unref(channel);
}

}  // namespace

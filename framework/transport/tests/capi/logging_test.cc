// The logging bridge: installation into GLib logging, level changes, level texts.
#include <gtest/gtest.h>
#include <wuk/wuk-logging.h>

#include <mutex>
#include <string>
#include <vector>

#include "capi/logging.hpp"
#include "wuk/transport/log.h"

namespace wuk::capi {
namespace {

// Captures GLib's structured log output in a list and checks which messages arrive as the maximum
// level changes. The flow is log macro, tracing bridge, GLib writer, list, and then a text search
// by the test. GLib allows the writer function to be set only once per process and the bridge
// refuses a second installation, so a single test covers installation and level changes in order.
// The mutex guards the list, since a writer runs on whichever thread logs.
std::mutex g_mutex;
std::vector<std::string> g_lines;

// Fields are found by key and may come in any order, so domain and message are both collected
// before the domain is judged. Messages of other domains are reported as handled too and simply
// vanish.
GLogWriterOutput capture(GLogLevelFlags, const GLogField *fields, gsize n, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < n; ++i) {
    const std::string key = fields[i].key;
    // Field values can be binary in general; this pointer is read as text only for the two keys
    // below.
    const char *value = static_cast<const char *>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value) domain = value;
    if (key == "MESSAGE" && value) message = value;
  }
  if (domain == "ZUL:zul-transport") {
    std::lock_guard lock(g_mutex);
    g_lines.push_back(message);
  }
  return G_LOG_WRITER_HANDLED;
}

// Matches part of a line, and searches everything captured so far. The list is never emptied, so
// each probe needs a text of its own, such as "warn-two".
bool seen(const std::string &text) {
  std::lock_guard lock(g_mutex);
  for (const auto &l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// One process, one installation: the whole story in one test.
TEST(Logging, InstallOnceThenChangeTheLevel) {
  g_log_set_writer_func(capture, nullptr, nullptr);
  GError *error = nullptr;
  WukMaxLevelHandle *handle = wuk_logging_init_tracing(FALSE, &error);
  ASSERT_NE(handle, nullptr) << error->message;
  // Without any update the level lets debug through and holds trace back.
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "debug-one");
  ZUL_LOG_TRACE(wuk::transport::log_target(), "trace-one");
  EXPECT_TRUE(seen("debug-one"));
  EXPECT_FALSE(seen("trace-one"));
  EXPECT_TRUE(wuk_max_level_handle_update(handle, WUK_TRACING_LEVEL_WARN));
  ZUL_LOG_INFO(wuk::transport::log_target(), "info-two");
  ZUL_LOG_WARN(wuk::transport::log_target(), "warn-two");
  EXPECT_FALSE(seen("info-two"));
  EXPECT_TRUE(seen("warn-two"));
  // The second installation fails for either argument value, and the error is cleared before the
  // next round reuses it.
  for (gboolean buffered : {gboolean(TRUE), gboolean(FALSE)}) {
    EXPECT_EQ(wuk_logging_init_tracing(buffered, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, wuk_logging_error_quark(), 0));
    EXPECT_STREQ(error->message, "cannot install subscriber in global context another one already set");
    g_clear_error(&error);
  }
  // The refused installations leave the first handle working.
  EXPECT_TRUE(wuk_max_level_handle_update(handle, WUK_TRACING_LEVEL_DEBUG));
  g_object_unref(handle);
}

TEST(Logging, HandleWithoutSubscriberCannotChangeTheLevel) {
  // A default-made handle has no subscriber behind it. The C function can only answer FALSE, while
  // the C++ one also gives the reason.
  WukMaxLevelHandle *orphan = max_level_handle_from(log::MaxLevelHandle(), SinkKind::Buffered);
  EXPECT_FALSE(wuk_max_level_handle_update(orphan, WUK_TRACING_LEVEL_INFO));
  auto updated = max_level_handle_update(orphan, log::LevelFilter::Info);
  ASSERT_TRUE(updated.is_err());
  EXPECT_EQ(updated.error().display(), "cannot reload max level");
  g_object_unref(orphan);
}

TEST(Logging, LevelTexts) {
  for (const char *text : {"INFO", "Info", "3", "+3", "info"}) {
    auto r = parse_tracing_level(text);
    ASSERT_TRUE(r.is_ok()) << text;
    EXPECT_EQ(r.value(), log::LevelFilter::Info) << text;
  }
  EXPECT_EQ(parse_tracing_level("1").value(), log::LevelFilter::Error);
  EXPECT_EQ(parse_tracing_level("TRACE").value(), log::LevelFilter::Trace);
  EXPECT_EQ(parse_tracing_level("+5").value(), log::LevelFilter::Trace);
  // 0 and 6 lie just outside the range 1 to 5, names must match in full, and a number may carry
  // one plus sign but needs a digit.
  for (const char *text : {"0", "6", "information", "", "+", "++3"}) {
    auto r = parse_tracing_level(text);
    ASSERT_TRUE(r.is_err()) << text;
    EXPECT_EQ(r.error().display(), "cannot parse tracing level");
  }
  auto *klass = static_cast<GEnumClass *>(g_type_class_ref(wuk_tracing_level_get_type()));
  EXPECT_STREQ(g_enum_get_value(klass, WUK_TRACING_LEVEL_WARN)->value_nick, "warn");
  g_type_class_unref(klass);
}

}  // namespace
}  // namespace wuk::capi

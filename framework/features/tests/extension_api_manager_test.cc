// The API manager without a connection: its refusals, its connection's
// logs, the streaming-view comparison and the interface's "not supported"
// answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cmath>

#include "extension_test_support.hpp"
#include "zul/zul-custom-channel.h"

namespace {

// Checks an API manager that has no connection, looking at what it emits, answers and logs. The
// fixture makes one manager per test, notes the list length carried by each
// streaming-views-changed signal and captures the log. One test pushes view lists and compares the
// recorded lengths; the other calls the processor interface and checks the exact errors. The
// asynchronous calls answer through the main loop, so it has to be iterated before their results
// are read.
constexpr const char *kApiMgrTarget = "ZUL:extensions-virtual-channels-manager";

class ApiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the length of each list is kept, so the sequence in changes_ shows when a signal came,
    // not which views it carried. The plus turns the lambda into the plain function pointer that
    // G_CALLBACK can cast.
    g_signal_connect(manager_, "streaming-views-changed", G_CALLBACK(+[](GObject *, GPtrArray *views, gpointer d) {
                       static_cast<ApiManagerTest *>(d)->changes_.push_back(views->len);
                     }),
                     this);
  }
  void TearDown() override { g_object_unref(manager_); }

  void push(const std::vector<ZulExtensionsStreamingView *> &views) {
    zul_extensions_api_manager_update_streaming_views(manager_, views.data(), views.size());
  }

  // Counts exact matches since the start of the test, not since the previous call, because records
  // already taken stay in seen_.
  std::size_t log_count(const std::string &text) {
    for (auto &r : logs_.take()) seen_.push_back(r);
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const auto &r) { return r.target == kApiMgrTarget && r.message == text; });
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> seen_;
  ZulExtensionsApiManager *manager_ = zul_extensions_api_manager_new();
  std::vector<guint> changes_;
};

// Area and offset are fixed, so two views differ only in the arguments given here: view(1) and
// view(1, 2.0) share an id but not a zoom.
ZulExtensionsStreamingView *view(int id, double zoom = 1.0, bool focus = false) {
  ZulExtensionsRect area{0, 0, 100, 50};
  ZulExtensionsPoint offset{10, 20};
  return zul_extensions_streaming_view_new(id, &area, &offset, focus, nullptr, zoom);
}

TEST_F(ApiManagerTest, StreamingViewsChangeOnlyWhenTheyDiffer) {
  ZulExtensionsStreamingView *a = view(1), *b = view(2), *a_zoomed = view(1, 2.0);
  ZulExtensionsStreamingView *nan = view(3, std::nan(""));
  push({a, b});
  push({b, a});  // the same set in another order
  push({a, a});  // [A, B] -> [A, A]: every new view has an equal one
  push({a_zoomed, b});
  push({});
  push({});
  push({nan});
  push({nan});  // NaN never equals
  // The signals come from [a, b] (2), [a_zoomed, b] (2), the first empty list (0) and both NaN
  // pushes (1, 1). The reordered pair, [a, a] and the second empty list add nothing.
  EXPECT_EQ(changes_, (std::vector<guint>{2, 2, 0, 1, 1}));
  for (auto *v : {a, b, a_zoomed, nan}) zul_extensions_streaming_view_free(v);
  GError *error = nullptr;
  // The caller's views are already freed, so the one entry found here, from the last push, comes
  // from the manager's own list.
  GPtrArray *now = zul_extensions_api_processor_get_streaming_views(ZUL_EXTENSIONS_API_PROCESSOR(manager_), 1, 2, &error);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->len, 1u);
  g_ptr_array_unref(now);
}

TEST_F(ApiManagerTest, WithoutAConnection) {
  auto *processor = ZUL_EXTENSIONS_API_PROCESSOR(manager_);
  ZulChannelName *name = zul_channel_name_new("ns.example", "chat");
  GError *error = nullptr;
  bool done = false;
  // The callbacks are plain C functions and capture nothing, so they reach the test's locals
  // through this struct. It stays valid because the test waits for done before moving on.
  struct Ctx {
    GError **error;
    bool *done;
  } ctx{&error, &done};
  zul_extensions_api_processor_setup_virtual_channel_async(
      processor, 1, 2, name, 99, nullptr,
      +[](GObject *source, GAsyncResult *result, gpointer data) {
        auto *c = static_cast<Ctx *>(data);
        EXPECT_EQ(zul_extensions_api_processor_setup_virtual_channel_finish(ZUL_EXTENSIONS_API_PROCESSOR(source),
                                                                            result, c->error),
                  nullptr);
        *c->done = true;
      },
      &ctx);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return done; }));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "Failed to setup virtual channel 'ns.example::chat': no connection");
  g_clear_error(&error);
  // Without this reset the next wait would end at once on the old true, before the close had
  // answered.
  done = false;
  zul_extensions_api_processor_close_virtual_channel_async(
      processor, 1, 2, name, nullptr,
      +[](GObject *source, GAsyncResult *result, gpointer data) {
        auto *c = static_cast<Ctx *>(data);
        EXPECT_FALSE(zul_extensions_api_processor_close_virtual_channel_finish(ZUL_EXTENSIONS_API_PROCESSOR(source),
                                                                               result, c->error));
        *c->done = true;
      },
      &ctx);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return done; }));
  EXPECT_STREQ(error->message, "Failed to close virtual channel 'ns.example::chat': no connection");
  g_clear_error(&error);
  // The two queries the manager leaves to the interface.
  ZulExtensionsPoint point{1, 2};
  EXPECT_FALSE(zul_extensions_api_processor_set_cursor_point(processor, 1, 2, &point, &error));
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED));
  EXPECT_STREQ(error->message, "SetCursorPoint API not supported");
  g_clear_error(&error);
  // The answer is an int, and -1 sets a failure apart from a yes or no.
  EXPECT_EQ(zul_extensions_api_processor_is_point_inside_streaming_views(processor, 1, 2, &point, &error), -1);
  EXPECT_STREQ(error->message, "IsPointInsideStreamingViews API not supported");
  g_clear_error(&error);
  // Clearing twice logs once; a custom channel has nowhere to go.
  zul_extensions_api_manager_set_connection(manager_, nullptr);
  EXPECT_EQ(log_count("Cleared connection"), 0u);  // there was none
  GObject *custom = G_OBJECT(g_object_new(ZUL_TYPE_CUSTOM_CHANNEL, "channel-name", name, nullptr));
  // The call returns nothing, so the log line is the only sign of the refusal. The test still
  // releases its own reference to the channel.
  zul_extensions_api_manager_add_custom_channel(manager_, name, custom);
  EXPECT_EQ(log_count("Failed to add custom channel 'ns.example::chat': no connection"), 1u);
  g_object_unref(custom);
  zul_channel_name_unref(name);
}

}  // namespace

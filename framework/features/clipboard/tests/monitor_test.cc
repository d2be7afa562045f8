// ZulClipboardMonitor on a stand-in subclass that records what reaches the
// platform side: the disabled and ignored targets, the quirk, the limits of
// both directions, local data; and the PNG and EMF dimension readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zul/zul-clipboard-monitor.h>

#include "clipboard_stand_in_monitor.hpp"
#include "protocol/clipboard_image_header.h"
#include "support/log_capture.hpp"

namespace cimg = zul::features::clipboard::protocol;

namespace {

class ClipboardMonitorTest : public ::testing::Test {
 protected:
  template <typename... Props>
  void make(Props... props) {
    monitor_ = ZUL_CLIPBOARD_MONITOR(g_object_new(zul_test_stand_in_monitor_get_type(), props..., nullptr));
    ZUL_TEST_STAND_IN_MONITOR(monitor_)->record = &record_;
    g_signal_connect(monitor_, "data-retrieved",
                     G_CALLBACK(+[](ZulClipboardMonitor *, guint id, const char *, GBytes *data, int error,
                                    guint requestor, gpointer self) {
                       static_cast<ClipboardMonitorTest *>(self)->retrieved_.push_back(
                           {id, monitor_test_text(data), error, requestor});
                     }),
                     this);
    g_signal_connect(monitor_, "request-data", G_CALLBACK(+[](ZulClipboardMonitor *, guint id, const char *t,
                                                              gpointer self) {
                       static_cast<ClipboardMonitorTest *>(self)->requested_.emplace_back(id, t);
                     }),
                     this);
  }
  void TearDown() override { g_clear_object(&monitor_); }

  void set_targets(const std::vector<const char *> &targets) {
    zul_clipboard_monitor_set_targets(monitor_, targets.size(), targets.data());
  }
  bool logged(const std::string &text) {
    for (const auto &r : logs_.records())
      if (r.target == "ZUL:clipboard-monitor" && r.message == text) return true;
    return false;
  }

  struct Retrieved {
    guint id;
    std::optional<std::string> data;
    int error;
    guint requestor;
  };
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  MonitorStandInRecord record_;
  ZulClipboardMonitor *monitor_ = nullptr;
  std::vector<Retrieved> retrieved_;
  std::vector<std::pair<guint, std::string>> requested_;
};

TEST(ClipboardMonitorNames, FlagsErrorsAndJoin) {
  EXPECT_EQ(zul_clipboard_flag_to_target(0), nullptr);
  EXPECT_EQ(zul_clipboard_flag_to_target(32), nullptr);
  EXPECT_STREQ(zul_clipboard_flag_to_target(1), "zul/text");
  EXPECT_STREQ(zul_clipboard_flag_to_target(4), "zul/image-emf");
  EXPECT_STREQ(zul_clipboard_flag_to_target(16), "zul/html");
  EXPECT_EQ(zul_clipboard_flag_to_target(3), nullptr);
  EXPECT_STREQ(zul_clipboard_error_to_string(ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT), "Data exceeds limit");
  EXPECT_STREQ(zul_clipboard_error_to_string(static_cast<ZulClipboardError>(9)), "Unknown");
  const char *names[] = {"a", "b"};
  char *joined = zul_clipboard_monitor_join_targets(names, 2);
  EXPECT_STREQ(joined, "a, b");
  g_free(joined);
}

TEST_F(ClipboardMonitorTest, DisabledTargetsAreLowerCasedAndRawCanBeOff) {
  const char *disabled[] = {"ZUL/TEXT", "zul/raw", nullptr};
  make("disabled-targets", disabled);
  EXPECT_EQ(zul_clipboard_monitor_get_disabled_flags(monitor_), 1u | 32u);
  EXPECT_FALSE(zul_clipboard_monitor_is_target_allowed(monitor_, "zul/text"));
  EXPECT_FALSE(zul_clipboard_monitor_is_target_allowed(monitor_, "image/png"));
  EXPECT_TRUE(zul_clipboard_monitor_is_target_allowed(monitor_, "zul/html"));
  EXPECT_TRUE(logged("disabled-targets = ZUL/TEXT, zul/raw"));
  const char *other[] = {"CF_HTML"};
  zul_clipboard_monitor_set_disabled_targets(monitor_, other, 1);
  EXPECT_EQ(zul_clipboard_monitor_get_disabled_flags(monitor_), 0u);
  EXPECT_FALSE(zul_clipboard_monitor_is_target_allowed(monitor_, "cf_html"));
  EXPECT_TRUE(zul_clipboard_monitor_is_target_allowed(monitor_, "image/png"));
  EXPECT_EQ(zul_clipboard_monitor_get_disabled_flags(nullptr), 0xFFFFFFFFu);
}

TEST_F(ClipboardMonitorTest, RemoteTargetsTable) {
  struct Case {
    const char *name;
    std::vector<const char *> targets;
    std::vector<const char *> disabled;  // empty: none
    ZulClipboardQuirks quirks;
    bool applied;
    guint32 flags;
    std::vector<std::string> raw;
    const char *log;
  };
  const auto def = ZUL_CLIPBOARD_QUIRK_ALLOW_HTML_WHEN_RTF_AVAILABLE;
  const std::string long_name(256, 'a');
  const std::string max_name(255, 'b');
  const Case cases[] = {
      {"rtf and html, default quirks", {"zul/rtf", "zul/html"}, {}, def, true, 8 | 16, {}, nullptr},
      {"rtf and html, no quirks", {"zul/rtf", "zul/html"}, {}, ZUL_CLIPBOARD_QUIRK_NONE, true, 8, {},
       "Skipped 1/2 targets: zul/html*"},
      {"ignored raw name", {"zul/text", "SECRET", "CF_HTML"}, {}, def, false, 0, {}, nullptr},
      {"unknown protocol name", {"zul/foo"}, {}, def, true, 0, {}, "Skipped 1/1 targets: zul/foo"},
      {"raw and text", {"zul/text", "CF_HTML"}, {}, def, true, 1 | 32, {"CF_HTML"}, nullptr},
      {"every protocol target, announced in flag order",
       {"zul/html", "zul/rtf", "zul/image-emf", "zul/image", "zul/text"}, {}, def, true, 1 | 2 | 4 | 8 | 16, {},
       "Setting zul clipboard targets (update id: 8): zul/text, zul/image, zul/image-emf, zul/rtf, zul/html"},
      {"raw disabled", {"zul/text", "CF_HTML"}, {"zul/raw"}, def, true, 1, {}, "Skipped 1/2 targets: CF_HTML"},
      {"raw names not printable ASCII or too long",
       {"CF_HTML", "bad\nname", "caf\xc3\xa9", long_name.c_str()}, {}, def, true, 32, {"CF_HTML"},
       "Skipped 3/4 targets: (invalid name), (invalid name), (invalid name)"},
      {"a raw name of 255 bytes", {max_name.c_str()}, {}, def, true, 32, {max_name}, nullptr},
      {"text disabled in capitals", {"zul/text", "zul/image"}, {"ZUL/TEXT"}, def, true, 2, {},
       "Skipped 1/2 targets: zul/text"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    record_ = {};
    logs_.clear();
    std::vector<const char *> disabled = c.disabled;
    disabled.push_back(nullptr);
    const char *ignore[] = {"SECRET", nullptr};
    make("disabled-targets", c.disabled.empty() ? nullptr : disabled.data(), "ignore-events-targets", ignore,
         "clipboard-quirks", c.quirks);
    set_targets(c.targets);
    if (!c.applied) {
      EXPECT_TRUE(record_.parsed.empty());
      EXPECT_TRUE(logged("Setting targets ignored: detected 'SECRET' in ignored-update-event-targets"));
    } else {
      ASSERT_EQ(record_.parsed.size(), 1u);
      EXPECT_EQ(record_.parsed[0].first, c.flags);
      EXPECT_EQ(record_.parsed[0].second, c.raw);
      if (c.log != nullptr) {
        EXPECT_TRUE(logged(c.log));
      }
    }
    g_clear_object(&monitor_);
  }
}

TEST_F(ClipboardMonitorTest, ClearingAndTheIgnoredLocalUpdate) {
  const char *ignore[] = {"SECRET", nullptr};
  make("ignore-events-targets", ignore);
  set_targets({});
  ASSERT_EQ(record_.parsed.size(), 1u);
  EXPECT_EQ(record_.parsed[0].first, 0u);
  EXPECT_TRUE(logged("Clearing clipboard"));
  // "ignore-events-targets" reads back as set.
  char **back = nullptr;
  g_object_get(monitor_, "ignore-events-targets", &back, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back[0], "SECRET");
  g_strfreev(back);

  record_.local_zul = {"zul/text"};
  record_.local_raw = {"UTF8_STRING"};
  char **zul = nullptr, **raw = nullptr;
  guint nz = 0, nr = 0;
  EXPECT_TRUE(zul_clipboard_monitor_get_targets(monitor_, &zul, &nz, &raw, &nr));
  EXPECT_EQ(nz, 1u);
  EXPECT_EQ(nr, 1u);
  g_strfreev(zul);
  g_strfreev(raw);
  record_.local_raw = {"UTF8_STRING", "SECRET"};
  EXPECT_FALSE(zul_clipboard_monitor_get_targets(monitor_, &zul, &nz, &raw, &nr));
  EXPECT_EQ(nz, 0u);
  EXPECT_EQ(nr, 0u);
  EXPECT_EQ(zul, nullptr);
  EXPECT_EQ(raw, nullptr);
  EXPECT_TRUE(logged("Detected 'SECRET' in ignored-update-event-targets"));
}

// A PNG of the given size: signature, an optional chunk before IHDR, IHDR.
std::string monitor_test_png(std::uint32_t w, std::uint32_t h, bool chunk_first = false) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string out("\x89PNG\r\n\x1a\n", 8);
  if (chunk_first) out += be(3) + "tEXt" + "abc" + be(0);
  out += be(13) + "IHDR" + be(w) + be(h) + std::string("\x08\x06\x00\x00\x00", 5) + be(0);
  return out;
}

std::string monitor_test_emf(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, bool signature = true) {
  std::string out(88, '\0');
  auto le = [&](std::size_t o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[o + i] = static_cast<char>(v >> (8 * i));
  };
  le(8, static_cast<std::uint32_t>(l));
  le(12, static_cast<std::uint32_t>(t));
  le(16, static_cast<std::uint32_t>(r));
  le(20, static_cast<std::uint32_t>(b));
  if (signature) le(40, 0x464D4520u);
  return out;
}

TEST(ClipboardImageHeader, PngAndEmfDimensions) {
  auto png = [](const std::string &s) {
    return cimg::png_dimensions(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
  };
  auto emf = [](const std::string &s) {
    return cimg::emf_dimensions(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
  };
  EXPECT_EQ(png(monitor_test_png(640, 480)), (cimg::ImageSize{640, 480}));
  EXPECT_EQ(png(monitor_test_png(3, 2, true)), (cimg::ImageSize{3, 2}));
  EXPECT_EQ(png(monitor_test_png((1u << 24) - 1, 1)), (cimg::ImageSize{(1 << 24) - 1, 1}));
  // Width 2^24 and more: not taken for an IHDR, the walk ends without one.
  EXPECT_FALSE(png(monitor_test_png(1u << 24, 1)));
  EXPECT_FALSE(png(monitor_test_png(0xFFFFFFFFu, 1)));
  EXPECT_FALSE(png(std::string(20, 'x')));
  EXPECT_FALSE(png(monitor_test_png(4, 4).substr(0, 21)));
  // A chunk length that points past the end.
  std::string huge = monitor_test_png(1, 1, true);
  huge[8] = '\x7f';
  EXPECT_FALSE(png(huge));

  EXPECT_EQ(emf(monitor_test_emf(10, 20, 110, 70)), (cimg::ImageSize{100, 50}));
  EXPECT_FALSE(emf(monitor_test_emf(0, 0, 1, 1, false)));
  EXPECT_FALSE(emf(monitor_test_emf(0, 0, 1, 1).substr(0, 87)));
  // Sides past 32 bits clamp; areas never wrap.
  const auto wide = emf(monitor_test_emf(INT32_MIN, 0, INT32_MAX, 2));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, INT32_MAX);
  EXPECT_EQ(cimg::image_area({65536, 65536}), std::int64_t{1} << 32);
  EXPECT_EQ(cimg::image_area({-5, 4}), 20);
}

TEST_F(ClipboardMonitorTest, LimitsOfBothDirections) {
  make("max-text-len-paste", 5, "max-image-area-copy", 100);
  // Paste: five characters of a text whose second one takes two bytes.
  GBytes *text = g_bytes_new_static("h\xc3\xa9llo world", 12);
  zul_clipboard_monitor_store_requested_data(monitor_, 1, "zul/text", text);
  ASSERT_EQ(record_.stored.size(), 1u);
  EXPECT_EQ(record_.stored[0].data, std::optional<std::string>("h\xc3\xa9llo"));
  EXPECT_TRUE(logged("Truncating text of 11 characters to max-text-len-paste=5"));
  // Copy: no text limit, the text passes whole.
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 2, "zul/text", text, ZUL_CLIPBOARD_ERROR_NONE, 4);
  g_bytes_unref(text);
  ASSERT_EQ(retrieved_.size(), 1u);
  EXPECT_EQ(retrieved_[0].data->size(), 12u);
  EXPECT_EQ(retrieved_[0].requestor, 4u);

  // Images on copy: 10x10 passes, 11x10 and an unreadable one are refused.
  struct Case {
    std::string target;
    std::string data;
    bool passes;
  };
  const Case cases[] = {
      {"zul/image", monitor_test_png(10, 10), true},
      {"zul/image", monitor_test_png(11, 10), false},
      {"zul/image", std::string(20, 'x'), false},
      {"zul/image", monitor_test_png(1u << 24, 1), false},
      {"zul/image-emf", monitor_test_emf(0, 0, 10, 10), true},
      {"zul/image-emf", monitor_test_emf(0, 0, 10, 11), false},
      {"zul/image-emf", monitor_test_emf(0, 0, 1, 1, false), false},
      {"zul/rtf", std::string(20, 'x'), true},
  };
  for (const Case &c : cases) {
    retrieved_.clear();
    GBytes *b = g_bytes_new(c.data.data(), c.data.size());
    zul_clipboard_monitor_notify_data_retrieved(monitor_, 3, c.target.c_str(), b, ZUL_CLIPBOARD_ERROR_NONE, 0);
    g_bytes_unref(b);
    ASSERT_EQ(retrieved_.size(), 1u);
    EXPECT_EQ(retrieved_[0].data.has_value(), c.passes) << c.target << " " << c.data.size();
    EXPECT_EQ(retrieved_[0].error, c.passes ? ZUL_CLIPBOARD_ERROR_NONE : ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT);
  }
  EXPECT_TRUE(logged("Unable to parse PNG header"));
  EXPECT_TRUE(logged("Clipboard PNG of 11x10 pixels exceeds max-image-area-copy=100"));
  // Without data, the given error goes on.
  retrieved_.clear();
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 5, "zul/text", nullptr, ZUL_CLIPBOARD_ERROR_EMPTY_CLIPBOARD, 0);
  EXPECT_EQ(retrieved_[0].error, ZUL_CLIPBOARD_ERROR_EMPTY_CLIPBOARD);
}

TEST_F(ClipboardMonitorTest, PayloadSizeAndZeroLimits) {
  make("max-text-len-copy", 0, "max-image-area-paste", 0);
  // 25 MB with the default payload limit (20 MiB): refused.
  GBytes *big = g_bytes_new_take(g_malloc0(25000000), 25000000);
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 1, "zul/rtf", big, ZUL_CLIPBOARD_ERROR_NONE, 0);
  zul_clipboard_monitor_store_requested_data(monitor_, 2, "zul/rtf", big);
  g_bytes_unref(big);
  EXPECT_EQ(retrieved_[0].error, ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT);
  EXPECT_FALSE(retrieved_[0].data.has_value());
  EXPECT_FALSE(record_.stored[0].data.has_value());
  EXPECT_TRUE(logged("Clipboard 'zul/rtf' data of 25000000 bytes exceeds max-payload-size-copy=20971520"));
  // Text limit 0 refuses any text; image limit 0 any readable image.
  GBytes *a = g_bytes_new_static("a", 1);
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 3, "zul/text", a, ZUL_CLIPBOARD_ERROR_NONE, 0);
  g_bytes_unref(a);
  EXPECT_EQ(retrieved_[1].error, ZUL_CLIPBOARD_ERROR_DATA_EXCEEDS_LIMIT);
  const std::string png = monitor_test_png(1, 1);
  GBytes *p = g_bytes_new(png.data(), png.size());
  zul_clipboard_monitor_store_requested_data(monitor_, 4, "zul/image", p);
  g_bytes_unref(p);
  EXPECT_FALSE(record_.stored[1].data.has_value());
  // No data: NULL reaches the subclass.
  zul_clipboard_monitor_store_requested_data(monitor_, 5, "zul/text", nullptr);
  EXPECT_FALSE(record_.stored[2].data.has_value());
}

TEST_F(ClipboardMonitorTest, LocalDataAnswersRequestsUntilNewTargets) {
  make();
  GBytes *d = g_bytes_new_static("mine", 4);
  zul_clipboard_monitor_set_data(monitor_, "zul/text", d);
  g_bytes_unref(d);
  ASSERT_EQ(record_.parsed.size(), 1u);
  EXPECT_EQ(record_.parsed[0].first, 1u);
  zul_clipboard_monitor_notify_request_data(monitor_, 9, "zul/html");
  ASSERT_EQ(record_.stored.size(), 1u);
  EXPECT_EQ(record_.stored[0].target, "zul/text");
  EXPECT_EQ(record_.stored[0].data, std::optional<std::string>("mine"));
  EXPECT_TRUE(requested_.empty());
  set_targets({"zul/html"});
  EXPECT_TRUE(logged("Clearing local clipboard data"));
  zul_clipboard_monitor_notify_request_data(monitor_, 10, "zul/html");
  ASSERT_EQ(requested_.size(), 1u);
  EXPECT_EQ(requested_[0], (std::pair<guint, std::string>{10, "zul/html"}));
}

}  // namespace

namespace {

using PasteboardAnswers = std::vector<std::pair<guint, int>>;

// The pasteboard monitor where GDK has no display (GTK never opened one in
// this program): it watches and offers nothing, and the server's reads are
// answered without data.
TEST(PasteboardMonitorWithoutDisplay, WatchesNothingAndAnswersEmpty) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  ZulClipboardMonitor *m = zul_clipboard_monitor_new();
  ASSERT_TRUE(ZUL_IS_COCOA_CLIPBOARD_MONITOR(m));
  PasteboardAnswers answers;
  g_signal_connect(m, "data-retrieved",
                   G_CALLBACK(+[](ZulClipboardMonitor *, guint id, const char *, GBytes *data, int error, guint,
                                  gpointer out) {
                     EXPECT_EQ(data, nullptr);
                     static_cast<PasteboardAnswers *>(out)->emplace_back(id, error);
                   }),
                   &answers);
  // The GDK half starts on this thread's (the global default) context.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::size_t warned = 0;
  for (const auto &r : logs.records())
    if (r.target == "ZUL:clipboard-monitor-cocoa" && r.message == "No display: the local clipboard is not watched")
      ++warned;
  EXPECT_EQ(warned, 1u);
  const char *targets[] = {"zul/text", nullptr};
  zul_clipboard_monitor_set_targets(m, 1, targets);
  // The declaration is the monitor's own: a read of it is refused.
  zul_clipboard_monitor_request_data(m, 3, "zul/text", 4);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(3u, static_cast<int>(ZUL_CLIPBOARD_ERROR_GENERIC)));
  g_object_unref(m);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

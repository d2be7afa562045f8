// The page-log sanitiser's cuts and escapes, and the console lines' rate
// limiter on an injected clock and threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_sanitize.hpp"
#include "support/log_capture.hpp"

namespace wr = zul::webrtc;

namespace {

TEST(LogSanitize, CutsAndEscapes) {
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  } cases[] = {
      {"5000 ASCII bytes", std::string(5000, 'a'), std::string(4096, 'a')},
      {"a straddling character is dropped whole", std::string(4095, 'b') + "\xe2\x82\xac", std::string(4095, 'b')},
      {"line break, tab, quotes, backslash", "a\nb\tc\r'\"\\", "a\\nb\\tc\\r\\'\\\"\\\\"},
      {"control, DEL and non-ASCII", std::string("\0\x7f\xc3\xa9", 4), "\\u{0}\\u{7f}\\u{e9}"},
      {"a byte that starts no character", "\xff", "\\u{ff}"},
  };
  for (const auto &c : cases) EXPECT_EQ(wr::sanitize_log_msg(c.in), c.out) << c.what;
  // 2049 x U+00E9: 2048 characters kept, their escapes cut at 4096 bytes.
  std::string e9;
  for (int i = 0; i < 2049; ++i) e9 += "\xc3\xa9";
  const std::string out = wr::sanitize_log_msg(e9);
  ASSERT_EQ(out.size(), 4096u);
  std::string expected;
  for (int i = 0; i < 682; ++i) expected += "\\u{e9}";
  expected += "\\u{e";
  EXPECT_EQ(out, expected);
}

TEST(LogSanitize, LimiterWindowsAndThresholds) {
  using namespace std::chrono_literals;
  wr::LogRateLimiter l;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(l.admit(zul::log::Level::Info, zul::log::Level::Info, t0 + 1ms * (i % 900)).first);
  EXPECT_FALSE(l.admit(zul::log::Level::Info, zul::log::Level::Info, t0 + 999ms).first);
  // The next window starts with the first line after the second ran out.
  auto next = l.admit(zul::log::Level::Info, zul::log::Level::Info, t0 + 1000ms);
  EXPECT_TRUE(next.first);
  EXPECT_EQ(next.second, 1u);
  EXPECT_EQ(l.admit(zul::log::Level::Info, zul::log::Level::Info, t0 + 1001ms).second, 0u);
  // Below the threshold or with logging off: neither written nor counted.
  wr::LogRateLimiter quiet;
  for (int i = 0; i < 3000; ++i) EXPECT_FALSE(quiet.admit(zul::log::Level::Debug, zul::log::Level::Warn, t0).first);
  EXPECT_FALSE(quiet.admit(zul::log::Level::Error, std::nullopt, t0).first);
  auto warn = quiet.admit(zul::log::Level::Warn, zul::log::Level::Warn, t0);
  EXPECT_TRUE(warn.first);
  EXPECT_EQ(warn.second, 0u);
}

TEST(LogSanitize, ConsoleLinesAndTheDropReport) {
  using namespace std::chrono_literals;
  zul::testing::LogCapture logs(zul::log::Level::Trace);
  const auto t0 = std::chrono::steady_clock::time_point{} + 200s;
  wr::reset_webview_log_limiter_for_tests();
  wr::set_webview_log_seams_for_tests({std::optional<zul::log::Level>(zul::log::Level::Info), t0});
  for (int i = 0; i < 2001; ++i) wr::log_webview_msg(wr::WebviewConsole::Info, "line\n", "webview.console");
  wr::set_webview_log_seams_for_tests({std::optional<zul::log::Level>(zul::log::Level::Info), t0 + 1s});
  wr::log_webview_msg(wr::WebviewConsole::Info, "after", "webview.console");
  // An "error" line counts as warn: under an error threshold it is not written.
  wr::set_webview_log_seams_for_tests({std::optional<zul::log::Level>(zul::log::Level::Error), t0 + 3s});
  wr::log_webview_msg(wr::WebviewConsole::Error, "hidden", "webview.console");
  const auto lines = logs.take_messages("ZUL:webrtc-log-sanitize");
  ASSERT_EQ(lines.size(), 2002u);
  EXPECT_EQ(lines[0], "webview.console - line\\n");
  EXPECT_EQ(lines[2000], "webview log - 1 messages dropped by the rate limit");
  EXPECT_EQ(lines[2001], "webview.console - after");
  wr::set_webview_log_seams_for_tests({});
}

}  // namespace

// Page text in the extension's log: bounded, escaped to printable ASCII,
// and console lines behind one process-wide rate limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zul/log.hpp>

namespace zul::webrtc {

inline constexpr std::size_t kSanitizedMax = 4096;
inline constexpr std::uint32_t kWebviewLinesPerWindow = 2000;

// At most 4096 bytes of printable ASCII: the text cut at 4096 bytes (a
// character straddling the cut dropped whole), then tab, CR, LF, quotes and
// backslash escaped with a backslash, every other character outside
// 0x20..0x7e as \u{hex}, and the result cut at 4096 bytes again.
std::string sanitize_log_msg(std::string_view text);

class LogRateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Whether the line is written, and how many lines were dropped before it
  // (meaningful when it is). `threshold` is the most detailed level the log
  // writes; none: logging is off.
  std::pair<bool, std::uint64_t> admit(zul::log::Level line, std::optional<zul::log::Level> threshold, Instant now);

 private:
  std::optional<Instant> window_start_;
  std::uint64_t dropped_ = 0;
  std::uint32_t count_ = 0;
};

// The page's console level words: "info", "debug", "warn", "error" (written
// at warn), "trace".
enum class WebviewConsole : std::uint8_t { Info, Debug, Warn, Error, Trace };

// One console line of the page, through the process's limiter, written as
// "<prefix> - <sanitised text>".
void log_webview_msg(WebviewConsole level, std::string_view text, std::string_view prefix);

// The limiter's threshold and clock, for tests (none: the log's own and the
// steady clock).
struct WebviewLogSeams {
  std::optional<std::optional<zul::log::Level>> threshold;
  std::optional<LogRateLimiter::Instant> now;
};
void set_webview_log_seams_for_tests(WebviewLogSeams seams);
void reset_webview_log_limiter_for_tests();

}  // namespace zul::webrtc

#include "log_sanitize.hpp"

#include <mutex>

#include <zul/log.hpp>

namespace zul::webrtc {

namespace {

constexpr const char *kSanitizeTarget = "ZUL:webrtc-log-sanitize";

bool sanitize_is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// The code point at `i` (advancing `i`); a byte that starts no valid
// sequence stands for itself.
std::uint32_t sanitize_next_code_point(std::string_view s, std::size_t &i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!sanitize_is_continuation(b)) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += len;
  return cp;
}

struct WebviewLimiterState {
  std::mutex mutex;
  LogRateLimiter limiter;
  WebviewLogSeams seams;
};

WebviewLimiterState &sanitize_limiter_state() {
  static WebviewLimiterState state;
  return state;
}

std::optional<zul::log::Level> sanitize_log_threshold() {
  // The most detailed level the log writes for this module.
  using zul::log::Level;
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (zul::log::enabled(level, kSanitizeTarget)) return level;
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize_log_msg(std::string_view text) {
  std::size_t keep = text.size();
  if (keep > kSanitizedMax) {
    keep = kSanitizedMax;
    while (keep > kSanitizedMax - 3 && sanitize_is_continuation(static_cast<unsigned char>(text[keep]))) --keep;
  }
  const std::string_view cut = text.substr(0, keep);
  std::string out;
  out.reserve(std::min<std::size_t>(keep * 2, kSanitizedMax + 16));
  for (std::size_t i = 0; i < cut.size() && out.size() < kSanitizedMax;) {
    const std::uint32_t cp = sanitize_next_code_point(cut, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp >= 0x20 && cp <= 0x7e) {
          out += static_cast<char>(cp);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        }
    }
  }
  if (out.size() > kSanitizedMax) out.resize(kSanitizedMax);
  return out;
}

std::pair<bool, std::uint64_t> LogRateLimiter::admit(zul::log::Level line, std::optional<zul::log::Level> threshold, Instant now) {
  // More severe levels are numerically smaller.
  if (!threshold || static_cast<int>(line) > static_cast<int>(*threshold)) return {false, 0};
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    count_ = 1;
    return {true, std::exchange(dropped_, 0)};
  }
  if (count_ < kWebviewLinesPerWindow) {
    ++count_;
    return {true, std::exchange(dropped_, 0)};
  }
  ++dropped_;
  return {false, 0};
}

void log_webview_msg(WebviewConsole level, std::string_view text, std::string_view prefix) {
  zul::log::Level record = zul::log::Level::Info;
  switch (level) {
    case WebviewConsole::Info: break;
    case WebviewConsole::Debug: record = zul::log::Level::Debug; break;
    case WebviewConsole::Warn:
    case WebviewConsole::Error: record = zul::log::Level::Warn; break;
    case WebviewConsole::Trace: record = zul::log::Level::Trace; break;
  }
  WebviewLimiterState &state = sanitize_limiter_state();
  std::pair<bool, std::uint64_t> decision;
  {
    std::lock_guard lock(state.mutex);
    const std::optional<zul::log::Level> threshold = state.seams.threshold ? *state.seams.threshold : sanitize_log_threshold();
    const auto now = state.seams.now ? *state.seams.now : std::chrono::steady_clock::now();
    decision = state.limiter.admit(record, threshold, now);
  }
  if (!decision.first) return;
  if (decision.second > 0)
    ZUL_LOG_WARN(kSanitizeTarget, "webview log - {} messages dropped by the rate limit", decision.second);
  const std::string line = std::string(prefix) + " - " + sanitize_log_msg(text);
  ZUL_LOG(record, kSanitizeTarget, "{}", line);
}

void set_webview_log_seams_for_tests(WebviewLogSeams seams) {
  std::lock_guard lock(sanitize_limiter_state().mutex);
  sanitize_limiter_state().seams = std::move(seams);
}

void reset_webview_log_limiter_for_tests() {
  std::lock_guard lock(sanitize_limiter_state().mutex);
  sanitize_limiter_state().limiter = LogRateLimiter{};
}

}  // namespace zul::webrtc

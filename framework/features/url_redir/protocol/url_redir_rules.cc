/*
 * Turns the server's bytes into decisions that the channel carries out, without starting a process
 * or sending anything itself. FrameAssembler collects payloads and cuts them into length-prefixed
 * frames; decide parses one frame, picks the target kind from the API name and applies
 * validate_target. The result is silence, a finished reply frame or a target to open, whose reply
 * the channel builds once the opener has ended. Failure texts that quote a target shorten and
 * sanitize it first.
 */
#include "protocol/url_redir_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <zul/channel/channel_utils.hpp>
#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>

namespace zul::features::url_redir {
namespace {

constexpr const char *kUrlRulesTarget = "ZUL:url-redir";

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters lie
// outside A to Z and stay as they are.
std::string url_rules_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first character below U+0020 or U+007F: always one byte in UTF-8.
std::optional<unsigned char> url_rules_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return u;
  }
  return std::nullopt;
}

int url_rules_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right, and copies malformed escapes unchanged: "%41" gives "A", "%2541"
// gives "%41", and "%4" or "%zz" stay as written.
std::string url_rules_percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = url_rules_hex(text[i + 1]), lo = url_rules_hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Some mail clients attach the local file a mailto link names: such a link
// is refused whatever the parameter's case or percent-encoding.
bool url_rules_has_attachment(std::string_view lower_target) {
  const std::size_t q = lower_target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = lower_target.substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Lowered again after decoding, since an escape can yield a capital: "%41ttach" decodes to
    // "Attach" and only then becomes "attach". Cutting at "=" first keeps the value out of the
    // comparison.
    const std::string name = url_rules_lower(url_rules_percent_decode(pair.substr(0, pair.find('='))));
    if (name == "attach" || name == "attachment") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::string url_rules_log(std::string_view target) { return zul::sanitize::sanitize_log(truncate_url(target)); }

}  // namespace

// Returns an error text, with the buffer unchanged, when the bytes would pass the limit; otherwise
// stores them and returns none.
std::optional<std::string> FrameAssembler::append(std::span<const std::uint8_t> bytes) {
  if (buffered() + bytes.size() > kMaxBufferBytes) {
    return fmt::format("URL redirection receive buffer would hold {} bytes, more than {}", buffered() + bytes.size(),
                       kMaxBufferBytes);
  }
  // Drops the consumed front only when it makes up about half the buffer, so the bytes moved stay
  // in proportion to those consumed. With 100 bytes stored, a start_ of 60 moves 40 bytes down,
  // while a start_ of 40 moves nothing.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

// Hands out one complete frame per call. An empty result means that more bytes are needed; an
// error consumes nothing.
FrameAssembler::Next FrameAssembler::next() {
  Next out;
  const std::span<const std::uint8_t> data(buffer_.data() + start_, buffer_.size() - start_);
  if (data.size() < 4) return out;
  // The length is little-endian and excludes its own four bytes: 05 01 00 00 means 261 payload
  // bytes.
  const std::uint32_t n = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                          (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  // Checked on the prefix alone, so an oversized frame is refused before its payload has been
  // collected.
  if (n > kMaxFrameBytes) {
    out.error = fmt::format("URL redirection frame of {} bytes is longer than {}", n, kMaxFrameBytes);
    return out;
  }
  auto frame = zul::channel_utils::extract_frame(data);
  if (!frame) return out;
  // The payload is copied because a later append may move or reallocate the buffer.
  out.frame.emplace(frame->payload.begin(), frame->payload.end());
  start_ += frame->consumed;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return out;
}

std::optional<std::string> validate_target(TargetKind kind, std::string_view target) {
  const std::string lower = url_rules_lower(target);
  if (kind == TargetKind::Web) {
    static constexpr std::string_view kSchemes[] = {"https://", "http://", "ftp://", "sftp://"};
    if (std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view s) { return lower.starts_with(s); }))
      return fmt::format("Invalid URL protocol. URL must use https, http, ftp, or sftp: {}", url_rules_log(target));
    if (auto c = url_rules_control(target))
      return fmt::format("URL contains invalid control character (code: 0x{:02X}): {}", *c, url_rules_log(target));
    static constexpr std::string_view kPatterns[] = {"javascript:", "data:", "file:", "vbscript:", "about:"};
    for (std::string_view pattern : kPatterns) {
      if (lower.find(pattern) != std::string::npos)
        return fmt::format("URL contains dangerous pattern '{}': {}", pattern, url_rules_log(target));
    }
    return std::nullopt;
  }
  if (!lower.starts_with("mailto:"))
    return fmt::format("Invalid mailto target. Must use the mailto: scheme: {}", url_rules_log(target));
  if (auto c = url_rules_control(target))
    return fmt::format("mailto target contains invalid control character (code: 0x{:02X}): {}", *c,
                       url_rules_log(target));
  if (url_rules_has_attachment(lower)) return std::string("mailto target contains an attachment parameter");
  return std::nullopt;
}

std::string truncate_url(std::string_view target) {
  if (target.empty()) return std::string();
  std::string text(target);
  if (const std::size_t scheme = text.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  }
  if (const std::size_t cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the cut falls on the first byte of the 51st
    // character and never splits one. A text of exactly 50 characters gets no dots.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 50) {
      text.resize(i);
      text += "...";
      return text;
    }
    ++chars;
  }
  return text;
}

std::vector<std::uint8_t> success_reply(std::string_view request_id) {
  return zul::channel_utils::create_result_response(request_id, "{\"success\":true}");
}

// Carries no reason; the server learns only that the request failed, and the details stay in the
// log.
std::vector<std::uint8_t> failure_reply(std::string_view request_id) {
  return zul::channel_utils::create_result_response(request_id, "{\"success\":false}");
}

std::vector<std::uint8_t> capability_reply(std::string_view request_id) {
  return zul::channel_utils::create_capability_check_response(request_id, "url.redirect",
                                                              {"url.redirect", "ftp.redirect", "mailto.redirect"});
}

// Frames that can't be parsed and unknown APIs get no reply. A known redirect without a usable
// target gets a failure reply, so the server is not left waiting for it.
Decision decide(std::span<const std::uint8_t> frame) {
  auto request = zul::channel_utils::parse_message(frame);
  if (!request) return NoReply{};
  TargetKind kind = TargetKind::Web;
  if (request->api == "url.redirect" || request->api == "ftp.redirect") {
    kind = TargetKind::Web;
  } else if (request->api == "mailto.redirect") {
    kind = TargetKind::Mail;
  } else if (request->api == "capability.check") {
    ZUL_LOG_INFO(kUrlRulesTarget, "Received capability check request, responding with supported");
    return Reply{capability_reply(request->request_id)};
  } else {
    ZUL_LOG_DEBUG(kUrlRulesTarget, "Unknown API: {}", zul::sanitize::sanitize_log(request->api));
    return NoReply{};
  }
  if (!request->argument || request->argument->empty()) {
    ZUL_LOG_DEBUG(kUrlRulesTarget, "Failed to parse target from redirect request '{}'",
                  zul::sanitize::sanitize_log(request->request_id));
    return Reply{failure_reply(request->request_id)};
  }
  if (auto failure = validate_target(kind, *request->argument)) {
    ZUL_LOG_WARN(kUrlRulesTarget, "Target validation failed: {}", *failure);
    return Reply{failure_reply(request->request_id)};
  }
  return Open{request->request_id, request->api, kind, *request->argument};
}

// A status of 3 ends the text with "Some(3)"; a process that ended without an exit status gives
// "None".
std::string exit_failure_text(std::optional<int> exit_code) {
  return fmt::format("'open' command failed with exit code: {}",
                     exit_code ? fmt::format("Some({})", *exit_code) : std::string("None"));
}

}  // namespace zul::features::url_redir

/*
 * Prepares connection IDs, close frames and server names for event output. A close reason is
 * arbitrary bytes from the wire, so it is made valid UTF-8 before being quoted.
 */
#include "quic/event.h"

#include <cstdio>

namespace quic::event {

std::string ConnectionId::debug() const {
  std::string s = "0x";
  // Room for two hex digits and the terminator.
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

ConnectionCloseFrame ConnectionCloseFrame::from(const frame::ConnectionClose &c) {
  ConnectionCloseFrame f;
  f.error_code = c.error_code.value();
  if (c.frame_type) f.frame_type = c.frame_type->value();
  f.reason = c.reason;
  return f;
}

namespace {
// Replaces each maximal invalid UTF-8 sequence with U+FFFD.
std::string lossy(Bytes b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    // Sequence length from the lead byte. Bytes 0x80 to 0xc1 and above 0xf4 cannot start a
    // character and give 0.
    size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < n && i + j < b.size(); ++j) {
      uint8_t d = b[i + j];
      uint8_t lo = 0x80, hi = 0xbf;
      // Tighter limits on the second byte rule out overlong forms, surrogates and values above
      // U+10FFFF.
      if (j == 1) {
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
      }
      if (d < lo || d > hi) break;
    }
    if (j == n) {
      out.append(reinterpret_cast<const char *>(b.data() + i), n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Skips only the bytes that matched, so the offending one is read afresh: e2 82 41 gives
      // U+FFFD, then "A".
      i += j;
    }
  }
  return out;
}

// Escapes quotes and backslashes only; control characters pass unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::optional<std::string> ConnectionCloseFrame::reason_lossy_utf8() const {
  if (!reason) return std::nullopt;
  return lossy(*reason);
}

std::string ConnectionCloseFrame::debug() const {
  std::string s = "ConnectionCloseFrame { error_code: " + std::to_string(error_code) + ", frame_type: ";
  s += frame_type ? "Some(" + std::to_string(*frame_type) + ")" : "None";
  s += ", reason: ";
  auto r = reason_lossy_utf8();
  s += r ? "Some(" + quote(*r) + ")" : "None";
  return s + " }";
}

std::string server_name_debug(std::string_view name) { return quote(name); }

}  // namespace quic::event

// The status line of an HTTP/1.x answer, as the clients of this transport
// read it (the WebSocket handshake's answer, an HTTP or HTTPS proxy's answer
// to CONNECT): one rule for all of them. Text only, a target of its own.
#pragma once

#include <optional>
#include <string_view>

namespace wuk::http {

struct StatusLine {
  int major = 0, minor = 0;
  int status = 0;
  std::string_view reason;  // as sent, inside the line
};

// "HTTP/" DIGIT "." DIGIT, one space, exactly three digits, then a space
// and the reason phrase, or the end of the line (given without its CR LF).
// None for anything else: "HTTP/1.1 2001" is no 200, "HTTP/1.1 1010" no 101.
std::optional<StatusLine> parse_status_line(std::string_view line);

}  // namespace wuk::http

// The response head of the downloads' HTTP client, and its parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::session {

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (names compared without case).
  const std::string *header(std::string_view name) const;
  // The announced body length: a valid Content-Length without chunked
  // transfer coding, 0 otherwise.
  std::uint64_t content_length() const;
};

// Helpers of the response reader: ASCII comparison without case, spaces
// and tabs trimmed, an unsigned number of the whole text.
bool https_iequals(std::string_view a, std::string_view b);
std::string_view https_trim(std::string_view s);
bool https_parse_u64(std::string_view s, std::uint64_t &out, int base = 10);

// Parses a response head ("HTTP/1.x NNN reason", header lines, the empty
// line, all with CRLF); the error is a short reason.
bool parse_response_head(std::string_view text, HttpResponseHead &head, std::string &error);

}  // namespace zul::session

// Response heads of the downloads' HTTP client (peer input: the server's
// web port, or whatever answers in its place).
#include "http_response_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <glib.h>

#include "zul/session/download_name.hpp"

namespace zul::session {

// The length test comes first because std::equal reads as many characters of b as a has.
// g_ascii_tolower ignores the locale, so header names compare the same way everywhere.
bool https_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

std::string_view https_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be digits of the base: no sign, space or "0x" prefix. "1a" gives 26 in base
// 16, while "12x" returns false but leaves 12 in out, so out counts only after true.
bool https_parse_u64(std::string_view s, std::uint64_t &out, int base) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

namespace {

bool https_is_token_char(char c) {
  // strchr also finds the terminating NUL of its string, so '\0' has to be ruled out before it.
  return c != '\0' && (g_ascii_isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

// The pointer leads into headers and is valid only while that vector is unchanged.
const std::string *HttpResponseHead::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (https_iequals(n, name)) return &v;
  return nullptr;
}

std::uint64_t HttpResponseHead::content_length() const {
  if (const std::string *te = header("Transfer-Encoding"); te && !https_iequals(https_trim(*te), "identity")) return 0;
  const std::string *cl = header("Content-Length");
  std::uint64_t n = 0;
  // Returns a literal 0 rather than n, since a failed parse can leave leading digits in n.
  if (!cl || !https_parse_u64(https_trim(*cl), n)) return 0;
  return n;
}

bool parse_response_head(std::string_view text, HttpResponseHead &head, std::string &error) {
  // run_exchange parses into the same head again after a 1xx answer, so the headers of that answer
  // must not carry over. After a failure head may be partly filled.
  head = HttpResponseHead{};
  auto next_line = [&text](std::string_view &line) {
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 2);
    return true;
  };
  std::string_view line;
  // The length test guards the fixed indexes after it. "HTTP/1.1 204" is 12 characters long and
  // passes without a reason.
  if (!next_line(line) || line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !g_ascii_isdigit(line[7]) ||
      line[8] != ' ' || !g_ascii_isdigit(line[9]) || !g_ascii_isdigit(line[10]) || !g_ascii_isdigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    error = "invalid status line";
    return false;
  }
  head.status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  // Three digits can still be too small: "099" gives 99 and is refused.
  if (head.status < 100) {
    error = "invalid status line";
    return false;
  }
  if (line.size() > 13) head.reason.assign(line.substr(13));
  while (true) {
    if (!next_line(line)) {
      error = "incomplete header";
      return false;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A space is no token character, so "Name : x" and indented continuation lines are refused
    // too.
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), https_is_token_char)) {
      error = "invalid header line";
      return false;
    }
    std::string_view value = https_trim(line.substr(colon + 1));
    if (!is_valid_header_value(value)) {
      error = "invalid header value";
      return false;
    }
    // Repeated names stay as separate entries in order of arrival. The copies are needed because
    // the views end with the caller's buffer.
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!text.empty()) {
    error = "data after the header";
    return false;
  }
  return true;
}

}  // namespace zul::session

/*
 * Parses semantic version strings and writes them back as text. from_str works through one string
 * view: each helper checks the front of it, removes what it accepted, and leaves the next part in
 * front. The first helper to fail fills in the reason and stops the rest, and the error carries
 * that reason with the whole input.
 */
#include "stream/version.h"

#include <cctype>

#include "wuk/runtime/panic.h"

namespace wuk::transport {

namespace {

// Reads the digits at the front of s and removes them. On failure s and out are left as they were
// and reason is set.
bool parse_number(std::string_view &s, std::uint64_t &out, const char *what, std::string &reason) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) {
    reason = s.empty() ? std::string("unexpected end of input while parsing ") + what
                       : std::string("unexpected character '") + s[0] + "' while parsing " + what;
    return false;
  }
  std::size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  // A lone "0" passes, "01" does not.
  if (n > 1 && s[0] == '0') {
    reason = std::string("invalid leading zero in ") + what;
    return false;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) {
      reason = std::string("value out of range for ") + what;
      return false;
    }
    v = v * 10 + d;
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// `after` names the number just read, so "1.2" fails with the end of input reported for the minor
// version number.
bool expect_dot(std::string_view &s, const char *after, std::string &reason) {
  if (s.empty()) {
    reason = std::string("unexpected end of input while parsing ") + after;
    return false;
  }
  if (s[0] != '.') {
    reason = std::string("unexpected character '") + s[0] + "' after " + after;
    return false;
  }
  s.remove_prefix(1);
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// have no leading zero.
bool parse_identifiers(std::string_view s, bool pre, std::string &reason) {
  const char *what = pre ? "pre-release identifier" : "build metadata";
  if (s.empty()) {
    reason = std::string("empty identifier segment in ") + what;
    return false;
  }
  std::size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: in "a." the second round starts
  // at 2, finds an empty identifier and fails.
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view id = s.substr(start, end - start);
    if (id.empty()) {
      reason = std::string("empty identifier segment in ") + what;
      return false;
    }
    bool numeric = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        reason = std::string("unexpected character '") + c + "' in " + what;
        return false;
      }
      numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
    }
    // Applies to all-digit identifiers only: "01" is refused, "0" and "0a" pass, and build
    // metadata may hold "01".
    if (pre && numeric && id.size() > 1 && id[0] == '0') {
      reason = "invalid leading zero in pre-release identifier";
      return false;
    }
    if (end == s.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<Version, VersionParseError> Version::from_str(std::string_view text) {
  Version v;
  std::string reason;
  std::string_view s = text;
  if (s.empty()) return err(VersionParseError{std::string(text), "empty string, expected a semver version"});
  bool good = parse_number(s, v.major, "major version number", reason) &&
              expect_dot(s, "major version number", reason) &&
              parse_number(s, v.minor, "minor version number", reason) &&
              expect_dot(s, "minor version number", reason) &&
              parse_number(s, v.patch, "patch version number", reason);
  if (good && !s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    // The '+' is looked for first because both parts may contain hyphens: "1.0.0-a-b+c-d" gives
    // pre-release "a-b" and build "c-d". Without a '+', the pre-release runs to the end.
    const std::size_t plus = s.find('+');
    const std::string_view pre = s.substr(0, plus);
    good = parse_identifiers(pre, true, reason);
    v.pre = std::string(pre);
    s.remove_prefix(pre.size());
  }
  // Build metadata takes all that is left, so a second '+' is refused as an unexpected character.
  if (good && !s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    good = parse_identifiers(s, false, reason);
    v.build = std::string(s);
    s = {};
  }
  // Reached with text left when neither '-' nor '+' follows the patch number, as in "1.2.3x".
  if (good && !s.empty()) {
    reason = std::string("unexpected character '") + s[0] + "' after patch version number";
    good = false;
  }
  if (!good) return err(VersionParseError{std::string(text), reason});
  return v;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// The literal parses, so the panic is reached only if it is edited into something invalid.
Version library_version() {
  auto v = Version::from_str("0.32.0");
  if (v.is_err()) panic("valid version");
  return v.value();
}

}  // namespace wuk::transport

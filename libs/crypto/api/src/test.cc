/*
 * Reads a line-based test format into test cases and hands out their attributes by name as
 * strings, bytes, booleans, integers or digests. parse_test_case pulls lines from a LineSource,
 * such as the one lines_of builds, until one case is complete. The typed consumers all go through
 * take, which marks an attribute as used and refuses a second request, so unconsumed can later
 * report what a test never asked for. Failures come back as Result errors carrying a message.
 */
#include "quzlc/api/test.h"

#include <limits>
#include <memory>

#include "quzlc/api/hex.h"

namespace quzlc::api::test {
namespace {

wuk::Err<Error> fail(std::string message) { return wuk::err(Error{std::move(message)}); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Relies on consume_optional_bytes having seen the opening quote. The escapes are \0, \t and \n; a
// backslash before anything else, even a quote or another backslash, is an error. The five
// characters "a\n" give the bytes 0x61 0x0a.
Result<std::vector<uint8_t>> quoted_bytes(std::string_view value) {
  std::vector<uint8_t> out;
  size_t i = 1;  // past the opening quote
  for (;;) {
    if (i >= value.size()) return fail("Missing terminating '\"' in string literal.");
    const char c = value[i++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    if (i >= value.size()) return fail("Missing terminating '\"' in string literal.");
    const char e = value[i++];
    if (e == '0') out.push_back(0);
    else if (e == 't') out.push_back(9);
    else if (e == 'n') out.push_back(10);
    else return fail("Invalid hex escape sequence in string.");
  }
  if (i != value.size()) return fail("characters after the closing quote of a quoted string.");
  return out;
}

}  // namespace

// An error means a repeated request, an empty optional means the name is absent. The search stops
// at the first match, so a later duplicate of the name is never returned and stays listed by
// unconsumed.
Result<std::optional<std::string>> TestCase::take(std::string_view name) {
  for (Attribute &a : attributes_) {
    if (a.name != name) continue;
    if (a.consumed) return fail("Attribute " + std::string(name) + " was already consumed");
    a.consumed = true;
    return std::optional<std::string>(a.value);
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> TestCase::consume_optional_string(std::string_view name) { return take(name); }

Result<std::string> TestCase::consume_string(std::string_view name) {
  auto v = take(name);
  if (!v) return wuk::err(std::move(v).error());
  if (!v.value()) return fail("No attribute named \"" + std::string(name) + "\"");
  return std::move(*v.value());
}

Result<std::optional<std::vector<uint8_t>>> TestCase::consume_optional_bytes(std::string_view name) {
  auto v = take(name);
  if (!v) return wuk::err(std::move(v).error());
  if (!v.value()) return std::optional<std::vector<uint8_t>>();
  const std::string &text = *v.value();
  // A leading quote selects literal text, anything else is hex. Two bare quotes therefore stand
  // for zero bytes, since the parser rejects an empty value. The attribute is already marked here,
  // so a failed decode cannot be retried.
  if (!text.empty() && text.front() == '"') {
    auto q = quoted_bytes(text);
    if (!q) return wuk::err(std::move(q).error());
    return std::optional<std::vector<uint8_t>>(std::move(q).value());
  }
  auto h = hex::decode(text);
  if (!h) return fail(h.error() + " in " + text);
  return std::optional<std::vector<uint8_t>>(std::move(h).value());
}

Result<std::vector<uint8_t>> TestCase::consume_bytes(std::string_view name) {
  auto v = consume_optional_bytes(name);
  if (!v) return wuk::err(std::move(v).error());
  if (!v.value()) return fail("No attribute named \"" + std::string(name) + "\"");
  return std::move(*v.value());
}

Result<bool> TestCase::consume_bool(std::string_view name) {
  auto v = consume_string(name);
  if (!v) return wuk::err(std::move(v).error());
  const std::string &s = v.value();
  // The first character alone decides: "true" and "Yes" give true, while "1" or an empty string
  // gives false, not an error.
  const char c = s.empty() ? '\0' : s.front();
  return c == 'y' || c == 'Y' || c == 't' || c == 'T';
}

Result<size_t> TestCase::consume_usize(std::string_view name) {
  auto v = consume_string(name);
  if (!v) return wuk::err(std::move(v).error());
  std::string_view s = v.value();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("Invalid unsigned integer: " + v.value());
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("Invalid unsigned integer: " + v.value());
    const size_t d = static_cast<size_t>(c - '0');
    // Checks n * 10 + d against the limit before computing it, because size_t would wrap silently.
    // Were the limit 255, n = 25 with d = 5 would pass (250 / 10 = 25) and d = 6 would fail (249 /
    // 10 = 24).
    if (n > (std::numeric_limits<size_t>::max() - d) / 10) return fail("Invalid unsigned integer: " + v.value());
    n = n * 10 + d;
  }
  return n;
}

Result<const digest::Algorithm *> TestCase::consume_digest_alg(std::string_view name) {
  auto v = consume_string(name);
  if (!v) return wuk::err(std::move(v).error());
  static const digest::Algorithm *const kAll[] = {
      &digest::kSha1,       &digest::kSha224,   &digest::kSha256,   &digest::kSha384,  &digest::kSha512,
      &digest::kSha512_256, &digest::kSha3_256, &digest::kSha3_384, &digest::kSha3_512};
  for (const digest::Algorithm *a : kAll)
    if (a->name() == v.value()) return a;
  return fail("Unsupported digest algorithm: " + v.value());
}

std::vector<std::string> TestCase::unconsumed() const {
  std::vector<std::string> out;
  for (const Attribute &a : attributes_)
    if (!a.consumed) out.push_back(a.name);
  return out;
}

LineSource lines_of(std::string text) {
  // Held by shared_ptr so that copies of the returned callable advance one common position.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state]() -> std::optional<std::string> {
    auto &[t, pos] = *state;
    if (pos >= t.size()) return std::nullopt;
    const size_t end = t.find('\n', pos);
    std::string line = t.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A final newline adds no extra line: "a\n\nb\n" yields a, an empty line, b, then nullopt.
    pos = end == std::string::npos ? t.size() : end + 1;
    return line;
  };
}

// section is in-out: a header overwrites it and it otherwise keeps its value, so a caller passing
// the same string sees the latest header for every following case.
Result<std::optional<TestCase>> parse_test_case(std::string &section, const LineSource &next_line) {
  std::vector<Attribute> attributes;
  for (;;) {
    std::optional<std::string> line = next_line();
    if (!line) break;
    if (line->empty()) {
      // Blank lines before the first attribute are skipped; after one, a blank line ends the case.
      if (attributes.empty()) continue;
      break;
    }
    if (line->front() == '#') continue;
    if (line->front() == '[') {
      if (!attributes.empty()) return fail("Section header inside a test case: " + *line);
      if (line->size() < 2 || line->back() != ']') return fail("Section header without a closing ']': " + *line);
      section = line->substr(1, line->size() - 2);
      continue;
    }
    // Splits at the first " = ", so "K = a = b" has the value "a = b".
    const size_t eq = line->find(" = ");
    if (eq == std::string::npos) return fail("Syntax error: Expected Key = Value.");
    const std::string_view text(*line);
    const std::string_view name = trim(text.substr(0, eq));
    const std::string_view value = trim(text.substr(eq + 3));
    if (value.empty()) return fail("Syntax error: empty value for " + std::string(name) + ".");
    attributes.push_back(Attribute{std::string(name), std::string(value), false});
  }
  // Reached without attributes only when the source has run dry, so an empty optional means end of
  // input.
  if (attributes.empty()) return std::optional<TestCase>();
  return std::optional<TestCase>(TestCase(std::move(attributes)));
}

}  // namespace quzlc::api::test

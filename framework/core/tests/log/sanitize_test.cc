/*
 * Checks three ways of making foreign text fit for one line, each by a table of inputs and
 * results. log_escape() swaps control characters for spaces and notes what it did at the end.
 * sanitize_log() removes them, and sanitize_display_string() also tidies the white space and can
 * limit the length.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/sanitize.h"

namespace {

using zul::log::log_escape;
using zul::sanitize::sanitize_display_string;
using zul::sanitize::sanitize_log;

std::string repeat(const std::string &s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LogEscape, Table) {
  std::string newline_at_10 = repeat("x", 200);
  newline_at_10[10] = '\n';
  std::string expected_10 = repeat("x", 128);
  expected_10[10] = ' ';
  // The text is cut to 128 characters before it is searched for control characters, so a newline
  // at index 150 earns only the "[truncated]" note.
  std::string newline_at_150 = repeat("x", 200);
  newline_at_150[150] = '\n';
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {repeat("a", 128), repeat("a", 128)},
      {repeat("a", 129), repeat("a", 128) + " [truncated]"},
      {"a\tb", "a b [contains control characters]"},
      {"a\x7f" "b", "a b [contains control characters]"},
      {newline_at_10, expected_10 + " [truncated] [contains control characters]"},
      {newline_at_150, repeat("x", 128) + " [truncated]"},
      // The limit counts characters, not bytes.
      {repeat("\xC3\xA9", 128), repeat("\xC3\xA9", 128)},
      {repeat("\xE2\x82\xAC", 130), repeat("\xE2\x82\xAC", 128) + " [truncated]"},
      // C1 controls are not escaped here.
      {"a\xC2\x85" "b", "a\xC2\x85" "b"},
  };
  for (const auto &c : cases) EXPECT_EQ(log_escape(c.in), c.out) << c.in;
}

// For the log, line breaks and invisible characters vanish and spaces stay. For display, line
// breaks count as white space, runs of which become one space and are trimmed at the ends.
TEST(Sanitize, Table) {
  const struct {
    std::string in, log, display;
  } cases[] = {
      {"a\u200Bb\nc", "abc", "ab c"},
      {"  a\u200Bb\n\tc  ", "  abc  ", "ab c"},
      {"a\xC2\x85" "b", "ab", "a b"},
      {"a\u2028b\u2029c", "abc", "a b c"},
      {"\u00ADsoft\uFEFF", "soft", "soft"},
      {"x\U000E0041y\U0001D173z", "xyz", "xyz"},
      {"a\u00A0\u3000b", "a\u00A0\u3000b", "a b"},
      {"", "", ""},
      {"\x01\x02", "", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sanitize_log(c.in), c.log) << c.in;
    EXPECT_EQ(sanitize_display_string(c.in), c.display) << c.in;
  }
}

// A peer's name shown in a row, a notice or a log line: one line of at most
// the given number of characters, the cut marked; a megabyte costs no more.
TEST(Sanitize, BoundedDisplayTable) {
  // The mark counts towards the limit: "alice!" with 5 keeps four letters. A space left before the
  // mark is dropped, and a limit of 0 gives nothing at all.
  const std::string mega(1'000'000, 'a');
  struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"alice", 5, "alice"},
      {"alice!", 5, "alic\u2026"},
      {"ab   \n  cd", 4, "ab\u2026"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\u2026"},
      {mega, 8, "aaaaaaa\u2026"},
      {std::string(100, ' ') + "x", 3, "\u2026"},
      {"x", 0, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(sanitize_display_string(c.in, c.max), c.out) << c.in.substr(0, 20);
}

}  // namespace

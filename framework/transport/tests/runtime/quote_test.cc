#include <gtest/gtest.h>

#include <string>

#include "wuk/runtime/quote.h"

namespace {

TEST(DebugQuoted, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},  // UTF-8 passes through
  };
  for (const auto &c : cases) EXPECT_EQ(wuk::debug_quoted(c.in), c.out) << c.in;
}

}  // namespace

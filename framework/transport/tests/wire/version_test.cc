/*
 * Checks the library's version text and the version parser, using a table of accepted and refused
 * strings and the error from one refused string.
 */
#include <gtest/gtest.h>

#include "stream/version.h"

namespace wuk::transport {
namespace {

TEST(Version, LibraryVersion) { EXPECT_EQ(library_version().text(), "0.32.0"); }

TEST(Version, Parsing) {
  struct Row {
    const char *text;
    bool ok;
  };
  // Zero alone is a valid number but a leading zero is not: "0.0.0-0" parses, "1.2.3-01" does not.
  const Row rows[] = {
      {"1.2.3", true},          {"1.2.3-alpha.1+build.5", true}, {"0.0.0-0", true}, {"1.2.3+20130313144700", true},
      {"1.2", false},           {"1.2.3.4", false},              {"01.2.3", false}, {"1.2.3-01", false},
      {"1.2.3-", false},        {"1.2.3+", false},               {"a.b.c", false},  {"", false},
      {"1.2.3-alpha..1", false},
  };
  for (const Row &r : rows) {
    auto v = Version::from_str(r.text);
    EXPECT_EQ(v.is_ok(), r.ok) << r.text;
    if (v.is_ok()) {
      EXPECT_EQ(v.value().text(), r.text);
    }
  }
  auto e = Version::from_str("1.2");
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().string, "1.2");
  // With position 0, rfind can match only at the start, so the wording after the prefix stays
  // free.
  EXPECT_EQ(e.error().text().rfind("cannot parse the string ('1.2') as version: ", 0), 0u);
  EXPECT_EQ(e.error().debug_text().rfind("VersionParseError { string: \"1.2\", reason: ", 0), 0u);
}

}  // namespace
}  // namespace wuk::transport

/*
 * Checks how a filter string such as "info,display@debug" is parsed and how the result decides
 * whether a record passes. The string is split at commas: a bare level sets the default, and
 * target@level sets the level of one target. The parse tests look at the error text, the default
 * level and the map of targets. The last table then feeds level and target pairs to filter(),
 * where the "ZUL:" prefix and the kind of target matter as much as the level.
 */
#include <gtest/gtest.h>

#include "log/filter.h"

namespace {

using zul::log::Level;
using zul::log::LogFilter;

struct ParseCase {
  const char *text;
  const char *error;  // nullptr: parses
};

// Level names match in any case, and "Warning" is accepted as well. An empty item counts as a bad
// level, so a trailing or doubled comma fails the whole string. An item is split at its first '@':
// "display@debug@x" gives the level text "debug@x", which the error quotes.
TEST(LogFilterParse, ErrorsAndSuccesses) {
  const ParseCase cases[] = {
      {"debug", nullptr},
      {"info,display@debug,h2@warn", nullptr},
      {"display@debug", nullptr},
      {"Warning", nullptr},
      {"TRACE", nullptr},
      {"@debug", nullptr},
      {"info, display@debug", nullptr},
      {"bogus", "'bogus' is not a valid log level"},
      {"", "'' is not a valid log level"},
      {"info,", "'' is not a valid log level"},
      {"info,,display@debug", "'' is not a valid log level"},
      {"display@", "'' is not a valid log level"},
      {"display@debug@x", "'debug@x' is not a valid log level"},
      {"info,display@loud", "'loud' is not a valid log level"},
      {"off", "'off' is not a valid log level"},
  };
  for (const auto &c : cases) {
    const auto filter = LogFilter::from_str(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(filter.is_ok()) << c.text << ": " << filter.error();
    } else {
      ASSERT_TRUE(filter.is_err()) << c.text;
      EXPECT_EQ(filter.error(), c.error) << c.text;
    }
  }
}

TEST(LogFilterParse, DefaultLevelAndMap) {
  auto f = LogFilter::from_str("info,display@debug,h2@warn");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value().default_level(), Level::Info);
  EXPECT_EQ(f.value().levels().size(), 2u);
  EXPECT_EQ(f.value().levels().at("display"), Level::Debug);

  // Without a bare level in the string the default is Warn, not Info.
  f = LogFilter::from_str("display@debug");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value().default_level(), Level::Warn);

  f = LogFilter::from_str("Warning");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value().default_level(), Level::Warn);

  f = LogFilter::from_str("debug,error,x@info,x@trace");  // later items override
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value().default_level(), Level::Error);
  EXPECT_EQ(f.value().levels().at("x"), Level::Trace);

  f = LogFilter::from_str("info, display@debug");  // no trimming
  ASSERT_TRUE(f);
  // The space after the comma becomes part of the key, so this entry does not apply to "display".
  EXPECT_EQ(f.value().levels().count(" display"), 1u);
}

struct FilterCase {
  const char *filter;
  Level level;
  const char *target;
  bool passes;
};

// "ZUL:" is removed before the lookup, so display@debug matches "ZUL:display" but
// ZUL:display@debug does not. Targets that do not start with "ZUL" are held to Warn whatever the
// default, unless the filter names them. The platform_verifier targets are dropped even when
// named, and an empty name in "@debug" matches both "" and "ZUL:".
TEST(LogFilterFilter, Table) {
  const FilterCase cases[] = {
      {"info", Level::Warn, "h2", true},
      {"info", Level::Info, "h2", false},
      {"info", Level::Info, "ZUL:display", true},
      {"info", Level::Debug, "ZUL:display", false},
      {"info", Level::Info, "ZUL", true},
      {"trace", Level::Trace, "ZULU", true},
      {"error,display@trace", Level::Trace, "ZUL:display", true},
      {"error,display@trace", Level::Info, "ZUL:client", false},
      {"info,ZUL:display@debug", Level::Debug, "ZUL:display", false},
      {"info,display@debug", Level::Debug, "display", true},
      {"info, display@debug", Level::Debug, "ZUL:display", false},
      {"trace", Level::Info, "ab", false},
      {"trace", Level::Warn, "ab", true},
      {"info,ab@debug", Level::Debug, "ab", true},
      {"trace", Level::Info, "", false},
      {"info,@debug", Level::Debug, "ZUL:", true},
      {"info,@debug", Level::Debug, "", true},
      {"info,@debug", Level::Debug, "ZUL:x", false},
      {"trace", Level::Error, "platform_verifier::verify", false},
      {"trace,platform_verifier@trace", Level::Error, "platform_verifier", false},
      {"trace,platform_verifier::x@trace", Level::Error, "platform_verifier::x", false},
      {"debug,GLib-GIO@debug", Level::Debug, "GLib-GIO", true},
      {"debug", Level::Debug, "GLib-GIO", false},
  };
  for (const auto &c : cases) {
    const auto f = LogFilter::from_str(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f.value().filter(c.level, c.target), c.passes)
        << c.filter << " level " << static_cast<int>(c.level) << " target '" << c.target << "'";
  }
}

}  // namespace

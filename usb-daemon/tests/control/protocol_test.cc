#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/control_protocol.hpp"

namespace {

using namespace ivo::control;

TEST(ControlFrameTest, HeadersOfLengths) {
  struct Case {
    std::size_t length;
    const char *header;
  };
  for (const Case &c : {Case{0, "0000"}, Case{26, "001A"}, Case{0xFFFF, "FFFF"}}) {
    auto h = encodeMsgLength(c.length);
    ASSERT_TRUE(h.is_ok()) << c.length;
    EXPECT_EQ(h.value(), c.header);
  }
  auto too_long = encodeMsgLength(0x10000);
  ASSERT_TRUE(too_long.is_err());
  EXPECT_EQ(too_long.error(), E2BIG);
}

TEST(ControlFrameTest, DecodeHeaders) {
  struct Case {
    std::string header;
    long expect;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"001a", 26},  {"001A", 26},  {"FFFF", 0xFFFF}, {"0000", 0}, {"00G1", -1}, {"00", -1},
      {"-001", -1}, {" 001", -1},  {"0x1F", -1},     {"+001", -1}, {"00000", -1},
  };
  for (const Case &c : cases) {
    auto n = decodeMsgLength(c.header);
    if (c.expect < 0) {
      EXPECT_TRUE(n.is_err()) << c.header;
    } else {
      ASSERT_TRUE(n.is_ok()) << c.header;
      EXPECT_EQ(n.value(), static_cast<std::size_t>(c.expect)) << c.header;
    }
  }
}

TEST(ControlFrameTest, FrameOfBodies) {
  EXPECT_EQ(frame("plugged_devices").value(), "000Fplugged_devices");
  EXPECT_TRUE(frame(std::string(0xFFFF, 'x')).is_ok());
  EXPECT_EQ(frame(std::string(0x10000, 'x')).error(), E2BIG);
}

TEST(ControlBodyTest, SplitCommand) {
  struct Case {
    std::string body, name, args;
  };
  for (const Case &c : {Case{"plugged_devices", "plugged_devices", ""}, Case{"share ,,1", "share", ",,1"},
                        Case{"share_id 7 a b", "share_id", "7 a b"}, Case{"x ", "x", ""},
                        Case{" lead", "", "lead"}}) {
    Command cmd = splitCommand(c.body);
    EXPECT_EQ(cmd.name, c.name) << c.body;
    EXPECT_EQ(cmd.args, c.args) << c.body;
  }
  EXPECT_EQ(trimTrailingNuls(std::string("plugged_devices\0\0", 17)), "plugged_devices");
}

TEST(ControlBodyTest, SplitArguments) {
  struct Case {
    std::string args;
    bool valid;
    std::vector<std::string> list;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"a", true, {"a"}},
      {"a,b", true, {"a", "b"}},
      {"a,", true, {"a", ""}},
      {",", true, {"", ""}},
      {"a\\,b,c", true, {"a,b", "c"}},
      {"a\\\\,b", true, {"a\\", "b"}},
      {"a\\", false, {}},
      {"\\", false, {}},
  };
  for (const Case &c : cases) {
    auto list = splitArguments(c.args);
    ASSERT_EQ(list.has_value(), c.valid) << c.args;
    if (c.valid) {
      EXPECT_EQ(*list, c.list) << c.args;
    }
  }
}

TEST(ControlBodyTest, EscapeRoundTrips) {
  EXPECT_EQ(escapeArgument("a\\b,c"), "a\\\\b\\,c");
  for (std::string text : {"plain", "a,b", "\\", "\\,", ",,,", "trailing\\"}) {
    auto list = splitArguments(escapeArgument(text));
    ASSERT_TRUE(list.has_value()) << text;
    ASSERT_EQ(list->size(), 1u) << text;
    EXPECT_EQ(list->front(), text);
  }
}

TEST(ControlBodyTest, LevelNames) {
  EXPECT_EQ(logLevelName(0), "emergency");
  EXPECT_EQ(logLevelName(7), "debug");
  EXPECT_EQ(logLevelName(8), "");
  EXPECT_EQ(parseLogLevelName("notice"), 5);
  EXPECT_EQ(parseLogLevelName("Notice"), -1);
  EXPECT_EQ(messageBody("protocol_version", "max=1,0").size(), 24u);
}

// A peer's "loglevel" names every level the daemon answers with.
TEST(ControlBodyTest, EveryLevelNameReadsBack) {
  for (int level = 0; level <= 7; ++level) {
    ASSERT_FALSE(logLevelName(level).empty()) << level;
    EXPECT_EQ(parseLogLevelName(logLevelName(level)), level) << logLevelName(level);
  }
  EXPECT_EQ(logLevelName(-1), "");
  for (std::string_view text : {"", "warn", "debug ", "8"}) EXPECT_EQ(parseLogLevelName(text), -1) << text;
}

}  // namespace

namespace {

TEST(ControlBodyTest, ShareIdArguments) {
  struct Case {
    const char *args;
    long id;  // 0: refused
    const char *error;
  };
  const Case cases[] = {
      {"7 ,,1,usb20,20-1,,,,,,,", 7, nullptr},
      {"-5 ,,1,usb20,20-1,,,,,,,", -5, nullptr},
      {"+3 x", 3, nullptr},
      {"0 ,,1,usb20,20-1,,,,,,,", 0, "share_id device id 0 is reserved"},
      {"x7 ,,1,usb20,20-1,,,,,,,", 0, "share_id device id 'x7' is not an int32"},
      {"4294967296 ,,1,usb20,20-1,,,,,,,", 0, "share_id device id '4294967296' is not an int32"},
      {"7", 0, "share_id needs '<device_id> <spec>'"},
      {" spec", 0, "share_id device id '' is not an int32"},
  };
  for (const Case &c : cases) {
    auto r = ivo::control::parseShareIdArgs(c.args);
    if (c.error) {
      ASSERT_TRUE(r.is_err()) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.is_ok()) << c.args;
      EXPECT_EQ(r.value().id, c.id);
    }
  }
  EXPECT_EQ(ivo::control::parseShareIdArgs("7 a b").value().spec, "a b");
}

}  // namespace

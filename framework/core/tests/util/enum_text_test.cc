#include <zul/core/enum_text.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

enum class Light { Red = 1, Amber = 2, Green = 4 };

constexpr auto kLightTexts = zul::enum_texts<Light>({
    {Light::Red, "red"},
    {Light::Amber, "amber"},
    {Light::Green, "green"},
});

// Read at compile time too: a table is a constant, not a start-up job.
static_assert(kLightTexts.text(Light::Amber) == "amber");
static_assert(kLightTexts.parse("green") == Light::Green);
static_assert(kLightTexts.covers(Light::Red, Light::Amber));
static_assert(!kLightTexts.covers(Light::Red, Light::Green));  // 3 is missing

constexpr auto kCodeTexts = zul::enum_texts<int>({{200, "OK"}, {201, "Created"}, {203, "Moved"}});
static_assert(kCodeTexts.covers(200, 201));
static_assert(!kCodeTexts.covers(200, 203));

TEST(EnumTexts, EachValueHasItsTextBothWays) {
  for (const auto &entry : kLightTexts) {
    EXPECT_EQ(kLightTexts.text(entry.value), entry.text);
    EXPECT_STREQ(kLightTexts.c_str(entry.value), std::string(entry.text).c_str());
    EXPECT_EQ(kLightTexts.find(entry.value), entry.text);
    EXPECT_EQ(kLightTexts.parse(entry.text), entry.value);
  }
  EXPECT_EQ(kLightTexts.size(), 3u);
}

TEST(EnumTexts, ValuesAndTextsOutsideTheTable) {
  const auto cast = static_cast<Light>(3);  // as a number read from a peer would be
  EXPECT_FALSE(kLightTexts.contains(cast));
  EXPECT_EQ(kLightTexts.find(cast), std::nullopt);
  EXPECT_EQ(kLightTexts.text(cast), "unknown");
  EXPECT_EQ(kLightTexts.text(cast, "(3)"), "(3)");
  EXPECT_STREQ(kLightTexts.c_str(cast, "?"), "?");
  for (const char *text : {"", "Red", "red ", "blue"}) {
    EXPECT_FALSE(kLightTexts.parse(text).has_value()) << text;
  }
}

TEST(EnumNick, RegisteredEnumerationsAndUnknownValues) {
  // GIO's own registered enumeration stands in for ours.
  const GType type = G_TYPE_SOCKET_FAMILY;
  EXPECT_STREQ(zul::enum_nick(type, G_SOCKET_FAMILY_IPV6), "ipv6");
  EXPECT_STREQ(zul::enum_nick(type, 12345), "unknown");
  EXPECT_STREQ(zul::enum_nick(type, 12345, "INVALID"), "INVALID");
  ASSERT_NE(zul::enum_value(type, G_SOCKET_FAMILY_IPV6), nullptr);
  EXPECT_STREQ(zul::enum_value(type, G_SOCKET_FAMILY_IPV6)->value_name, "G_SOCKET_FAMILY_IPV6");
  EXPECT_EQ(zul::enum_value(type, 12345), nullptr);
}

}  // namespace

// XKB layout and model names in the forms the layout table and the keyboard
// type read, and the Korean test.
#include <gtest/gtest.h>

#include "keys/keyboard_language.hpp"
#include "keys/xkb_names.hpp"

namespace k = zul::input::keys;

namespace {

TEST(XkbNames, LayoutsGiveTableIdentifiers) {
  struct Case {
    const char *layout, *variant, *tag;
  };
  // The two "ch" rows differ only in variant, so the variant must take part in choosing the
  // language: "fr" gives fr-CH, "de_nodeadkeys" gives de-CH.
  const Case cases[] = {
      {"us", "", "en-US"}, {"de", "", "de-DE"}, {"fr", "", "fr-FR"}, {"jp", "", "ja"},
      {"kr", "", "ko"},    {"ch", "fr", "fr-CH"}, {"ch", "de_nodeadkeys", "de-CH"}, {"gb", "", "en-GB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    auto id = k::xkb_input_source_id(c.layout, c.variant);
    ASSERT_TRUE(id);
    auto language = k::KeyboardLanguage::from_input_source_id(*id);
    ASSERT_TRUE(language) << *id;
    EXPECT_EQ(language->language_tag(), c.tag);
  }
  // A layout the table does not hold still gets an identifier, built from its name with the
  // variant in parentheses. Only the language lookup on that identifier comes back empty, so
  // callers must check both results separately.
  EXPECT_EQ(k::xkb_input_source_id("epo"), "org.xkb.layout.epo");
  EXPECT_EQ(k::xkb_input_source_id("epo", "legacy"), "org.xkb.layout.epo(legacy)");
  EXPECT_FALSE(k::KeyboardLanguage::from_input_source_id(*k::xkb_input_source_id("epo")));
  // Names that are empty or too long yield no identifier at all; 65 characters is already over the
  // limit.
  EXPECT_FALSE(k::xkb_input_source_id(""));
  EXPECT_FALSE(k::xkb_input_source_id(std::string(65, 'a')));
}

// The model name passes through two steps, first to a layout type and then to the physical
// keyboard type; a model outside the known ones ends as Unknown.
TEST(XkbNames, ModelsGiveKeyboardTypes) {
  EXPECT_EQ(k::keyboard_type(k::xkb_layout_type("pc104")), k::KeyboardType::Ansi);
  EXPECT_EQ(k::keyboard_type(k::xkb_layout_type("pc105")), k::KeyboardType::Iso);
  EXPECT_EQ(k::keyboard_type(k::xkb_layout_type("jp106")), k::KeyboardType::Jis);
  EXPECT_EQ(k::keyboard_type(k::xkb_layout_type("macintosh")), k::KeyboardType::Unknown);
}

TEST(XkbNames, KoreanInputSources) {
  EXPECT_TRUE(k::is_keyboard_korean(*k::xkb_input_source_id("kr")));
  EXPECT_TRUE(k::is_keyboard_korean("com.apple.inputmethod.Korean.2SetKorean"));
  // The word "korean" somewhere in an identifier is not enough to match.
  EXPECT_FALSE(k::is_keyboard_korean("com.example.korean"));
  EXPECT_FALSE(k::is_keyboard_korean(*k::xkb_input_source_id("us")));
}

}  // namespace

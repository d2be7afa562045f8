// Keyboard languages: the tag and locale parsers, the text form, the layout
// table lookups and the layout-type codes with their escaped warning.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <optional>
#include <string>

#include "keys/keyboard_language.hpp"
#include "support/log_capture.hpp"

namespace k = zul::input::keys;
using k::KeyboardLanguage;

namespace {

// Checks how keyboard languages are read from tags, locale names and layout identifiers, and how
// they are written back. The parser tests run tables of cases: a parsed value is compared whole,
// then turned into its tag again, which need not equal the input. The lookup tests go from a
// layout identifier to a language, and the last group turns four-character codes into layout types
// and compares the warnings logged for unknown ones. The codes are packed with the first character
// in the highest byte, so "ANSI" becomes 0x414E5349.
std::uint32_t fourcc(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// One row for either parser. A row that expects no language has a null tag, since there is nothing
// to write back.
struct ParseCase {
  const char *text;
  std::optional<KeyboardLanguage> expected;  // name "n"
  const char *tag;                           // text form when parsed
};

// The arguments are language, country and script in that order, in the lower case the parsers
// store; an empty string means the part is absent.
KeyboardLanguage lang(const char *l, const char *c, const char *s) { return {"n", l, c, s}; }

TEST(KeyboardLanguage, ParseLanguageTag) {
  // The separator decides what a part means: '-' brings a country and '_' a script. So "en_US"
  // holds the script "us" and is written back as "en_Us", not "en-US". The country must come
  // before the script, nothing may follow them, a separator needs a part after it, and an
  // upper-case language is refused.
  const ParseCase cases[] = {
      {"en-US_Latn", lang("en", "us", "latn"), "en-US_Latn"},
      {"en", lang("en", "", ""), "en"},
      {"en_US", lang("en", "", "us"), "en_Us"},
      {"uz_Arab", lang("uz", "", "arab"), "uz_Arab"},
      {"haw-US", lang("haw", "us", ""), "haw-US"},
      {"zh-Hans", std::nullopt, nullptr},
      {"EN", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"en-", std::nullopt, nullptr},
      {"en-US_", std::nullopt, nullptr},
      {"en_Latn-US", std::nullopt, nullptr},
      {"en-US-x", std::nullopt, nullptr},
      {"en_Latn_x", std::nullopt, nullptr},
      {"-US", std::nullopt, nullptr},
      {"e1", std::nullopt, nullptr},
      {"en-U1", std::nullopt, nullptr},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = KeyboardLanguage::parse_language_tag("n", c.text);
    // Comparing the optionals covers refusals too: a text that should be refused but parses fails
    // here, before the tag is looked at.
    EXPECT_EQ(parsed, c.expected);
    if (parsed && c.tag) {
      EXPECT_EQ(parsed->language_tag(), c.tag);
    }
  }
}

TEST(KeyboardLanguage, ParseLocaleName) {
  // Locale names are read more loosely than tags: '-' and '_' are interchangeable, empty parts as
  // in "de--DE__" are passed over, and whatever follows the country is dropped. The script stands
  // before the country here but after it in the tag, so "sr_Latn_RS" becomes "sr-RS_Latn". An
  // upper-case language is still refused.
  const ParseCase cases[] = {
      {"en_US", lang("en", "us", ""), "en-US"},
      {"sr_Latn_RS", lang("sr", "rs", "latn"), "sr-RS_Latn"},
      {"EN_US", std::nullopt, nullptr},
      {"de--DE__", lang("de", "de", ""), "de-DE"},
      {"zh-Hant-TW-extra", lang("zh", "tw", "hant"), "zh-TW_Hant"},
      {"", std::nullopt, nullptr},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = KeyboardLanguage::parse_locale_name("n", c.text);
    EXPECT_EQ(parsed, c.expected);
    if (parsed && c.tag) {
      EXPECT_EQ(parsed->language_tag(), c.tag);
    }
  }
}

TEST(KeyboardLanguage, TextsBeyondTheBoundAreNoLanguage) {
  // One character over the bound. Together with the accepted text of exactly kMaxLanguageText
  // characters below, this fixes the bound as inclusive.
  std::string long_tag(k::kMaxLanguageText + 1, 'a');
  EXPECT_FALSE(KeyboardLanguage::parse_language_tag("n", long_tag));
  EXPECT_FALSE(KeyboardLanguage::parse_locale_name("n", long_tag));
  // The bound holds for the display name as well as for the parsed text.
  EXPECT_FALSE(KeyboardLanguage::parse_language_tag(long_tag, "en"));
  EXPECT_TRUE(KeyboardLanguage::parse_language_tag("n", std::string(k::kMaxLanguageText, 'a')));
  EXPECT_FALSE(KeyboardLanguage::parse_locale_name("n", "e\xff"));
}

TEST(KeyboardLanguage, Capitalize) {
  EXPECT_EQ(k::to_capitalized("latn"), "Latn");
  // Only the first character is changed; the rest is kept as it is, not lowered.
  EXPECT_EQ(k::to_capitalized("LATN"), "LATN");
  EXPECT_EQ(k::to_capitalized(""), "");
  // The sharp s takes two bytes in UTF-8 and its upper case is the two letters SS, so capitalizing
  // cannot work on one byte. The literal is split because the hex escape would otherwise take in
  // the following "ab" as further digits.
  EXPECT_EQ(k::to_capitalized("\xc3\x9f" "ab"), "SSab");
  EXPECT_EQ((KeyboardLanguage{"n", "x", "", "\xc3\x9fx"}).language_tag(), "x_SSx");
}

TEST(KeyboardLanguage, EqualityComparesNames) {
  // Both values have the same tag, so only the name can make them differ.
  EXPECT_NE((KeyboardLanguage{"English", "en", "", ""}), (KeyboardLanguage{"Englisch", "en", "", ""}));
}

TEST(LayoutTable, Lookups) {
  // Pins the number of rows: adding or removing a layout means changing this figure too.
  EXPECT_EQ(k::layout_table_size(), 143u);
  struct Case {
    const char *prefix, *layout, *name, *tag;
  };
  // Layout names are matched as the table spells them, "Sanksrit" included. Similar names can lead
  // to different languages: "Irish" is English for Ireland, while "IrishExtended" is Irish itself.
  const Case found[] = {
      {"com.apple.keylayout", "US", "English (United States)", "en-US"},
      {"com.apple.keylayout", "ABC", "English", "en"},
      {"com.apple.keylayout", "ABC-India", "English (India)", "en-IN"},
      {"com.apple.keylayout", "Sanksrit", "Sanskrit", "sa"},
      {"com.apple.keylayout", "Serbian-Latin", "Serbian (Latin)", "sr_Latn"},
      {"com.apple.keylayout", "Irish", "English (Ireland)", "en-IE"},
      {"com.apple.keylayout", "IrishExtended", "Irish", "ga"},
      {"com.apple.keylayout", "Norwegian", "Norwegian Bokmål (Norway)", "nb-NO"},
      {"com.apple.inputmethod", "Korean", "Korean", "ko"},
      {"com.apple.inputmethod.Kotoeri", "RomajiTyping", "Japanese", "ja"},
  };
  for (const Case &c : found) {
    SCOPED_TRACE(c.layout);
    auto language = KeyboardLanguage::from_keyboard_layout(c.prefix, c.layout);
    ASSERT_TRUE(language);
    EXPECT_EQ(language->name, c.name);
    EXPECT_EQ(language->language_tag(), c.tag);
  }
  // Matching is exact, with case, and needs prefix and layout together: "Korean" is known under
  // the input method prefix but not under the key layout one.
  const std::pair<const char *, const char *> absent[] = {
      {"com.apple.keylayout", "abc-india"}, {"com.apple.keylayout", "us"},
      {"com.apple.keylayout", "Korean"},    {"com.apple.keylayout", "Sanskrit"},
      {"com.apple.inputmethod", "KanaTyping"}, {"", "US"}};
  for (auto [prefix, layout] : absent) EXPECT_FALSE(KeyboardLanguage::from_keyboard_layout(prefix, layout)) << layout;

  EXPECT_EQ(KeyboardLanguage::from_input_source_id("com.apple.keylayout.US")->language_tag(), "en-US");
  // The identifier is divided at its last dot, giving the prefix "com.apple.inputmethod.Kotoeri"
  // and the layout "KanaTyping"; a text without a dot has no prefix and finds nothing.
  EXPECT_EQ(KeyboardLanguage::from_input_source_id("com.apple.inputmethod.Kotoeri.KanaTyping")->language_code, "ja");
  EXPECT_FALSE(KeyboardLanguage::from_input_source_id("US"));
}

TEST(KeyboardType, FourCharCodes) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  EXPECT_EQ(k::keyboard_type(fourcc("ANSI")), k::KeyboardType::Ansi);
  EXPECT_EQ(k::keyboard_type(fourcc("ISO ")), k::KeyboardType::Iso);
  EXPECT_EQ(k::keyboard_type(fourcc("JIS ")), k::KeyboardType::Jis);
  EXPECT_EQ(k::keyboard_type(fourcc("????")), k::KeyboardType::Unknown);
  EXPECT_TRUE(logs.take().empty());

  EXPECT_EQ(k::keyboard_type(fourcc("KS  ")), k::KeyboardType::Unknown);
  // The enumeration has an Abnt value, but no such code leads to it: the text is reported as
  // unknown like any other.
  EXPECT_EQ(k::keyboard_type(fourcc("ABNT")), k::KeyboardType::Unknown);
  EXPECT_EQ(k::keyboard_type(fourcc("ISO\0")), k::KeyboardType::Unknown);
  EXPECT_EQ(k::keyboard_type(0x09225C01u), k::KeyboardType::Unknown);  // tab, ", \, 0x01
  EXPECT_EQ(k::keyboard_type(0x270A0DFFu), k::KeyboardType::Unknown);  // ', LF, CR, 0xff
  // The warning shows the four bytes in order, highest first, with quotes, backslashes, control
  // characters and bytes such as 0xff escaped, so an odd code cannot break the log line.
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ::testing::ElementsAre("Unknown FourCharCode for layout type: \"KS  \"",
                                     "Unknown FourCharCode for layout type: \"ABNT\"",
                                     "Unknown FourCharCode for layout type: \"ISO\\x00\"",
                                     "Unknown FourCharCode for layout type: \"\\t\\\"\\\\\\x01\"",
                                     "Unknown FourCharCode for layout type: \"\\'\\n\\r\\xff\""));
  EXPECT_EQ(k::keyboard_type_text(k::KeyboardType::UnknownPlatform), "Unknown (unsupported platform)");
  EXPECT_EQ(k::keyboard_type_text(k::KeyboardType::Abnt), "ABNT");
}

}  // namespace

namespace {

TEST(KeyboardLanguage, EmptyViewsWithoutStorage) {
  // A default string_view has a null data pointer as well as zero length, so the parsers must go
  // by the length and not read through the pointer. An empty name is allowed, an empty text is
  // not.
  EXPECT_FALSE(KeyboardLanguage::parse_language_tag(std::string_view{}, std::string_view{}));
  EXPECT_FALSE(KeyboardLanguage::parse_locale_name(std::string_view{}, std::string_view{}));
  EXPECT_EQ(KeyboardLanguage::parse_language_tag(std::string_view{}, "en")->name, "");
  EXPECT_EQ(k::to_capitalized(std::string_view{}), "");
  EXPECT_FALSE(KeyboardLanguage::from_input_source_id(std::string_view{}));
}

}  // namespace

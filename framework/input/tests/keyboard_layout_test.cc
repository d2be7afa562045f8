// The system keyboard layout read through a scripted layout source: change
// detection by identifier and layout type, the language from the table or
// the input source, the text form.
#include <gtest/gtest.h>

#include "keys/keyboard_layout.hpp"

namespace k = zul::input::keys;

namespace {

// Drives the layout update with a source whose answers the tests set by hand. Each update takes
// the previously known layout and returns a new one only if the identifier or the layout type
// differs, so an empty result means either no change or no identifier. The language comes from the
// layout table first and from the input source only when the table has none.
constexpr std::uint32_t kAnsi = 0x414E5349;  // "ANSI"
constexpr std::uint32_t kIso = 0x49534F20;   // "ISO "

class ScriptedLayoutSource final : public k::LayoutSource {
 public:
  std::optional<std::string> identifier;
  std::uint32_t type = kAnsi;
  std::optional<std::pair<std::string, std::string>> language;
  // Counts the questions about the language, which shows whether the table alone was enough.
  int language_reads = 0;

  std::optional<std::string> current_layout_identifier() override { return identifier; }
  std::uint32_t current_layout_type() override { return type; }
  std::optional<std::pair<std::string, std::string>> current_input_source_language() override {
    ++language_reads;
    return language;
  }
};

TEST(SystemKeyboardLayout, UpdateDetectsChanges) {
  ScriptedLayoutSource source;
  EXPECT_FALSE(k::SystemKeyboardLayout::update(source, std::nullopt));  // no identifier

  source.identifier = "com.apple.keylayout.US";
  auto us = k::SystemKeyboardLayout::update(source, std::nullopt);
  ASSERT_TRUE(us);
  EXPECT_EQ(us->language->language_tag(), "en-US");
  EXPECT_EQ(us->keyboard_type, k::KeyboardType::Ansi);
  EXPECT_EQ(source.language_reads, 0);
  EXPECT_EQ(us->text(),
            "\"English (United States)\" (language tag: \"en-US\", layout name: \"com.apple.keylayout.US\", "
            "keyboard type: \"ANSI\")");
  // Same identifier and same type as the layout passed in: nothing to report.
  EXPECT_FALSE(k::SystemKeyboardLayout::update(source, us));

  source.identifier = "com.apple.keylayout.German";
  auto de = k::SystemKeyboardLayout::update(source, us);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->language->language_tag(), "de-DE");
  source.identifier = "com.apple.keylayout.US";
  // The comparison is with the layout passed in, not with any remembered history, so going back to
  // US counts as a change from German.
  EXPECT_TRUE(k::SystemKeyboardLayout::update(source, de));

  // The identifier is still that of the known layout; the type alone makes it a change.
  source.type = kIso;
  auto iso = k::SystemKeyboardLayout::update(source, us);
  ASSERT_TRUE(iso);
  EXPECT_EQ(iso->keyboard_type, k::KeyboardType::Iso);
}

TEST(SystemKeyboardLayout, LanguageFromTheInputSource) {
  ScriptedLayoutSource source;
  source.identifier = "xkb:fr";  // no dot: never looked up in the table
  source.language = std::make_pair("French (France)", "fr-FR");
  auto fr = k::SystemKeyboardLayout::update(source, std::nullopt);
  ASSERT_TRUE(fr);
  EXPECT_EQ(source.language_reads, 1);
  EXPECT_EQ(fr->language->name, "French (France)");

  source.identifier = "com.example.unknown";
  // A language text that does not parse costs only the language: the layout is still returned, and
  // its text form says "Unknown" for both name and tag.
  source.language = std::make_pair("x", "not a tag");
  auto none = k::SystemKeyboardLayout::update(source, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->language);
  EXPECT_EQ(none->text(), "\"Unknown\" (language tag: \"Unknown\", layout name: \"com.example.unknown\", "
                          "keyboard type: \"ANSI\")");
}

}  // namespace

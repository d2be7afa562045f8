// The language of an XKB layout from the XKB registry: the system's own
// files (xkeyboard-config's rules XML, iso-codes) through the layout
// service the viewer uses, and a private registry for the rules the system
// files do not show.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>

#include <support/log_capture.hpp>
#include <support/peer_skip.hpp>
#include <support/temp_dir.h>

#include "keys/keyboard_layout.hpp"
#include "keys/xkb_layout_service.hpp"
#include "keys/xkb_registry.hpp"

namespace k = zul::input::keys;

namespace {

// Layouts the layout table does not hold reach the server with the language
// the system's registry lists first for them (a variant's own list first),
// named through iso-codes; without it they carried no language, and the
// keyboard never announced them.
TEST(XkbRegistry, LayoutsOutsideTheTableTakeTheirLanguageFromTheSystemsRegistry) {
  const bool present = g_file_test("/usr/share/X11/xkb/rules/evdev.xml", G_FILE_TEST_IS_REGULAR) &&
                       g_file_test("/usr/share/xml/iso-codes/iso_639-2.xml", G_FILE_TEST_IS_REGULAR);
  if (!present) ZUL_SKIP_WITHOUT_PEER("the XKB registry or iso-codes is not installed (xkb-data, iso-codes)");
  struct Case {
    const char *layout, *variant, *identifier, *tag, *name;
  };
  const Case cases[] = {
      {"gr", "", "org.xkb.layout.gr", "el", "Greek, Modern (1453-)"},
      {"ua", "", "org.xkb.layout.ua", "uk", "Ukrainian"},
      {"il", "", "org.xkb.layout.il", "he", "Hebrew"},
      {"gr", "polytonic", "org.xkb.layout.gr(polytonic)", "el", "Greek, Modern (1453-)"},  // the layout's list
      {"in", "ben", "org.xkb.layout.in(ben)", "bn", "Bengali"},                             // the variant's own
      {"ph", "", "org.xkb.layout.ph", "en", "English"},
  };
  for (const Case &c : cases) {
    k::XkbLayoutService service("C");
    k::XkbLayoutService::Names names;
    names.layout = c.layout;
    names.variant = c.variant;
    ASSERT_TRUE(service.set_layout(names)) << c.layout;
    auto layout = k::SystemKeyboardLayout::update(service, std::nullopt);
    ASSERT_TRUE(layout) << c.layout;
    EXPECT_EQ(layout->identifier, c.identifier);
    ASSERT_TRUE(layout->language) << c.layout << "(" << c.variant << ")";
    EXPECT_EQ(layout->language->language_tag(), c.tag) << c.layout;
    EXPECT_EQ(layout->language->name, c.name) << c.layout;
  }
  // Layouts of the table keep the table's language.
  k::XkbLayoutService service("C");
  k::XkbLayoutService::Names names;
  names.layout = "de";
  ASSERT_TRUE(service.set_layout(names));
  auto de = k::SystemKeyboardLayout::update(service, std::nullopt);
  ASSERT_TRUE(de && de->language);
  EXPECT_EQ(de->language->language_tag(), "de-DE");
}

void registry_write(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(XkbRegistry, APrivateRegistryAndWhatItLacks) {
  zul::test::TempDir dir("zul-xkb-registry");
  const std::string root = dir / "xkb", data = dir / "data";
  registry_write(root + "/rules/test.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xkbConfigRegistry SYSTEM "xkb.dtd">
<xkbConfigRegistry version="1.1">
  <layoutList>
    <layout>
      <configItem><name>aa</name><languageList><iso639Id>ger</iso639Id><iso639Id>fra</iso639Id></languageList></configItem>
      <variantList>
        <variant><configItem><name>own</name><languageList><iso639Id>chr</iso639Id></languageList></configItem></variant>
        <variant><configItem><name>plain</name></configItem></variant>
      </variantList>
    </layout>
    <layout><configItem><name>bb</name></configItem></layout>
    <layout><configItem><name>dd</name><languageList><iso639Id>spa</iso639Id></languageList></configItem></layout>
    <layout><configItem><name>cc</name><languageList><iso639Id>qqq</iso639Id></languageList></configItem></layout>
  </layoutList>
</xkbConfigRegistry>
)");
  registry_write(data + "/xml/iso-codes/iso_639-2.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<iso_639_entries>
  <iso_639_entry iso_639_2B_code="ger" iso_639_2T_code="deu" iso_639_1_code="de" name="German" />
  <iso_639_entry iso_639_2B_code="chr" iso_639_2T_code="chr" name="Cherokee" />
  <iso_639_entry iso_639_2B_code="spa" iso_639_2T_code="spa" iso_639_1_code="es" name="Spanish; Castilian" />
</iso_639_entries>
)");
  using Language = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::string> roots = {dir / "empty", root}, folders = {data};
  struct Case {
    const char *layout, *variant;
    Language expected;
  };
  const Case cases[] = {
      {"aa", "", Language({"German", "de"})},      // the first of the layout's, by its bibliographic code
      {"aa", "own", Language({"Cherokee", "chr"})},  // no two-letter code: the three letters
      {"aa", "plain", Language({"German", "de"})},  // a variant without a list of its own
      {"aa", "other", Language({"German", "de"})},
      {"bb", "", std::nullopt},                     // a layout that lists no language
      {"zz", "", std::nullopt},                     // not in the registry
      {"cc", "", Language({"Unknown", "qqq"})},     // a code iso-codes does not know
      {"dd", "", Language({"Spanish", "es"})},      // the first of its names
  };
  for (const Case &c : cases)
    EXPECT_EQ(k::xkb_registry_language(roots, folders, "test", c.layout, c.variant), c.expected)
        << c.layout << "(" << c.variant << ")";
  // Rules are a file name under rules/, never a path.
  EXPECT_EQ(k::xkb_registry_language(roots, folders, "../rules/test", "aa", ""), std::nullopt);

  // No registry at all: no language, said once.
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  EXPECT_EQ(k::xkb_registry_language({dir / "empty"}, folders, "evdev", "aa", ""), std::nullopt);
  EXPECT_EQ(k::xkb_registry_language({dir / "empty"}, folders, "evdev", "aa", ""), std::nullopt);
  EXPECT_EQ(logs.take_messages("ZUL:keyboard"),
            std::vector<std::string>{
                "No XKB registry (rules/evdev.xml) found: keyboard layouts outside the layout table have no language"});
}

}  // namespace

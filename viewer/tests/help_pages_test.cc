// The user guide's addresses: which texts the Help menu may hand to the
// desktop's browser, and the defaults file over the build's value.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <glib.h>

#include "model/help_pages.hpp"
#include "platform/user_defaults.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

TEST(HelpPages, OnlyAbsoluteWebAddressesWithAHostAreOpened) {
  struct Case {
    const char *text;
    const char *address;  // nullptr: refused
    const char *why;      // part of the reason
  } cases[] = {
      {"https://guide.example/welcome", "https://guide.example/welcome", ""},
      {"  HTTP://guide.example:8080/a?b=c#d \t", "HTTP://guide.example:8080/a?b=c#d", ""},
      {"", nullptr, "no address"},
      {" \t ", nullptr, "no address"},
      {"file:///etc/passwd", nullptr, "only http and https"},
      {"javascript:alert(1)", nullptr, "only http and https"},
      {"zul://desk.example", nullptr, "only http and https"},
      {"guide.example/welcome", nullptr, "not an address"},
      {"https:///no-host", nullptr, "no host"},
      {"https://guide.example/a b", nullptr, "blanks or control"},
      {"https://guide.example/\n", nullptr, "blanks or control"},
  };
  for (const auto &c : cases) {
    std::string why;
    const auto got = valid_help_address(c.text, &why);
    if (c.address) {
      EXPECT_EQ(got, std::optional<std::string>(c.address)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(HelpPages, TheDefaultsFileNamesEachPageAndAnUnusableEntryLeavesItWithout) {
  zul::test::TempDir dir;
  UserDefaults defaults(dir.path() + "/defaults.ini");
  defaults.set("helpWelcomeURL", std::string("https://guide.example/overview"));
  defaults.set("helpReleaseNotesURL", std::string("ftp://guide.example/notes"));
  EXPECT_EQ(help_page_address(defaults, HelpPage::Welcome), "https://guide.example/overview");
  std::string why;
  EXPECT_FALSE(help_page_address(defaults, HelpPage::ReleaseNotes, &why));
  EXPECT_NE(why.find("helpReleaseNotesURL"), std::string::npos) << why;
  EXPECT_NE(why.find("only http and https"), std::string::npos) << why;
  // Nothing stored: the build's address, which this build leaves empty;
  // the reason says where to set one.
  const auto &troubleshooting = help_page_info(HelpPage::Troubleshooting);
  why.clear();
  const auto built = help_page_address(defaults, HelpPage::Troubleshooting, &why);
  if (std::string(troubleshooting.built_in).empty()) {
    EXPECT_FALSE(built);
    EXPECT_NE(why.find("helpTroubleshootingURL"), std::string::npos) << why;
    EXPECT_NE(why.find("ZUL_HELP_TROUBLESHOOTING_URL"), std::string::npos) << why;
  } else {
    EXPECT_EQ(built, valid_help_address(troubleshooting.built_in));
  }
}

TEST(HelpPages, AnItemWithoutAnAddressOpensThePageInstalledWithTheViewer) {
  zul::test::TempDir dir;
  const std::string help = dir.path() + "/help";
  g_mkdir(help.c_str(), 0700);
  std::ofstream(help + "/troubleshooting.html") << "<title>Troubleshooting</title>";
  std::ofstream(help + "/release-notes.html") << "<title>Release Notes</title>";
  UserDefaults defaults(dir.path() + "/defaults.ini");
  defaults.set("helpWelcomeURL", std::string("https://guide.example/overview"));
  defaults.set("helpReleaseNotesURL", std::string("ftp://guide.example/notes"));
  const auto file_uri = [&](const char *name) {
    gchar *uri = g_filename_to_uri((help + "/" + name).c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
  };
  struct Case {
    HelpPage page;
    std::optional<std::string> want;
    const char *why;  // part of the reason ("" when an address is used)
  } cases[] = {
      // A usable address wins over the installed page.
      {HelpPage::Welcome, "https://guide.example/overview", ""},
      // An address refused: the installed page, and the log says why.
      {HelpPage::ReleaseNotes, file_uri("release-notes.html"), "only http and https"},
      // No address configured: the installed page, and how to set one.
      {HelpPage::Troubleshooting, file_uri("troubleshooting.html"), "helpTroubleshootingURL"},
  };
  for (const auto &c : cases) {
    if (c.page == HelpPage::Troubleshooting && *help_page_info(c.page).built_in) continue;  // a build with one
    std::string why;
    EXPECT_EQ(help_page_target(defaults, c.page, help, &why), c.want) << help_page_info(c.page).title;
    EXPECT_NE(why.find(c.why), std::string::npos) << help_page_info(c.page).title << ": " << why;
  }
  // Neither an address nor the installed page: nothing to open, both said.
  defaults.remove("helpWelcomeURL");
  std::string why;
  if (!*help_page_info(HelpPage::Welcome).built_in) {
    EXPECT_FALSE(help_page_target(defaults, HelpPage::Welcome, help, &why));
    EXPECT_NE(why.find("helpWelcomeURL"), std::string::npos) << why;
    EXPECT_NE(why.find("welcome.html) is missing"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace zul::viewer

// The pages of the user guide that the Help menu opens: where each address
// comes from and which addresses are accepted. The online guide's
// addresses are configuration: the user-defaults key of each page, else the
// address the build was configured with (CMake ZUL_HELP_WELCOME_URL,
// ZUL_HELP_TROUBLESHOOTING_URL, ZUL_HELP_RELEASE_NOTES_URL; empty unless
// set). A page without a usable address opens the copy installed with the
// viewer (share/zulviewer/help); only when that is missing too is its menu
// item disabled, the reason logged once at start-up.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zul::viewer {

class UserDefaults;

enum class HelpPage { Welcome, Troubleshooting, ReleaseNotes };

struct HelpPageInfo {
  HelpPage page;
  const char *title;         // the menu item's title ("Welcome")
  const char *defaults_key;  // "helpWelcomeURL"
  const char *cmake_option;  // "ZUL_HELP_WELCOME_URL"
  const char *built_in;      // the build's address, "" when none
  const char *installed;     // the installed page's file in the help folder, "welcome.html"
};

const std::array<HelpPageInfo, 3> &help_pages();
const HelpPageInfo &help_page_info(HelpPage page);

// An address the desktop's browser may be asked to open: an absolute http
// or https URI with a host, surrounding blanks dropped. Anything else (a
// file, another scheme a local handler would run, a relative or malformed
// text) is refused with the reason in `why`.
std::optional<std::string> valid_help_address(std::string_view text, std::string *why = nullptr);

// The page's address: the user-defaults value when one is stored (even an
// unusable one, which then leaves the page without an address), else the
// build's. None when neither gives a usable address; `why` says what to do.
std::optional<std::string> help_page_address(const UserDefaults &defaults, HelpPage page, std::string *why = nullptr);

// What the page's item opens: the configured address (help_page_address),
// else the page installed in `help_folder` as a file URI (`why` then says
// why no address was used and how to set one). None when neither is there
// (`why` says both).
std::optional<std::string> help_page_target(const UserDefaults &defaults, HelpPage page,
                                            const std::string &help_folder, std::string *why = nullptr);

}  // namespace zul::viewer

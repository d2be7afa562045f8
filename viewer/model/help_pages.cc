/*
 * Each guide page has one row in a fixed table, and the lookups start from that row. The address
 * check is pure text validation; help_page_address applies it to the stored setting or the build's
 * value, and help_page_target falls back to a local file when that yields nothing. A refusal
 * reason travels up through the `why` pointers, with each layer wrapping the text from the one
 * below.
 */
#include "model/help_pages.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "platform/user_defaults.hpp"

#ifndef ZUL_HELP_WELCOME_URL
#define ZUL_HELP_WELCOME_URL ""
#endif
#ifndef ZUL_HELP_TROUBLESHOOTING_URL
#define ZUL_HELP_TROUBLESHOOTING_URL ""
#endif
#ifndef ZUL_HELP_RELEASE_NOTES_URL
#define ZUL_HELP_RELEASE_NOTES_URL ""
#endif

namespace zul::viewer {

const std::array<HelpPageInfo, 3> &help_pages() {
  // Rows must stay in the order of the HelpPage enumerators, because help_page_info uses the enum
  // value as the index: ReleaseNotes is 2 and so reads the third row.
  static const std::array<HelpPageInfo, 3> pages{{
      {HelpPage::Welcome, "Welcome", "helpWelcomeURL", "ZUL_HELP_WELCOME_URL", ZUL_HELP_WELCOME_URL, "welcome.html"},
      {HelpPage::Troubleshooting, "Troubleshooting", "helpTroubleshootingURL", "ZUL_HELP_TROUBLESHOOTING_URL",
       ZUL_HELP_TROUBLESHOOTING_URL, "troubleshooting.html"},
      {HelpPage::ReleaseNotes, "Release Notes", "helpReleaseNotesURL", "ZUL_HELP_RELEASE_NOTES_URL",
       ZUL_HELP_RELEASE_NOTES_URL, "release-notes.html"},
  }};
  return pages;
}

const HelpPageInfo &help_page_info(HelpPage page) { return help_pages()[static_cast<std::size_t>(page)]; }

std::optional<std::string> valid_help_address(std::string_view text, std::string *why) {
  // `why` is optional, so the reason is written only when the caller passed somewhere to put it.
  const auto refuse = [why](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return refuse("no address is set");
  // The unsigned type matters: bytes of 0x80 and above would be negative in a signed char and be
  // refused as control characters. A NUL byte is refused here too, so the c_str() below covers the
  // whole text.
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7f) return refuse("the address holds blanks or control characters");
  const std::string address(text);
  GError *error = nullptr;
  GUri *uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string reason = fmt::format("not an address ({})", error ? error->message : "does not parse");
    g_clear_error(&error);
    return refuse(std::move(reason));
  }
  // Scheme and host pointers belong to `uri`, so the scheme is copied and the host reduced to a
  // flag before the unref.
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char *host = g_uri_get_host(uri);
  const bool has_host = host != nullptr && *host != '\0';
  g_uri_unref(uri);
  if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0 && g_ascii_strcasecmp(scheme.c_str(), "http") != 0)
    return refuse("only http and https addresses are opened");
  if (!has_host) return refuse("the address names no host");
  return address;
}

std::optional<std::string> help_page_address(const UserDefaults &defaults, HelpPage page, std::string *why) {
  const HelpPageInfo &info = help_page_info(page);
  std::string reason;
  if (defaults.contains(info.defaults_key)) {
    const auto stored = defaults.string(info.defaults_key);
    // A key that yields no string is checked as empty text and refused with "no address is set";
    // the build's address is not tried.
    if (auto address = valid_help_address(stored.value_or(""), &reason)) return address;
    if (why)
      *why = fmt::format("the address in {} ({}, key \"{}\") is refused: {}", defaults.path(), info.title,
                         info.defaults_key, reason);
    return std::nullopt;
  }
  if (auto address = valid_help_address(info.built_in, &reason)) return address;
  if (why)
    *why = std::string(info.built_in).empty()
               ? fmt::format("no address is configured for the user guide's \"{}\" page: set \"{}\" in {} or build "
                             "with -D{}=<https address>",
                             info.title, info.defaults_key, defaults.path(), info.cmake_option)
               : fmt::format("the build's address for \"{}\" ({}) is refused: {}", info.title, info.cmake_option,
                             reason);
  return std::nullopt;
}

std::optional<std::string> help_page_target(const UserDefaults &defaults, HelpPage page,
                                            const std::string &help_folder, std::string *why) {
  // The reason is collected locally even when the caller passed no `why`, since both messages
  // below embed it.
  std::string reason;
  if (auto address = help_page_address(defaults, page, &reason)) return address;
  const HelpPageInfo &info = help_page_info(page);
  gchar *path = g_build_filename(help_folder.c_str(), info.installed, nullptr);
  std::optional<std::string> uri;
  if (g_file_test(path, G_FILE_TEST_IS_REGULAR)) {
    // GLib converts only absolute paths, so a relative `help_folder` gives no URI.
    if (gchar *text = g_filename_to_uri(path, nullptr, nullptr)) {
      uri = text;
      g_free(text);
    }
  }
  // `why` is filled on success as well when the local page is used; it stays untouched only when a
  // configured address was returned above.
  if (why)
    *why = uri ? fmt::format("the page installed with the viewer ({})", reason)
               : fmt::format("{}, and the page installed with the viewer ({}) is missing", reason, path);
  g_free(path);
  return uri;
}

}  // namespace zul::viewer

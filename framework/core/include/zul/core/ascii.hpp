// Case folding of protocol and file words (header names, URL schemes, host
// names, option values, file extensions, key names): ASCII letters only.
// <cctype>'s tolower and toupper follow the process's locale, which GTK sets
// from the person's environment; in a Turkish locale tolower('I') is 'I'
// (its lower case is the dotless 'ı', no single byte) and toupper('i') is
// 'i', so "QUIC" folded that way never equals "quic".
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace zul {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = ascii_upper(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// GLib's full Unicode case mappings ("ß" upper-cases to "SS") with the ASCII
// letters mapped as in every locale: in a Turkish or Azeri locale
// g_utf8_strup maps "i" to "İ" and g_utf8_strdown "I" to "ı", which the
// ASCII letters, folded first, never meet. For texts another program or a peer compares (an NTLM user
// name, key names, language tags), never for what only a person reads.
inline std::string invariant_utf8_upper(std::string_view text) {
  if (text.empty()) return {};
  const std::string ascii = ascii_upper(text);
  gchar *up = g_utf8_strup(ascii.data(), static_cast<gssize>(ascii.size()));
  std::string out(up);
  g_free(up);
  return out;
}

inline std::string invariant_utf8_lower(std::string_view text) {
  if (text.empty()) return {};
  const std::string ascii = ascii_lower(text);
  gchar *down = g_utf8_strdown(ascii.data(), static_cast<gssize>(ascii.size()));
  std::string out(down);
  g_free(down);
  return out;
}

}  // namespace zul

// Download names: the Content-Disposition value, the safe name and its
// candidates.
#include "zul/session/download_name.hpp"

#include <fmt/core.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace zul::session {

std::string sanitize_file_name(std::string_view server_name) {
  if (server_name.empty()) return "download";
  // The last "/"-separated component; empty and "." components do not
  // count, and a path that ends in ".." names no file.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= server_name.size()) {
    std::size_t end = server_name.find('/', pos);
    if (end == std::string_view::npos) end = server_name.size();
    std::string_view part = server_name.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last == "..") last = {};
  // No control characters: C0, DEL, and C1 written as UTF-8 (C2 80..C2 9F),
  // including a C1 pair that removing a C0 character would bring together.
  std::string name;
  name.reserve(last.size());
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7F) continue;
    if (c >= 0x80 && c <= 0x9F && !name.empty() && static_cast<unsigned char>(name.back()) == 0xC2) {
      name.pop_back();
      continue;
    }
    name += static_cast<char>(c);
  }
  // No hidden name: a dotfile is what shells and desktops read at start-up
  // (".bashrc", ".profile", ".xsession"), so the leading dots go.
  const std::size_t shown = name.find_first_not_of('.');
  if (shown == std::string::npos) return "download";
  name.erase(0, shown);
  // A launcher the desktop would list or start becomes text.
  if (is_launcher_name(name)) name += ".txt";
  return name;
}

bool is_launcher_name(std::string_view name) {
  constexpr std::string_view kLauncher = ".desktop";
  if (name.size() < kLauncher.size()) return false;
  const std::string_view tail = name.substr(name.size() - kLauncher.size());
  return std::equal(tail.begin(), tail.end(), kLauncher.begin(), kLauncher.end(), [](char a, char b) {
    return g_ascii_tolower(a) == b;
  });
}

std::vector<std::string> candidate_names(std::string_view file_name) {
  std::string_view stem = file_name;
  std::string_view ext;
  const std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = file_name.substr(0, dot);
    ext = file_name.substr(dot);
  }
  std::vector<std::string> names;
  names.reserve(100);
  names.emplace_back(file_name);
  for (int n = 1; n <= 99; ++n) names.push_back(fmt::format("{} ({}){}", stem, n, ext));
  return names;
}

bool is_valid_header_value(std::string_view bytes) noexcept {
  for (unsigned char c : bytes)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
  return true;
}

wuk::Result<ContentDisposition, std::string> parse_content_disposition(const char *value) {
  const std::size_t length = std::strlen(value);
  if (!is_valid_header_value(value) ||
      std::any_of(value, value + length, [](char c) { return static_cast<unsigned char>(c) > 0x7E; }))
    return wuk::err(std::string("'Content-Disposition' header is invalid"));
  const std::string_view text(value, length);
  const std::size_t semi = text.find(';');
  ContentDisposition out;
  out.type = std::string(text.substr(0, semi));
  g_strstrip(out.type.data());
  out.type.resize(std::strlen(out.type.c_str()));
  std::optional<std::string> file_name;
  if (semi != std::string_view::npos) {
    // Decodes RFC 5987 "filename*" values into "filename".
    GHashTable *params = soup_header_parse_semi_param_list(value + semi + 1);
    if (auto *f = static_cast<const char *>(g_hash_table_lookup(params, "filename"))) file_name = f;
    soup_header_free_param_list(params);
  }
  if (out.type.empty() || !file_name) return wuk::err(std::string("cannot get content disposition filename"));
  out.file_name = std::move(*file_name);
  return out;
}

}  // namespace zul::session

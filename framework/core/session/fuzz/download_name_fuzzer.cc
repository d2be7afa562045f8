// libFuzzer target: the file name a server sends for a download (its
// Content-Disposition value, "filename" or RFC 5987 "filename*"), made safe
// for the download folder, with the other names a download may take there
// (the numbered candidates).
//
// Input: the Content-Disposition value up to the first NUL (a header value
// cannot hold one); the whole input is also taken as a decoded file name,
// since "filename*" percent-decodes to any byte.
// Invariants: a safe name is never empty, ".", ".." or dots only, never
// starts with "." nor ends in ".desktop" (any case), holds no
// "/", no NUL and no control character (C0, DEL, C1 in UTF-8), and is safe
// again unchanged; a name that needs nothing removed is kept as it is; every
// candidate, joined to the folder, stays directly inside it.
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_download_name_fuzzer, seeds in framework/core/session/fuzz/corpus/download_name.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "zul/session/download_name.hpp"

namespace {

constexpr const char *kFolder = "/home/user/Downloads";

[[noreturn]] void fail(const char *what, std::string_view name) {
  std::fprintf(stderr, "%s: \"", what);
  for (unsigned char c : name) std::fprintf(stderr, c >= 0x20 && c < 0x7F && c != '"' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\"\n");
  std::abort();
}

bool only_dots(std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; }

// True when the name may be created as it is inside a folder.
bool safe_name(std::string_view s) {
  if (s.empty() || only_dots(s) || s.front() == '.' || zul::session::is_launcher_name(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

void check_inside(const std::string &path, std::string_view name) {
  gchar *dir = g_path_get_dirname(path.c_str());
  gchar *base = g_path_get_basename(path.c_str());
  const bool inside = std::string_view(dir) == kFolder && std::string_view(base) == name;
  g_free(dir);
  g_free(base);
  if (!inside) fail("a name leaves the download folder", path);
}

void check_name(std::string_view server_name) {
  const std::string safe = zul::session::sanitize_file_name(server_name);
  if (!safe_name(safe)) fail("an unsafe name", safe);
  if (zul::session::sanitize_file_name(safe) != safe) fail("a safe name is changed again", safe);
  if (safe_name(server_name) && safe != server_name) fail("a safe name is not kept", server_name);

  const auto candidates = zul::session::candidate_names(safe);
  if (candidates.size() != 100 || candidates.front() != safe) fail("not 100 candidates from the name", safe);
  std::set<std::string> seen;
  for (const auto &c : candidates) {
    if (!safe_name(c)) fail("an unsafe candidate", c);
    if (!seen.insert(c).second) fail("a candidate twice", c);
    gchar *path = g_build_filename(kFolder, c.c_str(), nullptr);
    check_inside(path, c);
    g_free(path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  check_name(input);
  auto parsed = zul::session::parse_content_disposition(input.c_str());
  if (parsed.is_ok()) {
    if (parsed.value().type.empty()) fail("a disposition without a type", input);
    check_name(parsed.value().file_name);
  } else if (parsed.error().empty()) {
    fail("a refused disposition without a reason", input);
  }
  return 0;
}

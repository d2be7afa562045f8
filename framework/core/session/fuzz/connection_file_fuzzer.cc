// libFuzzer target: a ".zul" connection file as the client loads it (a file
// a user was sent, so anything may be in it), read through the C++ and the C
// interface, saved and loaded again.
//
// Invariants: nothing crashes, leaks or reads out of bounds; a file that
// loads is one GLib loads, or that with a byte order mark; it has version 1.0 and every group and key of it (named in UTF-8)
// reads the same through both interfaces (the C one gives no empty text); a saved file loads with
// the same text, boolean and integer in every key; and a text value written
// back into its key (through the key file's escaping) reads back unchanged
// after a save and a load, with no group or key added.
//
// Build with clang-16 and -DZUL_BUILD_FUZZERS=ON, target
// zul_connection_file_fuzzer, seeds in framework/core/session/fuzz/corpus/connection_file.
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zul/zul-connection-file.h>

#include "zul/session/connection_file.hpp"

using zul::session::ConnectionFile;

namespace {

[[noreturn]] void fail(const char *what, const std::string &group = {}, const std::string &key = {}) {
  std::fprintf(stderr, "%s [%s] %s\n", what, group.c_str(), key.c_str());
  std::abort();
}

// One folder for the process, removed at exit: in memory where there is
// /dev/shm (saving a key file syncs it to its disk).
struct Folder {
  std::string path;
  std::string in, out;
  Folder() {
    std::string shm = "/dev/shm/zul-connection-file-fuzz-XXXXXX";
    if (g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) && g_mkdtemp(shm.data())) {
      path = shm;
    } else {
      gchar *dir = g_dir_make_tmp("zul-connection-file-fuzz-XXXXXX", nullptr);
      if (!dir) fail("no temporary folder");
      path = dir;
      g_free(dir);
    }
    in = path + "/in.zul";
    out = path + "/out.zul";
  }
  ~Folder() {
    g_unlink(in.c_str());
    g_unlink(out.c_str());
    g_rmdir(path.c_str());
  }
};

Folder &folder() {
  static Folder f;
  return f;
}

using Keys = std::vector<std::pair<std::string, std::string>>;

// Every group and key of a saved file, as GLib's key file lists them.
bool list_keys(const std::string &path, Keys &keys) {
  GKeyFile *kf = g_key_file_new();
  const bool ok = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr);
  if (ok) {
    gchar **groups = g_key_file_get_groups(kf, nullptr);
    for (gchar **g = groups; *g; ++g) {
      gchar **names = g_key_file_get_keys(kf, *g, nullptr, nullptr);
      for (gchar **k = names; names && *k; ++k) keys.emplace_back(*g, *k);
      g_strfreev(names);
    }
    g_strfreev(groups);
  }
  g_key_file_unref(kf);
  return ok;
}

struct Value {
  bool has_text, has_bool, has_int;
  std::string text;
  bool b;
  std::int32_t i;
  friend bool operator==(const Value &, const Value &) = default;
};

Value read(ConnectionFile &f, const std::string &group, const std::string &key) {
  Value v{};
  auto s = f.string(group, key);
  v.has_text = s.is_ok();
  if (s.is_ok()) v.text = s.value();
  auto b = f.boolean(group, key);
  v.has_bool = b.is_ok();
  if (b.is_ok()) v.b = b.value();
  auto i = f.integer(group, key);
  v.has_int = i.is_ok();
  if (i.is_ok()) v.i = i.value();
  return v;
}

void check_c_interface(const std::string &path, const Keys &keys, ConnectionFile &f) {
  ZulConnectionFile *c = zul_connection_file_new();
  GError *error = nullptr;
  if (!zul_connection_file_load(c, path.c_str(), &error)) fail("the C interface does not load what the C++ one does");
  for (const auto &[group, key] : keys) {
    // The C interface takes UTF-8 names (invalid sequences replaced): a
    // name that is not UTF-8 cannot be asked for there.
    if (!g_utf8_validate(group.c_str(), -1, nullptr) || !g_utf8_validate(key.c_str(), -1, nullptr)) continue;
    const Value v = read(f, group, key);
    gboolean present = FALSE;
    char *text = zul_connection_file_get_string(c, group.c_str(), key.c_str(), &present);
    if ((text != nullptr) != static_cast<bool>(present)) fail("C text and its presence differ", group, key);
    if (text && *text == '\0') fail("the C interface gives an empty text", group, key);
    const bool expect_text = v.has_text && !v.text.empty();
    if (static_cast<bool>(present) != expect_text || (text && v.text != text))
      fail("the C and C++ texts differ", group, key);
    g_free(text);
    const gboolean b = zul_connection_file_get_boolean(c, group.c_str(), key.c_str(), &present);
    if (static_cast<bool>(present) != v.has_bool || (present && static_cast<bool>(b) != v.b))
      fail("the C and C++ booleans differ", group, key);
    const gint i = zul_connection_file_get_int(c, group.c_str(), key.c_str(), &present);
    if (static_cast<bool>(present) != v.has_int || (present && i != v.i)) fail("the C and C++ integers differ", group, key);
  }
  zul_connection_file_unref(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Folder &dir = folder();
  if (!g_file_set_contents(dir.in.c_str(), reinterpret_cast<const char *>(data), static_cast<gssize>(size), nullptr))
    fail("cannot write the input file");

  ConnectionFile file;
  if (auto loaded = file.load(dir.in); loaded.is_err()) {
    if (!loaded.error()) fail("a refused file without an error");
    return 0;
  }
  Keys keys;
  if (!list_keys(dir.in, keys)) {
    // A file an editor saved with a byte order mark (UTF-8, or UTF-16 of
    // either order) loads as its text without the mark, which GLib reads:
    // its keys are those of that file saved. Any other file the connection
    // file loads, GLib loads as it is.
    const bool marked = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ||
                        (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)));
    if (!marked || file.save(dir.out).is_err() || !list_keys(dir.out, keys))
      fail("GLib does not load a file the connection file loaded");
  }
  auto version = file.string("version", "format");
  if (version.is_err() || g_strstrip(version.value().data()) != std::string_view("1.0"))
    fail("a file without version 1.0 loads");

  check_c_interface(dir.in, keys, file);

  // Saved and loaded again: every key reads the same.
  if (file.save(dir.out).is_err()) fail("cannot save a loaded file");
  ConnectionFile saved;
  if (auto loaded = saved.load(dir.out); loaded.is_err()) fail(loaded.error()->message);
  // (A raw value ending in CR is an exception: the save ends its line with
  // LF, and GLib then reads CR LF as the line's end.)
  for (const auto &[group, key] : keys) {
    const Value v = read(file, group, key);
    if (v.has_text && v.text.find('\r') != std::string::npos) continue;
    if (v != read(saved, group, key)) fail("a saved key reads otherwise", group, key);
  }

  // Each text written back into its own key (escaped by the key file) reads
  // back unchanged, and adds no group or key.
  std::vector<std::string> written;
  for (const auto &[group, key] : keys) {
    auto s = file.string(group, key);
    std::string value = s.is_ok() ? s.value() : std::string();
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) value.clear();
    saved.set_string(group, key, value);
    written.push_back(std::move(value));
  }
  if (saved.save(dir.out).is_err()) fail("cannot save the file written back");
  ConnectionFile again;
  if (auto loaded = again.load(dir.out); loaded.is_err()) fail(loaded.error()->message);
  Keys again_keys;
  if (!list_keys(dir.out, again_keys)) fail("GLib does not load the file written back");
  std::sort(again_keys.begin(), again_keys.end());
  Keys sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (again_keys != sorted) fail("writing texts back changed the file's groups or keys");
  for (std::size_t n = 0; n < keys.size(); ++n) {
    // The save writes the version itself.
    if (keys[n].first == "version" && keys[n].second == "format") continue;
    auto s = again.string(keys[n].first, keys[n].second);
    if (s.is_err() || s.value() != written[n]) fail("a text written back reads otherwise", keys[n].first, keys[n].second);
  }
  return 0;
}

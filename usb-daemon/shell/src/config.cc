#include "ivo/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <plist/plist.h>

#include "ivo/paths.hpp"

namespace ivo::config {

namespace {

constexpr const char *kConfigGroup = "settings";

struct ConfigDefault {
  const char *key;
  Value value;
};

// On Linux there is no "localaccounts" group: the socket groups are empty,
// which gives the sockets mode 0666 and leaves admission to the peer check.
const std::vector<ConfigDefault> &config_defaults() {
  static const std::vector<ConfigDefault> table = {
      {"loglevel", std::int64_t{5}},
      {"traceflags", std::int64_t{0}},
      {"control_group", std::string()},
      {"data_group", std::string()},
      {"auth_group", std::string("_zulusb")},
      {"compress", std::int64_t{0}},
      {"fix_usb30", std::int64_t{0}},
      {"update_period", std::int64_t{1}},
      {"max_reconnect_period", std::int64_t{30}},
      {"tcp_scan_time_limit", std::int64_t{5}},
      {"handshake_timeout", std::int64_t{30}},
      {"tcp_sndtimeo", std::int64_t{5}},
      {"tcp_connecttimeo", std::int64_t{3}},
      {"tcp_keepidle", std::int64_t{10}},
      {"tcp_rcvbuf", std::int64_t{1048576}},
      {"tcp_sndbuf", std::int64_t{1048576}},
  };
  return table;
}

std::mutex g_config_mutex;
bool g_config_imported = false;

void config_say(const std::string &text) { std::fprintf(stderr, "config: %s\n", text.c_str()); }

// Stored values are texts of the key file; a number was written as its
// decimal text with the type "i:" before it, a text with "s:".
std::string config_encode(const Value &v) {
  if (auto *n = std::get_if<std::int64_t>(&v)) return "i:" + std::to_string(*n);
  return "s:" + std::get<std::string>(v);
}

std::optional<Value> config_decode(const std::string &raw) {
  if (raw.starts_with("i:")) {
    char *end = nullptr;
    long long n = std::strtoll(raw.c_str() + 2, &end, 10);
    if (end && *end == '\0' && raw.size() > 2) return Value(std::int64_t{n});
    return Value(raw.substr(2));
  }
  if (raw.starts_with("s:")) return Value(raw.substr(2));
  return Value(raw);
}

GKeyFile *config_load(const std::string &path) {
  GKeyFile *kf = g_key_file_new();
  GError *error = nullptr;
  if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      config_say(std::string("cannot read '") + path + "': " + error->message);
    g_clear_error(&error);
  }
  return kf;
}

void config_save(GKeyFile *kf, const std::string &path) {
  g_mkdir_with_parents(paths().stateDir.c_str(), 0755);
  GError *error = nullptr;
  if (!g_key_file_save_to_file(kf, path.c_str(), &error)) {
    config_say(std::string("cannot write '") + path + "': " + error->message);
    g_clear_error(&error);
  } else {
    chmod(path.c_str(), 0644);
  }
}

std::optional<Value> config_from_plist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      // Integers of either sign: libplist keeps the 64-bit pattern.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return Value(static_cast<std::int64_t>(v));
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(std::int64_t{b ? 1 : 0});
    }
    case PLIST_STRING: {
      // Not plist_get_string_val: it stops the process on a text with a
      // NUL byte in it, which a damaged file may hold.
      uint64_t length = 0;
      const char *s = plist_get_string_ptr(node, &length);
      return Value(s ? std::string(s, static_cast<std::size_t>(length)) : std::string());
    }
    default:
      return std::nullopt;  // arrays, data, dates: nothing this daemon reads
  }
}

// Once per process, before the stored values are first touched.
void config_import_legacy_locked() {
  if (g_config_imported) return;
  g_config_imported = true;
  const std::string &legacy = paths().legacySettings;
  if (legacy.empty()) return;
  int fd = ::open(legacy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::close(fd);
  config_say("importing legacy config from: `" + legacy + "`");
  std::ifstream in(legacy, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    config_say("could not load plist");
    return;
  }
  LegacyEntries parsed = parseLegacy(bytes);
  if (!parsed.error.empty()) {
    config_say(parsed.error);
    return;
  }
  GKeyFile *kf = config_load(paths().settingsFile());
  for (auto &[key, value] : parsed.entries) {
    std::fprintf(stderr, "config:   %s\n", key.c_str());
    g_key_file_set_string(kf, kConfigGroup, key.c_str(), config_encode(value).c_str());
  }
  config_save(kf, paths().settingsFile());
  g_key_file_unref(kf);
  std::remove(legacy.c_str());
}

}  // namespace

std::optional<Value> defaultValue(std::string_view key) {
  for (const ConfigDefault &d : config_defaults())
    if (key == d.key) return d.value;
  return std::nullopt;
}

std::optional<Value> get(std::string_view key) {
  if (key == "loglevel" || key == "traceflags") return defaultValue(key);
  {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    config_import_legacy_locked();
    GKeyFile *kf = config_load(paths().settingsFile());
    gchar *raw = g_key_file_get_string(kf, kConfigGroup, std::string(key).c_str(), nullptr);
    g_key_file_unref(kf);
    if (raw) {
      std::string text(raw);
      g_free(raw);
      return config_decode(text);
    }
  }
  return defaultValue(key);
}

void set(std::string_view key, std::optional<Value> value) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  config_import_legacy_locked();
  GKeyFile *kf = config_load(paths().settingsFile());
  std::string k(key);
  if (value)
    g_key_file_set_string(kf, kConfigGroup, k.c_str(), config_encode(*value).c_str());
  else
    g_key_file_remove_key(kf, kConfigGroup, k.c_str(), nullptr);
  config_save(kf, paths().settingsFile());
  g_key_file_unref(kf);
}

std::int32_t leadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    if (v > 0x7FFFFFFFll + 1) v = 0x7FFFFFFFll + 1;
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<std::int32_t>(v);
}

std::int32_t getInt(std::string_view key) {
  auto v = get(key);
  if (!v) return 0;
  if (auto *n = std::get_if<std::int64_t>(&*v)) return static_cast<std::int32_t>(*n);
  return leadingInt(std::get<std::string>(*v));
}

std::string getString(std::string_view key) {
  auto v = get(key);
  if (!v) return {};
  if (auto *s = std::get_if<std::string>(&*v)) return *s;
  return {};
}

bool isTraceEnabled() {
  static const bool on = (getInt("traceflags") & 1) != 0;
  return on;
}

LegacyEntries parseLegacy(std::string_view bytes) {
  LegacyEntries out;
  plist_t root = nullptr;
  if (bytes.size() > 0x7FFFFFFF ||
      (plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root), !root)) {
    out.error = "could not read config";
    if (root) plist_free(root);
    return out;
  }
  if (plist_get_node_type(root) != PLIST_DICT) {
    out.error = "could not read config";
    plist_free(root);
    return out;
  }
  // Only the keys this daemon knows are taken: libplist stops the process
  // when it hands out a key with a NUL byte in it (a damaged file), and a
  // lookup by name never does.
  std::vector<std::string> known;
  for (const ConfigDefault &d : config_defaults()) known.emplace_back(d.key);
  known.emplace_back("optimize-usb-traffic");
  for (const std::string &key : known) {
    plist_t value = plist_dict_get_item(root, key.c_str());
    if (!value) continue;
    if (auto v = config_from_plist(value)) out.entries.emplace_back(key, *v);
  }
  plist_free(root);
  return out;
}

std::vector<std::pair<std::string, Value>> parseStored(std::string_view text) {
  std::vector<std::pair<std::string, Value>> out;
  GKeyFile *kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gsize n = 0;
    gchar **keys = g_key_file_get_keys(kf, kConfigGroup, &n, nullptr);
    for (gsize i = 0; keys && i < n; ++i) {
      gchar *raw = g_key_file_get_string(kf, kConfigGroup, keys[i], nullptr);
      if (raw) {
        if (auto v = config_decode(raw)) out.emplace_back(keys[i], *v);
        g_free(raw);
      }
    }
    g_strfreev(keys);
  }
  g_key_file_unref(kf);
  return out;
}

void resetForTests() {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_config_imported = false;
}

}  // namespace ivo::config

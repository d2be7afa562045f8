/*
 * Finds an XKB layout's language by running two XML files through GLib's markup parser: the rules'
 * registry, which lists language codes by layout and variant, and the iso-codes table, which turns
 * a code into a tag and an English name. The parser callbacks fill a state object, and the
 * finished maps go into one process-wide cache that remembers failures too, so a path is tried
 * once. A lookup holds the cache's lock throughout, takes the first registry that can be read,
 * prefers the variant's languages to the layout's, and translates the first code listed.
 */
#include "keys/xkb_registry.hpp"

#include <glib.h>

#include <cstring>
#include <map>
#include <mutex>

#include <zul/log.hpp>

namespace zul::input::keys {

namespace {

constexpr const char *kXkbRegistryTarget = "ZUL:keyboard";

// Each layout's languages, and each "layout(variant)"'s own where it lists
// any.
using XkbRegistryLanguages = std::map<std::string, std::vector<std::string>>;

// Parser state for one registry file. The stack holds the names of the open elements, outermost
// first; the other members belong to the layout and variant being read and are cleared when the
// next one opens.
struct XkbRegistryParse {
  XkbRegistryLanguages languages;
  std::vector<std::string> stack;
  std::string layout, variant;
  std::vector<std::string> layout_languages, variant_languages;
};

// True when the innermost open elements are exactly `tail`: with layoutList, layout and configItem
// open, {"layout", "configItem"} matches and {"layoutList", "layout"} does not. The size test
// keeps the iterator from starting before the stack's beginning.
bool xkb_registry_in(const XkbRegistryParse &p, std::initializer_list<const char *> tail) {
  if (p.stack.size() < tail.size()) return false;
  auto it = p.stack.end() - static_cast<std::ptrdiff_t>(tail.size());
  for (const char *name : tail)
    if (*it++ != name) return false;
  return true;
}

void xkb_registry_start(GMarkupParseContext *, const gchar *element, const gchar **, const gchar **, gpointer data,
                        GError **) {
  auto *p = static_cast<XkbRegistryParse *>(data);
  // Pushed before the tests here and popped after those in xkb_registry_end, so both see the
  // element itself as the innermost.
  p->stack.emplace_back(element);
  if (xkb_registry_in(*p, {"layoutList", "layout"})) {
    p->layout.clear();
    p->layout_languages.clear();
  } else if (xkb_registry_in(*p, {"layout", "variantList", "variant"})) {
    p->variant.clear();
    p->variant_languages.clear();
  }
}

void xkb_registry_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  auto *p = static_cast<XkbRegistryParse *>(data);
  if (xkb_registry_in(*p, {"layoutList", "layout", "configItem"})) {
    // The layout's own item comes before its variants.
    if (!p->layout.empty()) p->languages[p->layout] = p->layout_languages;
  } else if (xkb_registry_in(*p, {"variantList", "variant"})) {
    // A variant that lists no languages gets no entry, so the lookup falls back to its layout. A
    // layout is stored even with an empty list.
    if (!p->layout.empty() && !p->variant.empty() && !p->variant_languages.empty())
      p->languages[p->layout + "(" + p->variant + ")"] = p->variant_languages;
  }
  p->stack.pop_back();
}

void xkb_registry_text(GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **) {
  auto *p = static_cast<XkbRegistryParse *>(data);
  std::string value(text, length);
  value.erase(0, value.find_first_not_of(" \t\r\n"));
  // For text of whitespace only, the line above has erased everything; here npos + 1 wraps to 0,
  // which is valid on the empty string.
  value.erase(value.find_last_not_of(" \t\r\n") + 1);
  if (value.empty()) return;
  if (xkb_registry_in(*p, {"layoutList", "layout", "configItem", "name"}))
    p->layout = value;
  else if (xkb_registry_in(*p, {"layoutList", "layout", "configItem", "languageList", "iso639Id"}))
    p->layout_languages.push_back(value);
  else if (xkb_registry_in(*p, {"variant", "configItem", "name"}))
    p->variant = value;
  else if (xkb_registry_in(*p, {"variant", "configItem", "languageList", "iso639Id"}))
    p->variant_languages.push_back(value);
}

// `State` must be the type the parser's callbacks cast their data pointer to. After a parse error
// it may be half filled, so callers keep it only on true. A file that cannot be read gives false
// without a log line.
template <typename State>
bool xkb_registry_parse_file(const std::string &path, const GMarkupParser &parser, State &state) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return false;
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &state, nullptr);
  GError *error = nullptr;
  // The end_parse call runs only after a successful parse, so `error` is set at most once; it
  // catches a document that stops with elements still open.
  const bool ok = g_markup_parse_context_parse(context, contents, static_cast<gssize>(length), &error) &&
                  g_markup_parse_context_end_parse(context, &error);
  if (!ok) ZUL_LOG_WARN(kXkbRegistryTarget, "Unable to read {}: {}", path, error != nullptr ? error->message : "");
  g_clear_error(&error);
  g_markup_parse_context_free(context);
  g_free(contents);
  return ok;
}

// ISO 639-2 code (bibliographic or terminology) -> (two-letter code or the
// terminology code, English name).
using XkbRegistryIsoLanguages = std::map<std::string, std::pair<std::string, std::string>>;

void xkb_registry_iso_start(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
                   gpointer data, GError **) {
  if (std::strcmp(element, "iso_639_entry") != 0) return;
  auto *out = static_cast<XkbRegistryIsoLanguages *>(data);
  std::string bibliographic, terminology, two, name;
  for (; *names != nullptr; ++names, ++values) {
    if (std::strcmp(*names, "iso_639_2B_code") == 0) bibliographic = *values;
    else if (std::strcmp(*names, "iso_639_2T_code") == 0) terminology = *values;
    else if (std::strcmp(*names, "iso_639_1_code") == 0) two = *values;
    else if (std::strcmp(*names, "name") == 0) name = *values;
  }
  // "Spanish; Castilian": the first of the names.
  name = name.substr(0, name.find(';'));
  // An entry with ger, deu, de and "German" is stored as (de, German) under both deu and ger.
  // Without a two-letter code the terminology code takes its place; with neither, the entry is
  // skipped.
  std::pair<std::string, std::string> entry{!two.empty() ? two : terminology, name.empty() ? "Unknown" : name};
  if (entry.first.empty()) return;
  if (!terminology.empty()) (*out)[terminology] = entry;
  if (!bibliographic.empty()) (*out)[bibliographic] = entry;
}

struct XkbRegistryCache {
  std::mutex lock;
  std::map<std::string, std::optional<XkbRegistryLanguages>> registries;  // by file
  std::map<std::string, std::optional<XkbRegistryIsoLanguages>> iso;               // by file
  bool said_missing = false;
};

XkbRegistryCache &xkb_registry_cache() {
  static XkbRegistryCache cache;
  return cache;
}

// The cache entry is made before the file is read, so a missing or malformed file leaves an empty
// optional and is not tried again. The pointer returned aims into a map node, which later
// insertions do not move. The caller must hold the cache's lock.
const XkbRegistryLanguages *xkb_registry_of(XkbRegistryCache &cache, const std::string &path) {
  auto [it, fresh] = cache.registries.try_emplace(path);
  if (fresh && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    static const GMarkupParser parser{xkb_registry_start, xkb_registry_end, xkb_registry_text, nullptr, nullptr};
    XkbRegistryParse state;
    if (xkb_registry_parse_file(path, parser, state)) it->second = std::move(state.languages);
  }
  return it->second ? &*it->second : nullptr;
}

const XkbRegistryIsoLanguages *xkb_registry_iso_of(XkbRegistryCache &cache, const std::string &path) {
  auto [it, fresh] = cache.iso.try_emplace(path);
  if (fresh && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    static const GMarkupParser parser{xkb_registry_iso_start, nullptr, nullptr, nullptr, nullptr};
    XkbRegistryIsoLanguages state;
    if (xkb_registry_parse_file(path, parser, state)) it->second = std::move(state);
  }
  return it->second ? &*it->second : nullptr;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> xkb_registry_language(
    const std::vector<std::string> &include_paths, const std::vector<std::string> &language_folders,
    std::string_view rules, std::string_view layout, std::string_view variant) {
  // Names are XKB words; anything that could leave the rules folder is not.
  const std::string ruleset = rules.empty() ? std::string("evdev") : std::string(rules);
  if (ruleset.find('/') != std::string::npos || ruleset.find("..") != std::string::npos || layout.empty())
    return std::nullopt;
  XkbRegistryCache &cache = xkb_registry_cache();
  std::lock_guard guard(cache.lock);
  const XkbRegistryLanguages *registry = nullptr;
  for (const std::string &root : include_paths) {
    registry = xkb_registry_of(cache, root + "/rules/" + ruleset + ".xml");
    if (registry != nullptr) break;
  }
  if (registry == nullptr) {
    // One flag serves every ruleset: only the first failed search warns.
    if (!std::exchange(cache.said_missing, true))
      ZUL_LOG_WARN(kXkbRegistryTarget,
                   "No XKB registry (rules/{}.xml) found: keyboard layouts outside the layout table have no language",
                   ruleset);
    return std::nullopt;
  }
  const std::vector<std::string> *codes = nullptr;
  if (!variant.empty())
    if (auto it = registry->find(std::string(layout) + "(" + std::string(variant) + ")"); it != registry->end())
      codes = &it->second;
  if (codes == nullptr)
    if (auto it = registry->find(std::string(layout)); it != registry->end()) codes = &it->second;
  if (codes == nullptr || codes->empty()) return std::nullopt;
  const std::string &code = codes->front();
  for (const std::string &folder : language_folders) {
    const XkbRegistryIsoLanguages *iso = xkb_registry_iso_of(cache, folder + "/xml/iso-codes/iso_639-2.xml");
    if (iso == nullptr) continue;
    // The table holds (tag, name), the result is (name, tag). The first folder with a readable
    // table decides: a code it lacks is not looked for in later folders.
    if (auto it = iso->find(code); it != iso->end()) return std::make_pair(it->second.second, it->second.first);
    break;
  }
  return std::make_pair(std::string("Unknown"), code);
}

std::vector<std::string> xkb_registry_data_folders() {
  std::vector<std::string> out;
  for (const gchar *const *dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) out.emplace_back(*dir);
  return out;
}

}  // namespace zul::input::keys

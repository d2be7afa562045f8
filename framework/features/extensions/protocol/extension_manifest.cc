#include "extension_manifest.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "zul/core/fatal.hpp"

namespace zul::features::extensions {

namespace {

using nlohmann::json;

// An input iterator that publishes how far the JSON reader has read, so the
// checks made while reading can say where they stopped.
struct TrackedIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  const char *p = nullptr;
  const char **reached = nullptr;
  reference operator*() const { return *p; }
  TrackedIter &operator++() {
    ++p;
    *reached = p;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackedIter &a, const TrackedIter &b) { return a.p == b.p; }
};

struct Where {
  std::size_t line = 1, column = 1;
};

Where where_at(std::string_view text, std::size_t offset) {
  Where w;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++w.line;
      w.column = 1;
    } else {
      ++w.column;
    }
  }
  return w;
}

// Builds the document and refuses repeated keys; remembers where each value
// of the outer object or array ended.
class Reader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  Reader(json &out, const char **reached, const char *begin) : Base(out, false), reached_(reached), begin_(begin) {}

  std::size_t offset() const { return static_cast<std::size_t>(*reached_ - begin_); }

  bool null() { return value_done(Base::null()); }
  bool boolean(bool v) { return value_done(Base::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return value_done(Base::number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value_done(Base::number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t &s) { return value_done(Base::number_float(v, s)); }
  bool string(json::string_t &v) { return value_done(Base::string(v)); }
  bool binary(json::binary_t &v) { return value_done(Base::binary(v)); }
  bool start_object(std::size_t n) {
    if (in_metrics_array()) {
      current_metric_entry_ = metric_entries_;
      in_metrics_entry_ = true;
    }
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool key(json::string_t &k) {
    if (!keys_.back().insert(k).second) {
      // A repeated key refuses the manifest; inside an entry of "metrics"
      // it refuses only that entry, which the metrics reader reports.
      if (depth() == 3 && in_metrics_entry_) {
        metric_entry_duplicates.emplace(current_metric_entry_, k);
      } else if (depth() == 1) {
        error = fmt::format("duplicate field `{}`", k);
        error_offset = offset();
        return false;
      }
    }
    if (keys_.size() == 1 && !in_array_) current_key_ = k;
    return Base::key(k);
  }
  bool end_object() {
    keys_.pop_back();
    if (depth() == 2) in_metrics_entry_ = false;
    const bool r = Base::end_object();
    if (depth() == 0) end_offset = offset();
    return value_done(r);
  }
  bool start_array(std::size_t n) {
    if (depth() == 0) in_array_ = true;
    keys_.emplace_back();
    return Base::start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    const bool r = Base::end_array();
    if (depth() == 0) end_offset = offset();
    return value_done(r);
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) {
    // The library's text is "[json.exception...] parse error at line L,
    // column C: what"; keep "what" and say where in our own form.
    std::string text = ex.what();
    if (const auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
    error = std::move(text);
    error_offset = position > 0 ? position - 1 : 0;
    return false;
  }

  std::optional<std::string> error;
  std::size_t error_offset = 0;
  std::size_t end_offset = 0;
  std::map<std::string, std::size_t> key_offsets;     // object form
  std::vector<std::size_t> element_offsets;           // array form
  std::map<std::size_t, std::string> metric_entry_duplicates;

 private:
  std::size_t depth() const { return keys_.size(); }
  bool in_metrics_array() const { return depth() == 2 && !in_array_ && current_key_ == "metrics"; }
  bool value_done(bool r) {
    if (in_metrics_array()) ++metric_entries_;
    if (depth() == 1) {
      if (in_array_)
        element_offsets.push_back(offset());
      else
        key_offsets[current_key_] = offset();
    }
    return r;
  }

  const char **reached_;
  const char *begin_;
  std::vector<std::set<std::string>> keys_;
  bool in_array_ = false;
  std::string current_key_;
  std::size_t metric_entries_ = 0;
  std::size_t current_metric_entry_ = 0;
  bool in_metrics_entry_ = false;
};

std::string describe(const json &v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

constexpr std::array<std::string_view, 8> kKeys = {"name",         "description",     "path",
                                                   "start_on_server", "start_on_client", "virtual_channel_namespace",
                                                   "termination_timeout", "metrics"};

}  // namespace

wuk::Result<ManifestFields, std::string> parse_manifest_text(std::string_view text) {
  json doc;
  const char *reached = text.data();
  Reader reader(doc, &reached, text.data());
  TrackedIter first{text.data(), &reached}, last{text.data() + text.size(), &reached};
  const auto at = [&](const std::string &what, std::size_t offset) {
    const Where w = where_at(text, offset);
    return wuk::err(fmt::format("{} at line {} column {}", what, w.line, w.column));
  };
  // strict: only whitespace may follow the value.
  if (!json::sax_parse(first, last, &reader, json::input_format_t::json, true) || reader.error) {
    return at(reader.error.value_or("invalid manifest"), reader.error_offset);
  }

  const bool is_array = doc.is_array();
  if (!doc.is_object() && !is_array) return at(fmt::format("invalid type: {}, expected a manifest object", describe(doc)), reader.end_offset);
  if (is_array && doc.size() != kKeys.size())
    return at(fmt::format("invalid length {}, expected an array of {} values", doc.size(), kKeys.size()),
              reader.end_offset);

  // The value of one key (nullptr when absent) and where to report it.
  const auto value_of = [&](std::size_t index) -> std::pair<const json *, std::size_t> {
    if (is_array) return {&doc[index], reader.element_offsets.at(index)};
    const auto it = doc.find(std::string(kKeys[index]));
    if (it == doc.end()) return {nullptr, reader.end_offset};
    return {&*it, reader.key_offsets[std::string(kKeys[index])]};
  };

  ManifestFields f;
  std::optional<std::string> failure;
  std::size_t failure_offset = 0;
  const auto fail = [&](std::string what, std::size_t offset) {
    if (!failure) {
      failure = std::move(what);
      failure_offset = offset;
    }
  };
  const auto required_string = [&](std::size_t i, std::string &out) {
    auto [v, off] = value_of(i);
    if (!v)
      fail(fmt::format("missing field `{}`", kKeys[i]), off);
    else if (!v->is_string())
      fail(fmt::format("invalid type: {}, expected a string for `{}`", describe(*v), kKeys[i]), off);
    else
      out = v->get<std::string>();
  };
  const auto required_bool = [&](std::size_t i, bool &out) {
    auto [v, off] = value_of(i);
    if (!v)
      fail(fmt::format("missing field `{}`", kKeys[i]), off);
    else if (!v->is_boolean())
      fail(fmt::format("invalid type: {}, expected a boolean for `{}`", describe(*v), kKeys[i]), off);
    else
      out = v->get<bool>();
  };
  required_string(0, f.name);
  required_string(1, f.description);
  required_string(2, f.path);
  required_bool(3, f.start_on_server);
  required_bool(4, f.start_on_client);
  if (auto [v, off] = value_of(5); v && !v->is_null()) {
    if (!v->is_string())
      fail(fmt::format("invalid type: {}, expected a string or null for `{}`", describe(*v), kKeys[5]), off);
    else
      f.virtual_channel_namespace = v->get<std::string>();
  }
  if (auto [v, off] = value_of(6); v && !v->is_null()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xffffffffu)
      f.termination_timeout = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    else if (v->is_number_integer() && !v->is_number_unsigned())
      fail(fmt::format("invalid value: {}, expected an integer from 0 to 4294967295 for `{}`", describe(*v), kKeys[6]),
           off);
    else if (v->is_number_unsigned())
      fail(fmt::format("invalid value: {}, expected an integer from 0 to 4294967295 for `{}`", describe(*v), kKeys[6]),
           off);
    else
      fail(fmt::format("invalid type: {}, expected an integer from 0 to 4294967295 for `{}`", describe(*v), kKeys[6]),
           off);
  }
  if (auto [v, off] = value_of(7); v && !v->is_null()) f.metrics = *v;
  f.metric_entry_duplicates = std::move(reader.metric_entry_duplicates);
  if (failure) return at(*failure, failure_offset);
  return f;
}

namespace {

std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto j = path.find('/', i);
    const auto part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!part.empty()) out.push_back(part);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// "." dropped, each ".." removing the component before it.
std::vector<std::string> normalised_components(const std::string &path) {
  std::vector<std::string> out;
  for (auto &c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool begins_with(const std::vector<std::string> &path, const std::vector<std::string> &root) {
  if (path.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return false;
  return true;
}

std::optional<std::string> real_path(const std::string &path) {
  char *r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  std::free(r);
  return out;
}

wuk::Result<std::string, std::string> resolve_executable(const std::string &manifest_path, const std::string &path,
                                                         const ManifestRules &rules) {
  if (g_path_is_absolute(path.c_str())) return path;
  if (rules.party == Party::Third) return wuk::err(std::string("Relative path not supported for third-party extensions"));
  char *dir = g_path_get_dirname(manifest_path.c_str());
  const std::string folder = dir;
  g_free(dir);
  if (folder.empty() || folder == ".")
    return wuk::err(std::string("Failed to parse relative path: could not get manifest parent dir"));
  if (rules.bundle_root.empty()) return wuk::err(std::string("Failed to get bundle root directory"));
  const std::string joined = folder + "/" + path;
  const auto escapes = wuk::err(std::string("Extension path escapes bundle directory"));
  if (!begins_with(normalised_components(joined), normalised_components(rules.bundle_root))) return escapes;
  // A link below the bundle may point anywhere: where the file really is
  // must be below where the bundle really is.
  if (const auto real = real_path(joined)) {
    const auto root = real_path(rules.bundle_root).value_or(rules.bundle_root);
    if (!begins_with(components(*real), components(root))) return escapes;
  }
  return joined;
}

}  // namespace

wuk::Result<ZulExtensionManifest *, std::string> read_manifest(const std::string &manifest_path,
                                                               const ManifestRules &rules) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(manifest_path.c_str(), &contents, &length, &error)) {
    std::string text = fmt::format("Failed to read file: {}", error->message);
    g_error_free(error);
    return wuk::err(std::move(text));
  }
  std::string text(contents, length);
  g_free(contents);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return wuk::err(std::string("Failed to read file: stream did not contain valid UTF-8"));

  auto fields = parse_manifest_text(text);
  if (fields.is_err()) return wuk::err(fmt::format("Failed to parse json: {}", fields.error()));
  auto &f = fields.value();
  auto path = resolve_executable(manifest_path, f.path, rules);
  if (path.is_err()) return wuk::err(std::move(path).error());

  auto *m = new ZulExtensionManifest();
  m->name = std::move(f.name);
  m->description = std::move(f.description);
  m->path = std::move(path).value();
  m->virtual_channel_namespace = std::move(f.virtual_channel_namespace);
  m->termination_timeout = f.termination_timeout;
  m->definitions = parse_definitions(m->name, f.metrics, f.metric_entry_duplicates);
  m->metrics = std::move(f.metrics);
  m->start_on_server = f.start_on_server;
  m->start_on_client = f.start_on_client;
  m->manifest_path = manifest_path;
  return m;
}

}  // namespace zul::features::extensions

namespace ext = zul::features::extensions;

G_DEFINE_BOXED_TYPE(ZulExtensionManifest, zul_extension_manifest, zul_extension_manifest_ref,
                    zul_extension_manifest_unref)

ZulExtensionManifest *zul_extension_manifest_from_path(const char *path, GError **error) {
  ZUL_REQUIRE_NON_NULL(path);
  auto r = ext::read_manifest(path, ext::ManifestRules{ext::Party::Third, {}});
  if (r.is_err()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, r.error().c_str());
    return nullptr;
  }
  return r.value();
}

ZulExtensionManifest *zul_extension_manifest_ref(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  if (manifest->refs.fetch_add(1, std::memory_order_relaxed) == G_MAXINT) zul::fatal("reference count overflow");
  return manifest;
}

void zul_extension_manifest_unref(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  if (manifest->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete manifest;
}

char *zul_extension_manifest_get_name(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return g_strdup(manifest->name.c_str());
}

char *zul_extension_manifest_get_description(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return g_strdup(manifest->description.c_str());
}

char *zul_extension_manifest_get_path(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return g_strdup(manifest->path.c_str());
}

char *zul_extension_manifest_get_manifest_path(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return g_strdup(manifest->manifest_path.c_str());
}

char *zul_extension_manifest_get_virtual_channel_namespace(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return manifest->virtual_channel_namespace ? g_strdup(manifest->virtual_channel_namespace->c_str()) : nullptr;
}

guint zul_extension_manifest_get_termination_timeout(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return manifest->termination_timeout.value_or(0);
}

gboolean zul_extension_manifest_get_start_on_server(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return manifest->start_on_server;
}

gboolean zul_extension_manifest_get_start_on_client(ZulExtensionManifest *manifest) {
  ZUL_REQUIRE_THIS(manifest);
  return manifest->start_on_client;
}

// Connection files on GLib's key file.
#include "zul/session/connection_file.hpp"

#include <atomic>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>
#include <zul/core/utf8.hpp>
#include <zul/zul-connection-file.h>

namespace zul::session {

namespace {
constexpr std::string_view kConnectionFileTarget = "ZUL:connection-file";
constexpr const char *kVersionGroup = "version";
constexpr const char *kFormatKey = "format";
}  // namespace

ConnectionFile::ConnectionFile() : key_file_(g_key_file_new()) {}
ConnectionFile::~ConnectionFile() { g_key_file_unref(key_file_); }

bool ConnectionFile::load(const std::string &path, GError **error) {
  std::lock_guard lock(mutex_);
  ZUL_LOG_INFO(kConnectionFileTarget, "Loading connection file: {}", path);
  if (!g_key_file_load_from_file(key_file_, path.c_str(), G_KEY_FILE_NONE, error)) return false;
  // A value with an invalid escape sequence comes with a text and an error:
  // the version cannot be read.
  GError *format_error = nullptr;
  char *format = g_key_file_get_string(key_file_, kVersionGroup, kFormatKey, &format_error);
  if (!format || format_error) {
    g_free(format);
    if (format_error) g_propagate_error(error, format_error);
    return false;
  }
  std::string version = g_strstrip(format);
  g_free(format);
  if (version != "1.0") {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "Wrong version specified in connection file: %%%s", version.c_str());
    return false;
  }
  return true;
}

bool ConnectionFile::save(const std::string &path, GError **error) {
  std::lock_guard lock(mutex_);
  ZUL_LOG_INFO(kConnectionFileTarget, "Saving connection file: {}", path);
  g_key_file_set_string(key_file_, kVersionGroup, kFormatKey, "1.0");
  return g_key_file_save_to_file(key_file_, path.c_str(), error);
}

GResult<std::string> ConnectionFile::string(const std::string &group, const std::string &key) {
  std::lock_guard lock(mutex_);
  GResult<std::string> r;
  char *v = g_key_file_get_string(key_file_, group.c_str(), key.c_str(), &r.error);
  if (v) {
    r.value = v;
    g_free(v);
  }
  return r;
}

GResult<bool> ConnectionFile::boolean(const std::string &group, const std::string &key) {
  std::lock_guard lock(mutex_);
  GResult<bool> r;
  r.value = g_key_file_get_boolean(key_file_, group.c_str(), key.c_str(), &r.error);
  return r;
}

GResult<std::int32_t> ConnectionFile::integer(const std::string &group, const std::string &key) {
  std::lock_guard lock(mutex_);
  GResult<std::int32_t> r;
  r.value = g_key_file_get_integer(key_file_, group.c_str(), key.c_str(), &r.error);
  return r;
}

void ConnectionFile::set_string(const std::string &group, const std::string &key, const std::string &value) {
  std::lock_guard lock(mutex_);
  // The key file escapes line breaks, tabs and backslashes: the value stays
  // one value whatever it holds.
  g_key_file_set_string(key_file_, group.c_str(), key.c_str(), value.c_str());
}

void ConnectionFile::set_boolean(const std::string &group, const std::string &key, bool value) {
  std::lock_guard lock(mutex_);
  g_key_file_set_boolean(key_file_, group.c_str(), key.c_str(), value);
}

void ConnectionFile::set_int(const std::string &group, const std::string &key, std::int32_t value) {
  std::lock_guard lock(mutex_);
  g_key_file_set_integer(key_file_, group.c_str(), key.c_str(), value);
}

}  // namespace zul::session

// ---- C interface ---------------------------------------------------------------

struct _ZulConnectionFile {
  std::atomic<int> refs{1};
  zul::session::ConnectionFile inner;
};

namespace {

// Group and key names that would break the file ("]" or a line break in a
// group, "=" or a line break in a key) are refused by the key file itself
// (a critical, nothing stored).
std::string text_arg(const char *text, std::string_view name) {
  zul::require_non_null(text, name);
  return zul::utf8_lossy(text);
}

void set_present(gboolean *present, bool value) {
  if (present) *present = value;
}

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_connection_file_get_type, "ZulConnectionFile", zul_connection_file_ref,
                          zul_connection_file_unref)

ZulConnectionFile *zul_connection_file_new(void) { return new _ZulConnectionFile(); }

ZulConnectionFile *zul_connection_file_ref(ZulConnectionFile *file) {
  ZUL_REQUIRE_THIS(file);
  file->refs.fetch_add(1, std::memory_order_relaxed);
  return file;
}

void zul_connection_file_unref(ZulConnectionFile *file) {
  ZUL_REQUIRE_THIS(file);
  if (file->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete file;
}

gboolean zul_connection_file_load(ZulConnectionFile *file, const char *path, GError **error) {
  ZUL_REQUIRE_THIS(file);
  ZUL_REQUIRE_NON_NULL(path);
  return file->inner.load(path, error);
}

gboolean zul_connection_file_save(ZulConnectionFile *file, const char *path, GError **error) {
  ZUL_REQUIRE_THIS(file);
  ZUL_REQUIRE_NON_NULL(path);
  return file->inner.save(path, error);
}

char *zul_connection_file_get_string(ZulConnectionFile *file, const char *group, const char *key,
                                     gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.string(g, k);
  if (r.error) g_error_free(r.error);
  bool ok = !r.error && !r.value.empty();
  set_present(present, ok);
  return ok ? g_strdup(r.value.c_str()) : nullptr;
}

gboolean zul_connection_file_get_boolean(ZulConnectionFile *file, const char *group, const char *key,
                                         gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.boolean(g, k);
  bool ok = !r.error;
  if (r.error) g_error_free(r.error);
  set_present(present, ok);
  return ok && r.value;
}

gint zul_connection_file_get_int(ZulConnectionFile *file, const char *group, const char *key, gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.integer(g, k);
  bool ok = !r.error;
  if (r.error) g_error_free(r.error);
  set_present(present, ok);
  return ok ? r.value : 0;
}

void zul_connection_file_set_string(ZulConnectionFile *file, const char *group, const char *key,
                                    const char *value) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto v = text_arg(value, "value");
  file->inner.set_string(g, k, v);
}

void zul_connection_file_set_boolean(ZulConnectionFile *file, const char *group, const char *key, gboolean value) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  file->inner.set_boolean(g, k, value);
}

void zul_connection_file_set_int(ZulConnectionFile *file, const char *group, const char *key, gint value) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  file->inner.set_int(g, k, value);
}

}  // extern "C"

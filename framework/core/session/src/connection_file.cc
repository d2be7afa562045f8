// Connection files on GLib's key file.
#include "zul/session/connection_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <glib/gstdio.h>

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

namespace {

// A connection file is a few lines; a larger one is no connection file.
constexpr gsize kMaxFileBytes = 1 << 20;

GError *file_error(int code) {
  return g_error_new_literal(G_FILE_ERROR, g_file_error_from_errno(code), g_strerror(code));
}

// The bytes of `path` into `out`, or the reason they are no connection
// file's. Opened without blocking and judged before a byte is read: a pipe
// (a FIFO a link pointed at) blocked the program in its open until a
// writer came, and a device such as /dev/zero was read without end.
bool read_file_bytes(const std::string &path, std::string &out, GError **error) {
  const int fd = g_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    *error = file_error(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *error = file_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = g_error_new_literal(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
                                 "Not a regular file (a folder, a device or a pipe): open a connection file "
                                 "saved on disk");
  } else {
    // Read up to one byte past the limit: a file that grew since fstat is
    // caught too.
    out.clear();
    char buffer[16384];
    ok = true;
    while (out.size() <= kMaxFileBytes) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = file_error(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    if (ok && out.size() > kMaxFileBytes) {
      *error = g_error_new(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
                           "Too large for a connection file (more than %" G_GSIZE_FORMAT
                           " bytes; one holds a few lines)",
                           kMaxFileBytes);
      ok = false;
    }
  }
  close(fd);
  return ok;
}

// The file's bytes loaded into `key_file` without a leading byte order
// mark (UTF-8, or UTF-16 of either order converted to UTF-8); whether that
// loaded. A function of this file only, so that the library exports no new
// name for it.
bool load_marked(GKeyFile *key_file, const std::string &bytes_read) {
  const char *data = bytes_read.data();
  const gsize length = bytes_read.size();
  const auto *bytes = reinterpret_cast<const unsigned char *>(data);
  const char *from = nullptr;
  gsize skip = 0;
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    skip = 3;
  } else if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    from = "UTF-16LE";
    skip = 2;
  } else if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    from = "UTF-16BE";
    skip = 2;
  }
  bool loaded = false;
  if (skip && !from) {
    loaded = g_key_file_load_from_data(key_file, data + skip, length - skip, G_KEY_FILE_NONE, nullptr);
  } else if (from) {
    gsize written = 0;
    gchar *text = g_convert(data + skip, static_cast<gssize>(length - skip), "UTF-8", from, nullptr, &written, nullptr);
    if (text) loaded = g_key_file_load_from_data(key_file, text, written, G_KEY_FILE_NONE, nullptr);
    g_free(text);
  }
  return loaded;
}

// A text value as read: the text after "=" as written (the key file drops
// the blanks right after "="), with the key file's escapes taken as such
// only when every backslash of the value begins one: "\\", "\n", "\r" and
// "\t" anywhere, "\s" in the blanks it begins with; which is how the key
// file, this library and the viewer write a backslash, a line break, a tab
// and a leading blank. A value with any other backslash ("pa\ss" typed as a
// password, "DOMAIN\user") is the text written; read as escapes, the first
// lost its backslash and the second failed as a value that cannot be read.
std::string text_value(std::string_view raw) {
  std::string out;
  bool leading = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out += c;
      leading = leading && (c == ' ' || c == '\t');
      continue;
    }
    const char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
    switch (next) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 's':
        if (!leading) return std::string(raw);
        out += ' ';
        break;
      default: return std::string(raw);
    }
    if (next != 's' && next != 't') leading = false;
    ++i;
  }
  return out;
}

}  // namespace

ConnectionFile::ConnectionFile() : key_file_(g_key_file_new()) {}
ConnectionFile::~ConnectionFile() { g_key_file_unref(key_file_); }

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ConnectionFile::load(const std::string &path) {
  std::lock_guard lock(mutex_);
  ZUL_LOG_INFO(kConnectionFileTarget, "Loading connection file: {}", path);
  GError *error = nullptr;
  std::string bytes;
  if (!read_file_bytes(path, bytes, &error)) return wuk::err(wuk::capi::GErrorPtr(error));
  // GLib's "does not have group" told a person nothing of an empty file;
  // the code stays that of the missing version group, which C callers test.
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos)
    return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(
        G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
        "The file is empty (a connection file holds a [connect] group with host=...)")));
  if (!g_key_file_load_from_data(key_file_, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
    // A file saved by an editor that marks its encoding (a UTF-8 byte order
    // mark, or UTF-16 as "Unicode") is the same connection file: read it
    // as UTF-8 without the mark. Anything else keeps the key file's words.
    if (!g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE) &&
        !g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING))
      return wuk::err(wuk::capi::GErrorPtr(error));
    if (!load_marked(key_file_, bytes)) return wuk::err(wuk::capi::GErrorPtr(error));
    g_clear_error(&error);
  }
  // A value with an invalid escape sequence comes with a text and an error:
  // the version cannot be read.
  char *format = g_key_file_get_string(key_file_, kVersionGroup, kFormatKey, &error);
  if (!format || error) {
    g_free(format);
    // A file written by hand without its first two lines was said as
    // GLib's 'Key file does not have group "version"': the code is kept,
    // the words say what the file lacks.
    if (error && (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND) ||
                  g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND))) {
      const int code = error->code;
      g_clear_error(&error);
      return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(
          G_KEY_FILE_ERROR, code, "No [version] group with format=1.0, the two lines a connection file begins with")));
    }
    if (error) return wuk::err(wuk::capi::GErrorPtr(error));
    return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                                                             "No format in connection file")));
  }
  std::string version = g_strstrip(format);
  g_free(format);
  if (version != "1.0") {
    return wuk::err(wuk::capi::GErrorPtr(g_error_new(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                                                     "Wrong version specified in connection file: %s "
                                                     "(this version reads format=1.0 in [version])",
                                                     version.c_str())));
  }
  return wuk::ok;
}


wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ConnectionFile::save(const std::string &path) {
  std::lock_guard lock(mutex_);
  ZUL_LOG_INFO(kConnectionFileTarget, "Saving connection file: {}", path);
  g_key_file_set_string(key_file_, kVersionGroup, kFormatKey, "1.0");
  GError *error = nullptr;
  if (!g_key_file_save_to_file(key_file_, path.c_str(), &error)) return wuk::err(wuk::capi::GErrorPtr(error));
  return wuk::ok;
}

wuk::Result<std::string, wuk::capi::GErrorPtr> ConnectionFile::string(const std::string &group,
                                                                      const std::string &key) {
  std::lock_guard lock(mutex_);
  GError *error = nullptr;
  char *v = g_key_file_get_value(key_file_, group.c_str(), key.c_str(), &error);
  std::string value = v ? text_value(v) : "";
  g_free(v);
  if (error) return wuk::err(wuk::capi::GErrorPtr(error));
  return value;
}

wuk::Result<bool, wuk::capi::GErrorPtr> ConnectionFile::boolean(const std::string &group, const std::string &key) {
  std::lock_guard lock(mutex_);
  GError *error = nullptr;
  const bool value = g_key_file_get_boolean(key_file_, group.c_str(), key.c_str(), &error);
  if (error) return wuk::err(wuk::capi::GErrorPtr(error));
  return value;
}

wuk::Result<std::int32_t, wuk::capi::GErrorPtr> ConnectionFile::integer(const std::string &group,
                                                                        const std::string &key) {
  std::lock_guard lock(mutex_);
  GError *error = nullptr;
  const std::int32_t value = g_key_file_get_integer(key_file_, group.c_str(), key.c_str(), &error);
  if (error) return wuk::err(wuk::capi::GErrorPtr(error));
  return value;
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
  auto loaded = file->inner.load(path);
  if (loaded.is_ok()) return TRUE;
  g_propagate_error(error, std::move(loaded).error().release());
  return FALSE;
}

gboolean zul_connection_file_save(ZulConnectionFile *file, const char *path, GError **error) {
  ZUL_REQUIRE_THIS(file);
  ZUL_REQUIRE_NON_NULL(path);
  auto saved = file->inner.save(path);
  if (saved.is_ok()) return TRUE;
  g_propagate_error(error, std::move(saved).error().release());
  return FALSE;
}

char *zul_connection_file_get_string(ZulConnectionFile *file, const char *group, const char *key,
                                     gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.string(g, k);
  bool ok = r.is_ok() && !r.value().empty();
  set_present(present, ok);
  return ok ? g_strdup(r.value().c_str()) : nullptr;
}

gboolean zul_connection_file_get_boolean(ZulConnectionFile *file, const char *group, const char *key,
                                         gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.boolean(g, k);
  bool ok = r.is_ok();
  set_present(present, ok);
  return ok && r.value();
}

gint zul_connection_file_get_int(ZulConnectionFile *file, const char *group, const char *key, gboolean *present) {
  ZUL_REQUIRE_THIS(file);
  auto g = text_arg(group, "group");
  auto k = text_arg(key, "key");
  auto r = file->inner.integer(g, k);
  bool ok = r.is_ok();
  set_present(present, ok);
  return ok ? r.value() : 0;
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

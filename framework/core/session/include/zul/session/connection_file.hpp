// A connection file: a GLib key file with the group "version" holding
// format=1.0, and typed access to any group and key. Text values go through
// the key file's own escaping both ways, so a value can never add a line,
// group or key to the saved file. One mutex guards the key file.
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glib.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/result.h>

namespace zul::session {

class ZUL_API ConnectionFile {
 public:
  ConnectionFile();
  ~ConnectionFile();
  ConnectionFile(const ConnectionFile &) = delete;
  ConnectionFile &operator=(const ConnectionFile &) = delete;

  // The key file's error (G_KEY_FILE_ERROR, G_FILE_ERROR) on a read, syntax
  // or version failure.
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> load(const std::string &path);
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> save(const std::string &path);

  // The value, or the key file's error (no group or key, a value of another
  // type, an invalid escape sequence).
  wuk::Result<std::string, wuk::capi::GErrorPtr> string(const std::string &group, const std::string &key);
  wuk::Result<bool, wuk::capi::GErrorPtr> boolean(const std::string &group, const std::string &key);
  wuk::Result<std::int32_t, wuk::capi::GErrorPtr> integer(const std::string &group, const std::string &key);
  void set_string(const std::string &group, const std::string &key, const std::string &value);
  void set_boolean(const std::string &group, const std::string &key, bool value);
  void set_int(const std::string &group, const std::string &key, std::int32_t value);

 private:
  std::mutex mutex_;
  GKeyFile *key_file_;
};

}  // namespace zul::session

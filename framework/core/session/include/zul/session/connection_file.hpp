// A connection file: a GLib key file with the group "version" holding
// format=1.0, and typed access to any group and key. Text values go through
// the key file's own escaping both ways, so a value can never add a line,
// group or key to the saved file. One mutex guards the key file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glib.h>

namespace zul::session {

template <class T>
struct GResult {
  T value{};
  GError *error = nullptr;  // owned by the caller when set
  explicit operator bool() const { return error == nullptr; }
};

class ConnectionFile {
 public:
  ConnectionFile();
  ~ConnectionFile();
  ConnectionFile(const ConnectionFile &) = delete;
  ConnectionFile &operator=(const ConnectionFile &) = delete;

  // False with *error set on a read, syntax or version failure.
  bool load(const std::string &path, GError **error);
  bool save(const std::string &path, GError **error);

  GResult<std::string> string(const std::string &group, const std::string &key);
  GResult<bool> boolean(const std::string &group, const std::string &key);
  GResult<std::int32_t> integer(const std::string &group, const std::string &key);
  void set_string(const std::string &group, const std::string &key, const std::string &value);
  void set_boolean(const std::string &group, const std::string &key, bool value);
  void set_int(const std::string &group, const std::string &key, std::int32_t value);

 private:
  std::mutex mutex_;
  GKeyFile *key_file_;
};

}  // namespace zul::session

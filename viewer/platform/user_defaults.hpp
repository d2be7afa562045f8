// The user-defaults store: typed values under keys, kept in a key file
// (group "defaults") written whole, 0600, on every change, after taking in
// what another viewer of the user stored there since; registered
// defaults answer a read while nothing is stored under the key and are never
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zul::viewer {

class UserDefaults {
 public:
  using Value = std::variant<bool, std::int64_t, std::string>;

  // Reads the file when it exists; an unreadable or malformed file starts
  // empty (with a warning) and is replaced at the first write, after it is
  // kept beside itself as "<name>.unreadable-<time>" (what a person wrote
  // there by hand is not lost).
  explicit UserDefaults(std::string path);

  // Told, off the lock, once per run of failing writes (and when an
  // unreadable file was kept aside): a title and what happened, for the
  // person. Until then, and without one, only the log says it.
  using Trouble = std::function<void(const std::string &title, const std::string &detail)>;
  void set_trouble_listener(Trouble listener);
  // Tells the listener of a setting kept elsewhere that could not be kept
  // (the proxy password in the keyring).
  void report_trouble(const std::string &title, const std::string &detail) { tell(Told({title, detail})); }

  // $XDG_CONFIG_HOME/<bundle id>/defaults.ini
  static std::string standard_path();

  void register_defaults(const std::vector<std::pair<std::string, Value>> &defaults);

  // The stored value, else the registered one, else none.
  std::optional<Value> object(const std::string &key) const;
  // Absent keys read as false, 0 and none; texts "true"/"false"/"1"/"0" read
  // as Booleans, decimal texts as integers.
  bool boolean(const std::string &key) const;
  std::int64_t integer(const std::string &key) const;
  std::optional<std::string> string(const std::string &key) const;
  bool contains(const std::string &key) const;

  void set(const std::string &key, Value value);
  void remove(const std::string &key);
  // Removes every stored value (the registered defaults stay).
  void reset();

  const std::string &path() const { return path_; }

 private:
  // What to tell the listener after the lock is let go, if anything.
  using Told = std::optional<std::pair<std::string, std::string>>;
  Told save_locked();
  void take_in_saved_locked();
  void tell(Told told);
  std::string path_;
  bool save_failing_ = false;
  // The file was there at the start and could not be read.
  bool unreadable_ = false;
  Trouble trouble_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> stored_;
  std::map<std::string, Value> registered_;
};

}  // namespace zul::viewer

/*
 * Keeps settings as typed values in one key file, with registered fallbacks held in memory. Reads
 * go through object, which looks in stored_ and then in registered_, and the typed getters convert
 * what it finds. set and remove reload the file, make the change and write the whole map back
 * under one hold of mutex_; reset skips the reload. What the user should hear of a save is
 * returned as a Told, and tell passes it on once the lock is released.
 */
#include "platform/user_defaults.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include <fmt/format.h>

#include "platform/constants.hpp"
#include "platform/private_file.hpp"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kDefaultsGroup = "defaults";
constexpr const char *kDefaultsLogTarget = "ZUL:viewer";

// Stored texts carry a type letter so a text "1" stays a text: b, i or s.
std::optional<UserDefaults::Value> defaults_decode(const std::string &raw) {
  // The shortest valid text is a letter and a colon: "s:" is an empty text, while "s" and "x1" are
  // rejected.
  if (raw.size() < 2 || raw[1] != ':') return std::nullopt;
  const std::string body = raw.substr(2);
  switch (raw[0]) {
    case 'b':
      return UserDefaults::Value(body == "true");
    case 'i': {
      char *end = nullptr;
      errno = 0;
      const long long n = std::strtoll(body.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use, so "12x" leaves `end` at the x and is
      // rejected. A number out of range sets errno, which is why it is zeroed before the call.
      if (body.empty() || *end != '\0' || errno != 0) return std::nullopt;
      return UserDefaults::Value(static_cast<std::int64_t>(n));
    }
    case 's':
      return UserDefaults::Value(body);
    default:
      return std::nullopt;
  }
}

std::string defaults_encode(const UserDefaults::Value &value) {
  if (const bool *b = std::get_if<bool>(&value)) return *b ? "b:true" : "b:false";
  if (const auto *n = std::get_if<std::int64_t>(&value)) return fmt::format("i:{}", *n);
  return "s:" + std::get<std::string>(value);
}

// The file's values; false when it is there and cannot be read or parsed
// (`error` set).
bool defaults_read(const std::string &path, std::map<std::string, UserDefaults::Value> &out, GError **error) {
  GKeyFile *file = g_key_file_new();
  const bool read = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, error);
  if (read) {
    gsize n = 0;
    char **keys = g_key_file_get_keys(file, kDefaultsGroup, &n, nullptr);
    // `keys` is null when the file lacks the group, which counts as a file without values.
    for (gsize i = 0; keys && i < n; ++i) {
      char *raw = g_key_file_get_string(file, kDefaultsGroup, keys[i], nullptr);
      if (raw) {
        // An entry that does not decode is left out, so its key reads as not stored.
        if (auto value = defaults_decode(raw)) out.emplace(keys[i], std::move(*value));
        g_free(raw);
      }
    }
    g_strfreev(keys);
  }
  g_key_file_free(file);
  // A missing file is a success with `out` left empty, but the error is set all the same, so
  // callers clear it in both cases. `error` itself must not be null, as it is dereferenced here.
  return read || g_error_matches(*error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  GError *error = nullptr;
  if (!defaults_read(path_, stored_, &error)) {
    ZUL_LOG_WARN(kDefaultsLogTarget, "user defaults {} unreadable, starting empty: {}", path_, error->message);
    // Remembered for the first save, which looks at the file again before replacing it.
    unreadable_ = true;
  }
  g_clear_error(&error);
}

void UserDefaults::set_trouble_listener(Trouble listener) {
  std::lock_guard lock(mutex_);
  trouble_ = std::move(listener);
}

void UserDefaults::tell(Told told) {
  if (!told) return;
  Trouble listener;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the listener can use this object without
    // waiting on mutex_.
    listener = trouble_;
  }
  if (listener) listener(told->first, told->second);
}

// Another viewer of this user (a second one started --standalone, or any
// without a session bus) writes the same file whole: what it stored since
// is taken in before a change, so that neither write drops the other's
// values. A file that cannot be read now, or our own failing writes, leave
// ours as they are.
void UserDefaults::take_in_saved_locked() {
  // After a failed write the file is older than stored_, and reading it would lose changes that
  // exist in memory alone.
  if (save_failing_) return;
  std::map<std::string, Value> saved;
  GError *error = nullptr;
  // The map is replaced, not merged, so a key that another viewer removed disappears here too. A
  // missing file reads as an empty map.
  if (defaults_read(path_, saved, &error)) stored_ = std::move(saved);
  g_clear_error(&error);
}

std::string UserDefaults::standard_path() {
  char *path = g_build_filename(g_get_user_config_dir(), bundle_id().c_str(), "defaults.ini", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

void UserDefaults::register_defaults(const std::vector<std::pair<std::string, Value>> &defaults) {
  std::lock_guard lock(mutex_);
  // Fallbacks are not written to the file, and a later one for the same key wins.
  for (const auto &[key, value] : defaults) registered_[key] = value;
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string &key) const {
  std::lock_guard lock(mutex_);
  if (auto it = stored_.find(key); it != stored_.end()) return it->second;
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return std::nullopt;
}

bool UserDefaults::contains(const std::string &key) const {
  std::lock_guard lock(mutex_);
  // Registered fallbacks do not count: a key can give false here and still have a value through
  // object.
  return stored_.count(key) != 0;
}

bool UserDefaults::boolean(const std::string &key) const {
  const auto value = object(key);
  if (!value) return false;
  if (const bool *b = std::get_if<bool>(&*value)) return *b;
  if (const auto *n = std::get_if<std::int64_t>(&*value)) return *n != 0;
  const auto &text = std::get<std::string>(*value);
  // The comparison is exact, so "True" or "yes" reads as false.
  return text == "true" || text == "1" || text == "YES";
}

std::int64_t UserDefaults::integer(const std::string &key) const {
  const auto value = object(key);
  if (!value) return 0;
  if (const bool *b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
  if (const auto *n = std::get_if<std::int64_t>(&*value)) return *n;
  const auto &text = std::get<std::string>(*value);
  char *end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number in range: "42" gives 42, while "42px" and an empty text give
  // 0.
  return text.empty() || *end != '\0' || errno != 0 ? 0 : n;
}

std::optional<std::string> UserDefaults::string(const std::string &key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto *s = std::get_if<std::string>(&*value)) return *s;
  if (const auto *n = std::get_if<std::int64_t>(&*value)) return fmt::format("{}", *n);
  // A bool becomes "1" or "0", not the "true" or "false" of the file; boolean() would read that
  // "1" as true again.
  return std::get<bool>(*value) ? "1" : "0";
}

void UserDefaults::set(const std::string &key, Value value) {
  Told told;
  {
    std::lock_guard lock(mutex_);
    take_in_saved_locked();
    stored_[key] = std::move(value);
    told = save_locked();
  }
  tell(std::move(told));
}

void UserDefaults::remove(const std::string &key) {
  Told told;
  {
    std::lock_guard lock(mutex_);
    take_in_saved_locked();
    // Removing a key that is not stored writes nothing. After a removal, a registered fallback for
    // the key shows through again.
    if (stored_.erase(key) != 0) told = save_locked();
  }
  tell(std::move(told));
}

void UserDefaults::reset() {
  Told told;
  {
    std::lock_guard lock(mutex_);
    // The file is not taken in first, because its values are to go as well, including those
    // another viewer stored. The fallbacks in registered_ stay.
    stored_.clear();
    told = save_locked();
  }
  tell(std::move(told));
}

UserDefaults::Told UserDefaults::save_locked() {
  Told told;
  if (unreadable_) {
    // Cleared at once, so this look at the old file happens on the first save alone.
    unreadable_ = false;
    // Still unreadable (nobody mended it meanwhile: take_in_saved_locked
    // took it in then): kept beside itself before it is replaced.
    GError *error = nullptr;
    std::map<std::string, Value> probe;
    // What `probe` receives is not used; only whether the file can be read now matters.
    if (!defaults_read(path_, probe, &error)) {
      if (auto moved = keep_aside(path_, "unreadable"); moved.is_ok()) {
        const std::string &kept = moved.value();
        ZUL_LOG_WARN(kDefaultsLogTarget, "user defaults {} could not be read ({}): kept as {}, a new file replaces it",
                     path_, error->message, kept);
        told.emplace("Settings File Replaced",
                     fmt::format("{} could not be read ({}), so the viewer started with its own settings. The old "
                                 "file is kept as {}; copy what you need from it.",
                                 path_, error->message, kept));
      }
    }
    g_clear_error(&error);
  }
  GKeyFile *file = g_key_file_new();
  for (const auto &[key, value] : stored_) {
    // The type prefix goes in here, so the number 5 is written as "i:5" and the text "5" as "s:5".
    g_key_file_set_string(file, kDefaultsGroup, key.c_str(), defaults_encode(value).c_str());
  }
  gsize length = 0;
  char *data = g_key_file_to_data(file, &length, nullptr);
  auto written = write_private(path_, std::string_view(data, length));
  if (written.is_err()) {
    ZUL_LOG_WARN(kDefaultsLogTarget, "user defaults not saved: {}", written.error());
    // Once per run of failures: the change holds until the viewer ends.
    if (!save_failing_)
      told.emplace("Settings Not Saved",
                   fmt::format("{} was not saved: {}. The change holds until the viewer ends; make that folder writable (or free "
                               "some space) to keep your settings.",
                               path_, written.error()));
  }
  // Set after the test above, which therefore sees how the previous save went: with fail, fail,
  // success, fail, the listener is told of the first and the fourth. It also makes
  // take_in_saved_locked skip the file until a write succeeds.
  save_failing_ = written.is_err();
  g_free(data);
  g_key_file_free(file);
  return told;
}

}  // namespace zul::viewer

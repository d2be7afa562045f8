/*
 * Answers questions about the running process and system from /proc, the environment and GLib. The
 * two executable lookups share one symbolic-link reader; the resource folder is derived from the
 * process's own executable, and the bundle test from that folder. Nothing is cached, and a missing
 * answer comes back as an empty optional.
 */
#include "platform/platform.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <zul/core/utf8.hpp>

#include "util/path.h"

namespace zul::platform {

namespace {

std::optional<std::string> read_link(const std::string &link, IoError *error) {
  // A zero-filled buffer of 4096 bytes; a path that fills it is refused.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) {
    if (error != nullptr) *error = IoError::last_os_error();
    return std::nullopt;
  }
  // readlink cuts a long target without an error, so a result that fills the buffer cannot be told
  // from a truncated one.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    if (error != nullptr) *error = IoError::from_errno(ENAMETOOLONG);
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::string> absolute_env(const char *name) {
  const char *value = std::getenv(name);
  // A relative value counts as unset, and the caller goes on to its next variable.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> executable_path() { return read_link("/proc/self/exe", nullptr); }

std::optional<std::string> main_bundle_resource_path() {
  const auto exe = executable_path();
  if (!exe) return std::nullopt;
  return path_join(path_join(path_parent(*exe), ".."), "share/zulviewer");
}

bool main_bundle_is_bundled() {
  const auto resources = main_bundle_resource_path();
  struct stat st;
  return resources && ::stat(resources->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> app_group_container_path(std::string_view group_id) {
  std::optional<std::string> base = absolute_env("XDG_RUNTIME_DIR");
  if (!base) base = absolute_env("XDG_DATA_HOME");
  if (!base) {
    if (auto home = absolute_env("HOME")) base = path_join(*home, ".local/share");
  }
  if (!base) return std::nullopt;
  return path_join(*base, group_id);
}

std::optional<std::string> process_executable_path(pid_t pid, IoError &error) {
  return read_link("/proc/" + std::to_string(pid) + "/exe", &error);
}

std::optional<std::string> system_timezone_name() {
  // TZ is read anew on every call, so a change made while the process runs is
  // seen; without it GLib reads the system's /etc/localtime.
  const char *tz = std::getenv("TZ");
  // A leading colon, as in ":Europe/Paris", is not part of the name. A TZ that is empty or just
  // ":" is then treated as unset.
  if (tz != nullptr && tz[0] == ':') ++tz;
  GTimeZone *zone = g_time_zone_new_identifier(tz != nullptr && tz[0] != '\0' ? tz : nullptr);
  if (zone == nullptr) return std::nullopt;
  const char *name = g_time_zone_get_identifier(zone);
  std::optional<std::string> result;
  // The name belongs to the zone, so it is copied before the unref.
  if (name != nullptr && name[0] != '\0' && utf8_valid(name)) result = name;
  g_time_zone_unref(zone);
  return result;
}

}  // namespace zul::platform

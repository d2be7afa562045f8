// The process's private temporary folder and the files registered in it,
// removable at normal termination and from a fatal-signal handler (which may
// only make async-signal-safe calls: the registry is plain C strings).
//
// The folder is $XDG_RUNTIME_DIR/<bundle id>/<UUID>, made 0700; the
// <bundle id> folder must be ours, a real folder (a symbolic link is never
// followed) and closed to others. Otherwise, or without XDG_RUNTIME_DIR, it
// is a 0700 folder made by mkdtemp in the system's temporary folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zul::viewer {

class AppTempDir {
 public:
  static void setup();
  static const std::optional<std::string> &path();
  static void register_file(const std::string &file);
  // Deletes the file now (also one never registered) and forgets it.
  static void unregister_file(const std::string &file);
  static void teardown();
  // Only unlink and rmdir: no allocation, for a signal handler.
  static void crash_teardown() noexcept;

  // For tests: the registry's size and capacity.
  static std::size_t slot_count();
  static std::size_t slot_capacity();
  static const char *slot(std::size_t index);
};

}  // namespace zul::viewer

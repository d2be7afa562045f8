// What the viewer does when it starts, before any window exists: print its
// version, reset its stored state, hand its connections over to the
// instance already running for this user, or start. Toolkit-free: the
// program asks the desktop whether another instance runs and carries the
// decision out.
#pragma once

#include "app/command_line.hpp"
#include "model/connection_data.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zul::viewer {

using FileExists = std::function<bool(const std::string &path)>;

// "zul 1.2.3 (1.2.3)"; a missing value reads "?".
std::string version_line(const std::optional<std::string> &short_version, const std::optional<std::string> &build);

// The command line's connections as URIs for the running instance: a file
// (one that is there, or a path as `entry_is_file_path` reads it) becomes a
// file URI, a text with "://" stays as it is, any
// other text gets "zul://" in front (a bare host). Text that is not a valid
// URI is dropped.
std::vector<std::string> handover_uris(const std::vector<std::string> &urls, const FileExists &exists);

struct LaunchDecision {
  enum class Kind { print_version, reset, hand_over, activate_running, start } kind = Kind::start;
  std::vector<std::string> uris;  // for hand_over
  bool operator==(const LaunchDecision &) const = default;
};
// `other_instance` is whether the desktop reports an instance of this user
// already running (never asked with --standalone or without a bus).
LaunchDecision decide_launch(const CommandLineOptions &cli, bool other_instance, const FileExists &exists);

// One window per command-line entry: its connection data, or none when the
// entry is neither a readable file nor valid connection text (that window
// shows the invalid-data outcome).
struct WindowRequest {
  std::string entry;
  std::optional<ConnectionData> data;
  // Without data: why, and whether the entry was taken for a file.
  std::string reason;
  bool is_file = false;
};
// An entry names a file when something is there, or when it reads as a path
// and not as an address: it holds a "/" and no "://", or ends in ".zul".
bool entry_is_file_path(const std::string &entry, const FileExists &exists);
std::vector<WindowRequest> command_line_windows(const std::vector<std::string> &urls, const FileExists &exists);

bool path_is_file(const std::string &path);

// The "Recent Connections" submenu: one entry per recent connection, in the
// history's order, titled with its short host (an address unchanged); the
// index identifies it, so equal titles stay distinct entries.
struct RecentMenuEntry {
  std::string title;
  std::size_t index = 0;
  bool operator==(const RecentMenuEntry &) const = default;
};
std::vector<RecentMenuEntry> recent_menu_entries(const std::vector<ConnectionConfig> &history);

}  // namespace zul::viewer

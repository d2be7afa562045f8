// The local application folder ("bundle") of each remote application's
// shim: where bundles live ($XDG_DATA_HOME/zulviewer/Shims/viewer-<pid>/
// conn-<id>/<name>-<hash>.app), their names and identifiers, the
// Info.plist, the link to the shim program, the icon PNGs and the desktop
// file that groups mirrored windows with their shim (StartupWMClass).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/executable_trust.hpp>

#include "wuk/runtime/result.h"

namespace zul::seamless {

// What the shims of this process use; tests replace parts of it.
struct ShimSettings {
  std::string shim_executable;                 // default: <libexec zul dir>/zul-shim
  zul::trust::ExecutableTrustConfig trust;     // the shim's digest must be listed
  std::string badge_png;                       // default: <data zul dir>/shim-badge.png
  std::function<std::uint64_t()> monotonic_ms; // default: GLib's monotonic clock
  static ShimSettings from_install();
};
ShimSettings &shim_settings();
void set_shim_settings(ShimSettings settings);

inline constexpr const char *kShimExecutableName = "zul-shim";
inline constexpr std::size_t kIconCap = 4194304;  // bytes of one window's icon
inline constexpr std::uint32_t kIconSideCap = 1024;
inline constexpr int kIconSizes[6] = {16, 32, 128, 256, 512, 1024};

// The folders; none without $XDG_DATA_HOME and $HOME.
std::optional<std::string> shims_root();
std::optional<std::string> process_shims_dir();
std::optional<std::string> shims_dir(std::uint64_t conn_id);

struct ShimNames {
  std::string sanitized_id;       // sanitize_bundle_id(key)
  std::string folder_name;        // first 200 characters of the name, "-", hash, ".app"
  std::string bundle_identifier;  // <maker>.shim.<id>-<hash>-c<conn>
  std::string display_name;       // "ZUL: " + display-sanitised application name
};
ShimNames shim_names(const std::string &app_key, const std::string &app_name, std::uint64_t conn_id);

// The property list as XML (tab-indented; strings escaped).
std::string build_shim_info_plist(const std::string &display_name, const std::string &bundle_identifier);
// The desktop entry (Name, Icon, StartupWMClass); icon: a PNG path or none.
std::string build_shim_desktop_entry(const std::string &display_name, const std::string &bundle_identifier,
                                     const std::optional<std::string> &icon_png);

enum class IconWriteOutcome : std::uint8_t { IconWritten = 0, IconRejected = 1, IconFailed = 2, NoIcon = 3 };
// The icon (BGRA rows top to bottom, square) with the badge in its lower
// right quarter as "AppIcon-<S>.png" for S of 16 ... 1024 in `resources`.
IconWriteOutcome write_icon_to_bundle(const std::string &resources, const std::vector<std::uint8_t> &bgra);
std::string icon_png_path(const std::string &resources, int size);

struct CreatedBundle {
  std::string bundle_path;
  std::string executable_link;  // Contents/MacOS/zul-shim
  IconWriteOutcome icon = IconWriteOutcome::NoIcon;
  ShimNames names;
};
wuk::Result<CreatedBundle, std::string> create_shim_bundle(const std::string &app_key, const std::string &app_name,
                                                           std::uint64_t conn_id,
                                                           const std::vector<std::uint8_t> *icon);
// What a shim's bundle icon went through: only a larger icon replaces the
// one written; at most 8 failed writes between successes, and a size that
// failed 3 times in a row is not tried again; refused sizes (at most 16
// remembered) are never retried.
struct IconState {
  std::size_t icon_size = 0;
  std::size_t failed_icon_size = 0;
  std::uint32_t icon_fail_streak = 0;
  std::uint32_t icon_failures = 0;
  std::vector<std::size_t> rejected_icon_sizes;
  // The state a new shim starts with after its launch wrote (or not) n bytes.
  static IconState after_launch(IconWriteOutcome outcome, std::size_t n);
};
using IconWriter = std::function<IconWriteOutcome(const std::string &resources, const std::vector<std::uint8_t> &)>;
// The refresh of an existing shim's icon; returns whether a write was tried.
bool refresh_shim_icon(IconState &state, const std::string &app_key, const std::string &bundle_path,
                       const std::vector<std::uint8_t> &icon, const IconWriter &writer = write_icon_to_bundle);

// Rewrites the desktop entry of a bundle (after its icon changed).
void write_shim_desktop_entry(const std::string &bundle_path, const ShimNames &names, bool with_icon);

// Removes a folder and what it holds; symbolic links are removed, never
// followed. False (errno set) when something stayed.
bool remove_tree_nofollow(const std::string &path);
// Removes the folder of every viewer process that no longer lives.
void sweep_dead_viewer_folders();

}  // namespace zul::seamless

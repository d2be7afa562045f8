// Process-wide names and folders of the viewer, computed once on first use
// and never changed afterwards. None of the folders is created here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace zul::viewer {

// The application's name in titles, menus, log lines and notifications.
const std::string &app_name();
// The application identifier: the maker's prefix then ".zul".
const std::string &bundle_id();
// $XDG_STATE_HOME/<bundle id>/logs, without a trailing separator.
const std::string &default_log_directory();
// $XDG_DATA_HOME/<bundle id>: where "known_hosts.json" and
// "connections.plist" live.
const std::string &app_support_dir();
// The desktop's download folder; without one configured (no
// user-dirs.dirs), ~/Downloads, never the home folder itself.
std::string default_download_folder();

// Fixed display resolutions, largest first.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 6> kBuiltinResolutions{{
    {3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}, {1024, 768}, {800, 600}}};

}  // namespace zul::viewer

/*
 * Supplies the viewer's names and its per-user folders from GLib's XDG lookups. Both fixed folders
 * are built on bundle_id, so a changed identifier moves them.
 */
#include "platform/constants.hpp"

#include <glib.h>

#include <string_view>

#include "zul/zul-maker.h"

namespace zul::viewer {

const std::string &app_name() {
  // Function-local statics are initialised once, even with several threads, and the returned
  // references stay valid while the program runs.
  static const std::string name = "Belvar ZUL";
  return name;
}

const std::string &bundle_id() {
  static const std::string id = ZUL_MAKER_ID ".zul";
  return id;
}

const std::string &default_log_directory() {
  static const std::string dir = [] {
    char *path = g_build_filename(g_get_user_state_dir(), bundle_id().c_str(), "logs", nullptr);
    std::string out = path;
    g_free(path);
    return out;
  }();
  return dir;
}

const std::string &app_support_dir() {
  static const std::string dir = [] {
    char *path = g_build_filename(g_get_user_data_dir(), bundle_id().c_str(), nullptr);
    std::string out = path;
    g_free(path);
    return out;
  }();
  return dir;
}

std::string default_download_folder() {
  const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A download folder equal to the home folder counts as not configured.
  if (downloads && std::string_view(downloads) != g_get_home_dir()) return downloads;
  return std::string(g_get_home_dir()) + "/Downloads";
}

}  // namespace zul::viewer

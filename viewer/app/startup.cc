#include "app/startup.hpp"

#include "platform/constants.hpp"
#include "platform/helpers.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

namespace zul::viewer {

namespace {

// GLib takes blanks inside a URI; a URI never holds one (nor a control
// character), so those are refused first.
bool startup_valid_uri(const std::string &text) {
  for (const unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::string startup_file_uri(const std::string &path) {
  GFile *file = g_file_new_for_path(path.c_str());
  char *uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

std::optional<std::string> startup_local_path(const std::string &uri) {
  char *scheme = g_uri_parse_scheme(uri.c_str());
  const bool is_file = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
  g_free(scheme);
  if (!is_file) return std::nullopt;
  char *path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!path) return std::nullopt;
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace

bool path_is_file(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string version_line(const std::optional<std::string> &short_version, const std::optional<std::string> &build) {
  return app_name() + " " + short_version.value_or("?") + " (" + build.value_or("?") + ")";
}

std::vector<std::string> handover_uris(const std::vector<std::string> &urls, const FileExists &exists) {
  std::vector<std::string> out;
  for (const auto &entry : urls) {
    std::string uri;
    // A path goes over as a file even when nothing is there, so that the
    // running viewer says the file is missing rather than taking its name
    // for a host.
    if (entry_is_file_path(entry, exists))
      uri = startup_file_uri(entry);
    else if (entry.find("://") != std::string::npos)
      uri = entry;
    else
      uri = "zul://" + entry;
    if (!uri.empty() && startup_valid_uri(uri)) out.push_back(std::move(uri));
  }
  return out;
}

LaunchDecision decide_launch(const CommandLineOptions &cli, bool other_instance, const FileExists &exists) {
  using Kind = LaunchDecision::Kind;
  if (cli.version) return {Kind::print_version, {}};
  if (cli.reset) return {Kind::reset, {}};
  if (!cli.standalone && other_instance) {
    auto uris = handover_uris(cli.urls, exists);
    if (uris.empty()) return {Kind::activate_running, {}};
    return {Kind::hand_over, std::move(uris)};
  }
  return {Kind::start, {}};
}

bool entry_is_file_path(const std::string &entry, const FileExists &exists) {
  if (exists(entry)) return true;
  struct stat st {};
  if (::stat(entry.c_str(), &st) == 0) return true;
  if (entry.find("://") != std::string::npos) return false;
  return entry.find('/') != std::string::npos || (entry.size() > 4 && entry.ends_with(".zul"));
}

std::vector<WindowRequest> command_line_windows(const std::vector<std::string> &urls, const FileExists &exists) {
  std::vector<WindowRequest> out;
  for (const auto &entry : urls) {
    // A launcher may hand a local file over as a file:// URI (a desktop
    // entry's %u allows either form): it is read as that file.
    const auto local = startup_local_path(entry);
    const bool file = local || entry_is_file_path(entry, exists);
    auto data = file ? ConnectionData::load_file(local.value_or(entry)) : ConnectionData::parse_url_text(entry);
    // A file handed over as its URI is named by its path, as a person
    // knows it ("my desk.zul", not "my%20desk.zul").
    WindowRequest request{local.value_or(entry), std::nullopt, {}, file};
    if (data) {
      request.data = std::move(data).value();
    } else {
      request.reason = std::move(data).error();
      // Taken for a file only for its slash ("zul//host:port",
      // "host:port/"), and there is none: most likely an address mistyped,
      // which "No such file or directory" alone does not tell.
      struct stat st {};
      if (file && !local && !exists(entry) && ::stat(entry.c_str(), &st) != 0 && !entry.ends_with(".zul"))
        request.reason += " (read as a connection file, as it has a slash; an address is written as zul://host:port)";
    }
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecentMenuEntry> recent_menu_entries(const std::vector<ConnectionConfig> &history) {
  std::vector<RecentMenuEntry> out;
  for (std::size_t i = 0; i < history.size(); ++i) out.push_back({short_host(history[i].host), i});
  return out;
}

}  // namespace zul::viewer

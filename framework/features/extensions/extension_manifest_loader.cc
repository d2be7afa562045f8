#include "extension_manifest_loader.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zul/log.hpp"
#include "zul/zul-dirs.h"

namespace zul::features::extensions {

namespace {

constexpr std::string_view kTarget = "ZUL:extension-manifest-loader";

std::string take(char *s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string join(const std::string &a, const std::string &b) { return take(g_build_filename(a.c_str(), b.c_str(), nullptr)); }

bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_json_extension(const std::string &path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // ".json" alone is a hidden file's name, not a manifest.
  if (dot == std::string::npos || dot == 0) return false;
  return g_ascii_strcasecmp(name.c_str() + dot + 1, "json") == 0;
}

}  // namespace

ManifestFolders ManifestFolders::from_install() {
  ManifestFolders f;
  f.first_party = join(take(zul_dirs_get_data_zul_dir()), "extensions");
  f.system_wide = join(take(zul_dirs_get_sysconf_zul_dir()), "extensions");
  f.user = take(g_build_filename(g_get_user_data_dir(), "zulviewer", "extensions", nullptr));
  f.bundle_root = take(g_path_get_dirname(take(zul_apple_util_get_resource_dir()).c_str()));
  return f;
}

void list_files_in_dir(const std::string &folder, std::set<std::string> &paths) {
  GError *error = nullptr;
  GDir *dir = g_dir_open(folder.c_str(), 0, &error);
  if (!dir) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      ZUL_LOG_DEBUG(kTarget, "Extensions directory '{}' not found", folder);
    else
      ZUL_LOG_INFO(kTarget, "Failed to open extensions directory '{}': {}", folder, error->message);
    g_error_free(error);
    return;
  }
  while (const char *entry = g_dir_read_name(dir)) {
    const std::string path = join(folder, entry);
    if (!is_regular_file(path)) continue;
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) {
      ZUL_LOG_INFO(kTarget, "Failed to canonicalize path '{}'", path);
      continue;
    }
    paths.insert(real);
    std::free(real);
  }
  g_dir_close(dir);
}

ExtensionManifestLoader::ExtensionManifestLoader(bool is_server, ManifestFolders folders)
    : is_server_(is_server), folders_(std::move(folders)) {
  std::set<std::string> third;
  list_files_in_dir(folders_.system_wide, third);
  if (!is_server_) list_files_in_dir(folders_.user, third);
  third_party_paths_.assign(third.begin(), third.end());

  ZUL_LOG_INFO(kTarget, "Looking for 1st party extensions inside folder: '{}'", folders_.first_party);
  std::set<std::string> first;
  list_files_in_dir(folders_.first_party, first);
  first_party_paths_.assign(first.begin(), first.end());
}

std::vector<ManifestRef> ExtensionManifestLoader::manifests() const {
  return iterate_manifests(third_party_paths_, ManifestRules{Party::Third, {}});
}

std::vector<ManifestRef> ExtensionManifestLoader::first_party_manifests() const {
  return iterate_manifests(first_party_paths_, ManifestRules{Party::First, folders_.bundle_root});
}

std::vector<ManifestRef> ExtensionManifestLoader::iterate_manifests(const std::vector<std::string> &paths,
                                                                    const ManifestRules &rules) const {
  std::vector<ManifestRef> out;
  for (const auto &path : paths) {
    if (!has_json_extension(path)) {
      ZUL_LOG_DEBUG(kTarget, "Skipping '{}' as it is not a json file", path);
      continue;
    }
    if (!is_regular_file(path)) {
      ZUL_LOG_DEBUG(kTarget, "Skipping '{}' as it is not a regular file", path);
      continue;
    }
    auto read = read_manifest(path, rules);
    if (read.is_err()) {
      ZUL_LOG_WARN(kTarget, "Failed to parse manifest file '{}' : {}", path, read.error());
      continue;
    }
    ManifestRef m(read.value());
    if (!is_regular_file(m->path)) {
      ZUL_LOG_WARN(kTarget,
                   "Skipping manifest '{}' as it did not contain an executable with a valid path to a file: {}", path,
                   m->path);
      continue;
    }
    if (is_server_ && !m->start_on_server) {
      ZUL_LOG_DEBUG(kTarget, "Skipping manifest '{}' as it is not configured to run on servers", path);
      continue;
    }
    if (!is_server_ && !m->start_on_client) {
      ZUL_LOG_DEBUG(kTarget, "Skipping manifest '{}' as it is not configured to run on clients", path);
      continue;
    }
    ZUL_LOG_INFO(kTarget, "Loaded manifest file '{}'", path);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zul::features::extensions

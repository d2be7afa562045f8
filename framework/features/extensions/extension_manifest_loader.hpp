#pragma once

// Finds the manifest files of the first-party and third-party folders and
// turns them into records, leaving out every manifest that does not pass.

#include <set>
#include <string>
#include <vector>

#include "protocol/extension_manifest.hpp"

namespace zul::features::extensions {

// Where manifests are searched. The default: first party in
// "<data zul dir>/extensions", third party in "<sysconf zul dir>/extensions"
// and, off the server side, "$XDG_DATA_HOME/zulviewer/extensions".
struct ManifestFolders {
  std::string first_party;
  std::string system_wide;
  std::string user;
  std::string bundle_root;  // relative first-party executables stay below it

  static ManifestFolders from_install();
};

// A record of the loader's lists, holding one reference.
class ManifestRef {
 public:
  explicit ManifestRef(ZulExtensionManifest *m) : m_(m) {}
  ManifestRef(const ManifestRef &o) : m_(zul_extension_manifest_ref(o.m_)) {}
  ManifestRef &operator=(const ManifestRef &) = delete;
  ManifestRef(ManifestRef &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  ~ManifestRef() {
    if (m_) zul_extension_manifest_unref(m_);
  }
  ZulExtensionManifest *get() const { return m_; }
  const ZulExtensionManifest *operator->() const { return m_; }

 private:
  ZulExtensionManifest *m_;
};

// Adds the canonical paths of the folder's regular files (links followed).
void list_files_in_dir(const std::string &folder, std::set<std::string> &paths);

class ExtensionManifestLoader {
 public:
  ExtensionManifestLoader(bool is_server, ManifestFolders folders = ManifestFolders::from_install());

  std::vector<ManifestRef> manifests() const;               // third party
  std::vector<ManifestRef> first_party_manifests() const;

  const std::vector<std::string> &third_party_paths() const { return third_party_paths_; }
  const std::vector<std::string> &first_party_paths() const { return first_party_paths_; }

 private:
  std::vector<ManifestRef> iterate_manifests(const std::vector<std::string> &paths, const ManifestRules &rules) const;

  bool is_server_;
  ManifestFolders folders_;
  std::vector<std::string> third_party_paths_;
  std::vector<std::string> first_party_paths_;
};

}  // namespace zul::features::extensions

// Upload planning: normalising the selected local paths and the walk that
// turns the selection into folder and file entries with remote paths.
#include <zul/features/filestorage.hpp>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <zul/log.hpp>

namespace zul::features::filestorage_component {
namespace {

constexpr const char *kFsPlanTarget = "ZUL:filestorage";

// Empty pieces are dropped, so "//a/" gives {a}; "." and ".." are kept for normalize_upload_path
// to resolve.
std::vector<std::string> fs_plan_components(const std::string &path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Empty when the path has no components, as for "/".
std::string fs_plan_basename(const std::string &path) {
  auto parts = fs_plan_components(path);
  return parts.empty() ? std::string() : parts.back();
}

// Gives the name as valid UTF-8 for logs and remote paths. The local path keeps its raw bytes,
// since the file could not be opened under a changed name.
std::string fs_plan_text(const std::string &name) {
  char *valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

// Always adds one slash and looks at neither side: an empty base gives "/name".
std::string build_path_from_base(const std::string &base, const std::string &name) { return base + "/" + name; }

// Works on the text alone, so the path need not exist and symbolic links are not resolved.
// "/a/../b/./c" becomes "/b/c".
wuk::Result<std::string, zul::IoError> normalize_upload_path(const std::string &path) {
  if (path.empty()) {
    return wuk::err(zul::IoError::custom(zul::IoError::Kind::InvalidInput, "cannot make an empty path absolute"));
  }
  std::string absolute = path;
  if (path[0] != '/') {
    char *cwd = g_get_current_dir();
    absolute = std::string(cwd) + "/" + path;
    g_free(cwd);
  }
  std::vector<std::string> kept;
  for (std::string &part : fs_plan_components(absolute)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (const std::string &part : kept) out += "/" + part;
  return out.empty() ? std::string("/") : out;
}

// Walks depth first with an explicit stack, so deep trees do not use up the call stack. A folder's
// entry is added before those of its contents. Any error returns at once and drops the plan built
// so far, while hidden and unsupported files are just counted as skipped.
wuk::Result<UploadPlan, zul::IoError> upload_infos(const std::vector<std::string> &local_paths,
                                                   const std::string &remote_folder) {
  UploadPlan plan;
  std::vector<std::pair<std::string, std::string>> stack;
  for (auto it = local_paths.rbegin(); it != local_paths.rend(); ++it) {
    auto normal = normalize_upload_path(*it);
    if (normal.is_err()) return wuk::err(std::move(normal).error());
    stack.emplace_back(std::move(normal).value(), remote_folder);
  }
  // The stack's last pair is taken next: the first requested path first.
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the stack's pair.
    auto [local, remote_base] = std::move(stack.back());
    stack.pop_back();
    const std::string raw_name = fs_plan_basename(local);
    // Reached when "/" itself is selected, as it has no name to upload under.
    if (raw_name.empty()) {
      return wuk::err(zul::IoError::custom(zul::IoError::Kind::InvalidInput, "Basename not found for file"));
    }
    const std::string name = fs_plan_text(raw_name);
    // Applies to selected paths and to children alike. A hidden folder counts as one skip, because
    // its contents are never read.
    if (name[0] == '.') {
      ZUL_LOG_DEBUG(kFsPlanTarget, "File '{}' was not uploaded because it is hidden", name);
      ++plan.skipped;
      continue;
    }
    struct stat st {};
    // lstat does not follow symbolic links, so a link falls to the unsupported branch below and
    // cannot lead the walk into a cycle.
    if (::lstat(local.c_str(), &st) != 0) return wuk::err(zul::IoError::last_os_error());
    const std::string remote = build_path_from_base(remote_base, name);
    if (S_ISREG(st.st_mode)) {
      const std::int64_t size = st.st_size < 0 ? 0 : static_cast<std::int64_t>(st.st_size);
      plan.entries.push_back(UploadEntry{false, local, remote, size});
    } else if (S_ISDIR(st.st_mode)) {
      DIR *dir = ::opendir(local.c_str());
      if (dir == nullptr) return wuk::err(zul::IoError::last_os_error());
      std::vector<std::string> children;
      for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent *entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        children.push_back(local + "/" + child);
      }
      // Saved at once, as closedir may overwrite errno.
      const int read_errno = errno;
      ::closedir(dir);
      if (read_errno != 0) return wuk::err(zul::IoError::from_errno(read_errno));
      // Pushed in reverse so that the children are popped in the order readdir gave them.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, remote);
      plan.entries.push_back(UploadEntry{true, local, remote, 0});
    } else {
      ZUL_LOG_DEBUG(kFsPlanTarget, "Skipping '{}': unsupported file type", name);
      ++plan.skipped;
    }
  }
  return plan;
}

}  // namespace zul::features::filestorage_component

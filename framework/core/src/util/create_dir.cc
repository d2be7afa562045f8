#include "util/create_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/path.h"

namespace zul {

std::optional<IoError> create_dir_all_with_permissions(const std::string &path, std::optional<unsigned> mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  if (path.empty()) return IoError::from_errno(ENOENT);
  const std::string parent = path_parent(path);
  if (!parent.empty()) {
    if (auto error = create_dir_all_with_permissions(parent, mode)) return error;
  }
  if (::mkdir(path.c_str(), 0777) != 0) return IoError::last_os_error();
  if (mode && ::chmod(path.c_str(), *mode) != 0) return IoError::last_os_error();
  return std::nullopt;
}

std::optional<IoError> create_dir_all(const std::string &path, std::uint32_t access) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  if (path.empty()) return IoError::custom(IoError::Kind::NotFound, "Cannot create dir, " + IoError::from_errno(ENOENT).to_string());
  // Missing parents keep the permissions they are created with.
  const std::string parent = path_parent(path);
  if (!parent.empty()) {
    if (auto error = create_dir_all_with_permissions(parent, std::nullopt))
      return IoError::custom(error->kind, "Cannot create dir, " + error->to_string());
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const IoError cause = IoError::last_os_error();
    return IoError::custom(cause.kind, "Cannot create dir, " + cause.to_string());
  }
  if (::stat(path.c_str(), &st) != 0)
    return IoError::custom(IoError::Kind::Other, "Unable to set file access rights, file doesn't exists");
  unsigned mode;
  switch (access) {
    case 1: mode = 0755; break;
    case 3: mode = 0777; break;
    case 4: return std::nullopt;
    default: mode = 0700; break;
  }
  if (::chmod(path.c_str(), mode) != 0) {
    const IoError cause = IoError::last_os_error();
    return IoError::custom(cause.kind, "Cannot set file permissions, " + cause.to_string());
  }
  return std::nullopt;
}

}  // namespace zul

#include <zul/core/unix_utils.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <zul/log.hpp>
#include <zul/core/utf8.hpp>

#include "platform/platform.h"
#include "util/io_error.h"
#include "util/path.h"

namespace zul::unix_utils {

namespace {

constexpr std::string_view kTarget = "ZUL:unix_utils";
constexpr std::string_view kModule = "zulcore::unix_utils::path";

// Creates `dir` and its missing ancestors with `mode`; 0 or the errno.
int make_dirs(const std::string &dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::string parent = path_parent(dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir);
  if (!parent.empty()) {
    if (const int e = make_dirs(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The shared fallback folder may have been made by someone else: use it only
// when it is a real directory of ours that nobody else can enter.
bool fallback_dir_is_private(const std::string &dir) {
  struct stat st;
  std::string no_slash = dir;
  while (no_slash.size() > 1 && no_slash.back() == '/') no_slash.pop_back();
  return ::lstat(no_slash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

wuk::Err<GErrorPtr> io_failure(int code, const std::string &message) {
  return wuk::err(GErrorPtr(g_error_new_literal(G_IO_ERROR, code, message.c_str())));
}

}  // namespace

wuk::Result<GObjectPtr<GSocketAddress>, GErrorPtr> unix_socket_address_new_in(
    std::string_view name, const std::optional<std::string> &container, std::string_view fallback_dir,
    std::string &path) {
  if (!container) {
    return io_failure(G_IO_ERROR_FAILED, "Unable to get App Group container path");
  }
  const std::string joined = path_join(*container, name);
  if (!utf8_valid(joined)) {
    return io_failure(G_IO_ERROR_FAILED, "Unable to construct full socket path");
  }
  std::string dir = *container;
  const bool fallback = joined.size() > kMaxSocketPathLength;
  if (fallback) {
    dir = std::string(fallback_dir);
    ZUL_LOG_AT(log::Level::Warn, kTarget, kModule,
               "Socket path length {} exceeds {} characters; defaulting socket path to: {}", joined.size(),
               kMaxSocketPathLength, dir);
  }
  const std::string failure = "Unable to create ZUL UNIX socket directory '" + dir + "'";
  if (const int e = make_dirs(dir, fallback ? 0700 : 01711)) {
    return io_failure(g_io_error_from_errno(e), failure);
  }
  if (fallback && !fallback_dir_is_private(dir)) {
    ZUL_LOG_AT(log::Level::Warn, kTarget, kModule,
               "Refusing socket directory '{}': it is not a directory owned by this user without group or other "
               "access",
               dir);
    return io_failure(G_IO_ERROR_PERMISSION_DENIED, failure);
  }
  path = path_join(dir, name);
  // A longer path would be cut short silently by the socket address.
  if (!utf8_valid(path) || path.size() > kMaxSocketPathLength) {
    return io_failure(G_IO_ERROR_FAILED, "Unable to construct socket path");
  }
  return GObjectPtr<GSocketAddress>(g_unix_socket_address_new(path.c_str()));
}

wuk::Result<GObjectPtr<GSocketAddress>, GErrorPtr> unix_socket_address_new(std::string_view name, std::string &path) {
  return unix_socket_address_new_in(name, platform::app_group_container_path(kAppGroupId), kFallbackSocketDir, path);
}

bool unix_socket_unlink(const std::string &path) { return ::unlink(path.c_str()) == 0; }

wuk::Result<std::string, GErrorPtr> realpath_from_pid(pid_t pid) {
  IoError io_error;
  if (auto path = platform::process_executable_path(pid, io_error)) return utf8_lossy(*path);
  return io_failure(G_IO_ERROR_NOT_FOUND,
                    "Unable to get real path for " + std::to_string(pid) + ": " + io_error.to_string());
}

}  // namespace zul::unix_utils

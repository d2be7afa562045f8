#include "ivo/socket_dir.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include "ivo/paths.hpp"

namespace ivo {

namespace {
// The parent with its trailing '/' ("/run/x/" for "/run/x/control").
std::string socket_parent_with_slash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

CheckResult socket_fail(std::string text) { return wuk::err(std::move(text)); }

// rmdir (only an empty left-over goes), then mkdir 0755 under umask 022.
CheckResult socket_make_dir(const std::string &dir) {
  ::rmdir(dir.c_str());
  mode_t old = ::umask(022);
  int r = ::mkdir(dir.c_str(), 0755);
  int e = errno;
  ::umask(old);
  if (r != 0 && e != EEXIST) return socket_fail(fmt::format("Cannot make directory '{}', {}", dir, std::strerror(e)));
  return wuk::ok;
}

CheckResult socket_check_mode(const std::string &dir, const struct stat &st) {
  if ((st.st_mode & 0777) != 0755)
    return socket_fail(fmt::format("'{}' has permissions {:#o}, but expected {:#o}", dir, st.st_mode & 0777, 0755));
  return wuk::ok;
}
}  // namespace

std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (path.empty() || slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

CheckResult checkStickyRootParent(const std::string &path) {
  std::string parent = socket_parent_with_slash(path);
  if (parent.empty()) return socket_fail(fmt::format("Cannot get parent of '{}'", path));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0)
    return socket_fail(fmt::format("Cannot stat '{}', {}", parent, std::strerror(errno)));
  bool owner_ok = st.st_uid == paths().parentOwner;
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  bool owner_only_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (S_ISDIR(st.st_mode) && owner_ok && (sticky || owner_only_writable)) return wuk::ok;
  return socket_fail(fmt::format("'{}' is not a sticky root-owned directory", parent));
}

CheckResult makeSecureSocketDirectory(const std::string &directory) {
  if (directory.empty()) return socket_fail("Empty socket directory path");
  if (auto r = checkStickyRootParent(directory); r.is_err()) return r;
  if (auto r = socket_make_dir(directory); r.is_err()) return r;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return socket_fail(fmt::format("Cannot lstat '{}', {}", directory, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return socket_fail(fmt::format("'{}' is not a directory", directory));
  if (st.st_uid != ::geteuid()) return socket_fail(fmt::format("'{}' is not owned by us", directory));
  return socket_check_mode(directory, st);
}

CheckResult bindSecureUnixSocket(int fd, const std::string &socketPath) {
  if (socketPath.size() > kMaxSocketPath) return socket_fail(fmt::format("Socket path '{}' is too long", socketPath));
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  std::string dir = socket_parent_with_slash(socketPath);
  if (dir.empty()) return socket_fail(fmt::format("Cannot get parent of '{}'", socketPath));
  if (auto r = checkStickyRootParent(dir); r.is_err()) return r;
  std::string bare = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
  if (auto r = socket_make_dir(bare); r.is_err()) return r;
  struct stat st {};
  if (::stat(bare.c_str(), &st) != 0)
    return socket_fail(fmt::format("Cannot stat '{}', {}", dir, std::strerror(errno)));
  if (st.st_uid != ::geteuid()) return socket_fail(fmt::format("'{}' is not owned by us", dir));
  if (!S_ISDIR(st.st_mode)) return socket_fail(fmt::format("'{}' is not a directory", dir));
  if (auto r = socket_check_mode(dir, st); r.is_err()) return r;
  ::unlink(socketPath.c_str());
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socketPath.size() + 1);
  if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0)
    return socket_fail(fmt::format("Cannot bind socket '{}', {}", socketPath, std::strerror(errno)));
  return wuk::ok;
}

}  // namespace ivo

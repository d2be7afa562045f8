#include "ivo/socket_dir.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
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

// The last component of a path without trailing slashes.
std::string socket_base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

CheckResult socket_check_mode(const std::string &dir, const struct stat &st) {
  if ((st.st_mode & 0777) != 0755)
    return socket_fail(fmt::format("'{}' has permissions {:#o}, but expected {:#o}", dir, st.st_mode & 0777, 0755));
  return wuk::ok;
}

struct SocketFd {
  int fd = -1;
  SocketFd() = default;
  explicit SocketFd(int f) : fd(f) {}
  SocketFd(SocketFd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  SocketFd &operator=(SocketFd &&o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The socket directory, opened and checked through descriptors so that no
// symbolic link is followed and nothing can be swapped between the checks
// and the use: the parent is opened once and checked as opened; the
// directory is removed when an empty left-over, made (0755 under umask 022)
// and opened below that descriptor without following a link, and checked
// as opened. `owner_first` orders the owner test before the directory test
// (the texts of the bind path). An open descriptor of the directory, or the
// text of the first failing check.
wuk::Result<SocketFd, std::string> socket_open_dir(const std::string &directory, const std::string &shown,
                                                   bool owner_first) {
  std::string parent = socket_parent_with_slash(directory);
  if (parent.empty()) return wuk::err(fmt::format("Cannot get parent of '{}'", directory));
  std::string name = socket_base_name(directory);
  if (name.empty() || name == "." || name == "..")
    return wuk::err(fmt::format("'{}' is not a directory", shown));
  SocketFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pfd.fd < 0) return wuk::err(fmt::format("Cannot stat '{}', {}", parent, std::strerror(errno)));
  struct stat pst {};
  if (::fstat(pfd.fd, &pst) != 0) return wuk::err(fmt::format("Cannot stat '{}', {}", parent, std::strerror(errno)));
  const bool owner_ok = pst.st_uid == paths().parentOwner;
  const bool sticky = (pst.st_mode & S_ISVTX) != 0;
  const bool owner_only_writable = (pst.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!S_ISDIR(pst.st_mode) || !owner_ok || !(sticky || owner_only_writable))
    return wuk::err(fmt::format("'{}' is not a sticky root-owned directory", parent));

  ::unlinkat(pfd.fd, name.c_str(), AT_REMOVEDIR);  // only an empty left-over goes
  mode_t old = ::umask(022);
  int r = ::mkdirat(pfd.fd, name.c_str(), 0755);
  int e = errno;
  ::umask(old);
  if (r != 0 && e != EEXIST)
    return wuk::err(fmt::format("Cannot make directory '{}', {}", directory, std::strerror(e)));

  struct stat st {};
  if (::fstatat(pfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return wuk::err(fmt::format("Cannot lstat '{}', {}", directory, std::strerror(errno)));
  auto not_dir = [&] { return wuk::Result<SocketFd, std::string>(wuk::err(fmt::format("'{}' is not a directory", shown))); };
  auto not_ours = [&] { return wuk::Result<SocketFd, std::string>(wuk::err(fmt::format("'{}' is not owned by us", shown))); };
  if (owner_first && st.st_uid != ::geteuid()) return not_ours();
  if (!S_ISDIR(st.st_mode)) return not_dir();
  SocketFd dfd(::openat(pfd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return not_dir();
    return wuk::err(fmt::format("Cannot lstat '{}', {}", directory, std::strerror(errno)));
  }
  // What is checked is what was opened.
  if (::fstat(dfd.fd, &st) != 0) return wuk::err(fmt::format("Cannot lstat '{}', {}", directory, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return not_dir();
  if (st.st_uid != ::geteuid()) return not_ours();
  if (auto m = socket_check_mode(shown, st); m.is_err()) return wuk::err(m.error());
  return dfd;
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
  auto dir = socket_open_dir(directory, directory, false);
  if (dir.is_err()) return wuk::err(dir.error());
  return wuk::ok;
}

int openInSecureSocketDirectory(const std::string &path, int flags, mode_t mode) {
  const std::string directory = parentDirectory(path);
  const std::string name = socket_base_name(path);
  if (directory.empty() || name.empty()) {
    errno = EINVAL;
    return -1;
  }
  SocketFd dfd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.fd < 0) return -1;
  struct stat st {};
  if (::fstat(dfd.fd, &st) != 0) return -1;
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0755) {
    errno = EPERM;
    return -1;
  }
  return ::openat(dfd.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

CheckResult bindSecureUnixSocket(int fd, const std::string &socketPath) {
  if (socketPath.size() > kMaxSocketPath) return socket_fail(fmt::format("Socket path '{}' is too long", socketPath));
  std::string dir = socket_parent_with_slash(socketPath);
  if (dir.empty()) return socket_fail(fmt::format("Cannot get parent of '{}'", socketPath));
  const std::string name = socket_base_name(socketPath);
  std::string bare = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
  auto opened = socket_open_dir(bare, dir, true);
  if (opened.is_err()) return wuk::err(opened.error());
  const int dfd = opened.value().fd;
  // A stale socket goes; anything else in its place (a link, a file)
  // stays and refuses the bind.
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
    ::unlinkat(dfd, name.c_str(), 0);
  // Bound below the opened directory: its descriptor's name in /proc
  // leads to that directory itself, whatever its path names meanwhile.
  struct sockaddr_un below {};
  below.sun_family = AF_UNIX;
  const std::string via = fmt::format("/proc/self/fd/{}/{}", dfd, name);
  if (via.size() >= sizeof below.sun_path)
    return socket_fail(fmt::format("Socket path '{}' is too long", socketPath));
  std::memcpy(below.sun_path, via.c_str(), via.size() + 1);
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + via.size() + 1);
  if (::bind(fd, reinterpret_cast<struct sockaddr *>(&below), len) != 0)
    return socket_fail(fmt::format("Cannot bind socket '{}', {}", socketPath, std::strerror(errno)));
  return wuk::ok;
}

}  // namespace ivo

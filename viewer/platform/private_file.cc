#include "platform/private_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zul::viewer {

wuk::Result<std::string, std::string> keep_aside(const std::string &path, std::string_view tag) {
  GDateTime *now = g_date_time_new_now_local();
  gchar *stamp = g_date_time_format(now, "%Y%m%d-%H%M%S");
  const std::string base = fmt::format("{}.{}-{}", path, tag, stamp);
  g_free(stamp);
  g_date_time_unref(now);
  // One kept the same second before is not replaced either.
  std::string kept = base;
  for (int n = 2; ::access(kept.c_str(), F_OK) == 0 && n < 100; ++n) kept = fmt::format("{}-{}", base, n);
  if (::rename(path.c_str(), kept.c_str()) != 0) return wuk::err(std::string(std::strerror(errno)));
  return kept;
}

wuk::Result<wuk::Ok, std::string> make_private_dirs(const std::string &path) {
  if (path.empty()) return wuk::ok;
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return wuk::err(fmt::format("cannot create {}: {}", partial, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return wuk::err(fmt::format("{} is not a folder", path));
  return wuk::ok;
}

wuk::Result<wuk::Ok, std::string> write_private(const std::string &path, std::string_view data) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto dirs = make_private_dirs(path.substr(0, slash));
    if (dirs.is_err()) return dirs;
  }
  std::string temp = path + ".XXXXXX";
  // mkstemp creates the file 0600 before anything is written into it.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return wuk::err(fmt::format("cannot create {}: {}", temp, std::strerror(errno)));
  const char *p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return wuk::err(fmt::format("cannot write {}: {}", temp, std::strerror(saved)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return wuk::err(fmt::format("cannot write {}: {}", temp, std::strerror(saved)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return wuk::err(fmt::format("cannot replace {}: {}", path, std::strerror(saved)));
  }
  return wuk::ok;
}

}  // namespace zul::viewer

#include "ivo/plist_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ivo::config {

namespace {
void plist_say(const std::string &text) { std::fprintf(stderr, "config: %s\n", text.c_str()); }
}  // namespace

Plist plistFromBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return Plist(root);
}

Plist plistCreate(const std::string &path) {
  if (path.empty()) {
    plist_say("ivousb_plist_create(): bad arguments");
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string bytes;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  int e = errno;
  ::close(fd);
  if (n < 0) {
    plist_say("cannot read '" + path + "': " + std::to_string(e));
    plist_say("file '" + path + "' is not plist or damaged");
    return nullptr;
  }
  Plist list = plistFromBytes(bytes);
  if (!list) plist_say("file '" + path + "' is not plist or damaged");
  return list;
}

bool plistSave(const std::string &path, plist_t list, mode_t mode) {
  if (path.empty() || !list) {
    plist_say("ivousb_plist_save(): bad arguments");
    return false;
  }
  char *xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(list, &xml, &length);
  if (!xml) {
    plist_say("cannot serialise the property list");
    return false;
  }
  // A temporary file beside it, renamed over it once complete: a reader
  // never sees half a file, and neither name may be a link.
  std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::fchmod(fd, mode) == 0;
    ok = ok && ::write(fd, xml, length) == static_cast<ssize_t>(length);
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  if (!ok) plist_say("cannot write '" + path + "': " + std::strerror(errno));
  std::free(xml);
  return ok;
}

}  // namespace ivo::config

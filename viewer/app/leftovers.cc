/*
 * Deletes temporary files that interrupted saves and downloads left in the given folders. Each
 * folder is listed first, then its names are matched by pattern, and the matches must be regular
 * files of this user, at least a minute old. Saves also need their stored file beside them, and
 * downloads need a free lock. Only paths really unlinked are logged and returned.
 */
#include "app/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <set>

#include "zul/log.hpp"

namespace zul::viewer {

namespace {

constexpr const char *kLeftoversLog = "ZUL:viewer";
constexpr std::time_t kSaveInFlightSeconds = 60;

// A folder that cannot be opened gives an empty list, so the clean-up passes over it. The listing
// is complete before any file is unlinked.
std::vector<std::string> folder_names(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A regular file of this user (a link is never followed).
bool own_file(const std::string &path, struct stat &st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

bool is_save_leftover(const std::string &name, const std::string &stored) {
  // The 7 is the dot plus six characters: "state.a1B2c3" matches "state", while "state.a1B2c" is
  // one short.
  if (stored.empty() || name.size() != stored.size() + 7 || name.compare(0, stored.size(), stored) != 0 ||
      name[stored.size()] != '.')
    return false;
  for (std::size_t i = stored.size() + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool is_download_leftover(const std::string &name) {
  static const std::string kPart = ".part";
  constexpr std::size_t kDigits = 16;
  // At least 23 characters, one of them for the file's own name; this also keeps the unsigned
  // subtraction for the dot's position from wrapping.
  if (name.size() < 1 + 1 + kDigits + kPart.size() || name.compare(name.size() - kPart.size(), kPart.size(), kPart) != 0)
    return false;
  // For "a.0123456789abcdef.part", 23 - 5 - 16 - 1 gives 1, the dot after "a".
  const std::size_t dot = name.size() - kPart.size() - kDigits - 1;
  if (name[dot] != '.') return false;
  // isxdigit also accepts A to F, so upper case is refused separately.
  for (std::size_t i = dot + 1; i < dot + 1 + kDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

std::vector<std::string> remove_run_leftovers(const std::vector<std::string> &state_folders,
                                              const std::vector<std::string> &download_folders) {
  std::vector<std::string> removed;
  const std::time_t now = std::time(nullptr);
  for (const std::string &folder : state_folders) {
    const std::vector<std::string> names = folder_names(folder);
    const std::set<std::string> present(names.begin(), names.end());
    for (const std::string &name : names) {
      // Seven characters or fewer leave no stored name, and below seven the subtraction would
      // wrap.
      if (name.size() <= 7) continue;
      const std::string stored = name.substr(0, name.size() - 7);
      // The stored file must be in the same listing; a lone name of this shape may be an unrelated
      // file.
      if (!present.count(stored) || !is_save_leftover(name, stored)) continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      // A modification time in the future gives a negative age, so such a file stays too.
      if (!own_file(path, st) || now - st.st_mtime < kSaveInFlightSeconds) continue;
      if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
  }
  for (const std::string &folder : download_folders) {
    for (const std::string &name : folder_names(folder)) {
      if (!is_download_leftover(name)) continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      // A download in progress holds its part file locked; one that has
      // just finished is unlocked for the moment before its rename, and
      // its recent time keeps it from being taken for a leftover.
      if (!own_file(path, st) || now - st.st_mtime < kSaveInFlightSeconds) continue;
      // The path may have changed since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a
      // FIFO from blocking the start.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      // The lock is tried without waiting and held across the unlink; closing the descriptor
      // releases it.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) removed.push_back(path);
      ::close(fd);
    }
  }
  for (const std::string &path : removed) ZUL_LOG_INFO(kLeftoversLog, "Removed a leftover of an earlier run: {}", path);
  return removed;
}

}  // namespace zul::viewer

/*
 * Makes one temporary folder for the process and keeps a list of its files that a fatal-signal
 * handler can walk. setup picks the folder and allocates the list; before that, registering a file
 * does nothing. teardown removes the whole tree, while crash_teardown works from C strings
 * prepared in advance and deletes just the registered files and then the folder.
 */
#include "platform/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "platform/constants.hpp"
#include "platform/helpers.hpp"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

constexpr const char *kTempDirLogTarget = "ZUL:viewer";

std::optional<std::string> temp_dir_path;
// The folder's path again as a C string, ready for crash_teardown. register_file and
// unregister_file do nothing while it is null.
char *temp_dir_path_buffer = nullptr;
char **temp_dir_slots = nullptr;
std::size_t temp_dir_slot_count = 0;
std::size_t temp_dir_slot_capacity = 0;

// <runtime>/<bundle id>/<UUID>, or none when the parent is not safely ours.
std::optional<std::string> temp_dir_in_runtime() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  const std::string parent = std::string(runtime) + "/" + bundle_id();
  // An existing parent is expected, since runs share it; the checks below decide whether it can be
  // used.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Checked and used through one descriptor, so the folder that fstat judges is the one mkdirat
  // creates in.
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ZUL_LOG_WARN(kTempDirLogTarget, "temporary folder parent {} refused: {}", parent, std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // 0077 covers the group and other bits: mode 0700 passes, while 0750 leaves 0050 and is refused.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    ZUL_LOG_WARN(kTempDirLogTarget, "temporary folder parent {} refused: not a private folder of ours", parent);
    ::close(fd);
    return std::nullopt;
  }
  const std::string uuid = random_uuid();
  const int made = ::mkdirat(fd, uuid.c_str(), 0700);
  ::close(fd);
  if (made != 0) return std::nullopt;
  return parent + "/" + uuid;
}

std::optional<std::string> temp_dir_mkdtemp() {
  std::string pattern = std::string(g_get_tmp_dir()) + "/" + bundle_id() + "-XXXXXX";
  // mkdtemp writes the chosen letters over the X's in place, so `pattern` then holds the real
  // path.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return pattern;
}

void temp_dir_remove_tree(const std::string &path) {
  struct stat st {};
  // lstat does not follow links: a link to a folder is unlinked itself and its target is not
  // walked.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const char *name = g_dir_read_name(dir)) temp_dir_remove_tree(path + "/" + name);
      g_dir_close(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

void AppTempDir::setup() {
  auto path = temp_dir_in_runtime();
  if (!path) path = temp_dir_mkdtemp();
  if (!path) return;
  temp_dir_path_buffer = ::strdup(path->c_str());
  // Without this copy crash_teardown could not find the folder, so it is given up.
  if (!temp_dir_path_buffer) {
    ::rmdir(path->c_str());
    return;
  }
  temp_dir_slot_capacity = 4;
  temp_dir_slots = static_cast<char **>(std::calloc(temp_dir_slot_capacity, sizeof(char *)));
  temp_dir_slot_count = 0;
  temp_dir_path = std::move(path);
}

const std::optional<std::string> &AppTempDir::path() { return temp_dir_path; }

void AppTempDir::register_file(const std::string &file) {
  if (!temp_dir_path_buffer || !temp_dir_slots) return;
  char *copy = ::strdup(file.c_str());
  if (!copy) return;
  if (temp_dir_slot_count == temp_dir_slot_capacity) {
    const std::size_t capacity = temp_dir_slot_capacity * 2;
    // Not realloc, which could free the old array while temp_dir_slots still points to it. A fifth
    // file takes the capacity from 4 to 8.
    auto **grown = static_cast<char **>(std::calloc(capacity, sizeof(char *)));
    if (!grown) {
      std::free(copy);
      return;
    }
    std::memcpy(grown, temp_dir_slots, temp_dir_slot_count * sizeof(char *));
    char **old = temp_dir_slots;
    // Published whole before the old array goes, for a handler that runs now.
    temp_dir_slots = grown;
    temp_dir_slot_capacity = capacity;
    std::free(old);
  }
  temp_dir_slots[temp_dir_slot_count] = copy;
  ++temp_dir_slot_count;
}

void AppTempDir::unregister_file(const std::string &file) {
  if (!temp_dir_path_buffer) return;
  ::unlink(file.c_str());
  for (std::size_t i = 0; i < temp_dir_slot_count; ++i) {
    if (std::strcmp(temp_dir_slots[i], file.c_str()) != 0) continue;
    char *removed = temp_dir_slots[i];
    // The last entry fills the gap, so the list stays dense but loses its order: removing a from
    // a, b, c leaves c, b.
    temp_dir_slots[i] = temp_dir_slots[temp_dir_slot_count - 1];
    temp_dir_slots[temp_dir_slot_count - 1] = nullptr;
    --temp_dir_slot_count;
    std::free(removed);
    return;
  }
}

void AppTempDir::teardown() {
  if (temp_dir_path) temp_dir_remove_tree(*temp_dir_path);
}

void AppTempDir::crash_teardown() noexcept {
  for (std::size_t i = 0; i < temp_dir_slot_count; ++i) {
    // The null test covers a signal that lands in unregister_file between emptying the last slot
    // and lowering the count.
    if (temp_dir_slots[i]) ::unlink(temp_dir_slots[i]);
  }
  // rmdir removes only an empty folder, so a file that was not registered keeps it in place.
  if (temp_dir_path_buffer) ::rmdir(temp_dir_path_buffer);
}

std::size_t AppTempDir::slot_count() { return temp_dir_slot_count; }
std::size_t AppTempDir::slot_capacity() { return temp_dir_slot_capacity; }
const char *AppTempDir::slot(std::size_t index) { return index < temp_dir_slot_capacity ? temp_dir_slots[index] : nullptr; }

}  // namespace zul::viewer

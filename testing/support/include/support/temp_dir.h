// A temporary folder, in the one the environment names (TMPDIR), removed with
// its contents at the end of a test (what another thread writes into it as
// it goes included). One held for the whole program (a
// static) goes at exit, by the process that made it only: a forked child
// that exits runs the same destructors.
// A folder for sockets stays in /tmp when TMPDIR is so long that the socket
// names below it would not fit a socket address (under 108 bytes).
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::test {

inline void remove_tree(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR *d = ::opendir(path.c_str())) {
      while (struct dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

inline std::string temp_root() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A new 0700 folder "<root>/<prefix>-XXXXXX", or "" when it cannot be made;
// the caller removes it (remove_tree), for a folder that outlives any one
// owner (handed to child processes through the environment).
inline std::string make_temp_dir(const std::string &prefix, bool for_sockets = false) {
  std::string root = temp_root();
  // Room for the folder's own name and a socket name of some 40 bytes.
  if (for_sockets && root.size() > 48) root = "/tmp";
  std::string pattern = root + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "zul-test", bool for_sockets = false)
      : path_(make_temp_dir(prefix, for_sockets)), owner_(::getpid()) {}
  ~TempDir() {
    if (owner_ != ::getpid() || path_.empty()) return;
    // Another thread of the program may be finishing a write into the
    // folder as it goes (a session's client let go on the framework's
    // thread saves its known hosts there once more): what came in while the
    // folder was emptied is removed too, for up to a second. The folder was
    // left behind holding it.
    for (int tries = 0; tries < 20; ++tries) {
      remove_tree(path_);
      if (::access(path_.c_str(), F_OK) != 0) return;
      ::usleep(50 * 1000);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::filesystem::path fs_path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

inline std::string read_file(const std::string &path) {
  char *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
  std::string out(contents, length);
  g_free(contents);
  return out;
}

inline void write_file(const std::string &path, const std::string &contents) {
  g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr);
}

inline bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

inline std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir(path.c_str())) {
    while (struct dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes `folder` (created) the desktop's pictures folder for this process,
// through a user-dirs file in a configuration folder of its own under
// `folder`, so that what a test saves there never meets the files of the
// user running it.
inline void use_pictures_folder(const std::string &folder) {
  const std::string config = folder + "/.config";
  g_mkdir_with_parents(config.c_str(), 0700);
  write_file(config + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"" + folder + "\"\n");
  g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  g_reload_user_special_dirs_cache();
}

}  // namespace zul::test

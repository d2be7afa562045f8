// A temporary folder, in the one the environment names (TMPDIR), removed with
// its contents at the end of a test. One held for the whole program (a
// static) goes at exit, by the process that made it only: a forked child
// that exits runs the same destructors.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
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

class TempDir {
 public:
  TempDir() : owner_(::getpid()) {
    GError *error = nullptr;
    char *dir = g_dir_make_tmp("zul-test-XXXXXX", &error);
    path_ = dir != nullptr ? dir : "";
    g_free(dir);
    if (error != nullptr) g_error_free(error);
  }
  ~TempDir() {
    if (owner_ == ::getpid() && !path_.empty()) remove_tree(path_);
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

}  // namespace zul::test

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <zul/core/log-setup.hpp>

#include "support/temp_dir.h"
#include <zul/core/unix_utils.hpp>

namespace {

using zul::test::TempDir;
using namespace zul::unix_utils;

// A container path whose join with a one-letter-per-byte name has `length` bytes.
struct Boundary {
  std::size_t joined_length;
  bool fallback;
};

class SocketPathTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zul::log::setup_logging_with_callback(
                  [this](const zul::log::Record &r) {
                    if (r.level == zul::log::Level::Warn) warnings.emplace_back(r.message);
                  },
                  "info"),
              std::nullopt);
  }
  TempDir dir;
  std::vector<std::string> warnings;
};

TEST_F(SocketPathTest, LengthBoundaries) {
  // A deep container (90 bytes, wherever the temporary folder is), so that
  // names that do not fit it are short enough for the fallback.
  ASSERT_LT(dir.path().size(), 70u) << "a temporary folder this deep leaves no room for the boundaries";
  const std::string container = dir / std::string(89 - dir.path().size(), 'g');
  const std::string fallback = dir / "fb/";
  for (const Boundary b : {Boundary{106, false}, Boundary{107, false}, Boundary{108, true}, Boundary{120, true}}) {
    const std::string name(b.joined_length - container.size() - 1, 's');
    std::string path;
    GError *error = nullptr;
    GSocketAddress *address = unix_socket_address_new_in(name, container, fallback, path, &error);
    ASSERT_NE(address, nullptr) << (error ? error->message : "");
    const std::string expected = (b.fallback ? fallback : container + "/") + name;
    EXPECT_EQ(path, expected) << b.joined_length;
    EXPECT_STREQ(g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(address)), expected.c_str());
    g_object_unref(address);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Socket path length 108 exceeds 107 characters; defaulting socket path to: " + fallback,
                          "Socket path length 120 exceeds 107 characters; defaulting socket path to: " + fallback}));
  // A name too long even for the fallback folder is refused, never cut short.
  std::string path;
  GError *error = nullptr;
  EXPECT_EQ(unix_socket_address_new_in(std::string(100, 'l'), container, fallback, path, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Unable to construct socket path");
  g_error_free(error);
  struct stat st;
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 01000u);  // sticky
  EXPECT_EQ(st.st_mode & 0011, 0011u);    // others may search
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SocketPathTest, MissingContainerIsAnErrorAndCreatesNothing) {
  std::string path;
  GError *error = nullptr;
  EXPECT_EQ(unix_socket_address_new_in("s", std::nullopt, dir / "fb/", path, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "Unable to get App Group container path");
  g_error_free(error);
  error = nullptr;
  EXPECT_TRUE(zul::test::list_dir(dir.path()).empty());

  // The platform's own lookup: no XDG or home folder means no container.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(unix_socket_address_new("s", path, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Unable to get App Group container path");
  g_error_free(error);
}

TEST_F(SocketPathTest, ContainerFromXdgRuntimeDir) {
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::string path;
  GError *error = nullptr;
  GSocketAddress *address = unix_socket_address_new("relay.sock", path, &error);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(path, dir / "ZUL0VIEWER.zul/relay.sock");
  g_object_unref(address);
}

TEST_F(SocketPathTest, UnusableFallbackDirectoryIsRefused) {
  const std::string container = dir / "group";
  const std::string long_name(120, 'n');
  struct Case {
    const char *what;
    std::function<void(const std::string &)> prepare;
  };
  const Case cases[] = {
      {"group-readable", [](const std::string &p) { ::mkdir(p.c_str(), 0750); ::chmod(p.c_str(), 0750); }},
      {"world-writable", [](const std::string &p) { ::mkdir(p.c_str(), 0777); ::chmod(p.c_str(), 0777); }},
      {"symlink", [this](const std::string &p) {
         ::mkdir((dir / "real").c_str(), 0700);
         ASSERT_EQ(::symlink((dir / "real").c_str(), p.c_str()), 0);
       }},
      {"not a directory", [](const std::string &p) { zul::test::write_file(p, ""); }},
      {"other owner", [](const std::string &p) {
         ::mkdir(p.c_str(), 0700);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       }},
  };
  int n = 0;
  for (const auto &c : cases) {
    if (std::string(c.what) == "other owner" && ::geteuid() != 0) continue;  // needs root to hand it over
    const std::string fallback = dir / ("fb" + std::to_string(n++));
    c.prepare(fallback);
    warnings.clear();
    std::string path;
    GError *error = nullptr;
    EXPECT_EQ(unix_socket_address_new_in(long_name, container, fallback + "/", path, &error), nullptr) << c.what;
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->message, "Unable to create ZUL UNIX socket directory '" + fallback + "/'") << c.what;
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) << c.what;
    ASSERT_EQ(warnings.size(), 2u) << c.what;
    EXPECT_TRUE(warnings[1].starts_with("Refusing socket directory '" + fallback + "/'")) << warnings[1];
    g_error_free(error);
  }
}

TEST_F(SocketPathTest, DirectoryCreationFailureCarriesTheErrno) {
  zul::test::write_file(dir / "file", "");
  std::string path;
  GError *error = nullptr;
  EXPECT_EQ(unix_socket_address_new_in("s", dir / "file/group", dir / "fb/", path, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY));
  EXPECT_EQ(error->message, "Unable to create ZUL UNIX socket directory '" + dir / "file/group" + "'");
  g_error_free(error);
}

TEST(SocketUnlink, ReportsWhetherRemoved) {
  TempDir dir;
  zul::test::write_file(dir / "s", "");
  EXPECT_TRUE(unix_socket_unlink(dir / "s"));
  EXPECT_FALSE(unix_socket_unlink(dir / "s"));
}

TEST(RealpathFromPid, OwnAndMissingProcess) {
  GError *error = nullptr;
  const auto own = realpath_from_pid(::getpid(), &error);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->ends_with("/zul_core_tests"));
  const auto missing = realpath_from_pid(999999999, &error);
  EXPECT_FALSE(missing);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_STREQ(error->message, "Unable to get real path for 999999999: No such file or directory (os error 2)");
  g_error_free(error);
}

}  // namespace

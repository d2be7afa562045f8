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
    auto address = unix_socket_address_new_in(name, container, fallback, path);
    ASSERT_TRUE(address.is_ok()) << address.error()->message;
    const std::string expected = (b.fallback ? fallback : container + "/") + name;
    EXPECT_EQ(path, expected) << b.joined_length;
    EXPECT_STREQ(g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(address.value().get())), expected.c_str());
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Socket path length 108 exceeds 107 characters; defaulting socket path to: " + fallback,
                          "Socket path length 120 exceeds 107 characters; defaulting socket path to: " + fallback}));
  // A name too long even for the fallback folder is refused, never cut short.
  std::string path;
  const auto too_long = unix_socket_address_new_in(std::string(100, 'l'), container, fallback, path);
  ASSERT_TRUE(too_long.is_err());
  EXPECT_STREQ(too_long.error()->message, "Unable to construct socket path");
  struct stat st;
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 01000u);  // sticky
  EXPECT_EQ(st.st_mode & 0011, 0011u);    // others may search
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SocketPathTest, MissingContainerIsAnErrorAndCreatesNothing) {
  std::string path;
  const auto given = unix_socket_address_new_in("s", std::nullopt, dir / "fb/", path);
  ASSERT_TRUE(given.is_err());
  EXPECT_TRUE(g_error_matches(given.error().get(), G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(given.error()->message, "Unable to get App Group container path");
  EXPECT_TRUE(zul::test::list_dir(dir.path()).empty());

  // The platform's own lookup: no XDG or home folder means no container.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  const auto looked_up = unix_socket_address_new("s", path);
  ASSERT_TRUE(looked_up.is_err());
  EXPECT_STREQ(looked_up.error()->message, "Unable to get App Group container path");
}

TEST_F(SocketPathTest, ContainerFromXdgRuntimeDir) {
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::string path;
  const auto address = unix_socket_address_new("relay.sock", path);
  ASSERT_TRUE(address.is_ok());
  EXPECT_EQ(path, dir / "ZUL0VIEWER.zul/relay.sock");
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
    const auto address = unix_socket_address_new_in(long_name, container, fallback + "/", path);
    ASSERT_TRUE(address.is_err()) << c.what;
    const GError *error = address.error().get();
    EXPECT_EQ(error->message, "Unable to create ZUL UNIX socket directory '" + fallback + "/'") << c.what;
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) << c.what;
    ASSERT_EQ(warnings.size(), 2u) << c.what;
    EXPECT_TRUE(warnings[1].starts_with("Refusing socket directory '" + fallback + "/'")) << warnings[1];
  }
}

TEST_F(SocketPathTest, DirectoryCreationFailureCarriesTheErrno) {
  zul::test::write_file(dir / "file", "");
  std::string path;
  const auto address = unix_socket_address_new_in("s", dir / "file/group", dir / "fb/", path);
  ASSERT_TRUE(address.is_err());
  EXPECT_TRUE(g_error_matches(address.error().get(), G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY));
  EXPECT_EQ(address.error()->message, "Unable to create ZUL UNIX socket directory '" + dir / "file/group" + "'");
}

TEST(SocketUnlink, ReportsWhetherRemoved) {
  TempDir dir;
  zul::test::write_file(dir / "s", "");
  EXPECT_TRUE(unix_socket_unlink(dir / "s"));
  EXPECT_FALSE(unix_socket_unlink(dir / "s"));
}

TEST(RealpathFromPid, OwnAndMissingProcess) {
  const auto own = realpath_from_pid(::getpid());
  ASSERT_TRUE(own.is_ok());
  EXPECT_TRUE(own.value().ends_with("/zul_core_tests"));
  const auto missing = realpath_from_pid(999999999);
  ASSERT_TRUE(missing.is_err());
  EXPECT_TRUE(g_error_matches(missing.error().get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_STREQ(missing.error()->message,
               "Unable to get real path for 999999999: No such file or directory (os error 2)");
}

}  // namespace

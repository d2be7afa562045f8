/*
 * Exercises the preparation of the socket directory, and the socket, exit-code file and lock
 * placed in it, against real directories, links and modes in a temporary root. Refusals are mostly
 * checked by exact error text, so a changed message fails here too. The exit-code calls take no
 * path and work from the process-wide paths(), so tests that need another location change a copy
 * and hand it to setPaths() first. Most steps build on what the previous one left on disk, so
 * their order matters.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/exit_code.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/platform.hpp"
#include "ivo/socket_dir.hpp"
#include "ivousbd_test/support.hpp"

namespace {

using namespace ivo;

// Success becomes an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds.
std::string socket_error(const CheckResult &r) { return r.is_err() ? r.error() : std::string(); }

TEST(SocketDirTest, ParentDirectory) {
  EXPECT_EQ(parentDirectory("/run/com.belvar.usb-host-daemon/control"), "/run/com.belvar.usb-host-daemon");
  EXPECT_EQ(parentDirectory("/x"), "/");
  // A trailing slash does not count as an empty last component: the result is "/var/tmp", not
  // "/var/tmp/x".
  EXPECT_EQ(parentDirectory("/var/tmp/x/"), "/var/tmp");
  // Without any slash the result is empty, not ".".
  EXPECT_EQ(parentDirectory("x"), "");
  EXPECT_EQ(parentDirectory(""), "");
}

TEST(SocketDirTest, RefusalsInATemporaryRoot) {
  ivousbd_test::TempRoot root;
  const std::string dir = root.path() + "/sock";
  // The temporary root is ours, 0700: accepted as the parent.
  EXPECT_TRUE(makeSecureSocketDirectory(dir).is_ok()) << socket_error(makeSecureSocketDirectory(dir));
  EXPECT_EQ(socket_error(makeSecureSocketDirectory("")), "Empty socket directory path");

  // Wrong mode.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  // The temporary stream is destroyed at the end of the statement, so the file exists on disk
  // before the next check.
  std::ofstream(dir + "/keep") << "x";  // non-empty: not recreated
  EXPECT_EQ(socket_error(makeSecureSocketDirectory(dir)),
            "'" + dir + "' has permissions 0700, but expected 0755");
  unlink((dir + "/keep").c_str());
  // An empty left-over is recreated with the right mode.
  EXPECT_TRUE(makeSecureSocketDirectory(dir).is_ok());

  // A symbolic link in its place.
  const std::string link = root.path() + "/link";
  // At this point dir itself would be accepted, so the refusal can only come from the link.
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_EQ(socket_error(makeSecureSocketDirectory(link)), "'" + link + "' is not a directory");

  // A parent that others may write to and that is not sticky.
  const std::string open_parent = root.path() + "/open";
  ASSERT_EQ(mkdir(open_parent.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (0777 under 022 gives 0755); chmod sets it exactly.
  ASSERT_EQ(chmod(open_parent.c_str(), 0777), 0);
  EXPECT_EQ(socket_error(makeSecureSocketDirectory(open_parent + "/d")),
            "'" + open_parent + "/' is not a sticky root-owned directory");
  // Only the sticky bit changes between the refusal above and this success.
  ASSERT_EQ(chmod(open_parent.c_str(), 01777), 0);
  EXPECT_TRUE(makeSecureSocketDirectory(open_parent + "/d").is_ok());
}

// The socket directory's place holds a symbolic link (another user's, in a
// sticky directory) to a directory that would pass every check itself (ours,
// 0755, as many of root's are). Whatever goes into the socket directory is
// refused, and nothing appears in the link's target.
TEST(SocketDirTest, ALinkInTheSocketDirectorysPlaceIsNeverFollowed) {
  ivousbd_test::TempRoot root;
  const std::string target = root.path() + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  const std::string link = root.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Paths p = paths();
  p.socketDir = link;
  setPaths(p);
  struct Case {
    const char *what;
    std::function<bool()> refused;  // true when it was refused
  };
  // writeExitCode returns the code stored before, so its 0 alone proves nothing; reading back 0
  // instead of 109 shows that nothing was stored.
  const Case cases[] = {
      {"the directory", [&] { return socket_error(makeSecureSocketDirectory(link)) == "'" + link + "' is not a directory"; }},
      {"the control socket",
       [&] {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         auto r = bindSecureUnixSocket(fd, link + "/control");
         close(fd);
         return socket_error(r) == "'" + link + "/' is not a directory";
       }},
      {"the exit-code file", [&] { return writeExitCode(109) == 0 && readExitCode() == 0; }},
      {"the lock", [&] { return platform::InstanceLock::acquire(paths().lockFile()).is_err(); }},
  };
  // The target is checked after each case, so a failure names the operation that wrote through the
  // link.
  for (const Case &c : cases) {
    EXPECT_TRUE(c.refused()) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << c.what << " went through the link";
  }
  // A file of the socket directory that is a link is not followed either.
  p.socketDir = root.path() + "/sock";
  setPaths(p);
  ASSERT_TRUE(makeSecureSocketDirectory(p.socketDir).is_ok());
  // The link dangles: an open that followed it and created the file would leave "lock" in target,
  // which the last check would see.
  ASSERT_EQ(symlink((target + "/lock").c_str(), p.lockFile().c_str()), 0);
  EXPECT_TRUE(platform::InstanceLock::acquire(p.lockFile()).is_err());
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(SocketDirTest, ForeignOwnerNonEmptyIsRefusedEmptyIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another uid";
  ivousbd_test::TempRoot root;
  const std::string dir = root.path() + "/sock";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(makeSecureSocketDirectory(dir).is_ok());  // empty: removed and made again
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  std::ofstream(dir + "/keep") << "x";
  // Same foreign owner as before, but now the directory holds a file, so it is refused instead of
  // replaced.
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(socket_error(makeSecureSocketDirectory(dir)), "'" + dir + "' is not owned by us");
  // A parent of another owner.
  Paths p = paths();
  p.parentOwner = 0;
  setPaths(p);
  const std::string foreign = root.path() + "/foreign";
  // 0755 gives others no write permission, so unlike the 0777 case this refusal rests on the
  // owner.
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(socket_error(makeSecureSocketDirectory(foreign + "/d")),
            "'" + foreign + "/' is not a sticky root-owned directory");
}

TEST(SocketDirTest, BindKeepsTheLengthLimit) {
  ivousbd_test::TempRoot root;
  std::string base = root.path() + "/s/";
  // Pads to exactly kMaxSocketPath: a 20-character base gets kMaxSocketPath - 20 letters. The base
  // must be shorter than the limit, or the unsigned subtraction wraps.
  std::string at_limit = base + std::string(kMaxSocketPath - base.size(), 'c');
  std::string too_long = at_limit + "c";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_TRUE(bindSecureUnixSocket(fd, at_limit).is_ok()) << socket_error(bindSecureUnixSocket(fd, at_limit));
  close(fd);
  // A bound socket cannot be bound again, so a fresh one keeps the length as the only reason to
  // fail.
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(socket_error(bindSecureUnixSocket(fd, too_long)), "Socket path '" + too_long + "' is too long");
  close(fd);
}

TEST(ExitCodeFileTest, StoresAndRefusesALink) {
  ivousbd_test::TempRoot root;
  ASSERT_TRUE(makeSecureSocketDirectory(paths().socketDir).is_ok());
  EXPECT_EQ(writeExitCode(114), 0);
  EXPECT_EQ(readExitCode(), 114);
  // Each write returns the code it replaces: 0 when there was none, then 114.
  EXPECT_EQ(writeExitCode(0), 114);
  struct stat st {};
  ASSERT_EQ(stat(paths().exitCodeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // symlink fails if the name exists, so the real file has to go first.
  unlink(paths().exitCodeFile().c_str());
  const std::string victim = root.path() + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), paths().exitCodeFile().c_str()), 0);
  // The result is ignored; what counts is that the link's target still reads "keep".
  writeExitCode(7);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(exitCodeName(114), "DAEMON_ALLREADY_WORKING");
  EXPECT_EQ(exitCodeName(0), "OK");
  // A code without a name gives an empty string, distinct from "OK" for 0.
  EXPECT_EQ(exitCodeName(5), "");
}

}  // namespace

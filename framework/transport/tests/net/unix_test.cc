// Unix-domain sockets on a real file system: stale, live, regular-file and
// symbolic-link occupants of the path, the socket mode set at creation,
// the listener's own file removed (unless replaced), path-length boundaries,
// full backlogs, and accept errors answered by a pause.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "net_test_util.h"
#include "wuk/net/unix.h"
#include "support/temp_dir.h"

using namespace wuk;
using namespace wuk::net;
using namespace std::chrono_literals;
using wuk::net::testing::LogCapture;
using wuk::net::testing::run;

namespace {

// Puts an occupant, or nothing, at a path, starts a listener there and checks the result by error
// kind, log message and what is left in the file system. The fixture gives each test a directory
// of its own; its helpers make leftover sockets and inspect entries without following links. A
// listener removes its socket file when it is destroyed, so scopes and local variables decide how
// long a file stays. A log capture has to be opened before the call whose messages it checks.
class UnixSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zul::test::make_temp_dir("wuk-net", true);
    // A fatal failure here makes googletest skip the test body; with an empty dir_, path("x")
    // would give "/x", in the root directory.
    ASSERT_NE(dir_, "");
  }
  void TearDown() override { zul::test::remove_tree(dir_); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A socket file whose listener has gone (a dead process's leftover).
  void make_stale(const std::string &p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = UnixSocketName::parse(p).to_sock_addr().value();
    // bind creates the file and closing the descriptor does not remove it, so the entry stays with
    // no socket behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a.first), a.second), 0);
    ::close(fd);
  }
  static bool exists(const std::string &p) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as present whatever its target
    // is.
    return ::lstat(p.c_str(), &st) == 0;
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    // Keeps the set-id and sticky bits beside the permissions, so a stray 01000 would show in a
    // comparison.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST(UnixSocketName, AbsoluteAndAddressForms) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "." and empty components are dropped once the current directory is put in front.
  EXPECT_EQ(UnixSocketName::parse("a/./b//c").into_absolute().value().path(), std::string(cwd) + "/a/b/c");
  // ".." stays: if x were a symbolic link, cutting "x/.." out of the text could name another
  // place.
  EXPECT_EQ(UnixSocketName::parse("/x/../y/.").into_absolute().value().path(), "/x/../y");
  auto empty = UnixSocketName::parse("").into_absolute();
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text(), "cannot make an empty path absolute");
  // 1 + 102 = 103 bytes is the longest path accepted; the next case, at 104, is refused, although
  // sun_path on Linux holds 108.
  EXPECT_TRUE(UnixSocketName::parse("/" + std::string(102, 'a')).to_sock_addr().is_ok());
  auto too_long = UnixSocketName::parse("/" + std::string(103, 'a')).to_sock_addr();
  EXPECT_EQ(too_long.error().text(), "path must be shorter than SUN_LEN");
  EXPECT_EQ(UnixSocketName::parse("/tmp/a \"q\".sock").debug(), "Path(\"/tmp/a \\\"q\\\".sock\")");
  // A byte that is not valid UTF-8 is shown as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(UnixSocketName::parse("/tmp/\xff").to_string(), "/tmp/\xEF\xBF\xBD");
}

TEST_F(UnixSockets, StaleSocketIsReclaimedOnlyWhenAsked) {
  auto p = path("stale.sock");
  make_stale(p);
  // The refusal must leave the file in place, since the second call below needs the same leftover
  // to reclaim.
  auto refused = run(server_unix_listener(UnixSocketName::parse(p), {std::nullopt, false}));
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::AddrInUse);
  LogCapture logs;
  auto ok = run(server_unix_listener(UnixSocketName::parse(p), {std::nullopt, true}));
  ASSERT_TRUE(ok.is_ok()) << ok.error().text();
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Removing the stale socket left at " + p));
  EXPECT_TRUE(logs.has_at(log::Level::Debug, "Socket entry removed at " + p));
  EXPECT_TRUE(logs.has("Unix domain socket listener ready"));
  // Connecting proves that a listening socket is behind the new entry, which the file's existence
  // alone would not.
  auto c = run(client_unix_stream(UnixSocketName::parse(p), 1s));
  EXPECT_TRUE(c.is_ok());
}

TEST_F(UnixSockets, LiveListenerIsLeftAlone) {
  auto p = path("live.sock");
  // Has to stay in scope to the end: destroying it would remove the file and leave the second call
  // nothing to collide with.
  auto first = run(server_unix_listener(UnixSocketName::parse(p), {}));
  ASSERT_TRUE(first.is_ok());
  LogCapture logs;
  auto second = run(server_unix_listener(UnixSocketName::parse(p), {std::nullopt, true}));
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Another process is already listening on " + p));
  EXPECT_TRUE(exists(p));
  EXPECT_TRUE(run(client_unix_stream(UnixSocketName::parse(p), 1s)).is_ok());
}

// A socket still bound to its file belongs to a live process, listening or
// not (a stream socket between its bind and its listen, a datagram socket):
// the file is left alone.
TEST_F(UnixSockets, BoundSocketsThatDoNotListenAreLeftAlone) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const auto p = path(type == SOCK_STREAM ? "bound-stream.sock" : "bound-dgram.sock");
    // Kept open until the checks are done. On Linux, connecting to a bound stream socket that does
    // not listen is refused just as for a leftover file, so a refused connection alone does not
    // prove the file stale.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto a = UnixSocketName::parse(p).to_sock_addr().value();
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a.first), a.second), 0);
    LogCapture logs;
    auto r = run(server_unix_listener(UnixSocketName::parse(p), {std::nullopt, true}));
    ASSERT_TRUE(r.is_err()) << p;
    EXPECT_EQ(r.error().kind(), IoErrorKind::AddrInUse);
    EXPECT_TRUE(logs.has_at(log::Level::Warn, "Another process is already listening on " + p));
    EXPECT_TRUE(exists(p));
    ::close(fd);
  }
}

TEST_F(UnixSockets, RegularFilesDirectoriesAndLinksAreNotSockets) {
  auto file = path("file.sock");
  std::ofstream(file) << "data";
  auto victim = path("victim");
  std::ofstream(victim) << "secret";
  ::chmod(victim.c_str(), 0600);
  auto link = path("link.sock");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto sub = path("dir.sock");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  for (const auto &p : {file, link, sub}) {
    LogCapture logs;
    // Asks for 0666 so that a chmod following the link would visibly widen the victim's 0600.
    auto r = run(server_unix_listener(UnixSocketName::parse(p), {0666, true}));
    ASSERT_TRUE(r.is_err()) << p;
    EXPECT_EQ(r.error().kind(), IoErrorKind::AddrInUse);
    EXPECT_TRUE(logs.has_at(log::Level::Warn, "What sits at " + p + " is not a socket, leaving it alone"));
    EXPECT_TRUE(exists(p));
  }
  EXPECT_EQ(mode_of(victim), 0600u);  // never chmod through a link
}

TEST_F(UnixSockets, ModeIsSetWhenTheFileIsCreated) {
  auto p = path("mode.sock");
  LogCapture logs;
  // The sticky bit in 01660 is dropped and the permission bits kept: 01660 & 0777 = 0660, logged
  // in octal as 660.
  auto r = run(server_unix_listener(UnixSocketName::parse(p), {01660, false}));
  ASSERT_TRUE(r.is_ok()) << r.error().text();
  EXPECT_EQ(mode_of(p), 0660u);
  EXPECT_TRUE(logs.has_at(log::Level::Debug, "Socket mode set to 660"));
  auto q = path("private.sock");
  // r is still alive here, so the directory count below expects two entries, mode.sock and
  // private.sock.
  auto r2 = run(server_unix_listener(UnixSocketName::parse(q), {0600, false}));
  ASSERT_TRUE(r2.is_ok());
  EXPECT_EQ(mode_of(q), 0600u);
  // Nothing else was left in the directory.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 2").c_str()), 0);
  // The process's own umask is untouched.
  mode_t old = ::umask(022);
  // The mask can only be read by setting it, hence the second umask call to put it back. The
  // comparison presumes a test process started with 022.
  EXPECT_EQ(old, 022u);
  ::umask(old);
}

TEST_F(UnixSockets, ListenerRemovesItsOwnFileUnlessReplaced) {
  auto p = path("own.sock");
  {
    auto l = run(server_unix_listener(UnixSocketName::parse(p), {}));
    ASSERT_TRUE(l.is_ok());
    EXPECT_TRUE(exists(p));
  }
  EXPECT_FALSE(exists(p));
  // Opened outside the block because the message it waits for is logged when l is destroyed at the
  // block's end.
  LogCapture logs;
  {
    auto l = run(server_unix_listener(UnixSocketName::parse(p), {}));
    ASSERT_TRUE(l.is_ok());
    ::unlink(p.c_str());
    // The unlink has to come first, as bind fails on a path that already exists.
    make_stale(p);  // another process's socket now sits there
  }
  EXPECT_TRUE(exists(p));
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Socket at " + p + " was replaced; leaving it alone"));
}

TEST_F(UnixSockets, PathLengthBoundaryAppliesToTheAbsolutePath) {
  std::string base = dir_ + "/";
  // Needs a directory short enough: with a base of 40 bytes, 63 letters are added to reach 103. A
  // base over 103 bytes would make the unsigned count wrap.
  std::string p103 = base + std::string(103 - base.size(), 'a');
  std::string p104 = base + std::string(104 - base.size(), 'b');
  ASSERT_EQ(p103.size(), 103u);
  // Asking for a mode as well shows that setting it works with the longest path too.
  EXPECT_TRUE(run(server_unix_listener(UnixSocketName::parse(p103), {0600, false})).is_ok());
  auto r = run(server_unix_listener(UnixSocketName::parse(p104), {}));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().text(), "path must be shorter than SUN_LEN");
  EXPECT_FALSE(exists(p104));
}

TEST_F(UnixSockets, FullBacklogTimesOut) {
  auto p = path("full.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto a = UnixSocketName::parse(p).to_sock_addr().value();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a.first), a.second), 0);
  // Nothing ever accepts, so connections stay queued; with a backlog of 0 Linux still queues one.
  ASSERT_EQ(::listen(fd, 0), 0);
  auto zero = connect_unix_stream_blocking(UnixSocketName::parse(p), 0ns);
  ASSERT_TRUE(zero.is_ok());  // room for one: a zero timeout still connects
  std::vector<OwnedFd> held;
  held.push_back(std::move(zero).value());
  std::optional<IoError> timed_out;
  // Tries up to four times instead of relying on the exact queue size, and stops at the first
  // error.
  for (int i = 0; i < 4 && !timed_out; ++i) {
    auto r = connect_unix_stream_blocking(UnixSocketName::parse(p), 1s);
    if (r.is_ok())
      held.push_back(std::move(r).value());
    else
      timed_out = r.error();
  }
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out->text(), "no room in the backlog of " + p + " within Some(1s)");
  ::close(fd);
}

TEST_F(UnixSockets, AcceptErrorsPauseTheListener) {
  auto p = path("acc.sock");
  auto l = run(UnixSocketListenerBuilder::with_name(UnixSocketName::parse(p))
                   .with_accept_error_delay(300ms)
                   .build());
  ASSERT_TRUE(l.is_ok()) << l.error().text();
  auto &listener = l.value();
  // Built directly after the first listener: the ids are consecutive only if no other listener is
  // made in between.
  auto next = run(UnixSocketListenerBuilder::with_name(UnixSocketName::parse(path("b.sock"))).build());
  EXPECT_EQ(next.value().id(), listener.id() + 1);
  EXPECT_EQ(listener.debug(), "UnixSocketListener { name: Path(\"" + p + "\"), .. }");
  // Connected before accept is called, so a connection is already waiting and the time measured
  // below is the pause.
  auto client = run(client_unix_stream(UnixSocketName::parse(p), 1s));
  ASSERT_TRUE(client.is_ok());
  // One failure only: accept logs it, waits the 300ms set above, then succeeds on its next try
  // within the same call.
  listener.inject_accept_errors_for_testing(1);
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto accepted = run(listener.accept());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(accepted.valid());
  // 10ms below the configured delay, to tolerate timer rounding.
  EXPECT_GE(took, 290ms);
  EXPECT_TRUE(logs.has_at(log::Level::Warn, "Cannot accept Unix domain socket connection: Too many open files (os error 24)"));
  EXPECT_TRUE(logs.has_at(log::Level::Info, "Incoming connection (local: " + p + ")"));
}

}  // namespace

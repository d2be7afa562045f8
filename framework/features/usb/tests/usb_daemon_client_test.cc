// The daemon's socket clients against a daemon scripted with socat: a
// listener whose shell writes the daemon's side (notifications, data
// frames, pauses between pieces) and records every byte the client sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "daemon/usb_daemon_client.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/temp_dir.h"
#include "support/peer_skip.hpp"

namespace {

namespace dw = zul::features::usb::daemon;
using wuk::net::IoErrorKind;

// This uses the client's own encoder, so an expectation built with it cannot show a wrong
// encoding; the literal frames in the control test pin the format.
std::string usb_client_frame(std::string_view text) { return dw::control_frame(text).value(); }

// Builds one data frame as header plus fill: a 4-byte length, a 4-byte id, then the payload, both
// integers in host byte order.
std::string usb_client_data(std::int32_t id, std::size_t payload, char fill) {
  // The length covers the id and the payload but not itself: a payload of 96 gives length 100 and
  // 104 bytes in all.
  const std::uint32_t length = static_cast<std::uint32_t>(4 + payload);
  std::string s(8, '\0');
  std::memcpy(s.data(), &length, 4);
  std::memcpy(s.data() + 4, &id, 4);
  return s + std::string(payload, fill);
}

class UsbDaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zul::test::find_program("socat")) ZUL_SKIP_WITHOUT_PEER("socat is not installed");
  }
  // gtest runs this after a skip or a failed assertion too. A null pointer means socat never
  // started or recorded() has already reaped it; otherwise it may still be waiting for a client
  // and has to be killed.
  void TearDown() override {
    if (socat_ != nullptr) {
      g_subprocess_force_exit(socat_);
      g_subprocess_wait(socat_, nullptr, nullptr);
      g_clear_object(&socat_);
    }
  }

  // A daemon socket `name` whose one connection writes `parts` in order,
  // 0.2 s apart, then records what the client sends until it closes (or,
  // with `record` false, closes at once).
  void script(const std::string &name, const std::vector<std::string> &parts, bool record = true) {
    // Two parts give a shell file that runs cat part0, sleep 0.2, cat part1 and, when recording, a
    // last cat into the got file.
    std::string sh;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string part = dir_ / ("part" + std::to_string(i));
      // The size is passed because data frames hold zero bytes, at which a length of -1 would
      // stop. Going through files also keeps the bytes clear of shell quoting.
      ASSERT_TRUE(g_file_set_contents(part.c_str(), parts[i].data(), static_cast<gssize>(parts[i].size()), nullptr));
      if (i > 0) sh += "sleep 0.2\n";
      sh += "cat '" + part + "'\n";
    }
    // This cat starts after the last part is written and ends at end of file, that is, when the
    // client closes. Without it the shell exits and the connection closes with it.
    if (record) sh += "exec cat > '" + got_path() + "'\n";
    const std::string file = dir_ / "daemon.sh";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), sh.c_str(), -1, nullptr));
    GError *error = nullptr;
    // Without the fork option socat takes a single connection and exits when it is over, which
    // recorded() relies on.
    socat_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "socat", "-b65536",
                              ("UNIX-LISTEN:" + dir_ / name).c_str(), ("SYSTEM:sh " + file).c_str(), nullptr);
    ASSERT_NE(socat_, nullptr) << (error != nullptr ? error->message : "");
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!g_file_test((dir_ / name).c_str(), G_FILE_TEST_EXISTS)) {
      ASSERT_LT(g_get_monotonic_time(), deadline) << "socat did not listen";
      g_usleep(1000);
    }
  }

  std::string got_path() const { return dir_ / "got"; }

  // socat's socket file appears at bind, a moment before it listens: a
  // refused connection is tried again.
  template <typename Client>
  auto connect_scripted() {
    // Only a refused connection is retried. Any other error is returned at once, and a refusal
    // that outlasts the two seconds is returned as it is for the caller's assertion to print.
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    for (;;) {
      auto c = Client::connect(dir_.path());
      if (c || c.error().kind() != IoErrorKind::ConnectionRefused || g_get_monotonic_time() > deadline) return c;
      g_usleep(1000);
    }
  }

  // What the script recorded, once the client has closed and socat ended.
  std::string recorded() {
    // The client must be closed first, since the wait has no time limit and the recording cat ends
    // only at end of file.
    g_subprocess_wait(socat_, nullptr, nullptr);
    // Clearing the pointer keeps TearDown from killing and reaping the process a second time.
    g_clear_object(&socat_);
    return zul::test::read_file(got_path());
  }

  // Polls until `done` or an error, waiting for readability in between.
  template <typename Client, typename Poll, typename Done>
  void poll_until(Client &c, Poll poll_once, Done done) {
    // A false from poll_once ends the loop without a failure of its own, so callers check
    // afterwards what they collected.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), deadline);
      // The wait is cut into 100 ms slices so the deadline is still looked at when nothing
      // arrives. The result is ignored, so poll_once also runs with no data and must cope with
      // that.
      pollfd p{c.fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      if (!poll_once()) return;
    }
  }

  // Holds the socket, the part files, the script and the recording. TearDown stops socat before
  // members are destroyed, so the folder outlives its user.
  zul::test::TempDir dir_;
  GSubprocess *socat_ = nullptr;
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
};

TEST_F(UsbDaemonClientTest, ControlCommandsAndNotificationsInPieces) {
  const std::string first = usb_client_frame("device_added 1-2.3,7,Flash Drive");
  // The cut after 9 bytes falls behind the four length digits and "share", inside the command
  // word. The first write thus ends in a partial frame that the client must keep until the rest
  // comes.
  const std::string second = usb_client_frame("shared ,,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,,id=5");
  // The second frame arrives split, a pause between its halves.
  script("control", {first + second.substr(0, 9), second.substr(9) + usb_client_frame("plugged_eol")});
  auto c = connect_scripted<dw::ControlClient>();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c.value().enumerate_devices());
  ASSERT_TRUE(c.value().share_device(5, ",,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,"));
  // The backslash and comma must reach the daemon unchanged: "unshare " and these four characters
  // make 12 bytes, hence the 000C below.
  ASSERT_TRUE(c.value().unshare_device("a\\,b"));
  ASSERT_TRUE(c.value().unshare_all());
  ASSERT_TRUE(c.value().send_command(""));
  std::vector<dw::DaemonNotification> got;
  poll_until(c.value(), [&] {
    auto r = c.value().poll_notifications();
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return false;
    // One poll may yield no notification or several, so they are gathered across calls.
    for (auto &n : r.value()) got.push_back(std::move(n));
    return true;
  }, [&] { return got.size() >= 3; });
  ASSERT_EQ(got.size(), 3u);
  // std::get throws if the notification has another type, so these lines check the kind as well as
  // the field.
  EXPECT_EQ(std::get<dw::DeviceAdded>(got[0]).name, "Flash Drive");
  EXPECT_EQ(std::get<dw::Shared>(got[1]).id, 5);
  EXPECT_TRUE(std::holds_alternative<dw::PluggedEol>(got[2]));
  // The descriptor differs from the client's own and belongs to the caller, which closes it here.
  const int watch = c.value().watch_fd();
  EXPECT_GE(watch, 0);
  EXPECT_NE(watch, c.value().fd());
  ::close(watch);
  { auto drop = std::move(c); }
  // The client was destroyed at the end of the block above, which lets the recording finish. The
  // prefix is the text length as four upper-case hex digits: "plugged_devices" has 15 bytes, so
  // 000F.
  EXPECT_EQ(recorded(), "000Fplugged_devices" +
                            usb_client_frame("share_id 5 ,,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,") +
                            "000Cunshare a\\,b"
                            "000Bunshare_all"
                            "0000");
}

TEST_F(UsbDaemonClientTest, ControlEndOfFileAfterBufferedFrames) {
  // The trailing "00" is half of a length prefix, so it can never become a frame, and the script
  // then closes the connection at once.
  script("control", {usb_client_frame("version 3.1") + "00"}, false);
  auto c = connect_scripted<dw::ControlClient>();
  ASSERT_TRUE(c) << c.error().text();
  std::vector<dw::DaemonNotification> got;
  std::optional<wuk::net::IoError> error;
  // The done condition is never true; only the error from the closed connection ends the loop.
  poll_until(c.value(), [&] {
    auto r = c.value().poll_notifications();
    if (!r) {
      error = r.error();
      return false;
    }
    for (auto &n : r.value()) got.push_back(std::move(n));
    return true;
  }, [] { return false; });
  // The complete frame must be handed out before the close is reported; an error given first would
  // leave this empty.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<dw::Version>(got[0]).text, "3.1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(error->text(), "daemon control socket closed");
  EXPECT_TRUE(c.value().closed());
}

TEST_F(UsbDaemonClientTest, DataFramesBothWays) {
  // Together the frames take 104 + 70008 bytes, more than socat's 65536-byte block, so the second
  // cannot arrive in one transfer. The id -1 checks that ids are read as signed.
  script("data", {usb_client_data(3, 96, 'a') + usb_client_data(-1, 70000, 'b')});
  auto d = connect_scripted<dw::DataClient>();
  ASSERT_TRUE(d) << d.error().text();
  std::vector<dw::DataMessage> got;
  poll_until(d.value(), [&] {
    auto r = d.value().poll_messages();
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return false;
    for (auto &m : r.value()) got.push_back(std::move(m));
    return true;
  }, [&] { return got.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].device_id, 3);
  EXPECT_EQ(got[0].payload, std::vector<std::uint8_t>(96, 'a'));
  EXPECT_EQ(got[1].device_id, -1);
  EXPECT_EQ(got[1].payload.size(), 70000u);

  const std::vector<std::uint8_t> urb(96, 'u');
  ASSERT_TRUE(d.value().send_raw_response(7, urb));
  // The two refused sends must write nothing: the recording at the end holds just the 96-byte
  // frame.
  auto empty = d.value().send_raw_response(7, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text(), "empty URB response body");
  // One byte past the largest payload the client accepts.
  const std::vector<std::uint8_t> huge(dw::kDataMaxPayload + 1, 0);
  EXPECT_EQ(d.value().send_raw_response(7, huge).error().kind(), IoErrorKind::InvalidInput);
  { auto drop = std::move(d); }
  EXPECT_EQ(recorded(), usb_client_data(7, 96, 'u'));
}

// Large request blocks are read straight into their messages: one whose
// header and body arrive apart, its body itself in two pieces, then small
// and large frames in one write, in order; a body cut off by the daemon's
// end is no message, and the end is reported.
TEST_F(UsbDaemonClientTest, LargeFramesInPiecesAndCutOff) {
  const std::string big = usb_client_data(5, 65536, 'x');
  const std::string small = usb_client_data(6, 200, 's');
  const std::string second = usb_client_data(7, 20000, 'y');
  const std::string cut = usb_client_data(8, 30000, 'z');
  // The parts are the bare 8-byte header, 1000 body bytes, then the other 64536 with three whole
  // frames behind them. The last part announces 30000 payload bytes but brings 12000 before the
  // close.
  script("data", {big.substr(0, 8), big.substr(8, 1000), big.substr(1008) + small + second + small,
                  cut.substr(0, 8 + 12000)},
         false);
  auto d = connect_scripted<dw::DataClient>();
  ASSERT_TRUE(d) << d.error().text();
  std::vector<dw::DataMessage> got;
  std::optional<wuk::net::IoError> ended;
  // Runs until the client reports an error, so messages completed before the cut frame are all
  // collected first.
  poll_until(d.value(), [&] {
    auto r = d.value().poll_messages();
    if (!r) {
      ended = r.error();
      return false;
    }
    for (auto &m : r.value()) got.push_back(std::move(m));
    return true;
  }, [&] { return ended.has_value(); });
  // A fifth message would mean the cut-off frame had been passed on.
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> want = {
      {5, std::vector<std::uint8_t>(65536, 'x')}, {6, std::vector<std::uint8_t>(200, 's')},
      {7, std::vector<std::uint8_t>(20000, 'y')}, {6, std::vector<std::uint8_t>(200, 's')}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].device_id, want[i].first) << i;
    EXPECT_EQ(got[i].payload, want[i].second) << i;
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), IoErrorKind::ConnectionReset) << ended->text();
}

TEST(UsbDaemonClient, ConnectFailsWithoutDaemon) {
  zul::test::TempDir dir;
  auto c = dw::ControlClient::connect(dir.path());
  ASSERT_FALSE(c);
  // The folder exists but holds no socket, which must be told apart from a daemon that refuses.
  EXPECT_EQ(c.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(dw::DataClient::connect(dir.path()));
}

// A daemon counts only behind a folder that root or we own and only the
// owner may write, and only when it runs as root or as us.
TEST(UsbDaemonClient, UntrustedFolderOrPeerIsRefused) {
  zul::test::TempDir dir;
  // Group write permission alone is enough for a refusal. The folder has no socket, so getting
  // PermissionDenied and not NotFound shows that the folder is checked first.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0);
  auto c = dw::ControlClient::connect(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_NE(c.error().text().find("writable by others"), std::string::npos) << c.error().text();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(dw::check_socket_dir(dir.path()).is_ok(), true);
  // The link leads to the very folder accepted just above, so the refusal can only be due to the
  // link itself.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(dw::check_socket_dir(link).error().kind(), IoErrorKind::PermissionDenied);

  // The checks above have already run for an ordinary user; changing ownership below needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid's folder and daemon need root";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), kOther, kOther), 0);
  c = dw::ControlClient::connect(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_NE(c.error().text().find("belongs to uid 65534"), std::string::npos) << c.error().text();
  // With the folder back in root's hands it passes the check again, so the last refusal can only
  // come from the peer's uid.
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);

  // A daemon of another uid: its socket made in a folder of that uid, then
  // moved into ours.
  if (!zul::test::find_program("setpriv") || !zul::test::find_program("socat"))
    ZUL_SKIP_WITHOUT_PEER("setpriv and socat are needed");
  zul::test::TempDir theirs;
  ASSERT_EQ(::chown(theirs.path().c_str(), kOther, kOther), 0);
  GError *error = nullptr;
  // setpriv drops to the other uid and then executes socat in the same process, so this handle is
  // the listener's own.
  GSubprocess *socat = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "socat", ("UNIX-LISTEN:" + theirs / "control" + ",fork").c_str(),
                                        "SYSTEM:cat", nullptr);
  ASSERT_NE(socat, nullptr) << (error != nullptr ? error->message : "");
  // The file appears when socat binds, before it listens: wait until a
  // connection is taken (socat forks one child per connection, so the probe
  // leaves it listening), or the client below could be refused outright.
  const std::string theirSocket = theirs / "control";
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  bool listening = false;
  while (!listening && g_get_monotonic_time() < deadline) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero; the path must fit in sun_path.
    std::memcpy(a.sun_path, theirSocket.c_str(), theirSocket.size() + 1);
    listening = ::connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(probe);
    if (!listening) g_usleep(1000);
  }
  ASSERT_TRUE(listening) << "socat did not listen on " << theirSocket;
  // A rename leaves the socket bound and listening, so a connect through the new path reaches the
  // same process.
  ASSERT_EQ(::rename(theirSocket.c_str(), (dir / "control").c_str()), 0);
  c = dw::ControlClient::connect(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(c.error().text(), "daemon socket peer runs as uid 65534");
  // With fork socat goes on listening after each connection, so it has to be killed.
  g_subprocess_force_exit(socat);
  g_subprocess_wait(socat, nullptr, nullptr);
  g_object_unref(socat);
}

TEST(UsbDaemonClient, SocketDirectoryFromEnvironment) {
  const char *saved = g_getenv("ZUL_USB_DAEMON_DIR");
  // Copied because the pointer from g_getenv may not stay valid once the variable is set again;
  // later the pointer is only compared with null.
  const std::string keep = saved != nullptr ? saved : "";
  g_setenv("ZUL_USB_DAEMON_DIR", "/tmp/some where", TRUE);
  EXPECT_EQ(dw::socket_dir(), "/tmp/some where");
  g_setenv("ZUL_USB_DAEMON_DIR", "", TRUE);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dw::socket_dir().rfind("/run/", 0), 0u);
  EXPECT_NE(dw::socket_dir().find(".usb-host-daemon"), std::string::npos);
  // A variable that was unset before is removed again, not left empty, so later tests see the
  // environment as it was.
  if (saved != nullptr) g_setenv("ZUL_USB_DAEMON_DIR", keep.c_str(), TRUE);
  else g_unsetenv("ZUL_USB_DAEMON_DIR");
}

// A peer that never reads: the frame's write gives up at its deadline with
// a socket error instead of blocking the thread.
TEST(UsbDaemonClient, WriteFrameTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // Two parts of 1 MiB are far more than a Unix socket buffers by default, so the write must stall
  // while nobody reads sv[1].
  const std::vector<std::uint8_t> block(1 << 20, 'x');
  const std::span<const std::uint8_t> parts[] = {block, block};
  const gint64 start = g_get_monotonic_time();
  auto r = dw::write_frame(sv[0], parts, std::chrono::milliseconds(200));
  const gint64 took = g_get_monotonic_time() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
  // Times are in microseconds, so this is 190 ms, 10 ms under the timeout to allow for rounding.
  // The lower bound catches a write that gives up as soon as the buffer is full.
  EXPECT_GE(took, 190 * 1000);
  // A closed peer is an error at once.
  ::close(sv[1]);
  // The error must come back as a value; a SIGPIPE with its default action would end the test
  // process.
  auto broken = dw::write_frame(sv[0], parts, std::chrono::milliseconds(200));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), IoErrorKind::BrokenPipe);
  ::close(sv[0]);
}

}  // namespace

namespace {

// The daemon's own library as the calling user (testing/usb's simulator):
// the control client's framing against the real peer.
TEST(UsbDaemonClientSim, EnumeratesAgainstTheSimulator) {
  const std::string program = ZUL_USB_SIM;
  if (!g_file_test(program.c_str(), G_FILE_TEST_IS_EXECUTABLE))
    ZUL_SKIP_WITHOUT_PEER("ivousbd-sim is not built: " << program);
  zul::test::TempDir dir;
  // Takes write permission from group and others, as the folder rule tested above demands.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  GError *error = nullptr;
  GSubprocess *sim = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
                                      program.c_str(), "--socket-dir", (dir / "run").c_str(), "--state-dir",
                                      (dir / "state").c_str(), "--console-user", std::to_string(::geteuid()).c_str(),
                                      "--notify-file", (dir / "notify").c_str(), nullptr);
  ASSERT_NE(sim, nullptr) << (error != nullptr ? error->message : "");
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  // Waits for the simulator's readiness note. If the deadline passes, the loop just ends and the
  // connect below reports the failure.
  while (zul::test::read_file(dir / "notify").find("READY=1") == std::string::npos &&
         g_get_monotonic_time() < deadline)
    g_usleep(5000);
  auto c = dw::ControlClient::connect(dir / "run");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c.value().enumerate_devices());
  std::vector<dw::DaemonNotification> got;
  // Allows five more seconds past the start-up deadline. How many devices come is left open; the
  // listing is over when the newest notification is the end marker.
  while (g_get_monotonic_time() < deadline + 5 * G_USEC_PER_SEC &&
         (got.empty() || !std::holds_alternative<dw::PluggedEol>(got.back()))) {
    pollfd p{c.value().fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    auto r = c.value().poll_notifications();
    ASSERT_TRUE(r) << r.error().text();
    for (auto &n : r.value()) got.push_back(std::move(n));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::holds_alternative<dw::PluggedEol>(got.back()));
  { auto drop = std::move(c); }
  // SIGTERM, unlike a forced kill, can be handled, so the simulator may shut down in its own way
  // before it is reaped.
  g_subprocess_send_signal(sim, SIGTERM);
  g_subprocess_wait(sim, nullptr, nullptr);
  g_object_unref(sim);
}

}  // namespace

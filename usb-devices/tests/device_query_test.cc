// queryPluggedDevices against scripted daemons (socat answering each
// connection with a script) and against the USB daemon's simulator. Tests
// that run peers as other users need root and skip otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/un.h>

#include "core/control_protocol.hpp"
#include "core/device_query.hpp"
#include "scripted_daemon.hpp"
#include "support/peer_skip.hpp"

using zul::usb_devices::DeviceQueryError;
using zul::usb_devices::DeviceQueryResult;
using zul::usb_devices::queryPluggedDevices;
using zul::usb_devices::UsbDevice;
using zul::usb_devices::test::deviceInfo;
using zul::usb_devices::test::ScriptedDaemon;
using zul::usb_devices::test::SimDaemon;
using zul::usb_devices::test::wireFrame;

namespace {

// Serves as user id and as group id: the peer runs with both set to it.
constexpr uid_t kQueryNobody = 65534;

// Folds both outcomes into one text, so a single comparison covers success and failure and a
// failed check prints the error.
std::string query_test_message(const DeviceQueryResult &r) {
  return r.is_ok() ? "<" + std::to_string(r.value().size()) + " devices>" : r.error().message();
}

// A failed result gives the same empty list as a query without devices, so tests check is_ok
// first.
std::vector<std::string> query_test_specs(const DeviceQueryResult &r) {
  std::vector<std::string> out;
  if (r.is_ok())
    for (const auto &d : r.value()) out.push_back(d.devname);
  return out;
}

// The fields go in as they appear on the wire, which is why the comma in the manufacturer is
// already escaped; it reads back as "Apple, Inc.".
std::string query_test_keyboard(const std::string &spec, const std::string &name = "Keyboard") {
  return deviceInfo({spec, "272", "3", "1", "1", "8", "1452", "641", "256", name, "Apple\\, Inc.", "SER", "1"});
}

// The query peer program run as another user: what it printed.
std::string query_test_peer_as(uid_t uid, const std::string &daemon_dir) {
  const std::string id = std::to_string(uid);
  // The peer is given no path on its command line; it finds the daemon through this variable.
  g_setenv("ZUL_USB_DAEMON_DIR", daemon_dir.c_str(), TRUE);
  auto r = zul::test::run_oracle({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", ZUL_USB_DEVICES_QUERY_PEER, "2"});
  // Later tests in this process must not inherit the directory, which goes away with its test.
  g_unsetenv("ZUL_USB_DAEMON_DIR");
  return r ? r->out : "<setpriv did not run>";
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// the helper and the test would run on.
#define QUERY_TEST_NEED_ROOT()                                                                               \
  do {                                                                                                       \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";                          \
    if (!zul::test::find_program("setpriv")) ZUL_SKIP_WITHOUT_PEER("setpriv (util-linux) is not installed"); \
  } while (0)

// Goes after the daemon is constructed and before the first query, so that a daemon that did not
// start skips the test instead of failing it.
#define QUERY_TEST_NEED(daemon) \
  if (!(daemon).ok()) ZUL_SKIP_WITHOUT_PEER("socat (Debian socat) did not start a scripted daemon")

}  // namespace

// Covers in one reply what a list has to survive: unrelated messages, unreadable records, a
// repeated spec, records out of order and data after the end marker.
TEST(QueryPluggedDevices, ListIsSortedDeduplicatedAndSkipsWhatDoesNotRead) {
  zul::test::TempDir dir;
  // 1-4 comes twice with different names, 1-5 has only 12 fields, 1-6 has an empty class and 1-7 a
  // word for one. None of these, nor the empty message or the unknown-command error, may end the
  // query.
  const std::string reply =
      wireFrame("device_added 1-4") + wireFrame(query_test_keyboard("1-4", "Old name")) +
      wireFrame("device_info 1-5,272,3,1,1,8,1452,641,256,Twelve,Fields,SER") +
      wireFrame("device_info 1-6,272,,1,1,8,1452,641,256,Empty,Class,SER,1") +
      wireFrame("device_info 1-7,272,three,1,1,8,1452,641,256,Word,Class,SER,1") + wireFrame("device_info") +
      wireFrame("") + wireFrame("error unknown_command") +
      wireFrame(deviceInfo({"1-1", "512", "9", "0", "1", "64", "7531", "2", "0", "Hub", "", "", "1"})) +
      wireFrame(deviceInfo({"usb\\,2", "512", "8", "6", "80", "64", "2385", "5736", "0", " \tFlash Drive\t ", "", "", "1"})) +
      wireFrame(query_test_keyboard("1-4")) + wireFrame("plugged_eol") +
      wireFrame(query_test_keyboard("9-9"));  // after the end marker: not looked at
  ScriptedDaemon daemon(dir.path(), reply);
  QUERY_TEST_NEED(daemon);
  const DeviceQueryResult r = queryPluggedDevices(daemon.path(), 2);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
  // Three devices remain, ordered by spec; the escaped comma in usb\,2 has become part of the
  // spec.
  EXPECT_EQ(query_test_specs(r), (std::vector<std::string>{"1-1", "1-4", "usb,2"}));
  // The second record for 1-4 replaced the first, so the name is not "Old name".
  EXPECT_EQ(r.value()[1], (UsbDevice{"1-4", "Keyboard", "Apple, Inc.", 3, 1, 1, 1452, 641}));
  // The name is already trimmed in the record, before label() cleans it.
  EXPECT_EQ(r.value()[2].name, "Flash Drive");
  EXPECT_EQ(r.value()[2].label(), "Flash Drive");
  EXPECT_EQ(r.value()[0].filterString(), "Hub,9,0,1,7531,2,0,0");
}

// The end marker counts even with arguments behind it, and no devices is a success, not an error.
TEST(QueryPluggedDevices, EndBeforeAnyDeviceIsAnEmptyList) {
  zul::test::TempDir dir;
  ScriptedDaemon daemon(dir.path(), wireFrame("plugged_eol with,arguments"));
  QUERY_TEST_NEED(daemon);
  const DeviceQueryResult r = queryPluggedDevices(daemon.path(), 2);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
  EXPECT_TRUE(r.value().empty());
}

TEST(QueryPluggedDevices, FramesSplitAcrossReadsInsideTheHeader) {
  zul::test::TempDir dir;
  // head sends two of the four header digits, and after the pause tail continues from the third
  // byte. The last sleep keeps the connection open, so the query has to finish on the end marker
  // and not on a close.
  ScriptedDaemon daemon(dir.path(), wireFrame(query_test_keyboard("1-4")) + wireFrame("plugged_eol"),
                        "head -c 2 \"$REPLY\"; sleep 0.2; tail -c +3 \"$REPLY\"; sleep 5");
  QUERY_TEST_NEED(daemon);
  const DeviceQueryResult r = queryPluggedDevices(daemon.path(), 2);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
  EXPECT_EQ(query_test_specs(r), std::vector<std::string>{"1-4"});
}

TEST(QueryPluggedDevices, TimeOutAppliesToEachRead) {
  // Three gaps of 0.2 s, each shorter than the 0.5 s time-out, together longer.
  zul::test::TempDir dir;
  // Each ping is a whole four-byte message that the query ignores, yet its arrival starts the wait
  // afresh: the end marker comes after about 0.6 s and is still in time.
  ScriptedDaemon daemon(dir.path(), "",
                        "for i in 1 2 3; do printf 0004ping; sleep 0.2; done; printf 000Bplugged_eol; sleep 5");
  QUERY_TEST_NEED(daemon);
  const DeviceQueryResult r = queryPluggedDevices(daemon.path(), 0.5);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
}

// A query succeeds only on the end marker. Devices received before a refusal, a close or a bad
// header are dropped, and the caller gets the error instead of a partial list. The scripts with
// sleep 5 outlast the 0.3 s time-out, which separates a silent daemon from one that closes.
TEST(QueryPluggedDevices, Failures) {
  const struct {
    const char *what;
    std::string reply;
    std::string script;
    std::string message;
  } cases[] = {
      {"silence", "", "sleep 5", "Couldn't read the USB device list: the USB service didn't answer"},
      {"close before the end marker", wireFrame(query_test_keyboard("1-4")), "cat \"$REPLY\"",
       "Couldn't read the USB device list: the USB service closed the connection"},
      {"close without a byte", "", "true", "Couldn't read the USB device list: the USB service closed the connection"},
      {"refused", wireFrame("error not_authorized denied"), "cat \"$REPLY\"",
       "Only the user signed in at this computer can list its USB devices."},
      {"refused after devices", wireFrame(query_test_keyboard("1-4")) + wireFrame("error not_authorized no_policy"),
       "cat \"$REPLY\"; sleep 5", "Only the user signed in at this computer can list its USB devices."},
      {"a bad header after good frames", wireFrame(query_test_keyboard("1-4")) + "00+4" + wireFrame("plugged_eol"),
       "cat \"$REPLY\"; sleep 5", "Couldn't read the USB device list: unexpected reply from the USB service"},
      {"a space in the header", " 00Bplugged_eol", "cat \"$REPLY\"; sleep 5",
       "Couldn't read the USB device list: unexpected reply from the USB service"},
  };
  for (const auto &c : cases) {
    // A directory for each case, so no case meets the socket or reply of the one before.
    zul::test::TempDir dir;
    ScriptedDaemon daemon(dir.path(), c.reply, c.script);
    QUERY_TEST_NEED(daemon);
    EXPECT_EQ(query_test_message(queryPluggedDevices(daemon.path(), 0.3)), c.message) << c.what;
  }
}

// A missing socket, a missing folder and a socket without a listener all mean the same to the user
// and give the same text.
TEST(QueryPluggedDevices, NoDaemon) {
  zul::test::TempDir dir;
  const std::string not_running = "The ZUL USB service isn't running. Start it with 'sudo ivousbd-IOUSBHost install', then try again.";
  EXPECT_EQ(query_test_message(queryPluggedDevices(dir / "control", 1)), not_running) << "missing socket";
  EXPECT_EQ(query_test_message(queryPluggedDevices(dir / "no/such/dir/control", 1)), not_running) << "missing folder";

  // A socket file nobody listens on (a daemon that went away).
  const std::string stale = dir / "stale";
  // The socket is bound but never listens. Closing it leaves its file in place, so the path exists
  // while a connection to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(query_test_message(queryPluggedDevices(stale, 1)), not_running) << "stale socket";
}

TEST(QueryPluggedDevices, BadArguments) {
  // 5 bytes of "/tmp/" and 99 more make 104, one above the longest path that the next test
  // connects to.
  const std::string long_path = "/tmp/" + std::string(99, 'x');  // 104 bytes
  ASSERT_EQ(long_path.size(), 104u);
  EXPECT_EQ(query_test_message(queryPluggedDevices(long_path, 1)),
            "Couldn't read the USB device list: " + std::string(g_strerror(ENAMETOOLONG)));
  // A time-out must be positive and finite, and 1e300 shows that a finite one can still be too
  // long. The text is the one for EINVAL rather than the one for a service that isn't running.
  for (double timeout : {0.0, -1.0, double(NAN), double(INFINITY), 1e300})
    EXPECT_EQ(query_test_message(queryPluggedDevices("/tmp/x/control", timeout)),
              "Couldn't read the USB device list: " + std::string(g_strerror(EINVAL)))
        << timeout;
}

TEST(QueryPluggedDevices, PathOfMostBytesStillConnects) {
  // 103 bytes: the longest path the address holds with its NUL.
  zul::test::TempDir dir;
  std::string sub = dir.path() + "/";
  // Pads the directory name so that the full socket path has 103 bytes. If the temporary path and
  // its slash take 21, then 103 - 21 - 8 leaves 74 letters, and "/control" adds the last 8. The
  // subtraction is unsigned, so the temporary path has to be short enough to leave room.
  sub += std::string(103 - sub.size() - std::string("/control").size(), 'd');
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ScriptedDaemon daemon(sub, wireFrame("plugged_eol"));
  QUERY_TEST_NEED(daemon);
  // Confirms the padding: a shorter path would pass without testing the limit.
  ASSERT_EQ(daemon.path().size(), 103u);
  EXPECT_EQ(query_test_message(queryPluggedDevices(daemon.path(), 2)), "<0 devices>");
}

TEST(QueryPluggedDevices, SocketOfAnotherUserIsNotBelieved) {
  QUERY_TEST_NEED_ROOT();
  zul::test::TempDir dir;
  const std::string open_dir = dir / "open";
  // The umask can take bits from the mode given to mkdir, so chmod sets it again. The other user
  // needs to create a socket in this directory and, through 0755 on its parent, to reach it.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(dir.path().c_str(), 0755);
  // The daemon runs as the other user while the query runs as root, and its reply is a complete,
  // valid list, so only the socket's owner can be the reason for the error.
  ScriptedDaemon daemon(open_dir, wireFrame(query_test_keyboard("1-4")) + wireFrame("plugged_eol"),
                        "cat \"$REPLY\"; sleep 5", kQueryNobody);
  QUERY_TEST_NEED(daemon);
  EXPECT_EQ(query_test_message(queryPluggedDevices(daemon.path(), 2)),
            "Couldn't read the USB device list: the USB service socket belongs to another user");
}

TEST(QueryPluggedDevices, SocketTheUserMayNotOpen) {
  QUERY_TEST_NEED_ROOT();
  // The daemon's socket as it makes it: open to everybody by default, to the
  // group its "control_group" names otherwise. A user outside that group
  // (the console user too) is kept out by the file itself, so the text must
  // not say that being signed in at the computer is what counts.
  const struct {
    // The wording depends on the socket's mode and group. With 0600 no group would help, so the
    // general text appears; with 0660 the text names the group to join, here group 0, "root".
    const char *what;
    mode_t mode;
    gid_t group;
    std::string printed;
  } cases[] = {
      {"the owner's alone", 0600, 0, "Only the user signed in at this computer can list its USB devices.\n"},
      {"a group the user is not in", 0660, 0,
       "Only members of the group 'root' can list this computer's USB devices. Ask an administrator to add your "
       "account to it, then sign in again.\n"},
      {"the user's own group", 0660, kQueryNobody, "devices 0\n"},
      {"everybody", 0666, 0, "devices 0\n"},
  };
  for (const auto &c : cases) {
    zul::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ScriptedDaemon daemon(dir.path(), wireFrame("plugged_eol"), "cat \"$REPLY\"; sleep 5");
    QUERY_TEST_NEED(daemon);
    // The daemon has made its socket by now, so owner, group and mode are set on the existing file
    // before the peer tries it.
    ASSERT_EQ(::chown(daemon.path().c_str(), 0, c.group), 0) << c.what;
    ::chmod(daemon.path().c_str(), c.mode);
    // The peer has user and group 65534 and no further groups, so the file's group and mode bits
    // alone decide whether it gets in.
    EXPECT_EQ(query_test_peer_as(kQueryNobody, dir.path()), c.printed) << c.what;
  }
}

// Specs are compared by code point after composition, so "B" (66) comes before "a" (97) and an
// accented e (233) after "f" (102).
TEST(SortBySpec, ComposedScalarOrder) {
  std::vector<UsbDevice> devices;
  // The decomposed form comes before the composed one here; they compare equal, so a sort that is
  // not stable could swap them.
  for (const char *spec : {"b", "e\xCC\x81", "a", "f", "B", "\xC3\xA9"}) devices.push_back(UsbDevice{spec, "", "", 0, 0, 0, 0, 0});
  zul::usb_devices::sortBySpec(devices);
  std::vector<std::string> specs;
  for (const auto &d : devices) specs.push_back(d.devname);
  // "e" with a combining acute composes to U+00E9, after "f"; the two forms
  // keep the order they came in.
  EXPECT_EQ(specs, (std::vector<std::string>{"B", "a", "b", "f", "e\xCC\x81", "\xC3\xA9"}));
}

// The reply comes from the simulator rather than a script, so this checks the exchange as a whole,
// down to the end marker.
TEST(QueryPluggedDevicesSim, RootIsAdmittedAndGetsTheList) {
  SimDaemon sim;
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  const DeviceQueryResult r = queryPluggedDevices(sim.socket(), 5);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
  EXPECT_TRUE(r.value().empty()) << "a simulator without devices has no USB ports";
}

TEST(QueryPluggedDevicesSim, SimulatedDevicesSortedBySpec) {
  SimDaemon sim("none", zul::usb_devices::test::kSimDevices);
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  const DeviceQueryResult r = queryPluggedDevices(sim.socket(), 5);
  ASSERT_TRUE(r.is_ok()) << query_test_message(r);
  // The script defines them out of order; the hub and the billboard are
  // infrastructure, the flash drive sits in the hub's second port.
  EXPECT_EQ(query_test_specs(r), (std::vector<std::string>{"1-1", "1-1.2", "1-2", "2-1"}));
  std::vector<std::string> filters;
  for (const auto &d : r.value()) filters.push_back(d.filterString());
  EXPECT_EQ(filters, (std::vector<std::string>{"USB2.0 Hub,9,0,0,1507,1544,0,0", "Flash Drive,8,6,80,1921,21863,0,0",
                                               "Billboard,17,0,0,1452,4352,0,0", "Keyboard,3,1,1,1133,49948,0,0"}));
  // The query returns the hub and the billboard with the rest; hiding them is left to the list's
  // model.
  std::vector<bool> infrastructure;
  for (const auto &d : r.value()) infrastructure.push_back(d.isInfrastructure());
  EXPECT_EQ(infrastructure, (std::vector<bool>{true, false, true, false}));
}

TEST(QueryPluggedDevicesSim, RefusedPeerGetsTheNotAuthorisedText) {
  QUERY_TEST_NEED_ROOT();
  // The same "none" as in the test before, where this process got its list; a peer under another
  // user id is refused.
  SimDaemon sim("none");
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  EXPECT_EQ(query_test_peer_as(kQueryNobody, sim.socketDir()),
            "Only the user signed in at this computer can list its USB devices.\n");
}

TEST(QueryPluggedDevicesSim, ConsoleUserIsAdmitted) {
  QUERY_TEST_NEED_ROOT();
  // Passing the peer's own user id is the only change from the refused case, so the id is what
  // admits it.
  SimDaemon sim(std::to_string(kQueryNobody));
  if (!sim.ok()) ZUL_SKIP_WITHOUT_PEER(sim.reason());
  const std::string out = query_test_peer_as(kQueryNobody, sim.socketDir());
  // Only the prefix is compared, since the number of devices does not matter here.
  EXPECT_TRUE(out.starts_with("devices ")) << out;
}

#undef QUERY_TEST_NEED_ROOT
#undef QUERY_TEST_NEED

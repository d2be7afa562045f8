// Sharing end to end through the simulator with simulated devices: control
// and data clients are socat processes (other uids through setpriv when the
// tests run as root), the shares are exported on a real data socket and the
// server translator answers the requests (a START_DEVICE of a device that
// is open already comes back as it was sent).
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivousbd_test/support.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
class SharePeer {
 public:
  explicit SharePeer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~SharePeer() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool write(const std::string &bytes) {
    return ::write(toChild_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly n bytes within the time, or nullopt (also at end of file).
  std::optional<std::string> read(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t r = ::read(fromChild_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // True when the child's output ended (the daemon closed its connection).
  bool ended(std::chrono::milliseconds limit = 3s) {
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::read(fromChild_, &c, 1) == 0;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

std::vector<std::string> share_as(long uid, std::vector<std::string> args, const std::string &groups = "") {
  if (uid < 0) return args;
  std::vector<std::string> out = {"setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid)};
  if (groups.empty())
    out.push_back("--clear-groups");
  else
    out.insert(out.end(), {"--groups", groups});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// A control connection: frames of four hexadecimal digits and a body.
class ShareControl {
 public:
  ShareControl(const std::string &socket, long uid = -1)
      : peer_(share_as(uid, {"socat", "STDIO", "UNIX-CONNECT:" + socket})) {}
  void send(const std::string &body) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zX", body.size());
    peer_.write(head + body);
  }
  std::optional<std::string> next(std::chrono::milliseconds limit = 3s) {
    auto head = peer_.read(4, limit);
    if (!head) return std::nullopt;
    auto body = peer_.read(std::stoul(*head, nullptr, 16), limit);
    return body;
  }
  // Skips messages until one starts with `prefix`; nullopt after the time.
  std::optional<std::string> waitFor(const std::string &prefix, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      seen_.push_back(*m);
      if (m->rfind(prefix, 0) == 0) return m;
    }
  }
  const std::vector<std::string> &seen() const { return seen_; }

 private:
  SharePeer peer_;
  std::vector<std::string> seen_;
};

std::string share_le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A 96-byte request packet with its irp number.
std::string share_packet(std::uint32_t irp) {
  std::string p(96, '\0');
  std::string size = share_le32(96);
  p.replace(0, 4, size);
  p.replace(4, 4, size);
  p.replace(20, 4, share_le32(irp));
  p[48] = 0x1B;  // a PnP request
  return p;
}

std::string share_frame(std::int32_t id, const std::string &packet) {
  return share_le32(static_cast<std::uint32_t>(packet.size() + 4)) + share_le32(static_cast<std::uint32_t>(id)) + packet;
}

class DataClient {
 public:
  DataClient(const std::string &socket, long uid = -1, const std::string &groups = "")
      : peer_(share_as(uid, {"socat", "STDIO", "UNIX-CONNECT:" + socket}, groups)) {}
  void send(std::int32_t id, const std::string &packet) { peer_.write(share_frame(id, packet)); }
  // The next frame: its device id and packet.
  std::optional<std::pair<std::int32_t, std::string>> next(std::chrono::milliseconds limit = 3s) {
    auto head = peer_.read(8, limit);
    if (!head) return std::nullopt;
    std::uint32_t length = 0, id = 0;
    std::memcpy(&length, head->data(), 4);
    std::memcpy(&id, head->data() + 4, 4);
    auto packet = peer_.read(length - 4, limit);
    if (!packet) return std::nullopt;
    return std::make_pair(static_cast<std::int32_t>(id), *packet);
  }
  bool ended() { return peer_.ended(); }

 private:
  SharePeer peer_;
};

constexpr const char *kHubAndStick = R"(# a hub with a stick in its second port, and a keyboard
device 1-1 ports=4
  device vid=0x05e3 pid=0x0608 class=9 product="USB2.0 Hub"
  config
  interface 0 class=9 function=loopback
end
device 1-1.2
  device vid=0x0781 pid=0x5567 product="Cruzer, Blade" manufacturer="SanDisk" serial="4C53"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
device 2-1
  device vid=0x046d pid=0xc31c product="Keyboard"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
device 2-2
  device vid=0x046d pid=0xc31d product="Second keyboard"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
)";

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<ivousbd_test::TempRoot>(true);
    root_ = temp_->path();
    std::filesystem::create_directories(root_ + "/state");
  }
  void TearDown() override {
    stop();
    temp_.reset();
  }
  std::string control() const { return root_ + "/run/control"; }
  std::string data() const { return root_ + "/run/data"; }
  std::string log() const { return ivousbd_test::readFile(root_ + "/state/daemon.log"); }
  bool logHas(const std::string &text, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  void settings(const std::string &lines) { std::ofstream(root_ + "/state/settings.conf") << "[settings]\n" << lines; }

  void start(const std::string &script, const std::string &console = "") {
    std::ofstream(root_ + "/devices.sim") << script;
    std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", root_ + "/run", "--state-dir", root_ + "/state",
                                     "--notify-file", root_ + "/notify", "--console-user",
                                     console.empty() ? std::to_string(getuid()) : console,
                                     "--sim-devices", root_ + "/devices.sim"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ++passes_;
    ASSERT_TRUE(waitReady());
  }
  bool waitReady() {
    for (int i = 0; i < 500; ++i) {
      std::string n = ivousbd_test::readFile(root_ + "/notify");
      int count = 0;
      for (auto at = n.find("READY=1"); at != std::string::npos; at = n.find("READY=1", at + 1)) ++count;
      if (count >= passes_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string stick(int tcpPort = 32032) {
    return ",," + std::to_string(tcpPort) + ",usb1,1-1.2,,,,,,,";
  }

  std::unique_ptr<ivousbd_test::TempRoot> temp_;
  std::string root_;
  pid_t pid_ = -1;
  int passes_ = 0;
};

TEST_F(SharingTest, PluggedDevicesListsTheHubWithItsPortCount) {
  start(kHubAndStick);
  ShareControl c(control());
  c.send("plugged_devices");
  std::vector<std::string> got;
  while (auto m = c.next()) {
    got.push_back(*m);
    if (*m == "plugged_eol") break;
  }
  std::vector<std::string> want = {
      "device_added 1-1,4,USB2.0 Hub",
      "device_info 1-1,512,9,0,0,64,1507,1544,256,USB2.0 Hub,,,1",
      "device_added 1-1.2,0,Cruzer\\, Blade",
      "device_info 1-1.2,512,8,6,80,64,1921,21863,256,Cruzer\\, Blade,SanDisk,4C53,1",
      "device_added 2-1,0,Keyboard",
      "device_info 2-1,512,3,1,1,64,1133,49948,256,Keyboard,,,1",
      "device_added 2-2,0,Second keyboard",
      "device_info 2-2,512,3,1,1,64,1133,49949,256,Second keyboard,,,1",
      "plugged_eol"};
  EXPECT_EQ(got, want);
}

TEST_F(SharingTest, HotPlugIsBroadcastWithItsBatchEnd) {
  start(std::string(kHubAndStick) + "wait 400\nunplug 1-1.2\nwait 100\nplug 1-1.2\n");
  ShareControl c(control());
  auto removed = c.waitFor("device_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "device_removed 1-1.2,0,Port1-1.2");
  EXPECT_EQ(c.next(), "plugged_eol");
  EXPECT_EQ(c.next(), "device_added 1-1.2,0,Cruzer\\, Blade");
  EXPECT_EQ(c.next(), "device_info 1-1.2,512,8,6,80,64,1921,21863,256,Cruzer\\, Blade,SanDisk,4C53,1");
  EXPECT_EQ(c.next(), "plugged_eol");
}

TEST_F(SharingTest, ShareIdExportsRoutesAndReleases) {
  start(kHubAndStick);
  DataClient d(data());
  ASSERT_TRUE(logHas("DataSocket: client connected"));
  ShareControl c(control());
  c.send("share_id 7 " + stick());
  auto shared = c.waitFor("shared ");
  ASSERT_TRUE(shared) << log();
  EXPECT_EQ(*shared, "shared ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,,id=7");
  EXPECT_EQ(c.next(), "acquired ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,,id=7");

  // A request for id 7 comes back from the device's translator under id 7.
  d.send(7, share_packet(41));
  auto answer = d.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 7);
  EXPECT_EQ(answer->second, share_packet(41));
  EXPECT_TRUE(logHas("Net: first inbound WUNP for device 0x"));

  // An id nobody exported is a misroute.
  d.send(99, share_packet(1));
  EXPECT_TRUE(logHas("dropping 96-byte frame for device id 99: no device exported under that id, and none ever was"));

  c.send("shared_devices");
  EXPECT_EQ(c.waitFor("shared "), "shared ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,,id=7");
  EXPECT_TRUE(c.waitFor("shared_eol"));

  c.send("unshare " + stick());
  EXPECT_EQ(c.waitFor("released"), "released ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,");
  EXPECT_EQ(c.next(), "unshared ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,");
  // The released line is at info level, which only root may turn on.
  bool root = geteuid() == 0;
  if (root) {
    c.send("loglevel info");
    EXPECT_EQ(c.waitFor("loglevel"), "loglevel info");
  }
  d.send(7, share_packet(42));
  if (root) {
    EXPECT_TRUE(logHas("dropping 96-byte frame for device id 7 -- already released (teardown race, expected)"));
  }
  EXPECT_FALSE(d.next(300ms));
}

// SIGUSR1 turns debug logging on and lists the manager's ports (plugged
// '+', the hub too) and its shares. The log writes a tab as "\t".
TEST_F(SharingTest, StateDumpListsPortsAndShares) {
  start(std::string(kHubAndStick) + "wait 300\nunplug 2-2\n");
  DataClient d(data());
  ASSERT_TRUE(logHas("DataSocket: client connected"));
  ShareControl c(control());
  ASSERT_TRUE(c.waitFor("device_removed"));
  c.send("share_id 7 " + stick());
  ASSERT_TRUE(c.waitFor("shared ")) << log();
  kill(pid_, SIGUSR1);
  ASSERT_TRUE(logHas("LocalDeviceManager shares:")) << log();
  ASSERT_TRUE(logHas("\\t1-1.2 ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,")) << log();
  const std::string text = log();
  const auto ports = text.find("LocalDeviceManager ports:");
  ASSERT_NE(ports, std::string::npos);
  std::size_t at = ports;
  for (const char *line : {"\\t+ 0x1100000\\t1-1       \\tUSB2.0 Hub", "\\t+ 0x1120000\\t1-1.2     \\tCruzer, Blade",
                           "\\t+ 0x2100000\\t2-1       \\tKeyboard", "\\t- 0x2200000\\t2-2       \\tPort2-2",
                           "LocalDeviceManager shares:", "\\t1-1.2 ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,"}) {
    at = text.find(line, at);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text.substr(ports);
    if (at == std::string::npos) break;
  }
}

TEST_F(SharingTest, PlainShareAndShareWithoutDataClientAreRefused) {
  start(kHubAndStick);
  ShareControl c(control());
  c.send("share " + stick());
  EXPECT_EQ(c.waitFor("unshared"), "unshared ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,");
  EXPECT_TRUE(logHas("The most likely cause is a plain `share`; use `share_id`."));
  // Without a data-socket client no user but root may share.
  if (geteuid() != 0) {
    c.send("share_id 7 " + stick());
    EXPECT_EQ(c.waitFor("error"), "error not_authorized share");
    EXPECT_EQ(c.next(), "unshared ,,32032,usb1,1-1.2,,!denied,,,,,,");
  }
  // Nothing at the port: the device cannot be captured.
  c.send("share_id 8 ,,32033,usb3,3-1,,,,,,,");
  if (geteuid() != 0) {
    EXPECT_TRUE(c.waitFor("error not_authorized share"));
  } else {
    EXPECT_EQ(c.waitFor("unshared"), "unshared ,,32033,usb3,3-1,,,,,,,,");
    EXPECT_TRUE(logHas("Failed to claim device at locationID 0x3100000"));
  }
}

TEST_F(SharingTest, FourteenExportsAndTheFifteenthRefused) {
  std::string script;
  for (int i = 1; i <= 15; ++i)
    script += "device 4-" + std::to_string(i) + "\n  device vid=0x1234 pid=0x" + std::to_string(1000 + i) +
              " product=\"Dev" + std::to_string(i) + "\"\n  config\n  interface 0 class=0xff function=loopback\n"
              "  endpoint 0x81 bulk\n  endpoint 0x01 bulk\nend\n";
  start(script);
  auto d = std::make_unique<DataClient>(data());
  ASSERT_TRUE(logHas("DataSocket: client connected"));
  ShareControl c(control());
  for (int i = 1; i <= 15; ++i) {
    c.send("share_id " + std::to_string(i) + " ,," + std::to_string(40000 + i) + ",usb4,4-" + std::to_string(i) +
           ",,,,,,,");
    std::string suffix = ",id=" + std::to_string(i);
    auto m = c.waitFor(i <= 14 ? "shared " : "unshared ");
    ASSERT_TRUE(m) << i;
    if (i <= 14) {
      EXPECT_EQ(m->substr(m->size() - suffix.size()), suffix);
    } else {
      EXPECT_EQ(*m, "unshared ,,40015,usb4,4-15,,Dev15,,,,,,");
    }
  }
  EXPECT_TRUE(logHas("refusing to export device 0x4f00000: already exporting 14 devices"));
  // Each of the 14 answers under its own id.
  for (int i = 1; i <= 14; ++i) d->send(i, share_packet(static_cast<std::uint32_t>(100 + i)));
  for (int i = 1; i <= 14; ++i) {
    auto a = d->next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->second, share_packet(static_cast<std::uint32_t>(100 + a->first)));
  }
  // The client leaves: every share ends.
  d.reset();
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(c.waitFor("unshared ")) << i;
}

TEST_F(SharingTest, OwnersUnshareAllTakeoverAndForeignClients) {
  if (geteuid() != 0) GTEST_SKIP() << "setpriv needs root";
  // 501 is the console user; uid 1 (daemon) is admitted as a member of
  // the auth group; the data socket is 0660 for the group "users".
  settings("auth_group=s:daemon\ndata_group=s:users\n");
  start(kHubAndStick, "501");
  DataClient d(data(), 501, "100");
  ASSERT_TRUE(logHas("DataSocket: client connected (uid 501"));
  // A second client (a takeover) and a client of an unadmitted uid are
  // refused; the first one stays.
  DataClient second(data(), 501, "100");
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(logHas("DataSocket: rejecting connection from pid"));
  DataClient foreign(data(), 2, "100");
  EXPECT_TRUE(foreign.ended());
  EXPECT_TRUE(logHas("DataSocket: REFUSED connection from uid 2"));

  ShareControl owner(control(), 501), other(control(), 1), root(control());
  owner.send("share_id 7 " + stick());
  ASSERT_TRUE(owner.waitFor("shared ,,32032"));
  owner.send("share_id 8 ,,32040,usb2,2-1,,,,,,,");
  ASSERT_TRUE(owner.waitFor("shared ,,32040"));
  root.send("share_id 9 ,,32041,usb2,2-2,,,,,,,");
  ASSERT_TRUE(root.waitFor("shared ,,32041"));

  // Another user's share_id is refused (it is not the data client's user),
  // so are its unshare and a re-share of the same port on another TCP port.
  other.send("share_id 10 ,,32050,usb1,1-1.2,,,,,,,");
  EXPECT_EQ(other.waitFor("error"), "error not_authorized share");
  EXPECT_EQ(other.waitFor("unshared"), "unshared ,,32050,usb1,1-1.2,,!denied,,,,,,");
  other.send("unshare " + stick());
  EXPECT_EQ(other.waitFor("error"), "error not_authorized unshare");
  EXPECT_TRUE(logHas("Refused unshare of 0x1120000 from uid 1: shared by uid 501"));
  other.send("share " + stick(32099));
  EXPECT_EQ(other.waitFor("error"), "error not_authorized share");

  // unshare_all by the owner ends its own two and keeps root's.
  owner.send("unshare_all");
  EXPECT_TRUE(owner.waitFor("unshared ,,32032"));
  EXPECT_TRUE(owner.waitFor("unshared ,,32040"));
  EXPECT_TRUE(logHas("unshare_all from uid 501: kept 1 share(s) created by another user"));
  root.send("shared_devices");
  EXPECT_EQ(root.waitFor("shared "), "shared ,,32041,usb2,2-2,,Second keyboard,,,,,,,id=9");
  // Root may end anyone's share.
  root.send("unshare ,,32041,usb2,2-2,,,,,,,");
  EXPECT_TRUE(root.waitFor("unshared ,,32041"));
}

TEST_F(SharingTest, InitFileIsSavedAndReplayed) {
  start(kHubAndStick);
  {
    ShareControl c(control());
    for (const char *host : {"alpha", "beta", "gamma"}) {
      c.send(std::string("add ") + host + ",,5000,usb1,1-1,,,,,,,");
      ASSERT_TRUE(c.waitFor(std::string("offline ") + host));
    }
    c.send("add delta,,5000,usb1,1-1,,,1,,,,c2VjcmV0");
    ASSERT_TRUE(c.waitFor("offline delta"));
  }
  ASSERT_EQ(stop(), 0);
  std::string file = root_ + "/state/init.plist";
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0) << log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string text = ivousbd_test::readFile(file);
  for (const char *host : {"alpha", "beta", "gamma"})
    EXPECT_NE(text.find(std::string("offline ") + host), std::string::npos) << text;
  // The password's stored form is only scrambled: it is not kept, the
  // authentication flag is.
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_NE(text.find("offline delta,,5000,usb1,1-1,,,A,,,,,<"), std::string::npos) << text;

  auto began = std::chrono::steady_clock::now();
  start(kHubAndStick);
  ASSERT_TRUE(logHas("Completed processing init file", 10s)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_NE(lstat(file.c_str(), &st), 0);  // replayed once, then gone
  ShareControl c(control());
  c.send("remote_devices");
  std::vector<std::string> got;
  while (auto m = c.next()) {
    got.push_back(*m);
    if (*m == "remote_eol") break;
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].rfind("offline alpha", 0), 0u);
  EXPECT_EQ(got[2], "offline delta,,5000,usb1,1-1,,,A,,,,,");
  EXPECT_EQ(got[3].rfind("offline gamma", 0), 0u);
}

}  // namespace

namespace {

// The answer names the setting in force: a name the daemon does not know
// turns compression off.
TEST_F(SharingTest, CompressAnswersWithTheSettingInForce) {
  start(kHubAndStick);
  ShareControl c(control());
  const struct {
    const char *sent, *answer;
  } cases[] = {
      {"compress fast", "compress fast"}, {"compress", "compress fast"}, {"compress best", "compress best"},
      {"compress lz4", "compress none"},  {"compress best", "compress best"}, {"compress none", "compress none"},
  };
  for (const auto &k : cases) {
    c.send(k.sent);
    EXPECT_EQ(c.waitFor("compress"), k.answer) << k.sent;
  }
}

// A device side that cannot start ends the daemon with the reason, as its
// exit status and in the exit-code file, and no control socket is served.
TEST_F(SharingTest, DeviceControllerThatCannotStartEndsTheDaemon) {
  std::ofstream(root_ + "/devices.sim") << kHubAndStick;
  std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", root_ + "/run", "--state-dir", root_ + "/state",
                                   "--sim-devices", root_ + "/devices.sim", "--second-ms", "5", "--ports-fail"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "still serving without a device side\n" << log();
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ENOMEM);
  EXPECT_TRUE(logHas("Device controller start error 'Cannot allocate memory'")) << log();
  EXPECT_EQ(log().find("Device controller started"), std::string::npos);
  EXPECT_EQ(ivousbd_test::readFile(root_ + "/run/exitcode").substr(0, 2), "12");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/control"));
}

// Without a control socket the init file is still replayed: the shares and
// remote devices come back for when clients can reach the daemon again.
TEST_F(SharingTest, InitFileIsReplayedWithoutAControlSocket) {
  start(kHubAndStick);
  {
    ShareControl c(control());
    c.send("add alpha,,5000,usb1,1-1,,,,,,,");
    ASSERT_TRUE(c.waitFor("offline alpha"));
  }
  ASSERT_EQ(stop(), 0);
  ASSERT_TRUE(std::filesystem::exists(root_ + "/state/init.plist"));
  // A folder where the control socket goes: the control server cannot bind.
  std::filesystem::create_directories(control() + "/taken");
  start(kHubAndStick);
  EXPECT_TRUE(logHas("Control server start error")) << log();
  EXPECT_TRUE(logHas("Completed processing init file", 10s)) << log();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/state/init.plist"));
}

TEST_F(SharingTest, RemoteTableStatesAndItsLimit) {
  start(kHubAndStick);
  ShareControl c(control());
  const std::string alpha = "alpha,,5000,usb1,1-1,,,,,,,";
  c.send("offline " + alpha);
  EXPECT_EQ(c.waitFor("offline"), "offline alpha,,5000,usb1,1-1,,,,,,,,");
  c.send("add " + alpha);
  EXPECT_EQ(c.waitFor("offline"), "offline alpha,,5000,usb1,1-1,,,,,,,,");
  c.send("delete " + alpha);
  EXPECT_EQ(c.waitFor("delete"), "delete alpha,,5000,usb1,1-1,,,,,,,,");
  c.send("rdisconnect " + alpha);
  EXPECT_TRUE(logHas("Device '[alpha]:5000' is not in list"));
  // "online" asks for a connection, which this daemon refuses: the device
  // is reported down, and asked again it is asked for again (never "online").
  for (const char *command : {"online ", "online ", "online_persistent "}) {
    c.send(command + alpha);
    EXPECT_EQ(c.waitFor("offline"), "offline alpha,,5000,usb1,1-1,,,,,,,,") << command;
  }
  EXPECT_TRUE(logHas("connect: refusing -- the TCP client role is not supported"));
  c.send("remote_devices");
  EXPECT_EQ(c.waitFor("offline"), "offline alpha,,5000,usb1,1-1,,,,,,,,");
  EXPECT_EQ(c.waitFor("remote_eol"), "remote_eol");
  for (const auto &m : c.seen()) EXPECT_NE(m.rfind("online ", 0), 0u) << m;
  // At most 64 entries.
  for (int i = 0; i < 64; ++i) c.send("add host" + std::to_string(i) + ",,5000,usb1,1-1,,,,,,,");
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.waitFor("offline host")) << i;  // the refused one too
  EXPECT_TRUE(logHas("could not add remote device (MSG_ADD)"));
  c.send("remote_devices");
  int entries = 0;
  while (auto m = c.next()) {
    if (*m == "remote_eol") break;
    ++entries;
  }
  EXPECT_EQ(entries, 64);
}

}  // namespace

namespace {

// The maintenance mode runs the local device manager around a claim and
// release that do nothing here (no kernel driver): the ports' changes are in
// the log, the mode ends with 0 on its own and leaves the exit-code file
// alone. Its pauses (10, 1, 1 and 3 s) are 30 ms a second here.
TEST_F(SharingTest, ResetModeWatchesThePortsAndEnds) {
  std::ofstream(root_ + "/devices.sim") << kHubAndStick << "wait 100\nunplug 2-1\n";
  std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", root_ + "/run", "--state-dir", root_ + "/state",
                                   "--sim-devices", root_ + "/devices.sim", "--second-ms", "30", "--reset",
                                   "0x01120000"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto began = std::chrono::steady_clock::now();
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms);  // 15 pauses of 30 ms
  std::string text = log();
  for (const char *line : {"plugged: 0x1120000", "plugged: 0x2100000", "plugged: 0x2200000", "unplugged: 0x2100000"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("plugged: 0x1100000"), std::string::npos) << "hubs are not reported";
  EXPECT_EQ(text.find("LocalDeviceManager start error"), std::string::npos);
  EXPECT_EQ(text.find("no USB device is plugged"), std::string::npos) << "the stick is at 0x01120000";
  // Neither the exit-code file nor the sockets: the daemon did not run.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/exitcode"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/control"));
}


// The maintenance mode at a locationID where nothing is plugged says so and
// names the plugged devices (it ran its time and ended saying nothing).
TEST_F(SharingTest, ResetModeAtAnEmptyLocationSaysSo) {
  std::ofstream(root_ + "/devices.sim") << kHubAndStick;
  std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", root_ + "/run", "--state-dir", root_ + "/state",
                                   "--sim-devices", root_ + "/devices.sim", "--second-ms", "5", "--reset",
                                   "0x0fffffff"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = log();
  EXPECT_NE(text.find("WAR reset: no USB device is plugged at 0xfffffff; plugged: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("0x1120000 ("), std::string::npos) << text;
}

}  // namespace

namespace {

// A shared port that leaves and comes back: the change is queued for the
// remote table, and with no remote entry for a local share the share's own
// record takes the port's display name ("Port<path>" while it is away).
TEST_F(SharingTest, SharedPortChangesUpdateTheSharesRecord) {
  start(std::string(kHubAndStick) + "wait 700\nunplug 1-1.2\nwait 400\nplug 1-1.2\n");
  DataClient d(data());
  ASSERT_TRUE(logHas("DataSocket: client connected"));
  ShareControl c(control());
  c.send("share_id 7 " + stick());
  ASSERT_EQ(c.waitFor("shared "), "shared ,,32032,usb1,1-1.2,,Cruzer\\, Blade,,,,,,,id=7") << log();
  // The shares list until it names the device `name` (or a second passed).
  auto listed = [&](const std::string &name) {
    std::string want = "shared ,,32032,usb1,1-1.2,," + name + ",,,,,,,id=7";
    for (int i = 0; i < 50; ++i) {
      c.send("shared_devices");
      auto m = c.waitFor("shared ,,32032");
      if (!c.waitFor("shared_eol")) return false;
      if (m == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_EQ(c.waitFor("device_removed", 3s), "device_removed 1-1.2,0,Port1-1.2");
  EXPECT_TRUE(listed("Port1-1.2")) << log();
  EXPECT_TRUE(c.waitFor("device_added 1-1.2", 3s));
  EXPECT_TRUE(listed("Cruzer\\, Blade")) << log();
  // The share itself went on: its id still answers.
  d.send(7, share_packet(43));
  auto answer = d.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 7);
}

}  // namespace

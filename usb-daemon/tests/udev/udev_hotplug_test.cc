// Hot-plug as the deliverable sees it: the simulator's USB ports are the
// udev port source (sysfs enumeration and a udev monitor on usb/usb_device),
// inside a umockdev testbed. The test plugs a device into the testbed's
// root hub and unplugs it again with "add" and "remove" uevents, which the
// daemon's monitor receives; its broadcasts and "plugged_devices" follow.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <umockdev.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivousbd_test/support.hpp"
#include "ivousbd_test/umockdev.hpp"

namespace {

using namespace std::chrono_literals;

// A control connection of the test's own: frames of four hexadecimal
// digits and a body.
class UdevControl {
 public:
  explicit UdevControl(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~UdevControl() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string &body) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zX", body.size());
    std::string frame = head + body;
    ASSERT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  std::optional<std::string> next(std::chrono::milliseconds limit = 3s) {
    auto head = read(4, limit);
    if (!head) return std::nullopt;
    return read(std::stoul(*head, nullptr, 16), limit);
  }
  // The messages up to and including "plugged_eol".
  std::vector<std::string> untilEol() {
    std::vector<std::string> got;
    while (auto m = next()) {
      got.push_back(*m);
      if (*m == "plugged_eol") break;
    }
    return got;
  }
  // Skips batches of broadcasts until one equals `want` (at most four).
  std::vector<std::string> batch(const std::vector<std::string> &want) {
    std::vector<std::string> got;
    for (int i = 0; i < 4 && got != want; ++i) got = untilEol();
    return got;
  }

 private:
  std::optional<std::string> read(std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  int fd_ = -1;
};

const std::vector<std::uint8_t> kUdevStickDescriptors = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x81, 0x07, 0x67, 0x55, 0x00, 0x01, 1, 2, 3, 1,  // device
    9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                                 // configuration
    9, 4, 0, 0, 2, 8, 6, 0x50, 0,                                                   // mass storage
    7, 5, 0x81, 2, 0x00, 0x02, 0,
    7, 5, 0x02, 2, 0x00, 0x02, 0};

const std::vector<std::uint8_t> kUdevHubDescriptors = {
    18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x01, 0x06, 3, 2, 1, 1,  // device
    9, 2, 25, 0, 1, 1, 0, 0xe0, 0,                                                 // configuration
    9, 4, 0, 0, 1, 9, 0, 0, 0,                                                     // hub
    7, 5, 0x81, 3, 4, 0, 12};

class UdevHotplugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inside_ = ivousbd_test::insideUmockdevWrapper();
    if (!inside_) return;
    testbed_ = umockdev_testbed_new();
    hub_ = umockdev_testbed_add_device(testbed_, "usb", "usb1", nullptr, "busnum", "1", "devnum", "1", "devpath", "0",
                                       "speed", "480", "idVendor", "1d6b", "idProduct", "0002", "bcdDevice", "0601",
                                       "bDeviceClass", "09", "bNumConfigurations", "1", "maxchild", "4", "product", "EHCI Host Controller",
                                       nullptr, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "001", nullptr);
    umockdev_testbed_set_attribute_binary(testbed_, hub_, "descriptors", const_cast<guint8 *>(kUdevHubDescriptors.data()),
                                          static_cast<gint>(kUdevHubDescriptors.size()));
    temp_ = std::make_unique<ivousbd_test::TempRoot>();
    root_ = temp_->path();
    std::vector<std::string> args = {IVOUSBD_SIM, "--socket-dir", root_ + "/run", "--state-dir", root_ + "/state",
                                     "--notify-file", root_ + "/notify", "--console-user", std::to_string(getuid()),
                                     "--udev-ports"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon inherits the preload library and the testbed's location.
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = ivousbd_test::readFile(root_ + "/notify").find("READY=1") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready) << log();
  }
  void TearDown() override {
    if (!inside_) return;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    g_free(hub_);
    if (testbed_) g_object_unref(testbed_);
    temp_.reset();
  }
  std::string log() const { return ivousbd_test::readFile(root_ + "/state/daemon.log"); }
  std::string control() const { return root_ + "/run/control"; }

  // A flash drive in the root hub's second port; its sysfs path. The
  // testbed announces a device as soon as it exists, before its descriptors
  // are written, so the daemon may read it half made: a second "add" when
  // it is complete brings the full record (a redundant notification the
  // daemon takes as an update).
  std::string plugStick() {
    gchar *path = umockdev_testbed_add_device(
        testbed_, "usb", "1-2", hub_, "busnum", "1", "devnum", "2", "devpath", "2", "speed", "480", "idVendor", "0781",
        "idProduct", "5567", "bcdDevice", "0100", "bDeviceClass", "00", "bNumConfigurations", "1", "maxchild", "0",
        "product", "Cruzer Blade", "manufacturer", "SanDisk", "serial", "4C53", nullptr, "DEVTYPE", "usb_device",
        "BUSNUM", "001", "DEVNUM", "002", nullptr);
    umockdev_testbed_set_attribute_binary(testbed_, path, "descriptors", const_cast<guint8 *>(kUdevStickDescriptors.data()),
                                          static_cast<gint>(kUdevStickDescriptors.size()));
    umockdev_testbed_uevent(testbed_, path, "add");
    std::string out = path;
    g_free(path);
    return out;
  }
  void unplug(const std::string &path) {
    umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, path.c_str());
  }

  bool inside_ = false;
  UMockdevTestbed *testbed_ = nullptr;
  gchar *hub_ = nullptr;
  std::unique_ptr<ivousbd_test::TempRoot> temp_;
  std::string root_;
  pid_t pid_ = -1;
};

const char *const kUdevHubAdded = "device_added usb1,4,EHCI Host Controller";
const char *const kUdevHubInfo = "device_info usb1,512,9,0,0,64,7531,2,1537,EHCI Host Controller,,,1";
const char *const kUdevStickAdded = "device_added 1-2,0,Cruzer Blade";
const char *const kUdevStickInfo = "device_info 1-2,512,8,6,80,64,1921,21863,256,Cruzer Blade,SanDisk,4C53,1";

TEST_F(UdevHotplugTest, PlugAndUnplugFollowTheUdevMonitor) {
  if (!inside_) return;  // the run inside the wrapper reported
  UdevControl watcher(control());
  ASSERT_TRUE(watcher.connected()) << log();
  watcher.send("plugged_devices");
  EXPECT_EQ(watcher.untilEol(), (std::vector<std::string>{kUdevHubAdded, kUdevHubInfo, "plugged_eol"})) << log();

  // Plugged: every connection hears of it, and the list has it.
  std::string stick = plugStick();
  const std::vector<std::string> added = {kUdevStickAdded, kUdevStickInfo, "plugged_eol"};
  EXPECT_EQ(watcher.batch(added), added) << log();
  {
    UdevControl c(control());
    c.send("plugged_devices");
    EXPECT_EQ(c.untilEol(), (std::vector<std::string>{kUdevHubAdded, kUdevHubInfo, kUdevStickAdded, kUdevStickInfo,
                                                      "plugged_eol"}));
  }

  // Unplugged: the port is known from the add (sysfs is gone by now) and
  // stays in the list as an empty port.
  unplug(stick);
  const std::vector<std::string> removed = {"device_removed 1-2,0,Port1-2", "plugged_eol"};
  EXPECT_EQ(watcher.batch(removed), removed) << log();
  {
    UdevControl c(control());
    c.send("plugged_devices");
    EXPECT_EQ(c.untilEol(),
              (std::vector<std::string>{kUdevHubAdded, kUdevHubInfo, "device_removed 1-2,0,Port1-2", "plugged_eol"}));
  }

  // A device in port 16, which no locationID can hold, is logged once (the
  // testbed's "add" and ours) and never listed. The stick plugged again
  // after it shows that both of its events were read.
  gchar *far = umockdev_testbed_add_device(testbed_, "usb", "1-16", hub_, "busnum", "1", "devnum", "3", "devpath", "16",
                                           "speed", "12", "idVendor", "046d", "idProduct", "c31c", "product", "Far",
                                           nullptr, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "003", nullptr);
  umockdev_testbed_uevent(testbed_, far, "add");
  g_free(far);
  plugStick();
  EXPECT_EQ(watcher.batch(added), added) << log();
  std::string text = log();
  const std::string refused = "1-16: not listed: its bus position does not fit a locationID";
  auto at = text.find(refused);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(refused, at + 1), std::string::npos) << "logged twice";
  UdevControl c(control());
  c.send("plugged_devices");
  EXPECT_EQ(c.untilEol(), (std::vector<std::string>{kUdevHubAdded, kUdevHubInfo, kUdevStickAdded, kUdevStickInfo,
                                                    "plugged_eol"}));
}

}  // namespace

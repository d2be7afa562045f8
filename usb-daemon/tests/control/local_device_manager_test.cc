// The local device manager on a port source of the test's own: ports
// first seen leaving keep no record, hubs are listed but not reported, and
// a storage device whose volume stays mounted is not shared.
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/local_device_manager.hpp"
#include "ivo/log.hpp"
#include "ivo/net.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "support/temp_dir.h"

namespace {

// Hands the manager the batches the test gives it.
class LdmTestPorts : public ivo::UsbPortSource {
 public:
  explicit LdmTestPorts(std::vector<ivo::PortEvent> first) : first_(std::move(first)) {}
  bool start(BatchHandler handler) override {
    handler_ = std::move(handler);
    handler_(first_);
    return true;
  }
  void stop() override {}
  void send(std::vector<ivo::PortEvent> batch) { handler_(std::move(batch)); }

 private:
  std::vector<ivo::PortEvent> first_;
  BatchHandler handler_;
};

ivo::PortEvent ldm_event(const std::string &path, std::uint32_t id, bool attach, int hubPorts = 0,
                         const std::string &sysfs = "") {
  ivo::PortEvent e;
  e.attach = attach;
  e.portPath = path;
  e.locationID = id;
  e.info.locationID = static_cast<std::int32_t>(id);
  e.info.product = "Dev " + path;
  e.info.numPorts = hubPorts;
  e.sysfsPath = sysfs;
  return e;
}

struct LdmReports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ports;
  std::vector<std::string> shares;
  void port(const ivo::DeviceInfo &d, bool last) {
    std::lock_guard lock(m);
    ports.push_back(d.portPath + (d.unplugged ? " removed" : " added") + (last ? " last" : ""));
    cv.notify_all();
  }
  void share(bool shared) {
    std::lock_guard lock(m);
    shares.push_back(shared ? "shared" : "unshared");
    cv.notify_all();
  }
  template <class F>
  bool waitFor(F f) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), f);
  }
};

TEST(LocalDeviceManagerTest, PortTableAndListing) {
  auto ports = std::make_unique<LdmTestPorts>(std::vector<ivo::PortEvent>{
      ldm_event("1-1", 0x01100000, true, 4), ldm_event("1-2", 0x01200000, true)});
  LdmTestPorts *source = ports.get();
  ivo::LocalDeviceManager::Options o;
  o.ports = std::move(ports);
  ivo::LocalDeviceManager ldm(std::move(o));
  LdmReports reports;
  ASSERT_TRUE(ldm.start([&](const ivo::DeviceInfo &d, const ivo::PnPInfo &, bool last) { reports.port(d, last); },
                        nullptr));
  // The hub is not reported as a change; the device is, as the batch's last.
  ASSERT_TRUE(reports.waitFor([&] { return !reports.ports.empty(); }));
  EXPECT_EQ(reports.ports, std::vector<std::string>{"1-2 added last"});
  // A port first seen leaving keeps no record.
  source->send({ldm_event("1-3", 0x01300000, false), ldm_event("1-2", 0x01200000, false)});
  ASSERT_TRUE(reports.waitFor([&] { return reports.ports.size() == 2; }));
  EXPECT_EQ(reports.ports.back(), "1-2 removed last");
  std::vector<std::string> listed;
  ldm.enumeratePorts([&](bool plugged, const ivo::DeviceInfo &d, const ivo::PnPInfo &) {
    listed.push_back(d.portPath + (plugged ? " plugged" : " unplugged") + " " + d.name + " " +
                     std::to_string(d.hubPorts));
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"1-1 plugged Dev 1-1 4", "1-2 unplugged Port1-2 0"}));
  EXPECT_FALSE(ldm.isPortShared(0x01200000));
  EXPECT_FALSE(ldm.unshare(0x01200000));
  ldm.stop();
  EXPECT_TRUE(ldm.isStopped());
  vantorix::Device d("", "", 1, "usb1", "1-2");
  EXPECT_FALSE(ldm.share(d, [](const vantorix::Device &, bool, bool) {}));
}

TEST(LocalDeviceManagerTest, AVolumeThatStaysMountedRefusesTheShare) {
  zul::test::TempDir dir;
  // The stick's disk in a sysfs of the test's own, and a mount table that
  // keeps listing it: umount2 cannot unmount what is not mounted here.
  std::string sysfs = dir.path() + "/3-1";
  std::string disk = sysfs + "/3-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
  std::filesystem::create_directories(disk);
  std::ofstream(disk + "/dev") << "8:16\n";
  std::string mountinfo = dir.path() + "/mountinfo";
  std::string point = dir.path() + "/not-a-mount";
  std::ofstream(mountinfo) << "40 22 8:16 / " << point << " rw,nosuid - vfat /dev/sdb rw\n";
  std::string logFile = dir.path() + "/ldm.log";
  ivo::log::setup({ivo::log::Mode::File, logFile, 7});
  ivo::log::setLogLevel(7);

  ivo::LocalDeviceManager::Options o;
  o.ports = std::make_unique<LdmTestPorts>(std::vector<ivo::PortEvent>{ldm_event("3-1", 0x03100000, true, 0, sysfs)});
  o.unmountLimit = std::chrono::milliseconds(300);
  o.mountInfo = mountinfo;
  ivo::LocalDeviceManager ldm(std::move(o));
  ASSERT_TRUE(ldm.start(nullptr, nullptr));
  for (int i = 0; i < 500; ++i) {
    bool known = false;
    ldm.enumeratePorts([&](bool, const ivo::DeviceInfo &, const ivo::PnPInfo &) { known = true; });
    if (known) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LdmReports reports;
  vantorix::Device stick("", "", 32032, "usb3", "3-1");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(ldm.share(stick, [&](const vantorix::Device &, bool shared, bool) { reports.share(shared); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(reports.shares, std::vector<std::string>{"unshared"});
  EXPECT_FALSE(ldm.isPortShared(0x03100000));
  std::string log = zul::test::read_file(logFile);
  EXPECT_NE(log.find("Device with locationID 0x3100000 was not ejected propertly within 300 ms"), std::string::npos)
      << log;
  EXPECT_NE(log.find("refusing the share: 1 volume(s) still mounted (first: " + point + ")"), std::string::npos);
  EXPECT_EQ(log.find("claim begin"), std::string::npos);

  // Once the table no longer lists it, the share goes on to the claim
  // (which fails here: no bus to open the device on).
  std::ofstream(mountinfo, std::ios::trunc) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  reports.shares.clear();
  EXPECT_TRUE(ldm.share(stick, [&](const vantorix::Device &, bool shared, bool) { reports.share(shared); }));
  EXPECT_EQ(reports.shares, std::vector<std::string>{"unshared"});
  log = zul::test::read_file(logFile);
  EXPECT_NE(log.find("Device with locationID 0x3100000 was ejected"), std::string::npos);
  EXPECT_NE(log.find("Failed to claim device at locationID 0x3100000"), std::string::npos);
  ldm.stop();
}

// The handlers a share's transport is given: a transport error for a port
// with no share, and an unshare while the manager is stopped, each with its
// line; an unshare while it runs says nothing.
TEST(LocalDeviceManagerTest, TransportErrorAndUnshareHandlers) {
  zul::test::TempDir dir;
  std::string logFile = dir.path() + "/ldm.log";
  ivo::log::setup({ivo::log::Mode::File, logFile, 7});
  ivo::log::setLogLevel(7);
  ivo::LocalDeviceManager::Options o;
  o.ports = std::make_unique<LdmTestPorts>(std::vector<ivo::PortEvent>{ldm_event("3-1", 0x03100000, true)});
  ivo::LocalDeviceManager ldm(std::move(o));
  ASSERT_TRUE(ldm.start(nullptr, nullptr));
  ldm.onTransportError(0x03100000, ivo::Net::Transferring, ECONNRESET);
  ldm.onUnShare(0x03100000);
  ldm.stop();
  ldm.onUnShare(0x03100000);
  const std::string log = zul::test::read_file(logFile);
  EXPECT_NE(log.find("There is no share with location 0x3100000"), std::string::npos) << log;
  const std::string inactive = "void LocalDeviceManager::Impl::onUnShare(unsigned int): manager is not active";
  const auto first = log.find(inactive);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(inactive, first + 1), std::string::npos) << "only the call after the stop: " << log;
}

}  // namespace

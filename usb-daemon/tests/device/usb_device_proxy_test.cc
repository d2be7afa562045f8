/*
 * Checks a USB device proxy against a simulated bus and device, from opening to closing. The
 * fixture plugs a scripted device into the bus at a location string, which the proxy opens; the
 * tests then compare the proxy's results and log lines with the simulator's request log and claim
 * counts. Pipe calls name an interface by its position among those held and an endpoint by its
 * index there, not by interface number or address. The order is OpenDevice, SetConfiguration, pipe
 * calls, CloseDevice. Two small wrappers around the simulator let one test submit a transfer in
 * the middle of a close.
 */
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_log.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/usb_device_proxy.hpp"

namespace {

using ivo::IOReturn;
using ivo::platform::SimUsbBus;
using ivo::platform::SimUsbDevice;
using ivousbd_device_test::logHas;
namespace io = ivo::io;

// There is no config statement, yet configuration 1 can be set. The device reports its interfaces
// as 2, 0, 1, which lets a test see that the proxy sorts them. Interface 2 has an endpoint only
// under alt=1.
constexpr const char *kProxyScript = R"(device vid=0x1234 pid=0x0001
interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=16
endpoint 0x81 bulk
endpoint 0x02 bulk
interface 1 class=0xff function=loopback
endpoint 0x83 bulk maxpacket=64
endpoint 0x04 bulk maxpacket=64
interface 2 class=1 subclass=2 function=audio-source
interface 2 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x86 isochronous maxpacket=192
order 2 0 1
)";

// Bridges a C-style callback to a future. The refcon pointer carries the object itself, so it has
// to outlive the transfer, and it serves a single completion. The last callback argument is a byte
// count stored in a pointer, hence the cast to an integer.
struct ProxyDone {
  std::promise<std::pair<IOReturn, std::uintptr_t>> promise;
  static void callback(void *refcon, IOReturn result, void *arg) {
    static_cast<ProxyDone *>(refcon)->promise.set_value({result, reinterpret_cast<std::uintptr_t>(arg)});
  }
  std::pair<IOReturn, std::uintptr_t> get() { return promise.get_future().get(); }
};

class UsbDeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivousbd_device_test::logPath();
    std::string err;
    sim = SimUsbDevice::fromScript(kProxyScript, &err);
    ASSERT_TRUE(sim) << err;
    // The same number comes back from GetLocationID and appears in the log line for a failed
    // claim.
    sim->setLocationID(0x03120000);
    bus->plug("3-1.2", sim);
    // Keeps the pause between claim attempts short, as one test goes through all of them.
    proxy.setRetryPause(std::chrono::milliseconds(1));
  }
  std::shared_ptr<SimUsbDevice> sim;
  // Declared above proxy, whose initialiser uses it.
  std::shared_ptr<SimUsbBus> bus = std::make_shared<SimUsbBus>();
  ivo::USBHostDeviceProxyImpl proxy{bus};
};

TEST_F(UsbDeviceProxyTest, OpenResults) {
  // OpenDevice answers with errno values, unlike the pipe calls, which return IOReturn codes:
  // ENODEV for nothing at that location, EINVAL for a refused open and EALREADY for a second one.
  EXPECT_EQ(proxy.OpenDevice("3-1.9"), ENODEV);
  EXPECT_TRUE(logHas(
      "!!! !matching 3-1.9 -- no IOUSBHostDevice at this location; another driver may own the device"));
  // Refuses one open only. The proxy stays closed after it, so the same call succeeds the next
  // time.
  bus->refuseOpens(io::kExclusiveAccess, 1);
  EXPECT_EQ(proxy.OpenDevice("3-1.2"), EINVAL);
  EXPECT_TRUE(logHas("!!! failed to acquire device 3-1.2 (0xe00002c5)"));
  EXPECT_EQ(proxy.OpenDevice("3-1.2"), 0);
  EXPECT_EQ(proxy.OpenDevice("3-1.2"), EALREADY);
  EXPECT_TRUE(logHas("3-1.2 already opened"));
  std::uint32_t location = 0;
  // The refused second open left the first one working.
  EXPECT_EQ(proxy.GetLocationID(&location), 0);
  EXPECT_EQ(location, 0x03120000u);
  EXPECT_TRUE(proxy.claimedInterfaces().empty());  // nothing claimed before a configuration
}

TEST_F(UsbDeviceProxyTest, InterfacesHeldInNumberOrder) {
  ASSERT_EQ(proxy.OpenDevice("3-1.2"), 0);
  ASSERT_EQ(proxy.SetConfiguration(1), 0);
  EXPECT_EQ(proxy.claimedInterfaces(), (std::vector<std::uint8_t>{0, 1, 2}));  // reported 2, 0, 1
  std::uint8_t dir = 0, num = 0, type = 0, interval = 0;
  std::uint16_t mps = 0;
  // Position 1, pipe 0 is endpoint 0x83, which is split into direction 0x80 and number 3; type 2
  // is bulk.
  ASSERT_EQ(proxy.GetPipeProperties(1, 0, &dir, &num, &type, &mps, &interval), 0);
  EXPECT_EQ(dir, 0x80);
  EXPECT_EQ(num, 3);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(mps, 64);
  // Interface 1 has two endpoints, so 2 is the first index out of range. Null may be passed for
  // results that are not wanted.
  EXPECT_EQ(proxy.GetPipeProperties(1, 2, &dir, nullptr, nullptr, nullptr, nullptr), io::kUsbEndpointNotFound);
  EXPECT_TRUE(logHas("GetPipeProperties: pipe 2 on interface 1 not found"));

  // Position 1 is interface 1 for transfers too: its loopback answers.
  std::vector<std::uint8_t> out{9, 8, 7}, in(64);
  ProxyDone wrote, read;
  // The write goes to pipe 1, endpoint 0x04, and the read below to pipe 0, endpoint 0x83. The read
  // asks for 64 bytes and completes with the 3 that were written.
  ASSERT_EQ(proxy.PipeAsync(false, 1, 1, out.data(), 3, &ProxyDone::callback, &wrote), 0);
  EXPECT_EQ(wrote.get(), (std::pair<IOReturn, std::uintptr_t>{0, 3}));
  ASSERT_EQ(proxy.PipeAsync(true, 1, 0, in.data(), 64, &ProxyDone::callback, &read), 0);
  EXPECT_EQ(read.get(), (std::pair<IOReturn, std::uintptr_t>{0, 3}));
  EXPECT_EQ(in[2], 7);

  // Starts at a value the device does not report, so the 0 below shows that the call wrote it.
  std::uint8_t alt = 9;
  EXPECT_EQ(proxy.GetAlternateSetting(2, &alt), 0);
  EXPECT_EQ(alt, 0);
  EXPECT_EQ(proxy.SetAlternateInterface(2, 1), 0);
  // The pipe list follows the selected setting: position 2 had no pipe before, and pipe 0 is now
  // 0x86, number 6.
  EXPECT_EQ(proxy.GetPipeProperties(2, 0, nullptr, &num, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(num, 6);
  // Three interfaces are held at positions 0 to 2, so 3 is past the end.
  EXPECT_EQ(proxy.SetAlternateInterface(3, 0), io::kUsbInterfaceNotFound);
  EXPECT_TRUE(logHas("SetAlternateInterface: interface 3 not found"));

  // Back to unconfigured: nothing held.
  EXPECT_EQ(proxy.ResetDevice(), 0);
  EXPECT_TRUE(proxy.claimedInterfaces().empty());
}

TEST_F(UsbDeviceProxyTest, ExclusiveAccessRetriedFiveTimes) {
  ASSERT_EQ(proxy.OpenDevice("3-1.2"), 0);
  sim->injectBusy(1, 5);  // held by another driver through five claims
  // Giving up on one interface does not fail the configuration; the others are still claimed.
  ASSERT_EQ(proxy.SetConfiguration(1), 0);
  EXPECT_EQ(sim->claimAttempts(1), 5);
  EXPECT_TRUE(logHas("addInterfaces: !!! failed to claim interface 0x03120000 (0xe00002c5)"));
  EXPECT_EQ(proxy.claimedInterfaces(), (std::vector<std::uint8_t>{0, 2}));  // later positions move down
  std::uint8_t num = 0;
  // Position 1 now means interface 2, whose default setting has no endpoints. The error is
  // therefore a missing endpoint, not a missing interface.
  EXPECT_EQ(proxy.GetPipeProperties(1, 0, nullptr, &num, nullptr, nullptr, nullptr), io::kUsbEndpointNotFound);

  // Setting the configuration again starts a new round of claims: four refusals, then success on
  // the last of the five attempts.
  sim->injectBusy(1, 4);  // free at the fifth attempt
  ASSERT_EQ(proxy.SetConfiguration(1), 0);
  EXPECT_EQ(proxy.claimedInterfaces(), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST_F(UsbDeviceProxyTest, PipeActions) {
  ASSERT_EQ(proxy.OpenDevice("3-1.2"), 0);
  ASSERT_EQ(proxy.SetConfiguration(1), 0);
  sim->stall(0x81);
  // Action 3 clears the stall with a control request, seen below as CLEAR_FEATURE for endpoint
  // 0x81.
  EXPECT_EQ(proxy.PipeAction(0, 0, 3), 0);
  auto log = sim->requestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().bmRequestType, 0x02);
  EXPECT_EQ(log.back().bRequest, 1);
  EXPECT_EQ(log.back().wValue, 0);
  EXPECT_EQ(log.back().wIndex, 0x0081);
  EXPECT_EQ(proxy.PipeAction(0, 0, 7), io::kBadArgument);
  // The pipe is looked up before the action is checked, so a bad pipe with a bad action reports
  // the pipe.
  EXPECT_EQ(proxy.PipeAction(0, 5, 7), io::kUsbEndpointNotFound);
  EXPECT_EQ(proxy.PipeAction(0, 0, 0), 0);
  // This call and suspend answer kError even though the device is open and configured.
  EXPECT_EQ(proxy.IsochPipeAsyncLegacy(true, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr), io::kError);
  EXPECT_EQ(proxy.USBDeviceSuspend(true), io::kError);
  EXPECT_EQ(proxy.SetPipePolicy(0, 0, 64, 1), 0);
}

TEST_F(UsbDeviceProxyTest, NotOpenAndOffline) {
  // Marker values: a refused call must leave its results untouched, and a successful one must
  // replace the frame number.
  std::uint64_t frame = 77, time = 88;
  EXPECT_EQ(proxy.GetBusFrameNumber(&frame, &time, false), io::kNotOpen);
  EXPECT_EQ(frame, 77u);
  EXPECT_EQ(time, 88u);
  std::uint8_t buf[8];
  EXPECT_EQ(proxy.PipeAsync(true, 0, 0, buf, 8, nullptr, nullptr), io::kNotOpen);
  ivo::DevRequestTO status{0x80, 0, 0, 0, 2, buf};
  EXPECT_EQ(proxy.DeviceRequest(&status), io::kNotOpen);
  EXPECT_EQ(proxy.PipeAction(0, 0, 0), io::kNotOpen);
  std::uint8_t config;
  EXPECT_EQ(proxy.GetConfiguration(&config), io::kNotOpen);

  ASSERT_EQ(proxy.OpenDevice("3-1.2"), 0);
  EXPECT_EQ(proxy.GetBusFrameNumber(&frame, &time, false), 0);
  EXPECT_NE(frame, 77u);
  ASSERT_EQ(proxy.DeviceRequest(&status), 0);
  EXPECT_EQ(status.wLenDone, 2u);
  proxy.CloseDevice(2);
  // Once the close has finished the answer is kNotOpen again; kOffline belongs to the time while
  // it is still running.
  EXPECT_EQ(proxy.PipeAsync(true, 0, 0, buf, 8, nullptr, nullptr), io::kNotOpen);
  EXPECT_EQ(proxy.OpenDevice("3-1.2"), 0);  // a closed proxy opens again
}

// A device whose interface release submits a transfer, as a completion
// racing the close would: the close has begun, so the proxy answers offline.
class ProxyRacingDevice : public ivo::UsbHostDevice {
 public:
  // Takes a reference to the pointer because the proxy does not exist yet: it is built on a bus
  // that already holds this device. The pointer is filled in afterwards.
  ProxyRacingDevice(std::shared_ptr<SimUsbDevice> sim, ivo::USBHostDeviceProxyImpl *&proxy)
      : sim_(std::move(sim)), proxy_(proxy) {}
  std::vector<std::uint8_t> deviceDescriptor() override { return sim_->deviceDescriptor(); }
  std::uint32_t locationID() override { return sim_->locationID(); }
  IOReturn setConfiguration(std::uint8_t v) override { return sim_->setConfiguration(v); }
  std::uint8_t configuration() override { return sim_->configuration(); }
  std::vector<std::uint8_t> interfaces() override { return sim_->interfaces(); }
  IOReturn claimInterface(std::uint8_t n) override { return sim_->claimInterface(n); }
  void releaseInterface(std::uint8_t n) override {
    std::uint8_t buf[4];
    // Submits before the release is passed on, while interface 0 is still claimed in the
    // simulator. Limiting it to one interface gives one transfer per round of releases.
    if (n == 0) duringClose = proxy_->PipeAsync(true, 0, 0, buf, 4, nullptr, nullptr);
    sim_->releaseInterface(n);
  }
  IOReturn selectAlternateSetting(std::uint8_t n, std::uint8_t a) override { return sim_->selectAlternateSetting(n, a); }
  std::optional<ivo::InterfaceInfo> interfaceInfo(std::uint8_t n) override { return sim_->interfaceInfo(n); }
  IOReturn abortPipe(std::uint8_t ep) override { return sim_->abortPipe(ep); }
  IOReturn clearStall(std::uint8_t ep) override { return sim_->clearStall(ep); }
  std::uint64_t frameNumber(std::uint64_t *t) override { return sim_->frameNumber(t); }
  IOReturn deviceRequest(const ivo::SetupPacket &s, std::span<std::uint8_t> d, std::uint32_t *n,
                         ivo::TransferDone done) override {
    return sim_->deviceRequest(s, d, n, std::move(done));
  }
  IOReturn bulkIntTransfer(std::uint8_t ep, std::span<std::uint8_t> d, ivo::TransferDone done) override {
    return sim_->bulkIntTransfer(ep, d, std::move(done));
  }
  IOReturn isochTransfer(std::uint8_t ep, std::span<std::uint8_t> d, std::vector<ivo::IsochFrame> f,
                         std::uint64_t first, ivo::IsochDone done) override {
    return sim_->isochTransfer(ep, d, std::move(f), first, std::move(done));
  }
  // Starts as success, so kOffline can only come from a transfer that was really tried.
  IOReturn duringClose = 0;

 private:
  std::shared_ptr<SimUsbDevice> sim_;
  ivo::USBHostDeviceProxyImpl *&proxy_;
};

class ProxyRacingBus : public ivo::UsbHostBus {
 public:
  explicit ProxyRacingBus(std::shared_ptr<ProxyRacingDevice> d) : device(std::move(d)) {}
  // Ignores the location and hands out the same device each time, so the test can read duringClose
  // from it afterwards.
  IOReturn open(std::string_view, std::shared_ptr<ivo::UsbHostDevice> *out) override {
    *out = device;
    return 0;
  }
  std::shared_ptr<ProxyRacingDevice> device;
};

TEST_F(UsbDeviceProxyTest, TransferDuringCloseIsOffline) {
  ivo::USBHostDeviceProxyImpl *racing = nullptr;
  auto device = std::make_shared<ProxyRacingDevice>(sim, racing);
  ivo::USBHostDeviceProxyImpl closing(std::make_shared<ProxyRacingBus>(device));
  // Has to be set before an interface is released, since releaseInterface uses the pointer without
  // a check. It is declared before closing and so outlives it.
  racing = &closing;
  ASSERT_EQ(closing.OpenDevice("3-1.2"), 0);
  ASSERT_EQ(closing.SetConfiguration(1), 0);
  closing.CloseDevice(2);
  EXPECT_EQ(device->duringClose, io::kOffline);
}

TEST_F(UsbDeviceProxyTest, DeviceRequestWithoutTimeoutsAndIsochronousIn) {
  // 51511296 is 0x03120000 in decimal, the location given to the simulator in SetUp.
  ivo::USBDeviceProxy facade("51511296", bus);
  ASSERT_EQ(facade.OpenDevice("3-1.2"), 0);
  // Filled with a marker so that the 0 checked below shows the answer reached the buffer.
  std::uint8_t status[2] = {0xEE, 0xEE};
  ivo::DevRequest get{0x80, 0, 0, 0, 2, status};
  ProxyDone done;
  ASSERT_EQ(facade.DeviceRequestTO(&get, &ProxyDone::callback, &done), 0);
  EXPECT_EQ(done.get(), (std::pair<IOReturn, std::uintptr_t>{0, 2}));
  EXPECT_EQ(status[0], 0);

  ASSERT_EQ(facade.SetConfiguration(1), 0);
  // Without this, position 2 has no pipe to read from.
  ASSERT_EQ(facade.SetAlternateInterface(2, 1), 0);
  // A 64-bit URB of three packets at 0, 192, 384 in a 576-byte buffer.
  std::vector<std::uint8_t> urb(140 + 36, 0);
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(&urb[at], &v, 4); };
  // The total length sits at offset 36 and the packet count at 132. Packet records of 12 bytes
  // start at 140, each beginning with its buffer offset, so packet 2 is at 140 + 24. Packet 0
  // keeps the offset 0 from the zero fill.
  put(36, 576);
  put(132, 3);
  put(140 + 12, 192);
  put(140 + 24, 384);
  std::vector<std::uint8_t> buffer(576);
  ProxyDone iso;
  ASSERT_EQ(facade.IsochPipeAsync(true, 2, 0, buffer.data(), 0, {}, urb, &ProxyDone::callback, &iso), 0);
  EXPECT_EQ(iso.get(), (std::pair<IOReturn, std::uintptr_t>{0, 576}));
  std::uint32_t length;
  // The received length is written back into the request, 4 bytes into the packet's record, so urb
  // has to live until the completion.
  std::memcpy(&length, &urb[140 + 24 + 4], 4);
  EXPECT_EQ(length, 192u);
  // Packets that claim more than the transfer buffer are refused.
  put(36, 100);
  EXPECT_EQ(facade.IsochPipeAsync(true, 2, 0, buffer.data(), 0, {}, urb, nullptr, nullptr), io::kBadArgument);
  facade.CloseDevice();
}

}  // namespace

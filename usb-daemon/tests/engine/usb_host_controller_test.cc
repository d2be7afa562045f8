// The virtual host controller on the simulated framework, driven by a
// scripted host: registration and capabilities, controller, port, device
// and endpoint commands, attaching devices, and the transfers that reach
// the delegate and come back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_log.hpp"
#include "ivo/platform/sim_host_controller_framework.hpp"
#include "ivo/usb_host_controller.hpp"

namespace {

using ivo::hci::Message;
namespace m = ivo::hci::msg;

// The log's lines reach the file a moment after they are written.
bool host_controller_log_has(const std::string &text) {
  for (int i = 0; i < 200; ++i) {
    if (ivousbd_engine_test::logHas(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct HcEnqueued {
  std::uint64_t key, device;
  std::uint8_t endpoint, type, direction;
  bool setup;
  std::uint8_t *buffer;
  std::uint32_t length;
};

class HcDelegate : public ivo::IOUSBHostController::Delegate {
 public:
  void EnqueueTransfer(std::uint64_t key, std::uint64_t device, std::uint8_t endpoint, std::uint8_t type,
                       std::uint8_t direction, const std::uint8_t *setup, std::uint8_t *buffer,
                       std::uint32_t length) override {
    enqueued.push_back({key, device, endpoint, type, direction, setup != nullptr, buffer, length});
    calls.push_back("enqueue");
  }
  void CancelTransfer(std::uint64_t key, std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
    calls.push_back("cancel " + std::to_string(key));
  }
  void ResetPort(int port, std::uint64_t device) override {
    calls.push_back("reset port " + std::to_string(port) + " " + std::to_string(device));
  }
  void ResetEndpoint(std::uint64_t, std::uint8_t endpoint, std::uint8_t, std::uint8_t, bool) override {
    calls.push_back("reset endpoint " + std::to_string(endpoint));
  }
  void DeviceDetached(std::uint64_t device) override { calls.push_back("detached " + std::to_string(device)); }
  std::vector<HcEnqueued> enqueued;
  std::vector<std::string> calls;
};

Message hc_cmd(std::uint32_t type, std::uint32_t data0 = 0, std::uint64_t data1 = 0) {
  return {type | 0x8000u, data0, data1};
}

class HostControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ivousbd_engine_test::logPath(); }
  ivo::hci::SimInterface &A() { return *fw_->interfaces.at(0); }
  ivo::hci::SimInterface &B() { return *fw_->interfaces.at(1); }
  // Started, with `ports` powered on each interface.
  void bring_up(int ports = 2) {
    if (!hc_.isStarted()) {
      ASSERT_TRUE(hc_.Startup(15));
    }
    for (auto *i : {&A(), &B()}) {
      i->command(hc_cmd(m::kControllerPowerOn));
      i->command(hc_cmd(m::kControllerStart));
      for (int p = 1; p <= ports; ++p) i->command(hc_cmd(m::kPortPowerOn, static_cast<std::uint32_t>(p)));
    }
  }
  // A device attached on interface A's first port, created, with a
  // control endpoint and a bulk IN endpoint 0x81.
  void with_device() {
    bring_up();
    ASSERT_TRUE(hc_.AttachDevice(42, 3));
    A().command(hc_cmd(m::kDeviceCreate, 1));
    for (const std::uint8_t *d : {ep0_, ep81_}) A().command(hc_cmd(m::kEndpointCreate, 1, reinterpret_cast<std::uintptr_t>(d)));
    ASSERT_TRUE(A().endpoint(1, 0x81));
    ASSERT_TRUE(A().endpoint(1, 0));
  }
  std::uint64_t key(int device, int endpoint) { return std::uint64_t(device) | std::uint64_t(endpoint) << 32; }

  const std::uint8_t ep0_[7] = {7, 5, 0x00, 0, 64, 0, 0};
  const std::uint8_t ep81_[7] = {7, 5, 0x81, 2, 0x00, 2, 0};
  std::shared_ptr<ivo::hci::SimFramework> fw_ = std::make_shared<ivo::hci::SimFramework>();
  HcDelegate delegate_;
  ivo::IOUSBHostController hc_{delegate_, fw_};
};

TEST_F(HostControllerTest, CapabilityWordsAndRegistration) {
  const auto caps = ivo::IOUSBHostController::capabilities(15);
  ASSERT_EQ(caps.size(), 16u);
  EXPECT_EQ(caps[0].control, 0x000fc000u);
  EXPECT_EQ(caps[0].data0, 0xc3u);
  EXPECT_EQ(caps[3].control, 0x0003c001u);
  EXPECT_EQ(caps[3].data0, 0x7du);
  EXPECT_FALSE(hc_.isStarted());
  EXPECT_TRUE(hc_.Startup(15));
  EXPECT_TRUE(hc_.isStarted());
  EXPECT_EQ(fw_->interfaces.size(), 2u);
  EXPECT_EQ(fw_->interruptRates, (std::vector<int>{1024, 1024}));
  EXPECT_TRUE(host_controller_log_has("controller started"));
  // Registered already: nothing new, and "not started".
  EXPECT_FALSE(hc_.Startup(15));
  EXPECT_EQ(fw_->interfaces.size(), 2u);
  EXPECT_TRUE(host_controller_log_has("controller not started"));
  hc_.Shutdown();
  EXPECT_FALSE(hc_.isStarted());
  // A refused registration is logged; the next start makes only what is
  // missing.
  fw_->failRegistrations = 1;
  EXPECT_TRUE(hc_.Startup(15));
  EXPECT_TRUE(host_controller_log_has("Startup: IOUSBHostControllerInterface::initWithCapabilities failed: 0xe00002bc"));
  EXPECT_FALSE(hc_.isStarted());
  EXPECT_TRUE(hc_.Startup(15));
  EXPECT_TRUE(hc_.isStarted());
}

TEST_F(HostControllerTest, CommandsAreAnsweredAndEndpointPauseWithStatusThree) {
  bring_up();
  // Device create on root port 2 of interface B: address 2 + 15.
  B().command(hc_cmd(m::kDeviceCreate, 2, 0x1234));
  ASSERT_TRUE(B().responses.back().address);
  EXPECT_EQ(*B().responses.back().address, 17);
  A().command(hc_cmd(m::kDeviceCreate, 1));
  EXPECT_EQ(*A().responses.back().address, 1);
  A().command(hc_cmd(m::kDeviceStart, 1));
  EXPECT_EQ(A().responses.back().status, 1);
  A().command(hc_cmd(m::kEndpointCreate, 1, reinterpret_cast<std::uintptr_t>(ep81_)));
  A().doorbells({1u | 0x81u << 8});
  A().command(hc_cmd(m::kEndpointPause, 1u | 0x81u << 8));
  EXPECT_EQ(A().responses.back().command.type(), m::kEndpointPause);
  EXPECT_EQ(A().responses.back().status, 3);
  // Unknown state machines and commands are logged and not answered.
  const std::size_t before = A().responses.size();
  A().command(hc_cmd(m::kDeviceStart, 9));
  A().command(hc_cmd(0x3f));
  EXPECT_EQ(A().responses.size(), before);
  EXPECT_TRUE(host_controller_log_has("ProcessDeviceStart: no state machine for device 0x9"));
  EXPECT_TRUE(host_controller_log_has("CommandHandler: unknown command 0x0000803f)"));
  // A device the framework cannot make goes back as an interrupt.
  A().failDeviceCreate = true;
  A().command(hc_cmd(m::kDeviceCreate, 2, 0x77));
  EXPECT_EQ(A().interrupts.size(), 1u);
  EXPECT_TRUE(host_controller_log_has("ProcessDeviceCreate: no state machine for device 0x77: 0x00000003"));
}

TEST_F(HostControllerTest, AttachingFindsAPoweredFreePort) {
  ASSERT_TRUE(hc_.Startup(15));
  EXPECT_FALSE(hc_.AttachDevice(5, 5));  // no port powered: one line per port
  EXPECT_TRUE(host_controller_log_has("AttachDevice_block_invoke: no state machine for port#14"));
  bring_up(1);
  ASSERT_TRUE(hc_.AttachDevice(5, 5));  // SuperSpeed: interface B
  EXPECT_TRUE(B().port(1)->connected());
  EXPECT_FALSE(A().port(1)->connected());
  EXPECT_EQ(B().port(1)->linkUpdates.back(), (std::pair<int, int>{0, 4}));
  ASSERT_TRUE(hc_.AttachDevice(6, 1));  // low speed: A, framework speed 2
  EXPECT_EQ(A().port(1)->linkUpdates.back(), (std::pair<int, int>{0, 2}));
  EXPECT_FALSE(hc_.AttachDevice(7, 2));  // A's only powered port is taken
  // A port reset on a connected port with a device: the delegate first,
  // then the link.
  A().command(hc_cmd(m::kDeviceCreate, 1));
  const std::size_t links = A().port(1)->linkUpdates.size();
  A().command(hc_cmd(m::kPortReset, 1));
  EXPECT_EQ(delegate_.calls.back(), "reset port 1 6");
  EXPECT_EQ(A().port(1)->linkUpdates.size(), links + 1);
  // Powering the port off detaches the device.
  A().command(hc_cmd(m::kPortPowerOff, 1));
  EXPECT_EQ(delegate_.calls.back(), "detached 6");
  EXPECT_FALSE(A().port(1)->connected());
}

TEST_F(HostControllerTest, ControlTransfersWithAndWithoutData) {
  with_device();
  auto ep0 = A().endpoint(1, 0);
  // wLength 0: the setup goes to the delegate with no buffer.
  ep0->ring.push_back({m::kSetupTransfer | 0x8000u, 0, 0x0000000000010900ull});  // SET_CONFIGURATION 1
  A().doorbells({1u});
  ASSERT_EQ(delegate_.enqueued.size(), 1u);
  EXPECT_EQ(delegate_.enqueued[0].type, 2);
  EXPECT_TRUE(delegate_.enqueued[0].setup);
  EXPECT_EQ(delegate_.enqueued[0].buffer, nullptr);
  EXPECT_EQ(delegate_.enqueued[0].length, 0u);
  ASSERT_TRUE(hc_.CompleteTransfer(key(1, 0), nullptr, 0, 0));
  ASSERT_EQ(ep0->completions.size(), 1u);
  EXPECT_EQ(ep0->completions[0].status, 1);
  EXPECT_EQ(ep0->completions[0].length, 8u);
  // wLength 64: the setup completes at once (8), the data stage goes to the
  // delegate with 64 bytes; 100 bytes back fill 64.
  std::vector<std::uint8_t> buffer(64, 0);
  ep0->ring.push_back({m::kSetupTransfer | 0x8000u, 0, 0x0040000001000680ull});  // GET_DESCRIPTOR, 64
  ep0->ring.push_back({m::kNormalTransfer | 0x8000u, 64, reinterpret_cast<std::uintptr_t>(buffer.data())});
  ep0->ring.push_back({m::kStatusTransfer | 0x8000u, 0, 0});
  A().doorbells({1u});
  ASSERT_EQ(ep0->completions.size(), 2u);
  EXPECT_EQ(ep0->completions[1].length, 8u);
  ASSERT_EQ(delegate_.enqueued.size(), 2u);
  EXPECT_EQ(delegate_.enqueued[1].length, 64u);
  EXPECT_EQ(delegate_.enqueued[1].direction, 0x80);
  EXPECT_TRUE(delegate_.enqueued[1].setup);
  // A second doorbell while it is pending changes nothing.
  A().doorbells({1u});
  EXPECT_TRUE(host_controller_log_has("ProcessEndpointTransfers: transfer for endpoint 0x1:0x0 is pending"));
  EXPECT_EQ(delegate_.enqueued.size(), 2u);
  std::vector<std::uint8_t> answer(100);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(hc_.CompleteTransfer(key(1, 0), answer.data(), 100, 0));
  ASSERT_EQ(ep0->completions.size(), 4u);  // data, then the status stage
  EXPECT_EQ(ep0->completions[2].length, 64u);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(answer.begin(), answer.begin() + 64));
  EXPECT_EQ(ep0->completions[3].message.type(), m::kStatusTransfer);
  EXPECT_FALSE(hc_.CompleteTransfer(key(1, 0), nullptr, 0, 0));  // nothing pending
  EXPECT_FALSE(hc_.CompleteTransfer(key(5, 5), nullptr, 0, 0));
}

TEST_F(HostControllerTest, BulkFailuresResetsAndDetaching) {
  with_device();
  auto ep = A().endpoint(1, 0x81);
  std::vector<std::uint8_t> buffer(512);
  ep->ring.push_back({m::kNormalTransfer | 0x8000u, 512, reinterpret_cast<std::uintptr_t>(buffer.data())});
  A().doorbells({1u | 0x81u << 8});
  ASSERT_EQ(delegate_.enqueued.size(), 1u);
  EXPECT_EQ(delegate_.enqueued[0].type, 3);
  EXPECT_EQ(delegate_.enqueued[0].endpoint, 1);
  // An error with no data: status 13 with the requested length.
  ASSERT_TRUE(hc_.CompleteTransfer(key(1, 0x81), nullptr, 0, 1));
  ASSERT_EQ(ep->completions.size(), 1u);
  EXPECT_EQ(ep->completions[0].status, 13);
  EXPECT_EQ(ep->completions[0].length, 512u);
  // A pending transfer: an endpoint reset cancels it at the delegate and
  // resets the endpoint; detaching cancels what is pending.
  ep->ring.push_back({m::kNormalTransfer | 0x8000u, 512, reinterpret_cast<std::uintptr_t>(buffer.data())});
  A().doorbells({1u | 0x81u << 8});
  A().command(hc_cmd(m::kEndpointPause, 1u | 0x81u << 8));
  A().command(hc_cmd(m::kEndpointReset, 1u | 0x81u << 8, 1));
  const std::vector<std::string> reset = {"cancel " + std::to_string(key(1, 0x81)), "reset endpoint 129"};
  EXPECT_EQ(std::vector<std::string>(delegate_.calls.end() - 2, delegate_.calls.end()), reset);
  hc_.DetachDevice(42);
  EXPECT_EQ(delegate_.calls.back(), "cancel " + std::to_string(key(1, 0x81)));
  EXPECT_FALSE(A().port(1)->connected());
  EXPECT_TRUE(host_controller_log_has("DetachDevice_block_invoke: device 0x0000002a detached from port#1"));
  // A refused completion leaves the record waiting (and serving the
  // endpoint again says so).
  ep->refuseCompletion = true;
  EXPECT_FALSE(hc_.CompleteTransfer(key(1, 0x81), nullptr, 0, 0));
  EXPECT_TRUE(host_controller_log_has("ProcessEndpointTransfers: transfer is waiting for completion"));
  EXPECT_TRUE(host_controller_log_has("complete transfer 0x8100000001 failed (0x00000005)"));
}

TEST_F(HostControllerTest, FrameNumbersCountMillisecondsFromTheStart) {
  fw_->now = 1'000'000'000;
  bring_up(0);
  fw_->now += 25'000'000;  // 25 ms
  A().command(hc_cmd(m::kControllerFrameNumber));
  ASSERT_TRUE(A().responses.back().frame);
  EXPECT_GE(*A().responses.back().frame, 25u);
  ASSERT_FALSE(A().updatedFrames.empty());
  EXPECT_EQ(A().updatedFrames.back().first, *A().responses.back().frame - 8);
}

}  // namespace

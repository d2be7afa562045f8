// The virtual host controller joined to the client translator: a scripted
// host on the simulated controller framework enumerates a virtual device
// whose transfers travel as request packets to a server translator on a
// simulated flash drive, and the answers come back as the host's transfer
// completions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "engine_log.hpp"
#include "ivo/net.hpp"
#include "ivo/platform/sim_host_controller_framework.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/usb_client_sessions.hpp"
#include "ivo/usb_server.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ivo::hci::Message;
namespace m = ivo::hci::msg;

constexpr const char *kSessionsDrive = R"(device vid=0x0781 pid=0x5567 bcddevice=0x0100 serial="4C53"
interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=2048 blocksize=512
endpoint 0x81 bulk
endpoint 0x02 bulk
)";

Message sessions_cmd(std::uint32_t type, std::uint32_t data0 = 0, std::uint64_t data1 = 0) {
  return {type | 0x8000u, data0, data1};
}

std::uint64_t sessions_setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                             std::uint16_t length) {
  return std::uint64_t{type} | std::uint64_t{request} << 8 | std::uint64_t{value} << 16 | std::uint64_t{index} << 32 |
         std::uint64_t{length} << 48;
}

class ClientSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivousbd_engine_test::logPath();
    std::string err;
    auto sim = ivo::platform::SimUsbDevice::fromScript(kSessionsDrive, &err);
    ASSERT_TRUE(sim) << err;
    sim->setLocationID(0x09900000);
    bus_->plug("9-9", std::shared_ptr<ivo::platform::SimUsbDevice>(std::move(sim)));
    proxy_ = std::make_shared<ivo::USBDeviceProxy>("sim", bus_);
    ASSERT_EQ(proxy_->OpenDevice("9-9"), 0);
    net_ = std::make_shared<ivo::Net>(7, ivo::Net::Role::Server, 0x09990000, ivo::serverTranslatorFactory(proxy_));
    ASSERT_EQ(net_->startLocalDelivery({"sim", "9-9"}, nullptr, nullptr,
                                       [this](const ivo::buffer &b) {
                                         auto p = ivo::parseWunpPacket(b);
                                         std::lock_guard lock(mutex_);
                                         if (p) answers_.push_back(p);
                                         cv_.notify_all();
                                         return 0;
                                       },
                                       nullptr),
              0);
    auto net = net_;
    client_ = std::make_shared<ivo::Client>(42, [net](const ivo::buffer &p) { return net->deliverLocalPacket(p); });
    sessions_.setController(&hc_);
    sessions_.add(42, client_);

    ASSERT_TRUE(hc_.Startup(15));
    A().command(sessions_cmd(m::kControllerPowerOn));
    A().command(sessions_cmd(m::kControllerStart));
    A().command(sessions_cmd(m::kPortPowerOn, 1));
    ASSERT_TRUE(hc_.AttachDevice(42, 3));
    A().command(sessions_cmd(m::kDeviceCreate, 1));
    for (const std::uint8_t *d : {ep0_, ep81_, ep02_})
      A().command(sessions_cmd(m::kEndpointCreate, 1, reinterpret_cast<std::uintptr_t>(d)));
  }
  void TearDown() override {
    sessions_.remove(42);
    if (net_) net_->destroy();
  }
  ivo::hci::SimInterface &A() { return *fw_->interfaces.at(0); }

  // Hands the far side's answers to the client on this thread (where the
  // scripted host runs too) until `done` or 10 s.
  bool pump(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      std::shared_ptr<ivo::WUNP_in> next;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, end, [&] { return !answers_.empty(); })) return done();
        next = answers_.front();
        answers_.pop_front();
      }
      client_->receive(next);
    }
    return true;
  }

  // A control IN transfer of `length` bytes on the default pipe; the bytes
  // the host got.
  Bytes controlIn(std::uint64_t setup, std::uint16_t length) {
    auto ep0 = A().endpoint(1, 0);
    Bytes buffer(length, 0);
    const std::size_t before = ep0->completions.size();
    ep0->ring.push_back({m::kSetupTransfer | 0x8000u, 0, setup});
    ep0->ring.push_back({m::kNormalTransfer | 0x8000u, length, reinterpret_cast<std::uintptr_t>(buffer.data())});
    ep0->ring.push_back({m::kStatusTransfer | 0x8000u, 0, 0});
    A().doorbells({1u});
    EXPECT_TRUE(pump([&] { return ep0->completions.size() >= before + 3; }));
    if (ep0->completions.size() < before + 3) return {};
    const auto &data = ep0->completions[before + 1];
    EXPECT_EQ(data.status, 1);
    buffer.resize(data.length);
    return buffer;
  }
  // A bulk transfer on endpoint `ep`: the completion's status and length.
  std::pair<int, std::uint32_t> bulk(std::uint8_t ep, Bytes &buffer) {
    auto sm = A().endpoint(1, ep);
    const std::size_t before = sm->completions.size();
    sm->ring.push_back({m::kNormalTransfer | 0x8000u, static_cast<std::uint32_t>(buffer.size()),
                        reinterpret_cast<std::uintptr_t>(buffer.data())});
    A().doorbells({1u | std::uint32_t{ep} << 8});
    EXPECT_TRUE(pump([&] { return sm->completions.size() > before; })) << int(ep);
    if (sm->completions.size() <= before) return {-1, 0};
    return {sm->completions[before].status, sm->completions[before].length};
  }

  const std::uint8_t ep0_[7] = {7, 5, 0x00, 0, 64, 0, 0};
  const std::uint8_t ep81_[7] = {7, 5, 0x81, 2, 0x00, 2, 0};
  const std::uint8_t ep02_[7] = {7, 5, 0x02, 2, 0x00, 2, 0};
  std::shared_ptr<ivo::platform::SimUsbBus> bus_ = std::make_shared<ivo::platform::SimUsbBus>();
  std::shared_ptr<ivo::USBDeviceProxy> proxy_;
  std::shared_ptr<ivo::Net> net_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ivo::WUNP_in>> answers_;
  std::shared_ptr<ivo::Client> client_;
  std::shared_ptr<ivo::hci::SimFramework> fw_ = std::make_shared<ivo::hci::SimFramework>();
  ivo::ClientSessions sessions_;
  ivo::IOUSBHostController hc_{sessions_, fw_};
};

TEST_F(ClientSessionsTest, TheHostEnumeratesAndReadsTheRemoteDrive) {
  // The device descriptor, from the simulated drive through both
  // translators.
  Bytes device = controlIn(sessions_setup(0x80, 6, 0x0100, 0, 18), 18);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[0], 18);
  EXPECT_EQ(device[1], 1);
  EXPECT_EQ(device[8] | device[9] << 8, 0x0781);
  EXPECT_EQ(device[10] | device[11] << 8, 0x5567);
  // The configuration (header, then whole), then SET_CONFIGURATION: the
  // client selects it at the far side and learns the pipe handles.
  Bytes head = controlIn(sessions_setup(0x80, 6, 0x0200, 0, 9), 9);
  ASSERT_EQ(head.size(), 9u);
  const std::uint16_t total = static_cast<std::uint16_t>(head[2] | head[3] << 8);
  Bytes config = controlIn(sessions_setup(0x80, 6, 0x0200, 0, total), total);
  ASSERT_EQ(config.size(), total);
  auto ep0 = A().endpoint(1, 0);
  const std::size_t before = ep0->completions.size();
  ep0->ring.push_back({m::kSetupTransfer | 0x8000u, 0, sessions_setup(0x00, 9, 1, 0, 0)});
  A().doorbells({1u});
  ASSERT_TRUE(pump([&] { return ep0->completions.size() > before; }));
  EXPECT_EQ(ep0->completions[before].status, 1);
  EXPECT_NE(client_->urbState().model.pipe_handles[0x11], 0u);  // endpoint 0x81
  EXPECT_NE(client_->urbState().model.pipe_handles[0x02], 0u);

  // READ CAPACITY(10): the command block out, 8 bytes in, the status in.
  Bytes cbw(31, 0);
  cbw[0] = 0x55, cbw[1] = 0x53, cbw[2] = 0x42, cbw[3] = 0x43;
  cbw[8] = 8;
  cbw[12] = 0x80;
  cbw[14] = 10;
  cbw[15] = 0x25;
  auto [outStatus, outLength] = bulk(0x02, cbw);
  EXPECT_EQ(outStatus, 1);
  EXPECT_EQ(outLength, 31u);
  Bytes capacity(8, 0);
  auto [inStatus, inLength] = bulk(0x81, capacity);
  EXPECT_EQ(inStatus, 1);
  EXPECT_EQ(inLength, 8u);
  EXPECT_EQ(capacity[2] << 8 | capacity[3], 2047);
  EXPECT_EQ(capacity[6] << 8 | capacity[7], 512);
  Bytes csw(13, 0);
  auto [cswStatus, cswLength] = bulk(0x81, csw);
  EXPECT_EQ(cswStatus, 1);
  EXPECT_EQ(cswLength, 13u);
  EXPECT_EQ(csw[0], 0x55);
  EXPECT_EQ(csw[12], 0);
}

TEST_F(ClientSessionsTest, CancelResetAndDetachReachTheClient) {
  Bytes head = controlIn(sessions_setup(0x80, 6, 0x0200, 0, 9), 9);
  ASSERT_EQ(head.size(), 9u);
  Bytes config = controlIn(sessions_setup(0x80, 6, 0x0200, 0, head[2]), head[2]);
  auto ep0 = A().endpoint(1, 0);
  const std::size_t before = ep0->completions.size();
  ep0->ring.push_back({m::kSetupTransfer | 0x8000u, 0, sessions_setup(0x00, 9, 1, 0, 0)});
  A().doorbells({1u});
  ASSERT_TRUE(pump([&] { return ep0->completions.size() > before; }));

  // An IN read with no data on the drive stays outstanding at the client.
  auto ep81 = A().endpoint(1, 0x81);
  Bytes buffer(512);
  ep81->ring.push_back({m::kNormalTransfer | 0x8000u, 512, reinterpret_cast<std::uintptr_t>(buffer.data())});
  A().doorbells({1u | 0x81u << 8});
  ASSERT_EQ(client_->outstandingIrps().size(), 1u);
  // The host resets the endpoint: the transfer is cancelled at the client
  // (a cancel packet to the far side) and the pipe reset is sent.
  A().command(sessions_cmd(m::kEndpointPause, 1u | 0x81u << 8));
  A().command(sessions_cmd(m::kEndpointReset, 1u | 0x81u << 8, 1));
  EXPECT_TRUE(ivousbd_engine_test::logHas("Dequeued 0x8100000001"));
  // Once the far side has answered the reset, nothing is outstanding.
  EXPECT_TRUE(pump([&] { return client_->outstandingIrps().empty(); }));
  // The host powers the port off: the device is detached and its session
  // ends.
  A().command(sessions_cmd(m::kPortPowerOff, 1));
  EXPECT_EQ(sessions_.count(), 0u);
  // Transfers of a device without a session are dropped with a line.
  sessions_.EnqueueTransfer(1, 99, 0, 2, 0x80, nullptr, nullptr, 0);
  EXPECT_TRUE(ivousbd_engine_test::logHas("No session found: context - 0x1, dev_id - 0x63"));
}

TEST(ClientSessionsRecordTest, RecordsOfEachTransferType) {
  const std::uint8_t setup[8] = {0x21, 9, 0, 2, 0, 0, 4, 0};
  const std::uint8_t out[4] = {1, 2, 3, 4};
  struct Case {
    std::uint8_t endpoint, type, direction;
    const std::uint8_t *setup;
    std::size_t size;
    std::uint32_t pipe;
  } cases[] = {
      {0, 2, 0x00, setup, 44, 2u << 30},                  // control OUT: setup, then the data
      {0, 2, 0x80, setup, 40, 2u << 30 | 0x80},           // control IN: setup only
      {2, 3, 0x00, nullptr, 36, 3u << 30 | 2u << 15},     // bulk OUT: the data
      {1, 3, 0x80, nullptr, 32, 3u << 30 | 1u << 15 | 0x80},
      {3, 0, 0x00, nullptr, 60, 3u << 15},                // isochronous OUT: one packet, the data
  };
  for (const Case &c : cases) {
    ivo::buffer r = ivo::ClientSessions::transferRecord(0x8100000001ull, 0x100000042ull, c.endpoint, c.type,
                                                        c.direction, c.setup, out, 4);
    const auto &b = r.bytes();
    ASSERT_EQ(b.size(), c.size) << int(c.type) << " " << int(c.direction);
    auto le32 = [&](std::size_t at) {
      return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
             std::uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(le32(0), c.size);
    EXPECT_EQ(le32(8), 1u);
    EXPECT_EQ(le32(12), 0x81u);
    EXPECT_EQ(le32(16), 0x42u);
    EXPECT_EQ(le32(20), c.pipe);
    EXPECT_EQ(le32(28), 4u);
    if (c.setup) {
      EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 40), Bytes(setup, setup + 8));
    }
    if (c.type == 0) {
      EXPECT_EQ(le32(40), 1u);
      EXPECT_EQ(b[52], 4);
    }
    if ((c.direction & 0x80) == 0) {
      EXPECT_EQ(Bytes(b.end() - 4, b.end()), Bytes(out, out + 4));
    }
  }
}

}  // namespace

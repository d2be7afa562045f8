// The server translator on a simulated device through its transport: the
// requests of a remote Windows stack built byte by byte in both URB
// layouts, every answer read back from the frames the transport delivers.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/net.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/usb_server.hpp"

namespace {

using ivo::platform::SimUsbBus;
using ivo::platform::SimUsbDevice;
using ivousbd_engine_test::logHas;
using Bytes = std::vector<std::uint8_t>;

constexpr const char *kSrvScript = R"(device vid=0x046d pid=0xc52b bcddevice=0x1201 serial="AB12"
interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=2048 blocksize=512
endpoint 0x81 bulk
endpoint 0x02 bulk
interface 1 class=0xff function=loopback
endpoint 0x83 bulk maxpacket=64
endpoint 0x04 bulk maxpacket=64
)";

void srvt_put(Bytes &v, std::size_t at, std::size_t n, std::uint64_t value) {
  if (v.size() < at + n) v.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t srvt_get(const Bytes &v, std::size_t at, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n && at + i < v.size(); ++i) x |= static_cast<std::uint64_t>(v[at + i]) << (8 * i);
  return x;
}

struct SrvtPacket {
  std::uint32_t irp = 1;
  std::uint8_t major = 0x0F, minor = 0, flags = 0x01;
  std::uint32_t ioctl = 0x00220003;
  std::uint32_t param0 = 0;
  std::uint16_t param8 = 0, param10 = 0;
  std::uint32_t cancel = 0;
  std::uint64_t information = 0;
  Bytes data;
  Bytes bytes() const {
    Bytes p(96, 0);
    srvt_put(p, 16, 1, flags);
    srvt_put(p, 20, 4, irp);
    srvt_put(p, 32, 8, information);
    srvt_put(p, 40, 4, cancel);
    p[48] = major;
    p[49] = minor;
    srvt_put(p, 56, 4, param0);
    srvt_put(p, 64, 2, param8);
    srvt_put(p, 66, 2, param10);
    srvt_put(p, 72, 4, ioctl);
    srvt_put(p, 88, 4, data.size());
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
};

// A URB header in the 64-bit (24 bytes) or 32-bit (16 bytes) layout.
Bytes srvt_urb(std::uint16_t function, std::uint16_t length, bool is64 = true) {
  Bytes u(length, 0);
  srvt_put(u, 0, 2, length);
  srvt_put(u, 2, 2, function);
  (void)is64;
  return u;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivousbd_engine_test::logPath();
    std::string err;
    sim = SimUsbDevice::fromScript(script_, &err);
    ASSERT_TRUE(sim) << err;
    sim->setLocationID(0x09900000);
    bus->plug("9-9", sim);
    proxy = std::make_shared<ivo::USBDeviceProxy>("sim", bus);
    ASSERT_EQ(proxy->OpenDevice("9-9"), 0);
    net = std::make_shared<ivo::Net>(7, ivo::Net::Role::Server, 0x09990000, ivo::serverTranslatorFactory(proxy));
    ASSERT_EQ(net->startLocalDelivery({"sim", "9-9"}, nullptr, nullptr,
                                      [this](const ivo::buffer &b) {
                                        auto p = ivo::parseWunpPacket(b);
                                        std::lock_guard<std::mutex> lock(mutex);
                                        if (p) answers.push_back(p);
                                        cv.notify_all();
                                        return 0;
                                      },
                                      nullptr),
              0);
  }
  void TearDown() override {
    if (net) net->destroy();
  }

  void send(const SrvtPacket &p) {
    Bytes b = p.bytes();
    ivo::buffer buf;
    buf.bytes() = b;
    ASSERT_EQ(net->deliverLocalPacket(buf), 0);
  }
  // The next answer with this irp number (null after 5 s).
  std::shared_ptr<ivo::WUNP_in> wait(std::uint32_t irp) {
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<ivo::WUNP_in> found;
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto it = answers.begin(); it != answers.end(); ++it)
        if ((*it)->irp == irp) {
          found = *it;
          answers.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  std::shared_ptr<ivo::WUNP_in> call(const SrvtPacket &p) {
    send(p);
    return wait(p.irp);
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  }
  static Bytes dataOf(const std::shared_ptr<ivo::WUNP_in> &a) { return a ? a->data.bytes() : Bytes{}; }

  SrvtPacket urbPacket(std::uint32_t irp, Bytes urb) {
    SrvtPacket p;
    p.irp = irp;
    p.data = std::move(urb);
    return p;
  }

  Bytes getDescriptor(std::uint32_t irp, std::uint8_t type, std::uint16_t length) {
    Bytes u = srvt_urb(0x0B, 136);
    srvt_put(u, 36, 4, length);
    u[131] = type;
    auto a = call(urbPacket(irp, u));
    EXPECT_TRUE(a);
    if (!a) return {};
    EXPECT_EQ(a->status, 0u);
    Bytes d = dataOf(a);
    EXPECT_GE(d.size(), 136u);
    EXPECT_LE(srvt_get(d, 36, 4) + 136, d.size());
    d.resize(std::min<std::size_t>(d.size(), 136 + srvt_get(d, 36, 4)));
    return Bytes(d.begin() + 136, d.end());
  }

  // Selects configuration 1 with both interfaces; the pipe handles of
  // interface 0 (IN, OUT) and interface 1.
  struct SrvtIface {
    int number, pipes, alternate;
  };
  std::vector<std::uint64_t> selectConfiguration(std::vector<SrvtIface> ifaces = {{0, 2, 0}, {1, 2, 0}}) {
    Bytes config = getDescriptor(900, 2, 1024);
    EXPECT_GE(config.size(), 9u);
    Bytes u(40, 0);
    for (auto [n, pipes, alt] : ifaces) {
      std::size_t at = u.size();
      u.resize(at + 24 + 24 * static_cast<std::size_t>(pipes), 0);
      srvt_put(u, at, 2, 24 + 24 * pipes);
      u[at + 2] = static_cast<std::uint8_t>(n);
      u[at + 3] = static_cast<std::uint8_t>(alt);
      srvt_put(u, at + 16, 4, pipes);
      for (int k = 0; k < pipes; ++k) srvt_put(u, at + 24 + 24 * static_cast<std::size_t>(k) + 16, 4, 65536);
    }
    srvt_put(u, 0, 2, u.size());
    srvt_put(u, 2, 2, 0);
    srvt_put(u, 24, 8, 0x1000);
    std::size_t urbLength = u.size();
    u.insert(u.end(), config.begin(), config.end());
    auto a = call(urbPacket(901, u));
    EXPECT_TRUE(a);
    std::vector<std::uint64_t> handles;
    if (!a) return handles;
    EXPECT_EQ(a->status, 0u) << std::hex << a->status;
    Bytes d = dataOf(a);
    std::size_t at = 40;
    while (at + 24 <= urbLength) {
      auto pipes = srvt_get(d, at + 16, 4);
      for (std::uint64_t k = 0; k < pipes; ++k) handles.push_back(srvt_get(d, at + 24 + 24 * k + 8, 8));
      at += srvt_get(d, at, 2);
      if (srvt_get(d, at - 0, 2) == 0) break;
    }
    return handles;
  }

  std::shared_ptr<ivo::WUNP_in> bulk(std::uint32_t irp, std::uint64_t handle, const Bytes &out, std::uint32_t inLength,
                                     std::uint8_t flags = 0x01) {
    Bytes u = srvt_urb(0x09, 128);
    srvt_put(u, 24, 8, handle);
    srvt_put(u, 36, 4, out.empty() ? inLength : out.size());
    u.insert(u.end(), out.begin(), out.end());
    SrvtPacket p = urbPacket(irp, u);
    p.flags = flags;
    return call(p);
  }

  const char *script_ = kSrvScript;
  std::shared_ptr<SimUsbDevice> sim;
  std::shared_ptr<SimUsbBus> bus = std::make_shared<SimUsbBus>();
  std::shared_ptr<ivo::USBDeviceProxy> proxy;
  std::shared_ptr<ivo::Net> net;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ivo::WUNP_in>> answers;
};

Bytes srvt_utf16(const std::string &s) {
  Bytes out;
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

TEST_F(ServerTest, StartDeviceAndIdentity) {
  SrvtPacket start;
  start.major = 0x1B;
  start.minor = 0x00;
  start.irp = 10;
  auto a = call(start);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);

  SrvtPacket id;
  id.major = 0x1B;
  id.minor = 0x13;
  id.irp = 11;
  id.param0 = 0;
  a = call(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(dataOf(a), srvt_utf16(std::string("USB\\Vid_046d&Pid_c52b") + '\0'));
  id.irp = 12;
  id.param0 = 1;
  a = call(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(dataOf(a), srvt_utf16(std::string("USB\\Vid_046d&Pid_c52b&Rev_1201") + '\0' + "USB\\Vid_046d&Pid_c52b" +
                                  '\0' + '\0'));
  id.irp = 13;
  id.param0 = 3;
  a = call(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(dataOf(a), srvt_utf16(std::string("AB12") + '\0'));

  // Capabilities: the caller's structure is checked, then filled.
  SrvtPacket caps;
  caps.major = 0x1B;
  caps.minor = 0x09;
  caps.irp = 14;
  caps.data.assign(64, 0);
  srvt_put(caps.data, 0, 2, 64);
  srvt_put(caps.data, 2, 2, 1);
  srvt_put(caps.data, 8, 4, 0xFFFFFFFF);
  srvt_put(caps.data, 12, 4, 0xFFFFFFFF);
  a = call(caps);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  Bytes d = dataOf(a);
  EXPECT_EQ(srvt_get(d, 4, 4), (1u << 4) | (1u << 9) | (1u << 6));
  EXPECT_EQ(srvt_get(d, 8, 4), 1u);
  EXPECT_EQ(srvt_get(d, 20, 4), 1u);
  EXPECT_EQ(srvt_get(d, 44, 4), 2u);
  caps.irp = 15;
  srvt_put(caps.data, 8, 4, 0);
  a = call(caps);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kUnsuccessful);
  EXPECT_TRUE(logHas("Unexpected content of DEVICE_CAPABILITIES"));
}

TEST_F(ServerTest, QueryInterfaceSizes) {
  const Bytes usbdi = {0x13, 0x6a, 0xa9, 0xb1, 0xe0, 0x3d, 0x74, 0x45,
                       0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6};
  SrvtPacket q;
  q.major = 0x1B;
  q.minor = 0x08;
  q.irp = 20;
  q.data = usbdi;
  q.param8 = 96;
  q.param10 = 3;
  auto a = call(q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  Bytes d = dataOf(a);
  ASSERT_EQ(d.size(), 96u);
  EXPECT_EQ(srvt_get(d, 0, 2), 96u);
  EXPECT_EQ(srvt_get(d, 2, 2), 3u);
  for (std::size_t i = 16; i < 96; ++i) EXPECT_EQ(d[i], 0xFF) << i;
  q.irp = 21;
  q.param8 = 48;
  a = call(q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kNotSupported);
  d = dataOf(a);
  ASSERT_EQ(d.size(), 48u);
  for (std::size_t i = 4; i < 48; ++i) EXPECT_EQ(d[i], 0) << i;
}

TEST_F(ServerTest, RoutingOfUnhandledRequests) {
  struct Case {
    std::uint8_t major, minor;
    std::uint32_t ioctl;
    std::uint32_t status;
  };
  // Internal functions without a handler.
  for (std::uint32_t fn : {2u, 11u, 263u, 276u}) {
    SrvtPacket p = urbPacket(30 + fn, srvt_urb(0x09, 128));
    p.ioctl = 0x00220000 | (fn << 2) | 3;
    auto a = call(p);
    ASSERT_TRUE(a) << fn;
    EXPECT_EQ(a->status, ivo::ntstatus::kNotImplemented) << fn;
    EXPECT_EQ(srvt_get(dataOf(a), 4, 4), 0xC0000E00u) << fn;
  }
  // PnP minor functions without a handler get no answer.
  for (std::uint8_t minor : {0x0E, 0x1A}) {
    SrvtPacket p;
    p.major = 0x1B;
    p.minor = minor;
    p.irp = 400 + minor;
    send(p);
  }
  EXPECT_EQ(pending(), 0u);
  // Bus-interface calls out of range, or without a record.
  for (std::int64_t index : {19LL, -1LL, 0x80000000LL}) {
    SrvtPacket p;
    p.major = 0xFF;
    p.irp = 500;
    p.data.assign(48, 0);
    srvt_put(p.data, 0, 4, static_cast<std::uint64_t>(index));
    if (index == -1) p.data.resize(47);
    auto a = call(p);
    ASSERT_TRUE(a) << index;
    EXPECT_EQ(a->status, ivo::ntstatus::kInvalidParameter) << index;
  }
  // Reserved and unexpected URB functions.
  for (std::uint16_t fn : {0x16, 0x1D, 0x2B, 0x2F, 0x33, 0x34, 0x39, 0x100}) {
    auto a = call(urbPacket(600 + fn, srvt_urb(fn, 24)));
    ASSERT_TRUE(a) << fn;
    EXPECT_EQ(srvt_get(dataOf(a), 4, 4), fn >= 0x39 ? 0x80000200u : 0xC0000E00u) << fn;
    EXPECT_EQ(a->status, fn >= 0x39 ? ivo::ntstatus::kUnsuccessful : ivo::ntstatus::kNotSupported) << fn;
  }
  // A 64-bit URB needs 24 bytes, a 32-bit one 16.
  SrvtPacket shortUrb = urbPacket(700, srvt_urb(0x07, 20));
  auto a = call(shortUrb);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kInvalidParameter);
  // GET_CURRENT_FRAME_NUMBER answers 0.
  Bytes frame = srvt_urb(0x07, 16);
  srvt_put(frame, 16 - 0, 0, 0);
  frame.resize(28);
  srvt_put(frame, 0, 2, 28);
  srvt_put(frame, 24, 4, 1234);
  a = call(urbPacket(701, frame));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  EXPECT_EQ(srvt_get(dataOf(a), 24, 4), 0u);
}

TEST_F(ServerTest, DescriptorsInBothLayouts) {
  Bytes device = getDescriptor(40, 1, 18);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[1], 1);
  EXPECT_EQ(srvt_get(device, 8, 2), 0x046du);
  // The 32-bit layout: Length 80, TransferBufferLength at 24, type at 75.
  Bytes u(80, 0);
  srvt_put(u, 0, 2, 80);
  srvt_put(u, 2, 2, 0x0B);
  srvt_put(u, 24, 4, 18);
  u[75] = 1;
  SrvtPacket p = urbPacket(41, u);
  p.flags = 0;
  auto a = call(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  Bytes d = dataOf(a);
  ASSERT_EQ(d.size(), 98u);
  EXPECT_EQ(Bytes(d.begin() + 80, d.end()), device);
}

TEST_F(ServerTest, MassStorageWriteThenRead) {
  auto handles = selectConfiguration();
  ASSERT_GE(handles.size(), 2u);
  std::uint64_t in = handles[0], out = handles[1];
  std::uint32_t irp = 1000;
  auto cbw = [&](std::uint8_t op, std::uint32_t length, bool dataIn, std::uint32_t lba, std::uint16_t blocks) {
    Bytes c(31, 0);
    srvt_put(c, 0, 4, 0x43425355);
    srvt_put(c, 4, 4, irp);
    srvt_put(c, 8, 4, length);
    c[12] = dataIn ? 0x80 : 0;
    c[14] = 10;
    c[15] = op;
    c[17] = static_cast<std::uint8_t>(lba >> 24);
    c[18] = static_cast<std::uint8_t>(lba >> 16);
    c[19] = static_cast<std::uint8_t>(lba >> 8);
    c[20] = static_cast<std::uint8_t>(lba);
    c[22] = static_cast<std::uint8_t>(blocks >> 8);
    c[23] = static_cast<std::uint8_t>(blocks);
    auto a = bulk(++irp, out, c, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 0u);
    EXPECT_EQ(dataOf(a).size(), 128u);  // an OUT answer carries the URB only
  };
  auto csw = [&] {
    auto a = bulk(++irp, in, {}, 13);
    ASSERT_TRUE(a);
    Bytes d = dataOf(a);
    ASSERT_EQ(d.size(), 128u + 13u);
    EXPECT_EQ(srvt_get(d, 128, 4), 0x53425355u);
    EXPECT_EQ(d[128 + 12], 0);
  };
  // READ CAPACITY(10).
  cbw(0x25, 8, true, 0, 0);
  auto cap = bulk(++irp, in, {}, 8);
  ASSERT_TRUE(cap);
  Bytes c = dataOf(cap);
  ASSERT_EQ(c.size(), 136u);
  EXPECT_EQ(c[128 + 2] << 8 | c[128 + 3], 2047);
  csw();
  // 1 MiB WRITE(10), then READ(10) of the same blocks.
  Bytes disk(1 << 20);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  cbw(0x2A, static_cast<std::uint32_t>(disk.size()), false, 0, 2048);
  auto w = bulk(++irp, out, disk, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(srvt_get(dataOf(w), 36, 4), disk.size());
  csw();
  cbw(0x28, static_cast<std::uint32_t>(disk.size()), true, 0, 2048);
  auto r = bulk(++irp, in, {}, static_cast<std::uint32_t>(disk.size()));
  ASSERT_TRUE(r);
  Bytes d = dataOf(r);
  ASSERT_EQ(d.size(), 128 + disk.size());
  EXPECT_TRUE(std::equal(disk.begin(), disk.end(), d.begin() + 128));
  csw();
}

TEST_F(ServerTest, AutoInStandingRequestAnsweredRepeatedly) {
  auto handles = selectConfiguration();
  ASSERT_EQ(handles.size(), 4u);
  std::uint64_t loopIn = handles[2], loopOut = handles[3];
  // The standing request: answered after every read that brings data.
  Bytes u = srvt_urb(0x09, 128);
  srvt_put(u, 24, 8, loopIn);
  srvt_put(u, 36, 4, 64);
  SrvtPacket standing = urbPacket(2000, u);
  standing.flags = 0x01 | 0x10;
  send(standing);
  for (int round = 0; round < 3; ++round) {
    Bytes payload(16, static_cast<std::uint8_t>(0xA0 + round));
    auto o = bulk(2100 + static_cast<std::uint32_t>(round), loopOut, payload, 0);
    ASSERT_TRUE(o);
    auto a = wait(2000);
    ASSERT_TRUE(a) << round;
    Bytes d = dataOf(a);
    EXPECT_EQ(srvt_get(d, 36, 4), 16u);
    ASSERT_EQ(d.size(), 128u + 16u);
    EXPECT_EQ(Bytes(d.begin() + 128, d.end()), payload);
  }
}

TEST_F(ServerTest, BadHandlesAndDuplicateIrp) {
  // Before any configuration no pipe handle names anything.
  auto a = bulk(3000, 0x1234, {}, 8);
  ASSERT_TRUE(a);
  EXPECT_EQ(srvt_get(dataOf(a), 4, 4), 0x80000600u);
  auto handles = selectConfiguration();
  ASSERT_GE(handles.size(), 2u);
  // A pending IN read; a second request under its number is refused.
  Bytes u = srvt_urb(0x09, 128);
  srvt_put(u, 24, 8, handles[0]);
  srvt_put(u, 36, 4, 13);
  send(urbPacket(3001, u));
  auto dup = call(urbPacket(3001, u));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, ivo::ntstatus::kInvalidParameter);
  // Cancel it: the read ends aborted and is answered.
  SrvtPacket cancel;
  cancel.irp = 3001;
  cancel.cancel = 1;
  send(cancel);
  auto done = wait(3001);
  ASSERT_TRUE(done);
  EXPECT_NE(done->status, 0u);
}

TEST_F(ServerTest, ShutdownWithOutstandingTransfersAnswersNone) {
  auto handles = selectConfiguration();
  ASSERT_GE(handles.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    Bytes u = srvt_urb(0x09, 128);
    srvt_put(u, 24, 8, handles[i == 0 ? 0 : 2]);
    srvt_put(u, 36, 4, 64);
    send(urbPacket(4000 + i, u));
  }
  std::size_t before = pending();
  net->destroy();
  EXPECT_TRUE(logHas("Aborting 3 uncompleted transfer(s) of server"));
  EXPECT_EQ(pending(), before);
}

TEST_F(ServerTest, NoResponseIsExecutedNotAnswered) {
  auto handles = selectConfiguration();
  ASSERT_EQ(handles.size(), 4u);
  Bytes payload(8, 0x5A);
  Bytes u = srvt_urb(0x09, 128);
  srvt_put(u, 24, 8, handles[3]);
  srvt_put(u, 36, 4, payload.size());
  u.insert(u.end(), payload.begin(), payload.end());
  SrvtPacket quiet = urbPacket(5000, u);
  quiet.flags = 0x01 | 0x04;
  send(quiet);
  // The loopback got the data: the IN endpoint gives it back.
  auto a = bulk(5001, handles[2], {}, 64);
  ASSERT_TRUE(a);
  // An IN answer keeps the whole prepared room; TransferBufferLength says
  // how much of it the device filled.
  Bytes d = dataOf(a);
  ASSERT_EQ(d.size(), 128u + 64u);
  EXPECT_EQ(srvt_get(d, 36, 4), 8u);
  EXPECT_EQ(Bytes(d.begin() + 128, d.begin() + 136), payload);
  EXPECT_EQ(pending(), 0u);
}

}  // namespace

namespace {

TEST_F(ServerTest, IsochronousOutTimers) {
  auto *server = dynamic_cast<ivo::Server *>(net->translator().get());
  ASSERT_TRUE(server);
  auto timers = [&] {
    std::vector<std::uint64_t> ms;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = answers.begin(); it != answers.end();) {
      if ((*it)->irp == 0xFFFFFFFFu) {
        EXPECT_EQ((*it)->majorFunction, 0xFF);
        EXPECT_EQ((*it)->data.size(), 48u);
        EXPECT_EQ((*it)->data.bytes()[0], 18);
        ms.push_back((*it)->information);
        it = answers.erase(it);
      } else {
        ++it;
      }
    }
    return ms;
  };
  for (int i = 0; i < 9; ++i) server->handleIsochRate(nullptr);
  EXPECT_TRUE(timers().empty());
  server->handleIsochRate(nullptr);  // the tenth
  EXPECT_EQ(timers(), (std::vector<std::uint64_t>{10}));
  for (int i = 0; i < 10; ++i) server->handleIsochRate(nullptr);  // the twentieth
  EXPECT_EQ(timers(), (std::vector<std::uint64_t>{15}));
  for (int i = 0; i < 15; ++i) server->onIsochTransferDone();
  EXPECT_TRUE(timers().empty());
  server->onIsochTransferDone();  // 5 -> 4
  EXPECT_EQ(timers(), (std::vector<std::uint64_t>{4}));
  for (int i = 0; i < 4; ++i) server->onIsochTransferDone();
  EXPECT_TRUE(timers().empty());
}

TEST_F(ServerTest, BusInformationAndTopology) {
  // QueryBusInformation level 0: the bandwidth of the device's speed.
  SrvtPacket q;
  q.major = 0xFF;
  q.irp = 50;
  q.data.assign(56, 0);
  srvt_put(q.data, 0, 4, 6);
  srvt_put(q.data, 12, 4, 8);
  auto a = call(q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  Bytes d = dataOf(a);
  EXPECT_EQ(srvt_get(d, 16, 4), 8u);
  EXPECT_EQ(srvt_get(d, 48, 4), 448000u);  // a high-speed device
  // Level 1 without a controller name: ActualLength is BufferLength.
  q.irp = 51;
  q.data.assign(48 + 16, 0);
  srvt_put(q.data, 0, 4, 6);
  srvt_put(q.data, 4, 4, 1);
  srvt_put(q.data, 12, 4, 16);
  a = call(q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  EXPECT_EQ(srvt_get(dataOf(a), 16, 4), 16u);
  // A wrong size.
  q.irp = 52;
  q.data.resize(60);
  a = call(q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kInvalidBufferSize);

  // Topology: port path 9-9 is root port 9.
  SrvtPacket t;
  t.irp = 53;
  t.ioctl = (0x22u << 16) | (271u << 2) | 3;
  t.data.assign(32, 0xEE);
  a = call(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  d = dataOf(a);
  EXPECT_EQ(srvt_get(d, 0, 4), 1u);
  EXPECT_EQ(srvt_get(d, 16, 2), 9u);
  EXPECT_EQ(srvt_get(d, 18, 2), 0u);
  t.irp = 54;
  t.data.resize(31);
  a = call(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kUnsuccessful);

  // Node connection information, plain and EX.
  SrvtPacket n;
  n.major = 0x0E;
  n.irp = 55;
  n.ioctl = (0x22u << 16) | (259u << 2);
  n.data.assign(35, 0);
  n.data[0] = 3;
  a = call(n);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  d = dataOf(a);
  EXPECT_EQ(d[4], 18);
  EXPECT_EQ(srvt_get(d, 6, 2), 0x0200u);
  EXPECT_EQ(srvt_get(d, 12, 2), 0x046du);
  EXPECT_EQ(srvt_get(d, 25, 2), 3u);
  EXPECT_EQ(srvt_get(d, 31, 4), 1u);
  EXPECT_EQ(a->information, 35u);
  n.irp = 56;
  n.ioctl = (0x22u << 16) | (274u << 2);
  a = call(n);
  ASSERT_TRUE(a);
  EXPECT_EQ(dataOf(a)[23], 2);  // high speed

  // The device descriptor through the node connection.
  SrvtPacket g;
  g.major = 0x0E;
  g.irp = 57;
  g.ioctl = (0x22u << 16) | (260u << 2);
  g.data = {1, 0, 0, 0, 0x80, 6, 0, 1, 0, 0, 18, 0};
  a = call(g);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  d = dataOf(a);
  ASSERT_EQ(d.size(), 30u);
  EXPECT_EQ(d[12], 18);
  EXPECT_EQ(d[13], 1);
  g.irp = 58;
  g.data.resize(11);
  a = call(g);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kInvalidBufferSize);
}

TEST_F(ServerTest, PortStatusAndBusTimeSizes) {
  SrvtPacket p;
  p.irp = 60;
  p.ioctl = (0x22u << 16) | (4u << 2) | 3;
  p.data.assign(8, 0xAB);
  auto a = call(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, ivo::ntstatus::kInvalidParameter);
  EXPECT_EQ(dataOf(a), Bytes(8, 0xAB));
  SrvtPacket t;
  t.major = 0xFF;
  t.irp = 61;
  // A record of another size than 48 bytes.
  t.data.assign(49, 0);
  t.data[0] = 4;
  a = call(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(dataOf(a), t.data);
  EXPECT_TRUE(logHas("QueryBusTimeImpl: getFuncInterface failed"));
}

}  // namespace

namespace {

constexpr const char *kSrvIsoScript = R"(device vid=0x1234 pid=0x0a0d bcdusb=0x0200
interface 0 class=1 subclass=2 function=audio-source
interface 0 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x81 isochronous maxpacket=192 interval=1
interface 1 class=1 subclass=2 function=audio-source
interface 1 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x82 isochronous maxpacket=192 interval=4
interface 2 class=1 subclass=2 function=audio-source
interface 2 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x83 isochronous maxpacket=192 interval=5
interface 3 class=1 subclass=2 function=audio-source
interface 3 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x84 isochronous maxpacket=192 interval=17
)";

class ServerIsoTest : public ServerTest {
 protected:
  ServerIsoTest() { script_ = kSrvIsoScript; }
  // An ASAP IN request of `packets` packets of 192 bytes.
  std::shared_ptr<ivo::WUNP_in> isoIn(std::uint32_t irp, std::uint64_t handle, std::uint32_t packets) {
    std::uint16_t length = static_cast<std::uint16_t>(152 + 12 * (packets - 1));
    Bytes u = srvt_urb(0x0A, length);
    srvt_put(u, 24, 8, handle);
    srvt_put(u, 32, 4, 0x05);  // IN, ASAP
    srvt_put(u, 36, 4, 192 * packets);
    srvt_put(u, 132, 4, packets);
    for (std::uint32_t i = 0; i < packets; ++i) srvt_put(u, 140 + 12 * i, 4, 192 * i);
    return call(urbPacket(irp, u));
  }
};

TEST_F(ServerIsoTest, AsapSpansAndPackedInData) {
  auto handles = selectConfiguration({{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}});
  ASSERT_EQ(handles.size(), 4u);
  // How far each request moves the bus's next ASAP frame (high speed).
  struct Span {
    std::size_t pipe;
    std::uint64_t frames;
  };
  for (Span c : {Span{0, 4}, Span{1, 32}, Span{2, 0}}) {
    std::size_t before = ivousbd_engine_test::logText().size();
    auto a = isoIn(static_cast<std::uint32_t>(70 + c.pipe), handles[c.pipe], 32);
    ASSERT_TRUE(a) << c.pipe;
    EXPECT_EQ(a->status, 0u) << c.pipe;
    std::string lines = ivousbd_engine_test::logText().substr(before);
    auto at = lines.find("isoc asap request accepted by bus with sf 0x");
    ASSERT_NE(at, std::string::npos) << c.pipe;
    std::size_t p = at + std::strlen("isoc asap request accepted by bus with sf 0x");
    std::uint64_t from = std::stoull(lines.substr(p), nullptr, 16);
    p = lines.find("changed to 0x", p) + std::strlen("changed to 0x");
    std::uint64_t to = std::stoull(lines.substr(p), nullptr, 16);
    EXPECT_EQ(to - from, c.frames) << c.pipe;
    // Every packet is filled: the data comes back packed behind the URB.
    Bytes d = dataOf(a);
    std::size_t urbLength = 152 + 12 * 31;
    EXPECT_EQ(srvt_get(d, 36, 4), 192u * 32u);
    EXPECT_EQ(d.size(), urbLength + 192u * 32u);
  }
  // Interval 17 is refused at once.
  auto a = isoIn(80, handles[3], 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(srvt_get(dataOf(a), 4, 4), ivo::ioReturnToUsbdStatus(ivo::io::kBadArgument));
  // A pipe reset and clear stall on an isochronous endpoint does nothing.
  Bytes pipe = srvt_urb(0x1E, 40);
  srvt_put(pipe, 24, 8, handles[0]);
  a = call(urbPacket(81, pipe));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  EXPECT_TRUE(logHas("ignoring pipe action on isoch endpoint 3"));
}

TEST_F(ServerTest, StalledStreamIsResetAndReadsOn) {
  auto handles = selectConfiguration();
  ASSERT_EQ(handles.size(), 4u);
  sim->stall(0x83);
  Bytes u = srvt_urb(0x09, 128);
  srvt_put(u, 24, 8, handles[2]);
  srvt_put(u, 36, 4, 64);
  SrvtPacket standing = urbPacket(6000, u);
  standing.flags = 0x01 | 0x10;
  send(standing);
  Bytes payload(10, 0x42);
  auto o = bulk(6001, handles[3], payload, 0);
  ASSERT_TRUE(o);
  auto a = wait(6000);
  ASSERT_TRUE(a) << ivousbd_engine_test::logText();
  Bytes d = dataOf(a);
  ASSERT_EQ(d.size(), 128u + payload.size());
  EXPECT_EQ(Bytes(d.begin() + 128, d.end()), payload);
  EXPECT_TRUE(logHas("stream: pipe was stalled (0x01/0x00)"));
}

}  // namespace

namespace {

TEST_F(ServerTest, ConfigurationQueriesAndMicrosoftDescriptor) {
  auto handles = selectConfiguration();
  ASSERT_EQ(handles.size(), 4u);
  // GET_CONFIGURATION answers one byte: the value selected.
  for (bool is64 : {true, false}) {
    Bytes u = srvt_urb(0x26, is64 ? 136 : 80);
    srvt_put(u, is64 ? 36 : 24, 4, 1);
    SrvtPacket p = urbPacket(is64 ? 90 : 91, u);
    p.flags = is64 ? 1 : 0;
    auto a = call(p);
    ASSERT_TRUE(a) << is64;
    EXPECT_EQ(a->status, 0u);
    Bytes d = dataOf(a);
    ASSERT_EQ(d.size(), u.size() + 1) << is64;
    EXPECT_EQ(d.back(), 1) << is64;
  }
  // A device without the Microsoft OS string descriptor.
  Bytes ms = srvt_urb(0x2A, 136);
  srvt_put(ms, 36, 4, 16);
  auto a = call(urbPacket(92, ms));
  ASSERT_TRUE(a);
  EXPECT_EQ(srvt_get(dataOf(a), 4, 4), 0xC0000E00u);
  // A Length one byte short of the request's structure.
  Bytes shortUrb = srvt_urb(0x26, 135);
  a = call(urbPacket(93, shortUrb));
  ASSERT_TRUE(a);
  EXPECT_EQ(srvt_get(dataOf(a), 4, 4), 0x80000300u);
  // Selecting no configuration resets the device and empties the model.
  Bytes none(40 + 24, 0);
  srvt_put(none, 0, 2, none.size());
  srvt_put(none, 40, 2, 24);
  a = call(urbPacket(94, none));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  a = bulk(95, handles[0], {}, 8);
  ASSERT_TRUE(a);
  EXPECT_EQ(srvt_get(dataOf(a), 4, 4), 0x80000600u);
}

}  // namespace

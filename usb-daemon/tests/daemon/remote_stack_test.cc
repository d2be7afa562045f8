// The scripted remote stack against `ivousbd-sim`: simulated devices are
// shared on the control socket and driven over the real data socket the way
// the remote Windows stack drives them (PnP, IOCTLs, bus-interface calls
// and URBs in both layouts), every answer checked.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivousbd_test/remote_stack.hpp"
#include "ivousbd_test/support.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;
namespace rs = ivousbd_test::remote;
using rs::Bytes;

constexpr std::uint32_t kRemoteUsbdStall = 0xC0000004;

// A flash drive with a loopback function beside it (its IN endpoint
// halted at the start), and an audio source of four isochronous
// interfaces (Intervals 1, 4, 5 and 17).
constexpr const char *kRemoteDevices = R"(device 1-1
  device vid=0x0781 pid=0x5567 bcddevice=0x0100 product="Cruzer Blade" manufacturer="SanDisk" serial="4C53"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=2048 blocksize=512
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
  interface 1 class=0xff function=loopback
  endpoint 0x83 bulk maxpacket=64
  endpoint 0x04 bulk maxpacket=64
  stall 0x83
end
device 1-2
  device vid=0x1234 pid=0x0a0d bcdusb=0x0200 product="Audio"
  config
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
end
)";

class RemoteStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<ivousbd_test::TempRoot>(true);
    root_ = temp_->path();
    std::filesystem::create_directories(root_ + "/state");
    std::ofstream(root_ + "/devices.sim") << kRemoteDevices;
    // -d: every line at debug level, on standard output (into a file).
    std::vector<std::string> args = {IVOUSBD_SIM, "-d", "--socket-dir", root_ + "/run", "--state-dir",
                                     root_ + "/state", "--notify-file", root_ + "/notify", "--console-user",
                                     std::to_string(getuid()), "--sim-devices", root_ + "/devices.sim"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = root_ + "/sim.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
      ready = ivousbd_test::readFile(root_ + "/notify").find("READY=1") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready);
    data_ = std::make_unique<rs::DataPeer>(root_ + "/run/data");
    ASSERT_TRUE(data_->ok());
    ASSERT_TRUE(logHas("DataSocket: client connected"));
    control_ = std::make_unique<rs::Control>(root_ + "/run/control");
    ASSERT_TRUE(control_->ok());
  }
  void TearDown() override {
    data_.reset();
    control_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    temp_.reset();
  }
  std::string log() const { return ivousbd_test::readFile(root_ + "/sim.out"); }
  bool logHas(const std::string &text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // share_id of a port: the device answers under `id` from then on.
  void share(int id, const std::string &port, int tcpPort) {
    std::string spec = ",," + std::to_string(tcpPort) + ",usb1," + port + ",,,,,,,";
    ASSERT_TRUE(control_->send("share_id " + std::to_string(id) + " " + spec));
    auto shared = control_->waitFor("shared ", 20s);
    ASSERT_TRUE(shared) << log();
    EXPECT_NE(shared->find(",id=" + std::to_string(id)), std::string::npos) << *shared;
  }
  rs::Answer call(int id, const rs::Request &r) {
    auto a = data_->call(id, r);
    EXPECT_TRUE(a) << "irp " << r.irp << "\n" << log();
    return a ? *a : rs::Answer{};
  }
  // The descriptor bytes of a GET_DESCRIPTOR answer.
  Bytes descriptor(int id, const rs::Layout &l, std::uint32_t irp, std::uint8_t type, std::uint32_t length) {
    rs::Answer a = call(id, rs::getDescriptor(l, irp, type, length));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.usbd(), 0u);
    const std::size_t filled = static_cast<std::size_t>(rs::get(a.data, l.transferLength, 4));
    EXPECT_LE(l.descEnd + filled, a.data.size());
    if (a.data.size() < l.descEnd) return {};
    return Bytes(a.data.begin() + static_cast<std::ptrdiff_t>(l.descEnd),
                 a.data.begin() + static_cast<std::ptrdiff_t>(std::min(a.data.size(), l.descEnd + filled)));
  }
  std::vector<std::uint64_t> configure(int id, const rs::Layout &l, std::uint32_t irp,
                                       const std::vector<rs::InterfaceChoice> &ifaces) {
    Bytes config = descriptor(id, l, irp, 2, 1024);
    rs::Answer a = call(id, rs::selectConfiguration(l, irp + 1, ifaces, config));
    EXPECT_EQ(a.status, 0u) << std::hex << a.status;
    EXPECT_EQ(a.usbd(), 0u) << std::hex << a.usbd();
    return rs::pipeHandles(l, a);
  }

  std::unique_ptr<ivousbd_test::TempRoot> temp_;
  std::string root_;
  pid_t pid_ = -1;
  std::unique_ptr<rs::DataPeer> data_;
  std::unique_ptr<rs::Control> control_;
};

TEST_F(RemoteStackTest, StartDeviceIdentityAndBusDriverQuestions) {
  share(7, "1-1", 32032);
  EXPECT_EQ(call(7, rs::pnp(1, 0x00)).status, 0u);  // START_DEVICE
  // QUERY_ID: device, hardware and instance identifiers in UTF-16.
  EXPECT_EQ(call(7, rs::pnp(2, 0x13, 0)).data, rs::utf16(std::string("USB\\Vid_0781&Pid_5567") + '\0'));
  EXPECT_EQ(call(7, rs::pnp(3, 0x13, 1)).data,
            rs::utf16(std::string("USB\\Vid_0781&Pid_5567&Rev_0100") + '\0' + "USB\\Vid_0781&Pid_5567" + '\0' + '\0'));
  EXPECT_EQ(call(7, rs::pnp(4, 0x13, 3)).data, rs::utf16(std::string("4C53") + '\0'));
  // Bus information level 0: a high-speed device's bandwidth.
  Bytes args(56, 0);
  rs::put(args, 12, 4, 8);
  rs::Answer bus = call(7, rs::busCall(5, 6, args));
  EXPECT_EQ(bus.status, 0u);
  EXPECT_EQ(rs::get(bus.data, 48, 4), 448000u);
  // A call index out of range.
  EXPECT_EQ(call(7, rs::busCall(6, 19)).status, 0xC000000Du);
  // Node connection information names the device descriptor.
  Bytes node(35, 0);
  node[0] = 1;
  rs::Answer n = call(7, rs::ioctl(7, false, 259, node));
  EXPECT_EQ(n.status, 0u);
  EXPECT_EQ(n.data[4], 18);
  EXPECT_EQ(rs::get(n.data, 12, 2), 0x0781u);
  // An internal IOCTL without a handler.
  EXPECT_EQ(call(7, rs::ioctl(8, true, 11, Bytes(128, 0))).status, 0xC0000002u);
  // PnP functions without a handler are not answered: the next request's
  // answer is the next thing on the socket.
  ASSERT_TRUE(data_->send(7, rs::pnp(9, 0x0E)));
  ASSERT_TRUE(data_->send(7, rs::pnp(10, 0x1A)));
  ASSERT_TRUE(data_->send(7, rs::pnp(11, 0x00)));
  auto next = data_->nextAnswer(20s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->irp, 11u);
}

class RemoteStackLayoutTest : public RemoteStackTest, public ::testing::WithParamInterface<bool> {
 protected:
  const rs::Layout &layout() const { return GetParam() ? rs::kUrb64 : rs::kUrb32; }
};

TEST_P(RemoteStackLayoutTest, EnumerationCapacityAndOneMebibyteWrittenAndRead) {
  const rs::Layout &l = layout();
  share(7, "1-1", 32032);
  ASSERT_EQ(call(7, rs::pnp(1, 0x00)).status, 0u);
  Bytes device = descriptor(7, l, 2, 1, 18);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(rs::get(device, 8, 2), 0x0781u);
  EXPECT_EQ(rs::get(device, 10, 2), 0x5567u);
  Bytes config = descriptor(7, l, 3, 2, 9);
  ASSERT_EQ(config.size(), 9u);
  EXPECT_EQ(config[4], 2);  // two interfaces
  auto handles = configure(7, l, 4, {{0, 2, 0}, {1, 2, 0}});
  ASSERT_EQ(handles.size(), 4u);
  const std::uint64_t in = handles[0], out = handles[1];

  std::uint32_t irp = 100;
  auto command = [&](std::uint8_t op, std::uint32_t length, bool dataIn, std::uint32_t lba, std::uint16_t blocks) {
    const std::uint32_t tag = ++irp;
    rs::Answer a = call(7, rs::bulk(l, tag, out, rs::commandBlock(tag, op, length, dataIn, lba, blocks), 0));
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data.size(), l.transferEnd);  // an OUT answer carries the URB only
  };
  auto status = [&] {
    rs::Answer a = call(7, rs::bulk(l, ++irp, in, {}, 13));
    ASSERT_EQ(a.data.size(), l.transferEnd + 13);
    EXPECT_EQ(rs::get(a.data, l.transferEnd, 4), 0x53425355u);
    EXPECT_EQ(a.data[l.transferEnd + 12], 0);
  };
  // READ CAPACITY(10): the last block and the block size.
  command(0x25, 8, true, 0, 0);
  rs::Answer cap = call(7, rs::bulk(l, ++irp, in, {}, 8));
  ASSERT_EQ(cap.data.size(), l.transferEnd + 8);
  EXPECT_EQ(cap.data[l.transferEnd + 2] << 8 | cap.data[l.transferEnd + 3], 2047);
  EXPECT_EQ(cap.data[l.transferEnd + 6] << 8 | cap.data[l.transferEnd + 7], 512);
  status();
  // 1 MiB WRITE(10), then READ(10) of the same blocks, compared.
  Bytes disk(1 << 20);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9) + GetParam());
  command(0x2A, static_cast<std::uint32_t>(disk.size()), false, 0, 2048);
  rs::Answer w = call(7, rs::bulk(l, ++irp, out, disk, 0));
  EXPECT_EQ(rs::get(w.data, l.transferLength, 4), disk.size());
  status();
  command(0x28, static_cast<std::uint32_t>(disk.size()), true, 0, 2048);
  rs::Answer r = call(7, rs::bulk(l, ++irp, in, {}, static_cast<std::uint32_t>(disk.size())));
  ASSERT_EQ(r.data.size(), l.transferEnd + disk.size());
  EXPECT_EQ(rs::get(r.data, l.transferLength, 4), disk.size());
  EXPECT_TRUE(std::equal(disk.begin(), disk.end(), r.data.begin() + static_cast<std::ptrdiff_t>(l.transferEnd)));
  status();

  // A command the drive refuses with an IN data phase halts the IN pipe:
  // the read answers STALL_PID, the stack resets the pipe and clears the
  // stall, and the status phase reads on.
  command(0x5A, 16, true, 0, 0);
  rs::Answer stalled = call(7, rs::bulk(l, ++irp, in, {}, 16));
  EXPECT_EQ(stalled.usbd(), kRemoteUsbdStall);
  rs::Answer reset = call(7, rs::pipeRequest(l, ++irp, 0x1E, in));
  EXPECT_EQ(reset.status, 0u);
  EXPECT_EQ(reset.usbd(), 0u);
  rs::Answer csw = call(7, rs::bulk(l, ++irp, in, {}, 13));
  ASSERT_EQ(csw.data.size(), l.transferEnd + 13);
  EXPECT_EQ(rs::get(csw.data, l.transferEnd, 4), 0x53425355u);
  EXPECT_EQ(csw.data[l.transferEnd + 12], 1);  // command failed
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteStackLayoutTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Urb64" : "Urb32"; });

TEST_F(RemoteStackTest, StalledStreamRecoversAndStandingRequestIsAnsweredRepeatedly) {
  const rs::Layout &l = rs::kUrb64;
  share(7, "1-1", 32032);
  auto handles = configure(7, l, 1, {{0, 2, 0}, {1, 2, 0}});
  ASSERT_EQ(handles.size(), 4u);
  const std::uint64_t loopIn = handles[2], loopOut = handles[3];
  // The standing auto-in request on the halted loopback IN endpoint: the
  // stream's first read stalls, the pipe is reset (actions 1 and 3) and
  // reading goes on.
  ASSERT_TRUE(data_->send(7, rs::bulk(l, 50, loopIn, {}, 64, rs::kFlagAutoIn)));
  EXPECT_TRUE(logHas("stream: pipe was stalled (0x01/0x00)"));
  for (int round = 0; round < 3; ++round) {
    Bytes payload(16 + round, static_cast<std::uint8_t>(0xA0 + round));
    rs::Answer o = call(7, rs::bulk(l, 60 + static_cast<std::uint32_t>(round), loopOut, payload, 0));
    EXPECT_EQ(o.status, 0u);
    auto a = data_->wait(50);
    ASSERT_TRUE(a) << round << "\n" << log();
    EXPECT_EQ(a->flags & rs::kFlagAutoIn, rs::kFlagAutoIn);
    EXPECT_EQ(rs::get(a->data, l.transferLength, 4), payload.size());
    ASSERT_EQ(a->data.size(), l.transferEnd + payload.size());
    EXPECT_EQ(Bytes(a->data.begin() + static_cast<std::ptrdiff_t>(l.transferEnd), a->data.end()), payload);
  }
}

TEST_F(RemoteStackTest, NoResponseIsExecutedNotAnswered) {
  const rs::Layout &l = rs::kUrb32;
  share(7, "1-1", 32032);
  auto handles = configure(7, l, 1, {{0, 2, 0}, {1, 2, 0}});
  ASSERT_EQ(handles.size(), 4u);
  // Clear the loopback IN endpoint's halt first.
  EXPECT_EQ(call(7, rs::pipeRequest(l, 2, 0x1E, handles[2])).usbd(), 0u);
  Bytes payload(8, 0x5A);
  ASSERT_TRUE(data_->send(7, rs::bulk(l, 3, handles[3], payload, 0, rs::kFlagNoResponse)));
  // The OUT transfer ran: the loopback gives its data back; it was never
  // answered, so the read's answer is the next thing on the socket.
  ASSERT_TRUE(data_->send(7, rs::bulk(l, 4, handles[2], {}, 64)));
  auto a = data_->nextAnswer(20s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->irp, 4u);
  ASSERT_EQ(a->data.size(), l.transferEnd + 64);  // the whole room asked for
  EXPECT_EQ(rs::get(a->data, l.transferLength, 4), 8u);
  EXPECT_EQ(Bytes(a->data.begin() + static_cast<std::ptrdiff_t>(l.transferEnd),
                  a->data.begin() + static_cast<std::ptrdiff_t>(l.transferEnd + 8)),
            payload);
}

TEST_F(RemoteStackTest, UnshareWithThreeOutstandingTransfersAnswersNone) {
  const rs::Layout &l = rs::kUrb64;
  share(7, "1-1", 32032);
  auto handles = configure(7, l, 1, {{0, 2, 0}, {1, 2, 0}});
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(call(7, rs::pipeRequest(l, 2, 0x1E, handles[2])).usbd(), 0u);
  // Three reads the devices have no data for.
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(data_->send(7, rs::bulk(l, 10 + i, i == 0 ? handles[0] : handles[2], {}, 64)));
  // A request behind them is answered: all three are on the device.
  EXPECT_EQ(call(7, rs::pnp(20, 0x13, 3)).status, 0u);
  ASSERT_TRUE(control_->send("unshare ,,32032,usb1,1-1,,,,,,,"));
  ASSERT_TRUE(control_->waitFor("unshared ", 20s)) << log();
  EXPECT_TRUE(logHas("Aborting 3 uncompleted transfer(s) of server"));
  EXPECT_FALSE(data_->nextAnswer(300ms));
}

TEST_F(RemoteStackTest, IsochronousAsapSpansAndPackedAudioIn) {
  const rs::Layout &l = rs::kUrb64;
  share(8, "1-2", 32033);
  auto handles = configure(8, l, 1, {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}});
  ASSERT_EQ(handles.size(), 4u);
  // How far each request of 32 packets moves the bus's next ASAP frame on
  // a high-speed device: Interval 1 four frames, 4 thirty-two, 5 none.
  struct Span {
    std::size_t pipe;
    std::uint64_t frames;
  };
  const std::string accepted = "isoc asap request accepted by bus with sf 0x";
  for (Span c : {Span{0, 4}, Span{1, 32}, Span{2, 0}}) {
    const std::size_t before = log().size();
    rs::Answer a = call(8, rs::isochIn(l, static_cast<std::uint32_t>(70 + c.pipe), handles[c.pipe], 32, 192));
    EXPECT_EQ(a.status, 0u) << c.pipe;
    // Every packet filled: the data comes back packed behind the URB.
    const std::size_t urbLength = l.isoPackets + 12 * 32;
    EXPECT_EQ(rs::get(a.data, l.transferLength, 4), 192u * 32u) << c.pipe;
    ASSERT_EQ(a.data.size(), urbLength + 192u * 32u) << c.pipe;
    for (std::uint32_t p = 0; p < 32; ++p) {
      EXPECT_EQ(rs::get(a.data, l.isoPackets + 12 * p, 4), 192u * p);       // Offset
      EXPECT_EQ(rs::get(a.data, l.isoPackets + 12 * p + 4, 4), 192u) << p;  // Length
    }
    ASSERT_TRUE(logHas(accepted));
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
      lines = log().substr(before);
      if (lines.find(accepted) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    auto at = lines.find(accepted);
    ASSERT_NE(at, std::string::npos) << c.pipe;
    std::size_t p = at + accepted.size();
    const std::uint64_t from = std::stoull(lines.substr(p), nullptr, 16);
    p = lines.find("changed to 0x", p) + std::strlen("changed to 0x");
    const std::uint64_t to = std::stoull(lines.substr(p), nullptr, 16);
    EXPECT_EQ(to - from, c.frames) << c.pipe;
  }
  // Interval 17 is refused at once, in the 32-bit layout too.
  rs::Answer refused = call(8, rs::isochIn(rs::kUrb32, 80, handles[3], 1, 192));
  EXPECT_GE(refused.usbd(), 0x80000000u);  // a failure status
}

}  // namespace

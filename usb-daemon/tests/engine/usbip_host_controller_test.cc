// The virtual host controller on USB/IP's virtual host controller, against
// a fake sysfs tree of the vhci-hcd driver with the test playing the
// kernel's end of the socket: the attach line, CMD_SUBMIT to the delegate,
// RET_SUBMIT from CompleteTransfer, CMD_UNLINK to CancelTransfer, detach;
// the bytes checked by tshark's USB/IP dissector; the real driver when it
// is loaded.
#include <gtest/gtest.h>

#include <glib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ivo/platform/usbip_host_controller.hpp"
#include "support/oracle.hpp"
#include "support/temp_dir.h"
#include "support/peer_skip.hpp"

namespace {

namespace ui = ivo::usbip;
using Bytes = std::vector<std::uint8_t>;

class UsbipDelegate : public ivo::IOUSBHostController::Delegate {
 public:
  struct Call {
    std::string what;
    std::uint64_t key = 0;
    std::uint8_t endpoint = 0, type = 0, direction = 0;
    Bytes setup, out;
    std::uint32_t length = 0;
  };
  void EnqueueTransfer(std::uint64_t key, std::uint64_t, std::uint8_t endpoint, std::uint8_t type,
                       std::uint8_t direction, const std::uint8_t *setup, std::uint8_t *buffer,
                       std::uint32_t length) override {
    Call c{"enqueue", key, endpoint, type, direction, {}, {}, length};
    if (setup != nullptr) c.setup.assign(setup, setup + 8);
    if (buffer != nullptr && direction == 0) c.out.assign(buffer, buffer + length);
    push(std::move(c));
  }
  void CancelTransfer(std::uint64_t key, std::uint64_t, std::uint8_t endpoint, std::uint8_t type,
                      std::uint8_t direction) override {
    push({"cancel", key, endpoint, type, direction, {}, {}, 0});
  }
  void ResetPort(int, std::uint64_t) override {}
  void ResetEndpoint(std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t, bool) override {}
  void DeviceDetached(std::uint64_t) override {
    Call c;
    c.what = "detached";
    push(std::move(c));
  }

  bool wait(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
  std::vector<Call> calls;
  std::mutex m;
  std::condition_variable cv;

 private:
  void push(Call c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
};

std::string usbip_offset(std::size_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "%06zx", i);
  return b;
}

// Reads one whole USB/IP message from the kernel's end.
std::optional<ui::Packet> usbip_read(int fd, bool in) {
  Bytes b(ui::kHeaderSize);
  std::size_t at = 0;
  while (at < b.size()) {
    const ssize_t r = ::read(fd, b.data() + at, b.size() - at);
    if (r <= 0) return std::nullopt;
    at += static_cast<std::size_t>(r);
  }
  const auto n = ui::dataLength(std::span<const std::uint8_t, ui::kHeaderSize>(b.data(), ui::kHeaderSize), in);
  if (!n) return std::nullopt;
  b.resize(ui::kHeaderSize + *n);
  while (at < b.size()) {
    const ssize_t r = ::read(fd, b.data() + at, b.size() - at);
    if (r <= 0) return std::nullopt;
    at += static_cast<std::size_t>(r);
  }
  return ui::decode(b, in);
}

class UsbipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "status") << "hub port sta spd dev      sockfd local_busid\n"
                                      "hs  0000 006 003 00010002 000005 1-1\n"
                                      "hs  0001 004 000 00000000 000000 0-0\n"
                                      "ss  0008 004 000 00000000 000000 0-0\n";
    std::ofstream(dir_ / "attach").flush();
  }
  void TearDown() override {
    hc_.reset();
    if (kernel_ >= 0) ::close(kernel_);
  }
  void attach() {
    hc_ = std::make_unique<ui::UsbipHostController>(delegate_, dir_.path(), [this](int fd) { kernel_ = ::dup(fd); });
    ASSERT_TRUE(hc_->AttachDevice(42, 3));
    ASSERT_GE(kernel_, 0);
  }
  void kernel_send(const ui::Packet &p) {
    const Bytes b = ui::encode(p);
    packets_.push_back(b);
    ASSERT_EQ(::write(kernel_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  zul::test::TempDir dir_;
  UsbipDelegate delegate_;
  std::unique_ptr<ui::UsbipHostController> hc_;
  int kernel_ = -1;
  std::vector<Bytes> packets_;
};

TEST_F(UsbipTest, FreePortsByHub) {
  EXPECT_EQ(ui::freePort(dir_.path(), 3), 1);
  EXPECT_EQ(ui::freePort(dir_.path(), 5), 8);
  EXPECT_FALSE(ui::freePort(dir_ / "nowhere", 3));
}

TEST_F(UsbipTest, SubmitsCompletionsUnlinksAndDetach) {
  attach();
  const std::string line = zul::test::read_file(dir_ / "attach");
  EXPECT_TRUE(std::regex_match(line, std::regex("1 [0-9]+ 65578 3"))) << line;

  // GET_DESCRIPTOR on the default pipe.
  ui::Packet get;
  get.command = ui::kCmdSubmit;
  get.seqnum = 1;
  get.devid = 65578;
  get.direction = 1;
  get.transferBufferLength = 18;
  get.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
  kernel_send(get);
  ASSERT_TRUE(delegate_.wait(1));
  EXPECT_EQ(delegate_.calls[0].what, "enqueue");
  EXPECT_EQ(delegate_.calls[0].key, (std::uint64_t{42} << 32) | 1);
  EXPECT_EQ(delegate_.calls[0].type, 2);
  EXPECT_EQ(delegate_.calls[0].direction, 0x80);
  EXPECT_EQ(delegate_.calls[0].setup, Bytes(get.setup.begin(), get.setup.end()));
  EXPECT_EQ(delegate_.calls[0].length, 18u);
  Bytes descriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x81, 0x07, 0x67, 0x55, 0, 1, 1, 2, 3, 1};
  Bytes longer = descriptor;
  longer.resize(30, 0xEE);  // more than asked: cut to 18
  ASSERT_TRUE(hc_->CompleteTransfer(delegate_.calls[0].key, longer.data(), 30, 0));
  auto ret = usbip_read(kernel_, true);
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->command, ui::kRetSubmit);
  EXPECT_EQ(ret->seqnum, 1u);
  EXPECT_EQ(ret->status, 0);
  EXPECT_EQ(ret->actualLength, 18);
  EXPECT_EQ(ret->data, descriptor);
  const Bytes ret_bytes = ui::encode(*ret);
  packets_.push_back(ret_bytes);
  EXPECT_FALSE(hc_->CompleteTransfer(delegate_.calls[0].key, nullptr, 0, 0));  // answered already

  // Bulk OUT on endpoint 2, then its unlink.
  ui::Packet out;
  out.command = ui::kCmdSubmit;
  out.seqnum = 2;
  out.devid = 65578;
  out.ep = 2;
  out.transferBufferLength = 4;
  out.data = {1, 2, 3, 4};
  kernel_send(out);
  ASSERT_TRUE(delegate_.wait(2));
  EXPECT_EQ(delegate_.calls[1].type, 3);
  EXPECT_EQ(delegate_.calls[1].endpoint, 2);
  EXPECT_EQ(delegate_.calls[1].out, (Bytes{1, 2, 3, 4}));
  ui::Packet unlink;
  unlink.command = ui::kCmdUnlink;
  unlink.seqnum = 3;
  unlink.devid = 65578;
  unlink.unlinkSeqnum = 2;
  kernel_send(unlink);
  ASSERT_TRUE(delegate_.wait(3));
  EXPECT_EQ(delegate_.calls[2].what, "cancel");
  EXPECT_EQ(delegate_.calls[2].key, (std::uint64_t{42} << 32) | 2);
  auto unlinked = usbip_read(kernel_, false);
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->command, ui::kRetUnlink);
  EXPECT_EQ(unlinked->seqnum, 3u);
  EXPECT_EQ(unlinked->status, -104);  // -ECONNRESET

  hc_->DetachDevice(42);
  EXPECT_EQ(zul::test::read_file(dir_ / "detach"), "1");
  ASSERT_TRUE(delegate_.wait(4));
  EXPECT_EQ(delegate_.calls.back().what, "detached");

  // The same bytes through tshark's USB/IP dissector.
  if (!zul::test::find_program("text2pcap") || !zul::test::find_program("tshark"))
    ZUL_SKIP_WITHOUT_PEER("text2pcap and tshark are needed for the dissector check");
  // One segment per message, in the order they crossed the socket.
  std::string hex;
  for (const Bytes &packet : packets_) {
    for (std::size_t i = 0; i < packet.size(); ++i) {
      if (i % 16 == 0) hex += (i ? "\n" : "") + usbip_offset(i);
      char b[4];
      std::snprintf(b, sizeof b, " %02x", packet[i]);
      hex += b;
    }
    hex += "\n";
  }
  ASSERT_TRUE(g_file_set_contents((dir_ / "wire.txt").c_str(), hex.c_str(), -1, nullptr));
  auto pcap = zul::test::run_oracle({"text2pcap", "-q", "-T", "3240,3240", dir_ / "wire.txt", dir_ / "wire.pcap"}, "");
  ASSERT_TRUE(pcap && pcap->exit_status == 0);
  auto text = zul::test::run_oracle({"tshark", "-r", dir_ / "wire.pcap", "-O", "usbip", "-d", "tcp.port==3240,usbip"}, "");
  ASSERT_TRUE(text);
  const std::string &o = text->out;
  for (const char *want : {"Command: OP_CMD_SUBMIT (0x00000001)", "Setup Data: 8006000100001200",
                           "Transfer buffer length [bytes]: 18", "Command: OP_RET_SUBMIT (0x00000003)",
                           "Actual length: 18", "Command: OP_CMD_UNLINK (0x00000002)", "Devid: 0x0001002a"})
    EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
  EXPECT_EQ(o.find("Malformed"), std::string::npos) << o;
}

TEST(UsbipVhci, TheLoadedDriverTakesADevice) {
  if (!ui::UsbipHostController::available())
    GTEST_SKIP() << "the vhci_hcd module is not loaded (modprobe vhci-hcd): " << ui::kVhciSysfs << " is missing";
  UsbipDelegate delegate;
  ui::UsbipHostController hc(delegate);
  ASSERT_TRUE(hc.AttachDevice(7, 3));
  // The kernel starts enumerating: a GET_DESCRIPTOR on the default pipe.
  ASSERT_TRUE(delegate.wait(1));
  EXPECT_EQ(delegate.calls[0].type, 2);
  hc.DetachDevice(7);
}

}  // namespace

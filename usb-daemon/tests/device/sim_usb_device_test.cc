/*
 * Runs a simulated USB device, built from a text script, through control, bulk, interrupt and
 * isochronous transfers and checks what it answers. The fixture parses the script afresh for each
 * test, and its helpers turn asynchronous completions into return values by blocking on a future.
 * Endpoint transfers need a configuration and a claim on the endpoint's interface first, which
 * configure() provides. The device keeps stalls, queued data, disk contents and sense data between
 * calls, so the order of steps inside a test matters.
 */
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivo/platform/sim_usb_device.hpp"

namespace {

using ivo::IOReturn;
using ivo::SetupPacket;
using ivo::platform::SimUsbDevice;
namespace io = ivo::io;

// The order line makes interfaces() report 2, 0, 1 and then 3, which it does not name, so script
// order differs from number order. Interface 3 has no endpoint in its default setting; 0x86 exists
// only under alt=1. With 64 blocks the last valid block address is 63.
constexpr const char *kSimScript = R"(# a composite test device
device vid=0x1234 pid=0x5678 bcdusb=0x0200 manufacturer="Maker" product="Sim Disk" serial="0001"
config value=1 attributes=0xC0 maxpower=50
interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=64 blocksize=512
endpoint 0x81 bulk maxpacket=512
endpoint 0x02 bulk maxpacket=512
interface 1 class=0xff function=loopback
endpoint 0x83 bulk maxpacket=64
endpoint 0x04 bulk maxpacket=64
interface 2 class=3 subclass=1 protocol=1 function=keyboard
endpoint 0x85 interrupt maxpacket=8 interval=10
interface 3 class=1 subclass=2 function=audio-source
interface 3 alt=1 class=1 subclass=2 function=audio-source
endpoint 0x86 isochronous maxpacket=192 interval=1
order 2 0 1
)";

struct SimResult {
  IOReturn status;
  std::uint32_t bytes;
};

// Waits for one completion.
class SimWait {
 public:
  // The callback captures this, so the object has to outlive the transfer. A promise takes one
  // value, so each transfer needs a SimWait of its own.
  ivo::TransferDone done() {
    return [this](IOReturn s, std::uint32_t n) { promise_.set_value({s, n}); };
  }
  SimResult get() { return future_.get(); }

 private:
  std::promise<SimResult> promise_;
  // Initialised from promise_, which therefore has to stay declared above it: members are built in
  // declaration order.
  std::future<SimResult> future_ = promise_.get_future();
};

class SimUsbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    dev = SimUsbDevice::fromScript(kSimScript, &err);
    ASSERT_TRUE(dev) << err;
  }
  // Claims whatever interfaces() reports, so it has to set the configuration first: an
  // unconfigured device reports none.
  void configure() {
    ASSERT_EQ(dev->setConfiguration(1), 0);
    for (std::uint8_t n : dev->interfaces()) ASSERT_EQ(dev->claimInterface(n), 0);
  }
  // Blocks until the completion has run, which keeps data alive for the whole transfer. The vector
  // is not shortened after an IN; the bytes field tells how much of it was filled. Refused
  // submissions are tested by calling bulkIntTransfer directly.
  SimResult bulk(std::uint8_t ep, std::vector<std::uint8_t> &data) {
    SimWait w;
    EXPECT_EQ(dev->bulkIntTransfer(ep, data, w.done()), 0);
    return w.get();
  }
  // The null completion selects the synchronous form: the status is the return value and the count
  // comes through n. The result is cut to that count, so asking for 64 bytes of device descriptor
  // returns 18.
  std::vector<std::uint8_t> request(SetupPacket s, IOReturn expect = 0) {
    std::vector<std::uint8_t> data(s.wLength);
    std::uint32_t n = 0;
    EXPECT_EQ(dev->deviceRequest(s, data, &n, nullptr), expect);
    data.resize(n);
    return data;
  }
  // One bulk-only command: the block, the data phase, the status block.
  struct Command {
    SimResult data;
    std::vector<std::uint8_t> bytes, csw;
  };
  // Packs the command into a 31-byte block: signature at 0, tag at 4, data length at 8, direction
  // at 12, command size at 14 and the command from 15. That leaves room for 16 command bytes. For
  // an OUT command, length has to equal out.size(), since the block announces it before the data
  // goes out.
  Command scsi(std::vector<std::uint8_t> cb, std::uint32_t length, bool in, std::vector<std::uint8_t> out = {}) {
    // Static, so the tag keeps rising across commands and tests. The first command carries 101,
    // and a status block left over from an earlier command would fail the tag check below.
    static std::uint32_t tag = 100;
    std::vector<std::uint8_t> cbw(31, 0);
    std::uint32_t sig = 0x43425355, t = ++tag;
    std::memcpy(&cbw[0], &sig, 4);
    std::memcpy(&cbw[4], &t, 4);
    std::memcpy(&cbw[8], &length, 4);
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = static_cast<std::uint8_t>(cb.size());
    std::memcpy(&cbw[15], cb.data(), cb.size());
    Command c;
    EXPECT_EQ(bulk(0x02, cbw).status, 0);
    if (length != 0) {
      c.bytes = in ? std::vector<std::uint8_t>(length) : out;
      c.data = bulk(in ? 0x81 : 0x02, c.bytes);
      c.bytes.resize(c.data.bytes);
    }
    if (c.data.status == io::kUsbPipeStalled) {
      // The status block comes over the same IN endpoint as the data, so a halt from the data
      // phase must be cleared before it can be read.
      EXPECT_EQ(dev->clearStall(0x81), 0);
    }
    // The status block has 13 bytes: the echoed tag at 4, the residue at 8 and the command status
    // at 12, where 0 means passed and 1 failed.
    c.csw.assign(13, 0);
    auto r = bulk(0x81, c.csw);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.bytes, 13u);
    std::uint32_t got;
    std::memcpy(&got, &c.csw[4], 4);
    EXPECT_EQ(got, t);
    return c;
  }
  std::unique_ptr<SimUsbDevice> dev;
};

TEST(SimUsbScriptTest, RefusesBadScripts) {
  struct Case {
    const char *script, *error;
  } cases[] = {
      {"", "line 0: no device statement"},
      {"device vid=0x10000", "line 1: bad vid '0x10000'"},
      {"device\nendpoint 0x81 bulk", "line 2: an endpoint before any interface"},
      {"device\ninterface 0\nendpoint 0x81 spin", "line 3: endpoint type 'spin'"},
      {"device\ninterface 0\nendpoint 0x80 bulk", "line 3: bad endpoint address"},
      {"device\ninterface 0 function=printer", "line 2: unknown function 'printer'"},
      {"device colour=red", "line 1: unknown key 'colour'"},
      {"device product=\"open", "line 1: unterminated text"},
      {"device\nfrobnicate", "line 2: unknown statement 'frobnicate'"},
      {"device\ninterface 0\norder 0 1", "line 3: order names interface 1, which is not there"},
      {"device\nbusy interface=4 count=1", "line 2: busy: no interface 4"},
  };
  for (const Case &c : cases) {
    std::string err;
    EXPECT_FALSE(SimUsbDevice::fromScript(c.script, &err)) << c.script;
    EXPECT_EQ(err, c.error) << c.script;
  }
}

// The braces hold bmRequestType, bRequest, wValue, wIndex and wLength. Control requests work here
// with no configuration set and no interface claimed.
TEST_F(SimUsbDeviceTest, DescriptorsAndStandardRequests) {
  auto d = request({0x80, 6, 0x0100, 0, 64});
  ASSERT_EQ(d.size(), 18u);
  // The shift binds tighter than the or, so this reads low byte first: 0x34 | 0x12 << 8 is 0x1234.
  EXPECT_EQ(d[8] | d[9] << 8, 0x1234);
  EXPECT_EQ(d[10] | d[11] << 8, 0x5678);
  EXPECT_EQ(d, dev->deviceDescriptor());
  // The first 9 bytes carry the total length in bytes 2 and 3, which sizes the second request for
  // the whole set.
  auto head = request({0x80, 6, 0x0200, 0, 9});
  ASSERT_EQ(head.size(), 9u);
  std::uint16_t total = static_cast<std::uint16_t>(head[2] | head[3] << 8);
  auto full = request({0x80, 6, 0x0200, 0, total});
  ASSERT_EQ(full.size(), total);
  // Alternate settings do not add to the count: interface 3 appears twice in the script and counts
  // once.
  EXPECT_EQ(full[4], 4);  // interfaces
  // Interface 0's descriptor follows the configuration's, then its endpoints.
  EXPECT_EQ(full[9 + 1], 4);
  // Class 8 belongs to interface 0, so the descriptors do not follow the order line, which would
  // put the keyboard first. Two 9-byte descriptors precede the first endpoint, hence offset 18
  // below.
  EXPECT_EQ(full[9 + 5], 8);
  EXPECT_EQ(full[18 + 2], 0x81);
  auto product = request({0x80, 6, 0x0302, 0x0409, 255});
  // Two header bytes, then two bytes for each of the eight characters of "Sim Disk", 18 in all.
  ASSERT_EQ(product.size(), 2u + 2 * 8);
  EXPECT_EQ(product[2], 'S');
  EXPECT_EQ(request({0x80, 6, 0x0300, 0, 255}), (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
  request({0x80, 6, 0x0309, 0, 255}, io::kUsbPipeStalled);  // no such string

  EXPECT_EQ(request({0x80, 8, 0, 0, 1}), std::vector<std::uint8_t>{0});
  // The script defines only configuration value 1, so 2 stalls.
  request({0x00, 9, 2, 0, 0}, io::kUsbPipeStalled);
  request({0x00, 9, 1, 0, 0});
  EXPECT_EQ(request({0x80, 8, 0, 0, 1}), std::vector<std::uint8_t>{1});
  EXPECT_EQ(request({0x80, 0, 0, 0, 2}), (std::vector<std::uint8_t>{1, 0}));  // self-powered
  request({0x40, 0x55, 0, 0, 0}, io::kUsbPipeStalled);                       // vendor: not understood
  // Refused requests are logged too: three of these twelve stalled.
  EXPECT_EQ(dev->requestLog().size(), 12u);

  // Queued: the completion carries the status and the count.
  std::vector<std::uint8_t> buf(18);
  SimWait w;
  // With a completion given, the count pointer may be null, and buf must live until the completion
  // runs.
  ASSERT_EQ(dev->deviceRequest({0x80, 6, 0x0100, 0, 18}, buf, nullptr, w.done()), 0);
  auto r = w.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.bytes, 18u);
}

TEST_F(SimUsbDeviceTest, InterfacesInScriptOrderWithAlternates) {
  EXPECT_TRUE(dev->interfaces().empty());  // unconfigured
  ASSERT_EQ(dev->setConfiguration(1), 0);
  // Interface 3 is missing from the order line and comes after those it names.
  EXPECT_EQ(dev->interfaces(), (std::vector<std::uint8_t>{2, 0, 1, 3}));
  EXPECT_EQ(dev->setConfiguration(5), io::kUsbConfigNotFound);
  auto audio = dev->interfaceInfo(3);
  ASSERT_TRUE(audio);
  // interfaceInfo() describes the current setting, so endpoint 0x86 shows up only after alternate
  // 1 is selected.
  EXPECT_TRUE(audio->endpoints.empty());
  EXPECT_EQ(dev->selectAlternateSetting(3, 1), 0);
  audio = dev->interfaceInfo(3);
  ASSERT_EQ(audio->endpoints.size(), 1u);
  EXPECT_EQ(audio->endpoints[0].address, 0x86);
  // An unknown setting on a known interface is a bad argument; an unknown interface has its own
  // error.
  EXPECT_EQ(dev->selectAlternateSetting(3, 7), io::kBadArgument);
  EXPECT_EQ(dev->selectAlternateSetting(9, 0), io::kUsbInterfaceNotFound);
  // GET_INTERFACE still answers 1, so the refused selection of 7 changed nothing.
  EXPECT_EQ(request({0x81, 10, 0, 3, 1}), std::vector<std::uint8_t>{1});
}

TEST_F(SimUsbDeviceTest, LoopbackAndStall) {
  configure();
  std::vector<std::uint8_t> in(64);
  SimWait w;
  ASSERT_EQ(dev->bulkIntTransfer(0x83, in, w.done()), 0);  // waits for data
  std::vector<std::uint8_t> out{1, 2, 3, 4, 5};
  EXPECT_EQ(bulk(0x04, out).bytes, 5u);
  // Waiting comes before looking at the buffer: only the completion tells that in has been filled.
  EXPECT_EQ(w.get().bytes, 5u);
  EXPECT_EQ(in[4], 5);

  dev->stall(0x83);
  EXPECT_EQ(bulk(0x83, in).status, io::kUsbPipeStalled);
  // GET_STATUS on the endpoint has bit 0 set while it is halted.
  EXPECT_EQ(request({0x82, 0, 0, 0x83, 2}), (std::vector<std::uint8_t>{1, 0}));
  request({0x02, 1, 0, 0x83, 0});  // CLEAR_FEATURE(ENDPOINT_HALT)
  // No read is pending now, so the five bytes are held until the next read on 0x83 collects them.
  EXPECT_EQ(bulk(0x04, out).status, 0);
  EXPECT_EQ(bulk(0x83, in).bytes, 5u);

  // An aborted IN completes with kIOReturnAborted.
  SimWait a;
  ASSERT_EQ(dev->bulkIntTransfer(0x83, in, a.done()), 0);
  EXPECT_EQ(dev->abortPipe(0x83), 0);
  EXPECT_EQ(a.get().status, io::kAborted);
  EXPECT_EQ(dev->abortPipe(0x8F), io::kUsbEndpointNotFound);
}

TEST_F(SimUsbDeviceTest, MassStorageOnARamDisk) {
  configure();
  EXPECT_EQ(request({0xA1, 0xFE, 0, 0, 1}), std::vector<std::uint8_t>{0});  // Get Max LUN
  auto tur = scsi({0x00, 0, 0, 0, 0, 0}, 0, false);
  EXPECT_EQ(tur.csw[12], 0);
  auto inq = scsi({0x12, 0, 0, 0, 36, 0}, 36, true);
  ASSERT_EQ(inq.bytes.size(), 36u);
  EXPECT_EQ(std::string(inq.bytes.begin() + 8, inq.bytes.begin() + 14), "SIMUSB");
  auto cap = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
  ASSERT_EQ(cap.bytes.size(), 8u);
  // READ CAPACITY gives the last address, not the count, in big-endian order: 63 for 64 blocks,
  // and 2 << 8 | 0 = 512 for the block size.
  EXPECT_EQ(cap.bytes[3], 63);           // last block
  EXPECT_EQ(cap.bytes[6] << 8 | cap.bytes[7], 512);

  // WRITE(10) two blocks at 5, then READ(10) them back.
  std::vector<std::uint8_t> data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Bytes 2 to 5 hold the block address and bytes 7 and 8 the block count, both big-endian: 2
  // blocks of 512 make the 1024 bytes.
  auto wr = scsi({0x2A, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 1024, false, data);
  EXPECT_EQ(wr.data.bytes, 1024u);
  EXPECT_EQ(wr.csw[12], 0);
  auto disk = dev->disk();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 5 * 512));
  auto rd = scsi({0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 1024, true);
  EXPECT_EQ(rd.bytes, data);

  // Past the end: the IN endpoint stalls, the status says failed, and the
  // sense data says why (ILLEGAL REQUEST, LBA out of range).
  auto bad = scsi({0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024, true);
  EXPECT_EQ(bad.data.status, io::kUsbPipeStalled);
  EXPECT_EQ(bad.csw[12], 1);
  std::uint32_t residue;
  std::memcpy(&residue, &bad.csw[8], 4);
  // Nothing was transferred, so the residue equals the full length asked for. Block 63 exists, but
  // the second block of the request would be 64.
  EXPECT_EQ(residue, 1024u);
  // Sense data describes the preceding failure, so this comes before any other command.
  auto sense = scsi({0x03, 0, 0, 0, 18, 0}, 18, true);
  ASSERT_EQ(sense.bytes.size(), 18u);
  EXPECT_EQ(sense.bytes[2], 0x05);
  EXPECT_EQ(sense.bytes[12], 0x21);
  // An unknown command without a data phase fails through the status byte alone.
  auto unknown = scsi({0xA0, 0, 0, 0, 0, 0}, 0, false);
  EXPECT_EQ(unknown.csw[12], 1);
}

TEST_F(SimUsbDeviceTest, KeyboardAndAudioSource) {
  configure();
  std::vector<std::uint8_t> report(8);
  SimWait w;
  ASSERT_EQ(dev->bulkIntTransfer(0x85, report, w.done()), 0);
  // One key press makes two reports. The first completes the read already pending, and the release
  // waits for the next read.
  dev->pressKey(0x04, 0x02);  // shift-a
  EXPECT_EQ(w.get().bytes, 8u);
  EXPECT_EQ(report[0], 0x02);
  EXPECT_EQ(report[2], 0x04);
  EXPECT_EQ(bulk(0x85, report).bytes, 8u);
  EXPECT_EQ(report[2], 0);  // the release
  auto hid = request({0x81, 6, 0x2200, 2, 255});
  EXPECT_EQ(hid.size(), 63u);

  // Endpoint 0x86 exists only in this setting. Three frames of 256 bytes need the 768-byte buffer,
  // though each packet delivers at most 192.
  ASSERT_EQ(dev->selectAlternateSetting(3, 1), 0);
  std::vector<ivo::IsochFrame> frames(3);
  for (auto &f : frames) f.requestCount = 256;
  std::vector<std::uint8_t> buf(768);
  std::promise<std::vector<ivo::IsochFrame>> done;
  ASSERT_EQ(dev->isochTransfer(0x86, buf, frames, 0,
                               [&](IOReturn s, std::vector<ivo::IsochFrame> f) {
                                 EXPECT_EQ(s, 0);
                                 done.set_value(std::move(f));
                               }),
            0);
  // The counts arrive in the vector given to the callback. The frames vector was passed by value,
  // so it can be used again below.
  auto got = done.get_future().get();
  for (const auto &f : got) EXPECT_EQ(f.completeCount, 192u);  // one packet of 192 a frame
  // The frames ask for 768 bytes and the span holds 100. In the next call the endpoint exists but
  // is bulk, which counts as not found for isochronous use.
  EXPECT_EQ(dev->isochTransfer(0x86, std::span<std::uint8_t>(buf).first(100), frames, 0, nullptr), io::kBadArgument);
  EXPECT_EQ(dev->isochTransfer(0x81, buf, frames, 0, nullptr), io::kUsbEndpointNotFound);
}

TEST_F(SimUsbDeviceTest, BusyClaimsAndUnplug) {
  ASSERT_EQ(dev->setConfiguration(1), 0);
  // The next five claims fail and the sixth succeeds; claimAttempts() counts the failures as well.
  dev->injectBusy(1, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dev->claimInterface(1), io::kExclusiveAccess);
  EXPECT_EQ(dev->claimInterface(1), 0);
  EXPECT_EQ(dev->claimAttempts(1), 6);
  std::vector<std::uint8_t> in(64);
  EXPECT_EQ(dev->bulkIntTransfer(0x81, in, nullptr), io::kNotOpen);  // interface 0 not claimed

  SimWait w;
  ASSERT_EQ(dev->bulkIntTransfer(0x83, in, w.done()), 0);
  // Unplugging completes the pending read with an error instead of leaving it waiting, and later
  // calls report the same error.
  dev->unplug();
  EXPECT_EQ(w.get().status, io::kNoDevice);
  EXPECT_EQ(dev->bulkIntTransfer(0x83, in, nullptr), io::kNoDevice);
  EXPECT_EQ(dev->setConfiguration(1), io::kNoDevice);
  EXPECT_TRUE(dev->interfaces().empty());
}

}  // namespace

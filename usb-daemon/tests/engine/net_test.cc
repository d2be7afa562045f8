// The per-device transport: which translator frames reach the delivery
// function, the inbound path, the translator's start and end, the refused
// TCP operations.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "ivo/net.hpp"

namespace {

using ivousbd_engine_test::logHas;
using ivousbd_engine_test::logText;

// Stands in for the real translator. A test sets startResult before the start to make it fail, and
// reads back how often shutdown() ran and which irps arrived. Only the irp of each packet is kept,
// which is enough to check both arrival and order.
struct RecordingTranslator : ivo::NetTranslator {
  int startResult = 0;
  int shutdowns = 0;
  std::vector<std::uint32_t> irps;
  int start() override { return startResult; }
  void shutdown() override { ++shutdowns; }
  void receive(const std::shared_ptr<ivo::WUNP_in> &p) override { irps.push_back(p->irp); }
};

ivo::buffer net_bytes(const std::vector<std::uint8_t> &v) {
  ivo::buffer b;
  b.bytes() = v;
  return b;
}

// A transport frame: type word, payload length (as given), payload.
ivo::buffer net_test_frame(std::uint32_t type, std::size_t payload, std::uint32_t claimed) {
  // The vector starts zeroed, so a payload byte not set below is 0. The claimed length is written
  // as given and may disagree with the real one: payload 100 with claimed 99 makes a 108-byte
  // frame whose header says 99.
  std::vector<std::uint8_t> v(8 + payload, 0);
  std::memcpy(v.data(), &type, 4);
  std::memcpy(v.data() + 4, &claimed, 4);
  // The irp sits at byte 20 of the packet, so at byte 28 of the frame behind the 8-byte transport
  // header. The test for 24 keeps the whole four-byte field inside the payload; shorter payloads
  // go without an irp.
  if (payload >= 24) v[8 + 20] = 9;  // irp 9
  return net_bytes(v);
}

class NetTest : public ::testing::Test {
 protected:
  // The factory hands out the same translator_ on each call. After a second start the recorder
  // therefore still holds the counts of the first delivery, which the restart test relies on.
  void SetUp() override {
    (void)ivousbd_engine_test::logPath();
    translator_ = std::make_shared<RecordingTranslator>();
    net_ = std::make_shared<ivo::Net>(0x40, ivo::Net::Role::Server, 0x01120000,
                                      [this](ivo::Net &) { return translator_; });
  }
  // Each callback only counts or stores, and the delivery function answers 0 for success. The
  // result is that of startLocalDelivery(), so a test can compare it with the translator's own
  // error.
  int start() {
    return net_->startLocalDelivery(
        {"Stick", "1-1.2"}, [this](ivo::Net &) { ++started_; }, [this](ivo::Net &) { ++stopped_; },
        [this](const ivo::buffer &b) {
          delivered_.push_back(b.bytes());
          return 0;
        },
        [this] { ++shared_; });
  }
  std::shared_ptr<RecordingTranslator> translator_;
  std::shared_ptr<ivo::Net> net_;
  std::vector<std::vector<std::uint8_t>> delivered_;
  int started_ = 0, stopped_ = 0, shared_ = 0;
};

// send() returns 0 for a dropped frame as well as for a delivered one, so the return value cannot
// tell them apart. What counts is whether delivered_ grew, and it is cleared before each case.
TEST_F(NetTest, OnlyWellFormedPacketFramesAreDelivered) {
  ASSERT_EQ(start(), 0);
  struct Case {
    std::uint32_t type;
    std::size_t payload;
    std::uint32_t claimed;
    bool delivered;
  } cases[] = {
      {1, 0, 0, false},            // 8 bytes, no packet
      {1, 100, 99, false},         // length disagrees with the size
      {2, 96, 96, false},          // keep-alive
      {3, 96, 96, false},          // break
      {0x80000001, 96, 96, true},  // compressed bit alone passes
      {0, 96, 96, true},           // a client frame
      {1, 95, 95, false},          // shorter than a packet head
      {1, 96, 96, true},
  };
  for (const Case &c : cases) {
    delivered_.clear();
    EXPECT_EQ(net_->send(net_test_frame(c.type, c.payload, c.claimed)), 0) << c.type << " " << c.payload;
    EXPECT_EQ(delivered_.size(), c.delivered ? 1u : 0u) << c.type << " " << c.payload;
    if (c.delivered && !delivered_.empty()) {
      // The frame had 8 + 96 = 104 bytes and 96 arrive, so the transport header is taken off on
      // the way. The first two words were 0 in the frame and must both read 96 here: they are
      // filled in for the packet without its header.
      ASSERT_EQ(delivered_[0].size(), 96u);
      std::uint32_t size = 0, need = 0;
      std::memcpy(&size, delivered_[0].data(), 4);
      std::memcpy(&need, delivered_[0].data() + 4, 4);
      EXPECT_EQ(size, 96u);
      EXPECT_EQ(need, 96u);
    }
  }
  // A 7-byte frame is no frame at all.
  EXPECT_EQ(net_->send(net_bytes(std::vector<std::uint8_t>(7, 1))), 0);
  EXPECT_TRUE(logHas("Net::send(): dropping 7-byte non-WUNP packet in local delivery mode"));
  EXPECT_TRUE(logHas("Net::send(): dropping short (95-byte) WUNP packet in local delivery mode"));
}

// Follows one Net through its life: a packet before any start, a malformed one, good ones, a
// restart and the end. The order matters, because the counters and the first-packet line depend on
// what went before.
TEST_F(NetTest, InboundPacketsAndTheFirstInboundLine) {
  EXPECT_EQ(net_->deliverLocalPacket(net_bytes(std::vector<std::uint8_t>(96, 0))), EINVAL);
  EXPECT_TRUE(logHas("Net::deliverLocalPacket(): no translator; startLocalDelivery() was not called"));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(shared_, 1);
  EXPECT_EQ(started_, 1);
  // 40 bytes are fewer than the 96 of a packet head, so the packet is refused. It must not use up
  // the line for the first inbound packet, which is expected for irp 5 further down.
  EXPECT_EQ(net_->deliverLocalPacket(net_bytes(std::vector<std::uint8_t>(40, 0))), EINVAL);
  EXPECT_TRUE(logHas("Net::deliverLocalPacket(): malformed WUNP (40 bytes)"));
  auto packet = [](std::uint8_t irp) {
    std::vector<std::uint8_t> v(96, 0);
    v[20] = irp;
    return net_bytes(v);
  };
  // The log keeps text from earlier steps, so its length is noted here and only what is added
  // afterwards is searched.
  std::size_t before = logText().size();
  EXPECT_EQ(net_->deliverLocalPacket(packet(5)), 0);
  EXPECT_EQ(net_->deliverLocalPacket(packet(6)), 0);
  std::string lines = logText().substr(before);
  std::string first = "Net: first inbound WUNP for device 0x40 (irp 5, major 0x00, minor 0x00, 96 bytes)";
  EXPECT_NE(lines.find(first), std::string::npos) << lines;
  // Searching on from the end of the first match shows that irp 6 did not log the line again,
  // though the translator received both packets.
  EXPECT_EQ(lines.find("first inbound WUNP", lines.find(first) + first.size()), std::string::npos);
  EXPECT_EQ(translator_->irps, (std::vector<std::uint32_t>{5, 6}));
  // A new start ends the old delivery and logs the first packet again.
  ASSERT_EQ(start(), 0);
  // One stop and one shutdown belong to the delivery that the second start replaced. The new
  // delivery is still running, and destroy() below brings stopped_ to 2.
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(translator_->shutdowns, 1);
  before = logText().size();
  EXPECT_EQ(net_->deliverLocalPacket(packet(7)), 0);
  EXPECT_NE(logText().substr(before).find("first inbound WUNP for device 0x40 (irp 7"), std::string::npos);
  net_->destroy();
  EXPECT_EQ(stopped_, 2);
  EXPECT_FALSE(net_->isConnected());
}

// The translator's error must come back unchanged from startLocalDelivery(), and neither the
// shared nor the started callback may have run by then.
TEST_F(NetTest, FailedTranslatorStartIsReturnedAndNothingIsShared) {
  translator_->startResult = EIO;
  EXPECT_EQ(start(), EIO);
  EXPECT_TRUE(logHas(std::string("Cannot start translator: ") + std::strerror(EIO)));
  EXPECT_EQ(shared_, 0);
  EXPECT_EQ(started_, 0);
  // The owner undoes it.
  net_->clearStopHandler();
  // With the stop handler cleared, destroy() leaves stopped_ at 0. The translator is still shut
  // down once, even though its start failed, so shutdown() has to cope with a translator that
  // never started.
  net_->destroy();
  EXPECT_EQ(stopped_, 0);
  EXPECT_EQ(translator_->shutdowns, 1);
}

TEST_F(NetTest, TcpIsRefusedAndBreakDoesNothingInLocalDelivery) {
  EXPECT_EQ(net_->Connect(), ENOTSUP);
  EXPECT_EQ(net_->Share(), ENOTSUP);
  EXPECT_TRUE(logHas("Net::Share(0x1120000): TCP transport is not built into this daemon"));
  // The frame is well formed and would be delivered after a start. Before one there is no delivery
  // function, so the answer is EBADF and not the 0 of a dropped frame.
  EXPECT_EQ(net_->send(net_test_frame(1, 96, 96)), EBADF);
  ASSERT_EQ(start(), 0);
  // breakConnection() is judged by what it leaves behind: no new log text and nothing delivered.
  std::size_t before = logText().size();
  net_->breakConnection();
  EXPECT_EQ(logText().size(), before);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(ivo::errorLocationText(5), " while transferring data");
  EXPECT_EQ(ivo::errorLocationText(6), "");
}

TEST(EchoTranslator, AnswersWithTheRequestUnlessNoResponse) {
  std::vector<std::vector<std::uint8_t>> out;
  auto net = std::make_shared<ivo::Net>(1, ivo::Net::Role::Server, 0x01100000, ivo::echoTranslatorFactory());
  // Passing null for the started, stopped and shared callbacks is allowed; the delivery function
  // is the one given here.
  ASSERT_EQ(net->startLocalDelivery({"x", "1-1"}, nullptr, nullptr,
                                    [&](const ivo::buffer &b) {
                                      out.push_back(b.bytes());
                                      return 0;
                                    },
                                    nullptr),
            0);
  // A 96-byte head plus 4 data bytes. BufferLength at byte 88 matches the single group of data
  // bytes starting at byte 96.
  std::vector<std::uint8_t> request(100, 0);
  request[20] = 3;
  request[88] = 4;  // BufferLength 4
  request[96] = 0xAB;
  EXPECT_EQ(net->deliverLocalPacket(net_bytes(request)), 0);
  std::vector<std::uint8_t> quiet = request;
  quiet[16] = 0x04;  // no response wanted
  EXPECT_EQ(net->deliverLocalPacket(net_bytes(quiet)), 0);
  // Two requests went in and one answer came out, so the request with 0x04 in byte 16 was taken
  // with result 0 but not answered.
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::uint8_t> want = request;
  // The request left its two leading size words at 0. The echo sets both to the full 100 bytes and
  // leaves the rest as it was, data included.
  want[0] = 100;
  want[4] = 100;
  EXPECT_EQ(out[0], want);
}

}  // namespace

// The client translator against a recording peer: what it sends for each
// kind of transfer, how answers become completion records, and what it does
// with unknown, late, cancelled and failing answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine_log.hpp"
#include "ivo/io_return.hpp"
#include "ivo/urb_helpers.hpp"
#include "ivo/usb_client.hpp"
#include "ivo/wunp.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ivousbd_engine_test::logHas;

void ct_put32(Bytes &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void ct_put64(Bytes &b, std::size_t at, std::uint64_t v) {
  ct_put32(b, at, static_cast<std::uint32_t>(v));
  ct_put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t ct_le32(const Bytes &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

constexpr std::uint32_t kCtrlIn = 2u << 30 | 0x80, kBulkOut2 = 3u << 30 | 2u << 15, kBulkIn1 = 3u << 30 | 1u << 15 | 0x80,
                        kIsoOut3 = 3u << 15;

// A transfer request record with `extra` bytes after the 32-byte head.
ivo::buffer ct_record(std::uint64_t context, std::uint32_t pipe, std::uint32_t length, const Bytes &extra) {
  Bytes b(32, 0);
  b.insert(b.end(), extra.begin(), extra.end());
  ct_put32(b, 0, static_cast<std::uint32_t>(b.size()));
  ct_put64(b, 8, context);
  ct_put32(b, 16, 5);
  ct_put32(b, 20, pipe);
  ct_put32(b, 28, length);
  ivo::buffer out;
  out.bytes() = b;
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivousbd_engine_test::logPath();
    client_.setClock([this] { return now_; });
    client_.start();
  }
  // The request packets sent, parsed.
  std::shared_ptr<ivo::WUNP_in> sent(std::size_t i) { return ivo::parseWunpPacket(sent_.at(i)); }
  // The answer of the far side: the request itself with a status, and
  // `in` bytes behind its URB.
  std::shared_ptr<ivo::WUNP_in> answer(std::size_t i, std::uint32_t usbd = 0, const Bytes &in = {}) {
    auto a = sent(i);
    auto &d = a->data.bytes();
    const std::size_t urb = d[0] | d[1] << 8;
    d.resize(urb);
    d.insert(d.end(), in.begin(), in.end());
    ct_put32(d, 4, usbd);
    if (!in.empty() && d.size() >= 40) ct_put32(d, 36, static_cast<std::uint32_t>(in.size()));
    return a;
  }
  ivo::Client::Completion record_into(std::vector<Bytes> &out) {
    return [&out](ivo::buffer b) { out.push_back(b.bytes()); };
  }

  std::vector<Bytes> sent_;
  int send_result_ = 0;
  double now_ = 100.0;
  ivo::Client client_{5, [this](const ivo::buffer &p) {
                        sent_.push_back(p.bytes());
                        return send_result_;
                      }};
};

TEST_F(ClientTest, AControlInTransferBecomesADescriptorRequestAndItsData) {
  std::vector<Bytes> done;
  const Bytes setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
  ASSERT_EQ(client_.enqueue(ct_record(0xC0FFEE, kCtrlIn, 18, setup), record_into(done)), 0);
  ASSERT_EQ(sent_.size(), 1u);
  auto q = sent(0);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->urb64);
  EXPECT_EQ(q->majorFunction, 0x0F);
  EXPECT_EQ(q->ioControlCode(), 0x00220003u);
  EXPECT_EQ(q->irp, 1u);
  // GET_DESCRIPTOR from the device: URB function 0x000B, the setup packet
  // behind the 128-byte head.
  EXPECT_EQ(q->data.bytes()[2], 0x0B);
  EXPECT_EQ(Bytes(q->data.bytes().begin() + 128, q->data.bytes().begin() + 136), setup);
  Bytes descriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x81, 0x07, 0x67, 0x55, 0, 1, 1, 2, 3, 1};
  client_.receive(answer(0, 0, descriptor));
  ASSERT_EQ(done.size(), 1u);
  const Bytes &c = done[0];
  EXPECT_EQ(ct_le32(c, 0), 18u + 32);
  EXPECT_EQ(ct_le32(c, 8), 0xC0FFEEu);
  EXPECT_EQ(ct_le32(c, 16), 5u);
  EXPECT_EQ(ct_le32(c, 20), 0u);
  EXPECT_EQ(ct_le32(c, 24), 18u);
  EXPECT_EQ(Bytes(c.begin() + 28, c.begin() + 46), descriptor);
  EXPECT_EQ(client_.urbState().model.vendor_product, 0x55670781u);
  EXPECT_TRUE(client_.outstandingIrps().empty());
}

TEST_F(ClientTest, BulkOutCompletesWithItsLengthAndStallsResetTheEndpoint) {
  client_.urbState().model.setPipeHandle(0x02, 0x1234);
  std::vector<Bytes> done;
  ASSERT_EQ(client_.enqueue(ct_record(1, kBulkOut2, 31, Bytes(31, 0x55)), record_into(done)), 0);
  client_.receive(answer(0));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ct_le32(done[0], 24), 31u);
  // A stalled transfer: the endpoint is reset (SYNC_RESET_PIPE of its
  // handle), the transfer completes with the stall's IOReturn.
  ASSERT_EQ(client_.enqueue(ct_record(2, kBulkOut2, 31, Bytes(31, 0x55)), record_into(done)), 0);
  client_.receive(answer(1, 0xC0000004));
  ASSERT_EQ(sent_.size(), 3u);
  auto reset = sent(2);
  EXPECT_EQ(reset->data.bytes()[2], 0x30);
  EXPECT_EQ(reset->data.bytes()[24], 0x34);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(ct_le32(done[1], 20), 0u);
}

TEST_F(ClientTest, UnknownPendingAndCancelledAnswers) {
  client_.urbState().model.setPipeHandle(0x81, 0x99);
  std::vector<Bytes> done;
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(client_.enqueue(ct_record(i, kBulkIn1, 512, {}), record_into(done)), 0);
  for (std::size_t i : {0, 1, 3}) client_.receive(answer(i));
  EXPECT_EQ(client_.outstandingIrps(), (std::vector<std::uint32_t>{3, 5}));
  auto stray = answer(0);
  stray->irp = 7;
  client_.receive(stray);
  EXPECT_TRUE(logHas("Unexpected irp 7, waiting for 3,5"));
  stray->irp = 8;
  stray->status = 0x103;
  client_.receive(stray);
  EXPECT_FALSE(logHas("Unexpected irp 8"));
  // A pending answer keeps the transfer waiting.
  auto pending = answer(2);
  pending->status = 0x103;
  client_.receive(pending);
  EXPECT_EQ(client_.outstandingIrps(), (std::vector<std::uint32_t>{3, 5}));
  // Cancelled: aborted at once, a cancel packet for its irp, the late
  // answer ignored.
  Bytes cancel(24, 0);
  ct_put32(cancel, 0, 24);
  ct_put32(cancel, 4, 3);
  ct_put64(cancel, 8, 5);
  ct_put32(cancel, 20, kBulkIn1);
  ivo::buffer c;
  c.bytes() = cancel;
  const std::size_t before = sent_.size();
  ASSERT_EQ(client_.dequeue(c), 0);
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(sent(before)->cancel, 1u);
  EXPECT_EQ(sent(before)->irp, 5u);
  EXPECT_EQ(ct_le32(done.back(), 20), 0xE00002EBu);
  client_.receive(answer(4));
  EXPECT_TRUE(logHas("Response ignored on cancelled irp 5"));
  // An unknown context: nothing sent.
  ct_put64(cancel, 8, 77);
  c.bytes() = cancel;
  EXPECT_EQ(client_.dequeue(c), 0);
  EXPECT_EQ(sent_.size(), before + 1);
}

// Bus-interface calls of the far side that answer no request: its
// isochronous OUT timer is taken quietly; any other call is unexpected
// twice over, as a call and as an irp nobody waits for.
TEST_F(ClientTest, CallsOfTheFarSideThatAnswerNoRequest) {
  client_.urbState().model.setPipeHandle(0x81, 0x99);
  std::vector<Bytes> done;
  ASSERT_EQ(client_.enqueue(ct_record(1, kBulkIn1, 512, {}), record_into(done)), 0);
  struct Case {
    std::uint32_t irp, index;
    bool unexpected;
  };
  for (const Case &c : {Case{0xFFFFFFF0u, 18, false}, Case{41, 5, true}}) {
    SCOPED_TRACE(c.index);
    auto call = std::make_shared<ivo::WUNP_in>();
    call->irp = c.irp;
    call->majorFunction = ivo::wunp::kIrpMjPnpCallback;
    call->information = 10;
    call->data.bytes().assign(ivo::wunp::kBusInterfaceCallSize, 0);
    ct_put32(call->data.bytes(), 0, c.index);
    client_.receive(call);
    const std::string irp = std::to_string(c.irp);
    EXPECT_EQ(logHas("Unexpected IRP_MJ_PNP_CALLBACK, irp " + irp), c.unexpected);
    EXPECT_EQ(logHas("Unexpected irp " + irp + ", waiting for 1"), c.unexpected);
  }
  EXPECT_EQ(client_.isochOutTimer(), 10u);
  EXPECT_TRUE(done.empty());
}

TEST_F(ClientTest, AnOverdueIsochronousOutIsCompletedByTheClient) {
  std::vector<Bytes> done;
  // Frame 0, two packets of 8 bytes, the data.
  Bytes iso(16, 0);
  ct_put32(iso, 8, 2);
  Bytes packets(16, 0);
  packets[4] = 8;
  packets[12] = 8;
  iso.insert(iso.end(), packets.begin(), packets.end());
  iso.insert(iso.end(), 16, 0xAB);
  ASSERT_EQ(client_.enqueue(ct_record(9, kIsoOut3, 16, iso), record_into(done)), 0);
  EXPECT_TRUE(done.empty());
  now_ += 0.05;
  client_.onTimer();
  EXPECT_TRUE(done.empty());
  now_ += 0.1;
  client_.onTimer();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ct_le32(done[0], 20), 0u);
  EXPECT_EQ(ct_le32(done[0], 40), 2u);
  client_.receive(answer(0));
  EXPECT_TRUE(logHas("Response ignored on cancelled irp 1"));
  EXPECT_EQ(done.size(), 1u);
  // Isochronous pipes are never reset.
  EXPECT_EQ(client_.resetEndpoint(kIsoOut3), EINVAL);
  EXPECT_EQ(client_.resetEndpoint(kBulkOut2), EINVAL);  // no handle yet
}

TEST_F(ClientTest, ThePhoneVendorRequestIsAnsweredLocally) {
  std::vector<Bytes> done;
  const Bytes setup = {0xC0, 0x45, 0, 0, 0, 0, 3, 0};
  ASSERT_EQ(client_.enqueue(ct_record(1, kCtrlIn, 3, setup), record_into(done)), 0);
  EXPECT_EQ(sent_.size(), 1u);  // another vendor: sent
  client_.urbState().model.vendor_product = 0x12A805AC;
  ASSERT_EQ(client_.enqueue(ct_record(2, kCtrlIn, 3, setup), record_into(done)), 0);
  EXPECT_EQ(sent_.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Bytes(done[0].begin() + 28, done[0].begin() + 31), (Bytes{3, 3, 5}));
}

TEST_F(ClientTest, AFailedSendForgetsTheRequestAndShutdownAbortsTheRest) {
  std::vector<Bytes> done;
  send_result_ = ENXIO;
  EXPECT_EQ(client_.enqueue(ct_record(1, kBulkIn1, 64, {}), record_into(done)), ENXIO);
  EXPECT_TRUE(client_.outstandingIrps().empty());
  send_result_ = 0;
  ASSERT_EQ(client_.enqueue(ct_record(2, kBulkIn1, 64, {}), record_into(done)), 0);
  client_.shutdown();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ct_le32(done[0], 20), 0xE00002EBu);
  EXPECT_TRUE(logHas("irps sent 2"));
}

// Traffic optimisation: OUT answered at once and sent without an answer,
// IN served from a stream that one standing auto-in request fills.
TEST_F(ClientTest, OptimisedBulkOutCompletesAtOnceUnanswered) {
  client_.setTrafficOptimisation(true);
  client_.urbState().model.setPipeHandle(0x02, 0x1234);
  std::vector<Bytes> done;
  ASSERT_EQ(client_.enqueue(ct_record(1, kBulkOut2, 512, Bytes(512, 0x33)), record_into(done)), 0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ct_le32(done[0], 20), 0u);
  EXPECT_EQ(ct_le32(done[0], 24), 512u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent(0)->noResponse);
  EXPECT_FALSE(sent(0)->autoIn);
  EXPECT_TRUE(client_.outstandingIrps().empty());
  // Should an answer come after all, it completes nothing twice.
  client_.receive(answer(0));
  EXPECT_EQ(done.size(), 1u);
}

TEST_F(ClientTest, OptimisedBulkInIsServedFromTheStream) {
  client_.setTrafficOptimisation(true);
  client_.urbState().model.setPipeHandle(0x81, 0x99);
  std::vector<Bytes> done;
  // The first IN transfer starts the stream: one request, auto-in.
  ASSERT_EQ(client_.enqueue(ct_record(1, kBulkIn1, 64, {}), record_into(done)), 0);
  ASSERT_EQ(sent_.size(), 1u);
  auto standing = sent(0);
  EXPECT_TRUE(standing->autoIn);
  EXPECT_EQ(standing->irp, 1u);
  EXPECT_TRUE(client_.outstandingIrps().empty());
  // A second one before any data waits and sends nothing.
  ASSERT_EQ(client_.enqueue(ct_record(2, kBulkIn1, 64, {}), record_into(done)), 0);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(done.empty());

  // 100 bytes arrive: the first takes 64, the second the other 36.
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  client_.receive(answer(0, 0, data));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(ct_le32(done[0], 8), 1u);
  EXPECT_EQ(ct_le32(done[0], 24), 64u);
  EXPECT_EQ(Bytes(done[0].begin() + 28, done[0].begin() + 92), Bytes(data.begin(), data.begin() + 64));
  EXPECT_EQ(ct_le32(done[1], 8), 2u);
  EXPECT_EQ(ct_le32(done[1], 24), 36u);
  EXPECT_EQ(Bytes(done[1].begin() + 28, done[1].begin() + 64), Bytes(data.begin() + 64, data.end()));

  // Data ahead of the transfers: 20 bytes wait, the next transfer takes
  // them at once without a request.
  client_.receive(answer(0, 0, Bytes(20, 0xEE)));
  EXPECT_EQ(done.size(), 2u);
  ASSERT_EQ(client_.enqueue(ct_record(3, kBulkIn1, 64, {}), record_into(done)), 0);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(ct_le32(done[2], 24), 20u);
  EXPECT_TRUE(logHas("[C] auto-in: completing urb immediately with 20 bytes"));
  EXPECT_EQ(sent_.size(), 1u);

  // Cancelling an IN transfer ends the stream: its waiting transfers are
  // dropped, the standing request is cancelled, and its next data has no
  // stream to go to.
  ASSERT_EQ(client_.enqueue(ct_record(4, kBulkIn1, 64, {}), record_into(done)), 0);
  Bytes cancel(24, 0);
  ct_put32(cancel, 0, 24);
  ct_put32(cancel, 4, 3);
  ct_put64(cancel, 8, 4);
  ct_put32(cancel, 20, kBulkIn1);
  ivo::buffer c;
  c.bytes() = cancel;
  ASSERT_EQ(client_.dequeue(c), 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent(1)->cancel, 1u);
  EXPECT_EQ(sent(1)->irp, 1u);
  EXPECT_EQ(done.size(), 3u);
  client_.receive(answer(0, 0, Bytes(8, 1)));
  EXPECT_TRUE(logHas("[C] auto-in: failed to complete irp 1 (no context)"));
  EXPECT_EQ(done.size(), 3u);
}

TEST_F(ClientTest, AStreamWhoseRequestCannotBeSentIsForgotten) {
  client_.setTrafficOptimisation(true);
  client_.urbState().model.setPipeHandle(0x81, 0x99);
  std::vector<Bytes> done;
  send_result_ = ENXIO;
  EXPECT_EQ(client_.enqueue(ct_record(1, kBulkIn1, 64, {}), record_into(done)), ENXIO);
  // The next transfer starts a stream of its own and sends its request.
  send_result_ = 0;
  ASSERT_EQ(client_.enqueue(ct_record(2, kBulkIn1, 64, {}), record_into(done)), 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(sent(1)->autoIn);
  client_.receive(answer(1, 0, Bytes(64, 9)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ct_le32(done[0], 8), 2u);  // the failed transfer is not completed
  client_.shutdown();
}

TEST_F(ClientTest, ShutdownDropsTheTransfersWaitingOnAStream) {
  client_.setTrafficOptimisation(true);
  client_.urbState().model.setPipeHandle(0x81, 0x99);
  std::vector<Bytes> done;
  ASSERT_EQ(client_.enqueue(ct_record(1, kBulkIn1, 64, {}), record_into(done)), 0);
  ASSERT_EQ(client_.enqueue(ct_record(2, kBulkIn1, 64, {}), record_into(done)), 0);
  client_.shutdown();
  EXPECT_TRUE(done.empty());
  // A later answer finds no stream.
  client_.receive(answer(0, 0, Bytes(8, 1)));
  EXPECT_TRUE(done.empty());
}

}  // namespace

namespace {

// A failed isochronous IN answer: traced by name with its frame and error
// count; a packet the server calls a bad start frame keeps the status the
// request gave it (none), the others complete with their own failure.
TEST_F(ClientTest, AFailedIsochronousAnswerIsNamedAndItsBadStartFramesKeepTheirStatus) {
  constexpr std::uint32_t kIsoIn1 = 1u << 15 | 0x80;
  std::vector<Bytes> done;
  Bytes iso(16, 0);
  ct_put32(iso, 0, 640);  // start frame
  ct_put32(iso, 8, 2);    // packets
  Bytes packets(16, 0);
  packets[4] = 8;
  packets[12] = 8;
  iso.insert(iso.end(), packets.begin(), packets.end());
  ASSERT_EQ(client_.enqueue(ct_record(11, kIsoIn1, 16, iso), record_into(done)), 0);
  auto a = answer(0, 0xC0000B00);
  auto &d = a->data.bytes();
  ASSERT_GE(d.size(), 164u);
  ct_put32(d, 128, 640);
  ct_put32(d, 136, 2);
  ct_put32(d, 140 + 8, 0xC0000A00);
  ct_put32(d, 152 + 8, 0xC0000011);
  client_.receive(a);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(logHas("irp 1, frame 640, errors 2, ISOCH_REQUEST_FAILED (status 0xc0000b00)"));
  EXPECT_EQ(ct_le32(done[0], 48), 0u);
  EXPECT_EQ(ct_le32(done[0], 56), static_cast<std::uint32_t>(ivo::usbdStatusToIOReturn(0xC0000011)));
  EXPECT_STREQ(ivo::usbdStatusName(0), "Success");
  EXPECT_STREQ(ivo::usbdStatusName(0x40000000), "Success");
  EXPECT_STREQ(ivo::usbdStatusName(0xC0100009), "BAD_ENDPOINT_ADDRESS");
  EXPECT_STREQ(ivo::usbdStatusName(0xC0000014), "<unknown>");
}

}  // namespace

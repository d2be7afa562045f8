// Message buffers, the write operation, the encoder and recovery requests.
#include <gtest/gtest.h>

#include "test_util.h"
#include "datagram/binary.h"
#include "wuk/datagram/encoder.h"
#include "wuk/datagram/recovery.h"
#include "wuk/datagram/write_op.h"

using namespace wuk::datagram;
using namespace wuk::datagram;

namespace {
// Leaves the delivery strategy at its default, which the debug text test below sees as Unreliable.
// The body is taken as it is: unlike the encoder's path, no length prefix or padding is added, so
// sizes in these tests are the vector sizes.
Message record(std::vector<std::uint8_t> body, std::vector<std::uint8_t> payload = {}) {
  Message m;
  m.body = MessageBuffer::from_control_message_data(std::move(body));
  m.payload = MessageBuffer::from_control_message_data(std::move(payload));
  m.status = MessageDeliveryStatus::Complete;
  return m;
}
// Blocks hold at most five data datagrams, each block with one correction. The split is evened out
// rather than filled up: 12 datagrams give three blocks of four, not 5, 5 and 2.
const DgramProfile kSendXor5{DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 5};

wuk::wire::ApplicationMessage send_app(std::vector<std::uint8_t> body, std::vector<std::uint8_t> payload = {}) {
  return wuk::wire::ApplicationMessage(
      wuk::wire::Metadata{wuk::wire::DeliveryStrategy::Unreliable, wuk::wire::DeliveryStatus::Complete},
      body.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(std::move(body)),
      payload.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(std::move(payload)));
}

IncomingRecoveryRequest acking(std::uint64_t pid, std::uint64_t id, const std::vector<std::uint8_t> &acked) {
  return dgtest::request_acking(pid, id, acked);
}
}  // namespace

TEST(MessageBuffers, SizesExpandAndAllocators) {
  auto alloc = control_messages_allocator();
  auto b = MessageBuffer::with_size(10, alloc);
  EXPECT_EQ(b.size(), 10u);
  for (auto x : b.data()) EXPECT_EQ(x, 0);
  b.data_mut()[0] = 7;
  // Growing does not carry the bytes over: the 7 written above reads back as 0, so a caller has to
  // size a buffer before filling it.
  b.expand(20);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(b.data()[0], 0);  // old contents are gone
  EXPECT_EQ(MessageBuffer::with_size(0, alloc).len32().value(), 0u);
  EXPECT_EQ(MessageBuffer().len32().value(), 0u);
  EXPECT_THROW(ForgetfulMessageBufferAllocator().alloc(1), wuk::Panic);

  auto &log = dgtest::LogCapture::get();
  log.clear();
  {
    // The inner scope matters: the buffer has to be destroyed before the log is searched, or the
    // "free of 3" line would not be there yet.
    auto w = MessageBuffer::with_size(3, std::make_shared<WarningDefaultMessageBufferAllocator>());
    EXPECT_EQ(w.size(), 3u);
  }
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Default allocator being used! alloc of 3"));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Default allocator being used! free of 3"));

  // A released buffer becomes shared bytes without a copy.
  auto c = MessageBuffer::with_size(4, alloc);
  // The address is taken before the move, since c gives up its storage to into_shared. Equal
  // addresses afterwards show that the storage was handed over.
  const auto *p = c.data().data();
  auto shared = MessageBuffer::into_shared(std::move(c));
  EXPECT_EQ(shared.data(), p);
  EXPECT_EQ(shared.size(), 4u);
}

TEST(MessageBuffers, Len32Limit) {
  // 0x80000000 bytes are never allocated for this: a read-only view of a
  // static range stands in for a buffer of that length.
  static const std::uint8_t byte = 0;
  // Only one byte really exists behind this view, so nothing here may read its data; len32 can
  // look at the length alone. The length is 2^31 = 2147483648, one more than the largest signed
  // 32-bit value.
  auto huge = MessageBuffer::from_shared(wuk::Bytes::from_static(&byte, 0x80000000ull));
  auto r = huge.len32();
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().to_string(), "invalid data: Message too large: 2147483648");
}

TEST(WriteOperation, SmallMessageMakesOneDataAndOneCorrection) {
  auto op = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(8, 0x11)), kSendXor5, 1200);
  ASSERT_TRUE(op.is_ok());
  auto &o = op.value();
  ASSERT_EQ(o.data_dgrams().size(), 1u);
  ASSERT_EQ(o.fec_dgrams().size(), 1u);
  const auto &d = o.data_dgrams()[0].bytes;
  const auto &c = o.fec_dgrams()[0].bytes;
  EXPECT_EQ(d.size(), 1200u);
  EXPECT_EQ(c.size(), 1200u);
  auto hd = DgramHeader::read(d.span()).value();
  auto hc = DgramHeader::read(c.span()).value();
  // Equal header lengths put both data areas at the same offset. The block has a single data
  // datagram, and the XOR over one item is that item, so the correction must repeat the data area
  // byte for byte.
  EXPECT_EQ(hd.len(), hc.len());
  EXPECT_TRUE(std::equal(d.data() + hd.len(), d.data() + 1200, c.data() + hc.len()));
  EXPECT_EQ(hc.fec->type, FecDgramType::ErrorCorrection1);
  EXPECT_EQ(hc.fec->blocks_in_message, 1);
  // The data area is zero beyond the message.
  for (std::size_t i = hd.len() + 8; i < 1200; ++i) ASSERT_EQ(d.data()[i], 0);
}

TEST(WriteOperation, SizeErrors) {
  std::size_t h = DgramHeader::precalc_len(5, DgramVersion::DataAndFec, 1, 8, 0);
  // The frame size is exactly the header size, 25 bytes, which leaves no room for data. This is
  // the largest frame that still fails for this 8-byte message.
  auto r = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(8)), kSendXor5, h);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "Datagram size is 0: (dgram_frame_size = 25, header_size = 25)");

  // Exactly 65,535 data datagrams fit; one byte more does not.
  const std::size_t d = 10;
  // 65535 areas of 10 bytes make 655350 bytes, and blocks of five give 65535 / 5 = 13107
  // corrections. One byte more would need datagram number 65536. The header length is the same for
  // both sizes, so hb + d leaves 10 bytes in each call.
  std::size_t body = 65535 * d;
  std::size_t hb = DgramHeader::precalc_len(5, DgramVersion::DataAndFec, 1, body, 0);
  auto ok = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(body)), kSendXor5, hb + d);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value().data_dgrams().size(), 65535u);
  EXPECT_EQ(ok.value().fec_dgrams().size(), 13107u);
  auto over = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(body + 1)), kSendXor5, hb + d);
  ASSERT_FALSE(over.is_ok());
  EXPECT_EQ(over.error().message(), "Message too large to be expressed in datagrams: 655351 (dgram_size = 10)");

  // Xor with a block length of 0 is refused by create itself, although the frame has plenty of
  // room for the one-byte message.
  auto bad_profile =
      DgramWriteOperation::create(5, 1, record({1}), {DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 0}, 1200);
  EXPECT_EQ(bad_profile.error().message(), "A Xor FEC is specified without fec block len");
}

TEST(WriteOperation, PlainProfileHasNoCorrection) {
  // A 118-byte frame leaves 100 bytes after an 18-byte header, so 300 bytes fill three datagrams
  // exactly. Indexes count from zero, which makes the last one 2.
  auto op = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(300)),
                                        {DgramFecAlgorithm::None, DgramVersion::PlainData, 0}, 118);
  ASSERT_TRUE(op.is_ok());
  EXPECT_EQ(op.value().fec_dgrams().size(), 0u);
  EXPECT_EQ(op.value().data_dgrams().size(), 3u);  // 100-byte data areas
  auto h = DgramHeader::read(op.value().data_dgrams()[2].bytes.span()).value();
  EXPECT_EQ(h.version, DgramVersion::PlainData);
  EXPECT_EQ(h.index, 2);
}

TEST(WriteOperation, RecoverSelectsMissingAndTheirBlocks) {
  // 12 datagrams: three blocks of four (0-3, 4-7, 8-11).
  std::size_t h = DgramHeader::precalc_len(5, DgramVersion::DataAndFec, 1, 1200, 0);
  // The frame is the precomputed header plus 100, so 1200 bytes split into 12 datagrams. The
  // header length depends on the message size, so it has to be computed for this very body length.
  auto op = DgramWriteOperation::create(5, 1, record(std::vector<std::uint8_t>(1200)), kSendXor5, h + 100);
  ASSERT_TRUE(op.is_ok());
  auto &o = op.value();
  ASSERT_EQ(o.data_dgrams().size(), 12u);
  std::vector<std::uint8_t> acked(12, 1);
  EXPECT_TRUE(o.recover(acking(5, 1, acked)).empty());
  // With nothing acknowledged the whole message goes out again: 12 data datagrams plus one
  // correction for each of the three blocks, 15 in total.
  auto all = o.recover(acking(5, 1, std::vector<std::uint8_t>(12, 0)));
  EXPECT_EQ(all.size(), 15u);
  acked[1] = 0;   // block 0
  acked[10] = 0;  // block 2
  // Datagrams 1 and 10 are missing, and with four to a block they lie in blocks 1 / 4 = 0 and 10 /
  // 4 = 2. The result lists the missing data first and then the corrections of those blocks; block
  // 1 lost nothing and adds none.
  auto some = o.recover(acking(5, 1, acked));
  ASSERT_EQ(some.size(), 4u);
  auto idx = [](const wuk::Bytes &b) { return DgramHeader::read(b.span()).value(); };
  EXPECT_EQ(idx(some[0]).index, 1);
  EXPECT_EQ(idx(some[1]).index, 10);
  EXPECT_EQ(idx(some[2]).fec->block, 0);
  EXPECT_EQ(idx(some[2]).fec->type, FecDgramType::ErrorCorrection1);
  EXPECT_EQ(idx(some[3]).fec->block, 2);
  // Recovered datagrams are the very buffers first sent.
  EXPECT_TRUE(some[0].shares_storage_with(o.data_dgrams()[0].bytes));
}

// The body area is an 8-byte length prefix, the body, and zeros up to a multiple of 8. A body of 5
// takes 8 + 8 = 16 bytes, a body of 9 takes 8 + 16 = 24, and an empty one still takes the 8 of the
// prefix. The payload is not padded.
TEST(Encoder, BodyAreaLayout) {
  struct Case {
    std::size_t body;
    std::size_t area;
  } cases[] = {{5, 16}, {8, 16}, {0, 8}, {9, 24}};
  for (const auto &c : cases) {
    Encoder enc(5);
    std::vector<std::uint8_t> body(c.body, 0xAB);
    // encode_message returns an error or nothing, so a false result means success here and in the
    // tests below.
    ASSERT_FALSE(enc.encode_message(send_app(body, {1, 2, 3}), 1200));
    auto h = DgramHeader::read(enc.output()[0].bytes.span()).value();
    EXPECT_EQ(h.message_body_size, c.area) << c.body;
    EXPECT_EQ(h.message_payload_size, 3u);
    const auto *area = enc.output()[0].bytes.data() + h.len();
    // The prefix is one little-endian 64-bit value with the body length in the low half and the
    // payload length in the high half. For a body of 5 and a payload of 3 it is
    // 0x0000000300000005. It holds the unpadded length, so the padding can be told from the body.
    EXPECT_EQ(binary::read_u64_le({area, 8}), c.body | (3ull << 32));
    for (std::size_t i = 0; i < c.body; ++i) EXPECT_EQ(area[8 + i], 0xAB);
    for (std::size_t i = 8 + c.body; i < c.area; ++i) EXPECT_EQ(area[i], 0);
    EXPECT_EQ(area[c.area], 1);  // the payload follows the padded body
  }
}

TEST(Encoder, FiveThousandByteBodyExample) {
  Encoder enc(5);
  // The area is 8 + 5000 = 5008 bytes, already a multiple of 8. Each frame has 1200 - 26 = 1174
  // bytes for data, so five data datagrams are needed (four hold 4696), and one block of five adds
  // one correction.
  ASSERT_FALSE(enc.encode_message(send_app(std::vector<std::uint8_t>(5000, 1)), 1200));
  ASSERT_EQ(enc.output().size(), 6u);
  std::vector<int> order;
  for (const auto &d : enc.output()) {
    EXPECT_EQ(d.bytes.size(), 1200u);
    auto h = DgramHeader::read(d.bytes.span()).value();
    EXPECT_EQ(h.len(), 26u);
    EXPECT_EQ(h.dgram_size, 1174);
    EXPECT_EQ(h.message_body_size, 5008u);
    EXPECT_EQ(h.id, 1u);
    // A correction is recorded as -1, so the comparison below also fixes its place: after all the
    // data of the message.
    order.push_back(h.is_data() ? h.index : -1);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
  EXPECT_EQ(enc.next_message_id(), 2u);
}

TEST(Encoder, FailuresKeepStateAndIdsAdvanceOnSuccess) {
  Encoder enc(5);
  ASSERT_FALSE(enc.encode_message(send_app({1}), 1200));
  // A failed call drops the output of the message before, so stale datagrams cannot be sent twice,
  // but it uses up no id and leaves message 1 as the latest, still open to recovery.
  auto err = enc.encode_message(send_app({1, 2}), 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->to_string(), "message does not fit datagrams (body len: 2, payload len: 0, datagram frame max size: 10)");
  EXPECT_EQ(err->cause.message(), "Datagram size is 0: (dgram_frame_size = 10, header_size = 25)");
  EXPECT_TRUE(enc.output().empty());
  EXPECT_EQ(enc.next_message_id(), 2u);
  EXPECT_EQ(enc.latest()->message_id(), 1u);
  ASSERT_FALSE(enc.encode_message(send_app({1}), 1200));
  EXPECT_EQ(DgramHeader::read(enc.output()[0].bytes.span()).value().id, 2u);
}

TEST(Encoder, RecoveryRequestsAndResponses) {
  Encoder enc(5);
  ASSERT_FALSE(enc.encode_message(send_app({1}), 1200));
  ASSERT_FALSE(enc.encode_message(send_app({2}), 1200));
  // The return value tells whether the request matched the latest message in stream, id and
  // datagram count, not whether there is something to send. A fully acknowledged request therefore
  // gives true with an empty output, and an unacknowledged one gives the data datagram and its
  // correction.
  EXPECT_FALSE(enc.encode_recovery_response(acking(5, 1, {0})));  // not the latest message
  EXPECT_TRUE(enc.output().empty());
  EXPECT_FALSE(enc.encode_recovery_response(acking(6, 2, {0})));  // another stream
  EXPECT_FALSE(enc.encode_recovery_response(acking(5, 2, {0, 0})));  // another datagram count
  EXPECT_TRUE(enc.encode_recovery_response(acking(5, 2, {1})));
  EXPECT_TRUE(enc.output().empty());
  EXPECT_TRUE(enc.encode_recovery_response(acking(5, 2, {0})));
  EXPECT_EQ(enc.output().size(), 2u);
  // A recovery request replaces the two datagrams left in the output and goes out as one datagram
  // with its bytes unchanged.
  enc.encode_recovery_request(LocalRecoveryRequest{{9, 9, 9}});
  ASSERT_EQ(enc.output().size(), 1u);
  EXPECT_EQ(enc.output()[0].bytes.size(), 3u);
}

TEST(Recovery, SelectiveRequestMap) {
  // 700 bytes in areas of 100 make seven datagrams, the count that the received flags have to
  // match. The six flags at the end of this test are refused for that reason.
  DgramHeader h = DgramHeader::new_plain(5, 3, 700, 0, 0, 100).value();
  h.version = DgramVersion::DataAndFec;
  h.fec = FecHeader{DgramFecAlgorithm::Xor, FecDgramType::Data, 4, 0, 0, 2};
  std::vector<std::uint8_t> received = {1, 1, 1, 0, 1, 0, 1};
  auto r = OutgoingRecoveryRequest::create(h, received);
  ASSERT_TRUE(r.is_ok());
  auto &req = r.value();
  std::size_t l = DgramHeader::precalc_len(5, DgramVersion::Recovery, 3, 700, 0);
  // After the header come one mode byte and a map of fixed size: 512 bytes, one bit for each of
  // 4096 datagrams, however few the message has.
  ASSERT_EQ(req.bytes.size(), l + 513);
  EXPECT_EQ(req.bytes[1], 2);  // version Recovery
  EXPECT_EQ(req.bytes[l], 1);
  // Bit i of the map, counted from the lowest, stands for datagram i. The flags 1, 1, 1, 0, 1, 0,
  // 1 set bits 0, 1, 2, 4 and 6, which is 0x57.
  EXPECT_EQ(req.bytes[l + 1], 0x57);
  for (std::size_t i = l + 2; i < req.bytes.size(); ++i) ASSERT_EQ(req.bytes[i], 0);
  EXPECT_EQ(req.missing, 2u);
  EXPECT_EQ(req.debug(), "[OutgoingRecoveryRequest for message 3 of 2/7 dgrams]");

  auto parsed_h = DgramHeader::read(req.bytes).value();
  auto in = IncomingRecoveryRequest::create(parsed_h, req.bytes);
  ASSERT_TRUE(in.is_ok());
  EXPECT_EQ(dgtest::ack_flags(in.value()), received);
  EXPECT_EQ(in.value().missing, 2u);
  EXPECT_EQ(in.value().debug(), "[IncomingRecoveryRequest for message 3 of 2/7 dgrams]");
  auto &log = dgtest::LogCapture::get();
  log.clear();
  // Index 7 is one past the last datagram. It counts as acknowledged, with a warning, so a
  // datagram that does not exist is not taken for a missing one.
  EXPECT_TRUE(in.value().is_acked(7));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Tried to access dgram after array end on acked dgrams array"));

  auto wrong = OutgoingRecoveryRequest::create(h, std::vector<std::uint8_t>(6, 1));
  EXPECT_EQ(wrong.error().message(), "Cannot create recovery request with different datagram counts (6 vs 7)");
}

TEST(Recovery, EverythingModeAndParseErrors) {
  DgramHeader big = DgramHeader::new_plain(5, 4, 500000, 0, 0, 100).value();  // 5000 datagrams
  // 5000 datagrams do not fit the map of 4096 bits, so the request falls back to mode 0, a single
  // byte without a map. What was received is lost on the way: all 5000 flags are set here, yet the
  // parsed request counts 5000 as missing.
  auto r = OutgoingRecoveryRequest::create(big, std::vector<std::uint8_t>(5000, 1));
  ASSERT_TRUE(r.is_ok());
  std::size_t l = big.len();
  ASSERT_EQ(r.value().bytes.size(), l + 1);
  EXPECT_EQ(r.value().bytes[l], 0);
  auto hb = DgramHeader::read(r.value().bytes).value();
  auto in = IncomingRecoveryRequest::create(hb, r.value().bytes);
  ASSERT_TRUE(in.is_ok());
  EXPECT_EQ(in.value().missing, 5000u);

  DgramHeader small = DgramHeader::new_plain(5, 3, 700, 0, 0, 100).value();
  auto sel = OutgoingRecoveryRequest::create(small, std::vector<std::uint8_t>(7, 0)).value().bytes;
  auto hs = DgramHeader::read(sel).value();
  // Offset of the mode byte. The cases start from a valid request and break one thing each: the
  // mode byte cut off, only 100 of the 512 map bytes kept, or an unknown mode value.
  std::size_t ls = hs.len();
  struct Case {
    std::vector<std::uint8_t> bytes;
    DgramHeader h;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(sel.begin(), sel.begin() + ls), hs,
       "Datagram is shorter than recovery message minimum size"},
      {std::vector<std::uint8_t>(sel.begin(), sel.begin() + ls + 1 + 100), hs,
       "Datagram is shorter than recovery message size in selective mode"},
      {[&] {
         auto v = sel;
         v[ls] = 2;
         return v;
       }(),
       hs, "Unrecognized mode in recovery message: 2"},
  };
  for (const auto &c : cases) {
    auto e = IncomingRecoveryRequest::create(c.h, c.bytes);
    ASSERT_FALSE(e.is_ok()) << c.error;
    EXPECT_EQ(e.error().message(), c.error);
  }
  // A selective map for a message of 4096 or more datagrams is refused.
  DgramHeader many = DgramHeader::new_plain(5, 3, 409600, 0, 0, 100).value();
  many.version = DgramVersion::Recovery;
  // The buffer has the full selective size, so the length checks pass and the datagram count,
  // 409600 / 100 = 4096, is what gets refused.
  std::vector<std::uint8_t> bytes(many.len() + 513, 0);
  ASSERT_TRUE(many.write(bytes).is_ok());
  bytes[many.len()] = 1;
  EXPECT_EQ(IncomingRecoveryRequest::create(many, bytes).error().message(),
            "Too many datagrams for a recovery message size in selective mode");
}

TEST(MessageRecord, DebugTextAndWriteOutcomeLogging) {
  auto m = record(std::vector<std::uint8_t>(16), std::vector<std::uint8_t>(3));
  EXPECT_EQ(m.debug(), "[Message delivery:Unreliable status:Complete body:16 payload:3]");
  auto &log = dgtest::LogCapture::get();
  log.clear();
  ControlMessageWriteRequest req;
  req.completed(std::move(m));
  EXPECT_TRUE(log.has(wuk::log::Level::Trace, "Control message was written successfully"));
  // The same request object takes either outcome: a Message is logged at trace level, an Error at
  // warning level with its text appended.
  req.completed(Error::invalid_data("boom"));
  EXPECT_TRUE(log.has(wuk::log::Level::Warn, "Error writing control message: invalid data: boom"));
}

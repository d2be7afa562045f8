// The datagram decoder: order of what it hands out, unpacking of released
// messages, legacy control datagrams, limits and its expiry timer.
#include <gtest/gtest.h>

#include <random>

#include "manual_clock.h"
#include "test_util.h"
#include "datagram/binary.h"
#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"
#include "datagram/legacy_control.h"
#include "wuk/runtime/runtime.h"

using namespace wuk::datagram;
using namespace wuk::datagram;
using namespace std::chrono_literals;
using wuk::log::Level;
using wuk::datagram::binary::read_u64_varlen;

namespace {
// Drives the decoder with datagrams from the real encoder or built by hand, and checks what each
// poll hands out and in which order. A test accumulates datagrams, moves a manual clock forward
// where a wait has to pass, and polls; the clock decides when a recovery request is due or an
// older message is given up. The fixture shares one limits object with its decoder and reads
// dropped input from the captured log. The later tests use a real runtime for the timer, or fresh
// decoders for headers with integers longer than needed.
constexpr std::uint64_t kDecoderPid = 9;

using dgtest::ManualClock;
DecoderRuntime manual(ManualClock *c) { return dgtest::manual_runtime(c); }

// Callers must pass bytes with a complete preamble of a known version, since the result is
// dereferenced.
DatagramRawPreamble preamble(wuk::Bytes bytes) {
  auto p = DatagramRaw::try_decode_preamble(DatagramRaw{std::move(bytes)});
  EXPECT_TRUE(p);
  return std::move(*p);
}

// Builds an unreliable message. Empty vectors become default chunks, so no empty chunk is made
// from them.
wuk::wire::ApplicationMessage app(std::vector<std::uint8_t> body, std::vector<std::uint8_t> payload = {}) {
  return wuk::wire::ApplicationMessage(
      wuk::wire::Metadata{wuk::wire::DeliveryStrategy::Unreliable, wuk::wire::DeliveryStatus::Complete},
      body.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(std::move(body)),
      payload.empty() ? wuk::MemoryChunks() : wuk::MemoryChunks::from_vector(std::move(payload)));
}

// A legacy control datagram is the preamble followed directly by protobuf, with no datagram
// header. The protocol id is below 64 and so fits in the single byte written here.
std::vector<std::uint8_t> legacy(std::vector<std::uint8_t> protobuf) {
  std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(kDecoderPid), 0x03};
  d.insert(d.end(), protobuf.begin(), protobuf.end());
  return d;
}

// Writes the protobuf by hand. A key is the field number times 8 plus the wire type: 0x09 is field
// 1 as a fixed 64-bit value, 0x11 field 2 of the same type, 0x0A field 1 with a length. The inner
// message is 9 + 9 = 18 bytes, so its length fits in one byte.
std::vector<std::uint8_t> stats_protobuf(std::uint64_t id, std::uint64_t rtt_ms) {
  std::vector<std::uint8_t> inner = {0x09};
  for (int i = 0; i < 8; ++i) inner.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  inner.push_back(0x11);
  for (int i = 0; i < 8; ++i) inner.push_back(static_cast<std::uint8_t>(rtt_ms >> (8 * i)));
  std::vector<std::uint8_t> outer = {0x0A, static_cast<std::uint8_t>(inner.size())};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

// Datagrams of a message whose body area is given as is (no framing added).
std::vector<wuk::Bytes> raw_message(std::uint64_t id, std::vector<std::uint8_t> area,
                                     std::vector<std::uint8_t> payload = {}) {
  Message rec;
  rec.body = MessageBuffer::from_control_message_data(std::move(area));
  rec.payload = MessageBuffer::from_control_message_data(std::move(payload));
  // Uses the encoder's own profile and splitting, so a malformed area still travels in well-formed
  // datagrams and is judged when it is unpacked.
  auto op = DgramWriteOperation::create(kDecoderPid, id, rec, Encoder::kProfile, 1200);
  EXPECT_TRUE(op.is_ok());
  return op.value().iter();
}

struct DecoderTest : ::testing::Test {
  ManualClock clock{5000s};
  std::shared_ptr<wuk::wire::DecoderLimits> limits = wuk::wire::DecoderLimits::create();
  // Members are built in the order they are declared, so the clock and the limits must stay above
  // the decoder that takes them.
  Decoder decoder{limits, manual(&clock)};
  wuk::rt::Waker waker;
  wuk::rt::Context cx{waker};
  // The capture is shared between tests, which is why SetUp clears it.
  dgtest::LogCapture &log = dgtest::LogCapture::get();

  void SetUp() override {
    log.clear();
    // Fresh limits allow no payload at all, so tests that send one need a trusted peer.
    limits->mark_peer_as_trusted();
  }
  // accumulate returns an error when a limit is exceeded. A datagram dropped as malformed returns
  // none, so this check also holds for the tests that feed bad input.
  void feed(const wuk::Bytes &b) { EXPECT_FALSE(decoder.accumulate(preamble(b))); }
  void feed_all(const std::vector<DatagramRaw> &v) {
    for (const auto &d : v) feed(d.bytes);
  }
  DecoderPoll poll() { return decoder.poll_next_message(cx); }
};
}  // namespace

// Body and payload are both larger than one datagram, so they are split and put together again.
// The counting patterns make a fragment at the wrong position visible in most places. Nothing is
// left in flight afterwards, so the last poll arms no timer.
TEST_F(DecoderTest, RoundTripThroughTheEncoder) {
  Encoder enc(kDecoderPid);
  std::vector<std::uint8_t> body(5000), payload(7000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_FALSE(enc.encode_message(app(body, payload), 1200));
  feed_all(enc.output());
  auto p = poll();
  ASSERT_EQ(p.kind, DecoderPoll::Kind::TransportMessage);
  const wuk::wire::ApplicationMessage *m = p.message->application();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->metadata().delivery_strategy, wuk::wire::DeliveryStrategy::Unreliable);
  EXPECT_EQ(m->metadata().delivery_status, wuk::wire::DeliveryStatus::Complete);
  EXPECT_TRUE(m->body().to_contiguous() == wuk::Bytes::from_vector(body));
  EXPECT_TRUE(m->payload().to_contiguous() == wuk::Bytes::from_vector(payload));
  EXPECT_EQ(poll().kind, DecoderPoll::Kind::NotReady);
}

// The order of feeding differs from the expected order, which shows that priority and not arrival
// decides.
TEST_F(DecoderTest, ControlBeforePeerRequestBeforeOwnRequestBeforeMessages) {
  // A peer recovery request for message 1, a legacy control datagram, and an
  // incomplete newest message whose recovery wait has passed.
  DgramHeader h = DgramHeader::new_plain(kDecoderPid, 1, 16, 0, 0, 100).value();
  // A peer's request is a header for the message it wants plus the request bytes, here one zero
  // byte.
  auto req = OutgoingRecoveryRequest::create(h, std::vector<std::uint8_t>(1, 0)).value();
  feed(wuk::Bytes::from_vector(req.bytes));
  feed(wuk::Bytes::from_vector(legacy(stats_protobuf(2, 250))));
  Encoder enc(kDecoderPid);
  ASSERT_FALSE(enc.encode_message(app(std::vector<std::uint8_t>(3000, 1)), 1200));
  // 3000 bytes do not fit in one datagram of 1200, so the message stays incomplete.
  feed(enc.output()[0].bytes);
  clock.now += 64ms;

  auto first = poll();
  ASSERT_EQ(first.kind, DecoderPoll::Kind::TransportMessage);
  const auto *stats = first.message->control()->get_if<wuk::wire::IntermediateNetworkStats>();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->intermediate_id, 2u);
  EXPECT_EQ(stats->rtt, wuk::wire::Duration::from_millis(250));
  auto second = poll();
  ASSERT_EQ(second.kind, DecoderPoll::Kind::PeerRecoveryRequest);
  EXPECT_EQ(second.remote->request.id, 1u);
  auto third = poll();
  ASSERT_EQ(third.kind, DecoderPoll::Kind::OwnRecoveryRequest);
  // The request is a Recovery datagram of this stream for message 1.
  auto parsed = DatagramRaw::try_decode_preamble(std::move(*third.local).into_datagram_raw());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, DgramVersion::Recovery);
  EXPECT_EQ(parsed->protocol_id, kDecoderPid);
  // Nothing else until the next recovery wait: the timer is armed.
  EXPECT_EQ(poll().kind, DecoderPoll::Kind::NotReadyTimerArmed);
}

// Follows one recovery from end to end: an incomplete message arms the timer, the request becomes
// due, the encoder answers it and the message is completed.
TEST_F(DecoderTest, TimerWakesForTheNextRecoveryRequest) {
  Encoder enc(kDecoderPid);
  ASSERT_FALSE(enc.encode_message(app(std::vector<std::uint8_t>(3000, 1)), 1200));
  feed(enc.output()[0].bytes);
  EXPECT_EQ(poll().kind, DecoderPoll::Kind::NotReadyTimerArmed);
  EXPECT_EQ(clock.armed, 1);
  clock.now += 64ms;  // the sleep is ready at the next poll
  auto p = poll();
  EXPECT_EQ(p.kind, DecoderPoll::Kind::OwnRecoveryRequest);
  // The sender answers from its latest write operation; the receiver completes.
  auto in_h = DgramHeader::read(p.local->request).value();
  auto in = IncomingRecoveryRequest::create(in_h, p.local->request).value();
  ASSERT_TRUE(enc.encode_recovery_response(in));
  feed_all(enc.output());
  auto m = poll();
  ASSERT_EQ(m.kind, DecoderPoll::Kind::TransportMessage);
  EXPECT_EQ(m.message->application()->metadata().delivery_status, wuk::wire::DeliveryStatus::Complete);
  EXPECT_EQ(m.message->application()->body().total_len(), 3000u);
}

// With a newer message complete, older ones are given up after a short wait and handed out by
// rising id: first the one of which nothing arrived, then the partial one, then the complete one.
TEST_F(DecoderTest, LostAndIncompleteMessages) {
  Encoder enc(kDecoderPid);
  // The next encode replaces the encoder's output, so these datagrams are not fed.
  ASSERT_FALSE(enc.encode_message(app({1}), 1200));     // id 1: never arrives
  ASSERT_FALSE(enc.encode_message(app(std::vector<std::uint8_t>(8), std::vector<std::uint8_t>(5000, 7)), 1200));
  auto second = enc.take_output();  // id 2: body fragment and some payload
  feed(second[0].bytes);
  feed(second[2].bytes);
  ASSERT_FALSE(enc.encode_message(app({3}), 1200));  // id 3 complete
  feed_all(enc.output());
  clock.now += 16ms;
  auto lost = poll();
  ASSERT_EQ(lost.kind, DecoderPoll::Kind::TransportMessage);
  EXPECT_EQ(lost.message->application()->metadata().delivery_status, wuk::wire::DeliveryStatus::Lost);
  EXPECT_EQ(lost.message->application()->body().total_len(), 0u);
  auto incomplete = poll();
  ASSERT_EQ(incomplete.kind, DecoderPoll::Kind::TransportMessage);
  const auto *m = incomplete.message->application();
  EXPECT_EQ(m->metadata().delivery_status, wuk::wire::DeliveryStatus::Incomplete);
  // The payload keeps its full length although just a part of it arrived; the status is what tells
  // the reader about the gap.
  EXPECT_EQ(m->payload().total_len(), 5000u);
  auto complete = poll();
  EXPECT_EQ(complete.message->application()->metadata().delivery_status, wuk::wire::DeliveryStatus::Complete);
}

// The body area starts with 8 bytes: the body length and the payload size, each 32 bits with the
// low byte first. The body is padded to a multiple of 8, so a length of 5 needs an area of 16 and
// the 13 given are refused. In the last case the first word is 0xFFFF0001, a control marker with a
// version the decoder does not know.
TEST_F(DecoderTest, MalformedFramingIsDropped) {
  struct Case {
    std::vector<std::uint8_t> area;
    std::vector<std::uint8_t> payload;
    std::string log;
  } cases[] = {
      {{5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, {}, "Datagram message body is not aligned as its header claims. Discarded"},
      {{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {1}, "Datagram message payload size disagrees with its header. Discarded"},
      {{1, 2, 3}, {}, "Datagram message is shorter than a message header. Discarded"},
      {{1, 0, 0xFF, 0xFF, 0, 0, 0, 0}, {}, "Received an unknown control message version. Discarded"},
  };
  std::uint64_t id = 1;
  for (const auto &c : cases) {
    log.clear();
    // A new id per case makes it a new message for the decoder, which is shared by the whole
    // table.
    for (const auto &d : raw_message(id++, c.area, c.payload)) feed(d);
    EXPECT_EQ(poll().kind, DecoderPoll::Kind::NotReady) << c.log;
    // An unknown control version is logged at trace level, a malformed area at debug level.
    EXPECT_TRUE(log.has(c.log.find("unknown") != std::string::npos ? Level::Trace : Level::Debug, c.log)) << log.dump();
  }
}

TEST_F(DecoderTest, ControlMessageInsideADatagram) {
  auto encoded = wuk::wire::ControlMessage(wuk::wire::IntermediateNetworkStats::with_proto(3, 20)).encode_bytes();
  // The first word 0xFFFF0000 marks control message version 0, and the length follows where an
  // application message has its payload size.
  std::vector<std::uint8_t> area = {0, 0, 0xFF, 0xFF};
  std::uint32_t len = static_cast<std::uint32_t>(encoded.size());
  for (int i = 0; i < 4; ++i) area.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  area.insert(area.end(), encoded.begin(), encoded.end());
  // Rounds the content up to a multiple of 8 behind the 8 header bytes. A length of 18 gives (18 +
  // 7) / 8 * 8 = 24, so an area of 32.
  area.resize(8 + (len + 7) / 8 * 8, 0);
  for (const auto &d : raw_message(1, area)) feed(d);
  auto p = poll();
  ASSERT_EQ(p.kind, DecoderPoll::Kind::TransportMessage);
  ASSERT_TRUE(p.message->control());
  EXPECT_EQ(p.message->control()->get_if<wuk::wire::IntermediateNetworkStats>()->intermediate_id, 3u);
}

// The encoder puts body and payload in separate datagrams. The first already announces a payload
// of 3 bytes, more than the 0 allowed, so it is refused. Once the peer is trusted the same decoder
// takes the second, because it looks at the shared limits again.
TEST_F(DecoderTest, LimitsComeFromTheSharedObjectAtEachDatagram) {
  auto fresh = wuk::wire::DecoderLimits::create();  // body 65,536, payload 0
  Decoder d(fresh, manual(&clock));
  Encoder enc(kDecoderPid);
  ASSERT_FALSE(enc.encode_message(app({1}, {1, 2, 3}), 1200));
  auto err = d.accumulate(preamble(enc.output()[0].bytes));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, wuk::wire::DecoderError::Kind::TooBig);
  EXPECT_EQ(err->body_required, 0u);
  fresh->mark_peer_as_trusted();
  EXPECT_FALSE(d.accumulate(preamble(enc.output()[1].bytes)));
}

// Legacy control datagrams are decoded as they are accumulated: the log entry for the last one is
// there without a poll. Bad ones are logged and dropped, and the caller gets no error.
TEST_F(DecoderTest, LegacyControlDatagrams) {
  feed(wuk::Bytes::from_vector(legacy(stats_protobuf(1, 1500))));
  auto p = poll();
  ASSERT_EQ(p.kind, DecoderPoll::Kind::TransportMessage);
  EXPECT_EQ(p.message->control()->get_if<wuk::wire::IntermediateNetworkStats>()->rtt,
            wuk::wire::Duration::from_millis(1500));
  feed(wuk::Bytes::from_vector(legacy({})));
  EXPECT_EQ(poll().kind, DecoderPoll::Kind::NotReady);
  EXPECT_TRUE(log.has(Level::Trace, "Empty control datagram. Discarded"));
  // 0x08 is field 1 sent as a varint where a length was expected.
  feed(wuk::Bytes::from_vector(legacy({0x08, 0x01})));
  EXPECT_TRUE(log.has(Level::Debug, "Cannot decode control datagram: failed to decode Protobuf message: "
                                    "ControlDatagram.body: invalid wire type: Varint (expected LengthDelimited). "
                                    "Discarded"));
}

TEST(LegacyControl, Decoding) {
  auto ok = ControlDatagram::decode(stats_protobuf(7, 250));
  ASSERT_TRUE(ok.is_ok());
  ASSERT_TRUE(ok.value().body);
  EXPECT_EQ(ok.value().body->intermediate_id, 7u);
  EXPECT_EQ(ok.value().body->rtt_ms, 250u);
  // Field 1 of the inner message as a varint names both messages.
  auto bad = ControlDatagram::decode(std::vector<std::uint8_t>{0x0A, 0x02, 0x08, 0x01});
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().message(),
            "failed to decode Protobuf message: IntermediateNetworkStats.intermediate_id: ControlDatagram.body: "
            "invalid wire type: Varint (expected SixtyFourBit)");
  // Unknown fields are skipped; a second body merges into the first.
  auto extra = stats_protobuf(1, 2);
  extra.insert(extra.end(), {0x10, 0x05});  // field 2, varint
  // This second body carries just field 2 with the value 9, so after the merge the id is still 1
  // and the time changes from 2 to 9.
  auto second = std::vector<std::uint8_t>{0x0A, 0x09, 0x11, 9, 0, 0, 0, 0, 0, 0, 0};
  extra.insert(extra.end(), second.begin(), second.end());
  auto merged = ControlDatagram::decode(extra);
  ASSERT_TRUE(merged.is_ok());
  EXPECT_EQ(merged.value().body->intermediate_id, 1u);
  EXPECT_EQ(merged.value().body->rtt_ms, 9u);
  // Empty input is a valid message without a body, not an error.
  EXPECT_FALSE(ControlDatagram::decode({}).value().body);
  // The length claims 5 bytes and one follows.
  EXPECT_FALSE(ControlDatagram::decode(std::vector<std::uint8_t>{0x0A, 0x05, 0x09}).is_ok());
  // Keys and lengths in their longer forms (here 6 bytes, which the codec
  // underneath does not read) decode as the shortest forms do.
  auto longer = std::vector<std::uint8_t>{0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x97, 0x80, 0x80, 0x80, 0x80, 0x00,
                                          0x89, 0x80, 0x80, 0x80, 0x80, 0x00, 7, 0, 0, 0, 0, 0, 0, 0,
                                          0x11, 250, 0, 0, 0, 0, 0, 0, 0};
  // The padded keys are 0x0A and 0x09, and the padded length is 0x17 = 23: a key of 6 bytes and
  // its 8-byte value, then a key of 1 byte and its 8-byte value.
  auto long_ok = ControlDatagram::decode(longer);
  ASSERT_TRUE(long_ok) << long_ok.error().message();
  ASSERT_TRUE(long_ok.value().body);
  EXPECT_EQ(long_ok.value().body->intermediate_id, 7u);
  EXPECT_EQ(long_ok.value().body->rtt_ms, 250u);
}

// With the runtime's own clock and sleep, the armed timer wakes the task that
// polled, which then gets the recovery request of the incomplete message.
TEST(DecoderOnRuntime, SleepWakesThePollingTask) {
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{1, "dgram-test", 1});
  // The peer is not marked as trusted; a body of 3000 without payload fits the default limits.
  auto limits = wuk::wire::DecoderLimits::create();
  Decoder decoder(limits);
  Encoder enc(kDecoderPid);
  ASSERT_FALSE(enc.encode_message(app(std::vector<std::uint8_t>(3000, 1)), 1200));
  int armed = 0;
  auto kind = rt.block_on(wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<int> {
    // The closure runs again after each wake-up, so the datagram is fed just until the timer has
    // been armed.
    if (armed == 0) (void)decoder.accumulate(preamble(enc.output()[0].bytes));
    auto p = decoder.poll_next_message(cx);
    // Returning pending hands control back to the runtime. From here the decoder's sleep has to
    // wake this task, or block_on would not return.
    if (p.kind == DecoderPoll::Kind::NotReadyTimerArmed) {
      ++armed;
      return wuk::rt::pending;
    }
    return static_cast<int>(p.kind);
  }));
  EXPECT_EQ(kind, static_cast<int>(DecoderPoll::Kind::OwnRecoveryRequest));
  // A lower bound, because the task may be polled more than once before the wait is over.
  EXPECT_GE(armed, 1);
}

TEST_F(DecoderTest, NonMinimalIdIsRefusedNotReadInsideTheHeader) {
  // Message 1 with the body "hi", its id written in one byte and then in
  // two: the longer form used to put the data area two bytes too early
  // (inside the header's fixed part), so nothing or shifted bytes came out.
  const auto shortest = dgtest::hex("09 00 01 10 00 1000 0000 0000000000000000 02000000 00000000 6869 000000000000");
  feed(wuk::Bytes::from_vector(shortest));
  auto p = poll();
  ASSERT_EQ(p.kind, DecoderPoll::Kind::TransportMessage);
  EXPECT_EQ(p.message->application()->body().to_contiguous().view(), "hi");

  // The first decoder has already released message 1, so the longer form goes to a new one.
  Decoder fresh(limits, manual(&clock));
  const auto longer = dgtest::hex("09 00 4001 10 00 1000 0000 0000000000000000 02000000 00000000 6869 000000000000");
  log.clear();
  // A refused header is counted and logged but not returned as an error. The reader must hold
  // nothing for it, or the poll a second later would ask for recovery.
  EXPECT_FALSE(fresh.accumulate(preamble(wuk::Bytes::from_vector(longer))));
  EXPECT_EQ(fresh.reader().stats()[kInvalidDgrams].running_count, 1u);
  EXPECT_EQ(fresh.reader().in_flight(), 0u);
  EXPECT_TRUE(log.has(Level::Warn, "Received invalid datagram header: invalid data: Datagram header field id is not in "
                                   "its shortest form"))
      << log.dump();
  clock.now += 1s;
  EXPECT_EQ(fresh.poll_next_message(cx).kind, DecoderPoll::Kind::NotReady);

  // A recovery request read with a longer id would take a header byte for
  // its mode: it is refused the same way.
  DgramHeader h = DgramHeader::new_plain(kDecoderPid, 1, 16, 0, 0, 100).value();
  auto req = OutgoingRecoveryRequest::create(h, std::vector<std::uint8_t>(1, 0)).value().bytes;
  // The id sits behind the one-byte protocol id and the one-byte version. Its single byte 01 is
  // replaced by 40 01, the same value in two bytes.
  ASSERT_EQ(req[2], 0x01);
  req.erase(req.begin() + 2);
  const std::uint8_t wide_id[] = {0x40, 0x01};
  req.insert(req.begin() + 2, wide_id, wide_id + 2);
  EXPECT_FALSE(fresh.accumulate(preamble(wuk::Bytes::from_vector(req))));
  EXPECT_EQ(fresh.reader().stats()[kInvalidDgrams].running_count, 2u);
  EXPECT_EQ(fresh.poll_next_message(cx).kind, DecoderPoll::Kind::NotReady);
}

TEST_F(DecoderTest, WidenedHeadersNeverReleaseShiftedData) {
  // Every datagram of an encoded message rewritten with its id and sizes in
  // a longer form: the decoder either refuses them all or, for the shortest
  // form, releases exactly the message sent.
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<std::uint8_t> body(rng() % 3000);
    for (auto &b : body) b = static_cast<std::uint8_t>(rng());
    Encoder enc(kDecoderPid);
    // Skips up to 69 messages, so the tested id runs from 1 to 70 and takes two bytes from 64 on.
    for (std::uint64_t skip = rng() % 70; skip > 0; --skip) ASSERT_FALSE(enc.encode_message(app({1}), 1200));
    ASSERT_FALSE(enc.encode_message(app(body), 1200));
    const std::size_t widen = rng() % 4;  // 0: none; else id, body size or payload size, as the 3rd-5th integer
    Decoder fresh(limits, manual(&clock));
    for (const auto &d : enc.output()) {
      std::vector<std::uint8_t> bytes(d.bytes.data(), d.bytes.data() + d.bytes.size());
      if (widen) {
        // Skip to the integer and rewrite it in 8 bytes (always longer here).
        std::size_t at = 0;
        // Protocol id and version are passed over in every case: widen = 1 skips two integers and
        // stops at the id, 2 skips three and stops at the body size, 3 stops at the payload size.
        for (std::size_t i = 0; i < widen + 1; ++i) at += read_u64_varlen(std::span(bytes).subspan(at))->second;
        const auto [v, n] = *read_u64_varlen(std::span(bytes).subspan(at));
        ASSERT_LT(n, 8u);
        std::vector<std::uint8_t> eight(8);
        // Lays the value out high byte first; the top two bits are free and take the tag for eight
        // bytes.
        for (int i = 0; i < 8; ++i) eight[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
        eight[0] |= 0xC0;
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), eight.begin(), eight.end());
      }
      EXPECT_FALSE(fresh.accumulate(preamble(wuk::Bytes::from_vector(std::move(bytes)))));
    }
    // Long enough for the skipped ids to be given up, so that the loop can drain everything down
    // to the real message.
    clock.now += 1s;
    std::vector<DecoderPoll> out;
    for (;;) {
      auto p = fresh.poll_next_message(cx);
      if (p.kind == DecoderPoll::Kind::NotReady || p.kind == DecoderPoll::Kind::NotReadyTimerArmed) break;
      out.push_back(std::move(p));
    }
    // A single long integer refuses the datagram, so the invalid count must equal the number of
    // datagrams sent and nothing may be released, not even a lost message.
    if (widen) {
      EXPECT_TRUE(out.empty()) << iter;
      EXPECT_EQ(fresh.reader().stats()[kInvalidDgrams].running_count, enc.output().size());
      continue;
    }
    // The skipped ids come out as lost messages first.
    ASSERT_FALSE(out.empty());
    // Messages come out by rising id, which puts the one that was sent at the end.
    const wuk::wire::ApplicationMessage *m = out.back().message->application();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->metadata().delivery_status, wuk::wire::DeliveryStatus::Complete);
    EXPECT_TRUE(m->body().to_contiguous() == wuk::Bytes::from_vector(body));
  }
}

#include <gtest/gtest.h>

#include "common/hex.h"
#include "panic_matchers.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "wuk/runtime/memory.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"
#include "wuk/wire/header.h"
#include "wuk/wire/message.h"

namespace wuk::wire {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

MemoryChunks chunks_of(std::string_view s) {
  if (s.empty()) return MemoryChunks();
  return MemoryChunks::single(Bytes::copy_from(s));
}

ApplicationMessage app(std::string_view body, std::string_view payload, Metadata md = {}) {
  return ApplicationMessage(md, chunks_of(body), chunks_of(payload));
}

template <typename P>
Bytes8 frame(const TransportMessage &m, DeliveryMetadata dm = DeliveryMetadata::Dropped) {
  Encoder<P> enc(dm);
  enc.encode(m);
  Bytes8 out;
  for (const Bytes &b : enc.chunks()) out.insert(out.end(), b.data(), b.data() + b.size());
  return out;
}

using transport_test::hex;

std::string str(const MemoryChunks &c) { return std::string(c.to_contiguous().view()); }

// Worked examples, byte for byte ---------------------------------------------

TEST(Encoder, WorkedExamples) {
  const Bytes8 ws = hex("05 00 00 00 03 00 00 00 68 65 6c 6c 6f 00 00 00 01 02 03");
  EXPECT_EQ(frame<PaddingOnlyBody>(app("hello", "\x01\x02\x03")), ws);
  Bytes8 quic = ws;
  quic.insert(quic.end(), 5, 0);
  EXPECT_EQ(frame<PaddingBothBodyAndPayload>(app("hello", "\x01\x02\x03")), quic);
  Bytes8 ext = hex("ff ff ff ff 00 00 00 00 03 00 00 00 00 00 00 00");
  ext.insert(ext.end(), quic.begin(), quic.end());
  EXPECT_EQ(frame<PaddingBothBodyAndPayload>(
                app("hello", "\x01\x02\x03", {DeliveryStrategy::Unreliable, DeliveryStatus::Incomplete}),
                DeliveryMetadata::Carried),
            ext);
}

TEST(Encoder, ControlFrame) {
  auto bytes = frame<PaddingBothBodyAndPayload>(ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage));
  EXPECT_EQ(bytes, hex("00 00 ff ff 04 00 00 00 12 02 08 01 00 00 00 00"));
  auto ws = frame<PaddingOnlyBody>(ControlMessage::application_closed());
  EXPECT_EQ(ws, hex("00 00 ff ff 02 00 00 00 0a 00 00 00 00 00 00 00"));
}

TEST(Encoder, PaddingTable) {
  struct Row {
    std::size_t body, payload;
    bool both;
    std::size_t total;
  };
  const Row rows[] = {
      {0, 0, true, 8},   {0, 0, false, 8},  {5, 0, true, 16},  {8, 0, true, 16},
      {0, 5, false, 13}, {0, 5, true, 16},  {9, 9, true, 40},  {9, 9, false, 33},
  };
  for (const Row &r : rows) {
    auto m = app(std::string(r.body, 'b'), std::string(r.payload, 'p'));
    auto bytes = r.both ? frame<PaddingBothBodyAndPayload>(m) : frame<PaddingOnlyBody>(m);
    EXPECT_EQ(bytes.size(), r.total) << r.body << "/" << r.payload << "/" << r.both;
  }
  EXPECT_EQ(frame<PaddingBothBodyAndPayload>(app("", "")), Bytes8(8, 0));
}

TEST(Encoder, ExtendedHeaderOnlyForUnreliableWhenCarried) {
  struct Row {
    Metadata md;
    DeliveryMetadata dm;
    std::optional<std::uint32_t> word;  // none: no extended header
  };
  const Row rows[] = {
      {{DeliveryStrategy::Reliable, DeliveryStatus::Complete}, DeliveryMetadata::Carried, std::nullopt},
      {{DeliveryStrategy::Unreliable, DeliveryStatus::Complete}, DeliveryMetadata::Carried, 1},
      {{DeliveryStrategy::Unreliable, DeliveryStatus::Incomplete}, DeliveryMetadata::Carried, 3},
      {{DeliveryStrategy::Unreliable, DeliveryStatus::Lost}, DeliveryMetadata::Carried, 5},
      {{DeliveryStrategy::Unreliable, DeliveryStatus::Lost}, DeliveryMetadata::Dropped, std::nullopt},
  };
  for (const Row &r : rows) {
    auto bytes = frame<PaddingBothBodyAndPayload>(app("ab", "", r.md), r.dm);
    if (!r.word) {
      EXPECT_EQ(bytes.size(), 16u);
      continue;
    }
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[8], *r.word);
  }
}

TEST(Encoder, ZeroCopyAndSplit) {
  Bytes body = Bytes::copy_from("hello");
  Bytes payload = Bytes::copy_from("xyz");
  std::vector<Bytes> parts{Bytes(), body, Bytes()};  // empty buffers are skipped
  ApplicationMessage m(Metadata{}, MemoryChunks(std::move(parts)), MemoryChunks::single(payload));
  Encoder<PaddingBothBodyAndPayload> enc(DeliveryMetadata::Dropped);
  enc.encode(m);
  ASSERT_EQ(enc.chunks().size(), 5u);  // header, body, pad, payload, pad
  EXPECT_EQ(enc.split(), 3u);
  EXPECT_TRUE(enc.chunks()[1].shares_storage_with(body));
  EXPECT_TRUE(enc.chunks()[3].shares_storage_with(payload));
  EXPECT_EQ(enc.encoded_chunks_header_body_mut().size(), 3u);
  EXPECT_EQ(enc.encoded_chunks_payload_mut().size(), 2u);
}

TEST(Encoder, IoSlicesAndConsume) {
  Encoder<PaddingBothBodyAndPayload> enc(DeliveryMetadata::Dropped);
  enc.encode(app("hello", "xyz"));
  struct iovec slots[16];
  EXPECT_EQ(enc.io_slices(slots), 5u);
  struct iovec two[2];
  EXPECT_EQ(enc.io_slices(two), 2u);
  enc.consume(10);  // header and two body bytes
  ASSERT_EQ(enc.io_slices(slots), 4u);
  EXPECT_EQ(std::string(static_cast<char *>(slots[0].iov_base), slots[0].iov_len), "llo");
  enc.consume(enc.remaining());
  EXPECT_EQ(enc.io_slices(slots), 0u);
}

// The contiguous copy a small frame is sent from: the frame's bytes from
// wherever earlier writes left it, cut at the end of a short buffer.
TEST(Encoder, CopyToGivesTheUnwrittenBytesInOrder) {
  struct Row {
    std::string_view body, payload;
    std::size_t consumed, room;
  };
  const Row rows[] = {
      {"hello", "xyz", 0, 64},   // header, body, pad, payload, pad
      {"hello", "xyz", 10, 64},  // inside the body
      {"hello", "xyz", 16, 64},  // at the payload, after the body's padding
      {"hello", "xyz", 0, 11},   // cut inside the body
      {"", "", 0, 64},           // the header alone
      {"12345678", "", 8, 64},   // only the body, no padding
      {"hello", "xyz", 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.body << "/" << r.payload << " consumed " << r.consumed << " room " << r.room);
    const Bytes8 whole = frame<PaddingBothBodyAndPayload>(app(r.body, r.payload));
    Encoder<PaddingBothBodyAndPayload> enc(DeliveryMetadata::Dropped);
    enc.encode(app(r.body, r.payload));
    enc.consume(r.consumed);
    Bytes8 out(r.room, 0xee);
    const std::size_t n = enc.copy_to(out);
    const std::size_t expected = std::min(r.room, whole.size() - r.consumed);
    ASSERT_EQ(n, expected);
    EXPECT_EQ(Bytes8(out.begin(), out.begin() + n), Bytes8(whole.begin() + r.consumed, whole.begin() + r.consumed + n));
    EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](std::uint8_t b) { return b == 0xee; }));
    EXPECT_EQ(enc.remaining(), whole.size() - r.consumed);  // copying consumes nothing
  }
}

TEST(HeaderPanic, LimitsAndUnknownVersion) {
  EXPECT_PANIC(Header::application(0xFFFF0000ull, 0), "assertion failed: body_len <= Self::MAX_BODY_LEN");
  EXPECT_PANIC(Header::application(0, 0x100000000ull), "assertion failed: payload_len <= Self::MAX_PAYLOAD_LEN");
  EXPECT_PANIC(Header::control(0x100000000ull), "assertion failed: body_len <= Self::MAX_BODY_LEN");
  EXPECT_PANIC(
      {
        BytesMut b;
        Header::from_words(0xFFFF0001, 0).write_to_wire(b);
      },
      "cannot write on wire unknown version");
}

TEST(Header, ReadFromWire) {
  ChunksAccumulator acc;
  acc.accumulate(Bytes::copy_from(std::string("\xff\xff\xff\xff\x12\x34\x56\x78", 8)));
  EXPECT_TRUE(HeaderOrMarker::read_from_wire(acc).is_marker());
  auto unknown = Header::from_words(0xFFFF0001, 9);
  ASSERT_TRUE(unknown.control());
  EXPECT_FALSE(unknown.control()->version_known);
  auto maxapp = Header::from_words(0xFFFEFFFF, 3);
  ASSERT_TRUE(maxapp.application());
  EXPECT_EQ(maxapp.application()->body_len, 0xFFFEFFFFu);
  const std::uint8_t raw[8] = {0, 0, 0xff, 0xff, 6, 0, 0, 0};
  auto ctl = Header::read_from_wire(raw);
  EXPECT_PANIC(Header::read_from_wire(std::span<const std::uint8_t>(raw, 7)), "assertion failed: cnt <= self.remaining()");
  ASSERT_TRUE(ctl.control());
  EXPECT_TRUE(ctl.control()->version_known);
  EXPECT_EQ(ctl.control()->body_len, 6u);
}

TEST(ExtendedHeader, DeliveryWordReading) {
  struct Row {
    std::uint32_t word;
    DeliveryStrategy s;
    DeliveryStatus st;
  };
  const Row rows[] = {
      {0, DeliveryStrategy::Reliable, DeliveryStatus::Complete},
      {6, DeliveryStrategy::Reliable, DeliveryStatus::Complete},
      {1, DeliveryStrategy::Unreliable, DeliveryStatus::Complete},
      {3, DeliveryStrategy::Unreliable, DeliveryStatus::Incomplete},
      {5, DeliveryStrategy::Unreliable, DeliveryStatus::Lost},
      {7, DeliveryStrategy::Unreliable, DeliveryStatus::Lost},
  };
  for (const Row &r : rows) {
    auto md = ExtendedHeader::metadata_from_word(r.word);
    EXPECT_EQ(md.delivery_strategy, r.s) << r.word;
    EXPECT_EQ(md.delivery_status, r.st) << r.word;
  }
}

// Decoder -------------------------------------------------------------------

template <typename P>
struct Harness {
  std::shared_ptr<DecoderLimits> limits = DecoderLimits::create();
  Decoder<P> dec;
  explicit Harness(DeliveryMetadata dm = DeliveryMetadata::Dropped, bool trusted = true) : dec(limits, dm) {
    if (trusted) limits->mark_peer_as_trusted();
  }
  void feed(const Bytes8 &b) { dec.accumulate(Bytes::copy_from(b.data(), b.size())); }
  typename Decoder<P>::Result next() { return dec.next_message(); }
};

template <typename R>
bool need_more(const R &r) {
  return std::holds_alternative<NeedMore>(r);
}
template <typename R>
const DecoderError *error_of(const R &r) {
  return std::get_if<DecoderError>(&r);
}
template <typename R>
const ApplicationMessage *app_of(const R &r) {
  auto *t = std::get_if<TransportMessage>(&r);
  return t ? t->application() : nullptr;
}

TEST(Decoder, WorkedExampleBothWays) {
  Harness<PaddingOnlyBody> ws;
  ws.feed(frame<PaddingOnlyBody>(app("hello", "\x01\x02\x03")));
  auto r = ws.next();
  ASSERT_TRUE(app_of(r));
  EXPECT_EQ(str(app_of(r)->body()), "hello");
  EXPECT_EQ(str(app_of(r)->payload()), "\x01\x02\x03");
  EXPECT_TRUE(need_more(ws.next()));
}

TEST(Decoder, UntrustedLimits) {
  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Dropped, /*trusted=*/false);
  h.feed(frame<PaddingBothBodyAndPayload>(app(std::string(65536, 'x'), "")));
  ASSERT_TRUE(app_of(h.next()));
  h.feed(frame<PaddingBothBodyAndPayload>(app(std::string(65537, 'x'), "")));
  auto r = h.next();
  ASSERT_TRUE(error_of(r));
  EXPECT_EQ(*error_of(r), (DecoderError{DecoderError::Kind::TooBig, 65537, 0}));
  EXPECT_EQ(error_of(r)->text(), "message is too big for decoding (body required: 65537, payload required: 0)");
  // The frame stays pending; raising the limits lets it through.
  h.limits->mark_peer_as_trusted();
  ASSERT_TRUE(app_of(h.next()));
}

TEST(Decoder, WorkedExampleRefusedBeforeTrust) {
  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Dropped, false);
  // Only the header has arrived: the limits are checked before the body.
  auto bytes = frame<PaddingBothBodyAndPayload>(app("hello", "\x01\x02\x03"));
  h.feed(Bytes8(bytes.begin(), bytes.begin() + 8));
  auto r = h.next();
  ASSERT_TRUE(error_of(r));
  EXPECT_EQ(*error_of(r), (DecoderError{DecoderError::Kind::TooBig, 5, 3}));
  h.limits->mark_peer_as_trusted();
  EXPECT_TRUE(need_more(h.next()));
  h.feed(Bytes8(bytes.begin() + 8, bytes.end()));
  EXPECT_TRUE(app_of(h.next()));
}

TEST(Decoder, TrustedLimitBoundary) {
  // Headers only: 64 MiB payload is allowed, one more byte is not.
  Harness<PaddingOnlyBody> ok;
  ok.feed(hex("00 00 00 00 00 00 00 04"));
  EXPECT_TRUE(need_more(ok.next()));
  Harness<PaddingOnlyBody> big;
  big.feed(hex("00 00 00 00 01 00 00 04"));
  auto r = big.next();
  ASSERT_TRUE(error_of(r));
  EXPECT_EQ(error_of(r)->payload_required, 0x4000001u);
}

TEST(Decoder, SplitHeaderAndPayloadPadding) {
  Harness<PaddingBothBodyAndPayload> h;
  auto bytes = frame<PaddingBothBodyAndPayload>(app("", "abcde"));
  ASSERT_EQ(bytes.size(), 16u);
  h.feed(Bytes8(bytes.begin(), bytes.begin() + 3));
  EXPECT_TRUE(need_more(h.next()));
  h.feed(Bytes8(bytes.begin() + 3, bytes.begin() + 7));
  EXPECT_TRUE(need_more(h.next()));  // 7 bytes held
  h.feed(Bytes8(bytes.begin() + 7, bytes.begin() + 13));
  EXPECT_TRUE(need_more(h.next()));  // payload there, its padding not yet
  h.feed(Bytes8(bytes.begin() + 13, bytes.end()));
  EXPECT_TRUE(app_of(h.next()));

  Harness<PaddingOnlyBody> ws;
  ws.feed(frame<PaddingOnlyBody>(app("", "abcde")));
  EXPECT_TRUE(app_of(ws.next()));  // no payload padding on this kind of stream
}

// What a reader sizes its next read by: the bytes the frame whose header has
// been read still lacks, padding included; nothing before a header or after
// the frame.
TEST(Decoder, MissingCountsTheRestOfTheFrame) {
  Harness<PaddingBothBodyAndPayload> h;
  auto bytes = frame<PaddingBothBodyAndPayload>(app("abc", std::string(1000, 'p')));
  ASSERT_EQ(bytes.size(), 8u + 8 + 1000);
  EXPECT_EQ(h.dec.missing(), 0u);
  h.feed(Bytes8(bytes.begin(), bytes.begin() + 5));
  EXPECT_TRUE(need_more(h.next()));
  EXPECT_EQ(h.dec.missing(), 0u);  // header incomplete
  h.feed(Bytes8(bytes.begin() + 5, bytes.begin() + 20));
  EXPECT_TRUE(need_more(h.next()));
  EXPECT_EQ(h.dec.missing(), bytes.size() - 20);
  h.feed(Bytes8(bytes.begin() + 20, bytes.begin() + 600));
  EXPECT_EQ(h.dec.missing(), bytes.size() - 600);  // counted from what is held, before the next step
  h.feed(Bytes8(bytes.begin() + 600, bytes.end()));
  EXPECT_EQ(h.dec.missing(), 0u);
  EXPECT_TRUE(app_of(h.next()));
  EXPECT_EQ(h.dec.missing(), 0u);

  // A frame over the limits is refused before anything is counted missing.
  Harness<PaddingBothBodyAndPayload> untrusted(DeliveryMetadata::Dropped, false);
  untrusted.feed(Bytes8(bytes.begin(), bytes.begin() + 8));
  EXPECT_TRUE(error_of(untrusted.next()));
  EXPECT_EQ(untrusted.dec.missing(), 0u);
}

TEST(Decoder, TrailerIsSkippedAndCounted) {
  // Unreliable complete, trailer_len 10, body "ab", payload "xyz".
  Bytes8 frame_bytes = hex("ff ff ff ff 00 00 00 00 01 00 00 00 0a 00 00 00 02 00 00 00 03 00 00 00");
  Bytes8 rest = hex("61 62 00 00 00 00 00 00 78 79 7a 00 00 00 00 00");
  frame_bytes.insert(frame_bytes.end(), rest.begin(), rest.end());
  frame_bytes.insert(frame_bytes.end(), 16, 0xEE);  // 10 trailer bytes + 6 padding
  Bytes8 next = frame<PaddingBothBodyAndPayload>(app("n", ""));
  frame_bytes.insert(frame_bytes.end(), next.begin(), next.end());

  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Carried);
  h.feed(frame_bytes);
  auto r = h.next();
  ASSERT_TRUE(app_of(r));
  EXPECT_EQ(str(app_of(r)->payload()), "xyz");
  EXPECT_EQ(app_of(r)->metadata().delivery_strategy, DeliveryStrategy::Unreliable);
  auto r2 = h.next();
  ASSERT_TRUE(app_of(r2));
  EXPECT_EQ(str(app_of(r2)->body()), "n");

  // Body-only padding skips exactly the trailer; before trust it is refused.
  Harness<PaddingOnlyBody> untrusted(DeliveryMetadata::Carried, false);
  untrusted.feed(hex("ff ff ff ff 00 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00"));
  auto e = untrusted.next();
  ASSERT_TRUE(error_of(e));
  EXPECT_EQ(error_of(e)->payload_required, 5u);
  untrusted.limits->mark_peer_as_trusted();
  EXPECT_TRUE(need_more(untrusted.next()));
  untrusted.feed(Bytes8(5, 0xAA));
  EXPECT_TRUE(app_of(untrusted.next()));
  EXPECT_EQ(untrusted.dec.accumulator().remaining(), 0u);
}

TEST(Decoder, LostMessageHasEmptyBodyAndPayload) {
  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Carried);
  h.feed(frame<PaddingBothBodyAndPayload>(app("body", "pay", {DeliveryStrategy::Unreliable, DeliveryStatus::Lost}),
                                          DeliveryMetadata::Carried));
  auto r = h.next();
  ASSERT_TRUE(app_of(r));
  EXPECT_EQ(app_of(r)->body().total_len(), 0u);
  EXPECT_EQ(app_of(r)->payload().total_len(), 0u);
  EXPECT_EQ(app_of(r)->metadata().delivery_status, DeliveryStatus::Lost);
}

TEST(Decoder, FailedStatesRepeat) {
  struct Row {
    DeliveryMetadata dm;
    std::string bytes;
    DecoderError::Kind kind;
    const char *text;
  };
  const Row rows[] = {
      {DeliveryMetadata::Dropped, "ff ff ff ff 00 00 00 00", DecoderError::Kind::ExtendedHeaderWhileMetadataDropped,
       "extended header received while delivery metadata is dropped"},
      {DeliveryMetadata::Carried, "ff ff ff ff 00 00 00 00 01 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00",
       DecoderError::Kind::ExtendedHeaderWithoutApplicationHeader,
       "extended header not followed by an application message header"},
      {DeliveryMetadata::Carried, "ff ff ff ff 00 00 00 00 01 00 00 00 00 00 00 00 ff ff ff ff 00 00 00 00",
       DecoderError::Kind::ExtendedHeaderWithoutApplicationHeader,
       "extended header not followed by an application message header"},
  };
  for (const Row &r : rows) {
    Harness<PaddingBothBodyAndPayload> h(r.dm);
    h.feed(hex(r.bytes));
    h.feed(frame<PaddingBothBodyAndPayload>(app("ok", "")));
    for (int i = 0; i < 3; ++i) {
      auto out = h.next();
      ASSERT_TRUE(error_of(out));
      EXPECT_EQ(error_of(out)->kind, r.kind);
      EXPECT_EQ(error_of(out)->text(), r.text);
    }
  }
}

TEST(Decoder, ExtendedHeaderWaitsForInnerHeader) {
  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Carried);
  auto bytes = frame<PaddingBothBodyAndPayload>(app("ab", "", {DeliveryStrategy::Unreliable, DeliveryStatus::Complete}),
                                                DeliveryMetadata::Carried);
  h.feed(Bytes8(bytes.begin(), bytes.begin() + 20));
  EXPECT_TRUE(need_more(h.next()));
  h.feed(Bytes8(bytes.begin() + 20, bytes.end()));
  auto r = h.next();
  ASSERT_TRUE(app_of(r));
  EXPECT_EQ(app_of(r)->metadata().delivery_strategy, DeliveryStrategy::Unreliable);
}

TEST(Decoder, DiscardedControlFramesThenNextMessage) {
  Bytes8 stream;
  auto add = [&](const Bytes8 &b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(hex("01 00 ff ff 03 00 00 00 aa bb cc 00 00 00 00 00"));  // unknown version 1
  add(hex("00 00 ff ff 04 00 00 00 12 02 08 03 00 00 00 00"));  // protocol close code 3
  add(hex("00 00 ff ff 01 00 00 00 0a 00 00 00 00 00 00 00"));  // undecodable protobuf
  add(hex("00 00 ff ff 00 00 00 00"));                          // no msg field
  add(hex("00 00 ff ff 06 00 00 00 b0 b1 b2 b3 b4 b5 00 00"));  // 6-byte body, undecodable
  add(frame<PaddingBothBodyAndPayload>(ControlMessage::protocol_closed(StreamProtocolCode::TimedOut)));
  add(frame<PaddingBothBodyAndPayload>(app("after", "")));
  Harness<PaddingBothBodyAndPayload> h;
  h.feed(stream);
  auto r = h.next();
  auto *t = std::get_if<TransportMessage>(&r);
  ASSERT_TRUE(t && t->control());
  EXPECT_EQ(*t->control(), ControlMessage::protocol_closed(StreamProtocolCode::TimedOut));
  auto r2 = h.next();
  ASSERT_TRUE(app_of(r2));
  EXPECT_EQ(str(app_of(r2)->body()), "after");
}

// Any split of a byte stream decodes to the same messages.
struct Sample {
  std::vector<TransportMessage> messages;
  Bytes8 bytes;
};

Sample make_sample(std::mt19937 &rng) {
  Sample s;
  Encoder<PaddingBothBodyAndPayload> enc(DeliveryMetadata::Carried);
  for (int i = 0; i < 40; ++i) {
    const int kind = rng() % 6;
    if (kind == 0) {
      s.messages.emplace_back(ControlMessage(IntermediateNetworkStats{rng() % 5, Duration::from_millis(rng() % 100)}));
    } else {
      std::string body(rng() % 40, char('a' + i % 26));
      std::string payload(rng() % 70, char('A' + i % 26));
      Metadata md;
      if (kind == 1) md = {DeliveryStrategy::Unreliable, DeliveryStatus::Incomplete};
      s.messages.push_back(app(body, payload, md));
    }
    enc.encode(s.messages.back());
    for (const Bytes &b : enc.chunks()) s.bytes.insert(s.bytes.end(), b.data(), b.data() + b.size());
  }
  return s;
}

void expect_same(const std::vector<TransportMessage> &want, const std::vector<TransportMessage> &got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].control()) {
      ASSERT_TRUE(got[i].control());
      EXPECT_EQ(*want[i].control(), *got[i].control());
    } else {
      ASSERT_TRUE(got[i].application());
      EXPECT_TRUE(ApplicationMessage::is_same_content(*want[i].application(), *got[i].application()));
      EXPECT_EQ(want[i].application()->metadata(), got[i].application()->metadata());
    }
  }
}

std::vector<TransportMessage> decode_with_cuts(const Bytes8 &bytes, const std::vector<std::size_t> &cuts) {
  Harness<PaddingBothBodyAndPayload> h(DeliveryMetadata::Carried);
  std::vector<TransportMessage> out;
  std::size_t pos = 0;
  auto drain = [&] {
    for (;;) {
      auto r = h.next();
      if (auto *t = std::get_if<TransportMessage>(&r)) {
        out.push_back(std::move(*t));
        continue;
      }
      EXPECT_FALSE(error_of(r));
      return;
    }
  };
  for (std::size_t cut : cuts) {
    h.feed(Bytes8(bytes.begin() + pos, bytes.begin() + cut));
    pos = cut;
    drain();
  }
  h.feed(Bytes8(bytes.begin() + pos, bytes.end()));
  drain();
  EXPECT_EQ(h.dec.buffered(), 0u);
  return out;
}

TEST(Decoder, AnySplitGivesTheSameMessages) {
  std::mt19937 rng(1234);
  Sample s = make_sample(rng);
  expect_same(s.messages, decode_with_cuts(s.bytes, {}));
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < s.bytes.size(); ++i) every_byte.push_back(i);
  expect_same(s.messages, decode_with_cuts(s.bytes, every_byte));
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t pos = 0;
    // Reads below and above the size that is merged, mixed.
    const std::size_t longest = round % 2 ? 60 : 2500;
    for (;;) {
      pos += 1 + rng() % longest;
      if (pos >= s.bytes.size()) break;
      cuts.push_back(pos);
    }
    expect_same(s.messages, decode_with_cuts(s.bytes, cuts));
  }
}

TEST(Decoder, TrickledFrameIsHeldInFewBuffers) {
  // A 64 KiB body sent one byte per read used to be held as one buffer per
  // byte (about 70 bytes of memory for each byte); small reads are merged.
  auto limits = DecoderLimits::create();
  Decoder<PaddingBothBodyAndPayload> dec(limits, DeliveryMetadata::Dropped);
  const std::string body(65536, 'x');
  const Bytes8 bytes = frame<PaddingBothBodyAndPayload>(app(body, ""));
  std::size_t most_chunks = 0;
  std::optional<TransportMessage> got;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    dec.accumulate(Bytes::copy_from(&bytes[i], 1));
    auto r = dec.next_message();
    if (auto *t = std::get_if<TransportMessage>(&r)) got = std::move(*t);
    else ASSERT_TRUE(std::holds_alternative<NeedMore>(r));
    most_chunks = std::max(most_chunks, dec.chunk_count());
    ASSERT_EQ(dec.buffered(), got ? 0u : i < 7 ? i + 1 : i - 7) << i;  // the header is taken when whole
  }
  ASSERT_TRUE(got && got->application());
  EXPECT_EQ(str(got->application()->body()), body);
  // One buffer per merged block of at least MERGE_BLOCK - MERGE_BELOW bytes.
  EXPECT_LE(most_chunks, bytes.size() / (Decoder<PaddingBothBodyAndPayload>::MERGE_BLOCK -
                                         Decoder<PaddingBothBodyAndPayload>::MERGE_BELOW) + 2);

  // Small reads between large ones: every buffer held is either a large
  // read or a merged block, never one per small read.
  Decoder<PaddingOnlyBody> mixed(limits, DeliveryMetadata::Dropped);
  const Bytes8 other = frame<PaddingOnlyBody>(app(body, ""));
  std::size_t pos = 0, reads = 0;
  while (pos < other.size()) {
    const std::size_t n = std::min<std::size_t>(reads % 8 == 7 ? 1500 : 1 + reads % 3, other.size() - pos);
    mixed.accumulate(Bytes::copy_from(&other[pos], n));
    pos += n;
    ++reads;
    auto r = mixed.next_message();
    if (std::holds_alternative<TransportMessage>(r)) break;
    ASSERT_LE(mixed.chunk_count(), 2 * (reads / 8) + 2) << reads;
  }
  EXPECT_EQ(pos, other.size());
  EXPECT_EQ(mixed.buffered(), 0u);
}

// A read holding whole messages that arrives with nothing buffered is not
// copied: the messages' body and payload share its storage. A small read
// that follows a partial frame is merged (copied) as before.
TEST(Decoder, WholeMessagesInASmallReadAreNotCopied) {
  auto limits = DecoderLimits::create();
  limits->mark_peer_as_trusted();
  Decoder<PaddingOnlyBody> dec(limits, DeliveryMetadata::Dropped);
  Bytes8 two = frame<PaddingOnlyBody>(app("ab", "xyz"));
  const Bytes8 second = frame<PaddingOnlyBody>(app("c", ""));
  two.insert(two.end(), second.begin(), second.end());
  const Bytes read = Bytes::copy_from(two.data(), two.size());
  dec.accumulate(read);
  for (std::string_view body : {"ab", "c"}) {
    auto r = dec.next_message();
    ASSERT_TRUE(std::holds_alternative<TransportMessage>(r));
    const auto *a = std::get<TransportMessage>(r).application();
    ASSERT_TRUE(a);
    EXPECT_EQ(str(a->body()), body);
    EXPECT_TRUE(a->body().chunks().front().shares_storage_with(read));
  }
  EXPECT_EQ(dec.buffered(), 0u);

  // Split after three bytes: both pieces are held as they are (the second
  // one usually is the rest of a frame).
  const Bytes first = Bytes::copy_from(two.data(), 3), rest = Bytes::copy_from(two.data() + 3, 16);
  dec.accumulate(first);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(dec.next_message()));
  dec.accumulate(rest);
  {
    auto r = dec.next_message();
    ASSERT_TRUE(std::holds_alternative<TransportMessage>(r));
    const auto *a = std::get<TransportMessage>(r).application();
    EXPECT_EQ(str(a->body()), "ab");
    EXPECT_EQ(str(a->payload()), "xyz");
    for (const Bytes &c : a->payload().chunks()) EXPECT_TRUE(c.shares_storage_with(rest));
  }
  EXPECT_EQ(dec.buffered(), 0u);

  // A third short piece before the frame is complete: the second and third
  // are copied together into the merge block.
  const Bytes mid = Bytes::copy_from(two.data() + 3, 9), last = Bytes::copy_from(two.data() + 12, 7);
  dec.accumulate(first);
  dec.accumulate(mid);
  EXPECT_EQ(dec.chunk_count(), 2u);
  dec.accumulate(last);
  EXPECT_EQ(dec.chunk_count(), 2u);
  auto r = dec.next_message();
  ASSERT_TRUE(std::holds_alternative<TransportMessage>(r));
  const auto *a = std::get<TransportMessage>(r).application();
  EXPECT_EQ(str(a->body()), "ab");
  EXPECT_EQ(str(a->payload()), "xyz");
  for (const Bytes &c : a->payload().chunks()) {
    EXPECT_FALSE(c.shares_storage_with(mid));
    EXPECT_FALSE(c.shares_storage_with(last));
  }
  EXPECT_EQ(dec.buffered(), 0u);
}

}  // namespace
}  // namespace wuk::wire

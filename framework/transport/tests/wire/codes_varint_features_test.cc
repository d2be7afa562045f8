#include <gtest/gtest.h>

#include "panic_matchers.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include "wuk/runtime/memory.h"
#include "wuk/wire/codes.h"
#include "wuk/wire/control.h"
#include "wuk/wire/duration.h"
#include "wuk/wire/features.h"
#include "wuk/wire/varint.h"

namespace wuk::wire {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

TEST(CloseCodes, TextsAndNames) {
  struct Row {
    StreamProtocolCode code;
    const char *text;
    const char *name;
  };
  const Row rows[] = {
      {StreamProtocolCode::TimedOut, "stream timed-out", "TimedOut"},
      {StreamProtocolCode::InvalidMessage, "invalid message", "InvalidMessage"},
      {StreamProtocolCode::ProtocolError, "error on the underlying protocol", "ProtocolError"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(to_text(r.code), r.text);
    EXPECT_EQ(debug_name(r.code), r.name);
  }
  EXPECT_EQ(to_text(StreamApplicationCode::ApplicationClose), "application has been closed");
  EXPECT_EQ(debug_name(StreamApplicationCode::ApplicationClose), "ApplicationClose");
}

TEST(VarInt, WireLenBoundaries) {
  const std::pair<std::uint64_t, std::size_t> rows[] = {
      {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {VarInt::MAX, 8}};
  for (auto [v, len] : rows) EXPECT_EQ(VarInt::wire_len(v), len) << v;
}

TEST(VarInt, OutOfBoundsIsRefused) {
  auto r = VarInt::from_u64(VarInt::MAX + 1);
  ASSERT_TRUE(std::holds_alternative<VarIntBoundsExceeded>(r));
  EXPECT_EQ(VarIntBoundsExceeded::text(), "varint value is out of bounds");
  EXPECT_EQ(VarIntBoundsExceeded::debug_text(), "VarIntBoundsExceeded");
}

TEST(VarIntPanic, WireLenAboveMaxIsAProgrammingError) {
  EXPECT_PANIC(VarInt::wire_len(VarInt::MAX + 1), "internal error: entered unreachable code");
}

TEST(VarInt, TryGetVarint) {
  {
    const std::uint8_t b[] = {0x40};
    std::span<const std::uint8_t> c(b);
    EXPECT_FALSE(try_get_varint(c));
    EXPECT_EQ(c.size(), 1u);  // nothing consumed
  }
  {
    const std::uint8_t b[] = {0x40, 0x25, 0x99};
    std::span<const std::uint8_t> c(b);
    EXPECT_EQ(try_get_varint(c)->value(), 37u);
    EXPECT_EQ(c.size(), 1u);
  }
  {
    const std::uint8_t b[] = {0x25};
    std::span<const std::uint8_t> c(b);
    EXPECT_EQ(try_get_varint(c)->value(), 37u);
    EXPECT_TRUE(c.empty());
  }
  {
    std::span<const std::uint8_t> c;
    EXPECT_FALSE(try_get_varint(c));
  }
}

TEST(VarInt, RoundTripsShortestForm) {
  // RFC 9000, appendix A.1 examples.
  const std::pair<std::uint64_t, Bytes8> rows[] = {
      {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {15293, {0x7b, 0xbd}},
      {37, {0x25}},
  };
  for (const auto &[v, wire] : rows) {
    Bytes8 out;
    std::get<VarInt>(VarInt::from_u64(v)).encode(out);
    EXPECT_EQ(out, wire);
    std::span<const std::uint8_t> c(wire);
    EXPECT_EQ(try_get_varint(c)->value(), v);
    EXPECT_EQ(std::get<VarInt>(VarInt::from_u64(v)).text(), std::to_string(v));
  }
}

TEST(Features, CodesAndTexts) {
  EXPECT_EQ(static_cast<std::uint32_t>(code_of(EndpointFeature::ControlMessagesV2)), 4u);
  EXPECT_EQ(static_cast<std::uint32_t>(code_of(IntermediateFeature::ForcedBasicAlpn)), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(code_of(IntermediateFeature::TransportNetworkStats)), 2u);
  EXPECT_EQ(to_text(EndpointFeature::ControlMessagesV2), "EndpointFeature(ControlMessagesV2)");
  EXPECT_EQ(to_text(IntermediateFeature::ForcedBasicAlpn), "IntermediateFeature(ForcedBasicAlpn)");
  EXPECT_EQ(to_text(IntermediateFeature::TransportNetworkStats), "IntermediateFeature(TransportNetworkStats)");
  EXPECT_EQ(debug_name(IntermediateFeatureCode::TransportNetworkStats), "TransportNetworkStats");
  EXPECT_EQ(intermediate_feature_from_index(1), IntermediateFeature::TransportNetworkStats);
  EXPECT_EQ(next_feature(IntermediateFeature::ForcedBasicAlpn), IntermediateFeature::TransportNetworkStats);
  EXPECT_FALSE(next_feature(IntermediateFeature::TransportNetworkStats));
  EXPECT_FALSE(next_feature(EndpointFeature::ControlMessagesV2));
}

TEST(FeaturesPanic, IndexOutsideTable) {
  EXPECT_PANIC(intermediate_feature_from_index(2), "internal error: entered unreachable code");
}

TEST(FeatureSet, DecodeSkipsUnknownAndKeepsDuplicates) {
  const std::uint32_t inter[] = {2, 7, 1, 2};
  EXPECT_EQ(FeatureSet<IntermediateFeature>::decode(inter).features,
            (std::vector{IntermediateFeature::TransportNetworkStats, IntermediateFeature::ForcedBasicAlpn,
                         IntermediateFeature::TransportNetworkStats}));
  const std::uint32_t endpoint[] = {1, 4};
  EXPECT_EQ(FeatureSet<EndpointFeature>::decode(endpoint).features, std::vector{EndpointFeature::ControlMessagesV2});
  FeatureSet<IntermediateFeature> set{{IntermediateFeature::TransportNetworkStats, IntermediateFeature::ForcedBasicAlpn}};
  EXPECT_EQ(set.encode(), (std::vector<std::uint32_t>{2, 1}));
  std::uint32_t fixed[1] = {};
  EXPECT_EQ(set.encode_into(fixed), 1u);
  EXPECT_EQ(fixed[0], 2u);
  EXPECT_EQ(set.debug_text(), "[IntermediateFeature(TransportNetworkStats), IntermediateFeature(ForcedBasicAlpn)]");
}

TEST(Duration, DebugTexts) {
  EXPECT_EQ(Duration::from_millis(500).debug_text(), "500ms");
  EXPECT_EQ(Duration::from_secs(90).debug_text(), "90s");
  EXPECT_EQ(Duration::from_millis(1500).debug_text(), "1.5s");
  EXPECT_EQ(Duration::from_micros(12500).debug_text(), "12.5ms");
  EXPECT_EQ(Duration::from_millis(60001).debug_text(), "60.001s");
  EXPECT_EQ(Duration::from_nanos(0).debug_text(), "0ns");
  EXPECT_EQ(Duration::max().saturating_add(Duration::from_secs(1)), Duration::max());
}

// Control messages ---------------------------------------------------------

Bytes8 encode(const ControlMessage &m) { return m.encode_bytes(); }

TEST(ControlMessage, EncodedExamples) {
  EXPECT_EQ(encode(ControlMessage::application_closed()), (Bytes8{0x0A, 0x00}));
  EXPECT_EQ(encode(ControlMessage::protocol_closed(StreamProtocolCode::TimedOut)), (Bytes8{0x12, 0x00}));
  EXPECT_EQ(encode(ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage)),
            (Bytes8{0x12, 0x02, 0x08, 0x01}));
  EXPECT_EQ(encode(ControlMessage::protocol_closed(StreamProtocolCode::ProtocolError)),
            (Bytes8{0x12, 0x02, 0x08, 0x02}));
  EXPECT_EQ(encode(IntermediateNetworkStats{1, Duration::from_millis(20)}),
            (Bytes8{0x1A, 0x04, 0x08, 0x01, 0x10, 0x14}));
}

TEST(ControlMessage, RoundTripsEveryValue) {
  const ControlMessage values[] = {
      ControlMessage::application_closed(),
      ControlMessage::protocol_closed(StreamProtocolCode::TimedOut),
      ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage),
      ControlMessage::protocol_closed(StreamProtocolCode::ProtocolError),
      IntermediateNetworkStats{3, Duration::from_millis(1234)},
  };
  for (const auto &v : values) {
    auto bytes = encode(v);
    auto back = ControlMessage::decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(std::holds_alternative<ControlMessage>(back)) << v.debug_text();
    EXPECT_EQ(std::get<ControlMessage>(back), v);
    // The same bytes split over several buffers.
    std::vector<Bytes> parts;
    for (std::uint8_t b : bytes) parts.push_back(Bytes::copy_from(&b, 1));
    auto back2 = ControlMessage::decode(MemoryChunks(std::move(parts)));
    EXPECT_EQ(std::get<ControlMessage>(back2), v);
  }
  // 1.9999 s travels as whole milliseconds.
  auto bytes = encode(IntermediateNetworkStats{1, Duration::from_micros(1999900)});
  auto back = std::get<ControlMessage>(ControlMessage::decode(std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(back.get_if<IntermediateNetworkStats>()->rtt, Duration::from_millis(1999));
}

TEST(ControlMessage, DecodeRefusals) {
  struct Row {
    Bytes8 bytes;
    ControlMessageDecodeError::Kind kind;
  };
  const Row rows[] = {
      {{}, ControlMessageDecodeError::Kind::UnknownContent},
      {{0x12, 0x02, 0x08, 0x03}, ControlMessageDecodeError::Kind::UnknownContent},
      {{0x0A, 0x02, 0x08, 0x01}, ControlMessageDecodeError::Kind::UnknownContent},
      {{0x0A}, ControlMessageDecodeError::Kind::Decode},              // truncated field
      {{0x0A, 0x05, 0x08}, ControlMessageDecodeError::Kind::Decode},  // length beyond the end
      {{0x08, 0x01, 0x12}, ControlMessageDecodeError::Kind::Decode},
  };
  for (const Row &r : rows) {
    auto out = ControlMessage::decode(std::span<const std::uint8_t>(r.bytes));
    ASSERT_TRUE(std::holds_alternative<ControlMessageDecodeError>(out));
    EXPECT_EQ(std::get<ControlMessageDecodeError>(out).kind, r.kind);
  }
  EXPECT_EQ(ControlMessageDecodeError{}.text(), "message contains unknown content");
  EXPECT_EQ((ControlMessageDecodeError{ControlMessageDecodeError::Kind::Decode, "x"}.text()), "decode error: x");
}

TEST(ControlMessage, DecodeErrorNamesTheMessageAndField) {
  const std::pair<Bytes8, std::string> rows[] = {
      {{0x08, 0x01},
       "decode error: failed to decode Protobuf message: ControlMessage.msg: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {{0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0, 0},
       "decode error: failed to decode Protobuf message: ProtocolClosed.code: ControlMessage.msg: invalid wire type: "
       "SixtyFourBit (expected Varint)"},
      {{0x0A}, "decode error: failed to decode Protobuf message: ControlMessage.msg: buffer underflow"},
      {{0x1A, 0x01, 0x08}, "decode error: failed to decode Protobuf message: IntermediateNetworkStats.intermediate_id: "
                           "ControlMessage.msg: buffer underflow"},
  };
  for (const auto &[bytes, text] : rows) {
    auto out = ControlMessage::decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(std::holds_alternative<ControlMessageDecodeError>(out)) << text;
    EXPECT_EQ(std::get<ControlMessageDecodeError>(out).text(), text);
  }
}

TEST(ControlMessage, RepeatedMemberMergesAndAnotherMemberReplaces) {
  auto decode = [](const Bytes8 &bytes) {
    auto out = ControlMessage::decode(std::span<const std::uint8_t>(bytes));
    EXPECT_TRUE(std::holds_alternative<ControlMessage>(out));
    return std::get<ControlMessage>(out);
  };
  // The second, empty ProtocolClosed keeps the first one's code.
  EXPECT_EQ(decode({0x12, 0x02, 0x08, 0x01, 0x12, 0x00}),
            ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage));
  // Fields of two occurrences of the stats add up.
  const auto stats = decode({0x1A, 0x02, 0x08, 0x05, 0x1A, 0x02, 0x10, 0x14});
  ASSERT_NE(stats.get_if<IntermediateNetworkStats>(), nullptr);
  EXPECT_EQ(stats.get_if<IntermediateNetworkStats>()->intermediate_id, 5u);
  EXPECT_EQ(stats.get_if<IntermediateNetworkStats>()->rtt, Duration::from_millis(20));
  // Another member of the one-of starts afresh.
  EXPECT_EQ(decode({0x12, 0x02, 0x08, 0x01, 0x0A, 0x00}), ControlMessage::application_closed());
  EXPECT_EQ(decode({0x12, 0x02, 0x08, 0x01, 0x0A, 0x00, 0x12, 0x00}),
            ControlMessage::protocol_closed(StreamProtocolCode::TimedOut));
}

TEST(ControlMessage, HugeRttDecodesWithoutOverflow) {
  Bytes8 bytes{0x1A, 0x0D, 0x08, 0x01, 0x10};
  for (int i = 0; i < 9; ++i) bytes.push_back(0xFF);
  bytes.push_back(0x01);  // 2^64 - 1
  auto out = ControlMessage::decode(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(std::holds_alternative<ControlMessage>(out));
  const auto *stats = std::get<ControlMessage>(out).get_if<IntermediateNetworkStats>();
  EXPECT_EQ(stats->rtt.as_millis_saturating(), UINT64_MAX);
}

TEST(ControlMessage, DebugTexts) {
  EXPECT_EQ(ControlMessage::application_closed().debug_text(), "ApplicationClosed(ApplicationClose)");
  EXPECT_EQ(ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage).debug_text(),
            "ProtocolClosed(InvalidMessage)");
  EXPECT_EQ(ControlMessage(IntermediateNetworkStats{1, Duration::from_millis(20)}).debug_text(),
            "IntermediateNetworkStats(IntermediateNetworkStats { intermediate_id: 1, rtt: 20ms })");
}

}  // namespace
}  // namespace wuk::wire

namespace wuk::wire {
namespace {

// A varint written in exactly `len` bytes (padded with continuation bytes).
void put_padded(Bytes8 &out, std::uint64_t v, std::size_t len) {
  for (std::size_t i = 0; i + 1 < len; ++i) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

TEST(ControlMessage, LongKeysAndLengthsDecodeAsTheirShortestForm) {
  // Protobuf reads keys and lengths of up to 10 bytes; the codec under the
  // walk reads 5. Longer forms decode as the shortest one does.
  const std::pair<Bytes8, ControlMessage> rows[] = {
      {{0x8A, 0x80, 0x80, 0x80, 0x00, 0x00}, ControlMessage::application_closed()},
      {{0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, ControlMessage::application_closed()},
      {{0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, ControlMessage::application_closed()},
      {{0x8A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, ControlMessage::application_closed()},
      // Inside a nested message, and beside an unknown field.
      {{0x12, 0x07, 0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x02},
       ControlMessage::protocol_closed(StreamProtocolCode::ProtocolError)},
      {{0x1A, 0x87, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x05},
       ControlMessage(IntermediateNetworkStats{5, Duration::from_millis(0)})},
      {{0xFA, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0xFF, 0x0A, 0x00}, ControlMessage::application_closed()},
      // Repeated members still merge.
      {{0x92, 0x80, 0x80, 0x80, 0x80, 0x00, 0x02, 0x08, 0x01, 0x12, 0x00},
       ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage)},
  };
  for (const auto &[bytes, expected] : rows) {
    auto out = ControlMessage::decode(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(std::holds_alternative<ControlMessage>(out))
        << std::get<ControlMessageDecodeError>(out).text() << " for " << ::testing::PrintToString(bytes);
    EXPECT_EQ(std::get<ControlMessage>(out), expected) << ::testing::PrintToString(bytes);
  }
  // Eleven bytes are more than any varint: the walk names it.
  const Bytes8 eleven = {0x8A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00};
  auto out = ControlMessage::decode(std::span<const std::uint8_t>(eleven));
  ASSERT_TRUE(std::holds_alternative<ControlMessageDecodeError>(out));
  EXPECT_EQ(std::get<ControlMessageDecodeError>(out).text(),
            "decode error: failed to decode Protobuf message: invalid varint");
}

TEST(ControlMessage, WalkAndCodecAgreeOnEveryPrefixLength) {
  // Random messages of known and unknown fields, each key and length written
  // in 1 to 10 bytes: they decode as with the shortest forms. And random
  // bytes never pass the walk only to be refused by the codec without a
  // name for the fault.
  std::mt19937_64 rng(4);
  auto decode = [](const Bytes8 &b) { return ControlMessage::decode(std::span<const std::uint8_t>(b)); };
  auto generic = [](const ControlMessage::DecodeResult &r) {
    const auto *e = std::get_if<ControlMessageDecodeError>(&r);
    return e && e->text().find("failed to decode Protobuf message") == std::string::npos &&
           e->kind == ControlMessageDecodeError::Kind::Decode;
  };
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes8 shortest, longer;
    const int fields = 1 + int(rng() % 3);
    for (int f = 0; f < fields; ++f) {
      const std::uint32_t tag = 1 + std::uint32_t(rng() % 5);  // 1-3 known, 4-5 unknown
      Bytes8 inner_short, inner_long;
      const int inner_fields = int(rng() % 3);
      for (int i = 0; i < inner_fields; ++i) {
        const std::uint64_t key = ((1 + rng() % 3) << 3);  // varint fields 1-3
        const std::uint64_t value = rng() % 1000;
        put_padded(inner_short, key, 1);
        put_padded(inner_long, key, 1 + rng() % 10);
        put_padded(inner_short, value, value < 128 ? 1 : 2);
        put_padded(inner_long, value, value < 128 ? 1 : 2);
      }
      const std::uint64_t key = (std::uint64_t{tag} << 3) | 2;
      put_padded(shortest, key, 1);
      put_padded(longer, key, 1 + rng() % 10);
      put_padded(shortest, inner_short.size(), 1);
      put_padded(longer, inner_long.size(), 1 + rng() % 10);
      shortest.insert(shortest.end(), inner_short.begin(), inner_short.end());
      longer.insert(longer.end(), inner_long.begin(), inner_long.end());
    }
    const auto a = decode(shortest), b = decode(longer);
    ASSERT_FALSE(generic(a)) << ::testing::PrintToString(shortest);
    ASSERT_FALSE(generic(b)) << ::testing::PrintToString(longer);
    ASSERT_EQ(a.index(), b.index()) << ::testing::PrintToString(longer);
    if (const auto *m = std::get_if<ControlMessage>(&a)) {
      EXPECT_EQ(*m, std::get<ControlMessage>(b));
    }
  }
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes8 bytes(rng() % 16);
    for (auto &x : bytes) {
      // Mostly bytes with the continuation bit, to make long varints.
      x = static_cast<std::uint8_t>(rng());
      if (rng() % 2) x |= 0x80;
    }
    if (!bytes.empty() && rng() % 2) bytes[0] = std::array<std::uint8_t, 3>{0x0A, 0x12, 0x1A}[rng() % 3];
    ASSERT_FALSE(generic(decode(bytes))) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace wuk::wire

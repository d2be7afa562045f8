/*
 * Checks the QUIC frame codec in both directions: byte strings are decoded and re-encoded, and
 * outgoing frames are fitted into a given space and then written. The helpers split the decoding
 * cases into inputs that must parse completely and inputs that must fail with an exact error.
 * Later tests write STREAM and CRYPTO data from a view over several reference-counted chunks, and
 * a randomized test compares those writers with the ones that take a single contiguous slice.
 * Decoded frames point into the input, so a test that reads their payload keeps the byte vector in
 * a local variable.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>

#include "quic/frame.h"
#include "test_util.h"

namespace quic::frame {
namespace {

using test::hex;
using test::to_hex;

// The buffer is exactly as large as the size computed beforehand. An estimate that is too small
// leaves the writer without room, and one that is too large fails the length comparison.
std::vector<uint8_t> encode(const Frame &f) {
  std::vector<uint8_t> out(frame_encoding_size(f));
  EncoderBuffer b(out.data(), out.size());
  encode_frame(b, f);
  EXPECT_EQ(b.len(), out.size());
  return out;
}

// The remainder must be empty, so input holding a second frame fails here. The result borrows from
// the argument: pass a temporary only when nothing but scalar fields, or the emptiness of the
// payload, is read afterwards.
Frame decode_all(const std::vector<uint8_t> &bytes) {
  auto r = decode_frame(DecoderBuffer(bytes.data(), bytes.size()));
  EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().display() : "");
  EXPECT_EQ(r.value().rest.len(), 0u);
  return r.value().value;
}

// If decoding succeeds by mistake, the failure names the decoded frame and a default error is
// returned, so the caller's comparison still runs instead of reading an error that is not there.
DecoderError decode_err(const std::vector<uint8_t> &bytes) {
  auto r = decode_frame(DecoderBuffer(bytes.data(), bytes.size()));
  EXPECT_TRUE(r.is_err()) << "decoded as " << (r.is_ok() ? frame_name(r.value().value) : "");
  return r.is_err() ? r.error() : DecoderError{};
}

// Collects the ranges in the order the iterator yields them, highest packet numbers first, until
// it returns an empty optional.
std::vector<AckRange> ranges(const Ack &a) {
  std::vector<AckRange> out;
  auto it = a.ranges.ack_ranges();
  while (auto r = it.next()) out.push_back(*r);
  return out;
}

// Both ends are inclusive: rng(8, 10) covers packets 8, 9 and 10.
AckRange rng(uint64_t s, uint64_t e) { return {VarInt::unchecked(s), VarInt::unchecked(e)}; }

// Sixteen bytes, the fixed size of a stateless reset token. Frames that end in a token append it
// to their own hex text.
const std::string kToken16 = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";

// One example per frame type: decoded to the named kind, re-encoded byte for byte.
struct Example {
  const char *kind;
  // Integers must be in their shortest form, because the re-encoded bytes are compared exactly.
  // The value 100 is written 40 64, since a single byte holds at most 63.
  std::string bytes;
};

TEST(FrameCodec, EveryFrameTypeRoundTrips) {
  // The STREAM rows 08 to 0f cover each combination of the three low type bits: 01 is fin, 02 a
  // length field, 04 an offset field. So 0d 04 05 61 has an offset and fin but no length, and its
  // data runs to the end of the input.
  const Example examples[] = {
      {"Padding", "00 00 00"},
      {"Ping", "01"},
      {"Ack", "02 0a 00 00 0a"},
      {"Ack", "03 0a 05 01 02 06 00 01 02 03"},
      {"ResetStream", "04 04 07 40 64"},
      {"StopSending", "05 04 07"},
      {"Crypto", "06 00 03 61 62 63"},
      {"Crypto", "06 44 00 01 ff"},
      {"NewToken", "07 02 aa bb"},
      {"Stream", "08 04 61 62 63"},
      {"Stream", "09 04"},
      {"Stream", "0a 04 03 61 62 63"},
      {"Stream", "0b 04 00"},
      {"Stream", "0c 04 05 61 62"},
      {"Stream", "0d 04 05 61"},
      {"Stream", "0e 04 05 02 61 62"},
      {"Stream", "0f 04 05 03 61 62 63"},
      {"MaxData", "10 44 00"},
      {"MaxStreamData", "11 04 44 00"},
      {"MaxStreams", "12 0a"},
      {"MaxStreams", "13 d0 00 00 00 00 00 00 00"},
      {"DataBlocked", "14 0a"},
      {"StreamDataBlocked", "15 04 0a"},
      {"StreamsBlocked", "16 03"},
      {"StreamsBlocked", "17 03"},
      {"NewConnectionId", "18 01 00 04 01 02 03 04 " + kToken16},
      {"RetireConnectionId", "19 01"},
      {"PathChallenge", "1a 01 02 03 04 05 06 07 08"},
      {"PathResponse", "1b 01 02 03 04 05 06 07 08"},
      {"ConnectionClose", "1c 0a 08 00"},
      {"ConnectionClose", "1c 0a 08 03 62 61 64"},
      {"ConnectionClose", "1d 41 2c 01 78"},
      {"ConnectionClose", "1d 07 00"},
      {"HandshakeDone", "1e"},
      {"Datagram", "30 61 62 63"},
      {"Datagram", "30"},
      {"Datagram", "31 03 61 62 63"},
      {"DcStatelessResetTokens", "80 dc 00 00 01 " + kToken16},
      {"MtuProbingComplete", "80 dc 00 02 05 dc"},
  };
  for (const auto &ex : examples) {
    SCOPED_TRACE(ex.bytes);
    // A named vector, because f still points into it when it is encoded again below.
    auto bytes = hex(ex.bytes);
    Frame f = decode_all(bytes);
    EXPECT_STREQ(frame_name(f), ex.kind);
    EXPECT_EQ(to_hex(encode(f)), to_hex(bytes));
  }
}

TEST(FrameCodec, DecodedFieldsOfTheExamples) {
  // Frames are views of their bytes: keep the bytes alive.
  auto sb0 = hex("0f 04 05 03 61 62 63");
  auto f = decode_all(sb0);
  auto &s = std::get<Stream>(f);
  EXPECT_EQ(s.stream_id.value(), 4u);
  EXPECT_EQ(s.offset.value(), 5u);
  EXPECT_EQ(s.data.size(), 3u);
  EXPECT_TRUE(s.is_fin);
  // An explicit length lets other frames follow. Without one, as in 08 04, the flag is set on
  // decoding.
  EXPECT_FALSE(s.is_last_frame);

  // Largest 10, delay 5, one further range. The first range length 2 gives 8..10; gap 6 puts the
  // next largest at 8 - 6 - 2 = 0, and length 0 gives 0..0. The last three bytes are the ECN
  // counts, with CE at the end.
  auto ab = hex("03 0a 05 01 02 06 00 01 02 03");
  auto a = std::get<Ack>(decode_all(ab));
  EXPECT_EQ(a.ack_delay.value(), 5u);
  EXPECT_EQ(ranges(a), (std::vector<AckRange>{rng(8, 10), rng(0, 0)}));
  ASSERT_TRUE(a.ecn_counts);
  EXPECT_EQ(a.ecn_counts->ce.value(), 3u);
  EXPECT_EQ(a.ranges.debug(), "[8..=10, 0..=0]");

  // This is zero in an eight-byte form. Decoding accepts integers that are longer than needed,
  // though encoding would not give these bytes back.
  auto ms = std::get<MaxStreams>(decode_all(hex("13 c0 00 00 00 00 00 00 00")));
  EXPECT_EQ(ms.stream_type, StreamType::Unidirectional);
  auto sb = std::get<StreamsBlocked>(decode_all(hex("16 03")));
  EXPECT_EQ(sb.stream_type, StreamType::Bidirectional);

  // Type 1d has no frame type field, and a reason of length 0 decodes to an absent reason rather
  // than an empty one.
  auto cc = std::get<ConnectionClose>(decode_all(hex("1d 07 00")));
  EXPECT_FALSE(cc.frame_type);
  EXPECT_FALSE(cc.reason);
  auto ccb = hex("1c 0a 08 03 62 61 64");
  auto cc2 = std::get<ConnectionClose>(decode_all(ccb));
  ASSERT_TRUE(cc2.frame_type && cc2.reason);
  EXPECT_EQ(cc2.frame_type->value(), 8u);
  EXPECT_EQ(std::string(cc2.reason->begin(), cc2.reason->end()), "bad");

  // The MTU is a plain big-endian 16-bit number: 5 * 256 + 220 = 1500. Read as a variable-length
  // integer, 05 alone would be the value 5.
  auto mtu = std::get<MtuProbingComplete>(decode_all(hex("80 dc 00 02 05 dc")));
  EXPECT_EQ(mtu.mtu, 1500);
  auto d = std::get<Datagram>(decode_all(hex("30")));
  EXPECT_TRUE(d.is_last_frame);
  EXPECT_TRUE(d.data.empty());
}

// A run of zero bytes becomes one Padding frame that counts them. It stops at the first other
// byte, so decoding can go on from the remainder.
TEST(FrameCodec, PaddingRunsThenPing) {
  auto bytes = hex("00 00 00 01");
  auto r = decode_frame(DecoderBuffer(bytes.data(), bytes.size()));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(std::get<Padding>(r.value().value).length, 3u);
  auto r2 = decode_frame(r.value().rest);
  ASSERT_TRUE(r2.is_ok());
  EXPECT_STREQ(frame_name(r2.value().value), "Ping");
  EXPECT_TRUE(r2.value().rest.is_empty());

  auto last = hex("00");
  EXPECT_EQ(std::get<Padding>(decode_all(last)).length, 1u);
}

TEST(FrameCodec, AckRangeValidation) {
  auto one = hex("02 0a 00 00 0a");
  EXPECT_EQ(ranges(std::get<Ack>(decode_all(one))), std::vector<AckRange>{rng(0, 10)});
  // A first range of 11 below largest 10 would start at -1.
  EXPECT_EQ(decode_err(hex("02 0a 00 00 0b")), DecoderError::invariant("invalid ACK ranges"));
  // largest 10, first range 2 (8..10), gap 6: next range's largest is 0.
  auto two = hex("02 0a 00 01 02 06 00");
  EXPECT_EQ(ranges(std::get<Ack>(decode_all(two))),
            (std::vector<AckRange>{rng(8, 10), rng(0, 0)}));
  // With gap 7 the next largest would be 8 - 7 - 2 = -1, one below the lowest valid case above.
  EXPECT_EQ(decode_err(hex("02 0a 00 01 02 07 00")), DecoderError::invariant("invalid ACK ranges"));
  // More ranges promised than bytes held.
  EXPECT_EQ(decode_err(hex("02 0a 00 05 02 01 00")), DecoderError::invariant("invalid ACK ranges"));
  // ECN counts cut short.
  EXPECT_EQ(decode_err(hex("03 0a 00 00 0a 01 02")), DecoderError::eof(0));
  // Range count + 1 reaching 2^62.
  EXPECT_EQ(decode_err(hex("02 0a 00 ff ff ff ff ff ff ff ff 00")), DecoderError::invariant("invalid ACK ranges"));
  // A type 0x02 ACK followed by integers: they are the next frames.
  auto bytes = hex("02 0a 00 00 0a 01 01 01");
  auto r = decode_frame(DecoderBuffer(bytes.data(), bytes.size()));
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(std::get<Ack>(r.value().value).ecn_counts);
  // The type decides whether counts are read: 02 leaves the three 01 bytes untouched, although
  // they would parse as ECN counts.
  EXPECT_EQ(r.value().rest.len(), 3u);
}

TEST(FrameCodec, StreamForms) {
  auto s = std::get<Stream>(decode_all(hex("08 04")));
  EXPECT_TRUE(s.data.empty());
  EXPECT_EQ(s.offset.value(), 0u);
  EXPECT_FALSE(s.is_fin);
  EXPECT_TRUE(s.is_last_frame);
  // The error carries the number of bytes asked for, 10, and not the 8 that are lacking.
  EXPECT_EQ(decode_err(hex("0e 04 05 0a 61 62")), DecoderError::eof(10));
}

TEST(FrameCodec, LimitsAndIds) {
  EXPECT_STREQ(frame_name(decode_all(hex("13 c0 00 00 00 00 00 00 00"))), "MaxStreams");
  // The prefix bits of d0 leave 0x10 in the top byte, and 0x10 << 56 is 2^60. The final 01 makes
  // it one too many.
  EXPECT_EQ(decode_err(hex("13 d0 00 00 00 00 00 00 01")),
            DecoderError::invariant("maximum streams cannot exceed 2^60"));
  EXPECT_STREQ(frame_name(decode_all(hex("13 d0 00 00 00 00 00 00 00"))), "MaxStreams");  // exactly 2^60
  EXPECT_EQ(decode_err(hex("17 d0 00 00 00 00 00 00 01")),
            DecoderError::invariant("maximum streams cannot exceed 2^60"));

  EXPECT_STREQ(frame_name(decode_all(hex("18 01 01 01 aa " + kToken16))), "NewConnectionId");
  // Retire-prior-to may equal the sequence number, as in the line above with 1 and 1, but may not
  // exceed it.
  EXPECT_EQ(decode_err(hex("18 01 02 01 aa " + kToken16)), DecoderError::invariant("invalid retire prior to value"));
  // Twenty groups of "ab ", three characters each. Length 0x14 is the longest ID accepted; 0x15
  // and 0 are both refused.
  std::string id20(20 * 3, ' ');
  for (int i = 0; i < 20; ++i) id20.replace(i * 3, 2, "ab");
  EXPECT_STREQ(frame_name(decode_all(hex("18 01 00 14 " + id20 + kToken16))), "NewConnectionId");
  EXPECT_EQ(decode_err(hex("18 01 00 15 " + id20 + "ab " + kToken16)),
            DecoderError::invariant("invalid connection id length"));
  EXPECT_EQ(decode_err(hex("18 01 00 00 " + kToken16)), DecoderError::invariant("invalid connection id length"));
  // The ID length is one plain byte, so its absence reports 1. A variable-length integer with no
  // first byte reports 0, as the lone 10 below does.
  EXPECT_EQ(decode_err(hex("18 01 00")), DecoderError::eof(1));
  EXPECT_EQ(decode_err(hex("18 01 00 04 01 02")), DecoderError::eof(4));
  // The one-byte ID takes 01, which leaves 02 03 where a 16-byte token is needed.
  EXPECT_EQ(decode_err(hex("18 01 00 01 01 02 03")), DecoderError::eof(16));

  auto t = std::get<NewToken>(decode_all(hex("07 00")));
  EXPECT_TRUE(t.token.empty());
  EXPECT_EQ(decode_err(hex("1a 01 02 03")), DecoderError::eof(8));
  EXPECT_EQ(decode_err(hex("80 dc 00 02 05")), DecoderError::eof(2));
  EXPECT_EQ(decode_err(hex("1c 0a 08 05 61")), DecoderError::eof(5));
  // An integer cut in the middle reports its full width: the prefix of 40 announces two bytes.
  EXPECT_EQ(decode_err(hex("11 04 40")), DecoderError::eof(2));
  EXPECT_EQ(decode_err(hex("10")), DecoderError::eof(0));
}

// Extension types may be written longer than necessary, unlike the basic types, where PING as 40
// 01 is refused.
TEST(FrameCodec, ExtensionFrames) {
  // DC_STATELESS_RESET_TOKENS with an 8-byte frame type.
  EXPECT_STREQ(frame_name(decode_all(hex("c0 00 00 00 00 dc 00 00 01 " + kToken16))), "DcStatelessResetTokens");
  std::vector<uint8_t> many = hex("80 dc 00 00 4f fc");  // 4092
  many.resize(many.size() + 4092 * 16, 0x5a);
  auto tokens = std::get<DcStatelessResetTokens>(decode_all(many));
  EXPECT_EQ(tokens.count(), 4092u);
  // All 4093 tokens are really present, so the error can only come from the count limit and not
  // from a lack of bytes.
  std::vector<uint8_t> too_many = hex("80 dc 00 00 4f fd");
  too_many.resize(too_many.size() + 4093 * 16);
  EXPECT_EQ(decode_err(too_many), DecoderError::invariant("too many stateless reset tokens"));
  EXPECT_EQ(decode_err(hex("80 dc 00 00 00")), DecoderError::invariant("at least one stateless token must be supplied"));
  // Two tokens are promised and one is held. This is reported as an invalid encoding, not as the
  // end of the buffer.
  EXPECT_EQ(decode_err(hex("80 dc 00 00 02 " + kToken16)), DecoderError::invariant("invalid encoding"));
}

TEST(FrameCodec, UnknownTypesAreInvalid) {
  std::vector<int> bad = {0x1f};
  for (int t = 0x20; t <= 0x2f; ++t) bad.push_back(t);
  for (int t = 0x32; t <= 0x3f; ++t) bad.push_back(t);
  for (int t : bad) {
    // Three bytes follow the type, so running out of input cannot be mistaken for the refusal of
    // the type.
    std::vector<uint8_t> b = {static_cast<uint8_t>(t), 0, 0, 0};
    EXPECT_EQ(decode_err(b), DecoderError::invariant("invalid frame")) << t;
  }
  EXPECT_EQ(decode_err(hex("40 01")), DecoderError::invariant("invalid frame"));  // PING in a long form
  EXPECT_EQ(decode_err(hex("80 dc 00 01")), DecoderError::invariant("invalid frame"));
  // The prefix of 80 announces a four-byte type, and only two bytes are there.
  EXPECT_EQ(decode_err(hex("80 dc")), DecoderError::eof(4));
  EXPECT_EQ(decode_err({}), DecoderError::eof(0));
}

TEST(FrameEncode, StreamFitting) {
  std::array<uint8_t, 10> data{};
  // Stream 4, offset 0, 10 bytes, not last, no fin.
  StreamOut s{VarInt::unchecked(4), VarInt{}, data, false, false};
  // A zero offset is left out, which keeps bit 04 clear in the type. Type, stream ID and length
  // take 3 bytes, so the total is 3 + 10 = 13.
  auto bytes = encode_to_vec(s);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3)), "0a 04 0a");
  EXPECT_EQ(bytes.size(), 13u);

  // Header is 2 bytes. 2 bytes to spare after the data (with its length): keeps the length.
  StreamOut a{VarInt::unchecked(4), VarInt{}, data};
  ASSERT_TRUE(a.try_fit(2 + 1 + 10 + 2).is_ok());
  EXPECT_FALSE(a.is_last_frame);
  EXPECT_EQ(a.data.size(), 10u);
  // Exactly 10 bytes after the header: drops the length.
  StreamOut b{VarInt::unchecked(4), VarInt{}, data};
  ASSERT_TRUE(b.try_fit(2 + 10).is_ok());
  EXPECT_TRUE(b.is_last_frame);
  EXPECT_EQ(encode_to_vec(b)[0], 0x08);
  // 5 bytes after the header: 5 bytes, no length.
  StreamOut c{VarInt::unchecked(4), VarInt{}, data};
  ASSERT_TRUE(c.try_fit(2 + 5).is_ok());
  EXPECT_TRUE(c.is_last_frame);
  EXPECT_EQ(c.data.size(), 5u);
  StreamOut d{VarInt::unchecked(4), VarInt::unchecked(1000), data};
  // Offset 1000 needs two bytes, so the header alone is 1 + 1 + 2 = 4 bytes and does not fit in 3.
  EXPECT_TRUE(d.try_fit(3).is_err());
}

TEST(FrameEncode, CryptoAndDatagramFitting) {
  std::array<uint8_t, 100> data{};
  CryptoOut c{VarInt{}, data};
  ASSERT_TRUE(c.try_fit(50).is_ok());
  // Type, offset and length take one byte each, which leaves 50 - 3 = 47. A CRYPTO frame always
  // has its length, so even a full packet pays for it.
  EXPECT_EQ(c.data.size(), 47u);
  CryptoOut tiny{VarInt{}, data};
  EXPECT_TRUE(tiny.try_fit(1).is_err());

  std::array<uint8_t, 11> eleven{};
  Bytes ten(eleven.data(), 10);
  DatagramOut d{std::span<const Bytes>(&ten, 1)};
  // One type byte and ten data bytes fill the space exactly, so the length is dropped and the
  // frame must be the last.
  ASSERT_TRUE(d.try_fit(11).is_ok());
  EXPECT_TRUE(d.is_last_frame);
  EXPECT_EQ(encode_to_vec(d)[0], 0x30);
  // The same frame is fitted again with one more byte. The flag is computed afresh, and the length
  // field now has room.
  ASSERT_TRUE(d.try_fit(12).is_ok());
  EXPECT_FALSE(d.is_last_frame);
  auto enc = encode_to_vec(d);
  EXPECT_EQ(enc[0], 0x31);
  EXPECT_EQ(enc[1], 0x0a);
  Bytes all(eleven);
  DatagramOut e{std::span<const Bytes>(&all, 1)};
  // Eleven bytes and the type need 12. A datagram is not shortened to fit as STREAM and CRYPTO
  // data are.
  EXPECT_TRUE(e.try_fit(11).is_err());
  EXPECT_EQ(DatagramOut::max_payload(1), 0u);
  // The type takes 1 byte and a length above 63 takes 2, so 100 - 3 = 97.
  EXPECT_EQ(DatagramOut::max_payload(100), 97u);
  EXPECT_EQ(FitError{}.display(), "the frame could not fit into the provided capacity");
}

TEST(FrameEncode, AckFromRanges) {
  AckRange one[] = {rng(5, 9)};
  AckFromRanges a{VarInt{}, one, {}};
  EXPECT_EQ(to_hex(encode_to_vec(a)), "02 09 00 00 04");
  EXPECT_EQ(a.encoding_size(), 5u);
  // Ranges are passed lowest first, while the wire starts at the highest. Here that gives largest
  // 9, first range 9 - 5 = 4, gap 5 - 2 - 2 = 1 and range length 2 - 1 = 1. Having ECN counts
  // selects type 03.
  AckRange two[] = {rng(1, 2), rng(5, 9)};
  AckFromRanges b{VarInt::unchecked(3), two, EcnCounts{VarInt::unchecked(1), VarInt{}, VarInt{}}};
  auto bytes = encode_to_vec(b);
  EXPECT_EQ(to_hex(bytes), "03 09 03 01 04 01 01 01 00 00");
  // Decoding gives the ranges back.
  auto back = std::get<Ack>(decode_all(bytes));
  EXPECT_EQ(ranges(back), (std::vector<AckRange>{rng(5, 9), rng(1, 2)}));
  AckFromRanges none{VarInt{}, {}, {}};
  // Without a range there is no largest packet number to write, so encoding panics.
  EXPECT_THROW(encode_to_vec(none), wuk::Panic);
}

TEST(FrameEncode, ClosesAndExtensions) {
  // The absent frame type selects 1d, and the absent reason is still written as a zero length.
  ConnectionClose app{VarInt::unchecked(7), std::nullopt, std::nullopt};
  EXPECT_EQ(to_hex(encode_to_vec(app)), "1d 07 00");
  std::vector<uint8_t> out(6);
  EncoderBuffer eb(out.data(), out.size());
  encode_frame(eb, Frame{MtuProbingComplete{1500}});
  EXPECT_EQ(to_hex(out), "80 dc 00 02 05 dc");
  // The estimator takes the same encode calls as a buffer but only adds up sizes: 7 bytes of
  // padding, then 1 type byte and 8 data bytes, 16 in all.
  EncoderLenEstimator est;
  encode_frame(est, Frame{Padding{7}});
  encode_frame(est, Frame{PathResponse{}});
  EXPECT_EQ(est.len(), 16u);
}

// The payload of a last frame can stay where it is, recorded as a pending segment behind the
// header. The length counts both, 2 + 4 = 6, while written() covers only what was copied.
TEST(FrameEncode, ScatterBufferKeepsOnePendingSegment) {
  std::array<uint8_t, 32> storage{};
  EncoderBuffer b(storage.data(), storage.size());
  std::array<uint8_t, 4> payload = {1, 2, 3, 4};
  StreamOut s{VarInt::unchecked(4), VarInt{}, payload, true, false, true};
  s.encode(b);
  EXPECT_EQ(b.written().size(), 2u);  // the data is still pending
  EXPECT_EQ(b.pending_segment().size(), 4u);
  EXPECT_EQ(b.len(), 6u);
  b.write_u8(0xff);  // writing after it copies it in
  EXPECT_TRUE(b.pending_segment().empty());
  EXPECT_EQ(to_hex({storage.begin(), storage.begin() + 7}), "08 04 01 02 03 04 ff");
  // Seven of the 32 bytes are used, so 64 more cannot fit and the write panics.
  EXPECT_THROW(b.write_bytes(std::vector<uint8_t>(64)), wuk::Panic);
}

// Send-buffer views: STREAM and CRYPTO written from borrowed chunks.
class ViewWriters : public ::testing::Test {
 protected:
  static wuk::Bytes b(std::string_view s) { return wuk::Bytes::copy_from(s); }
  // Chunks "abc", "", "defgh", "ij" of one send buffer.
  std::vector<wuk::Bytes> chunks{b("abc"), b(""), b("defgh"), b("ij")};
  // first is a chunk index, offset counts bytes inside that chunk, and len may run on into later
  // chunks. The view refers to the fixture's chunks and does not own them.
  data_sender::buffer::View view(size_t first, size_t offset, size_t len) const {
    return {chunks, first, offset, len};
  }
  // from skips the header bytes, leaving just the payload to compare.
  static std::string text(const std::vector<uint8_t> &v, size_t from) { return {v.begin() + from, v.end()}; }
};

TEST_F(ViewWriters, PiecesAndBytesByView) {
  struct Case {
    size_t first, offset, len;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {0, 0, 0, {}},
      {0, 0, 3, {"abc"}},
      {0, 1, 2, {"bc"}},
      {0, 1, 4, {"bc", "de"}},       // crosses the empty chunk
      {0, 0, 10, {"abc", "defgh", "ij"}},
      {0, 3, 5, {"defgh"}},          // offset at the end of the first chunk
      {2, 4, 3, {"h", "ij"}},
      {3, 2, 0, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    // Empty chunks and empty views yield no piece, so got lists only pieces that hold data.
    view(c.first, c.offset, c.len).for_each_piece([&](const wuk::Bytes &p) {
      got.emplace_back(p.view());
      // Every piece shares its chunk's storage.
      EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const wuk::Bytes &k) {
        return !k.empty() && p.shares_storage_with(k);
      }));
    });
    EXPECT_EQ(got, c.pieces) << c.first << "/" << c.offset << "/" << c.len;
  }
}

TEST_F(ViewWriters, StreamAndCryptoExamples) {
  // Stream 4 at offset 0, 10 bytes, not last, no fin: 0a 04 0a and the data.
  StreamViewOut s{VarInt::unchecked(4), VarInt{}, view(0, 0, 10), false, false};
  auto bytes = encode_to_vec(s);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 3}), "0a 04 0a");
  EXPECT_EQ(text(bytes, 3), "abcdefghij");
  // Offset 1000, last frame with fin: 0d 04 43 e8 and the data.
  StreamViewOut l{VarInt::unchecked(4), VarInt::unchecked(1000), view(2, 1, 3), true, true};
  // Chunk 2 is "defgh"; three bytes from offset 1 are "efg".
  bytes = encode_to_vec(l);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 4}), "0d 04 43 e8");
  EXPECT_EQ(text(bytes, 4), "efg");
  // Starts at the "c" of the first chunk, passes over the empty one and takes "def", so the data
  // is contiguous on the wire though it came from two chunks.
  CryptoViewOut c{VarInt::unchecked(5), view(0, 2, 4)};
  bytes = encode_to_vec(c);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 3}), "06 05 04");
  EXPECT_EQ(text(bytes, 3), "cdef");
  auto back = std::get<Crypto>(decode_all(bytes));
  EXPECT_EQ(back.offset.value(), 5u);
  EXPECT_EQ(std::string(back.data.begin(), back.data.end()), "cdef");
}

TEST_F(ViewWriters, FittingFollowsTheSliceRules) {
  // CRYPTO at offset 0 with 10 bytes wanted and 8 of space carries 5.
  CryptoViewOut c{VarInt{}, view(0, 0, 10)};
  // Type, offset and length use 3 of the 8 bytes. Fitting only shortens the view's len; its start
  // stays in place.
  ASSERT_TRUE(c.try_fit(8).is_ok());
  EXPECT_EQ(c.data.len, 5u);
  CryptoViewOut tiny{VarInt{}, view(0, 0, 10)};
  EXPECT_TRUE(tiny.try_fit(1).is_err());
  // STREAM with 5 bytes after the 2-byte header: 5 bytes, no length field.
  StreamViewOut s{VarInt::unchecked(4), VarInt{}, view(0, 0, 10)};
  ASSERT_TRUE(s.try_fit(7).is_ok());
  EXPECT_TRUE(s.is_last_frame);
  EXPECT_EQ(text(encode_to_vec(s), 2), "abcde");
  StreamViewOut none{VarInt::unchecked(4), VarInt::unchecked(1000), view(0, 0, 10)};
  EXPECT_TRUE(none.try_fit(3).is_err());
}

TEST_F(ViewWriters, LastPieceStaysUncopied) {
  std::array<uint8_t, 32> storage{};
  EncoderBuffer out(storage.data(), storage.size());
  // Eight bytes from offset 1 split into "bc", "defgh" and "i". An encoder holds one pending piece
  // at a time, so each new piece forces the one before it to be copied.
  StreamViewOut s{VarInt::unchecked(4), VarInt{}, view(0, 1, 8), true, false};
  s.encode(out);
  // "bc" and "defgh" were copied; "i" is pending and still points into its chunk.
  EXPECT_EQ(out.written().size(), 2u + 2 + 5);
  ASSERT_EQ(out.pending_segment().size(), 1u);
  EXPECT_EQ(out.pending_segment().data(), chunks[3].data());
  // The pending piece holds a reference to its chunk.
  EXPECT_TRUE(out.pending_chunk().shares_storage_with(chunks[3]));
  // One reference is the fixture's own and the other is held by the encoder.
  EXPECT_EQ(chunks[3].use_count(), 2);
  EXPECT_EQ(out.len(), 10u);
  // Copies the last byte into storage and releases the encoder's reference, so the count falls
  // back to 1.
  out.flush_pending();
  EXPECT_EQ(chunks[3].use_count(), 1);
  EXPECT_EQ(text({storage.begin(), storage.begin() + 10}, 2), "bcdefghi");
}

TEST_F(ViewWriters, ViewPastTheBufferPanics) {
  std::vector<uint8_t> out(64);
  // Each frame gets a fresh encoder over 64 bytes, far more than it needs, so a panic comes from
  // the view's bounds and not from a full buffer.
  auto encode_into = [&](const auto &frame) {
    EncoderBuffer e(out.data(), out.size());
    frame.encode(e);
  };
  try {
    // There are four chunks, so index 4 is already past the end.
    encode_into(StreamViewOut{VarInt::unchecked(4), VarInt{}, view(4, 0, 1), true, false});
    ADD_FAILURE() << "no panic";
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "out of bounds access");
  }
  // Chunks 2 and 3 hold 5 + 2 = 7 bytes, one fewer than asked for.
  EXPECT_THROW(encode_into(CryptoViewOut{VarInt{}, view(2, 0, 8)}), wuk::Panic);  // runs past "ij"
  // An offset equal to the chunk size is accepted, as in the pieces test, but a larger one is not
  // carried over into the next chunk.
  EXPECT_THROW(encode_into(CryptoViewOut{VarInt{}, view(0, 4, 1)}), wuk::Panic);  // offset past "abc"
}

// Against the slice writers as a model: any chunking of the same bytes, any
// view and any space give the same fitting and the same bytes.
TEST(ViewWritersModel, MatchSliceWritersOnRandomChunkings) {
  // The fixed seed repeats the same cases on every run. This local hides the range helper of the
  // same name.
  std::mt19937_64 rng(7);
  std::vector<uint8_t> all(300);
  // Adjacent bytes differ and the pattern repeats only after 256 bytes, so a piece taken from a
  // slightly wrong place shows up in the comparison.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<wuk::Bytes> chunks;
    for (size_t at = 0; at < all.size();) {
      // Sizes run from 0 to 39, so empty chunks occur among the others.
      size_t n = std::min<size_t>(rng() % 40, all.size() - at);
      chunks.push_back(wuk::Bytes::from_static(all.data() + at, n));
      at += n;
    }
    size_t begin = rng() % all.size();
    // The + 1 allows a view that reaches the very end of the data; begin itself stays below the
    // end, and len may be 0.
    size_t len = rng() % (all.size() - begin + 1);
    // Locate begin in the chunks.
    size_t first = 0, off = begin;
    // (a start at a chunk's very end is kept half the time)
    while (first < chunks.size() &&
           (off > chunks[first].size() || (off == chunks[first].size() && rng() % 2))) {
      // One byte position can have two names: with chunks of 3 and 5 bytes, begin 3 is either
      // chunk 0 at offset 3 or chunk 1 at offset 0. Both must encode alike.
      off -= chunks[first].size();
      ++first;
    }
    data_sender::buffer::View v{chunks, first, off, len};
    Bytes slice = Bytes(all).subspan(begin, len);
    // Half the IDs fit in one byte and the rest range up to four, so the header size varies. The
    // offset below is often 0, the value for which the field is left out.
    VarInt id = VarInt::unchecked(rng() % 2 ? rng() % 64 : rng() % 100000);
    VarInt offset = VarInt::unchecked(rng() % 3 == 0 ? 0 : rng() % 70000);
    size_t space = rng() % 320;

    StreamOut ms{id, offset, slice, false, rng() % 2 == 0};
    // Takes fin from the slice frame instead of drawing again, which would make the two frames
    // differ.
    StreamViewOut vs{id, offset, v, false, ms.is_fin};
    auto mr = ms.try_fit(space);
    auto vr = vs.try_fit(space);
    ASSERT_EQ(mr.is_ok(), vr.is_ok());
    if (mr.is_ok()) {
      // A failed fit is compared only as a failure; lengths and bytes are checked when both frames
      // fit.
      ASSERT_EQ(vs.data.len, ms.data.size());
      ASSERT_EQ(vs.is_last_frame, ms.is_last_frame);
      auto want = encode_to_vec(ms);
      ASSERT_EQ(encode_to_vec(vs), want);
      ASSERT_LE(want.size(), space);
    }
    CryptoOut mc{offset, slice};
    CryptoViewOut vc{offset, v};
    auto mcr = mc.try_fit(space);
    ASSERT_EQ(mcr.is_ok(), vc.try_fit(space).is_ok());
    if (mcr.is_ok()) {
      auto want = encode_to_vec(mc);
      ASSERT_EQ(encode_to_vec(vc), want);
      ASSERT_LE(want.size(), space);
    }
  }
}

}  // namespace
}  // namespace quic::frame

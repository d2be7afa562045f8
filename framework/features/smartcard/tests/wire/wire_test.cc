// The PC/SC request reader and reply writer: layouts, limits and the
// failure texts, and the fuzz target's seeds replayed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/smartcard_wire_deserializer.hpp"
#include "protocol/smartcard_wire_serializer.hpp"

// The usual libFuzzer entry point, called here as an ordinary function, so the seeds run without
// the fuzzing engine.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace sc = zul::features::smartcard;
namespace in = zul::features::smartcard::wire_in;
using sc::ByteVec;

// Writes little-endian, so 0x01020304 becomes 04 03 02 01. The buffer grows if the field would not
// fit and never shrinks, which means a write past the intended end changes the size of the request
// under test.
void wt_put32(ByteVec &b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Does no bounds check, so the size of the reply has to be known first. Each byte is widened
// before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t wt_get32(const wuk::Bytes &b, std::size_t at) {
  auto p = b.data() + at;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Copies the bytes, so the result can outlive a temporary reply and be compared with a ByteVec
// literal.
ByteVec wt_vec(const wuk::Bytes &b) { return ByteVec(b.data(), b.data() + b.size()); }

// A request of `size` bytes and the text the reader must fail with ("" for
// success), per call.
struct WireFailCase {
  const char *name;
  std::function<std::string(std::span<const std::uint8_t>)> decode;
  ByteVec request;
  std::string failure;
};

template <class F>
std::function<std::string(std::span<const std::uint8_t>)> wt_decoder(F f) {
  // The readers return different result types; reducing each to its error text lets them share one
  // table. The function object is captured by value, so the decoder can outlive the call that made
  // it.
  return [f](std::span<const std::uint8_t> s) {
    auto d = f(s);
    return d.is_ok() ? std::string() : d.error();
  };
}

ByteVec wt_sized(std::size_t n, std::uint8_t fill = 0) { return ByteVec(n, fill); }

// The count sits at offset 12 of a 20-byte header, and each reader state takes 173 bytes after it.
// Count and size are independent here, so that a request can claim more or fewer states than it
// carries.
ByteVec wt_gsc(std::uint32_t count, std::size_t size) {
  ByteVec b(size, 0);
  wt_put32(b, 12, count);
  return b;
}

// A 28-byte header with the send length at 12 and the receive length at 20, then extra bytes of
// data. The send length need not match extra. Control requests in the table use the same layout.
ByteVec wt_transmit(std::uint32_t send_len, std::uint32_t recv_len, std::size_t extra) {
  ByteVec b(28 + extra, 0);
  wt_put32(b, 12, send_len);
  wt_put32(b, 20, recv_len);
  return b;
}

// Fixed 284-byte layout: the value area of 264 bytes runs from offset 12 to 275 and its length
// follows at 276.
ByteVec wt_legacy_setattrib(std::uint32_t len) {
  ByteVec b(284, 0);
  wt_put32(b, 276, len);
  return b;
}

TEST(SmartcardWire, RequestSizesAndFailureTexts) {
  // These 200 bytes exceed the 160 of a connect request, yet the expected failure is the missing
  // NUL, so the name is checked before trailing data.
  auto connect_no_nul = wt_sized(200, 'A');
  // The name field holds 128 bytes from offset 8. With 127 letters the last one stays zero, which
  // makes this the longest name that fits.
  ByteVec connect_127(160, 0);
  std::memset(connect_127.data() + 8, 'r', 127);
  ByteVec connect_fffd(160, 0);
  // 50 bytes that are not UTF-8 grow to 150 bytes once replaced.
  std::memset(connect_fffd.data() + 8, 0xFF, 50);
  // set_attrib also needs the protocol version, so it is bound to 1.1 here to fit the common
  // decoder signature.
  auto setattrib_legacy = [](std::span<const std::uint8_t> s) { return in::set_attrib(s, {1, 1}); };
  // Four name bytes remain after the 36-byte header, none of them zero. A request that ends right
  // at the header, with no name at all, is accepted.
  ByteVec read_cache_no_nul = wt_sized(40, 'n');
  // Most rows sit on a limit. For the status-change call one state needs 20 + 173 = 193 bytes, so
  // count 2 in 193 bytes is short and count 1 in 194 leaves a byte over. The huge count has to
  // fail on the size of the input, before anything is reserved for that many states. For transmit,
  // a send length of 10 with 4 bytes present is too large, while 0 with 4 present is trailing
  // data.
  std::vector<WireFailCase> cases = {
      {"establish 15", wt_decoder(in::establish_context), wt_sized(15), std::string(in::kShortInput)},
      {"establish 16", wt_decoder(in::establish_context), wt_sized(16, 0x55), ""},
      {"establish 17", wt_decoder(in::establish_context), wt_sized(17), std::string(in::kTrailingData)},
      {"release 12", wt_decoder(in::release_context), wt_sized(12), ""},
      {"cancel 11", wt_decoder(in::cancel), wt_sized(11), std::string(in::kShortInput)},
      {"list readers 16", wt_decoder(in::list_readers), wt_sized(16), ""},
      {"list readers 17", wt_decoder(in::list_readers), wt_sized(17), std::string(in::kTrailingData)},
      {"connect no nul, long", wt_decoder(in::connect), connect_no_nul, std::string(in::kNoNul)},
      {"connect 127 + nul", wt_decoder(in::connect), connect_127, ""},
      {"connect name grows past 127", wt_decoder(in::connect), connect_fffd, std::string(in::kNameTooLong)},
      {"connect 159", wt_decoder(in::connect), wt_sized(159), std::string(in::kShortInput)},
      {"status 288", wt_decoder(in::status), wt_sized(288), ""},
      {"status 287", wt_decoder(in::status), wt_sized(287), std::string(in::kShortInput)},
      {"gsc count 0, 20", wt_decoder(in::get_status_change), wt_gsc(0, 20), ""},
      {"gsc count 2, 193", wt_decoder(in::get_status_change), wt_gsc(2, 193), std::string(in::kShortInput)},
      {"gsc count 1, 194", wt_decoder(in::get_status_change), wt_gsc(1, 194), std::string(in::kTrailingData)},
      {"gsc huge count", wt_decoder(in::get_status_change), wt_gsc(0xFFFFFFFF, 20), std::string(in::kShortInput)},
      {"transmit send too long", wt_decoder(in::transmit), wt_transmit(10, 0, 4), std::string(in::kLengthTooLarge)},
      {"transmit send 0 + 4", wt_decoder(in::transmit), wt_transmit(0, 0, 4), std::string(in::kTrailingData)},
      {"control send 4 + 4", wt_decoder(in::control), wt_transmit(4, 0, 4), ""},
      {"get attrib 284", wt_decoder(in::get_attrib), wt_sized(284), ""},
      {"get attrib 285", wt_decoder(in::get_attrib), wt_sized(285), std::string(in::kTrailingData)},
      {"set attrib legacy 265", wt_decoder(setattrib_legacy), wt_legacy_setattrib(265), std::string(in::kAttribTooLarge)},
      {"set attrib legacy 264", wt_decoder(setattrib_legacy), wt_legacy_setattrib(264), ""},
      {"device type id 144", wt_decoder(in::get_device_type_id), wt_sized(143), std::string(in::kShortInput)},
      {"read cache 36", wt_decoder(in::read_cache), wt_sized(36), ""},
      {"read cache name no nul", wt_decoder(in::read_cache), read_cache_no_nul, std::string(in::kNoNul)},
      {"write cache value too long", wt_decoder(in::write_cache), [] { ByteVec b(36, 0); wt_put32(b, 28, 1); return b; }(),
       std::string(in::kLengthTooLarge)},
      {"reader icon 16", wt_decoder(in::get_reader_icon), wt_sized(16), ""},
      {"transmit count 16", wt_decoder(in::get_transmit_count), wt_sized(16), ""},
  };
  for (const auto &c : cases) EXPECT_EQ(c.decode(c.request), c.failure) << c.name;
}

// The server sees these prefixes on its failed calls; the ids past 2048 and
// the gap at 14 are where a lookup by position would go wrong.
TEST(SmartcardWire, DecodeFailurePrefixNamesTheCall) {
  const struct {
    std::uint32_t id;
    std::string_view prefix;
  } cases[] = {
      {1, "Failed to decode SCARD_ESTABLISH_CONTEXT: "},
      {13, "Failed to decode SCARD_CANCEL: "},
      {15, "Failed to decode SCARD_GET_ATTRIB: "},
      {16, "Failed to decode SCARD_SET_ATTRIB: "},
      {2049, "Failed to decode SCARD_GET_TRANSMIT_COUNT: "},
      {2051, "Failed to decode SCARD_GET_DEVICE_TYPE_ID: "},
      {2055, "Failed to decode SCARD_GET_READER_ICON: "},
      {0, ""},
      {14, ""},
      {2050, ""},
      {0xFFFFFFFF, ""},
  };
  // The cast lets through ids that name no call. They must give an empty prefix and not that of a
  // neighbour, as 2050 between 2049 and 2051 would.
  for (const auto &c : cases) EXPECT_EQ(in::decode_error_prefix(static_cast<sc::CallId>(c.id)), c.prefix) << c.id;
}

TEST(SmartcardWire, HandlesTakeTheLowHalfAndAreWrittenSignExtended) {
  ByteVec req(12, 0);
  // Only the first four bytes count: C0 8E 82 57 read little-endian is 0x57828EC0, and 11 22 33 44
  // is dropped.
  const std::uint8_t handle[8] = {0xC0, 0x8E, 0x82, 0x57, 0x11, 0x22, 0x33, 0x44};
  std::memcpy(req.data(), handle, 8);
  auto d = in::release_context(req);
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(d.value().context, 0x57828EC0);

  sc::SmartcardWireSerializer w({1, 2});
  // The handle is widened from 32 to 64 bits with its sign, so -2 fills all eight bytes. Zero
  // extension would leave four zero bytes in the middle. The return code follows at offset 8.
  EXPECT_EQ(wt_vec(w.begin_transaction({-2, 0})), (ByteVec{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  // The context of an EstablishContext reply sits at offset 4.
  auto est = wt_vec(w.establish_context({2, 0x01020304, 0x80100001}));
  EXPECT_EQ(est, (ByteVec{2, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0x01, 0x00, 0x10, 0x80}));
}

TEST(SmartcardWire, EstablishContextReadsOnlyTheScope) {
  // The filler makes every other field non-zero, so a context of 0 proves that those bytes were
  // ignored.
  ByteVec req(16, 0xAA);
  wt_put32(req, 0, 2);
  auto d = in::establish_context(req);
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(d.value().scope, 2u);
  EXPECT_EQ(d.value().context, 0);
}

TEST(SmartcardWire, ReaderStateAtrLengthIsCappedAt33) {
  // Room for two states, at offsets 20 and 20 + 173 = 193. Within a state the name is at 0, the
  // current state at 128, the ATR length at 136 and the ATR itself at 140, with 33 bytes up to the
  // end of the state.
  ByteVec req = wt_gsc(2, 20 + 2 * 173);
  req[20] = 'A';
  // Claims 40 bytes although the area holds 33. Without the cap the reader would run on into the
  // name of the second state. The fill counts from 1, so the last byte kept is 33.
  wt_put32(req, 20 + 136, 40);
  for (int i = 0; i < 33; ++i) req[20 + 140 + i] = static_cast<std::uint8_t>(i + 1);
  req[193] = 'B';
  wt_put32(req, 193 + 128, 7);
  wt_put32(req, 193 + 136, 0);
  auto d = in::get_status_change(req);
  ASSERT_TRUE(d.is_ok());
  ASSERT_EQ(d.value().reader_states.size(), 2u);
  EXPECT_EQ(d.value().reader_states[0].reader_name, "A");
  EXPECT_EQ(d.value().reader_states[0].atr.size(), 33u);
  EXPECT_EQ(d.value().reader_states[0].atr[32], 33);
  EXPECT_EQ(d.value().reader_states[1].reader_name, "B");
  EXPECT_EQ(d.value().reader_states[1].current_state, 7u);
  EXPECT_TRUE(d.value().reader_states[1].atr.empty());
}

TEST(SmartcardWire, StatusChangeReplyOmitsStatesOnFailureUpToVersion10) {
  sc::GetStatusChange r{5, 100, 0x8010000A, {{"Reader", 1, 2, {0x3B, 0x00}}, {"Other", 0, 0, {}}}};
  // (major, minor, states written)
  struct { std::uint32_t major, minor; std::size_t size; } table[] = {
      {0, 9, 20}, {1, 0, 20}, {1, 1, 20 + 2 * 173}, {2, 0, 20 + 2 * 173}};
  for (auto t : table) {
    auto out = sc::SmartcardWireSerializer({t.major, t.minor}).get_status_change(r);
    EXPECT_EQ(out.size(), t.size) << t.major << "." << t.minor;
    // The count stays 2 even where no states follow, so the count alone does not tell whether they
    // are there.
    EXPECT_EQ(wt_get32(out, 12), 2u);
  }
  // On success version 1.0 writes the states too, so the omission depends on the return code and
  // the version together.
  r.rv = 0;
  auto out = sc::SmartcardWireSerializer({1, 0}).get_status_change(r);
  ASSERT_EQ(out.size(), 20u + 2 * 173);
  EXPECT_EQ(out.data()[20], 'R');
  EXPECT_EQ(out.data()[26], 0);  // name zero-padded
  EXPECT_EQ(wt_get32(out, 20 + 136), 2u);
  EXPECT_EQ(out.data()[20 + 140], 0x3B);
  // The ATR has two bytes, at 140 and 141; the rest of its area must be zero and not hold leftover
  // memory.
  EXPECT_EQ(out.data()[20 + 142], 0);
}

TEST(SmartcardWire, TransmitReceiveBufferIsCapped) {
  // The receive length is the peer's to choose and decides an allocation, so 100000 is cut to
  // 65548. A length of 0 gives no buffer at all instead of an empty one, for receiving as for
  // sending.
  auto d = in::transmit(wt_transmit(0, 100000, 0));
  ASSERT_TRUE(d.is_ok());
  ASSERT_TRUE(d.value().recv_buffer.has_value());
  EXPECT_EQ(d.value().recv_buffer->size(), 65548u);
  EXPECT_FALSE(d.value().send_buffer.has_value());

  auto none = in::transmit(wt_transmit(0, 0, 0));
  ASSERT_TRUE(none.is_ok());
  EXPECT_FALSE(none.value().recv_buffer.has_value());
  // A missing receive buffer must be written as length 0 with nothing behind the 28-byte header.
  auto reply = sc::SmartcardWireSerializer({1, 2}).transmit(none.value());
  EXPECT_EQ(reply.size(), 28u);
  EXPECT_EQ(wt_get32(reply, 20), 0u);

  ByteVec req = wt_transmit(3, 16, 3);
  req[28] = 0xA0; req[29] = 0xA1; req[30] = 0xA2;
  auto sent = in::transmit(req);
  ASSERT_TRUE(sent.is_ok());
  EXPECT_EQ(*sent.value().send_buffer, (ByteVec{0xA0, 0xA1, 0xA2}));
}

TEST(SmartcardWire, ListReadersMultistring) {
  sc::SmartcardWireSerializer w({1, 2});
  auto empty = w.list_readers({1, 0, {}});
  // An empty list has no data, not even the closing NUL, so the length is 0 and the reply is just
  // the 16-byte header.
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(wt_get32(empty, 8), 0u);
  auto two = wt_vec(w.list_readers({1, 0, {"A", "B"}}));
  ASSERT_EQ(two.size(), 21u);
  // Each name ends in a NUL and one more closes the list, which makes 5 bytes for A and B. That is
  // also the length stored at offset 8.
  EXPECT_EQ(ByteVec(two.begin() + 16, two.end()), (ByteVec{0x41, 0, 0x42, 0, 0}));
  EXPECT_EQ(two[8], 5);
}

TEST(SmartcardWire, AttributeLayoutFollowsTheVersion) {
  // The same three-byte value is written in both layouts. Up to 1.1 it lies inside the fixed area
  // from offset 12 and the reply is 284 bytes. From 1.2 on that area stays zero and the value is
  // appended, giving 284 + 3 = 287. The length is at 276 either way.
  sc::GetAttrib r{9, 0x10203, 0, {1, 2, 3}, 0};
  auto legacy = wt_vec(sc::SmartcardWireSerializer({1, 1}).get_attrib(r));
  ASSERT_EQ(legacy.size(), 284u);
  EXPECT_EQ(legacy[12], 1);
  EXPECT_EQ(legacy[14], 3);
  EXPECT_EQ(legacy[15], 0);
  EXPECT_EQ(legacy[276], 3);
  auto modern = wt_vec(sc::SmartcardWireSerializer({1, 2}).get_attrib(r));
  ASSERT_EQ(modern.size(), 287u);
  EXPECT_EQ(legacy[12 + 263], 0);
  EXPECT_EQ(modern[12], 0);
  EXPECT_EQ(modern[276], 3);
  EXPECT_EQ(ByteVec(modern.begin() + 284, modern.end()), (ByteVec{1, 2, 3}));

  // Legacy SetAttrib takes the first `length` bytes of the area; the newer
  // layout takes the bytes after offset 284.
  ByteVec req = wt_legacy_setattrib(10);
  // Each byte holds its own index, so the expected 0 to 9 shows both where the value starts and
  // that it stops at the given length.
  for (int i = 0; i < 264; ++i) req[12 + i] = static_cast<std::uint8_t>(i);
  auto set = in::set_attrib(req, {1, 1});
  ASSERT_TRUE(set.is_ok());
  EXPECT_EQ(set.value().attr, (ByteVec{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Two bytes past the fixed part, with the length set to 2, form a valid 1.2 request. Read as
  // 1.1, the same bytes are trailing data, so a wrong version gives an error and not a wrong
  // value.
  req.insert(req.end(), {0xEE, 0xEF});
  wt_put32(req, 276, 2);
  auto set12 = in::set_attrib(req, {1, 2});
  ASSERT_TRUE(set12.is_ok());
  EXPECT_EQ(set12.value().attr, (ByteVec{0xEE, 0xEF}));
  EXPECT_EQ(in::set_attrib(req, {1, 1}).error(), in::kTrailingData);
  EXPECT_EQ(sc::SmartcardWireSerializer({1, 2}).set_attrib(set12.value()).size(), 284u);
}

TEST(SmartcardWire, CacheRecordsNamesAndGuid) {
  const ByteVec wire_guid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // The GUID follows the 8-byte handle, the freshness counter is at 24 and the value length at 28.
  // The variable part starts at 36.
  ByteVec req(8, 0);
  req.insert(req.end(), wire_guid.begin(), wire_guid.end());
  req.resize(36, 0);
  wt_put32(req, 24, 7);
  // The explicit length of 12 keeps the inner NUL and the text after it. The name ends at the
  // first NUL and the rest is ignored, not rejected as trailing data.
  for (char c : std::string("Name\0ignored", 12)) req.push_back(static_cast<std::uint8_t>(c));
  auto d = in::read_cache(req);
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(d.value().lookup_name, "Name");
  EXPECT_EQ(d.value().freshness_counter, 7u);
  // The first three GUID fields, of 4, 2 and 2 bytes, are little-endian on the wire and reversed
  // when read: 00 11 22 33 becomes 33 22 11 00. The last eight bytes keep their order.
  EXPECT_EQ(ByteVec(d.value().guid.begin(), d.value().guid.end()),
            (ByteVec{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  auto r = d.value();
  r.value = {9, 8};
  auto reply = wt_vec(sc::SmartcardWireSerializer({1, 2}).read_cache(r));
  ASSERT_EQ(reply.size(), 38u);
  // Writing undoes the reversal, so the client gets back the bytes it sent. If only one of the two
  // directions swapped, its GUID would come back altered.
  EXPECT_EQ(ByteVec(reply.begin() + 8, reply.begin() + 24), wire_guid);
  EXPECT_EQ(reply[28], 2);

  ByteVec wreq(36, 0);
  wt_put32(wreq, 28, 3);
  // The value comes first and the name after it, so the name can only be found through the value
  // length at offset 28: three bytes, then k and its NUL.
  wreq.insert(wreq.end(), {1, 2, 3, 'k', 0});
  auto w = in::write_cache(wreq);
  ASSERT_TRUE(w.is_ok());
  EXPECT_EQ(w.value().value, (ByteVec{1, 2, 3}));
  EXPECT_EQ(w.value().lookup_name, "k");
  EXPECT_EQ(sc::SmartcardWireSerializer({1, 2}).write_cache(w.value()).size(), 36u);

  ByteVec icon(16, 0);
  for (char c : std::string("Reader 0\0", 9)) icon.push_back(static_cast<std::uint8_t>(c));
  auto i = in::get_reader_icon(icon);
  ASSERT_TRUE(i.is_ok());
  EXPECT_EQ(i.value().reader_name, "Reader 0");
}

TEST(SmartcardWire, FixedAreasNeverOverrun) {
  sc::SmartcardWireSerializer w({1, 1});
  // Oversized input must be cut to its fixed area; the reply size is what a client relies on to
  // find the fields behind it.
  EXPECT_EQ(w.connect({1, std::string(300, 'x'), 2, 3, 4, 1, 0}).size(), 160u);
  // At 128 characters the name fills the whole area, the edge case where no byte is left for a
  // closing NUL.
  EXPECT_EQ(w.get_device_type_id({1, std::string(128, 'x'), 5, 0}).size(), 144u);
  EXPECT_EQ(w.status({1, 6, 2, ByteVec(400, 0x3B), 0}).size(), 288u);
  EXPECT_EQ(w.set_attrib({1, 2, ByteVec(400, 1), 0}).size(), 284u);
  // The 100 in the record is not echoed. Both lengths in the reply come from the four bytes
  // actually held, and the total is 28 + 4.
  sc::Control c{1, 2, 100, 0, std::nullopt, ByteVec(4, 7)};
  auto reply = w.control(c);
  EXPECT_EQ(reply.size(), 32u);
  EXPECT_EQ(wt_get32(reply, 16), 4u);
  EXPECT_EQ(wt_get32(reply, 20), 4u);
}

TEST(SmartcardWire, DebugTextShowsAtMost16Bytes) {
  sc::Status s{3, 6, 2, ByteVec(20, 0x3B), 0};
  std::string text = sc::debug_text(s);
  // Bytes are printed in decimal, so 0x3B appears as 59. The full length of 20 is still given.
  EXPECT_NE(text.find("Status { card: 3, state: 6, protocol: 2, atr: len 20, [59"), std::string::npos) << text;
  // Four commas come before the bracket. Printing all 20 bytes would push the total past 4 + 16,
  // so the count proves the cut without spelling out the whole text.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 4 + 16) << text;
}

TEST(SmartcardWire, FuzzSeedsReplay) {
  std::size_t seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_CHANNEL_KIT_CORPUS "/wire")) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    ++seeds;
  }
  // Keeps an empty corpus from passing unnoticed. The limit is strict here: ten seeds are not
  // enough.
  EXPECT_GT(seeds, 10u);
}

}  // namespace

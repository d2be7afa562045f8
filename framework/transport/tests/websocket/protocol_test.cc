#include "wuk/websocket/protocol.h"

#include <gtest/gtest.h>

#include "ws_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wuk::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = ProtocolError::Kind;

Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Decodes everything and returns the first result that is not "need more".
std::variant<std::monostate, Message, ProtocolError> decode(Role role, const Bytes &wire, std::size_t limit = 1 << 20) {
  FrameDecoder d(role, limit);
  d.feed(wire);
  return d.next();
}

// RFC 6455 section 5.7 examples.
TEST(WebSocketFrames, RfcExamples) {
  auto r = decode(Role::Client, bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).kind, Message::Kind::Text);
  EXPECT_EQ(std::string(std::get<Message>(r).data.begin(), std::get<Message>(r).data.end()), "Hello");

  // Masked "Hello" from a client, key 37 fa 21 3d.
  r = decode(Role::Server, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::string(std::get<Message>(r).data.begin(), std::get<Message>(r).data.end()), "Hello");

  // Fragmented "Hel" + "lo".
  r = decode(Role::Client, bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}));
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).data.size(), 5u);

  // Unmasked ping "Hello".
  r = decode(Role::Client, bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).kind, Message::Kind::Ping);

  // Encoding the masked example gives the RFC's bytes.
  Bytes out;
  std::uint32_t key;
  std::uint8_t k[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::memcpy(&key, k, 4);
  encode_message(out, Message::text("Hello"), key);
  EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// Payload lengths around the 7-, 16- and 64-bit forms, both roles, fed a
// byte at a time.
TEST(WebSocketFrames, RoundTripLengthsByteByByte) {
  for (std::size_t len : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
    for (Role sender : {Role::Client, Role::Server}) {
      Bytes payload(len);
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      Bytes wire;
      std::optional<std::uint32_t> key;
      if (sender == Role::Client) key = 0x12345678u + static_cast<std::uint32_t>(len);
      encode_message(wire, Message::binary(payload), key);
      const std::size_t hlen = (len < 126 ? 2 : len <= 65535 ? 4 : 10) + (key ? 4 : 0);
      ASSERT_EQ(wire.size(), hlen + len);
      FrameDecoder d(sender == Role::Client ? Role::Server : Role::Client, 1 << 20);
      std::optional<Message> got;
      for (std::size_t i = 0; i < wire.size(); ++i) {
        d.feed(std::span(wire).subspan(i, 1));
        auto r = d.next();
        ASSERT_FALSE(std::holds_alternative<ProtocolError>(r));
        if (auto *m = std::get_if<Message>(&r)) {
          EXPECT_EQ(i, wire.size() - 1) << "message before its last byte";
          got = std::move(*m);
        }
      }
      ASSERT_TRUE(got) << len;
      EXPECT_EQ(got->kind, Message::Kind::Binary);
      EXPECT_EQ(got->data, payload);
    }
  }
}

TEST(WebSocketFrames, SeveralMessagesInOneBuffer) {
  Bytes wire;
  encode_message(wire, Message::binary({1, 2, 3}), std::nullopt);
  encode_message(wire, Message::ping({9}), std::nullopt);
  encode_frame(wire, Opcode::Binary, false, bytes({4}), std::nullopt);
  encode_message(wire, Message::pong(), std::nullopt);  // control frame between fragments
  encode_frame(wire, Opcode::Continuation, true, bytes({5}), std::nullopt);
  FrameDecoder d(Role::Client, 100);
  d.feed(wire);
  std::vector<Message::Kind> kinds;
  for (;;) {
    auto r = d.next();
    if (std::holds_alternative<std::monostate>(r)) break;
    ASSERT_TRUE(std::holds_alternative<Message>(r));
    kinds.push_back(std::get<Message>(r).kind);
    if (kinds.size() == 4) { EXPECT_EQ(std::get<Message>(r).data, bytes({4, 5})); }
  }
  EXPECT_EQ(kinds, (std::vector{Message::Kind::Binary, Message::Kind::Ping, Message::Kind::Pong,
                                Message::Kind::Binary}));
}

TEST(WebSocketFrames, Violations) {
  struct Case {
    const char *name;
    Role role;
    Bytes wire;
    K kind;
  };
  const Case cases[] = {
      {"rsv1", Role::Client, bytes({0xC2, 0x00}), K::ReservedBits},
      {"opcode 3", Role::Client, bytes({0x83, 0x00}), K::UnknownOpcode},
      {"opcode 0xB", Role::Client, bytes({0x8B, 0x00}), K::UnknownOpcode},
      {"fragmented ping", Role::Client, bytes({0x09, 0x00}), K::ControlFragmented},
      {"ping of 126", Role::Client, bytes({0x89, 0x7E, 0x00, 0x7E}), K::ControlTooLong},
      {"lone continuation", Role::Client, bytes({0x80, 0x00}), K::UnexpectedContinuation},
      {"new message inside fragments", Role::Client, bytes({0x02, 0x00, 0x82, 0x00}), K::ExpectedContinuation},
      {"server frame masked", Role::Client, bytes({0x82, 0x80, 1, 2, 3, 4}), K::MaskMismatch},
      {"client frame unmasked", Role::Server, bytes({0x82, 0x00}), K::MaskMismatch},
      {"16-bit length under 126", Role::Client, bytes({0x82, 0x7E, 0x00, 0x05}), K::NonMinimalLength},
      {"64-bit length under 65536", Role::Client, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 5}), K::NonMinimalLength},
      {"64-bit length top bit", Role::Client, bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), K::NonMinimalLength},
      {"text not UTF-8", Role::Client, bytes({0x81, 0x02, 0xC3, 0x28}), K::InvalidUtf8},
      {"text surrogate", Role::Client, bytes({0x81, 0x03, 0xED, 0xA0, 0x80}), K::InvalidUtf8},
      {"close of one byte", Role::Client, bytes({0x88, 0x01, 0x03}), K::InvalidClosePayload},
      {"close code 1005", Role::Client, bytes({0x88, 0x02, 0x03, 0xED}), K::InvalidCloseCode},
      {"close code 999", Role::Client, bytes({0x88, 0x02, 0x03, 0xE7}), K::InvalidCloseCode},
      {"close reason not UTF-8", Role::Client, bytes({0x88, 0x03, 0x03, 0xE8, 0xFF}), K::InvalidUtf8},
  };
  for (const auto &c : cases) {
    auto r = decode(c.role, c.wire);
    ASSERT_TRUE(std::holds_alternative<ProtocolError>(r)) << c.name;
    EXPECT_EQ(std::get<ProtocolError>(r).kind, c.kind) << c.name;
  }
}

// The limit is enforced from the header alone (a huge announced length
// never makes the decoder buffer or allocate), across fragments too, and
// can be raised on a live decoder.
TEST(WebSocketFrames, PayloadLimit) {
  auto r = decode(Role::Client, bytes({0x82, 0x7F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0}), 65544);
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
  EXPECT_EQ(std::get<ProtocolError>(r).kind, K::MessageTooLong);
  EXPECT_EQ(std::get<ProtocolError>(r).close_code(), close_code::kTooBig);

  Bytes wire;
  encode_message(wire, Message::binary(Bytes(65544)), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Message>(decode(Role::Client, wire, 65544)));
  wire.clear();
  encode_message(wire, Message::binary(Bytes(65545)), std::nullopt);
  r = decode(Role::Client, wire, 65544);
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
  EXPECT_EQ(std::get<ProtocolError>(r).display(), "Space limit exceeded: Message too long: 65545 > 65544");

  wire.clear();
  encode_frame(wire, Opcode::Binary, false, Bytes(40000), std::nullopt);
  encode_frame(wire, Opcode::Continuation, true, Bytes(40000), std::nullopt);
  r = decode(Role::Client, wire, 65544);
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
  EXPECT_EQ(std::get<ProtocolError>(r).size, 80000u);

  FrameDecoder d(Role::Client, 65544);
  d.set_max_message_size(134217736);
  d.feed(wire);
  r = d.next();
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).data.size(), 80000u);
}

TEST(WebSocketFrames, ClosePayloads) {
  Bytes wire;
  encode_message(wire, Message::close_with(CloseFrame{4001, "bye"}), std::nullopt);
  EXPECT_EQ(wire, bytes({0x88, 0x05, 0x0F, 0xA1, 'b', 'y', 'e'}));
  auto r = decode(Role::Client, wire);
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).close, (CloseFrame{4001, "bye"}));

  r = decode(Role::Client, bytes({0x88, 0x00}));
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_FALSE(std::get<Message>(r).close);

  // A long reason is cut to fit a control frame, never inside a character.
  std::string reason = "x";
  for (int i = 0; i < 100; ++i) reason += "\xC3\xA9";
  wire.clear();
  encode_message(wire, Message::close_with(CloseFrame{1000, reason}), std::nullopt);
  ASSERT_LE(wire.size(), 2u + 125u);
  r = decode(Role::Client, wire);
  ASSERT_TRUE(std::holds_alternative<Message>(r));
  EXPECT_EQ(std::get<Message>(r).close->reason.size(), 123u);
}

// Masking in place and while copying, at lengths around the vector loops'
// steps (16, 32 and 64 bytes, and the 128 bytes from which the widest one
// runs) and at every key phase, equals masking byte by byte.
TEST(WebSocketFrames, MaskEqualsBytewiseAtEveryLengthAndPhase) {
  const std::uint32_t key = 0x4D3C2B1Au;
  std::uint8_t k[4];
  std::memcpy(k, &key, 4);
  for (std::size_t n : {0, 1, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 192, 255, 1000, 16391}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      Bytes src(n + 1);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + n);
      // One byte in, so that the vector loads are not aligned either.
      const std::span<const std::uint8_t> in = std::span<const std::uint8_t>(src).subspan(1);
      Bytes expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = in[i] ^ k[(offset + i) & 3];
      Bytes copied(n + 1, 0xEE);
      mask_copy(copied.data(), in, key, offset);
      EXPECT_EQ(Bytes(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(n)), expected) << n << " " << offset;
      EXPECT_EQ(copied[n], 0xEE) << "wrote past the end at " << n;
      Bytes in_place(in.begin(), in.end());
      apply_mask(in_place, key, offset);
      EXPECT_EQ(in_place, expected) << n << " " << offset;
    }
  }
}

TEST(WebSocketFrames, MaskAtAnyOffset) {
  Bytes data(37);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Bytes whole = data;
  apply_mask(whole, 0xA1B2C3D4u);
  for (std::size_t split = 0; split <= data.size(); ++split) {
    Bytes parts = data;
    apply_mask(std::span(parts).first(split), 0xA1B2C3D4u, 0);
    apply_mask(std::span(parts).subspan(split), 0xA1B2C3D4u, split);
    EXPECT_EQ(parts, whole) << split;
  }
}

// A frame built from parts (empty ones, odd sizes that move the mask's
// phase, one larger than the masking piece) is the frame of the joined bytes.
TEST(WebSocketFrames, FrameFromPartsEqualsJoined) {
  const std::vector<std::vector<std::size_t>> cases = {
      {}, {0}, {0, 0}, {1, 2, 3}, {5, 0, 125}, {126}, {3, 20000, 7}, {70001, 1}, {16384, 16384, 1}};
  for (const auto &sizes : cases) {
    std::vector<Bytes> parts;
    Bytes joined;
    for (std::size_t n : sizes) {
      Bytes p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(joined.size() + i * 13);
      joined.insert(joined.end(), p.begin(), p.end());
      parts.push_back(std::move(p));
    }
    std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
    for (std::optional<std::uint32_t> key : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0x9E3779B9u}}) {
      Bytes expected, got = {0xAA};  // appended after what is already there
      encode_frame(expected, Opcode::Binary, true, joined, key);
      encode_frame_parts(got, Opcode::Binary, true, spans, key);
      ASSERT_EQ(got.size(), expected.size() + 1);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 1)) << sizes.size();
      auto r = decode(key ? Role::Server : Role::Client, expected);
      ASSERT_TRUE(std::holds_alternative<Message>(r));
      EXPECT_EQ(std::get<Message>(r).data, joined);
    }
  }
}

Bytes payload_of(const Message &m) {
  auto p = m.payload();
  return {p.begin(), p.end()};
}

// Many frames read in uneven pieces straight into the decoder's buffer (or,
// for the large ones, into their message): the buffer moves its unread tail
// forward while a frame is half there. With shared buffers every message
// is a slice, all of them kept until the end: a buffer a slice still reads
// is never written again.
TEST(WebSocketFrames, ReadIntoBufferAcrossCompaction) {
  for (bool shared : {false, true}) {
  SCOPED_TRACE(shared ? "shared buffers" : "copies");
  Bytes wire;
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 60; ++i) {
    Bytes p(i * 997 % 9000 + (i % 7 == 0 ? 70000 : 0) + (i % 11 == 5 ? 60000 : 0));
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i + j);
    encode_message(wire, Message::binary(p), 0x01020304u * static_cast<std::uint32_t>(i + 1));
    sent.push_back(std::move(p));
  }
  FrameDecoder d(Role::Server, 1 << 20);
  d.set_shared_buffers(shared);
  std::vector<Message> kept;
  std::size_t at = 0, step = 1;
  while (at < wire.size()) {
    std::size_t n = std::min(wire.size() - at, step);
    auto room = d.prepare(n);
    ASSERT_FALSE(room.empty());
    n = std::min(n, room.size());  // less while a large payload is read in place
    std::memcpy(room.data(), wire.data() + at, n);
    d.commit(n);
    at += n;
    step = step * 3 % 50021 + 1;
    for (;;) {
      auto r = d.next();
      ASSERT_FALSE(std::holds_alternative<ProtocolError>(r));
      if (std::holds_alternative<std::monostate>(r)) break;
      auto &m = std::get<Message>(r);
      EXPECT_EQ(bool(m.owner), shared && !m.payload().empty() && m.payload().size() < FrameDecoder::kReadInPlaceFrom);
      kept.push_back(std::move(m));
    }
  }
  EXPECT_EQ(d.buffered(), 0u);
  std::vector<Bytes> got;
  for (auto &m : kept) got.push_back(payload_of(m));
  EXPECT_EQ(got, sent);
  }
}

// Slices keep their bytes after the decoder is gone; text is checked for
// UTF-8 in place; control frames, fragmented and empty messages still come
// out as copies.
TEST(WebSocketFrames, SharedSlicesOutliveTheDecoder) {
  Bytes wire;
  encode_message(wire, Message::binary({1, 2, 3}), 0xA1B2C3D4u);
  encode_message(wire, Message::text("h\xC3\xA9"), 0x01020304u);
  encode_message(wire, Message::ping({9}), 0x0u);
  encode_frame(wire, Opcode::Binary, false, bytes({4}), 0x5u);
  encode_frame(wire, Opcode::Continuation, true, bytes({5}), 0x6u);
  encode_message(wire, Message::binary({}), 0x7u);
  std::vector<Message> got;
  {
    FrameDecoder d(Role::Server, 100);
    d.set_shared_buffers(true);
    d.feed(wire);
    for (;;) {
      auto r = d.next();
      if (std::holds_alternative<std::monostate>(r)) break;
      ASSERT_TRUE(std::holds_alternative<Message>(r));
      got.push_back(std::get<Message>(std::move(r)));
    }
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].owner && got[0].data.empty());
  EXPECT_EQ(payload_of(got[0]), bytes({1, 2, 3}));
  EXPECT_EQ(got[1].kind, Message::Kind::Text);
  EXPECT_EQ(payload_of(got[1]), bytes({'h', 0xC3, 0xA9}));
  EXPECT_EQ(got[0].owner, got[1].owner);  // one buffer, one owner
  EXPECT_FALSE(got[2].owner);
  EXPECT_EQ(got[2].data, bytes({9}));
  EXPECT_FALSE(got[3].owner);
  EXPECT_EQ(got[3].data, bytes({4, 5}));
  EXPECT_FALSE(got[4].owner);
  EXPECT_TRUE(got[4].payload().empty());

  Bytes bad;
  encode_frame(bad, Opcode::Text, true, bytes({'a', 0xC3}), 0x11u);
  FrameDecoder d(Role::Server, 100);
  d.set_shared_buffers(true);
  d.feed(bad);
  auto r = d.next();
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
  EXPECT_EQ(std::get<ProtocolError>(r).kind, K::InvalidUtf8);
}

// The buffer a slice points into is written again only once the slice is
// gone: while one is held the decoder reads into other buffers, and it
// takes the first one back after the release.
TEST(WebSocketFrames, SharedBufferReusedOnlyAfterRelease) {
  FrameDecoder d(Role::Client, 1 << 20);
  d.set_shared_buffers(true);
  std::uint8_t fill = 0;
  // One message read the way the connection reads: into prepared room.
  auto one = [&](std::size_t n) {
    Bytes wire;
    encode_message(wire, Message::binary(Bytes(n, ++fill)), std::nullopt);
    auto room = d.prepare(16384);
    EXPECT_GE(room.size(), wire.size());
    std::memcpy(room.data(), wire.data(), wire.size());
    d.commit(wire.size());
    auto r = d.next();
    EXPECT_TRUE(std::holds_alternative<Message>(r));
    return std::holds_alternative<Message>(r) ? std::get<Message>(std::move(r)) : Message();
  };
  Message held = one(100);
  const std::uint8_t first_fill = fill;
  const std::uint8_t *first = held.payload().data();
  std::vector<const std::uint8_t *> seen;
  const auto in_first = [&](const std::uint8_t *p) { return p >= first && p < first + FrameDecoder::kBlockSize; };
  // Enough to fill several buffers while the first slice is held; each of
  // these is dropped at once, so their buffer is simply read into again.
  for (int i = 0; i < 40; ++i) {
    Message m = one(10000);
    EXPECT_EQ(payload_of(m), Bytes(10000, fill));
    seen.push_back(m.payload().data());
  }
  for (auto *p : seen) EXPECT_TRUE(p >= first + 100 || p + 10000 <= first) << "held bytes written over";
  EXPECT_EQ(payload_of(held), Bytes(100, first_fill));
  EXPECT_FALSE(in_first(seen.back()));
  // Once the first slice is released and the current buffer is held, the
  // next buffer the decoder needs is the first one.
  held = Message();
  std::vector<Message> keep;
  bool reused = false;
  for (int i = 0; i < 40 && !reused; ++i) {
    keep.push_back(one(10000));
    reused = in_first(keep.back().payload().data());
  }
  EXPECT_TRUE(reused);
  for (auto &m : keep) EXPECT_EQ(payload_of(m), Bytes(10000, m.payload()[0]));
}

// Slices handed to another thread, which keeps a few of them for a while
// and drops them there (as a stream's consumer does), are never written
// over while held, and the buffer they release is read into again by the
// decoder's thread. Nothing but the slices' release orders the two
// threads: the messages are published through an atomic index, and the
// decoder reads the consumer's progress relaxed (now and then it waits
// until everything is dropped, so that its next read goes where released
// slices were). A decoder that wrote into a held buffer fails the content
// checks; one that wrote into a released buffer without the release
// happening before its write is what ThreadSanitizer reports.
TEST(WebSocketFrames, SlicesHeldOnAnotherThreadAreNeverWrittenOver) {
  constexpr std::size_t kMessages = 600;
  constexpr std::size_t kHeld = 8;
  const auto fill_of = [](std::size_t i) { return static_cast<std::uint8_t>(i % 251 + 1); };
  std::vector<Message> slots(kMessages);
  std::atomic<std::size_t> published{0}, released{0};
  std::size_t checked = 0, damaged = 0;
  std::thread consumer([&] {
    std::deque<std::size_t> held;
    const auto intact = [&](std::size_t i) {
      auto p = slots[i].payload();
      return std::all_of(p.begin(), p.end(), [&](std::uint8_t b) { return b == fill_of(i); });
    };
    // Checked again as it is dropped, after the decoder went on.
    const auto drop_oldest = [&] {
      if (!intact(held.front())) ++damaged;
      slots[held.front()] = Message();
      held.pop_front();
      released.store(++checked, std::memory_order_relaxed);
    };
    for (std::size_t i = 0; i < kMessages; ++i) {
      while (published.load(std::memory_order_acquire) <= i) {
        while (!held.empty()) drop_oldest();  // caught up: everything goes
        std::this_thread::yield();
      }
      if (!intact(i)) ++damaged;
      held.push_back(i);
      if (held.size() > kHeld) drop_oldest();
    }
    while (!held.empty()) drop_oldest();
  });

  FrameDecoder d(Role::Client, 1 << 20);
  d.set_shared_buffers(true);
  std::size_t next = 0, owned = 0, failed = 0;
  for (std::size_t read = 0; next < kMessages && failed == 0; ++read) {
    if (read % 4 == 0)
      while (released.load(std::memory_order_relaxed) != next) std::this_thread::yield();
    // One to three whole messages a read.
    Bytes wire;
    for (std::size_t k = 0; k <= read % 3 && next + k < kMessages; ++k) {
      const std::size_t i = next + k;
      encode_message(wire, Message::binary(Bytes(i * 7919 % 9000 + 1, fill_of(i))), std::nullopt);
    }
    auto room = d.prepare(wire.size());
    if (room.size() < wire.size()) {
      ADD_FAILURE() << "no room for a read of " << wire.size();
      break;
    }
    std::memcpy(room.data(), wire.data(), wire.size());
    d.commit(wire.size());
    for (;;) {
      auto r = d.next();
      if (!std::holds_alternative<Message>(r)) {
        failed += std::holds_alternative<ProtocolError>(r) ? 1 : 0;
        break;
      }
      auto &msg = std::get<Message>(r);
      owned += msg.owner ? 1 : 0;
      slots[next] = std::move(msg);
      published.store(++next, std::memory_order_release);
    }
  }
  // A consumer still waiting (after a fault) gets placeholders.
  for (std::size_t i = next; i < kMessages; ++i) slots[i] = Message::binary(Bytes(1, fill_of(i)));
  published.store(kMessages, std::memory_order_release);
  consumer.join();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(next, kMessages);
  EXPECT_EQ(checked, kMessages);
  EXPECT_EQ(owned, next) << "every message is a slice of the decoder's buffer";
  EXPECT_EQ(damaged, 0u) << "held bytes written over";
}

// A large frame read into its message in place: a lowered limit still stops
// it, a text one is still checked for UTF-8, and bytes after it stay
// buffered for the next frame.
TEST(WebSocketFrames, LargeFrameReadInPlace) {
  Bytes payload(100000, 'a');
  Bytes wire;
  encode_message(wire, Message::binary(payload), 0x11223344u);
  encode_message(wire, Message::ping({7}), 0x55667788u);
  {
    FrameDecoder d(Role::Server, 1 << 20);
    d.feed(std::span(wire).first(1000));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    d.feed(std::span(wire).subspan(1000));  // the rest of the payload and the ping in one piece
    auto r = d.next();
    ASSERT_TRUE(std::holds_alternative<Message>(r));
    EXPECT_EQ(std::get<Message>(r).data, payload);
    r = d.next();
    ASSERT_TRUE(std::holds_alternative<Message>(r));
    EXPECT_EQ(std::get<Message>(r).kind, Message::Kind::Ping);
    EXPECT_EQ(d.buffered(), 0u);
  }
  {
    FrameDecoder d(Role::Server, 1 << 20);
    d.feed(std::span(wire).first(1000));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    d.set_max_message_size(50000);
    auto r = d.next();
    ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
    EXPECT_EQ(std::get<ProtocolError>(r).kind, K::MessageTooLong);
  }
  {
    Bytes bad(100000, 'a');
    bad[99999] = 0xC3;  // a character cut off at the end
    Bytes text;
    encode_frame(text, Opcode::Text, true, bad, std::nullopt);
    FrameDecoder d(Role::Client, 1 << 20);
    d.feed(std::span(text).first(10));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    d.feed(std::span(text).subspan(10));
    auto r = d.next();
    ASSERT_TRUE(std::holds_alternative<ProtocolError>(r));
    EXPECT_EQ(std::get<ProtocolError>(r).kind, K::InvalidUtf8);
  }
}

// A large masked frame read into its message in pieces is unmasked piece
// by piece: whatever the sizes of the reads (which move the key's phase),
// and however much of the payload came with the header, the message is
// the payload sent. Reads go into the room the decoder offers, as the
// connection's do, and each is shorter than that room now and then.
TEST(WebSocketFrames, LargeMaskedFrameUnmaskedAsItArrives) {
  Bytes payload(200003);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  Bytes wire;
  encode_message(wire, Message::binary(payload), 0xC0FFEE11u);
  struct Case {
    const char *name;
    std::size_t first;  // bytes in the first read (header and some payload)
    std::vector<std::size_t> reads;  // then, in turn, the sizes of the reads
  };
  const std::vector<Case> cases = {
      {"header alone", 14, {16384}},
      {"header and 3 bytes", 17, {1, 2, 16384, 5}},
      {"header and a record", 16398, {16384}},
      {"odd reads", 100, {7, 65536, 13, 4093}},
      {"one byte at a time, then the rest", 15, {1, 1, 1, 1, 1, 300000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d(Role::Server, 1 << 20);
    std::size_t at = 0, turn = 0;
    std::variant<std::monostate, Message, ProtocolError> r;
    while (at < wire.size()) {
      const std::size_t want = at == 0 ? c.first : c.reads[turn++ % c.reads.size()];
      auto room = d.prepare(std::min(want, wire.size() - at));
      const std::size_t n = std::min({room.size(), want, wire.size() - at});
      std::memcpy(room.data(), wire.data() + at, n);
      d.commit(n);
      at += n;
      r = d.next();
      if (!std::holds_alternative<std::monostate>(r)) break;
    }
    EXPECT_EQ(at, wire.size());
    ASSERT_TRUE(std::holds_alternative<Message>(r));
    EXPECT_EQ(std::get<Message>(r).data, payload);
  }
}

// Large messages read in place take released buffers back: the same memory
// comes out again, shrunk to the new message's size; beyond the budget a
// released buffer is simply freed.
TEST(WebSocketFrames, LargeMessagesReuseReleasedBuffers) {
  auto recycler = std::make_shared<BufferRecycler>();
  FrameDecoder d(Role::Client, 1 << 24);
  d.set_recycler(recycler);
  auto large = [&](std::size_t n, std::uint8_t fill) {
    Bytes wire;
    encode_message(wire, Message::binary(Bytes(n, fill)), std::nullopt);
    d.feed(std::span(wire).first(100));  // the header first: the rest is read into the message
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    d.feed(std::span(wire).subspan(100));
    auto r = d.next();
    EXPECT_TRUE(std::holds_alternative<Message>(r));
    return std::holds_alternative<Message>(r) ? std::move(std::get<Message>(r).data) : Bytes();
  };
  Bytes first = large(300000, 1);
  const std::uint8_t *memory = first.data();
  recycler->give(std::move(first));
  EXPECT_EQ(recycler->kept(), 1u);
  Bytes second = large(200000, 2);
  EXPECT_EQ(second.data(), memory);
  EXPECT_EQ(second, Bytes(200000, 2));
  EXPECT_EQ(recycler->kept(), 0u);
  // A buffer too small for the next message is left for a smaller one.
  recycler->give(std::move(second));
  Bytes third = large(400000, 3);
  EXPECT_NE(third.data(), memory);
  EXPECT_EQ(third, Bytes(400000, 3));
  EXPECT_EQ(recycler->kept(), 1u);
  // Never more than its count per connection.
  for (std::size_t i = 0; i < BufferRecycler::kMaxKept + 2; ++i) recycler->give(Bytes(4096));
  EXPECT_EQ(recycler->kept(), BufferRecycler::kMaxKept);
  BufferRecycler small;
  small.give(Bytes(BufferRecycler::kBudgetBytes + 1));
  EXPECT_EQ(small.kept(), 0u);
}

// What all connections keep is one budget: the oldest released buffers of
// any connection give way to newer ones, a closed connection's go with it,
// and the sweep frees what nobody took again within the idle lifetime.
TEST(WebSocketFrames, KeptBuffersShareOneBudgetAndExpire) {
  using namespace std::chrono_literals;
  using Clock = BufferRecycler::Clock;
  constexpr std::size_t kQuarter = BufferRecycler::kBudgetBytes / 4;
  const Clock::time_point t0 = Clock::now();
  BufferRecycler::sweep(t0 + 1h);  // what other tests left
  ASSERT_EQ(BufferRecycler::kept_bytes(), 0u);
  std::vector<std::unique_ptr<BufferRecycler>> connections;
  for (int i = 0; i < 6; ++i) {
    connections.push_back(std::make_unique<BufferRecycler>());
    connections.back()->give(Bytes(kQuarter), t0 + std::chrono::seconds(i));
  }
  // Four quarters fit: the first two connections' buffers gave way.
  EXPECT_EQ(BufferRecycler::kept_bytes(), 4 * kQuarter);
  EXPECT_EQ(connections[0]->kept(), 0u);
  EXPECT_EQ(connections[1]->kept(), 0u);
  EXPECT_EQ(connections[5]->kept(), 1u);
  // A closed connection's buffer is freed with it.
  connections[5].reset();
  EXPECT_EQ(BufferRecycler::kept_bytes(), 3 * kQuarter);
  // Released at 2, 3 and 4 s: at 8.5 s the first two are due, the third at 9 s.
  const auto next = BufferRecycler::sweep(t0 + 8500ms);
  EXPECT_EQ(BufferRecycler::kept_bytes(), kQuarter);
  EXPECT_EQ(connections[2]->kept(), 0u);
  EXPECT_EQ(connections[4]->kept(), 1u);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0 + 4s + BufferRecycler::kIdleLifetime);
  EXPECT_FALSE(BufferRecycler::sweep(*next));
  EXPECT_EQ(BufferRecycler::kept_bytes(), 0u);
}

// Messages from a trusted peer far larger than a read, arriving in 16 KiB
// reads as the TLS stream hands them over: one frame (read into its message)
// and two fragments (each buffered whole, then joined). Either costs time
// linear in its size; a buffer that grows by one read at a time copies all
// it holds again on every read (32 MiB in one frame took minutes). The bound
// is loose: each case takes 0.2 to 1 s on a loaded machine, most of it
// faulting in fresh pages; minutes mean the copies are back.
TEST(WebSocketFrames, LargeTrustedMessagesDecodeInLinearTime) {
  constexpr std::size_t kTrustedLimit = 134217736;
  constexpr auto kBound = std::chrono::seconds(10);
  struct Case {
    const char *name;
    std::size_t size;
    bool fragmented;
  };
  for (const Case c : {Case{"one frame of 32 MiB", 32u << 20, false}, Case{"two fragments of 24 MiB", 48u << 20, true}}) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + i / 4093);
    Bytes wire;
    const std::size_t first = c.fragmented ? c.size / 2 : c.size;
    encode_frame(wire, Opcode::Binary, !c.fragmented, std::span(payload).first(first), 0x0BADF00Du);
    if (c.fragmented) encode_frame(wire, Opcode::Continuation, true, std::span(payload).subspan(first), 0x1234567u);
    FrameDecoder d(Role::Server, kTrustedLimit);
    const auto start = std::chrono::steady_clock::now();
    std::optional<Message> got;
    for (std::size_t at = 0; at < wire.size() && !got;) {
      auto room = d.prepare(16384);
      const std::size_t n = std::min({room.size(), std::size_t{16384}, wire.size() - at});
      std::memcpy(room.data(), wire.data() + at, n);
      d.commit(n);
      at += n;
      auto r = d.next();
      ASSERT_FALSE(std::holds_alternative<ProtocolError>(r));
      if (auto *m = std::get_if<Message>(&r)) got = std::move(*m);
      const auto spent = std::chrono::steady_clock::now() - start;
      ASSERT_LT(spent, kBound) << "only " << (at >> 20) << " of " << (wire.size() >> 20) << " MiB decoded";
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data == payload);
  }
}

// The room for a large frame is reserved from its header, within the
// limit, but memory is only used as the payload arrives: a header that
// announces 120 MiB and sends little costs little.
TEST(WebSocketFrames, LargeFrameHeaderAloneCommitsNoMemory) {
  for (const bool fragment : {false, true}) {
    SCOPED_TRACE(fragment ? "a fragment" : "a whole message");
    FrameDecoder d(Role::Client, 134217736);
    Bytes head = bytes({fragment ? 0x02 : 0x82, 127, 0, 0, 0, 0, 0x07, 0x80, 0, 0});  // 120 MiB
    head.resize(head.size() + 1000, 'x');
    const long before = test_util::resident_kib();
    d.feed(head);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    for (int i = 0; i < 4; ++i) {
      auto room = d.prepare(16384);
      ASSERT_GE(room.size(), 16384u);
      std::memset(room.data(), 'y', 16384);
      d.commit(16384);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(d.next()));
    }
    const long after = test_util::resident_kib();
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 16 * 1024) << "KiB resident after a header and 65 KB";
  }
}

}  // namespace
}  // namespace wuk::websocket

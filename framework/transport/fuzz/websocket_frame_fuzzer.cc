// Feeds arbitrary bytes to the WebSocket frame decoder, as the frames a peer
// sends, and checks what it hands out.
//
// Input: a flags byte, a reads byte, then the peer's bytes. Flags: bit 0 the
// decoder's role (set: a server reading a client's masked frames), bits 1-3
// the payload limit (a table of small, boundary and the real limits), bit 4
// the limit lowered to half after the first message, bit 5 the decoder
// reading in pieces hands data messages out as slices of its buffers (all
// kept to the end, so a buffer written while a slice reads it shows as a
// difference from the whole input's copies). The reads byte seeds
// the lengths of the reads the bytes arrive in (from a table of small and
// large reads), alternating between `feed` and `prepare` / `commit`.
//
// Invariants: a second decoder given every byte at once hands out the same
// messages and the same error (when the limit does not change); a failed
// decoder keeps its error; data messages respect the limit and text is valid
// UTF-8 (checked against a decoder written here); control payloads are at
// most 125 bytes; a close frame's code may be sent and its reason is UTF-8;
// each message encoded again by the peer's role decodes to itself.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_websocket_frame_fuzzer, seeds in framework/transport/fuzz/websocket_frame_corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "wuk/websocket/protocol.h"

using namespace wuk::websocket;

namespace {

constexpr std::size_t kLimits[8] = {0, 1, 125, 126, 65535, 65544, 1 << 20, 134217736};
constexpr std::size_t kReads[16] = {1, 1, 2, 3, 4, 7, 10, 14, 64, 127, 1000, 4096, 16384, 65536, 70000, 1 << 20};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// UTF-8 as RFC 3629 defines it, written independently of the decoder's.
bool reference_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c <= 0x7F) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c == 0xE0) {
      n = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = 2;
    } else if (c == 0xED) {
      n = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      n = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = 3;
    } else if (c == 0xF4) {
      n = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

using Outcome = std::variant<Message, ProtocolError>;

bool same(const Outcome &a, const Outcome &b) {
  if (a.index() != b.index()) return false;
  if (const auto *e = std::get_if<ProtocolError>(&a)) {
    const auto &f = std::get<ProtocolError>(b);
    return e->kind == f.kind && e->size == f.size && e->limit == f.limit;
  }
  const auto &m = std::get<Message>(a), &n = std::get<Message>(b);
  return m.kind == n.kind && std::ranges::equal(m.payload(), n.payload()) && m.close == n.close;
}

void check_message(const Message &m, std::size_t limit) {
  switch (m.kind) {
    case Message::Kind::Text:
      if (!reference_utf8(m.payload())) fail("text message is not UTF-8");
      [[fallthrough]];
    case Message::Kind::Binary:
      if (m.payload().size() > limit) fail("message over the limit");
      break;
    case Message::Kind::Ping:
    case Message::Kind::Pong:
      if (m.payload().size() > 125) fail("control payload over 125 bytes");
      break;
    case Message::Kind::Close:
      if (!m.payload().empty()) fail("close message with data");
      if (m.close) {
        if (!is_valid_close_code(m.close->code)) fail("close code that may not be sent");
        if (m.close->reason.size() > 123) fail("close reason over 123 bytes");
        const auto *r = reinterpret_cast<const std::uint8_t *>(m.close->reason.data());
        if (!reference_utf8({r, m.close->reason.size()})) fail("close reason is not UTF-8");
      }
      break;
  }
}

// The message sent again by the peer's role decodes to itself.
void check_round_trip(const Message &m, Role role) {
  std::vector<std::uint8_t> wire;
  const std::optional<std::uint32_t> key = role == Role::Server ? std::optional<std::uint32_t>(0x5A17C3E9u) : std::nullopt;
  encode_message(wire, m, key);
  FrameDecoder d(role, m.payload().size());
  d.feed(wire);
  auto r = d.next();
  auto *back = std::get_if<Message>(&r);
  if (!back || !same(Outcome(*back), Outcome(m))) fail("message does not survive encoding and decoding");
  if (d.buffered() != 0) fail("bytes left after one encoded message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  std::uint32_t reads = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;
  const Role role = (flags & 1) ? Role::Server : Role::Client;
  const std::size_t limit = kLimits[(flags >> 1) & 7];
  const bool lower = flags & 0x10;
  const bool shared = flags & 0x20;

  // Every byte at once: what the decoder must also give when they arrive
  // in pieces.
  std::vector<Outcome> whole;
  if (!lower) {
    FrameDecoder d(role, limit);
    d.feed({data, size});
    for (;;) {
      auto r = d.next();
      if (std::holds_alternative<std::monostate>(r)) break;
      if (auto *e = std::get_if<ProtocolError>(&r)) {
        whole.emplace_back(*e);
        break;
      }
      whole.emplace_back(std::get<Message>(std::move(r)));
    }
  }

  FrameDecoder d(role, limit);
  d.set_shared_buffers(shared);
  std::vector<Outcome> pieces;
  std::optional<ProtocolError> failed;
  std::size_t pos = 0, messages = 0, fed = 0;
  bool use_prepare = false;
  while (pos < size && !failed) {
    reads = reads * 1103515245u + 12345u;
    const std::size_t n = std::min(kReads[(reads >> 16) & 15], size - pos);
    if (use_prepare) {
      std::size_t left = n;
      while (left) {
        auto room = d.prepare(left);
        if (room.empty()) fail("prepare gave no room");
        const std::size_t k = std::min(room.size(), left);
        std::copy_n(data + pos + (n - left), k, room.begin());
        d.commit(k);
        left -= k;
      }
    } else {
      d.feed({data + pos, n});
    }
    use_prepare = !use_prepare;
    pos += n;
    fed += n;
    for (;;) {
      auto r = d.next();
      if (std::holds_alternative<std::monostate>(r)) break;
      if (auto *e = std::get_if<ProtocolError>(&r)) {
        failed = *e;
        (void)e->display();
        if (e->close_code() < 1000) fail("close code below 1000 for a violation");
        pieces.emplace_back(*e);
        break;
      }
      auto &m = std::get<Message>(r);
      check_message(m, d.max_message_size());
      check_round_trip(m, role);
      pieces.emplace_back(std::move(m));
      if (++messages == 1 && lower) d.set_max_message_size(limit / 2);
    }
    if (d.buffered() > fed) fail("more bytes buffered than were fed");
  }
  if (failed) {
    auto again = d.next();
    auto *e = std::get_if<ProtocolError>(&again);
    if (!e || e->kind != failed->kind) fail("a failed decoder did not keep its error");
  }
  if (!lower) {
    if (whole.size() != pieces.size()) fail("pieces and whole input give different message counts");
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (!same(whole[i], pieces[i])) fail("pieces and whole input give different messages");
  }
  return 0;
}

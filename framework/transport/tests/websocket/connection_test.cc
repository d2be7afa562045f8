// The connection's read path: TLS records are read straight into the frame
// decoder's buffer (or, for a large frame, into its message), so whatever
// the stream below hands out and whenever it makes the reader wait, every
// message must come out whole; and a TLS read that stayed pending must
// deliver into the buffer of the poll that completes it, never into the one
// it was first given (the decoder's buffer moves between polls).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <utility>

#include "wuk/net/tcp.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/websocket/connection.h"
#include "ws_test_util.h"

namespace wuk::websocket {
namespace {

using namespace std::chrono_literals;
using Wire = std::vector<std::uint8_t>;

// Hands out the wire bytes in uneven pieces, each read answered "pending"
// first (and woken at once), and takes whatever is written.
class PiecesIo final : public IoStream {
 public:
  explicit PiecesIo(Wire wire) : wire_(std::move(wire)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override {
    EXPECT_FALSE(buf.empty());
    if (at_ == wire_.size()) return rt::pending;  // nothing more: the test has all it sent
    if (wait_) {
      wait_ = false;
      cx.waker().wake();
      return rt::pending;
    }
    wait_ = true;
    const std::size_t n = std::min({step_, buf.size(), wire_.size() - at_});
    std::memcpy(buf.data(), wire_.data() + at_, n);
    at_ += n;
    step_ = step_ * 7 % 40009 + 1;  // 1, 8, 57, 400, 2801, 19608, ...
    ++reads_;
    return tls::IoResult(n);
  }
  rt::Poll<tls::IoResult> poll_write(rt::Context &, std::span<const std::uint8_t> d) override {
    written_.insert(written_.end(), d.begin(), d.end());
    return tls::IoResult(d.size());
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  std::size_t reads() const { return reads_; }

 private:
  Wire wire_;
  std::size_t at_ = 0;
  std::size_t step_ = 1;
  bool wait_ = true;
  std::size_t reads_ = 0;
  Wire written_;
};

rt::Task<Result<std::optional<Message>, WsError>> next_of_pieces(WebSocket &ws) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
  co_return co_await std::move(f);
}

// Small, medium and large single-frame messages (the large ones read into
// their message in place), a fragmented one and pings between them, read in
// pieces from one byte to 40 KB.
TEST(WebSocketConnection, ReadsInPiecesWithPendingReads) {
  Wire wire;
  std::vector<Wire> sent;
  for (std::uint32_t i = 0; i < 40; ++i) {
    Wire p(i * 2477 % 20000 + (i % 9 == 4 ? 300000 : 0));
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j);
    if (i % 10 == 7) {
      // Three fragments with a ping between them.
      const std::size_t a = p.size() / 3, b = 2 * p.size() / 3;
      encode_frame(wire, Opcode::Binary, false, std::span(p).first(a), 0x0F1E2D3Cu + i);
      encode_message(wire, Message::ping({1, 2}), 0x01020304u);
      encode_frame(wire, Opcode::Continuation, false, std::span(p).subspan(a, b - a), 0x1F1E2D3Cu + i);
      encode_frame(wire, Opcode::Continuation, true, std::span(p).subspan(b), 0x2F1E2D3Cu + i);
    } else {
      encode_message(wire, Message::binary(p), 0x9E3779B9u * (i + 1));
    }
    sent.push_back(std::move(p));
  }
  auto io = std::make_unique<PiecesIo>(wire);
  const PiecesIo *pieces = io.get();
  WebSocket ws(std::move(io), Role::Server, 1 << 20);
  std::vector<Wire> got;
  rt::runtime().block_on([&]() -> rt::Task<void> {
    while (got.size() < sent.size()) {
      auto n = next_of_pieces(ws);
      auto r = co_await std::move(n);
      EXPECT_TRUE(r.is_ok() && r.value());
      if (!r.is_ok() || !r.value()) co_return;
      if (r.value()->kind == Message::Kind::Binary) got.push_back(std::move(r.value()->data));
    }
  }());
  EXPECT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i) EXPECT_EQ(got[i], sent[i]) << "message " << i;
  EXPECT_GT(pieces->reads(), 50u);
}

// Runs one poll of a read and tells whether it was pending.
rt::Task<bool> read_is_pending(tls::TlsStream &s, std::span<std::uint8_t> buf) {
  auto once = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<bool> { return s.poll_read(cx, buf).is_pending(); });
  co_return co_await std::move(once);
}

// What one end of a TLS pair wrote to its socket once `armed`, and how the
// socket below takes writes: whole (a roomy socket), or at most `cap`
// bytes a write with a pending poll (woken at once) before every write, as
// a socket that fills up hands over short writes and "would block".
struct WriteTap {
  bool armed = false;
  std::size_t cap = 0;  // 0: no limit
  Wire written;
  std::size_t writes = 0;    // writes that took bytes
  std::size_t partial = 0;   // writes that took less than they were given
};

// The TCP stream below the TLS layer, its writes seen by a tap.
struct TappedTcp {
  rt::net::TcpStream s;
  std::shared_ptr<WriteTap> tap;
  bool waited = false;
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) { return s.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) {
    if (!tap || !tap->armed) return s.poll_write(cx, d);
    if (tap->cap != 0 && !waited) {
      waited = true;
      cx.waker().wake();
      return rt::pending;
    }
    const auto given = tap->cap != 0 ? d.first(std::min(d.size(), tap->cap)) : d;
    auto r = s.poll_write(cx, given);
    if (!r.ready()) return r;
    waited = false;
    auto n = r.take();
    if (n.is_ok() && n.value() > 0) {
      tap->written.insert(tap->written.end(), given.begin(), given.begin() + static_cast<std::ptrdiff_t>(n.value()));
      ++tap->writes;
      if (n.value() < d.size()) ++tap->partial;
    }
    return n;
  }
  Result<Ok, std::error_code> shutdown_write() { return s.shutdown_write(); }
};

// The TLS records in what a tap saw: their ciphertext lengths, or nothing
// when the bytes do not parse as whole application-data records.
std::optional<std::vector<std::size_t>> records_in(const Wire &w) {
  std::vector<std::size_t> lengths;
  std::size_t at = 0;
  while (at < w.size()) {
    if (w.size() - at < 5 || w[at] != 23) return std::nullopt;
    const std::size_t n = std::size_t{w[at + 3]} << 8 | w[at + 4];
    if (w.size() - at - 5 < n) return std::nullopt;
    lengths.push_back(n);
    at += 5 + n;
  }
  return lengths;
}

// Both ends of a TLS connection on loopback (our acceptor and connector,
// the test certificate); nothing when a step fails. Taps, when given, see
// each end's writes to its socket.
struct TlsPair {
  tls::TlsStream client;
  tls::TlsStream server;
};
rt::Task<std::optional<TlsPair>> tls_loopback_pair(std::shared_ptr<WriteTap> client_tap = nullptr,
                                                   std::shared_ptr<WriteTap> server_tap = nullptr) {
  const std::string dir = test_util::tmpdir();
  auto loading = tls::Identity::load_pemfiles(dir + "/cert.pem", dir + "/key.pem");
  auto id = co_await std::move(loading);
  if (id.is_err()) co_return std::nullopt;
  auto server_config = tls::TlsServerConfigBuilder::create(std::move(id.value()))
                           .with_default_tls_version()
                           .with_default_ciphers()
                           .build()
                           .value();
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  if (l.is_err()) co_return std::nullopt;
  auto port = l.value().local_address().port;
  auto below = [](rt::net::TcpStream tcp, std::shared_ptr<WriteTap> tap) {
    if (!tap) return tls::byte_stream(net::TcpStream(std::move(tcp)));
    return tls::byte_stream(TappedTcp{std::move(tcp), std::move(tap)});
  };
  auto accepting = rt::runtime().spawn([](rt::net::TcpListener l, std::shared_ptr<const tls::TlsServerConfig> c,
                                          auto below, std::shared_ptr<WriteTap> tap)
                                           -> rt::Task<Result<tls::TlsStream, tls::IoError>> {
    auto a = l.accept();
    auto tcp = co_await std::move(a);
    tls::TlsAcceptor acceptor(c);
    auto [span, hs] = acceptor.start_handshake(below(std::move(tcp.value()), std::move(tap)));
    co_return co_await std::move(hs);
  }(std::move(l.value()), server_config, below, server_tap));
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  if (s.is_err()) co_return std::nullopt;
  auto v = tls::ServerCertificateVerifierBuilder::without_validation().build().into_arc();
  auto cfg = tls::TlsClientConfigBuilder::create(v).with_default_tls_version().with_default_ciphers().build().value();
  auto hs = tls::connect_tls_stream(below(std::move(s.value()), client_tap), cfg,
                                    tls::ServerName::parse("localhost").value(), 20s);
  auto client = co_await std::move(hs);
  auto server = co_await std::move(accepting);
  if (client.is_err() || server.is_err()) co_return std::nullopt;
  co_return TlsPair{std::move(client.value()), std::move(server.value())};
}

// The TLS stream below the connection: a pending read keeps no buffer, and
// reading ahead of the library loses nothing.
TEST(WebSocketConnection, TlsReadPendingThenIntoAnotherBuffer) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto connecting = tls_loopback_pair();
    auto pair = co_await std::move(connecting);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    tls::TlsStream &client = pair->client, &server = pair->server;

    // Nothing sent yet: the read waits with the first buffer.
    Wire first(256, 0xEE), second(256, 0);
    auto waiting = read_is_pending(client, first);
    EXPECT_TRUE(co_await std::move(waiting));
    const Wire text = {'h', 'e', 'l', 'l', 'o'};
    auto w = server.write_all(text);
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    // The data arrives into the buffer of the read that completes.
    auto r = client.read(second);
    auto n = co_await std::move(r);
    EXPECT_TRUE(n.is_ok());
    if (n.is_err()) co_return;
    EXPECT_EQ(Wire(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(n.value())), text);
    EXPECT_EQ(first, Wire(256, 0xEE));

    // Many records at once, then the close: read ahead of the library's
    // requests, every byte comes out in order, in reads of any size, before
    // the end of the stream.
    Wire bulk(300001);
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto wb = server.write_all(bulk);
    EXPECT_TRUE((co_await std::move(wb)).is_ok());
    auto sd = server.shutdown();
    EXPECT_TRUE((co_await std::move(sd)).is_ok());
    Wire got;
    std::size_t size = 1;
    for (;;) {
      Wire piece(size);
      auto rp = client.read(piece);
      auto k = co_await std::move(rp);
      EXPECT_TRUE(k.is_ok());
      if (k.is_err() || k.value() == 0) break;
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(k.value()));
      size = size * 5 % 70001 + 1;
    }
    EXPECT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk);
  }());
}

// A peer that sends a stream of frames and reads nothing until told to:
// reads hand out up to 16 KiB, writes take only the room the test opens,
// and each direction keeps one waker, as a socket does.
class SilentPeerIo final : public IoStream {
 public:
  explicit SilentPeerIo(Wire wire) : wire_(std::move(wire)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> buf) override {
    if (at_ == wire_.size()) {
      read_waker_ = cx.waker();
      return rt::pending;
    }
    const std::size_t n = std::min({std::size_t{16384}, buf.size(), wire_.size() - at_});
    std::memcpy(buf.data(), wire_.data() + at_, n);
    at_ += n;
    ++reads_;
    return tls::IoResult(n);
  }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    if (room_ == 0) {
      write_waker_ = cx.waker();
      return rt::pending;
    }
    const std::size_t n = std::min(room_, d.size());
    written_.insert(written_.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    room_ -= n;
    return tls::IoResult(n);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  // The peer starts reading: n more bytes may be written.
  void open(std::size_t n) {
    room_ += n;
    std::exchange(write_waker_, rt::Waker()).wake();
  }
  std::size_t reads() const { return reads_; }
  bool all_read() const { return at_ == wire_.size(); }
  const Wire &written() const { return written_; }

 private:
  Wire wire_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  std::size_t room_ = 0;
  rt::Waker read_waker_, write_waker_;
  Wire written_;
};

struct CountingWake final : rt::WakeTarget {
  int count = 0;
  void wake() noexcept override { ++count; }
};

// What a peer of `role` sends: pings numbered 0 to n-1 (masked when it is
// a client), and a binary message after every 1000th.
Wire ping_flood(Role sender, int n) {
  Wire wire;
  std::uint32_t key = 0x5EED;
  auto mask = [&]() -> std::optional<std::uint32_t> {
    if (sender == Role::Server) return std::nullopt;
    return key = key * 2654435761u + 1;
  };
  for (int i = 0; i < n; ++i) {
    const std::string p = "ping " + std::to_string(i);
    encode_message(wire, Message::ping({p.begin(), p.end()}), mask());
    if (i % 1000 == 999) encode_message(wire, Message::binary(Wire(300, static_cast<std::uint8_t>(i / 1000))), mask());
  }
  return wire;
}

// The pong payloads among the frames a connection of `role` wrote.
std::vector<std::string> pongs_written(Role role, const Wire &written) {
  FrameDecoder d(role == Role::Server ? Role::Client : Role::Server, 1 << 20);
  d.feed(written);
  std::vector<std::string> pongs;
  for (;;) {
    auto r = d.next();
    auto *m = std::get_if<Message>(&r);
    if (!m) break;
    if (m->kind == Message::Kind::Pong) pongs.emplace_back(m->data.begin(), m->data.end());
  }
  return pongs;
}

// A peer that pings without reading: the connection (either role) keeps one
// pong waiting, not one per ping, and stops reading until the peer reads;
// then it answers the latest ping and reads on, losing no data message.
TEST(WebSocketConnection, PingsFromAPeerThatDoesNotReadAreAnsweredOnceAndHoldReading) {
  for (const Role role : {Role::Server, Role::Client}) {
    SCOPED_TRACE(role == Role::Server ? "server" : "client");
    constexpr int kPings = 20000;
    auto io = std::make_unique<SilentPeerIo>(ping_flood(role == Role::Server ? Role::Client : Role::Server, kPings));
    SilentPeerIo *peer = io.get();
    WebSocket ws(std::move(io), role, 1 << 20);
    auto counter = std::make_shared<CountingWake>();
    const rt::Waker waker(counter);
    rt::Context cx(waker);
    int data = 0, pings = 0;
    std::string last_ping;
    // Polls until the connection waits; data messages must come out in order.
    auto run = [&] {
      for (;;) {
        auto p = ws.poll_next(cx);
        if (p.is_pending()) return;
        auto r = p.take();
        ASSERT_TRUE(r.is_ok() && r.value());
        if (r.value()->kind == Message::Kind::Ping) {
          ++pings;
          last_ping.assign(r.value()->data.begin(), r.value()->data.end());
        } else if (r.value()->kind == Message::Kind::Binary) {
          EXPECT_EQ(r.value()->data, Wire(300, static_cast<std::uint8_t>(data)));
          ++data;
        }
      }
    };
    run();
    // The first read's pings are all taken; their answers wait as one pong.
    EXPECT_TRUE(ws.reading_held());
    EXPECT_EQ(peer->reads(), 1u);
    EXPECT_GT(pings, 500);
    EXPECT_LE(ws.pending_output(), 2u + 4u + 125u);
    EXPECT_TRUE(peer->written().empty());

    // The peer reads a little: the pong goes out, it answers the latest
    // ping, and the connection is woken to read on.
    const int wakes = counter->count;
    peer->open(1 << 20);
    EXPECT_EQ(counter->count, wakes + 1);
    run();
    EXPECT_TRUE(peer->all_read());
    EXPECT_EQ(pings, kPings);
    EXPECT_EQ(data, kPings / 1000);
    const auto pongs = pongs_written(role, peer->written());
    ASSERT_FALSE(pongs.empty());
    EXPECT_EQ(pongs.front().rfind("ping ", 0), 0u);
    EXPECT_EQ(pongs.back(), last_ping);
  }
}

// A large payload given as shares is held and written (masked by a client)
// as the stream below takes it, never copied whole into the send buffer.
// The peer must still get exactly one frame with the parts in order, also
// when an answer is queued while the frame is half written (the pong goes
// after the whole frame), and the shares are let go once nothing needs them.
TEST(WebSocketConnection, HeldLargePayloadGoesOutWholeBeforeALaterAnswer) {
  for (const bool ping_midway : {false, true}) {
    for (const Role role : {Role::Server, Role::Client}) {
      SCOPED_TRACE(std::string(role == Role::Server ? "server" : "client") + (ping_midway ? ", ping midway" : ""));
      const Role peer_role = role == Role::Server ? Role::Client : Role::Server;
      Wire ping;
      encode_message(ping, Message::ping({'m', 'i', 'd'}),
                     peer_role == Role::Client ? std::optional<std::uint32_t>(0x1234567u) : std::nullopt);
      auto io = std::make_unique<SilentPeerIo>(ping_midway ? ping : Wire());
      SilentPeerIo *peer = io.get();
      WebSocket ws(std::move(io), role, 1 << 20);
      // Odd sizes, so that parts, mask chunks and the key's rotation never line up.
      std::vector<Bytes> parts;
      Wire whole;
      for (const std::size_t n : {std::size_t{70001}, std::size_t{3}, std::size_t{0}, std::size_t{50000}}) {
        Wire p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((whole.size() + i) * 131 >> 3);
        whole.insert(whole.end(), p.begin(), p.end());
        parts.push_back(Bytes::from_vector(std::move(p)));
      }
      ASSERT_TRUE(ws.start_send_binary(std::span<const Bytes>(parts)).is_ok());
      EXPECT_EQ(parts[0].use_count(), 2);  // held, not copied
      EXPECT_EQ(ws.pending_output(), whole.size() + 10 + (role == Role::Client ? 4 : 0));
      auto counter = std::make_shared<CountingWake>();
      const rt::Waker waker(counter);
      rt::Context cx(waker);
      peer->open(20000);
      EXPECT_TRUE(ws.poll_flush(cx).is_pending());
      EXPECT_EQ(peer->written().size(), 20000u);
      if (ping_midway) {
        auto p = ws.poll_next(cx);
        ASSERT_TRUE(p.ready());
        auto r = p.take();
        ASSERT_TRUE(r.is_ok() && r.value());
        EXPECT_EQ(r.value()->kind, Message::Kind::Ping);
      }
      peer->open(1 << 20);
      EXPECT_TRUE(ws.poll_flush(cx).ready());
      EXPECT_EQ(ws.pending_output(), 0u);
      for (const Bytes &b : parts) EXPECT_LE(b.use_count(), 1);
      FrameDecoder d(peer_role, 1 << 20);
      d.feed(peer->written());
      auto first = d.next();
      auto *m = std::get_if<Message>(&first);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->kind, Message::Kind::Binary);
      EXPECT_TRUE(m->payload().size() == whole.size() &&
                  std::equal(whole.begin(), whole.end(), m->payload().begin()));
      auto second = d.next();
      auto *pong = std::get_if<Message>(&second);
      if (ping_midway) {
        ASSERT_NE(pong, nullptr);
        EXPECT_EQ(pong->kind, Message::Kind::Pong);
        EXPECT_EQ(std::string(pong->data.begin(), pong->data.end()), "mid");
      } else {
        EXPECT_EQ(pong, nullptr);
      }
    }
  }
}

// Split halves: a reader held for its pong and a writer waiting for room
// share one waker slot for writing. Whichever the stream below wakes, the
// held reader must be woken once its answer has gone out, and not before
// (each half's poll waking the other while neither can write would spin).
TEST(WebSocketConnection, HeldReaderIsWokenWhenTheWriterSendsItsAnswer) {
  auto io = std::make_unique<SilentPeerIo>(ping_flood(Role::Client, 3000));
  SilentPeerIo *peer = io.get();
  auto split = split_websocket(WebSocket(std::move(io), Role::Server, 1 << 20));
  auto reader_wakes = std::make_shared<CountingWake>(), writer_wakes = std::make_shared<CountingWake>();
  const rt::Waker reader(reader_wakes), writer(writer_wakes);
  rt::Context reader_cx(reader), writer_cx(writer);
  for (;;) {
    auto p = split.stream.poll_next(reader_cx);
    if (p.is_pending()) break;
  }
  ASSERT_TRUE(split.sink.start_send(Message::binary(Wire(1000, 7))).is_ok());
  const int before = reader_wakes->count;
  EXPECT_TRUE(split.sink.poll_flush(writer_cx).is_pending());  // the writer now holds the waker slot
  EXPECT_EQ(reader_wakes->count, before);
  peer->open(1 << 20);
  EXPECT_EQ(writer_wakes->count, 1);
  EXPECT_TRUE(split.sink.poll_flush(writer_cx).ready());
  EXPECT_GT(reader_wakes->count, before);
  for (;;) {
    auto p = split.stream.poll_next(reader_cx);
    if (p.is_pending()) break;
  }
  EXPECT_TRUE(peer->all_read());
}

// The split halves' lock, contended on a real TLS connection: one half
// polls while the other is inside its own poll (from the I/O below it), on
// the same thread, so a lock that blocked would never return here.
struct LockCountingWake final : rt::WakeTarget {
  std::atomic<int> count{0};
  void wake() noexcept override { ++count; }
};

// The client's TLS stream as the WebSocket's I/O, running a hook once from
// inside the next read or write (while that half holds the lock).
class LockHookIo final : public IoStream {
 public:
  explicit LockHookIo(tls::TlsStream s) : io_(std::move(s)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override {
    fire(on_read);
    return io_.poll_read(cx, b);
  }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    fire(on_write);
    return io_.poll_write(cx, d);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &cx) override { return io_.poll_flush(cx); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &cx) override { return io_.poll_shutdown(cx); }
  std::function<void()> on_read, on_write;

 private:
  static void fire(std::function<void()> &hook) {
    if (auto h = std::exchange(hook, nullptr)) h();
  }
  TlsIoStream io_;
};

struct LockPair {
  SplitWebSocket client;
  LockHookIo *hooks;
  WebSocket server;
};

// A WebSocket client (split) and server over TLS on loopback.
rt::Task<std::optional<LockPair>> lock_pair() {
  auto connecting = tls_loopback_pair();
  auto pair = co_await std::move(connecting);
  if (!pair) co_return std::nullopt;
  auto io = std::make_unique<LockHookIo>(std::move(pair->client));
  LockHookIo *hooks = io.get();
  co_return LockPair{split_websocket(WebSocket(std::move(io), Role::Client, 1 << 20)), hooks,
                     WebSocket(std::make_unique<TlsIoStream>(std::move(pair->server)), Role::Server, 1 << 20)};
}

rt::Task<Result<std::optional<Message>, WsError>> lock_next(WebSocket &ws) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
  co_return co_await std::move(f);
}
rt::Task<Result<std::optional<Message>, WsError>> lock_next(WebSocketSplitStream &s) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return s.poll_next(cx); });
  co_return co_await std::move(f);
}
rt::Task<WsResult> lock_flush(WebSocketSplitSink &s) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return s.poll_flush(cx); });
  co_return co_await std::move(f);
}
rt::Task<WsResult> lock_send(WebSocket &ws, Message m) {
  auto ready = rt::poll_fn([&](rt::Context &cx) { return ws.poll_ready(cx); });
  if (auto r = co_await std::move(ready); r.is_err()) co_return r;
  if (auto r = ws.start_send(m); r.is_err()) co_return r;
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_flush(cx); });
  co_return co_await std::move(f);
}

// Reads the server's side to its end: the client's close, then nothing.
rt::Task<bool> lock_server_end(WebSocket &ws) {
  auto close = lock_next(ws);
  auto c = co_await std::move(close);
  if (c.is_err() || !c.value() || c.value()->kind != Message::Kind::Close) co_return false;
  auto end = lock_next(ws);
  auto e = co_await std::move(end);
  co_return e.is_ok() && !e.value().has_value();
}

Wire lock_payload(const Result<std::optional<Message>, WsError> &r) {
  if (r.is_err() || !r.value()) return {};
  return Wire(r.value()->data.begin(), r.value()->data.end());
}

// A writer that finds the lock held by the reader returns pending without
// touching the connection, and only the waker of its latest poll is woken,
// once, when the reader releases it; the same the other way round.
TEST(WebSocketSplitLock, ContendedHalfIsWokenOnceOnRelease) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto making = lock_pair();
    auto pair = co_await std::move(making);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    auto &client = pair->client;
    auto *hooks = pair->hooks;
    auto &server = pair->server;
    auto first = std::make_shared<LockCountingWake>(), latest = std::make_shared<LockCountingWake>();
    const rt::Waker first_w(first), latest_w(latest);
    rt::Context first_cx(first_w), latest_cx(latest_w);

    EXPECT_TRUE(client.sink.start_send(Message::binary(Wire{1, 2, 3})).is_ok());
    bool ran = false;
    hooks->on_read = [&] {
      ran = true;
      EXPECT_TRUE(client.sink.poll_flush(first_cx).is_pending());
      EXPECT_TRUE(client.sink.poll_flush(latest_cx).is_pending());
      EXPECT_TRUE(client.sink.poll_ready(latest_cx).is_pending());  // the message is still in the slot
      EXPECT_EQ(first->count + latest->count, 0);
    };
    auto idle = std::make_shared<LockCountingWake>();
    const rt::Waker idle_w(idle);
    rt::Context idle_cx(idle_w);
    EXPECT_TRUE(client.stream.poll_next(idle_cx).is_pending());  // nothing sent to the client yet
    EXPECT_TRUE(ran);
    EXPECT_EQ(first->count, 0);
    EXPECT_EQ(latest->count, 1);
    auto flushing = lock_flush(client.sink);
    EXPECT_TRUE((co_await std::move(flushing)).is_ok());
    auto got = lock_next(server);
    const Wire got_bytes = lock_payload(co_await std::move(got));
    EXPECT_EQ(got_bytes, (Wire{1, 2, 3}));
    EXPECT_EQ(latest->count, 1);  // woken for that release only

    // The reader meets the writer's hold.
    auto reader_first = std::make_shared<LockCountingWake>(), reader_latest = std::make_shared<LockCountingWake>();
    const rt::Waker rf(reader_first), rl(reader_latest);
    rt::Context rf_cx(rf), rl_cx(rl);
    ran = false;
    hooks->on_write = [&] {
      ran = true;
      EXPECT_TRUE(client.stream.poll_next(rf_cx).is_pending());
      EXPECT_TRUE(client.stream.poll_next(rl_cx).is_pending());
    };
    EXPECT_TRUE(client.sink.start_send(Message::binary(Wire{4, 5})).is_ok());
    auto again = lock_flush(client.sink);
    EXPECT_TRUE((co_await std::move(again)).is_ok());
    EXPECT_TRUE(ran);
    EXPECT_EQ(reader_first->count, 0);
    EXPECT_EQ(reader_latest->count, 1);
    auto got2 = lock_next(server);
    const Wire got2_bytes = lock_payload(co_await std::move(got2));
    EXPECT_EQ(got2_bytes, (Wire{4, 5}));

    // The woken reader reads what the server sends.
    auto sending = lock_send(server, Message::binary(Wire{6}));
    EXPECT_TRUE((co_await std::move(sending)).is_ok());
    auto reading = lock_next(client.stream);
    const Wire reading_bytes = lock_payload(co_await std::move(reading));
    EXPECT_EQ(reading_bytes, (Wire{6}));
  }());
}

// A half dropped while it waits for the lock: the release wakes a task
// that is gone (nothing happens) and the other half goes on. A close that
// runs while the reader waits wakes it, and its next poll sees the end.
TEST(WebSocketSplitLock, DropAndCloseWhileWaiting) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto making = lock_pair();
    auto pair = co_await std::move(making);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    auto &client = pair->client;
    auto *hooks = pair->hooks;
    auto &server = pair->server;
    std::optional<WebSocketSplitStream> reader(std::move(client.stream));
    auto waiting = std::make_shared<LockCountingWake>();
    const rt::Waker waiting_w(waiting);
    rt::Context waiting_cx(waiting_w);

    // The writer closes; inside its hold the reader polls, waits and is dropped.
    hooks->on_write = [&] {
      EXPECT_TRUE(reader->poll_next(waiting_cx).is_pending());
      reader.reset();
    };
    EXPECT_TRUE(client.sink.start_send(Message::binary(Wire{7})).is_ok());
    auto closing = rt::runtime().spawn([](WebSocketSplitSink &sink) -> rt::Task<WsResult> {
      auto f = rt::poll_fn([&](rt::Context &cx) { return sink.poll_close(cx); });
      co_return co_await std::move(f);
    }(client.sink));
    // The server gets the message before the close, answers the close and ends.
    auto got = lock_next(server);
    const Wire got_bytes = lock_payload(co_await std::move(got));
    EXPECT_EQ(got_bytes, (Wire{7}));
    auto end = lock_server_end(server);
    EXPECT_TRUE(co_await std::move(end));
    auto closed = co_await std::move(closing);
    EXPECT_TRUE(closed.is_ok());
    EXPECT_EQ(waiting->count, 1);
    EXPECT_FALSE(reader.has_value());
  }());
}

TEST(WebSocketSplitLock, ReaderWaitingDuringCloseSeesTheEnd) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto making = lock_pair();
    auto pair = co_await std::move(making);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    auto &client = pair->client;
    auto *hooks = pair->hooks;
    auto &server = pair->server;
    auto waiting = std::make_shared<LockCountingWake>();
    const rt::Waker waiting_w(waiting);
    rt::Context waiting_cx(waiting_w);
    hooks->on_write = [&] { EXPECT_TRUE(client.stream.poll_next(waiting_cx).is_pending()); };
    auto closing = rt::runtime().spawn([](WebSocketSplitSink &sink) -> rt::Task<WsResult> {
      auto f = rt::poll_fn([&](rt::Context &cx) { return sink.poll_close(cx); });
      co_return co_await std::move(f);
    }(client.sink));
    auto end = lock_server_end(server);
    EXPECT_TRUE(co_await std::move(end));
    auto closed = co_await std::move(closing);
    EXPECT_TRUE(closed.is_ok());
    EXPECT_GE(waiting->count.load(), 1);
    auto after = lock_next(client.stream);
    auto a = co_await std::move(after);
    EXPECT_TRUE(a.is_err() || !a.value().has_value());  // the end (or an error), never a message
  }());
}

// The payload limit set through the handle is applied by the reader before
// its next read, the later of two values winning.
TEST(WebSocketSplitLock, LimitFromTheHandleAppliesBeforeTheNextRead) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto making = lock_pair();
    auto pair = co_await std::move(making);
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    auto &client = pair->client;
    auto &server = pair->server;
    client.handle.set_max_message_size(100);
    client.handle.set_max_message_size(3 << 20);
    auto sending = rt::runtime().spawn(lock_send(server, Message::binary(Wire(2 << 20, 9))));
    auto reading = lock_next(client.stream);
    EXPECT_EQ(lock_payload(co_await std::move(reading)).size(), std::size_t{2} << 20);
    EXPECT_TRUE((co_await std::move(sending)).is_ok());
  }());
}


// One write of the TLS stream takes up to four records and hands them to
// the socket together (one write below, not one per record), their
// ciphertext within 64 KiB; each record stays within the 16 KiB of
// plaintext the protocol allows, and a socket that takes short writes and
// makes the writer wait loses nothing.
Wire pattern(std::size_t n, std::size_t seed) {
  Wire w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint8_t>((i + seed) * 131 + (i + seed) / 251);
  return w;
}

rt::Task<Wire> read_exactly(tls::TlsStream &s, std::size_t n) {
  Wire got;
  Wire piece(70000);
  while (got.size() < n) {
    auto r = s.read(piece);
    auto k = co_await std::move(r);
    if (k.is_err() || k.value() == 0) break;
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(k.value()));
  }
  co_return got;
}

// The most plaintext a TLS record carries, and the most ciphertext.
constexpr std::size_t kRecord = 16384, kMaxCiphertext = kRecord + 256;

TEST(TlsStreamWrites, RecordsOfOneWriteGoOutTogetherWithinTheRecordLimit) {
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(cap ? "short writes, pending between them" : "roomy socket");
    rt::runtime().block_on([cap]() -> rt::Task<void> {
      auto tap = std::make_shared<WriteTap>();
      auto connecting = tls_loopback_pair(tap);
      auto pair = co_await std::move(connecting);
      EXPECT_TRUE(pair.has_value());
      if (!pair) co_return;
      tap->armed = true;
      tap->cap = cap;
      std::size_t seed = 0;
      for (const std::size_t size : {std::size_t{1}, kRecord - 1, kRecord, kRecord + 1, kRecord + 26, 2 * kRecord,
                                     4 * kRecord - 1, 4 * kRecord, 4 * kRecord + 1, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        const Wire data = pattern(size, seed += 7);
        const std::size_t before_bytes = tap->written.size(), before_writes = tap->writes, before_partial = tap->partial;
        auto reading = rt::runtime().spawn(read_exactly(pair->server, size));
        // One write: what it takes, and what reaches the socket for it.
        auto once = rt::poll_fn([&](rt::Context &cx) { return pair->client.poll_write(cx, data); });
        auto taken = co_await std::move(once);
        EXPECT_TRUE(taken.is_ok());
        if (taken.is_err()) co_return;
        if (size <= 3 * kRecord) {
          EXPECT_EQ(taken.value(), size);
        } else {
          EXPECT_GT(taken.value(), 3 * kRecord);
          EXPECT_LE(taken.value(), std::min(size, 4 * kRecord));
        }
        if (cap == 0) {
          // A roomy socket took the write whole, at once.
          const auto first = records_in(Wire(tap->written.begin() + static_cast<std::ptrdiff_t>(before_bytes), tap->written.end()));
          EXPECT_TRUE(first.has_value()) << "one write's records did not reach the socket whole";
          if (first) {
            EXPECT_EQ(first->size(), (taken.value() + kRecord - 1) / kRecord);
          }
          EXPECT_LE(tap->written.size() - before_bytes, std::size_t{65536});
          EXPECT_EQ(tap->writes - before_writes, 1 + (tap->partial - before_partial));
        }
        auto rest = pair->client.write_all(std::span(data).subspan(taken.value()));
        EXPECT_TRUE((co_await std::move(rest)).is_ok());
        auto arrived = rt::timeout(20s, std::move(reading));
        const std::optional<Wire> got = co_await std::move(arrived);
        EXPECT_TRUE(got.has_value()) << "the bytes never all arrived";
        EXPECT_TRUE(got && *got == data);
        const auto records = records_in(Wire(tap->written.begin() + static_cast<std::ptrdiff_t>(before_bytes), tap->written.end()));
        EXPECT_TRUE(records.has_value()) << "the socket got something other than whole records";
        if (!records) co_return;
        for (std::size_t i = 0; i < records->size(); ++i) {
          EXPECT_LE((*records)[i], kMaxCiphertext);
          // Full records before the last of the first write.
          if (i + 1 < std::min(records->size(), (taken.value() + kRecord - 1) / kRecord)) {
            EXPECT_EQ((*records)[i], (*records)[0]) << "a record short of full before the last";
          }
        }
      }
    }());
  }
}

// WebSocket frames whose ends fall just before, on and after a record's
// end, in both roles (a client masks), as views copied into the send buffer
// and as held shares (64 KiB and up, masked as they go), queued back to
// back so that frames and records straddle each other, over a socket that
// takes whole writes and over one that takes 1000 bytes a write with a wait
// between: every message arrives whole and in order.
TEST(WebSocketConnection, FramesAroundTheRecordSizeArriveWholeInBothRoles) {
  // Payload lengths whose frame (2 + 2 or 8 length bytes, 4 mask bytes from
  // a client) ends around 16384 and its multiples.
  const std::vector<std::size_t> sizes = {16370, 16376, 16377, 16378, 16379, 16380, 16384, 16385, 32752, 32768,
                                          65535, 65536, 65537, 81910, 131072 + 3, 200000};
  for (const Role sender : {Role::Client, Role::Server}) {
    for (const std::size_t cap : {std::size_t{0}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(sender == Role::Client ? "client sends (masked)" : "server sends") +
                   (cap ? ", short writes" : ", roomy socket"));
      rt::runtime().block_on([&]() -> rt::Task<void> {
        auto tap = std::make_shared<WriteTap>();
        auto connecting = sender == Role::Client ? tls_loopback_pair(tap) : tls_loopback_pair(nullptr, tap);
        auto pair = co_await std::move(connecting);
        EXPECT_TRUE(pair.has_value());
        if (!pair) co_return;
        tap->armed = true;
        tap->cap = cap;
        WebSocket client(std::make_unique<TlsIoStream>(std::move(pair->client)), Role::Client, 1 << 20);
        WebSocket server(std::make_unique<TlsIoStream>(std::move(pair->server)), Role::Server, 1 << 20);
        WebSocket &out = sender == Role::Client ? client : server;
        WebSocket &in = sender == Role::Client ? server : client;
        std::vector<Wire> sent;
        for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(pattern(sizes[i], i * 977));
        auto receiving = rt::runtime().spawn([](WebSocket &ws, std::size_t n) -> rt::Task<std::vector<Wire>> {
          std::vector<Wire> got;
          while (got.size() < n) {
            auto next = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
            auto r = co_await std::move(next);
            if (r.is_err() || !r.value()) break;
            got.emplace_back(r.value()->payload().begin(), r.value()->payload().end());
          }
          co_return got;
        }(in, sent.size()));
        for (const Wire &p : sent) {
          auto ready = rt::poll_fn([&](rt::Context &cx) { return out.poll_ready(cx); });
          EXPECT_TRUE((co_await std::move(ready)).is_ok());
          if (p.size() >= WebSocket::kHoldPayloadFrom) {
            // Shares, in two parts split off a record's end.
            const std::size_t cut = std::min<std::size_t>(p.size(), 16384 + 5);
            const std::vector<Bytes> parts = {Bytes::from_vector(Wire(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cut))),
                                              Bytes::from_vector(Wire(p.begin() + static_cast<std::ptrdiff_t>(cut), p.end()))};
            EXPECT_TRUE(out.start_send_binary(std::span<const Bytes>(parts)).is_ok());
          } else {
            const std::span<const std::uint8_t> view(p);
            const std::vector<std::span<const std::uint8_t>> parts = {view.first(p.size() / 2), view.subspan(p.size() / 2)};
            EXPECT_TRUE(out.start_send_binary(std::span<const std::span<const std::uint8_t>>(parts)).is_ok());
          }
        }
        auto flushing = rt::poll_fn([&](rt::Context &cx) { return out.poll_flush(cx); });
        EXPECT_TRUE((co_await std::move(flushing)).is_ok());
        auto arrived = rt::timeout(20s, std::move(receiving));
        const auto got = (co_await std::move(arrived)).value_or(std::vector<Wire>());
        EXPECT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i)
          EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sizes[i] << " bytes";
        const auto records = records_in(tap->written);
        EXPECT_TRUE(records.has_value()) << "the socket got something other than whole records";
        if (records) {
          for (const std::size_t n : *records) EXPECT_LE(n, kMaxCiphertext);
        }
      }());
    }
  }
}

}  // namespace
}  // namespace wuk::websocket

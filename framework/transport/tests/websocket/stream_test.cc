// The transport stream over a WebSocket connection, over a local socketpair
// (the TLS layer changes nothing the stream sees).
#include "wuk/websocket/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "wuk/runtime/net.h"
#include "wuk/wire/encoder.h"
#include "wuk/websocket/handshake.h"
#include "support/heap_in_use.hpp"
#include "ws_test_util.h"

namespace wuk::websocket {
namespace {

using namespace std::chrono_literals;

class UnixIo final : public IoStream {
 public:
  explicit UnixIo(rt::net::UnixStream s) : s_(std::move(s)) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override { return s_.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return s_.shutdown_write(); }

 private:
  rt::net::UnixStream s_;
};

wire::ApplicationMessage message(std::vector<std::uint8_t> body, std::vector<std::uint8_t> payload) {
  return wire::ApplicationMessage(
      wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
      body.empty() ? MemoryChunks() : MemoryChunks::from_vector(std::move(body)),
      payload.empty() ? MemoryChunks() : MemoryChunks::from_vector(std::move(payload)));
}

struct Pair {
  std::unique_ptr<WebSocketStream> client;
  WebSocket raw_server;
};

// A stream on the client side, a bare WebSocket connection on the server side.
rt::Task<Pair> make_pair(rt::Duration idle = 10s) {
  auto p = rt::net::UnixStream::pair();
  auto [a, b] = std::move(p.value());
  Pair out{nullptr, WebSocket(std::make_unique<UnixIo>(std::move(b)), Role::Server, kUntrustedMaxMessageSize)};
  auto s = WebSocketStream::create(WebSocket(std::make_unique<UnixIo>(std::move(a)), Role::Client,
                                             kUntrustedMaxMessageSize),
                                   idle, 1s);
  out.client = std::move(s.value());
  co_return out;
}

rt::Task<Result<std::optional<Message>, WsError>> next(WebSocket &ws) {
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_next(cx); });
  co_return co_await std::move(f);
}

rt::Task<WsResult> send(WebSocket &ws, Message m) {
  if (auto r = ws.start_send(m); r.is_err()) co_return r;
  auto f = rt::poll_fn([&](rt::Context &cx) { return ws.poll_flush(cx); });
  co_return co_await std::move(f);
}

// Sends the messages framed as our writer does: header and body in one
// binary message, the payload in the next.
rt::Task<bool> send_as_writer(WebSocket &ws, const std::vector<wire::ApplicationMessage> &msgs) {
  wire::Encoder<wire::PaddingOnlyBody> enc(wire::DeliveryMetadata::Dropped);
  for (auto &m : msgs) {
    enc.encode(m);
    const auto &chunks = enc.chunks();
    for (auto [from, to] : {std::pair{std::size_t{0}, enc.split()}, std::pair{enc.split(), chunks.size()}}) {
      std::vector<std::uint8_t> bytes;
      for (std::size_t c = from; c < to; ++c) bytes.insert(bytes.end(), chunks[c].data(), chunks[c].data() + chunks[c].size());
      if (bytes.empty()) continue;
      auto s = send(ws, Message::binary(std::move(bytes)));
      if ((co_await std::move(s)).is_err()) co_return false;
    }
  }
  co_return true;
}

// A message with a payload travels as two binary messages; the server sees
// exactly that, and echoing the bytes back gives the message again.
TEST(WebSocketStream, MessageIsHeaderBodyThenPayload) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    auto m = message({1, 2, 3}, std::vector<std::uint8_t>(1000, 7));
    auto w = p.client->write_message(m);
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    std::vector<std::vector<std::uint8_t>> got;
    for (int i = 0; i < 2; ++i) {
      auto n = next(p.raw_server);
      auto r = co_await std::move(n);
      EXPECT_TRUE(r.is_ok() && r.value() && r.value()->kind == Message::Kind::Binary);
      if (r.is_ok() && r.value()) got.push_back(r.value()->data);
    }
    EXPECT_EQ(got.size(), 2u);
    if (got.size() != 2) co_return;
    EXPECT_EQ(got[0].size() % 8, 0u);  // header and body padded to 8 bytes
    EXPECT_EQ(got[1], std::vector<std::uint8_t>(1000, 7));
    // Both transport messages in one WebSocket message: the reader yields
    // both. Payloads need a trusted peer.
    p.client->mark_peer_as_trusted();
    std::vector<std::uint8_t> twice = got[0];
    twice.insert(twice.end(), got[1].begin(), got[1].end());
    twice.insert(twice.end(), got[0].begin(), got[0].end());
    twice.insert(twice.end(), got[1].begin(), got[1].end());
    auto s = send(p.raw_server, Message::binary(twice));
    EXPECT_TRUE((co_await std::move(s)).is_ok());
    for (int i = 0; i < 2; ++i) {
      auto rm = p.client->read_message();
      auto r = co_await std::move(rm);
      EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().text());
      if (r.is_ok()) { EXPECT_TRUE(wire::ApplicationMessage::is_same_content(r.value(), m)); }
    }
    // Both workers end before the test does: a writer still closing the
    // stream while the process exits raced with GnuTLS's own clean-up
    // (ThreadSanitizer). The peer goes first, so the close does not wait
    // for its answer.
    { WebSocket peer_gone = std::move(p.raw_server); }
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// Many messages of every size class sent in one burst, all of them kept by
// the reader until the end: the messages are slices of the WebSocket
// decoder's buffers, and none of those is written again while a message
// still reads it.
TEST(WebSocketStream, MessagesKeptByTheReaderStayIntact) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    p.client->mark_peer_as_trusted();
    constexpr int kCount = 120;
    const std::size_t sizes[] = {0, 64, 5000, 16384, 40000, 70000};
    std::vector<wire::ApplicationMessage> sent;
    for (int i = 0; i < kCount; ++i) {
      std::vector<std::uint8_t> payload(sizes[i % 6] + static_cast<std::size_t>(i));
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i * 31 + j);
      sent.push_back(message({static_cast<std::uint8_t>(i), 1, 2}, std::move(payload)));
    }
    auto sender = rt::runtime().spawn([](WebSocket ws, std::vector<wire::ApplicationMessage> msgs) -> rt::Task<bool> {
      auto s = send_as_writer(ws, msgs);
      co_return co_await std::move(s);
    }(std::move(p.raw_server), sent));
    std::vector<wire::ApplicationMessage> got;
    for (int i = 0; i < kCount; ++i) {
      auto rm = p.client->read_message();
      auto r = co_await std::move(rm);
      EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().text());
      if (!r.is_ok()) break;
      got.push_back(std::move(r.value()));
    }
    EXPECT_TRUE(co_await std::move(sender));
    EXPECT_EQ(got.size(), sent.size());
    if (got.size() != sent.size()) co_return;
    for (int i = 0; i < kCount; ++i)
      EXPECT_TRUE(wire::ApplicationMessage::is_same_content(got[i], sent[i])) << i;
    // Both workers end before the test does (the peer is gone already).
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// A peer that sends faster than the consumer reads (a server's flood of
// 60 KB lists) is read no further than the stream's byte bound ahead of
// the consumer: the rest waits on the peer's side, and once the consumer
// reads on every message arrives, whole and in order. Before, the reader
// took up to 1,024 messages ahead (here all 200, 12 MB; in the viewer
// 67 MB held for a server's collaborator lists).
TEST(WebSocketStream, APeerFasterThanTheConsumerWaitsBeyondTheByteBound) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    p.client->mark_peer_as_trusted();
    constexpr int kCount = 200;
    constexpr std::size_t kSize = 60000;
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto content = [](int i) {
      std::vector<std::uint8_t> payload(kSize);
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i * 7 + j);
      return message({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, std::move(payload));
    };
    auto sender = rt::runtime().spawn(
        [](WebSocket ws, std::shared_ptr<std::atomic<int>> count, auto make) -> rt::Task<bool> {
          for (int i = 0; i < kCount; ++i) {
            const std::vector<wire::ApplicationMessage> one{make(i)};  // outlives the lazy coroutine
            auto s = send_as_writer(ws, one);
            if (!co_await std::move(s)) co_return false;
            count->fetch_add(1);
          }
          co_return true;
        }(std::move(p.raw_server), sent, content));
    // The first read starts the stream's reader.
    auto first = p.client->read_message();
    auto r0 = co_await std::move(first);
    EXPECT_TRUE(r0.is_ok());
    auto settle = rt::sleep(400ms);
    co_await std::move(settle);
    const int before_reading = sent->load();
    // The bound's 2 MiB (35 messages), one taken, and what the socket pair
    // and the two WebSocket ends buffer.
    EXPECT_LT(before_reading, 60) << "messages the peer could send while the consumer read one";
    std::vector<wire::ApplicationMessage> got;
    if (r0.is_ok()) got.push_back(std::move(r0.value()));
    while (got.size() < static_cast<std::size_t>(kCount)) {
      auto rm = rt::timeout(10s, p.client->read_message());
      auto r = co_await std::move(rm);
      EXPECT_TRUE(r && r->is_ok());
      if (!r || !r->is_ok()) break;
      got.push_back(std::move(r->value()));
    }
    EXPECT_TRUE(co_await std::move(sender));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(wire::ApplicationMessage::is_same_content(got[i], content(static_cast<int>(i)))) << i;
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// Reads from a task on the runtime, which reads the connection itself while
// the stream's reader worker holds nothing: a read dropped between the two
// WebSocket messages of one transport message loses nothing, a read dropped
// with nothing come yet leaves the next message to the worker, and a burst
// comes in order.
rt::Task<bool> task_reads(Pair p) {
  p.client->mark_peer_as_trusted();
  auto content = [](int i) {
    std::vector<std::uint8_t> payload(100 + static_cast<std::size_t>(i) * 37 % 5000);
    for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i * 7 + j);
    return message({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}, std::move(payload));
  };
  auto same = [&](const std::optional<Result<wire::ApplicationMessage, transport::StreamError>> &r, int i) {
    const bool ok = r && r->is_ok() && wire::ApplicationMessage::is_same_content(r->value(), content(i));
    EXPECT_TRUE(ok) << "message " << i;
    return ok;
  };
  // The first read starts the stream's reader.
  {
    const std::vector<wire::ApplicationMessage> one{content(0)};
    auto s = send_as_writer(p.raw_server, one);
    if (!co_await std::move(s)) co_return false;
    auto r = rt::timeout(5s, p.client->read_message());
    if (!same(co_await std::move(r), 0)) co_return false;
  }
  {
    wire::Encoder<wire::PaddingOnlyBody> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(content(1));
    const auto &chunks = enc.chunks();
    std::vector<std::uint8_t> head, payload;
    for (std::size_t c = 0; c < chunks.size(); ++c)
      (c < enc.split() ? head : payload).insert((c < enc.split() ? head : payload).end(), chunks[c].data(),
                                                chunks[c].data() + chunks[c].size());
    auto h = send(p.raw_server, Message::binary(std::move(head)));
    if ((co_await std::move(h)).is_err()) co_return false;
    auto dropped = rt::timeout(50ms, p.client->read_message());
    EXPECT_FALSE(co_await std::move(dropped)) << "read the message before its payload came";
    auto rest = send(p.raw_server, Message::binary(std::move(payload)));
    if ((co_await std::move(rest)).is_err()) co_return false;
    auto r = rt::timeout(5s, p.client->read_message());
    if (!same(co_await std::move(r), 1)) co_return false;
  }
  {
    auto dropped = rt::timeout(50ms, p.client->read_message());
    EXPECT_FALSE(co_await std::move(dropped));
    const std::vector<wire::ApplicationMessage> one{content(2)};
    auto s = send_as_writer(p.raw_server, one);
    if (!co_await std::move(s)) co_return false;
    auto r = rt::timeout(5s, p.client->read_message());
    if (!same(co_await std::move(r), 2)) co_return false;
  }
  constexpr int kBurst = 300;
  auto sender = rt::runtime().spawn([](WebSocket ws, auto make) -> rt::Task<WebSocket> {
    for (int i = 3; i < kBurst; ++i) {
      const std::vector<wire::ApplicationMessage> one{make(i)};
      auto s = send_as_writer(ws, one);
      if (!co_await std::move(s)) break;
    }
    co_return ws;
  }(std::move(p.raw_server), content));
  for (int next = 3; next < kBurst; ++next) {
    auto r = rt::timeout(5s, p.client->read_message());
    if (!same(co_await std::move(r), next)) co_return false;
  }
  WebSocket peer = co_await std::move(sender);
  { WebSocket peer_gone = std::move(peer); }
  auto c = rt::timeout(5s, p.client->close());
  co_return (co_await std::move(c)).has_value();
}

TEST(WebSocketStream, TaskReadsKeepTheOrderAndLoseNothingWhenDropped) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    auto reads = rt::runtime().spawn(task_reads(std::move(p)));
    EXPECT_TRUE(co_await std::move(reads));
  }());
}

TEST(WebSocketStream, PeerCloseAndTextEndTheStream) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    {
      auto mp = make_pair();
      Pair p = co_await std::move(mp);
      auto s = send(p.raw_server, Message::close_with(CloseFrame{4001, "bye"}));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto c = p.client->closed();
      auto e = co_await std::move(c);
      EXPECT_EQ(e, transport::StreamError::interrupted("websocket connection closed: bye (code: 4001)"));
    }
    {
      auto mp = make_pair();
      Pair p = co_await std::move(mp);
      auto s = send(p.raw_server, Message::close_with(std::nullopt));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto c = p.client->closed();
      auto e = co_await std::move(c);
      EXPECT_EQ(e, transport::StreamError::interrupted("websocket connection closed: (code: 1005)"));
    }
  }());
}

TEST(WebSocketStream, OverLimitUntilTrusted) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    auto s = send(p.raw_server, Message::binary(std::vector<std::uint8_t>(65545)));
    EXPECT_TRUE((co_await std::move(s)).is_ok());
    auto c = p.client->closed();
    auto e = co_await std::move(c);
    EXPECT_EQ(e, transport::StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::InvalidMessage))
        << e.text();
  }());
}

// Callers' messages queued faster than the writer sends them are framed
// into one buffer and flushed once the queue is empty: all of them arrive, in
// order, the last one too (waited for, and queued without waiting alike),
// and so does a lone message written after a pause.
TEST(WebSocketStream, QueuedBurstArrivesInOrderAndWhole) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair();
    Pair p = co_await std::move(mp);
    auto body = [](int i) {
      return std::vector<std::uint8_t>{0xab, std::uint8_t(i), std::uint8_t(i >> 8), 0xcd};
    };
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) {
      if (i % 2) {
        EXPECT_TRUE(p.client->try_write_message(message(body(i), {})).is_ok());
      } else {
        auto w = p.client->write_message(message(body(i), {}));
        EXPECT_TRUE((co_await std::move(w)).is_ok());
      }
    }
    auto expect_next = [&](int i) -> rt::Task<bool> {
      auto n = rt::timeout(5s, next(p.raw_server));
      auto r = co_await std::move(n);
      if (!r || r->is_err() || !r->value()) co_return false;
      const auto &d = r->value()->data;
      auto want = body(i);
      co_return std::search(d.begin(), d.end(), want.begin(), want.end()) != d.end();
    };
    for (int i = 0; i < kBurst; ++i) {
      auto e = expect_next(i);
      bool got = co_await std::move(e);
      EXPECT_TRUE(got) << "message " << i;
      if (!got) co_return;
    }
    auto pause = rt::sleep(20ms);
    co_await std::move(pause);
    auto w = p.client->write_message(message(body(kBurst), {}));
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    auto e = expect_next(kBurst);
    EXPECT_TRUE(co_await std::move(e));
    // Both workers end here, not while a later test captures the log.
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

TEST(WebSocketStream, PingsThenIdleTimeout) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair(300ms);
    Pair p = co_await std::move(mp);
    // A silent peer gets a ping after a third of the idle timeout (the
    // reader worker runs while somebody reads).
    auto reading = rt::runtime().spawn(p.client->read_message());
    auto n = rt::timeout(5s, next(p.raw_server));
    auto r = co_await std::move(n);
    EXPECT_TRUE(r && r->is_ok() && r->value() && r->value()->kind == Message::Kind::Ping);
    // Then, without answers, the idle timeout ends the stream.
    auto c = rt::timeout(5s, p.client->closed());
    auto e = co_await std::move(c);
    EXPECT_TRUE(e);
    if (e) {
      EXPECT_EQ(*e, transport::StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut))
          << e->text();
    }
  }());
}

// Input keeps the idle timeout away: a peer that sends a message every
// 60 ms for more than twice the idle timeout (300 ms) keeps the stream open,
// every message read in turn (the reader restarts its timers on input).
TEST(WebSocketStream, InputKeepsTheIdleTimeoutAway) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair(300ms);
    Pair p = co_await std::move(mp);
    // The bytes of a payload-free message, as the client frames them.
    auto w = p.client->write_message(message({4, 5, 6}, {}));
    EXPECT_TRUE((co_await std::move(w)).is_ok());
    auto n = next(p.raw_server);
    auto got = co_await std::move(n);
    EXPECT_TRUE(got.is_ok() && got.value() && got.value()->kind == Message::Kind::Binary);
    if (!got.is_ok() || !got.value()) co_return;
    const std::vector<std::uint8_t> bytes = got.value()->data;
    for (int i = 0; i < 12; ++i) {
      auto pause = rt::sleep(60ms);
      co_await std::move(pause);
      auto s = send(p.raw_server, Message::binary(bytes));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto rm = rt::timeout(5s, p.client->read_message());
      auto r = co_await std::move(rm);
      EXPECT_TRUE(r && r->is_ok()) << "message " << i << ": " << (r && r->is_err() ? r->error().text() : "timed out");
      if (!r || r->is_err()) co_return;
    }
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// Control frames count as hearing from the peer: a peer that sends only
// pings and pongs, one every 60 ms for more than twice the idle timeout
// (300 ms), keeps the stream open, and a message it sends afterwards is read.
TEST(WebSocketStream, PingsAndPongsKeepTheIdleTimeoutAway) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair(300ms);
    Pair p = co_await std::move(mp);
    auto reading = rt::runtime().spawn(p.client->read_message());
    for (int i = 0; i < 12; ++i) {
      auto pause = rt::sleep(60ms);
      co_await std::move(pause);
      auto s = send(p.raw_server, i % 2 ? Message::pong() : Message::ping());
      EXPECT_TRUE((co_await std::move(s)).is_ok()) << "frame " << i;
    }
    auto still = rt::timeout(1ms, p.client->closed());
    auto ended = co_await std::move(still);
    EXPECT_FALSE(ended) << (ended ? ended->text() : "");
    wire::Encoder<wire::PaddingOnlyBody> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(message({1, 2, 3}, {}));
    std::vector<std::uint8_t> bytes;
    for (const wuk::Bytes &c : enc.chunks()) bytes.insert(bytes.end(), c.data(), c.data() + c.size());
    auto s = send(p.raw_server, Message::binary(bytes));
    EXPECT_TRUE((co_await std::move(s)).is_ok());
    auto got = rt::timeout(5s, std::move(reading));
    auto r = co_await std::move(got);
    EXPECT_TRUE(r && r->is_ok()) << (r && r->is_err() ? r->error().text() : "timed out");
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// A side that only receives still pings its peer, whose idle time-out
// counts only what it hears: the peer sends a message every 40 ms for
// 600 ms (twice its idle time-out of 300 ms) and the client, which writes
// nothing of its own, pings it at least every 100 ms (a third of it).
// Before, every arrival put the ping off: a viewer taking a server's flood
// of lists said nothing back for 10 s and the server gave the session up.
TEST(WebSocketStream, ASideThatOnlyReceivesStillPingsItsPeer) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair(300ms);
    Pair p = co_await std::move(mp);
    wire::Encoder<wire::PaddingOnlyBody> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(message({7, 8, 9}, {}));
    std::vector<std::uint8_t> bytes;
    for (const wuk::Bytes &c : enc.chunks()) bytes.insert(bytes.end(), c.data(), c.data() + c.size());
    int pings = 0;
    const auto start = rt::Clock::now();
    for (int i = 0; i < 15; ++i) {
      auto pause = rt::sleep(40ms);
      co_await std::move(pause);
      auto s = send(p.raw_server, Message::binary(bytes));
      EXPECT_TRUE((co_await std::move(s)).is_ok());
      auto rm = rt::timeout(5s, p.client->read_message());
      auto r = co_await std::move(rm);
      EXPECT_TRUE(r && r->is_ok()) << "message " << i;
      if (!r || r->is_err()) co_return;
    }
    const auto took = rt::Clock::now() - start;
    // What the client sent meanwhile, read off the connection now.
    for (;;) {
      auto n = rt::timeout(50ms, next(p.raw_server));
      auto got = co_await std::move(n);
      if (!got || got->is_err() || !got->value()) break;
      if (got->value()->kind == Message::Kind::Ping) ++pings;
    }
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    EXPECT_GE(pings, periods - 1) << "pings the client sent in " << periods << " periods of its own silence";
    auto c = rt::timeout(5s, p.client->close());
    EXPECT_TRUE(co_await std::move(c));
  }());
}

// A write that stays blocked for the idle timeout fails as timed out, even
// while input keeps coming (so the reader's own idle timeout never runs
// out): the peer sends a message every 50 ms and never reads, and the
// client's writes fill the socket until one cannot go on.
TEST(WebSocketStream, BlockedWriteTimesOutWhileInputGoesOn) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto mp = make_pair(500ms);
    Pair p = co_await std::move(mp);
    // The bytes of one client message, for the peer to send back.
    auto first = p.client->write_message(message({4, 5, 6}, {}));
    EXPECT_TRUE((co_await std::move(first)).is_ok());
    auto n = next(p.raw_server);
    auto got = co_await std::move(n);
    EXPECT_TRUE(got.is_ok() && got.value() && got.value()->kind == Message::Kind::Binary);
    if (!got.is_ok() || !got.value()) co_return;
    std::atomic<bool> stop{false};
    auto reading = rt::runtime().spawn([](WebSocketStream *c) -> rt::Task<void> {
      for (;;) {
        auto r = c->read_message();
        if ((co_await std::move(r)).is_err()) co_return;
      }
    }(p.client.get()));
    auto feeding = rt::runtime().spawn(
        [](WebSocket *ws, std::vector<std::uint8_t> bytes, std::atomic<bool> *stop) -> rt::Task<void> {
          while (!stop->load()) {
            auto pause = rt::sleep(50ms);
            co_await std::move(pause);
            auto s = send(*ws, Message::binary(bytes));
            if ((co_await std::move(s)).is_err()) co_return;
          }
        }(&p.raw_server, got.value()->data, &stop));
    auto writing = rt::runtime().spawn([](WebSocketStream *c) -> rt::Task<transport::StreamError> {
      for (;;) {
        auto w = c->write_message(message({1}, std::vector<std::uint8_t>(64 * 1024, 1)));
        auto r = co_await std::move(w);
        if (r.is_err()) co_return std::move(r).error();
      }
    }(p.client.get()));
    auto w = rt::timeout(10s, std::move(writing));
    auto failed = co_await std::move(w);
    EXPECT_TRUE(failed) << "the blocked write never timed out";
    if (failed) {
      EXPECT_EQ(*failed, transport::StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut))
          << failed->text();
    }
    // Without input the reader's idle timeout then ends the reading too.
    stop = true;
    auto f = rt::timeout(5s, std::move(feeding));
    EXPECT_TRUE(co_await std::move(f));
    auto r = rt::timeout(5s, std::move(reading));
    EXPECT_TRUE(co_await std::move(r));
  }());
}

}  // namespace
}  // namespace wuk::websocket

namespace wuk::websocket {
namespace {

// A socket whose facts are given: TCP_NODELAY off, or the facts of a real
// TCP connection on loopback.
class GivenSocket final : public net::TcpNetworkStream {
 public:
  explicit GivenSocket(bool nodelay) : nodelay_(nodelay) {}
  Result<net::SocketAddr, net::IoError> peer_address() const override { return *net::SocketAddr::parse("127.0.0.1:2"); }
  Result<net::SocketAddr, net::IoError> local_address() const override { return *net::SocketAddr::parse("127.0.0.1:1"); }
  Result<bool, net::IoError> is_nodelay() const override { return nodelay_; }
  Result<net::TcpSocketMetricsHandle, net::IoError> tcp_socket_metrics_handle() const override {
    return err(net::IoError(net::IoErrorKind::Unsupported, "not a TCP socket"));
  }

 private:
  bool nodelay_;
};

class UnixIoOnSocket final : public IoStream {
 public:
  UnixIoOnSocket(rt::net::UnixStream s, bool nodelay) : s_(std::move(s)), socket_(nodelay) {}
  rt::Poll<tls::IoResult> poll_read(rt::Context &cx, std::span<std::uint8_t> b) override { return s_.poll_read(cx, b); }
  rt::Poll<tls::IoResult> poll_write(rt::Context &cx, std::span<const std::uint8_t> d) override {
    return s_.poll_write(cx, d);
  }
  rt::Poll<Result<Ok, std::error_code>> poll_flush(rt::Context &) override { return Result<Ok, std::error_code>(ok); }
  rt::Poll<Result<Ok, std::error_code>> poll_shutdown(rt::Context &) override { return s_.shutdown_write(); }
  const net::TcpNetworkStream *tcp_network_stream() const override { return &socket_; }

 private:
  rt::net::UnixStream s_;
  GivenSocket socket_;
};

// Both sides check the socket beneath TLS: one without TCP_NODELAY is an
// error, not a stop; a socket whose metrics handle cannot be made fails too.
TEST(WebSocketStream, SocketWithoutNoDelayIsRefused) {
  for (bool nodelay : {false, true}) {
    auto r = rt::runtime().block_on([nodelay]() -> rt::Task<Result<std::unique_ptr<WebSocketStream>, std::error_code>> {
      auto p = rt::net::UnixStream::pair();
      auto [a, b] = std::move(p.value());
      co_return WebSocketStream::create(
          WebSocket(std::make_unique<UnixIoOnSocket>(std::move(a), nodelay), Role::Server, kUntrustedMaxMessageSize),
          10s, 1s);
    }());
    ASSERT_TRUE(r.is_err());
    if (!nodelay) { EXPECT_EQ(r.error(), std::make_error_code(std::errc::operation_not_supported)); }
  }
}

}  // namespace
}  // namespace wuk::websocket

namespace wuk::websocket {
namespace {

// What peers leave behind: 200 connections each receive a 4 MiB burst (four
// messages of 1 MiB, each read into a buffer of its own) and go quiet. The
// buffers their readers released are kept for the next messages only up to
// one budget for the process, and not beyond their idle lifetime: 6 s later
// the process holds at most 40 MiB more than before the bursts. (Kept per
// connection, as before, they held some 800 MiB.)
TEST(WebSocketStream, BurstsOfManyQuietConnectionsAreNotHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's allocator keeps freed memory (caches)";
#else
  constexpr int kConnections = 200;
  constexpr int kWave = 20;  // bursts at once, to bound the peak
  constexpr std::size_t kMessage = 1u << 20;
  rt::runtime().block_on([]() -> rt::Task<void> {
    std::vector<Pair> pairs;
    for (int i = 0; i < kConnections; ++i) {
      auto mp = make_pair(60s);
      pairs.push_back(co_await std::move(mp));
      pairs.back().client->mark_peer_as_trusted();
    }
    std::vector<wire::ApplicationMessage> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(message({1, 2, 3}, std::vector<std::uint8_t>(kMessage, std::uint8_t(i))));
    // What the process holds: the bytes its allocations hold (heap and
    // mapped blocks), not what the allocator keeps of freed memory for
    // later (with many threads on a loaded machine its arenas keep tens of
    // MiB of free pages that malloc_trim cannot return); resident size
    // where the allocator cannot say.
    const auto held_kib = [] {
#if defined(__GLIBC__)
      malloc_trim(0);
      return static_cast<long>(zul::testing::heap_bytes_in_use() / 1024);
#else
      return test_util::resident_kib();
#endif
    };
    const long before = held_kib();
    for (int from = 0; from < kConnections; from += kWave) {
      std::vector<rt::JoinHandle<bool>> senders;
      for (int i = from; i < from + kWave; ++i)
        senders.push_back(rt::runtime().spawn(send_as_writer(pairs[i].raw_server, burst)));
      for (int i = from; i < from + kWave; ++i) {
        for (std::size_t m = 0; m < burst.size(); ++m) {
          auto rm = pairs[i].client->read_message();
          auto r = co_await std::move(rm);
          EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().text());
          if (!r.is_ok()) co_return;
          EXPECT_TRUE(wire::ApplicationMessage::is_same_content(r.value(), burst[m]));
        }
      }
      for (auto &s : senders) EXPECT_TRUE(co_await std::move(s));
    }
    const long burst_end = test_util::resident_kib();
    co_await rt::sleep(6s);
    // The sweep runs on the runtime: on a loaded machine it may come a little
    // after its 5 s, so give it a few more seconds before measuring.
    for (int i = 0; i < 100 && BufferRecycler::kept_bytes() != 0; ++i) co_await rt::sleep(100ms);
    const long after = held_kib();
    EXPECT_GT(before, 0);
    EXPECT_EQ(BufferRecycler::kept_bytes(), 0u);
    EXPECT_LT(after - before, 40 * 1024) << "KiB: " << before << " before the bursts, " << burst_end
                                         << " after them, " << after << " 6 s later";
    std::fprintf(stderr, "held KiB: %ld before the bursts, %ld after them (resident), %ld 6 s later\n", before, burst_end,
                 after);
    for (auto &p : pairs) {
      { WebSocket peer_gone = std::move(p.raw_server); }
      auto c = rt::timeout(5s, p.client->close());
      EXPECT_TRUE(co_await std::move(c));
    }
  }());
#endif
}

}  // namespace
}  // namespace wuk::websocket

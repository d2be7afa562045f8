// Our client against our server through the endpoint, on loopback UDP
// sockets driven by the I/O provider on a runtime: connect, streams both
// ways, datagrams, Retry, closing and the ends of both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../connection_harness.h"
#include "endpoint_ends.h"
#include "quic/endpoint.h"
#include "support/borrowing_task.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
using wuk::rt::Context;
using wuk::rt::poll_fn;

// Runs a real client and server on one runtime and checks what each side sees through its public
// handles. Many tests build a Pair, spawn ep_echo_server as a borrowing task and drive the client
// inside run(), which blocks the test thread for at most 20 s. Order of declaration matters: the
// Pair and the counter come before the task's guard, because destruction runs in reverse and the
// task holds references to both. Coroutine bodies use EXPECT and return a result for the test to
// assert on, since the plain return inside ASSERT does not compile in a coroutine. The
// EndpointAttempt tests poll an attempt by hand, with no endpoint.
SocketAddress ep_loopback(uint16_t port = 0) { return v4_addr(127, 0, 0, 1, port); }

// Both ends bind port 0, so the system picks the ports and tests do not collide. A failed start
// panics, so a test that gets past the constructor has both ends. The same limits go to client and
// server, while Retry is a setting of the server alone. The ends are optional so that a test can
// drop one before the Pair goes.
struct Pair {
  explicit Pair(wuk::rt::Runtime &rt, bool retry = false, bool datagrams = false, Limits limits = {}) : rt_(rt) {
    auto sb = Server::builder()
                  .with_tls(make_test_server())
                  .with_limits(limits)
                  .with_io(io::Io::builder().with_handle(rt).with_receive_address(ep_loopback()).build())
                  .with_retry(retry);
    // The step is called on the moved-from builder and its result assigned back; without the
    // assignment the option would be lost.
    if (datagrams) sb = std::move(sb).with_datagrams();
    auto s = std::move(sb).start();
    if (s.is_err()) panic("server start: " + s.error().display());
    server.emplace(std::move(s).value());
    auto cb = Client::builder()
                  .with_tls(make_test_client())
                  .with_limits(limits)
                  .with_io(io::Io::builder().with_handle(rt).with_receive_address(ep_loopback()).build());
    if (datagrams) cb = std::move(cb).with_datagrams();
    auto c = std::move(cb).start();
    if (c.is_err()) panic("client start: " + c.error().display());
    client.emplace(std::move(c).value());
  }
  // The address comes from the running server because its port is known only after the bind. The
  // server name is needed: RequestWithoutServerNameFails shows a request without one being
  // refused.
  endpoint::Connect to_server() const {
    return endpoint::Connect(server->local_addr()).with_server_name("localhost");
  }
  // Blocks the calling thread until both endpoints have ended, so a Pair has to be destroyed on
  // the test's thread while the runtime still runs, not inside one of its tasks. An end that the
  // test has already reset counts as ended.
  ~Pair() { end_endpoints(rt_, server, client); }
  wuk::rt::Runtime &rt_;
  std::optional<Server> server;
  std::optional<Client> client;
};

// Writes all of `data` and finishes the stream.
wuk::rt::Task<bool> ep_write_all(stream::api::Stream &s, std::vector<uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    // At most 65,536 bytes go in one call: 100,000 bytes are sent as 65,536 and then 34,464. Empty
    // data skips the loop and only closes the stream.
    const size_t n = std::min<size_t>(65536, data.size() - off);
    wuk::Bytes chunk = wuk::Bytes::copy_from(data.data() + off, n);
    // The lambda holds the chunk by reference, and a poll that was pending is repeated with the
    // same object, so the chunk must be a named local that lives across the await. Once the poll
    // is ready without an error the whole chunk counts as taken, and the offset moves on by all of
    // n.
    auto r = co_await poll_fn([&](Context &cx) { return s.poll_send(chunk, cx); });
    if (r.is_err()) co_return false;
    off += n;
  }
  // Waits for the close to complete, and an error there makes the whole write fail. A test that
  // must let go of the stream without this wait calls finish() instead, as
  // DroppedHandlesCloseOnceTheStreamsHaveDelivered does.
  auto c = co_await poll_fn([&](Context &cx) { return s.poll_close(cx); });
  co_return c.is_ok();
}

// Reads to the end of the stream.
wuk::rt::Task<std::optional<std::vector<uint8_t>>> ep_read_all(stream::api::Stream &s) {
  std::vector<uint8_t> out;
  while (true) {
    auto r = co_await poll_fn([&](Context &cx) { return s.poll_receive(cx); });
    // An error gives nullopt and discards what was read so far, so a caller can tell a broken
    // stream from one that ended empty, which gives an empty vector.
    if (r.is_err()) co_return std::nullopt;
    // A good result without a chunk is the end of the stream.
    if (!r.value()) break;
    out.insert(out.end(), r.value()->data(), r.value()->data() + r.value()->size());
  }
  co_return out;
}

// Bytes that show a misplaced block as well as a damaged one. i * 31 alone repeats every 256
// bytes; the i >> 12 term adds one more for each 4096 bytes, so neighbouring blocks differ. With
// salt 7, byte 0 is 7, byte 1 is 38, and byte 4096 is 8 instead of 7. The whole pattern repeats
// after 256 such blocks, 1,048,576 bytes.
std::vector<uint8_t> ep_pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + salt + (i >> 12));
  return v;
}

class EndpointLoopback : public ::testing::Test {
 protected:
  EndpointLoopback() : rt_(wuk::rt::Runtime::Options{2, "quic-ep-test", 4}) {}
  template <class F>
  auto run(F f) {
    // The coroutine is made from f here, while f itself stays in this frame until block_on
    // returns. That matters because a lambda coroutine reaches its captures through the lambda
    // object, not through its own frame. An empty result means the 20 s ran out, so callers check
    // has_value() before they read the result.
    return rt_.block_on(wuk::rt::timeout(wuk::rt::Duration(20s), f()));
  }
  // Spawns a task that uses the test's locals (the server, the count of
  // streams served): declared after them, it is gone before they are.
  zul::testing::BorrowingTask<> spawn_borrowing(wuk::rt::Task<void> t) {
    // The caller must keep the returned guard in a variable: the task ends with it, so a discarded
    // guard would end the task at once.
    return zul::testing::BorrowingTask<>(rt_, rt_.spawn(std::move(t)));
  }
  wuk::rt::Runtime rt_;
};

// What the guard promises: once it is gone, so is its task's frame, though
// the task sleeps on a timer and only the abort wakes it.
TEST_F(EndpointLoopback, BorrowingTaskEndsWithItsGuard) {
  // A local of this type lives in the coroutine's frame, so its destructor reports the moment the
  // frame is destroyed. The task's sleep lasts an hour, so the flag cannot be set by the body
  // simply running to its end.
  struct EpFrameMark {
    std::atomic<bool> *gone;
    ~EpFrameMark() { gone->store(true); }
  };
  std::atomic<bool> gone{false};
  {
    // The message proves that the body has run past the construction of its mark. Without that
    // wait the guard could go before the task ever ran; no mark would then exist and the flag
    // would stay false whatever the guard did.
    auto [started_tx, started_rx] = wuk::rt::oneshot<std::string>();
    // The lambda captures nothing. The flag's address and the sender are parameters, which are
    // kept in the coroutine's own frame, so the task does not depend on the lambda object.
    auto task = [](std::atomic<bool> *g, wuk::rt::OneshotSender<std::string> started) -> wuk::rt::Task<void> {
      EpFrameMark mark{g};
      started.send("started");
      co_await wuk::rt::sleep(wuk::rt::Duration(1h));
    };
    auto guard = spawn_borrowing(task(&gone, std::move(started_tx)));
    ASSERT_TRUE(rt_.block_on(std::move(started_rx)).has_value());
  }
  // Read with no wait after the block, so the guard's destructor must not return before the frame
  // is gone; merely requesting an abort would not be enough.
  EXPECT_TRUE(gone.load());
}

// The server echoes each stream it accepts back, reversed in direction.
wuk::rt::Task<void> ep_echo_server(Server &server, std::atomic<int> &served) {
  while (true) {
    auto c = co_await server.accept();
    // An empty accept means the server takes no more connections, and the task ends by itself.
    if (!c) co_return;
    api::Connection conn = std::move(*c);
    // One connection is served at a time, and one stream at a time within it. The next accept
    // comes only when this connection ends or errors, so a client that kept its connection open
    // would hold up the others.
    while (true) {
      auto s = co_await conn.accept_stream(StreamType::Bidirectional);
      if (s.is_err() || !s.value()) break;
      stream::api::Stream st = std::move(*s.value());
      // The stream is read to its end before a byte goes back, so a client gets its echo only
      // after finishing its own side, and the whole content is held in memory meanwhile.
      auto data = co_await ep_read_all(st);
      if (!data) break;
      co_await ep_write_all(st, std::move(*data));
      ++served;
    }
  }
}

// Connects, has one stream of `size` bytes echoed (ep_echo_server) and
// compares it; then closes the connection, or just drops it.
wuk::rt::Task<bool> ep_echo_once(Client &client, endpoint::Connect to, size_t size, uint8_t salt,
                                 bool close = false) {
  auto a = co_await client.connect(std::move(to));
  // The message is built through the conditional because error() may be read only when the result
  // is an error.
  EXPECT_TRUE(a.is_ok()) << (a.is_err() ? a.error().display() : "");
  if (a.is_err()) co_return false;
  api::Connection conn = std::move(a).value();
  auto st = co_await conn.open_bidirectional_stream();
  if (st.is_err()) co_return false;
  stream::api::Stream stream = std::move(st).value();
  const auto sent = ep_pattern(size, salt);
  // Writing and reading run together in one join: the write ends with poll_close, while the read
  // ends when the server has finished its echo.
  auto [w, r] = co_await wuk::rt::join(ep_write_all(stream, sent), ep_read_all(stream));
  // Both directions have completed by now, so the close cuts nothing off. Without it the
  // connection goes when this frame is destroyed, the stream first because it was declared later.
  if (close) conn.close();
  co_return w && r && *r == sent;
}

TEST_F(EndpointLoopback, ConnectOpenStreamAndEcho) {
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    EXPECT_TRUE(c.is_ok()) << (c.is_err() ? c.error().display() : "");
    if (c.is_err()) co_return false;
    api::Connection conn = std::move(c).value();
    EXPECT_EQ(conn.application_protocol(), "zul");
    EXPECT_EQ(conn.server_name(), std::optional<std::string>("localhost"));
    EXPECT_EQ(conn.remote_address(), p.server->local_addr());
    // The sizes take one, two and 31 writes of up to 65,536 bytes in ep_write_all. All three
    // streams use the same connection, one after the other.
    for (size_t size : {size_t{1}, size_t{100'000}, size_t{2'000'000}}) {
      auto s = co_await conn.open_bidirectional_stream();
      EXPECT_TRUE(s.is_ok());
      if (s.is_err()) co_return false;
      stream::api::Stream st = std::move(s).value();
      // The size cut to eight bits is the salt: 1, 160 and 128 for the three sizes. The streams
      // therefore carry different bytes, and data from an earlier one would not compare equal.
      const auto sent = ep_pattern(size, static_cast<uint8_t>(size));
      auto [w, r] = co_await wuk::rt::join(ep_write_all(st, sent), ep_read_all(st));
      EXPECT_TRUE(w);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return false;
      EXPECT_EQ(r->size(), sent.size());
      EXPECT_TRUE(*r == sent) << "bytes differ for " << size;
    }
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, ManyConnectionsAtOnce) {
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  // Each connection has its own length (5001 to 5004) and its own salt (1 to 4), so an echo
  // delivered to the wrong connection fails the comparison. The server serves them in turn, which
  // works because ep_echo_once drops its connection when it returns and so lets the server go on
  // to the next.
  auto one = [&](int k) { return ep_echo_once(*p.client, p.to_server(), 5000 + k, static_cast<uint8_t>(k)); };
  auto result = run([&]() -> wuk::rt::Task<int> {
    auto [a, b, c, d] = co_await wuk::rt::join(one(1), one(2), one(3), one(4));
    // Counts the echoes that came back intact; the test wants all four.
    co_return int(a) + int(b) + int(c) + int(d);
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_EQ(*result, 4);
}

// Each side issues connection IDs up to the peer's limit (2 by default):
// the client holds the server's, and the server acknowledged the client's.
// Echo round trips run until both are settled.
TEST_F(EndpointLoopback, ConnectionIdsIssuedToThePeer) {
  using S = connection::id::LocalIdRegistry::Status;
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return false;
    api::Connection conn = std::move(c).value();
    // Issuing and acknowledging IDs happens alongside other traffic, at no fixed moment. Each
    // round looks at the state first and, if it is not settled, makes one 10-byte echo so that
    // packets flow both ways. Running out of 100 rounds is a failure.
    for (int round = 0; round < 100; ++round) {
      auto settled = conn.with_connection([](const connection::Connection &m) {
        const auto &held = m.paths().peer_id_registry().entries();
        const auto &issued = m.local_ids().entries();
        // Exactly two on each side: fewer means an ID is still on its way, and more would exceed
        // the default limit, so that never counts as settled.
        if (held.size() != 2 || issued.size() != 2) return false;
        for (const auto &e : issued)
          if (e.status != S::Active) return false;
        // Sequence 0 is the ID from the handshake. Sequence 1 can only have come in a
        // NEW_CONNECTION_ID frame, which carries a stateless reset token with it, so the token
        // must be there.
        return held[1].token.has_value() && held[0].sequence == 0 && held[1].sequence == 1;
      });
      // with_connection gives an optional; an empty one counts as not settled.
      if (settled.value_or(false)) co_return true;
      auto s = co_await conn.open_bidirectional_stream();
      if (s.is_err()) co_return false;
      stream::api::Stream st = std::move(s).value();
      const auto sent = ep_pattern(10, static_cast<uint8_t>(round));
      auto [w, r] = co_await wuk::rt::join(ep_write_all(st, sent), ep_read_all(st));
      if (!w || !r || *r != sent) co_return false;
    }
    co_return false;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

// ECN through real sockets: the marks survive loopback, so the client's
// validation of the server's ACK_ECN counts passes and it goes on marking.
TEST_F(EndpointLoopback, EcnValidatedOverLoopback) {
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<std::optional<ecn::Controller::State>> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return std::nullopt;
    api::Connection conn = std::move(c).value();
    auto s = co_await conn.open_bidirectional_stream();
    if (s.is_err()) co_return std::nullopt;
    stream::api::Stream st = std::move(s).value();
    // The echo comes before the state is read, since validation needs marked packets to have been
    // sent and acknowledged. 200,000 bytes make well over a hundred packets in each direction at
    // ordinary datagram sizes.
    const auto sent = ep_pattern(200'000, 3);
    auto [w, r] = co_await wuk::rt::join(ep_write_all(st, sent), ep_read_all(st));
    if (!w || !r || *r != sent) co_return std::nullopt;
    co_return conn.with_connection([](const connection::Connection &m) { return m.path().ecn.state(); });
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  // Two layers of optional: the outer one is empty after a timeout, the inner one when the connect
  // or the echo failed. Only when both are filled is there a state to compare.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, ecn::Controller::State::Capable) << ecn::state_name(**result);
}

TEST_F(EndpointLoopback, RetryThenStream) {
  Pair p(rt_, /*retry=*/true);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return false;
    api::Connection conn = std::move(c).value();
    // A connection and an echo would succeed without a Retry too. This flag is what shows that the
    // client really went through one.
    auto took_retry = conn.with_connection([](const connection::Connection &m) { return m.accepted_retry(); });
    EXPECT_TRUE(took_retry.value_or(false));
    auto s = co_await conn.open_bidirectional_stream();
    if (s.is_err()) co_return false;
    stream::api::Stream st = std::move(s).value();
    const auto sent = ep_pattern(300'000, 7);
    auto [w, r] = co_await wuk::rt::join(ep_write_all(st, sent), ep_read_all(st));
    co_return w && r && *r == sent;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, DatagramsBothWays) {
  Pair p(rt_, false, /*datagrams=*/true);
  // The lambda is a named local declared before the guard because the running task uses its
  // captures through this object. A temporary lambda would be gone while the task still ran.
  auto serve = [&]() -> wuk::rt::Task<void> {
    auto c = co_await p.server->accept();
    if (!c) co_return;
    api::Connection conn = std::move(*c);
    // Echo each datagram back with a mark.
    while (true) {
      auto r = co_await poll_fn([&](Context &cx) { return conn.poll_receive_datagram(cx); });
      // An error is how the end of the connection shows here, and it ends the echo task.
      if (!r) co_return;
      const wuk::Bytes &d = r.value();
      std::vector<uint8_t> back(d.data(), d.data() + d.size());
      // The added mark shows that the reply passed through the server's loop: the client expects
      // "datagram 0!" for "datagram 0", not its own bytes.
      back.push_back('!');
      (void)conn.send_datagram(wuk::Bytes::from_vector(std::move(back)));
    }
  };
  auto server_task = spawn_borrowing(serve());
  auto result = run([&]() -> wuk::rt::Task<int> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return -1;
    api::Connection conn = std::move(c).value();
    // Counts replies that arrived in time. A timeout (d is empty) or a connection error (*d holds
    // an error) skips the round, which leaves the count below the 20 the test asks for at the end.
    int got = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string msg = "datagram " + std::to_string(i);
      EXPECT_TRUE(conn.send_datagram(wuk::Bytes::copy_from(msg)).is_ok());
      auto d = co_await wuk::rt::timeout(wuk::rt::Duration(2s), poll_fn([&](Context &cx) {
                                           return conn.poll_receive_datagram(cx);
                                         }));
      if (!d || !*d) continue;  // loopback does not lose, but a datagram may be
      const std::string back(reinterpret_cast<const char *>(d->value().data()), d->value().size());
      EXPECT_EQ(back, msg + "!");
      ++got;
    }
    co_return got;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_EQ(*result, 20);
}

// The default DATAGRAM queues as a caller of the library meets them: a
// receive queue of two that the application reads only later keeps the two
// newest; the send side reports its error kinds, and a forced send makes
// room by evicting the oldest queued datagram.
TEST_F(EndpointLoopback, DefaultDatagramQueuesKeepTheNewest) {
  // Built without a Pair because the client needs queue capacities of its own, 4 for sending and 2
  // for receiving.
  auto sb = Server::builder()
                .with_tls(make_test_server())
                .with_io(io::Io::builder().with_handle(rt_).with_receive_address(ep_loopback()).build())
                .with_datagrams();
  auto s = std::move(sb).start();
  ASSERT_TRUE(s.is_ok());
  auto cb = Client::builder()
                .with_tls(make_test_client())
                .with_io(io::Io::builder().with_handle(rt_).with_receive_address(ep_loopback()).build())
                .with_datagram_queues(4, 2);
  // with_datagram_queues checks its capacities and returns a result instead of a builder, so it
  // has to be unwrapped before start(). The next line shows the refusal of a zero capacity, which
  // comes before any socket is opened.
  ASSERT_TRUE(cb.is_ok());
  EXPECT_EQ(Client::builder().with_datagram_queues(0, 2).error().display(), "Cannot create a queue with zero capacity");
  auto c = std::move(cb).value().start();
  ASSERT_TRUE(c.is_ok());
  Server server = std::move(s).value();
  Client client = std::move(c).value();
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto [conn, accepted] = co_await wuk::rt::join(
        client.connect(endpoint::Connect(server.local_addr()).with_server_name("localhost")), server.accept());
    if (conn.is_err() || !accepted) co_return false;
    api::Connection cc = std::move(conn).value(), sc = std::move(*accepted);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(sc.send_datagram(wuk::Bytes::copy_from(std::to_string(i))).is_ok());
      // The pause gives each datagram time to leave before the next is queued, so what goes
      // missing is dropped at the client's receive queue and not on the way out.
      co_await wuk::rt::sleep(wuk::rt::Duration(20ms));
    }
    co_await wuk::rt::sleep(wuk::rt::Duration(100ms));
    // Nothing has been read up to here. Of 0 to 4 the queue of two has kept 3 and 4, and they come
    // out oldest first. recv_datagram does not wait, so the loop stops when the queue is empty.
    std::vector<std::string> got;
    while (auto d = cc.recv_datagram()) got.emplace_back(reinterpret_cast<const char *>(d->data()), d->size());
    EXPECT_EQ(got, (std::vector<std::string>{"3", "4"}));
    // Larger than the peer takes (65535 in a frame): refused by size.
    auto big = cc.send_datagram(wuk::Bytes::from_vector(std::vector<uint8_t>(70000, 1)));
    EXPECT_TRUE(big.is_err() && big.error().kind == datagram::Error::Kind::ExceedsPeerTransportLimits);
    if (big.is_err()) {
      EXPECT_EQ(big.error().display(), "Datagram size is larger than peer's transport parameters.");
    }
    // After the end: queued datagrams first, then the connection's error.
    EXPECT_TRUE(sc.send_datagram(wuk::Bytes::copy_from("last")).is_ok());
    // The datagram has to be in the client's queue before the close below; otherwise the first
    // poll after it would give the error at once.
    co_await wuk::rt::sleep(wuk::rt::Duration(100ms));
    // The client closes its own connection, and still gets the datagram that was queued before.
    // Only the second poll reports the error, with the connection's own error attached.
    cc.close(application::Error{VarInt::unchecked(7)});
    co_await wuk::rt::sleep(wuk::rt::Duration(100ms));
    auto first = co_await poll_fn([&](Context &cx) { return cc.poll_receive_datagram(cx); });
    EXPECT_TRUE(first.is_ok());
    auto ended = co_await poll_fn([&](Context &cx) { return cc.poll_receive_datagram(cx); });
    EXPECT_TRUE(ended.is_err());
    if (ended.is_err()) {
      EXPECT_EQ(ended.error().kind, datagram::Error::Kind::ConnectionError);
      EXPECT_EQ(ended.error().display(), "Connection-level error occurred.");
      EXPECT_TRUE(ended.error().connection.has_value());
    }
    co_return true;
  });
  // Comes before the assertions because a failing ASSERT returns from the test, and the endpoints
  // would then not be waited for.
  end_endpoints(rt_, server, client);
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, DatagramsRefusedWhenNotEnabled) {
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return false;
    api::Connection conn = std::move(c).value();
    // The poll must resolve with an error instead of staying pending: no datagram can ever come on
    // this connection, and a caller would wait for good. Sending is refused as well, below.
    auto none = co_await poll_fn([&](Context &cx) { return conn.poll_receive_datagram(cx); });
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().kind, datagram::Error::Kind::ConnectionError);
    }
    co_return conn.send_datagram(wuk::Bytes::copy_from("x")).is_err();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

// The congestion controller each builder was given starts the first path
// of every connection of its endpoint: an initial window of 40,000 bytes on
// the client and 50,000 on the server, where the RFC 9002 default is
// 12,000. The handshake's acknowledgements may have grown either a little.
TEST_F(EndpointLoopback, BuildersCongestionControllerStartsEachConnection) {
  // Makes a CUBIC controller that differs from the default only in its initial window, so the
  // window is what identifies the builder it came from.
  auto started = [](uint32_t window) { return recovery::cubic::Endpoint{window}; };
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt_).with_receive_address(ep_loopback()).build())
               .with_congestion_controller(started(50'000))
               .start();
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  std::optional<Server> server(std::move(s).value());
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_io(io::Io::builder().with_handle(rt_).with_receive_address(ep_loopback()).build())
               .with_congestion_controller(started(40'000))
               .start();
  ASSERT_TRUE(c.is_ok()) << c.error().display();
  std::optional<Client> client(std::move(c).value());
  // Reads the window of the active path under with_connection. The result is an optional, so both
  // checks below test it before they compare.
  auto window = [](const api::Connection &conn) {
    return conn.with_connection(
        [](const connection::Connection &m) { return m.paths().active_path().cc.congestion_window(); });
  };
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto [made, accepted] = co_await wuk::rt::join(
        client->connect(endpoint::Connect(server->local_addr()).with_server_name("localhost")), server->accept());
    EXPECT_TRUE(made.is_ok());
    EXPECT_TRUE(accepted.has_value());
    if (made.is_err() || !accepted) co_return false;
    const auto at_client = window(made.value());
    const auto at_server = window(*accepted);
    // The two accepted ranges, 40,000 to 49,999 and 50,000 to 59,999, do not overlap. Controllers
    // swapped between the ends, or the default window of 12,000, would fail here, while a little
    // growth during the handshake passes.
    EXPECT_TRUE(at_client && *at_client >= 40'000u && *at_client < 50'000u) << at_client.value_or(0);
    EXPECT_TRUE(at_server && *at_server >= 50'000u && *at_server < 60'000u) << at_server.value_or(0);
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
  end_endpoints(rt_, server, client);
}

TEST_F(EndpointLoopback, ApplicationCloseReachesThePeer) {
  Pair p(rt_);
  auto result = run([&]() -> wuk::rt::Task<bool> {
    // Connect and accept are joined so that both are polled while the handshake runs; the result
    // holds the two ends of one connection.
    auto [c, s] = co_await wuk::rt::join(p.client->connect(p.to_server()), p.server->accept());
    if (c.is_err() || !s) co_return false;
    api::Connection client_conn = std::move(c).value();
    api::Connection server_conn = std::move(*s);
    client_conn.close(application::Error{VarInt::unchecked(42)});
    // The server's stream acceptor ends once the peer's close arrives.
    auto a = co_await server_conn.accept_stream();
    EXPECT_TRUE(a.is_ok());
    // The acceptor reports a peer's close as a good result without a stream, not as an error. The
    // reason has to be read from error() afterwards.
    if (a.is_ok()) {
      EXPECT_FALSE(a.value().has_value());
    }
    auto e = server_conn.error();
    EXPECT_TRUE(e.has_value());
    if (e) {
      EXPECT_EQ(e->kind, connection::Error::Kind::Application);
      EXPECT_EQ(e->app_error.code.value(), 42u);
      // The initiator is told from the point of view of the side asked, so the client's close is
      // Remote at the server.
      EXPECT_EQ(e->initiator, endpoint::Location::Remote);
    }
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

// A caller that lets go of its stream and its connection right after its
// last write loses nothing: the connection stays until the stream's data
// has arrived, then closes with NO_ERROR (the peer reads every byte and the
// end of the stream, and sees a normal close, not an application error).
TEST_F(EndpointLoopback, DroppedHandlesCloseOnceTheStreamsHaveDelivered) {
  Pair p(rt_);
  // Large enough that most of it is still to be delivered when a writer that does not wait lets
  // go. It is declared outside the coroutine because the writer lambda refers to it.
  const auto sent = ep_pattern(3'000'000, 7);
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto [c, s] = co_await wuk::rt::join(p.client->connect(p.to_server()), p.server->accept());
    if (c.is_err() || !s) co_return false;
    api::Connection server_conn = std::move(*s);
    // The connection is taken by value, so the writer's frame owns the client's last handle and
    // dropping the frame is the event under test. With a reference, the outer coroutine would keep
    // the connection open.
    auto writer = [&sent](api::Connection conn) -> wuk::rt::Task<bool> {
      auto o = co_await conn.open_bidirectional_stream();
      if (o.is_err()) co_return false;
      stream::api::Stream st = std::move(o).value();
      // 46 writes, the last of 50,880 bytes. ep_write_all is not used because it waits in
      // poll_close, and the point here is to leave without waiting.
      for (size_t off = 0; off < sent.size(); off += 65536) {
        wuk::Bytes chunk = wuk::Bytes::copy_from(sent.data() + off, std::min<size_t>(65536, sent.size() - off));
        auto r = co_await poll_fn([&](Context &cx) { return st.poll_send(chunk, cx); });
        if (r.is_err()) co_return false;
      }
      // Finished and gone without waiting for the peer: the stream and the
      // last connection handle go with this frame.
      co_return st.finish().is_ok();
    };
    // Takes the connection by reference, unlike the writer: the server's handle must outlive the
    // read so that the end of the connection can be examined below.
    auto reader = [](api::Connection &conn) -> wuk::rt::Task<std::optional<std::vector<uint8_t>>> {
      auto a = co_await conn.accept_stream(StreamType::Bidirectional);
      if (a.is_err() || !a.value()) co_return std::nullopt;
      stream::api::Stream st = std::move(*a.value());
      co_return co_await ep_read_all(st);
    };
    auto [w, r] = co_await wuk::rt::join(writer(std::move(c).value()), reader(server_conn));
    EXPECT_TRUE(w);
    EXPECT_TRUE(r.has_value()) << "the stream ended in an error";
    if (!r) co_return false;
    EXPECT_EQ(r->size(), sent.size());
    EXPECT_TRUE(*r == sent);
    // The client's close follows: the peer's streams end, with no error.
    auto more = co_await server_conn.accept_stream(StreamType::Bidirectional);
    // A good result without a stream is the orderly end; an error here would mean the connection
    // broke.
    EXPECT_TRUE(more.is_ok() && !more.value());
    auto e = server_conn.error();
    EXPECT_TRUE(e.has_value());
    if (e) {
      // Closed, not Application: dropping the last handle must look different to the peer from a
      // close with an application's own code.
      EXPECT_EQ(e->kind, connection::Error::Kind::Closed) << e->display();
      EXPECT_EQ(e->initiator, endpoint::Location::Remote);
    }
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, RequestWithoutServerNameFails) {
  Pair p(rt_);
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(endpoint::Connect(p.server->local_addr()));
    EXPECT_TRUE(c.is_err());
    if (c.is_ok()) co_return false;
    // A missing server name is found to be a configuration fault, so it must not be reported as a
    // network failure or a timeout.
    EXPECT_EQ(c.error().kind, connection::Error::Kind::InvalidConfiguration);
    // This request has a server name, so the deduplication flag alone makes it fail, and with a
    // different kind of error from the one above.
    auto d = co_await p.client->connect(p.to_server().with_deduplicate(true));
    EXPECT_TRUE(d.is_err());
    if (d.is_ok()) co_return false;
    EXPECT_EQ(d.error().kind, connection::Error::Kind::Unspecified);
    co_return true;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

// A deduplicated attempt fails Unspecified for its caller; the endpoint's
// subscriber hears why.
TEST_F(EndpointLoopback, DeduplicationRefusalSaysWhyToTheSubscriber) {
  // Collects the text of each failed attempt. The mutex is needed because the callback may run on
  // a thread of the runtime while the test reads the list on its own.
  struct Failures : event::Subscriber {
    std::mutex m;
    std::vector<std::string> seen;
    void on_endpoint_connection_attempt_failed(const connection::Error &e) override {
      std::lock_guard l(m);
      seen.push_back(e.display());
    }
  };
  auto failures = std::make_shared<Failures>();
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_event(failures)
               .with_io(io::Io::builder().with_handle(rt_).with_receive_address(ep_loopback()).build())
               .start();
  ASSERT_TRUE(c.is_ok());
  std::optional<Client> client(std::move(c).value());
  auto result = run([&]() -> wuk::rt::Task<bool> {
    // The client's own address serves as the target: the attempt is refused for its flag, so no
    // server is needed.
    auto d = co_await client->connect(
        endpoint::Connect(client->local_addr()).with_server_name("localhost").with_deduplicate(true));
    co_return d.is_err() && d.error().kind == connection::Error::Kind::Unspecified;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  {
    // The block releases the lock before end_endpoints, so that a callback during the shutdown
    // could not be left waiting for it. Comparing the whole list also checks that the failure was
    // reported exactly once.
    std::lock_guard l(failures->m);
    EXPECT_EQ(failures->seen, std::vector<std::string>{"The connection was closed due to: Requested connection "
                                                        "deduplication which is not supported without (unstable) "
                                                        "dc provider configured"});
  }
  end_endpoints(rt_, client);
}

TEST_F(EndpointLoopback, WaitIdleClosesOnceConnectionsEnd) {
  Pair p(rt_);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return false;
    {
      // The handle is confined to this block, so none is held while poll_close waits for the
      // connections to end.
      api::Connection conn = std::move(c).value();
      conn.close();
    }
    // Ready once the connection has finished closing; later requests fail.
    co_await poll_fn([&](Context &cx) { return p.client->poll_close(cx); });
    // The server is still running here, so this failure comes from the client having been closed.
    auto again = co_await p.client->connect(p.to_server());
    EXPECT_TRUE(again.is_err());
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, DroppedServerEndsItsEndpoint) {
  // The client's attempt to the ended server ends at this limit, and with
  // it the client's endpoint.
  Limits limits;
  limits.max_handshake_duration = Duration::from_secs(1);
  Pair p(rt_, false, false, limits);
  auto result = run([&]() -> wuk::rt::Task<bool> {
    // Takes the server out of the Pair and leaves the optional empty, so the Pair's destructor has
    // no server to close: the drop of the last handle below has to end it.
    Server s = std::move(*p.server);
    p.server.reset();
    {
      Server gone = std::move(s);
    }
    co_return true;
  });
  ASSERT_TRUE(result.has_value());
  // Nothing answers any more: the attempt ends at the handshake limit or
  // stays pending; it must not be accepted.
  auto attempt = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await wuk::rt::timeout(wuk::rt::Duration(300ms), p.client->connect(p.to_server()));
    co_return !c || c->is_err();
  });
  ASSERT_TRUE(attempt.has_value());
  EXPECT_TRUE(*attempt);
}

// The sockets this process holds open.
size_t ep_open_sockets() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // On Linux the link of a socket's descriptor reads "socket:[inode]". A descriptor closed
    // between the listing and this read gives an empty path through the error code, instead of an
    // exception, and is not counted.
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Dropping every handle of an endpoint ends its loop, without anybody
// waiting in poll_close: its sockets close and its rings are freed (the
// leak check of the sanitizer build sees those). Were it otherwise, each
// endpoint a program started would keep them for the rest of the process.
TEST_F(EndpointLoopback, DroppedHandlesEndTheirEndpoints) {
  // The three ways a connection can be left before the handles go: none was ever made, its last
  // handle is dropped, or it is closed explicitly. Each must lead to the same end.
  enum class Use { Nothing, DropConnection, CloseConnection };
  const struct {
    const char *name;
    Use use;
  } cases[] = {
      {"started and dropped", Use::Nothing},
      {"a stream echoed, the connection dropped", Use::DropConnection},
      {"a stream echoed, the connection closed", Use::CloseConnection},
  };
  // Taken before the first Pair, since the runtime and the test program may hold sockets of their
  // own; the checks below are relative to this count.
  const size_t before = ep_open_sockets();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 4; ++round) {
      {
        Pair p(rt_);
        // Two endpoints with two sockets each. This check also shows that the count can see them;
        // otherwise the return to the starting number would prove nothing.
        EXPECT_EQ(ep_open_sockets(), before + 4) << "a receive and a transmit socket for each endpoint";
        if (c.use != Use::Nothing) {
          // The counter and the guard live in this inner block, so the echo task, which refers to
          // the server, is gone before the server is reset below.
          std::atomic<int> served{0};
          auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
          auto echoed = run([&] {
            return ep_echo_once(*p.client, p.to_server(), 5000, static_cast<uint8_t>(round),
                                c.use == Use::CloseConnection);
          });
          EXPECT_TRUE(echoed.value_or(false));
        }
        // Nobody waits for the ends: the handles are just dropped.
        p.client.reset();
        // With both optionals empty, the Pair's destructor finds nothing to close or wait for. The
        // endpoints are left to end by themselves, which is what is being tested.
        p.server.reset();
      }
      // A closing connection drains for three probe timeouts first.
      for (int i = 0; i < 100 && ep_open_sockets() > before; ++i) std::this_thread::sleep_for(50ms);
      // The loop above has given them up to 100 waits of 50 ms, 5 s in all. Checking in each round
      // keeps the starting count right for the next one and names the round that failed.
      ASSERT_EQ(ep_open_sockets(), before) << "round " << round << ": an endpoint kept its sockets";
    }
  }
}

TEST_F(EndpointLoopback, IdleConnectionsTimeOutOnBothSides) {
  Limits limits;
  limits.max_idle_timeout_ms = 300;
  Pair p(rt_, false, false, limits);
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto [c, s] = co_await wuk::rt::join(p.client->connect(p.to_server()), p.server->accept());
    if (c.is_err() || !s) co_return false;
    // Both handles are kept to the end of the body. If one were dropped, the connection would
    // close for that reason and the idle timer would not be what ended it.
    api::Connection client_conn = std::move(c).value();
    api::Connection server_conn = std::move(*s);
    // Nothing is sent: the timers run out through the endpoints' loops.
    auto a = co_await server_conn.accept_stream();
    EXPECT_TRUE(a.is_ok() && !a.value().has_value()) << "the idle end is the end of the peer's streams";
    auto b = co_await client_conn.accept_stream();
    EXPECT_TRUE(b.is_ok() && !b.value().has_value());
    EXPECT_EQ(server_conn.error()->kind, connection::Error::Kind::IdleTimerExpired);
    EXPECT_EQ(client_conn.error()->kind, connection::Error::Kind::IdleTimerExpired);
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

TEST_F(EndpointLoopback, KeepAliveAndKeyUpdateOfOurs) {
  Limits limits;
  // 400 ms of silence would end the connection, so the sleep of 1200 ms below passes only if
  // keep-alive packets are sent meanwhile.
  limits.max_idle_timeout_ms = 400;
  Pair p(rt_, false, false, limits);
  std::atomic<int> served{0};
  auto server_task = spawn_borrowing(ep_echo_server(*p.server, served));
  auto result = run([&]() -> wuk::rt::Task<bool> {
    auto c = co_await p.client->connect(p.to_server());
    if (c.is_err()) co_return false;
    api::Connection conn = std::move(c).value();
    EXPECT_TRUE(conn.keep_alive(true).is_ok());
    EXPECT_TRUE(conn.ping().is_ok());
    // Kept alive past three idle timeouts.
    co_await wuk::rt::sleep(wuk::rt::Duration(1200ms));
    EXPECT_FALSE(conn.error().has_value()) << conn.error()->display();
    // A key update of ours, then data in the new phase.
    for (int i = 0; i < 100 && !conn.initiate_key_update(); ++i) {
      (void)conn.ping();
      // A key update cannot start before the handshake is confirmed and a packet of the current
      // phase has been acknowledged, so initiate_key_update may refuse at first. The ping draws an
      // acknowledgement, and the loop tries up to 100 times with 5 ms between.
      co_await wuk::rt::sleep(wuk::rt::Duration(5ms));
    }
    auto s = co_await conn.open_bidirectional_stream();
    if (s.is_err()) co_return false;
    stream::api::Stream st = std::move(s).value();
    // Sent after the update, so the echo comes back intact only if both ends have moved to the new
    // keys.
    const auto sent = ep_pattern(200'000, 3);
    auto [w, r] = co_await wuk::rt::join(ep_write_all(st, sent), ep_read_all(st));
    EXPECT_TRUE(w && r && *r == sent);
    auto gen = conn.with_connection([](const connection::Connection &m) { return m.key_generation(); });
    // The loop above also ends when every try was refused, so the generation is what proves that
    // an update took place. A connection that is gone gives 0 and fails too.
    EXPECT_GE(gen.value_or(0), 1u);
    co_return true;
  });
  ASSERT_TRUE(result.has_value()) << "timed out";
  EXPECT_TRUE(*result);
}

// The address families: IPv6 loopback on both ends, and a dual-stack
// server ("::") that an IPv4 client reaches (its peers are IPv4-mapped).
TEST_F(EndpointLoopback, Ipv6AndIpv4MappedPeers) {
  IpV6Address v6_loopback;
  // Setting the last octet gives ::1; an address left at its default is "::", which binds all
  // addresses.
  v6_loopback.octets[15] = 1;
  struct Case {
    const char *name;
    SocketAddress server_bind, client_bind;
    bool to_v4;  // the client dials 127.0.0.1 at the server's port
  } cases[] = {
      {"IPv6 loopback", SocketAddress::from(SocketAddressV6::create(v6_loopback, 0)),
       SocketAddress::from(SocketAddressV6::create(v6_loopback, 0)), false},
      {"dual-stack server, IPv4 client", SocketAddress::from(SocketAddressV6::create(IpV6Address{}, 0)),
       ep_loopback(), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::builder()
                 .with_tls(make_test_server())
                 .with_io(io::Io::builder().with_handle(rt_).with_receive_address(c.server_bind).build())
                 .start();
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    auto cl = Client::builder()
                  .with_tls(make_test_client())
                  .with_io(io::Io::builder().with_handle(rt_).with_receive_address(c.client_bind).build())
                  .start();
    ASSERT_TRUE(cl.is_ok()) << cl.error().display();
    Server server = std::move(s).value();
    Client client = std::move(cl).value();
    std::atomic<int> served{0};
    // The server, the counter and this guard are all made anew for each case, the guard last, so
    // the task ends before the things it refers to.
    auto server_task = spawn_borrowing(ep_echo_server(server, served));
    const SocketAddress to = c.to_v4 ? ep_loopback(server.local_addr().port())
                                     : SocketAddress::from(SocketAddressV6::create(v6_loopback, server.local_addr().port()));
    auto result = run([&] { return ep_echo_once(client, endpoint::Connect(to).with_server_name("localhost"), 150'000, 9); });
    ASSERT_TRUE(result.has_value()) << "timed out";
    EXPECT_TRUE(*result);
    // Ends both endpoints within the case, so the next one starts with nothing of this one still
    // running.
    end_endpoints(rt_, server, client);
  }
}

// Only formats requests; nothing connects. Without a server name both forms fall back to the
// address. With one, the plain form shows the name alone, and display(true) adds the address.
TEST(EndpointConnect, TextForms) {
  const SocketAddress a = ep_loopback(4433);
  endpoint::Connect plain(a);
  EXPECT_EQ(plain.display(), "127.0.0.1:4433");
  EXPECT_EQ(plain.display(true), "127.0.0.1:4433");
  auto named = endpoint::Connect(a).with_server_name("example.test");
  EXPECT_EQ(named.display(), "example.test");
  EXPECT_EQ(named.display(true), "example.test at 127.0.0.1:4433");
}

}  // namespace
}  // namespace quic::test

namespace quic::test {
namespace {

// Attempts on their own: the request channel and the answer, no endpoint.
TEST(EndpointAttempt, AnEndpointGoneResolvesUnspecified) {
  // A waker that does nothing will do because the test itself decides when to poll again; no wake
  // is waited for.
  wuk::rt::Waker noop;
  wuk::rt::Context cx(noop);
  {
    // The endpoint dropped its request receiver before the first poll.
    auto [tx, rx] = wuk::rt::channel<endpoint::Request>(4);
    auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
    // The request carries the sending half of the answer and the attempt keeps the receiving half.
    // Whoever holds the request therefore holds the only way to answer, and destroying it
    // unanswered is itself an outcome the attempt must notice.
    endpoint::Attempt a(endpoint::Request{endpoint::Connect(ep_loopback(1)), std::move(atx), nullptr},
                        std::move(tx), std::move(arx));
    { auto gone = std::move(rx); }
    auto p = a.poll(cx);
    // Ready on the very first poll: the request cannot be delivered, so the attempt must fail at
    // once and not wait for an answer that cannot come.
    ASSERT_TRUE(p.ready());
    ASSERT_TRUE(p.value().is_err());
    EXPECT_EQ(p.value().error().kind, connection::Error::Kind::Unspecified);
  }
  {
    // The request was taken, then its answer dropped unanswered.
    auto [tx, rx] = wuk::rt::channel<endpoint::Request>(4);
    auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
    endpoint::Attempt a(endpoint::Request{endpoint::Connect(ep_loopback(1)), std::move(atx), nullptr},
                        std::move(tx), std::move(arx));
    // The first poll puts the request into the channel and then waits for the answer. try_recv
    // below finds it there without any wait.
    EXPECT_TRUE(a.poll(cx).is_pending());
    auto r = rx.try_recv();
    ASSERT_TRUE(r.is_ok());
    { auto dropped = std::move(r).value(); }
    auto p = a.poll(cx);
    ASSERT_TRUE(p.ready());
    // Destroying the request destroyed the answer's sender with it. The caller sees the same
    // Unspecified error as when the request could not be delivered.
    EXPECT_EQ(p.value().error().kind, connection::Error::Kind::Unspecified);
  }
}

TEST(EndpointAttempt, ApplicationContextOnlyBeforeTheFirstPoll) {
  wuk::rt::Waker noop;
  wuk::rt::Context cx(noop);
  auto [tx, rx] = wuk::rt::channel<endpoint::Request>(4);
  auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
  endpoint::Attempt a(endpoint::Request{endpoint::Connect(ep_loopback(1)), std::move(atx), nullptr}, std::move(tx),
                      std::move(arx));
  // The context is stored in the request that is still inside the attempt, so it has to be set
  // before the first poll sends that request away.
  a.set_application_context(std::make_shared<int>(7));
  EXPECT_TRUE(a.poll(cx).is_pending());
  auto r = rx.try_recv();
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r.value().application_context);
  // The context travels without its type, so the receiver has to cast it back to exactly the type
  // that was stored, here int.
  EXPECT_EQ(*std::static_pointer_cast<int>(r.value().application_context), 7);
  // The request has left by now, so a new context could no longer reach the endpoint. The attempt
  // panics instead of ignoring it, and ADD_FAILURE runs only if the call returns normally.
  try {
    a.set_application_context(std::make_shared<int>(8));
    ADD_FAILURE() << "a context after the first poll was taken";
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "Cannot set context, not in the right state. Must be called before first poll.");
  }
}

}  // namespace
}  // namespace quic::test

/*
 * Runs a client and a server connection against each other in one process: whatever one returns
 * from poll_transmit goes straight into the other's on_datagram. start builds the client
 * connection and the server's configuration, then spawns drive, which calls step and sleeps until
 * a wake-up or the earliest timer. The server connection is made later, when step hands the
 * client's first Initial packet to create_server. A PairSide locks its pair and works on its own
 * connection under mu; a close, a stream open and some stream requests wake the driver once mu is
 * released.
 */
#include "quic_pair.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/localhost_cert.h"
#include "quic/packet.h"
#include "wuk/runtime/combinators.h"

namespace wuk::quic::test {

namespace {
::quic::SocketAddress pair_v4(std::uint8_t d, std::uint16_t port) {
  // The addresses only label the two ends: step passes datagrams by function call, so no socket is
  // bound to them.
  return ::quic::SocketAddress::from(::quic::SocketAddressV4::create(::quic::IpV4Address{{127, 0, 0, d}}, port));
}

// A file that cannot be opened gives an empty string, not an error.
std::string pair_read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

::quic::Bytes pair_bytes(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

// Accepts whatever chain and server name it is given, so the handshake does not depend on who
// issued the localhost certificate.
struct PairAnyVerifier final : ::quic::tls::CertificateVerifier {
  bool verify(const std::vector<std::vector<std::uint8_t>> &, std::string_view) override { return true; }
};

// Converts between the two address types through text; the dereference relies on display writing a
// form that parse accepts.
net::SocketAddr pair_net_addr(const ::quic::SocketAddress &a) {
  return *net::SocketAddr::parse(a.display());
}
}  // namespace

// ---- sides ----------------------------------------------------------------------

::quic::connection::Connection *PairSide::conn(const QuicPair &p) const {
  // Null for the server until step has taken in the client's first Initial packet. Callers hold
  // the pair's mu, because the driver sets that pointer under it.
  return client_ ? p.client_conn.get() : p.server_conn.get();
}

namespace {
// Stands in when there is no connection to ask for its own error: the pair is gone, or the
// server's connection is not made yet.
ConnectionError pair_closed() { return ConnectionError::closed(::quic::endpoint::Location::Local); }
}  // namespace

// Runs f synchronously under mu. The lock is recursive, so f may call back into this side from the
// same thread. A lost pair and a missing connection give the same error.
Result<Ok, ::quic::query::Error> PairSide::query_context(const std::function<void(ConnectionContext &)> &f) {
  auto pair = pair_.lock();
  if (!pair) return err(::quic::query::Error::ContextTypeMismatch);
  std::lock_guard lock(pair->mu);
  ::quic::connection::Connection *c = conn(*pair);
  if (!c) return err(::quic::query::Error::ContextTypeMismatch);
  ::quic::query::Once<ConnectionContext, bool> q([&](ConnectionContext &x) {
    // f returns nothing, while the query wants a result; the true only fills that place.
    f(x);
    return true;
  });
  return c->query(q);
}

Result<Ok, ::quic::query::Error> PairSide::query_datagrams(
    const std::function<void(datagrams::Sender &, datagrams::Receiver &)> &f) {
  auto pair = pair_.lock();
  if (!pair) return err(::quic::query::Error::ContextTypeMismatch);
  std::lock_guard lock(pair->mu);
  // The datagram state belongs to the pair, not to the connection, so this works for the server
  // even before its connection exists.
  auto &d = client_ ? pair->client_datagrams : pair->server_datagrams;
  f(d->sender(), d->receiver());
  return ok;
}

void PairSide::close(std::uint64_t code) {
  {
    // The code is recorded before the pair is looked up, so closes() reports it even if the pair
    // is gone or has no connection for this side. This lock is released before mu is taken, so the
    // method sets no order between the two.
    std::lock_guard lock(closes_mu_);
    closes_.push_back(code);
  }
  auto pair = pair_.lock();
  if (!pair) return;
  {
    std::lock_guard lock(pair->mu);
    if (::quic::connection::Connection *c = conn(*pair))
      c->close(::quic::application::Error{::quic::VarInt::unchecked(code)}, pair->now());
  }
  // The driver may be asleep until a distant timer; waking it lets step pick up what the close
  // left to send.
  pair->wake();
}

std::vector<std::uint64_t> PairSide::closes() const {
  std::lock_guard lock(closes_mu_);
  return closes_;
}

Result<Ok, ConnectionError> PairSide::keep_alive(bool enabled) {
  auto pair = pair_.lock();
  if (!pair) return err(pair_closed());
  std::lock_guard lock(pair->mu);
  ::quic::connection::Connection *c = conn(*pair);
  if (!c) return err(pair_closed());
  // A connection that has already failed answers with its own error, which tells the caller more
  // than the general pair_closed().
  if (c->error()) return err(*c->error());
  (void)c->keep_alive(enabled, pair->now());
  return ok;
}

std::optional<net::SocketAddr> PairSide::local_addr() const {
  // Mirrors remote_addr, and both must agree with the values start puts into the two
  // configurations. Neither needs the pair or its lock, so they still answer after the pair is
  // gone.
  return pair_net_addr(client_ ? pair_v4(1, 50000) : pair_v4(2, 4433));
}
std::optional<net::SocketAddr> PairSide::remote_addr() const {
  return pair_net_addr(client_ ? pair_v4(2, 4433) : pair_v4(1, 50000));
}

std::string PairSide::application_protocol() const {
  auto pair = pair_.lock();
  if (!pair) return std::string();
  std::lock_guard lock(pair->mu);
  ::quic::connection::Connection *c = conn(*pair);
  return c ? c->application_protocol() : std::string();
}

Result<::quic::stream::ops::Response, ::quic::StreamError> PairSide::poll_request(std::uint64_t id,
                                                                                  ::quic::stream::ops::Request &req,
                                                                                  const rt::Context *cx) {
  auto pair = pair_.lock();
  if (!pair) return err(::quic::StreamError::connection(pair_closed()));
  // Wakers are gathered under mu but called after it is released: a woken task may run at once on
  // another worker and need mu for its own request.
  std::vector<rt::Waker> wakes;
  bool transmit = false;
  std::optional<Result<::quic::stream::ops::Response, ::quic::StreamError>> r;
  {
    std::lock_guard lock(pair->mu);
    ::quic::connection::Connection *c = conn(*pair);
    ::quic::stream::StreamManager *m = c ? c->streams() : nullptr;
    if (!m) {
      // Prefers the connection's own error; a connection that has no stream manager and no error
      // is reported as closed.
      ConnectionError e = c && c->error() ? *c->error() : pair_closed();
      return err(::quic::StreamError::connection(e));
    }
    r.emplace(m->poll_request(id, req, cx));
    m->take_wakes(wakes);
    transmit = m->take_transmit_wakeup();
  }
  for (auto &w : wakes) w.wake();
  if (transmit) pair->wake();
  return std::move(*r);
}

rt::Task<Result<BidirectionalStream, ConnectionError>> PairSide::open_bidirectional_stream() {
  using R = Result<BidirectionalStream, ConnectionError>;
  ::quic::stream::OpenToken token;
  // Keeps this side alive while the open is pending, and becomes the connection that the new
  // stream talks to.
  auto self = shared_from_this();
  // The token lives in the coroutine's frame and is captured by reference, so each poll presents
  // the same token and a repeated poll goes on with the same open.
  auto opening = rt::poll_fn([&, self](rt::Context &cx) -> rt::Poll<R> {
    auto pair = pair_.lock();
    if (!pair) return R(err(pair_closed()));
    std::optional<rt::Poll<Result<std::uint64_t, ConnectionError>>> p;
    {
      std::lock_guard lock(pair->mu);
      ::quic::connection::Connection *c = conn(*pair);
      if (c && c->error()) return R(err(*c->error()));
      ::quic::stream::StreamManager *m = c ? c->streams() : nullptr;
      if (!m) return R(err(pair_closed()));
      p.emplace(m->poll_open_local_stream(::quic::StreamType::Bidirectional, token, cx));
    }
    // Comes before the pending test, so that whatever the poll queued is sent even when the stream
    // still has to wait.
    pair->wake();
    if (p->is_pending()) return rt::pending;
    auto r = p->take();
    if (r.is_err()) return R(err(r.error()));
    add_handle();
    return R(BidirectionalStream(::quic::stream::api::Stream(self, r.value())));
  });
  co_return co_await std::move(opening);
}

rt::Poll<Result<std::optional<BidirectionalStream>, ConnectionError>> PairSide::poll_accept_bidirectional_stream(
    rt::Context &cx) {
  using R = Result<std::optional<BidirectionalStream>, ConnectionError>;
  auto pair = pair_.lock();
  if (!pair) return R(err(pair_closed()));
  std::optional<rt::Poll<Result<std::optional<std::uint64_t>, ConnectionError>>> p;
  {
    std::lock_guard lock(pair->mu);
    ::quic::connection::Connection *c = conn(*pair);
    ::quic::stream::StreamManager *m = c ? c->streams() : nullptr;
    if (!m) {
      if (c && c->error()) return R(err(*c->error()));
      // Not yet keyed: look again when the driver steps.
      rt::Waker w = cx.waker();
      (void)w;
      return rt::pending;
    }
    p.emplace(m->poll_accept(::quic::StreamType::Bidirectional, cx));
  }
  if (p->is_pending()) return rt::pending;
  auto r = p->take();
  if (r.is_err()) return R(err(r.error()));
  // Success without a stream is passed on as an empty optional, so callers must test both the
  // result and the optional.
  if (!r.value()) return R(std::optional<BidirectionalStream>());
  add_handle();
  return R(std::optional<BidirectionalStream>(
      BidirectionalStream(::quic::stream::api::Stream(shared_from_this(), *r.value()))));
}

// ---- the pair -------------------------------------------------------------------

::quic::Timestamp QuicPair::now() const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin_);
  // Both connections and the driver read this one clock, so their times can be compared. It starts
  // at one second: 250 microseconds after the pair is made it reads 1,000,250, and it is never
  // zero.
  return ::quic::Timestamp::from_micros(static_cast<std::uint64_t>(us.count()) + 1'000'000);
}

void QuicPair::wake() {
  rt::Waker w;
  {
    std::lock_guard l(wake_->m);
    // Setting the flag and taking the waker under one lock means no wake-up is lost: a driver that
    // is not waiting yet finds pending at its next poll. The waker is called after the lock is
    // released, because the driver's poll takes the same lock.
    wake_->pending = true;
    w = wake_->waker;
  }
  w.wake();
}

std::shared_ptr<QuicPair> QuicPair::start(PairOptions options) {
  auto p = std::make_shared<QuicPair>();
  p->options_ = options;
  const std::string dir = wuk::test::localhost_cert_dir();
  const std::string cert = pair_read_file(dir + "/cert.pem"), key = pair_read_file(dir + "/key.pem");

  // Weak, because the pair owns the datagram queues this waker is given to; a strong pointer would
  // make a cycle and the pair would never be destroyed.
  std::weak_ptr<QuicPair> weak = p;
  auto waker = [weak] {
    if (auto s = weak.lock()) s->wake();
  };
  p->client = std::make_shared<PairSide>(weak, true);
  p->server = std::make_shared<PairSide>(weak, false);
  p->client_events = std::make_shared<Subscriber>(p->span, nullptr);
  // Only the server's subscriber gets the acceptor's counters, so the client's connection does not
  // count in them.
  p->server_events = std::make_shared<Subscriber>(p->span, p->acceptor_counters);
  p->client_datagrams = std::make_unique<ConnectionDatagrams>(waker, empty_one_rtt_datagram_room(1200, 8));
  p->server_datagrams = std::make_unique<ConnectionDatagrams>(waker, empty_one_rtt_datagram_room(1200, 8));

  ::quic::connection::Config c;
  c.limits = options.limits;
  // A client_alpn replaces the whole list, so a test can offer a protocol that the server, which
  // takes options.alpn, does not know.
  auto cb = ::quic::tls::ClientBuilder()
                .with_verifier(std::make_shared<PairAnyVerifier>())
                .with_application_protocols(options.client_alpn.empty() ? options.alpn
                                                                        : std::vector<std::string>{options.client_alpn})
                .build();
  if (!cb) panic("test client TLS");
  c.client = cb.value();
  c.server_name = "localhost";
  c.local_address = pair_v4(1, 50000);
  c.remote_address = pair_v4(2, 4433);
  // The generator, subscriber and datagram queues are passed as raw pointers; the pair owns them
  // together with the connections and must keep them in place.
  c.rng = &p->crng_;
  c.subscriber = p->client_events.get();
  c.datagrams = p->client_datagrams.get();
  auto cl = ::quic::connection::Connection::client(std::move(c), p->now());
  if (!cl) panic("test client connection");
  p->client_conn = std::move(cl.value());

  auto sb = ::quic::tls::ServerBuilder().with_certificate(pair_bytes(cert), pair_bytes(key));
  if (!sb) panic("test server certificate");
  auto s = std::move(sb.value()).with_application_protocols(options.alpn).build();
  if (!s) panic("test server TLS");
  // Kept in a member, since the server connection is built from it only when the first Initial
  // arrives.
  p->server_cfg_.limits = options.limits;
  p->server_cfg_.server = s.value();
  p->server_cfg_.local_address = pair_v4(2, 4433);
  p->server_cfg_.remote_address = pair_v4(1, 50000);
  p->server_cfg_.rng = &p->srng_;
  p->server_cfg_.subscriber = p->server_events.get();
  p->server_cfg_.datagrams = p->server_datagrams.get();
  // Spawned last: step uses client_conn without a null test and create_server reads server_cfg_,
  // so both must be ready. The task gets only a weak pointer and the shared Wake, and so does not
  // keep the pair alive.
  p->task_.emplace(rt::spawn(drive(p, p->wake_)));
  return p;
}

QuicPair::~QuicPair() { stop(); }

void QuicPair::stop() {
  // The flag is set before the wake, so the woken driver sees it and ends. The task is detached,
  // not awaited: the driver's own pointer can be the last owner, and the destructor would then
  // wait for the task it runs in.
  stopped_.store(true);
  wake();
  if (task_) task_->detach();
  task_.reset();
}

bool QuicPair::create_server(std::vector<std::uint8_t> &first) {
  ::quic::ConnectionInfo info{server_cfg_.remote_address, server_cfg_.local_address};
  ::quic::connection::id::Format v(8);
  // The caller feeds the same datagram to the new connection afterwards, so it must stay as it was
  // received.
  std::vector<std::uint8_t> copy = first;  // decoding works in place
  auto p = ::quic::decode_packet(copy, info, v);
  // Only an Initial in a datagram of at least 1200 bytes, QUIC's minimum for a client, starts a
  // server; one of 1199 bytes is dropped.
  if (!p || p.value().value.kind != ::quic::ProtectedPacket::Kind::Initial || first.size() < 1200) return false;
  const ::quic::ProtectedPacket &pk = p.value().value;
  std::array<std::uint8_t, 8> lid{};
  srng_.public_random_fill(lid);
  ::quic::connection::ServerStart start;
  std::vector<std::uint8_t> dcid(pk.destination_connection_id().begin(), pk.destination_connection_id().end());
  // Only a long header carries a source id, so this dereference relies on the Initial check above.
  std::vector<std::uint8_t> scid(pk.source_connection_id()->begin(), pk.source_connection_id()->end());
  start.client_source_id = scid;
  start.local_id = ::quic::Bytes(lid.data(), lid.size());
  start.original_destination_id = dcid;
  auto s = ::quic::connection::Connection::server(server_cfg_, start, now());
  if (!s) panic("test server connection");
  server_conn = std::move(s.value());
  return true;
}

// One round of both connections under their lock: timers, datagrams both
// ways, stream wake-ups; the earliest timer left.
std::optional<::quic::Timestamp> QuicPair::step(std::vector<std::uint8_t> &buf) {
  std::optional<::quic::Timestamp> next;
  // Held for all rounds, so another thread sees the connections between steps, not halfway through
  // an exchange.
  std::lock_guard lock(mu);
  // Ends at the first round that moves no datagram. The bounds keep a busy pair from holding mu
  // for ever: at most 64 x 256 = 16,384 datagrams each way in one step.
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    const ::quic::Timestamp t = now();
    // Timers run first, so that what they cause to be sent leaves in this same round.
    for (auto *c : {client_conn.get(), server_conn.get()}) {
      if (!c) continue;
      auto to = c->next_timeout();
      if (to && to->has_elapsed(t)) c->on_timeout(t);
    }
    for (int i = 0; i < 256; ++i) {
      const std::size_t n = client_conn->poll_transmit(buf, t);
      if (n == 0) break;
      moved = true;
      // Cut to the n bytes written: buf keeps its full 1500 bytes, and create_server judges the
      // datagram by its size.
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // The datagram that creates the server is also its first input; one that create_server
      // refuses is lost, and the next is tried.
      if (!server_conn && !create_server(d)) continue;
      server_conn->on_datagram(d, t);
    }
    if (server_conn) {
      for (int i = 0; i < 256; ++i) {
        const std::size_t n = server_conn->poll_transmit(buf, t);
        if (n == 0) break;
        moved = true;
        client_conn->on_datagram(std::span<std::uint8_t>(buf.data(), n), t);
      }
    }
    // Done before the exit test, so streams made ready by a timer are woken even in a round that
    // moved nothing.
    client_conn->wake_streams();
    if (server_conn) server_conn->wake_streams();
    if (!moved) break;
  }
  // With no timer on either side the result is empty, and drive then waits for a wake-up alone.
  for (auto *c : {client_conn.get(), server_conn.get()}) {
    if (!c) continue;
    auto to = c->next_timeout();
    if (to && (!next || *to < *next)) next = to;
  }
  return next;
}

// The driver holds the pair only for a step, never across a wait: the pair
// may go with its last owner at any moment (its destructor detaches the
// driver, and may run on another worker), and a driver borrowing it then
// went on stepping connections that were being destroyed. A driver that
// finds the pair gone, or stopped, ends.
rt::Task<void> QuicPair::drive(std::weak_ptr<QuicPair> weak, std::shared_ptr<Wake> wake) {
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    std::optional<::quic::Timestamp> next;
    std::int64_t wait_us = 0;
    {
      auto self = weak.lock();
      if (!self || self->stopped_.load()) co_return;
      next = self->step(buf);
      // Worked out while the pair is still held, as now() needs its origin. A timer already due
      // gives a negative number, such as 1,000,400 - 1,000,900 = -500, which the sleep below
      // raises to 0.
      if (next)
        wait_us = static_cast<std::int64_t>(next->as_micros()) - static_cast<std::int64_t>(self->now().as_micros());
    }
    // Wait for a wake-up or the next timer.
    auto woken = rt::poll_fn([wake](rt::Context &cx) -> rt::Poll<void> {
      std::lock_guard l(wake->m);
      if (wake->pending) {
        // Several wake-ups before this poll count as one; that is enough, because step looks at
        // the connections themselves.
        wake->pending = false;
        return rt::ready();
      }
      wake->waker = cx.waker();
      return rt::pending;
    });
    if (next) {
      auto aw44 = rt::select(std::move(woken), rt::sleep(std::chrono::microseconds(std::max<std::int64_t>(wait_us, 0))));
      co_await std::move(aw44);
    } else {
      co_await std::move(woken);
    }
  }
}

rt::Task<bool> QuicPair::handshake() {
  auto self = shared_from_this();
  // Takes mu only for the test and not across the sleep, or the driver could not step. The server
  // is tested for null because it appears only with the first Initial.
  auto done = [self] {
    std::lock_guard lock(self->mu);
    return self->client_conn->is_handshake_confirmed() && self->server_conn &&
           self->server_conn->is_handshake_confirmed();
  };
  // Looks up to 2000 times, a millisecond apart, so a stuck handshake gives false after some two
  // seconds instead of hanging. The last done() still counts a handshake confirmed during the
  // final nap.
  for (int i = 0; i < 2000 && !done(); ++i) {
    auto nap = rt::sleep(std::chrono::milliseconds(1));
    co_await std::move(nap);
  }
  co_return done();
}

}  // namespace wuk::quic::test

// The application's ends: connection handles, connection requests and
// attempts, and the client and server with their builders.
#include <utility>

#include "endpoint/endpoint_impl.h"

namespace quic {

namespace {

using EpKind = connection::Error::Kind;

connection::Error handles_unspecified() { return connection::Error::of(EpKind::Unspecified); }

// The connection's error, or Unspecified before the 1-RTT space exists.
connection::Error handles_unavailable(const endpoint::detail::Node &n) {
  // Reads final_error and conn, so callers hold the node's lock. final_error comes first because
  // it is readable even when conn is gone. A live connection without an error also ends up at
  // Unspecified.
  if (n.final_error) return *n.final_error;
  if (n.conn && n.conn->error()) return *n.conn->error();
  return handles_unspecified();
}

// Runs f(manager) under the node's lock, then wakes the stream tasks it
// collected and, when the connection has something to send, the endpoint.
template <class F>
auto handles_with_streams(endpoint::detail::Node &n, F &&f)
    -> std::optional<decltype(f(std::declval<stream::StreamManager &>()))> {
  // Declared outside the locked block so that the wakers outlive the lock and are woken after it
  // is released.
  std::vector<wuk::rt::Waker> wakes;
  bool transmit = false;
  // Stays empty when f never ran, so a caller can tell "no stream manager" from whatever f itself
  // returned, including an error or a pending poll.
  std::optional<decltype(f(std::declval<stream::StreamManager &>()))> r;
  {
    std::lock_guard l(n.m);
    // A node with a final_error counts as having no streams, even if conn is still set.
    stream::StreamManager *m = n.conn && !n.final_error ? n.conn->streams() : nullptr;
    if (!m) return std::nullopt;
    r.emplace(f(*m));
    // Both takes happen under the same hold of the lock as f, so the wakes and the transmit
    // request this call produced are collected before another thread can step the connection.
    m->take_wakes(wakes);
    transmit = m->take_transmit_wakeup();
  }
  // A woken task may run at once on another thread and call back into this node. Waking it under
  // n.m would make it block on the lock, and a waker that ran the task inline would deadlock, as
  // std::mutex is not recursive.
  for (auto &w : wakes) w.wake();
  if (transmit) n.wakeup->wakeup();
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// The node's side of the stream handles

namespace endpoint::detail {

Result<stream::ops::Response, StreamError> Node::poll_request(uint64_t id, stream::ops::Request &req,
                                                              const wuk::rt::Context *cx) {
  // Inside the lambda m is the stream manager and hides the node's mutex of the same name; outside
  // it, m is the mutex again.
  auto r = handles_with_streams(*this, [&](stream::StreamManager &m) { return m.poll_request(id, req, cx); });
  if (!r) {
    // The helper has released the lock by now, so it is taken again to read the error. The
    // connection may have moved on in between, so the error is the one in force at this moment.
    std::lock_guard l(m);
    return err(StreamError::connection(handles_unavailable(*this)));
  }
  return std::move(*r);
}

void Node::remove_handle() {
  // fetch_sub returns the count before the decrement, so only the holder that sees 1 goes on. With
  // two handles, the first drop reads 2 and returns, and the second reads 1 and closes. The
  // acquire-release order makes what the other holders did before their drops visible to the last
  // one.
  if (handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The application holds nothing of the connection any more: close it,
  // once what its streams still send has arrived.
  {
    std::lock_guard l(m);
    // With the connection gone or already failed there is nothing left to close, and the endpoint
    // is not woken.
    if (!conn || final_error || conn->error()) return;
    // Only a flag is set here. The endpoint, woken once the lock is released, carries out the
    // close on its own pass.
    graceful_close = true;
  }
  wakeup->wakeup();
}

}  // namespace endpoint::detail

// ---------------------------------------------------------------------------
// Connection handles

namespace api {

// Each Connection object with a node accounts for one count in the node's handles. The constructor
// and the copies add one, a move hands it over unchanged, and the destructor gives it back.
Connection::Connection(std::shared_ptr<endpoint::detail::Node> n) : n_(std::move(n)) { n_->add_handle(); }
Connection::Connection(const Connection &o) : n_(o.n_) {
  if (n_) n_->add_handle();
}
Connection &Connection::operator=(const Connection &o) {
  if (this == &o) return *this;
  // The copy takes its count before this handle gives up its own, so the count can't touch zero on
  // the way. If both sides name the same node with a count of 2, it goes to 3 and back to 2.
  // Releasing first could have been taken for the last handle and begun a close.
  Connection copy(o);
  *this = std::move(copy);
  return *this;
}
Connection &Connection::operator=(Connection &&o) noexcept {
  if (this == &o) return *this;
  // The count held for the old node is given back before the pointer is replaced. The count of the
  // new node arrives with o.n_, which is left null, so the destructor of o releases nothing.
  if (n_) n_->remove_handle();
  n_ = std::move(o.n_);
  return *this;
}
Connection::~Connection() {
  if (n_) n_->remove_handle();
}

uint64_t Connection::id() const { return n_->internal_id; }

wuk::rt::Poll<Result<stream::api::Stream, connection::Error>> Connection::poll_open_stream(StreamType t,
                                                                                         stream::OpenToken &token,
                                                                                         const wuk::rt::Context &cx) {
  using R = Result<stream::api::Stream, connection::Error>;
  // The token belongs to the caller and is passed to the manager on each poll, so the same one
  // should be used until the open completes.
  auto p = handles_with_streams(*n_, [&](stream::StreamManager &m) { return m.poll_open_local_stream(t, token, cx); });
  if (!p) {
    std::lock_guard l(n_->m);
    return R(err(handles_unavailable(*n_)));
  }
  // Pending is returned before any count is taken, so a poll that is repeated many times does not
  // inflate the handle count.
  if (p->is_pending()) return wuk::rt::pending;
  auto r = p->take();
  if (r.is_err()) return R(err(std::move(r).error()));
  // The new stream holds the node too, so it is counted like a connection handle. The connection
  // then stays open while the stream is in use, even if the application drops its Connection.
  n_->add_handle();
  return R(stream::api::Stream(n_, r.value()));
}

wuk::rt::Poll<Result<std::optional<stream::api::Stream>, connection::Error>> Connection::poll_accept_stream(
    std::optional<StreamType> t, const wuk::rt::Context &cx) {
  using R = Result<std::optional<stream::api::Stream>, connection::Error>;
  auto p = handles_with_streams(*n_, [&](stream::StreamManager &m) { return m.poll_accept(t, cx); });
  if (!p) {
    std::lock_guard l(n_->m);
    const connection::Error e = handles_unavailable(*n_);
    // A connection that ended normally has no more streams to give.
    if (e.kind == EpKind::Closed || e.kind == EpKind::IdleTimerExpired || e.kind == EpKind::Application)
      return R(std::optional<stream::api::Stream>());
    // In QUIC, an application close sent before the 1-RTT keys are usable travels as a transport
    // close with the code APPLICATION_ERROR. It is therefore treated like an Application close: no
    // more streams rather than a failure.
    if (e.kind == EpKind::Transport && e.code.value() == transport::error::APPLICATION_ERROR)
      return R(std::optional<stream::api::Stream>());
    return R(err(e));
  }
  if (p->is_pending()) return wuk::rt::pending;
  auto r = p->take();
  // Here the manager was still reachable but reported the error itself. Closed, an idle timeout
  // and an application close again read as the normal end of the streams.
  if (r.is_err()) {
    const connection::Error &e = r.error();
    if (e.kind == EpKind::Closed || e.kind == EpKind::IdleTimerExpired || e.kind == EpKind::Application)
      return R(std::optional<stream::api::Stream>());
    return R(err(std::move(r).error()));
  }
  // An empty value from the manager means no stream came, so no handle is counted for it.
  if (!r.value()) return R(std::optional<stream::api::Stream>());
  n_->add_handle();
  return R(std::optional<stream::api::Stream>(stream::api::Stream(n_, *r.value())));
}

namespace {
datagram::Error datagram_ended(connection::Error e) {
  return datagram::Error{datagram::Error::Kind::ConnectionError, std::move(e)};
}
}  // namespace

// Under the node's lock: the error a DATAGRAM call fails with before the
// queues are asked (the connection let go, DATAGRAM frames off).
std::optional<datagram::Error> Connection::datagram_gone() const {
  // The checks go from settings to state. When the datagram queues hold a connection error of
  // their own, nullopt is returned and the queue call that follows reports that error instead.
  if (!n_->datagrams_enabled)
    return datagram_ended(connection::Error::invalid_configuration("datagrams are not enabled"));
  if (n_->final_error && !n_->datagrams.connection_error()) return datagram_ended(*n_->final_error);
  // Covers a node with neither a connection nor a recorded error, for which only Unspecified can
  // be given.
  if (!n_->conn && !n_->datagrams.connection_error()) return datagram_ended(handles_unspecified());
  return std::nullopt;
}

Result<Ok, datagram::Error> Connection::send_datagram(wuk::Bytes d) {
  {
    std::lock_guard l(n_->m);
    if (auto e = datagram_gone()) return err(std::move(*e));
    // The queue's own refusal is returned without waking the endpoint, since nothing was added
    // that it could send.
    if (auto r = n_->datagrams.send(std::move(d)); !r) return err(std::move(r).error());
  }
  // Queuing sends nothing by itself. The endpoint has to run a pass to pick the datagram up, and
  // it is woken after the lock is released so that it does not run straight into it.
  n_->wakeup->wakeup();
  return ok;
}

Result<std::optional<wuk::Bytes>, datagram::Error> Connection::send_datagram_forced(wuk::Bytes d) {
  std::optional<wuk::Bytes> evicted;
  {
    std::lock_guard l(n_->m);
    if (auto e = datagram_gone()) return err(std::move(*e));
    auto r = n_->datagrams.send_forced(std::move(d));
    if (!r) return err(std::move(r).error());
    // What the queue pushed out to make room is handed back to the caller, who can then count it
    // or send it again. It is empty when nothing had to go.
    evicted = std::move(r).value();
  }
  n_->wakeup->wakeup();
  return evicted;
}

wuk::rt::Poll<Result<Ok, datagram::Error>> Connection::poll_send_datagram(wuk::Bytes &slot,
                                                                         const wuk::rt::Context &cx) {
  using R = Result<Ok, datagram::Error>;
  {
    std::lock_guard l(n_->m);
    if (auto e = datagram_gone()) return R(err(std::move(*e)));
    // The payload stays in the caller's slot across polls, so the same slot must be passed again
    // after pending.
    auto p = n_->datagrams.poll_send(slot, cx);
    if (p.is_pending()) return wuk::rt::pending;
    // A ready result may still be an error. It goes out here, ahead of the wakeup, which is meant
    // for a datagram that was accepted.
    if (!p.value()) return p.take();
  }
  n_->wakeup->wakeup();
  return R(ok);
}

std::optional<wuk::Bytes> Connection::recv_datagram() {
  std::lock_guard l(n_->m);
  // Looks only at the receive queue and not at the connection's state, so an empty result says
  // nothing about whether the connection is still alive.
  return n_->datagrams.receive();
}

wuk::rt::Poll<Result<wuk::Bytes, datagram::Error>> Connection::poll_receive_datagram(const wuk::rt::Context &cx) {
  using R = Result<wuk::Bytes, datagram::Error>;
  std::lock_guard l(n_->m);
  // The queue is asked before the error check, so datagrams that arrived before the connection
  // ended are still delivered. The error shows only once the queue is empty.
  if (auto d = n_->datagrams.receive()) return R(std::move(*d));
  if (auto e = datagram_gone()) return R(err(std::move(*e)));
  auto p = n_->datagrams.poll_receive(cx);
  if (p.is_pending()) {
    // Also woken when the endpoint lets the connection go.
    if (!n_->datagram_waker.will_wake(cx.waker())) n_->datagram_waker = cx.waker();
    n_->datagrams_seen = n_->datagrams.received();
  }
  return p;
}

void Connection::close(application::Error e) {
  {
    std::lock_guard l(n_->m);
    // An error already recorded stands, and a close after it is silently ignored.
    if (!n_->conn || n_->final_error || n_->conn->error()) return;
    // The code is only noted for the endpoint to act on. Until the connection has an error, a
    // second call replaces the first one's code.
    n_->close_request = e;
  }
  n_->wakeup->wakeup();
}

Result<Ok, connection::Error> Connection::ping() {
  {
    std::lock_guard l(n_->m);
    if (n_->final_error) return err(*n_->final_error);
    // The connection itself may decline the ping; the caller then gets its error, or Unspecified
    // if it has none.
    if (!n_->conn || !n_->conn->request_ping()) return err(handles_unavailable(*n_));
  }
  n_->wakeup->wakeup();
  return ok;
}

Result<Ok, connection::Error> Connection::keep_alive(bool enabled) {
  {
    std::lock_guard l(n_->m);
    if (n_->final_error) return err(*n_->final_error);
    // The stream manager serves as the sign that the 1-RTT space exists. Before that the call
    // fails rather than storing the wish for later.
    if (!n_->conn || !n_->conn->streams()) return err(handles_unavailable(*n_));
    n_->keep_alive_request = enabled;
  }
  n_->wakeup->wakeup();
  return ok;
}

bool Connection::initiate_key_update() {
  bool started = false;
  {
    std::lock_guard l(n_->m);
    if (n_->conn && !n_->final_error) started = n_->conn->initiate_key_update();
  }
  // The endpoint is woken only for an update that began. False covers a refusal by the connection
  // as well as a connection that is gone.
  if (started) n_->wakeup->wakeup();
  return started;
}

std::optional<std::string> Connection::server_name() const {
  std::lock_guard l(n_->m);
  if (n_->server_name.empty()) return std::nullopt;
  return n_->server_name;
}

std::string Connection::application_protocol() const {
  std::lock_guard l(n_->m);
  return n_->conn ? n_->conn->application_protocol() : std::string();
}

SocketAddress Connection::local_address() const {
  std::lock_guard l(n_->m);
  // The address is read from the connection's current path, so it may change during its life, and
  // it becomes a default SocketAddress once the node has let the connection go. The remote address
  // behaves the same way.
  return n_->conn ? n_->conn->path().handle.local : SocketAddress{};
}

SocketAddress Connection::remote_address() const {
  std::lock_guard l(n_->m);
  return n_->conn ? n_->conn->path().handle.remote : SocketAddress{};
}

std::optional<connection::Error> Connection::error() const {
  std::lock_guard l(n_->m);
  // final_error is preferred because it remains after conn has been released, so the reason can be
  // read for as long as a handle exists.
  if (n_->final_error) return n_->final_error;
  if (n_->conn) return n_->conn->error();
  return std::nullopt;
}

bool Connection::is_handshake_confirmed() const {
  std::lock_guard l(n_->m);
  // This turns false again once the node has no connection, even if the handshake had been
  // confirmed earlier.
  return n_->conn && n_->conn->is_handshake_confirmed();
}

}  // namespace api

// ---------------------------------------------------------------------------
// Connection requests and attempts

namespace endpoint {

std::string Connect::display(bool alternate) const {
  // Without a name the address is shown in either form. With one, the plain form gives the name
  // alone and the alternate form gives "name at address".
  if (!name_) return remote_.display();
  if (alternate) return *name_ + " at " + remote_.display();
  return *name_;
}

Attempt::Attempt(Request r, wuk::rt::Sender<Request> tx, wuk::rt::OneshotReceiver<ConnectResult> rx)
    : request_(std::move(r)), tx_(std::move(tx)), rx_(std::move(rx)) {}

void Attempt::set_application_context(std::shared_ptr<void> ctx) {
  // The context travels inside the request, so it can be set only while the request is still here.
  // Once a poll has queued it, this panics.
  if (state_ != State::Connect || !request_)
    wuk::panic("Cannot set context, not in the right state. Must be called before first poll.");
  request_->application_context = std::move(ctx);
}

wuk::rt::Poll<ConnectResult> Attempt::poll(wuk::rt::Context &cx) {
  using P = wuk::rt::Poll<ConnectResult>;
  // Polling again after the result was handed out is a caller's mistake and panics, as the result
  // has been moved away.
  if (state_ == State::Done)
    wuk::panic("internal error: entered unreachable code: Unreachable is an immediate state and should not exist "
               "across polls");
  if (state_ == State::Connect) {
    if (!tx_ || !request_) {
      state_ = State::Done;
      return P(ConnectResult(err(handles_unspecified())));
    }
    // try_send does not wait. It takes the request by value and on failure gives it back inside
    // the error, which is why the optional is cleared first and refilled below.
    auto r = tx_->try_send(std::move(*request_));
    request_.reset();
    if (r.is_err()) {
      auto e = std::move(r).error();
      if (e.is_closed()) {
        state_ = State::Done;
        tx_.reset();
        return P(ConnectResult(err(handles_unspecified())));
      }
      // The channel is full. The request is put back, the state stays Connect, and the task wakes
      // itself, so it tries again on its next turn instead of waiting for a signal that space is
      // free.
      request_.emplace(std::move(e.value));
      cx.waker().wake();
      return wuk::rt::pending;
    }
    // Gives up this attempt's sender as soon as the request is queued, so an attempt waiting for
    // its handshake does not hold the request channel open after the client is dropped.
    tx_.reset();
    state_ = State::Waiting;
  }
  // Reached in the same poll that queued the request, so that the waker is registered with the
  // result channel before pending is returned.
  auto p = rx_.poll(cx);
  if (p.is_pending()) return wuk::rt::pending;
  state_ = State::Done;
  auto v = p.take();
  // No value means the endpoint let go of the request without answering, which is reported as
  // Unspecified.
  if (!v) return P(ConnectResult(err(handles_unspecified())));
  return P(std::move(*v));
}

}  // namespace endpoint

// ---------------------------------------------------------------------------
// Builders, client and server

namespace {

wuk::rt::Poll<void> handles_poll_close(endpoint::detail::EndpointState &s, wuk::rt::Context &cx) {
  // The closed flag and the waiter list are handled under one lock, so an endpoint that closes
  // under it either is seen here as closed or finds the waker in the list.
  std::lock_guard l(s.m);
  if (s.closed) return wuk::rt::ready();
  // A task that polls repeatedly is listed once, which keeps the list from growing with each poll.
  for (auto &w : s.waiters)
    if (w.will_wake(cx.waker())) return wuk::rt::pending;
  s.waiters.push_back(cx.waker());
  return wuk::rt::pending;
}

endpoint::StartError handles_start_error(const io::Error &e) { return {e.display()}; }

io::Io handles_default_io() {
  // The IPv4 wildcard address with port 0 leaves the choice of port to the system. The builders
  // use this when with_io was not called.
  return io::Io::bind(SocketAddress::from(SocketAddressV4::create(IpV4Address{{0, 0, 0, 0}}, 0)));
}

endpoint::EndpointConfig handles_config(detail::BuilderCommon &c, event::EndpointType role) {
  // Subscriber and provider are moved out of the builder, so a builder can start one endpoint. The
  // I/O stays behind in c for start() to take, and the role's TLS configuration is added by the
  // caller.
  endpoint::EndpointConfig cfg;
  cfg.role = role;
  cfg.limits = c.limits;
  cfg.subscriber = std::move(c.subscriber);
  cfg.datagrams = c.datagrams;
  cfg.datagram_queue = c.datagram_queue;
  cfg.datagram_receive_queue = c.datagram_receive_queue;
  cfg.datagram_provider = std::move(c.datagram_provider);
  cfg.ids = c.ids;
  cfg.close_formatter = c.close_formatter;
  cfg.congestion = c.congestion;
  return cfg;
}

// A limiter that sends every new client through a Retry first.
class HandlesRetryLimiter final : public endpoint_limits::Limiter {
 public:
  explicit HandlesRetryLimiter(std::shared_ptr<endpoint_limits::Limiter> inner) : inner_(std::move(inner)) {}
  endpoint_limits::Outcome on_connection_attempt(const ConnectionAttempt &a) override {
    const auto o = inner_->on_connection_attempt(a);
    // Only Allow is turned into Retry. Any other outcome of the inner limiter passes through, so
    // its refusals keep their effect.
    return o == endpoint_limits::Outcome::Allow ? endpoint_limits::Outcome::Retry : o;
  }

 private:
  std::shared_ptr<endpoint_limits::Limiter> inner_;
};

}  // namespace

// Defines the setters both builders share. Each one works on an rvalue builder and returns it by
// move, so calls are chained. with_datagrams(256) sets both queues to 256, with_datagram_queues
// checks its capacities before changing anything, and with_datagram_provider turns datagrams on
// but leaves the queue sizes alone.
#define QUIC_BUILDER_SETTERS(NS, TLS)                                                        \
  NS::Builder NS::Builder::with_tls(TLS tls) && {                                            \
    tls_ = std::move(tls);                                                                   \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_io(io::Io io) && {                                           \
    c_.io.emplace(std::move(io));                                                            \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_limits(Limits l) && {                                        \
    c_.limits = l;                                                                           \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_event(std::shared_ptr<event::Subscriber> s) && {             \
    c_.subscriber = std::move(s);                                                            \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_datagrams(size_t queue) && {                                 \
    c_.datagrams = true;                                                                     \
    c_.datagram_queue = c_.datagram_receive_queue = queue;                                   \
    return std::move(*this);                                                                 \
  }                                                                                          \
  wuk::Result<NS::Builder, datagram::BuilderError> NS::Builder::with_datagram_queues(        \
      size_t send_capacity, size_t receive_capacity) && {                                    \
    if (!connection::DatagramEndpoint::check_capacities(send_capacity, receive_capacity))   \
      return wuk::err(datagram::BuilderError{});                                             \
    c_.datagrams = true;                                                                     \
    c_.datagram_queue = send_capacity;                                                       \
    c_.datagram_receive_queue = receive_capacity;                                            \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_datagram_provider(DatagramProvider p) && {                   \
    c_.datagrams = true;                                                                     \
    c_.datagram_provider = std::move(p);                                                     \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_connection_id_format(provider::connection_id::Format f) && { \
    c_.ids = f;                                                                              \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_close_formatter(const connection::close::Formatter *f) && {  \
    c_.close_formatter = f;                                                                  \
    return std::move(*this);                                                                 \
  }                                                                                          \
  NS::Builder NS::Builder::with_congestion_controller(recovery::cubic::Endpoint cc) && {     \
    c_.congestion = cc;                                                                      \
    return std::move(*this);                                                                 \
  }

QUIC_BUILDER_SETTERS(client, tls::Client)
QUIC_BUILDER_SETTERS(server, tls::Server)
#undef QUIC_BUILDER_SETTERS

server::Builder server::Builder::with_endpoint_limits(std::shared_ptr<endpoint_limits::Limiter> l) && {
  limiter_ = std::move(l);
  return std::move(*this);
}
server::Builder server::Builder::with_retry(bool always) && {
  always_retry_ = always;
  return std::move(*this);
}
server::Builder server::Builder::with_token_period(Duration d) && {
  token_period_ = d;
  return std::move(*this);
}

wuk::Result<Client, endpoint::StartError> client::Builder::start() && {
  if (!tls_) return err(endpoint::StartError{"a client needs a TLS client configuration"});
  auto cfg = handles_config(c_, event::EndpointType::Client);
  cfg.client_tls = std::move(tls_);
  // Up to 1000 requests can wait for the endpoint. Beyond that an attempt keeps its request and
  // tries again from its own poll.
  auto [tx, rx] = wuk::rt::channel<endpoint::Request>(1000);
  auto state = std::make_shared<endpoint::detail::EndpointState>();
  endpoint::WakeupQueue wakeups;
  auto ep = std::make_unique<endpoint::Endpoint>(std::move(cfg), std::move(rx), std::nullopt, state, wakeups);
  // Taken now because the endpoint is moved into the I/O below and can't be reached from here
  // afterwards.
  auto drop_wake = ep->ends_wakeup();
  io::Io io = c_.io ? std::move(*c_.io) : handles_default_io();
  auto started = std::move(io).start(std::move(ep));
  if (started.is_err()) return err(handles_start_error(started.error()));
  Client c;
  c.tx_.emplace(std::move(tx));
  c.state_ = std::move(state);
  c.drop_wake_ = std::move(drop_wake);
  c.local_ = started.value().local;
  return c;
}

wuk::Result<Server, endpoint::StartError> server::Builder::start() && {
  if (!tls_) return err(endpoint::StartError{"a server needs a TLS server configuration"});
  auto cfg = handles_config(c_, event::EndpointType::Server);
  cfg.server_tls = std::move(tls_);
  std::shared_ptr<endpoint_limits::Limiter> limiter =
      limiter_ ? limiter_ : std::make_shared<endpoint_limits::Limits>();
  // The wrapper goes around the limiter chosen above, be it the caller's or the default, so
  // with_retry combines with with_endpoint_limits in whichever order they were called.
  if (always_retry_) limiter = std::make_shared<HandlesRetryLimiter>(std::move(limiter));
  cfg.limiter = std::move(limiter);
  cfg.token_period = token_period_;
  // Unbounded, so the endpoint never has to wait for the application to accept a connection.
  auto [tx, rx] = wuk::rt::unbounded_channel<api::Connection>();
  auto state = std::make_shared<endpoint::detail::EndpointState>();
  endpoint::WakeupQueue wakeups;
  auto ep = std::make_unique<endpoint::Endpoint>(std::move(cfg), std::nullopt, std::move(tx), state, wakeups);
  auto drop_wake = ep->ends_wakeup();
  io::Io io = c_.io ? std::move(*c_.io) : handles_default_io();
  auto started = std::move(io).start(std::move(ep));
  if (started.is_err()) return err(handles_start_error(started.error()));
  Server s;
  s.rx_.emplace(std::move(rx));
  s.state_ = std::move(state);
  s.drop_wake_ = std::move(drop_wake);
  s.local_ = started.value().local;
  return s;
}

Client::~Client() {
  // The sender goes before the wakeup, so that the endpoint finds it gone when it runs. In the
  // other order it could look too early and go back to sleep. A moved-from client has no wakeup
  // handle to use.
  tx_.reset();
  if (drop_wake_) drop_wake_->wakeup();
}

endpoint::Attempt Client::connect(endpoint::Connect c) {
  auto [atx, arx] = wuk::rt::oneshot<endpoint::ConnectResult>();
  // The null is the application context, which set_application_context may fill in before the
  // request is queued.
  endpoint::Request r{std::move(c), std::move(atx), nullptr};
  if (!tx_) wuk::panic("connect on a moved-from client");
  // Each attempt gets its own copy of the sender, so it can be polled apart from the client.
  // Nothing reaches the endpoint until that first poll.
  return endpoint::Attempt(std::move(r), wuk::rt::Sender<endpoint::Request>(*tx_), std::move(arx));
}

wuk::rt::Poll<void> Client::poll_close(wuk::rt::Context &cx) {
  if (!state_) return wuk::rt::ready();
  auto p = handles_poll_close(*state_, cx);
  // The waker is registered before the endpoint is woken, so a close that completes at once still
  // finds this task in the list.
  if (p.is_pending() && drop_wake_) drop_wake_->wakeup();
  return p;
}

Server::~Server() {
  // As with the client, the channel's end is dropped first so that the woken endpoint can see that
  // nobody accepts any more.
  rx_.reset();
  if (drop_wake_) drop_wake_->wakeup();
}

wuk::rt::Poll<std::optional<api::Connection>> Server::poll_accept(wuk::rt::Context &cx) {
  // A server without its receiver answers at once with no connection, which a caller reads as the
  // end of accepting.
  if (!rx_) return std::optional<api::Connection>();
  return rx_->poll_recv(cx);
}

wuk::rt::Poll<void> Server::poll_close(wuk::rt::Context &cx) {
  if (!state_) return wuk::rt::ready();
  auto p = handles_poll_close(*state_, cx);
  if (p.is_pending() && drop_wake_) drop_wake_->wakeup();
  return p;
}

}  // namespace quic

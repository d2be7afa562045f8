// The QUIC endpoint and its public face: the state machine that stands
// between the socket rings and the connections (routing each datagram by
// destination ID, creating server connections from Initials, answering
// strangers with Version Negotiation, Retry or a refusing close, running the
// connections' wake-ups and timers and collecting what they send), the
// connection container, the handles the application holds (connections,
// connection attempts, the acceptor), and the client and server builders.
//
// One task runs the endpoint (the I/O provider's event loop); the
// application reaches a connection only through its handle, which takes the
// connection's lock for the length of one call and wakes the endpoint task
// through the connection's wakeup handle when the connection has work.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/address_token.h"
#include "quic/cid_mapper.h"
#include "quic/connection.h"
#include "quic/connection_machine.h"
#include "quic/endpoint_dispatch.h"
#include "quic/io.h"
#include "quic/providers.h"
#include "quic/stream_api.h"
#include "quic/subscriber.h"
#include "quic/tls.h"
#include "quic/wakeup_queue.h"
#include "wuk/runtime/sync.h"

namespace quic {

namespace endpoint {
namespace detail {
struct Node;
struct Shared;
}  // namespace detail
}  // namespace endpoint

namespace api {

// The application's handle on one connection (copies share it). When the
// last handle of a connection and the last of its streams are gone, the
// connection is closed (application error 0).
class Connection {
 public:
  explicit Connection(std::shared_ptr<endpoint::detail::Node> n);
  Connection(const Connection &o);
  Connection &operator=(const Connection &o);
  Connection(Connection &&o) noexcept = default;
  Connection &operator=(Connection &&o) noexcept;
  ~Connection();

  // The endpoint's internal ID of the connection.
  uint64_t id() const;

  // Streams. Pending until the peer's stream limit allows one more.
  wuk::rt::Poll<Result<stream::api::Stream, connection::Error>> poll_open_stream(StreamType t,
                                                                                 stream::OpenToken &token,
                                                                                 const wuk::rt::Context &cx);
  // A stream the peer opened (of type `t`, or either); none once the peer
  // can open no more (the connection closed normally).
  wuk::rt::Poll<Result<std::optional<stream::api::Stream>, connection::Error>> poll_accept_stream(
      std::optional<StreamType> t, const wuk::rt::Context &cx);

  // Futures over the two.
  class OpenStream {
   public:
    OpenStream(Connection &c, StreamType t) : c_(c), t_(t) {}
    wuk::rt::Poll<Result<stream::api::Stream, connection::Error>> poll(wuk::rt::Context &cx) {
      return c_.poll_open_stream(t_, token_, cx);
    }

   private:
    Connection &c_;
    StreamType t_;
    stream::OpenToken token_;
  };
  class AcceptStream {
   public:
    AcceptStream(Connection &c, std::optional<StreamType> t) : c_(c), t_(t) {}
    wuk::rt::Poll<Result<std::optional<stream::api::Stream>, connection::Error>> poll(wuk::rt::Context &cx) {
      return c_.poll_accept_stream(t_, cx);
    }

   private:
    Connection &c_;
    std::optional<StreamType> t_;
  };
  OpenStream open_stream(StreamType t) { return OpenStream(*this, t); }
  OpenStream open_bidirectional_stream() { return OpenStream(*this, StreamType::Bidirectional); }
  OpenStream open_send_stream() { return OpenStream(*this, StreamType::Unidirectional); }
  AcceptStream accept_stream(std::optional<StreamType> t = std::nullopt) { return AcceptStream(*this, t); }

  // DATAGRAM frames through the library's default queues (when the
  // builder enabled them): see connection::DatagramEndpoint. A connection
  // without them fails each call with a connection error.
  Result<Ok, datagram::Error> send_datagram(wuk::Bytes d);
  // Evicts the oldest queued datagram when the queue is full, returning it.
  Result<std::optional<wuk::Bytes>, datagram::Error> send_datagram_forced(wuk::Bytes d);
  // Pending while the queue is full (the datagram stays in `slot`).
  wuk::rt::Poll<Result<Ok, datagram::Error>> poll_send_datagram(wuk::Bytes &slot, const wuk::rt::Context &cx);
  // The oldest received datagram, or none.
  std::optional<wuk::Bytes> recv_datagram();
  // The next received datagram (those queued also after the end), then the
  // connection's error.
  wuk::rt::Poll<Result<wuk::Bytes, datagram::Error>> poll_receive_datagram(const wuk::rt::Context &cx);

  // Closes the connection with an application error (sent to the peer).
  void close(application::Error e = application::Error{});
  Result<Ok, connection::Error> ping();
  Result<Ok, connection::Error> keep_alive(bool enabled);
  // Starts a key update of ours (false when one cannot start now).
  bool initiate_key_update();

  std::optional<std::string> server_name() const;
  std::string application_protocol() const;
  SocketAddress local_address() const;
  SocketAddress remote_address() const;
  // The error that ended the connection, if it has ended.
  std::optional<connection::Error> error() const;
  bool is_handshake_confirmed() const;

  // Runs f(const connection::Connection &) under the connection's lock;
  // none once the endpoint has let the connection go.
  template <class F>
  auto with_connection(F &&f) const -> std::optional<decltype(f(std::declval<const connection::Connection &>()))>;
  // Runs a one-shot query against the subscriber's context of the connection.
  template <class Ctx, class T>
  Result<Ok, query::Error> query(query::Once<Ctx, T> &q);
  // Runs f(connection::DatagramEndpoint &) on the connection's provider-made
  // DATAGRAM endpoint under the connection's lock; false when it has none.
  template <class F>
  bool with_datagram_provider(F &&f);

  std::string debug() const { return "Connection"; }

 private:
  std::optional<datagram::Error> datagram_gone() const;
  std::mutex &mutex() const;
  connection::Connection *machine() const;
  std::shared_ptr<endpoint::detail::Node> n_;
};

}  // namespace api

namespace connection {
using Handle = api::Connection;
}

namespace endpoint {

// Whether an endpoint has closed, and the tasks waiting for it to.
namespace detail {
struct EndpointState {
  std::mutex m;
  bool closed = false;
  // Tasks waiting for the endpoint to close: while there are any, the
  // endpoint closes as soon as it holds no connection.
  std::vector<wuk::rt::Waker> waiters;
  bool close_requested() {
    std::lock_guard l(m);
    return !waiters.empty();
  }
  void close();
};
}  // namespace detail

// A request for a client connection.
class Connect {
 public:
  explicit Connect(SocketAddress remote) : remote_(remote) {}
  Connect with_server_name(std::string name) && {
    name_ = std::make_shared<const std::string>(std::move(name));
    return std::move(*this);
  }
  Connect &set_server_name(std::string name) {
    name_ = std::make_shared<const std::string>(std::move(name));
    return *this;
  }
  Connect with_deduplicate(bool d) && {
    dedup_ = d;
    return std::move(*this);
  }
  const SocketAddress &remote_address() const { return remote_; }
  const std::shared_ptr<const std::string> &server_name() const { return name_; }
  bool deduplicate() const { return dedup_; }
  // Plain: the server name when there is one, else the address; alternate:
  // the name, " at " and the address.
  std::string display(bool alternate = false) const;

 private:
  SocketAddress remote_;
  std::shared_ptr<const std::string> name_;
  bool dedup_ = false;
};

using ConnectResult = Result<api::Connection, connection::Error>;

struct Request {
  Connect connect;
  wuk::rt::OneshotSender<ConnectResult> answer;
  std::shared_ptr<void> application_context;
};

// The pending result of a connection request: resolves once the handshake
// completed, or with the error that ended the attempt (Unspecified when the
// endpoint went away without an answer).
class Attempt {
 public:
  Attempt(Request r, wuk::rt::Sender<Request> tx, wuk::rt::OneshotReceiver<ConnectResult> rx);
  Attempt(Attempt &&) noexcept = default;
  wuk::rt::Poll<ConnectResult> poll(wuk::rt::Context &cx);
  // Only before the first poll (a programming error later).
  void set_application_context(std::shared_ptr<void> ctx);

 private:
  enum class State : uint8_t { Connect, Waiting, Done };
  State state_ = State::Connect;
  std::optional<Request> request_;
  std::optional<wuk::rt::Sender<Request>> tx_;
  wuk::rt::OneshotReceiver<ConnectResult> rx_;
};

class Endpoint;

// The limits a server puts on connection attempts.
using ServerLimiter = endpoint_limits::Limiter;

struct StartError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const { return "StartError(" + message + ")"; }
};

}  // namespace endpoint

// ---------------------------------------------------------------------------
// Client and server.

class Client;
class Server;

// Makes the DATAGRAM endpoint of each new connection, given what wakes the
// connection for a transmission (an application's own routing in place of
// the plain queues).
using DatagramProvider = std::function<std::unique_ptr<connection::DatagramEndpoint>(std::function<void()> wake)>;

namespace detail {
// What both builders hold.
struct BuilderCommon {
  Limits limits;
  std::shared_ptr<event::Subscriber> subscriber;
  std::optional<io::Io> io;
  DatagramProvider datagram_provider;
  bool datagrams = false;
  size_t datagram_queue = 1024;  // the send queue's capacity
  size_t datagram_receive_queue = 1024;
  provider::connection_id::Format ids;
  const connection::close::Formatter *close_formatter = nullptr;
  recovery::cubic::Endpoint congestion;
};
}  // namespace detail

namespace client {

class Builder {
 public:
  Builder() = default;
  Builder with_tls(tls::Client tls) &&;
  Builder with_io(io::Io io) &&;
  Builder with_limits(Limits l) &&;
  Builder with_event(std::shared_ptr<event::Subscriber> s) &&;
  // Enables DATAGRAM frames, `queue` datagrams deep each way (a zero is
  // taken as one; `with_datagram_queues` refuses it).
  Builder with_datagrams(size_t queue = 1024) &&;
  wuk::Result<Builder, datagram::BuilderError> with_datagram_queues(size_t send_capacity,
                                                                    size_t receive_capacity) &&;
  // Enables DATAGRAM frames through the given endpoint of each connection
  // (send_datagram and poll_receive_datagram then see nothing).
  Builder with_datagram_provider(DatagramProvider p) &&;
  Builder with_connection_id_format(provider::connection_id::Format f) &&;
  Builder with_close_formatter(const connection::close::Formatter *f) &&;
  // The congestion controller of every path: CUBIC, from the RFC 9002
  // initial window unless the provider names one.
  Builder with_congestion_controller(recovery::cubic::Endpoint cc) &&;
  wuk::Result<Client, endpoint::StartError> start() &&;

 private:
  detail::BuilderCommon c_;
  std::optional<tls::Client> tls_;
};

}  // namespace client

namespace server {

class Builder {
 public:
  Builder() = default;
  Builder with_tls(tls::Server tls) &&;
  Builder with_io(io::Io io) &&;
  Builder with_limits(Limits l) &&;
  Builder with_event(std::shared_ptr<event::Subscriber> s) &&;
  Builder with_datagrams(size_t queue = 1024) &&;
  wuk::Result<Builder, datagram::BuilderError> with_datagram_queues(size_t send_capacity,
                                                                    size_t receive_capacity) &&;
  Builder with_datagram_provider(DatagramProvider p) &&;
  Builder with_connection_id_format(provider::connection_id::Format f) &&;
  Builder with_close_formatter(const connection::close::Formatter *f) &&;
  // The congestion controller of every path: CUBIC, from the RFC 9002
  // initial window unless the provider names one.
  Builder with_congestion_controller(recovery::cubic::Endpoint cc) &&;
  // Replaces the default limiter of connection attempts.
  Builder with_endpoint_limits(std::shared_ptr<endpoint_limits::Limiter> l) &&;
  // Answers every new client with a Retry first (address validation).
  Builder with_retry(bool always) &&;
  Builder with_token_period(Duration d) &&;
  wuk::Result<Server, endpoint::StartError> start() &&;

 private:
  detail::BuilderCommon c_;
  std::optional<tls::Server> tls_;
  std::shared_ptr<endpoint_limits::Limiter> limiter_;
  bool always_retry_ = false;
  Duration token_period_ = Duration::from_secs(1);
};

}  // namespace server

// The client end: asks the endpoint for connections. Dropping the client
// lets the endpoint end once its connections have.
class Client {
 public:
  Client(Client &&) noexcept = default;
  Client &operator=(Client &&) noexcept = default;
  ~Client();
  static client::Builder builder() { return client::Builder(); }

  endpoint::Attempt connect(endpoint::Connect c);
  SocketAddress local_addr() const { return local_; }
  // Ready once the endpoint has closed (every connection ended after the
  // client was dropped, or the sockets failed).
  wuk::rt::Poll<void> poll_close(wuk::rt::Context &cx);
  std::string debug() const { return "Client { local_addr: " + local_.display() + " }"; }

 private:
  friend class client::Builder;
  Client() = default;
  std::optional<wuk::rt::Sender<endpoint::Request>> tx_;
  std::shared_ptr<endpoint::detail::EndpointState> state_;
  std::shared_ptr<endpoint::WakeupHandle> drop_wake_;
  SocketAddress local_;
};

// The server end: the connections whose handshake completed, in order.
class Server {
 public:
  Server(Server &&) noexcept = default;
  Server &operator=(Server &&) noexcept = default;
  ~Server();
  static server::Builder builder() { return server::Builder(); }

  // Ready with the next connection, or none once the endpoint no longer
  // accepts.
  wuk::rt::Poll<std::optional<api::Connection>> poll_accept(wuk::rt::Context &cx);
  struct AcceptFuture {
    Server &s;
    wuk::rt::Poll<std::optional<api::Connection>> poll(wuk::rt::Context &cx) { return s.poll_accept(cx); }
  };
  AcceptFuture accept() { return AcceptFuture{*this}; }
  SocketAddress local_addr() const { return local_; }
  wuk::rt::Poll<void> poll_close(wuk::rt::Context &cx);
  std::string debug() const { return "Server { local_addr: " + local_.display() + " }"; }

 private:
  friend class server::Builder;
  Server() = default;
  std::optional<wuk::rt::Receiver<api::Connection>> rx_;
  std::shared_ptr<endpoint::detail::EndpointState> state_;
  std::shared_ptr<endpoint::WakeupHandle> drop_wake_;
  SocketAddress local_;
};

// ---------------------------------------------------------------------------

namespace endpoint::detail {

// One connection as the endpoint and the application's handles share it.
struct Node final : public stream::ConnectionApi, public std::enable_shared_from_this<Node> {
  enum class Stage : uint8_t { Handshaking, ReadyToAccept, HandedOut };
  Node(uint64_t id, std::shared_ptr<WakeupHandle> wake, size_t send_queue, size_t receive_queue)
      : internal_id(id), wakeup(std::move(wake)), datagrams(send_queue, receive_queue) {}

  Result<stream::ops::Response, StreamError> poll_request(uint64_t id, stream::ops::Request &req,
                                                          const wuk::rt::Context *cx) override;
  void add_handle() override { handles.fetch_add(1, std::memory_order_relaxed); }
  void remove_handle() override;

  const uint64_t internal_id;
  std::shared_ptr<WakeupHandle> wakeup;
  mutable std::mutex m;
  // Guarded by m.
  std::unique_ptr<connection::Connection> conn;
  connection::DatagramEndpoint datagrams;
  // The builder's provider's endpoint, used in place of `datagrams`.
  std::unique_ptr<connection::DatagramEndpoint> datagram_provider;
  wuk::rt::Waker datagram_waker;
  uint64_t datagrams_seen = 0;
  std::optional<application::Error> close_request;
  // The last handle went: close once the streams have finished sending.
  bool graceful_close = false;
  std::optional<bool> keep_alive_request;
  std::optional<connection::Error> final_error;  // once the endpoint let it go
  std::string server_name;
  bool datagrams_enabled = false;
  // The endpoint task's (no lock).
  Stage stage = Stage::Handshaking;
  std::optional<Timestamp> timeout;
  std::multimap<Timestamp, uint64_t>::iterator timeout_it;
  bool in_transmission = false;
  bool done = false;
  bool holding_wakes = false;  // its connection's stream wakes wait for the batch's end
  uint32_t held_datagrams = 0;  // received since they were last handed over
  std::vector<LocalId> local_ids;
  std::atomic<uint64_t> handles{0};
};

}  // namespace endpoint::detail

template <class F>
auto api::Connection::with_connection(F &&f) const
    -> std::optional<decltype(f(std::declval<const connection::Connection &>()))> {
  std::lock_guard l(n_->m);
  if (!n_->conn) return std::nullopt;
  return f(static_cast<const connection::Connection &>(*n_->conn));
}

template <class F>
bool api::Connection::with_datagram_provider(F &&f) {
  std::lock_guard l(n_->m);
  if (!n_->datagram_provider) return false;
  f(*n_->datagram_provider);
  return true;
}

template <class Ctx, class T>
Result<Ok, query::Error> api::Connection::query(query::Once<Ctx, T> &q) {
  std::lock_guard l(n_->m);
  if (!n_->conn) return err(query::Error::ConnectionLockPoisoned);
  return n_->conn->query(q);
}

}  // namespace quic

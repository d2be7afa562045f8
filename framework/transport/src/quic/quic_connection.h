// What the transport needs of one live QUIC connection, whoever drives it
// (the library's client or server endpoint, or a test's pair of
// connections): a handle that runs queries on the connection's event
// context and datagram routing under the connection's lock, closes it,
// reports its addresses and negotiated protocol, and opens and accepts
// bidirectional streams.
//
// Whoever makes the connection gives it the transport's providers: the
// event subscriber (`Subscriber`, subscriber.h) that keeps its
// `ConnectionContext` current, and a `ConnectionDatagrams` as its DATAGRAM
// endpoint (`datagram_provider` for the library's endpoint builders).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quic/connection_machine.h"
#include "quic/endpoint.h"
#include "quic/error.h"
#include "quic/stream_api.h"
#include "wuk/net/addr.h"
#include "quic/acceptor_metrics.h"
#include "quic/context.h"
#include "quic/routing/datagram_routing.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/transport/log.h"

namespace wuk::quic {

using ConnectionError = ::quic::connection::Error;

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // Runs `f` on the connection's context while the connection is held;
  // ContextTypeMismatch when the connection carries no transport context.
  // Works after the connection has closed, for as long as the handle lives.
  virtual Result<Ok, ::quic::query::Error> query_context(const std::function<void(ConnectionContext &)> &f) = 0;
  // Runs `f` on the connection's DATAGRAM routing, the same way.
  virtual Result<Ok, ::quic::query::Error> query_datagrams(
      const std::function<void(datagrams::Sender &, datagrams::Receiver &)> &f) = 0;
  // Closes with this application error code (nothing when already closed).
  virtual void close(std::uint64_t application_code) = 0;
  virtual Result<Ok, ConnectionError> keep_alive(bool enabled) = 0;
  virtual std::optional<net::SocketAddr> local_addr() const = 0;
  virtual std::optional<net::SocketAddr> remote_addr() const = 0;
  // The ALPN bytes the handshake chose (empty before).
  virtual std::string application_protocol() const = 0;
  // Opens a bidirectional stream of ours (waiting for the peer's stream
  // credit).
  virtual rt::Task<Result<BidirectionalStream, ConnectionError>> open_bidirectional_stream() = 0;
  // A peer-opened bidirectional stream; none once the connection has ended
  // gracefully.
  virtual rt::Poll<Result<std::optional<BidirectionalStream>, ConnectionError>> poll_accept_bidirectional_stream(
      rt::Context &cx) = 0;
};


// The connection's DATAGRAM frames through the transport's preamble router
// and per-stream sender, in place of the library's plain queues.
class ConnectionDatagrams final : public ::quic::connection::DatagramEndpoint {
 public:
  // `wake` asks the connection's driver to transmit again. The capacity
  // figure starts at the DATAGRAM room of an empty 1-RTT packet of
  // `initial_packet_room` bytes of payload.
  ConnectionDatagrams(std::function<void()> wake, std::size_t initial_packet_room);

  bool has_transmission_interest() const override { return sender_.has_transmission_interest(); }
  std::size_t on_transmit(::quic::EncoderBuffer &buf, std::uint64_t peer_max_frame_size) override;
  void on_datagram(::quic::Bytes data) override;
  void on_connection_error(const ConnectionError &e) override;

  datagrams::Sender &sender() noexcept { return sender_; }
  datagrams::Receiver &receiver() noexcept { return receiver_; }

 private:
  datagrams::Sender sender_;
  datagrams::Receiver receiver_;
};

// What a QUIC endpoint of the transport gives each new connection as its
// DATAGRAM endpoint: the preamble router and per-stream sender, the
// capacity figure starting at an empty 1-RTT packet's room.
::quic::DatagramProvider datagram_provider();

// A connection of the library's endpoint (client or server) as the
// transport sees it.
class EndpointConnection final : public QuicConnection {
 public:
  explicit EndpointConnection(::quic::api::Connection c) : c_(std::move(c)) {}
  static ConnectionHandle wrap(::quic::api::Connection c) { return std::make_shared<EndpointConnection>(std::move(c)); }

  Result<Ok, ::quic::query::Error> query_context(const std::function<void(ConnectionContext &)> &f) override;
  Result<Ok, ::quic::query::Error> query_datagrams(
      const std::function<void(datagrams::Sender &, datagrams::Receiver &)> &f) override;
  void close(std::uint64_t application_code) override;
  Result<Ok, ConnectionError> keep_alive(bool enabled) override;
  std::optional<net::SocketAddr> local_addr() const override;
  std::optional<net::SocketAddr> remote_addr() const override;
  std::string application_protocol() const override;
  rt::Task<Result<BidirectionalStream, ConnectionError>> open_bidirectional_stream() override;
  rt::Poll<Result<std::optional<BidirectionalStream>, ConnectionError>> poll_accept_bidirectional_stream(
      rt::Context &cx) override;

  ::quic::api::Connection &inner() noexcept { return c_; }

 private:
  ::quic::api::Connection c_;
};

// Our socket address as the library's.
::quic::SocketAddress to_quic_addr(const net::SocketAddr &a);

// The library's socket address as the transport's.
std::optional<net::SocketAddr> to_net_addr(const ::quic::SocketAddress &a);

// The DATAGRAM payload room of an empty 1-RTT packet in a datagram of
// `max_datagram` bytes: less the short header (a destination ID of
// `dcid_len` bytes and the longest packet number), the tag, and the
// frame's type and length.
std::size_t empty_one_rtt_datagram_room(std::size_t max_datagram, std::size_t dcid_len) noexcept;

namespace io {

// Queries through a connection handle. A failing query is a broken
// invariant of the transport ("valid context type: ...").
QuicConnectionId quic_connection_id_from_handle(QuicConnection &c);
ConnectionCloseError quic_connection_close_error(QuicConnection &c);
HandshakeConfirmed quic_connection_handshake_confirmed(QuicConnection &c);
std::optional<tls::CertificateChain> quic_connection_peer_certificate_chain(QuicConnection &c);
QuicConnectionMetrics quic_connection_metrics(QuicConnection &c);

}  // namespace io

// Samples the connection's metrics every second and logs a report every
// 30 s and a last one when the connection closes; detached, on the
// current runtime, inside `span`.
void spawn_monitor_metrics(ConnectionHandle connection, std::shared_ptr<transport::Span> span);

}  // namespace wuk::quic

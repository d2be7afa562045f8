// What the transport needs of one live QUIC connection, whoever drives it
// (the library's client or server endpoint, or a test's pair of
// connections): a handle that runs queries on the connection's event
// context and datagram routing under the connection's lock, closes it,
// reports its addresses and negotiated protocol, and opens and accepts
// bidirectional streams.
//
// Whoever makes the connection gives it the transport's per-connection
// providers (`ConnectionProviders`): the event subscriber that keeps the
// `ConnectionContext` current and the DATAGRAM routing of its streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quic/connection_machine.h"
#include "quic/error.h"
#include "quic/stream_api.h"
#include "wuk/net/addr.h"
#include "wuk/quic/acceptor_metrics.h"
#include "wuk/quic/context.h"
#include "wuk/quic/datagram_routing.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/transport/log.h"

namespace wuk::quic {

using ConnectionError = ::quic::connection::Error;
using BidirectionalStream = ::quic::stream::BidirectionalStream;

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

using ConnectionHandle = std::shared_ptr<QuicConnection>;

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

class Subscriber;

// The transport's providers of one connection, made before the
// connection: hand `subscriber()` and `datagrams()` to the library's
// connection configuration and keep this beside the connection.
struct ConnectionProviders {
  // `span`: the parent of the connection's spans (the connector's or the
  // acceptor's); `acceptor_counters` only on a server; `wake` asks the
  // connection to transmit.
  static std::unique_ptr<ConnectionProviders> create(std::shared_ptr<transport::Span> span,
                                                     std::shared_ptr<QuicAcceptorMetrics> acceptor_counters,
                                                     std::function<void()> wake,
                                                     std::size_t initial_packet_room = 1200);
  ~ConnectionProviders();
  ::quic::event::Subscriber *subscriber() noexcept;
  ConnectionDatagrams *datagrams() noexcept { return datagrams_.get(); }

  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<ConnectionDatagrams> datagrams_;
};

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

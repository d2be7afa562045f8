// The transport's event subscriber of a QUIC endpoint: it makes each
// connection's context (with a new identifier and its "QuicConnection"
// span) when the library creates the connection, keeps it current from the
// connection's events, logs the connection's life inside that span, and on
// a server counts started connections for the acceptor. Per-packet events
// are counted, never logged. Everything per connection lives in the
// connection's context; the subscriber itself holds only the endpoint's
// span and the acceptor's counters.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/subscriber.h"
#include "quic/tls.h"
#include "quic/acceptor_metrics.h"
#include "quic/context.h"
#include "wuk/runtime/result.h"
#include "wuk/transport/log.h"

namespace wuk::quic {

// What the subscriber reads of a TLS event: the peer's chain as DER, end
// entity first, or why it is not available.
class TlsSessionView {
 public:
  virtual ~TlsSessionView() = default;
  virtual Result<std::vector<std::vector<std::uint8_t>>, std::string> peer_cert_chain_der() const = 0;
};

class Subscriber final : public ::quic::event::Subscriber {
 public:
  using Meta = ::quic::event::ConnectionMeta;

  // `span`: the parent of the connection spans (the span current when the
  // client endpoint was built, or the acceptor's); `acceptor_counters`
  // only on a server endpoint.
  Subscriber(std::shared_ptr<transport::Span> span, std::shared_ptr<QuicAcceptorMetrics> acceptor_counters)
      : span_(std::move(span)), acceptor_counters_(std::move(acceptor_counters)) {}

  // The transport's context in a connection's event context, if it is one.
  static ConnectionContext *context_of(std::any &cx) { return std::any_cast<ConnectionContext>(&cx); }

  // The chain of a TLS event: absent when unavailable, empty, or when a
  // certificate does not parse (logged).
  static std::optional<tls::CertificateChain> extract_peer_certificate_chain(const TlsSessionView &session);

  std::any create_connection_context(const Meta &meta) override;
  void on_handshake_status_updated(std::any &, const Meta &, ::quic::event::HandshakeStatus status) override;
  void on_key_update(std::any &, const Meta &, const ::quic::event::KeyUpdate &) override;
  void on_packet_sent(std::any &, const Meta &, const ::quic::event::PacketSent &) override;
  void on_packet_received(std::any &, const Meta &, const ::quic::event::PacketReceived &) override;
  void on_connection_started(std::any &, const Meta &, const ::quic::recovery::event::PathInfo &path) override;
  void on_transport_parameters_received(std::any &, const Meta &,
                                        const ::quic::event::TransportParametersReceived &p) override;
  void on_application_protocol(std::any &, const Meta &, ::quic::Bytes) override;
  void on_connection_closed(std::any &, const Meta &, const ::quic::connection::Error &) override;
  void on_tls_exporter_ready(std::any &, const Meta &, const ::quic::tls::TlsSession &) override;
  void on_tls_handshake_failed(std::any &, const Meta &, const ::quic::tls::TlsSession &,
                               const ::quic::transport::Error &) override;
  void on_recovery_metrics(std::any &, const Meta &, const ::quic::recovery::event::RecoveryMetrics &m) override;
  void on_congestion(std::any &, const Meta &, std::uint8_t path_id,
                     ::quic::recovery::event::CongestionSource) override;
  void on_packet_lost(std::any &, const Meta &, const ::quic::recovery::event::PacketLost &l) override;
  void on_mtu_updated(std::any &, const Meta &, const ::quic::recovery::event::MtuUpdated &m) override;
  void on_path_created(std::any &, const Meta &, const ::quic::recovery::event::PathCreated &p) override;
  void on_active_path_updated(std::any &, const Meta &,
                              const ::quic::recovery::event::ActivePathUpdated &p) override;
  // The endpoint's own events, inside the endpoint's span.
  void on_platform_feature_configured(const ::quic::event::PlatformFeatureConfigured &f) override;
  void on_platform_tx_error(const ::quic::event::PlatformTxError &e) override;
  void on_platform_rx_error(const ::quic::event::PlatformRxError &e) override;

  // Steps of the callbacks on a context, for what has no library record.
  static void tls_handshake_failed(ConnectionContext &c, const TlsSessionView &session, const std::string &error);
  static void application_protocol(ConnectionContext &c, std::span<const std::uint8_t> alpn);

 private:
  std::shared_ptr<transport::Span> span_;
  std::shared_ptr<QuicAcceptorMetrics> acceptor_counters_;
};

}  // namespace wuk::quic

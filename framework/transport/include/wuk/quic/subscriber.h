// The transport's event subscriber of one QUIC connection: it makes the
// connection's context (with a new identifier) when the library creates
// the connection, keeps it current from the connection's events, logs the
// connection's life inside a "QuicConnection" span, and on a server counts
// started connections for the acceptor. Per-packet events are counted,
// never logged.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/subscriber.h"
#include "quic/tls.h"
#include "wuk/quic/acceptor_metrics.h"
#include "wuk/quic/context.h"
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
  // `span`: the parent of the connection spans (the span current when the
  // client endpoint was built, or the acceptor's); `acceptor_counters`
  // only on a server endpoint.
  Subscriber(std::shared_ptr<transport::Span> span, std::shared_ptr<QuicAcceptorMetrics> acceptor_counters)
      : span_(std::move(span)), acceptor_counters_(std::move(acceptor_counters)) {}

  // The context made for the connection (none before the library asked).
  const std::optional<ConnectionContext> &context() const noexcept { return context_; }

  // The chain of a TLS event: absent when unavailable, empty, or when a
  // certificate does not parse (logged).
  static std::optional<tls::CertificateChain> extract_peer_certificate_chain(const TlsSessionView &session);

  // The library's callbacks.
  std::any create_connection_context(const ::quic::event::ConnectionMeta &meta) override;
  void on_handshake_status_updated(std::any &, const ::quic::event::ConnectionMeta &,
                                   ::quic::event::HandshakeStatus status) override;
  void on_key_update(std::any &, const ::quic::event::ConnectionMeta &, const ::quic::event::KeyUpdate &) override;
  void on_connection_state_changed(std::any &, const ::quic::event::ConnectionMeta &,
                                   ::quic::event::ConnectionState) override;
  void on_packet_sent(std::any &, const ::quic::event::ConnectionMeta &, const ::quic::event::PacketSent &) override;
  void on_packet_received(std::any &, const ::quic::event::ConnectionMeta &,
                          const ::quic::event::PacketReceived &) override;
  void on_application_protocol(std::any &, const ::quic::event::ConnectionMeta &, ::quic::Bytes) override;
  void on_connection_closed(std::any &, const ::quic::event::ConnectionMeta &,
                            const ::quic::connection::Error &) override;
  void on_tls_exporter_ready(std::any &, const ::quic::event::ConnectionMeta &,
                             const ::quic::tls::TlsSession &) override;
  void on_tls_handshake_failed(std::any &, const ::quic::event::ConnectionMeta &, const ::quic::tls::TlsSession &,
                               const ::quic::transport::Error &) override;
  // Recovery events (the library gives them without a context: this
  // subscriber serves one connection).
  void on_recovery_metrics(const ::quic::recovery::event::RecoveryMetrics &m) override;
  void on_congestion(std::uint8_t path_id, ::quic::recovery::event::CongestionSource) override;
  void on_packet_lost(const ::quic::recovery::event::PacketLost &l) override;
  void on_mtu_updated(const ::quic::recovery::event::MtuUpdated &m) override;
  void on_path_created(const ::quic::recovery::event::PathCreated &p) override;
  void on_active_path_updated(const ::quic::recovery::event::ActivePathUpdated &p) override;

  // The handshake-status step alone (the library's status value differs
  // from the event's name list).
  void handshake_status(const char *name, bool confirmed);
  // The ALPN step alone.
  void application_protocol(std::span<const std::uint8_t> alpn);
  void tls_handshake_failed(const TlsSessionView &session, const std::string &error);

 private:
  // Enters the connection's span for the callback's duration.
  class InConnection;
  ConnectionContext *ctx() { return context_ ? &*context_ : nullptr; }
  std::shared_ptr<transport::Span> span_;
  std::shared_ptr<QuicAcceptorMetrics> acceptor_counters_;
  std::optional<ConnectionContext> context_;
  std::shared_ptr<transport::Span> connection_span_;
};

}  // namespace wuk::quic

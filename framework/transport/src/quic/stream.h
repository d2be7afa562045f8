// The transport stream of the QUIC mode: one message stream over one
// bidirectional QUIC stream, plus that connection's DATAGRAM frames for the
// unreliable messages. Reliable and control messages go on the QUIC stream
// in the stream framing (body and payload padded to 8 bytes); unreliable
// ones as datagrams of the datagram protocol whose preamble names the
// stream by its QUIC stream id. Creating a stream sends nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "wuk/datagram/stats.h"
#include "wuk/tls/certificate.h"
#include "wuk/net/addr.h"
#include "wuk/quic/alpn.h"
#include "quic/quic_forward.h"
#include "wuk/stream/network_stream.h"
#include "wuk/stream/worker_handle.h"
#include "wuk/transport/log.h"

namespace wuk::quic {

// Shared ownership of a QUIC connection: the release of the last
// reference logs "Connection dropped" inside the connection's span and
// closes the connection with the normal close code.
class QuicConnectionGuard {
 public:
  static std::shared_ptr<QuicConnectionGuard> shared(ConnectionHandle connection,
                                                     std::shared_ptr<transport::Span> span);
  ~QuicConnectionGuard();
  QuicConnectionGuard(const QuicConnectionGuard &) = delete;
  QuicConnectionGuard &operator=(const QuicConnectionGuard &) = delete;
  const ConnectionHandle &connection() const noexcept { return connection_; }

 private:
  QuicConnectionGuard(ConnectionHandle c, std::shared_ptr<transport::Span> s)
      : span_(std::move(s)), connection_(std::move(c)) {}
  std::shared_ptr<transport::Span> span_;
  ConnectionHandle connection_;
};

class QuicStream final : public transport::NetworkStream {
 public:
  // Runs inside the transport runtime (it spawns the stream's workers).
  static std::unique_ptr<QuicStream> create(BidirectionalStream stream, SharedConnectionGuard guard,
                                            rt::Duration close_timeout);

  ~QuicStream() override;
  rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> read_message() const override;
  rt::Task<Result<Ok, transport::StreamError>> write_message(wire::ApplicationMessage m) const override;
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override;
  std::size_t write_capacity() const override;
  rt::Task<void> close() const override;
  rt::Task<transport::StreamError> closed() const override;
  std::optional<std::string> name() const override;
  void set_name(std::string_view name) override;
  void mark_peer_as_trusted() const override;
  transport::Capabilities capabilities() const override;
  std::optional<tls::CertificateChain> peer_certificates() const override { return peer_certificates_; }
  void set_num_intermediate_hops(std::uint16_t n) const override;
  transport::EndToEndRtt end_to_end_rtt() const override;
  std::string debug_text() const override;
  transport::Features &features() const override;

  std::uint64_t stream_id() const noexcept { return stream_id_; }
  std::uint64_t proto_id() const noexcept { return proto_id_; }
  QuicConnectionId quic_connection_id() const noexcept { return quic_connection_id_; }
  const std::optional<net::SocketAddr> &local_address() const noexcept { return local_; }
  const std::optional<net::SocketAddr> &peer_address() const noexcept { return peer_; }
  QuicConnectionMetrics quic_connection_metrics() const;
  const std::shared_ptr<wuk::datagram::FlowStatsQueue> &dgram_flow_stats() const noexcept {
    return dgram_flow_stats_;
  }
  const ConnectionHandle &connection() const noexcept { return connection_; }

 private:
  QuicStream();
  std::unique_ptr<transport::WorkerHandle<IoQuicEvent>> handle_;
  ConnectionHandle connection_;
  SharedConnectionGuard guard_;
  std::shared_ptr<wuk::datagram::FlowStatsQueue> dgram_flow_stats_;
  std::optional<tls::CertificateChain> peer_certificates_;
  std::optional<net::SocketAddr> local_, peer_;
  std::uint64_t stream_id_ = 0;
  std::uint64_t proto_id_ = 0;
  QuicConnectionId quic_connection_id_;
};

}  // namespace wuk::quic

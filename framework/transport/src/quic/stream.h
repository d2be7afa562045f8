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

#include "quic/error.h"
#include "quic/stream_api.h"
#include "wuk/datagram/datagram.h"
#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"
#include "wuk/net/addr.h"
#include "wuk/quic/alpn.h"
#include "quic/quic_connection.h"
#include "quic/context.h"
#include "quic/routing/datagram_routing.h"
#include "quic/reader/message_reader.h"
#include "wuk/stream/network_stream.h"
#include "wuk/stream/worker_handle.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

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
using SharedConnectionGuard = std::shared_ptr<QuicConnectionGuard>;

// The QUIC sink of a stream's writer worker. Dropped before it finished,
// it resets its QUIC stream with the code for an abandoned writer.
class MessageWriter {
 public:
  MessageWriter(::quic::stream::SendStream tx, datagrams::StreamDatagramSender datagrams, std::uint64_t proto_id,
                SharedConnectionGuard guard, std::shared_ptr<transport::Span> span);
  MessageWriter(MessageWriter &&) noexcept;
  ~MessageWriter();
  rt::Poll<transport::WriteResult> poll_ready(rt::Context &) { return transport::WriteResult(ok); }
  transport::WriteResult start_write(transport::MessageOrEvent<IoQuicEvent> item);
  rt::Poll<transport::WriteResult> poll_write(rt::Context &cx);
  rt::Poll<transport::WriteResult> poll_finish(rt::Context &cx);

 private:
  wire::Encoder<wire::PaddingBothBodyAndPayload> encoder_;
  wuk::datagram::Encoder dgram_encoder_;
  std::vector<wuk::datagram::DatagramRaw> dgrams_;
  std::vector<wuk::Bytes> chunks_;
  std::size_t cursor_ = 0;
  bool datagram_mode_ = false;
  std::optional<::quic::stream::SendStream> tx_;
  std::optional<datagrams::StreamDatagramSender> datagrams_;
  SharedConnectionGuard guard_;
  std::shared_ptr<transport::Span> span_;
  bool finished_ = false;
};

class QuicStream final : public transport::NetworkStream {
 public:
  // Runs inside the transport runtime (it spawns the stream's workers).
  static std::unique_ptr<QuicStream> create(BidirectionalStream stream, SharedConnectionGuard guard,
                                            rt::Duration close_timeout);

  rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> read_message() const override {
    return handle_->read_message();
  }
  rt::Task<Result<Ok, transport::StreamError>> write_message(wire::ApplicationMessage m) const override {
    return handle_->write_message(std::move(m));
  }
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override {
    return handle_->try_write_message(std::move(m));
  }
  std::size_t write_capacity() const override { return handle_->write_capacity(); }
  rt::Task<void> close() const override { return handle_->close(); }
  rt::Task<transport::StreamError> closed() const override { return handle_->closed(); }
  std::optional<std::string> name() const override { return handle_->name(); }
  void set_name(std::string_view name) override { handle_->set_name(name); }
  void mark_peer_as_trusted() const override { handle_->mark_peer_as_trusted(); }
  transport::Capabilities capabilities() const override { return handle_->capabilities(); }
  std::optional<tls::CertificateChain> peer_certificates() const override { return peer_certificates_; }
  void set_num_intermediate_hops(std::uint16_t n) const override;
  transport::EndToEndRtt end_to_end_rtt() const override;
  std::string debug_text() const override;
  transport::Features &features() const override { return *handle_->features(); }

  std::uint64_t stream_id() const noexcept { return stream_id_; }
  std::uint64_t proto_id() const noexcept { return proto_id_; }
  QuicConnectionId quic_connection_id() const noexcept { return quic_connection_id_; }
  const std::optional<net::SocketAddr> &local_address() const noexcept { return local_; }
  const std::optional<net::SocketAddr> &peer_address() const noexcept { return peer_; }
  QuicConnectionMetrics quic_connection_metrics() const { return io::quic_connection_metrics(*connection_); }
  const std::shared_ptr<wuk::datagram::FlowStatsQueue> &dgram_flow_stats() const noexcept {
    return dgram_flow_stats_;
  }
  const ConnectionHandle &connection() const noexcept { return connection_; }

 private:
  QuicStream() = default;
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

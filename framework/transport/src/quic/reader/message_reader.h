// The reading half of a QUIC transport stream: the peer's DATAGRAM frames
// for this stream (through the preamble router) and the bytes of its QUIC
// stream, decoded into transport messages. Datagrams come first, so
// unreliable traffic never waits behind a large reliable message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "quic/error.h"
#include "quic/stream_api.h"
#include "wuk/datagram/clock.h"
#include "wuk/datagram/datagram.h"
#include "wuk/datagram/decoder.h"
#include "quic/routing/datagram_routing.h"
#include "wuk/stream/message_stream.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/wire/decoder.h"

namespace wuk::quic {

// What the reader hands the writer: the datagram decoder's request for
// missing datagrams, or the peer's request to resend ours.
struct IoQuicEvent {
  std::variant<wuk::datagram::LocalRecoveryRequest, wuk::datagram::RemoteRecoveryRequest>
      value;
  std::string debug_text() const;
};

// A QUIC stream error as a transport stream error.
transport::StreamError map_jovquic_stream_error(const ::quic::StreamError &e);
// A connection's error as a stream sees it.
transport::StreamError map_jovquic_connection_error(const ::quic::connection::Error &e);
// A stream's closed datagram queue as a stream error.
transport::StreamError map_datagram_queue_closed(const datagrams::DatagramQueueClosed &c);

// Where the reader's stream bytes come from: the QUIC stream's receive half
// in a live stream (`quic_stream_bytes`); a fuzz target hands in chunks of
// its own.
class StreamBytesSource {
 public:
  virtual ~StreamBytesSource() = default;
  // Fills up to chunks.size() chunks: how many, and whether more may come;
  // or the stream's error.
  virtual rt::Poll<Result<std::pair<std::size_t, bool>, transport::StreamError>> poll_receive(
      std::span<wuk::Bytes> chunks, rt::Context &cx) = 0;
};
std::unique_ptr<StreamBytesSource> quic_stream_bytes(::quic::stream::ReceiveStream rx);

// The QUIC source of a stream's reader worker: datagrams first, then
// stream bytes.
class MessageReader {
 public:
  MessageReader(::quic::stream::ReceiveStream rx, datagrams::StreamDatagramReceiver datagrams,
                std::shared_ptr<wire::DecoderLimits> limits, std::shared_ptr<transport::Span> span);
  MessageReader(std::unique_ptr<StreamBytesSource> bytes, datagrams::StreamDatagramReceiver datagrams,
                std::shared_ptr<wire::DecoderLimits> limits, std::shared_ptr<transport::Span> span,
                wuk::datagram::DecoderRuntime runtime =
                    wuk::datagram::DecoderRuntime::standard());
  rt::Poll<transport::InnerRead<IoQuicEvent>> poll_read(rt::Context &cx);
  wuk::datagram::DgramFlowStatsDrainer flow_stats_drainer() const {
    return dgram_decoder_->flow_stats_drainer();
  }
  // The stream's sending-side drop count: those drops count as lost in the
  // flow statistics too, beside the router's drops of received ones.
  void count_send_drops(datagrams::DropCounter drops) { send_drops_ = std::move(drops); }
  // Stream bytes are taken from the QUIC stream no further while the
  // messages read ahead of the stream's reads reach the bound's bytes (its
  // flow-control window then stays closed to the peer); datagrams still
  // come, and count in it.
  void bound_read_ahead(std::shared_ptr<transport::ReadAhead> ahead) { ahead_ = std::move(ahead); }

  // What the reader holds, for checks: the stream decoder's buffered bytes
  // and the datagram decoder's reader.
  const wire::Decoder<wire::PaddingBothBodyAndPayload> &stream_decoder() const noexcept { return decoder_; }
  wuk::datagram::Decoder &datagram_decoder() noexcept { return *dgram_decoder_; }

 private:
  std::optional<transport::InnerRead<IoQuicEvent>> datagram_item(rt::Context &cx);
  // An application message handed on counts in the read-ahead bound.
  transport::InnerRead<IoQuicEvent> counted(transport::InnerRead<IoQuicEvent> item);
  // Adds the drops not yet counted to the datagram decoder's lost ones.
  void take_drops();
  wire::Decoder<wire::PaddingBothBodyAndPayload> decoder_;
  // Behind a pointer: the reader moves into its worker.
  std::unique_ptr<wuk::datagram::Decoder> dgram_decoder_;
  std::unique_ptr<StreamBytesSource> rx_;
  std::array<wuk::Bytes, 5> receive_buffer_;
  datagrams::StreamDatagramReceiver datagrams_;
  std::shared_ptr<transport::Span> span_;
  datagrams::DropCounter send_drops_;
  std::uint64_t drops_counted_ = 0;
  std::shared_ptr<transport::ReadAhead> ahead_;
};

}  // namespace wuk::quic

// The QUIC side of a transport stream's writer worker: reliable and control
// messages on the QUIC stream in the stream framing, unreliable ones (and
// recovery traffic) as datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/error.h"
#include "quic/stream_api.h"
#include "wuk/datagram/datagram.h"
#include "wuk/datagram/encoder.h"
#include "quic/reader/message_reader.h"
#include "quic/routing/datagram_routing.h"
#include "quic/stream.h"
#include "wuk/stream/message_stream.h"
#include "wuk/wire/encoder.h"

namespace wuk::quic {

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

}  // namespace wuk::quic

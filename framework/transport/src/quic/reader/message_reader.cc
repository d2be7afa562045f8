// The QUIC stream's message reader and the mapping of the QUIC library's
// errors to stream errors.
#include "quic/reader/message_reader.h"

#include <zul/log.hpp>

namespace wuk::quic {

using transport::InnerRead;
using transport::SpanGuard;
using transport::StreamError;
namespace dg = wuk::datagram;

// ---- errors ---------------------------------------------------------------

std::string IoQuicEvent::debug_text() const {
  if (auto *l = std::get_if<dg::LocalRecoveryRequest>(&value)) return "LocalRecoveryRequest(" + l->debug() + ")";
  return "RemoteRecoveryRequest(" + std::get<dg::RemoteRecoveryRequest>(value).debug() + ")";
}

// Only an idle timeout gets a protocol code of its own, given as closed by this side; every other
// kind of connection error becomes an interruption that carries the error's text.
StreamError map_jovquic_connection_error(const ::quic::connection::Error &e) {
  if (e.kind == ::quic::connection::Error::Kind::IdleTimerExpired)
    return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut);
  return StreamError::interrupted(e.display());
}

StreamError map_jovquic_stream_error(const ::quic::StreamError &e) {
  using K = ::quic::StreamError::Kind;
  // A reset and a failed connection are expected ends of a stream and map quietly. Any other kind
  // lands in the default branch, which logs a warning before it reports a local ProtocolError.
  switch (e.kind) {
    case K::StreamReset:
      return StreamError::interrupted(e.error.display());
    case K::ConnectionError:
      return map_jovquic_connection_error(e.connection_error);
    default:
      ZUL_LOG_WARN(transport::log_target(), "Stream protocol error: {}", e.display());
      return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::ProtocolError);
  }
}

StreamError map_datagram_queue_closed(const datagrams::DatagramQueueClosed &c) {
  // Without a connection error the queue was closed on its own, for instance because its stream id
  // was subscribed again; the stream then sees an interruption with the queue's own text.
  if (c.error) return map_jovquic_connection_error(*c.error);
  return StreamError::interrupted(c.display());
}

namespace {

// The receive half of a QUIC stream as the reader's byte source.
class MessageReaderQuicBytes final : public StreamBytesSource {
 public:
  explicit MessageReaderQuicBytes(::quic::stream::ReceiveStream rx) : rx_(std::move(rx)) {}
  rt::Poll<Result<std::pair<std::size_t, bool>, StreamError>> poll_receive(std::span<wuk::Bytes> chunks,
                                                                           rt::Context &cx) override {
    auto p = rx_.inner().poll_receive_vectored(chunks, cx);
    if (p.is_pending()) return rt::pending;
    auto r = p.take();
    if (r.is_err()) return Result<std::pair<std::size_t, bool>, StreamError>(err(map_jovquic_stream_error(r.error())));
    return Result<std::pair<std::size_t, bool>, StreamError>(r.value());
  }

 private:
  ::quic::stream::ReceiveStream rx_;
};
}  // namespace

std::unique_ptr<StreamBytesSource> quic_stream_bytes(::quic::stream::ReceiveStream rx) {
  return std::make_unique<MessageReaderQuicBytes>(std::move(rx));
}

// ---- reader -------------------------------------------------------------------

MessageReader::MessageReader(::quic::stream::ReceiveStream rx, datagrams::StreamDatagramReceiver datagrams,
                             std::shared_ptr<wire::DecoderLimits> limits, std::shared_ptr<transport::Span> span)
    : MessageReader(quic_stream_bytes(std::move(rx)), std::move(datagrams), std::move(limits), std::move(span)) {}

// Both decoders share the one limits object, so `limits` is copied into each and not moved into
// the first.
MessageReader::MessageReader(std::unique_ptr<StreamBytesSource> bytes, datagrams::StreamDatagramReceiver datagrams,
                             std::shared_ptr<wire::DecoderLimits> limits, std::shared_ptr<transport::Span> span,
                             dg::DecoderRuntime runtime)
    : decoder_(limits, wire::DeliveryMetadata::Dropped),
      dgram_decoder_(std::make_unique<dg::Decoder>(limits, std::move(runtime))),
      rx_(std::move(bytes)),
      datagrams_(std::move(datagrams)),
      span_(std::move(span)) {}

void MessageReader::take_drops() {
  // Both counters are running totals that are never reset here, so only the growth since the last
  // call is passed on. With 3 router drops and 2 send drops the first call counts 5; when the
  // router's count reaches 4, the next call counts 6 - 5 = 1.
  std::uint64_t total = 0;
  if (const auto &d = datagrams_.drops()) total += d->load(std::memory_order_relaxed);
  if (send_drops_) total += send_drops_->load(std::memory_order_relaxed);
  if (total > drops_counted_) {
    dgram_decoder_->reader().count_lost(total - drops_counted_);
    drops_counted_ = total;
  }
}

std::optional<InnerRead<IoQuicEvent>> MessageReader::datagram_item(rt::Context &cx) {
  // The decoder is asked before the queue on every round, so everything already decoded goes out
  // before another datagram is taken in. An empty result means the decoder had nothing to hand on
  // and the queue is pending with `cx` registered; the caller may then turn to the stream bytes.
  for (;;) {
    dg::DecoderPoll p = dgram_decoder_->poll_next_message(cx);
    switch (p.kind) {
      case dg::DecoderPoll::Kind::TransportMessage:
        return InnerRead<IoQuicEvent>(std::move(*p.message));
      case dg::DecoderPoll::Kind::PeerRecoveryRequest:
        return InnerRead<IoQuicEvent>(IoQuicEvent{std::move(*p.remote)});
      case dg::DecoderPoll::Kind::OwnRecoveryRequest:
        return InnerRead<IoQuicEvent>(IoQuicEvent{std::move(*p.local)});
      case dg::DecoderPoll::Kind::NotReadyTimerArmed:
      case dg::DecoderPoll::Kind::NotReady:
        // Leaves the switch only; the loop goes on to fetch a datagram.
        break;
    }
    auto r = datagrams_.poll_recv(cx);
    if (r.is_pending()) return std::nullopt;
    auto d = r.take();
    // A closed queue becomes the result of the whole read, ahead of messages the stream decoder
    // may still hold.
    if (d.is_err()) return InnerRead<IoQuicEvent>(map_datagram_queue_closed(d.error()));
    // Drops so far count before this datagram's flow-statistics record.
    take_drops();
    if (auto e = dgram_decoder_->accumulate(std::move(d.value())))
      return InnerRead<IoQuicEvent>(transport::map_decoder_error_and_log(*e));
  }
}

InnerRead<IoQuicEvent> MessageReader::counted(InnerRead<IoQuicEvent> item) {
  // Messages without an application part, errors and recovery requests pass through uncounted, as
  // does everything when no bound was set. The size is taken while the message still lies in
  // `item`, before it is returned.
  if (auto *m = std::get_if<wire::TransportMessage>(&item); ahead_ && m && m->application())
    ahead_->added(transport::ReadAhead::size_of(*m->application()));
  return item;
}

rt::Poll<InnerRead<IoQuicEvent>> MessageReader::poll_read(rt::Context &cx) {
  SpanGuard in(span_.get());
  // Datagrams first: unreliable traffic never waits behind a large
  // reliable message.
  if (auto item = datagram_item(cx)) return counted(std::move(*item));
  for (;;) {
    // One chunk can complete several messages, and each call returns just one. The decoder is
    // therefore emptied over successive calls before more bytes are taken from the stream.
    auto d = decoder_.next_message();
    if (auto *m = std::get_if<wire::TransportMessage>(&d)) return counted(InnerRead<IoQuicEvent>(std::move(*m)));
    if (auto *e = std::get_if<wire::DecoderError>(&d))
      return InnerRead<IoQuicEvent>(transport::map_decoder_error_and_log(*e));
    // Stands after the decoder's turn, so messages already buffered are still delivered at the
    // bound and only new bytes wait. The waker is handed over because this return comes before the
    // stream is polled, which leaves the stream with nothing to wake.
    if (ahead_ && !ahead_->may_read(cx.waker())) return rt::pending;
    auto p = rx_->poll_receive(std::span<wuk::Bytes>(receive_buffer_), cx);
    if (p.is_pending()) return rt::pending;
    auto r = p.take();
    if (r.is_err()) return InnerRead<IoQuicEvent>(std::move(r.error()));
    const auto [n, open] = r.value();
    if (n == 0) {
      // Chunks that arrive together with the end of the stream take the path below and are decoded
      // first. The end is reported, as an interruption, only by a poll that brings no chunk.
      if (!open) return InnerRead<IoQuicEvent>(StreamError::interrupted("stream completed"));
      return rt::pending;  // nothing received; the stream wakes us
    }
    // The second condition keeps the index inside the five slots whatever count the source
    // reports.
    for (std::size_t i = 0; i < n && i < receive_buffer_.size(); ++i) {
      decoder_.accumulate(std::move(receive_buffer_[i]));
      // The same array is offered to the next poll, so each slot is put back to an empty value and
      // not left in its moved-from state.
      receive_buffer_[i] = wuk::Bytes();
    }
  }
}

}  // namespace wuk::quic

// The QUIC transport stream, its message writer and the connection guard
// (the reader is in reader/message_reader.cc).
#include "quic/stream.h"

#include <zul/log.hpp>

#include "quic/context.h"
#include "quic/quic_connection.h"
#include "quic/quic_io.h"
#include "quic/stream_writer.h"
#include "wuk/stream/dyn_network_stream.h"

namespace wuk::quic {

using transport::InnerRead;
using transport::SpanGuard;
using transport::StreamError;
using transport::WriteResult;
namespace dg = wuk::datagram;

// ---- connection guard -------------------------------------------------------

std::shared_ptr<QuicConnectionGuard> QuicConnectionGuard::shared(ConnectionHandle connection,
                                                                 std::shared_ptr<transport::Span> span) {
  // The constructor is private, so std::make_shared cannot reach it and the object is built with a
  // plain new.
  return std::shared_ptr<QuicConnectionGuard>(new QuicConnectionGuard(std::move(connection), std::move(span)));
}

QuicConnectionGuard::~QuicConnectionGuard() {
  // Entered first, so that both the log line and the close below run inside the connection's span.
  SpanGuard in(span_.get());
  ZUL_LOG_INFO(transport::log_target(span_.get()), "Connection dropped");
  // The close is explicit, so a ConnectionHandle copied out of the guard does not keep the
  // connection open once the last guard reference is gone. Code that needs the connection open
  // must hold the guard itself.
  if (connection_) connection_->close(io::close_codes::NORMAL);
}

// ---- writer -------------------------------------------------------------------

MessageWriter::MessageWriter(::quic::stream::SendStream tx, datagrams::StreamDatagramSender datagrams,
                             std::uint64_t proto_id, SharedConnectionGuard guard, std::shared_ptr<transport::Span> span)
    : encoder_(wire::DeliveryMetadata::Dropped),
      dgram_encoder_(proto_id),
      tx_(std::move(tx)),
      datagrams_(std::move(datagrams)),
      guard_(std::move(guard)),
      span_(std::move(span)) {}

// Leaves the source with nothing to release. Moving from an optional leaves it engaged, so without
// the resets below the source's destructor would still find a stream there.
MessageWriter::MessageWriter(MessageWriter &&o) noexcept
    : encoder_(std::move(o.encoder_)),
      dgram_encoder_(std::move(o.dgram_encoder_)),
      dgrams_(std::move(o.dgrams_)),
      chunks_(std::move(o.chunks_)),
      cursor_(o.cursor_),
      datagram_mode_(o.datagram_mode_),
      tx_(std::move(o.tx_)),
      datagrams_(std::move(o.datagrams_)),
      guard_(std::move(o.guard_)),
      span_(std::move(o.span_)),
      finished_(o.finished_) {
  o.tx_.reset();
  o.datagrams_.reset();
  // Second half of the same protection: a source marked as finished skips the stream reset in its
  // destructor.
  o.finished_ = true;
}

// Runs on a finished writer, an abandoned one and a moved-from one; only the abandoned one still
// has a stream that is not finished.
MessageWriter::~MessageWriter() {
  if (tx_ && !finished_) {
    // Not finished: the peer must not take what it got for the whole.
    (void)tx_->inner().reset(::quic::application::Error{::quic::VarInt::unchecked(io::close_codes::ABANDONED)});
  }
  // The order matters. Left to the implicit member destruction, which runs in reverse order of
  // declaration, the guard would go before the stream and the datagram sender, and the last guard
  // closes the connection. Released by hand, the guard goes last.
  tx_.reset();
  datagrams_.reset();
  guard_.reset();
}

// Prepares one item and sends nothing; poll_write then drains it. Both share cursor_,
// datagram_mode_ and the two buffers, so the next item may be started only after poll_write has
// returned ok, or the unsent rest of the current one is overwritten.
WriteResult MessageWriter::start_write(transport::MessageOrEvent<IoQuicEvent> item) {
  SpanGuard in(span_.get());
  cursor_ = 0;
  if (IoQuicEvent *ev = item.event_ptr()) {
    datagram_mode_ = true;
    // A local request is recovery that this side asks of the peer; a remote one is the peer asking
    // this side to send datagrams again. std::get throws on a third kind, so a new event
    // alternative needs its own branch here.
    if (auto *l = std::get_if<dg::LocalRecoveryRequest>(&ev->value)) {
      dgram_encoder_.encode_recovery_request(std::move(*l));
    } else {
      auto &r = std::get<dg::RemoteRecoveryRequest>(ev->value);
      // A request that cannot be served is logged and is no error for the writer, so the stream
      // goes on.
      if (!dgram_encoder_.encode_recovery_response(std::move(r.request)))
        ZUL_LOG_DEBUG(transport::log_target(span_.get()), "Cannot recover the datagrams the peer asked for. Ignored");
    }
    dgrams_ = dgram_encoder_.take_output();
    return ok;
  }
  wire::TransportMessage &m = *item.message();
  wire::ApplicationMessage *app = m.application();
  if (app && app->metadata().delivery_strategy == wire::DeliveryStrategy::Unreliable) {
    datagram_mode_ = true;
    // Read again for each message, so the encoder works with the frame size that holds at that
    // moment.
    const std::uint64_t max = datagrams_->datagram_frame_max_size();
    if (auto e = dgram_encoder_.encode_message(std::move(*app), static_cast<std::size_t>(max))) {
      ZUL_LOG_DEBUG(transport::log_target(span_.get()), "Unreliable message dropped: {}: {}", e->to_string(),
                    e->cause.to_string());
      // With the list empty, poll_write reports success at once. A message that cannot be encoded
      // is thus lost quietly, as unreliable delivery permits, and the worker sees no failure.
      dgrams_.clear();
      return ok;
    }
    dgrams_ = dgram_encoder_.take_output();
    return ok;
  }
  datagram_mode_ = false;
  encoder_.encode(m);
  // The stream keeps the chunks until the peer acknowledges them, while the
  // encoder writes every message's header into one buffer of its own: the
  // header goes as a copy (at most 24 bytes), body and payload as they are.
  chunks_.assign(encoder_.chunks().begin(), encoder_.chunks().end());
  if (!chunks_.empty()) chunks_[0] = wuk::Bytes::copy_from(chunks_[0].data(), chunks_[0].size());
  return ok;
}

// Can be polled repeatedly for one item: cursor_ remembers how far it got, so a pending result
// resumes at the first unsent datagram or chunk.
rt::Poll<WriteResult> MessageWriter::poll_write(rt::Context &cx) {
  if (datagram_mode_) {
    while (cursor_ < dgrams_.size()) {
      // Room is asked for before each datagram, not once for the batch, because each start_send
      // may take the last free place.
      auto r = datagrams_->poll_ready(cx);
      if (r.is_pending()) return rt::pending;
      if (r.value().is_err()) return WriteResult(err(map_datagram_queue_closed(r.value().error())));
      datagrams_->start_send(std::move(dgrams_[cursor_].bytes));
      dgrams_[cursor_].bytes = wuk::Bytes();
      ++cursor_;
    }
    return WriteResult(ok);
  }
  // Empty chunks (padding of nothing) need no send.
  while (cursor_ < chunks_.size() && chunks_[cursor_].empty()) ++cursor_;
  // A message made up of empty chunks ends here, without a call on the stream.
  if (cursor_ >= chunks_.size()) return WriteResult(ok);
  auto p = tx_->inner().poll_send_vectored(std::span<wuk::Bytes>(chunks_).subspan(cursor_), cx);
  if (p.is_pending()) return rt::pending;
  auto r = p.take();
  if (r.is_err()) return WriteResult(err(map_jovquic_stream_error(r.error())));
  // The result counts chunks, not bytes. With header, body and payload queued and a result of 1,
  // cursor_ becomes 1 and the next poll offers body and payload.
  cursor_ += r.value();
  while (cursor_ < chunks_.size() && chunks_[cursor_].empty()) ++cursor_;
  if (cursor_ >= chunks_.size()) {
    // Drops this writer's references to the message buffers instead of holding them until the next
    // message.
    chunks_.clear();
    return WriteResult(ok);
  }
  // Taken in part: the send buffer is full, and the stream wakes us when
  // it can take more.
  return rt::pending;
}

rt::Poll<WriteResult> MessageWriter::poll_finish(rt::Context &cx) {
  auto p = tx_->inner().poll_close(cx);
  if (p.is_pending()) return rt::pending;
  auto r = p.take();
  if (r.is_err()) return WriteResult(err(map_jovquic_stream_error(r.error())));
  // Set only after a successful close. If the close fails or is still pending when the writer is
  // destroyed, the destructor resets the stream.
  finished_ = true;
  return WriteResult(ok);
}

// ---- stream -------------------------------------------------------------------

std::unique_ptr<QuicStream> QuicStream::create(BidirectionalStream stream, SharedConnectionGuard guard,
                                               rt::Duration close_timeout) {
  // Builds the stream in a fixed order: ids and span, datagram subscriptions, capabilities and
  // limits, reader and writer, then the worker. Broken preconditions, such as a missing ALPN or
  // address, end in a panic and not in an error result.
  std::unique_ptr<QuicStream> s(new QuicStream());
  s->stream_id_ = transport::StreamId::next_id().value;
  // Logged under the caller's current span, since the stream's own span is created just after
  // this.
  ZUL_LOG_INFO(transport::log_target(SpanGuard::current()), "New stream: {}", s->stream_id_);
  auto span = transport::Span::create("QuicStream", {"id", "name"});
  span->record("id", std::to_string(s->stream_id_));
  SpanGuard in(span.get());

  // This is the QUIC stream's id, which the peer knows too; stream_id_ above is a local counter
  // used for logs. It has to be read before the stream is split.
  const std::uint64_t proto_id = stream.handle().id().id.value();
  if (proto_id > ::quic::VarInt::MAX) panic("valid varint");
  s->proto_id_ = proto_id;
  ZUL_LOG_DEBUG(transport::log_target(span.get()), "QUIC stream protocol id: {}", proto_id);

  s->connection_ = guard->connection();
  // Held here and by the writer, so the connection stays open until both the stream object and the
  // writer have let go. guard_ is declared after connection_ and is therefore destroyed before it.
  s->guard_ = guard;
  QuicConnection &c = *s->connection_;
  s->quic_connection_id_ = io::quic_connection_id_from_handle(c);
  s->peer_certificates_ = io::quic_connection_peer_certificate_chain(c);

  // Subscribe with the receiver, then with the sender. The receiver's end
  // removes its entry through the connection when it goes, if the
  // connection is still there.
  std::weak_ptr<QuicConnection> weak = s->connection_;
  // Optionals, because both ends are built inside the callback and handed out through captured
  // references.
  std::optional<datagrams::StreamDatagramReceiver> rx_dgrams;
  std::optional<datagrams::StreamDatagramSender> tx_dgrams;
  auto q = c.query_datagrams([&](datagrams::Sender &sender, datagrams::Receiver &receiver) {
    rx_dgrams.emplace(receiver.subscribe_stream(proto_id, span, [weak](datagrams::StreamProtoId id, std::uint64_t gen) {
      // Locks a weak pointer, so the receiver does not itself keep the connection alive. If the
      // connection is already gone, there is nothing left to unsubscribe from.
      if (auto conn = weak.lock())
        (void)conn->query_datagrams([&](datagrams::Sender &, datagrams::Receiver &r) { r.unsubscribe(id, gen); });
    }));
    tx_dgrams.emplace(sender.subscribe_stream(proto_id, span));
  });
  if (q.is_err()) panic(std::string("valid context type: ") + ::quic::query::display(q.error()));

  const std::string alpn = c.application_protocol();
  if (alpn.empty()) panic("ALPN must be negotiated");
  const std::optional<ApplicationProtocol> protocol = from_bytes(std::string_view(alpn));
  if (!protocol) panic("ALPN must be valid");
  // Unreliable support depends on the negotiated protocol alone.
  const transport::Capabilities caps = supports_datagrams(*protocol)
                                           ? transport::Capabilities(transport::Capabilities::UNRELIABLE_SUPPORT)
                                           : transport::Capabilities::empty();

  // One limits object is shared by the reader and the worker settings, so a later change to it
  // reaches both. It starts at 65536 bytes of body and no payload.
  auto limits = wire::DecoderLimits::create();
  limits->set_max_body_len(0x10000);
  limits->set_max_payload_len(0);

  auto [rx, tx] = std::move(stream).split();
  MessageReader reader(std::move(rx), std::move(*rx_dgrams), limits, span);
  // The stats queue and the drop counter are wired up now because the reader and the datagram
  // sender are moved away below and cannot be reached from here afterwards.
  s->dgram_flow_stats_ = reader.flow_stats_drainer().queue();
  reader.count_send_drops(tx_dgrams->drops());
  auto ahead = std::make_shared<transport::ReadAhead>();
  reader.bound_read_ahead(ahead);
  MessageWriter writer(std::move(tx), std::move(*tx_dgrams), proto_id, guard, span);

  // The values are matched by position, so their order must follow the declaration of Settings.
  transport::WorkerHandle<IoQuicEvent>::Settings settings{
      limits,
      caps,
      {wire::EndpointFeature::ControlMessagesV2},
      {wire::IntermediateFeature::ForcedBasicAlpn, wire::IntermediateFeature::TransportNetworkStats},
      close_timeout,
      span,
      ahead};
  s->handle_ = transport::WorkerHandle<IoQuicEvent>::spawn_worker(std::move(reader), std::move(writer),
                                                                   std::move(settings));
  s->local_ = c.local_addr();
  s->peer_ = c.remote_addr();
  if (!s->local_) panic("local address is available");
  if (!s->peer_) panic("peer address is available");
  return s;
}

QuicStream::QuicStream() = default;
QuicStream::~QuicStream() = default;

// This and the forwarding methods below go through handle_. The reader and writer belong to the
// worker, so no caller touches the QUIC stream directly.
rt::Task<Result<wire::ApplicationMessage, StreamError>> QuicStream::read_message() const {
  return handle_->read_message();
}
rt::Task<Result<Ok, StreamError>> QuicStream::write_message(wire::ApplicationMessage m) const {
  return handle_->write_message(std::move(m));
}
Result<Ok, transport::TryWriteStreamError> QuicStream::try_write_message(wire::ApplicationMessage m) const {
  return handle_->try_write_message(std::move(m));
}
std::size_t QuicStream::write_capacity() const { return handle_->write_capacity(); }
rt::Task<void> QuicStream::close() const { return handle_->close(); }
rt::Task<StreamError> QuicStream::closed() const { return handle_->closed(); }
std::optional<std::string> QuicStream::name() const { return handle_->name(); }
void QuicStream::set_name(std::string_view name) { handle_->set_name(name); }
void QuicStream::mark_peer_as_trusted() const { handle_->mark_peer_as_trusted(); }
transport::Capabilities QuicStream::capabilities() const { return handle_->capabilities(); }
transport::Features &QuicStream::features() const { return *handle_->features(); }
QuicConnectionMetrics QuicStream::quic_connection_metrics() const { return io::quic_connection_metrics(*connection_); }

void QuicStream::set_num_intermediate_hops(std::uint16_t n) const {
  transport::set_num_intermediate_hops_logged(*handle_->estimator(), handle_->span().get(), n);
}

transport::EndToEndRtt QuicStream::end_to_end_rtt() const {
  // The count is taken as nanoseconds and split into seconds and remainder: 1,250,000,000 gives 1
  // s and 250,000,000 ns. The estimator gets this connection's smoothed RTT as the local part of
  // the path.
  const auto ns = quic_connection_metrics().smoothed_rtt_duration().count();
  const wire::Duration local{static_cast<std::uint64_t>(ns) / 1'000'000'000ull,
                             static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000ull)};
  SpanGuard in(handle_->span().get());
  return handle_->estimator()->end_to_end_rtt(local);
}

std::string QuicStream::debug_text() const {
  return "QuicStream { stream_id: " + std::to_string(stream_id_) +
         ", quic_connection_id: " + std::to_string(quic_connection_id_.value) + " }";
}

}  // namespace wuk::quic

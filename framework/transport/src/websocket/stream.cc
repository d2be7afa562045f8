#include "wuk/websocket/stream.h"
#include "websocket/metrics_monitor.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "websocket/error_mapping.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/websocket/handshake.h"

namespace wuk::websocket {

using transport::InnerRead;
using transport::LogLevel;
using transport::SpanGuard;
using transport::StreamError;
using transport::WriteResult;

namespace {

// One task for the whole process frees the kept buffers nobody took again
// in time, and gives the memory back to the system: a connection that
// received a burst and went quiet holds nothing of it for long.
std::atomic<bool> sweeping{false};

rt::Task<void> sweep_kept_buffers() {
  for (;;) {
    const std::size_t before = BufferRecycler::kept_bytes();
    const std::optional<BufferRecycler::Clock::time_point> next = BufferRecycler::sweep();
#if defined(__GLIBC__)
    if (BufferRecycler::kept_bytes() < before) malloc_trim(0);
#endif
    if (next) {
      co_await rt::sleep_until(*next);
      continue;
    }
    // Nothing kept: the task ends, unless a buffer came back meanwhile
    // (its giver saw this task still running and started none).
    sweeping.store(false);
    if (BufferRecycler::kept_bytes() == 0 || sweeping.exchange(true)) co_return;
  }
}

void sweep_later() {
  if (!sweeping.exchange(true)) rt::spawn_on_runtime(sweep_kept_buffers()).detach();
}

// The bytes of a binary message; a large one's buffer goes back to the
// recycler when the last slice of it is dropped.
Bytes binary_bytes(std::vector<std::uint8_t> data, const std::shared_ptr<BufferRecycler> &recycler) {
  if (!recycler || data.size() < FrameDecoder::kReadInPlaceFrom) return Bytes::from_vector(std::move(data));
  auto *v = new std::vector<std::uint8_t>(std::move(data));
  std::shared_ptr<const void> owner(v, [r = recycler](std::vector<std::uint8_t> *p) {
    r->give(std::move(*p));
    delete p;
    sweep_later();
  });
  return Bytes::from_shared(v->data(), v->size(), std::move(owner));
}

StreamError timed_out() {
  ZUL_LOG_DEBUG(wuk::transport::log_target(SpanGuard::current()), "Websocket timeout expired");
  return StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::TimedOut);
}
}  // namespace

WebSocketReader::WebSocketReader(WebSocketSplitStream stream, std::shared_ptr<wire::DecoderLimits> limits,
                                 std::optional<rt::Duration> idle_timeout, std::shared_ptr<transport::Span> span,
                                 std::shared_ptr<BufferRecycler> recycler, std::shared_ptr<transport::ReadAhead> ahead,
                                 std::shared_ptr<SentClock> sent)
    : stream_(std::move(stream)),
      decoder_(std::move(limits), wire::DeliveryMetadata::Dropped),
      span_(std::move(span)),
      recycler_(std::move(recycler)),
      ahead_(std::move(ahead)),
      sent_(std::move(sent)) {
  if (idle_timeout) {
    idle_.emplace(*idle_timeout);
    ping_.emplace(*idle_timeout / 3);
    if (sent_) {
      own_period_ = *idle_timeout / 3;
      own_ping_.emplace(sent_->last() + own_period_);
    }
  }
}

bool WebSocketReader::own_ping_due(rt::Instant now, rt::Context *cx) {
  if (!own_ping_) return false;
  const rt::Instant due = sent_->last() + own_period_;
  if (now >= due) {
    // Marked here too: the writer takes the ping a moment later.
    sent_->mark(now);
    return true;
  }
  if (cx != nullptr) {
    own_ping_->reset(due);
    (void)own_ping_->poll(*cx);
  }
  return false;
}

rt::Poll<InnerRead<IoWebSocketEvent>> WebSocketReader::poll_read(rt::Context &cx) {
  using R = InnerRead<IoWebSocketEvent>;
  SpanGuard guard(span_.get());
  for (;;) {
    // Every complete transport message already buffered goes first.
    auto d = decoder_.next_message();
    if (auto *m = std::get_if<wire::TransportMessage>(&d)) {
      if (ahead_ && m->application()) ahead_->added(transport::ReadAhead::size_of(*m->application()));
      return R(std::move(*m));
    }
    if (auto *e = std::get_if<wire::DecoderError>(&d)) return R(transport::map_decoder_error_and_log(*e));
    // The consumer is a bound behind: nothing more is read until it takes
    // some (its read wakes this worker). The timers of the peer's silence
    // wait too (what it sent meanwhile waits unread, so its silence cannot
    // be told); this side's own silence still gets its ping.
    if (ahead_ && !ahead_->may_read(cx.waker())) {
      if (own_ping_due(rt::Clock::now(), &cx)) return R(IoWebSocketEvent{});
      return rt::pending;
    }

    // A large message went out with the last call and this connection has
    // no released buffer for the next one: the consumer is behind. Before
    // reading on, give it one turn on this worker (it was woken with the
    // message), so that it can drop that message and its buffer can take
    // the next one: otherwise every message of a burst arrives in fresh
    // memory, page faults and all, while the consumer waits for the
    // reader to stop.
    if (yield_for_consumer_) {
      yield_for_consumer_ = false;
      if (recycler_ && recycler_->kept() == 0) {
        cx.waker().wake();
        return rt::pending;
      }
    }
    // This side's own silence needs a ping even while input keeps coming.
    if (own_ping_due(rt::Clock::now(), nullptr)) return R(IoWebSocketEvent{});
    auto p = stream_.poll_next(cx);
    if (p.is_pending()) {
      if (idle_ && idle_->poll_tick(cx)) return R(timed_out());
      if (ping_ && ping_->poll_tick(cx)) return R(IoWebSocketEvent{});
      if (own_ping_due(rt::Clock::now(), &cx)) return R(IoWebSocketEvent{});
      return rt::pending;
    }
    // Whatever arrived (a ping or a pong too) postpones both the next ping
    // for the peer's silence and the idle error: one clock reading serves
    // both timers.
    if (idle_ || ping_) {
      const rt::Instant now = rt::Clock::now();
      if (idle_) idle_->restart_at(now);
      if (ping_) ping_->restart_at(now);
    }
    auto r = p.take();
    if (r.is_err()) return R(map_websocket_stream_error(std::move(r.error())));
    if (!r.value()) return R(StreamError::interrupted("stream ended"));
    Message &m = *r.value();
    switch (m.kind) {
      case Message::Kind::Text:
        ZUL_LOG_WARN(wuk::transport::log_target(span_.get()), "Received an unexpected websocket message type (text)");
        // The peer learns why: data of a kind this end does not take.
        stream_.close_with(close_code::kUnsupported);
        return R(StreamError::protocol_closed(Origin::Local, wire::StreamProtocolCode::InvalidMessage));
      case Message::Kind::Close: {
        const std::string reason = m.close ? m.close->reason : std::string();
        const std::uint16_t code = m.close ? m.close->code : close_code::kNoStatus;
        return R(StreamError::interrupted("websocket connection closed: " + reason + (reason.empty() ? "" : " ") +
                                          "(code: " + std::to_string(code) + ")"));
      }
      case Message::Kind::Ping:
      case Message::Kind::Pong:
        continue;
      case Message::Kind::Binary:
        if (m.owner) {  // a slice of the WebSocket decoder's buffer: shared, not copied
          decoder_.accumulate(Bytes::from_shared(m.shared.data(), m.shared.size(), std::move(m.owner)));
        } else {
          yield_for_consumer_ = recycler_ && m.data.size() >= FrameDecoder::kReadInPlaceFrom;
          decoder_.accumulate(binary_bytes(std::move(m.data), recycler_));
        }
        continue;
    }
  }
}

WebSocketWriter::WebSocketWriter(WebSocketSplitSink sink, std::optional<rt::Duration> idle_timeout,
                                 std::shared_ptr<SentClock> sent)
    : sink_(std::move(sink)), encoder_(wire::DeliveryMetadata::Dropped), sent_(std::move(sent)) {
  if (idle_timeout) write_timer_.emplace(*idle_timeout);
}

rt::Poll<WriteResult> WebSocketWriter::with_write_timeout(rt::Context &cx, rt::Poll<WsResult> r) {
  if (write_timer_ && !timer_running_) {
    write_timer_->restart();
    timer_running_ = true;
  }
  if (r.is_pending()) {
    if (write_timer_ && write_timer_->poll_tick(cx)) {
      timer_running_ = false;
      return WriteResult(err(timed_out()));
    }
    return rt::pending;
  }
  timer_running_ = false;
  auto v = r.take();
  if (v.is_err()) return WriteResult(err(map_websocket_stream_error(std::move(v.error()))));
  return WriteResult(ok);
}

rt::Poll<WriteResult> WebSocketWriter::poll_ready(rt::Context &cx) {
  return with_write_timeout(cx, sink_.poll_ready(cx));
}

WriteResult WebSocketWriter::start_write(transport::MessageOrEvent<IoWebSocketEvent> item) {
  if (sent_) sent_->mark();
  if (item.is_event()) {
    slot_ = Message::ping();
    return ok;
  }
  encoder_.encode(*item.message());
  head_pending_ = true;
  const auto &chunks = encoder_.chunks();
  payload_pending_ = false;
  for (std::size_t i = encoder_.split(); i < chunks.size(); ++i) payload_pending_ |= chunks[i].size() != 0;
  return ok;
}

WsResult WebSocketWriter::send_chunks(std::size_t from, std::size_t to) {
  const auto &chunks = encoder_.chunks();
  // The payload's chunks are shares of the caller's bytes: the connection
  // may hold a large one instead of copying it. (The header chunk views
  // the encoder's own block, which the next message reuses.) A smaller one
  // is copied into the send buffer as soon as the slot is handed on, which
  // happens before the encoder is used again: it goes as views, like the
  // header, without taking and dropping a share of every chunk (the
  // payload's count is also touched by the caller's thread).
  if (from == encoder_.split()) {
    std::size_t len = 0;
    for (std::size_t i = from; i < to; ++i) len += chunks[i].size();
    if (len >= WebSocket::kHoldPayloadFrom)
      return sink_.start_send_binary(std::span<const Bytes>(chunks).subspan(from, to - from));
  }
  parts_.clear();
  for (std::size_t i = from; i < to; ++i) parts_.emplace_back(chunks[i].data(), chunks[i].size());
  return sink_.start_send_binary(parts_);
}

rt::Poll<WriteResult> WebSocketWriter::poll_write(rt::Context &cx) { return poll_frame(cx, true); }

rt::Poll<WriteResult> WebSocketWriter::poll_write_unflushed(rt::Context &cx) { return poll_frame(cx, false); }

rt::Poll<WriteResult> WebSocketWriter::poll_frame(rt::Context &cx, bool flush) {
  if (slot_) {
    auto r = sink_.start_send(*slot_);
    slot_.reset();
    if (r.is_err()) return WriteResult(err(map_websocket_stream_error(std::move(r.error()))));
  }
  if (head_pending_) {
    head_pending_ = false;
    auto r = send_chunks(0, encoder_.split());
    if (r.is_err()) {
      payload_pending_ = false;
      return WriteResult(err(map_websocket_stream_error(std::move(r.error()))));
    }
  }
  if (payload_pending_) {
    auto ready = with_write_timeout(cx, sink_.poll_ready(cx));
    if (ready.is_pending()) return rt::pending;
    payload_pending_ = false;
    if (ready.value().is_err()) return ready;
    auto r = send_chunks(encoder_.split(), encoder_.chunks().size());
    if (r.is_err()) return WriteResult(err(map_websocket_stream_error(std::move(r.error()))));
  }
  if (!flush) {
    // Framed into the connection's buffer once the sending half's slot is
    // empty (its parts point into the encoder, which the next message
    // reuses): the next message's write flushes it (the connection hands
    // its buffer on above 128 KiB by itself).
    auto ready = with_write_timeout(cx, sink_.poll_ready(cx));
    if (ready.is_pending()) return rt::pending;
    return ready;
  }
  return with_write_timeout(cx, sink_.poll_flush(cx));
}

rt::Poll<WriteResult> WebSocketWriter::poll_finish(rt::Context &cx) {
  return with_write_timeout(cx, sink_.poll_close(cx));
}

Result<std::unique_ptr<WebSocketStream>, std::error_code> WebSocketStream::create(
    WebSocket ws, rt::Duration idle_timeout, rt::Duration close_timeout,
    std::optional<tls::CertificateChain> peer_certificates, TcpFacts tcp, std::optional<ClientOrigin> client_origin) {
  std::unique_ptr<WebSocketStream> s(new WebSocketStream());
  s->stream_id_ = transport::StreamId::next_id().value;
  ZUL_LOG_INFO(wuk::transport::log_target(SpanGuard::current()), "New stream: {}", s->stream_id_);
  auto span = transport::Span::create("WebSocketStream", {"id", "name"});
  span->record("id", std::to_string(s->stream_id_));
  SpanGuard guard(span.get());
  auto limits = wire::DecoderLimits::create();
  std::optional<rt::Duration> idle;
  if (idle_timeout.count() != 0) idle = idle_timeout;
  // The socket beneath the TLS layers (and beneath a proxy's TLS tunnel).
  if (const net::TcpNetworkStream *below = ws.io().tcp_network_stream()) {
    auto nodelay = below->is_nodelay();
    if (nodelay.is_err()) return err(nodelay.error().code());
    if (!nodelay.value()) {
      // Every transport socket has it set; refused rather than stopping.
      ZUL_LOG_WARN(wuk::transport::log_target(span.get()), "TCP_NODELAY is not set on the connection");
      return err(std::make_error_code(std::errc::operation_not_supported));
    }
    auto local = below->local_address();
    if (local.is_err()) return err(local.error().code());
    auto peer = below->peer_address();
    if (peer.is_err()) return err(peer.error().code());
    auto metrics = below->tcp_socket_metrics_handle();
    if (metrics.is_err()) return err(metrics.error().code());
    tcp.local = local.value();
    tcp.peer = peer.value();
    tcp.metrics = std::make_shared<net::TcpSocketMetricsHandle>(std::move(metrics.value()));
  }
  s->peer_certificates_ = std::move(peer_certificates);
  s->tcp_ = std::move(tcp);
  s->client_origin_ = client_origin;
  if (s->tcp_.local) ZUL_LOG_DEBUG(wuk::transport::log_target(span.get()), "Local address: {}", s->tcp_.local->to_string());
  if (s->tcp_.peer) ZUL_LOG_DEBUG(wuk::transport::log_target(span.get()), "Peer address: {}", s->tcp_.peer->to_string());
  auto recycler = std::make_shared<BufferRecycler>();
  ws.set_recycler(recycler);
  ws.set_shared_buffers(true);
  auto halves = split_websocket(std::move(ws));
  s->split_ = halves.handle;
  // The messages read ahead of the consumer are bounded in bytes, not only
  // in number by the reader worker: 1,024 messages of 64 KiB a flooding
  // peer sent were 67 MB held here (a server's collaborator lists).
  auto ahead = std::make_shared<transport::ReadAhead>();
  // What the writer sends keeps the peer from idling this side out; a side
  // that only receives pings it (a server's flood of lists took 10 s with
  // nothing said back, and the server gave the session up as idle).
  auto sent = std::make_shared<SentClock>();
  transport::WorkerHandle<IoWebSocketEvent>::Settings settings{limits, {}, {}, {}, close_timeout, span, ahead};
  s->handle_ = transport::WorkerHandle<IoWebSocketEvent>::spawn_worker(
      WebSocketReader(std::move(halves.stream), limits, idle, span, std::move(recycler), std::move(ahead), sent),
      WebSocketWriter(std::move(halves.sink), idle, sent), std::move(settings));
  if (s->tcp_.metrics) spawn_monitor_metrics(s->tcp_.metrics, s->handle_->closed(), span);
  return s;
}

Result<net::TcpSocketMetrics, net::IoError> WebSocketStream::tcp_connection_metrics() const {
  if (!tcp_.metrics) return err(net::IoError(net::IoErrorKind::Unsupported, "no TCP connection beneath the stream"));
  return tcp_.metrics->retrieve_tcp_socket_metrics();
}

void WebSocketStream::mark_peer_as_trusted() const {
  handle_->mark_peer_as_trusted();
  // The WebSocket limit: the largest transport message plus its 8-byte header.
  split_->set_max_message_size(kTrustedMaxMessageSize);
}

void WebSocketStream::set_num_intermediate_hops(std::uint16_t n) const {
  transport::set_num_intermediate_hops_logged(*handle_->estimator(), handle_->span().get(), n);
}

transport::EndToEndRtt WebSocketStream::end_to_end_rtt() const {
  // The direct RTT is the kernel's smoothed RTT of the TCP connection.
  wire::Duration direct{};
  if (tcp_.metrics) {
    auto m = tcp_.metrics->retrieve_tcp_socket_metrics();
    if (m.is_err()) {
      ZUL_LOG_WARN(wuk::transport::log_target(handle_->span().get()), "Cannot retrieve end-to-end RTT: {}", m.error().display());
      return transport::EndToEndRtt{};  // undetermined
    }
    const auto ms = static_cast<std::uint64_t>(m.value().smoothed_rtt_ms);
    direct = wire::Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1000000)};
  }
  SpanGuard guard(handle_->span().get());
  return handle_->estimator()->end_to_end_rtt(direct);
}

}  // namespace wuk::websocket

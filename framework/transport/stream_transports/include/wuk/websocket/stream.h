// The transport stream over one WebSocket connection: a reader worker and a
// writer worker over the connection's split halves. Each transport message
// travels as one binary WebSocket message (header, body padded to 8 bytes)
// and, when it has a payload, a second one with the payload; the receiving
// side joins every binary payload into one byte sequence. Keep-alive pings
// after a third of the idle timeout, an error after a whole idle timeout of
// silence or of a blocked write.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "wuk/net/addr.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/network_stream.h"
#include "wuk/stream/worker_handle.h"
#include "wuk/websocket/connection.h"
#include "wuk/websocket/handshake.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

namespace wuk::websocket {

// What the reader asks the writer to send.
struct IoWebSocketEvent {
  std::string debug_text() const { return "SendPing"; }
};

// A periodic timer whose late ticks move the following ones back.
class IdleTimer {
 public:
  explicit IdleTimer(rt::Duration period) : period_(period), sleep_(rt::Clock::now() + period) {}
  void restart() { restart_at(rt::Clock::now()); }
  // Restarts as of `now` (one clock reading shared by several timers).
  void restart_at(rt::Instant now) { sleep_.reset(now + period_); }
  // Ticked: the period passed since the last restart (the timer restarts).
  bool poll_tick(rt::Context &cx) {
    if (sleep_.poll(cx).is_pending()) return false;
    restart();
    (void)sleep_.poll(cx);  // registers for the next tick
    return true;
  }

 private:
  rt::Duration period_;
  rt::Sleep sleep_;
};

// When this side last gave its peer something to read (a frame of the
// writer's, a ping included), shared by the writer, which marks it, and
// the reader, whose keepalive pings when this side has said nothing for a
// third of the idle time-out.
class SentClock {
 public:
  void mark(rt::Instant now = rt::Clock::now()) noexcept {
    at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  rt::Instant last() const noexcept { return rt::Instant(rt::Clock::duration(at_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<rt::Clock::rep> at_{rt::Clock::now().time_since_epoch().count()};
};

class WebSocketReader {
 public:
  // Large messages' buffers go back to the recycler once their last user
  // drops them (none: they are freed). With `ahead`, the connection is read
  // no further while the messages read ahead of the stream's reads reach
  // its byte bound: a peer that sends faster than the consumer takes waits
  // in its own send queue and the kernel's, not in this process's memory.
  WebSocketReader(WebSocketSplitStream stream, std::shared_ptr<wire::DecoderLimits> limits,
                  std::optional<rt::Duration> idle_timeout, std::shared_ptr<transport::Span> span,
                  std::shared_ptr<BufferRecycler> recycler = nullptr,
                  std::shared_ptr<transport::ReadAhead> ahead = nullptr, std::shared_ptr<SentClock> sent = nullptr);
  rt::Poll<transport::InnerRead<IoWebSocketEvent>> poll_read(rt::Context &cx);
  // The halves' lock and the TLS session take polls from any thread, one
  // at a time: a caller may read it itself.
  static constexpr bool may_be_read_by_callers() { return true; }

 private:
  // A ping is due: this side has sent nothing for the ping period. The
  // peer's idle time-out counts only what it hears from this side, so a
  // side that only receives (a flood, or a download, whose every arrival
  // puts off the ping for silence) still pings. With a context: when none
  // is due yet, the task is woken when one is.
  bool own_ping_due(rt::Instant now, rt::Context *cx);
  WebSocketSplitStream stream_;
  wire::Decoder<wire::PaddingOnlyBody> decoder_;
  std::optional<IdleTimer> idle_;
  std::optional<IdleTimer> ping_;
  std::shared_ptr<transport::Span> span_;
  std::shared_ptr<BufferRecycler> recycler_;
  std::shared_ptr<transport::ReadAhead> ahead_;
  std::shared_ptr<SentClock> sent_;
  rt::Duration own_period_{};
  std::optional<rt::Sleep> own_ping_;
  // The last call handed on a message in a buffer of its own.
  bool yield_for_consumer_ = false;
};

class WebSocketWriter {
 public:
  WebSocketWriter(WebSocketSplitSink sink, std::optional<rt::Duration> idle_timeout,
                  std::shared_ptr<SentClock> sent = nullptr);
  rt::Poll<transport::WriteResult> poll_ready(rt::Context &cx);
  transport::WriteResult start_write(transport::MessageOrEvent<IoWebSocketEvent> item);
  rt::Poll<transport::WriteResult> poll_write(rt::Context &cx);
  // The item framed into the connection's buffer without a flush: another
  // message is queued behind it, whose write flushes both.
  rt::Poll<transport::WriteResult> poll_write_unflushed(rt::Context &cx);
  rt::Poll<transport::WriteResult> poll_finish(rt::Context &cx);

 private:
  rt::Poll<transport::WriteResult> poll_frame(rt::Context &cx, bool flush);
  rt::Poll<transport::WriteResult> with_write_timeout(rt::Context &cx, rt::Poll<WsResult> r);
  WsResult send_chunks(std::size_t from, std::size_t to);
  WebSocketSplitSink sink_;
  wire::Encoder<wire::PaddingOnlyBody> encoder_;
  std::optional<Message> slot_;
  // The encoded transport message still to be framed: its header and body,
  // then its payload, each one WebSocket message built straight from the
  // encoder's chunks.
  bool head_pending_ = false;
  bool payload_pending_ = false;
  std::vector<std::span<const std::uint8_t>> parts_;
  std::optional<IdleTimer> write_timer_;
  bool timer_running_ = false;
  std::shared_ptr<SentClock> sent_;
};

// The TCP connection's addresses and a metrics handle on it, for a
// connection whose socket the TLS layer cannot name (creation reads them
// from the socket under TLS whenever there is one).
struct TcpFacts {
  std::optional<net::SocketAddr> local;
  std::optional<net::SocketAddr> peer;
  std::shared_ptr<const net::TcpRetrieverSocketMetrics> metrics;
};

class WebSocketStream final : public transport::NetworkStream {
 public:
  // Runs inside the transport runtime (it spawns the workers and the TCP
  // metrics monitor). A socket under the TLS layer without TCP_NODELAY is
  // refused (operation_not_supported); its addresses and metrics handle
  // come from that socket.
  static Result<std::unique_ptr<WebSocketStream>, std::error_code> create(
      WebSocket ws, rt::Duration idle_timeout, rt::Duration close_timeout,
      std::optional<tls::CertificateChain> peer_certificates = std::nullopt, TcpFacts tcp = {},
      std::optional<ClientOrigin> client_origin = std::nullopt);
  // Where the client connected from, as the nearest proxy reported it
  // (server side only; unverified, see ClientOrigin).
  const std::optional<ClientOrigin> &client_origin() const { return client_origin_; }
  const TcpFacts &tcp_facts() const { return tcp_; }
  // The kernel's current statistics of the TCP connection.
  Result<net::TcpSocketMetrics, net::IoError> tcp_connection_metrics() const;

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
  void mark_peer_as_trusted() const override;
  transport::Capabilities capabilities() const override { return handle_->capabilities(); }
  std::optional<tls::CertificateChain> peer_certificates() const override { return peer_certificates_; }
  void set_num_intermediate_hops(std::uint16_t n) const override;
  transport::EndToEndRtt end_to_end_rtt() const override;
  std::string debug_text() const override { return "WebSocketStream { stream_id: " + std::to_string(stream_id_) + " }"; }
  transport::Features &features() const override { return *handle_->features(); }
  std::uint64_t stream_id() const { return stream_id_; }

 private:
  WebSocketStream() = default;
  std::unique_ptr<transport::WorkerHandle<IoWebSocketEvent>> handle_;
  std::optional<WebSocketSplitHandle> split_;
  std::optional<tls::CertificateChain> peer_certificates_;
  std::uint64_t stream_id_ = 0;
  TcpFacts tcp_;
  std::optional<ClientOrigin> client_origin_;
};

}  // namespace wuk::websocket

// The per-connection context, its metrics snapshot and monitor, the
// queries through a connection handle, and the connection's DATAGRAM
// provider.
#include "quic/context.h"

#include <cmath>

#include <zul/log.hpp>

#include "quic/quic_connection.h"
#include "quic/quic_subscriber.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"

namespace wuk::quic {

namespace {
std::atomic<std::uint64_t> context_next_connection_id{0};

double context_millis(const ::quic::Duration &d) {
  return (static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9) * 1000.0;
}

std::chrono::nanoseconds context_ms_to_duration(double ms) {
  if (!(ms > 0)) return std::chrono::nanoseconds(0);
  const double ns = std::round(ms * 1e6);
  if (ns >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}
}  // namespace

QuicConnectionId QuicConnectionId::next_id() noexcept {
  return QuicConnectionId{context_next_connection_id.fetch_add(1, std::memory_order_relaxed)};
}

namespace {
// Free coroutines holding the slot: the handle a caller awaits on may be a
// temporary.
rt::Task<::quic::connection::Error> context_await_close(
    std::shared_ptr<wuk::SetOnce<::quic::connection::Error>> slot) {
  auto got = slot->get();
  const ::quic::connection::Error &e = co_await std::move(got);
  co_return e;
}

rt::Task<void> context_await_flag(std::shared_ptr<wuk::SetOnce<bool>> slot) {
  auto got = slot->get();
  co_await std::move(got);
}
}  // namespace

rt::Task<::quic::connection::Error> ConnectionCloseError::get() const { return context_await_close(slot_); }

rt::Task<void> HandshakeConfirmed::wait() const { return context_await_flag(slot_); }

// ---- gauges -----------------------------------------------------------------

void QuicPathGauges::set_rtt(::quic::Duration d) {
  rtt = d;
  if (!complete && smoothed_rtt && cwnd != 0 && mtu != 0) complete = true;
}

void QuicPathGauges::set_smoothed_rtt(::quic::Duration d) {
  smoothed_rtt = d;
  if (!complete && rtt && cwnd != 0 && mtu != 0) complete = true;
}

void QuicPathGauges::set_cwnd(std::uint64_t v) {
  cwnd = v;
  if (!complete && rtt && smoothed_rtt && mtu != 0) complete = true;
}

void QuicPathGauges::set_mtu(std::uint16_t v) {
  mtu = v;
  if (!complete && rtt && smoothed_rtt && cwnd != 0) complete = true;
}

// ---- metrics ----------------------------------------------------------------

std::chrono::nanoseconds QuicConnectionMetrics::rtt_duration() const { return context_ms_to_duration(rtt); }
std::chrono::nanoseconds QuicConnectionMetrics::smoothed_rtt_duration() const {
  return context_ms_to_duration(smoothed_rtt);
}

void QuicConnectionMetrics::feed_into(transport::MetricsTracker &t) const {
  t.update<transport::Rtt>(rtt);
  t.update<transport::SmoothedRtt>(smoothed_rtt);
  t.update<transport::Cwnd>(cwnd);
  t.update<transport::Mtu>(mtu);
  t.update<transport::PacketsSent>(packets_sent);
  t.update<transport::PacketsLost>(packets_lost);
  t.update<transport::PacketsReceived>(packets_received);
  t.update<transport::BytesSent>(bytes_sent);
  t.update<transport::BytesLost>(bytes_lost);
  t.update<transport::BytesReceived>(bytes_received);
  t.update<transport::CongestionEvents>(congestion_events);
}

std::string QuicConnectionMetrics::display() const {
  const auto whole_ms = [](double ms) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(context_ms_to_duration(ms)).count());
  };
  return "QuicConnectionMetrics { RTT [ms]: " + whole_ms(rtt) + ", Smoothed RTT [ms]: " + whole_ms(smoothed_rtt) +
         ", CWND [bytes]: " + std::to_string(cwnd) + ", MTU [bytes]: " + std::to_string(mtu) +
         ", Packets Sent [#]: " + std::to_string(packets_sent) + ", Packets Recv [#]: " +
         std::to_string(packets_received) + ", Packets Lost [#]: " + std::to_string(packets_lost) +
         ", Bytes Sent [bytes]: " + std::to_string(bytes_sent) + ", Bytes Recv [bytes]: " +
         std::to_string(bytes_received) + ", Bytes Lost [bytes]: " + std::to_string(bytes_lost) +
         ", Congestion Events [#]: " + std::to_string(congestion_events) + " }";
}

// ---- context ----------------------------------------------------------------

ConnectionContext::ConnectionContext(QuicConnectionId id) : s_(std::make_shared<State>()) { s_->id = id; }

void ConnectionContext::retire_path(std::uint64_t path_id) {
  auto it = s_->path_gauges.find(path_id);
  if (it == s_->path_gauges.end()) return;
  if (it->second.complete) s_->retired_path_gauges = it->second;
  s_->path_gauges.erase(it);
}

QuicConnectionMetrics ConnectionContext::metrics_of_active_path() const {
  const QuicPathGauges *g = nullptr;
  if (s_->active_path_id) {
    auto it = s_->path_gauges.find(*s_->active_path_id);
    if (it != s_->path_gauges.end() && it->second.complete && it->second.rtt) g = &it->second;
  }
  if (!g && s_->retired_path_gauges) g = &*s_->retired_path_gauges;
  QuicConnectionMetrics m;
  // Neither usable: the counters alone, with zero gauges.
  if (g) {
    if (g->rtt) m.rtt = context_millis(*g->rtt);
    if (g->smoothed_rtt) m.smoothed_rtt = context_millis(*g->smoothed_rtt);
    m.cwnd = g->cwnd;
    m.mtu = g->mtu;
  }
  const Counters &c = s_->counters;
  m.packets_sent = c.packets_sent;
  m.packets_received = c.packets_received;
  m.packets_lost = c.packets_lost;
  m.bytes_sent = c.bytes_sent;
  m.bytes_received = c.bytes_received;
  m.bytes_lost = c.bytes_lost;
  m.congestion_events = c.congestion_events;
  return m;
}

// ---- queries through a handle ---------------------------------------------

namespace io {
namespace {
template <class T>
T context_query(QuicConnection &c, const std::function<T(ConnectionContext &)> &f) {
  std::optional<T> out;
  auto r = c.query_context([&](ConnectionContext &ctx) { out.emplace(f(ctx)); });
  if (r.is_err()) panic(std::string("valid context type: ") + ::quic::query::display(r.error()));
  return std::move(*out);
}
}  // namespace

QuicConnectionId quic_connection_id_from_handle(QuicConnection &c) {
  return context_query<QuicConnectionId>(c, [](ConnectionContext &x) { return x.id(); });
}
ConnectionCloseError quic_connection_close_error(QuicConnection &c) {
  return context_query<ConnectionCloseError>(c, [](ConnectionContext &x) { return x.close_error(); });
}
HandshakeConfirmed quic_connection_handshake_confirmed(QuicConnection &c) {
  return context_query<HandshakeConfirmed>(c, [](ConnectionContext &x) { return x.handshake_confirmed(); });
}
std::optional<tls::CertificateChain> quic_connection_peer_certificate_chain(QuicConnection &c) {
  return context_query<std::optional<tls::CertificateChain>>(
      c, [](ConnectionContext &x) { return x.peer_certificate_chain(); });
}
QuicConnectionMetrics quic_connection_metrics(QuicConnection &c) {
  return context_query<QuicConnectionMetrics>(c, [](ConnectionContext &x) { return x.metrics_of_active_path(); });
}
}  // namespace io

// ---- metrics monitor ------------------------------------------------------

namespace {
constexpr rt::Duration kContextSamplePeriod = std::chrono::seconds(1);
constexpr rt::Duration kContextReportPeriod = std::chrono::seconds(30);

// At every wake-up the close is looked at first, then the sampling timer,
// then the report timer; a late tick starts the next period from itself.
class QuicMonitorMetrics {
 public:
  QuicMonitorMetrics(ConnectionHandle c, ConnectionCloseError close, std::shared_ptr<transport::Span> span)
      : c_(std::move(c)), closed_(close.get()), span_(std::move(span)) {}

  rt::Poll<void> poll(rt::Context &cx) {
    if (!sample_) {
      const auto now = rt::Clock::now();
      sample_.emplace(now + kContextSamplePeriod);
      report_.emplace(now + kContextReportPeriod);
    }
    for (;;) {
      if (closed_.poll(cx).ready()) {
        io::quic_connection_metrics(*c_).feed_into(tracker_);
        report();
        return rt::ready();
      }
      if (sample_->poll(cx).ready()) {
        io::quic_connection_metrics(*c_).feed_into(tracker_);
        sample_->reset(rt::Clock::now() + kContextSamplePeriod);
        continue;
      }
      if (report_->poll(cx).ready()) {
        report();
        report_->reset(rt::Clock::now() + kContextReportPeriod);
        continue;
      }
      return rt::pending;
    }
  }

 private:
  void report() { ZUL_LOG_INFO(transport::log_target(span_.get()), "{}", tracker_.report()); }
  ConnectionHandle c_;
  rt::Task<::quic::connection::Error> closed_;
  std::shared_ptr<transport::Span> span_;
  std::optional<rt::Sleep> sample_, report_;
  transport::MetricsTracker tracker_;
};
}  // namespace

void spawn_monitor_metrics(ConnectionHandle connection, std::shared_ptr<transport::Span> span) {
  ConnectionCloseError close = io::quic_connection_close_error(*connection);
  log::Span inner = span ? span->inner() : log::Span();
  rt::spawn(rt::into_task(worker::Instrumented(QuicMonitorMetrics(std::move(connection), close, std::move(span)),
                                               inner)))
      .detach();
}

// ---- DATAGRAM provider ------------------------------------------------------

std::size_t empty_one_rtt_datagram_room(std::size_t max_datagram, std::size_t dcid_len) noexcept {
  // Short header: first byte, destination ID, a packet number of up to 4
  // bytes; the AEAD tag.
  const std::size_t overhead = 1 + dcid_len + 4 + 16;
  return datagrams::datagram_payload_room(max_datagram > overhead ? max_datagram - overhead : 0);
}

namespace {
class ContextEncoderPacket final : public datagrams::DatagramPacket {
 public:
  explicit ContextEncoderPacket(::quic::EncoderBuffer &b) : b_(b) {}
  std::size_t remaining_capacity() const override { return b_.remaining_capacity(); }
  bool write_datagram_frame(std::span<const std::uint8_t> payload, bool last) override {
    const std::size_t need = 1 + (last ? 0 : ::quic::VarInt::size_of(payload.size())) + payload.size();
    if (need > b_.remaining_capacity()) return false;
    if (last) {
      b_.write_u8(0x30);
    } else {
      b_.write_u8(0x31);
      b_.write_varint(::quic::VarInt::unchecked(payload.size()));
    }
    b_.write_bytes(::quic::Bytes(payload.data(), payload.size()));
    ++written;
    return true;
  }
  std::size_t written = 0;

 private:
  ::quic::EncoderBuffer &b_;
};
}  // namespace

ConnectionDatagrams::ConnectionDatagrams(std::function<void()> wake, std::size_t initial_packet_room)
    : sender_(std::move(wake), 0, initial_packet_room) {}

std::size_t ConnectionDatagrams::on_transmit(::quic::EncoderBuffer &buf, std::uint64_t peer_max_frame_size) {
  // The peer's limit covers the whole frame, its type and length too; and
  // no datagram carries more than the peer's max_udp_payload_size (the
  // connection's figure, from both of the peer's parameters).
  sender_.set_max_datagram_payload(std::min(payload_limit(peer_max_frame_size, UINT64_MAX), max_datagram_payload()));
  ContextEncoderPacket packet(buf);
  sender_.on_transmit(packet);
  return packet.written;
}

void ConnectionDatagrams::on_datagram(::quic::Bytes data) { receiver_.on_datagram(data); }

void ConnectionDatagrams::on_connection_error(const ConnectionError &e) {
  sender_.on_connection_error(e);
  receiver_.on_connection_error(e);
}

::quic::DatagramProvider datagram_provider() {
  return [](std::function<void()> wake) -> std::unique_ptr<::quic::connection::DatagramEndpoint> {
    // 1228-byte datagrams (the endpoint's MTU) and 16-byte IDs at most.
    return std::make_unique<ConnectionDatagrams>(std::move(wake), empty_one_rtt_datagram_room(1228, 20));
  };
}

// ---- a connection of the library's endpoint -------------------------------

std::optional<net::SocketAddr> to_net_addr(const ::quic::SocketAddress &a) { return net::SocketAddr::parse(a.display()); }

Result<Ok, ::quic::query::Error> EndpointConnection::query_context(
    const std::function<void(ConnectionContext &)> &f) {
  ::quic::query::Once<ConnectionContext, bool> q([&](ConnectionContext &x) {
    f(x);
    return true;
  });
  return c_.query(q);
}

Result<Ok, ::quic::query::Error> EndpointConnection::query_datagrams(
    const std::function<void(datagrams::Sender &, datagrams::Receiver &)> &f) {
  bool matched = false;
  const bool has = c_.with_datagram_provider([&](::quic::connection::DatagramEndpoint &d) {
    if (auto *ours = dynamic_cast<ConnectionDatagrams *>(&d)) {
      matched = true;
      f(ours->sender(), ours->receiver());
    }
  });
  if (!has) return err(::quic::query::Error::ConnectionLockPoisoned);
  if (!matched) return err(::quic::query::Error::ContextTypeMismatch);
  return ok;
}

void EndpointConnection::close(std::uint64_t code) {
  c_.close(::quic::application::Error{::quic::VarInt::unchecked(code)});
}

Result<Ok, ConnectionError> EndpointConnection::keep_alive(bool enabled) { return c_.keep_alive(enabled); }

std::optional<net::SocketAddr> EndpointConnection::local_addr() const { return to_net_addr(c_.local_address()); }
std::optional<net::SocketAddr> EndpointConnection::remote_addr() const { return to_net_addr(c_.remote_address()); }
std::string EndpointConnection::application_protocol() const { return c_.application_protocol(); }

namespace {
rt::Task<Result<BidirectionalStream, ConnectionError>> context_open_stream(::quic::api::Connection c) {
  auto opening = c.open_bidirectional_stream();
  auto r = co_await std::move(opening);
  if (r.is_err()) co_return err(r.error());
  co_return BidirectionalStream(std::move(r.value()));
}
}  // namespace

rt::Task<Result<BidirectionalStream, ConnectionError>> EndpointConnection::open_bidirectional_stream() {
  return context_open_stream(c_);
}

rt::Poll<Result<std::optional<BidirectionalStream>, ConnectionError>> EndpointConnection::poll_accept_bidirectional_stream(
    rt::Context &cx) {
  using R = Result<std::optional<BidirectionalStream>, ConnectionError>;
  auto p = c_.poll_accept_stream(::quic::StreamType::Bidirectional, cx);
  if (p.is_pending()) return rt::pending;
  auto r = p.take();
  if (r.is_err()) return R(err(r.error()));
  if (!r.value()) return R(std::optional<BidirectionalStream>());
  return R(std::optional<BidirectionalStream>(BidirectionalStream(std::move(*r.value()))));
}

}  // namespace wuk::quic

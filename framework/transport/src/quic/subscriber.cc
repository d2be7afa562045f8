// The event subscriber of one QUIC connection.
#include "quic/quic_subscriber.h"

#include "quic/event.h"
#include "quic/io.h"

#include <zul/log.hpp>

namespace wuk::quic {

namespace {
// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string subscriber_lossy_utf8(std::span<const std::uint8_t> b) {
  // Each round of the loop consumes at least one byte, so it ends on any input. n is the number of
  // continuation bytes the lead byte promises, and min the smallest code point that needs that
  // length.
  std::string out;
  std::size_t i = 0;
  const auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above, which cannot
      // start a sequence.
      bad();
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. For
    // E2 82 AC the value runs 0x2, 0x82, 0x20AC, which is the euro sign.
    std::uint32_t cp = c & (0x3F >> n);
    std::size_t k = 1;
    for (; k <= n && i + k < b.size() && (b[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    // k <= n means the sequence was cut short, by the end of input or by a byte that is no
    // continuation. The other tests refuse overlong forms, values past the Unicode range and
    // surrogates. For E2 82 41, k stops at 2, one mark replaces two bytes and the 'A' is read
    // next.
    if (k <= n || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      bad();
      i += k;  // the maximal invalid prefix
      continue;
    }
    out.append(reinterpret_cast<const char *>(&b[i]), n + 1);
    i += n + 1;
  }
  return out;
}

// Adapts the library's TLS session to the view that the certificate code takes. It holds a
// reference, so it must not outlive the session; the callbacks below build it as a temporary for a
// single call.
class SubscriberLibraryTls final : public TlsSessionView {
 public:
  explicit SubscriberLibraryTls(const ::quic::tls::TlsSession &s) : s_(s) {}
  Result<std::vector<std::vector<std::uint8_t>>, std::string> peer_cert_chain_der() const override {
    auto chain = s_.peer_cert_chain_der();
    if (!chain) return err(std::string("peer certificate chain not available"));
    return std::move(*chain);
  }

 private:
  const ::quic::tls::TlsSession &s_;
};
}  // namespace

namespace {
// May be null, so each callback checks the result before it touches the context. Those that only
// log go on without it, with a null span.
ConnectionContext *subscriber_ctx(std::any &cx) { return Subscriber::context_of(cx); }
const transport::Span *subscriber_span(const ConnectionContext *c) { return c ? c->span().get() : nullptr; }
}  // namespace

// The returned value is the state of one connection. The library hands it back as cx to the later
// callbacks, which add to it.
std::any Subscriber::create_connection_context(const Meta &) {
  const QuicConnectionId id = QuicConnectionId::next_id();
  std::shared_ptr<transport::Span> span;
  {
    // The subscriber's span is current only while the new span is created. The block ends this
    // guard before the connection's own span is entered.
    transport::SpanGuard parent(span_.get());
    span = transport::Span::create("QuicConnection", {"id"});
    span->record("id", std::to_string(id.value));
  }
  ConnectionContext c(id);
  c.set_span(span);
  transport::SpanGuard in(span.get());
  ZUL_LOG_INFO(transport::log_target(span.get()), "Creating new QUIC connection");
  return c;
}

// The active path is recorded here first, and on_active_path_updated replaces it when the
// connection moves to another path.
void Subscriber::on_connection_started(std::any &cx, const Meta &, const ::quic::recovery::event::PathInfo &path) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (acceptor_counters_) acceptor_counters_->on_started_connection();
  if (c) c->set_active_path_id(path.id);
  transport::SpanGuard in(subscriber_span(c));
  const auto target = transport::log_target(subscriber_span(c));
  ZUL_LOG_DEBUG(target, "Local CID: {}", ::quic::event::ConnectionId{path.local_connection_id.bytes()}.debug());
  ZUL_LOG_DEBUG(target, "Peer CID: {}", ::quic::event::ConnectionId{path.peer_connection_id.bytes()}.debug());
}

void Subscriber::on_transport_parameters_received(std::any &cx, const Meta &,
                                                  const ::quic::event::TransportParametersReceived &p) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)), "{}", p.debug());
}

void Subscriber::on_handshake_status_updated(std::any &cx, const Meta &, ::quic::event::HandshakeStatus status) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)), "Handshake status: {}", ::quic::event::debug(status));
  // Every status is logged, but only Confirmed changes the context.
  if (c && status == ::quic::event::HandshakeStatus::Confirmed) c->set_handshake_confirmed();
}

void Subscriber::on_key_update(std::any &cx, const Meta &, const ::quic::event::KeyUpdate &k) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)), "{}", k.debug());
}

// Runs for each packet, so it just updates counters and neither enters a span nor logs. The
// receive and loss callbacks do the same.
void Subscriber::on_packet_sent(std::any &cx, const Meta &, const ::quic::event::PacketSent &p) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (!c) return;
  auto &n = c->counters();
  ++n.packets_sent;
  n.bytes_sent += p.packet_len;
}

void Subscriber::on_packet_received(std::any &cx, const Meta &, const ::quic::event::PacketReceived &p) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (!c) return;
  auto &n = c->counters();
  ++n.packets_received;
  n.bytes_received += p.packet_len;
}

// Kept apart from the callback so that it needs only a context and bytes. The protocol name need
// not be valid UTF-8, hence the lossy conversion before logging.
void Subscriber::application_protocol(ConnectionContext &c, std::span<const std::uint8_t> alpn) {
  transport::SpanGuard in(c.span().get());
  if (alpn.empty())
    ZUL_LOG_INFO(transport::log_target(c.span().get()), "Empty ALPN");
  else
    ZUL_LOG_INFO(transport::log_target(c.span().get()), "ALPN chosen: {}", subscriber_lossy_utf8(alpn));
}

void Subscriber::on_application_protocol(std::any &cx, const Meta &, ::quic::Bytes p) {
  if (ConnectionContext *c = subscriber_ctx(cx)) application_protocol(*c, p);
}

void Subscriber::on_connection_closed(std::any &cx, const Meta &, const ::quic::connection::Error &e) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_INFO(transport::log_target(subscriber_span(c)), "Connection closed: {}", e.display());
  // Keeps the error in the context, so the reason for the close can still be read after this
  // callback.
  if (c) c->set_connection_close_error(e);
}

// All or nothing: one certificate that does not parse discards the whole chain, so a caller never
// gets a chain with a gap. The log lines rely on the caller having entered the connection's span.
std::optional<tls::CertificateChain> Subscriber::extract_peer_certificate_chain(const TlsSessionView &session) {
  const auto target = transport::log_target();
  auto ders = session.peer_cert_chain_der();
  if (ders.is_err()) {
    ZUL_LOG_DEBUG(target, "Cannot extract certificates: {}", ders.error());
    return std::nullopt;
  }
  auto &list = ders.value();
  // A session without peer certificates gives no chain and no log line. The check also guards the
  // access to list[0] below.
  if (list.empty()) return std::nullopt;
  // The first entry is the peer's own certificate and the rest are intermediates, in the order the
  // session gives them. The bytes are copied, so the list stays intact.
  auto ee = tls::Certificate::with_der(std::vector<std::uint8_t>(list[0]));
  if (ee.is_err()) {
    ZUL_LOG_WARN(target, "Cannot extract end entity certificate: {}", ee.error().display());
    return std::nullopt;
  }
  std::vector<tls::Certificate> intermediates;
  for (std::size_t i = 1; i < list.size(); ++i) {
    auto c = tls::Certificate::with_der(std::vector<std::uint8_t>(list[i]));
    if (c.is_err()) {
      ZUL_LOG_WARN(target, "Cannot extract intermediates certificate: {}", c.error().display());
      return std::nullopt;
    }
    intermediates.push_back(std::move(c.value()));
  }
  return tls::CertificateChain(std::move(ee.value()), std::move(intermediates));
}

void Subscriber::on_tls_exporter_ready(std::any &cx, const Meta &, const ::quic::tls::TlsSession &s) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (!c) return;
  transport::SpanGuard in(c->span().get());
  // The result is stored even when it is empty, so a failed extraction leaves the context without
  // a chain. The handshake goes on either way.
  c->set_peer_certificate_chain(extract_peer_certificate_chain(SubscriberLibraryTls(s)));
}

// Takes the chain on failure too, so the certificates of a peer whose handshake failed can still
// be looked at, if the session has them.
void Subscriber::tls_handshake_failed(ConnectionContext &c, const TlsSessionView &session, const std::string &error) {
  transport::SpanGuard in(c.span().get());
  ZUL_LOG_DEBUG(transport::log_target(c.span().get()), "Handshake failed: {}", error);
  c.set_peer_certificate_chain(extract_peer_certificate_chain(session));
}

void Subscriber::on_tls_handshake_failed(std::any &cx, const Meta &, const ::quic::tls::TlsSession &s,
                                         const ::quic::transport::Error &e) {
  if (ConnectionContext *c = subscriber_ctx(cx)) tls_handshake_failed(*c, SubscriberLibraryTls(s), e.display());
}

// Gauges hold the latest value and are kept per path, unlike the counters, which add up over the
// whole connection. Each event overwrites the previous figures of its path.
void Subscriber::on_recovery_metrics(std::any &cx, const Meta &, const ::quic::recovery::event::RecoveryMetrics &m) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (!c) return;
  QuicPathGauges &g = c->path_gauges_or_default(m.path_id);
  g.set_rtt(m.latest_rtt);
  g.set_smoothed_rtt(m.smoothed_rtt);
  g.set_cwnd(m.congestion_window);
}

void Subscriber::on_congestion(std::any &cx, const Meta &, std::uint8_t, ::quic::recovery::event::CongestionSource) {
  if (ConnectionContext *c = subscriber_ctx(cx)) ++c->counters().congestion_events;
}

void Subscriber::on_packet_lost(std::any &cx, const Meta &, const ::quic::recovery::event::PacketLost &l) {
  ConnectionContext *c = subscriber_ctx(cx);
  if (!c) return;
  auto &n = c->counters();
  ++n.packets_lost;
  n.bytes_lost += l.bytes_lost;
}

// The log line is written even without a context; only the gauge needs one.
void Subscriber::on_mtu_updated(std::any &cx, const Meta &, const ::quic::recovery::event::MtuUpdated &m) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)),
                "MtuUpdated {{ path_id: {}, mtu: {}, cause: {}, search_complete: {} }}", m.path_id, m.mtu,
                ::quic::recovery::event::mtu_cause_name(m.cause), m.search_complete);
  if (c) c->path_gauges_or_default(m.path_id).set_mtu(m.mtu);
}

// Only logs. A new path is not yet the active one, so the active path id stays as it is.
void Subscriber::on_path_created(std::any &cx, const Meta &, const ::quic::recovery::event::PathCreated &p) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)), "PathCreated {{ active: {}, new: {} }}", p.active.id,
                p.created.id);
}

// Platform events carry no connection, so this callback and the two I/O error callbacks below log
// under the subscriber's own span.
void Subscriber::on_platform_feature_configured(const ::quic::event::PlatformFeatureConfigured &f) {
  transport::SpanGuard in(span_.get());
  ZUL_LOG_DEBUG(transport::log_target(span_.get()), "{}", f.debug());
}

void Subscriber::on_platform_tx_error(const ::quic::event::PlatformTxError &e) {
  transport::SpanGuard in(span_.get());
  ZUL_LOG_DEBUG(transport::log_target(span_.get()), "I/O operation (tx) failed: {}", e.debug());
}

void Subscriber::on_platform_rx_error(const ::quic::event::PlatformRxError &e) {
  transport::SpanGuard in(span_.get());
  ZUL_LOG_DEBUG(transport::log_target(span_.get()), "I/O operation (rx) failed: {}", e.debug());
}

void Subscriber::on_active_path_updated(std::any &cx, const Meta &,
                                        const ::quic::recovery::event::ActivePathUpdated &p) {
  ConnectionContext *c = subscriber_ctx(cx);
  transport::SpanGuard in(subscriber_span(c));
  ZUL_LOG_DEBUG(transport::log_target(subscriber_span(c)), "ActivePathUpdated {{ previous: {}, active: {} }}",
                p.previous.id, p.active.id);
  if (!c) return;
  c->set_active_path_id(p.active.id);
  // Done after the switch, so the active id no longer names the path being retired. On a move from
  // path 0 to path 1, the active id becomes 1 and then path 0 is retired.
  c->retire_path(p.previous.id);
}

}  // namespace wuk::quic

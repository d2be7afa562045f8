// The event subscriber of one QUIC connection.
#include "wuk/quic/subscriber.h"

#include <zul/log.hpp>

namespace wuk::quic {

namespace {
// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string subscriber_lossy_utf8(std::span<const std::uint8_t> b) {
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
      bad();
      ++i;
      continue;
    }
    std::uint32_t cp = c & (0x3F >> n);
    std::size_t k = 1;
    for (; k <= n && i + k < b.size() && (b[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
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

// Enters the connection's span (when there is a context) for a callback.
class Subscriber::InConnection {
 public:
  explicit InConnection(const Subscriber &s) : guard_(s.connection_span_.get()) {}

 private:
  transport::SpanGuard guard_;
};

std::any Subscriber::create_connection_context(const ::quic::event::ConnectionMeta &) {
  const QuicConnectionId id = QuicConnectionId::next_id();
  {
    transport::SpanGuard parent(span_.get());
    connection_span_ = transport::Span::create("QuicConnection", {"id"});
    connection_span_->record("id", std::to_string(id.value));
  }
  context_.emplace(id);
  // One path: the library keeps its connection on the path it started on.
  context_->set_active_path_id(0);
  if (acceptor_counters_) acceptor_counters_->on_started_connection();
  InConnection in(*this);
  ZUL_LOG_INFO(transport::log_target(connection_span_.get()), "Creating new QUIC connection");
  return *context_;
}

void Subscriber::handshake_status(const char *name, bool confirmed) {
  InConnection in(*this);
  if (confirmed && ctx()) ctx()->set_handshake_confirmed();
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()), "Handshake status: {}", name);
}

void Subscriber::on_handshake_status_updated(std::any &, const ::quic::event::ConnectionMeta &,
                                             ::quic::event::HandshakeStatus status) {
  handshake_status(::quic::event::debug(status), status == ::quic::event::HandshakeStatus::Confirmed);
}

void Subscriber::on_key_update(std::any &, const ::quic::event::ConnectionMeta &,
                               const ::quic::event::KeyUpdate &k) {
  InConnection in(*this);
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()), "{}", k.debug());
}

void Subscriber::on_connection_state_changed(std::any &, const ::quic::event::ConnectionMeta &,
                                             ::quic::event::ConnectionState) {}

void Subscriber::on_packet_sent(std::any &, const ::quic::event::ConnectionMeta &,
                                const ::quic::event::PacketSent &p) {
  if (!ctx()) return;
  auto &c = ctx()->counters();
  ++c.packets_sent;
  c.bytes_sent += p.packet_len;
}

void Subscriber::on_packet_received(std::any &, const ::quic::event::ConnectionMeta &,
                                    const ::quic::event::PacketReceived &p) {
  if (!ctx()) return;
  auto &c = ctx()->counters();
  ++c.packets_received;
  c.bytes_received += p.packet_len;
}

void Subscriber::application_protocol(std::span<const std::uint8_t> alpn) {
  InConnection in(*this);
  if (alpn.empty())
    ZUL_LOG_INFO(transport::log_target(connection_span_.get()), "Empty ALPN");
  else
    ZUL_LOG_INFO(transport::log_target(connection_span_.get()), "ALPN chosen: {}", subscriber_lossy_utf8(alpn));
}

void Subscriber::on_application_protocol(std::any &, const ::quic::event::ConnectionMeta &, ::quic::Bytes p) {
  application_protocol(p);
}

void Subscriber::on_connection_closed(std::any &, const ::quic::event::ConnectionMeta &,
                                      const ::quic::connection::Error &e) {
  InConnection in(*this);
  ZUL_LOG_INFO(transport::log_target(connection_span_.get()), "Connection closed: {}", e.display());
  if (ctx()) ctx()->set_connection_close_error(e);
}

std::optional<tls::CertificateChain> Subscriber::extract_peer_certificate_chain(const TlsSessionView &session) {
  const auto target = transport::log_target();
  auto ders = session.peer_cert_chain_der();
  if (ders.is_err()) {
    ZUL_LOG_DEBUG(target, "Cannot extract certificates: {}", ders.error());
    return std::nullopt;
  }
  auto &list = ders.value();
  if (list.empty()) return std::nullopt;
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

void Subscriber::on_tls_exporter_ready(std::any &, const ::quic::event::ConnectionMeta &,
                                       const ::quic::tls::TlsSession &s) {
  InConnection in(*this);
  auto chain = extract_peer_certificate_chain(SubscriberLibraryTls(s));
  if (ctx()) ctx()->set_peer_certificate_chain(std::move(chain));
}

void Subscriber::tls_handshake_failed(const TlsSessionView &session, const std::string &error) {
  InConnection in(*this);
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()), "Handshake failed: {}", error);
  auto chain = extract_peer_certificate_chain(session);
  if (ctx()) ctx()->set_peer_certificate_chain(std::move(chain));
}

void Subscriber::on_tls_handshake_failed(std::any &, const ::quic::event::ConnectionMeta &,
                                         const ::quic::tls::TlsSession &s, const ::quic::transport::Error &e) {
  tls_handshake_failed(SubscriberLibraryTls(s), e.display());
}

void Subscriber::on_recovery_metrics(const ::quic::recovery::event::RecoveryMetrics &m) {
  if (!ctx()) return;
  QuicPathGauges &g = ctx()->path_gauges_or_default(m.path_id);
  g.set_rtt(m.latest_rtt);
  g.set_smoothed_rtt(m.smoothed_rtt);
  g.set_cwnd(m.congestion_window);
}

void Subscriber::on_congestion(std::uint8_t, ::quic::recovery::event::CongestionSource) {
  if (ctx()) ++ctx()->counters().congestion_events;
}

void Subscriber::on_packet_lost(const ::quic::recovery::event::PacketLost &l) {
  if (!ctx()) return;
  auto &c = ctx()->counters();
  ++c.packets_lost;
  c.bytes_lost += l.bytes_lost;
}

void Subscriber::on_mtu_updated(const ::quic::recovery::event::MtuUpdated &m) {
  InConnection in(*this);
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()),
                "MtuUpdated {{ path_id: {}, mtu: {}, cause: {}, search_complete: {} }}", m.path_id, m.mtu,
                ::quic::recovery::event::mtu_cause_name(m.cause), m.search_complete);
  if (ctx()) ctx()->path_gauges_or_default(m.path_id).set_mtu(m.mtu);
}

void Subscriber::on_path_created(const ::quic::recovery::event::PathCreated &p) {
  InConnection in(*this);
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()), "PathCreated {{ active: {}, new: {} }}", p.active.id,
                p.created.id);
}

void Subscriber::on_active_path_updated(const ::quic::recovery::event::ActivePathUpdated &p) {
  InConnection in(*this);
  ZUL_LOG_DEBUG(transport::log_target(connection_span_.get()), "ActivePathUpdated {{ previous: {}, active: {} }}",
                p.previous.id, p.active.id);
  if (!ctx()) return;
  ctx()->set_active_path_id(p.active.id);
  ctx()->retire_path(p.previous.id);
}

}  // namespace wuk::quic

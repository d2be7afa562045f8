// What the transport keeps per QUIC connection, beside the library's own
// state: the connection's identifier for logs, per-path gauges and
// connection-wide counters (kept current by the event subscriber), the
// close error and the handshake flag in once-set slots any task may await,
// and the peer's certificate chain. The metrics snapshot is computed from
// these.
//
// The subscriber writes and the transport's queries read the context only
// while the library holds the connection's lock, so the context itself
// needs no lock; the two slots are shared across tasks and threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quic/error.h"
#include "quic/quic_forward.h"
#include "quic/time.h"
#include "wuk/runtime/task.h"
#include "wuk/runtime/task_util.h"
#include "wuk/tls/certificate.h"
#include "wuk/transport/log.h"
#include "wuk/stream/metrics_monitor.h"

namespace wuk::quic {


// The connection's close error: a shared once-set slot. Handles outlive
// the connection and its context.
class ConnectionCloseError {
 public:
  ConnectionCloseError() : slot_(std::make_shared<wuk::SetOnce<::quic::connection::Error>>()) {}
  // Completes with the recorded error once the connection has closed.
  rt::Task<::quic::connection::Error> get() const;
  bool is_closed() const noexcept { return slot_->is_set(); }
  const ::quic::connection::Error *try_get() const noexcept { return slot_->try_get(); }
  // Only the first error is kept.
  void set(const ::quic::connection::Error &e) const { (void)slot_->set(e); }

 private:
  std::shared_ptr<wuk::SetOnce<::quic::connection::Error>> slot_;
};

// The handshake-confirmed flag, shared the same way.
class HandshakeConfirmed {
 public:
  HandshakeConfirmed() : slot_(std::make_shared<wuk::SetOnce<bool>>()) {}
  rt::Task<void> wait() const;
  bool is_confirmed() const noexcept { return slot_->is_set(); }
  void set() const { (void)slot_->set(true); }

 private:
  std::shared_ptr<wuk::SetOnce<bool>> slot_;
};

// The gauges of one path. They count as complete once RTT, smoothed RTT, a
// non-zero congestion window and a non-zero MTU have all been reported; a
// later zero does not undo that.
struct QuicPathGauges {
  std::optional<::quic::Duration> rtt;
  std::optional<::quic::Duration> smoothed_rtt;
  std::uint64_t cwnd = 0;
  std::uint16_t mtu = 0;
  bool complete = false;

  void set_rtt(::quic::Duration d);
  void set_smoothed_rtt(::quic::Duration d);
  void set_cwnd(std::uint64_t v);
  void set_mtu(std::uint16_t v);
};

// A connection's metrics at one moment: the chosen path's gauges (RTTs in
// milliseconds) and the connection-wide counters.
struct QuicConnectionMetrics {
  double rtt = 0;
  double smoothed_rtt = 0;
  std::uint64_t cwnd = 0;
  std::uint16_t mtu = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_lost = 0;
  std::uint64_t congestion_events = 0;

  std::chrono::nanoseconds rtt_duration() const;
  std::chrono::nanoseconds smoothed_rtt_duration() const;
  // One sample of each value, in the tracker's metric kinds.
  void feed_into(transport::MetricsTracker &tracker) const;
  // "QuicConnectionMetrics { RTT [ms]: 12, ... }".
  std::string display() const;
};

// The per-connection record. Copies share one state (the library keeps
// the context in a copyable holder), so a copy the subscriber holds sees
// what the connection's copy sees.
class ConnectionContext {
 public:
  explicit ConnectionContext(QuicConnectionId id);

  QuicConnectionId id() const noexcept { return s_->id; }
  std::optional<std::uint64_t> active_path_id() const noexcept { return s_->active_path_id; }
  void set_active_path_id(std::uint64_t id) noexcept { s_->active_path_id = id; }

  void set_peer_certificate_chain(std::optional<tls::CertificateChain> chain) {
    s_->peer_certificate_chain = std::move(chain);
  }
  const std::optional<tls::CertificateChain> &peer_certificate_chain() const noexcept {
    return s_->peer_certificate_chain;
  }
  void set_connection_close_error(const ::quic::connection::Error &e) const { s_->close_error.set(e); }
  void set_handshake_confirmed() const { s_->handshake_confirmed.set(); }
  const ConnectionCloseError &close_error() const noexcept { return s_->close_error; }
  // The connection's "QuicConnection" span (made with the context).
  const std::shared_ptr<transport::Span> &span() const noexcept { return s_->span; }
  void set_span(std::shared_ptr<transport::Span> s) { s_->span = std::move(s); }
  const HandshakeConfirmed &handshake_confirmed() const noexcept { return s_->handshake_confirmed; }

  QuicPathGauges &path_gauges_or_default(std::uint64_t path_id) { return s_->path_gauges[path_id]; }
  const std::map<std::uint64_t, QuicPathGauges> &path_gauges() const noexcept { return s_->path_gauges; }
  const std::optional<QuicPathGauges> &retired_path_gauges() const noexcept { return s_->retired_path_gauges; }
  // Removes the path's gauges; complete ones become the retired gauges.
  void retire_path(std::uint64_t path_id);

  struct Counters {
    std::uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
    std::uint64_t bytes_sent = 0, bytes_received = 0, bytes_lost = 0;
    std::uint64_t congestion_events = 0;
  };
  Counters &counters() noexcept { return s_->counters; }
  const Counters &counters() const noexcept { return s_->counters; }

  // The active path's gauges when complete with an RTT, else the retired
  // ones; with neither, the counters alone (zero gauges).
  QuicConnectionMetrics metrics_of_active_path() const;

 private:
  struct State {
    QuicConnectionId id;
    std::optional<std::uint64_t> active_path_id;
    std::map<std::uint64_t, QuicPathGauges> path_gauges;
    std::optional<QuicPathGauges> retired_path_gauges;
    Counters counters;
    ConnectionCloseError close_error;
    HandshakeConfirmed handshake_confirmed;
    std::optional<tls::CertificateChain> peer_certificate_chain;
    std::shared_ptr<transport::Span> span;
  };
  std::shared_ptr<State> s_;
};

}  // namespace wuk::quic

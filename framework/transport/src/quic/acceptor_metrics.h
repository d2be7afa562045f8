// The running counters of one QUIC acceptor, shared by all its servers:
// only incremented, never reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace wuk::quic {

// One reading of the counters: each value read on its own, in this order.
struct QuicAcceptorMetricsSnapshot {
  std::uint64_t connection_attempts = 0;
  std::uint64_t refused_connections = 0;
  std::uint64_t started_connections = 0;
  std::uint64_t incoming_connections = 0;
  std::uint64_t accepted_streams = 0;

  // Attempts that never became a connection; a reading that saw the
  // connection before its attempt gives 0, never a wrapped value.
  std::uint64_t lost_connections() const noexcept {
    return connection_attempts > incoming_connections ? connection_attempts - incoming_connections : 0;
  }
};

class QuicAcceptorMetrics {
 public:
  void on_connection_attempt() noexcept { connection_attempts_.fetch_add(1, std::memory_order_relaxed); }
  void on_refused_connection() noexcept { refused_connections_.fetch_add(1, std::memory_order_relaxed); }
  void on_started_connection() noexcept { started_connections_.fetch_add(1, std::memory_order_relaxed); }
  void on_incoming_connection() noexcept { incoming_connections_.fetch_add(1, std::memory_order_relaxed); }
  void on_accepted_stream() noexcept { accepted_streams_.fetch_add(1, std::memory_order_relaxed); }

  QuicAcceptorMetricsSnapshot snapshot() const noexcept {
    QuicAcceptorMetricsSnapshot s;
    s.connection_attempts = connection_attempts_.load(std::memory_order_relaxed);
    s.refused_connections = refused_connections_.load(std::memory_order_relaxed);
    s.started_connections = started_connections_.load(std::memory_order_relaxed);
    s.incoming_connections = incoming_connections_.load(std::memory_order_relaxed);
    s.accepted_streams = accepted_streams_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::atomic<std::uint64_t> connection_attempts_{0};
  std::atomic<std::uint64_t> refused_connections_{0};
  std::atomic<std::uint64_t> started_connections_{0};
  std::atomic<std::uint64_t> incoming_connections_{0};
  std::atomic<std::uint64_t> accepted_streams_{0};
};

}  // namespace wuk::quic

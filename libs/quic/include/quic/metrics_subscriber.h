// An event subscriber that turns connection and endpoint events into the
// registry's metrics: each event records its metrics through a sink, by
// default the metrics' probe points (functions that do nothing, where an
// outside tool can watch the values). It may wrap the application's own
// subscriber, which then sees every event as before.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "quic/metrics.h"
#include "quic/subscriber.h"

namespace quic::event::metrics {

// Where recorded values go, by metric identifier.
struct Sink {
  virtual ~Sink() = default;
  virtual void counter(size_t id, uint64_t v) = 0;
  virtual void nominal_counter(size_t id, std::string_view variant, uint64_t v) = 0;
  virtual void bool_counter(size_t id, bool v) = 0;
  virtual void measure(size_t id, uint64_t v) = 0;
  virtual void timer(size_t id, Duration v) = 0;
  virtual void nominal_timer(size_t id, std::string_view variant, Duration v) = 0;
};

// The probe points, through one recorder per metric.
class ProbeSink final : public Sink {
 public:
  ProbeSink();
  void counter(size_t id, uint64_t v) override;
  void nominal_counter(size_t id, std::string_view variant, uint64_t v) override;
  void bool_counter(size_t id, bool v) override;
  void measure(size_t id, uint64_t v) override;
  void timer(size_t id, Duration v) override;
  void nominal_timer(size_t id, std::string_view variant, Duration v) override;

 private:
  struct Slot;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// The identifier of a metric by its name ("packet_sent.kind"); a name not in
// the registry is a programming error.
size_t metric_id(std::string_view name);

class ProbeSubscriber final : public Subscriber {
 public:
  explicit ProbeSubscriber(std::shared_ptr<Subscriber> inner = nullptr, std::shared_ptr<Sink> sink = nullptr);

  std::any create_connection_context(const ConnectionMeta &m) override;
  void on_handshake_status_updated(std::any &c, const ConnectionMeta &m, HandshakeStatus s) override;
  void on_key_update(std::any &c, const ConnectionMeta &m, const KeyUpdate &k) override;
  void on_connection_state_changed(std::any &c, const ConnectionMeta &m, ConnectionState s) override;
  void on_packet_sent(std::any &c, const ConnectionMeta &m, const PacketSent &p) override;
  void on_packet_received(std::any &c, const ConnectionMeta &m, const PacketReceived &p) override;
  void on_packet_dropped(std::any &c, const ConnectionMeta &m, const PacketDropped &p) override;
  void on_frame_received(std::any &c, const ConnectionMeta &m, const FrameReceived &f) override;
  void on_datagram_lost(std::any &c, const ConnectionMeta &m, const DatagramLost &d) override;
  void on_connection_started(std::any &c, const ConnectionMeta &m, const recovery::event::PathInfo &p) override;
  void on_transport_parameters_received(std::any &c, const ConnectionMeta &m,
                                        const TransportParametersReceived &p) override;
  void on_application_protocol(std::any &c, const ConnectionMeta &m, Bytes p) override;
  void on_connection_closed(std::any &c, const ConnectionMeta &m, const connection::Error &e) override;

  void on_recovery_metrics(const recovery::event::RecoveryMetrics &r) override;
  void on_congestion(uint8_t path_id, recovery::event::CongestionSource s) override;
  void on_packet_lost(const recovery::event::PacketLost &p) override;
  void on_mtu_updated(const recovery::event::MtuUpdated &u) override;
  void on_path_created(const recovery::event::PathCreated &p) override;
  void on_active_path_updated(const recovery::event::ActivePathUpdated &p) override;

  void on_endpoint_datagram_received(size_t len) override;
  void on_endpoint_datagram_sent(size_t len, size_t gso_offset) override;
  void on_endpoint_datagram_dropped(size_t len, const char *reason) override;
  void on_endpoint_connection_attempt_failed(const connection::Error &e) override;
  void on_endpoint_connection_attempt_deduplicated() override;
  void on_platform_feature_configured(const PlatformFeatureConfigured &f) override;
  void on_platform_tx_error(const PlatformTxError &e) override;
  void on_platform_rx_error(const PlatformRxError &e) override;

 private:
  Duration since_start(const ConnectionMeta &m);
  std::shared_ptr<Subscriber> inner_;
  std::shared_ptr<Sink> sink_;
  std::mutex m_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> starts_;
};

}  // namespace quic::event::metrics

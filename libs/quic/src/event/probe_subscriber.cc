// Events to metrics: which metrics each event records, and the default
// sink that calls the probe points.
#include <string>

#include "quic/io.h"
#include "quic/metrics_subscriber.h"

namespace quic::event::metrics {

namespace {

// These strings are the variants that the nominal counters report, so changing a spelling changes
// what an attached tool sees and groups by.
const char *probes_packet_type(recovery::event::PacketType t) {
  switch (t) {
    case recovery::event::PacketType::Initial: return "Initial";
    case recovery::event::PacketType::Handshake: return "Handshake";
    case recovery::event::PacketType::OneRtt: return "OneRtt";
    case recovery::event::PacketType::VersionNegotiation: return "VersionNegotiation";
    case recovery::event::PacketType::ZeroRtt: return "ZeroRtt";
    case recovery::event::PacketType::Retry: return "Retry";
  }
  return "Unknown";
}

// Just the kind is reported, not any code the error carries, which keeps the variants to a small
// fixed set.
const char *probes_error_kind(const connection::Error &e) {
  using K = connection::Error::Kind;
  switch (e.kind) {
    case K::Closed: return "Closed";
    case K::Transport: return "Transport";
    case K::Application: return "Application";
    case K::StatelessReset: return "StatelessReset";
    case K::IdleTimerExpired: return "IdleTimerExpired";
    case K::NoValidPath: return "NoValidPath";
    case K::StreamIdExhausted: return "StreamIdExhausted";
    case K::MaxHandshakeDurationExceeded: return "MaxHandshakeDurationExceeded";
    case K::ImmediateClose: return "ImmediateClose";
    case K::EndpointClosing: return "EndpointClosing";
    case K::InvalidConfiguration: return "InvalidConfiguration";
    case K::Unspecified: return "Unspecified";
  }
  return "Unspecified";
}

// The frame's name as the events spell it (an unknown type by its number).
std::string probes_frame_name(uint64_t t) {
  // Types that differ in flag or direction bits alone share a name: 0x02 and 0x03 are both "Ack",
  // 0x12 and 0x13 both "MaxStreams".
  switch (t) {
    case 0x00: return "Padding";
    case 0x01: return "Ping";
    case 0x02: case 0x03: return "Ack";
    case 0x04: return "ResetStream";
    case 0x05: return "StopSending";
    case 0x06: return "Crypto";
    case 0x07: return "NewToken";
    case 0x10: return "MaxData";
    case 0x11: return "MaxStreamData";
    case 0x12: case 0x13: return "MaxStreams";
    case 0x14: return "DataBlocked";
    case 0x15: return "StreamDataBlocked";
    case 0x16: case 0x17: return "StreamsBlocked";
    case 0x18: return "NewConnectionId";
    case 0x19: return "RetireConnectionId";
    case 0x1a: return "PathChallenge";
    case 0x1b: return "PathResponse";
    case 0x1c: case 0x1d: return "ConnectionClose";
    case 0x1e: return "HandshakeDone";
    case 0x30: case 0x31: return "Datagram";
    default: break;
  }
  // All eight STREAM types carry flags in their low three bits, so the whole range maps to one
  // name.
  if (t >= 0x08 && t <= 0x0f) return "Stream";
  // The number is written in decimal: type 0x40 becomes "Unknown(64)".
  return "Unknown(" + std::to_string(t) + ")";
}

const char *probes_handshake_status(HandshakeStatus s) { return debug(s); }

// Looked up once: the identifiers of the metrics the subscriber records.
struct ProbesIds {
  // Each initialiser searches the registry by name and panics if the name is missing, so a renamed
  // row shows up when the ids are first needed. Where an event has several metrics, the id is that
  // of the first, and the handlers reach the rest as id + 1, id + 2 and so on. The rows of such a
  // group must therefore stay adjacent and in order in metrics.def.
  size_t application_protocol_information = metric_id("application_protocol_information");
  size_t packet_sent = metric_id("packet_sent");
  size_t packet_received = metric_id("packet_received");
  size_t active_path_updated = metric_id("active_path_updated");
  size_t path_created = metric_id("path_created");
  size_t frame_received = metric_id("frame_received");
  size_t connection_close_frame_received = metric_id("connection_close_frame_received");
  size_t packet_lost = metric_id("packet_lost");
  size_t recovery_metrics = metric_id("recovery_metrics");
  size_t congestion = metric_id("congestion");
  size_t packet_dropped = metric_id("packet_dropped");
  size_t key_update = metric_id("key_update");
  size_t connection_started = metric_id("connection_started");
  size_t transport_parameters_received = metric_id("transport_parameters_received");
  size_t handshake_status_updated = metric_id("handshake_status_updated");
  size_t mtu_updated = metric_id("mtu_updated");
  size_t datagram_dropped = metric_id("datagram_dropped");
  size_t connection_closed = metric_id("connection_closed");
  size_t endpoint_datagram_sent = metric_id("endpoint_datagram_sent");
  size_t endpoint_datagram_received = metric_id("endpoint_datagram_received");
  size_t endpoint_datagram_dropped = metric_id("endpoint_datagram_dropped");
  size_t endpoint_connection_attempt_failed = metric_id("endpoint_connection_attempt_failed");
  size_t endpoint_connection_attempt_deduplicated = metric_id("endpoint_connection_attempt_deduplicated");
  size_t platform_tx_error = metric_id("platform_tx_error");
  size_t platform_rx_error = metric_id("platform_rx_error");
  size_t platform_feature_configured = metric_id("platform_feature_configured");
};
// Built on the first call and not at program start, and C++ makes that initialisation thread-safe,
// so events from several threads may race to be first.
const ProbesIds &probes_ids() {
  static const ProbesIds ids;
  return ids;
}

}  // namespace

// A linear scan with string comparisons, cheap enough for one lookup but not for each packet; the
// handlers read the cached results of probes_ids(). An unknown name panics, so there is no "not
// found" value to check.
size_t metric_id(std::string_view name) {
  for (const auto &i : registry())
    if (i.name.view() == name) return i.id;
  panic("no metric named " + std::string(name));
}

// ---------------------------------------------------------------------------

struct ProbeSink::Slot {
  // Tells which one of the recorders below was really created. The others stay default-constructed
  // and must not be used, which the kind check in each ProbeSink method ensures.
  Kind kind;
  counter::Recorder c;
  counter::nominal::Recorder n;
  counter::boolean::Recorder b;
  measure::Recorder m;
  timer::Recorder t;
  timer::nominal::Recorder nt;
};

// Creates all recorders up front, so recording needs no registry lookup. Slots are appended in
// registry order, and since an Info's id is its position there, slots_[id] is the slot of metric
// id.
ProbeSink::ProbeSink() {
  for (const auto &i : registry()) {
    auto s = std::make_shared<Slot>();
    s->kind = kind_of(i.id);
    switch (s->kind) {
      case Kind::Counter: s->c = counter::Recorder::create(i); break;
      case Kind::NominalCounter: s->n = counter::nominal::Recorder::create(i); break;
      case Kind::BoolCounter: s->b = counter::boolean::Recorder::create(i); break;
      case Kind::Measure: s->m = measure::Recorder::create(i); break;
      case Kind::Timer: s->t = timer::Recorder::create(i); break;
      case Kind::NominalTimer: s->nt = timer::nominal::Recorder::create(i); break;
      // No recorder is made for a gauge, but the slot is still appended; leaving it out would
      // shift the index of each later metric.
      case Kind::Gauge: break;
    }
    slots_.push_back(std::move(s));
  }
}

// A value for a metric of another kind is a programming error of ours.
#define PROBES_SLOT(id, k)                                                              \
  if ((id) >= slots_.size() || slots_[id]->kind != (k)) panic("invalid info: metric " + \
                                                              std::to_string(id));      \
  const Slot &s = *slots_[id]

// PROBES_SLOT checks the id's range and kind, panics on a mismatch, and declares the local s used
// below. It expands to an if and a declaration, so it can appear just once per scope and not as
// the body of another statement.
void ProbeSink::counter(size_t id, uint64_t v) {
  PROBES_SLOT(id, Kind::Counter);
  s.c.record(v);
}
// The id must belong to a NominalCounter row; a plain Counter id panics although both take a
// uint64_t.
void ProbeSink::nominal_counter(size_t id, std::string_view variant, uint64_t v) {
  PROBES_SLOT(id, Kind::NominalCounter);
  s.n.record(variant, v);
}
void ProbeSink::bool_counter(size_t id, bool v) {
  PROBES_SLOT(id, Kind::BoolCounter);
  s.b.record(v);
}
void ProbeSink::measure(size_t id, uint64_t v) {
  PROBES_SLOT(id, Kind::Measure);
  s.m.record(v);
}
void ProbeSink::timer(size_t id, Duration v) {
  PROBES_SLOT(id, Kind::Timer);
  s.t.record(v);
}
void ProbeSink::nominal_timer(size_t id, std::string_view variant, Duration v) {
  PROBES_SLOT(id, Kind::NominalTimer);
  s.nt.record(variant, v);
}
#undef PROBES_SLOT

// ---------------------------------------------------------------------------

ProbeSubscriber::ProbeSubscriber(std::shared_ptr<Subscriber> inner, std::shared_ptr<Sink> sink)
    : inner_(std::move(inner)), sink_(sink ? std::move(sink) : std::make_shared<ProbeSink>()) {}

// Time since create_connection_context() saw this connection id. An id that is not in starts_,
// because it was never registered or is already closed, gives a default Duration and not an error.
// The lock covers the map lookup and the read through the iterator, which another thread's erase
// could otherwise invalidate.
Duration ProbeSubscriber::since_start(const ConnectionMeta &m) {
  std::lock_guard l(m_);
  auto it = starts_.find(m.id);
  if (it == starts_.end()) return Duration();
  // The steady clock does not run backwards, so the count is not negative and the cast to unsigned
  // below keeps its value. Fractions are cut off: 2999 ns counts as 2 µs.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - it->second);
  return Duration::from_micros(static_cast<uint64_t>(us.count()));
}

// Has to run before the connection's other events, as it sets the zero point for their timers. A
// second call with the same id restarts the clock. The returned context is the inner subscriber's
// alone; this class keeps its own state in starts_.
std::any ProbeSubscriber::create_connection_context(const ConnectionMeta &m) {
  {
    // The inner block releases the lock before the inner subscriber is called, so foreign code
    // does not run while m_ is held.
    std::lock_guard l(m_);
    starts_[m.id] = std::chrono::steady_clock::now();
  }
  return inner_ ? inner_->create_connection_context(m) : std::any();
}

// The group is laid out as a counter at id, one timer for each of three statuses at id + 1 to id +
// 3, and the status name at id + 4. Reaching Confirmed thus records id, id + 2 and id + 4; a
// status without a timer records just the first and last.
void ProbeSubscriber::on_handshake_status_updated(std::any &c, const ConnectionMeta &m, HandshakeStatus s) {
  const size_t id = probes_ids().handshake_status_updated;
  sink_->counter(id, 1);
  const Duration since = since_start(m);
  if (s == HandshakeStatus::Complete) sink_->timer(id + 1, since);
  if (s == HandshakeStatus::Confirmed) sink_->timer(id + 2, since);
  if (s == HandshakeStatus::HandshakeDoneAcked) sink_->timer(id + 3, since);
  sink_->nominal_counter(id + 4, probes_handshake_status(s), 1);
  if (inner_) inner_->on_handshake_status_updated(c, m, s);
}

// Key type and cipher suite go to separate nominal counters, so they can be counted independently
// but not as a pair.
void ProbeSubscriber::on_key_update(std::any &c, const ConnectionMeta &m, const KeyUpdate &k) {
  const size_t id = probes_ids().key_update;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, debug(k.key_type), 1);
  sink_->nominal_counter(id + 2, crypto::cipher_suite_name(k.cipher_suite), 1);
  if (inner_) inner_->on_key_update(c, m, k);
}

// No metric is recorded for state changes; the override exists to pass the event on to the inner
// subscriber.
void ProbeSubscriber::on_connection_state_changed(std::any &c, const ConnectionMeta &m, ConnectionState s) {
  if (inner_) inner_->on_connection_state_changed(c, m, s);
}

void ProbeSubscriber::on_packet_sent(std::any &c, const ConnectionMeta &m, const PacketSent &p) {
  const size_t id = probes_ids().packet_sent;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, probes_packet_type(p.packet_type), 1);
  // The same length feeds two metrics: a counter that adds up bytes and a measure that shows the
  // spread of sizes. A 1200-byte packet sends 1200 to both id + 2 and id + 3.
  sink_->counter(id + 2, p.packet_len);
  sink_->measure(id + 3, p.packet_len);
  if (inner_) inner_->on_packet_sent(c, m, p);
}

void ProbeSubscriber::on_packet_received(std::any &c, const ConnectionMeta &m, const PacketReceived &p) {
  const size_t id = probes_ids().packet_received;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, probes_packet_type(p.packet_type), 1);
  if (inner_) inner_->on_packet_received(c, m, p);
}

void ProbeSubscriber::on_packet_dropped(std::any &c, const ConnectionMeta &m, const PacketDropped &p) {
  const size_t id = probes_ids().packet_dropped;
  sink_->counter(id, 1);
  // The event's own reason text is the variant, with no mapping in between, so new reasons appear
  // as new variants without a change here.
  sink_->nominal_counter(id + 1, p.reason, 1);
  if (inner_) inner_->on_packet_dropped(c, m, p);
}

void ProbeSubscriber::on_frame_received(std::any &c, const ConnectionMeta &m, const FrameReceived &f) {
  const size_t id = probes_ids().frame_received;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, probes_packet_type(f.packet_type), 1);
  // probes_frame_name() returns a temporary string that dies at the end of this statement. A sink
  // must use or copy the variant during the call and not keep the view.
  sink_->nominal_counter(id + 2, probes_frame_name(f.frame_type), 1);
  // A close frame counts twice, once among all frames and once in its own group, which adds the
  // packet type. Both forms, 0x1c and 0x1d, are included.
  if (f.frame_type == 0x1c || f.frame_type == 0x1d) {
    const size_t cc = probes_ids().connection_close_frame_received;
    sink_->counter(cc, 1);
    sink_->nominal_counter(cc + 1, probes_packet_type(f.packet_type), 1);
  }
  if (inner_) inner_->on_frame_received(c, m, f);
}

// A lost datagram is reported in the datagram_dropped group, with the fixed variant "Lost" telling
// it apart from other causes.
void ProbeSubscriber::on_datagram_lost(std::any &c, const ConnectionMeta &m, const DatagramLost &d) {
  const size_t id = probes_ids().datagram_dropped;
  sink_->counter(id, 1);
  sink_->counter(id + 1, d.len);
  sink_->measure(id + 2, d.len);
  sink_->nominal_counter(id + 3, "Lost", 1);
  if (inner_) inner_->on_datagram_lost(c, m, d);
}

void ProbeSubscriber::on_connection_started(std::any &c, const ConnectionMeta &m, const recovery::event::PathInfo &p) {
  sink_->counter(probes_ids().connection_started, 1);
  if (inner_) inner_->on_connection_started(c, m, p);
}

void ProbeSubscriber::on_transport_parameters_received(std::any &c, const ConnectionMeta &m,
                                                       const TransportParametersReceived &p) {
  const size_t id = probes_ids().transport_parameters_received;
  sink_->counter(id, 1);
  // Measures from the creation of the connection context to the arrival of the peer's parameters.
  sink_->timer(id + 1, since_start(m));
  if (inner_) inner_->on_transport_parameters_received(c, m, p);
}

// Counts the event alone; the protocol's bytes reach the inner subscriber but no metric.
void ProbeSubscriber::on_application_protocol(std::any &c, const ConnectionMeta &m, Bytes p) {
  sink_->counter(probes_ids().application_protocol_information, 1);
  if (inner_) inner_->on_application_protocol(c, m, p);
}

void ProbeSubscriber::on_connection_closed(std::any &c, const ConnectionMeta &m, const connection::Error &e) {
  const size_t id = probes_ids().connection_closed;
  sink_->counter(id, 1);
  // The connection's lifetime must be read before the erase below; afterwards since_start() would
  // find no entry and report zero.
  sink_->timer(id + 1, since_start(m));
  sink_->nominal_counter(id + 2, probes_error_kind(e), 1);
  {
    // Dropping the entry keeps starts_ from growing with each connection. The scope ends before
    // the inner call, so m_ is not held during it.
    std::lock_guard l(m_);
    starts_.erase(m.id);
  }
  if (inner_) inner_->on_connection_closed(c, m, e);
}

// This event carries no ConnectionMeta, so its values cannot be tied to a connection here. Times
// are sent as plain numbers in microseconds: an RTT of 25 ms is recorded as 25000.
void ProbeSubscriber::on_recovery_metrics(const recovery::event::RecoveryMetrics &r) {
  const size_t id = probes_ids().recovery_metrics;
  sink_->counter(id, 1);
  sink_->measure(id + 1, r.min_rtt.as_micros());
  sink_->measure(id + 2, r.smoothed_rtt.as_micros());
  sink_->measure(id + 3, r.latest_rtt.as_micros());
  sink_->measure(id + 4, r.rtt_variance.as_micros());
  sink_->measure(id + 5, r.max_ack_delay.as_micros());
  sink_->measure(id + 6, r.pto_count);
  sink_->measure(id + 7, r.congestion_window);
  sink_->measure(id + 8, r.bytes_in_flight);
  sink_->bool_counter(id + 9, r.congestion_limited);
  if (inner_) inner_->on_recovery_metrics(r);
}

void ProbeSubscriber::on_congestion(uint8_t path_id, recovery::event::CongestionSource s) {
  const size_t id = probes_ids().congestion;
  sink_->counter(id, 1);
  // Two names cover all sources: whatever is not Ecn is reported as PacketLoss. The path id is not
  // part of the metric.
  sink_->nominal_counter(id + 1, s == recovery::event::CongestionSource::Ecn ? "Ecn" : "PacketLoss", 1);
  if (inner_) inner_->on_congestion(path_id, s);
}

void ProbeSubscriber::on_packet_lost(const recovery::event::PacketLost &p) {
  const size_t id = probes_ids().packet_lost;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, probes_packet_type(p.header.type), 1);
  sink_->counter(id + 2, p.bytes_lost);
  sink_->measure(id + 3, p.bytes_lost);
  // Lets losses of MTU probes, which are expected while searching for a larger size, be told from
  // other losses. The byte metrics above include both.
  sink_->bool_counter(id + 4, p.is_mtu_probe);
  if (inner_) inner_->on_packet_lost(p);
}

// Offsets follow the row order: new size, cause of the change, and whether the search is complete.
void ProbeSubscriber::on_mtu_updated(const recovery::event::MtuUpdated &u) {
  const size_t id = probes_ids().mtu_updated;
  sink_->counter(id, 1);
  sink_->measure(id + 1, u.mtu);
  sink_->nominal_counter(id + 2, recovery::event::mtu_cause_name(u.cause), 1);
  sink_->bool_counter(id + 3, u.search_complete);
  if (inner_) inner_->on_mtu_updated(u);
}

void ProbeSubscriber::on_path_created(const recovery::event::PathCreated &p) {
  sink_->counter(probes_ids().path_created, 1);
  if (inner_) inner_->on_path_created(p);
}

void ProbeSubscriber::on_active_path_updated(const recovery::event::ActivePathUpdated &p) {
  sink_->counter(probes_ids().active_path_updated, 1);
  if (inner_) inner_->on_active_path_updated(p);
}

// Both length metrics are recorded with measure(), unlike the counter and measure pair of
// on_packet_sent(). The two rows must be of kind Measure, or ProbeSink panics.
void ProbeSubscriber::on_endpoint_datagram_received(size_t len) {
  const size_t id = probes_ids().endpoint_datagram_received;
  sink_->counter(id, 1);
  sink_->measure(id + 1, len);
  sink_->measure(id + 2, len);
  if (inner_) inner_->on_endpoint_datagram_received(len);
}

void ProbeSubscriber::on_endpoint_datagram_sent(size_t len, size_t gso_offset) {
  const size_t id = probes_ids().endpoint_datagram_sent;
  sink_->counter(id, 1);
  sink_->measure(id + 1, len);
  sink_->measure(id + 2, len);
  // The segment offset is recorded for each datagram, whatever its value.
  sink_->measure(id + 3, gso_offset);
  if (inner_) inner_->on_endpoint_datagram_sent(len, gso_offset);
}

// The reason becomes a string_view by a scan for its NUL, so it must be a valid terminated string
// and not null.
void ProbeSubscriber::on_endpoint_datagram_dropped(size_t len, const char *reason) {
  const size_t id = probes_ids().endpoint_datagram_dropped;
  sink_->counter(id, 1);
  sink_->measure(id + 1, len);
  sink_->measure(id + 2, len);
  sink_->nominal_counter(id + 3, reason, 1);
  if (inner_) inner_->on_endpoint_datagram_dropped(len, reason);
}

// Uses the same kind names as on_connection_closed(), so failures before and after a connection
// exists can be compared. There is no timer, as no connection id is given.
void ProbeSubscriber::on_endpoint_connection_attempt_failed(const connection::Error &e) {
  const size_t id = probes_ids().endpoint_connection_attempt_failed;
  sink_->counter(id, 1);
  sink_->nominal_counter(id + 1, probes_error_kind(e), 1);
  if (inner_) inner_->on_endpoint_connection_attempt_failed(e);
}

void ProbeSubscriber::on_endpoint_connection_attempt_deduplicated() {
  sink_->counter(probes_ids().endpoint_connection_attempt_deduplicated, 1);
  if (inner_) inner_->on_endpoint_connection_attempt_deduplicated();
}

void ProbeSubscriber::on_platform_feature_configured(const PlatformFeatureConfigured &f) {
  sink_->counter(probes_ids().platform_feature_configured, 1);
  if (inner_) inner_->on_platform_feature_configured(f);
}

// The error's details are left to the inner subscriber; the metric shows just how often it
// happened.
void ProbeSubscriber::on_platform_tx_error(const PlatformTxError &e) {
  sink_->counter(probes_ids().platform_tx_error, 1);
  if (inner_) inner_->on_platform_tx_error(e);
}

void ProbeSubscriber::on_platform_rx_error(const PlatformRxError &e) {
  sink_->counter(probes_ids().platform_rx_error, 1);
  if (inner_) inner_->on_platform_rx_error(e);
}

}  // namespace quic::event::metrics

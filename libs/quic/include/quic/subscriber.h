// The event subscriber: a per-connection context made when a connection
// starts, and one callback per event, each doing nothing unless overridden.
// The records carry what the transport reads, with their debug texts.
// `query::Once` reads a connection's context once.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quic/crypto.h"
#include "quic/error.h"
#include "quic/event.h"
#include "quic/handshake_status.h"
#include "quic/recovery_events.h"
#include "quic/transmission_mode.h"
#include "quic/transport_parameters.h"

namespace quic::tls {
class TlsSession;
}

namespace quic::event {

struct ConnectionMeta {
  EndpointType endpoint_type = EndpointType::Client;
  uint64_t id = 0;
  Timestamp timestamp;
  std::string debug() const;
};

enum class KeyType : uint8_t { Initial, Handshake, ZeroRtt, OneRtt };
const char *debug(KeyType k);

struct KeyUpdate {
  KeyType key_type = KeyType::Initial;
  uint16_t generation = 0;  // OneRtt only
  crypto::CipherSuite cipher_suite = crypto::CipherSuite::TLS_AES_128_GCM_SHA256;
  std::string debug() const;
};

enum class ConnectionState : uint8_t { Handshaking, Active, Closing, Draining, Finished };
const char *debug(ConnectionState s);

struct PacketSent {
  recovery::event::PacketType packet_type = recovery::event::PacketType::Initial;
  uint64_t packet_number = 0;
  size_t packet_len = 0;
  // Why the packet was built (a loss-recovery or MTU probe, path validation).
  transmission::Mode transmission_mode = transmission::Mode::Normal;
  std::string debug() const;
};
struct PacketReceived {
  recovery::event::PacketType packet_type = recovery::event::PacketType::Initial;
  uint64_t packet_number = 0;
  size_t packet_len = 0;  // the protected packet's bytes, header included
  std::string debug() const;
};
// One frame of a packet being processed, in the packet's order.
struct FrameReceived {
  recovery::event::PacketType packet_type = recovery::event::PacketType::Initial;
  uint64_t packet_number = 0;
  uint64_t frame_type = 0;
  std::string debug() const;
};
// A packet dropped before processing, with why (a fixed text).
struct PacketDropped {
  const char *reason = "";
  std::string debug() const { return std::string("PacketDropped { reason: \"") + reason + "\" }"; }
};
struct DatagramLost {
  size_t len = 0;
  std::string debug() const { return "DatagramLost { len: " + std::to_string(len) + " }"; }
};

// The peer's transport parameters, decoded (before they are checked).
struct TransportParametersReceived {
  transport::parameters::EventView transport_parameters;
  std::string debug() const;
};

// One callback per event; each defaults to nothing. Each gets the value
// `create_connection_context` made for the connection, the connection's
// metadata and the event record.
struct PlatformFeatureConfigured;
struct PlatformTxError;
struct PlatformRxError;

struct Subscriber : recovery::event::Publisher {
  virtual std::any create_connection_context(const ConnectionMeta &) { return {}; }
  virtual void on_handshake_status_updated(std::any &, const ConnectionMeta &, HandshakeStatus) {}
  virtual void on_key_update(std::any &, const ConnectionMeta &, const KeyUpdate &) {}
  virtual void on_connection_state_changed(std::any &, const ConnectionMeta &, ConnectionState) {}
  virtual void on_packet_sent(std::any &, const ConnectionMeta &, const PacketSent &) {}
  virtual void on_packet_received(std::any &, const ConnectionMeta &, const PacketReceived &) {}
  virtual void on_packet_dropped(std::any &, const ConnectionMeta &, const PacketDropped &) {}
  virtual void on_frame_received(std::any &, const ConnectionMeta &, const FrameReceived &) {}
  virtual void on_datagram_lost(std::any &, const ConnectionMeta &, const DatagramLost &) {}
  // The connection exists, on its first path (addresses and IDs).
  virtual void on_connection_started(std::any &, const ConnectionMeta &, const recovery::event::PathInfo &) {}
  virtual void on_transport_parameters_received(std::any &, const ConnectionMeta &,
                                                const TransportParametersReceived &) {}
  virtual void on_application_protocol(std::any &, const ConnectionMeta &, Bytes) {}
  virtual void on_connection_closed(std::any &, const ConnectionMeta &, const connection::Error &) {}

  // The endpoint's own events (no connection): datagrams it received,
  // sent (`gso_offset`: the datagram's place in its segmented send) and
  // dropped before any connection took them (with why, a fixed text),
  // client connections that could not be made, and what the I/O provider
  // configured or saw failing.
  virtual void on_endpoint_datagram_received(size_t /*len*/) {}
  virtual void on_endpoint_datagram_sent(size_t /*len*/, size_t /*gso_offset*/) {}
  virtual void on_endpoint_datagram_dropped(size_t /*len*/, const char * /*reason*/) {}
  virtual void on_endpoint_connection_attempt_failed(const connection::Error &) {}
  virtual void on_endpoint_connection_attempt_deduplicated() {}
  virtual void on_platform_feature_configured(const PlatformFeatureConfigured &) {}
  virtual void on_platform_tx_error(const PlatformTxError &) {}
  virtual void on_platform_rx_error(const PlatformRxError &) {}
  // A connection's loss recovery and MTU events, with its context; by
  // default the context-free publisher callbacks.
  virtual void on_recovery_metrics(std::any &, const ConnectionMeta &, const recovery::event::RecoveryMetrics &e) {
    on_recovery_metrics(e);
  }
  virtual void on_congestion(std::any &, const ConnectionMeta &, uint8_t path_id,
                             recovery::event::CongestionSource s) {
    on_congestion(path_id, s);
  }
  virtual void on_packet_lost(std::any &, const ConnectionMeta &, const recovery::event::PacketLost &e) {
    on_packet_lost(e);
  }
  virtual void on_mtu_updated(std::any &, const ConnectionMeta &, const recovery::event::MtuUpdated &e) {
    on_mtu_updated(e);
  }
  virtual void on_path_created(std::any &, const ConnectionMeta &, const recovery::event::PathCreated &e) {
    on_path_created(e);
  }
  virtual void on_active_path_updated(std::any &, const ConnectionMeta &,
                                      const recovery::event::ActivePathUpdated &e) {
    on_active_path_updated(e);
  }
  using recovery::event::Publisher::on_active_path_updated;
  using recovery::event::Publisher::on_congestion;
  using recovery::event::Publisher::on_mtu_updated;
  using recovery::event::Publisher::on_packet_lost;
  using recovery::event::Publisher::on_path_created;
  using recovery::event::Publisher::on_recovery_metrics;
  // The TLS handshake finished (its exporter is ready): the session's peer
  // certificates can be read.
  virtual void on_tls_exporter_ready(std::any &, const ConnectionMeta &, const tls::TlsSession &) {}
  // The TLS handshake failed with this error; whatever the peer presented
  // before can still be read from the session.
  virtual void on_tls_handshake_failed(std::any &, const ConnectionMeta &, const tls::TlsSession &,
                                       const transport::Error &) {}
};

}  // namespace quic::event

namespace quic::query {

// A one-shot query against a connection's event context: the closure runs
// when the context holds a `Ctx`, and its answer is kept. A context of
// another type (or none) is ContextTypeMismatch and runs nothing; running a
// query that already matched is a broken invariant.
template <class Ctx, class T>
class Once {
 public:
  explicit Once(std::function<T(Ctx &)> f) : f_(std::move(f)) {}
  Result<Ok, Error> execute(std::any &context) {
    Ctx *c = std::any_cast<Ctx>(&context);
    if (!c) return err(Error::ContextTypeMismatch);
    if (value_) panic("can only match once");
    value_ = f_(*c);
    return ok;
  }
  bool is_matched() const { return value_.has_value(); }
  const std::optional<T> &value() const { return value_; }

 private:
  std::function<T(Ctx &)> f_;
  std::optional<T> value_;
};

}  // namespace quic::query

// Connection identifiers, the stateless reset token, connection limits, the
// descriptions of a connection handed to providers, and the close formatters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quic/codec.h"
#include "quic/error.h"
#include "quic/inet.h"
#include "quic/siphash.h"
#include "quic/time.h"

namespace quic {

// Static-text error of value conversions and limit setters.
struct ValidationError {
  const char *text = "";
  std::string display() const { return text; }
  std::string debug() const { return std::string("ValidationError(\"") + text + "\")"; }
};
inline constexpr const char *EXCEEDS_VARINT_TEXT = "provided value exceeds maximum encodable value";

namespace connection::id {
enum class Error : uint8_t { InvalidLength, InvalidLifetime };
inline const char *display(Error e) {
  return e == Error::InvalidLength ? "invalid connection id length" : "invalid connection id lifetime";
}
inline const char *debug(Error e) { return e == Error::InvalidLength ? "InvalidLength" : "InvalidLifetime"; }
}  // namespace connection::id

inline constexpr size_t MAX_CONNECTION_ID_LEN = 20;

// Up to 20 bytes stored inline with a length byte. Equality is constant time.
template <class Tag>
class ConnectionIdT {
 public:
  static Result<ConnectionIdT, connection::id::Error> try_from(Bytes b) {
    if (b.size() > MAX_CONNECTION_ID_LEN) return err(connection::id::Error::InvalidLength);
    ConnectionIdT id;
    std::copy(b.begin(), b.end(), id.bytes_.begin());
    id.len_ = static_cast<uint8_t>(b.size());
    return id;
  }
  Bytes bytes() const { return {bytes_.data(), len_}; }
  size_t len() const { return len_; }
  friend bool operator==(const ConnectionIdT &a, const ConnectionIdT &b) {
    return a.len_ == b.len_ && ct_equal(a.bytes(), b.bytes());
  }
  friend std::strong_ordering operator<=>(const ConnectionIdT &a, const ConnectionIdT &b) {
    size_t n = std::min(a.len_, b.len_);
    for (size_t i = 0; i < n; ++i)
      if (a.bytes_[i] != b.bytes_[i]) return a.bytes_[i] <=> b.bytes_[i];
    return a.len_ <=> b.len_;
  }
  // The length as a 64-bit value, then the bytes.
  template <class H>
  void hash(H &h) const {
    uint64_t l = len_;
    h.write(&l, sizeof l);
    h.write(bytes_.data(), len_);
  }
  std::string debug() const {
    std::string s = std::string(Tag::name) + "([";
    for (size_t i = 0; i < len_; ++i) s += (i ? ", " : "") + std::to_string(bytes_[i]);
    return s + "])";
  }

 private:
  std::array<uint8_t, MAX_CONNECTION_ID_LEN> bytes_{};
  uint8_t len_ = 0;
};

namespace connection::id_tags {
struct Local { static constexpr const char *name = "LocalId"; };
struct Peer { static constexpr const char *name = "PeerId"; };
struct Initial { static constexpr const char *name = "InitialId"; };
struct Unbounded { static constexpr const char *name = "UnboundedId"; };
}  // namespace connection::id_tags
using LocalId = ConnectionIdT<connection::id_tags::Local>;
using PeerId = ConnectionIdT<connection::id_tags::Peer>;
using InitialId = ConnectionIdT<connection::id_tags::Initial>;
using UnboundedId = ConnectionIdT<connection::id_tags::Unbounded>;

// The hasher of the connection-ID maps (std::unordered_map<LocalId, V,
// ConnectionIdHash>): keyed SipHash-1-3 over the length and the bytes, with
// the process's random key unless a test gives one.
struct ConnectionIdHash {
  hash::SipKey key = hash::process_key();
  template <class Tag>
  size_t operator()(const ConnectionIdT<Tag> &id) const {
    hash::SipHasher13 h(key);
    id.hash(h);
    return static_cast<size_t>(h.finish());
  }
};

// The 16-byte stateless reset token, compared in constant time.
struct Token {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Token &a, const Token &b) { return ct_equal(a.bytes, b.bytes); }
};

// Per-connection limits, announced as transport parameters.
struct Limits {
  uint64_t max_idle_timeout_ms = 30'000;
  uint64_t data_window = 3'750'000;
  uint64_t bidirectional_local_data_window = 3'750'000;
  uint64_t bidirectional_remote_data_window = 3'750'000;
  uint64_t unidirectional_data_window = 3'750'000;
  uint64_t max_open_local_bidirectional_streams = 100;
  uint64_t max_open_local_unidirectional_streams = 100;
  uint64_t max_open_remote_bidirectional_streams = 100;
  uint64_t max_open_remote_unidirectional_streams = 100;
  uint64_t max_ack_delay_ms = 25;
  uint64_t max_active_connection_ids = 2;
  uint32_t max_send_buffer_size = 4'194'304;
  uint8_t ack_delay_exponent = 3;
  uint8_t ack_elicitation_interval = 4;
  // Ranges of received packets kept for ACK frames: a path that reorders
  // across a window of packets leaves about half as many gaps in it, and a
  // late packet below the oldest range kept when all are taken is never
  // acknowledged (its sender retransmits it and cuts its window).
  uint8_t ack_ranges_limit = 64;
  uint64_t stream_batch_size = 1;
  Duration max_handshake_duration = Duration::from_secs(10);
  Duration max_keep_alive_period = Duration::from_secs(30);
  Duration initial_round_trip_time = Duration::from_millis(333);

  Result<Limits, ValidationError> with_max_idle_timeout(Duration d) const;
  Result<Limits, ValidationError> with_max_ack_delay(Duration d) const;
  Result<Limits, ValidationError> with_max_active_connection_ids(uint64_t v) const;
  Result<Limits, ValidationError> with_max_open_bidirectional_streams(uint64_t v) const;
  Result<Limits, ValidationError> with_max_open_remote_bidirectional_streams(uint64_t v) const;
  Result<Limits, ValidationError> with_max_open_remote_unidirectional_streams(uint64_t v) const;
  ack::Settings ack_settings() const {
    return {Duration::from_millis(max_ack_delay_ms), ack_delay_exponent, ack_elicitation_interval, ack_ranges_limit};
  }
};

// Descriptions of a connection for providers and subscribers.
struct HandshakeInfo {
  const SocketAddress *remote_address = nullptr;
  std::optional<std::string_view> server_name;
  Bytes application_protocol;
};
struct ConnectionAttempt {
  uint64_t inflight_handshakes = 0;
  uint64_t connection_count = 0;
  const SocketAddress *remote_address = nullptr;
  Timestamp timestamp;
};
namespace supervisor {
struct Context {
  uint64_t inflight_handshakes = 0;
  uint64_t connection_count = 0;
  const SocketAddress *remote_address = nullptr;
  bool is_handshaking = false;
};
}  // namespace supervisor
struct ConnectionInfo {
  SocketAddress remote_address;
  SocketAddress local_address;
};

namespace connection::close {
// Connection facts a formatter may look at (neither formatter here does).
struct Context {
  const SocketAddress *remote_address = nullptr;
};

struct Formatter {
  virtual ~Formatter() = default;
  virtual frame::ConnectionClose format_transport_error(const Context &, const transport::Error &) const = 0;
  virtual frame::ConnectionClose format_early_transport_error(const Context &, const transport::Error &) const = 0;
  virtual frame::ConnectionClose format_application_error(const Context &, const application::Error &) const = 0;
  virtual frame::ConnectionClose format_early_application_error(const Context &,
                                                                const application::Error &) const = 0;
};

// Discloses nothing but a sanitised code.
struct Production final : Formatter {
  frame::ConnectionClose format_transport_error(const Context &, const transport::Error &) const override;
  frame::ConnectionClose format_early_transport_error(const Context &, const transport::Error &) const override;
  frame::ConnectionClose format_application_error(const Context &, const application::Error &) const override;
  frame::ConnectionClose format_early_application_error(const Context &, const application::Error &) const override;
};

// Discloses the error as raised (for development builds).
struct Development final : Formatter {
  frame::ConnectionClose format_transport_error(const Context &, const transport::Error &) const override;
  frame::ConnectionClose format_early_transport_error(const Context &, const transport::Error &) const override;
  frame::ConnectionClose format_application_error(const Context &, const application::Error &) const override;
  frame::ConnectionClose format_early_application_error(const Context &, const application::Error &) const override;
};

// The CONNECTION_CLOSE frames to send for a connection error: one for Initial
// and Handshake packets and one for 1-RTT packets, or none.
struct CloseFrames {
  frame::ConnectionClose early;
  frame::ConnectionClose one_rtt;
};
std::optional<CloseFrames> as_frame(const connection::Error &e, const Formatter &f, const Context &cx);
}  // namespace connection::close

}  // namespace quic

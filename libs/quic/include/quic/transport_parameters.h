// QUIC transport parameters (RFC 9000 section 18, RFC 9221 section 3, and the
// library's two extension parameters): values, their bounds, and the codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/codec.h"
#include "quic/connection.h"
#include "quic/inet.h"
#include "quic/time.h"

namespace quic {

namespace transport::parameters {

inline constexpr uint64_t DEFAULT_MAX_UDP_PAYLOAD_SIZE = 65527;
inline constexpr uint8_t DEFAULT_ACK_DELAY_EXPONENT = 3;
inline constexpr uint64_t DEFAULT_MAX_ACK_DELAY_MS = 25;
inline constexpr uint64_t DEFAULT_ACTIVE_CONNECTION_ID_LIMIT = 2;

// Bounded value conversions (each the value or a ValidationError).
struct MaxUdpPayloadSize {
  static Result<uint64_t, ValidationError> try_from(VarInt v);
  static Result<uint64_t, ValidationError> try_from_u16(uint16_t v) { return try_from(VarInt::unchecked(v)); }
};
struct InitialMaxStreamsBidi {
  static Result<uint64_t, ValidationError> try_from(VarInt v);
  static Result<uint64_t, ValidationError> try_from_u64(uint64_t v);
};
struct InitialMaxStreamsUni {
  static Result<uint64_t, ValidationError> try_from(VarInt v);
  static Result<uint64_t, ValidationError> try_from_u64(uint64_t v);
};
struct MaxAckDelay {
  static Result<uint64_t, ValidationError> try_from(Duration d);  // whole milliseconds
  static Result<uint64_t, ValidationError> try_from(VarInt ms);
};
struct MaxIdleTimeout {
  // RFC 9000 section 10.1: a peer value of 0 changes nothing; a local 0 takes
  // the peer's value; otherwise the smaller of the two.
  static uint64_t load_peer(uint64_t local_ms, uint64_t peer_ms);
};
Result<InitialId, ValidationError> original_destination_connection_id_try_from(Bytes b);  // 8..=20
Result<LocalId, ValidationError> retry_source_connection_id_try_from(Bytes b);            // 4..=20
Result<UnboundedId, ValidationError> initial_source_connection_id_try_from(Bytes b);      // 0..=20

struct PreferredAddress {
  std::optional<SocketAddressV4> ipv4;
  std::optional<SocketAddressV6> ipv6;
  std::array<uint8_t, 20> connection_id{};
  uint8_t connection_id_len = 0;
  Token stateless_reset_token;
  Bytes connection_id_bytes() const { return {connection_id.data(), connection_id_len}; }
  // At least one address present with a non-zero address or port.
  Result<Ok, ValidationError> validate() const;
};

// The private parameter dc_supported_versions: up to 4 versions.
struct DcSupportedVersions {
  std::array<uint32_t, 4> versions{};
  uint8_t len = 0;
  static DcSupportedVersions default_value() { return {}; }
  static DcSupportedVersions of(std::initializer_list<uint32_t> vs);
  std::span<const uint32_t> listed() const { return {versions.data(), len}; }
  // The list, or none when it equals the default.
  std::optional<DcSupportedVersions> try_into_codec_value() const {
    if (len == 0) return std::nullopt;
    return *this;
  }
  // Identifier in 4 bytes, a one-byte length, each version minimal.
  void append_to_buffer(std::vector<uint8_t> &out) const;
  friend bool operator==(const DcSupportedVersions &a, const DcSupportedVersions &b) {
    return a.len == b.len && std::equal(a.versions.begin(), a.versions.begin() + a.len, b.versions.begin());
  }
};

// The view of the parameters given to event subscribers.
struct EventView {
  Duration max_idle_timeout;
  Duration max_ack_delay;
  uint64_t max_udp_payload_size = 0, active_connection_id_limit = 0, initial_max_stream_data_bidi_local = 0,
           initial_max_stream_data_bidi_remote = 0, initial_max_stream_data_uni = 0, initial_max_streams_bidi = 0,
           initial_max_streams_uni = 0, max_datagram_frame_size = 0;
  uint8_t ack_delay_exponent = 0;
  bool migration_support = true;
  bool mtu_probing_complete_support = false;
  std::optional<Bytes> original_destination_connection_id, initial_source_connection_id,
      retry_source_connection_id, stateless_reset_token;
  struct Preferred {
    IpV4Address ipv4;
    uint16_t ipv4_port = 0;
    IpV6Address ipv6;
    uint16_t ipv6_port = 0;
    Bytes connection_id;
    Bytes stateless_reset_token;
  };
  std::optional<Preferred> preferred_address;
  std::span<const uint32_t> dc_supported_versions;
};

}  // namespace transport::parameters

// Which side sends the set: a client's set has the four server-only
// parameters disabled.
enum class TransportParametersForm : uint8_t { Client, Server };

struct TransportParameters {
  TransportParametersForm form = TransportParametersForm::Client;
  uint64_t max_idle_timeout = 0;
  uint64_t max_udp_payload_size = transport::parameters::DEFAULT_MAX_UDP_PAYLOAD_SIZE;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t max_datagram_frame_size = 0;
  uint8_t ack_delay_exponent = transport::parameters::DEFAULT_ACK_DELAY_EXPONENT;
  uint64_t max_ack_delay = transport::parameters::DEFAULT_MAX_ACK_DELAY_MS;
  bool migration_disabled = false;
  uint64_t active_connection_id_limit = transport::parameters::DEFAULT_ACTIVE_CONNECTION_ID_LIMIT;
  std::optional<InitialId> original_destination_connection_id;      // server only
  std::optional<Token> stateless_reset_token;                       // server only
  std::optional<transport::parameters::PreferredAddress> preferred_address;  // server only
  std::optional<UnboundedId> initial_source_connection_id;
  std::optional<LocalId> retry_source_connection_id;                // server only
  transport::parameters::DcSupportedVersions dc_supported_versions;
  bool mtu_probing_complete_support = false;

  static TransportParameters client() { return {}; }
  static TransportParameters server() {
    TransportParameters p;
    p.form = TransportParametersForm::Server;
    return p;
  }
  // The values announced from connection limits.
  static TransportParameters from_limits(TransportParametersForm form, const Limits &limits);

  // The parameters that differ from their defaults; one allocation.
  std::vector<uint8_t> encode_to_vec() const;
  // Reads a peer's parameter block into the form given.
  static Result<TransportParameters, DecoderError> decode_parameters(TransportParametersForm form, Bytes bytes);
  transport::parameters::EventView event_view() const;
};

namespace transport::parameters {
// The connection IDs a peer's parameters must repeat (RFC 9000 section
// 7.3): the source ID it used on the active path; for a client also the
// first destination ID it chose and, after a Retry, the Retry's source ID.
struct ExpectedPeerIds {
  bool client = false;
  Bytes peer_source;
  Bytes original_destination;      // client only
  std::optional<Bytes> retry_source;  // client only, after a Retry
};
// The reason text of the first ID that is missing or does not match, or
// none when all match. Equal lengths compare in constant time.
std::optional<const char *> check_peer_ids(const TransportParameters &tp, const ExpectedPeerIds &expected);
}  // namespace transport::parameters

namespace dc {
inline constexpr uint32_t SUPPORTED_VERSION = 0;
std::optional<uint32_t> select_version(const transport::parameters::DcSupportedVersions &v);
// Decodes the client's parameters; when they list version 0, appends a
// dc_supported_versions parameter holding it.
Result<Ok, transport::Error> append_dc_versions(Bytes client_params, std::vector<uint8_t> &out);
struct ApplicationParams {
  uint16_t max_datagram_size = 0;
};
}  // namespace dc

}  // namespace quic

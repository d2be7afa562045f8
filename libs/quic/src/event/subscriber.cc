/*
 * Renders events and their enums as text in a nested "Name { field: value }" style. The enum
 * functions return string literals, which need no freeing, and the struct methods build a
 * std::string by joining those names with numbers and the debug text of nested values. Nothing
 * here keeps state or changes an event, so calls may come in any order.
 */
#include "quic/subscriber.h"

#include "quic/event.h"

namespace quic::event {

namespace {
const char *subscriber_packet_type(recovery::event::PacketType t) {
  switch (t) {
    case recovery::event::PacketType::Initial:
      return "Initial";
    case recovery::event::PacketType::Handshake:
      return "Handshake";
    case recovery::event::PacketType::OneRtt:
      return "OneRtt";
    case recovery::event::PacketType::VersionNegotiation:
      return "VersionNegotiation";
    case recovery::event::PacketType::ZeroRtt:
      return "ZeroRtt";
    case recovery::event::PacketType::Retry:
      return "Retry";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added. A value outside
  // the enum falls through to an empty name, where the metrics code would say "Unknown".
  return "";
}
}  // namespace

// Any endpoint type other than Server is printed as Client.
std::string ConnectionMeta::debug() const {
  return std::string("ConnectionMeta { endpoint_type: ") +
         (endpoint_type == EndpointType::Server ? "Server" : "Client") + ", id: " + std::to_string(id) +
         ", timestamp: " + timestamp.debug() + " }";
}

const char *debug(KeyType k) {
  switch (k) {
    case KeyType::Initial:
      return "Initial";
    case KeyType::Handshake:
      return "Handshake";
    case KeyType::ZeroRtt:
      return "ZeroRtt";
    case KeyType::OneRtt:
      return "OneRtt";
  }
  return "";
}

std::string KeyUpdate::debug() const {
  std::string s = "KeyUpdate { key_type: ";
  // The qualification is needed: inside this member, a plain debug would find KeyUpdate::debug,
  // which hides the free functions of that name.
  s += event::debug(key_type);
  // The generation is shown for OneRtt keys alone, as in "key_type: OneRtt { generation: 2 }"; for
  // the other types the field is left out.
  if (key_type == KeyType::OneRtt) s += " { generation: " + std::to_string(generation) + " }";
  s += ", cipher_suite: ";
  s += crypto::cipher_suite_name(cipher_suite);
  return s + " }";
}

const char *debug(ConnectionState s) {
  switch (s) {
    case ConnectionState::Handshaking:
      return "Handshaking";
    case ConnectionState::Active:
      return "Active";
    case ConnectionState::Closing:
      return "Closing";
    case ConnectionState::Draining:
      return "Draining";
    case ConnectionState::Finished:
      return "Finished";
  }
  return "";
}

// An Initial packet numbered 3 of 1200 bytes gives "PacketSent { packet_header: Initial { number:
// 3 }, packet_len: 1200 }".
std::string PacketSent::debug() const {
  return std::string("PacketSent { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " }, packet_len: " + std::to_string(packet_len) + " }";
}

std::string PacketReceived::debug() const {
  return std::string("PacketReceived { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " } }";
}

// The frame type is printed as a decimal number and not by name, so 0x1c reads 28.
std::string FrameReceived::debug() const {
  return std::string("FrameReceived { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " }, frame_type: " + std::to_string(frame_type) + " }";
}

std::string TransportParametersReceived::debug() const {
  const transport::parameters::EventView &v = transport_parameters;
  const auto n = [](uint64_t x) { return std::to_string(x); };
  // An absent id prints as None and a present one as Some(...), so a missing parameter stays
  // distinct from an empty connection id.
  const auto id = [](const std::optional<Bytes> &b) {
    return b ? "Some(" + ConnectionId{*b}.debug() + ")" : std::string("None");
  };
  std::string s = "TransportParametersReceived { transport_parameters: TransportParameters { max_idle_timeout: " +
                  v.max_idle_timeout.debug() + ", max_ack_delay: " + v.max_ack_delay.debug() +
                  ", max_udp_payload_size: " + n(v.max_udp_payload_size) +
                  ", active_connection_id_limit: " + n(v.active_connection_id_limit) +
                  ", initial_max_stream_data_bidi_local: " + n(v.initial_max_stream_data_bidi_local) +
                  ", initial_max_stream_data_bidi_remote: " + n(v.initial_max_stream_data_bidi_remote) +
                  ", initial_max_stream_data_uni: " + n(v.initial_max_stream_data_uni) +
                  ", initial_max_streams_bidi: " + n(v.initial_max_streams_bidi) +
                  ", initial_max_streams_uni: " + n(v.initial_max_streams_uni) +
                  ", max_datagram_frame_size: " + n(v.max_datagram_frame_size) +
                  ", ack_delay_exponent: " + n(v.ack_delay_exponent) +
                  ", migration_support: " + (v.migration_support ? "true" : "false") +
                  ", mtu_probing_complete_support: " + (v.mtu_probing_complete_support ? "true" : "false") +
                  ", original_destination_connection_id: " + id(v.original_destination_connection_id) +
                  ", initial_source_connection_id: " + id(v.initial_source_connection_id) +
                  ", retry_source_connection_id: " + id(v.retry_source_connection_id);
  // Whoever reads the log could end the connection with the token: only
  // whether one came is shown.
  s += std::string(", stateless_reset_token: ") + (v.stateless_reset_token ? "Some(..)" : "None");
  // Like the token, the preferred address is reduced to whether it was sent.
  s += std::string(", preferred_address: ") + (v.preferred_address ? "Some(..)" : "None");
  s += ", dc_supported_versions: [";
  // The comma goes before each element but the first, giving "[1, 2]", or "[]" for an empty list.
  // The parentheses matter, because + binds tighter than the conditional.
  for (size_t i = 0; i < v.dc_supported_versions.size(); ++i) s += (i ? ", " : "") + n(v.dc_supported_versions[i]);
  // Closes the list, then the inner TransportParameters and the outer event.
  return s + "] } }";
}

}  // namespace quic::event

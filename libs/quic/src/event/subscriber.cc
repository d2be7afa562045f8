#include "quic/subscriber.h"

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
  return "";
}
}  // namespace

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
  s += event::debug(key_type);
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

std::string PacketSent::debug() const {
  return std::string("PacketSent { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " }, packet_len: " + std::to_string(packet_len) + " }";
}

std::string PacketReceived::debug() const {
  return std::string("PacketReceived { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " } }";
}

std::string FrameReceived::debug() const {
  return std::string("FrameReceived { packet_header: ") + subscriber_packet_type(packet_type) +
         " { number: " + std::to_string(packet_number) + " }, frame_type: " + std::to_string(frame_type) + " }";
}

}  // namespace quic::event

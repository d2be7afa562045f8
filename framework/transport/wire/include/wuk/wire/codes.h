// Close codes of streams and the wire codes of the negotiable features.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wuk::wire {

enum class StreamProtocolCode : std::uint8_t {
  TimedOut = 0,
  InvalidMessage = 1,
  ProtocolError = 2,
};

enum class StreamApplicationCode : std::uint8_t {
  ApplicationClose = 0,
};

// Display texts ("stream timed-out", ...).
std::string_view to_text(StreamProtocolCode code);
std::string_view to_text(StreamApplicationCode code);
// Debug texts: the value names.
std::string_view debug_name(StreamProtocolCode code);
std::string_view debug_name(StreamApplicationCode code);

// Wire codes exchanged during connection set-up.
enum class EndpointFeatureCode : std::uint32_t {
  ControlMessagesV2 = 4,
};

enum class IntermediateFeatureCode : std::uint32_t {
  ForcedBasicAlpn = 1,
  TransportNetworkStats = 2,
};

std::string_view debug_name(EndpointFeatureCode code);
std::string_view debug_name(IntermediateFeatureCode code);

}  // namespace wuk::wire

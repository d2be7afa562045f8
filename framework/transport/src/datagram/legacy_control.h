// The legacy control datagram (`wuk.legacy.control.datagram`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wuk/datagram/error.h"

namespace wuk::datagram {

struct LegacyIntermediateNetworkStats {
  std::uint64_t intermediate_id = 0;
  std::uint64_t rtt_ms = 0;
};

struct ControlDatagram {
  std::optional<LegacyIntermediateNetworkStats> body;
  // Standard protobuf decoding; the error (serialization kind) carries the
  // codec's text, which names the message and field at fault.
  static Result<ControlDatagram> decode(std::span<const std::uint8_t> bytes);
  std::string debug() const;
};

}  // namespace wuk::datagram

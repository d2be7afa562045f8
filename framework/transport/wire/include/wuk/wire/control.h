// Control messages of the transport itself ("wuk.control"): close notices with
// their codes and the round-trip time that an intermediate hop measured.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wuk/wire/codes.h"
#include "wuk/wire/duration.h"

namespace wuk {
class MemoryChunks;
}

namespace wuk::wire {

struct IntermediateNetworkStats {
  std::uint64_t intermediate_id = 0;  // 1-based number of the measuring segment
  Duration rtt;

  static IntermediateNetworkStats with_proto(std::uint64_t intermediate_id, std::uint64_t rtt_ms) {
    return {intermediate_id, Duration::from_millis(rtt_ms)};
  }
  // IntermediateNetworkStats { intermediate_id: 1, rtt: 20ms }
  std::string debug_text() const;
  friend bool operator==(const IntermediateNetworkStats &, const IntermediateNetworkStats &) = default;
};

struct ControlMessageDecodeError {
  enum class Kind { UnknownContent, Decode };
  Kind kind = Kind::UnknownContent;
  std::string codec_error;  // for Decode

  // "message contains unknown content" or "decode error: {}".
  std::string text() const;
};

class ControlMessage {
 public:
  struct ApplicationClosed {
    StreamApplicationCode code = StreamApplicationCode::ApplicationClose;
    friend bool operator==(const ApplicationClosed &, const ApplicationClosed &) = default;
  };
  struct ProtocolClosed {
    StreamProtocolCode code = StreamProtocolCode::TimedOut;
    friend bool operator==(const ProtocolClosed &, const ProtocolClosed &) = default;
  };
  using Value = std::variant<ApplicationClosed, ProtocolClosed, IntermediateNetworkStats>;

  ControlMessage(ApplicationClosed v) : value_(v) {}
  ControlMessage(ProtocolClosed v) : value_(v) {}
  ControlMessage(IntermediateNetworkStats v) : value_(v) {}

  static ControlMessage application_closed(StreamApplicationCode c = StreamApplicationCode::ApplicationClose) {
    return ApplicationClosed{c};
  }
  static ControlMessage protocol_closed(StreamProtocolCode c) { return ProtocolClosed{c}; }

  const Value &value() const { return value_; }
  template <typename T>
  const T *get_if() const { return std::get_if<T>(&value_); }

  // The protobuf encoding.
  std::vector<std::uint8_t> encode_bytes() const;
  // The protobuf encoding as a one-buffer chain.
  MemoryChunks encode() const;

  using DecodeResult = std::variant<ControlMessage, ControlMessageDecodeError>;
  static DecodeResult decode(std::span<const std::uint8_t> bytes);
  static DecodeResult decode(const MemoryChunks &bytes);

  // "ApplicationClosed(ApplicationClose)", "ProtocolClosed(InvalidMessage)",
  // "IntermediateNetworkStats(IntermediateNetworkStats { .. })".
  std::string debug_text() const;

  friend bool operator==(const ControlMessage &, const ControlMessage &) = default;

 private:
  Value value_;
};

}  // namespace wuk::wire

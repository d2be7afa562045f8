// Types the datagram protocol borrows from its neighbours.
//
// The datagram code is written against a shared immutable byte buffer, the
// transport message model and the stream decoder's limits. Until those land in
// the tree, this header holds the smallest stand-ins that behave as their
// owners describe them; swapping them for the real types only touches this
// file and the conversions at the edges of the encoder and the decoder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/runtime/memory.h"
#include "wuk/runtime/panic.h"
#include "wuk/runtime/poll.h"

namespace zul::transport::datagrams {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A broken precondition of our own code: a panic, which transport tasks turn
// into the "worker panicked" error at their boundary.
using Panic = wuk::Panic;
[[noreturn]] inline void panic(const std::string &message) { wuk::panic(message); }

// Message data: shared immutable bytes and chains of them.
using SharedBytes = wuk::Bytes;
using wuk::MemoryChunks;

enum class DeliveryStrategy : std::uint8_t { Reliable = 0, Unreliable = 1 };
enum class DeliveryStatus : std::uint8_t { Complete = 0, Incomplete = 1, Lost = 2 };

struct Metadata {
  DeliveryStrategy delivery_strategy = DeliveryStrategy::Reliable;
  DeliveryStatus delivery_status = DeliveryStatus::Complete;
};

struct ApplicationMessage {
  static constexpr std::uint64_t MAX_BODY_LEN = 0xFFFEFFFFull;
  static constexpr std::uint64_t MAX_PAYLOAD_LEN = 0xFFFFFFFFull;
  Metadata metadata;
  MemoryChunks body;
  MemoryChunks payload;
};

// The network-statistics control message is the only control message the
// datagram decoder makes itself; others come from the control decoder hook,
// which this stand-in keeps as their encoded bytes.
struct IntermediateNetworkStats {
  std::uint64_t intermediate_id = 0;
  std::chrono::milliseconds rtt{0};
};
struct OtherControlMessage {
  std::vector<std::uint8_t> encoded;
};
struct ControlMessage {
  std::variant<IntermediateNetworkStats, OtherControlMessage> msg;
};

using TransportMessage = std::variant<ApplicationMessage, ControlMessage>;

// Decodes a `wuk.control` message body. Success: the message (nullopt when it
// held no message); failure: the codec's error text.
struct ControlDecodeResult {
  bool ok = false;
  std::optional<ControlMessage> message;
  std::string error;
};
using ControlBodyDecoder = ControlDecodeResult (*)(std::span<const std::uint8_t> body);
void set_control_body_decoder(ControlBodyDecoder decoder);
ControlBodyDecoder control_body_decoder();

// The stream decoder's size limits, shared with the datagram decoder.
class DecoderLimits {
 public:
  DecoderLimits(std::uint64_t max_body, std::uint64_t max_payload)
      : max_body_(max_body), max_payload_(max_payload) {}
  std::uint64_t max_body() const { return max_body_; }
  std::uint64_t max_payload() const { return max_payload_; }
  void mark_peer_as_trusted() {
    max_body_ = 0x4000000;
    max_payload_ = 0x4000000;
  }

 private:
  std::uint64_t max_body_;
  std::uint64_t max_payload_;
};

struct DecoderError {
  // TooBig: a header above the limits.
  std::uint64_t body_required = 0;
  std::uint64_t payload_required = 0;
  std::string to_string() const { return "message too big"; }
};

// The decoder's clock and its reusable sleep. The runtime's steady clock and
// `Sleep` serve by default; tests drive time by hand.
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  // Ready (true) once the deadline has passed; otherwise arranges for the
  // context's task to be woken then and answers pending (false).
  virtual bool poll_until(Instant deadline, wuk::rt::Context &cx) = 0;
};
struct DecoderRuntime {
  std::function<Instant()> now;
  std::function<std::unique_ptr<ExpiryTimer>()> make_timer;
  // The runtime's clock and sleep.
  static DecoderRuntime standard();
};

}  // namespace zul::transport::datagrams

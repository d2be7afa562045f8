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

namespace zul::transport::datagrams {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A broken precondition of our own code. Transport tasks turn it into the
// "worker panicked" error at their boundary instead of ending the process.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] void panic(std::string message);

// Reference-counted immutable bytes: cloning shares, slicing does not copy.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t *data, std::size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}
  static SharedBytes from_vector(std::vector<std::uint8_t> bytes);
  static SharedBytes copy_from(std::span<const std::uint8_t> bytes);
  static SharedBytes from_static(std::span<const std::uint8_t> bytes) {
    return SharedBytes(nullptr, bytes.data(), bytes.size());
  }

  const std::uint8_t *data() const { return data_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, len_}; }
  SharedBytes slice(std::size_t offset, std::size_t len) const;
  // Same storage (used by tests to show that nothing was copied).
  const void *owner() const { return owner_.get(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t *data_ = nullptr;
  std::size_t len_ = 0;
};

// Debug text of bytes: b"..." with printable ASCII kept and others escaped.
std::string bytes_debug(std::span<const std::uint8_t> bytes);

// Stand-in for the transport's chained message data: an ordered list of
// shared buffers with their total length.
class MemoryChunks {
 public:
  MemoryChunks() = default;
  explicit MemoryChunks(std::vector<SharedBytes> chunks);
  static MemoryChunks single(SharedBytes chunk);
  const std::vector<SharedBytes> &chunks() const { return chunks_; }
  std::uint64_t total_len() const { return total_len_; }
  // One buffer holding every byte; a one-chunk chain is shared, not copied.
  SharedBytes to_contiguous() const;

 private:
  std::vector<SharedBytes> chunks_;
  std::uint64_t total_len_ = 0;
};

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

// Stand-in for the runtime's task context and reusable sleep.
struct Waker {
  std::function<void()> wake;
};
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  // Ready (true) once the deadline has passed; otherwise arranges for the
  // waker to be called then and answers pending (false).
  virtual bool poll_until(Instant deadline, const Waker &waker) = 0;
};
struct DecoderRuntime {
  std::function<Instant()> now;
  std::function<std::unique_ptr<ExpiryTimer>()> make_timer;
};

}  // namespace zul::transport::datagrams

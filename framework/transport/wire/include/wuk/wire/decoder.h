// The stream decoder: parses frames incrementally, whatever the chunk
// boundaries, checks every announced length against the stream's limits
// before it waits for the bytes, and hands out messages whose body and
// payload are slices of the received buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "wuk/runtime/memory.h"
#include "wuk/wire/encoder.h"
#include "wuk/wire/header.h"
#include "wuk/wire/message.h"

namespace wuk::wire {

// Per-stream size limits, shared by the stream's handle and its decoder.
class DecoderLimits {
 public:
  static constexpr std::uint64_t INITIAL_MAX_BODY_LEN = 65536;
  static constexpr std::uint64_t INITIAL_MAX_PAYLOAD_LEN = 0;
  static constexpr std::uint64_t TRUSTED_MAX_LEN = 0x4000000;

  static std::shared_ptr<DecoderLimits> create() { return std::make_shared<DecoderLimits>(); }

  std::uint64_t max_body_len() const { return max_body_len_.load(std::memory_order_relaxed); }
  std::uint64_t max_payload_len() const { return max_payload_len_.load(std::memory_order_relaxed); }
  void set_max_body_len(std::uint64_t n) { max_body_len_.store(n, std::memory_order_relaxed); }
  void set_max_payload_len(std::uint64_t n) { max_payload_len_.store(n, std::memory_order_relaxed); }
  void mark_peer_as_trusted() {
    set_max_body_len(TRUSTED_MAX_LEN);
    set_max_payload_len(TRUSTED_MAX_LEN);
  }

 private:
  std::atomic<std::uint64_t> max_body_len_{INITIAL_MAX_BODY_LEN};
  std::atomic<std::uint64_t> max_payload_len_{INITIAL_MAX_PAYLOAD_LEN};
};

struct DecoderError {
  enum class Kind { TooBig, ExtendedHeaderWithoutApplicationHeader, ExtendedHeaderWhileMetadataDropped };
  Kind kind = Kind::TooBig;
  std::uint64_t body_required = 0;
  std::uint64_t payload_required = 0;

  std::string text() const;
  friend bool operator==(const DecoderError &, const DecoderError &) = default;
};

// More bytes are needed.
struct NeedMore {
  friend bool operator==(const NeedMore &, const NeedMore &) = default;
};

template <typename Padding>
class Decoder {
 public:
  using Result = std::variant<NeedMore, TransportMessage, DecoderError>;

  Decoder(std::shared_ptr<DecoderLimits> limits, DeliveryMetadata delivery_metadata);

  // Appends one received buffer (empty buffers are dropped). Reads shorter
  // than MERGE_BELOW that arrive while bytes are buffered are copied
  // together into blocks of up to MERGE_BLOCK bytes instead of being held
  // one buffer each: a peer that trickles a frame a byte at a time would
  // otherwise make every byte cost a buffer. One arriving with nothing
  // buffered is held as it is (it usually holds whole messages), and so is
  // the first short one after it (usually the rest of the frame).
  void accumulate(Bytes chunk);
  ChunksAccumulator &accumulator() { return accumulator_; }
  // Bytes received and not yet taken by a message.
  std::uint64_t buffered() const { return accumulator_.remaining() + merging_.size() + pending_.size(); }
  // Buffers the received bytes are held in.
  // Bytes the frame whose header has been read still lacks (0 while no
  // header waits for its frame): what a reader may size its next read by.
  std::uint64_t missing() const {
    const std::uint64_t held = buffered();
    return frame_needed_ > held ? frame_needed_ - held : 0;
  }
  std::size_t chunk_count() const {
    return accumulator_.chunk_count() + (merging_.size() ? 1 : 0) + (pending_.empty() ? 0 : 1);
  }

  static constexpr std::size_t MERGE_BELOW = 1024;
  static constexpr std::size_t MERGE_BLOCK = 8192;
  const std::shared_ptr<DecoderLimits> &limits() const { return limits_; }

  Result next_message();

  // Turn a complete frame into a message.
  static std::optional<TransportMessage> control_message(bool version_known, MemoryChunks body);
  static ApplicationMessage application_message(const std::optional<ExtendedHeader> &extended,
                                                MemoryChunks body, MemoryChunks payload);

 private:
  struct WaitingHeader {};
  struct WaitingExtendedHeader {};
  struct WaitingApplicationHeader {
    ExtendedHeader extended;
  };
  struct HeaderRead {
    Header header;
    std::optional<ExtendedHeader> extended;
  };
  struct Failed {
    DecoderError error;
  };
  using State = std::variant<WaitingHeader, WaitingExtendedHeader, WaitingApplicationHeader, HeaderRead, Failed>;

  // Whether n bytes are held; hands the merge block to the accumulator when
  // its bytes are needed.
  bool have(std::uint64_t n);
  void flush_merging();

  State state_ = WaitingHeader{};
  ChunksAccumulator accumulator_;
  // Small reads not yet handed to the accumulator; they follow its bytes.
  BytesMut merging_;
  // A short read held without a copy until the next one arrives or its bytes
  // are needed; empty while the merge block holds bytes.
  Bytes pending_;
  std::shared_ptr<DecoderLimits> limits_;
  DeliveryMetadata delivery_metadata_;
  // The frame's bytes after its header(s) while it waits for them, else 0.
  std::uint64_t frame_needed_ = 0;
};

extern template class Decoder<PaddingOnlyBody>;
extern template class Decoder<PaddingBothBodyAndPayload>;

}  // namespace wuk::wire

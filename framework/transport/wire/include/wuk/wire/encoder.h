// The stream encoder: turns one transport message into the list of shared
// buffers (header, body, zero padding, payload) that the stream's writer
// writes. Body and payload buffers are referenced, never copied. The header
// buffer views the encoder's own block: it is valid until the next encode or
// the encoder's end (moving the encoder keeps it valid).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wuk/runtime/bytes.h"
#include "wuk/wire/message.h"

namespace wuk::wire {

// Only the body is padded to 8 bytes (WebSocket streams).
struct PaddingOnlyBody {
  static constexpr bool PAD_PAYLOAD = false;
};
// Body and payload are each padded to 8 bytes (QUIC and Unix-socket streams).
struct PaddingBothBodyAndPayload {
  static constexpr bool PAD_PAYLOAD = true;
};

constexpr std::uint64_t padding_len(std::uint64_t n) { return (8 - n % 8) % 8; }

template <typename Padding>
class Encoder {
 public:
  explicit Encoder(DeliveryMetadata delivery_metadata) : delivery_metadata_(delivery_metadata) {}
  // A copy would view the original's header block.
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;
  Encoder(Encoder &&) noexcept = default;
  Encoder &operator=(Encoder &&) noexcept = default;

  // Replaces the buffers with the frame of one message.
  void encode(const TransportMessage &message);

  std::span<Bytes> encoded_chunks_header_body_mut() { return {chunks_.data(), split_}; }
  std::span<Bytes> encoded_chunks_payload_mut() { return {chunks_.data() + split_, chunks_.size() - split_}; }
  const std::vector<Bytes> &chunks() const { return chunks_; }
  std::size_t split() const { return split_; }
  DeliveryMetadata delivery_metadata() const { return delivery_metadata_; }

  // Fills the slots with the non-empty buffers in order; 0 means the frame
  // has been written completely. Only with padding of body and payload.
  std::size_t io_slices(std::span<struct iovec> slots) const
    requires Padding::PAD_PAYLOAD;
  // Copies the bytes not yet consumed, in order, into out (as many as fit);
  // returns how many. Only with padding of body and payload.
  std::size_t copy_to(std::span<std::uint8_t> out) const
    requires Padding::PAD_PAYLOAD;
  // Advances the buffers by n written bytes (n at most what is left).
  void consume(std::size_t n)
    requires Padding::PAD_PAYLOAD;
  // Bytes not yet consumed.
  std::uint64_t remaining() const;

 private:
  // Extended header and header.
  static constexpr std::size_t HEAD_CAPACITY = 24;

  std::vector<Bytes> chunks_;
  BytesMut head_;
  std::size_t split_ = 0;
  DeliveryMetadata delivery_metadata_;
};

extern template class Encoder<PaddingOnlyBody>;
extern template class Encoder<PaddingBothBodyAndPayload>;

}  // namespace wuk::wire

/*
 * Lays out one message as an ordered list of buffers: headers, body, zero padding, then payload. A
 * caller encodes, looks at the pending bytes through `io_slices` or `copy_to`, which change
 * nothing, and reports what was written through `consume`. The list is shared by all of these, and
 * each `encode` replaces it.
 */
#include "wuk/wire/encoder.h"

#include <cstring>

#include "wire/fatal.h"
#include "wuk/wire/header.h"

namespace wuk::wire {

namespace {
// Padding buffers view this block; nothing is allocated for them.
constexpr std::uint8_t ZEROS[8] = {};

void append_chunks(std::vector<Bytes> &out, const MemoryChunks &chunks) {
  for (const Bytes &b : chunks.chunks()) {
    if (!b.empty()) out.push_back(b);
  }
}
}  // namespace

template <typename Padding>
void Encoder<Padding>::encode(const TransportMessage &message) {
  // The header is written into the encoder's own block, reused from one
  // message to the next: no allocation per message.
  BytesMut &head = head_;
  // The first entry of `chunks_` views this block, so encoding again overwrites the header of the
  // previous frame. That frame must be finished with by then.
  head.resize(0);
  if (head.capacity() < HEAD_CAPACITY) head = BytesMut::with_capacity(HEAD_CAPACITY);
  Bytes control_body;
  const MemoryChunks *body = nullptr;
  const MemoryChunks *payload = nullptr;
  if (const ControlMessage *control = message.control()) {
    control_body = Bytes::from_vector(control->encode_bytes());
    Header::control(control_body.size()).write_to_wire(head);
  } else {
    const ApplicationMessage &app = *message.application();
    body = &app.body();
    payload = &app.payload();
    // The extended header goes first and only for unreliable messages. `Decoder` gives a message
    // without one a default `Metadata{}`.
    if (delivery_metadata_ == DeliveryMetadata::Carried &&
        app.metadata().delivery_strategy == DeliveryStrategy::Unreliable) {
      ExtendedHeader{0, app.metadata()}.write_to_wire(head);
    }
    Header::application(body->total_len(), payload->total_len()).write_to_wire(head);
  }

  chunks_.clear();
  const std::size_t body_count = body ? body->chunks().size() : 1;
  const std::size_t payload_count = payload ? payload->chunks().size() : 0;
  // Room for the header, the chunks and two pads: a body of 2 chunks and a payload of 1 reserve 6
  // entries.
  chunks_.reserve(1 + body_count + payload_count + 2);
  // Taken after all header writes, since a write that grew the block could move it.
  chunks_.push_back(Bytes::from_static(head.data(), head.size()));

  std::uint64_t body_len = 0;
  if (body) {
    append_chunks(chunks_, *body);
    body_len = body->total_len();
  } else {
    body_len = control_body.size();
    if (!control_body.empty()) chunks_.push_back(std::move(control_body));
  }
  // The header holds the unpadded length, and the decoder works out the pad from it. A pad cannot
  // be longer than `ZEROS`.
  if (const auto pad = padding_len(body_len)) chunks_.push_back(Bytes::from_static(ZEROS, pad));
  // Index of the first payload entry; for a control message it equals the size of the list.
  split_ = chunks_.size();
  if (payload) {
    append_chunks(chunks_, *payload);
    // The decoder skips payload padding under the same flag, so both ends must use the same
    // `Padding`.
    if constexpr (Padding::PAD_PAYLOAD) {
      if (const auto pad = padding_len(payload->total_len())) chunks_.push_back(Bytes::from_static(ZEROS, pad));
    }
  }
}

template <typename Padding>
std::size_t Encoder<Padding>::io_slices(std::span<struct iovec> slots) const
  requires Padding::PAD_PAYLOAD
{
  std::size_t n = 0;
  for (const Bytes &b : chunks_) {
    if (n == slots.size()) break;
    // `consume` leaves used-up buffers in the list with length 0, and they should not take a slot.
    if (b.empty()) continue;
    slots[n].iov_base = const_cast<std::uint8_t *>(b.data());
    slots[n].iov_len = b.size();
    ++n;
  }
  return n;
}

template <typename Padding>
std::size_t Encoder<Padding>::copy_to(std::span<std::uint8_t> out) const
  requires Padding::PAD_PAYLOAD
{
  std::size_t n = 0;
  for (const Bytes &b : chunks_) {
    if (n == out.size()) break;
    const std::size_t take = std::min(out.size() - n, b.size());
    if (take == 0) continue;
    std::memcpy(out.data() + n, b.data(), take);
    n += take;
  }
  return n;
}

template <typename Padding>
void Encoder<Padding>::consume(std::size_t n)
  requires Padding::PAD_PAYLOAD
{
  for (Bytes &b : chunks_) {
    if (n == 0) break;
    const std::size_t take = std::min(n, b.size());
    // With buffers of 8, 5 and 3 bytes, consuming 10 empties the first and cuts the second to 3,
    // leaving 6.
    b.advance(take);
    n -= take;
  }
  WUK_ASSERT(n == 0, "assertion failed: cnt <= self.remaining()");
}

template <typename Padding>
std::uint64_t Encoder<Padding>::remaining() const {
  std::uint64_t total = 0;
  for (const Bytes &b : chunks_) total += b.size();
  return total;
}

// For a `Padding` whose `PAD_PAYLOAD` is false, the members with a `requires` clause are not
// instantiated.
template class Encoder<PaddingOnlyBody>;
template class Encoder<PaddingBothBodyAndPayload>;

}  // namespace wuk::wire

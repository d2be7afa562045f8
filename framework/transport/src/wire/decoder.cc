#include "wuk/wire/decoder.h"

#include "wuk/transport/log.h"

#include <utility>

namespace wuk::wire {

using transport::LogLevel;

std::string DecoderError::text() const {
  switch (kind) {
    case Kind::TooBig:
      return "message is too big for decoding (body required: " + std::to_string(body_required) +
             ", payload required: " + std::to_string(payload_required) + ")";
    case Kind::ExtendedHeaderWithoutApplicationHeader:
      return "extended header not followed by an application message header";
    case Kind::ExtendedHeaderWhileMetadataDropped:
      return "extended header received while delivery metadata is dropped";
  }
  return "";
}

template <typename Padding>
Decoder<Padding>::Decoder(std::shared_ptr<DecoderLimits> limits, DeliveryMetadata delivery_metadata)
    : limits_(std::move(limits)), delivery_metadata_(delivery_metadata) {}

template <typename Padding>
void Decoder<Padding>::accumulate(Bytes chunk) {
  if (chunk.empty()) return;
  // A read arriving with nothing buffered is kept as it is, whatever its
  // size: it usually holds whole messages, which then cost no copy. Only
  // reads that follow a partial frame are merged, so a trickle still costs
  // at most one buffer beyond the merged blocks.
  if (chunk.size() >= MERGE_BELOW || buffered() == 0) {
    flush_merging();
    accumulator_.accumulate(std::move(chunk));
    return;
  }
  // The first such read is held as it is: it is usually the rest of the
  // frame (a message's payload sent as its own WebSocket message), and
  // copying it would cost a buffer and a copy per message. A second one
  // starts the merge block.
  if (merging_.size() == 0 && pending_.empty()) {
    pending_ = std::move(chunk);
    return;
  }
  // The block never grows past its capacity, so it is allocated once.
  if (merging_.capacity() < MERGE_BLOCK) merging_ = BytesMut::with_capacity(MERGE_BLOCK);
  if (!pending_.empty()) merging_.extend(std::exchange(pending_, Bytes()));
  merging_.extend(chunk);
  if (merging_.size() + MERGE_BELOW > MERGE_BLOCK) flush_merging();
}

template <typename Padding>
void Decoder<Padding>::flush_merging() {
  // A held read and the merge block are never both in use.
  if (!pending_.empty()) {
    accumulator_.accumulate(std::exchange(pending_, Bytes()));
    return;
  }
  if (merging_.size() == 0) return;
  if (2 * merging_.size() >= merging_.capacity()) {
    accumulator_.accumulate(std::move(merging_).freeze());
    merging_ = BytesMut();
  } else {
    // Mostly empty: hand over a copy of what it holds and keep the block.
    accumulator_.accumulate(Bytes::copy_from(merging_.data(), merging_.size()));
    merging_.resize(0);
  }
}

template <typename Padding>
bool Decoder<Padding>::have(std::uint64_t n) {
  if (accumulator_.remaining() >= n) return true;
  // Until a step can go on, small reads stay in the merge block.
  if (buffered() < n) return false;
  flush_merging();
  return true;
}

template <typename Padding>
std::optional<TransportMessage> Decoder<Padding>::control_message(bool version_known, MemoryChunks body) {
  if (!version_known) {
    ZUL_LOG_TRACE(wuk::transport::log_target(), "Received an unknown control message version. Discarded");
    return std::nullopt;
  }
  auto decoded = ControlMessage::decode(body);
  if (auto *err = std::get_if<ControlMessageDecodeError>(&decoded)) {
    if (err->kind == ControlMessageDecodeError::Kind::Decode) {
      ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot decode control message: {}. Discarded", err->codec_error);
    } else {
      ZUL_LOG_TRACE(wuk::transport::log_target(), "Received an unknown control message. Discarded");
    }
    return std::nullopt;
  }
  return TransportMessage(std::get<ControlMessage>(std::move(decoded)));
}

template <typename Padding>
ApplicationMessage Decoder<Padding>::application_message(const std::optional<ExtendedHeader> &extended,
                                                         MemoryChunks body, MemoryChunks payload) {
  if (!extended) return ApplicationMessage(Metadata{}, std::move(body), std::move(payload));
  if (extended->metadata.delivery_status == DeliveryStatus::Lost) {
    return ApplicationMessage(extended->metadata, MemoryChunks(), MemoryChunks());
  }
  return ApplicationMessage(extended->metadata, std::move(body), std::move(payload));
}

template <typename Padding>
typename Decoder<Padding>::Result Decoder<Padding>::next_message() {
  for (;;) {
    if (std::holds_alternative<WaitingHeader>(state_)) {
      if (!have(8)) return NeedMore{};
      HeaderOrMarker hom = HeaderOrMarker::read_from_wire(accumulator_);
      if (hom.is_marker()) {
        if (delivery_metadata_ == DeliveryMetadata::Carried) {
          state_ = WaitingExtendedHeader{};
        } else {
          state_ = Failed{{DecoderError::Kind::ExtendedHeaderWhileMetadataDropped, 0, 0}};
        }
      } else {
        state_ = HeaderRead{*hom.header(), std::nullopt};
      }
      continue;
    }
    if (std::holds_alternative<WaitingExtendedHeader>(state_)) {
      if (!have(8)) return NeedMore{};
      state_ = WaitingApplicationHeader{ExtendedHeader::read_from_wire(accumulator_)};
      continue;
    }
    if (auto *waiting = std::get_if<WaitingApplicationHeader>(&state_)) {
      if (!have(8)) return NeedMore{};
      HeaderOrMarker hom = HeaderOrMarker::read_from_wire(accumulator_);
      if (!hom.is_marker() && hom.header()->application()) {
        state_ = HeaderRead{*hom.header(), waiting->extended};
      } else {
        state_ = Failed{{DecoderError::Kind::ExtendedHeaderWithoutApplicationHeader, 0, 0}};
      }
      continue;
    }
    if (auto *failed = std::get_if<Failed>(&state_)) return failed->error;

    auto &read = std::get<HeaderRead>(state_);
    const ApplicationHeader *app = read.header.application();
    const std::uint64_t b = app ? app->body_len : read.header.control()->body_len;
    const std::uint64_t p = app ? app->payload_len : 0;
    const std::uint64_t t = read.extended ? read.extended->trailer_len : 0;
    // p and t are both below 2^32: the sum cannot overflow 64 bits.
    const std::uint64_t pt = p + t;
    if (b > limits_->max_body_len() || pt > limits_->max_payload_len()) {
      return DecoderError{DecoderError::Kind::TooBig, b, pt};
    }
    std::uint64_t needed = b + padding_len(b) + p + t;
    if constexpr (Padding::PAD_PAYLOAD) needed += padding_len(p) + padding_len(t);
    if (!have(needed)) {
      frame_needed_ = needed;
      return NeedMore{};
    }
    frame_needed_ = 0;

    MemoryChunks body = accumulator_.get_bytes(b);
    accumulator_.advance(padding_len(b));
    MemoryChunks payload = accumulator_.get_bytes(p);
    std::uint64_t skip = t;
    if constexpr (Padding::PAD_PAYLOAD) skip += padding_len(p) + padding_len(t);
    accumulator_.advance(skip);

    HeaderRead done = std::move(read);
    state_ = WaitingHeader{};
    if (const ControlHeader *control = done.header.control()) {
      auto msg = control_message(control->version_known, std::move(body));
      if (msg) return std::move(*msg);
      continue;
    }
    return TransportMessage(application_message(done.extended, std::move(body), std::move(payload)));
  }
}

template class Decoder<PaddingOnlyBody>;
template class Decoder<PaddingBothBodyAndPayload>;

}  // namespace wuk::wire

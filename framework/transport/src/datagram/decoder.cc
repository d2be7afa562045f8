/*
 * Turns received datagrams into transport messages and recovery requests. accumulate sorts each
 * datagram: control messages go to one queue, recovery requests of the peer to another, and the
 * rest stays in the reader, which assembles messages. poll_next_message then hands out one item
 * per call: control first, then peer requests, then what the reader has ready, and it arms a timer
 * when the reader still waits for an expiry. Taking an item from either queue gives its cost back
 * to the reader's memory budget.
 */
#include "wuk/datagram/decoder.h"

#include <algorithm>

#include "datagram/binary.h"
#include "datagram/legacy_control.h"
#include "datagram/log.h"

namespace wuk::datagram {

Decoder::Decoder(std::shared_ptr<wuk::wire::DecoderLimits> limits, DecoderRuntime runtime)
    : reader_(control_messages_allocator(), 0, 0), limits_(std::move(limits)), runtime_(std::move(runtime)) {
  // A missing clock replaces the whole runtime, including a make_timer that was supplied without
  // one.
  if (!runtime_.now) runtime_ = DecoderRuntime::standard();
}

// Only a message over the size limits is reported as an error. Control datagrams that cannot be
// decoded or queued are logged and dropped, and the caller sees the same empty result as on
// success.
std::optional<wuk::wire::DecoderError> Decoder::accumulate(DatagramRawPreamble r) {
  auto cap = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFull)); };
  // Limits are read again for each datagram, so a change in the shared object applies from the
  // next one. They are clamped because the reader takes 32 bits: a plain cast would turn a limit
  // of 2^32 into 0.
  reader_.set_limits(cap(limits_->max_body_len()), cap(limits_->max_payload_len()));
  if (r.version == DgramVersion::Control) {
    wuk::Bytes rest = r.remaining();
    auto decoded = ControlDatagram::decode(rest.span());
    if (!decoded) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Cannot decode control datagram: {}. Discarded", decoded.error().message());
      return std::nullopt;
    }
    if (!decoded.value().body) {
      ZUL_LOG_TRACE(wuk::transport::log_target(), "Empty control datagram. Discarded");
      return std::nullopt;
    }
    // Queued until handed out: counted against the reader's budget, so that
    // an owner that does not poll cannot be made to hold them without end.
    if (!reader_.try_hold(kControlCost)) {
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Cannot queue control datagram: memory budget reached. Discarded");
      return std::nullopt;
    }
    const auto &stats = *decoded.value().body;
    control_.push_back(wuk::wire::ControlMessage(
        wuk::wire::IntermediateNetworkStats::with_proto(stats.intermediate_id, stats.rtt_ms)));
    return std::nullopt;
  }
  auto outcome = reader_.accumulate_dgram(r.raw.bytes.span(), runtime_.now(), r.protocol_id);
  switch (outcome.kind) {
    case AccumulateKind::OverSizeLimit:
      return wuk::wire::DecoderError{wuk::wire::DecoderError::Kind::TooBig, 0, 0};
    case AccumulateKind::PeerRecoveryRequest:
      remote_.push_back(RemoteRecoveryRequest{std::move(*outcome.request)});
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<DecoderPoll> Decoder::own_request(std::optional<OutgoingRecoveryRequest> request) {
  if (!request) return std::nullopt;
  DecoderPoll p;
  p.kind = DecoderPoll::Kind::OwnRecoveryRequest;
  p.local = LocalRecoveryRequest{std::move(request->bytes)};
  return p;
}

// False means the message was discarded and out is unset, so the caller moves on to the next. A
// lost message still yields an empty application message marked Lost, which lets the consumer see
// the gap.
bool Decoder::unpack(Message m, std::optional<wuk::wire::TransportMessage> &out) {
  if (m.status == MessageDeliveryStatus::Lost) {
    out.emplace(wuk::wire::ApplicationMessage(
        wuk::wire::Metadata{wuk::wire::DeliveryStrategy::Unreliable, wuk::wire::DeliveryStatus::Lost}, {}, {}));
    return true;
  }
  const auto status = m.status;
  wuk::Bytes b = MessageBuffer::into_shared(std::move(m.body));
  wuk::Bytes q = MessageBuffer::into_shared(std::move(m.payload));
  if (b.size() < 8) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram message is shorter than a message header. Discarded");
    return false;
  }
  const std::uint64_t words = binary::read_u64_le(b.span());
  const std::uint32_t w0 = static_cast<std::uint32_t>(words);
  const std::uint32_t w1 = static_cast<std::uint32_t>(words >> 32);
  // The header is two little-endian 32-bit words. Below 0xFFFF0000 the first is the body length
  // and the second the payload length; from there up the first marks a control message and the
  // second is its body length.
  const bool application = w0 < 0xFFFF0000u;
  const std::uint64_t body_len = application ? w0 : w1;
  const std::uint64_t payload_len = application ? w1 : 0;
  // The body is padded to a multiple of 8. A body_len of 5 needs a 16-byte buffer: 8 of header, 5
  // of body, 3 of padding. The 64-bit lengths keep the rounding from wrapping.
  if (b.size() - 8 != ((body_len + 7) / 8) * 8) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram message body is not aligned as its header claims. Discarded");
    return false;
  }
  // For a control message payload_len is 0, so one that arrives with a payload is dropped here.
  if (q.size() != payload_len) {
    ZUL_LOG_DEBUG(wuk::transport::log_target(), "Datagram message payload size disagrees with its header. Discarded");
    return false;
  }
  // The slice ends at the true body length and leaves the padding out.
  wuk::MemoryChunks body = body_len ? wuk::MemoryChunks::single(b.slice(8, 8 + body_len)) : wuk::MemoryChunks();
  if (application) {
    // Zero-filled gaps stay marked: an incomplete message keeps its status.
    wuk::wire::Metadata meta{wuk::wire::DeliveryStrategy::Unreliable, status == MessageDeliveryStatus::Complete
                                                    ? wuk::wire::DeliveryStatus::Complete
                                                    : wuk::wire::DeliveryStatus::Incomplete};
    wuk::MemoryChunks payload = payload_len ? wuk::MemoryChunks::single(std::move(q)) : wuk::MemoryChunks();
    out.emplace(wuk::wire::ApplicationMessage(meta, std::move(body), std::move(payload)));
    return true;
  }
  // A control message: decoded and converted as the stream decoder does.
  auto control = wuk::wire::Decoder<wuk::wire::PaddingBothBodyAndPayload>::control_message((w0 & 0xFFFF) == 0,
                                                                                          std::move(body));
  if (!control) return false;
  out.emplace(std::move(*control));
  return true;
}

DecoderPoll Decoder::poll_next_message(wuk::rt::Context &cx) {
  if (!control_.empty()) {
    DecoderPoll p;
    p.kind = DecoderPoll::Kind::TransportMessage;
    p.message.emplace(std::move(control_.front()));
    control_.pop_front();
    // Must match the try_hold in accumulate, or the budget drifts with each control message.
    reader_.release_held(kControlCost);
    return p;
  }
  if (!remote_.empty()) {
    DecoderPoll p;
    p.kind = DecoderPoll::Kind::PeerRecoveryRequest;
    p.remote = std::move(remote_.front());
    remote_.pop_front();
    reader_.release_held(p.remote->request.memory_cost());
    return p;
  }
  // A recovery request of our own ends this poll; messages already waiting in the reader are
  // picked up by the next one.
  if (auto p = own_request(reader_.prepare_ready_messages(runtime_.now()))) return std::move(*p);
  for (;;) {
    if (auto m = reader_.pop_message()) {
      DecoderPoll p;
      if (!unpack(std::move(*m), p.message)) continue;
      p.kind = DecoderPoll::Kind::TransportMessage;
      return p;
    }
    Instant now = runtime_.now();
    auto wait = reader_.time_to_expire(now);
    // Nothing is due to expire, so no wake-up is registered: the owner has to poll again after
    // feeding more datagrams.
    if (!wait) return DecoderPoll{};
    if (!timer_) {
      if (!runtime_.make_timer) return DecoderPoll{};
      timer_ = runtime_.make_timer();
    }
    timer_fired_ = false;
    // When the deadline has already passed the loop does not return: it lets the reader process
    // the expiry with a fresh time and tries to pop again.
    if (!timer_->poll_until(now + *wait, cx)) {
      DecoderPoll p;
      p.kind = DecoderPoll::Kind::NotReadyTimerArmed;
      return p;
    }
    timer_fired_ = true;
    if (auto p = own_request(reader_.prepare_ready_messages(runtime_.now()))) return std::move(*p);
  }
}

}  // namespace wuk::datagram

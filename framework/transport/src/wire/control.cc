/*
 * Converts control messages between their C++ variant and protobuf bytes, using the protobuf-c
 * structs only as a short-lived middle step. Encoding fills such structs on the stack and packs
 * them. Decoding checks the input, rewrites it into a shape protobuf-c accepts, unpacks it and
 * copies the accepted values out before freeing the unpacked tree. Bad input comes back as an
 * error value in the result.
 */
#include "wuk/wire/control.h"

#include "wire/control.pb-c.h"
#include "wuk/wire/protobuf_check.h"
#include "wuk/runtime/memory.h"

namespace wuk::wire {

std::string IntermediateNetworkStats::debug_text() const {
  return "IntermediateNetworkStats { intermediate_id: " + std::to_string(intermediate_id) +
         ", rtt: " + rtt.debug_text() + " }";
}

std::string ControlMessageDecodeError::text() const {
  if (kind == Kind::UnknownContent) return "message contains unknown content";
  return "decode error: " + codec_error;
}

std::vector<std::uint8_t> ControlMessage::encode_bytes() const {
  // `msg` will hold a bare pointer to one of the three structs below. They are declared out here,
  // not in the branches, because that pointer must still be valid when the message is packed.
  Wuk__Control__ControlMessage msg = WUK__CONTROL__CONTROL_MESSAGE__INIT;
  Wuk__Control__ApplicationClosed app = WUK__CONTROL__APPLICATION_CLOSED__INIT;
  Wuk__Control__ProtocolClosed proto = WUK__CONTROL__PROTOCOL_CLOSED__INIT;
  Wuk__Control__IntermediateNetworkStats stats = WUK__CONTROL__INTERMEDIATE_NETWORK_STATS__INIT;
  if (auto *a = get_if<ApplicationClosed>()) {
    app.code = static_cast<std::uint64_t>(a->code);
    msg.msg_case = WUK__CONTROL__CONTROL_MESSAGE__MSG_APPLICATION_CLOSED;
    msg.application_closed = &app;
  } else if (auto *p = get_if<ProtocolClosed>()) {
    proto.code = static_cast<std::uint64_t>(p->code);
    msg.msg_case = WUK__CONTROL__CONTROL_MESSAGE__MSG_PROTOCOL_CLOSED;
    msg.protocol_closed = &proto;
  } else {
    const auto &s = std::get<IntermediateNetworkStats>(value_);
    stats.intermediate_id = s.intermediate_id;
    // The wire carries whole milliseconds, so the rest is cut off: an rtt of 1,900,000 ns is sent
    // as 1.
    stats.rtt_ms = s.rtt.as_millis_saturating();
    msg.msg_case = WUK__CONTROL__CONTROL_MESSAGE__MSG_INTERMEDIATE_NETWORK_STATS;
    msg.intermediate_network_stats = &stats;
  }
  // The packing call takes no buffer size and writes as much as it needs, so the vector must have
  // the exact packed size first.
  std::vector<std::uint8_t> out(wuk__control__control_message__get_packed_size(&msg));
  wuk__control__control_message__pack(&msg, out.data());
  return out;
}

namespace {
// Errors name the one-of rather than its member.
const char *field_label(const ProtobufCMessageDescriptor *d, const ProtobufCFieldDescriptor *f) {
  if (d == &wuk__control__control_message__descriptor) return "msg";
  return f->name;
}
}  // namespace

ControlMessage::DecodeResult ControlMessage::decode(std::span<const std::uint8_t> bytes) {
  // Runs before any rewriting, so the error text describes the bytes as they were received.
  if (auto error = protobuf::check(&wuk__control__control_message__descriptor, bytes, field_label)) {
    return ControlMessageDecodeError{ControlMessageDecodeError::Kind::Decode, std::move(*error)};
  }
  // Keys and lengths in the longer forms protobuf allows, which protobuf-c
  // does not read, are given to it in their shortest form.
  const auto shortened = protobuf::shorten_prefixes(&wuk__control__control_message__descriptor, bytes);
  // From here `bytes` points into storage owned by `shortened`, and perhaps later by `merged`.
  // Both locals must outlive the unpack call.
  if (shortened) bytes = *shortened;
  // A member of `msg` sent more than once merges into the first.
  static constexpr std::uint32_t kMsgMembers[] = {1, 2, 3};
  // Works on the shortened form, so this step has to stay after the previous one.
  const auto merged = protobuf::merge_oneof_messages(bytes, kMsgMembers);
  if (merged) bytes = *merged;
  // protobuf-c reads a NULL pointer of length 0 as an empty message.
  static const std::uint8_t empty = 0;
  Wuk__Control__ControlMessage *msg = wuk__control__control_message__unpack(
      nullptr, bytes.size(), bytes.empty() ? &empty : bytes.data());
  if (msg == nullptr) {
    // What the walk above lets through and protobuf-c still refuses.
    return ControlMessageDecodeError{ControlMessageDecodeError::Kind::Decode,
                                     "invalid protobuf encoding of wuk.control.ControlMessage"};
  }
  // This default error is what the caller gets when no case below replaces it: no member set, or a
  // code that is not accepted.
  DecodeResult result = ControlMessageDecodeError{};
  switch (msg->msg_case) {
    case WUK__CONTROL__CONTROL_MESSAGE__MSG_APPLICATION_CLOSED:
      // Zero is the one application code accepted; any other value leaves the error in place.
      if (msg->application_closed->code == 0) result = ControlMessage(ApplicationClosed{});
      break;
    case WUK__CONTROL__CONTROL_MESSAGE__MSG_PROTOCOL_CLOSED:
      // The range test guards the cast: 0 to 2 become a `StreamProtocolCode`, while 3 keeps the
      // error and never turns into an enum value without a name.
      if (msg->protocol_closed->code <= 2) {
        result = ControlMessage(
            ProtocolClosed{static_cast<StreamProtocolCode>(msg->protocol_closed->code)});
      }
      break;
    case WUK__CONTROL__CONTROL_MESSAGE__MSG_INTERMEDIATE_NETWORK_STATS:
      result = ControlMessage(IntermediateNetworkStats::with_proto(
          msg->intermediate_network_stats->intermediate_id, msg->intermediate_network_stats->rtt_ms));
      break;
    default:
      break;
  }
  // The cases above break and never return early, so the unpacked tree is released on each of
  // their paths. `msg` must not be read after this.
  wuk__control__control_message__free_unpacked(msg, nullptr);
  return result;
}

MemoryChunks ControlMessage::encode() const { return MemoryChunks::from_vector(encode_bytes()); }

ControlMessage::DecodeResult ControlMessage::decode(const MemoryChunks &bytes) {
  // Control bodies are small; a body split over several buffers is joined once.
  const Bytes joined = bytes.to_contiguous();
  // The span points into `joined`, which stays alive until the call has returned.
  return decode(joined.span());
}

std::string ControlMessage::debug_text() const {
  if (auto *a = get_if<ApplicationClosed>()) {
    return "ApplicationClosed(" + std::string(debug_name(a->code)) + ")";
  }
  if (auto *p = get_if<ProtocolClosed>()) {
    return "ProtocolClosed(" + std::string(debug_name(p->code)) + ")";
  }
  return "IntermediateNetworkStats(" + std::get<IntermediateNetworkStats>(value_).debug_text() + ")";
}

}  // namespace wuk::wire

/*
 * Turns the bytes of one control datagram into a plain struct, and prints that struct as text.
 * decode first checks the raw bytes, which yields the detailed error text, then rewrites them
 * where protobuf-c needs another form, and only then unpacks them. The unpacked C message lives
 * only inside decode.
 */
#include "datagram/legacy_control.h"

#include <protobuf-c/protobuf-c.h>

#include <optional>
#include <utility>
#include <vector>

#include "datagram/log.h"
#include "wuk/wire/protobuf_check.h"
#include "wuk_legacy_control_datagram.pb-c.h"

namespace wuk::datagram {
namespace {

// Where a field belongs to a one-of, errors name the one-of.
const char *field_label(const ProtobufCMessageDescriptor *d, const ProtobufCFieldDescriptor *f) {
  if (d == &wuk__legacy__control__datagram__control_datagram__descriptor && f->id == 1) return "body";
  return f->name;
}

}  // namespace

Result<ControlDatagram> ControlDatagram::decode(std::span<const std::uint8_t> bytes) {
  wuk::wire::protobuf::CheckedShape shape;
  if (auto error = wuk::wire::protobuf::check(&wuk__legacy__control__datagram__control_datagram__descriptor, bytes,
                                               field_label, shape))
    return wuk::err(Error::serialization(std::move(*error)));
  // Keys and lengths in the longer forms protobuf allows, which protobuf-c
  // does not read, are given to it in their shortest form.
  std::optional<std::vector<std::uint8_t>> shortened;
  // A length of 5 may arrive as the two bytes 85 00, for example, and is then cut to 05.
  if (shape.long_prefixes)
    shortened = wuk::wire::protobuf::shorten_prefixes(&wuk__legacy__control__datagram__control_datagram__descriptor, bytes);
  // bytes now views the rewritten copy, so that vector is declared at function scope to outlive
  // the unpacking below.
  if (shortened) bytes = *shortened;
  // A body sent twice merges into the first.
  static constexpr std::uint32_t kBody[] = {1};
  std::optional<std::vector<std::uint8_t>> merged;
  if (shape.oneof_repeated || shape.repeated_or_unknown) merged = wuk::wire::protobuf::merge_oneof_messages(bytes, kBody);
  if (merged) bytes = *merged;
  auto *msg = wuk__legacy__control__datagram__control_datagram__unpack(nullptr, bytes.size(), bytes.data());
  if (!msg) return wuk::err(Error::serialization("failed to decode Protobuf message: invalid message"));
  ControlDatagram out;
  // A datagram with no body decodes without error and leaves out.body empty.
  if (msg->body_case == WUK__LEGACY__CONTROL__DATAGRAM__CONTROL_DATAGRAM__BODY_INTERMEDIATE_NETWORK_STATS &&
      msg->intermediate_network_stats) {
    // The values are copied out here because the message is freed before returning.
    out.body = LegacyIntermediateNetworkStats{msg->intermediate_network_stats->intermediate_id,
                                              msg->intermediate_network_stats->rtt_ms};
  }
  wuk__legacy__control__datagram__control_datagram__free_unpacked(msg, nullptr);
  return out;
}

std::string ControlDatagram::debug() const {
  if (!body) return "ControlDatagram { body: None }";
  return fmt::format("ControlDatagram {{ body: Some(IntermediateNetworkStats(IntermediateNetworkStats {{ intermediate_id: {}, "
             "rtt_ms: {} }})) }}",
             body->intermediate_id, body->rtt_ms);
}

}  // namespace wuk::datagram

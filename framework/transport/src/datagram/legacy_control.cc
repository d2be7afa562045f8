#include "wuk/datagram/legacy_control.h"

#include <protobuf-c/protobuf-c.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "wuk/datagram/fmt.h"
#include "wuk_legacy_control_datagram.pb-c.h"

namespace zul::transport::datagrams {
namespace {

enum WireType { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };
const char *wire_name(int w) {
  static const char *names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  return names[w];
}

int expected_wire(ProtobufCType t) {
  switch (t) {
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return SixtyFourBit;
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT: return ThirtyTwoBit;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_BYTES:
    case PROTOBUF_C_TYPE_MESSAGE: return LengthDelimited;
    default: return Varint;
  }
}

// Where a field belongs to a one-of, errors name the one-of.
const char *field_label(const ProtobufCMessageDescriptor *d, const ProtobufCFieldDescriptor *f) {
  if (d == &wuk__legacy__control__datagram__control_datagram__descriptor && f->id == 1) return "body";
  return f->name;
}

struct WalkError {
  std::vector<std::pair<std::string, std::string>> stack;  // innermost first
  std::string description;
};

bool read_varint(std::span<const std::uint8_t> &in, std::uint64_t &out, WalkError &err) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.empty()) {
      err.description = "buffer underflow";
      return false;
    }
    std::uint8_t b = in[0];
    in = in.subspan(1);
    if (i == 9 && b > 1) break;
    out |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  err.description = "invalid varint";
  return false;
}

// Checks wire types and lengths against the descriptors so that a failure
// can be reported with the message and field at fault.
bool walk(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> in, WalkError &err, int depth) {
  if (depth > 100) {
    err.description = "recursion limit reached";
    return false;
  }
  while (!in.empty()) {
    std::uint64_t key;
    if (!read_varint(in, key, err)) return false;
    if (key > 0xFFFFFFFFull) {
      err.description = fmt("invalid key value: {}", key);
      return false;
    }
    int wire = int(key & 7);
    std::uint32_t tag = std::uint32_t(key >> 3);
    if (wire > 5) {
      err.description = fmt("invalid wire type value: {}", wire);
      return false;
    }
    if (tag == 0) {
      err.description = "invalid tag value: 0";
      return false;
    }
    const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field(d, tag);
    if (f && expected_wire(f->type) != wire) {
      err.description = fmt("invalid wire type: {} (expected {})", wire_name(wire), wire_name(expected_wire(f->type)));
      err.stack.emplace_back(d->short_name, field_label(d, f));
      return false;
    }
    std::span<const std::uint8_t> inner;
    switch (wire) {
      case Varint: {
        std::uint64_t v;
        if (!read_varint(in, v, err)) break;
        continue;
      }
      case SixtyFourBit:
      case ThirtyTwoBit: {
        std::size_t n = wire == SixtyFourBit ? 8 : 4;
        if (in.size() < n) {
          err.description = "buffer underflow";
          break;
        }
        in = in.subspan(n);
        continue;
      }
      case LengthDelimited: {
        std::uint64_t len;
        if (!read_varint(in, len, err)) break;
        if (len > in.size()) {
          err.description = "buffer underflow";
          break;
        }
        inner = in.subspan(0, len);
        in = in.subspan(len);
        if (f && f->type == PROTOBUF_C_TYPE_MESSAGE &&
            !walk(static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), inner, err, depth + 1))
          break;
        continue;
      }
      default:
        err.description = fmt("unexpected wire type: {}", wire_name(wire));
        break;
    }
    if (f) err.stack.emplace_back(d->short_name, field_label(d, f));
    return false;
  }
  return true;
}

std::string walk_error_text(const WalkError &e) {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto &[m, f] : e.stack) s += m + "." + f + ": ";
  return s + e.description;
}

}  // namespace

fwx::Result<ControlDatagram> ControlDatagram::decode(std::span<const std::uint8_t> bytes) {
  WalkError err;
  if (!walk(&wuk__legacy__control__datagram__control_datagram__descriptor, bytes, err, 0))
    return fwx::Error::serialization(walk_error_text(err));
  // A body sent twice merges into the first, as protobuf merges a repeated
  // message field: the same as parsing the two encodings one after the
  // other. The codec replaces a one-of case instead, so it is given one body
  // made of every occurrence in order.
  std::vector<std::uint8_t> joined;
  std::size_t bodies = 0;
  {
    std::vector<std::uint8_t> inner;
    std::span<const std::uint8_t> in = bytes;
    WalkError ignored;
    while (!in.empty()) {
      std::uint64_t key, len = 0;
      read_varint(in, key, ignored);
      switch (key & 7) {
        case Varint: read_varint(in, len, ignored); continue;
        case SixtyFourBit: in = in.subspan(8); continue;
        case ThirtyTwoBit: in = in.subspan(4); continue;
        default: break;
      }
      read_varint(in, len, ignored);
      if ((key >> 3) == 1) {
        inner.insert(inner.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
        ++bodies;
      }
      in = in.subspan(len);
    }
    if (bodies > 1) {
      joined.push_back(0x0A);
      std::uint64_t n = inner.size();
      do {
        std::uint8_t b = n & 0x7F;
        n >>= 7;
        joined.push_back(n ? (b | 0x80) : b);
      } while (n);
      joined.insert(joined.end(), inner.begin(), inner.end());
      bytes = joined;
    }
  }
  auto *msg = wuk__legacy__control__datagram__control_datagram__unpack(nullptr, bytes.size(), bytes.data());
  if (!msg) return fwx::Error::serialization("failed to decode Protobuf message: invalid message");
  ControlDatagram out;
  if (msg->body_case == WUK__LEGACY__CONTROL__DATAGRAM__CONTROL_DATAGRAM__BODY_INTERMEDIATE_NETWORK_STATS &&
      msg->intermediate_network_stats) {
    out.body = LegacyIntermediateNetworkStats{msg->intermediate_network_stats->intermediate_id,
                                              msg->intermediate_network_stats->rtt_ms};
  }
  wuk__legacy__control__datagram__control_datagram__free_unpacked(msg, nullptr);
  return out;
}

std::string ControlDatagram::debug() const {
  if (!body) return "ControlDatagram { body: None }";
  return fmt("ControlDatagram {{ body: Some(IntermediateNetworkStats(IntermediateNetworkStats {{ intermediate_id: {}, "
             "rtt_ms: {} }})) }}",
             body->intermediate_id, body->rtt_ms);
}

}  // namespace zul::transport::datagrams

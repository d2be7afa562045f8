/*
 * Turns QUIC transport parameters into their wire form and back, and checks the ranges and
 * relations they must keep. Encoding sends one field walk, write_params, through two pairs of
 * sinks, first to count bytes and then to write them. Decoding loops over id, length and value
 * entries, looks each id up in the kKnown table, uses the table index as a bit for spotting
 * repeats, and hands the value to decode_one, which applies the range checks. Further functions
 * fill parameters from local limits, expose them for events, compare connection ids with those
 * seen in the handshake, and pick a dc version.
 */
#include "try.h"
#include "quic/transport_parameters.h"

#include <cstring>

namespace quic {


namespace transport::parameters {

namespace {
// A stream id is a 62-bit varint whose two low bits hold the stream type, which leaves 60 bits for
// the stream count. The limit itself is accepted; 2^60 + 1 is refused.
constexpr uint64_t kStreamsMax = uint64_t{1} << 60;
const char *const kMaxUdp = "max_udp_payload_size should be within 1200 and 65527 bytes";
const char *const kBidi = "initial_max_streams_bidi cannot be greater than 2^60";
const char *const kUni = "initial_max_streams_uni cannot be greater than 2^60";
const char *const kAckDelay = "max_ack_delay cannot be greater than 2^14";
const char *const kAckExp = "ack_delay_exponent cannot be greater than 20";
const char *const kCidLimit = "active_connection_id_limit must be at least 2";
const char *const kAddress = "at least one address needs to be specified";
const char *const kDcVersion = "the largest supported version is u32::MAX";
}  // namespace

Result<uint64_t, ValidationError> MaxUdpPayloadSize::try_from(VarInt v) {
  if (v.value() < 1200 || v.value() > 65527) return err(ValidationError{kMaxUdp});
  return v.value();
}
Result<uint64_t, ValidationError> InitialMaxStreamsBidi::try_from(VarInt v) {
  if (v.value() > kStreamsMax) return err(ValidationError{kBidi});
  return v.value();
}
// VarInt::unchecked does no range test of its own, so the varint limit is tested first. A value
// above 2^60 but still within varint range passes this test and is then refused by try_from with
// the stream limit text.
Result<uint64_t, ValidationError> InitialMaxStreamsBidi::try_from_u64(uint64_t v) {
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  return try_from(VarInt::unchecked(v));
}
Result<uint64_t, ValidationError> InitialMaxStreamsUni::try_from(VarInt v) {
  if (v.value() > kStreamsMax) return err(ValidationError{kUni});
  return v.value();
}
Result<uint64_t, ValidationError> InitialMaxStreamsUni::try_from_u64(uint64_t v) {
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  return try_from(VarInt::unchecked(v));
}
Result<uint64_t, ValidationError> MaxAckDelay::try_from(Duration d) {
  u128 ms = d.as_millis();
  // The comparison is made on the 128-bit count, before the cast. Casting first would drop the
  // high bits, so a delay of 2^64 ms would become 0 and pass the next check.
  if (ms > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  return try_from(VarInt::unchecked(static_cast<uint64_t>(ms)));
}
Result<uint64_t, ValidationError> MaxAckDelay::try_from(VarInt ms) {
  if (ms.value() > 16384) return err(ValidationError{kAckDelay});
  return ms.value();
}

// Zero means that a side sets no idle limit, so it must not win the minimum. With local 30000 and
// peer 0 the result is 30000; with 30000 and 10000 it is 10000; with both zero it stays 0, meaning
// no timeout.
uint64_t MaxIdleTimeout::load_peer(uint64_t local, uint64_t peer) {
  if (peer == 0) return local;
  if (local == 0) return peer;
  return std::min(local, peer);
}

Result<InitialId, ValidationError> original_destination_connection_id_try_from(Bytes b) {
  if (b.size() < 8 || b.size() > 20) return err(ValidationError{"invalid InitialId"});
  // The inner result is unwrapped without a test, so the 8 to 20 byte range checked above has to
  // stay within what InitialId accepts. The two functions below depend on their own ranges in the
  // same way.
  return InitialId::try_from(b).value();
}
Result<LocalId, ValidationError> retry_source_connection_id_try_from(Bytes b) {
  if (b.size() < 4 || b.size() > 20) return err(ValidationError{"invalid LocalId"});
  return LocalId::try_from(b).value();
}
Result<UnboundedId, ValidationError> initial_source_connection_id_try_from(Bytes b) {
  // There is no lower bound here, because a peer may choose a zero-length source connection id.
  if (b.size() > 20) return err(ValidationError{"invalid UnboundedId"});
  return UnboundedId::try_from(b).value();
}

Result<Ok, ValidationError> PreferredAddress::validate() const {
  auto nonzero = [](Bytes ip, uint16_t port) {
    bool any = port != 0;
    for (uint8_t b : ip) any = any || b != 0;
    return any;
  };
  bool v4 = ipv4 && nonzero(ipv4->ip.octets, ipv4->port());
  bool v6 = ipv6 && nonzero(ipv6->ip.octets, ipv6->port());
  if (!v4 && !v6) return err(ValidationError{kAddress});
  return ok;
}

DcSupportedVersions DcSupportedVersions::of(std::initializer_list<uint32_t> vs) {
  DcSupportedVersions d;
  for (uint32_t v : vs) {
    // A fifth version panics instead of returning an error, so callers must pass a list of four at
    // most.
    if (d.len == 4) panic("at most 4 dc versions");
    d.versions[d.len++] = v;
  }
  return d;
}

namespace {
// Appends v in big-endian order as a QUIC varint; width 0 picks the shortest form. An explicit
// width must be 1, 2, 4 or 8 and large enough for v, since higher bytes are dropped.
void push_varint(std::vector<uint8_t> &out, uint64_t v, size_t width = 0) {
  if (width == 0) width = VarInt::size_of(v);
  uint8_t prefix = width == 1 ? 0x00 : width == 2 ? 0x40 : width == 4 ? 0x80 : 0xc0;
  size_t at = out.size();
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
  // The top two bits of the first byte carry the width, so the value must fit in the rest. For
  // example, 1200 is 0x04b0 and takes two bytes: 04 b0 becomes 44 b0.
  out[at] = static_cast<uint8_t>((out[at] & 0x3f) | prefix);
}
}  // namespace

// Writes one complete parameter, id, length and versions, or nothing when the list is empty. A
// list holding just version 1 comes out as 80 dc 00 00 01 01.
void DcSupportedVersions::append_to_buffer(std::vector<uint8_t> &out) const {
  if (len == 0) return;
  push_varint(out, 0xdc0000, 4);
  size_t n = 0;
  // The length prefix counts encoded bytes, not versions, so the sizes are summed before the first
  // version is written.
  for (uint32_t v : listed()) n += VarInt::size_of(v);
  push_varint(out, n);
  for (uint32_t v : listed()) push_varint(out, v);
}

}  // namespace transport::parameters

namespace tp = transport::parameters;

namespace {

// Writes through a counter in the first pass and into the vector in the second.
template <class Sink>
void write_params(const TransportParameters &p, Sink &&put_varint, auto &&put_bytes) {
  // A value equal to its default is left out, since a receiver assumes the default for an absent
  // parameter. The length must match the width that put_varint picks for the value: an idle
  // timeout of 30000 needs four bytes and is written as 01 04 80 00 75 30.
  auto int_param = [&](uint64_t id, uint64_t v, uint64_t def) {
    if (v == def) return;
    put_varint(id, 0);
    put_varint(VarInt::size_of(v), 0);
    put_varint(v, 0);
  };
  auto bytes_param = [&](uint64_t id, Bytes b) {
    put_varint(id, 0);
    put_varint(b.size(), 0);
    put_bytes(b);
  };
  int_param(0x01, p.max_idle_timeout, 0);
  int_param(0x03, p.max_udp_payload_size, tp::DEFAULT_MAX_UDP_PAYLOAD_SIZE);
  int_param(0x04, p.initial_max_data, 0);
  int_param(0x05, p.initial_max_stream_data_bidi_local, 0);
  int_param(0x06, p.initial_max_stream_data_bidi_remote, 0);
  int_param(0x07, p.initial_max_stream_data_uni, 0);
  int_param(0x08, p.initial_max_streams_bidi, 0);
  int_param(0x09, p.initial_max_streams_uni, 0);
  int_param(0x20, p.max_datagram_frame_size, 0);
  // The exponent goes out as one raw byte, which is also how decode_one reads it. For values up to
  // 20 this equals the varint form, because one-byte varints reach 63.
  if (p.ack_delay_exponent != tp::DEFAULT_ACK_DELAY_EXPONENT) {
    uint8_t b = p.ack_delay_exponent;
    bytes_param(0x0a, Bytes(&b, 1));
  }
  int_param(0x0b, p.max_ack_delay, tp::DEFAULT_MAX_ACK_DELAY_MS);
  // Presence alone carries the meaning here, so the entry has a zero length and no value.
  if (p.migration_disabled) bytes_param(0x0c, Bytes());
  int_param(0x0e, p.active_connection_id_limit, tp::DEFAULT_ACTIVE_CONNECTION_ID_LIMIT);
  // These fields are skipped without an error when the form is Client, even if they are set,
  // because a receiver decoding a client's parameters refuses them.
  if (p.form == TransportParametersForm::Server) {
    if (p.original_destination_connection_id) bytes_param(0x00, p.original_destination_connection_id->bytes());
    if (p.stateless_reset_token) bytes_param(0x02, p.stateless_reset_token->bytes);
    if (p.preferred_address) {
      const auto &a = *p.preferred_address;
      // The size covers the largest case: 4 + 2 for IPv4, 16 + 2 for IPv6, 1 for the id length, 20
      // for the id and 16 for the token, 61 in all. It starts zeroed because a missing address
      // family is sent as zeros.
      std::array<uint8_t, 61> buf{};
      size_t n = 0;
      if (a.ipv4) {
        std::memcpy(buf.data(), a.ipv4->ip.octets.data(), 4);
        std::memcpy(buf.data() + 4, a.ipv4->port_be.data(), 2);
      }
      // The offset moves past the IPv4 block whether or not it was filled, as the layout is fixed
      // up to the connection id.
      n = 6;
      if (a.ipv6) {
        std::memcpy(buf.data() + n, a.ipv6->ip.octets.data(), 16);
        std::memcpy(buf.data() + n + 16, a.ipv6->port_be.data(), 2);
      }
      n += 18;
      // The length must not exceed 20, or the copies below would run past the buffer.
      // preferred_address_value enforces the same limit on decoded addresses.
      buf[n++] = a.connection_id_len;
      std::memcpy(buf.data() + n, a.connection_id.data(), a.connection_id_len);
      n += a.connection_id_len;
      std::memcpy(buf.data() + n, a.stateless_reset_token.bytes.data(), 16);
      n += 16;
      bytes_param(0x0d, Bytes(buf.data(), n));
    }
  }
  if (p.initial_source_connection_id) bytes_param(0x0f, p.initial_source_connection_id->bytes());
  if (p.form == TransportParametersForm::Server && p.retry_source_connection_id)
    bytes_param(0x10, p.retry_source_connection_id->bytes());
  // Yields the same bytes as DcSupportedVersions::append_to_buffer, but goes through the sinks so
  // that the counting pass sees them too. A change to the layout has to be made in both places.
  if (p.dc_supported_versions.len) {
    put_varint(0xdc0000, 4);
    size_t n = 0;
    for (uint32_t v : p.dc_supported_versions.listed()) n += VarInt::size_of(v);
    put_varint(n, 0);
    for (uint32_t v : p.dc_supported_versions.listed()) put_varint(v, 0);
  }
  if (p.mtu_probing_complete_support) {
    put_varint(0xdc0002, 4);
    put_varint(0, 0);
  }
}

// Index of each known parameter, for the duplicate check and names.
struct Known {
  uint64_t id;
  const char *name;
  // Marks parameters that decode_parameters refuses when it reads a client's set.
  bool server_only;
};
// The position of an entry is its bit number in the 32-bit seen mask of decode_parameters, so the
// table can't grow beyond 32 entries. A new entry also needs its own case in decode_one and
// duplicate_text, and in not_allowed_text if it is server-only; otherwise it falls into their
// default branches, which belong to another parameter.
constexpr Known kKnown[] = {
    {0x00, "original_destination_connection_id", true},
    {0x01, "max_idle_timeout", false},
    {0x02, "stateless_reset_token", true},
    {0x03, "max_udp_payload_size", false},
    {0x04, "initial_max_data", false},
    {0x05, "initial_max_stream_data_bidi_local", false},
    {0x06, "initial_max_stream_data_bidi_remote", false},
    {0x07, "initial_max_stream_data_uni", false},
    {0x08, "initial_max_streams_bidi", false},
    {0x09, "initial_max_streams_uni", false},
    {0x0a, "ack_delay_exponent", false},
    {0x0b, "max_ack_delay", false},
    {0x0c, "migration_support", false},
    {0x0d, "preferred_address", true},
    {0x0e, "active_connection_id_limit", false},
    {0x0f, "initial_source_connection_id", false},
    {0x10, "retry_source_connection_id", true},
    {0x20, "max_datagram_frame_size", false},
    {0xdc0000, "dc_supported_versions", false},
    {0xdc0002, "mtu_probing_complete_support", false},
};

// Static texts for the decode errors that name a parameter.
const char *duplicate_text(uint64_t id) {
  // The default branch stands for 0xdc0002. That holds because the caller looks the id up in
  // kKnown first.
  switch (id) {
    case 0x00: return "duplicate value for original_destination_connection_id";
    case 0x01: return "duplicate value for max_idle_timeout";
    case 0x02: return "duplicate value for stateless_reset_token";
    case 0x03: return "duplicate value for max_udp_payload_size";
    case 0x04: return "duplicate value for initial_max_data";
    case 0x05: return "duplicate value for initial_max_stream_data_bidi_local";
    case 0x06: return "duplicate value for initial_max_stream_data_bidi_remote";
    case 0x07: return "duplicate value for initial_max_stream_data_uni";
    case 0x08: return "duplicate value for initial_max_streams_bidi";
    case 0x09: return "duplicate value for initial_max_streams_uni";
    case 0x0a: return "duplicate value for ack_delay_exponent";
    case 0x0b: return "duplicate value for max_ack_delay";
    case 0x0c: return "duplicate value for migration_support";
    case 0x0d: return "duplicate value for preferred_address";
    case 0x0e: return "duplicate value for active_connection_id_limit";
    case 0x0f: return "duplicate value for initial_source_connection_id";
    case 0x10: return "duplicate value for retry_source_connection_id";
    case 0x20: return "duplicate value for max_datagram_frame_size";
    case 0xdc0000: return "duplicate value for dc_supported_versions";
    default: return "duplicate value for mtu_probing_complete_support";
  }
}

const char *not_allowed_text(uint64_t id) {
  switch (id) {
    case 0x00: return "original_destination_connection_id is not allowed in this context";
    case 0x02: return "stateless_reset_token is not allowed in this context";
    case 0x0d: return "preferred_address is not allowed in this context";
    default: return "retry_source_connection_id is not allowed in this context";
  }
}

// Returns -1 for an id that is not in the table, which tells the decode loop to skip the entry.
int known_index(uint64_t id) {
  for (size_t i = 0; i < std::size(kKnown); ++i)
    if (kKnown[i].id == id) return static_cast<int>(i);
  return -1;
}

// The value must be exactly one varint; bytes left after it are an error, so a length prefix that
// disagrees with the varint's own width is caught.
Result<uint64_t, DecoderError> int_value(Bytes value) {
  DecoderBuffer b(value);
  QUIC_TRY(v, b.take_varint());
  QUIC_CHECK(b.ensure_empty());
  return v.value();
}

// Turns a ValidationError into a DecoderError and drops the checked number. Callers store their
// own copy, which is the same, as the try_from functions return their input unchanged.
Result<Ok, DecoderError> check(Result<uint64_t, ValidationError> r) {
  if (!r) return err(DecoderError::invariant(r.error().text));
  return ok;
}

Result<Ok, DecoderError> empty_value(Bytes value) {
  if (!value.empty()) return err(DecoderError::bytes(value.size()));
  return ok;
}

// Reads the fixed order that write_params produces: 6 bytes of IPv4 and port, 18 of IPv6 and port,
// an id length, the id and a 16-byte token. The shortest valid value is 41 bytes, with an empty
// id.
Result<tp::PreferredAddress, DecoderError> preferred_address_value(Bytes value) {
  DecoderBuffer b(value);
  tp::PreferredAddress a;
  QUIC_TRY(v4, b.take(6));
  QUIC_TRY(v6, b.take(18));
  SocketAddressV4 s4;
  std::memcpy(s4.ip.octets.data(), v4.data(), 4);
  std::memcpy(s4.port_be.data(), v4.data() + 4, 2);
  SocketAddressV6 s6;
  std::memcpy(s6.ip.octets.data(), v6.data(), 16);
  std::memcpy(s6.port_be.data(), v6.data() + 16, 2);
  auto all_zero = [](Bytes x) {
    for (uint8_t c : x)
      if (c) return false;
    return true;
  };
  // All zeros, port included, means the family was not offered, so the optional stays empty. If
  // both stay empty, validate fails further down.
  if (!all_zero(v4)) a.ipv4 = s4;
  if (!all_zero(v6)) a.ipv6 = s6;
  QUIC_TRY(cid_len, b.take_u8());
  // Checked before the length is used to take and copy the id.
  if (cid_len > 20) return err(DecoderError::invariant("invalid connection id length"));
  QUIC_TRY(cid, b.take(cid_len));
  std::memcpy(a.connection_id.data(), cid.data(), cid_len);
  a.connection_id_len = cid_len;
  QUIC_TRY(token, b.take(16));
  std::memcpy(a.stateless_reset_token.bytes.data(), token.data(), 16);
  QUIC_CHECK(b.ensure_empty());
  auto valid = a.validate();
  if (!valid) return err(DecoderError::invariant(valid.error().text));
  return a;
}

Result<tp::DcSupportedVersions, DecoderError> dc_versions_value(Bytes value) {
  DecoderBuffer b(value);
  tp::DcSupportedVersions d;
  // Reading stops after four versions, the same limit as in DcSupportedVersions::of. Bytes beyond
  // the fourth are neither read nor reported, so a longer list still decodes.
  while (!b.is_empty() && d.len < 4) {
    QUIC_TRY(v, b.take_varint());
    // A varint can hold up to 2^62 - 1, so the test must come before the narrowing cast, where
    // 4294967296 would turn into 0.
    if (v.value() > UINT32_MAX) return err(DecoderError::invariant("the largest supported version is u32::MAX"));
    d.versions[d.len++] = static_cast<uint32_t>(v.value());
  }
  return d;
}

// Stores one value, already stripped of its length prefix, in p. The id must come from kKnown,
// since the default branch takes whatever has no case of its own.
Result<Ok, DecoderError> decode_one(TransportParameters &p, uint64_t id, Bytes value) {
  switch (id) {
    case 0x01: {
      QUIC_TRY(v, int_value(value));
      p.max_idle_timeout = v;
      return ok;
    }
    case 0x03: {
      QUIC_TRY(v, int_value(value));
      // Skipping the varint range test is fine here because v was just read from a varint. The
      // field is written after the check, so a refused value never reaches p.
      QUIC_CHECK(check(tp::MaxUdpPayloadSize::try_from(VarInt::unchecked(v))));
      p.max_udp_payload_size = v;
      return ok;
    }
    case 0x04: {
      QUIC_TRY(v, int_value(value));
      p.initial_max_data = v;
      return ok;
    }
    case 0x05: {
      QUIC_TRY(v, int_value(value));
      p.initial_max_stream_data_bidi_local = v;
      return ok;
    }
    case 0x06: {
      QUIC_TRY(v, int_value(value));
      p.initial_max_stream_data_bidi_remote = v;
      return ok;
    }
    case 0x07: {
      QUIC_TRY(v, int_value(value));
      p.initial_max_stream_data_uni = v;
      return ok;
    }
    case 0x08: {
      QUIC_TRY(v, int_value(value));
      QUIC_CHECK(check(tp::InitialMaxStreamsBidi::try_from(VarInt::unchecked(v))));
      p.initial_max_streams_bidi = v;
      return ok;
    }
    case 0x09: {
      QUIC_TRY(v, int_value(value));
      QUIC_CHECK(check(tp::InitialMaxStreamsUni::try_from(VarInt::unchecked(v))));
      p.initial_max_streams_uni = v;
      return ok;
    }
    case 0x20: {
      QUIC_TRY(v, int_value(value));
      p.max_datagram_frame_size = v;
      return ok;
    }
    case 0x0a: {
      // The size tests come first because value[0] needs at least one byte. An empty value reports
      // one missing byte, and a longer one reports the surplus.
      if (value.empty()) return err(DecoderError::eof(1));
      if (value.size() > 1) return err(DecoderError::bytes(value.size() - 1));
      if (value[0] > 20) return err(DecoderError::invariant("ack_delay_exponent cannot be greater than 20"));
      p.ack_delay_exponent = value[0];
      return ok;
    }
    case 0x0b: {
      QUIC_TRY(v, int_value(value));
      QUIC_CHECK(check(tp::MaxAckDelay::try_from(VarInt::unchecked(v))));
      p.max_ack_delay = v;
      return ok;
    }
    case 0x0c: {
      QUIC_CHECK(empty_value(value));
      // The entry's presence turns migration off, although kKnown lists it as migration_support;
      // event_view flips the flag back.
      p.migration_disabled = true;
      return ok;
    }
    case 0x0e: {
      QUIC_TRY(v, int_value(value));
      if (v < 2) return err(DecoderError::invariant("active_connection_id_limit must be at least 2"));
      p.active_connection_id_limit = v;
      return ok;
    }
    case 0x00: {
      auto id_r = tp::original_destination_connection_id_try_from(value);
      if (!id_r) return err(DecoderError::invariant(id_r.error().text));
      p.original_destination_connection_id = id_r.value();
      return ok;
    }
    case 0x02: {
      // The token must be exactly 16 bytes, so the copy below can use a fixed size.
      if (value.size() < 16) return err(DecoderError::eof(16));
      if (value.size() > 16) return err(DecoderError::bytes(value.size() - 16));
      Token t;
      std::memcpy(t.bytes.data(), value.data(), 16);
      p.stateless_reset_token = t;
      return ok;
    }
    case 0x0d: {
      QUIC_TRY(a, preferred_address_value(value));
      p.preferred_address = a;
      return ok;
    }
    case 0x0f: {
      auto id_r = tp::initial_source_connection_id_try_from(value);
      if (!id_r) return err(DecoderError::invariant(id_r.error().text));
      p.initial_source_connection_id = id_r.value();
      return ok;
    }
    case 0x10: {
      auto id_r = tp::retry_source_connection_id_try_from(value);
      if (!id_r) return err(DecoderError::invariant(id_r.error().text));
      p.retry_source_connection_id = id_r.value();
      return ok;
    }
    case 0xdc0000: {
      QUIC_TRY(d, dc_versions_value(value));
      p.dc_supported_versions = d;
      return ok;
    }
    default: {  // 0xdc0002
      QUIC_CHECK(empty_value(value));
      p.mtu_probing_complete_support = true;
      return ok;
    }
  }
}

}  // namespace

std::vector<uint8_t> TransportParameters::encode_to_vec() const {
  size_t size = 0;
  // This pass adds up sizes without writing. Both passes run the same write_params, so the
  // reserved capacity matches what the second pass appends; if they ever differed, the vector
  // would just reallocate.
  write_params(
      *this, [&](uint64_t v, size_t width) { size += width ? width : VarInt::size_of(v); },
      [&](Bytes b) { size += b.size(); });
  std::vector<uint8_t> out;
  out.reserve(size);
  write_params(
      *this, [&](uint64_t v, size_t width) { tp::push_varint(out, v, width); },
      [&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); });
  return out;
}

// Parameters absent from the input keep the values of a default-constructed object, and empty
// input gives just those. The first error ends decoding, and no partly filled result is returned.
Result<TransportParameters, DecoderError> TransportParameters::decode_parameters(TransportParametersForm form,
                                                                               Bytes bytes) {
  TransportParameters p;
  p.form = form;
  uint32_t seen = 0;
  DecoderBuffer b(bytes);
  while (!b.is_empty()) {
    QUIC_TRY(id, b.take_varint());
    int idx = known_index(id.value());
    if (idx < 0) {
      // Unknown ids are skipped by their length prefix, as QUIC requires, so that new parameters
      // don't break older peers. They have no bit in seen, so repeats of them go unnoticed.
      QUIC_CHECK(b.take_with_len_prefix());
      continue;
    }
    // The bit is the table index, not the id: 0x20 sits at index 17 and uses 1 << 17. Testing
    // before the value is read means a repeat is refused whatever its content.
    if (seen & (1u << idx)) return err(DecoderError::invariant(duplicate_text(id.value())));
    if (form == TransportParametersForm::Client && kKnown[idx].server_only)
      return err(DecoderError::invariant(not_allowed_text(id.value())));
    QUIC_TRY(value, b.take_with_len_prefix());
    QUIC_CHECK(decode_one(p, id.value(), value));
    seen |= 1u << idx;
  }
  return p;
}

// Copies the limits without range checks, so they must already be valid. Fields not assigned here,
// such as the UDP payload size, datagram size and connection ids, stay as the default constructor
// leaves them.
TransportParameters TransportParameters::from_limits(TransportParametersForm form, const Limits &l) {
  TransportParameters p;
  p.form = form;
  p.max_idle_timeout = l.max_idle_timeout_ms;
  p.initial_max_data = l.data_window;
  p.initial_max_stream_data_bidi_local = l.bidirectional_local_data_window;
  p.initial_max_stream_data_bidi_remote = l.bidirectional_remote_data_window;
  p.initial_max_stream_data_uni = l.unidirectional_data_window;
  p.initial_max_streams_bidi = l.max_open_remote_bidirectional_streams;
  p.initial_max_streams_uni = l.max_open_remote_unidirectional_streams;
  p.ack_delay_exponent = l.ack_delay_exponent;
  p.max_ack_delay = l.max_ack_delay_ms;
  p.active_connection_id_limit = l.max_active_connection_ids;
  return p;
}

tp::EventView TransportParameters::event_view() const {
  tp::EventView v;
  v.max_idle_timeout = Duration::from_millis(max_idle_timeout);
  v.max_ack_delay = Duration::from_millis(max_ack_delay);
  v.max_udp_payload_size = max_udp_payload_size;
  v.active_connection_id_limit = active_connection_id_limit;
  v.initial_max_stream_data_bidi_local = initial_max_stream_data_bidi_local;
  v.initial_max_stream_data_bidi_remote = initial_max_stream_data_bidi_remote;
  v.initial_max_stream_data_uni = initial_max_stream_data_uni;
  v.initial_max_streams_bidi = initial_max_streams_bidi;
  v.initial_max_streams_uni = initial_max_streams_uni;
  v.max_datagram_frame_size = max_datagram_frame_size;
  v.ack_delay_exponent = ack_delay_exponent;
  v.migration_support = !migration_disabled;
  v.mtu_probing_complete_support = mtu_probing_complete_support;
  // Server-only fields are shown just for the Server form, so one left set on a client object does
  // not appear in the event. This mirrors the gating in write_params.
  bool server = form == TransportParametersForm::Server;
  if (initial_source_connection_id) v.initial_source_connection_id = initial_source_connection_id->bytes();
  if (server && original_destination_connection_id)
    v.original_destination_connection_id = original_destination_connection_id->bytes();
  if (server && retry_source_connection_id) v.retry_source_connection_id = retry_source_connection_id->bytes();
  if (server && stateless_reset_token) v.stateless_reset_token = Bytes(stateless_reset_token->bytes);
  if (server && preferred_address) {
    const auto &a = *preferred_address;
    tp::EventView::Preferred pa;
    if (a.ipv4) {
      pa.ipv4 = a.ipv4->ip;
      pa.ipv4_port = a.ipv4->port();
    }
    if (a.ipv6) {
      pa.ipv6 = a.ipv6->ip;
      pa.ipv6_port = a.ipv6->port();
    }
    pa.connection_id = a.connection_id_bytes();
    pa.stateless_reset_token = Bytes(a.stateless_reset_token.bytes);
    v.preferred_address = pa;
  }
  v.dc_supported_versions = dc_supported_versions.listed();
  return v;
}

// Compares the ids a peer declared with those seen on its packets, and returns the first problem
// found or nullopt when they agree. The parameter tp hides the namespace alias in the body, while
// tp:: in the signature still names the namespace, because lookup before :: ignores variables.
std::optional<const char *> tp::check_peer_ids(const TransportParameters &tp, const tp::ExpectedPeerIds &e) {
  // Lengths are compared first, so ids of different sizes are a mismatch without ct_equal being
  // called on them.
  const auto same = [](Bytes a, Bytes b) { return a.size() == b.size() && ct_equal(a, b); };
  if (!tp.initial_source_connection_id) return "missing initial_source_connection_id";
  if (!same(tp.initial_source_connection_id->bytes(), e.peer_source)) return "initial_source_connection_id mismatch";
  // The remaining ids are sent by servers alone, so the check ends here unless e.client is set.
  if (!e.client) return std::nullopt;
  // The parameter must be present exactly when a Retry took place: missing after a Retry and
  // present without one are both errors.
  if (e.retry_source) {
    if (!tp.retry_source_connection_id)
      return "retry_source_connection_id transport parameter absent after receiving a Retry packet from the server";
    if (!same(tp.retry_source_connection_id->bytes(), *e.retry_source)) return "retry_source_connection_id mismatch";
  } else if (tp.retry_source_connection_id) {
    return "retry_source_connection_id transport parameter present when no Retry packet was received";
  }
  if (!tp.original_destination_connection_id) return "missing original_destination_connection_id";
  if (!same(tp.original_destination_connection_id->bytes(), e.original_destination))
    return "original_destination_connection_id mismatch";
  return std::nullopt;
}

namespace dc {

// Looks for the one supported version anywhere in the peer's list, so the peer's order of
// preference has no effect. An empty list gives nullopt.
std::optional<uint32_t> select_version(const tp::DcSupportedVersions &v) {
  for (uint32_t x : v.listed())
    if (x == SUPPORTED_VERSION) return SUPPORTED_VERSION;
  return std::nullopt;
}

// Decodes the client's parameters again in Client form, so server-only entries make it fail. When
// the client lists the supported version, a parameter holding just that version is appended to
// out. With no match, out is left unchanged and the result is still ok.
Result<Ok, transport::Error> append_dc_versions(Bytes client_params, std::vector<uint8_t> &out) {
  auto p = TransportParameters::decode_parameters(TransportParametersForm::Client, client_params);
  if (!p)
    return err(transport::Error::from_code(transport::error::TRANSPORT_PARAMETER_ERROR,
                                           "Invalid transport parameters"));
  if (select_version(p.value().dc_supported_versions))
    tp::DcSupportedVersions::of({SUPPORTED_VERSION}).append_to_buffer(out);
  return ok;
}

}  // namespace dc
}  // namespace quic

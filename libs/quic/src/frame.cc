/*
 * Decodes QUIC frames from bytes, and trims outgoing frames to the space left in a packet.
 * decode_frame() reads the type byte and passes the rest to a helper, which returns the frame
 * together with the unread remainder, so a caller can loop over a payload. Variable-length fields
 * refer to the input and are not copied, so the buffer must outlive the frame. On the way out,
 * try_fit() must run before encoding: it shortens the data and decides whether the length field
 * can be dropped.
 */
#include "try.h"
#include "quic/frame.h"

#include <cstring>

namespace quic {

// ---------------------------------------------------------------------------
// codec.h pieces that need a translation unit

const char *DecoderError::name() const {
  switch (kind) {
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::UnexpectedBytes: return "UnexpectedBytes";
    case Kind::LengthCapacityExceeded: return "LengthCapacityExceeded";
    case Kind::InvariantViolation: return "InvariantViolation";
  }
  return "";
}

// The count has meaning for the two Unexpected kinds and the reason for InvariantViolation; the
// other fields are not read.
std::string DecoderError::display() const {
  switch (kind) {
    case Kind::UnexpectedEof: return "unexpected eof: " + std::to_string(count);
    case Kind::UnexpectedBytes: return "unexpected bytes: " + std::to_string(count);
    case Kind::LengthCapacityExceeded: return "length could not be represented in platform's usize type";
    case Kind::InvariantViolation: return reason;
  }
  return "";
}

std::string DecoderError::debug() const {
  switch (kind) {
    case Kind::UnexpectedEof: return "UnexpectedEof(" + std::to_string(count) + ")";
    case Kind::UnexpectedBytes: return "UnexpectedBytes(" + std::to_string(count) + ")";
    case Kind::LengthCapacityExceeded: return "LengthCapacityExceeded";
    case Kind::InvariantViolation: return std::string("InvariantViolation(\"") + reason + "\")";
  }
  return "";
}

namespace frame {


namespace {

const char *const kInvalidAckRanges = "invalid ACK ranges";

Result<Decoded<Frame>, DecoderError> done(Frame f, DecoderBuffer rest) { return Decoded<Frame>{std::move(f), rest}; }

Result<Decoded<Frame>, DecoderError> decode_ack(uint8_t tag, DecoderBuffer b) {
  QUIC_TRY(largest, b.take_varint());
  QUIC_TRY(delay, b.take_varint());
  QUIC_TRY(count, b.take_varint());
  // The wire holds the number of ranges after the first, so the total is one more, and that total
  // must still be a valid VarInt.
  if (count.value() + 1 > VarInt::MAX) return err(DecoderError::invariant(kInvalidAckRanges));
  uint64_t ranges = count.value() + 1;
  const uint8_t *raw_start = b.data();
  const uint8_t *p = raw_start, *end = raw_start + b.len();
  uint64_t cur = largest.value();
  // Every range consumes at least one byte, so this walk is bounded by the input.
  for (uint64_t i = 0; i < ranges; ++i) {
    uint64_t len;
    // A range reaches from cur down to cur - len, so a len above cur would go below packet number
    // 0.
    if (!read_varint_raw(p, end, len) || len > cur) return err(DecoderError::invariant(kInvalidAckRanges));
    uint64_t smallest = cur - len;
    if (i + 1 < ranges) {
      uint64_t gap;
      // The next range starts at smallest - gap - 2. With largest 10 and len 2 the range is 8 to
      // 10; a gap of 1 makes the next largest 5, leaving 6 and 7 unacknowledged. Testing gap >
      // smallest first keeps the subtraction from wrapping.
      if (!read_varint_raw(p, end, gap) || gap > smallest || smallest - gap < 2)
        return err(DecoderError::invariant(kInvalidAckRanges));
      cur = smallest - gap - 2;
    }
  }
  // The ranges stay in wire form, and AckRangesIter decodes them again on demand. The length of
  // the walk is also needed to find where the ECN counts begin.
  size_t used = static_cast<size_t>(p - raw_start);
  b = DecoderBuffer(b.bytes().subspan(used));
  Ack ack;
  ack.ack_delay = delay;
  ack.ranges = AckRangesDecoder{largest, ranges, Bytes(raw_start, used)};
  if (tag & 0x01) {
    QUIC_TRY(e0, b.take_varint());
    QUIC_TRY(e1, b.take_varint());
    QUIC_TRY(ce, b.take_varint());
    ack.ecn_counts = EcnCounts{e0, e1, ce};
  }
  return done(ack, b);
}

Result<Decoded<Frame>, DecoderError> decode_stream(uint8_t tag, DecoderBuffer b) {
  Stream s;
  QUIC_TRY(id, b.take_varint());
  s.stream_id = id;
  // The low tag bits announce what follows: 0x04 an offset, 0x02 a length, 0x01 the end of the
  // stream. Tag 0x0a has a length but neither an offset nor the end mark.
  if (tag & 0x04) {
    QUIC_TRY(off, b.take_varint());
    s.offset = off;
  }
  if (tag & 0x02) {
    QUIC_TRY(data, b.take_with_len_prefix());
    s.data = data;
  } else {
    // Without a length the data runs to the end of the buffer, so no frame can follow and the
    // remainder is empty.
    s.data = b.bytes();
    b = DecoderBuffer(b.bytes().subspan(b.len()));
    s.is_last_frame = true;
  }
  s.is_fin = tag & 0x01;
  return done(s, b);
}

Result<Decoded<Frame>, DecoderError> decode_max_streams(uint8_t tag, DecoderBuffer b) {
  QUIC_TRY(v, b.take_varint());
  if (v.value() > MAX_STREAMS_LIMIT) return err(DecoderError::invariant("maximum streams cannot exceed 2^60"));
  StreamType t = (tag & 1) ? StreamType::Unidirectional : StreamType::Bidirectional;
  // The mask drops the direction bit: 0x12 and 0x13 both give 0x12, while 0x16 and 0x17 give 0x16
  // and become StreamsBlocked.
  if ((tag & 0x3e) == 0x12) return done(MaxStreams{t, v}, b);
  return done(StreamsBlocked{t, v}, b);
}

Result<Decoded<Frame>, DecoderError> decode_connection_close(uint8_t tag, DecoderBuffer b) {
  ConnectionClose c;
  QUIC_TRY(code, b.take_varint());
  c.error_code = code;
  // The application form, 0x1d, has no frame type field; reading one would consume part of the
  // reason.
  if (tag == 0x1c) {
    QUIC_TRY(ft, b.take_varint());
    c.frame_type = ft;
  }
  QUIC_TRY(reason, b.take_with_len_prefix());
  // An empty reason leaves the field as it was constructed, so it is treated like no reason at
  // all.
  if (!reason.empty()) c.reason = reason;
  return done(c, b);
}

Result<Decoded<Frame>, DecoderError> decode_datagram(uint8_t tag, DecoderBuffer b) {
  Datagram d;
  if (tag & 1) {
    QUIC_TRY(data, b.take_with_len_prefix());
    d.data = data;
  } else {
    d.data = b.bytes();
    b = DecoderBuffer(b.bytes().subspan(b.len()));
    d.is_last_frame = true;
  }
  return done(d, b);
}

template <size_t N>
Result<std::array<uint8_t, N>, DecoderError> take_array(DecoderBuffer &b) {
  // take() fails on short input, so the copy below has N bytes to read. The result owns its bytes,
  // unlike the view fields.
  auto bytes = b.take(N);
  if (!bytes) return err(bytes.error());
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), bytes.value().data(), N);
  return a;
}

Result<Decoded<Frame>, DecoderError> decode_new_connection_id(DecoderBuffer b) {
  NewConnectionId f;
  QUIC_TRY(seq, b.take_varint());
  QUIC_TRY(rpt, b.take_varint());
  // A frame may not ask to retire ids newer than the one it brings; equal values are accepted.
  if (rpt > seq) return err(DecoderError::invariant("invalid retire prior to value"));
  f.sequence_number = seq;
  f.retire_prior_to = rpt;
  QUIC_TRY(len, b.take_u8());
  // Checked before the id is taken; lengths 1 to 20 pass.
  if (len == 0 || len > 20) return err(DecoderError::invariant("invalid connection id length"));
  QUIC_TRY(id, b.take(len));
  f.connection_id = id;
  QUIC_TRY(token, take_array<16>(b));
  f.stateless_reset_token = token;
  return done(f, b);
}

}  // namespace

// Repeats the arithmetic of decode_ack() one range per call, from the highest packet numbers down.
// Malformed bytes end the iteration through left_ = 0, which looks to the caller like a normal
// end. If the gap is bad, the range just read is dropped as well.
std::optional<AckRange> AckRangesIter::next() {
  if (left_ == 0) return std::nullopt;
  --left_;
  uint64_t largest = next_largest_.value();
  const uint8_t *p = raw_.data(), *end = p + raw_.len();
  uint64_t len;
  if (!read_varint_raw(p, end, len) || len > largest) {
    left_ = 0;
    return std::nullopt;
  }
  uint64_t smallest = largest - len;
  AckRange r{VarInt::unchecked(smallest), VarInt::unchecked(largest)};
  if (left_ > 0) {
    uint64_t gap;
    if (!read_varint_raw(p, end, gap) || gap > smallest || smallest - gap < 2) {
      left_ = 0;
      return std::nullopt;
    }
    next_largest_ = VarInt::unchecked(smallest - gap - 2);
  }
  // The position is saved after both fields are read, so the next call starts at a range length.
  raw_ = DecoderBuffer(p, static_cast<size_t>(end - p));
  return r;
}

// Ranges print in wire order, highest first, as in "[8..=10, 5..=5]".
std::string AckRangesDecoder::debug() const {
  std::string out = "[";
  auto it = ack_ranges();
  bool first = true;
  while (auto r = it.next()) {
    if (!first) out += ", ";
    first = false;
    out += r->smallest.display() + "..=" + r->largest.display();
  }
  return out + "]";
}

// Expects the buffer from the type's first byte on, because the type here is a full varint that
// may take several bytes.
Result<Decoded<Frame>, DecoderError> handle_extension_frame(DecoderBuffer b) {
  QUIC_TRY(type, b.take_varint());
  if (type.value() == DC_STATELESS_RESET_TOKENS_TYPE) {
    QUIC_TRY(count, b.take_varint());
    if (count.value() == 0) return err(DecoderError::invariant("at least one stateless token must be supplied"));
    // Bounding the count first keeps the multiplication by 16 below small.
    if (count.value() > MAX_STATELESS_RESET_TOKEN_COUNT)
      return err(DecoderError::invariant("too many stateless reset tokens"));
    auto tokens = b.take(count.value() * 16);
    if (!tokens) return err(DecoderError::invariant("invalid encoding"));
    return done(DcStatelessResetTokens{tokens.value()}, b);
  }
  if (type.value() == MTU_PROBING_COMPLETE_TYPE) {
    QUIC_TRY(mtu, b.take_u16());
    return done(MtuProbingComplete{mtu}, b);
  }
  return err(DecoderError::invariant("invalid frame"));
}

Result<Decoded<Frame>, DecoderError> decode_frame(DecoderBuffer buffer) {
  if (buffer.is_empty()) return err(DecoderError::eof(0));
  uint8_t tag = buffer.bytes()[0];
  // In a varint the top two bits of the first byte give its length, so a byte above 0x3f begins a
  // longer type and cannot be matched by the switch.
  if (tag > 0x3f) return handle_extension_frame(buffer);
  DecoderBuffer b(buffer.bytes().subspan(1));
  switch (tag) {
    case 0x00: {
      // A run of zero bytes becomes one frame. For three zeros the tag is already consumed, n
      // reaches 2, and the result is Padding{3}.
      size_t n = 0;
      Bytes rest = b.bytes();
      while (n < rest.size() && rest[n] == 0) ++n;
      return done(Padding{1 + n}, DecoderBuffer(rest.subspan(n)));
    }
    case 0x01: return done(Ping{}, b);
    case 0x02:
    case 0x03: return decode_ack(tag, b);
    case 0x04: {
      QUIC_TRY(id, b.take_varint());
      QUIC_TRY(code, b.take_varint());
      QUIC_TRY(size, b.take_varint());
      return done(ResetStream{id, code, size}, b);
    }
    case 0x05: {
      QUIC_TRY(id, b.take_varint());
      QUIC_TRY(code, b.take_varint());
      return done(StopSending{id, code}, b);
    }
    case 0x06: {
      QUIC_TRY(off, b.take_varint());
      QUIC_TRY(data, b.take_with_len_prefix());
      return done(Crypto{off, data}, b);
    }
    case 0x07: {
      QUIC_TRY(token, b.take_with_len_prefix());
      return done(NewToken{token}, b);
    }
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f:
      return decode_stream(tag, b);
    case 0x10: {
      QUIC_TRY(v, b.take_varint());
      return done(MaxData{v}, b);
    }
    case 0x11: {
      QUIC_TRY(id, b.take_varint());
      QUIC_TRY(v, b.take_varint());
      return done(MaxStreamData{id, v}, b);
    }
    case 0x12: case 0x13: case 0x16: case 0x17: return decode_max_streams(tag, b);
    case 0x14: {
      QUIC_TRY(v, b.take_varint());
      return done(DataBlocked{v}, b);
    }
    case 0x15: {
      QUIC_TRY(id, b.take_varint());
      QUIC_TRY(v, b.take_varint());
      return done(StreamDataBlocked{id, v}, b);
    }
    case 0x18: return decode_new_connection_id(b);
    case 0x19: {
      QUIC_TRY(v, b.take_varint());
      return done(RetireConnectionId{v}, b);
    }
    case 0x1a: {
      QUIC_TRY(data, take_array<8>(b));
      return done(PathChallenge{data}, b);
    }
    case 0x1b: {
      QUIC_TRY(data, take_array<8>(b));
      return done(PathResponse{data}, b);
    }
    case 0x1c: case 0x1d: return decode_connection_close(tag, b);
    case 0x1e: return done(HandshakeDone{}, b);
    case 0x30: case 0x31: return decode_datagram(tag, b);
    // Passes the whole buffer, tag included, since the type is read again from the start.
    default: return handle_extension_frame(buffer);
  }
}

const char *frame_name(const Frame &f) {
  // Indexed by the position of the alternative held in the Frame variant, so the list must keep
  // the variant's order and length.
  static const char *const names[] = {
      "Padding", "Ping", "Ack", "ResetStream", "StopSending", "Crypto", "NewToken", "Stream",
      "MaxData", "MaxStreamData", "MaxStreams", "DataBlocked", "StreamDataBlocked", "StreamsBlocked",
      "NewConnectionId", "RetireConnectionId", "PathChallenge", "PathResponse", "ConnectionClose",
      "HandshakeDone", "Datagram", "DcStatelessResetTokens", "MtuProbingComplete"};
  return names[f.index()];
}

// Runs the real encoder against a counter, so the size cannot drift from what is written.
size_t frame_encoding_size(const Frame &f) {
  EncoderLenEstimator e;
  encode_frame(e, f);
  return e.len();
}

// ---------------------------------------------------------------------------
// Fitting

size_t AckFromRanges::encoding_size() const {
  EncoderLenEstimator e;
  encode(e);
  return e.len();
}

namespace {

// The data length a STREAM frame carries in `space` bytes and whether it
// drops its length field; none when even the header does not fit.
struct StreamFit {
  size_t len;
  bool is_last_frame;
};
std::optional<StreamFit> fit_stream(VarInt stream_id, VarInt offset, size_t wanted, size_t space) {
  // A zero offset is left out of the frame, so it takes no room.
  size_t header = 1 + stream_id.encoding_size() + (offset.value() != 0 ? offset.encoding_size() : 0);
  if (space < header) return std::nullopt;
  size_t room = space - header;
  // With room to spare a length field is needed, and its size comes off the room. For room 100,
  // wanted 50 fits whole; wanted 99 needs a two-byte length and is cut to 98.
  if (wanted < room) {
    size_t p = VarInt::size_of(wanted);
    return StreamFit{room < p ? 0 : std::min(wanted, room - p), false};
  }
  // Data that fills the room needs no length field; it is cut to the room and must be the packet's
  // last frame.
  return StreamFit{room, true};
}

// The data length a CRYPTO frame carries in `space` bytes, or none.
std::optional<size_t> fit_crypto(VarInt offset, size_t wanted, size_t space) {
  size_t off = offset.encoding_size();
  // Leaves at least one byte for the type, so the next subtraction cannot wrap.
  if (space <= off) return std::nullopt;
  size_t room = space - 1 - off;
  // The prefix is sized for the most data that could go in, so it may be overestimated but not too
  // small. Room 64 with plenty of data reserves two bytes and yields 62.
  size_t p = VarInt::size_of(std::min(room, wanted));
  if (room < p) return std::nullopt;
  return std::min(room - p, wanted);
}

}  // namespace

// Shortens data in place, possibly to nothing, so the caller must compare lengths to learn what
// remains to be sent. On failure the frame is unchanged.
Result<Ok, FitError> StreamOut::try_fit(size_t space) {
  auto f = fit_stream(stream_id, offset, data.size(), space);
  if (!f) return err(FitError{});
  data = data.first(f->len);
  is_last_frame = f->is_last_frame;
  return ok;
}

Result<Ok, FitError> StreamViewOut::try_fit(size_t space) {
  auto f = fit_stream(stream_id, offset, data.len, space);
  if (!f) return err(FitError{});
  data = data.first(f->len);
  is_last_frame = f->is_last_frame;
  return ok;
}

Result<Ok, FitError> CryptoOut::try_fit(size_t space) {
  auto n = fit_crypto(offset, data.size(), space);
  if (!n) return err(FitError{});
  data = data.first(*n);
  return ok;
}

Result<Ok, FitError> CryptoViewOut::try_fit(size_t space) {
  auto n = fit_crypto(offset, data.len, space);
  if (!n) return err(FitError{});
  data = data.first(*n);
  return ok;
}

size_t DatagramOut::total_len() const {
  size_t n = 0;
  for (Bytes p : parts) n += p.size();
  return n;
}

// A datagram is sent whole or not at all; it is not split.
Result<Ok, FitError> DatagramOut::try_fit(size_t space) {
  size_t len = total_len();
  // The length field is dropped just when the frame fills the space exactly. With 99 bytes, a
  // space of 100 fits this way, 101 fails because the length needs two bytes, and 102 fits with
  // it.
  if (len < SIZE_MAX && 1 + len == space) {
    is_last_frame = true;
    return ok;
  }
  size_t need = 1 + VarInt::size_of(len) + len;
  // The last test catches a sum that wrapped around.
  if (len > VarInt::MAX || need > space || need < len) return err(FitError{});
  is_last_frame = false;
  return ok;
}

// The prefix is sized from the whole space, which is at least the payload, so the result fits:
// space 100 gives 97. Too little space gives 0.
size_t DatagramOut::max_payload(size_t space) {
  size_t s = VarInt::size_of(space);
  return space < 1 + s ? 0 : space - 1 - s;
}

}  // namespace frame
}  // namespace quic

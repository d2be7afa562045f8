/*
 * Builds checked connection limits and turns the error that ended a connection into the close
 * frames for its peer. Each Limits setter returns either a changed copy or a validation error, and
 * leaves the original as it was. as_frame maps the error to a transport or application close and
 * lets a Formatter decide how much the peer is told: Production hides details, Development passes
 * transport errors on unchanged.
 */
#include "quic/connection.h"

#include <cstring>

namespace quic {

namespace {
// A stream ID holds the stream's number times four plus two type bits, so 2^60 streams of one type
// use up the 62 bits of a varint.
constexpr uint64_t kStreamsMax = uint64_t{1} << 60;

// Whole milliseconds of a duration, or none beyond the varint range.
std::optional<uint64_t> millis(Duration d) {
  u128 ms = d.as_millis();
  // Compared at 128 bits, before the cast could cut off high bits. Fractions are dropped: 1.9 ms
  // counts as 1.
  if (ms > VarInt::MAX) return std::nullopt;
  return static_cast<uint64_t>(ms);
}
}  // namespace

Result<Limits, ValidationError> Limits::with_max_idle_timeout(Duration d) const {
  auto ms = millis(d);
  if (!ms) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  Limits l = *this;
  l.max_idle_timeout_ms = *ms;
  return l;
}

Result<Limits, ValidationError> Limits::with_max_ack_delay(Duration d) const {
  auto ms = millis(d);
  if (!ms) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  if (*ms > 16384) return err(ValidationError{"max_ack_delay cannot be greater than 2^14"});
  Limits l = *this;
  l.max_ack_delay_ms = *ms;
  return l;
}

Result<Limits, ValidationError> Limits::with_max_active_connection_ids(uint64_t v) const {
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  // The count includes the ID from the handshake, so two is the least that leaves room for a
  // replacement while one is in use.
  if (v < 2) return err(ValidationError{"active_connection_id_limit must be at least 2"});
  Limits l = *this;
  l.max_active_connection_ids = v;
  return l;
}

Result<Limits, ValidationError> Limits::with_max_open_bidirectional_streams(uint64_t v) const {
  // Comes first so that a value too large for a varint gets that message; values between 2^60 and
  // the varint limit get the one about streams.
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  if (v > kStreamsMax) return err(ValidationError{"initial_max_streams_bidi cannot be greater than 2^60"});
  Limits l = *this;
  // Sets both directions. To give the remote side a different limit, call
  // with_max_open_remote_bidirectional_streams afterwards, or this call overwrites it.
  l.max_open_local_bidirectional_streams = v;
  l.max_open_remote_bidirectional_streams = v;
  return l;
}

Result<Limits, ValidationError> Limits::with_max_open_remote_bidirectional_streams(uint64_t v) const {
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  if (v > kStreamsMax) return err(ValidationError{"initial_max_streams_bidi cannot be greater than 2^60"});
  Limits l = *this;
  l.max_open_remote_bidirectional_streams = v;
  return l;
}

Result<Limits, ValidationError> Limits::with_max_open_remote_unidirectional_streams(uint64_t v) const {
  if (v > VarInt::MAX) return err(ValidationError{EXCEEDS_VARINT_TEXT});
  if (v > kStreamsMax) return err(ValidationError{"initial_max_streams_uni cannot be greater than 2^60"});
  Limits l = *this;
  l.max_open_remote_unidirectional_streams = v;
  return l;
}

namespace connection::close {

namespace {
frame::ConnectionClose transport_close(uint64_t code) {
  frame::ConnectionClose c;
  c.error_code = VarInt::unchecked(code);
  // A transport close carries a frame type and an application close does not, so the field is set
  // even though the real type is not disclosed.
  c.frame_type = VarInt{};
  return c;
}

// Hides from the peer which internal or handshake failure occurred. All codes from 0x100 to 0x1ff
// become 0x128, so 0x12a and 0x170 look alike; other codes pass through.
uint64_t sanitise(uint64_t code) {
  if (code == transport::error::INTERNAL_ERROR) return transport::error::PROTOCOL_VIOLATION;
  if (code >= 0x100 && code <= 0x1ff) return 0x128;
  return code;
}
}  // namespace

frame::ConnectionClose Production::format_transport_error(const Context &, const transport::Error &e) const {
  return transport_close(sanitise(e.code.value.value()));
}
frame::ConnectionClose Production::format_early_transport_error(const Context &, const transport::Error &e) const {
  return transport_close(sanitise(e.code.value.value()));
}
frame::ConnectionClose Production::format_application_error(const Context &, const application::Error &e) const {
  frame::ConnectionClose c;
  // The application's code is meant for its peer and goes out as it is, but the reason is left
  // out.
  c.error_code = e.code;
  return c;
}
frame::ConnectionClose Production::format_early_application_error(const Context &,
                                                                  const application::Error &) const {
  // Early packets are not yet protected by a finished handshake, so the application's own code is
  // replaced with a general one. Development does the same.
  return transport_close(transport::error::APPLICATION_ERROR);
}

frame::ConnectionClose Development::format_transport_error(const Context &, const transport::Error &e) const {
  return connection_close_from(e);
}
frame::ConnectionClose Development::format_early_transport_error(const Context &, const transport::Error &e) const {
  return connection_close_from(e);
}
frame::ConnectionClose Development::format_application_error(const Context &, const application::Error &e) const {
  frame::ConnectionClose c;
  c.error_code = e.code;
  return c;
}
frame::ConnectionClose Development::format_early_application_error(const Context &,
                                                                   const application::Error &) const {
  return transport_close(transport::error::APPLICATION_ERROR);
}

// Returns a pair, the early frame for packets sent before the handshake is complete and the full
// one for later packets. None means that there is nothing to send.
std::optional<CloseFrames> as_frame(const connection::Error &e, const Formatter &f, const Context &cx) {
  using K = connection::Error::Kind;
  auto transport_frames = [&](const transport::Error &t) {
    return CloseFrames{f.format_early_transport_error(cx, t), f.format_transport_error(cx, t)};
  };
  if (e.kind == K::StreamIdExhausted)
    return transport_frames(transport::Error::from_code(transport::error::PROTOCOL_VIOLATION,
                                                        "stream IDs have been exhausted"));
  // This kind and the one above are handled before the initiator is looked at, so they give frames
  // in either case. Under Production, this INTERNAL_ERROR reaches the peer as PROTOCOL_VIOLATION.
  if (e.kind == K::Unspecified)
    return transport_frames(
        transport::Error::from_code(transport::error::INTERNAL_ERROR, "an unspecified error occurred"));
  // When the peer closed the connection, it needs no close frame in return.
  if (e.initiator != endpoint::Location::Local) return std::nullopt;
  switch (e.kind) {
    case K::Closed: return transport_frames(transport::Error::from_code(transport::error::NO_ERROR));
    case K::Transport: return transport_frames(transport::Error{e.reason, {e.code}, e.frame_type});
    case K::Application:
      return CloseFrames{f.format_early_application_error(cx, e.app_error), f.format_application_error(cx, e.app_error)};
    default: return std::nullopt;
  }
}

}  // namespace connection::close
}  // namespace quic

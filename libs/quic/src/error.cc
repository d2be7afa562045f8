/*
 * Turns QUIC, TLS, stream and operating system errors into text, and converts them between layers.
 * A local transport error becomes a close frame or a connection error; a close frame from the peer
 * becomes a StreamError wrapping a connection error. The io_error_kind overloads then reduce these
 * to socket-style kinds. In general display() gives a message for people and debug() lists the
 * fields, with outer errors calling the same method on the errors they hold. Reasons are C strings
 * in which an empty string means no reason, so they must not be null.
 */
#include "quic/error.h"

#include <cstdio>
#include <cstring>

namespace quic {

namespace {
// Lower-case digits without a 0x prefix: 26 gives "1a". A 64-bit value needs at most 16 digits and
// the terminator, so 24 bytes suffice.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

namespace crypto::tls {

// Returns a string literal, which callers may keep, or nullptr for a number not listed; callers
// must test for that before building a string.
const char *alert_name(uint8_t a) {
  switch (a) {
    case 0: return "CLOSE_NOTIFY";
    case 10: return "UNEXPECTED_MESSAGE";
    case 20: return "BAD_RECORD_MAC";
    case 21: return "DECRYPTION_FAILED_RESERVED";
    case 22: return "RECORD_OVERFLOW";
    case 30: return "DECOMPRESSION_FAILURE_RESERVED";
    case 40: return "HANDSHAKE_FAILURE";
    case 41: return "NO_CERTIFICATE_RESERVED";
    case 42: return "BAD_CERTIFICATE";
    case 43: return "UNSUPPORTED_CERTIFICATE";
    case 44: return "CERTIFICATE_REVOKED";
    case 45: return "CERTIFICATE_EXPIRED";
    case 46: return "CERTIFICATE_UNKNOWN";
    case 47: return "ILLEGAL_PARAMETER";
    case 48: return "UNKNOWN_CA";
    case 49: return "ACCESS_DENIED";
    case 50: return "DECODE_ERROR";
    case 51: return "DECRYPT_ERROR";
    case 60: return "EXPORT_RESTRICTION_RESERVED";
    case 70: return "PROTOCOL_VERSION";
    case 71: return "INSUFFICIENT_SECURITY";
    case 80: return "INTERNAL_ERROR";
    case 86: return "INAPPROPRIATE_FALLBACK";
    case 90: return "USER_CANCELED";
    case 100: return "NO_RENEGOTIATION_RESERVED";
    case 109: return "MISSING_EXTENSION";
    case 110: return "UNSUPPORTED_EXTENSION";
    case 111: return "CERTIFICATE_UNOBTAINABLE_RESERVED";
    case 112: return "UNRECOGNIZED_NAME";
    case 113: return "BAD_CERTIFICATE_STATUS_RESPONSE";
    case 114: return "BAD_CERTIFICATE_HASH_VALUE_RESERVED";
    case 115: return "UNKNOWN_PSK_IDENTITY";
    case 116: return "CERTIFICATE_REQUIRED";
    case 120: return "NO_APPLICATION_PROTOCOL";
    default: return nullptr;
  }
}

const char *Error::description() const { return alert_name(code); }

// Falls back from the reason to the alert name to the number. Without a reason, code 40 gives
// "HANDSHAKE_FAILURE" and code 1, which has no name, gives "tls::Error(1)".
std::string Error::display() const {
  if (*reason) return reason;
  if (auto d = description()) return d;
  return "tls::Error(" + std::to_string(code) + ")";
}

std::string Error::debug() const {
  std::string s = "tls::Error { code: " + std::to_string(code);
  if (auto d = description()) s += std::string(", description: \"") + d + "\"";
  if (*reason) s += std::string(", reason: \"") + reason + "\"";
  return s + " }";
}

}  // namespace crypto::tls

namespace transport {
namespace error {

const char *Code::description() const {
  // Indexed directly by the error code, so the order is fixed: the 17 entries stand for 0x0 to
  // 0x10.
  static const char *const names[] = {"NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR",
                                      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR",
                                      "FRAME_ENCODING_ERROR", "TRANSPORT_PARAMETER_ERROR",
                                      "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
                                      "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",
                                      "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  uint64_t v = value.value();
  if (v <= 0x10) return names[v];
  // QUIC carries TLS alerts as 0x100 plus the alert number: 0x128 leaves 40, "HANDSHAKE_FAILURE".
  // The result can still be nullptr, as for 0x101.
  if (v >= 0x100 && v <= 0x1ff) return crypto::tls::alert_name(static_cast<uint8_t>(v - 0x100));
  return nullptr;
}

// An unnamed code is shown in hex without a prefix, so 0x1234 reads "error(1234)".
std::string Code::display() const {
  if (auto d = description()) return d;
  return "error(" + hex(value.value()) + ")";
}

std::string Code::debug() const {
  std::string s = "transport::error::Code(" + value.debug();
  if (auto d = description()) s += std::string(", \"") + d + "\"";
  return s + ")";
}

}  // namespace error

// A reason hides the code entirely; debug() shows both.
std::string Error::display() const {
  if (*reason) return reason;
  return code.display();
}

std::string Error::debug() const {
  std::string s = "transport::Error { code: " + code.value.display();
  if (auto d = description()) s += std::string(", description: \"") + d + "\"";
  if (*reason) s += std::string(", reason: \"") + reason + "\"";
  return s + ", frame_type: " + frame_type.debug() + " }";
}

}  // namespace transport

// Builds the transport form of the frame: frame_type is set even when zero, since
// StreamError::from takes a missing one to mean an application close. The reason is a view into
// e.reason, not a copy, so that text must outlive the frame.
frame::ConnectionClose connection_close_from(const transport::Error &e) {
  frame::ConnectionClose c;
  c.error_code = e.code.value;
  c.frame_type = e.frame_type;
  if (*e.reason) c.reason = Bytes(reinterpret_cast<const uint8_t *>(e.reason), std::strlen(e.reason));
  return c;
}

std::vector<uint8_t> connection_close_encode_to_vec(const frame::ConnectionClose &c) { return encode_to_vec(c); }

namespace connection {

Error Error::from_transport(const transport::Error &t, ErrorSource s) {
  // NO_ERROR is an orderly close rather than a failure, so it gets its own kind. The initiator is
  // Local in both results; errors received from the peer go through StreamError::from.
  if (t.code.value.value() == transport::error::NO_ERROR) return closed(endpoint::Location::Local, s);
  return transport(t.code.value, t.frame_type, t.reason, endpoint::Location::Local, s);
}

const char *Error::name() const {
  // Must stay in the order of the Kind enumerators, with one entry for each, because kind is used
  // as the index.
  static const char *const names[] = {"Closed", "Transport", "Application", "StatelessReset", "IdleTimerExpired",
                                      "NoValidPath", "StreamIdExhausted", "MaxHandshakeDurationExceeded",
                                      "ImmediateClose", "EndpointClosing", "InvalidConfiguration", "Unspecified"};
  return names[static_cast<int>(kind)];
}

std::string Error::display() const {
  using L = endpoint::Location;
  // There is no default label, so compilers can warn when a new Kind lacks a message. The empty
  // string at the end is reached only by a value outside the enum.
  switch (kind) {
    case Kind::Closed:
      return std::string("The connection was closed without an error by ") + endpoint::display(initiator);
    case Kind::Transport: {
      // Rebuilds a transport error to reuse its fallback from reason to code name. Code 2 with an
      // empty reason reads "with error CONNECTION_REFUSED".
      transport::Error t{reason, {code}, frame_type};
      return "The connection was closed on the transport level with error " + t.display() + " by " +
             endpoint::display(initiator);
    }
    case Kind::Application:
      return "The connection was closed on the application level with error " + app_error.debug() + " by " +
             endpoint::display(initiator);
    // A reset is always attributed to the peer and an idle timeout to this side, whatever
    // initiator holds.
    case Kind::StatelessReset:
      return std::string("The connection was reset by a stateless reset by ") + endpoint::display(L::Remote);
    case Kind::IdleTimerExpired:
      return std::string("The connection was closed because the connection's idle timer expired by ") +
             endpoint::display(L::Local);
    case Kind::NoValidPath: return "The connection was closed because there are no valid paths";
    case Kind::StreamIdExhausted: return "All Stream IDs for Streams on the given connection had been exhausted";
    case Kind::MaxHandshakeDurationExceeded:
      return "The connection was closed because the handshake took longer than the max handshake duration of " +
             max_handshake_duration.debug();
    case Kind::ImmediateClose:
    case Kind::InvalidConfiguration: return std::string("The connection was closed due to: ") + reason;
    case Kind::EndpointClosing: return "The connection attempt was rejected because the endpoint is closing";
    case Kind::Unspecified: return "The connection was closed due to an unspecified reason";
  }
  return "";
}

std::string Error::debug() const {
  std::string s = std::string(name()) + " { ";
  // Each case ends its fields with a comma and a space so that source can follow directly. Kinds
  // that hit the default show the source alone.
  switch (kind) {
    case Kind::Closed: s += std::string("initiator: ") + endpoint::debug(initiator) + ", "; break;
    case Kind::Transport:
      s += "code: " + code.debug() + ", frame_type: " + frame_type.debug() + ", reason: \"" + reason +
           "\", initiator: " + endpoint::debug(initiator) + ", ";
      break;
    case Kind::Application:
      s += "error: " + app_error.debug() + ", initiator: " + endpoint::debug(initiator) + ", ";
      break;
    case Kind::MaxHandshakeDurationExceeded:
      s += "max_handshake_duration: " + max_handshake_duration.debug() + ", ";
      break;
    case Kind::ImmediateClose:
    case Kind::InvalidConfiguration: s += std::string("reason: \"") + reason + "\", "; break;
    default: break;
  }
  return s + "source: " + source.debug() + " }";
}

}  // namespace connection

StreamError StreamError::from(const frame::ConnectionClose &c) {
  using L = endpoint::Location;
  // In QUIC only the transport form of CONNECTION_CLOSE has a frame type, so its absence means the
  // code belongs to the application.
  if (!c.frame_type) return connection(connection::Error::application({c.error_code}, L::Remote));
  uint64_t code = c.error_code.value();
  // A peer that closes for an application reason during the handshake sends APPLICATION_ERROR in
  // place of the real code. With no application code to report, it is treated like NO_ERROR.
  if (code == transport::error::NO_ERROR || code == transport::error::APPLICATION_ERROR)
    return connection(connection::Error::closed(L::Remote));
  // The frame's reason text is not carried over. The empty reason makes display() use the code's
  // name, so 0xa shows as "PROTOCOL_VIOLATION".
  return connection(connection::Error::transport(c.error_code, *c.frame_type, "", L::Remote));
}

const char *StreamError::name() const {
  // Indexed by kind, so entries must follow the order of StreamError::Kind.
  static const char *const names[] = {"InvalidStream", "StreamReset", "SendAfterFinish",
                                      "MaxStreamDataSizeExceeded", "ConnectionError", "NonReadable",
                                      "NonWritable", "SendingBlocked", "NonEmptyOutput"};
  return names[static_cast<int>(kind)];
}

std::string StreamError::display() const {
  switch (kind) {
    case Kind::InvalidStream: return "The Stream ID which was referenced is invalid";
    case Kind::StreamReset:
      return "The Stream had been reset with the error " + error.debug() + " by " +
             endpoint::display(endpoint::Location::Remote);
    case Kind::SendAfterFinish: return "A send attempt had been performed on a Stream after it was closed";
    case Kind::MaxStreamDataSizeExceeded: return "Attempting to write data would exceed the stream limit";
    case Kind::ConnectionError: return connection_error.display();
    case Kind::NonReadable: return "The stream is not readable";
    case Kind::NonWritable: return "The stream is not writable";
    case Kind::SendingBlocked: return "The stream is blocked on writing data";
    case Kind::NonEmptyOutput: return "The stream was provided a non-empty placeholder buffer for receiving data.";
  }
  return "";
}

std::string StreamError::debug() const {
  // Returns early because the nested error prints its own source; the stream error's source is not
  // added.
  if (kind == Kind::ConnectionError) return "ConnectionError { error: " + connection_error.debug() + " }";
  std::string s = std::string(name()) + " { ";
  if (kind == Kind::StreamReset) s += "error: " + error.debug() + ", ";
  return s + "source: " + source.debug() + " }";
}

const char *io_error_kind_name(IoErrorKind k) {
  static const char *const names[] = {"NotFound",   "ConnectionRefused", "ConnectionReset",
                                      "ConnectionAborted", "BrokenPipe", "WouldBlock",
                                      "InvalidInput", "TimedOut", "Other"};
  return names[static_cast<int>(k)];
}

// Only a transport close with CONNECTION_REFUSED counts as refused; other transport codes map to a
// reset. Kinds not listed, such as NoValidPath or EndpointClosing, become Other.
IoErrorKind io_error_kind(const connection::Error &e) {
  using K = connection::Error::Kind;
  switch (e.kind) {
    case K::Closed: return IoErrorKind::ConnectionAborted;
    case K::Transport:
      return e.code.value() == transport::error::CONNECTION_REFUSED ? IoErrorKind::ConnectionRefused
                                                                    : IoErrorKind::ConnectionReset;
    case K::Application:
    case K::StatelessReset: return IoErrorKind::ConnectionReset;
    case K::IdleTimerExpired:
    case K::MaxHandshakeDurationExceeded: return IoErrorKind::TimedOut;
    default: return IoErrorKind::Other;
  }
}

IoErrorKind io_error_kind(const StreamError &e) {
  using K = StreamError::Kind;
  switch (e.kind) {
    case K::InvalidStream: return IoErrorKind::NotFound;
    case K::StreamReset: return IoErrorKind::ConnectionReset;
    case K::SendAfterFinish: return IoErrorKind::BrokenPipe;
    // Uses the overload above, so a stream that failed through an idle timeout reports TimedOut
    // just as the connection does.
    case K::ConnectionError: return io_error_kind(e.connection_error);
    case K::SendingBlocked: return IoErrorKind::WouldBlock;
    case K::NonEmptyOutput: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_os_error(int errnum) {
  IoError e;
  // The raw number is kept even when the kind ends up as Other, because display() needs it for the
  // system's message.
  e.os_error = errnum;
  switch (errnum) {
    case ECONNREFUSED: e.kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: e.kind = IoErrorKind::ConnectionReset; break;
    case ECONNABORTED: e.kind = IoErrorKind::ConnectionAborted; break;
    case EPIPE: e.kind = IoErrorKind::BrokenPipe; break;
    // On Linux EWOULDBLOCK equals EAGAIN, so this label covers both and a second one would not
    // compile.
    case EAGAIN: e.kind = IoErrorKind::WouldBlock; break;
    case ETIMEDOUT: e.kind = IoErrorKind::TimedOut; break;
    case ENOENT: e.kind = IoErrorKind::NotFound; break;
    case EINVAL: e.kind = IoErrorKind::InvalidInput; break;
    default: e.kind = IoErrorKind::Other; break;
  }
  return e;
}

std::string IoError::display() const {
  // A wrapped QUIC error takes precedence over os_error. Without one, the text comes from the
  // system: 111 on Linux gives "Connection refused (os error 111)".
  if (auto c = std::get_if<connection::Error>(&inner)) return c->display();
  if (auto s = std::get_if<StreamError>(&inner)) return s->display();
  return std::system_category().message(os_error) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace quic

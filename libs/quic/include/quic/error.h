// The library's error values, their codes and texts, and their mapping onto
// I/O error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "quic/codec.h"
#include "quic/frame.h"
#include "quic/time.h"

namespace quic {

namespace endpoint {
// Carries failures as plain copyable values, from protocol codes up to I/O errors. A transport or
// application code goes into a connection::Error, a StreamError can hold a whole
// connection::Error, and an IoError holds either of the two beside a coarser kind. The connection
// and stream errors are tagged structs: the kind decides which other fields mean something, so
// they are best built through the static factories. Reason texts and file names are unowned
// pointers that must outlive every copy of the error.
enum class Location : uint8_t { Local, Remote };
// Tests one value only, so a third enumerator added to Location would print as remote here and in
// debug().
inline const char *display(Location l) { return l == Location::Local ? "the local endpoint" : "the remote endpoint"; }
inline const char *debug(Location l) { return l == Location::Local ? "Local" : "Remote"; }
}  // namespace endpoint

// Where in the library an error was raised; shown only by debug texts.
struct ErrorSource {
  // An empty string rather than null, because debug() builds a std::string from it.
  const char *file = "";
  uint32_t line = 0;
  uint32_t column = 0;
  // The default argument is evaluated where here() is called, so the recorded place is the call
  // and not this line. Calling current() inside the body would record this function each time.
  static ErrorSource here(std::source_location l = std::source_location::current()) {
    return {l.file_name(), l.line(), l.column()};
  }
  std::string debug() const { return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column); }
};

namespace application {
struct Error {
  VarInt code;
  std::string display() const { return "QUIC application error code: " + code.display(); }
  std::string debug() const { return "application::Error(" + code.display() + ")"; }
  friend bool operator==(const Error &, const Error &) = default;
};
}  // namespace application

namespace transport {
namespace error {
// CRYPTO_ERROR is the base of a range, not a single code: the TLS alert number is added to it.
// Alert 40 (handshake_failure) gives 0x100 + 0x28 = 0x128.
inline constexpr uint64_t NO_ERROR = 0x00, INTERNAL_ERROR = 0x01, CONNECTION_REFUSED = 0x02,
                          FLOW_CONTROL_ERROR = 0x03, STREAM_LIMIT_ERROR = 0x04, STREAM_STATE_ERROR = 0x05,
                          FINAL_SIZE_ERROR = 0x06, FRAME_ENCODING_ERROR = 0x07, TRANSPORT_PARAMETER_ERROR = 0x08,
                          CONNECTION_ID_LIMIT_ERROR = 0x09, PROTOCOL_VIOLATION = 0x0a, INVALID_TOKEN = 0x0b,
                          APPLICATION_ERROR = 0x0c, CRYPTO_BUFFER_EXCEEDED = 0x0d, KEY_UPDATE_ERROR = 0x0e,
                          AEAD_LIMIT_REACHED = 0x0f, NO_VIABLE_PATH = 0x10, CRYPTO_ERROR = 0x100;

struct Code {
  VarInt value;
  // The code's name, or null.
  const char *description() const;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const Code &, const Code &) = default;
};
}  // namespace error

struct Error {
  // Borrowed, not copied: pass a string literal or other storage that outlives the error and
  // whatever is built from it.
  const char *reason = "";
  error::Code code;
  VarInt frame_type;

  static Error from_code(uint64_t code, const char *reason = "") {
    // The mask keeps the value within the 62 bits a QUIC variable-length integer can hold, which
    // unchecked() needs. An oversized code is not reported but loses its top two bits: 2^62 + 1
    // becomes 1.
    return {reason, {VarInt::unchecked(code & VarInt::MAX)}, VarInt{}};
  }
  // Returns a changed copy and leaves this error alone, so the result must be used; calls can be
  // chained with with_frame_type.
  Error with_reason(const char *r) const { return {r, code, frame_type}; }
  Error with_frame_type(VarInt t) const { return {reason, code, t}; }
  const char *description() const { return code.description(); }
  std::string display() const;
  std::string debug() const;
};
}  // namespace transport

// The CONNECTION_CLOSE value built from a transport error.
frame::ConnectionClose connection_close_from(const transport::Error &e);
std::vector<uint8_t> connection_close_encode_to_vec(const frame::ConnectionClose &c);

namespace connection {
// Fields that do not belong to the kind keep their defaults, so look at the kind before reading
// code, reason or app_error.
struct Error {
  enum class Kind : uint8_t {
    Closed, Transport, Application, StatelessReset, IdleTimerExpired, NoValidPath, StreamIdExhausted,
    MaxHandshakeDurationExceeded, ImmediateClose, EndpointClosing, InvalidConfiguration, Unspecified
  };
  Kind kind = Kind::Unspecified;
  endpoint::Location initiator = endpoint::Location::Local;
  VarInt code;                  // Transport
  VarInt frame_type;            // Transport
  const char *reason = "";      // Transport, ImmediateClose, InvalidConfiguration
  application::Error app_error; // Application
  // Set only by max_handshake_duration_exceeded; it means nothing for other kinds.
  Duration max_handshake_duration;
  ErrorSource source;

  static Error closed(endpoint::Location i, ErrorSource s = ErrorSource::here()) {
    Error e; e.kind = Kind::Closed; e.initiator = i; e.source = s; return e;
  }
  static Error transport(VarInt code, VarInt frame_type, const char *reason, endpoint::Location i,
                         ErrorSource s = ErrorSource::here()) {
    Error e; e.kind = Kind::Transport; e.code = code; e.frame_type = frame_type; e.reason = reason;
    e.initiator = i; e.source = s; return e;
  }
  static Error application(application::Error a, endpoint::Location i, ErrorSource s = ErrorSource::here()) {
    Error e; e.kind = Kind::Application; e.app_error = a; e.initiator = i; e.source = s; return e;
  }
  // Meant for kinds without details of their own: of(Kind::Transport) would leave the code, frame
  // type and reason at their defaults.
  static Error of(Kind k, ErrorSource s = ErrorSource::here()) {
    Error e; e.kind = k; e.source = s;
    // A stateless reset is something the peer sends, so its initiator is Remote; the other kinds
    // made here stay Local.
    if (k == Kind::StatelessReset) e.initiator = endpoint::Location::Remote;
    return e;
  }
  static Error max_handshake_duration_exceeded(Duration d, ErrorSource s = ErrorSource::here()) {
    // Hands s on explicitly; without it, of() would take its own default and lose the location the
    // caller supplied.
    Error e = of(Kind::MaxHandshakeDurationExceeded, s); e.max_handshake_duration = d; return e;
  }
  static Error immediate_close(const char *reason, ErrorSource s = ErrorSource::here()) {
    Error e = of(Kind::ImmediateClose, s); e.reason = reason; return e;
  }
  static Error invalid_configuration(const char *reason, ErrorSource s = ErrorSource::here()) {
    Error e = of(Kind::InvalidConfiguration, s); e.reason = reason; return e;
  }
  // A locally raised transport error: Closed for NO_ERROR, else Transport.
  static Error from_transport(const transport::Error &t, ErrorSource s = ErrorSource::here());

  const char *name() const;
  std::string display() const;
  std::string debug() const;
  static const char *legacy_description() { return "description() is deprecated; use Display"; }
};
}  // namespace connection

struct StreamError {
  enum class Kind : uint8_t {
    InvalidStream, StreamReset, SendAfterFinish, MaxStreamDataSizeExceeded, ConnectionError, NonReadable,
    NonWritable, SendingBlocked, NonEmptyOutput
  };
  // The default is a real error, not a neutral value like Unspecified in connection::Error, so
  // code that fills in a StreamError by hand must set the kind.
  Kind kind = Kind::InvalidStream;
  application::Error error;           // StreamReset
  connection::Error connection_error; // ConnectionError
  ErrorSource source;

  static StreamError of(Kind k, ErrorSource s = ErrorSource::here()) {
    StreamError e; e.kind = k; e.source = s; return e;
  }
  static StreamError stream_reset(application::Error a, ErrorSource s = ErrorSource::here()) {
    StreamError e = of(Kind::StreamReset, s); e.error = a; return e;
  }
  static StreamError connection(connection::Error c) {
    StreamError e; e.kind = Kind::ConnectionError; e.connection_error = c; return e;
  }
  // The stream error for a CONNECTION_CLOSE received from the peer.
  static StreamError from(const frame::ConnectionClose &c);
  const char *name() const;
  std::string display() const;
  std::string debug() const;
};

namespace crypto::tls {
struct Error {
  const char *reason = "";
  uint8_t code = 0;
  const char *description() const;  // the alert's name or null
  std::string display() const;
  std::string debug() const;
};
// The name of a TLS alert, or null.
const char *alert_name(uint8_t alert);
}  // namespace crypto::tls

namespace packet_protection {
struct Error {
  const char *reason = "";
  // Reads the first character, so reason may be empty but not null. An empty reason falls back to
  // the type's name.
  std::string display() const { return *reason ? reason : "packet_protection::Error"; }
  std::string debug() const {
    // The first literal is wrapped in std::string because two character pointers cannot be joined
    // with +.
    return *reason ? std::string("packet_protection::Error { reason: \"") + reason + "\" }" : "packet_protection::Error";
  }
};
}  // namespace packet_protection

namespace query {
enum class Error : uint8_t { ConnectionLockPoisoned, ContextTypeMismatch };
// Every value but the first prints as ContextTypeMismatch, so a new enumerator needs its own case
// here.
inline const char *display(Error e) {
  return e == Error::ConnectionLockPoisoned ? "ConnectionLockPoisoned" : "ContextTypeMismatch";
}
}  // namespace query

// I/O errors made from the library's errors; the inner error's text is the
// I/O error's text.
enum class IoErrorKind : uint8_t {
  NotFound, ConnectionRefused, ConnectionReset, ConnectionAborted, BrokenPipe, WouldBlock, InvalidInput,
  TimedOut, Other
};
const char *io_error_kind_name(IoErrorKind k);
IoErrorKind io_error_kind(const connection::Error &e);
IoErrorKind io_error_kind(const StreamError &e);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // Holds monostate in a default-constructed IoError, so check which alternative is present before
  // reading it.
  std::variant<std::monostate, connection::Error, StreamError> inner;
  int os_error = 0;  // a platform receive error
  // Aggregate initialization follows the field order kind, inner, os_error, so keep that order
  // when changing the struct. The error is copied in whole with its source, and os_error is 0 as
  // no platform call is involved.
  static IoError from(const connection::Error &e) { return {io_error_kind(e), e, 0}; }
  static IoError from(const StreamError &e) { return {io_error_kind(e), e, 0}; }
  static IoError from_os_error(int errnum);
  std::string display() const;
};

}  // namespace quic

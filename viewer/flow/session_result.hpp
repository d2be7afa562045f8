// How a connection attempt or a session ended, with the texts, symbol and
// colour the start view, banners and notifications show for it, and the
// texts of the framework's operation error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zul::viewer {

// The kinds of authentication failure, in their fixed order: the twelve of
// the authentication library's AuthError (positions 0-11), its four
// configuration errors (12-15), then a generic one.
enum class AuthenticationError : std::uint8_t {
  Connection,
  Handshake,
  AuthenticationFailed,
  AuthenticationRejected,
  AuthenticationDenied,
  WrongCredentials,
  CredentialsRequired,
  NoSessions,
  Sasl,
  Protocol,
  Io,
  Transport,
  ParseDigestError,
  ProxyConfigError,
  RuntimeError,
  ConfigError,
  GenericError,
};

// Whether the server turned the user away (the only failures titled
// "Authentication Error"); the others never reached a sign-in decision.
bool is_refusal(AuthenticationError error);

// Positions outside 0..11 (or 0..3 for configuration errors) give GenericError.
AuthenticationError authentication_error_from_auth_error(int position);
AuthenticationError authentication_error_from_config_error(int position);
// English text (log form), and the localised text.
std::string description(AuthenticationError error);
std::string label(AuthenticationError error);

enum class ResultColor { Green, Orange, Red };

class SessionResult {
 public:
  struct Disconnected {
    std::uint32_t reason;
    bool operator==(const Disconnected &) const = default;
  };
  struct ConnectionError {
    std::uint32_t code;
    bool operator==(const ConnectionError &) const = default;
  };
  struct AuthenticationFailure {
    AuthenticationError error;
    bool operator==(const AuthenticationFailure &) const = default;
  };
  struct InvalidData {
    bool operator==(const InvalidData &) const = default;
  };
  using Value = std::variant<Disconnected, ConnectionError, AuthenticationFailure, InvalidData>;

  static SessionResult disconnected(std::uint32_t reason) { return SessionResult(Disconnected{reason}); }
  static SessionResult connection_error(std::uint32_t code) { return SessionResult(ConnectionError{code}); }
  static SessionResult authentication_error(AuthenticationError error) {
    return SessionResult(AuthenticationFailure{error});
  }
  static SessionResult invalid_data() { return SessionResult(InvalidData{}); }
  // Invalid data with `reason`, for an entry that is a connection file
  // (`file`) at `path` or a link; a file that is not there is said so.
  static SessionResult invalid_entry(std::string reason, const std::string &path, bool file);
  // The attempt was cancelled: connection error 3.
  static SessionResult cancelled() { return connection_error(kCancelledCode); }

  static constexpr std::uint32_t kCancelledCode = 3;
  static constexpr std::uint32_t kTlsErrorCode = 4;
  static constexpr std::uint32_t kInvalidSessionCode = 5;

  const Value &value() const { return value_; }
  bool is_cancelled() const { return value_ == cancelled().value_; }

  // What the framework or the parser said failed, in its own words
  // ("Connection refused", "invalid port number"), kept beside the fixed
  // texts; empty when it said nothing. Not part of the value's identity.
  const std::string &reason() const { return reason_; }
  SessionResult with_reason(std::string reason) const {
    SessionResult out = *this;
    out.reason_ = std::move(reason);
    return out;
  }
  // The path typed after the address ("/ws" of "host:port/ws"), where the
  // sign-in was asked for: a server answering 404 there is told apart from
  // an address that is no remote desktop server at all.
  const std::string &address_path() const { return address_path_; }
  SessionResult with_address_path(std::string path) const {
    SessionResult out = *this;
    out.address_path_ = std::move(path);
    return out;
  }
  // The UDP port of an attempt made over QUIC alone (the transport set to
  // UDP, no fall-back to the WebSocket): a network that drops UDP looks
  // like an unreachable server, yet the address may be right.
  // Where UDP alone was asked for, which is where the person changes it.
  enum class UdpAskedBy { Settings, Connection, CommandLine };
  const std::optional<std::uint16_t> &udp_only_port() const { return udp_only_port_; }
  SessionResult with_udp_only_port(std::uint16_t port, UdpAskedBy asked_by = UdpAskedBy::Settings) const {
    SessionResult out = *this;
    out.udp_only_port_ = port;
    out.udp_asked_by_ = asked_by;
    return out;
  }
  // A certificate refused unasked because the certificate check is strict:
  // what to do is about the certificate and the check, not the address.
  // A connection file named that is not there: what to do is find it, not
  // correct it (the system's words may be in another language).
  bool file_missing() const { return file_missing_; }
  SessionResult with_file_missing() const {
    SessionResult out = *this;
    out.file_missing_ = true;
    return out;
  }
  bool refused_by_strict_check() const { return refused_by_strict_check_; }
  SessionResult with_refused_by_strict_check() const {
    SessionResult out = *this;
    out.refused_by_strict_check_ = true;
    return out;
  }
  // Whether the reason says the peer did not answer in time (a TLS
  // handshake that "timed-out" included): a server that is frozen or a path
  // that drops everything, not a server that spoke another protocol.
  bool timed_out() const;
  // Whether a TLS handshake broke off on the connection itself (the peer
  // or the path closed or reset it: the transport's "(I/O)" kind), not on
  // what either side said: a certificate, an alert, another protocol.
  bool handshake_cut_off() const;
  // The reason and what the user can do about it, one sentence each
  // ("Connection refused. Check the port, or that the server is running.").
  std::string advice() const;

  // Log text, never localised: "Disconnected {1}", "Connection Error {4}",
  // "Authentication Error {Wrong Username or Password}", "Invalid Connection Data".
  std::string description() const;
  std::string title_label() const;
  std::string detail_label() const;
  // The detail alone for a normal disconnection, else "title: detail".
  std::string label() const;
  std::string icon() const;
  ResultColor color() const;
  bool is_diagnosable() const;

  bool operator==(const SessionResult &other) const { return value_ == other.value_; }

 private:
  explicit SessionResult(Value value) : value_(value) {}
  Value value_;
  std::string reason_;
  std::string address_path_;
  std::optional<std::uint16_t> udp_only_port_;
  UdpAskedBy udp_asked_by_ = UdpAskedBy::Settings;
  bool refused_by_strict_check_ = false;
  bool file_missing_ = false;
};

// The run's exit status a result stands for (0 for a cancel or a normal or
// user's end): 2 connection failed, 3 refused sign-in, 4 invalid connection
// data, 5 session lost.
int exit_status_of(const SessionResult &result);

// Detail texts of the framework's values (English, not localised).
std::string disconnection_reason_text(std::uint32_t reason);
std::string connection_error_text(std::uint32_t code);

// The framework's operation error codes (display mapping, screenshot, file
// storage). An error of another domain is code 0; a framework code of 9 or
// more, or negative, is 1.
std::uint32_t map_error_code(bool framework_domain, std::int64_t code);
std::string map_error_label(std::uint32_t code);
// The label of an error of another domain than the framework's (the file
// system's, GIO's): the system's own words, the cause after the last colon
// of its message ("…: No space left on device"), or "Generic Error" when it
// has none. As code 0 every such error read "May lack permissions", untrue
// for a full disk or a time-out.
std::string foreign_error_label(std::string_view message);

}  // namespace zul::viewer

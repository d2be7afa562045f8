// Errors of the stream layer: why a stream ended, why a non-waiting write was
// refused, why opening a stream failed; and their GLib error forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <glib.h>

#include "wuk/net/io_error.h"
#include "wuk/runtime/task_util.h"
#include "wuk/tls/verify_result.h"
#include "wuk/wire/codes.h"
#include "wuk/wire/message.h"

namespace wuk::wire {
struct DecoderError;
}

namespace wuk::transport {

// Which side closed a stream.
using Origin = ::wuk::Origin;
std::string_view to_text(Origin origin);

class StreamError {
 public:
  struct ApplicationClosed {
    Origin origin;
    wire::StreamApplicationCode code;
    friend bool operator==(const ApplicationClosed &, const ApplicationClosed &) = default;
  };
  struct ProtocolClosed {
    Origin origin;
    wire::StreamProtocolCode code;
    friend bool operator==(const ProtocolClosed &, const ProtocolClosed &) = default;
  };
  struct Interrupted {
    std::string message;
    friend bool operator==(const Interrupted &, const Interrupted &) = default;
  };
  using Value = std::variant<ApplicationClosed, ProtocolClosed, Interrupted>;

  StreamError(ApplicationClosed v) : value_(v) {}
  StreamError(ProtocolClosed v) : value_(v) {}
  StreamError(Interrupted v) : value_(std::move(v)) {}

  static StreamError application_closed(Origin o, wire::StreamApplicationCode c =
                                                      wire::StreamApplicationCode::ApplicationClose) {
    return ApplicationClosed{o, c};
  }
  static StreamError protocol_closed(Origin o, wire::StreamProtocolCode c) { return ProtocolClosed{o, c}; }
  static StreamError interrupted(std::string message) { return Interrupted{std::move(message)}; }
  // A fault of one of the stream's own workers (a broken invariant, logged
  // where it happened with its text): the stream ends as a local protocol
  // error, which every caller of the stream gets.
  static StreamError worker_fault(std::string_view) {
    return protocol_closed(Origin::Local, wire::StreamProtocolCode::ProtocolError);
  }

  const Value &value() const { return value_; }
  template <typename T>
  const T *get_if() const { return std::get_if<T>(&value_); }
  // GError code: the variant's position.
  int code() const { return static_cast<int>(value_.index()); }
  std::string text() const;
  std::string display() const { return text(); }

  friend bool operator==(const StreamError &, const StreamError &) = default;

 private:
  Value value_;
};

class TryWriteStreamError {
 public:
  struct Full {
    wire::ApplicationMessage message;  // handed back to the caller
  };
  struct Ended {};

  TryWriteStreamError(Full v) : value_(std::move(v)) {}
  TryWriteStreamError(Ended v) : value_(v) {}

  bool is_full() const { return value_.index() == 0; }
  bool is_ended() const { return value_.index() == 1; }
  // The refused message of a Full error.
  wire::ApplicationMessage take_message() && { return std::move(std::get<Full>(value_).message); }
  int code() const { return static_cast<int>(value_.index()); }
  std::string text() const;
  std::string display() const { return text(); }

 private:
  std::variant<Full, Ended> value_;
};

// The TLS layer's types, as the stream errors carry them.
using tls::CertificateChain;
using tls::CertificateVerifyResult;
using tls::TlsAlert;
using tls::TlsError;

enum class CertificateHandshakeError : std::uint8_t {
  PeerCertificateRejected = 0,
  PeerRequiredCertificate = 1,
};
std::string_view debug_name(CertificateHandshakeError e);
std::string_view to_text(CertificateHandshakeError e);

class HandshakeError {
 public:
  struct Io {
    std::string message;
  };
  struct Tls {
    TlsError error;
  };
  struct QuicTls {
    std::string message;
    TlsAlert alert;
  };
  using Kind = std::variant<Io, Tls, QuicTls>;

  static HandshakeError with_io(const std::error_code &error, std::optional<CertificateVerifyResult> verify);
  static HandshakeError with_io_text(std::string message, std::optional<CertificateVerifyResult> verify);
  static HandshakeError with_tls(TlsError error, std::optional<CertificateVerifyResult> verify);
  static HandshakeError with_quic(TlsAlert alert, std::string message,
                                  std::optional<CertificateVerifyResult> verify);

  const Kind &kind() const { return kind_; }
  const CertificateVerifyResult *certificate_verify_result() const { return verify_.get(); }
  std::optional<CertificateHandshakeError> certificate_handshake_error() const;
  std::string kind_text() const;
  std::string text() const;

 private:
  Kind kind_;
  std::unique_ptr<CertificateVerifyResult> verify_;
};

enum class OpenStreamErrorKind : std::uint8_t {
  InvalidInput = 0,
  NotFound = 1,
  PermissionDenied = 2,
  ConnectionClosed = 3,
  Protocol = 4,
  TimedOut = 5,
  Other = 6,
};

// Classification of an I/O error (an errno value); unexpected end of file is
// told apart by the caller.
OpenStreamErrorKind open_stream_error_kind_from_io(const std::error_code &error, bool unexpected_eof = false);
// io_error_text (the usual text of an I/O error) comes from wuk/net/io_error.h.

class OpenStreamError {
 public:
  // A failed WebSocket connect: a protocol error of the WebSocket library or
  // a TLS error, with its own text.
  static OpenStreamError new_websocket(OpenStreamErrorKind kind, bool protocol_error, std::string error_text);
  static OpenStreamError from_io(const std::error_code &error, bool unexpected_eof = false);
  // An I/O failure that is not a system error (an invalid path, a connect
  // that found no room in time), with its own text.
  static OpenStreamError from_io_kind(OpenStreamErrorKind kind, std::string message);
  static OpenStreamError with_peer_certificate_chain(OpenStreamError error, CertificateChain chain);
  static std::optional<CertificateChain> take_peer_certificate_chain(OpenStreamError error);

  const std::string &message() const { return message_; }
  OpenStreamErrorKind kind() const { return kind_; }
  const std::optional<CertificateChain> &peer_certificate_chain() const { return chain_; }
  std::string text() const { return "cannot open stream: " + message_; }

 private:
  std::string message_;
  std::optional<CertificateChain> chain_;
  OpenStreamErrorKind kind_ = OpenStreamErrorKind::Other;
};

class ConnectorError {
 public:
  // The system's reason when there is one ("Connection refused", "Too many
  // open files"): the kind stays, the words are not lost.
  struct EndpointUnreachable {
    std::string reason;
  };
  using Value = std::variant<EndpointUnreachable, HandshakeError, OpenStreamError>;

  ConnectorError(EndpointUnreachable v) : value_(v) {}
  ConnectorError(HandshakeError v) : value_(std::move(v)) {}
  ConnectorError(OpenStreamError v) : value_(std::move(v)) {}

  const Value &value() const { return value_; }
  int code() const { return static_cast<int>(value_.index()); }
  std::string text() const;

 private:
  Value value_;
};

// GLib error domains of the C interface.
GQuark stream_error_quark();
GQuark connector_error_quark();
GQuark try_write_stream_error_quark();

GError *to_gerror(StreamError error);
GError *to_gerror(ConnectorError error);
GError *to_gerror(TryWriteStreamError error);

// The one place where a framing error becomes a stream error: logs
// "Decoder error: {}" and gives ProtocolClosed (Local, InvalidMessage).
StreamError map_decoder_error_and_log(wire::DecoderError error);

}  // namespace wuk::transport

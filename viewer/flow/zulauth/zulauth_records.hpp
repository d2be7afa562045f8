// The values that cross between the viewer and the authentication library,
// their byte form (big-endian, no padding: strings and sequences carry a
// signed 32-bit length, optionals a 0/1 tag, enumerations a variant number
// from 1) and the binding's own faults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/certificate.hpp"

namespace zul::viewer::zulauth {

// Crosses the library by meaning: variant numbers none 1 ... socks5 5.
enum class ProxyType { None, System, Http, Https, Socks5 };

struct ProxyConfig {
  ProxyType type = ProxyType::None;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;  // a credential: never logged
  bool operator==(const ProxyConfig &) const = default;
};

struct AuthenticatorConfig {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> web_url_path;
  std::vector<std::string> trusted_certificates;
  std::optional<bool> no_tls_verify;
  std::optional<ProxyConfig> proxy;
  bool operator==(const AuthenticatorConfig &) const = default;
};

// The certificate the server presented in the latest attempt (PEM), with
// what was wrong with it.
struct HttpStatus {
  std::optional<std::string> certificate;
  CertificateFlags flags;
  bool operator==(const HttpStatus &) const = default;
};

struct SessionTarget {
  std::string session_id;
  std::string authentication_token;
  bool operator==(const SessionTarget &) const = default;
};

struct AuthError {
  enum class Kind {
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
  };
  Kind kind = Kind::Connection;
  std::string message;
  bool operator==(const AuthError &) const = default;
  // "Handshake: certificate not trusted"
  std::string display() const;
};

struct ConfigError {
  enum class Kind { ParseDigestError, ProxyConfigError, RuntimeError, AuthConfigError };
  Kind kind = Kind::AuthConfigError;
  std::string message;
  bool operator==(const ConfigError &) const = default;
  std::string display() const;
};

struct FfiInternalError {
  enum class Kind {
    BufferOverflow,
    IncompleteData,
    UnexpectedOptionalTag,
    UnexpectedEnumCase,
    UnexpectedCallStatusCode,
    UnexpectedCallError,
    UnexpectedStaleHandle,
    LibraryPanic,
  };
  Kind kind = Kind::BufferOverflow;
  std::string message;  // the panic text of LibraryPanic
  bool operator==(const FfiInternalError &) const = default;
  std::string display() const;
};

// What a call of the binding can fail with.
using BindingError = std::variant<AuthError, ConfigError, FfiInternalError>;
std::string display(const BindingError &error);

std::string_view kind_name(AuthError::Kind kind);
std::string_view kind_name(ConfigError::Kind kind);

// Appends values in the library's byte form.
class ByteWriter {
 public:
  void i8(std::int8_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v);
  void i32(std::int32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }
  void string(std::string_view v);
  void optional_string(const std::optional<std::string> &v);

  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads values from borrowed bytes. The first fault sticks: later reads give
// empty values and `finish` reports it. Lengths and counts are checked
// against what is left before anything is allocated.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::int8_t i8();
  std::uint16_t u16();
  std::int32_t i32();
  std::uint64_t u64();
  bool boolean() { return i8() != 0; }
  std::string string();
  // Reads the tag; true when a value follows.
  bool tag();
  std::optional<std::string> optional_string();
  // A sequence count that can hold at least `min_element_size` bytes each.
  std::size_t count(std::size_t min_element_size);
  // A variant number 1..cases, as 0-based; a fault for any other number.
  int variant(int cases);

  bool failed() const { return error_.has_value(); }
  void fail(FfiInternalError::Kind kind);
  // The value is complete: a fault, or IncompleteData when bytes remain.
  std::optional<FfiInternalError> finish();

 private:
  bool take(std::size_t n, const std::uint8_t **at);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::optional<FfiInternalError> error_;
};

void write(ByteWriter &w, const ProxyConfig &v);
void write(ByteWriter &w, const AuthenticatorConfig &v);
void write(ByteWriter &w, const CertificateFlags &v);
void write(ByteWriter &w, const HttpStatus &v);
void write(ByteWriter &w, const std::vector<SessionTarget> &v);
void write(ByteWriter &w, const AuthError &v);
void write(ByteWriter &w, const ConfigError &v);

ProxyConfig read_proxy_config(ByteReader &r);
AuthenticatorConfig read_authenticator_config(ByteReader &r);
CertificateFlags read_certificate_flags(ByteReader &r);
HttpStatus read_http_status(ByteReader &r);
std::vector<SessionTarget> read_session_targets(ByteReader &r);
AuthError read_auth_error(ByteReader &r);
ConfigError read_config_error(ByteReader &r);

// A whole buffer holding exactly one value.
template <class T, class Read>
std::variant<T, FfiInternalError> decode_whole(std::span<const std::uint8_t> bytes, Read read) {
  ByteReader r(bytes);
  T value = read(r);
  if (auto fault = r.finish()) return *fault;
  return value;
}

}  // namespace zul::viewer::zulauth

#include "flow/session_result.hpp"

#include <array>

#include "platform/i18n.hpp"
#include "zul/core/enum_text.hpp"

namespace zul::viewer {

namespace {

// The English texts, also the localisation keys.
constexpr auto kAuthenticationErrorTexts = zul::enum_texts<AuthenticationError>({
    {AuthenticationError::Connection, "Connection Error"},
    {AuthenticationError::Handshake, "TLS Handshake Error"},
    {AuthenticationError::AuthenticationFailed, "Authentication Failed"},
    {AuthenticationError::AuthenticationRejected, "Access Rejected"},
    {AuthenticationError::AuthenticationDenied, "Access Denied"},
    {AuthenticationError::WrongCredentials, "Wrong Username or Password"},
    {AuthenticationError::CredentialsRequired, "Credentials Required"},
    {AuthenticationError::NoSessions, "No Sessions Available"},
    {AuthenticationError::Sasl, "SASL Error"},
    {AuthenticationError::Protocol, "Protocol Error"},
    {AuthenticationError::Io, "Network I/O Error"},
    {AuthenticationError::Transport, "Transport Error"},
    {AuthenticationError::ParseDigestError, "Invalid Certificate Fingerprint"},
    {AuthenticationError::ProxyConfigError, "Invalid Proxy Configuration"},
    {AuthenticationError::RuntimeError, "Internal Runtime Error"},
    {AuthenticationError::ConfigError, "Configuration Error"},
    {AuthenticationError::GenericError, "Generic Error"},
});
static_assert(kAuthenticationErrorTexts.covers(AuthenticationError::Connection, AuthenticationError::GenericError));

// By the reason and error codes the server sends.
constexpr auto kDisconnectionReasonTexts = zul::enum_texts<std::uint32_t>({
    {0, "Unknown"},
    {1, "Normal Disconnection"},
    {2, "Generic Error"},
    {3, "Internal Server Error"},
    {4, "Transport Error"},
    {5, "Protocol Error"},
    {6, "Authorization Denied"},
    {7, "Authorization Revoked"},
    {8, "Access Rejected"},
    {9, "Idle Timeout Expired"},
    {10, "Evicted Connection"},
    {11, "Disconnected by Owner"},
    {12, "Disconnected by User"},
});

constexpr auto kConnectionErrorTexts = zul::enum_texts<std::uint32_t>({
    {0, "Network I/O Error"},
    {1, "DNS Name Not Found"},
    {2, "DNS Internal Error"},
    {3, "Operation Cancelled"},
    {4, "TLS Error"},
    {5, "Invalid Session"},
    {6, "No Sessions Available"},
    {7, "Connection Limit Reached"},
    {8, "Server Unreachable"},
    {9, "Unexpected Data"},
    {10, "Unsupported Credential"},
});

// Two codes share a text: an array, not a table.
constexpr std::array<const char *, 9> kMapErrorTexts{
    "May lack permissions",  "Generic Error",       "May lack permissions",
    "Operation Cancelled",   "Operation Not Supported", "Resource Already Exists",
    "Resource Not Found",    "Operation Cancelled", "Operation Timed Out",
};

constexpr std::uint32_t kNormalReason = 1;
constexpr std::uint32_t kIdleTimeoutReason = 9;

template <class... F>
struct SessionResultVisitor : F... {
  using F::operator()...;
};
// Clang 16 (the fuzz builds) does not deduce an aggregate's bases.
template <class... F>
SessionResultVisitor(F...) -> SessionResultVisitor<F...>;

}  // namespace

AuthenticationError authentication_error_from_auth_error(int position) {
  if (position < 0 || position > 11) return AuthenticationError::GenericError;
  return static_cast<AuthenticationError>(position);
}

AuthenticationError authentication_error_from_config_error(int position) {
  if (position < 0 || position > 3) return AuthenticationError::GenericError;
  return static_cast<AuthenticationError>(position + 12);
}

std::string description(AuthenticationError error) {
  return kAuthenticationErrorTexts.c_str(error, "Generic Error");
}

std::string label(AuthenticationError error) { return tr(kAuthenticationErrorTexts.c_str(error, "Generic Error")); }

std::string disconnection_reason_text(std::uint32_t reason) { return kDisconnectionReasonTexts.c_str(reason, "Unknown"); }

std::string connection_error_text(std::uint32_t code) { return kConnectionErrorTexts.c_str(code, "Generic Error"); }

std::string SessionResult::description() const {
  return std::visit(
      SessionResultVisitor{
          [](const Disconnected &d) { return "Disconnected {" + std::to_string(d.reason) + "}"; },
          [](const ConnectionError &c) { return "Connection Error {" + std::to_string(c.code) + "}"; },
          [](const AuthenticationFailure &a) { return "Authentication Error {" + viewer::description(a.error) + "}"; },
          [](const InvalidData &) { return std::string("Invalid Connection Data"); },
      },
      value_);
}

std::string SessionResult::title_label() const {
  if (std::holds_alternative<Disconnected>(value_)) return tr("Disconnected");
  if (std::holds_alternative<AuthenticationFailure>(value_)) return tr("Authentication Error");
  return tr("Connection Error");
}

std::string SessionResult::detail_label() const {
  return std::visit(SessionResultVisitor{
                        [](const Disconnected &d) { return tr(disconnection_reason_text(d.reason).c_str()); },
                        [](const ConnectionError &c) { return tr(connection_error_text(c.code).c_str()); },
                        [](const AuthenticationFailure &a) { return viewer::label(a.error); },
                        [](const InvalidData &) { return tr("Invalid Connection Data"); },
                    },
                    value_);
}

std::string SessionResult::label() const {
  if (auto *d = std::get_if<Disconnected>(&value_); d && d->reason == kNormalReason) return detail_label();
  return title_label() + ": " + detail_label();
}

std::string SessionResult::icon() const {
  if (auto *d = std::get_if<Disconnected>(&value_))
    return d->reason == kNormalReason ? "checkmark.circle.fill" : "exclamationmark.triangle.fill";
  return "xmark.diamond.fill";
}

ResultColor SessionResult::color() const {
  if (auto *d = std::get_if<Disconnected>(&value_))
    return d->reason == kNormalReason ? ResultColor::Green : ResultColor::Orange;
  return ResultColor::Red;
}

bool SessionResult::is_diagnosable() const {
  if (auto *d = std::get_if<Disconnected>(&value_)) return d->reason != kNormalReason && d->reason != kIdleTimeoutReason;
  if (auto *c = std::get_if<ConnectionError>(&value_)) return c->code != kCancelledCode;
  return !std::holds_alternative<InvalidData>(value_);
}

std::uint32_t map_error_code(bool framework_domain, std::int64_t code) {
  if (!framework_domain) return 0;
  if (code < 0 || code >= 9) return 1;
  return static_cast<std::uint32_t>(code);
}

std::string map_error_label(std::uint32_t code) {
  return tr(code < kMapErrorTexts.size() ? kMapErrorTexts[code] : "Generic Error");
}

}  // namespace zul::viewer

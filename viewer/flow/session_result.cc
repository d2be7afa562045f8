#include "flow/session_result.hpp"

#include <array>

#include "platform/i18n.hpp"

namespace zul::viewer {

namespace {

constexpr std::array<const char *, 17> kAuthenticationErrorTexts{
    "Connection Error",
    "TLS Handshake Error",
    "Authentication Failed",
    "Access Rejected",
    "Access Denied",
    "Wrong Username or Password",
    "Credentials Required",
    "No Sessions Available",
    "SASL Error",
    "Protocol Error",
    "Network I/O Error",
    "Transport Error",
    "Invalid Certificate Fingerprint",
    "Invalid Proxy Configuration",
    "Internal Runtime Error",
    "Configuration Error",
    "Generic Error",
};

constexpr std::array<const char *, 13> kDisconnectionReasonTexts{
    "Unknown",
    "Normal Disconnection",
    "Generic Error",
    "Internal Server Error",
    "Transport Error",
    "Protocol Error",
    "Authorization Denied",
    "Authorization Revoked",
    "Access Rejected",
    "Idle Timeout Expired",
    "Evicted Connection",
    "Disconnected by Owner",
    "Disconnected by User",
};

constexpr std::array<const char *, 11> kConnectionErrorTexts{
    "Network I/O Error",
    "DNS Name Not Found",
    "DNS Internal Error",
    "Operation Cancelled",
    "TLS Error",
    "Invalid Session",
    "No Sessions Available",
    "Connection Limit Reached",
    "Server Unreachable",
    "Unexpected Data",
    "Unsupported Credential",
};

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
  return kAuthenticationErrorTexts[static_cast<std::size_t>(error)];
}

std::string label(AuthenticationError error) { return tr(kAuthenticationErrorTexts[static_cast<std::size_t>(error)]); }

std::string disconnection_reason_text(std::uint32_t reason) {
  return reason < kDisconnectionReasonTexts.size() ? kDisconnectionReasonTexts[reason] : "Unknown";
}

std::string connection_error_text(std::uint32_t code) {
  return code < kConnectionErrorTexts.size() ? kConnectionErrorTexts[code] : "Generic Error";
}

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

#include "flow/session_result.hpp"

#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include <glib.h>

#include "platform/i18n.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/core/ascii.hpp"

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

bool is_refusal(AuthenticationError error) {
  switch (error) {
    case AuthenticationError::AuthenticationFailed:
    case AuthenticationError::AuthenticationRejected:
    case AuthenticationError::AuthenticationDenied:
    case AuthenticationError::WrongCredentials:
    case AuthenticationError::CredentialsRequired:
    case AuthenticationError::Sasl:
      return true;
    default:
      return false;
  }
}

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
  if (auto *a = std::get_if<AuthenticationFailure>(&value_); a && is_refusal(a->error))
    return tr("Authentication Error");
  return tr("Connection Error");
}

namespace {

bool result_mentions(const std::string &text, std::initializer_list<std::string_view> words) {
  const std::string lower = zul::ascii_lower(text);
  for (auto word : words)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The transport writes "timed-out" ("TLS handshake timed-out"), the system
// "timed out".
bool mentions_time_out(const std::string &reason) {
  return result_mentions(reason, {"timed out", "timed-out", "timeout"});
}

bool names_unknown_host(const std::string &reason) {
  return result_mentions(reason, {"resolv", "name or service not known", "not known", "no address", "dns"});
}

// The server's refusals of a session's set-up, by the words the framework
// gives each (its connection abort's reason): what failed, and what to do.
// Most of them arrive as connection error 11, "Other", which read "Generic
// Error" with nothing to do; an unknown session's as 9, whose text is
// "Unexpected Data".
struct ResultRefusal {
  std::string_view words;  // in the framework's message, lower case
  const char *detail;
  const char *hint;
};
constexpr ResultRefusal kResultRefusals[] = {
    {"authentication failed connecting to server", "Sign-In Not Accepted",
     "The server did not accept this connection's sign-in: its token may have expired or been used already. Open "
     "the connection again from where you got it, or type the server's address alone and sign in with your user "
     "name and password."},
    {"maximum number of connections reached", "Connection Limit Reached",
     "The server takes no more connections now: all of its sessions are in use, maybe one of them by you in "
     "another window. Close a session or try again later; its administrator can allow more."},
    {"invalid session id", "Invalid Session",
     "The server has no session by this connection's name: it may have ended. Get a new link for it, or type the "
     "server's address alone to choose one of its sessions."},
    {"invalid connection id", "Invalid Session",
     "The server no longer knows this connection: it may have ended there. Connect again."},
    {"gateway is busy", "Gateway Busy",
     "The gateway in front of the remote computer is busy. Try again in a few minutes."},
    {"server cannot be reached", "Server Unreachable",
     "The gateway could not reach the remote computer behind it: it may be off or asleep. Try again later, or ask "
     "its administrator."},
    {"credentials provided are unsupported", "Unsupported Credential",
     "The server does not take this way of signing in. Sign in with a user name and password, or ask its "
     "administrator which sign-in it takes."},
    {"unsupervised user connection", "Supervision Required",
     "The server lets this account connect only while someone supervises the session. Ask its administrator."},
    {"client ip address is not authorized", "Address Not Allowed",
     "The server does not take connections from this computer's network address. Ask its administrator to allow "
     "it, or connect from a network it allows (for example through your organisation's VPN)."},
    {"internal server error", "Internal Server Error",
     "Something failed on the server. Try again; if it keeps happening, send the log file to the server's "
     "administrator."},
    {"protocol error connecting to server", "Protocol Error",
     "The server and this viewer did not understand each other: one of them may be too old for the other. Update "
     "the viewer, or ask the server's administrator which versions it works with."},
    {"error connecting to server", "Refused by the Server",
     "The server refused the connection without saying why. Try again; if it keeps happening, ask its "
     "administrator."},
};

const ResultRefusal *result_refusal(const SessionResult::Value &value, const std::string &reason) {
  if (!std::holds_alternative<SessionResult::ConnectionError>(value)) return nullptr;
  const std::string lower = zul::ascii_lower(reason);
  for (const ResultRefusal &r : kResultRefusals)
    if (lower.find(r.words) != std::string::npos) return &r;
  return nullptr;
}

// The sign-in library calls every failure to reach the server a
// "Connection Error", which is also the title: name what failed when the
// library's words tell it. A proxy that failed is left to the advice, which
// points at the proxy, not at the server.
std::string connection_failure_detail(const std::string &reason) {
  if (!result_mentions(reason, {"proxy"})) {
    if (names_unknown_host(reason)) return tr(connection_error_text(1).c_str());
    if (result_mentions(reason, {"refused", "unreachable", "no route"})) return tr(connection_error_text(8).c_str());
  }
  return label(AuthenticationError::Connection);
}

}  // namespace

std::string SessionResult::detail_label() const {
  return std::visit(SessionResultVisitor{
                        [](const Disconnected &d) { return tr(disconnection_reason_text(d.reason).c_str()); },
                        [this](const ConnectionError &c) {
                          if (const ResultRefusal *refusal = result_refusal(value_, reason_)) return tr(refusal->detail);
                          return tr(connection_error_text(c.code).c_str());
                        },
                        [this](const AuthenticationFailure &a) {
                          return a.error == AuthenticationError::Connection ? connection_failure_detail(reason_)
                                                                            : viewer::label(a.error);
                        },
                        [](const InvalidData &) { return tr("Invalid Connection Data"); },
                    },
                    value_);
}

std::string SessionResult::label() const {
  if (auto *d = std::get_if<Disconnected>(&value_); d && d->reason == kNormalReason) return detail_label();
  const std::string title = title_label(), detail = detail_label();
  // Never the title twice ("Connection Error: Connection Error").
  return detail == title ? title : title + ": " + detail;
}

namespace {

// What the user can do, from what failed. Empty when there is nothing to
// add to the fixed texts (a cancel, a normal end).
// Where to stop asking for UDP alone.
std::string udp_only_change(SessionResult::UdpAskedBy asked_by) {
  switch (asked_by) {
    case SessionResult::UdpAskedBy::Connection:
      return tr("This connection's file or link asks for it (transport=quic): set transport=auto there, then connect "
                "again.");
    case SessionResult::UdpAskedBy::CommandLine:
      return tr("The command line asks for it (--transport quic): start without it or with --transport auto.");
    case SessionResult::UdpAskedBy::Settings: break;
  }
  return tr("Choose the transport Auto or TCP in Connection Settings, then connect again.");
}

std::string result_hint(const SessionResult::Value &value, const std::string &reason, const std::string &path,
                        const std::optional<std::uint16_t> &udp_only_port, SessionResult::UdpAskedBy udp_asked_by) {
  using R = SessionResult;
  // Over UDP alone the server answered, but only to say that it speaks
  // another QUIC version: UDP passes, the transport is what has to change.
  if (udp_only_port && result_mentions(reason, {"version negotiation"}))
    return tr("The server at UDP port ") + std::to_string(*udp_only_port) +
           tr(" answered, but it speaks another QUIC version than this viewer (version 1). ") +
           udp_only_change(udp_asked_by);
  // Over UDP alone nothing answered: the server may well be there, behind
  // a network or firewall that drops UDP, which the WebSocket (TCP) passes.
  if (udp_only_port && !std::holds_alternative<R::Disconnected>(value) &&
      !std::holds_alternative<R::InvalidData>(value) &&
      (result_mentions(reason, {"unreachable", "no route"}) || mentions_time_out(reason)))
    return tr("Nothing answered over UDP at port ") + std::to_string(*udp_only_port) +
           tr(": the network or a firewall may block UDP, which only this transport uses. ") +
           udp_only_change(udp_asked_by);
  if (const auto *d = std::get_if<R::Disconnected>(&value)) {
    switch (d->reason) {
      case 1: case 12: return {};
      case 4: return tr("The server or the network went away. Connect again when it is reachable.");
      case 9: return tr("The session was idle too long. Connect again to go on.");
      case 6: case 7: case 8: return tr("The server no longer lets this account in. Ask its administrator.");
      // Nothing failed: another connection took the session over (the
      // account signed in again from elsewhere), or the person sharing it
      // ended it. A log sent to the administrator would show nothing.
      case 10:
        return tr("Another connection took over this session: the account signed in from somewhere else. "
                  "Connect again to take it back here.");
      case 11: return tr("The session's owner ended this connection. Ask them before connecting again.");
      default: return tr("Connect again; if it keeps happening, send the log file to the server's administrator.");
    }
  }
  if (std::holds_alternative<R::InvalidData>(value)) return tr("Correct it and connect again.");
  // A host name left empty can only be the proxy's (an address typed or
  // read without a host is refused before connecting): a proxy that an
  // older viewer or a hand stored without one.
  if (result_mentions(reason, {"invalid server name (name: '')"}))
    return tr("The proxy in Connection Settings has no host: enter its host name or IP address there, or choose the "
              "type None.");
  if (const auto *c = std::get_if<R::ConnectionError>(&value)) {
    if (c->code == R::kCancelledCode) return {};
    if (c->code == 1) return tr("Check the host name.");
    if (const ResultRefusal *refusal = result_refusal(value, reason)) return tr(refusal->hint);
  }
  if (const auto *a = std::get_if<R::AuthenticationFailure>(&value)) {
    switch (a->error) {
      case AuthenticationError::WrongCredentials:
        return tr("Check the user name and password.");
      case AuthenticationError::AuthenticationRejected:
      case AuthenticationError::AuthenticationDenied:
        return tr("The server turned this account away. Ask its administrator.");
      case AuthenticationError::NoSessions:
        return tr("The server has no session for this account right now.");
      case AuthenticationError::RuntimeError:
        return tr("The program's installation is incomplete; install it again.");
      default: break;
    }
  }
  // The proxy failed, not the server: what to check is the proxy chosen in
  // Connection Settings, never the server's port.
  if (result_mentions(reason, {"proxy"}))
    return tr("Check the proxy in Connection Settings, and that it is running there.");
  if (names_unknown_host(reason)) return tr("Check the host name.");
  // The address typed with a path (the server's own "wss://host:port/ws"
  // copied whole): the server answers at its address alone, so the path,
  // not the address, is what to change.
  if (result_mentions(reason, {"unexpected status 404"}) && path.find_first_not_of('/') != std::string::npos)
    return tr("Nothing answers at the path \"") + path +
           tr("\" of this address. Type the address without the path (host:port), or check the path.");
  // Something answered there, in HTTP, but not as a sign-in server would
  // (a web server's 404): the address or the port is another server's.
  if (result_mentions(reason, {"unexpected status"}))
    return tr("The address answered, but it is not a remote desktop server. Check the address and the port.");
  if (result_mentions(reason, {"refused"}))
    return tr("Check the port, and that the server is running there.");
  if (mentions_time_out(reason))
    return tr("The server did not answer in time. Check the address, the network and any firewall.");
  // The server offered only a TLS version the viewer's TLS library refuses
  // (its "protocol version" alert): no address or port would help.
  if (result_mentions(reason, {"alert: protocolversion", "protocol version", "unsupported version"}) &&
      result_mentions(reason, {"tls", "handshake", "ssl"}))
    return tr("The server offers only an old version of TLS, which this viewer does not take as it is no longer "
              "safe (it needs TLS 1.2 or newer). Ask the server's administrator to update its TLS settings.");
  // The server turned the handshake's settings down: a TLS server, so the
  // address may well be right and the server's settings the cause.
  if (result_mentions(reason, {"alert: handshakefailure", "alert: insufficientsecurity"}))
    return tr("The server turned down this viewer's secure connection settings. Check that the address and port are "
              "those of the remote desktop server; if they are, its TLS settings may be too old for this viewer: ask "
              "its administrator to check them.");
  if (result_mentions(reason, {"tls", "certificate", "handshake", "ssl"}) ||
      (std::holds_alternative<R::AuthenticationFailure>(value) &&
       std::get<R::AuthenticationFailure>(value).error == AuthenticationError::Handshake))
    return tr("A secure connection could not be made. Check that the address and port are those of the server.");
  if (result_mentions(reason, {"unreachable", "no route"})) return tr("Check the address and the network.");
  return {};
}

}  // namespace

SessionResult SessionResult::invalid_entry(std::string reason, const std::string &path, bool file) {
  SessionResult out = invalid_data().with_reason(std::move(reason));
  if (file && !g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK))
    out.file_missing_ = true;
  return out;
}

bool SessionResult::timed_out() const { return mentions_time_out(reason_); }

bool SessionResult::handshake_cut_off() const {
  return result_mentions(reason_, {"handshake"}) && result_mentions(reason_, {"(i/o)"});
}

namespace {

// Each quoted host name in `text` as the person wrote it: the resolver
// names an international one in its ASCII form ("xn--t-9fab.example" for
// "été.example"), which nobody typed.
std::string hosts_as_written(std::string text) {
  static constexpr std::string_view open = "\u201c", close = "\u201d";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    const std::size_t to = text.find(close, from);
    if (to == std::string::npos) break;
    const std::string quoted = text.substr(from, to - from);
    if (!g_hostname_is_ascii_encoded(quoted.c_str())) continue;
    gchar *unicode = g_hostname_to_unicode(quoted.c_str());
    if (unicode && g_utf8_validate(unicode, -1, nullptr)) text.replace(from, quoted.size(), unicode);
    g_free(unicode);
  }
  return text;
}

}  // namespace

std::string SessionResult::advice() const {
  std::string out;
  if (!reason_.empty()) {
    out = hosts_as_written(reason_);
    // Said of every TLS failure that had no certificate to judge: nothing
    // a person can act on.
    for (const std::string_view noise : {" (certificate validation error: N/A)"})
      for (std::size_t at = out.find(noise); at != std::string::npos; at = out.find(noise)) out.erase(at, noise.size());
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    if (out.back() != '.') out += '.';
  }
  const std::string hint =
      file_missing_ ? tr("There is no file by this name in that folder: check the name and the folder, or open the "
                         "connection file from where it was saved.")
      : refused_by_strict_check_
          ? tr("The certificate check is strict (--certificate-validation-policy on the command line, or "
               "certificatevalidationpolicy in the connection file), so a certificate this computer does not "
               "trust is refused without asking: ask the server's administrator for one from a trusted "
               "authority, or connect without the strict check to judge it yourself.")
          : result_hint(value_, reason_, address_path_, udp_only_port_, udp_asked_by_);
  if (!hint.empty()) out += (out.empty() ? "" : " ") + hint;
  return out;
}

int exit_status_of(const SessionResult &result) {
  const auto &value = result.value();
  if (const auto *d = std::get_if<SessionResult::Disconnected>(&value))
    return d->reason == kNormalReason || d->reason == 12 ? 0 : 5;
  if (std::holds_alternative<SessionResult::InvalidData>(value)) return 4;
  if (const auto *a = std::get_if<SessionResult::AuthenticationFailure>(&value)) return is_refusal(a->error) ? 3 : 2;
  return result.is_cancelled() ? 0 : 2;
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

std::string foreign_error_label(std::string_view message) {
  const auto colon = message.rfind(": ");
  if (colon != std::string_view::npos && colon + 2 < message.size()) message.remove_prefix(colon + 2);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ' || message.back() == '\n'))
    message.remove_suffix(1);
  if (message.empty()) return tr("Generic Error");
  return std::string(message);
}

std::string map_error_label(std::uint32_t code) {
  return tr(code < kMapErrorTexts.size() ? kMapErrorTexts[code] : "Generic Error");
}

}  // namespace zul::viewer

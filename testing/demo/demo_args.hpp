// The command lines of zul-demo-connect and zul-demo-server: what the client
// accepts (a URL as the server prints it, or host, port and path), the
// fingerprint forms, the exit statuses both programs document, and the
// client command line the server prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/tls/certificate.h>

namespace zul::demo {

// The exit statuses of both programs.
enum ExitStatus : int {
  kExitOk = 0,
  kExitConnectionFailed = 1,
  kExitUsage = 2,
  kExitCertificateRefused = 3,
  kExitInterrupted = 130,  // the client only: SIGINT, then a normal disconnect
};

struct ConnectArgs {
  std::string host;      // an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string web_path;  // empty, or "/..." not ending with "/": the client reaches <web_path>/ws
  std::string fingerprint;  // 64 lower-case hex digits
  int seconds = 3;
  std::string log_level;  // the framework's log filter ("debug"); empty: none given
  std::string log_file;   // the framework's log file (ends in .log); empty: none
  // File storage, once connected: list this remote folder; download this
  // remote file into `download_folder` (empty: the client's default).
  std::optional<std::string> list_path;
  std::optional<std::string> download_path;
  std::string download_folder;
  // Seamless windows instead of the head's view (zul-demo-view).
  bool seamless = false;
  // USB: share the local device of this daemon devname ("1-1.2") once the
  // server offers USB redirection; empty: share nothing.
  std::string usb_share;
  // Smart cards: attach the local readers once the server offers the
  // smartcard channel (the attach waits for the service to be available).
  bool smartcard = false;
  // The session over QUIC (UDP, the same port number) instead of
  // WebSocket/TLS: the server must serve QUIC (zul-demo-server --quic).
  bool quic = false;
  // A run whose display never became ready (the server streamed nothing)
  // fails: a client among many at once counts only when it was served.
  bool need_display = false;
  // Where the client's metrics report goes (frame latency and the rest,
  // one report a second); empty: metrics are not recorded.
  std::string metrics_folder;
  // The session's token from this file's first line (one the server's
  // sign-in issued); empty: a random one, for a server without a sign-in.
  std::string token_file;
};

// Either arguments to connect with, or an exit status with what to print:
// on standard output for --help and --version (status 0), on standard error
// for a usage error (status 2).
struct ConnectParse {
  std::optional<ConnectArgs> args;
  int status = kExitOk;
  std::string text;
};

// The arguments after the program name.
ConnectParse parse_connect_args(const std::vector<std::string> &args);

// 64 hex digits, or 32 pairs of them separated by colons, either case: the
// 64 digits in lower case; none otherwise.
std::optional<std::string> parse_fingerprint(std::string_view text);

// A host name or an IPv4 address as it is, an IPv6 address (bare or in
// brackets) in brackets; none for an empty text or brackets around
// anything but an IPv6 address.
std::optional<std::string> parse_host(std::string_view text);

// "<program> <client version>" for --version.
std::string version_text(std::string_view program);

// The exit statuses, for --help.
std::string exit_status_help();

// What a user pastes to connect to a server listening at `url` with the
// certificate of `fingerprint`.
std::string connect_command_line(std::string_view client, std::string_view url, std::string_view fingerprint);

// The framework's logging for a demo program, with its own set-up: into a
// rotating file (`log_file`, ending in ".log": 10 MB each, 3 kept) at
// `log_level` (default info), or, with a level and no file, on standard
// error; nothing when neither is given. The error's text, if any.
std::optional<std::string> setup_framework_logging(const std::string &log_level, const std::string &log_file);
// The options' help lines, shared by both programs.
std::string logging_help();

// A pinned fingerprint trusts the certificate whatever its dates or names;
// the warnings the client prints when it accepted one that has expired, is
// not valid yet, or names neither `host` (as given: an IPv6 address in
// brackets) nor a wildcard covering it. `now` in seconds since 1970.
std::vector<std::string> pinned_certificate_warnings(const wuk::tls::CertificateData &certificate,
                                                     std::string_view host, std::int64_t now);

// What the client says when a connect fails, built from the framework's
// error (its text kept as it is) and what the client knows.
struct ConnectFailure {
  enum class Kind {
    NameNotResolved,     // the name did not resolve
    Unreachable,         // nothing answered at the address
    CertificateRefused,  // the server's certificate is not the one given
    TlsFailed,           // the TLS handshake failed otherwise
    NotAZulServer,       // HTTPS answered, but no WebSocket upgrade
    Other,
  };
  Kind kind = Kind::Other;
  std::string host;  // as given (an IPv6 address in brackets)
  std::uint16_t port = 0;
  std::string error;  // the framework's text
  // Unreachable, for a name: the addresses it resolved to (empty: none
  // looked up, or an address was given).
  std::vector<std::string> addresses;
  bool host_is_address = false;
  // CertificateRefused: the server's certificate and the refusal's flags.
  std::string given_fingerprint, fingerprint, subject, issuer, flags;
  std::int64_t not_before = 0, not_after = 0;  // seconds since 1970
};
std::string connect_failure_text(const ConnectFailure &f);

}  // namespace zul::demo

/*
 * Turns the demo client's command line into a ConnectArgs, or into a text and an exit status, and
 * builds the texts about certificates, logging and failed connections. parse_connect_args first
 * collects the raw option strings in a loop and then checks them, taking host, port and web path
 * either from a URL through apply_url or from separate options. Both ways end in the same form: an
 * IPv6 host in brackets and a web path without its final /ws. The first problem found ends the
 * parsing.
 */
#include "demo_args.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <charconv>
#include <cstdio>

#include <zul/channel/client_version.hpp>
#include <zul/core/log-setup.hpp>
#include <zul/zul-log.h>
#include <zul/session/client.hpp>
#include <zul/session/connection_url.hpp>

namespace zul::demo {

namespace {

constexpr std::string_view kWs = "/ws";

// Changes ASCII letters only, whatever the locale, which is enough for the URL schemes and DNS
// names compared here.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = g_ascii_tolower(c);
  return out;
}

// The whole text must be one decimal number within the bounds. "80x" stops before the end, "+80"
// and " 80" are not accepted by from_chars, and a number too large for long sets ec; all of them
// give nullopt.
std::optional<long> parse_number(std::string_view text, long low, long high) {
  long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
    return std::nullopt;
  return n;
}

// Expects the address without brackets. A host name does not parse and gives null, so it is false
// here, just like an IPv4 address.
bool is_ipv6(const std::string &text) {
  GInetAddress *address = g_inet_address_new_from_string(text.c_str());
  if (address == nullptr) return false;
  const bool v6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
  g_object_unref(address);
  return v6;
}

// The %LOGGING% mark must stay in this text: parse_connect_args swaps its 9 characters for
// logging_help(), and replace would throw if find did not see the mark.
const char kHelp[] =
    "Usage: zul-demo-connect URL --fingerprint HEX [--seconds N] [logging options]\n"
    "       zul-demo-connect --port N --fingerprint HEX [--host HOST] [--path PATH] [--seconds N]\n"
    "                        [logging options]\n"
    "\n"
    "Connects a client to a server (zul-demo-server prints the command line),\n"
    "prints each status change and each data channel the server announces,\n"
    "stays connected N seconds and disconnects.\n"
    "\n"
    "  URL                wss://HOST:PORT/PATH as the server prints it (PATH ends in /ws),\n"
    "                     or a connection URL zul://HOST:PORT[/WEBPATH] (the client reaches\n"
    "                     WEBPATH/ws); an IPv6 address in brackets\n"
    "  --host HOST        server host without a URL (default 127.0.0.1); an IPv6 address\n"
    "                     bare (::1) or in brackets ([::1])\n"
    "  --port N           server port without a URL (1 to 65535)\n"
    "  --path PATH        WebSocket path without a URL, ending in /ws (default /ws)\n"
    "  --fingerprint HEX  SHA-256 of the server certificate to accept: 64 hex digits,\n"
    "                     with or without a colon between pairs, either case\n"
    "  --seconds N        how long to stay connected (default 3)\n"
    "  --list PATH        list the server's file-storage folder PATH once connected\n"
    "  --download PATH    download the server's file PATH once connected\n"
    "  --download-folder DIR  where downloads are saved\n"
    "  --seamless         show the server's windows as local windows (zul-demo-view)\n"
    "  --usb-share DEVNAME  share the local USB device DEVNAME (its port path, 1-1.2)\n"
    "  --smartcard        attach the local card readers (PC/SC) when the server offers\n"
    "                     smart-card redirection\n"
    "  --quic             connect over QUIC (UDP, the same port) instead of WebSocket/TLS\n"
    "  --need-display     fail (status 1) when the display never became ready, so\n"
    "                     nothing was streamed, while connected\n"
    "  --token-file FILE  the session's token (a sign-in's) from FILE's first line;\n"
    "                     the session's id is \"demo\"\n"
    "  --metrics-folder DIR  write the client's metrics report (viewer-metrics.json) into\n"
    "                     the existing folder DIR once a second\n"
    "%LOGGING%"
    "  --help             this text\n"
    "  --version          the client version\n"
    "\n";

// The web path of a WebSocket path "/ws" or "/WEBPATH/ws" (WEBPATH as the
// client normalises it: one slash between segments, none at the end).
std::optional<std::string> web_path_of(const std::string &path) {
  if (!path.ends_with(kWs)) return std::nullopt;
  // "/ws" leaves an empty web path and "/desk/ws" leaves "/desk".
  std::string web = path.substr(0, path.size() - kWs.size());
  // A path that normalising would change is refused, not quietly altered: "/desk//ws" leaves
  // "/desk/", whose last slash would go.
  if (zul::session::normalize_web_url_path(web) != web) return std::nullopt;
  return web;
}

// A result without arguments tells the caller to print the text and exit with the status.
ConnectParse usage(std::string text) { return ConnectParse{std::nullopt, kExitUsage, std::move(text)}; }

// The host, port and web path of a URL, by the connection URL rules; a
// wss:// URL is read as the https:// URL of the same server.
std::optional<std::string> apply_url(std::string_view text, ConnectArgs &out) {
  // Returns the problem's text, or nullopt once out is filled. After a problem out may already
  // hold a host or a port, so the caller has to drop it, as parse_connect_args does.
  std::string rewritten(text);
  const bool wss = lower(text.substr(0, 6)) == "wss://";
  if (wss) rewritten = "https://" + rewritten.substr(6);
  auto url = zul::session::ConnectionUrl::from_str(rewritten);
  if (!url) return "not a usable URL: " + std::string(text);
  if (url->url().scheme() != "zul" && !wss) return "the URL must start with wss:// or zul://";
  auto host = parse_host(url->host());
  if (!host) return "the URL has no usable host";
  out.host = *host;
  auto port = url->port();
  if (!port || *port == 0) return "the URL needs a port";
  out.port = *port;
  const std::string path = url->path();
  if (wss) {
    auto web = web_path_of(path);
    if (!web) return "the path of a wss:// URL must be /ws or /WEBPATH/ws";
    out.web_path = *web;
  } else {
    out.web_path = zul::session::normalize_web_url_path(path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_fingerprint(std::string_view text) {
  std::string digits;
  // The length alone decides the form: 64 digits, or 95 characters when 31 colons stand between
  // the 32 pairs. No mixture of the two passes.
  const bool colons = text.size() == 64 + 31;
  if (!colons && text.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In the long form the colons stand at indexes 2, 5, 8 and so on up to 92. A digit there, or a
    // colon anywhere else, is refused, so the result has exactly 64 lowercase digits.
    if (colons && i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (g_ascii_isxdigit(c)) {
      digits += g_ascii_tolower(c);
    } else {
      return std::nullopt;
    }
  }
  return digits;
}

// Gives the host as it is written in a URL: "::1" becomes "[::1]", "[::1]" stays, and "[box]" is
// refused. A text without colons or brackets is returned unchecked, be it a name or an IPv4
// address.
std::optional<std::string> parse_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[' || text.back() == ']') {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    if (!is_ipv6(std::string(text.substr(1, text.size() - 2)))) return std::nullopt;
    return std::string(text);
  }
  // A colon can only belong to an IPv6 address here, so "box:8443" is refused and not split into
  // host and port.
  if (text.find(':') != std::string_view::npos) {
    if (!is_ipv6(std::string(text))) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  return std::string(text);
}

// Version 1, 2 and revision 3 read as "NAME 1.2 (r3)" and a newline.
std::string version_text(std::string_view program) {
  using namespace zul::channel;
  return std::string(program) + " " + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + " (r" +
         std::to_string(kVersionRevision) + ")\n";
}

std::string exit_status_help() {
  return "Exit status: 0 success, 1 connection failed, 2 usage, 3 certificate refused,\n"
         "130 interrupted (SIGINT, then a normal disconnect).\n";
}

// Only the client's path is quoted for the shell. The URL and the fingerprint go in as they are,
// so they must not hold spaces or characters that the shell would interpret.
std::string connect_command_line(std::string_view client, std::string_view url, std::string_view fingerprint) {
  gchar *quoted = g_shell_quote(std::string(client).c_str());
  std::string line = std::string(quoted) + " " + std::string(url) + " --fingerprint " + std::string(fingerprint);
  g_free(quoted);
  return line;
}

// args must not include the program's name, which would be taken for the URL. Options may come in
// any order. --help and --version answer as soon as they are reached, so mistakes after them go
// unnoticed while one before them is reported.
ConnectParse parse_connect_args(const std::vector<std::string> &args) {
  ConnectArgs out;
  // An empty optional means the option was not given; "--port=" stores an empty string, which
  // counts as given.
  std::optional<std::string> url, host, port, path, fingerprint, seconds, log_level, log_file, list, download,
      download_folder, usb_share, metrics_folder, token_file;
  bool verbose = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::string help = kHelp;
      help.replace(help.find("%LOGGING%"), 9, logging_help());
      return ConnectParse{std::nullopt, kExitOk, help + exit_status_help()};
    }
    if (arg == "-v" || arg == "--verbose") {
      verbose = true;
      continue;
    }
    if (arg == "--version") return ConnectParse{std::nullopt, kExitOk, version_text("zul-demo-connect")};
    if (arg == "--seamless") {
      out.seamless = true;
      continue;
    }
    if (arg == "--quic") {
      out.quic = true;
      continue;
    }
    if (arg == "--smartcard") {
      out.smartcard = true;
      continue;
    }
    if (arg == "--need-display") {
      out.need_display = true;
      continue;
    }
    // Whatever does not start with two dashes and was not matched above is the URL, even "-x". A
    // second one is an error.
    if (!arg.starts_with("--")) {
      if (url) return usage("unexpected argument: " + arg);
      url = arg;
      continue;
    }
    std::string name = arg, value;
    // "--port=8443" and "--port 8443" mean the same. The split is at the first '=', so a value may
    // contain others. The switches above are compared whole, so "--quic=1" ends as an unknown
    // option.
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // A new option with a value needs a variable above and a row here; a name without a row leaves
    // slot null.
    std::optional<std::string> *slot = name == "--host"          ? &host
                                       : name == "--port"        ? &port
                                       : name == "--path"        ? &path
                                       : name == "--fingerprint" ? &fingerprint
                                       : name == "--seconds"     ? &seconds
                                       : name == "--log-level"   ? &log_level
                                       : name == "--log-file"    ? &log_file
                                       : name == "--list"        ? &list
                                       : name == "--download"    ? &download
                                       : name == "--download-folder" ? &download_folder
                                       : name == "--usb-share"   ? &usb_share
                                       : name == "--metrics-folder" ? &metrics_folder
                                       : name == "--token-file"  ? &token_file
                                                                 : nullptr;
    if (slot == nullptr) return usage("unknown option: " + name);
    if (equals == std::string::npos) {
      if (i + 1 == args.size()) return usage("missing value for " + name);
      // The next argument is the value whatever it looks like: "--host --port" makes "--port" the
      // host. Moving i on keeps it from being read again as an option.
      value = args[++i];
    }
    if (*slot) return usage(name + " given twice");
    *slot = value;
  }

  // The two ways of naming the server exclude each other, so no option can silently override a
  // part of the URL.
  if (url) {
    if (host || port || path) return usage("give either a URL or --host, --port and --path");
    if (auto problem = apply_url(*url, out)) return usage(*problem);
  } else {
    if (!port) return usage("give the server's URL, or --port");
    auto parsed_host = parse_host(host.value_or("127.0.0.1"));
    if (!parsed_host) return usage("--host must be a host name or an IP address");
    out.host = *parsed_host;
    auto n = parse_number(*port, 1, 65535);
    if (!n) return usage("--port must be between 1 and 65535");
    // The bounds checked above make this cast lossless.
    out.port = static_cast<std::uint16_t>(*n);
    auto web = web_path_of(path.value_or("/ws"));
    if (!web) return usage("--path must be /ws or /WEBPATH/ws");
    out.web_path = *web;
  }
  // Needed with a URL as well, since apply_url does not fill it in.
  if (!fingerprint) return usage("--fingerprint is required");
  auto digits = parse_fingerprint(*fingerprint);
  if (!digits) return usage("--fingerprint must be 64 hexadecimal digits, with or without colons between pairs");
  out.fingerprint = *digits;
  // Without --seconds the value that ConnectArgs starts with stays.
  if (seconds) {
    auto n = parse_number(*seconds, 0, 24 * 3600);
    if (!n) return usage("--seconds must be a whole number from 0 to 86400");
    out.seconds = static_cast<int>(*n);
  }
  if (log_level && log_level->empty()) return usage("--log-level needs a level (error, warn, info, debug, trace)");
  // An explicit --log-level wins over --verbose, wherever each stands. An empty text means that no
  // level was asked for, which is why an empty --log-level is refused above.
  out.log_level = log_level.value_or(verbose ? "debug" : "");
  if (log_file) {
    // setup_framework_logging cuts off the ".log", so something must be left as a name: ".log"
    // alone (size 4) and "logs/.log" are both refused.
    if (!log_file->ends_with(".log") || log_file->size() == 4 || log_file->ends_with("/.log"))
      return usage("--log-file must name a file ending in .log");
    out.log_file = *log_file;
  }
  // These two stay optional, so "--list=" with an empty path can still be told from no --list at
  // all.
  out.list_path = list;
  out.download_path = download;
  out.download_folder = download_folder.value_or("");
  // In out an empty text stands for an option that was not given, so one given with an empty value
  // is refused here. The same holds for the metrics folder and the token file below.
  if (usb_share && usb_share->empty()) return usage("--usb-share needs a device name (its port path, 1-1.2)");
  out.usb_share = usb_share.value_or("");
  if (metrics_folder && metrics_folder->empty()) return usage("--metrics-folder needs a folder");
  out.metrics_folder = metrics_folder.value_or("");
  if (token_file && token_file->empty()) return usage("--token-file needs a file");
  out.token_file = token_file.value_or("");
  return ConnectParse{std::move(out), kExitOk, {}};
}

namespace {
// 0 gives "1970-01-01 00:00:00 UTC". GLib has no date beyond the year 9999 and returns null for
// one, so a certificate with such a time shows the plain number of seconds.
std::string utc_text(std::int64_t seconds) {
  GDateTime *t = g_date_time_new_from_unix_utc(seconds);
  if (t == nullptr) return std::to_string(seconds);
  gchar *text = g_date_time_format(t, "%Y-%m-%d %H:%M:%S UTC");
  std::string out = text != nullptr ? text : std::to_string(seconds);
  g_free(text);
  g_date_time_unref(t);
  return out;
}
}  // namespace

namespace {
// Whether a certificate's names cover the host: an address equal to one of
// its IP names, or a name equal to one of its DNS names (case aside) or one
// label below a wildcard.
bool names_cover(const wuk::tls::CertificateData &c, std::string_view host) {
  std::string bare(host);
  // parse_host puts IPv6 hosts in brackets, which have to go before the address can be parsed.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::optional<wuk::net::IpAddr> ip = wuk::net::IpAddr::parse(bare);
  std::string name = lower(bare);
  // A final dot only marks a full DNS name, so "box.example." and "box.example" count as equal;
  // the pattern below gets the same treatment.
  if (name.ends_with('.')) name.pop_back();
  for (const auto &san : c.subject_alt_names) {
    if (const auto *a = std::get_if<wuk::tls::SubjectAlternativeName::Ip>(&san.value)) {
      // The typed address has been parsed, so the two are compared as to_string writes them and
      // not as the user spelled the host.
      if (ip && a->addr.to_string() == ip->to_string()) return true;
    } else if (const auto *d = std::get_if<wuk::tls::SubjectAlternativeName::Dns>(&san.value)) {
      // A host given as an address is matched by IP entries only, even if a DNS entry holds the
      // same text.
      if (ip) continue;
      std::string pattern = lower(d->name.name());
      if (pattern.ends_with('.')) pattern.pop_back();
      if (!d->name.is_wildcard()) {
        if (pattern == name) return true;
      } else {
        // The wildcard stands for exactly one label, so what follows the first dot must equal the
        // pattern. With "example.com" as the pattern, "a.example.com" matches; "a.b.example.com"
        // leaves "b.example.com" and "example.com" leaves "com", so neither does. A name that
        // starts with a dot has an empty label and fails too.
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == pattern) return true;
      }
    }
  }
  return false;
}

std::string names_text(const wuk::tls::CertificateData &c) {
  std::string out;
  for (const auto &san : c.subject_alt_names) {
    std::string one;
    if (const auto *a = std::get_if<wuk::tls::SubjectAlternativeName::Ip>(&san.value)) one = a->addr.to_string();
    if (const auto *d = std::get_if<wuk::tls::SubjectAlternativeName::Dns>(&san.value)) one = d->name.to_string();
    // Entries that are neither an address nor a DNS name leave the text empty and are skipped.
    if (one.empty()) continue;
    out += (out.empty() ? "" : ", ") + one;
  }
  return out.empty() ? "no host names" : out;
}
}  // namespace

// The checks are independent, so one certificate can give several warnings, and none of them
// refuses it. Times are Unix seconds, and a certificate is still valid in the very second of
// not_after or not_before.
std::vector<std::string> pinned_certificate_warnings(const wuk::tls::CertificateData &certificate,
                                                     std::string_view host, std::int64_t now) {
  std::vector<std::string> out;
  const std::string trusted = "warning: the server's certificate is trusted only by the fingerprint given, ";
  if (now > certificate.not_after)
    out.push_back(trusted + "although it expired on " + utc_text(certificate.not_after));
  if (now < certificate.not_before)
    out.push_back(trusted + "although it is valid only from " + utc_text(certificate.not_before));
  if (!names_cover(certificate, host))
    out.push_back(trusted + "although it is for " + names_text(certificate) + ", not " + std::string(host));
  return out;
}

// Takes the place of the mark in the middle of kHelp, so the text has to end with a newline and
// keep the same columns.
std::string logging_help() {
  return "  --log-level LEVEL  the framework's log: error, warn, info, debug or trace, or a\n"
         "                     filter such as info,display@debug (default info with\n"
         "                     --log-file; without it the log goes to standard error)\n"
         "  --log-file FILE    the framework's log in FILE (ending in .log), rotated at\n"
         "                     10 MB, 3 files kept\n"
         "  -v, --verbose      --log-level debug\n";
}

// Returns the problem's text, or nullopt when all went well. A log file wins over standard error,
// and with neither a file nor a level nothing is set up.
std::optional<std::string> setup_framework_logging(const std::string &log_level, const std::string &log_file) {
  if (!log_file.empty()) {
    // "out/client.log" gives the folder "out" and the name "client"; a bare "client.log" gives the
    // folder ".".
    gchar *dir = g_path_get_dirname(log_file.c_str());
    gchar *base = g_path_get_basename(log_file.c_str());
    std::string name = base;
    // Relies on the check in parse_connect_args that the name ends in ".log"; with fewer than 4
    // characters the subtraction would wrap and resize would throw.
    name.resize(name.size() - 4);  // the framework adds ".log"
    const std::string folder = dir;
    g_free(dir);
    g_free(base);
    // 10 and 3 are the size in MB and the number of files that logging_help() promises, and "info"
    // is the default it names, so change them together.
    auto failed = zul::log::setup_logging(name, folder, log_level.empty() ? "info" : log_level, 10, 3,
                                          ZUL_ROTATION_SUFFIX_COUNTER, ZUL_ROTATION_INTERVAL_NONE, false, 1);
    if (failed) return "cannot log to " + log_file + ": " + *failed;
    return std::nullopt;
  }
  if (log_level.empty()) return std::nullopt;
  auto failed = zul::log::setup_logging_with_callback(
      [](const zul::log::Record &r) {
        // Target and message are printed by their lengths, as they need not end in a null byte.
        std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(zul::log::level_name(r.level)).c_str(),
                     static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                     r.message.data());
      },
      log_level);
  if (failed) return "cannot set up logging: " + *failed;
  return std::nullopt;
}


std::string connect_failure_text(const ConnectFailure &f) {
  const std::string where = f.host + " port " + std::to_string(f.port);
  switch (f.kind) {
    case ConnectFailure::Kind::NameNotResolved:
      return "the name " + f.host + " does not resolve: " + f.error;
    // A QUIC version mismatch comes under this kind too and is known only by the words in f.error,
    // so it is tested before the text that says nothing answered.
    case ConnectFailure::Kind::Unreachable: {
      // Something did answer: a QUIC server of other versions only.
      if (f.error.find("Version Negotiation") != std::string::npos)
        return "the QUIC server at " + where + " answered, but speaks another version than 1: " + f.error;
      // Tells a wrong name from a silent server: addresses A and B give " (the name resolved to A,
      // B)", while a host typed as an address adds nothing.
      std::string resolved;
      if (f.host_is_address) {
        resolved = "";
      } else if (f.addresses.empty()) {
        resolved = " (the name did not resolve)";
      } else {
        resolved = " (the name resolved to ";
        for (std::size_t i = 0; i < f.addresses.size(); ++i) resolved += (i ? ", " : "") + f.addresses[i];
        resolved += ")";
      }
      return "nothing answered at " + where + resolved + ": " + f.error;
    }
    // The only kind that reads the certificate fields, which must be filled in for it. The
    // fingerprint appears twice, once to compare and once in the advice for the next run.
    case ConnectFailure::Kind::CertificateRefused:
      return "the server's certificate changed: it is not the one given with --fingerprint (" + f.flags +
             ")\n  SHA-256 fingerprint: " + f.fingerprint + "\n  subject: " + f.subject + "\n  issuer: " + f.issuer +
             "\n  valid from " + utc_text(f.not_before) + " to " + utc_text(f.not_after) +
             "\nto trust it, check the fingerprint with the server's owner, then run again with --fingerprint " +
             f.fingerprint + "\n(" + f.error + ")";
    case ConnectFailure::Kind::TlsFailed:
      return "the TLS handshake with " + where + " failed; the server may not speak TLS on this port (a plain HTTP "
             "server, say): " + f.error;
    case ConnectFailure::Kind::NotAZulServer:
      return "the server at " + where + " speaks HTTPS but did not take the WebSocket connection: no zul server "
             "there, or another path: " + f.error;
    // Leaves the switch for the general text below. As there is no default label, a compiler can
    // warn when a new kind has no case here.
    case ConnectFailure::Kind::Other:
      break;
  }
  return "connect to " + where + " failed: " + f.error;
}

}  // namespace zul::demo

// The client's command line: good and bad inputs with the arguments, or the
// exit status and message, each gives.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_args.hpp"
#include "zul/testing/server.hpp"

namespace {

using zul::demo::parse_connect_args;

// The 16 hex digits four times, so 64 in lower case: already the form the parser returns, which
// lets the tests compare results with it directly.
constexpr const char *kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same 32 bytes as kHex in the other accepted form: 32 upper-case pairs and 31 colons, 95
// characters. The refusal cases cut and patch it by position, so its length and first characters
// matter there.
constexpr const char *kUpperColons =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

// One accepted command line and what it must parse to. The fingerprint is no field, because every
// row has to give kHex whichever form it passes. A row needs at least two arguments, since the
// trace below reads the first two.
struct GoodCase {
  std::vector<std::string> args;
  std::string host;
  std::uint16_t port;
  // What remains of the path without its final "/ws": "/app/ws" gives "/app", and a plain "/ws"
  // gives an empty string.
  std::string web_path;
  int seconds;
};

// Options may come before or after the URL, and the scheme's case does not matter. A wss URL
// without a port means 443, and --port without --host means 127.0.0.1. A zul URL carries the web
// path itself rather than the "/ws" endpoint, and its extra slashes are dropped: "//web//" becomes
// "/web". IPv6 hosts come out in brackets even when given bare, as "fe80::1" is.
TEST(DemoArgs, AcceptsTheServersUrlAndEachHostAndFingerprintForm) {
  const std::vector<GoodCase> cases = {
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", kHex}, "127.0.0.1", 4433, "", 3},
      {{"--fingerprint", kHex, "wss://127.0.0.1:4433/ws"}, "127.0.0.1", 4433, "", 3},
      {{"WSS://localhost:4433/app/ws", "--fingerprint=" + std::string(kHex)}, "localhost", 4433, "/app", 3},
      {{"wss://[::1]:4433/ws", "--fingerprint", kUpperColons}, "[::1]", 4433, "", 3},
      {{"wss://127.0.0.1/ws", "--fingerprint", kHex}, "127.0.0.1", 443, "", 3},
      {{"zul://127.0.0.1:4433", "--fingerprint", kHex}, "127.0.0.1", 4433, "", 3},
      {{"zul://[::1]:4433//web//", "--fingerprint", kHex}, "[::1]", 4433, "/web", 3},
      {{"127.0.0.1:4433", "--fingerprint", kHex, "--seconds", "0"}, "127.0.0.1", 4433, "", 0},
      {{"--port", "4433", "--fingerprint", kHex}, "127.0.0.1", 4433, "", 3},
      {{"--host", "::1", "--port", "4433", "--fingerprint", kHex}, "[::1]", 4433, "", 3},
      {{"--host", "[::1]", "--port=1", "--path", "/a/b/ws", "--fingerprint", kHex}, "[::1]", 1, "/a/b", 3},
      {{"--host", "fe80::1", "--port", "65535", "--fingerprint", kHex, "--seconds=10"}, "[fe80::1]", 65535, "", 10},
  };
  for (const GoodCase &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto parsed = parse_connect_args(c.args);
    // Fatal, because the checks after it dereference the optional; the parser's message tells why
    // a row was refused.
    ASSERT_TRUE(parsed.args.has_value()) << parsed.text;
    EXPECT_EQ(parsed.args->host, c.host);
    EXPECT_EQ(parsed.args->port, c.port);
    EXPECT_EQ(parsed.args->web_path, c.web_path);
    EXPECT_EQ(parsed.args->seconds, c.seconds);
    // Also covers the row that passes kUpperColons: the colons must be gone and the letters in
    // lower case.
    EXPECT_EQ(parsed.args->fingerprint, kHex);
  }
}

// A command line that must be refused. Only a telling fragment of the message is kept, so the
// wording around it can change without touching the table.
struct BadCase {
  std::vector<std::string> args;
  std::string message;  // a part of the message
};

// The empty command line lacks both a server and a fingerprint, and the expected message shows
// that the missing server is reported first.
TEST(DemoArgs, RefusesBadArgumentsWithTheUsageStatus) {
  const std::string hex = kHex;
  // The bad fingerprints are each one step from a good one: 63 digits, 65 digits, a "g" in place
  // of the first digit, the colon form with a 96th character (a trailing colon), and the colon
  // form with its first colon turned into "-". A wss path and --path are held to stricter rules
  // than a zul URL: "//ws" and "/a//ws" are refused, where zul accepts doubled slashes. A bare
  // "::1" is good for --host but not as the positional argument, and brackets are refused around
  // an IPv4 address.
  const std::vector<BadCase> cases = {
      {{}, "give the server's URL, or --port"},
      {{"wss://127.0.0.1:4433/ws"}, "--fingerprint is required"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", hex.substr(1)}, "64 hexadecimal digits"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", hex + "0"}, "64 hexadecimal digits"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", "g" + hex.substr(1)}, "64 hexadecimal digits"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", "0" + std::string(kUpperColons).substr(1, 94) + ":"},
       "64 hexadecimal digits"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", std::string(kUpperColons).replace(2, 1, "-")},
       "64 hexadecimal digits"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint"}, "missing value for --fingerprint"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", hex, "--usb-share="}, "--usb-share needs a device name"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", hex, "--metrics-folder="}, "--metrics-folder needs a folder"},
      {{"wss://127.0.0.1:4433/ws", "--fingerprint", hex, "--fingerprint", hex}, "--fingerprint given twice"},
      {{"wss://127.0.0.1:4433/ws", "zul://127.0.0.1:1", "--fingerprint", hex}, "unexpected argument"},
      {{"wss://127.0.0.1:4433/ws", "--port", "1", "--fingerprint", hex}, "either a URL or"},
      {{"wss://127.0.0.1:4433/", "--fingerprint", hex}, "must be /ws or /WEBPATH/ws"},
      {{"wss://127.0.0.1:4433//ws", "--fingerprint", hex}, "must be /ws or /WEBPATH/ws"},
      {{"wss://127.0.0.1:99999/ws", "--fingerprint", hex}, "not a usable URL"},
      {{"wss://:4433/ws", "--fingerprint", hex}, "not a usable URL"},
      {{"ftp://127.0.0.1:4433/ws", "--fingerprint", hex}, "not a usable URL"},
      {{"https://127.0.0.1:4433/ws", "--fingerprint", hex}, "must start with wss:// or zul://"},
      {{"zul://127.0.0.1", "--fingerprint", hex}, "needs a port"},
      {{"::1", "--fingerprint", hex}, "not a usable URL"},
      {{"--port", "0", "--fingerprint", hex}, "--port must be between 1 and 65535"},
      {{"--port", "65536", "--fingerprint", hex}, "--port must be between 1 and 65535"},
      {{"--port", "12x", "--fingerprint", hex}, "--port must be between 1 and 65535"},
      {{"--port", "1", "--host", "[127.0.0.1]", "--fingerprint", hex}, "--host must be"},
      {{"--port", "1", "--host", "1:2:3", "--fingerprint", hex}, "--host must be"},
      {{"--port", "1", "--host", "[::1", "--fingerprint", hex}, "--host must be"},
      {{"--port", "1", "--host", "", "--fingerprint", hex}, "--host must be"},
      {{"--port", "1", "--path", "/wss", "--fingerprint", hex}, "--path must be"},
      {{"--port", "1", "--path", "ws", "--fingerprint", hex}, "--path must be"},
      {{"--port", "1", "--path", "/a//ws", "--fingerprint", hex}, "--path must be"},
      {{"--port", "1", "--fingerprint", hex, "--seconds", "-1"}, "--seconds must be"},
      {{"--port", "1", "--fingerprint", hex, "--seconds", ""}, "--seconds must be"},
      {{"--port", "1", "--fingerprint", hex, "--colour"}, "unknown option: --colour"},
  };
  for (const BadCase &c : cases) {
    // All arguments go into the trace, because a row here may have none and indexing the first
    // would be out of range.
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto parsed = parse_connect_args(c.args);
    EXPECT_FALSE(parsed.args.has_value());
    // Missing arguments alone do not prove a refusal: --help and --version return none either, but
    // with status 0.
    EXPECT_EQ(parsed.status, zul::demo::kExitUsage);
    EXPECT_NE(parsed.text.find(c.message), std::string::npos) << parsed.text;
  }
}

// Leaving out --usb-share or --metrics-folder gives an empty string, while passing either with an
// empty value is a usage error in the table above. An empty field after a successful parse
// therefore means that the option was not given.
TEST(DemoArgs, UsbShareNamesTheDevice) {
  auto parsed = parse_connect_args({"wss://127.0.0.1:4433/ws", "--fingerprint", kHex, "--usb-share", "1-1.2"});
  ASSERT_TRUE(parsed.args);
  EXPECT_EQ(parsed.args->usb_share, "1-1.2");
  parsed = parse_connect_args({"wss://127.0.0.1:4433/ws", "--fingerprint", kHex});
  ASSERT_TRUE(parsed.args);
  EXPECT_EQ(parsed.args->usb_share, "");
  EXPECT_EQ(parsed.args->metrics_folder, "");
  parsed = parse_connect_args({"wss://127.0.0.1:4433/ws", "--fingerprint", kHex, "--metrics-folder", "/tmp/m"});
  ASSERT_TRUE(parsed.args);
  EXPECT_EQ(parsed.args->metrics_folder, "/tmp/m");
}

// The option is a bare flag without a value, and the field stays false unless it is present.
TEST(DemoArgs, SmartcardAttachesOnlyWhenAsked) {
  auto parsed = parse_connect_args({"wss://127.0.0.1:4433/ws", "--fingerprint", kHex, "--smartcard"});
  ASSERT_TRUE(parsed.args);
  EXPECT_TRUE(parsed.args->smartcard);
  parsed = parse_connect_args({"wss://127.0.0.1:4433/ws", "--fingerprint", kHex});
  ASSERT_TRUE(parsed.args);
  EXPECT_FALSE(parsed.args->smartcard);
}

TEST(DemoArgs, HelpAndVersionSucceedWithTheirText) {
  for (const char *flag : {"--help", "-h"}) {
    // "x" is no port and would be a usage error by itself, yet the help flag after it must win
    // with status 0. The parser may therefore not return at the first bad value without regard to
    // a later help flag.
    const auto help = parse_connect_args({"--port", "x", flag});
    EXPECT_FALSE(help.args.has_value());
    EXPECT_EQ(help.status, zul::demo::kExitOk);
    EXPECT_NE(help.text.find("Usage: zul-demo-connect"), std::string::npos);
    // The help has to include the exit statuses, here the number of kExitCertificateRefused with
    // its meaning.
    EXPECT_NE(help.text.find("3 certificate refused"), std::string::npos);
  }
  const auto version = parse_connect_args({"--version"});
  EXPECT_FALSE(version.args.has_value());
  EXPECT_EQ(version.status, zul::demo::kExitOk);
  // Only the program name and the start of the version are fixed, so the rest of the version can
  // change freely.
  EXPECT_TRUE(version.text.starts_with("zul-demo-connect 2026.")) << version.text;
}

TEST(DemoArgs, TheServersCommandLineParsesBack) {
  // The space in the program's path forces quoting; without the quotes a shell would split it into
  // two words. The URL and the fingerprint need none and stay bare.
  const std::string line = zul::demo::connect_command_line("/tmp/a b/zul-demo-connect", "wss://127.0.0.1:4433/ws", kHex);
  EXPECT_EQ(line, "'/tmp/a b/zul-demo-connect' wss://127.0.0.1:4433/ws --fingerprint " + std::string(kHex));
  // What a shell makes of the line is what the client accepts.
  gint argc = 0;
  // g_shell_parse_argv allocates this array, and g_strfreev releases it together with its strings.
  gchar **argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr));
  EXPECT_STREQ(argv[0], "/tmp/a b/zul-demo-connect");
  // The first word is the program, which parse_connect_args does not expect. The vector copies the
  // words, so argv can be freed right after the call, before the next ASSERT could leave the test
  // early.
  const auto parsed = parse_connect_args(std::vector<std::string>(argv + 1, argv + argc));
  g_strfreev(argv);
  ASSERT_TRUE(parsed.args.has_value()) << parsed.text;
  EXPECT_EQ(parsed.args->port, 4433);
  EXPECT_EQ(parsed.args->fingerprint, kHex);
}

// The framework's logging options: a level, a file, -v for debug.
TEST(DemoArgs, LoggingOptions) {
  struct Case {
    std::vector<std::string> extra;
    std::string level, file;  // expected; "usage" in level: a usage error
  };
  // -v only stands in for a missing level: with --log-level=warn beside it, the level is "warn". A
  // filter such as "info,display@debug" is passed on unchanged. A log file needs a name before its
  // ".log", so "/tmp/.log" is refused just as "client.txt" is.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"-v"}, "debug", ""},
      {{"--verbose"}, "debug", ""},
      {{"--log-level", "info,display@debug"}, "info,display@debug", ""},
      {{"-v", "--log-level=warn"}, "warn", ""},
      {{"--log-file", "/tmp/demo/client.log"}, "", "/tmp/demo/client.log"},
      {{"--log-file=client.log", "-v"}, "debug", "client.log"},
      {{"--log-file", "client.txt"}, "usage", ""},
      {{"--log-file", "/tmp/.log"}, "usage", ""},
      {{"--log-level="}, "usage", ""},
      {{"--log-level"}, "usage", ""},
  };
  for (const Case &c : cases) {
    // A complete command line by itself, as the row without extras shows, so a refusal in another
    // row comes from its extra arguments.
    std::vector<std::string> args = {"--port=1", std::string("--fingerprint=") + kHex};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto parsed = parse_connect_args(args);
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    // "usage" is a marker of this table and no level; such a row has no parsed arguments to
    // compare, so the loop moves on.
    if (c.level == "usage") {
      EXPECT_FALSE(parsed.args);
      EXPECT_EQ(parsed.status, zul::demo::kExitUsage) << parsed.text;
      continue;
    }
    ASSERT_TRUE(parsed.args) << parsed.text;
    EXPECT_EQ(parsed.args->log_level, c.level);
    EXPECT_EQ(parsed.args->log_file, c.file);
  }
}

// A certificate trusted by its pinned fingerprint alone: the warnings for
// real certificates, expired, not yet valid, or for other names.
TEST(DemoArgs, PinnedCertificateWarnings) {
  // The plain auto return type yields a value and not a reference, which matters because the
  // identities passed in are temporaries.
  auto data = [](const wuk::tls::Identity &id) { return id.chain().end_entity().data(); };
  // Valid from the second they are made: the time checked against is read
  // after them, as a client reads it after the server made its certificate
  // (read before, a key generation that crossed into the next second made
  // the certificate not yet valid).
  const auto good = data(zul::testing::localhost_identity());
  // Shares no name with the localhost certificate, so each of the two can serve as the mismatch
  // for the other's hosts.
  const auto other = data(zul::testing::identity_for_names({"other.test", "::1"}));
  const std::int64_t now = g_get_real_time() / G_USEC_PER_SEC;
  // Ten days (10 * 86400 seconds) to either side of now keep both certificates clearly outside
  // their validity, however slowly the test runs.
  const auto expired = data(zul::testing::localhost_identity(now - 10 * 86400, 1));
  const auto future = data(zul::testing::localhost_identity(now + 10 * 86400, 1));
  // A wildcard name (the test identities name hosts only).
  wuk::tls::CertificateData wildcard = good;
  // Only the names are replaced. The dates remain those of the good certificate, so a warning for
  // this one can only be about its name.
  wildcard.subject_alt_names = {
      wuk::tls::SubjectAlternativeName{wuk::tls::SubjectAlternativeName::Dns{wuk::tls::SanDomainName::parse("*.example.test").value()}}};
  struct Case {
    const wuk::tls::CertificateData *certificate;
    std::string host;
    std::vector<std::string> fragments;  // one per warning expected
  };
  // Names compare without regard to case or a final dot, so "LocalHost." matches localhost. A
  // bracketed "[::1]" matches the certificate's bare ::1. The wildcard stands for exactly one
  // label: it covers a.example.test, but neither example.test nor a.b.example.test.
  const std::vector<Case> cases = {
      {&good, "127.0.0.1", {}},
      {&good, "localhost", {}},
      {&good, "LocalHost.", {}},
      {&expired, "127.0.0.1", {"although it expired on "}},
      {&future, "localhost", {"although it is valid only from "}},
      {&good, "[::1]", {"although it is for localhost, 127.0.0.1, not [::1]"}},
      {&other, "[::1]", {}},
      {&other, "127.0.0.1", {"although it is for other.test, ::1, not 127.0.0.1"}},
      {&wildcard, "a.example.test", {}},
      {&wildcard, "example.test", {"not example.test"}},
      {&wildcard, "a.b.example.test", {"not a.b.example.test"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    const auto warnings = zul::demo::pinned_certificate_warnings(*c.certificate, c.host, now);
    // Fatal on a different count, because the loop below uses the index of a warning to read the
    // expected fragments.
    ASSERT_EQ(warnings.size(), c.fragments.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with("warning: the server's certificate is trusted only by the fingerprint given"))
          << warnings[i];
      EXPECT_NE(warnings[i].find(c.fragments[i]), std::string::npos) << warnings[i];
    }
  }
}

// What the client prints for each kind of failed connect: where it tried,
// what it found, the framework's text kept whole.
TEST(DemoArgs, ConnectFailureTexts) {
  using zul::demo::ConnectFailure;
  using Kind = ConnectFailure::Kind;
  // Sets only what every kind of failure uses. The addresses stay empty and host_is_address stays
  // false unless a case changes them afterwards.
  auto make = [](Kind kind, std::string host, std::string error) {
    ConnectFailure f;
    f.kind = kind;
    f.host = std::move(host);
    f.port = 4433;
    f.error = std::move(error);
    return f;
  };
  ConnectFailure by_address = make(Kind::Unreachable, "127.0.0.1", "endpoint is unreachable");
  // Without this flag an empty address list reads as a name that did not resolve, as the plain
  // "server.test" case below shows; with it the message says nothing about resolving.
  by_address.host_is_address = true;
  ConnectFailure by_name = make(Kind::Unreachable, "server.test", "endpoint is unreachable");
  by_name.addresses = {"::1", "127.0.0.1"};
  ConnectFailure refused = make(Kind::CertificateRefused, "127.0.0.1", "handshake error");
  refused.fingerprint = kHex;
  refused.subject = "CN=localhost";
  refused.issuer = "CN=Test CA";
  refused.flags = "UNKNOWN_CA";
  // Zero and 86400 seconds are midnight on the first and second of January 1970. The text gives
  // them in UTC, so the expected string does not depend on the machine's time zone.
  refused.not_before = 0;
  refused.not_after = 86400;
  // Whole texts, so any change of wording has to be made here too. The Version Negotiation case
  // has the same kind as the other unreachable ones; what sets it apart is the framework's error
  // text.
  const std::vector<std::pair<ConnectFailure, std::string>> cases = {
      {by_address, "nothing answered at 127.0.0.1 port 4433: endpoint is unreachable"},
      {by_name, "nothing answered at server.test port 4433 (the name resolved to ::1, 127.0.0.1): endpoint is "
                "unreachable"},
      {make(Kind::Unreachable, "server.test", "x"), "nothing answered at server.test port 4433 (the name did not "
                                                    "resolve): x"},
      {make(Kind::Unreachable, "127.0.0.1", "endpoint is unreachable: the server answered with Version Negotiation"),
       "the QUIC server at 127.0.0.1 port 4433 answered, but speaks another version than 1: endpoint is unreachable: "
       "the server answered with Version Negotiation"},
      {make(Kind::NameNotResolved, "nosuch.invalid", "error on dns resolution"),
       "the name nosuch.invalid does not resolve: error on dns resolution"},
      {refused, std::string("the server's certificate changed: it is not the one given with --fingerprint "
                            "(UNKNOWN_CA)\n  SHA-256 fingerprint: ") +
                    kHex +
                    "\n  subject: CN=localhost\n  issuer: CN=Test CA\n  valid from 1970-01-01 00:00:00 UTC to "
                    "1970-01-02 00:00:00 UTC\nto trust it, check the fingerprint with the server's owner, then run "
                    "again with --fingerprint " +
                    kHex + "\n(handshake error)"},
      {make(Kind::TlsFailed, "[::1]", "unexpected TLS packet"),
       "the TLS handshake with [::1] port 4433 failed; the server may not speak TLS on this port (a plain HTTP "
       "server, say): unexpected TLS packet"},
      {make(Kind::NotAZulServer, "localhost", "unexpected status: 200 ok"),
       "the server at localhost port 4433 speaks HTTPS but did not take the WebSocket connection: no zul server "
       "there, or another path: unexpected status: 200 ok"},
      {make(Kind::Other, "localhost", "what happened"), "connect to localhost port 4433 failed: what happened"},
  };
  for (const auto &[failure, text] : cases) EXPECT_EQ(zul::demo::connect_failure_text(failure), text);
}

}  // namespace

// zul-demo-server: the test server peer as a program of its own, for trying
// the client by hand and for the demo script. It listens with TLS WebSocket
// on 127.0.0.1 with a fresh self-signed identity, confirms every session,
// announces a few data channels once a client's main channel is up, pings
// the client every second and answers its pongs. Data channels the client
// opens are confirmed and held open. One line on stdout says where it
// listens, the next the client command line to paste; it runs until SIGINT, SIGTERM or the --seconds limit. A data
// channel opens only with a token this server announced for it.
//
// With --sign-in it also serves the sign-in endpoint (one user, a password
// made for this run, one session) and lets a session in only with a token
// that endpoint issued; --pattern jpeg streams a 1280x720 head of JPEG
// frames instead of the small LZ4 one. --smartcard lists the client's card
// readers through the smartcard channel once the client attaches them.
//
// Several clients may connect one after the other; pings and answers go to
// the newest main channel.
#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zul/main.pb-c.h>
#include <zul/testing/auth_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "demo_args.hpp"
#include "demo_identity.hpp"
#include "demo_session.hpp"
#include "desktop_share.hpp"

namespace {

namespace srv = zul::testing;

// Sources attached to the server's context; destroyed before what their
// callbacks point to.
struct Sources {
  GMainContext *context;
  std::vector<GSource *> held;
  ~Sources() {
    for (GSource *s : held) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
  // Attaches `source` calling `fn` while it returns true.
  template <typename Fn>
  void attach(GSource *source, Fn *fn) {
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean { return (*static_cast<Fn *>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        fn, nullptr);
    g_source_attach(source, context);
    held.push_back(source);
  }
};

struct Server {
  // The shared desktop and the private X server behind it (used by the
  // session: they go after it).
  std::unique_ptr<zul::demo::DesktopHost> desktop_host;
  std::unique_ptr<zul::demo::DesktopShare> desktop;
  // The sign-in endpoint's users and tokens (used by the listener and the
  // session, so it goes last).
  std::unique_ptr<srv::AuthServer> sign_in;
  std::unique_ptr<srv::TestServer> listener;
  std::unique_ptr<zul::demo::DemoSession> session;
  bool stop = false;
  // The shared desktop's X server went away: its session was ended with an
  // internal server error and the server stops (status 1).
  bool desktop_lost = false;

  ~Server() {
    session.reset();
    listener.reset();
  }
};

int fail(const char *what, int status = zul::demo::kExitConnectionFailed) {
  std::fprintf(stderr, "zul-demo-server: %s\n", what);
  return status;
}

// The client next to this program when it is there (the build puts both in
// one folder), else its name.
std::string client_program() {
  gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) return "zul-demo-connect";
  gchar *folder = g_path_get_dirname(self);
  gchar *client = g_build_filename(folder, "zul-demo-connect", nullptr);
  std::string out = g_file_test(client, G_FILE_TEST_IS_EXECUTABLE) ? client : "zul-demo-connect";
  g_free(client);
  g_free(folder);
  g_free(self);
  return out;
}

// The one user of the sign-in endpoint and the one session it may join.
constexpr const char *kSignInUser = "demo";
constexpr const char *kSignInSession = "demo";

// A fresh password: 16 random bytes as hex. Empty when the system has no
// randomness to give.
std::string sign_in_password() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes "user=..." and "password=..." lines into a new file only its owner
// may read; an existing file or a link in its place is refused. The reason
// when it cannot.
std::optional<std::string> write_sign_in_file(const std::string &path, const std::string &user,
                                              const std::string &password) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const std::string text = "user=" + user + "\npassword=" + password + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = path + ": " + std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    const std::string why = path + ": " + std::strerror(errno);
    unlink(path.c_str());
    return why;
  }
  return std::nullopt;
}

// --sign-in-as FILE: the user and the password of its "user=" and
// "password=" lines, each to the end of its line (a password may hold
// spaces and any UTF-8). False with the reason when FILE has no such
// lines or is no UTF-8.
bool read_sign_in_as(const char *path, std::string *user, std::string *password, std::string *why) {
  gchar *text = nullptr;
  GError *error = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, &error)) {
    *why = error->message;
    g_error_free(error);
    return false;
  }
  const std::string all = text;
  g_free(text);
  if (!g_utf8_validate(all.data(), static_cast<gssize>(all.size()), nullptr)) {
    *why = std::string(path) + ": not UTF-8";
    return false;
  }
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    if (line.starts_with("user=")) *user = line.substr(5);
    if (line.starts_with("password=")) *password = line.substr(9);
    at = end + 1;
  }
  if (user->empty() || password->empty()) {
    *why = std::string(path) + ": needs a \"user=\" and a \"password=\" line, neither empty";
    return false;
  }
  return true;
}

// A text for one line, as a JSON string: control characters, quotes and
// backslashes escaped, other UTF-8 as it is (a person reads the name),
// bytes that are no UTF-8 as U+FFFD.
std::string one_line_quoted(const std::string &text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --end-reason NAME: the closing reasons a server can end a running
// session with, by the protocol's names in lower case with dashes.
struct EndReason {
  const char *name;
  std::int32_t reason;
};
constexpr EndReason kEndReasons[] = {
    {"no-error", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__NO_ERROR},
    {"generic-error", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__GENERIC_ERROR},
    {"internal-server-error", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__INTERNAL_SERVER_ERROR},
    {"protocol-error", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__PROTOCOL_ERROR},
    {"authorization-denied", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_DENIED},
    {"authorization-revoked", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_REVOKED},
    {"access-rejected", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__ACCESS_REJECTED},
    {"idle-timeout-expired", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__IDLE_TIMEOUT_EXPIRED},
    {"evicted", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EVICTED},
    {"external-protocol-connection-evicted",
     ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EXTERNAL_PROTOCOL_CONNECTION_EVICTED},
    {"disconnect-by-owner", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_OWNER},
    {"disconnect-by-user", ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_USER},
};

// --refuse-session NAME: the reasons a server can refuse a session's
// set-up with (its connection abort), by the protocol's names in lower case
// with dashes.
constexpr EndReason kRefusalReasons[] = {
    {"generic-error", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GENERIC_ERROR},
    {"internal-server-error", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INTERNAL_SERVER_ERROR},
    {"protocol-error", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__PROTOCOL_ERROR},
    {"invalid-session-id", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_SESSION_ID},
    {"invalid-connection-id", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__INVALID_CONNECTION_ID},
    {"authentication-failed", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__AUTHENTICATION_FAILED},
    {"connection-limit-reached", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CONNECTION_LIMIT_REACHED},
    {"gateway-busy", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GATEWAY_BUSY},
    {"server-unreachable", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__SERVER_UNREACHABLE},
    {"unsupported-credential", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPPORTED_CREDENTIAL},
    {"unsupervised-user-connection", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__UNSUPERVISED_USER_CONNECTION},
    {"client-ip-not-allowed", ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__CLIENT_IP_NOT_ALLOWED},
};

// --desktop [DISPLAY]: the display to share; empty for a private one.
std::optional<std::string> desktop_option;
gboolean take_desktop(const gchar *, const gchar *value, gpointer, GError **) {
  desktop_option = value != nullptr ? value : "";
  return TRUE;
}

}  // namespace

int main(int argc, char **argv) {
  gint port = 0;
  gint seconds = 0;
  gboolean version = FALSE;
  gboolean verbose = FALSE;
  gboolean redirection = FALSE;
  gchar *timezone_setting = nullptr;
  gboolean usb = FALSE;
  gboolean smartcard = FALSE;
  gboolean signaling = FALSE;
  gchar *signaling_send = nullptr;
  gboolean url_check = FALSE;
  gchar **url_targets = nullptr;
  gboolean seamless = FALSE;
  gboolean seamless_dialog = FALSE;
  gboolean quic = FALSE;
  gint idle_warning = 0;
  gchar **collaborators = nullptr;
  gchar **collaborators_joining = nullptr;
  gint collaborator_churn = 0;
  gint collaborator_churn_ms = 0;
  gint timezone_failures = 0;
  gboolean agentic = FALSE;
  gchar **agentic_sends = nullptr;
  gboolean server_pointer = FALSE;
  gboolean raw_keys = FALSE;
  gchar *cursor = nullptr;
  gboolean fixed_size = FALSE;
  gint security_key = 0;
  gchar *security_key_register = nullptr;
  gchar *sas = nullptr;
  gchar *lock_session = nullptr;
  gchar *camera = nullptr;
  gchar *listen = nullptr;
  gchar *log_level = nullptr;
  gchar *log_file = nullptr;
  gchar *files = nullptr;
  gchar *print_file = nullptr;
  gchar *print_printer = nullptr;
  gint files_hold = 0;
  gint files_rate = 0;
  gint speakers_answer = 0;
  gchar **refused_channels = nullptr;
  gchar **dropped_channels = nullptr;
  gchar *stop_at = nullptr;
  gchar *end_reason = nullptr;
  gchar *refusal_reason = nullptr;
  gchar *sign_in_file = nullptr;
  gchar *pattern = nullptr;
  gchar *record_file = nullptr;
  gchar *clipboard_file = nullptr;
  gchar **clipboard_offers = nullptr;
  gchar **clipboard_asks = nullptr;
  gchar *clipboard_policy = nullptr;
  gchar *clipboard_policy_file = nullptr;
  gchar *head_size = nullptr;
  gint frame_interval = 100;
  gint heads = 1;
  gchar *oversized_layout = nullptr;
  gchar *identity_file = nullptr;
  gchar *certificate_kind = nullptr;
  gchar *sign_in_as_file = nullptr;
  GOptionEntry entries[] = {
      {"identity", 0, 0, G_OPTION_ARG_FILENAME, &identity_file,
       "Keep the TLS certificate and key in FILE (made there when missing, only its owner may read it), so a server "
       "started again is the one its clients trust",
       "FILE"},
      {"certificate", 0, 0, G_OPTION_ARG_STRING, &certificate_kind,
       "Present a faulty self-signed certificate, as a server whose certificate a person must judge: expired (ended "
       "nine days ago), not-yet-valid (from in ten days) or other-name (for other.test alone); with --identity, the "
       "one its FILE is made with",
       "KIND"},
      {"record", 0, 0, G_OPTION_ARG_FILENAME, &record_file,
       "Write every event the client sends into FILE, one JSON object a line: keys, pointer, touch, pen, "
       "gamepad, clipboard, file storage, layout requests, channels opening and closing (see testing/demo/README.md)",
       "FILE"},
      {"clipboard-file", 0, 0, G_OPTION_ARG_FILENAME, &clipboard_file,
       "The remote clipboard holds FILE's text (UTF-8), offered to the client again each time FILE changes "
       "(default: a greeting)",
       "FILE"},
      {"clipboard-offer", 0, 0, G_OPTION_ARG_STRING_ARRAY, &clipboard_offers,
       "The remote clipboard also holds FILE's bytes as TARGET (zul/image: a PNG, zul/html, zul/rtf) beside its "
       "text; repeatable",
       "TARGET=FILE"},
      {"clipboard-ask", 0, 0, G_OPTION_ARG_STRING_ARRAY, &clipboard_asks,
       "Ask the client for TARGET too (zul/image, zul/html, zul/rtf) whenever it offers it, as the text is; the "
       "record has its size and SHA-256; repeatable",
       "TARGET"},
      {"clipboard-policy", 0, 0, G_OPTION_ARG_STRING, &clipboard_policy,
       "The server's clipboard policy: both (the default), to-client (the client may only paste what the remote "
       "copied), to-server (the remote may only take what the client copied) or off",
       "POLICY"},
      {"clipboard-policy-file", 0, 0, G_OPTION_ARG_FILENAME, &clipboard_policy_file,
       "The server's clipboard policy is FILE's word (as --clipboard-policy's; that one while FILE holds none), "
       "read again each time FILE changes: a change reaches the connected client at once, mid-session",
       "FILE"},
      {"sign-in", 0, 0, G_OPTION_ARG_FILENAME, &sign_in_file,
       "Serve the sign-in endpoint with one user, \"demo\", and one session, \"demo\": a random password for this "
       "run goes into FILE (created, only its owner may read it), and only a token the endpoint issued opens a "
       "session",
       "FILE"},
      {"sign-in-as", 0, 0, G_OPTION_ARG_FILENAME, &sign_in_as_file,
       "With --sign-in: the user and the password are FILE's \"user=...\" and \"password=...\" lines (UTF-8, "
       "each to the end of its line) instead of \"demo\" and a random one",
       "FILE"},
      {"head-size", 0, 0, G_OPTION_ARG_STRING, &head_size,
       "The lz4 pattern's head size, WIDTHxHEIGHT (multiples of 32 by 16, up to 3840x2160; default 256x128): the head keeps it whatever size the client asks for",
       "WxH"},
      {"oversized-layout", 0, 0, G_OPTION_ARG_STRING, &oversized_layout,
       "A second after the first layout, a layout of COUNT heads of WIDTHxHEIGHT side by side (1 to 65535 px a side, "
       "1 to 64 heads), past the one head of at most 3840x2160 the server announced, as a hostile server sends one",
       "WxHxCOUNT"},
      {"heads", 0, 0, G_OPTION_ARG_INT, &heads,
       "The lz4 pattern's most heads, 1 to 4 (default 1, whose head keeps its size): with more, a layout request of "
       "up to N heads, each 256x128 to 3840x2160, is taken as asked and the pattern drawn on each head, as a server "
       "with several monitors answers a client's full screen on all of its monitors",
       "N"},
      {"frame-interval", 0, 0, G_OPTION_ARG_INT, &frame_interval,
       "Send the test pattern's next frame every MS milliseconds (10 to 10000; default 100, ten frames a second): "
       "a slower pattern costs the client less to decode and draw, for tests that only wait on it",
       "MS"},
      {"pattern", 0, 0, G_OPTION_ARG_STRING, &pattern,
       "The display's test pattern: lz4 (moving tiles on a 256x128 head, the default) or jpeg (a 1280x720 head of "
       "JPEG frames, a box moving across colour bars)",
       "NAME"},
      {"desktop", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(take_desktop),
       "Share the X display DISPLAY (\":1\"; it needs MIT-SHM, DAMAGE, XFIXES and XTEST): the display channel "
       "streams its damaged regions as lossless tiles and moving content as H.264 (libx264), at most 60 frames a "
       "second and two the client has not acknowledged; the input channel's keys, pointer, buttons and wheel reach "
       "it through XTest; the clipboard channel carries its CLIPBOARD text both ways; layout requests resize it "
       "through RandR where the X server allows it. Without DISPLAY, a private Xvfb (1280x720, resizable up to "
       "3840x2160) with openbox, xterm and xclock. One session at a time: a second client is refused with "
       "\"connection limit reached\"",
       "DISPLAY"},
      {"files", 0, 0, G_OPTION_ARG_FILENAME, &files, "Offer the folder DIR over the file-storage channel", "DIR"},
      {"files-hold", 0, 0, G_OPTION_ARG_INT, &files_hold,
       "With --files: take the first N upload and download requests and never answer them (each transfer stays "
       "under way until the client gives up), for a test that ends the server during a transfer or retries one",
       "N"},
      {"files-rate", 0, 0, G_OPTION_ARG_INT, &files_rate,
       "With --files: take uploads and send downloads at most at N MiB a second (an upload's client waits for "
       "the server's acknowledgements; a download comes as a chunked body), so a test can act while one is "
       "under way on a fast machine",
       "N"},
      {"speakers-answer-delay", 0, 0, G_OPTION_ARG_INT, &speakers_answer,
       "Answer the speakers' attach N ms after it came (Attached, then Active as the tone plays), and what the "
       "client asks for them meanwhile after that, as a desktop whose sound takes that long to open",
       "N"},
      {"refuse-channel", 0, 0, G_OPTION_ARG_STRING_ARRAY, &refused_channels,
       "Refuse the opening of the data channel NAME (\"display\", ...) as a server that cannot serve it does "
       "(an internal server error); may be given more than once",
       "NAME"},
      {"drop-channel", 0, 0, G_OPTION_ARG_STRING_ARRAY, &dropped_channels,
       "Close the first COUNT openings of the data channel NAME unanswered (the stream ends while the client waits "
       "for the answer), as a server or a client out of room for it does; later openings are served. May be given "
       "more than once",
       "NAME:COUNT"},
      {"stop-at", 0, 0, G_OPTION_ARG_STRING, &stop_at,
       "Stop (as on SIGTERM: the client told that the session ends) at a point of the first session's "
       "configuration: confirmed (the main channel confirmed, no data channel announced), announced (the "
       "data channels announced, none opened), data-channel (the first data channel's stream arrived, left "
       "unserved)",
       "POINT"},
      {"end-reason", 0, 0, G_OPTION_ARG_STRING, &end_reason,
       "On SIGUSR1, end the running session (the newest) with the closing reason NAME and run on, as a server "
       "that takes a session away: no-error (the default), generic-error, internal-server-error, protocol-error, "
       "authorization-denied, authorization-revoked, access-rejected, idle-timeout-expired, evicted (signed in "
       "elsewhere), external-protocol-connection-evicted, disconnect-by-owner or disconnect-by-user",
       "NAME"},
      {"refuse-session", 0, 0, G_OPTION_ARG_STRING, &refusal_reason,
       "Refuse every session's set-up with the connection abort reason NAME, as a server that turns a client "
       "away: generic-error, internal-server-error, protocol-error, invalid-session-id, invalid-connection-id, "
       "authentication-failed, connection-limit-reached, gateway-busy, server-unreachable, unsupported-credential, "
       "unsupervised-user-connection or client-ip-not-allowed",
       "NAME"},
      {"seamless", 0, 0, G_OPTION_ARG_NONE, &seamless, "Describe two remote windows for seamless mode", nullptr},
      {"seamless-dialog", 0, 0, G_OPTION_ARG_NONE, &seamless_dialog,
       "Open a third seamless window at the first letter typed (implies --seamless)", nullptr},
      {"redirection", 0, 0, G_OPTION_ARG_NONE, &redirection,
       "Offer the redirection channel (printer and battery available, time zone always on) and print the "
       "printers, battery readings and time zone the client reports",
       nullptr},
      {"timezone-setting", 0, 0, G_OPTION_ARG_STRING, &timezone_setting,
       "What the server decides of the time zone's redirection, sent once the data channels are announced: off "
       "(always off), on (always on, what --redirection sends) or client (the client's choice); the time zone "
       "the client reports is printed",
       "SETTING"},
      {"print-job", 0, 0, G_OPTION_ARG_FILENAME, &print_file,
       "With the redirection channel (implies --redirection): once the client reports its printers, announce one "
       "print job (\"Demo Print Job\", on the client's default printer) whose document is the PDF FILE, served "
       "when the client asks for it",
       "FILE"},
      {"print-job-printer", 0, 0, G_OPTION_ARG_STRING, &print_printer,
       "With --print-job: announce the job on the printer NAME instead of the client's default", "NAME"},
      {"usb", 0, 0, G_OPTION_ARG_NONE, &usb,
       "Offer the usb channel, accept the client's devices and print each one's descriptor (and a flash drive's "
       "capacity) as read through the redirection engine",
       nullptr},
      {"smartcard", 0, 0, G_OPTION_ARG_NONE, &smartcard,
       "Offer the smartcard channel and, once the client attaches its readers, list them through the client's "
       "PC/SC service and print them (and the card types the client reports)",
       nullptr},
      {"webrtc-signaling", 0, 0, G_OPTION_ARG_NONE, &signaling,
       "Announce the web redirection extension's \"webrtc-signaling\" channel and print what it relays", nullptr},
      {"webrtc-signaling-send", 0, 0, G_OPTION_ARG_STRING, &signaling_send,
       "Announce the \"webrtc-signaling\" channel and, once the client opens it, send TEXT on it as one message, as "
       "a remote web page starting a call sends its first signaling message",
       "TEXT"},
      {"url-check", 0, 0, G_OPTION_ARG_NONE, &url_check,
       "Offer the URL-redirection channel, send it a capability check and print the client's reply", nullptr},
      {"url-open", 0, 0, G_OPTION_ARG_STRING_ARRAY, &url_targets,
       "With the URL-redirection channel (implies --url-check): after the capability check, ask the client to open "
       "TARGET (mailto: as a mail redirect, ftp:// as an ftp one, anything else as a web one), as a remote "
       "application opening a link; print each request and the client's answer (repeatable, sent in order)",
       "TARGET"},
      {"idle-warning", 0, 0, G_OPTION_ARG_INT, &idle_warning,
       "Once a session is up, warn its client every two seconds, until it resets its idle timer, that it is "
       "disconnected as idle in N seconds (nothing disconnects); print the resets",
       "N"},
      {"collaborator", 0, 0, G_OPTION_ARG_STRING_ARRAY, &collaborators,
       "Share the session with another connection of the user NAME: once the data channels are announced, a "
       "collaborator list names the client's own connection (\"demo\", the owner) and one connection for each NAME "
       "(repeatable, in order)",
       "NAME"},
      {"collaborator-joins", 0, 0, G_OPTION_ARG_STRING_ARRAY, &collaborators_joining,
       "After the collaborator list, a connection of the user NAME joins, one list for each (repeatable, in order), "
       "and stays",
       "NAME"},
      {"collaborator-churn", 0, 0, G_OPTION_ARG_INT, &collaborator_churn,
       "After the collaborator list, N more connections (guest-1 to guest-N) join at once, one list each, and "
       "leave again, one list each, as a busy shared session (or a hostile server) floods the client",
       "N"},
      {"collaborator-churn-ms", 0, 0, G_OPTION_ARG_INT, &collaborator_churn_ms,
       "The churn's lists spread evenly over MS milliseconds (0 to 600000; 0, the default: all at once), so that "
       "a client taking its lists a few a second sees the guests come and go across several of them; prints "
       "\"collaboration: N connections joined and left over T ms\" once done",
       "MS"},
      {"timezone-failures", 0, 0, G_OPTION_ARG_INT, &timezone_failures,
       "Once the data channels are announced, say N times at once that the client's time zone could not be set "
       "(the user has no permission), as a server that fails to apply it again and again",
       "N"},
      {"agentic", 0, 0, G_OPTION_ARG_NONE, &agentic,
       "Offer the agent channel (\"agentic\"): every permission granted once it opens, the client's messages "
       "printed",
       nullptr},
      {"agentic-send", 0, 0, G_OPTION_ARG_STRING_ARRAY, &agentic_sends,
       "With the agent channel (implies --agentic): once it opens, send KIND, as a faulty or hostile agent backend "
       "might: permissions-none, manifest, manifest-large (8 MiB), empty (a message with no member), garbage (bytes "
       "that are no message), unknown-response (a screenshot response nobody asked for) or flood (a thousand "
       "permission messages); repeatable, sent in order",
       "KIND"},
      {"server-pointer", 0, 0, G_OPTION_ARG_NONE, &server_pointer,
       "Offer the server pointer mode besides the client one, as a desktop server that can take the mouse's "
       "relative moves does (the client's relative mode needs it)",
       nullptr},
      {"cursor", 0, 0, G_OPTION_ARG_STRING, &cursor,
       "The pointer's shape the input channel gives the client once it opens: image (the demo's own cursor, 32x32, "
       "magenta on and below its diagonal, its hot spot at 3,5, sent with its image), named (the same named by its "
       "id alone: its image is sent when the client asks for it), hidden (the pointer hidden over the desktop) or "
       "none (the default: no cursor message, as a server that never sends one); not with --desktop",
       "KIND"},
      {"raw-keys", 0, 0, G_OPTION_ARG_NONE, &raw_keys,
       "Ask the client for raw key injection once the input channel opens: its key events then carry the "
       "physical key, which a server injects through its own layout",
       nullptr},
      {"fixed-size", 0, 0, G_OPTION_ARG_NONE, &fixed_size,
       "Say the pattern's display cannot be resized (its layout capabilities), as a server whose desktop keeps "
       "its size does: the client asks for no layout and offers no Resolution choice (not with --desktop)",
       nullptr},
      {"security-key", 0, 0, G_OPTION_ARG_INT, &security_key,
       "Ask the client for a security key N times, as a sign-in page of the remote does: the first request once "
       "the client says it takes them, each next one at its first key-down after it answered the one before; requests "
       "and answers are "
       "printed and the answers recorded",
       "N"},
      {"security-key-register", 0, 0, G_OPTION_ARG_STRING, &security_key_register,
       "With --security-key: register a key (a create for demo.zul.test, user \"demo\") instead of signing in, "
       "with this user verification: discouraged, preferred or required",
       "UV"},
      {"sas", 0, 0, G_OPTION_ARG_STRING, &sas,
       "What the input channel reports for the secure attention sequence (the client's \"Send Ctrl+Alt+Del\"): "
       "active (the default), available, busy, or none (not reported: the client has it unsupported)",
       "STATE"},
      {"lock-session", 0, 0, G_OPTION_ARG_STRING, &lock_session,
       "What the input channel reports for locking the OS session (the client's \"Lock OS Session\"): active "
       "(the default), available, busy or none; a lock request is printed and recorded",
       "STATE"},
      {"camera", 0, 0, G_OPTION_ARG_STRING, &camera,
       "Take the client's camera on the audio channel, as a remote application that asks for it: the webcam is "
       "offered, an attach is answered by streaming the camera at its own size in CODEC (vp8 or jpeg); the "
       "attach, the first frame and the detach are printed, every frame recorded with its size and format",
       "CODEC"},
      {"quic", 0, 0, G_OPTION_ARG_NONE, &quic,
       "Also serve sessions over QUIC, on the same port number (UDP): zul-demo-connect --quic connects that way",
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {"listen", 0, 0, G_OPTION_ARG_STRING, &listen,
       "The loopback address to listen on: 127.0.0.1 (the default) or ::1 (IPv6; the certificate names it, and "
       "the URLs printed have it in brackets; not with --quic)",
       "ADDRESS"},
      {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port on the listening address (default: a free one)", "PORT"},
      {"seconds", 0, 0, G_OPTION_ARG_INT, &seconds, "Stop after this many seconds (default: run until stopped)",
       "N"},
      {"log-level", 0, 0, G_OPTION_ARG_STRING, &log_level,
       "The framework's log: error, warn, info, debug or trace, or a filter such as info,display@debug (default info "
       "with --log-file; without it the log goes to standard error)",
       "LEVEL"},
      {"log-file", 0, 0, G_OPTION_ARG_FILENAME, &log_file,
       "The framework's log in FILE (ending in .log), rotated at 10 MB, 3 files kept", "FILE"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "--log-level debug", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *options = g_option_context_new("- a local server for the session core's client");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_option_context_set_description(
      options,
      "Prints \"listening on wss://127.0.0.1:PORT/ws fingerprint HEX\" first, then the\n"
      "client command line to paste (\"connect with: ...\"). Stops on SIGINT or SIGTERM.\n\n"
      "A test and demo peer, not a product server: it listens on 127.0.0.1 only\n"
      "(or ::1 with --listen);\n"
      "with --desktop it serves one session at a time (the pattern modes take any\n"
      "number) and is meant to be used with --sign-in.\n\n"
      "Exit status: 0 success, 1 cannot listen (or no desktop to share, or its X\n"
      "server went away), 2 usage.\n");
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(options, &argc, &argv, &error);
  g_option_context_free(options);
  if (!parsed) {
    std::fprintf(stderr, "zul-demo-server: %s\n", error->message);
    g_error_free(error);
    return zul::demo::kExitUsage;
  }
  if (version) {
    std::fputs(zul::demo::version_text("zul-demo-server").c_str(), stdout);
    return zul::demo::kExitOk;
  }
  if (port < 0 || port > 65535) return fail("--port must be between 0 and 65535", zul::demo::kExitUsage);
  if (seconds < 0) return fail("--seconds must not be negative", zul::demo::kExitUsage);
  if (argc > 1) return fail("unexpected argument (see --help)", zul::demo::kExitUsage);
  std::vector<std::pair<std::string, std::string>> clipboard_offered;
  for (gchar **offer = clipboard_offers; offer != nullptr && *offer != nullptr; ++offer) {
    const char *equals = std::strchr(*offer, '=');
    if (equals == nullptr || equals == *offer)
      return fail(("--clipboard-offer wants TARGET=FILE, not \"" + std::string(*offer) + "\"").c_str(),
                  zul::demo::kExitUsage);
    gchar *bytes = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(equals + 1, &bytes, &length, &error)) {
      std::string why = error->message;
      g_error_free(error);
      return fail(("cannot read the clipboard offer: " + why).c_str(), zul::demo::kExitUsage);
    }
    clipboard_offered.emplace_back(std::string(*offer, static_cast<std::size_t>(equals - *offer)),
                                   std::string(bytes, length));
    g_free(bytes);
  }
  g_strfreev(clipboard_offers);
  std::vector<std::string> clipboard_asked;
  for (gchar **ask = clipboard_asks; ask != nullptr && *ask != nullptr; ++ask) clipboard_asked.emplace_back(*ask);
  g_strfreev(clipboard_asks);
  const std::string policy = clipboard_policy != nullptr ? clipboard_policy : "both";
  g_free(clipboard_policy);
  if (policy != "both" && policy != "to-client" && policy != "to-server" && policy != "off")
    return fail(("--clipboard-policy is both, to-client, to-server or off, not \"" + policy + "\"").c_str(),
                zul::demo::kExitUsage);
  const bool clipboard_to_client = policy == "both" || policy == "to-client";
  const bool clipboard_to_server = policy == "both" || policy == "to-server";
  const std::string listen_host = listen != nullptr ? listen : "127.0.0.1";
  g_free(listen);
  if (listen_host != "127.0.0.1" && listen_host != "::1")
    return fail("--listen must be 127.0.0.1 or ::1", zul::demo::kExitUsage);
  if (listen_host == "::1" && quic) return fail("--quic serves 127.0.0.1 only: not with --listen ::1", zul::demo::kExitUsage);
  // As a URL has it.
  const std::string url_host = listen_host == "::1" ? "[::1]" : listen_host;
  const std::string pattern_name = pattern != nullptr ? pattern : "lz4";
  g_free(pattern);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> head_size_value;
  if (head_size != nullptr) {
    unsigned w = 0, h = 0;
    char tail = 0;
    const int n = std::sscanf(head_size, "%ux%u%c", &w, &h, &tail);
    g_free(head_size);
    if (n != 2 || w < 256 || h < 128 || w > 3840 || h > 2160 || w % 32 != 0 || h % 16 != 0)
      return fail("--head-size must be WIDTHxHEIGHT, multiples of 32 by 16 from 256x128 to 3840x2160",
                  zul::demo::kExitUsage);
    head_size_value = std::pair<std::uint32_t, std::uint32_t>(w, h);
  }
  if (pattern_name != "lz4" && pattern_name != "jpeg")
    return fail("--pattern must be lz4 or jpeg", zul::demo::kExitUsage);
  if (heads < 1 || heads > 4) return fail("--heads must be 1 to 4", zul::demo::kExitUsage);
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> oversized_value;
  if (oversized_layout != nullptr) {
    unsigned w = 0, h = 0, count = 0;
    char tail = 0;
    const int n = std::sscanf(oversized_layout, "%ux%ux%u%c", &w, &h, &count, &tail);
    g_free(oversized_layout);
    if (n != 3 || w < 1 || h < 1 || w > 65535 || h > 65535 || count < 1 || count > 64)
      return fail("--oversized-layout must be WIDTHxHEIGHTxCOUNT, 1 to 65535 px a side, 1 to 64 heads",
                  zul::demo::kExitUsage);
    oversized_value = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>(w, h, count);
  }
  std::vector<std::pair<std::string, unsigned>> dropped_value;
  for (gchar **entry = dropped_channels; entry != nullptr && *entry != nullptr; ++entry) {
    const char *colon = std::strrchr(*entry, ':');
    char *end = nullptr;
    const unsigned long count = colon != nullptr ? std::strtoul(colon + 1, &end, 10) : 0;
    if (colon == nullptr || colon == *entry || end == colon + 1 || *end != '\0' || count < 1 || count > 1000) {
      g_strfreev(dropped_channels);
      return fail("--drop-channel must be NAME:COUNT, a channel name and 1 to 1000 openings", zul::demo::kExitUsage);
    }
    dropped_value.emplace_back(std::string(*entry, static_cast<std::size_t>(colon - *entry)), static_cast<unsigned>(count));
  }
  g_strfreev(dropped_channels);
  if (heads != 1 && (desktop_option || pattern_name != "lz4" || head_size_value))
    return fail("--heads is the lz4 pattern's, whose heads then take the sizes asked: not with --desktop, --pattern "
                "jpeg or --head-size",
                zul::demo::kExitUsage);
  if (frame_interval < 10 || frame_interval > 10000)
    return fail("--frame-interval must be 10 to 10000 milliseconds", zul::demo::kExitUsage);
  using StopPoint = zul::demo::DemoSession::StopPoint;
  StopPoint stop_point = StopPoint::None;
  if (stop_at != nullptr) {
    const std::string point = stop_at;
    g_free(stop_at);
    if (point == "confirmed") stop_point = StopPoint::Confirmed;
    else if (point == "announced") stop_point = StopPoint::Announced;
    else if (point == "data-channel") stop_point = StopPoint::DataChannel;
    else return fail("--stop-at must be confirmed, announced or data-channel", zul::demo::kExitUsage);
  }
  const EndReason *end_with = &kEndReasons[0];
  if (end_reason != nullptr) {
    const std::string name = end_reason;
    g_free(end_reason);
    end_with = nullptr;
    for (const EndReason &r : kEndReasons)
      if (name == r.name) end_with = &r;
    if (end_with == nullptr)
      return fail("--end-reason must be one of the closing reasons its --help lists", zul::demo::kExitUsage);
  }
  const EndReason *refuse_with = nullptr;
  if (refusal_reason != nullptr) {
    const std::string name = refusal_reason;
    g_free(refusal_reason);
    for (const EndReason &r : kRefusalReasons)
      if (name == r.name) refuse_with = &r;
    if (refuse_with == nullptr)
      return fail("--refuse-session must be one of the abort reasons its --help lists", zul::demo::kExitUsage);
  }
  if (frame_interval != 100 && desktop_option)
    return fail("--frame-interval is the test pattern's: not with --desktop, whose frames follow the desktop's changes",
                zul::demo::kExitUsage);
  if (fixed_size && desktop_option)
    return fail("--fixed-size is the test pattern's: not with --desktop, whose size follows RandR",
                zul::demo::kExitUsage);
  zul::demo::CursorKind cursor_kind = zul::demo::CursorKind::None;
  const bool cursor_ok = cursor == nullptr || zul::demo::demo_cursor_kind(cursor, &cursor_kind);
  g_free(cursor);
  if (!cursor_ok) return fail("--cursor must be image, named, hidden or none", zul::demo::kExitUsage);
  if (cursor_kind != zul::demo::CursorKind::None && desktop_option)
    return fail("--cursor is the test pattern's: not with --desktop, whose pointer is its X server's",
                zul::demo::kExitUsage);
  std::optional<std::int32_t> sas_status = ZUL__INPUT__INPUT_STATUS__Active;
  std::optional<std::int32_t> lock_session_status = ZUL__INPUT__INPUT_STATUS__Active;
  const bool sas_ok = sas == nullptr || zul::demo::demo_input_status(sas, &sas_status);
  const bool lock_ok = lock_session == nullptr || zul::demo::demo_input_status(lock_session, &lock_session_status);
  g_free(sas);
  std::string register_uv = security_key_register != nullptr ? security_key_register : "";
  g_free(security_key_register);
  g_free(lock_session);
  std::optional<std::int32_t> timezone_value;
  if (timezone_setting != nullptr) {
    const std::string text = timezone_setting;
    g_free(timezone_setting);
    if (text == "off") timezone_value = 0;
    else if (text == "on") timezone_value = 1;
    else if (text == "client") timezone_value = 2;
    else return fail("--timezone-setting must be off, on or client", zul::demo::kExitUsage);
  }
  for (gchar **kind = agentic_sends; kind != nullptr && *kind != nullptr; ++kind)
    if (!zul::demo::demo_agentic_kind(*kind))
      return fail("--agentic-send must be permissions-none, manifest, manifest-large, empty, garbage, "
                  "unknown-response or flood",
                  zul::demo::kExitUsage);
  if (timezone_failures < 0 || timezone_failures > 100000)
    return fail("--timezone-failures must be 0 to 100000", zul::demo::kExitUsage);
  if (collaborator_churn < 0 || collaborator_churn > 100000)
    return fail("--collaborator-churn must be 0 to 100000", zul::demo::kExitUsage);
  if (collaborator_churn_ms < 0 || collaborator_churn_ms > 600000)
    return fail("--collaborator-churn-ms must be 0 to 600000", zul::demo::kExitUsage);
  if (!sas_ok) return fail("--sas must be active, available, busy or none", zul::demo::kExitUsage);
  if (!lock_ok) return fail("--lock-session must be active, available, busy or none", zul::demo::kExitUsage);
  if (!register_uv.empty() && register_uv != "discouraged" && register_uv != "preferred" && register_uv != "required")
    return fail("--security-key-register must be discouraged, preferred or required", zul::demo::kExitUsage);
  const std::string camera_codec = camera != nullptr ? camera : "";
  const bool camera_given = camera != nullptr;
  g_free(camera);
  if (camera_given && camera_codec != "vp8" && camera_codec != "jpeg")
    return fail("--camera must be vp8 or jpeg", zul::demo::kExitUsage);
  const std::string sign_in_path = sign_in_file != nullptr ? sign_in_file : "";
  const bool sign_in_given = sign_in_file != nullptr;
  g_free(sign_in_file);
  if (sign_in_given && sign_in_path.empty()) return fail("--sign-in needs a file name", zul::demo::kExitUsage);
  const bool level_given = log_level != nullptr;
  const std::string level = level_given ? log_level : (verbose ? "debug" : "");
  const std::string file = log_file != nullptr ? log_file : "";
  g_free(log_level);
  g_free(log_file);
  if (level_given && level.empty()) return fail("--log-level needs a level (see --help)", zul::demo::kExitUsage);
  if (!file.empty() && (!file.ends_with(".log") || file.size() == 4 || file.ends_with("/.log")))
    return fail("--log-file must name a file ending in .log", zul::demo::kExitUsage);
  if (auto problem = zul::demo::setup_framework_logging(level, file)) return fail(problem->c_str());

  srv::MainLoop loop;  // the thread-default context the server's handlers run on
  GMainContext *context = loop.context();
  auto server = std::make_unique<Server>();

  const std::string files_folder = files != nullptr ? files : "";
  g_free(files);
  if (!files_folder.empty() && !g_file_test(files_folder.c_str(), G_FILE_TEST_IS_DIR))
    return fail("--files must name a folder", zul::demo::kExitUsage);
  if (files_rate < 0 || files_rate > 100000) return fail("--files-rate must be 1 to 100000 MiB a second", zul::demo::kExitUsage);
  if (speakers_answer < 0 || speakers_answer > 60000)
    return fail("--speakers-answer-delay must be 0 to 60000 ms", zul::demo::kExitUsage);
  const std::string print_job = print_file != nullptr ? print_file : "";
  g_free(print_file);
  if (!print_job.empty() && !g_file_test(print_job.c_str(), G_FILE_TEST_IS_REGULAR))
    return fail("--print-job must name a file (a PDF document)", zul::demo::kExitUsage);
  if (desktop_option) {
    std::string display = *desktop_option, why;
    if (display.empty()) {
      server->desktop_host = zul::demo::DesktopHost::start(1280, 720, &why);
      if (!server->desktop_host) return fail(("--desktop: " + why).c_str());
      display = server->desktop_host->display();
    }
    server->desktop = zul::demo::DesktopShare::open(display, &why);
    if (!server->desktop) return fail(("--desktop: " + why).c_str());
  }
  Server *early = server.get();
  srv::TestServerOptions server_options;
  server_options.host = listen_host;
  server_options.port = static_cast<std::uint16_t>(port);
  server_options.quic = quic;
  // --certificate: a faulty certificate, made fresh or, with --identity,
  // when its file is made (a server started again presents it again).
  std::function<wuk::tls::Identity()> make_identity;
  if (certificate_kind != nullptr) {
    const std::string kind = certificate_kind;
    g_free(certificate_kind);
    const std::int64_t now = g_get_real_time() / G_USEC_PER_SEC;
    constexpr std::int64_t kDay = 86400;
    if (kind == "expired") make_identity = [now] { return srv::localhost_identity(now - 10 * kDay, 1); };
    else if (kind == "not-yet-valid") make_identity = [now] { return srv::localhost_identity(now + 10 * kDay, 1); };
    else if (kind == "other-name") make_identity = [] { return srv::identity_for_names({"other.test"}); };
    else {
      g_free(identity_file);
      return fail("--certificate must be expired, not-yet-valid or other-name", zul::demo::kExitUsage);
    }
  }
  if (identity_file != nullptr) {
    std::string identity_why;
    auto kept = zul::demo::kept_identity(identity_file, &identity_why, make_identity);
    g_free(identity_file);
    if (!kept) return fail(("--identity: " + identity_why).c_str());
    server_options.identity = std::move(*kept);
  } else if (make_identity) {
    server_options.identity = make_identity();
  }
  std::string sign_in_user = kSignInUser;
  if (sign_in_as_file != nullptr && !sign_in_given) {
    g_free(sign_in_as_file);
    return fail("--sign-in-as names the --sign-in endpoint's user: give --sign-in too", zul::demo::kExitUsage);
  }
  if (sign_in_given) {
    std::string password;
    if (sign_in_as_file != nullptr) {
      std::string why_not;
      const bool read = read_sign_in_as(sign_in_as_file, &sign_in_user, &password, &why_not);
      g_free(sign_in_as_file);
      if (!read) return fail(("--sign-in-as: " + why_not).c_str(), zul::demo::kExitUsage);
    } else {
      password = sign_in_password();
      if (password.empty()) return fail("no random bytes for the sign-in password");
    }
    if (auto problem = write_sign_in_file(sign_in_path, sign_in_user, password)) return fail(problem->c_str());
    server->sign_in = std::make_unique<srv::AuthServer>();
    // It runs for as long as people connect: it keeps no history.
    server->sign_in->record = false;
    server->sign_in->users[sign_in_user] = {password, {kSignInSession}, false};
    // Every request that reached the endpoint, with the user name a sign-in
    // sent (never the password): a test sees what came, and that nothing
    // did when the person refused the certificate.
    server->sign_in->seen = [](const std::string &request, const std::string &username, const std::string &answer) {
      if (request == "POST sessions")
        std::printf("sign-in: %s, user %s: %s\n", request.c_str(), one_line_quoted(username).c_str(), answer.c_str());
      else
        std::printf("sign-in: %s: %s\n", request.c_str(), answer.c_str());
      std::fflush(stdout);
    };
    server_options.auth_handler = server->sign_in->handler();
  }
  if (!files_folder.empty() || !print_job.empty()) {
    server_options.resource_handler = [early](WukHttpRequest *request) {
      if (early->session) early->session->answer_resource(request);
    };
  }
  std::string why;
  server_options.error = &why;
  server->listener = srv::TestServer::start(std::move(server_options));
  if (!server->listener) {
    // One plain line: the address and the reason (a busy port, say).
    const std::string where = (port != 0 ? url_host + ":" + std::to_string(port) : listen_host);
    if (sign_in_given) unlink(sign_in_path.c_str());
    return fail((where + ": " + why).c_str());
  }
  if (quic && !server->listener->serves_quic()) {
    if (sign_in_given) unlink(sign_in_path.c_str());
    return fail("cannot serve QUIC on the listening port's number (UDP)");
  }

  Server *self = server.get();
  Sources sources{context, {}};
  self->session = std::make_unique<zul::demo::DemoSession>([](const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!files_folder.empty()) self->session->serve_files(files_folder);
  if (files_hold > 0) self->session->hold_file_transfers(static_cast<unsigned>(files_hold));
  if (files_rate > 0) self->session->pace_file_transfers(static_cast<std::uint64_t>(files_rate) << 20);
  if (speakers_answer > 0) self->session->pace_speakers_answer(static_cast<unsigned>(speakers_answer));
  for (gchar **name = refused_channels; name != nullptr && *name != nullptr; ++name) self->session->refuse_channel(*name);
  if (refuse_with != nullptr) self->session->refuse_sessions(refuse_with->reason, refuse_with->name);
  if (stop_point != StopPoint::None) self->session->stop_at(stop_point, [self] { self->stop = true; });
  g_strfreev(refused_channels);
  for (const auto &[name, count] : dropped_value) self->session->drop_channel(name, count);
  if (redirection || !print_job.empty()) self->session->serve_redirection();
  if (timezone_value) self->session->set_timezone_setting(*timezone_value);
  if (!print_job.empty()) self->session->serve_print_job(print_job);
  if (print_printer != nullptr) self->session->print_job_printer(print_printer);
  g_free(print_printer);
  if (usb) self->session->serve_usb();
  if (smartcard) self->session->serve_smartcard();
  if (signaling || signaling_send != nullptr) self->session->serve_webrtc_signaling();
  if (signaling_send != nullptr) {
    self->session->send_webrtc_signaling(signaling_send);
    g_free(signaling_send);
  }
  if (url_check || url_targets != nullptr) self->session->serve_url_check();
  for (gchar **target = url_targets; target != nullptr && *target != nullptr; ++target)
    self->session->ask_to_open_url(*target);
  g_strfreev(url_targets);
  if (idle_warning > 0) self->session->warn_idle(idle_warning);
  for (gchar **name = collaborators; name != nullptr && *name != nullptr; ++name)
    self->session->add_collaborator(*name);
  g_strfreev(collaborators);
  for (gchar **name = collaborators_joining; name != nullptr && *name != nullptr; ++name)
    self->session->join_collaborator(*name);
  g_strfreev(collaborators_joining);
  if (collaborator_churn > 0) self->session->churn_collaborators(collaborator_churn);
  self->session->spread_churn(collaborator_churn_ms);
  if (timezone_failures > 0) self->session->fail_timezone(timezone_failures);
  if (agentic || agentic_sends != nullptr) self->session->serve_agentic();
  for (gchar **kind = agentic_sends; kind != nullptr && *kind != nullptr; ++kind) self->session->send_agentic(*kind);
  g_strfreev(agentic_sends);
  if (server_pointer) self->session->offer_server_pointer();
  if (raw_keys) self->session->inject_raw_keys();
  self->session->set_cursor(cursor_kind);
  if (fixed_size) self->session->keep_fixed_size();
  if (!camera_codec.empty()) self->session->take_camera(camera_codec);
  if (security_key > 0) self->session->ask_security_key(security_key, register_uv);
  self->session->set_sas_status(sas_status);
  self->session->set_lock_session_status(lock_session_status);
  if (seamless || seamless_dialog) self->session->serve_seamless();
  if (seamless_dialog) self->session->serve_seamless_dialog();
  if (pattern_name == "jpeg") self->session->serve_jpeg_pattern();
  if (record_file != nullptr) {
    std::string record_why;
    auto recorder = zul::demo::Recorder::open(record_file, &record_why);
    g_free(record_file);
    if (!recorder) {
      if (sign_in_given) unlink(sign_in_path.c_str());
      return fail(("cannot write the record: " + record_why).c_str());
    }
    self->session->record_to(std::move(recorder));
  }
  if (clipboard_file != nullptr) {
    self->session->offer_clipboard_from(clipboard_file);
    g_free(clipboard_file);
  }
  for (auto &[target, bytes] : clipboard_offered) self->session->offer_clipboard_format(target, std::move(bytes));
  for (const std::string &target : clipboard_asked) self->session->ask_clipboard_format(target);
  self->session->clipboard_policy(clipboard_to_client, clipboard_to_server);
  if (clipboard_policy_file != nullptr) {
    self->session->clipboard_policy_from(clipboard_policy_file);
    g_free(clipboard_policy_file);
  }
  self->session->serve_frame_interval(static_cast<unsigned>(frame_interval));
  if (head_size_value) self->session->serve_head_size(head_size_value->first, head_size_value->second);
  self->session->serve_heads(static_cast<std::uint32_t>(heads));
  if (oversized_value)
    self->session->send_oversized_layout(std::get<0>(*oversized_value), std::get<1>(*oversized_value),
                                         std::get<2>(*oversized_value));
  if (self->sign_in) self->session->require_sign_in(self->sign_in.get());
  if (self->desktop) {
    self->session->serve_desktop(self->desktop.get());
    // Without its X server the desktop has nothing to show or to type
    // into: the client hears that its session ended as a server ends one
    // (the viewer shows the session ended), and no later one is taken.
    self->desktop->on_lost([self] {
      std::printf("desktop: the X server %s went away, ending the session\n", self->desktop->display().c_str());
      self->session->end_session(ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__INTERNAL_SERVER_ERROR,
                                 "internal-server-error");
      std::fflush(stdout);
      self->desktop_lost = true;
      self->stop = true;
    });
  }
  server->listener->set_handler([self](WukNetworkStream *stream) { self->session->serve(WUK_STREAM(stream)); });

  auto ping = [self] {
    self->session->ping();
    return true;
  };
  sources.attach(g_timeout_source_new_seconds(1), &ping);
  auto stop = [self] {
    self->stop = true;
    return false;
  };
  sources.attach(g_unix_signal_source_new(SIGINT), &stop);
  sources.attach(g_unix_signal_source_new(SIGTERM), &stop);
  auto end_session = [self, end_with] {
    self->session->end_session(end_with->reason, end_with->name);
    return true;
  };
  sources.attach(g_unix_signal_source_new(SIGUSR1), &end_session);
  if (seconds > 0) sources.attach(g_timeout_source_new_seconds(static_cast<guint>(seconds)), &stop);

  const std::string url = "wss://" + url_host + ":" + std::to_string(self->listener->port()) + "/ws";
  const std::string fingerprint = self->listener->fingerprint_text();
  // The first line is what run-demo reads; the second is for a person.
  std::printf("listening on %s fingerprint %s\n", url.c_str(), fingerprint.c_str());
  // The client's path when it is built beside the server; a bare name
  // otherwise, which no shell finds: no command to paste is printed then
  // (it failed with "command not found"), only how to build the client.
  const std::string client = client_program();
  if (client.find('/') == std::string::npos) {
    std::printf("text client: zul-demo-connect is not built (its CMake target, zul-demo-connect, builds it beside "
                "this server, which then prints its command line)\n");
  } else {
    std::printf("connect with: %s\n", zul::demo::connect_command_line(client, url, fingerprint).c_str());
    if (self->listener->serves_quic())
      std::printf("or over QUIC: %s --quic\n", zul::demo::connect_command_line(client, url, fingerprint).c_str());
  }
  if (self->desktop_host)
    std::printf("desktop: a private X server at %s with openbox, xterm and xclock\n",
                self->desktop_host->display().c_str());
  if (self->desktop)
    std::printf("sharing the desktop %s (%ux%u)\n", self->desktop->display().c_str(), self->desktop->width(),
                self->desktop->height());
  if (self->sign_in) {
    std::printf("sign-in: user %s, session \"%s\", the password in %s\n", one_line_quoted(sign_in_user).c_str(),
                kSignInSession, sign_in_path.c_str());
    // The viewer signs in at the address alone: the line above's "/ws" is
    // the session's own endpoint, and typed into the viewer it finds no
    // sign-in there.
    std::printf("in zulviewer: type %s:%u, then that user and password\n", url_host.c_str(),
                static_cast<unsigned>(self->listener->port()));
  }
  std::fflush(stdout);

  while (!self->stop) g_main_context_iteration(context, TRUE);
  // Stopping: the client hears that the session ends before the server goes
  // (it then closes its side; a second and at most we wait).
  // The wait sleeps between events: spinning here took the core from a
  // client on the same (busy) cores, which then missed the second.
  // A session ended for a lost desktop was told so already: its client's
  // close is awaited the same way.
  if (self->desktop_lost ? !self->session->ended() : self->session->shut_down()) {
    bool waited = false;
    auto give_up = [&waited] {
      waited = true;
      return false;
    };
    sources.attach(g_timeout_source_new_seconds(1), &give_up);
    while (!self->session->ended() && !waited) g_main_context_iteration(context, TRUE);
  }
  // The password ends with this run: its file goes too (run-demo may have
  // taken it already).
  if (sign_in_given) unlink(sign_in_path.c_str());
  if (self->desktop_lost) {
    std::fprintf(stderr, "zul-demo-server: the shared desktop %s went away (its X server ended); start the server again\n",
                 self->desktop->display().c_str());
    return zul::demo::kExitConnectionFailed;
  }
  // Leaving the scope destroys the sources first, then the server.
  return 0;
}

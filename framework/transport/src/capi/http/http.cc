// The GObject classes of the HTTPS server and the dispatch of requests and
// upgrade decisions to the host's GLib main contexts.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "wuk/capi/gobject_util.h"
#include <zul/core/gbytes.hpp>
#include <zul/core/utf8.hpp>
#include "capi/http/http_internal.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/errors.hpp"
#include "wuk/capi/identity.hpp"
#include "wuk/capi/network_stream.hpp"
#include "wuk/capi/throttler.hpp"
#include "http/server.h"
#include "wuk/net/socket.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/main_context.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/transport/log.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/wuk-errors.h"

using namespace wuk;
using wuk::http::Duration;

namespace {

// Ends the process through g_error, which aborts. It is meant for broken contracts of the host,
// not for failures at run time. The message goes in as an argument so that a "%" in it is not read
// as a format.
[[noreturn]] void die(const std::string &m) { g_error("%s", m.c_str()); }

// Whole seconds and the rest are added separately: 1500 gives 1 s plus 500 ms.
Duration ms_duration(guint64 ms) { return std::chrono::seconds(ms / 1000) + std::chrono::milliseconds(ms % 1000); }
// Zero becomes "no value", so a host switches such a limit off by passing 0.
std::optional<Duration> optional_ms(guint64 ms) {
  return ms == 0 ? std::nullopt : std::optional<Duration>(ms_duration(ms));
}

// Accepts printable ASCII and tabs. Header values with any other byte are kept from the host.
bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

// strchr also finds the terminating zero of its list, so a zero byte would pass here;
// valid_header_name rules it out before asking.
bool token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c == 0 || !token_char(c)) return false;
  return true;
}

// Null covers three cases the host cannot tell apart: a name that is no header name, a header that
// is absent, and a value with bytes outside visible text. Otherwise the caller owns the copy.
char *header_value(const http::HeaderMap &h, const char *name) {
  if (!valid_header_name(name)) return nullptr;
  const std::string *v = h.get(name);
  if (!v || !visible(*v)) return nullptr;
  return g_strdup(v->c_str());
}

// RFC 3986 section 2: unreserved characters, sub-delimiters, and "%" with
// two hex digits: what a registered name is made of, and with ":" a user
// name.
bool uri_chars(std::string_view s, bool colon_allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (g_ascii_isalnum(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr) continue;
    if (c == ':' && colon_allowed) continue;
    // Both digits have to lie inside the text. For "a%41" the index is 1 and 3 < 4 holds, so the
    // escape passes; for "a%4" 3 < 3 fails and the text is refused.
    if (c == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// An IP literal's inside: an IPv6 address or "v" HEX "." followed by
// unreserved, sub-delimiter or ":" characters (IPvFuture).
bool ip_literal(std::string_view inside) {
  // GLib's test also accepts IPv4, which has no place in brackets; requiring a colon leaves IPv6.
  if (g_hostname_is_ip_address(std::string(inside).c_str()) && inside.find(':') != std::string_view::npos) return true;
  // The shortest future form has four characters, as in "v1.a".
  if (inside.size() < 4 || (inside[0] != 'v' && inside[0] != 'V')) return false;
  const auto dot = inside.find('.');
  // A dot before index 2 leaves no hex digit after the "v", and a dot at the end leaves no
  // address. In "v1.a" the dot is at 2, the digits are "1" and the rest is "a".
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
  for (char c : inside.substr(1, dot - 1))
    if (!g_ascii_isxdigit(c)) return false;
  const std::string_view rest = inside.substr(dot + 1);
  // uri_chars lets "%" escapes through, but this form has none, hence the separate search.
  return rest.find('%') == std::string_view::npos && uri_chars(rest, true);
}

// The host of a Host header that is, as a whole, a URI authority
// (RFC 3986 section 3.2: [ userinfo "@" ] host [ ":" port ]), or NULL.
char *authority_host(const http::HeaderMap &h) {
  const std::string *v = h.get("host");
  if (!v || v->empty()) return nullptr;
  std::string_view s = *v;
  // A user name cannot hold "@": the first one ends it.
  if (auto at = s.find('@'); at != std::string_view::npos) {
    // The user part is checked and then dropped from the result. A second "@" is left in the host
    // part, where the character checks refuse it.
    if (!uri_chars(s.substr(0, at), true)) return nullptr;
    s.remove_prefix(at + 1);
  }
  std::string_view host = s;
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    // The brackets are cut off for the check but stay in the result: "[v1.a]:80" checks "v1.a",
    // returns "[v1.a]" and leaves "80" as the port.
    if (close == std::string_view::npos || !ip_literal(s.substr(1, close - 1))) return nullptr;
    host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    // After the bracket comes either nothing or a colon with the port; "[v1.a]x" is refused.
    if (!rest.empty() && rest[0] != ':') return nullptr;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The first colon splits host and port. An IPv6 address without brackets therefore leaves
    // further colons in the port, and the digit check below refuses it.
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    // A registered name or an IPv4 address (whose characters it shares).
    if (!uri_chars(host, false)) return nullptr;
  }
  // An empty port passes, so "host:" yields "host".
  for (char c : port)
    if (c < '0' || c > '9') return nullptr;
  // The view is not zero-terminated at its end, so the copy needs the length.
  return g_strndup(host.data(), host.size());
}

// ---- callback records --------------------------------------------------------

struct CallbackData {
  CallbackData(GCallback c, gpointer d, GDestroyNotify n) : callback(c), user_data(d), destroy(n) {}
  // A copy would run destroy a second time on the same user_data. Records are shared through
  // CallbackPtr instead, and destroy runs once, on the thread that lets go of the last pointer.
  CallbackData(const CallbackData &) = delete;
  GCallback callback;
  gpointer user_data;
  GDestroyNotify destroy;
  ~CallbackData() {
    if (destroy) destroy(user_data);
  }
};
using CallbackPtr = std::shared_ptr<CallbackData>;

// Keeps a host's main context alive for as long as a handler or task may still send work to it.
struct ContextRef {
  GMainContext *ctx;
  explicit ContextRef(GMainContext *c) : ctx(g_main_context_ref(c)) {}
  ~ContextRef() { g_main_context_unref(ctx); }
};
std::shared_ptr<ContextRef> thread_default_context() {
  // GLib gives the global default context when the thread has none of its own, so the result is
  // not null. It comes with a reference, which is dropped below because ContextRef has taken
  // another.
  GMainContext *c = g_main_context_ref_thread_default();
  auto r = std::make_shared<ContextRef>(c);
  g_main_context_unref(c);
  return r;
}

}  // namespace

// ---- WukHttpServerConfig -----------------------------------------------------

struct _WukHttpServerConfig {
  GObject parent_instance;
  // Held by pointer because GObject does not construct C++ members. The optional is empty before
  // wuk_http_server_config_from fills it and again after a server has taken the content.
  std::optional<http::HttpServerConfig> *config;
};

G_DEFINE_FINAL_TYPE(WukHttpServerConfig, wuk_http_server_config, G_TYPE_OBJECT)

static void wuk_http_server_config_finalize(GObject *o) {
  delete WUK_HTTP_SERVER_CONFIG(o)->config;
  G_OBJECT_CLASS(wuk_http_server_config_parent_class)->finalize(o);
}
static void wuk_http_server_config_class_init(WukHttpServerConfigClass *k) {
  G_OBJECT_CLASS(k)->finalize = wuk_http_server_config_finalize;
}
static void wuk_http_server_config_init(WukHttpServerConfig *self) {
  self->config = new std::optional<http::HttpServerConfig>();
}

WukHttpServerConfig *wuk_http_server_config_from(http::HttpServerConfig config) {
  auto *o = static_cast<WukHttpServerConfig *>(g_object_new(WUK_TYPE_HTTP_SERVER_CONFIG, nullptr));
  o->config->emplace(std::move(config));
  return o;
}

// Takes over the caller's references to identity, client_auth and throttler on success and on each
// error return, so a new early return must release those not yet handed on. The address array ends
// with a null entry. The steps run in a fixed order: addresses, identity, client authentication,
// ciphers, throttler, build.
WukHttpServerConfig *wuk_http_server_config_new(const char *const *bind_addresses, WukIdentity *identity,
                                                WukClientAuth *client_auth, const char *ciphers,
                                                WukThrottler *throttler, GError **error) {
  WUK_REQUIRE(bind_addresses);
  WUK_REQUIRE(identity);
  std::vector<std::string> addrs;
  for (const char *const *a = bind_addresses; *a; ++a) addrs.emplace_back(*a);
  std::optional<std::string> cipher_text;
  if (ciphers) cipher_text.emplace(ciphers);
  // An object whose step is not reached loses the caller's reference only,
  // not its content.
  auto release = [](gpointer o) {
    if (o) g_object_unref(o);
  };
  // Addresses are parsed before anything is taken out of the objects, so a mistyped address costs
  // no identity.
  auto parsed = http::HttpServerConfigBuilder::with_parsing_bind_addrs(addrs);
  if (parsed.is_err()) {
    release(identity);
    release(client_auth);
    release(throttler);
    capi::propagate_error(error, net::to_gerror(parsed.error()));
    return nullptr;
  }
  tls::Identity id = capi::identity_take(identity);
  g_object_unref(identity);
  // The 30-second body deadline is a starting value; the setter further down can replace it, or
  // remove it with 0.
  auto ready = std::move(parsed).value()
                   .with_identity_and_limits(std::move(id), 65536, std::chrono::seconds(10), std::chrono::seconds(10))
                   .with_request_body_deadline(std::chrono::seconds(30));
  if (client_auth) {
    capi::ClientAuthConfig auth = capi::client_auth_take(client_auth);
    g_object_unref(client_auth);
    auto r = std::move(ready).with_client_authentication(std::move(auth.trusted_roots), std::move(auth.crls),
                                                         std::move(auth.trusted_digests));
    // The identity and client_auth references are already gone at this point, so only the
    // throttler is left to release.
    if (r.is_err()) {
      release(throttler);
      capi::propagate_error(error, g_error_new_literal(WUK_TLS_ERROR, 0, r.error().display().c_str()));
      return nullptr;
    }
    ready = std::move(r).value();
  }
  if (cipher_text) {
    auto r = std::move(ready).with_parsing_ciphers(*cipher_text, tls::CipherSuiteFmt::IANA);
    if (r.is_err()) {
      release(throttler);
      capi::propagate_error(error, tls::to_gerror(r.error()));
      return nullptr;
    }
    ready = std::move(r).value();
  }
  if (throttler) {
    net::Throttler t = capi::throttler_take(throttler);
    g_object_unref(throttler);
    ready = std::move(ready).with_throttler(std::move(t));
  }
  auto built = std::move(ready).build();
  // Nothing is released here, because all three references have been given up by now.
  if (built.is_err()) {
    capi::propagate_error(error, capi::map_std_to_glib(built.error()));
    return nullptr;
  }
  return wuk_http_server_config_from(std::move(built).value());
}

// Gives the setters the stored configuration and stops the process once wuk_http_server_new has
// taken it. Settings therefore have to be made before the server is created.
static http::HttpServerConfig &held(WukHttpServerConfig *config) {
  WUK_REQUIRE(config);
  if (!*config->config) die("the configuration is set at construction");
  return **config->config;
}

void wuk_http_server_config_set_handler_timeout_ms(WukHttpServerConfig *config, guint64 ms) {
  held(config).handler_timeout = optional_ms(ms);
}
void wuk_http_server_config_set_header_read_timeout_ms(WukHttpServerConfig *config, guint64 ms) {
  held(config).header_read_timeout = optional_ms(ms);
}
void wuk_http_server_config_set_request_body_timeout_ms(WukHttpServerConfig *config, guint64 ms) {
  held(config).request_body_timeout = optional_ms(ms);
}
void wuk_http_server_config_set_request_body_deadline_ms(WukHttpServerConfig *config, guint64 ms) {
  held(config).request_body_deadline = optional_ms(ms);
}
void wuk_http_server_config_set_max_request_body_size(WukHttpServerConfig *config, guint64 size) {
  // Zero removes the limit; it does not forbid bodies.
  held(config).max_request_body_size = size == 0 ? std::nullopt : std::optional<std::size_t>(size);
}
void wuk_http_server_config_set_tls_handshake_timeout_ms(WukHttpServerConfig *config, guint64 ms) {
  auto &c = held(config);
  // Unlike the optional limits above, this one has no "off" state, so 0 is refused rather than
  // read as "no timeout".
  if (ms == 0) die("the TLS handshake timeout cannot be zero");
  c.set_tls_handshake_timeout(ms_duration(ms));
}
void wuk_http_server_config_set_websocket_upgrade_timeout_ms(WukHttpServerConfig *config, guint64 ms) {
  auto &c = held(config);
  if (ms == 0) die("the WebSocket upgrade timeout cannot be zero");
  c.set_websocket_upgrade_timeout(ms_duration(ms));
}

// ---- WukHttpRequest ----------------------------------------------------------

namespace {

// The streamed response body: one frame per queued chunk, ending when every
// sender is gone.
class ChannelStream final : public http::BodySource {
 public:
  explicit ChannelStream(rt::Receiver<Bytes> rx) : rx_(std::move(rx)) {}
  http::FramePoll poll_frame(rt::Context &cx) override {
    using Out = std::optional<Result<http::Frame, http::FaultPtr>>;
    // The queue gives a chunk, "pending", or no value once it is drained and the last sender is
    // gone. That last case marks the end of the body, which an empty optional reports to the
    // reader.
    auto p = rx_.poll_recv(cx);
    if (p.is_pending()) return rt::pending;
    auto v = p.take();
    if (!v) {
      ended_ = true;
      return Out();
    }
    return Out(Result<http::Frame, http::FaultPtr>(http::Frame(std::move(*v))));
  }
  // Turns true only after a poll has seen the end, so a reader cannot learn it before polling.
  bool is_end_stream() const override { return ended_; }
  // The total length is unknown while the host is still writing: at least 0, with no upper bound.
  http::SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  rt::Receiver<Bytes> rx_;
  bool ended_ = false;
};

// Two optionals carry the state of the response. A present sender means the head has not gone out;
// a present chunk_sender means the response is paused or its body is being streamed. A normal
// request starts with the first and without the second, and the null body marks an object the
// server did not make.
struct RequestState {
  http::Request head;
  GBytes *body = nullptr;
  http::Response response;
  std::optional<rt::OneshotSender<http::Response>> sender;
  std::optional<rt::Sender<Bytes>> chunk_sender;
  ~RequestState() {
    if (body) g_bytes_unref(body);
  }
};

}  // namespace

struct _WukHttpRequest {
  GObject parent_instance;
  RequestState *state;
};

G_DEFINE_FINAL_TYPE(WukHttpRequest, wuk_http_request, G_TYPE_OBJECT)

static void wuk_http_request_finalize(GObject *o) {
  delete WUK_HTTP_REQUEST(o)->state;
  G_OBJECT_CLASS(wuk_http_request_parent_class)->finalize(o);
}
static void wuk_http_request_class_init(WukHttpRequestClass *k) { G_OBJECT_CLASS(k)->finalize = wuk_http_request_finalize; }
static void wuk_http_request_init(WukHttpRequest *self) { self->state = new RequestState(); }

GQuark wuk_http_response_error_quark(void) { return g_quark_from_static_string("wuk-http-response-error-quark"); }

namespace {

WukHttpRequest *request_new(http::Request head, Bytes body, rt::OneshotSender<http::Response> sender) {
  auto *r = static_cast<WukHttpRequest *>(g_object_new(WUK_TYPE_HTTP_REQUEST, nullptr));
  // The bytes are copied, so the object does not depend on the runtime's buffer. Even an empty
  // body gives a non-null GBytes, which req_state relies on to recognise a request made by the
  // server.
  r->state->body = g_bytes_new(body.data(), body.size());
  r->state->head = std::move(head);
  r->state->sender.emplace(std::move(sender));
  return r;
}

// Sends the response at most once. Both unpausing and the end of the host callback lead here, and
// whichever comes second finds no sender and returns.
void send_response(WukHttpRequest *r) {
  auto &s = *r->state;
  if (!s.sender) return;
  auto tx = std::move(*s.sender);
  s.sender.reset();
  http::Response out = std::move(s.response);
  // Leaves a valid empty response behind, so setters called too late still have something to write
  // to, though it goes nowhere.
  s.response = http::Response();
  (void)tx.send(std::move(out));
}

// Runs after the host callback. A callback that did not pause is answered now; one that did has
// left chunk_sender set, and the response waits for the unpause call.
void complete_if_not_paused(WukHttpRequest *r) {
  if (!r->state->chunk_sender) send_response(r);
}

RequestState &req_state(WukHttpRequest *request) {
  WUK_REQUIRE(request);
  // Only the server makes requests: an instance of its own has nothing to read.
  if (request->state->body == nullptr) die("set at construction");
  return *request->state;
}

// The response states the contract checks read.
bool is_streaming(const RequestState &s) { return s.chunk_sender.has_value(); }
bool are_headers_sent(const RequestState &s) { return !s.sender.has_value(); }

const char *static_method(const std::string &m) {
  // The result is handed out without ownership, so it has to be one of these static strings and
  // not the request's own text. The match is case-sensitive: "get" gives "UNKNOWN".
  static const char *const known[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"};
  for (const char *k : known)
    if (m == k) return k;
  return "UNKNOWN";
}

std::string query_of(const http::Request &r) {
  // Only the first "?" separates: "/a?b=1?c" has the query "b=1?c". No query and an empty one both
  // give "".
  const auto q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// Undoes form encoding and leaves malformed escapes as they are: "a+b%21%zz" becomes "a b!%zz".
// The result can hold bytes that are not UTF-8, which the caller has to deal with.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const char *wuk_http_request_get_method(WukHttpRequest *request) { return static_method(req_state(request).head.method); }
char *wuk_http_request_get_path(WukHttpRequest *request) { return g_strdup(req_state(request).head.path.c_str()); }
char *wuk_http_request_get_query(WukHttpRequest *request) { return g_strdup(query_of(req_state(request).head).c_str()); }

// Returns the value of the first field with this name, so "a=1&a=2" gives "1" for "a". A field
// without "=" gives "", which keeps it apart from an absent field, reported as null.
char *wuk_http_request_get_query_value(WukHttpRequest *request, const char *name) {
  auto &s = req_state(request);
  WUK_REQUIRE(name);
  // Decoded names are UTF-8 (bytes that are not become U+FFFD): a name that
  // is not UTF-8 names no field.
  if (!g_utf8_validate(name, -1, nullptr)) return nullptr;
  const std::string q = query_of(s.head);
  std::string_view rest = q;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further "&" the position is npos, and substr then takes all that is left.
    std::string_view pair = rest.substr(0, amp);
    // The host reads a value as text: escapes for bytes that are not UTF-8
    // never reach it raw. An empty pair ("&&") is no field.
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Splitting comes before decoding, so an escaped "&" or "=" inside a name or value does not
      // divide it.
      if (zul::utf8_lossy(form_decode(pair.substr(0, eq))) == name)
        return g_strdup(eq == std::string_view::npos ? "" : zul::utf8_lossy(form_decode(pair.substr(eq + 1))).c_str());
    }
    // Has to leave before the next line: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return nullptr;
}

char *wuk_http_request_get_header(WukHttpRequest *request, const char *name) {
  auto &s = req_state(request);
  WUK_REQUIRE(name);
  return header_value(s.head.headers, name);
}

char *wuk_http_request_get_authority_host(WukHttpRequest *request) {
  return authority_host(req_state(request).head.headers);
}

// Returns a new reference that the caller has to release.
GBytes *wuk_http_request_get_body(WukHttpRequest *request) { return g_bytes_ref(req_state(request).body); }

void wuk_http_request_set_response_status(WukHttpRequest *request, guint16 status) {
  auto &s = req_state(request);
  // Here a bad status is a programming error in the host and ends the process;
  // wuk_websocket_upgrade_reject replaces it instead.
  if (status < 100 || status > 999) die("valid HTTP status code");
  s.response.status = status;
}

void wuk_http_request_append_response_header(WukHttpRequest *request, const char *name, const char *value) {
  auto &s = req_state(request);
  WUK_REQUIRE(name);
  WUK_REQUIRE(value);
  if (!valid_header_name(name)) die("valid header name");
  // A tab, or a byte from 0x20 up but for DEL (bytes above 0x7E are allowed).
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
    if (!(*p == '\t' || (*p >= 0x20 && *p != 0x7f))) die("valid header value");
  // Appends rather than replaces, so a repeated name gives several header values.
  s.response.headers.append(name, value);
}

void wuk_http_request_set_response_body(WukHttpRequest *request, GBytes *body) {
  auto &s = req_state(request);
  WUK_REQUIRE(body);
  // Replacing the body would throw away the stream that the queued chunks are read from.
  if (is_streaming(s)) die("set_response_body cannot be called after pause_response");
  s.response.body = http::Body(zul::bytes_adopting_gbytes(body));
}

void wuk_http_request_pause_response(WukHttpRequest *request) {
  auto &s = req_state(request);
  if (is_streaming(s)) die("pause_response cannot be called more than once");
  // Once the response has gone, a queue would sit on the fresh response left
  // behind, where nobody reads it: the pause is ignored, and a later chunk
  // write is refused instead of waiting for room that never comes.
  if (are_headers_sent(s)) return;
  // Room for a single chunk makes a writer wait until the connection has taken the previous one,
  // which keeps a fast host from piling up data.
  auto [tx, rx] = rt::channel<Bytes>(1);
  // From here on complete_if_not_paused holds the response back. The state keeps the sending end,
  // and the response body below gets the receiving end.
  s.chunk_sender.emplace(std::move(tx));
  s.response.body = http::Body(std::make_unique<ChannelStream>(std::move(rx)));
}

void wuk_http_request_unpause_response(WukHttpRequest *request) {
  // Called just for its checks.
  req_state(request);
  // Sends the head. On a paused response the body stream stays open behind it; on one that was not
  // paused this simply answers early, and the later completion does nothing.
  send_response(request);
}

void wuk_http_request_finish_response_body(WukHttpRequest *request) {
  auto &s = req_state(request);
  if (!is_streaming(s) || !are_headers_sent(s)) die("assertion failed: self.is_streaming() && self.are_headers_sent()");
  // Dropping this sender ends the body once no write holds another. is_streaming is false
  // afterwards, so further writes and a second finish stop the process.
  s.chunk_sender.reset();
}

namespace {

// Waits for room in the body queue, then queues the chunk.
rt::Task<bool> write_chunk(rt::Sender<Bytes> tx, Bytes chunk) {
  auto reserve = tx.reserve();
  auto permit = co_await std::move(reserve);
  // No permit means the reading side is gone, as when the client has disconnected.
  if (!permit) co_return false;
  permit->send(std::move(chunk));
  co_return true;
}

// Chunks are allowed only between the unpause and finish calls. Before the unpause nobody reads
// the queue, and a second chunk would wait for room in vain.
void check_chunk_write(const RequestState &s) {
  if (!is_streaming(s)) die("write_response_body_chunk requires a paused, unfinished response");
  if (!are_headers_sent(s)) die("write_response_body_chunk requires unpause_response to have been called");
}

}  // namespace

void wuk_http_request_write_response_body_chunk_async(WukHttpRequest *request, GBytes *chunk,
                                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                                      gpointer user_data) {
  WUK_REQUIRE(chunk);
  // Checked at the call, so that misuse shows up in the host's own stack, and again when the task
  // starts.
  check_chunk_write(req_state(request));
  auto op = capi::make_operation(
      request,
      // Started when the task first runs: the response may have changed
      // since the call, and the write takes its own sending end only then.
      [request, b = zul::bytes_adopting_gbytes(chunk)]() mutable {
        auto &s = req_state(request);
        check_chunk_write(s);
        return write_chunk(rt::Sender<Bytes>(*s.chunk_sender), std::move(b));
      },
      [](bool queued) {
        if (queued) return capi::TaskOutcome::boolean(true);
        return capi::TaskOutcome::failure(g_error_new_literal(WUK_HTTP_RESPONSE_ERROR, 0,
                                                              "cannot write HTTP response body: connection lost"));
      });
  capi::spawn_local_task(request, cancellable, callback, user_data, std::move(op));
}

gboolean wuk_http_request_write_response_body_chunk_finish(WukHttpRequest *request, GAsyncResult *result,
                                                           GError **error) {
  WUK_REQUIRE(request);
  return capi::finish_boolean(result, error);
}

// ---- WukWebsocketUpgrade -----------------------------------------------------

struct _WukWebsocketUpgrade {
  GObject parent_instance;
  // Null marks an object the server did not make; otherwise the object owns its copy of the
  // headers.
  http::HeaderMap *headers;
  // 0 stands for "accept", any other value is the status of the rejection. A callback that decides
  // nothing therefore accepts.
  guint16 result;
};

G_DEFINE_FINAL_TYPE(WukWebsocketUpgrade, wuk_websocket_upgrade, G_TYPE_OBJECT)

static void wuk_websocket_upgrade_finalize(GObject *o) {
  delete WUK_WEBSOCKET_UPGRADE(o)->headers;
  G_OBJECT_CLASS(wuk_websocket_upgrade_parent_class)->finalize(o);
}
static void wuk_websocket_upgrade_class_init(WukWebsocketUpgradeClass *k) {
  G_OBJECT_CLASS(k)->finalize = wuk_websocket_upgrade_finalize;
}
static void wuk_websocket_upgrade_init(WukWebsocketUpgrade *self) {
  self->headers = nullptr;  // given by the server when it makes the object
  self->result = 0;
}

// Only the server makes upgrades: an instance of its own has no headers.
static const http::HeaderMap &upgrade_headers(WukWebsocketUpgrade *upgrade) {
  if (upgrade->headers == nullptr) die("set at construction");
  return *upgrade->headers;
}

char *wuk_websocket_upgrade_get_header(WukWebsocketUpgrade *upgrade, const char *name) {
  WUK_REQUIRE(upgrade);
  WUK_REQUIRE(name);
  return header_value(upgrade_headers(upgrade), name);
}
char *wuk_websocket_upgrade_get_authority_host(WukWebsocketUpgrade *upgrade) {
  WUK_REQUIRE(upgrade);
  return authority_host(upgrade_headers(upgrade));
}
void wuk_websocket_upgrade_accept(WukWebsocketUpgrade *upgrade) {
  WUK_REQUIRE(upgrade);
  // The last decision counts, so this also undoes an earlier rejection.
  upgrade->result = 0;
}
void wuk_websocket_upgrade_reject(WukWebsocketUpgrade *upgrade, guint16 status) {
  WUK_REQUIRE(upgrade);
  // A status of 0 must not get through, since it would be read as acceptance. It becomes 500 like
  // any other value outside 100 to 999.
  if (status < 100 || status > 999) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Invalid WebSocket reject status {}; rejecting with 500", status);
    status = 500;
  }
  upgrade->result = status;
}

// ---- host dispatch -----------------------------------------------------------

namespace {

// Carries a request from the runtime to the host and back: it collects the body, queues the host
// callback on its main context and waits for the response on a one-shot channel. The parameters
// are taken by value because the coroutine frame has to own them across its suspensions.
rt::Task<http::Response> dispatch_request(CallbackPtr cb, std::shared_ptr<ContextRef> ctx, http::Request req) {
  http::Body body = std::move(req.body);
  auto collecting = http::BodyDataStream(std::move(body)).collect();
  auto collected = co_await std::move(collecting);
  // A body that cannot be read is answered here, without the host hearing of the request.
  if (collected.is_err()) {
    auto e = std::move(collected).error();
    if (e.kind() == http::BodyErrorKind::Other)
      ZUL_LOG_DEBUG(wuk::transport::log_target(), "Request error on body: {}", e.message());
    co_return std::move(e).into_response();
  }
  Bytes bytes = std::move(collected).value().make_contiguous();
  auto [tx, rx] = rt::oneshot<http::Response>();
  // The one-shot sender can only be moved, so it travels in a shared record that the lambda can
  // hold by copy. If the invocation is dropped unrun, the record goes with it and the wait below
  // ends without a response.
  auto record = std::make_shared<std::tuple<http::Request, Bytes, rt::OneshotSender<http::Response>>>(
      std::move(req), std::move(bytes), std::move(tx));
  // Host invocations wait for the host's own work at higher priorities (its
  // input, its redraws): GLib's default idle priority.
  rt::invoke_on_at(ctx->ctx, G_PRIORITY_DEFAULT_IDLE, [cb, record]() mutable {
    GMainContext *here = g_main_context_ref_thread_default();
    // The inner lambda captures nothing on purpose. It is a temporary, and captures would die with
    // it while the coroutine may still run; its arguments are copied into the coroutine frame.
    rt::spawn_local(here, [](CallbackPtr cb, std::shared_ptr<std::tuple<http::Request, Bytes,
                                                                           rt::OneshotSender<http::Response>>> rec)
                              -> rt::Task<void> {
      WukHttpRequest *r = request_new(std::move(std::get<0>(*rec)), std::move(std::get<1>(*rec)),
                                      std::move(std::get<2>(*rec)));
      // The second reference covers the callback, the first keeps the request alive for the
      // completion after it. A host that answers later has to take its own.
      g_object_ref(r);
      reinterpret_cast<WukHttpRequestCallback>(cb->callback)(r, cb->user_data);
      g_object_unref(r);
      complete_if_not_paused(r);
      g_object_unref(r);
      co_return;
    }(cb, record));
    g_main_context_unref(here);
  });
  auto waiting = std::move(rx);
  auto got = co_await std::move(waiting);
  // The sender was destroyed unused, typically because a paused request lost its last reference
  // before being unpaused.
  if (!got) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Request has been paused and never resumed");
    co_return http::Response::empty(500);
  }
  co_return std::move(*got);
}

rt::Task<http::WebSocketDecision> decide(std::optional<CallbackPtr> cb, std::shared_ptr<ContextRef> ctx,
                                         http::WebSocketUpgradeRequest req) {
  // Without an upgrade callback each upgrade is accepted at once, with no trip to the host.
  if (!cb) co_return http::WebSocketAccept{};
  auto [tx, rx] = rt::oneshot<guint16>();
  auto headers = std::make_shared<http::HeaderMap>(std::move(req.headers));
  // Shared so that the lambda can hold the move-only sender by copy.
  auto sender = std::make_shared<rt::OneshotSender<guint16>>(std::move(tx));
  // Dropped unrun with its context, the invocation releases the sender and
  // the upgrade is answered 503.
  rt::invoke_on_at(ctx->ctx, G_PRIORITY_DEFAULT_IDLE, [cb = *cb, sender, headers] {
    auto *u = static_cast<WukWebsocketUpgrade *>(g_object_new(WUK_TYPE_WEBSOCKET_UPGRADE, nullptr));
    u->headers = new http::HeaderMap(*headers);
    reinterpret_cast<WukWebsocketUpgradeCallback>(cb->callback)(u, cb->user_data);
    // The decision is read as soon as the callback returns. A host that keeps the object and
    // decides later changes nothing.
    const guint16 r = u->result;
    g_object_unref(u);
    if (!sender->valid()) die("set only once");
    (void)sender->send(r);
  });
  auto waiting = std::move(rx);
  auto got = co_await std::move(waiting);
  if (!got) co_return http::WebSocketReject{503};
  // Translates the stored result: 0 accepts, while a 404 from the reject call becomes a rejection
  // with 404.
  if (*got == 0) co_return http::WebSocketAccept{};
  co_return http::WebSocketReject{*got};
}

}  // namespace

// ---- WukHttpServer -----------------------------------------------------------

namespace {
// Holds the receiving ends of a WebSocket route between its registration and listen, which moves
// them into an accept task.
struct WebsocketRegistration {
  http::ConnectionReceiver connections;
  std::shared_ptr<const tls::TlsServerConfig> tls;
  rt::OneshotReceiver<http::ServerBinding> binding;
  CallbackPtr accept;
};

// One per WebSocket handler: accepts streams and hands each to the host's
// accept callback on the listen context.
rt::Task<void> accept_task(WebsocketRegistration reg, Duration idle, Duration close_timeout,
                           std::shared_ptr<ContextRef> ctx, http::ServerHandle handle) {
  http::WebSocketAcceptorConfig config{
      http::HttpWebSocketProvider{std::move(reg.connections), std::move(reg.tls), std::move(reg.binding), idle},
      std::chrono::seconds(10)};
  config.set_close_timeout(close_timeout);
  auto creating = http::WebSocketAcceptor::create(std::move(config));
  auto created = co_await std::move(creating);
  if (created.is_err()) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot create a WebSocket acceptor: {}", created.error().text());
    co_return;
  }
  auto acceptor = std::move(created).value();
  // Ends with the server's close, releasing the accept callback.
  auto closed = handle.shutdown_signal();
  for (;;) {
    auto next = acceptor->accept();
    // Waits for the next stream or the server's shutdown. Index 1 is the shutdown; returning then
    // frees the registration with its callback.
    auto sel = rt::select(std::move(next), rt::poll_fn([&closed](rt::Context &cx) { return closed.poll(cx); }));
    auto r = co_await std::move(sel);
    if (r.index() == 1) co_return;
    auto stream = std::move(std::get<0>(r));
    // The stream can only be moved, so a shared holder makes the lambda copyable; the invocation
    // moves the stream out of it.
    auto holder = std::make_shared<std::unique_ptr<websocket::WebSocketStream>>(std::move(stream));
    rt::invoke_on_at(ctx->ctx, G_PRIORITY_DEFAULT_IDLE, [cb = reg.accept, holder] {
      WukNetworkStream *s = capi::network_stream_from(std::move(*holder));
      reinterpret_cast<WukNetworkStreamCallback>(cb->callback)(s, cb->user_data);
      // Drops the reference made here, so a host that wants to keep the stream has to take its own
      // during the callback.
      g_object_unref(s);
    });
  }
}

// At most one of configuring and handle is set. Creation fills the first, and a successful listen
// swaps it for the second. A failed listen leaves both empty. The timeouts start at 10 seconds and
// are read once, by listen.
struct ServerState {
  std::vector<WebsocketRegistration> registrations;
  std::optional<http::HttpServer> configuring;
  std::optional<http::ServerHandle> handle;
  guint64 idle_ms = 10000;
  guint64 close_ms = 10000;
};
}  // namespace

struct _WukHttpServer {
  GObject parent_instance;
  ServerState *state;
};

G_DEFINE_FINAL_TYPE(WukHttpServer, wuk_http_server, G_TYPE_OBJECT)

static void wuk_http_server_finalize(GObject *o) {
  // A listening server goes on serving: only close stops it.
  delete WUK_HTTP_SERVER(o)->state;
  G_OBJECT_CLASS(wuk_http_server_parent_class)->finalize(o);
}
static void wuk_http_server_class_init(WukHttpServerClass *k) { G_OBJECT_CLASS(k)->finalize = wuk_http_server_finalize; }
static void wuk_http_server_init(WukHttpServer *self) { self->state = new ServerState(); }

// Takes over the caller's reference and the content of the configuration, so one configuration
// serves one server.
WukHttpServer *wuk_http_server_new(WukHttpServerConfig *config) {
  WUK_REQUIRE(config);
  if (!*config->config) die("the configuration is set at construction and taken once");
  http::HttpServerConfig c = std::move(**config->config);
  // A moved-from optional still counts as filled; the reset is what lets held and a second server
  // notice that the content is gone.
  config->config->reset();
  g_object_unref(config);
  auto *s = static_cast<WukHttpServer *>(g_object_new(WUK_TYPE_HTTP_SERVER, nullptr));
  s->state->configuring.emplace(std::move(c));
  return s;
}

// The state checks: no state at all, or the other state.
static http::HttpServer &configuring(WukHttpServer *server, const char *when_listening) {
  WUK_REQUIRE(server);
  // When neither state is present, as after a failed listen, the message is "server not yet
  // created".
  if (!server->state->configuring) die(server->state->handle ? when_listening : "server not yet created");
  return *server->state->configuring;
}
static const http::ServerHandle &listening(WukHttpServer *server, const char *no_state, const char *other) {
  WUK_REQUIRE(server);
  if (!server->state->handle) die(server->state->configuring ? other : no_state);
  return *server->state->handle;
}

void wuk_http_server_add_handler(WukHttpServer *server, const char *path, WukHttpPathMatch path_match,
                                 WukHttpRequestCallback callback, gpointer user_data, GDestroyNotify destroy_notify) {
  WUK_REQUIRE(server);
  WUK_REQUIRE(path);
  if (callback == nullptr) zul::fatal("assertion failed: callback.is_some()");
  auto &srv = configuring(server, "handlers must be registered before listen");
  auto cb = std::make_shared<CallbackData>(G_CALLBACK(callback), user_data, destroy_notify);
  // Request callbacks run on the context that is the thread default at registration, so the host
  // picks the thread by where it calls this function.
  auto ctx = thread_default_context();
  http::RequestFunction f = [cb, ctx](http::Request r) { return dispatch_request(cb, ctx, std::move(r)); };
  // Exceptions must not travel into C callers, so a route the server refuses ends the process with
  // its message.
  try {
    if (path_match == WUK_HTTP_PATH_MATCH_RECURSIVE)
      srv.recursive_handler(path, std::move(f));
    else
      srv.handler(path, std::move(f));
  } catch (const std::exception &e) {
    die(e.what());
  }
}

void wuk_http_server_add_websocket_handler(WukHttpServer *server, const char *path,
                                           WukNetworkStreamCallback accept_callback, gpointer accept_user_data,
                                           GDestroyNotify accept_destroy_notify,
                                           WukWebsocketUpgradeCallback upgrade_callback, gpointer upgrade_user_data,
                                           GDestroyNotify upgrade_destroy_notify) {
  WUK_REQUIRE(server);
  WUK_REQUIRE(path);
  if (accept_callback == nullptr) zul::fatal_null("accept_callback");
  auto ctx = thread_default_context();
  auto &srv = configuring(server, "handlers must be registered before listen");
  auto accept = std::make_shared<CallbackData>(G_CALLBACK(accept_callback), accept_user_data, accept_destroy_notify);
  std::optional<CallbackPtr> upgrade;
  // With no upgrade callback there is no record to run the destroy notification later, so it is
  // run at once and the user data is still released exactly as promised.
  if (upgrade_callback)
    upgrade = std::make_shared<CallbackData>(G_CALLBACK(upgrade_callback), upgrade_user_data, upgrade_destroy_notify);
  else if (upgrade_destroy_notify)
    upgrade_destroy_notify(upgrade_user_data);
  // The route keeps the sending ends of both channels and the registration the receiving ones. Up
  // to 64 upgraded connections can queue before the acceptor takes them.
  auto [tx, rx] = rt::channel<http::UpgradedConnection>(64);
  auto [btx, brx] = rt::oneshot<http::ServerBinding>();
  auto handler = std::make_shared<const http::WebSocketDecisionHandler>(
      [upgrade, ctx](http::WebSocketUpgradeRequest r) { return decide(upgrade, ctx, std::move(r)); });
  try {
    srv.add_websocket_route(http::WebSocketRoute(path, std::move(tx), std::move(btx), std::move(handler)));
  } catch (const std::exception &e) {
    die(e.what());
  }
  server->state->registrations.push_back(
      WebsocketRegistration{std::move(rx), srv.config().tls_config, std::move(brx), std::move(accept)});
}

// Bad names and values come back as errors with code 2, whereas the per-request function ends the
// process on them. They are checked before the server state is.
gboolean wuk_http_server_add_default_response_header(WukHttpServer *server, const char *name, const char *value,
                                                     GError **error) {
  WUK_REQUIRE(server);
  WUK_REQUIRE(name);
  WUK_REQUIRE(value);
  const GQuark config_error = WUK_CONFIG_ERROR;
  if (!valid_header_name(name)) {
    g_set_error(error, config_error, 2, "invalid header name: '%s'", name);
    return FALSE;
  }
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p)
    if (!(*p == '\t' || (*p >= 0x20 && *p != 0x7f))) {
      g_set_error_literal(error, config_error, 2, "invalid header value");
      return FALSE;
    }
  auto &srv = configuring(server, "default response headers must be set before listen");
  // Names are stored in lower case, "X-Test" as "x-test". The temporary copy is freed once it has
  // been inserted.
  gchar *lower = g_ascii_strdown(name, -1);
  srv.config().default_response_headers.insert(lower, value);
  g_free(lower);
  return TRUE;
}

void wuk_http_server_set_websocket_idle_timeout_ms(WukHttpServer *server, guint64 timeout_ms) {
  // Called for its state check alone: listen reads the timeout once, and a later change would have
  // no effect.
  configuring(server, "the WebSocket idle timeout must be set before listen");
  server->state->idle_ms = timeout_ms;
}
void wuk_http_server_set_websocket_close_timeout_ms(WukHttpServer *server, guint64 timeout_ms) {
  configuring(server, "the WebSocket close timeout must be set before listen");
  server->state->close_ms = timeout_ms;
}

// Starts serving on the runtime and blocks the calling host thread until the addresses are bound
// or serving has ended. On failure the server has already left the configuring state, so a retry
// needs a new server.
gboolean wuk_http_server_listen(WukHttpServer *server, GError **error) {
  WUK_REQUIRE(server);
  if (!server->state->configuring) die("server must be in configuring state");
  http::HttpServer srv = std::move(*server->state->configuring);
  server->state->configuring.reset();
  // Taken before the server moves into the task, since it is the only link to it afterwards.
  http::ServerHandle handle = srv.handle();
  auto serving = rt::runtime().spawn([](http::HttpServer s) -> rt::Task<Result<Ok, net::IoError>> {
    auto f = http::HttpServer::serve(std::move(s));
    auto r = co_await std::move(f);
    if (r.is_err()) ZUL_LOG_ERROR(wuk::transport::log_target(), "WukHttpServer serve failed: {}", r.error().text());
    co_return r;
  }(std::move(srv)));
  // Wait for the binding or the end of the serve task, whichever comes first.
  auto outcome = rt::runtime().block_on([](http::ServerHandle h, rt::JoinHandle<Result<Ok, net::IoError>> &j)
                                            -> rt::Task<std::optional<net::IoError>> {
    auto bound = h.bind_done();
    auto sel = rt::select(std::move(bound), rt::poll_fn([&j](rt::Context &cx) {
      // A serve task that stopped on a fault or was cancelled leaves the
      // server unusable: the host cannot go on with it.
      try {
        return j.poll(cx);
      } catch (const rt::JoinError &) {
        zul::fatal("HTTP server serve spawn panic");
      }
    }));
    auto r = co_await std::move(sel);
    if (r.index() == 0) co_return std::nullopt;
    auto &res = std::get<1>(r);
    if (res.is_err()) co_return std::move(res).error();
    // Serving ended without an error but also without a binding. The kind Other reaches the host
    // as G_IO_ERROR_FAILED.
    co_return net::IoError(net::IoErrorKind::Other, "the server ended before binding");
  }(handle, serving));
  if (outcome) {
    capi::propagate_error(error, capi::map_bind_to_glib(*outcome));
    // No accept task will run, so the registrations are dropped and their accept callbacks
    // released.
    server->state->registrations.clear();
    return FALSE;
  }
  serving.detach();
  server->state->handle.emplace(std::move(handle));
  // Accept callbacks run on the context of the thread that calls listen, while request and upgrade
  // callbacks use the one from their registration.
  auto ctx = thread_default_context();
  for (auto &reg : server->state->registrations)
    rt::runtime()
        .spawn(accept_task(std::move(reg), ms_duration(server->state->idle_ms), ms_duration(server->state->close_ms),
                           ctx, *server->state->handle))
        .detach();
  // The entries have been moved into their tasks and are empty shells by now.
  server->state->registrations.clear();
  return TRUE;
}

GList *wuk_http_server_local_addresses(WukHttpServer *server) {
  const auto &handle = listening(server, "server must be listening", "server must be listening");
  GList *out = nullptr;
  for (const auto &a : handle.local_addresses()) {
    GInetAddress *ip = g_inet_address_new_from_string(a.ip().to_string().c_str());
    // The socket address takes its own reference to the IP, so the local one is released below.
    // The caller owns the list and its elements.
    out = g_list_append(out, g_inet_socket_address_new(ip, a.port()));
    g_object_unref(ip);
  }
  return out;
}

// Takes over the caller's reference. The server must already be listening, or the process ends.
void wuk_http_server_reload_tls_identity(WukHttpServer *server, WukIdentity *identity) {
  WUK_REQUIRE(server);
  WUK_REQUIRE(identity);
  tls::Identity id = capi::identity_take(identity);
  g_object_unref(identity);
  listening(server, "server not yet created", "server must be listening before reloading identity")
      .reload_identity(std::move(id));
}

gboolean wuk_http_server_reload_client_auth_crls(WukHttpServer *server, const char *crl_pem, GError **error) {
  WUK_REQUIRE(server);
  WUK_REQUIRE(crl_pem);
  auto crls = tls::crls_from_pem(crl_pem);
  // Lists that do not parse return here, before the reload, so the ones in use stay in force.
  if (crls.is_err()) {
    capi::propagate_error(error, tls::to_gerror(crls.error()));
    return FALSE;
  }
  listening(server, "server not yet created", "server must be listening before reloading CRL")
      .reload_client_auth_crls(std::move(crls).value());
  return TRUE;
}

void wuk_http_server_close(WukHttpServer *server) {
  const char *not_listening = "server must be listening before close";
  const auto &handle = listening(server, not_listening, not_listening);
  // Has to come before the wait, which ends only when the listener has closed. The handle stays
  // stored, so a second close still passes the state check.
  handle.shutdown();
  // Returns once the port is closed (the serve task runs on a worker; this
  // caller is a host thread, as for listen). Open connections drain after.
  rt::runtime().block_on(handle.listener_closed());
}

// Used by tests and by the C++ side before the identity class is available.
http::WebSocketDecision wuk_http_decide_for_tests(GCallback cb, gpointer user_data, GMainContext *ctx,
                                                  const http::HeaderMap &headers) {
  // Without a destroy function the user data stays the caller's.
  auto data = std::make_shared<CallbackData>(cb, user_data, nullptr);
  auto ref = std::make_shared<ContextRef>(ctx);
  return rt::runtime().block_on(decide(std::optional<CallbackPtr>(data), ref, http::WebSocketUpgradeRequest{headers}));
}

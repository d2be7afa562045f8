// Our stand-in for the authentication library: the contract's functions
// over HTTPS to the server's sign-in endpoint "https://host:port<path>/
// zulauth/v1/". `connect` is the TLS handshake and "GET hello" (system CAs
// are trusted, and the SHA-256 fingerprints the configuration lists; a
// refused certificate fails the handshake and is kept, with its problems,
// for `https_status`); `authenticate` is "POST sessions". The requests run
// on a worker thread with its own main context, which also completes the
// futures and calls the continuations; connects end within 10 s, requests
// within 30 s.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/zulauth/zulauth_contract.h"
#include "platform/libzulauth/zulauth_standin_sessions.hpp"

namespace {

using namespace zulauth_standin;

// ---- byte form -------------------------------------------------------------

struct StandinReader {
  // Borrowed: the reader neither copies nor frees the bytes, so the buffer has to outlive it.
  const std::uint8_t *data;
  std::size_t len, pos = 0;
  // Stays set once a read has failed and makes each later read fail too. A caller can therefore
  // read a whole record and check once at the end.
  bool failed = false;
  bool take(std::size_t n) {
    // pos never passes len, so the subtraction cannot wrap, whereas pos + n could overflow for a
    // huge n. The return expression sets the flag and yields false.
    if (failed || n > len - pos) return !(failed = true);
    return true;
  }
  std::uint8_t u8() { return take(1) ? data[pos++] : 0; }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    // Numbers are big-endian: the bytes 01 BB give 443.
    std::uint16_t v = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return v;
  }
  std::int32_t i32() {
    if (!take(4)) return 0;
    // Put together unsigned, because the shifts may reach the sign bit. FF FF FF FF becomes -1 in
    // the final cast.
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data[pos + i];
    pos += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string string() {
    std::int32_t n = i32();
    // The negative test must come before the cast, which would turn -1 into an enormous size. The
    // length is a count of bytes.
    if (n < 0 || !take(static_cast<std::size_t>(n))) return failed = true, std::string();
    std::string s(reinterpret_cast<const char *>(data + pos), static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
  // The marker before an optional value: 0 for absent, 1 for present. Another byte means that the
  // layout does not match, and it fails the whole read.
  bool tag() {
    std::uint8_t t = u8();
    if (t > 1) failed = true;
    return t == 1;
  }
  std::optional<std::string> optional_string() {
    if (!tag()) return std::nullopt;
    return string();
  }
};

ZulauthFfiBuffer standin_buffer(const std::vector<std::uint8_t> &bytes) {
  // The extra byte keeps an empty buffer from being malloc(0), which may return null. The memory
  // passes to the receiver and must go back through std::free, as zulauth_buffer_free does.
  auto *data = static_cast<std::uint8_t *>(std::malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ZulauthFfiBuffer{bytes.size(), bytes.size(), data};
}

// Takes ownership of the buffer and frees it, so the caller must not use it again. An unreadable
// argument comes back as absent.
std::optional<std::string> standin_optional_string_arg(ZulauthFfiBuffer buffer) {
  StandinReader r{buffer.data, static_cast<std::size_t>(buffer.len)};
  auto v = r.optional_string();
  // Freed only after reading; the string read from it is already a copy.
  std::free(buffer.data);
  if (r.failed) return std::nullopt;
  return v;
}

// ---- the worker ---------------------------------------------------------------

GMainContext *standin_worker_context() {
  // The context and its thread are made once, on the first call. The loop is never told to quit,
  // so the worker runs until the process ends. Dropping the thread reference does not stop it.
  static GMainContext *context = [] {
    GMainContext *ctx = g_main_context_new();
    g_thread_unref(g_thread_new("zulauth", +[](gpointer data) -> gpointer {
      auto *c = static_cast<GMainContext *>(data);
      // Asynchronous GIO and libsoup calls deliver their callbacks to the thread-default context
      // of the thread that starts them. Without this line, answers would go to the default main
      // context instead of this loop.
      g_main_context_push_thread_default(c);
      GMainLoop *loop = g_main_loop_new(c, FALSE);
      g_main_loop_run(loop);
      return nullptr;
    }, ctx));
    return ctx;
  }();
  return context;
}

template <class F>
void standin_on_worker(F fn) {
  // The call may run after this function has returned, so the callable lives on the heap until the
  // destroy function below deletes it.
  auto *box = new F(std::move(fn));
  // Called on the worker itself, this runs the function at once instead of queueing it.
  g_main_context_invoke_full(
      standin_worker_context(), G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<F *>(data))();
        // Runs once; keeping the source would repeat the request.
        return G_SOURCE_REMOVE;
      },
      box, +[](gpointer data) { delete static_cast<F *>(data); });
}

// ---- futures ------------------------------------------------------------------

// A future freed before it completed is cancelled: its request stops there
// and then (its connection closed) instead of running on to its time-out.
struct Future {
  Future() : cancellable(g_cancellable_new()) {}
  ~Future() { g_object_unref(cancellable); }
  Future(const Future &) = delete;
  Future &operator=(const Future &) = delete;
  GCancellable *cancellable;
  // Guards the fields below, which the worker writes and the callers' threads read.
  std::mutex mutex;
  bool ready = false;
  // The waiting continuation: set by standin_poll while the future is not ready, taken out by
  // standin_complete.
  ZulauthFutureContinuation callback = nullptr;
  std::uint64_t callback_data = 0;
  // 0 for success and 1 for a failure described in `error`.
  std::int8_t code = 0;
  std::vector<std::uint8_t> error;
  // The result of the constructor's future, an authenticator handle. The sessions of a sign-in go
  // into `buffer`.
  std::uint64_t u64 = 0;
  std::vector<std::uint8_t> buffer;
};

// Guards both handle tables, futures and authenticators, with their counters. It is held only for
// the table access, never while a continuation runs.
std::mutex g_standin_mutex;
std::map<std::uint64_t, std::shared_ptr<Future>> g_standin_futures;
std::uint64_t g_standin_next_future = 1;

// The table holds one reference and the operation another, so a future freed by its id stays alive
// until its request has finished with it.
std::pair<std::uint64_t, std::shared_ptr<Future>> standin_new_future() {
  auto f = std::make_shared<Future>();
  std::lock_guard lock(g_standin_mutex);
  std::uint64_t id = g_standin_next_future++;
  g_standin_futures[id] = f;
  return {id, f};
}

// Returns a reference of its own, so the future remains usable after the lock is released even if
// another thread frees the id.
std::shared_ptr<Future> standin_future(std::uint64_t id) {
  std::lock_guard lock(g_standin_mutex);
  auto it = g_standin_futures.find(id);
  return it == g_standin_futures.end() ? nullptr : it->second;
}

// Results other than the error must be stored before this call, since `ready` lets a caller fetch
// them at once.
void standin_complete(const std::shared_ptr<Future> &f, std::int8_t code, std::vector<std::uint8_t> error) {
  ZulauthFutureContinuation callback = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(f->mutex);
    f->ready = true;
    f->code = code;
    f->error = std::move(error);
    callback = f->callback;
    data = f->callback_data;
    // Cleared so that one poll leads to at most one call.
    f->callback = nullptr;
  }
  // Called without the lock: the continuation may poll, complete or free this same future, and
  // those calls take the mutex again, which would deadlock.
  if (callback) callback(data, 0);
}

// Tells the caller when the future can be completed: at once on the caller's own thread if it is
// ready, otherwise later from standin_complete. An unknown id calls nothing.
void standin_poll(std::uint64_t id, ZulauthFutureContinuation callback, std::uint64_t data) {
  auto f = standin_future(id);
  if (!f) return;
  bool ready;
  {
    // Testing `ready` and storing the continuation under one lock closes the gap in which a
    // completion could slip through and leave the caller waiting for ever.
    std::lock_guard lock(f->mutex);
    ready = f->ready;
    if (!ready) {
      // There is one slot, so a second poll before completion replaces the first continuation.
      f->callback = callback;
      f->callback_data = data;
    }
  }
  if (ready) callback(data, 0);
}

void standin_status(const std::shared_ptr<Future> &f, ZulauthFfiCallStatus *status) {
  if (!f) {
    // An id that is not in the table gets code 2 with an empty error text.
    status->code = 2;
    status->error_buffer = standin_buffer({});
    return;
  }
  std::lock_guard lock(f->mutex);
  status->code = f->code;
  // On success the error buffer is left untouched, so a caller reads it only for a code other than
  // 0.
  if (f->code != 0) status->error_buffer = standin_buffer(f->error);
}

void standin_free_future(std::uint64_t id) {
  std::shared_ptr<Future> f;
  {
    std::lock_guard lock(g_standin_mutex);
    auto it = g_standin_futures.find(id);
    if (it == g_standin_futures.end()) return;
    // Moved out so that the future outlives its table entry. The cancel below then runs without
    // the table lock, which matters because cancelling calls its handlers directly.
    f = std::move(it->second);
    g_standin_futures.erase(it);
  }
  // Safe from any thread: the request's callback runs on the worker.
  g_cancellable_cancel(f->cancellable);
}

// ---- authenticators -----------------------------------------------------------

struct Authenticator {
  std::optional<std::string> host, web_url_path;
  std::optional<std::uint16_t> port;
  std::vector<std::string> trusted;  // lower-case hex SHA-256
  bool no_tls_verify = false;
  // 1 none, 2 the system's, 3 HTTP, 4 HTTPS, 5 SOCKS5, as standin_session maps them. These are not
  // the numbers proxy_label uses.
  std::int32_t proxy_type = 1;  // none
  std::optional<std::string> proxy_host, proxy_user, proxy_password;
  std::optional<std::uint16_t> proxy_port;
  SoupSession *session = nullptr;  // made and used on the worker
  // Guards only the two certificate fields, which the worker writes and https_status reads from
  // the caller's thread.
  std::mutex mutex;
  // The certificate of the latest exchange, refused or accepted; standin_send clears it before
  // each request.
  std::optional<std::string> certificate_pem;
  GTlsCertificateFlags certificate_flags = static_cast<GTlsCertificateFlags>(0);
  ~Authenticator() {
    if (session) {
      // The pointer is copied because this object is gone when the worker gets to the call. The
      // session is released on the worker, where it was made and used.
      SoupSession *s = session;
      standin_on_worker([s] { g_object_unref(s); });
    }
  }
};

std::map<std::uint64_t, std::shared_ptr<Authenticator>> g_standin_authenticators;
// Handles start at 1, so 0 is free for "none", which the clone function returns for an unknown
// handle.
std::uint64_t g_standin_next_handle = 1;

// Each handle owns one reference, and several handles may stand for the same authenticator.
std::uint64_t standin_add(std::shared_ptr<Authenticator> a) {
  std::lock_guard lock(g_standin_mutex);
  std::uint64_t id = g_standin_next_handle++;
  g_standin_authenticators[id] = std::move(a);
  return id;
}

// Takes the reference the handle stands for.
std::shared_ptr<Authenticator> standin_take(std::uint64_t id) {
  // The handle is gone after this. The methods below use up the handle they are given, so a caller
  // that wants to make another call has to clone it first.
  std::lock_guard lock(g_standin_mutex);
  auto it = g_standin_authenticators.find(id);
  if (it == g_standin_authenticators.end()) return nullptr;
  auto a = it->second;
  g_standin_authenticators.erase(it);
  return a;
}

std::string standin_base_url(const Authenticator &a) {
  std::string host = a.host.value_or("localhost");
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(a.port.value_or(443)) + a.web_url_path.value_or("") + "/zulauth/v1/";
}

// The SHA-256 of the certificate's DER bytes in lower-case hex, the form of the entries in
// `trusted`. An empty result, when there are no DER bytes, matches no entry, as those have 64
// digits.
std::string standin_sha256_hex(GTlsCertificate *certificate) {
  GByteArray *der = nullptr;
  g_object_get(certificate, "certificate", &der, nullptr);
  if (!der) return {};
  gchar *hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
  std::string out(hex);
  g_free(hex);
  g_byte_array_unref(der);
  return out;
}

// The server's address when its host is an IP literal ("::1", "[::1]",
// "127.0.0.1"); null for a host name.
GSocketConnectable *standin_ip_literal_address(const Authenticator &a) {
  std::string host = a.host.value_or("localhost");
  // The brackets belong to the URL form only; GLib's address functions want the bare address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!g_hostname_is_ip_address(host.c_str())) return nullptr;
  GInetAddress *address = g_inet_address_new_from_string(host.c_str());
  if (!address) return nullptr;  // a scoped address ("fe80::1%eth0"): left to the host's text
  GSocketAddress *remote = g_inet_socket_address_new(address, a.port.value_or(443));
  g_object_unref(address);
  // The caller owns the returned reference.
  return G_SOCKET_CONNECTABLE(remote);
}

SoupSession *standin_session(Authenticator &a) {
  // One session per authenticator: its proxy and address are fixed by the first request, and later
  // requests can reuse its connection. Call this on the worker only.
  if (a.session) return a.session;
  // The resolver is given at creation: a session made without one asks for
  // the system's, which is only wanted for the "system" proxy type.
  GProxyResolver *resolver = nullptr;
  std::string scheme;
  switch (a.proxy_type) {
    case 1: resolver = g_simple_proxy_resolver_new("direct://", nullptr); break;
    // The default resolver is borrowed, so a reference is added to balance the unref at the end.
    case 2: resolver = G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default())); break;
    case 3: scheme = "http"; break;
    case 4: scheme = "https"; break;
    case 5: scheme = "socks5"; break;
  }
  if (!scheme.empty()) {
    std::string uri = scheme + "://";
    if (a.proxy_user) {
      // Escaped because a ":" or "@" in the name or password would otherwise split the URI in the
      // wrong place: "a:b" becomes "a%3Ab".
      gchar *user = g_uri_escape_string(a.proxy_user->c_str(), nullptr, FALSE);
      gchar *pass = g_uri_escape_string(a.proxy_password.value_or("").c_str(), nullptr, FALSE);
      uri += std::string(user) + ":" + pass + "@";
      g_free(user);
      g_free(pass);
    }
    // The host is present here: the constructor refuses proxy types 3 to 5 without a host and a
    // port.
    uri += *a.proxy_host + ":" + std::to_string(a.proxy_port.value_or(0));
    resolver = g_simple_proxy_resolver_new(uri.c_str(), nullptr);
  }
  // A server named by its IP address is reached through that address as the
  // connection's identity: the TLS layer then sends no server name (an IP
  // literal is no host name, and servers refuse one, ::1 above all) and
  // still checks the certificate against the address. Given the host's
  // text, it would send "::1" as the server name.
  GSocketConnectable *remote = standin_ip_literal_address(a);
  // The options end at the first null name. Without an IP address the third argument is that null,
  // and the values after it are not read.
  a.session = soup_session_new_with_options("proxy-resolver", resolver, remote ? "remote-connectable" : nullptr,
                                            remote, nullptr);
  if (remote) g_object_unref(remote);
  if (resolver) g_object_unref(resolver);
  return a.session;
}

// libsoup calls this during the handshake for a certificate that failed its checks; one that
// passes does not come here. TRUE accepts it and FALSE ends the handshake.
gboolean standin_accept_certificate(SoupMessage *, GTlsCertificate *certificate, GTlsCertificateFlags errors,
                                    gpointer data) {
  auto *a = static_cast<Authenticator *>(data);
  // With this set, certificates are accepted whatever the errors, without a look at the
  // fingerprints.
  if (a->no_tls_verify) return TRUE;
  // A listed fingerprint stands for exactly this certificate and outweighs the errors found, a
  // wrong host name or an expired date included.
  const std::string fingerprint = standin_sha256_hex(certificate);
  for (const auto &t : a->trusted)
    if (t == fingerprint) return TRUE;
  gchar *pem = nullptr;
  g_object_get(certificate, "certificate-pem", &pem, nullptr);
  // Kept for https_status. standin_sent also reads it as the sign of a refusal.
  std::lock_guard lock(a->mutex);
  a->certificate_pem = pem ? std::optional<std::string>(pem) : std::nullopt;
  a->certificate_flags = errors;
  g_free(pem);
  return FALSE;
}

// What one exchange needs until its answer arrives. The shared pointers keep the authenticator and
// the future alive even when their handles are freed in the meantime.
struct Request {
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<Future> future;
  // Owned by the request once standin_send has set it; the paths through standin_sent each release
  // it once.
  SoupMessage *message = nullptr;
  bool credentials_sent = false;
  bool is_connect = false;
};

// A failed exchange as the library's error.
std::vector<std::uint8_t> standin_transport_error(const GError *error, bool certificate_refused) {
  // A refusal comes first, so that it is reported as a handshake failure whatever error the broken
  // connection produced.
  if (certificate_refused || error->domain == G_TLS_ERROR) return standin_error(kHandshake, error->message);
  // A time-out is also in the G_IO_ERROR domain, so it must be picked out before the domain test
  // below turns it into a connection error.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return standin_error(kIo, error->message);
  if (error->domain == G_IO_ERROR || error->domain == G_RESOLVER_ERROR) return standin_error(kConnection, error->message);
  return standin_error(kIo, error->message);
}

// An HTTP status with no TLS handshake behind it: every request is HTTPS,
// so the answer came from a proxy that would not open the tunnel to the
// server (403 refused, 407 it wants a user name and password, 401 it
// turned those down). Said as the proxy's, never as the server's: the
// server was never reached.
std::string standin_proxy_refusal(const Authenticator &a, guint status, const char *phrase) {
  std::string proxy = a.proxy_type >= 3 && a.proxy_host
                          ? "the proxy " + *a.proxy_host + ":" + std::to_string(a.proxy_port.value_or(0))
                          : std::string("the system's proxy");
  std::string what;
  if (status == SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED)
    what = a.proxy_user ? " did not accept the user name and password" : " asks for a user name and password";
  else if (status == SOUP_STATUS_UNAUTHORIZED)
    what = " did not accept the user name and password";
  else
    what = " refused the connection to the server";
  // For proxy p:3128 without a user name and status 407, the text starts "the proxy p:3128 asks
  // for a user name and password (status 407". The reason phrase follows only if there is one.
  return proxy + what + " (status " + std::to_string(status) + (phrase && *phrase ? std::string(" ") + phrase : "") +
         ")";
}

void standin_sent(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the ownership that standin_send gave up, so each return below frees the request.
  std::unique_ptr<Request> request(static_cast<Request *>(data));
  GError *error = nullptr;
  GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  bool refused;
  {
    std::lock_guard lock(request->authenticator->mutex);
    // standin_send cleared the field, and an accepted certificate is stored only further down,
    // after success. A certificate present together with an error was therefore refused during
    // this exchange.
    refused = request->authenticator->certificate_pem.has_value() && error;
  }
  if (error) {
    auto bytes = standin_transport_error(error, refused);
    g_error_free(error);
    g_object_unref(request->message);
    standin_complete(request->future, 1, std::move(bytes));
    // There is no body to release here, as a failed finish returns null.
    return;
  }
  const guint status = soup_message_get_status(request->message);
  // The certificate of an accepted handshake is reported too, as the one
  // a caller may pin for its next connection.
  if (GTlsCertificate *peer = soup_message_get_tls_peer_certificate(request->message)) {
    gchar *pem = nullptr;
    g_object_get(peer, "certificate-pem", &pem, nullptr);
    std::lock_guard lock(request->authenticator->mutex);
    request->authenticator->certificate_pem = pem ? std::optional<std::string>(pem) : std::nullopt;
    request->authenticator->certificate_flags = soup_message_get_tls_peer_certificate_errors(request->message);
    g_free(pem);
  } else if (status >= 100) {
    const std::string refusal =
        standin_proxy_refusal(*request->authenticator, status, soup_message_get_reason_phrase(request->message));
    g_bytes_unref(body);
    g_object_unref(request->message);
    standin_complete(request->future, 1, standin_error(kConnection, refusal));
    return;
  }
  gsize size = 0;
  const auto *text = static_cast<const char *>(g_bytes_get_data(body, &size));
  // An empty body may come as a null pointer, which std::string must not be given; its size is
  // then 0.
  std::string answer(text ? text : "", size);
  g_bytes_unref(body);
  g_object_unref(request->message);
  if (request->is_connect) {
    // For a connect, a 200 is the whole answer: the body is not read, and other statuses are
    // reported as a protocol error.
    if (status == 200)
      standin_complete(request->future, 0, {});
    else
      standin_complete(request->future, 1, standin_error(kProtocol, "unexpected status " + std::to_string(status)));
    return;
  }
  std::vector<std::uint8_t> sessions;
  auto [code, err] = standin_read_sessions(status, answer, request->credentials_sent, &sessions);
  {
    // The sessions are stored before the completion below, because a caller may fetch the buffer
    // as soon as the future is ready.
    std::lock_guard lock(request->future->mutex);
    request->future->buffer = std::move(sessions);
  }
  standin_complete(request->future, code, std::move(err));
}

// Starts one request; must run on the worker, which owns the session. The outcome reaches the
// future through standin_sent, or directly when no message can be made.
void standin_send(std::unique_ptr<Request> request, const char *method, const std::string &name,
                  std::optional<std::string> body, guint timeout_seconds) {
  Authenticator &a = *request->authenticator;
  SoupSession *session = standin_session(a);
  // Set for each request, as connect and authenticate may share the session and ask for 10 and 30
  // seconds.
  g_object_set(session, "timeout", timeout_seconds, nullptr);
  {
    std::lock_guard lock(a.mutex);
    // Forgets the previous exchange. A certificate left over from it would make an unrelated
    // network error look like a refusal.
    a.certificate_pem.reset();
    a.certificate_flags = static_cast<GTlsCertificateFlags>(0);
  }
  SoupMessage *message = soup_message_new(method, (standin_base_url(a) + name).c_str());
  // libsoup returns null for an address it cannot parse, for example from an unusable host or
  // path.
  if (!message) {
    standin_complete(request->future, 1, standin_error(kConnection, "not a usable address"));
    return;
  }
  // The handler gets a bare pointer. It stays valid because the request holds a reference to the
  // authenticator until standin_sent has run.
  g_signal_connect(message, "accept-certificate", G_CALLBACK(standin_accept_certificate), &a);
  if (body) {
    // g_bytes_new copies the text, and the message takes its own reference, so both `body` and
    // this reference may go.
    GBytes *bytes = g_bytes_new(body->data(), body->size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  request->message = message;
  // Ownership moves to standin_sent, which runs for success, failure and cancellation alike.
  Request *raw = request.release();
  soup_session_send_and_read_async(session, message, G_PRIORITY_DEFAULT, raw->future->cancellable, standin_sent, raw);
}

bool standin_is_fingerprint(const std::string &text) {
  // A SHA-256 value has 32 bytes, hence 64 hex digits; colons between them are not accepted.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!g_ascii_isxdigit(c)) return false;
  return true;
}

}  // namespace

extern "C" {

uint32_t zulauth_contract_version(void) { return ZULAUTH_CONTRACT_VERSION; }
uint16_t zulauth_checksum_func_init(void) { return ZULAUTH_CHECKSUM_FUNC_INIT; }
uint16_t zulauth_checksum_method_authenticator_authenticate(void) {
  return ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_AUTHENTICATE;
}
uint16_t zulauth_checksum_method_authenticator_connect(void) { return ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_CONNECT; }
uint16_t zulauth_checksum_method_authenticator_https_status(void) {
  return ZULAUTH_CHECKSUM_METHOD_AUTHENTICATOR_HTTPS_STATUS;
}
uint16_t zulauth_checksum_constructor_authenticator_new(void) { return ZULAUTH_CHECKSUM_CONSTRUCTOR_AUTHENTICATOR_NEW; }

// The SASL folders are only recorded: the stand-in signs in with a password.
void zulauth_fn_func_init(ZulauthFfiBuffer sasl_plugin_dir, ZulauthFfiBuffer sasl_config_dir,
                          ZulauthFfiCallStatus *status) {
  static std::optional<std::string> plugin_dir, config_dir;
  // The helper frees both buffers, as ownership of an argument passes to this side.
  plugin_dir = standin_optional_string_arg(sasl_plugin_dir);
  config_dir = standin_optional_string_arg(sasl_config_dir);
  status->code = 0;
}

// Reads the configuration and returns a future that yields the new authenticator's handle.
// Failures are reported through that future too. No network is touched; the future is already
// complete on return.
uint64_t zulauth_fn_constructor_authenticator_new(ZulauthFfiBuffer config) {
  auto [id, future] = standin_new_future();
  StandinReader r{config.data, static_cast<std::size_t>(config.len)};
  auto a = std::make_shared<Authenticator>();
  // The reads follow the record's field order, and each one starts where the last ended. A field
  // that is moved, added or dropped must change on the writing side as well.
  a->host = r.optional_string();
  if (r.tag()) a->port = r.u16();
  a->web_url_path = r.optional_string();
  std::int32_t count = r.i32();
  // The failure test ends the loop at the first short read, so a huge count with little data does
  // not run on. A negative count reads nothing.
  for (std::int32_t i = 0; i < count && !r.failed; ++i) a->trusted.push_back(r.string());
  if (r.tag()) a->no_tls_verify = r.u8() != 0;
  if (r.tag()) {
    a->proxy_type = r.i32();
    a->proxy_host = r.optional_string();
    if (r.tag()) a->proxy_port = r.u16();
    a->proxy_user = r.optional_string();
    a->proxy_password = r.optional_string();
  }
  // Bytes left over count as a failure too, since they show that writer and reader disagree on the
  // layout.
  const bool complete = !r.failed && r.pos == r.len;
  std::free(config.data);
  if (!complete) {
    standin_complete(future, 1, standin_error(4, "unreadable configuration"));
    return id;
  }
  for (auto &t : a->trusted) {
    // Lower-cased because the handshake compares the digits exactly. The message below still
    // quotes the entry as it was given.
    std::string lower = t;
    for (char &c : lower) c = g_ascii_tolower(c);
    if (!standin_is_fingerprint(lower)) {
      standin_complete(future, 1, standin_error(kParseDigestError, "not a SHA-256 fingerprint: " + t));
      return id;
    }
    t = lower;
  }
  // Types 1 and 2 need no host; types 3 to 5 need both a host and a port.
  if (a->proxy_type < 1 || a->proxy_type > 5 || (a->proxy_type >= 3 && (!a->proxy_host || !a->proxy_port))) {
    standin_complete(future, 1, standin_error(kProxyConfigError, "the proxy needs a host and a port"));
    return id;
  }
  {
    // standin_add takes the table lock while the future's lock is held. Code that takes both must
    // keep this order, or two threads could block each other.
    std::lock_guard lock(future->mutex);
    future->u64 = standin_add(a);
  }
  standin_complete(future, 0, {});
  return id;
}

uint64_t zulauth_fn_method_authenticator_connect(uint64_t handle) {
  auto [id, future] = standin_new_future();
  // Uses up the handle; the request then holds the reference.
  auto a = standin_take(handle);
  if (!a) {
    standin_complete(future, 1, standin_error(kConnection, "no such authenticator"));
    return id;
  }
  auto request = std::make_unique<Request>();
  request->authenticator = a;
  request->future = future;
  request->is_connect = true;
  standin_on_worker([r = std::shared_ptr<Request>(request.release())]() mutable {
    // standin_send wants sole ownership, which it later passes through libsoup, so the worker
    // gives it a copy of the request. The copy shares the authenticator and the future.
    standin_send(std::unique_ptr<Request>(new Request(*r)), "GET", "hello", std::nullopt, 10);
  });
  return id;
}

uint64_t zulauth_fn_method_authenticator_authenticate(uint64_t handle, ZulauthFfiBuffer username,
                                                      ZulauthFfiBuffer password) {
  auto [id, future] = standin_new_future();
  // Both arguments are read before the handle is looked up, so their buffers are freed even when
  // the handle is unknown.
  auto user = standin_optional_string_arg(username);
  auto pass = standin_optional_string_arg(password);
  auto a = standin_take(handle);
  if (!a) {
    standin_complete(future, 1, standin_error(kConnection, "no such authenticator"));
    return id;
  }
  nlohmann::json body = nlohmann::json::object();
  // A value that is absent is left out of the JSON, not sent as null; with neither, the body is
  // "{}".
  if (user) body["username"] = *user;
  if (pass) body["password"] = *pass;
  auto request = std::make_shared<Request>();
  request->authenticator = a;
  request->future = future;
  // An empty string counts as sent; only absent values do not.
  request->credentials_sent = user.has_value() || pass.has_value();
  standin_on_worker([request, text = body.dump()] {
    standin_send(std::unique_ptr<Request>(new Request(*request)), "POST", "sessions", text, 30);
  });
  return id;
}

ZulauthFfiBuffer zulauth_fn_method_authenticator_https_status(uint64_t handle, ZulauthFfiCallStatus *status) {
  status->code = 0;
  // Uses up the handle like the other methods. The local reference keeps the authenticator alive
  // while its fields are copied.
  auto a = standin_take(handle);
  StandinWriter w;
  std::optional<std::string> pem;
  GTlsCertificateFlags flags = static_cast<GTlsCertificateFlags>(0);
  if (a) {
    std::lock_guard lock(a->mutex);
    pem = a->certificate_pem;
    flags = a->certificate_flags;
  }
  w.optional_string(pem);
  // GIO's flags one to one, in the record's order.
  w.boolean(flags == 0);
  // Each flag becomes one boolean, and the order is part of the record. A wrong host name with an
  // unknown CA reads false, false, true, false, false, true, false, false.
  w.boolean(flags & G_TLS_CERTIFICATE_REVOKED);
  w.boolean(flags & G_TLS_CERTIFICATE_BAD_IDENTITY);
  w.boolean(flags & G_TLS_CERTIFICATE_NOT_ACTIVATED);
  w.boolean(flags & G_TLS_CERTIFICATE_EXPIRED);
  w.boolean(flags & G_TLS_CERTIFICATE_UNKNOWN_CA);
  w.boolean(flags & G_TLS_CERTIFICATE_INSECURE);
  w.boolean(flags & G_TLS_CERTIFICATE_GENERIC_ERROR);
  return standin_buffer(w.bytes);
}

uint64_t zulauth_fn_clone_authenticator(uint64_t handle, ZulauthFfiCallStatus *status) {
  status->code = 0;
  std::shared_ptr<Authenticator> a;
  {
    std::lock_guard lock(g_standin_mutex);
    auto it = g_standin_authenticators.find(handle);
    if (it != g_standin_authenticators.end()) a = it->second;
  }
  // The new handle shares the session and the recorded certificate with the old one; no second
  // authenticator is made.
  return a ? standin_add(a) : 0;
}

void zulauth_fn_free_authenticator(uint64_t handle, ZulauthFfiCallStatus *status) {
  // The authenticator is destroyed only if no other handle and no running request still refers to
  // it.
  status->code = 0;
  (void)standin_take(handle);
}

ZulauthFfiBuffer zulauth_buffer_from_bytes(ZulauthFfiBytes bytes, ZulauthFfiCallStatus *status) {
  status->code = 0;
  std::vector<std::uint8_t> copy;
  // Copies the bytes, so the caller keeps its own. With a length of 0 the pointer is not touched.
  if (bytes.len > 0) copy.assign(bytes.data, bytes.data + bytes.len);
  return standin_buffer(copy);
}

void zulauth_buffer_free(ZulauthFfiBuffer buffer, ZulauthFfiCallStatus *status) {
  status->code = 0;
  std::free(buffer.data);
}

// The result types share one poll; they differ only in the complete functions below.
void zulauth_future_poll_u64(uint64_t f, ZulauthFutureContinuation cb, uint64_t data) { standin_poll(f, cb, data); }
void zulauth_future_poll_void(uint64_t f, ZulauthFutureContinuation cb, uint64_t data) { standin_poll(f, cb, data); }
void zulauth_future_poll_buffer(uint64_t f, ZulauthFutureContinuation cb, uint64_t data) { standin_poll(f, cb, data); }

uint64_t zulauth_future_complete_u64(uint64_t id, ZulauthFfiCallStatus *status) {
  auto f = standin_future(id);
  // Fills the status first; the value is meaningful only with code 0. Completing leaves the future
  // in the table, so the caller still has to free it.
  standin_status(f, status);
  if (!f || status->code != 0) return 0;
  std::lock_guard lock(f->mutex);
  return f->u64;
}

void zulauth_future_complete_void(uint64_t id, ZulauthFfiCallStatus *status) { standin_status(standin_future(id), status); }

ZulauthFfiBuffer zulauth_future_complete_buffer(uint64_t id, ZulauthFfiCallStatus *status) {
  auto f = standin_future(id);
  standin_status(f, status);
  // A failure also returns an allocated buffer, so the caller can free the result without looking
  // at the code.
  if (!f || status->code != 0) return standin_buffer({});
  std::lock_guard lock(f->mutex);
  return standin_buffer(f->buffer);
}

// Freeing is the same for each result type, and it cancels a request that is still running.
void zulauth_future_free_u64(uint64_t id) { standin_free_future(id); }
void zulauth_future_free_void(uint64_t id) { standin_free_future(id); }
void zulauth_future_free_buffer(uint64_t id) { standin_free_future(id); }

}  // extern "C"

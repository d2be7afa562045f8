// The test server: the transport's HTTPS server with one WebSocket route,
// bound to 127.0.0.1 on a free port.
#include "zul/testing/server.hpp"

#include <gtest/gtest.h>

#include <wuk/wuk-http.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "wuk/capi/identity.hpp"
#include "wuk/capi/network_stream.hpp"
#include "quic/endpoints.h"
#include "wuk/runtime/main_context.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/server_name.h"
#include "wuk/stream/dyn_network_stream.h"

namespace zul::testing {

// Runs a local HTTPS server for tests and hands incoming streams, from its WebSocket route or from
// QUIC, to one replaceable handler. start builds the identity, listens, reads back the port and,
// when asked, starts a QUIC acceptor on the same port number. Both routes meet in on_stream, which
// counts the stream and calls the handler held in State. The server object, the WebSocket
// registration and the QUIC loop share State through shared_ptr, so a late callback still finds
// it. The lock guards the handler, while the count is atomic and needs no lock.
struct TestServer::State {
  std::mutex lock;
  StreamHandler handler;
  std::atomic<unsigned> accepted{0};
};

namespace {

// user_data points to a heap-held shared_ptr, not to State itself. The count goes up before the
// handler is looked up, so a stream that arrives with no handler set is still counted.
void on_stream(WukNetworkStream *stream, gpointer user_data) {
  auto *state = static_cast<std::shared_ptr<TestServer::State> *>(user_data)->get();
  state->accepted.fetch_add(1);
  StreamHandler handler;
  {
    // The handler is copied under the lock and called after it is released, so a handler may call
    // set_handler itself without deadlocking on the mutex.
    std::lock_guard l(state->lock);
    handler = state->handler;
  }
  if (handler) handler(stream);
}

// Drops one reference to State by deleting the heap-held shared_ptr. The HTTP server gets it as a
// destroy function; the QUIC path calls it directly.
void release_state(gpointer user_data) { delete static_cast<std::shared_ptr<TestServer::State> *>(user_data); }

}  // namespace

// The QUIC side: an acceptor whose streams a task on the runtime takes one
// at a time and hands, as network stream objects, to the handler on the
// server's main context.
struct TestServer::Quic {
  std::shared_ptr<wuk::quic::QuicAcceptor> acceptor;
  std::optional<wuk::rt::JoinHandle<void>> loop;
  // The task owns its own copy of the acceptor pointer, so dropping the member would not end it;
  // the abort does. loop stays empty until start has spawned the task.
  ~Quic() {
    if (loop) loop->abort();
  }
};

namespace {
// A port number free on 127.0.0.1 for both TCP and UDP at this moment: the
// kernel picks a free UDP port, and the TCP one of the same number must be
// free too, else another is tried. QUIC is served on the WebSocket port's
// number, and a TCP port picked alone is often taken in UDP on a machine
// running many QUIC tests at once. 0 when none was found.
std::uint16_t server_free_port_pair() {
  for (int attempt = 0; attempt < 32; ++attempt) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return 0;
    socklen_t len = sizeof a;
    // sin_port is still 0 here, which asks the kernel to choose. getsockname then writes the
    // chosen port into a, and the TCP bind below reuses it.
    if (bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(udp);
      return 0;
    }
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The UDP socket is still open at this point, so success means that both protocols had the
    // number at the same time.
    const bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (tcp >= 0) close(tcp);
    close(udp);
    if (free) return ntohs(a.sin_port);
  }
  return 0;
}

// The parameters are taken by value because they must live in the coroutine across its
// suspensions, after the caller's arguments are gone. The loop ends at the first accept error or
// when it is aborted.
wuk::rt::Task<void> quic_accept_loop(std::shared_ptr<wuk::quic::QuicAcceptor> acceptor,
                                     std::shared_ptr<TestServer::State> state, GMainContext *ctx) {
  // The context's reference goes with the loop, also when it is aborted.
  struct Unref {
    GMainContext *c;
    ~Unref() { g_main_context_unref(c); }
  } unref{ctx};
  for (;;) {
    auto accepting = acceptor->accept();
    auto s = co_await std::move(accepting);
    if (s.is_err()) break;
    wuk::capi::NetworkStreamFacts facts;
    // The facts are read before the stream is moved out below, which leaves s.value() null.
    facts.local_address = s.value()->local_address();
    facts.peer_address = s.value()->peer_address();
    facts.dgram_flow_stats = s.value()->dgram_flow_stats();
    // The stream is move-only; behind a shared_ptr the lambda can hold it through a copyable
    // pointer and move it out when it runs.
    auto stream = std::make_shared<std::unique_ptr<wuk::quic::QuicStream>>(std::move(s.value()));
    wuk::rt::invoke_on(ctx, [stream, facts = std::move(facts), state]() mutable {
      WukNetworkStream *object =
          wuk::capi::network_stream_from(wuk::transport::DynNetworkStream::quic(std::move(*stream)), std::move(facts));
      // on_stream expects the same user_data as on the WebSocket route, so a temporary heap-held
      // shared_ptr is made for the call and released right after it.
      gpointer data = new std::shared_ptr<TestServer::State>(state);
      on_stream(object, data);
      release_state(data);
      // Drops the reference made here once the handler returns. A handler that keeps the stream
      // must take its own, as the channel servers do with g_object_ref.
      g_object_unref(object);
    });
  }
}
}  // namespace

// The validity starts at not_before when given and at the present time otherwise; days is applied
// to that start in both branches.
wuk::tls::Identity localhost_identity(std::optional<std::int64_t> not_before, std::uint32_t days) {
  std::vector<wuk::tls::ServerName> names{wuk::tls::ServerName::parse("localhost").value(),
                                          wuk::tls::ServerName::parse("127.0.0.1").value()};
  auto start = wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(std::move(names));
  auto ready = not_before ? std::move(start).with_not_before(wuk::tls::UtcTime{*not_before, 0}).with_offset_days(days)
                          : std::move(start).with_not_before_now_utc().with_offset_days(days);
  return std::move(ready).value().build();
}

// Each name must parse as a server name, since value() is taken without a check. start uses this
// for ::1, which localhost_identity does not list.
wuk::tls::Identity identity_for_names(const std::vector<std::string> &names) {
  std::vector<wuk::tls::ServerName> parsed;
  for (const auto &n : names) parsed.push_back(wuk::tls::ServerName::parse(n).value());
  return wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(std::move(parsed))
      .with_not_before_now_utc()
      .with_offset_days(1)
      .value()
      .build();
}

// Null is returned for an unsupported host, QUIC on ::1, a refused configuration or a failed
// listen. A missing port or a refused QUIC acceptor is reported the same way, but the server is
// still returned.
std::unique_ptr<TestServer> TestServer::start(TestServerOptions options) {
  const bool v6 = options.host == "::1";
  wuk::tls::Identity identity = options.identity           ? std::move(*options.identity)
                                : v6                       ? identity_for_names({"localhost", "127.0.0.1", "::1"})
                                                           : localhost_identity();
  std::unique_ptr<TestServer> self(new TestServer());
  // The digest and the DER bytes are copied out now, because identity is moved into the HTTPS
  // configuration further down.
  const auto &ee = identity.chain().end_entity();
  self->fingerprint_ = ee.digest();
  self->certificate_der_.assign(ee.der().begin(), ee.der().end());
  self->state_ = std::make_shared<State>();

  std::optional<wuk::tls::Identity> quic_identity;
  // Cloned before identity is moved away, so HTTPS and QUIC both present the certificate whose
  // fingerprint was stored above.
  if (options.quic) quic_identity.emplace(identity.clone_identity());
  // The failure goes to the caller's text, or fails the calling test.
  auto failed = [&options](const std::string &why) {
    if (options.error)
      *options.error = why;
    else
      ADD_FAILURE() << "test server " << why;
  };
  if (!v6 && options.host != "127.0.0.1") {
    failed("listens on 127.0.0.1 or ::1, not " + options.host);
    return nullptr;
  }
  if (v6 && options.quic) {
    failed("serves QUIC on 127.0.0.1 only");
    return nullptr;
  }
  if (options.quic && options.port == 0) options.port = server_free_port_pair();
  const std::string address = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(options.port);
  const char *bind[] = {address.c_str(), nullptr};
  GError *error = nullptr;
  WukHttpServerConfig *config =
      wuk_http_server_config_new(bind, wuk::capi::identity_from(std::move(identity)), nullptr, nullptr, nullptr, &error);
  if (!config) {
    failed(std::string("configuration refused: ") + error->message);
    g_error_free(error);
    return nullptr;
  }
  WukHttpServer *server = wuk_http_server_new(config);
  // The registration owns its own heap-held shared_ptr to State, which release_state deletes when
  // the server drops the route.
  wuk_http_server_add_websocket_handler(server, options.path.c_str(), on_stream,
                                        new std::shared_ptr<State>(self->state_), release_state, nullptr, nullptr,
                                        nullptr);
  if (options.resource_handler) {
    using ResourceFn = std::function<void(WukHttpRequest *)>;
    // The C interface takes plain function pointers, so the std::function moves to the heap as
    // user data and the last lambda deletes it. The unary plus turns a captureless lambda into
    // such a pointer.
    wuk_http_server_add_handler(
        server, "/resource", WUK_HTTP_PATH_MATCH_RECURSIVE,
        +[](WukHttpRequest *r, gpointer data) { (*static_cast<ResourceFn *>(data))(r); },
        new ResourceFn(std::move(options.resource_handler)), +[](gpointer data) { delete static_cast<ResourceFn *>(data); });
  }
  if (options.auth_handler) {
    using AuthFn = std::function<void(WukHttpRequest *)>;
    wuk_http_server_add_handler(
        server, "/zulauth/v1", WUK_HTTP_PATH_MATCH_RECURSIVE,
        +[](WukHttpRequest *r, gpointer data) { (*static_cast<AuthFn *>(data))(r); },
        new AuthFn(std::move(options.auth_handler)), +[](gpointer data) { delete static_cast<AuthFn *>(data); });
  }
  if (!wuk_http_server_listen(server, &error)) {
    failed(std::string("cannot listen: ") + error->message);
    g_error_free(error);
    // server_ is not set yet, so the destructor of self returns early and this is the place that
    // drops the server.
    g_object_unref(server);
    return nullptr;
  }
  // The bound port is read back because the requested one may have been 0.
  GList *addresses = wuk_http_server_local_addresses(server);
  if (addresses)
    self->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addresses->data));
  g_list_free_full(addresses, g_object_unref);
  self->server_ = server;
  if (self->port_ == 0) failed("has no local address");
  if (quic_identity && self->port_ != 0) {
    auto cfg = wuk::quic::QuicAcceptorConfigBuilder::with_bind_addr(
                   wuk::net::BindSocketAddr::v4(wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), self->port_)))
                   .with_identity(std::move(*quic_identity))
                   .build();
    if (options.quic_probe_protocol_only) cfg.set_supported_alpns({wuk::quic::ApplicationProtocol::WukProbe});
    // Blocks until the acceptor exists, so a failed QUIC setup is known before start returns.
    auto acceptor = wuk::rt::runtime().block_on(wuk::quic::QuicAcceptor::create(std::move(cfg)));
    if (acceptor.is_err()) {
      failed("cannot accept QUIC: " + acceptor.error().display());
      return self;
    }
    self->quic_ = std::make_shared<Quic>();
    self->quic_->acceptor = acceptor.value();
    // This is the context of the thread that called start, and the QUIC handlers run on it. The
    // reference passes to the loop, whose Unref gives it back.
    GMainContext *ctx = g_main_context_ref_thread_default();
    self->quic_->loop.emplace(wuk::rt::runtime().spawn(quic_accept_loop(acceptor.value(), self->state_, ctx)));
  }
  return self;
}

TestServer::~TestServer() {
  if (!server_) return;
  wuk_http_server_close(server_);
  g_object_unref(server_);
}

// Affects later streams; a call already copied out in on_stream goes on with the old handler.
void TestServer::set_handler(StreamHandler handler) {
  std::lock_guard l(state_->lock);
  state_->handler = std::move(handler);
}

std::string TestServer::fingerprint_text() const { return fingerprint_.fmt(wuk::tls::DigestFormat::Hex); }

unsigned TestServer::accepted() const { return state_->accepted.load(); }

}  // namespace zul::testing

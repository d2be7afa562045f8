// The connector against real peers on loopback: our test server over
// WebSocket/TLS (pinned by the known-hosts store, or refused with the chain
// and one flag), unreachable and silent servers (the connect budget,
// cancellation), the builds that fail before any stream, the QUIC path
// against the test server's QUIC side (pinned, and refused unpinned), and the proxy routes through tinyproxy and
// dante.
#include <gtest/gtest.h>

#include <wuk/wuk-stream.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <zul/session/connector.hpp>
#include <zul/session/status.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/process.hpp>
#include <zul/testing/server.hpp>

using namespace zul::session;
using namespace std::chrono_literals;
using zul::testing::TestServer;

namespace {

// One day in microseconds (24 * 3600 * 1'000'000), the unit of g_get_real_time(). The value does
// not fit in 32 bits, so the type is 64-bit, and products such as 32 * kDayUs are computed in that
// width as well.
constexpr std::int64_t kDayUs = 86'400'000'000;

// The outcome of one build(): its callback sets either the connector or the error. The error is a
// raw pointer released from the result and belongs to this struct, so tests pass the struct by
// reference only; a copy would free the same error twice.
struct BuildResult {
  std::optional<Connector> connector;
  GError *error = nullptr;
  ~BuildResult() {
    if (error) g_error_free(error);
  }
};

// The outcome of one connect, owning one reference to the stream and the error, if set. A test
// that declares it inside a loop drops its stream at the end of each round. `done` lives here
// because the callback receives only a pointer to this struct.
struct ConnectResult {
  bool done = false;
  WukNetworkStream *stream = nullptr;
  GError *error = nullptr;
  ~ConnectResult() {
    if (stream) g_object_unref(stream);
    if (error) g_error_free(error);
  }
};

// Turns the connector's asynchronous calls into blocking ones by running loop_ until their
// callbacks have fired. The test server is driven by the same waits, so client and server make
// progress together on the test's thread of control.
class ConnectorConnect : public ::testing::Test {
 protected:
  void build(ConnectorSettings settings, BuildResult &out) {
    bool done = false;
    struct Ctx {
      BuildResult *out;
      bool *done;
    } ctx{&out, &done};
    // The lambda becomes a plain C callback and so cannot capture anything; its state travels
    // through the gpointer. `ctx` and `done` live in this stack frame, and the wait below keeps
    // the frame in place until the callback has used them.
    Connector::create_async(
        std::move(settings), nullptr,
        [](GObject *, GAsyncResult *res, gpointer data) {
          auto *c = static_cast<Ctx *>(data);
          auto built = Connector::create_finish(res);
          // Moving out of the result leaves exactly one owner: the connector goes into the
          // optional, while release() hands the bare GError to BuildResult, whose destructor frees
          // it.
          if (built.is_ok()) c->out->connector = std::move(built).value();
          else c->out->error = std::move(built).error().release();
          *c->done = true;
        },
        &ctx);
    // The 20s limit lies well above the 5s and 300ms budgets the tests set, so a connect that
    // hangs is ended by the connector's own timeout and shows its error, not by this wait.
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
  }

  // Starts one connect and runs the loop until it has ended either way; a failed connect is not a
  // test failure here, since many tests expect one. The caller inspects `out`, which must outlive
  // the call because the callback writes straight into it.
  void connect(const Connector &connector, ConnectResult &out, GCancellable *cancellable = nullptr,
               const char *name = "main") {
    connector.connect_async(
        name, cancellable,
        [](GObject *, GAsyncResult *res, gpointer data) {
          auto *o = static_cast<ConnectResult *>(data);
          auto stream = Connector::connect_finish(res);
          if (stream.is_ok()) o->stream = std::move(stream).value().release();
          else o->error = std::move(stream).error().release();
          o->done = true;
        },
        &out);
    ASSERT_TRUE(loop_.run_until([&] { return out.done; }, 20s));
  }

  // The test server's certificate recorded for `host` at the store's clock.
  void trust(CertificateStore &store, const TestServer &server, const std::string &host) {
    // Uses the very certificate the server presents, taken in DER form, so the store entry matches
    // that server and no other. Tests call this before handing the store to to(), which receives
    // it by value.
    auto cert = Certificate::from_der(server.certificate_der());
    ASSERT_TRUE(cert.is_ok()) << cert.error()->message;
    store.add(host, cert.value(), false);
  }

  // By address: the server listens on 127.0.0.1 only, and "localhost" may
  // resolve to ::1 first.
  ConnectorSettings to(const TestServer &server, std::optional<CertificateStore> store,
                       std::string host = "127.0.0.1") {
    // A null store and an empty one are different inputs: with std::nullopt only the platform
    // check can accept the server, while a store without a matching entry leads to a refusal with
    // UNKNOWN_CA.
    ConnectorSettings s;
    s.host = std::move(host);
    s.port = server.port();
    s.certificate_store = std::move(store);
    s.connect_timeout = 5s;
    return s;
  }

  // Keeps the streams the server accepts open for the test's length.
  void keep_accepted(TestServer &server) {
    // The extra reference keeps the stream alive after the handler returns. The handler writes to
    // the fixture, which works because each server is a local of a test body and is gone before
    // the fixture is.
    server.set_handler([this](WukNetworkStream *s) { accepted_.push_back(WUK_NETWORK_STREAM(g_object_ref(s))); });
  }
  void TearDown() override {
    // Runs after the test body, so the server and connector locals are already destroyed, but
    // before the members are, so the streams are released while loop_ still exists.
    for (auto *s : accepted_) g_object_unref(s);
  }

  zul::testing::MainLoop loop_;
  std::vector<WukNetworkStream *> accepted_;
};

TEST_F(ConnectorConnect, PinnedCertificateOpensANamedStreamAtTheWebPath) {
  // The configured path is a prefix to which the connector adds "/ws": no path gives "/ws", and
  // "/gateway" gives "/gateway/ws". The server listens on the full path, so a wrongly joined one
  // would fail the connect as well as the URL comparison.
  struct Case {
    std::optional<std::string> web_path;
    const char *server_path;
  } cases[] = {{std::nullopt, "/ws"}, {"/gateway", "/gateway/ws"}, {"/a/b", "/a/b/ws"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server_path);
    zul::testing::TestServerOptions options;
    options.path = c.server_path;
    auto server = TestServer::start(std::move(options));
    ASSERT_TRUE(server);
    keep_accepted(*server);
    auto store = CertificateStore::new_transient();
    trust(store, *server, "127.0.0.1");
    auto settings = to(*server, store);
    settings.web_url_path = c.web_path;
    BuildResult built;
    build(std::move(settings), built);
    // Google Test evaluates the streamed message only when the assertion fails. That is why
    // built.error, null after a successful build, can be dereferenced here; the same holds for
    // r.error below.
    ASSERT_TRUE(built.connector) << built.error->message;
    EXPECT_STREQ(built.connector->kind_name(), "WebSocket");
    EXPECT_EQ(built.connector->url(), "wss://127.0.0.1:" + std::to_string(server->port()) + c.server_path);
    // Building contacts no server over TLS, so there is no certificate to report until the first
    // connect.
    EXPECT_FALSE(built.connector->peer_certificate().certificate);

    ConnectResult r;
    connect(*built.connector, r, nullptr, "main");
    ASSERT_TRUE(r.stream) << r.error->message;
    // The name comes back as a string the caller must free, hence the g_free() after the
    // comparison.
    char *name = wuk_stream_name(WUK_STREAM(r.stream));
    EXPECT_STREQ(name, "main");
    g_free(name);
    PeerCertificate peer = built.connector->peer_certificate();
    ASSERT_TRUE(peer.certificate);
    EXPECT_EQ(peer.certificate->digest(), server->fingerprint());
    // An accepted certificate is kept as well, with no flags. Callers therefore have to look at
    // the flags or the error, not at the mere presence of a certificate, to tell acceptance from
    // refusal.
    EXPECT_TRUE(peer.flags.is_empty());
    // The client may finish before the server has counted the stream, so the count is awaited with
    // the loop running; a plain comparison here would depend on timing.
    EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 1; }));
  }
}

TEST_F(ConnectorConnect, Ipv6HostWithOrWithoutBracketsReachesTheServer) {
  zul::testing::TestServerOptions options;
  options.host = "::1";
  auto server = TestServer::start(std::move(options));
  ASSERT_TRUE(server);
  keep_accepted(*server);
  // As a typed address has it, and bare as a connection file may.
  for (const char *host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    auto store = CertificateStore::new_transient();
    // The store entry is made for the bare address in both rounds. The connect with "[::1]" can
    // only match it if the brackets are removed before the lookup, while the URL must carry them
    // in both rounds.
    trust(store, *server, "::1");
    BuildResult built;
    build(to(*server, store, host), built);
    ASSERT_TRUE(built.connector) << built.error->message;
    EXPECT_EQ(built.connector->url(), "wss://[::1]:" + std::to_string(server->port()) + "/ws");
    ConnectResult r;
    connect(*built.connector, r);
    ASSERT_TRUE(r.stream) << r.error->message;
  }
  // The server outlives both rounds and its count adds up: one stream for the bracketed host and
  // one for the bare host make 2.
  EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 2; }));
}

TEST_F(ConnectorConnect, EveryConnectOpensItsOwnStream) {
  auto server = TestServer::start();
  ASSERT_TRUE(server);
  keep_accepted(*server);
  auto store = CertificateStore::new_transient();
  trust(store, *server, "127.0.0.1");
  BuildResult built;
  build(to(*server, store), built);
  ASSERT_TRUE(built.connector);
  ConnectResult a, b;
  connect(*built.connector, a, nullptr, "main");
  // The completion-function form, as the connection uses it.
  built.connector->connect("display", nullptr, [&b](WukNetworkStream *stream, GError *error) {
    // This form passes raw pointers that the callback takes over. Storing them in `b` is enough,
    // as its destructor releases whichever one is set.
    b.stream = stream;
    b.error = error;
    b.done = true;
  });
  ASSERT_TRUE(loop_.run_until([&] { return b.done; }));
  ASSERT_TRUE(a.stream && b.stream);
  // Both streams are alive at this point, so different pointers do mean different streams; had the
  // first been released, its address could have been used again.
  EXPECT_NE(a.stream, b.stream);
  char *name = wuk_stream_name(WUK_STREAM(b.stream));
  EXPECT_STREQ(name, "display");
  g_free(name);
  EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 2; }));
}

// A refused certificate: the connect fails as a TLS error, and the
// certificate the server presented reaches the caller with exactly one flag.
TEST_F(ConnectorConnect, RefusedCertificateReachesTheCallerWithItsFlag) {
  std::int64_t now_us = g_get_real_time();
  // The store reads the time through this reference, so assigning now_us moves its clock at once,
  // even after the store was made. That lets an entry grow old without waiting.
  auto clock = [&now_us] { return now_us; };
  const std::int64_t now_s = g_get_real_time() / G_USEC_PER_SEC;
  // The two validity cases also run with nothing trusted, yet expect the date flag alone: EXPIRED
  // or NOT_ACTIVATED takes the place of UNKNOWN_CA and is not added to it. The start offsets are
  // in seconds, so -10 * 86400 lies ten days back, while the store age is in microseconds.
  struct Case {
    const char *what;
    std::int64_t not_before_offset_s;  // validity starts this far from now
    const char *trusted_host;  // store entry for this host, or none
    std::int64_t store_age_us;  // how long ago the entry was recorded
    std::uint32_t flag;
  } cases[] = {
      {"self-signed, nothing trusted", 0, nullptr, 0, CertificateFlags::UNKNOWN_CA},
      {"expired", -10 * 86400, nullptr, 0, CertificateFlags::EXPIRED},
      {"not yet valid", 5 * 86400, nullptr, 0, CertificateFlags::NOT_ACTIVATED},
      {"trusted for another host only", 0, "other.example", 0, CertificateFlags::UNKNOWN_CA},
      {"store entry older than 31 days", 0, "127.0.0.1", 32 * kDayUs, CertificateFlags::UNKNOWN_CA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zul::testing::TestServerOptions options;
    // An offset of 0 keeps the server's default identity; only the two date cases need a
    // certificate with a chosen start.
    if (c.not_before_offset_s != 0)
      options.identity = zul::testing::localhost_identity(now_s + c.not_before_offset_s, 2);
    auto server = TestServer::start(std::move(options));
    ASSERT_TRUE(server);
    // The order matters: the clock is set back first, trust() then records the entry at that past
    // moment, and the clock returns to the present before the connect. For the last case the entry
    // lies 32 * 86'400'000'000 us back, 32 days, one more than the store honours. With an age of 0
    // both settings are the present.
    now_us = g_get_real_time() - c.store_age_us;
    auto store = CertificateStore::new_transient(clock);
    if (c.trusted_host) trust(store, *server, c.trusted_host);
    now_us = g_get_real_time();
    BuildResult built;
    build(to(*server, store), built);
    ASSERT_TRUE(built.connector);
    ConnectResult r;
    connect(*built.connector, r);
    EXPECT_FALSE(r.stream);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(connection_error_code(r.error), ConnectionError::TlsError) << r.error->message;
    PeerCertificate peer = built.connector->peer_certificate();
    ASSERT_TRUE(peer.certificate);
    EXPECT_EQ(peer.certificate->digest(), server->fingerprint());
    // Compares the whole flag set, not a single bit, so a second flag reported beside the expected
    // one fails the case too.
    EXPECT_EQ(peer.flags, CertificateFlags(c.flag)) << peer.flags.display();
    // The client breaks off during the TLS handshake, before a WebSocket exists, so the server
    // never gets a stream to count.
    EXPECT_EQ(server->accepted(), 0u);
  }
}

}  // namespace

// The transport's test seam: the platform check trusts the CA certificates
// of this PEM file instead of the system's (an empty path restores them).
namespace wuk::tls::platform {
// Declared by hand in its own namespace, which is why the anonymous namespace is closed before and
// opened again after it: inside, this would declare a different function with no definition. The
// setting outlasts a single connect, so tests put it back with an empty path.
void set_trust_anchors_for_testing(std::string pem_path);
}

namespace {

// With the server's certificate as a trusted root, the platform check
// decides alone: a certificate naming the host is accepted without any
// pin, one naming another host is refused as a bad identity.
TEST_F(ConnectorConnect, PlatformTrustChecksTheName) {
  struct Case {
    const char *what;
    std::vector<std::string> names;
    std::optional<std::uint32_t> flag;  // none: accepted
  } cases[] = {
      {"names the address", {"localhost", "127.0.0.1"}, std::nullopt},
      {"names another host", {"localhost"}, CertificateFlags::BAD_IDENTITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zul::testing::TestServerOptions options;
    options.identity = zul::testing::identity_for_names(c.names);
    auto server = TestServer::start(std::move(options));
    ASSERT_TRUE(server);
    keep_accepted(*server);
    zul::testing::TempDir dir("zul-anchor");
    const auto pem = dir.path() / "root.pem";
    {
      auto cert = wuk::tls::Certificate::with_der(server->certificate_der());
      ASSERT_TRUE(cert.is_ok());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file. The complete PEM is therefore on disk before its path is passed on below.
      std::ofstream(pem) << cert.value().to_pem();
    }
    wuk::tls::platform::set_trust_anchors_for_testing(pem.string());
    BuildResult built;
    // No store at all, so no pin can accept the certificate and the result comes from the platform
    // check alone.
    build(to(*server, std::nullopt), built);
    ASSERT_TRUE(built.connector);
    ConnectResult r;
    connect(*built.connector, r);
    // Put back right after the connect and ahead of the checks on its outcome, because a failing
    // ASSERT_ leaves the test body at once and later tests would run with this root.
    wuk::tls::platform::set_trust_anchors_for_testing("");
    PeerCertificate peer = built.connector->peer_certificate();
    ASSERT_TRUE(peer.certificate);
    EXPECT_EQ(peer.certificate->digest(), server->fingerprint());
    if (!c.flag) {
      EXPECT_TRUE(r.stream) << r.error->message;
      EXPECT_TRUE(peer.flags.is_empty()) << peer.flags.display();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(connection_error_code(r.error), ConnectionError::TlsError) << r.error->message;
      EXPECT_EQ(peer.flags, CertificateFlags(*c.flag)) << peer.flags.display();
    }
  }
}

// An unreachable server: a network error, and the cell forgets the
// certificate an earlier connect had stored.
TEST_F(ConnectorConnect, UnreachableServerClearsTheCertificateCell) {
  auto server = TestServer::start();
  ASSERT_TRUE(server);
  BuildResult built;
  build(to(*server, std::nullopt), built);
  ASSERT_TRUE(built.connector);
  ConnectResult refused;
  // Nothing trusts this server, so the connect is refused; that is enough to fill the cell, since
  // a refused certificate is stored too. The same connector must be used again below, as the cell
  // belongs to it.
  connect(*built.connector, refused);
  ASSERT_TRUE(built.connector->peer_certificate().certificate);
  // Closing the server closes its port before it returns.
  server.reset();

  ConnectResult r;
  connect(*built.connector, r);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(connection_error_code(r.error), ConnectionError::NetworkIoError) << r.error->message;
  PeerCertificate peer = built.connector->peer_certificate();
  EXPECT_FALSE(peer.certificate);
  EXPECT_TRUE(peer.flags.is_empty());
}

// A listener that accepts TCP but never answers the TLS handshake.
struct SilentListener {
  // Relies on the kernel completing TCP connections for a listening socket even though accept() is
  // never called. The client gets through connect(), sends its first TLS bytes and then waits for
  // an answer that does not come.
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind() pick a free one. getsockname()
    // reads the choice back, and ntohs() turns it into host order, as the settings expect it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 16);
  }
  ~SilentListener() { close(fd); }
};

TEST_F(ConnectorConnect, SilentServerEndsWithinTheConnectBudget) {
  SilentListener silent;
  ConnectorSettings s;
  s.host = "127.0.0.1";
  s.port = silent.port;
  s.connect_timeout = 300ms;
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector);
  const auto start = std::chrono::steady_clock::now();
  ConnectResult r;
  connect(*built.connector, r);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  // The budget ran out inside the TLS handshake: a handshake failure.
  EXPECT_EQ(connection_error_code(r.error), ConnectionError::TlsError) << r.error->message;
  // Ten times the 300ms budget: loose enough for a slow machine, yet tight enough to show that the
  // configured budget ended the connect and not the 20s wait in connect().
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(built.connector->peer_certificate().certificate);
}

TEST_F(ConnectorConnect, CancelledConnectReportsCancellation) {
  SilentListener silent;
  ConnectorSettings s;
  s.host = "127.0.0.1";
  s.port = silent.port;
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector);
  GCancellable *cancellable = g_cancellable_new();
  // A source made by hand can be attached to the loop's own context; g_timeout_add() would attach
  // it to the global default one. The 100ms delay lets the connect get under way first, so the
  // cancellation hits a running handshake.
  GSource *timer = g_timeout_source_new(100);
  g_source_set_callback(
      timer,
      [](gpointer c) {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, loop_.context());
  const auto start = std::chrono::steady_clock::now();
  ConnectResult r;
  connect(*built.connector, r, cancellable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(r.error);
  // Cancellation keeps GIO's own domain and code and is not turned into a ConnectionError, so a
  // caller can tell its own cancellation from a failed handshake.
  EXPECT_TRUE(g_error_matches(r.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << r.error->message;
  // The timer holds the cancellable as a bare pointer, so it is destroyed before the cancellable's
  // reference is dropped. If it has already fired and removed itself, g_source_destroy() does
  // nothing; the unref gives back the reference from its creation.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
}

TEST_F(ConnectorConnect, BuildFailuresEndBeforeAnyConnector) {
  auto http_proxy = [](const char *host) {
    return Proxy::make(ProxyType::Http, std::make_pair(std::string(host), std::uint16_t{3128}), std::nullopt,
                       std::nullopt);
  };
  // The names under .invalid are reserved and never resolve, so those cases do not depend on the
  // network. The server's name is looked up while building for both transports, and a proxy's name
  // likewise, so such mistakes show before any connect.
  struct Case {
    const char *what;
    const char *host;
    ZulTransportType transport;
    Proxy proxy;
  } cases[] = {
      {"unparsable endpoint", "bad host", ZUL_TRANSPORT_TYPE_WEBSOCKET, Proxy()},
      {"server name does not resolve (WebSocket)", "nonexistent.invalid", ZUL_TRANSPORT_TYPE_WEBSOCKET, Proxy()},
      {"server name does not resolve (QUIC)", "nonexistent.invalid", ZUL_TRANSPORT_TYPE_QUIC, Proxy()},
      {"explicit proxy does not resolve", "127.0.0.1", ZUL_TRANSPORT_TYPE_WEBSOCKET, http_proxy("proxy.invalid")},
      {"invalid proxy host name", "127.0.0.1", ZUL_TRANSPORT_TYPE_WEBSOCKET, http_proxy("bad proxy")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConnectorSettings s;
    s.host = c.host;
    s.port = 443;
    s.transport = c.transport;
    s.proxy = c.proxy;
    BuildResult built;
    build(std::move(s), built);
    EXPECT_FALSE(built.connector);
    ASSERT_TRUE(built.error);
    // Build errors stay out of the ZUL_CONNECTION_ERROR domain, which the connect tests expect for
    // TLS and network failures.
    EXPECT_NE(built.error->domain, ZUL_CONNECTION_ERROR) << built.error->message;
  }
}

TEST_F(ConnectorConnect, ProxyChoicesThatBuild) {
  // These cases only build and compare the URL, so nothing has to listen on 3128 or 443. The first
  // uses the same unresolvable server name that fails without a proxy: with one, the lookup is
  // left out and the name stays in the URL as given.
  struct Case {
    const char *what;
    const char *host;
    Proxy proxy;
    const char *url;
  } cases[] = {
      // Through a proxy the proxy resolves the server's name, not us.
      {"server name left to the proxy", "nonexistent.invalid",
       Proxy::make(ProxyType::Http, std::make_pair(std::string("127.0.0.1"), std::uint16_t{3128}), std::nullopt,
                   std::nullopt),
       "wss://nonexistent.invalid:443/ws"},
      {"explicit proxy without host is direct", "127.0.0.1",
       Proxy::make(ProxyType::Socksv5, std::nullopt, std::nullopt, std::nullopt), "wss://127.0.0.1:443/ws"},
      {"proxy credentials without password", "127.0.0.1",
       Proxy::make(ProxyType::Http, std::make_pair(std::string("127.0.0.1"), std::uint16_t{3128}),
                   std::string("user"), std::nullopt),
       "wss://127.0.0.1:443/ws"},
      {"IPv6 address in brackets", "[::1]", Proxy(), "wss://[::1]:443/ws"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConnectorSettings s;
    s.host = c.host;
    s.port = 443;
    s.proxy = c.proxy;
    BuildResult built;
    build(std::move(s), built);
    ASSERT_TRUE(built.connector) << built.error->message;
    EXPECT_EQ(built.connector->url(), c.url);
  }
}

TEST_F(ConnectorConnect, QuicPathOpensAStreamOnTheTestServer) {
  zul::testing::TestServerOptions options;
  options.quic = true;
  auto server = TestServer::start(std::move(options));
  ASSERT_TRUE(server);
  // Checked apart, so that a server which came up without its QUIC side is reported here and not
  // as a puzzling connect failure further down.
  ASSERT_TRUE(server->serves_quic());
  keep_accepted(*server);
  auto store = CertificateStore::new_transient();
  trust(store, *server, "127.0.0.1");
  auto s = to(*server, store);
  s.transport = ZUL_TRANSPORT_TYPE_QUIC;
  s.alpn_versions = "Fwx10, Zul20Basic";
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector) << built.error->message;
  EXPECT_STREQ(built.connector->kind_name(), "QUIC");
  ConnectResult r;
  connect(*built.connector, r, nullptr, "main");
  ASSERT_TRUE(r.stream) << r.error->message;
  char *name = wuk_stream_name(WUK_STREAM(r.stream));
  EXPECT_STREQ(name, "main");
  g_free(name);
  EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 1; }));
  // A second connect: another stream on the same connection.
  ConnectResult again;
  connect(*built.connector, again, nullptr, "second");
  ASSERT_TRUE(again.stream) << again.error->message;
  // The count is of streams, not connections: both came over one QUIC connection, and the server
  // still reports 2.
  EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 2; }));
}

TEST_F(ConnectorConnect, QuicPathRefusesAnUntrustedCertificate) {
  zul::testing::TestServerOptions options;
  options.quic = true;
  auto server = TestServer::start(std::move(options));
  ASSERT_TRUE(server);
  // The store is present but empty, and the build still succeeds; trust is decided only when the
  // connect meets the server's certificate.
  auto s = to(*server, CertificateStore::new_transient());
  s.transport = ZUL_TRANSPORT_TYPE_QUIC;
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector) << built.error->message;
  ConnectResult r;
  connect(*built.connector, r);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.stream);
  // A TLS failure with the refused certificate, as over the WebSocket: the
  // viewer offers it to the person (taken for a network error, the connect
  // was retried and failed without a prompt).
  EXPECT_EQ(connection_error_code(r.error), ConnectionError::TlsError) << r.error->message;
  PeerCertificate peer = built.connector->peer_certificate();
  ASSERT_TRUE(peer.certificate);
  EXPECT_EQ(peer.certificate->digest(), server->fingerprint());
}

// A server that ends the QUIC handshake with an alert (here: none of the
// client's application protocols) fails the connect as a TLS error, as every
// handshake failure does, although it accepted the server's certificate.
TEST_F(ConnectorConnect, QuicServerAlertIsATlsError) {
  zul::testing::TestServerOptions options;
  options.quic = true;
  options.quic_probe_protocol_only = true;
  auto server = TestServer::start(std::move(options));
  ASSERT_TRUE(server);
  auto store = CertificateStore::new_transient();
  // The certificate has to be trusted here. Otherwise the client's own refusal would also give a
  // TlsError, and the test would pass without the server's alert ever playing a part.
  trust(store, *server, "127.0.0.1");
  auto s = to(*server, store);
  s.transport = ZUL_TRANSPORT_TYPE_QUIC;
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector) << built.error->message;
  ConnectResult r;
  connect(*built.connector, r);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.stream);
  EXPECT_EQ(connection_error_code(r.error), ConnectionError::TlsError) << r.error->message;
}

TEST_F(ConnectorConnect, BoxedHandleSharesTheConnector) {
  ConnectorSettings s;
  s.host = "127.0.0.1";
  s.port = 4433;
  s.transport = ZUL_TRANSPORT_TYPE_QUIC;
  BuildResult built;
  build(std::move(s), built);
  ASSERT_TRUE(built.connector);
  EXPECT_STREQ(g_type_name(zul_connector_get_type()), "ZulConnector");
  // The count of owners before any boxing, to compare with at the end. No server is needed, as
  // nothing connects.
  const long before = built.connector->inner().use_count();
  ZulConnector *boxed = to_boxed(*built.connector);
  auto *copy = static_cast<ZulConnector *>(g_boxed_copy(zul_connector_get_type(), boxed));
  EXPECT_EQ(from_boxed(copy).inner(), built.connector->inner());
  // The original handle is freed first on purpose: the copy must hold its own share of the
  // connector and still lead to the same inner object afterwards.
  g_boxed_free(zul_connector_get_type(), boxed);
  EXPECT_EQ(from_boxed(copy).inner(), built.connector->inner());
  g_boxed_free(zul_connector_get_type(), copy);
  // Both handles are freed, so the count must be back at its starting value; a higher one would
  // mean that a copy or a conversion kept a reference.
  EXPECT_EQ(built.connector->inner().use_count(), before);
}

// A system proxy choice for which the system names no proxy connects directly.
TEST_F(ConnectorConnect, SystemProxyNamingNoneIsDirect) {
  // Any of these variables may make the system name a proxy, and the case tested here would not
  // arise, so the test is skipped. A variable set to an empty string counts as not set.
  for (const char *v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    if (const char *set = std::getenv(v); set && *set) GTEST_SKIP() << v << " is set: the system names a proxy";
  auto server = TestServer::start();
  ASSERT_TRUE(server);
  keep_accepted(*server);
  auto store = CertificateStore::new_transient();
  trust(store, *server, "127.0.0.1");
  auto settings = to(*server, store);
  settings.proxy = Proxy::make(ProxyType::System, std::nullopt, std::nullopt, std::nullopt);
  BuildResult built;
  build(std::move(settings), built);
  ASSERT_TRUE(built.connector) << built.error->message;
  ConnectResult r;
  connect(*built.connector, r);
  EXPECT_TRUE(r.stream) << r.error->message;
}

// ---- proxy routes through real proxies -------------------------------------

constexpr const char *kProxyUser = "zuluser";
// The same pair goes into tinyproxy's BasicAuth line and into the cases that must connect, so the
// two sides cannot drift apart.
constexpr const char *kProxyPassword = "zul-proxy-pw";

std::unique_ptr<zul::testing::Process> start_tinyproxy(const std::filesystem::path &dir, std::uint16_t port) {
  std::ofstream conf(dir / "tinyproxy.conf");
  conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
       << "LogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \""
       << (dir / "tinyproxy.pid").string() << "\"\nBasicAuth " << kProxyUser << " " << kProxyPassword << "\n";
  // Closed explicitly so that the buffered text is on disk before the child process reads it. The
  // -d option keeps tinyproxy in the foreground, so the Process object holds the proxy itself and
  // not a parent that exits after forking.
  conf.close();
  return std::make_unique<zul::testing::Process>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir);
}

std::unique_ptr<zul::testing::Process> start_dante(const std::filesystem::path &dir, std::uint16_t port) {
  std::ofstream conf(dir / "danted.conf");
  // The external address is the loopback one, because that is where the test server listens. No
  // method asks for credentials, which matches the SOCKS5 case without user and password.
  conf << "logoutput: " << (dir / "danted.log").string() << "\ninternal: 127.0.0.1 port = " << port
       << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
       << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  conf.close();
  return std::make_unique<zul::testing::Process>(
      std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                               (dir / "danted.pid").string()},
      dir);
}

// stunnel with a certificate for 127.0.0.1 (made by the OpenSSL command
// line, trusted as the platform's root for the test) in front of tinyproxy.
std::unique_ptr<zul::testing::Process> start_stunnel(const std::filesystem::path &dir, std::uint16_t port,
                                                     std::uint16_t tinyproxy_port) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  // Without a certificate there is nothing to start, so the caller gets a null pointer and has to
  // check it before waiting for the port.
  if (std::system(cmd.c_str()) != 0) return nullptr;
  // From here on the platform check trusts this certificate, which the connector needs for its TLS
  // session with the proxy. The test server behind it is still accepted through its store entry.
  // The caller puts the system's roots back.
  wuk::tls::platform::set_trust_anchors_for_testing((dir / "cert.pem").string());
  std::ofstream conf(dir / "stunnel.conf");
  conf << "foreground = yes\npid =\noutput = " << (dir / "stunnel.log").string() << "\n[proxy]\naccept = 127.0.0.1:"
       << port << "\nconnect = 127.0.0.1:" << tinyproxy_port << "\ncert = " << (dir / "cert.pem").string()
       << "\nkey = " << (dir / "key.pem").string() << "\n";
  conf.close();
  return std::make_unique<zul::testing::Process>(std::vector<std::string>{"stunnel4", (dir / "stunnel.conf").string()},
                                                 dir);
}

TEST_F(ConnectorConnect, ProxyRoutes) {
  struct Case {
    const char *what;
    ProxyType type;
    std::optional<std::string> user, password;
    bool connects;
  } cases[] = {
      {"HTTP CONNECT with Basic credentials", ProxyType::Http, kProxyUser, kProxyPassword, true},
      {"HTTP CONNECT with a wrong password", ProxyType::Http, kProxyUser, "wrong", false},
      {"HTTPS proxy with Basic credentials", ProxyType::Https, kProxyUser, kProxyPassword, true},
      {"SOCKS5", ProxyType::Socksv5, std::nullopt, std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> programs;
    if (c.type == ProxyType::Socksv5) programs = {"danted"};
    if (c.type == ProxyType::Http) programs = {"tinyproxy"};
    if (c.type == ProxyType::Https) programs = {"tinyproxy", "stunnel4", "openssl"};
    bool missing = false;
    for (const auto &program : programs) {
      // A missing program counts as a failure and not as a skip, but only this route is given up:
      // all missing programs are listed first, then the loop goes on to the next case.
      if (zul::testing::have_program(program)) continue;
      ADD_FAILURE() << program << " is not installed (scripts/deps/tests/connector.txt): route not tested";
      missing = true;
    }
    if (missing) continue;
    zul::testing::TempDir dir("zul-proxy");
    const std::uint16_t proxy_port = zul::testing::free_port();
    // Declared after `dir`, so the proxies are destroyed before the directory that holds their
    // configuration, logs and pid files.
    std::vector<std::unique_ptr<zul::testing::Process>> proxies;
    if (c.type == ProxyType::Socksv5) {
      proxies.push_back(start_dante(dir.path(), proxy_port));
    } else if (c.type == ProxyType::Http) {
      proxies.push_back(start_tinyproxy(dir.path(), proxy_port));
    } else {
      // The HTTPS route has two hops: the connector speaks TLS to stunnel on proxy_port, and
      // stunnel passes the plain CONNECT request to tinyproxy on this second port. tinyproxy must
      // be listening first, since stunnel has nothing to forward to without it.
      const std::uint16_t tinyproxy_port = zul::testing::free_port();
      proxies.push_back(start_tinyproxy(dir.path(), tinyproxy_port));
      ASSERT_TRUE(zul::testing::wait_listening(tinyproxy_port)) << "tinyproxy did not start";
      proxies.push_back(start_stunnel(dir.path(), proxy_port, tinyproxy_port));
      ASSERT_TRUE(proxies.back()) << "no certificate for stunnel";
    }
    ASSERT_TRUE(zul::testing::wait_listening(proxy_port)) << programs.back() << " did not start";

    auto server = TestServer::start();
    ASSERT_TRUE(server);
    keep_accepted(*server);
    auto store = CertificateStore::new_transient();
    trust(store, *server, "127.0.0.1");
    auto settings = to(*server, store);
    settings.proxy = Proxy::make(c.type, std::make_pair(std::string("127.0.0.1"), proxy_port), c.user, c.password);
    BuildResult built;
    build(std::move(settings), built);
    ASSERT_TRUE(built.connector) << built.error->message;
    ConnectResult r;
    connect(*built.connector, r);
    if (c.connects) {
      ASSERT_TRUE(r.stream) << r.error->message;
      GInetSocketAddress *peer = wuk_network_stream_peer_address(r.stream);
      ASSERT_TRUE(peer);
      // A successful connect alone would prove little, because the server on loopback can also be
      // reached directly. The port of the socket's peer shows that the connection really went by
      // way of the proxy.
      EXPECT_EQ(g_inet_socket_address_get_port(peer), proxy_port);  // the socket goes to the proxy
      g_object_unref(peer);
      EXPECT_TRUE(loop_.run_until([&] { return server->accepted() == 1; }));
    } else {
      ASSERT_TRUE(r.error);
      // The proxy turns the request down before any TLS with the server begins, so this is a
      // network error and not a TLS one, and the server below sees no stream.
      EXPECT_EQ(connection_error_code(r.error), ConnectionError::NetworkIoError) << r.error->message;
      EXPECT_EQ(std::string(r.error->message).find(kProxyPassword), std::string::npos);
      EXPECT_EQ(server->accepted(), 0u);
    }
    // Needed after the HTTPS case, where start_stunnel() replaced the roots; for the other routes
    // it merely sets the system's roots again.
    wuk::tls::platform::set_trust_anchors_for_testing("");
  }
}

}  // namespace

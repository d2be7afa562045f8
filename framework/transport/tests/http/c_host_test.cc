// A C host on a GLib main loop drives the server through wuk_http_*: the
// request callbacks run on the loop's thread, answers go back at once,
// paused and streamed in chunks, and a paused request that is dropped is
// answered 500.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "common/connect_errno.h"
#include "common/localhost_cert.h"
#include "capi/http/http_internal.h"
#include "wuk/wuk-errors.h"
#include "wuk/wuk-identity.h"
#include "wuk/wuk-network-stream.h"
#include "http/config.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string cert_dir() { return wuk::test::localhost_cert_dir(); }

WukHttpServerConfig *make_config(int port = 0, guint64 handler_timeout_ms = 0) {
  auto id = wuk::rt::runtime().block_on(
      wuk::tls::Identity::load_pemfiles(cert_dir() + "/cert.pem", cert_dir() + "/key.pem"));
  auto c = wuk::http::HttpServerConfigBuilder::with_parsing_bind_addrs({"127.0.0.1:" + std::to_string(port)})
               .value()
               .with_identity_and_limits(std::move(id).value(), 65536, std::chrono::seconds(10),
                                         std::chrono::seconds(10))
               .with_request_body_deadline(std::chrono::seconds(30))
               .build();
  WukHttpServerConfig *config = wuk_http_server_config_from(std::move(c).value());
  wuk_http_server_config_set_handler_timeout_ms(config, handler_timeout_ms);
  return config;
}

// The port of the server's first bound address.
int first_port(WukHttpServer *server) {
  GList *addrs = wuk_http_server_local_addresses(server);
  if (addrs == nullptr) {
    ADD_FAILURE() << "no bound address";
    return 0;
  }
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addrs->data));
  g_list_free_full(addrs, g_object_unref);
  return port;
}

struct Host {
  GThread *thread = nullptr;
  int calls = 0;
  std::atomic<int> destroyed{0};
};

void hello(WukHttpRequest *r, gpointer data) {
  auto *h = static_cast<Host *>(data);
  h->calls++;
  h->thread = g_thread_self();
  wuk_http_request_set_response_status(r, 201);
  wuk_http_request_append_response_header(r, "x-c", "1");
  wuk_http_request_set_response_body(r, g_bytes_new_static("hi from C", 9));
}

void echo(WukHttpRequest *r, gpointer) {
  GBytes *body = wuk_http_request_get_body(r);
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(body, &n));
  char *q = wuk_http_request_get_query_value(r, "y");
  char *ua = wuk_http_request_get_header(r, "X-Test");
  char *host = wuk_http_request_get_authority_host(r);
  char *path = wuk_http_request_get_path(r);
  std::string out = std::string(wuk_http_request_get_method(r)) + "|" + path + "|" + (q ? q : "(null)") + "|" +
                    (ua ? ua : "(null)") + "|" + (host ? host : "(null)") + "|" + std::string(d, n);
  g_free(q);
  g_free(ua);
  g_free(host);
  g_free(path);
  g_bytes_unref(body);
  wuk_http_request_set_response_body(r, g_bytes_new(out.data(), out.size()));
}

struct Streamer {
  WukHttpRequest *req;
  int next = 0;
};

void write_next(Streamer *s);
void chunk_written(GObject *src, GAsyncResult *res, gpointer data) {
  auto *s = static_cast<Streamer *>(data);
  GError *e = nullptr;
  EXPECT_TRUE(wuk_http_request_write_response_body_chunk_finish(WUK_HTTP_REQUEST(src), res, &e));
  g_clear_error(&e);
  write_next(s);
}
void write_next(Streamer *s) {
  if (s->next == 3) {
    wuk_http_request_finish_response_body(s->req);
    g_object_unref(s->req);
    delete s;
    return;
  }
  std::string c = "chunk" + std::to_string(s->next++) + ";";
  wuk_http_request_write_response_body_chunk_async(s->req, g_bytes_new(c.data(), c.size()), nullptr, chunk_written, s);
}

void stream(WukHttpRequest *r, gpointer) {
  wuk_http_request_pause_response(r);
  auto *s = new Streamer{WUK_HTTP_REQUEST(g_object_ref(r))};
  // Answer later, from another iteration of the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
    auto *st = static_cast<Streamer *>(p);
    wuk_http_request_unpause_response(st->req);
    write_next(st);
    return G_SOURCE_REMOVE;
  }, s, nullptr);
}

void abandon(WukHttpRequest *r, gpointer) {
  wuk_http_request_pause_response(r);
  // Never unpaused: released with the callback's reference.
}

TEST(HttpCHost, RequestsReachTheHostOnItsMainLoop) {
  GMainContext *ctx = g_main_context_default();
  Host host;
  WukHttpServer *server = wuk_http_server_new(make_config());
  wuk_http_server_add_handler(server, "/c/hello", WUK_HTTP_PATH_MATCH_EXACT, hello, &host,
                              +[](gpointer d) { static_cast<Host *>(d)->destroyed++; });
  wuk_http_server_add_handler(server, "/c/echo", WUK_HTTP_PATH_MATCH_RECURSIVE, echo, nullptr, nullptr);
  wuk_http_server_add_handler(server, "/c/stream", WUK_HTTP_PATH_MATCH_EXACT, stream, nullptr, nullptr);
  wuk_http_server_add_handler(server, "/c/abandon", WUK_HTTP_PATH_MATCH_EXACT, abandon, nullptr, nullptr);
  GError *error = nullptr;
  EXPECT_FALSE(wuk_http_server_add_default_response_header(server, "bad name", "v", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "invalid header name: 'bad name'");
  g_clear_error(&error);
  EXPECT_TRUE(wuk_http_server_add_default_response_header(server, "X-Served-By", "c-host", &error));
  ASSERT_TRUE(wuk_http_server_listen(server, &error)) << (error ? error->message : "");
  const int port = first_port(server);

  const std::string base = "curl -sk --http1.1 --max-time 10 https://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string args;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"/c/hello -D -", "HTTP/1.1 201 Created"},
      {"/c/hello -D -", "x-served-by: c-host"},
      {"/c/hello", "hi from C"},
      {"'/c/echo/x?x=1&y=a+b%21' -H 'X-Test: t' -H 'Host: example.org:8443' --data-binary body",
       "POST|/c/echo/x|a b!|t|example.org|body"},
      // An empty value ("X-Test;" in curl's words) reads as an empty string.
      {"/c/echo/e -H 'X-Test;'", "GET|/c/echo/e|(null)||127.0.0.1|"},
      // The host of a Host header only when the whole value is a URI
      // authority: a user name and a port are dropped, an IPv6 literal keeps
      // its brackets; a character no authority holds, a second "@" or a
      // bracketed text that is no address gives none.
      {"/c/echo/h -H 'Host: user:pw@example.org:1'", "GET|/c/echo/h|(null)|(null)|example.org|"},
      {"/c/echo/h -H 'Host: [::1]:8443'", "GET|/c/echo/h|(null)|(null)|[::1]|"},
      {"/c/echo/h -H 'Host: exa<mple.org'", "GET|/c/echo/h|(null)|(null)|(null)|"},
      {"/c/echo/h -H 'Host: u@v@example.org'", "GET|/c/echo/h|(null)|(null)|(null)|"},
      {"/c/echo/h -H 'Host: [zz]:80'", "GET|/c/echo/h|(null)|(null)|(null)|"},
      {"/c/stream -D -", "transfer-encoding: chunked"},
      {"/c/stream", "chunk0;chunk1;chunk2;"},
      {"/c/abandon -o /dev/null -w '%{http_code}'", "500"},
  };
  for (const auto &c : cases) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread t([&] {
      out = run(base + c.args + " 2>&1");
      done = true;
      g_main_context_wakeup(ctx);
    });
    while (!done) g_main_context_iteration(ctx, TRUE);
    t.join();
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << ": " << out;
  }
  EXPECT_EQ(host.calls, 3);

  // A second server on the same port: the bind error, and no state left.
  WukHttpServer *second = wuk_http_server_new(make_config(port));
  wuk_http_server_add_handler(second, "/x", WUK_HTTP_PATH_MATCH_EXACT, hello, &host,
                              +[](gpointer d) { static_cast<Host *>(d)->destroyed++; });
  EXPECT_FALSE(wuk_http_server_listen(second, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, WUK_BIND_ERROR, 0)) << error->message;
  g_clear_error(&error);
  EXPECT_EQ(host.destroyed.load(), 1) << "the failed server's registrations are dropped";
  g_object_unref(second);
  EXPECT_EQ(host.thread, g_thread_self());
  wuk_http_server_close(server);
  g_object_unref(server);
}

// A query value reaches the host as a form field of the URL Standard, in
// UTF-8: escapes that decode to bytes which are not UTF-8 read as U+FFFD,
// empty pairs between "&" are no pairs, and a name that is not UTF-8 names
// nothing.
TEST(HttpCHost, QueryValuesAreFormFieldsInUtf8) {
  GMainContext *ctx = g_main_context_default();
  WukHttpServer *server = wuk_http_server_new(make_config());
  wuk_http_server_add_handler(
      server, "/q", WUK_HTTP_PATH_MATCH_EXACT,
      +[](WukHttpRequest *r, gpointer) {
        // Each value in hex, "-" for NULL, so the answer shows the bytes.
        std::string out;
        for (const char *name : {"x", "", "a", "b", "c", "\xff", "z"}) {
          char *v = wuk_http_request_get_query_value(r, name);
          if (v == nullptr) {
            out += "-";
          } else {
            for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; ++p) {
              char hex[3];
              std::snprintf(hex, sizeof hex, "%02x", *p);
              out += hex;
            }
          }
          out += "|";
          g_free(v);
        }
        wuk_http_request_set_response_body(r, g_bytes_new(out.data(), out.size()));
      },
      nullptr, nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(wuk_http_server_listen(server, &error)) << (error ? error->message : "");
  const int port = first_port(server);
  struct Case {
    std::string query;
    std::string expect;  // x | "" | a | b | c | "\xff" | z
  };
  const std::vector<Case> cases = {
      // %FF alone is no UTF-8: U+FFFD (ef bf bd); a%C3%A9 stays "a" and e-acute.
      {"x=%FF&a=a%C3%A9", "efbfbd|-|61c3a9|-|-|-|-|"},
      // Empty pairs are skipped: the empty name is that of "=v".
      {"&&=v&a=1&a=2", "-|76|31|-|-|-|-|"},
      // A pair without "=" has an empty value; a broken escape stays as sent.
      {"b&c=%zz", "-|-|-||257a7a|-|-|"},
      // A name decoding to the byte FF reads as U+FFFD, never as that byte.
      {"%FF=1", "-|-|-|-|-|-|-|"},
  };
  for (const auto &c : cases) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread t([&] {
      out = run("curl -sk --http1.1 --max-time 10 'https://127.0.0.1:" + std::to_string(port) + "/q?" + c.query +
                "' 2>&1");
      done = true;
      g_main_context_wakeup(ctx);
    });
    while (!done) g_main_context_iteration(ctx, TRUE);
    t.join();
    EXPECT_EQ(out, c.expect) << c.query;
  }
  wuk_http_server_close(server);
  g_object_unref(server);
}

// A host busy at GLib's default priority (redraws, input) goes first: a
// request reaches its callback at the default idle priority, once the host's
// own higher-priority work is done.
TEST(HttpCHost, RequestsWaitForTheHostsHigherPriorityWork) {
  GMainContext *ctx = g_main_context_default();
  struct Busy {
    gint64 until = 0;
    bool running = true;
    bool busy_at_callback = false;
    int calls = 0;
  } busy;
  WukHttpServer *server = wuk_http_server_new(make_config());
  wuk_http_server_add_handler(
      server, "/busy", WUK_HTTP_PATH_MATCH_EXACT,
      +[](WukHttpRequest *r, gpointer d) {
        auto *b = static_cast<Busy *>(d);
        b->calls++;
        b->busy_at_callback = b->running;
        wuk_http_request_set_response_status(r, 204);
      },
      &busy, nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(wuk_http_server_listen(server, &error)) << (error ? error->message : "");
  const int port = first_port(server);
  // Always ready for a second at the default priority.
  busy.until = g_get_monotonic_time() + G_USEC_PER_SEC;
  GSource *work = g_idle_source_new();
  g_source_set_priority(work, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      work,
      +[](gpointer d) -> gboolean {
        auto *b = static_cast<Busy *>(d);
        if (g_get_monotonic_time() < b->until) return G_SOURCE_CONTINUE;
        b->running = false;
        return G_SOURCE_REMOVE;
      },
      &busy, nullptr);
  g_source_attach(work, ctx);
  g_source_unref(work);
  std::atomic<bool> done{false};
  std::string out;
  std::thread t([&] {
    out = run("curl -sk --http1.1 --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
              std::to_string(port) + "/busy 2>&1");
    done = true;
    g_main_context_wakeup(ctx);
  });
  while (!done) g_main_context_iteration(ctx, TRUE);
  t.join();
  EXPECT_EQ(out, "204");
  EXPECT_EQ(busy.calls, 1);
  EXPECT_FALSE(busy.busy_at_callback) << "the request ran while the host's default-priority work was ready";
  wuk_http_server_close(server);
  g_object_unref(server);
}

}  // namespace

namespace {

void reject_odd(WukWebsocketUpgrade *u, gpointer) {
  char *v = wuk_websocket_upgrade_get_header(u, "x-status");
  if (v) wuk_websocket_upgrade_reject(u, static_cast<guint16>(std::atoi(v)));
  g_free(v);
}

// Close returns once the port is closed: a connection right after it is
// refused, and the port can be bound again at once. Repeated, because the
// listener used to close a moment later on a worker.
TEST(HttpCHost, CloseReturnsOnceThePortRefusesConnections) {
  GError *error = nullptr;
  int port = 0;
  for (int round = 0; round < 20; ++round) {
    WukHttpServer *server = wuk_http_server_new(make_config(port));
    ASSERT_TRUE(wuk_http_server_listen(server, &error)) << "round " << round << ": " << error->message;
    port = first_port(server);
    ASSERT_EQ(transport_test::loopback_connect_errno(static_cast<std::uint16_t>(port)), 0);
    wuk_http_server_close(server);
    EXPECT_EQ(transport_test::loopback_connect_errno(static_cast<std::uint16_t>(port)), ECONNREFUSED) << "round " << round;
    g_object_unref(server);
  }
}

TEST(HttpCHost, UpgradeDecisionsRunOnTheHostContext) {
  GMainContext *ctx = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(ctx, FALSE);
  std::thread host([&] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  struct Case {
    const char *status;
    int want;  // 0: accepted
  };
  for (const Case &c : {Case{nullptr, 0}, Case{"403", 403}, Case{"99", 500}, Case{"1000", 500}, Case{"999", 999}}) {
    wuk::http::HeaderMap h;
    if (c.status) h.append("X-Status", c.status);
    auto d = wuk_http_decide_for_tests(G_CALLBACK(reject_odd), nullptr, ctx, h);
    if (c.want == 0) {
      EXPECT_TRUE(std::holds_alternative<wuk::http::WebSocketAccept>(d));
    } else {
      ASSERT_TRUE(std::holds_alternative<wuk::http::WebSocketReject>(d));
      EXPECT_EQ(std::get<wuk::http::WebSocketReject>(d).status, c.want);
    }
  }
  g_main_loop_quit(loop);
  host.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
}

}  // namespace

namespace {

WukHttpRequest *g_late = nullptr;

void late(WukHttpRequest *r, gpointer) {
  wuk_http_request_pause_response(r);
  g_late = WUK_HTTP_REQUEST(g_object_ref(r));
}

struct WriteResult {
  bool done = false;
  gboolean ok = FALSE;
  GError *error = nullptr;
};

void on_written(GObject *src, GAsyncResult *res, gpointer data) {
  auto *w = static_cast<WriteResult *>(data);
  w->ok = wuk_http_request_write_response_body_chunk_finish(WUK_HTTP_REQUEST(src), res, &w->error);
  w->done = true;
}

WriteResult write_and_wait(WukHttpRequest *r, GCancellable *cancellable) {
  WriteResult w;
  wuk_http_request_write_response_body_chunk_async(r, g_bytes_new_static("x", 1), cancellable, on_written, &w);
  while (!w.done) g_main_context_iteration(nullptr, TRUE);
  return w;
}

TEST(HttpCHost, WritesAfterTheServerGaveUpReportTheLostConnection) {
  WukHttpServer *server = wuk_http_server_new(make_config(0, 300));
  wuk_http_server_add_handler(server, "/late", WUK_HTTP_PATH_MATCH_EXACT, late, nullptr, nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(wuk_http_server_listen(server, &error));
  const int port = first_port(server);

  std::atomic<bool> done{false};
  std::string out;
  std::thread t([&] {
    out = run("curl -sk --http1.1 --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
              std::to_string(port) + "/late");
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  t.join();
  EXPECT_EQ(out, "408");
  ASSERT_NE(g_late, nullptr);

  // A cancelled write queues nothing.
  GCancellable *c = g_cancellable_new();
  g_cancellable_cancel(c);
  wuk_http_request_unpause_response(g_late);  // nobody waits for it any more
  WriteResult cancelled = write_and_wait(g_late, c);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_TRUE(g_error_matches(cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&cancelled.error);
  g_object_unref(c);

  WriteResult lost = write_and_wait(g_late, nullptr);
  EXPECT_FALSE(lost.ok);
  ASSERT_NE(lost.error, nullptr);
  EXPECT_TRUE(g_error_matches(lost.error, WUK_HTTP_RESPONSE_ERROR, 0));
  EXPECT_STREQ(lost.error->message, "cannot write HTTP response body: connection lost");
  g_clear_error(&lost.error);
  wuk_http_request_finish_response_body(g_late);
  g_object_unref(g_late);
  wuk_http_server_close(server);
  g_object_unref(server);
}

}  // namespace

namespace {

struct WsHost {
  int accepted = 0;
  GThread *accept_thread = nullptr;
  std::atomic<int> accept_destroyed{0};
  std::atomic<int> upgrade_destroyed{0};
  std::vector<WukNetworkStream *> kept;
};

void on_stream(WukNetworkStream *s, gpointer data) {
  auto *h = static_cast<WsHost *>(data);
  h->accepted++;
  h->accept_thread = g_thread_self();
  GInetSocketAddress *peer = wuk_network_stream_peer_address(s);
  EXPECT_NE(peer, nullptr);
  if (peer) g_object_unref(peer);
  h->kept.push_back(WUK_NETWORK_STREAM(g_object_ref(s)));
}

void on_upgrade(WukWebsocketUpgrade *u, gpointer) {
  char *v = wuk_websocket_upgrade_get_header(u, "x-reject");
  if (v) wuk_websocket_upgrade_reject(u, 403);
  g_free(v);
}

std::string run_on_loop(const std::string &cmd) {
  std::atomic<bool> done{false};
  std::string out;
  std::thread t([&] {
    out = run(cmd);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  t.join();
  return out;
}

TEST(HttpCHost, WebSocketHandlerThroughTheCInterface) {
  GError *error = nullptr;
  WukIdentity *id = wuk_identity_new_from_pem_files((cert_dir() + "/cert.pem").c_str(),
                                                    (cert_dir() + "/key.pem").c_str(), &error);
  ASSERT_NE(id, nullptr) << (error ? error->message : "");
  const char *bad_addrs[] = {"127.0.0.1:0", "localhost:80", nullptr};
  EXPECT_EQ(wuk_http_server_config_new(bad_addrs, WUK_IDENTITY(g_object_ref(id)), nullptr, nullptr, nullptr, &error),
            nullptr);
  EXPECT_TRUE(g_error_matches(error, WUK_NETWORK_ERROR, 1));
  g_clear_error(&error);
  const char *addrs[] = {"127.0.0.1:0", nullptr};
  EXPECT_EQ(wuk_http_server_config_new(addrs, WUK_IDENTITY(g_object_ref(id)), nullptr, "TLS_AES_128_GCM_SHA256, NOPE",
                                       nullptr, &error),
            nullptr);
  ASSERT_TRUE(g_error_matches(error, WUK_TLS_ERROR, 5));
  EXPECT_STREQ(error->message, "cannot parse IANA ciphersuite ('NOPE')");
  g_clear_error(&error);

  // The identity was taken by the cipher failure above: a fresh one.
  g_object_unref(id);
  id = wuk_identity_new_from_pem_files((cert_dir() + "/cert.pem").c_str(), (cert_dir() + "/key.pem").c_str(), &error);
  WukHttpServerConfig *config = wuk_http_server_config_new(addrs, id, nullptr, "TLS_AES_128_GCM_SHA256", nullptr, &error);
  ASSERT_NE(config, nullptr) << (error ? error->message : "");
  WukHttpServer *server = wuk_http_server_new(config);
  WsHost host;
  wuk_http_server_add_websocket_handler(
      server, "/ws", on_stream, &host, +[](gpointer d) { static_cast<WsHost *>(d)->accept_destroyed++; }, on_upgrade,
      &host, +[](gpointer d) { static_cast<WsHost *>(d)->upgrade_destroyed++; });
  ASSERT_TRUE(wuk_http_server_listen(server, &error)) << (error ? error->message : "");
  const int port = first_port(server);

  const std::string py = "timeout 20 /usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py ws " + std::to_string(port) + " /ws ";
  // The host keeps the stream, so the client stays open: it is killed by
  // the time limit after it printed its line.
  std::string out = run_on_loop("timeout 3 " + py + "zul 2>&1");
  EXPECT_NE(out.find("open zul"), std::string::npos) << out;
  out = run_on_loop(py + "zul x-reject=1 2>&1");
  EXPECT_NE(out.find("status 403"), std::string::npos) << out;
  for (int i = 0; i < 50 && host.accepted == 0; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(host.accepted, 1);
  EXPECT_EQ(host.accept_thread, g_thread_self());

  wuk_http_server_close(server);
  g_object_unref(server);
  for (auto *s : host.kept) g_object_unref(s);
  // The accept task ends after close and lets the callback go.
  for (int i = 0; i < 200 && host.accept_destroyed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.accept_destroyed.load(), 1);
}

}  // namespace

namespace {

// A streamed body in lockstep with its client: each chunk is written only
// once the client has read the one before (and the first once it has read
// the head), so a server that held data back for later data would stall.
struct Lockstep {
  GMainContext *ctx = nullptr;
  WukHttpRequest *req = nullptr;
  int written = 0;
  int completed = 0;
  static constexpr int kChunks = 5;
};

void lockstep_written(GObject *src, GAsyncResult *res, gpointer data) {
  auto *l = static_cast<Lockstep *>(data);
  GError *e = nullptr;
  EXPECT_TRUE(wuk_http_request_write_response_body_chunk_finish(WUK_HTTP_REQUEST(src), res, &e));
  g_clear_error(&e);
  l->completed++;
}

// Runs on the host's context each time the client reports progress.
gboolean lockstep_next(gpointer data) {
  auto *l = static_cast<Lockstep *>(data);
  if (l->written < Lockstep::kChunks) {
    const std::string c = "chunk" + std::to_string(l->written++) + ";";
    wuk_http_request_write_response_body_chunk_async(l->req, g_bytes_new(c.data(), c.size()), nullptr,
                                                      lockstep_written, l);
  } else {
    wuk_http_request_finish_response_body(l->req);
    g_clear_object(&l->req);
  }
  return G_SOURCE_REMOVE;
}

void lockstep_handler(WukHttpRequest *r, gpointer data) {
  auto *l = static_cast<Lockstep *>(data);
  wuk_http_request_pause_response(r);
  l->req = WUK_HTTP_REQUEST(g_object_ref(r));
  // Unpaused from a later iteration of the loop, with nothing written yet.
  GSource *idle = g_idle_source_new();
  g_source_set_callback(idle, +[](gpointer d) -> gboolean {
    wuk_http_request_unpause_response(static_cast<Lockstep *>(d)->req);
    return G_SOURCE_REMOVE;
  }, l, nullptr);
  g_source_attach(idle, static_cast<Lockstep *>(data)->ctx);
  g_source_unref(idle);
}

TEST(HttpCHost, StreamedResponseSendsHeadAtUnpauseAndEachChunkAsWritten) {
  Lockstep l;
  l.ctx = g_main_context_default();
  WukHttpServer *server = wuk_http_server_new(make_config());
  wuk_http_server_add_handler(server, "/lockstep", WUK_HTTP_PATH_MATCH_EXACT, lockstep_handler, &l, nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(wuk_http_server_listen(server, &error)) << (error ? error->message : "");
  const int port = first_port(server);

  std::atomic<bool> done{false};
  std::string lines;
  std::thread client([&] {
    FILE *p = popen(("/usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py lockstep " + std::to_string(port) +
                     " /lockstep " + std::to_string(Lockstep::kChunks) + " 2>&1")
                        .c_str(),
                    "r");
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
      lines += line;
      const std::string_view s(line);
      if (s.starts_with("head") || s.starts_with("got ")) g_main_context_invoke(l.ctx, lockstep_next, &l);
    }
    if (p) pclose(p);
    done = true;
    g_main_context_wakeup(l.ctx);
  });
  while (!done) g_main_context_iteration(l.ctx, TRUE);
  client.join();
  std::string want = "head\n";
  for (int i = 0; i < Lockstep::kChunks; ++i) want += "got " + std::to_string(i) + "\n";
  EXPECT_EQ(lines, want + "end\n");
  EXPECT_EQ(l.completed, Lockstep::kChunks);
  // The last step (finish) may still be queued when the client has read the end.
  while (g_main_context_iteration(l.ctx, FALSE)) {
  }
  EXPECT_EQ(l.req, nullptr);
  wuk_http_server_close(server);
  g_object_unref(server);
}

}  // namespace

namespace {

// ---- Calls in the wrong state ------------------------------------------------
// Each is a programming error of the host that stops the process with the
// text the contract gives (death tests run in a fresh process each).

class HttpCStateDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The message as a regular expression matching it literally.
std::string literally(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?^$|", c)) out += '\\';
    out += c;
  }
  return out;
}

void ignore_request(WukHttpRequest *, gpointer) {}
void ignore_stream(WukNetworkStream *, gpointer) {}

WukHttpServer *no_state() { return WUK_HTTP_SERVER(g_object_new(WUK_TYPE_HTTP_SERVER, nullptr)); }
WukHttpServer *configuring() { return wuk_http_server_new(make_config()); }
WukHttpServer *listening() {
  WukHttpServer *s = configuring();
  GError *error = nullptr;
  if (!wuk_http_server_listen(s, &error)) ADD_FAILURE() << error->message;
  return s;
}
// A listen that failed (the port is taken) leaves the server without state.
WukHttpServer *after_failed_listen() {
  WukHttpServer *first = listening();
  const int port = first_port(first);
  WukHttpServer *second = wuk_http_server_new(make_config(port));
  GError *error = nullptr;
  EXPECT_FALSE(wuk_http_server_listen(second, &error));
  g_clear_error(&error);
  return second;
}

WukIdentity *identity() {
  return wuk_identity_new_from_pem_files((cert_dir() + "/cert.pem").c_str(), (cert_dir() + "/key.pem").c_str(),
                                         nullptr);
}

TEST_F(HttpCStateDeathTest, ServerCallsOutsideTheirState) {
  using Make = WukHttpServer *(*)();
  struct Case {
    const char *call;
    Make make;
    std::function<void(WukHttpServer *)> run;
    const char *message;
  };
  const auto add_handler = [](WukHttpServer *s) {
    wuk_http_server_add_handler(s, "/x", WUK_HTTP_PATH_MATCH_EXACT, ignore_request, nullptr, nullptr);
  };
  const auto add_ws = [](WukHttpServer *s) {
    wuk_http_server_add_websocket_handler(s, "/ws", ignore_stream, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  const auto add_header = [](WukHttpServer *s) { wuk_http_server_add_default_response_header(s, "x-a", "1", nullptr); };
  const auto idle = [](WukHttpServer *s) { wuk_http_server_set_websocket_idle_timeout_ms(s, 5); };
  const auto close_timeout = [](WukHttpServer *s) { wuk_http_server_set_websocket_close_timeout_ms(s, 5); };
  const auto listen = [](WukHttpServer *s) { wuk_http_server_listen(s, nullptr); };
  const auto addresses = [](WukHttpServer *s) { g_list_free_full(wuk_http_server_local_addresses(s), g_object_unref); };
  const auto reload_identity = [](WukHttpServer *s) { wuk_http_server_reload_tls_identity(s, identity()); };
  const auto reload_crls = [](WukHttpServer *s) { wuk_http_server_reload_client_auth_crls(s, "", nullptr); };
  const auto close = [](WukHttpServer *s) { wuk_http_server_close(s); };
  const std::vector<Case> cases = {
      {"add_handler", no_state, add_handler, "server not yet created"},
      {"add_handler", listening, add_handler, "handlers must be registered before listen"},
      {"add_websocket_handler", no_state, add_ws, "server not yet created"},
      {"add_websocket_handler", listening, add_ws, "handlers must be registered before listen"},
      {"add_default_response_header", no_state, add_header, "server not yet created"},
      {"add_default_response_header", listening, add_header, "default response headers must be set before listen"},
      {"set_websocket_idle_timeout_ms", no_state, idle, "server not yet created"},
      {"set_websocket_idle_timeout_ms", listening, idle, "the WebSocket idle timeout must be set before listen"},
      {"set_websocket_close_timeout_ms", no_state, close_timeout, "server not yet created"},
      {"set_websocket_close_timeout_ms", listening, close_timeout,
       "the WebSocket close timeout must be set before listen"},
      {"listen", no_state, listen, "server must be in configuring state"},
      {"listen", listening, listen, "server must be in configuring state"},
      {"local_addresses", no_state, addresses, "server must be listening"},
      {"local_addresses", configuring, addresses, "server must be listening"},
      {"reload_tls_identity", no_state, reload_identity, "server not yet created"},
      {"reload_tls_identity", configuring, reload_identity, "server must be listening before reloading identity"},
      {"reload_client_auth_crls", no_state, reload_crls, "server not yet created"},
      {"reload_client_auth_crls", configuring, reload_crls, "server must be listening before reloading CRL"},
      {"close", no_state, close, "server must be listening before close"},
      {"close", configuring, close, "server must be listening before close"},
      {"close", after_failed_listen, close, "server must be listening before close"},
      {"add_handler", after_failed_listen, add_handler, "server not yet created"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(c.run(c.make()), literally(c.message));
  }
}

TEST_F(HttpCStateDeathTest, ConfigurationTakenOnce) {
  EXPECT_DEATH(
      {
        WukHttpServerConfig *config = make_config();
        g_object_ref(config);
        g_object_unref(wuk_http_server_new(config));
        wuk_http_server_new(config);
      },
      literally("the configuration is set at construction and taken once"));
  EXPECT_DEATH(
      {
        WukHttpServerConfig *config = make_config();
        g_object_ref(config);
        g_object_unref(wuk_http_server_new(config));
        wuk_http_server_config_set_handler_timeout_ms(config, 5);
      },
      literally("the configuration is set at construction"));
}

TEST_F(HttpCStateDeathTest, RecursiveHandlerPathShowsItsSlash) {
  for (WukHttpPathMatch match : {WUK_HTTP_PATH_MATCH_EXACT, WUK_HTTP_PATH_MATCH_RECURSIVE}) {
    const std::string shown = match == WUK_HTTP_PATH_MATCH_EXACT ? "\"api\"" : "\"api/\"";
    EXPECT_DEATH(wuk_http_server_add_handler(configuring(), "api", match, ignore_request, nullptr, nullptr),
                 literally("HTTP handler path must start with '/': " + shown));
  }
  EXPECT_DEATH(
      {
        WukHttpServer *s = configuring();
        wuk_http_server_add_handler(s, "/x", WUK_HTTP_PATH_MATCH_EXACT, ignore_request, nullptr, nullptr);
        wuk_http_server_add_handler(s, "/x", WUK_HTTP_PATH_MATCH_EXACT, ignore_request, nullptr, nullptr);
      },
      literally("HTTP handler path already registered: \"/x\""));
}

// A handler without its callback is the host's mistake, named as the
// optional it is: the server has nothing to call.
TEST_F(HttpCStateDeathTest, HandlerWithoutACallback) {
  EXPECT_DEATH(wuk_http_server_add_handler(configuring(), "/x", WUK_HTTP_PATH_MATCH_EXACT, nullptr, nullptr, nullptr),
               literally("assertion failed: callback.is_some()"));
}

// A request of the server in the state the steps before `act` leave it in:
// `act` runs inside the host's callback, on the loop, and the loop goes on
// until the client has its answer (or the process has stopped). The client
// can have it before the loop comes round again: what `act` left queued on
// the loop (a chunk write's task) is run before the server goes.
std::function<void(WukHttpRequest *)> *g_act = nullptr;

void acting_handler(WukHttpRequest *r, gpointer) { (*g_act)(r); }

std::string with_request(std::function<void(WukHttpRequest *)> act) {
  g_act = &act;
  WukHttpServer *s = configuring();
  wuk_http_server_add_handler(s, "/r", WUK_HTTP_PATH_MATCH_EXACT, acting_handler, nullptr, nullptr);
  GError *error = nullptr;
  if (!wuk_http_server_listen(s, &error)) ADD_FAILURE() << error->message;
  const int port = first_port(s);
  const std::string body = run_on_loop("curl -sk --http1.1 --max-time 5 https://127.0.0.1:" + std::to_string(port) + "/r");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  wuk_http_server_close(s);
  g_object_unref(s);
  g_act = nullptr;
  return body;
}

void write_chunk(WukHttpRequest *r) {
  wuk_http_request_write_response_body_chunk_async(r, g_bytes_new_static("x", 1), nullptr, nullptr, nullptr);
}

TEST_F(HttpCStateDeathTest, RequestCallsOutsideTheirState) {
  using Steps = void (*)(WukHttpRequest *);
  const Steps prepared = [](WukHttpRequest *) {};
  const Steps paused = [](WukHttpRequest *r) { wuk_http_request_pause_response(r); };
  const Steps streaming = [](WukHttpRequest *r) {
    wuk_http_request_pause_response(r);
    wuk_http_request_unpause_response(r);
  };
  const Steps sent = [](WukHttpRequest *r) { wuk_http_request_unpause_response(r); };
  const Steps finished = [](WukHttpRequest *r) {
    wuk_http_request_pause_response(r);
    wuk_http_request_unpause_response(r);
    wuk_http_request_finish_response_body(r);
  };
  const Steps pause = [](WukHttpRequest *r) { wuk_http_request_pause_response(r); };
  const Steps set_body = [](WukHttpRequest *r) { wuk_http_request_set_response_body(r, g_bytes_new_static("b", 1)); };
  const Steps write = write_chunk;
  const Steps finish = [](WukHttpRequest *r) { wuk_http_request_finish_response_body(r); };
  const char *not_streaming = "write_response_body_chunk requires a paused, unfinished response";
  const char *not_unpaused = "write_response_body_chunk requires unpause_response to have been called";
  const char *finish_text = "assertion failed: self.is_streaming() && self.are_headers_sent()";
  struct Case {
    const char *state;
    Steps steps;
    const char *call;
    Steps act;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"prepared", prepared, "write", write, not_streaming},
      {"prepared", prepared, "finish", finish, finish_text},
      {"paused", paused, "pause", pause, "pause_response cannot be called more than once"},
      {"paused", paused, "set_body", set_body, "set_response_body cannot be called after pause_response"},
      {"paused", paused, "write", write, not_unpaused},
      {"paused", paused, "finish", finish, finish_text},
      {"streaming", streaming, "pause", pause, "pause_response cannot be called more than once"},
      {"streaming", streaming, "set_body", set_body, "set_response_body cannot be called after pause_response"},
      {"sent", sent, "write", write, not_streaming},
      {"sent", sent, "finish", finish, finish_text},
      // A pause once the response has gone is ignored: nothing left to stream.
      {"sent, then paused", sent, "pause and write", [](WukHttpRequest *r) {
         wuk_http_request_pause_response(r);
         write_chunk(r);
       }, not_streaming},
      {"finished", finished, "write", write, not_streaming},
      {"finished", finished, "finish", finish, finish_text},
      // The write's task checks again when it first runs, after the finish.
      {"streaming", streaming, "write, then finish before it runs", [](WukHttpRequest *r) {
         write_chunk(r);
         wuk_http_request_finish_response_body(r);
       }, not_streaming},
      {"prepared", prepared, "status 99", [](WukHttpRequest *r) { wuk_http_request_set_response_status(r, 99); },
       "valid HTTP status code"},
      {"prepared", prepared, "status 1000", [](WukHttpRequest *r) { wuk_http_request_set_response_status(r, 1000); },
       "valid HTTP status code"},
      {"prepared", prepared, "bad header name",
       [](WukHttpRequest *r) { wuk_http_request_append_response_header(r, "a b", "v"); }, "valid header name"},
      {"prepared", prepared, "control byte in a header value",
       [](WukHttpRequest *r) { wuk_http_request_append_response_header(r, "x-a", "a\x01" "b"); },
       "valid header value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.state) + ": " + c.call);
    EXPECT_DEATH(with_request([&c](WukHttpRequest *r) {
                   c.steps(r);
                   c.act(r);
                 }),
                 literally(c.message));
  }
  // Objects the server did not make have nothing to read.
  EXPECT_DEATH(wuk_http_request_get_path(WUK_HTTP_REQUEST(g_object_new(WUK_TYPE_HTTP_REQUEST, nullptr))),
               "set at construction");
  EXPECT_DEATH(wuk_websocket_upgrade_get_header(
                   WUK_WEBSOCKET_UPGRADE(g_object_new(WUK_TYPE_WEBSOCKET_UPGRADE, nullptr)), "host"),
               "set at construction");
}

// What the contract allows in those states: a second unpause and a body set
// after the response went change nothing; the host's answer is the one sent.
TEST(HttpCHost, CallsThatChangeNothingAfterTheResponseWent) {
  EXPECT_EQ(with_request([](WukHttpRequest *r) {
              wuk_http_request_set_response_body(r, g_bytes_new_static("first", 5));
              wuk_http_request_unpause_response(r);
              wuk_http_request_unpause_response(r);
              wuk_http_request_set_response_body(r, g_bytes_new_static("later", 5));
            }),
            "first");
}

// A recursive handler on "/" answers every path; a WebSocket path without
// its leading slash is taken (it matches no request) and listen goes on.
TEST(HttpCHost, RecursiveRootAnswersEveryPathAndAWebSocketPathIsTakenAsGiven) {
  WukHttpServer *s = configuring();
  wuk_http_server_add_handler(s, "/", WUK_HTTP_PATH_MATCH_RECURSIVE, hello, new Host, +[](gpointer d) {
    delete static_cast<Host *>(d);
  });
  wuk_http_server_add_websocket_handler(s, "ws", ignore_stream, nullptr, nullptr, nullptr, nullptr, nullptr);
  GError *error = nullptr;
  ASSERT_TRUE(wuk_http_server_listen(s, &error)) << error->message;
  const int port = first_port(s);
  for (const char *path : {"/", "/a", "/a/b", "/ws"}) {
    const std::string out = run_on_loop("curl -sk --http1.1 --max-time 10 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                                        std::to_string(port) + path);
    EXPECT_EQ(out, "201") << path;
  }
  wuk_http_server_close(s);
  wuk_http_server_close(s);  // a second close changes nothing
  EXPECT_EQ(first_port(s), port) << "the addresses are still there after close";
  g_object_unref(s);
}

}  // namespace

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
#include <string>
#include <thread>
#include <variant>

#include "common/connect_errno.h"
#include "common/localhost_cert.h"
#include "c_api/http/http_internal.h"
#include "wuk/wuk-errors.h"
#include "wuk/wuk-identity.h"
#include "wuk/wuk-network-stream.h"
#include "wuk/http/config.h"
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
  GList *addrs = wuk_http_server_local_addresses(server);
  ASSERT_NE(addrs, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addrs->data));
  g_list_free_full(addrs, g_object_unref);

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
    GList *addrs = wuk_http_server_local_addresses(server);
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addrs->data));
    g_list_free_full(addrs, g_object_unref);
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
  GList *addrs = wuk_http_server_local_addresses(server);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(addrs->data));
  g_list_free_full(addrs, g_object_unref);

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
  GList *la = wuk_http_server_local_addresses(server);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(la->data));
  g_list_free_full(la, g_object_unref);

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

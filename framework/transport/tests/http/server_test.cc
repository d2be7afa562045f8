// The HTTPS server against independent peers on loopback: curl for routes,
// bodies and keep-alive, a raw TLS client for pipelining and the framing
// rejection table, python3-websockets and Node's `ws` for upgrades into
// the WebSocket acceptor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/connect_errno.h"
#include "common/localhost_cert.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "wuk/transport/log.h"
#include "wuk/wire/message.h"
#include "zul/log.hpp"
#include "support/peer_skip.hpp"

namespace wuk::http {
namespace {

using namespace std::chrono_literals;

// The certificate directory doubles as scratch space: write_file puts request and body files next
// to cert.pem and key.pem.
std::string tmpdir() { return wuk::test::localhost_cert_dir(); }

// Returns what the shell command wrote to its standard output. The exit status from pclose is
// dropped, so callers judge a peer by its text alone, and error output is included when the
// command itself ends in 2>&1. A failed popen gives an empty string, which looks the same as a
// command that printed nothing.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Replaces a file of the same name. Binary mode keeps CR and LF as given, which the raw HTTP
// requests depend on. The stream is a temporary, so it is flushed and closed at the end of its
// statement, before the path is handed to another process.
std::string write_file(const std::string &name, const std::string &content) {
  const std::string path = tmpdir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// ---- routes of the test server ----------------------------------------------

rt::Task<Response> hello(Request) {
  Response r;
  r.headers.append("content-type", "text/plain");
  r.body = Body(std::string("hello world"));
  co_return r;
}

// Collects the whole request body before answering. A body that breaks the size limit or a body
// timeout while it is being read therefore surfaces here as an error, and into_response turns it
// into the status the tests look for, such as 413 or 408.
rt::Task<Response> echo(Request req) {
  auto c = BodyDataStream(std::move(req.body)).collect();
  auto r = co_await std::move(c);
  if (r.is_err()) co_return std::move(r).error().into_response();
  Response resp;
  resp.headers.append("x-path", req.path);
  resp.body = Body(std::move(r).value().make_contiguous());
  co_return resp;
}

// Answers with a body made of separate memory chunks rather than one string; ChunkedBodiesBothWays
// expects it to go out with chunked transfer encoding.
rt::Task<Response> chunks(Request) {
  std::vector<Bytes> parts;
  for (int i = 0; i < 3; ++i) parts.push_back(Bytes::copy_from("part" + std::to_string(i) + ";"));
  Response r;
  r.body = Body::with_memory_chunks(MemoryChunks(std::move(parts)));
  co_return r;
}

// Sets the same header name as the server's configured default but with another value, so a test
// can tell which of the two reached the client.
rt::Task<Response> own_header(Request) {
  Response r;
  r.headers.append("x-default", "mine");
  co_return r;
}

// The co_return is never reached, but it is what makes this function a coroutine: the panic is
// raised in the body of the route's task and not by a plain function.
rt::Task<Response> panicking(Request) {
  panic("route failed on purpose");
  co_return Response::empty(200);
}

// Three seconds is ten times the 300ms handler timeout of HandlerTimeoutAnswers408 and still below
// curl's ten-second limit, so without a working timeout that test would see 200 and not a failure
// of curl.
rt::Task<Response> slow(Request) {
  auto s = rt::sleep(3s);
  co_await std::move(s);
  co_return Response::empty(200);
}

// A request that stays in its handler until the test lets it go, so that
// its connection is still open when the server shuts down.
struct HoldGate {
  // Written by the handler on the runtime and polled by the test's own thread, hence atomic.
  std::atomic<bool> entered{false};
  rt::Event release;
};
// A route here takes nothing but its request, so the gate reaches hold through this global. The
// test sets it before it builds its server; while it is null the route answers 404.
HoldGate *g_hold = nullptr;

// Raises entered before it waits, so a test that sees the flag knows the request is past routing
// and in its handler. The response can't be produced until the test sets release.
rt::Task<Response> hold(Request) {
  HoldGate *gate = g_hold;
  if (!gate) co_return Response::empty(404);
  gate->entered = true;
  auto w = gate->release.wait();
  co_await std::move(w);
  co_return Response::empty(200);
}

// Echoes the path and not the target, which lets a test see that the query is cut off:
// /files/a/b?q=1 comes back as file:/files/a/b.
rt::Task<Response> files(Request req) {
  Response r;
  r.body = Body(std::string("file:" + req.path));
  co_return r;
}

// What the WebSocket route's tasks count. They own it with the server: the
// accept loop is only aborted when the server goes, and the mirroring tasks
// run detached, so either may still run after a server on a test's stack.
struct WsCounts {
  // Counts round trips whose content came back equal. The tests compare it before and after a
  // client run, because mirror_check has no other way to report success to them.
  std::atomic<int> mirrored{0};
  std::atomic<int> accepted{0};
};

// Writes one transport message, expects the peer to mirror it, then closes.
rt::Task<void> mirror_check(std::unique_ptr<websocket::WebSocketStream> s, std::shared_ptr<WsCounts> counts) {
  std::vector<std::uint8_t> payload(3000);
  // Multiplying by 7 modulo 256 goes through all byte values before it repeats; index 37, for
  // example, gives 259, stored as 3. A piece lost or shifted by less than 256 bytes therefore
  // changes the content.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  wire::ApplicationMessage m(wire::Metadata{wire::DeliveryStrategy::Unreliable, wire::DeliveryStatus::Complete},
                             MemoryChunks::from_vector(std::move(payload)), MemoryChunks());
  auto w = s->write_message(m);
  if ((co_await std::move(w)).is_ok()) {
    auto r = s->read_message();
    auto got = co_await std::move(r);
    // The count goes up before the stream is closed below, so a client that ends on the close has
    // already been counted when the test reads the number. A failed round trip is printed and not
    // asserted, since this task runs detached from the test that caused it.
    if (got.is_ok() && wire::ApplicationMessage::is_same_content(got.value(), m)) counts->mirrored.fetch_add(1);
    else std::fprintf(stderr, "mirror: %s\n", got.is_ok() ? "different" : got.error().text().c_str());
  } else {
    std::fprintf(stderr, "mirror: write failed\n");
  }
  auto c = s->close();
  co_await std::move(c);
}

// The presence of the header decides, not its value. This is the host's own say: the 403 it
// returns is expected as the status of the HTTP answer, in place of the 101.
rt::Task<WebSocketDecision> decide_by_header(WebSocketUpgradeRequest r) {
  if (r.headers.contains("x-reject")) co_return WebSocketDecision(WebSocketReject{403});
  co_return WebSocketDecision(WebSocketAccept{});
}

// An unset optional switches that limit or timeout off. The defaults are wide enough to stay out
// of the way of tests about something else, and no handler timeout is set, so a held route may
// take as long as its test needs. BodyLimitAnswers413 relies on the 65536 bytes of max_body.
struct Options {
  std::optional<std::size_t> max_body = 65536;
  std::optional<Duration> handler_timeout;
  std::optional<Duration> header_read_timeout = 10s;
  std::optional<Duration> body_inactivity = 10s;
  std::optional<Duration> body_deadline = 30s;
};

// A complete HTTPS server on loopback, with a WebSocket acceptor fed by its /ws route. The
// constructor returns after waiting for the listener to be bound, so clients can connect at once;
// the destructor shuts the server down and waits for it. Curl, the Python script and Node reach it
// through port.
class TestServer {
 public:
  explicit TestServer(Options o = {}) {
    auto id = rt::runtime().block_on(
        tls::Identity::load_pemfiles(tmpdir() + "/cert.pem", tmpdir() + "/key.pem"));
    EXPECT_TRUE(id.is_ok());
    // Port 0 lets the kernel choose a free port, so servers can exist side by side. The chosen
    // number is read back at the end of the constructor.
    auto limited = HttpServerConfigBuilder::with_parsing_bind_addrs({"127.0.0.1:0"})
                       .value()
                       .with_identity_and_limits(std::move(id).value(), o.max_body, o.header_read_timeout,
                                                 o.body_inactivity);
    // The body deadline is settled one way or the other before the remaining options are set; both
    // branches have to give the same builder type for the conditional to compile.
    auto ready = (o.body_deadline ? std::move(limited).with_request_body_deadline(*o.body_deadline)
                                  : std::move(limited).with_no_request_body_deadline())
                     .with_handler_timeout(o.handler_timeout)
                     .with_default_response_header("x-default", "yes");
    auto srv = std::move(ready).try_build_server();
    EXPECT_TRUE(srv.is_ok());
    HttpServer server = std::move(srv).value();
    // All routes have to be registered before the server is moved into its serve task below; after
    // that this constructor has just the handle left.
    server.handler("/hello", hello);
    server.handler("/echo", echo);
    server.handler("/chunks", chunks);
    server.handler("/own", own_header);
    server.handler("/panic", panicking);
    server.handler("/slow", slow);
    server.handler("/hold", hold);
    // Covers /files itself, /files/ and what lies below, but not a longer name such as /filesx;
    // RoutesAnswerThroughCurl checks these edges.
    server.recursive_handler("/files", files);

    // Two channels join the route to the acceptor. The first carries upgraded connections, at most
    // 64 waiting; the second delivers the server's binding once. The sending halves go into the
    // route, the receiving halves into the acceptor's configuration.
    auto [tx, rx] = rt::channel<UpgradedConnection>(64);
    auto [btx, brx] = rt::oneshot<ServerBinding>();
    auto decide = std::make_shared<const WebSocketDecisionHandler>(decide_by_header);
    server.add_websocket_route(WebSocketRoute("/ws", std::move(tx), std::move(btx), decide));
    // Reads the TLS configuration out of the server, so this has to come before the server is
    // moved into serve.
    WebSocketAcceptorConfig ac{HttpWebSocketProvider{std::move(rx), server.config().tls_config, std::move(brx), 30s},
                               10s};
    // Taken before the server is moved away: the handle is then the means to await the bind, learn
    // the address and ask for shutdown.
    handle_.emplace(server.handle());
    serve_.emplace(rt::runtime().spawn(HttpServer::serve(std::move(server))));
    accept_.emplace(rt::runtime().spawn(accept_loop(std::move(ac), ws)));
    // The wait has to come before the port is read, because port 0 turns into a real number when
    // the listener is bound. Ten seconds bound the wait.
    rt::runtime().block_on(rt::timeout(10s, handle_->bind_done()));
    port = handle_->local_addresses().at(0).port();
  }
  // Shutdown has to be asked for first, or the serve task would go on and the wait would use up
  // its ten seconds. The accept task is not waited for here.
  ~TestServer() {
    handle_->shutdown();
    rt::runtime().block_on(rt::timeout(10s, std::move(*serve_)));
  }

  // Static, with its arguments taken by value, so the coroutine frame holds no pointer to the
  // TestServer and may outlast it. It ends quietly if the acceptor can't be created; otherwise it
  // loops without an exit of its own.
  static rt::Task<void> accept_loop(WebSocketAcceptorConfig ac, std::shared_ptr<WsCounts> counts) {
    auto c = WebSocketAcceptor::create(std::move(ac));
    auto a = co_await std::move(c);
    if (a.is_err()) co_return;
    auto acceptor = std::move(a).value();
    for (;;) {
      auto next = acceptor->accept();
      auto s = co_await std::move(next);
      counts->accepted.fetch_add(1);
      // Every stream gets its own task, so a client that is slow to mirror its message doesn't
      // hold up the next accept.
      rt::spawn(mirror_check(std::move(s), counts)).detach();
    }
  }

  std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // The -k option skips certificate verification and --http1.1 keeps curl from negotiating HTTP/2.
  // Error output is merged in, so verbose logs and curl's own failures show up in the text a test
  // compares. The arguments pass through a shell, so callers quote what the shell would otherwise
  // interpret.
  std::string curl(const std::string &args) const { return run("curl -sk --http1.1 --max-time 10 " + args + " 2>&1"); }
  std::string raw(const std::string &bytes) const { return peer("raw", bytes); }
  // Only the response head (see peers.py): no wait on a connection kept open.
  std::string raw_head(const std::string &bytes) const { return peer("head", bytes); }

  const ServerHandle &handle() const { return *handle_; }
  // Stays true after shutdown while open connections drain, because it asks about the serve task
  // and not about the listener.
  bool serving() const { return !serve_->is_finished(); }

  std::uint16_t port = 0;
  std::shared_ptr<WsCounts> ws = std::make_shared<WsCounts>();

 private:
  // These are optionals because their values come into being in the constructor's body, once the
  // server has been built and its tasks spawned.
  std::optional<ServerHandle> handle_;
  std::optional<rt::JoinHandle<Result<Ok, net::IoError>>> serve_;
  std::optional<rt::JoinHandle<void>> accept_;
  // Gives the requests sent through one TestServer separate file names; mutable because the peer
  // helpers are const. A new TestServer starts again at raw-0 and replaces the earlier file.
  mutable int counter_ = 0;

  // The bytes travel through a file on standard input, not on the command line, so CR, LF and
  // quotes reach the script untouched and a head of 70000 bytes is no problem for the shell.
  std::string peer(const char *mode, const std::string &bytes) const {
    const std::string f = write_file("raw-" + std::to_string(counter_++), bytes);
    return run("/usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py " + std::string(mode) + " " + std::to_string(port) +
               " < " + f);
  }
};

// One server serves the whole suite, so a test has to leave it usable for the next and can't
// assume that counters start at zero. Deleting it at the end of the suite runs the orderly
// shutdown.
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer *server_;
};
TestServer *HttpServerTest::server_ = nullptr;

// The status of an answer in HTTP/1.1 or, to an HTTP/1.0 request, in 1.0.
int status_of(const std::string &response) {
  // rfind with position 0 is a prefix test: it looks at the start and nowhere else. The result -1
  // means that no HTTP/1.x status line came at all, which HeaderReadTimeoutClosesAnIdleConnection
  // uses to tell a silent close from an error answer.
  if (response.rfind("HTTP/1.1 ", 0) != 0 && response.rfind("HTTP/1.0 ", 0) != 0) return -1;
  // Both prefixes are nine characters long, so the three digits start at index 9: "HTTP/1.1 404"
  // gives 404.
  return std::stoi(response.substr(9, 3));
}

TEST_F(HttpServerTest, RoutesAnswerThroughCurl) {
  struct Case {
    std::string path;
    std::string expect;  // status, then body
  };
  // An entry such as "404 " ends in a space because the body after it is empty. The panic case
  // expects an ordinary 500, so a failing route must cost the client its answer but not the
  // connection or the server.
  const std::vector<Case> cases = {
      {"/hello", "200 hello world"},
      {"/missing", "404 "},
      {"/files", "200 file:/files"},
      {"/files/", "200 file:/files/"},
      {"/files/a/b?q=1", "200 file:/files/a/b"},
      {"/filesx", "404 "},
      {"/panic", "500 "},
  };
  for (const auto &c : cases) {
    const std::string out = server_->curl("-w ' %{http_code}' -o - '" + server_->url(c.path) + "'");
    // Body then " CODE".
    const auto sp = out.rfind(' ');
    ASSERT_NE(sp, std::string::npos) << out;
    // Puts the code in front of the body. "hello world 200" is split at its last space, index 11,
    // and becomes "200 hello world"; searching from the end matters because the body has a space
    // too.
    EXPECT_EQ(out.substr(sp + 1) + " " + out.substr(0, sp), c.expect) << c.path;
  }
}

TEST_F(HttpServerTest, DefaultHeadersAreAddedUnlessTheRouteSetsThem) {
  // No route produced this 404, so the default header has to be added outside the handlers.
  EXPECT_NE(server_->curl("-D - -o /dev/null " + server_->url("/missing")).find("x-default: yes"), std::string::npos);
  const std::string own = server_->curl("-D - -o /dev/null " + server_->url("/own"));
  EXPECT_NE(own.find("x-default: mine"), std::string::npos);
  // The route's value must replace the default: a response carrying both lines would satisfy the
  // check above but fail here.
  EXPECT_EQ(own.find("x-default: yes"), std::string::npos);
}

TEST_F(HttpServerTest, ChunkedBodiesBothWays) {
  std::string body(200000 / 4, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The letters fill the first 50000 bytes and the resize appends 10000 zero bytes. The total of
  // 60000 stays below the 65536-byte limit, and the comparison covers zero bytes as well as text.
  body.resize(60000);
  const std::string f = write_file("chunked-body", body);
  const std::string out = server_->curl("-H 'Transfer-Encoding: chunked' --data-binary @" + f + " " +
                                        server_->url("/echo"));
  EXPECT_EQ(out, body);
  const std::string resp = server_->curl("-D - " + server_->url("/chunks"));
  EXPECT_NE(resp.find("transfer-encoding: chunked"), std::string::npos) << resp;
  // Curl removes the chunk framing before it prints, so the three parts must appear joined, with
  // no sizes between them.
  EXPECT_NE(resp.find("part0;part1;part2;"), std::string::npos) << resp;
}

// The bodies of 70000 bytes exceed the default limit of 65536 under either framing. A declared
// length gives that away in the head; a chunked body shows it once echo has collected too much, so
// the two refusals come from different places.
TEST_F(HttpServerTest, BodyLimitAnswers413) {
  // Declared above the limit: refused before the route runs.
  const std::string big = write_file("big-body", std::string(70000, 'y'));
  EXPECT_EQ(server_->curl("-o /dev/null -w '%{http_code}' --data-binary @" + big + " " + server_->url("/echo")), "413");
  // Chunked above the limit: found while the route reads.
  EXPECT_EQ(server_->curl("-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @" + big +
                          " " + server_->url("/echo")),
            "413");
  // Exactly the limit passes.
  const std::string exact = write_file("exact-body", std::string(65536, 'z'));
  EXPECT_EQ(server_->curl("-o /dev/null -w '%{http_code}' --data-binary @" + exact + " " + server_->url("/echo")),
            "200");
}

TEST_F(HttpServerTest, KeepAliveReusesTheConnection) {
  // Two URLs in one command let curl keep the connection; there is one -o for each of them, so the
  // bodies don't mix with the log. The evidence is curl's own verbose message, which arrives on
  // error output.
  const std::string out = server_->curl("-v -o /dev/null -o /dev/null " + server_->url("/hello") + " " +
                                        server_->url("/echo"));
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // All three requests are handed to the client as one block of bytes. The second has a body of
  // exactly five bytes with the next request line right behind it, so a miscounted length would
  // break the third request. The last one asks for the connection to close, which ends the
  // exchange.
  const std::string out = server_->raw(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /files/z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto a = out.find("hello world");
  const auto b = out.find("abcde");
  const auto c = out.find("file:/files/z");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  // Each answer has a text of its own, so comparing positions in the output shows the order in
  // which they were sent.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(out.find("<<CLOSED>>"), std::string::npos);
}

TEST_F(HttpServerTest, SmugglingAndOversizeRequestsAreRefusedAndClosed) {
  struct Case {
    const char *name;
    std::string request;
    int status;
  };
  // Leaves the head open, without its blank line, so that the cases can add the framing headers
  // under test.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // The statuses keep the kinds of refusal apart: 400 for malformed framing, 431 for the head, 414
  // for the target, 413 for the body. In the 413 case 1000 of the 100000 declared bytes are sent,
  // so the answer must not wait for the rest.
  const std::vector<Case> cases = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400},
      {"bad length", post + "Content-Length: 5x\r\n\r\nabcde", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"last coding not chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"obsolete folding", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"head too large", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"too many fields",
       [] {
         std::string r = "GET /hello HTTP/1.1\r\n";
         // Makes 101 fields, X-0 to X-100. The head has no Host either, which would be a 400 by
         // itself, so the expected 431 also shows that the field count is judged first.
         for (int i = 0; i < 101; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       431},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"early 413 leaves the body unread", post + "Content-Length: 100000\r\n\r\n" + std::string(1000, 'b'), 413},
      {"not http", "HELLO\r\n\r\n", 400},
  };
  for (const auto &c : cases) {
    // A second request follows right behind the bad one. If the server went on reading after its
    // refusal, or took leftover bytes for a new request, the text of /hello would appear in the
    // output.
    const std::string out = server_->raw(c.request + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_of(out), c.status) << c.name << ": " << out.substr(0, 200);
    EXPECT_EQ(out.find("hello world"), std::string::npos) << c.name << ": the next request must not be served";
    EXPECT_NE(out.find("<<CLOSED>>"), std::string::npos) << c.name;
  }
}

// What RFC 9112 asks of a request's head, against the peers that found the
// server serving without it (Python's raw TLS socket and curl): an HTTP/1.1
// request names its Host once, an absolute-form target is the path it
// names, and a version other than 1.x is refused.
TEST_F(HttpServerTest, RequestHeadsAsHttp11AsksThem) {
  struct Case {
    const char *name;
    std::string request;
    int status;
    bool closed;
  };
  // The requests meant to succeed either ask for the close or use HTTP/1.0, which closes by
  // default; the refused ones don't ask, so there the server has to close of its own accord. The
  // HTTP/1.0 pair shows that a missing Host is tolerated in that version while a repeated one is
  // not.
  const std::vector<Case> cases = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
      {"HTTP/1.0 without a Host", "GET /hello HTTP/1.0\r\n\r\n", 200, true},
      {"HTTP/1.0 with two Hosts", "GET /hello HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
      {"absolute form", "GET https://x/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, true},
      {"absolute form, scheme in capitals", "GET HTTP://x:1/hello?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       200, true},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505, true},
  };
  for (const auto &c : cases) {
    const std::string out = server_->raw(c.request);
    EXPECT_EQ(status_of(out), c.status) << c.name << ": " << out.substr(0, 200);
    // Ties the route's text to the status in both directions: it must appear with a 200 and must
    // be absent from a refusal.
    EXPECT_EQ(out.find("hello world") != std::string::npos, c.status == 200) << c.name;
    EXPECT_EQ(out.find("<<CLOSED>>") != std::string::npos, c.closed) << c.name;
  }
  // Curl still connects to the URL at the end; --request-target replaces just what it writes in
  // the request line, which is how it can be made to send the absolute form to an origin server.
  const std::string curl = server_->curl("-w ' %{http_code}' --request-target 'https://127.0.0.1:" +
                                         std::to_string(server_->port) + "/hello' " + server_->url("/hello"));
  EXPECT_EQ(curl, "hello world 200");
}

// A field line read the same whether or not a TLS record ends inside it:
// an empty value is a value, a folded line is refused.
TEST_F(HttpServerTest, FieldLinesGetOneVerdictHoweverTheRecordsCutThem) {
  // Complete apart from the blank line, and with the same version and key as the request that gets
  // 101 in the next test, so the folded line is what has to turn these upgrades into a 400.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char *name;
    std::string request;  // "<<RECORD>>" ends a TLS record
    int status;
  };
  // The inputs come in pairs, whole and with a record ending right after a line break. At that
  // point a reader can't yet know whether the next line is a new field or a continuation, because
  // the byte that decides is still to come.
  const std::vector<Case> cases = {
      {"empty value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-E:\r\nX-F: f\r\n\r\n", 200},
      {"empty value, then a record", "GET /hello HTTP/1.1\r\nHost: x\r\nX-E:\r\n<<RECORD>>X-F: f\r\n\r\n", 200},
      {"folded line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", 400},
      {"folded line in a record of its own", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: b\r\n<<RECORD>> c\r\n\r\n", 400},
      {"folded upgrade", upgrade + "X-A: b\r\n c\r\n\r\n", 400},
      {"folded upgrade, fold in a record of its own", upgrade + "X-A: b\r\n<<RECORD>> c\r\n\r\n", 400},
  };
  for (const auto &c : cases) {
    const std::string out = server_->raw_head(c.request);
    EXPECT_EQ(status_of(out), c.status) << c.name << ": " << out.substr(0, 200);
  }
}

TEST_F(HttpServerTest, UpgradeChecksOnTheWebSocketPath) {
  // This set is complete, for cases that fail for another reason. The shorter one below leaves out
  // version and key, so that a case can supply a bad one or none.
  const std::string ws = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    const char *name;
    std::string request;
    int status;
    bool names_version;  // the answer says which version the server speaks
  };
  // A wrong or absent version is the one failure whose answer names the version to use; the other
  // refusals must not carry that header. The POST case is a valid upgrade in all but its method,
  // hence 405. Subprotocol names are matched with regard to case, so ZUL is not zul.
  const std::vector<Case> cases = {
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"POST", "POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + ws + "\r\n", 405, false},
      {"version 8", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade +
                    "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 400, true},
      {"no version", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade +
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 400, true},
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\nHost: x\r\n" + ws + "\r\n", 400, false},
      {"a key of one letter", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade +
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n\r\n", 400, false},
      {"a key of 15 bytes", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade +
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n\r\n", 400,
       false},
      {"a key of 17 bytes", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade +
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSE=\r\n\r\n", 400,
       false},
      {"ZUL in capitals", "GET /ws HTTP/1.1\r\nHost: x\r\n" + ws + "Sec-WebSocket-Protocol: ZUL\r\n\r\n", 400, false},
      {"refused by the host", "GET /ws HTTP/1.1\r\nHost: x\r\n" + ws + "X-Reject: 1\r\n\r\n", 403, false},
  };
  for (const auto &c : cases) {
    const std::string out = server_->raw_head(c.request);
    EXPECT_EQ(status_of(out), c.status) << c.name << ": " << out.substr(0, 200);
    // The line break is part of the searched text, so a value that merely begins with 13 would not
    // pass.
    EXPECT_EQ(out.find("sec-websocket-version: 13\r\n") != std::string::npos, c.names_version)
        << c.name << ": " << out.substr(0, 200);
  }
  // The RFC's example key, with the subprotocol offered among others.
  const std::string ok = server_->raw_head("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                                      "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Protocol: other, zul\r\n\r\n");
  // Connection is a list here and the Upgrade value is in mixed case; both must still count. The
  // accept value is the one RFC 6455 derives from this key, so a mistake in the hash or its
  // encoding shows at once. Of the offered names, the answer picks the one the server speaks.
  EXPECT_EQ(status_of(ok), 101) << ok;
  EXPECT_NE(ok.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << ok;
  EXPECT_NE(ok.find("sec-websocket-protocol: zul"), std::string::npos) << ok;
}

// The new protocol starts after the request's body. An upgrade request whose
// body has not all come when the route answers 101 is not carried out: the
// body bytes still to come would reach the WebSocket side as its own (here
// they would read as a broken frame, and the acceptor would answer it).
// After the 101 nothing more is sent and the connection closes.
TEST_F(HttpServerTest, UpgradeWithItsBodyStillToComeIsNotCarriedOut) {
  // Declares 100 bytes but sends five, so 95 are still missing when the route answers.
  const std::string out = server_->raw(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 100\r\n\r\nhello");
  EXPECT_EQ(status_of(out), 101) << out;
  const std::size_t head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << out;
  // Skips the four bytes of the blank line that ends the head. What remains must be the script's
  // closing marker and nothing else; a frame written by the acceptor would stand in front of it.
  const std::string rest = out.substr(head_end + 4);
  EXPECT_TRUE(rest == "\n<<CLOSED>>\n") << rest.size() << " bytes after the head, ending " << rest.substr(rest.size() - 10);
}

// A proto of "-" offers no subprotocol, and extra adds a request header written as name=value. The
// timeout command stops a client that hangs after 20 seconds, so the test fails on its text and
// doesn't block.
std::string python_ws(const TestServer &s, const std::string &proto, const std::string &extra = "") {
  return run("timeout 20 /usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py ws " + std::to_string(s.port) + " /ws " + proto +
             " " + extra + " 2>&1");
}

TEST_F(HttpServerTest, PythonWebSocketsUpgradesIntoTheAcceptor) {
  // Other tests in the suite use the same acceptor, so the check is on the increase and not on the
  // total.
  const int before = server_->ws->mirrored.load();
  const std::string with = python_ws(*server_, "zul");
  EXPECT_NE(with.find("open zul"), std::string::npos) << with;
  EXPECT_NE(with.find("close "), std::string::npos) << with;
  const std::string without = python_ws(*server_, "-");
  EXPECT_NE(without.find("open -"), std::string::npos) << without;
  EXPECT_EQ(server_->ws->mirrored.load(), before + 2);
  // Offering just an unknown subprotocol is refused, while offering none at all was accepted
  // above. The server doesn't fall back to a connection without a subprotocol when the client
  // asked for one.
  EXPECT_NE(python_ws(*server_, "other").find("status 400"), std::string::npos);
  EXPECT_NE(python_ws(*server_, "zul", "x-reject=1").find("status 403"), std::string::npos);
}

// Node's `ws`, pinned by the WebSocket tests' package lock and installed by
// scripts/install-deps.
std::string node_ws_module() {
  // An empty result stands for "not installed". The package's own manifest is tested for being
  // readable, so a bare directory doesn't count as an installation.
  const std::string mod = WUK_NODE_WS_MODULE;
  return access((mod + "/package.json").c_str(), R_OK) == 0 ? mod : std::string();
}

TEST_F(HttpServerTest, NodeWsUpgradesIntoTheAcceptor) {
  const std::string mod = node_ws_module();
  if (mod.empty()) ZUL_SKIP_WITHOUT_PEER("Node's ws is not installed (scripts/install-deps)");
  // The Node counterpart of python_ws, with the same meaning of "-"; the location of the module
  // travels in the environment variable WS_MODULE.
  auto node = [&](const std::string &proto) {
    return run("WS_MODULE=" + mod + " timeout 20 node " WUK_HTTP_TEST_DIR "/ws_client.js wss://127.0.0.1:" +
               std::to_string(server_->port) + "/ws " + proto + " 2>&1");
  };
  const int before = server_->ws->mirrored.load();
  const std::string with = node("zul");
  EXPECT_NE(with.find("open zul"), std::string::npos) << with;
  EXPECT_NE(with.find("close "), std::string::npos) << with;
  const std::string without = node("-");
  EXPECT_NE(without.find("open -"), std::string::npos) << without;
  EXPECT_EQ(server_->ws->mirrored.load(), before + 2);
  EXPECT_NE(node("other").find("status 400"), std::string::npos);
}

TEST(HttpServerTimeouts, HandlerTimeoutAnswers408) {
  Options o;
  o.handler_timeout = 300ms;
  TestServer s(o);
  EXPECT_EQ(s.curl("-o /dev/null -w '%{http_code}' " + s.url("/slow")), "408");
  // A route cut off by its timeout must leave the server able to answer the next client.
  EXPECT_EQ(s.curl(s.url("/hello")), "hello world");
}

// The two request-body timeouts against a client that sends its body one
// byte at a time: the inactivity timeout restarts with every byte that
// comes, the deadline bounds the whole body. A route reading the body then
// answers 408, and the connection, its body unread, is closed.
TEST(HttpServerTimeouts, RequestBodyInactivityAndDeadline) {
  struct Case {
    const char *what;
    std::optional<Duration> inactivity, deadline;
    int length, sent, gap_ms;
    std::string expect;  // status line and, for 200, the echoed body
  };
  // Each row isolates one timer. Twelve bytes 100ms apart take about 1.2s, longer than the 1s
  // inactivity limit, yet no single gap comes near it, so the answer is 200. Thirty bytes at the
  // same pace need about 3s: the gaps still don't trip the inactivity limit, so the 408 has to
  // come from the 500ms deadline.
  const std::vector<Case> cases = {
      {"a stalled body meets the inactivity timeout", 300ms, std::nullopt, 10, 3, 50, "HTTP/1.1 408 "},
      {"a steady body never does, however long it takes", 1s, std::nullopt, 12, 12, 100, "HTTP/1.1 200 "},
      {"the deadline bounds the whole body", 1s, 500ms, 30, 30, 100, "HTTP/1.1 408 "},
      {"a body done before the deadline is read", std::nullopt, 10s, 5, 5, 20, "HTTP/1.1 200 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.body_inactivity = c.inactivity;
    o.body_deadline = c.deadline;
    // The timeouts are fixed when a server is built, so every row needs a server of its own.
    TestServer s(o);
    const std::string out =
        run("/usr/bin/python3 " WUK_HTTP_TEST_DIR "/peers.py trickle " + std::to_string(s.port) + " /echo " +
            std::to_string(c.length) + " " + std::to_string(c.sent) + " " + std::to_string(c.gap_ms));
    EXPECT_EQ(out.rfind(c.expect, 0), 0u) << out;
    EXPECT_NE(out.find("<<CLOSED>>"), std::string::npos) << out;
    if (c.expect.find("200") != std::string::npos) {
      // The blank line is part of the search, so the echoed letters must start right where the
      // body does.
      EXPECT_NE(out.find("\r\n\r\n" + std::string(c.length, 'a')), std::string::npos) << out;
    }
  }
}

TEST(HttpServerTimeouts, HeaderReadTimeoutClosesAnIdleConnection) {
  Options o;
  o.header_read_timeout = 500ms;
  TestServer s(o);
  // A partial head, then silence: closed without an answer.
  const std::string out = s.raw("GET /hello HTTP/1.1\r\n");
  EXPECT_NE(out.find("<<CLOSED>>"), std::string::npos) << out;
  // No status line at all: an expired head is not answered with a 408, the connection just ends.
  // The head that was sent lacks its blank line, so the server never had a request to answer.
  EXPECT_EQ(status_of(out), -1);
}

// Shutdown closes the port before the open connections drain: the request
// in its handler is still answered, new connections are refused meanwhile.
TEST(HttpServerShutdown, ThePortClosesBeforeOpenConnectionsDrain) {
  // Declared outside the inner block, so it outlives the server, whose handler holds a pointer to
  // it while it waits.
  HoldGate gate;
  g_hold = &gate;
  {
    TestServer s;
    std::string held;
    // Curl blocks until the route is released, so it runs in a thread of its own while the test
    // shuts the server down. The result may be read after the join, not before.
    std::thread client([&] { held = s.curl("-o /dev/null -w '%{http_code}' " + s.url("/hold")); });
    // Up to 10000 rounds of at least 1ms give the request ten seconds to arrive, as long as curl
    // itself is allowed to take.
    for (int i = 0; i < 10000 && !gate.entered; ++i) std::this_thread::sleep_for(1ms);
    if (!gate.entered) {
      // The join has to come before FAIL, which returns from the test: destroying a thread that is
      // still joinable ends the whole process. It also makes the client's output ready for the
      // message.
      client.join();
      g_hold = nullptr;
      FAIL() << "the request never reached its handler: " << held;
    }
    s.handle().shutdown();
    // The port is probed after this wait, because asking for shutdown doesn't mean the listener is
    // gone yet.
    EXPECT_TRUE(rt::runtime().block_on(rt::timeout(10s, s.handle().listener_closed())).has_value());
    EXPECT_EQ(transport_test::loopback_connect_errno(s.port), ECONNREFUSED);
    EXPECT_TRUE(s.serving()) << "the held connection has not drained yet";
    // Released after the checks above and not earlier; otherwise the connection could drain first
    // and the test would no longer show that the port closes ahead of it.
    gate.release.set();
    client.join();
    EXPECT_EQ(held, "200");
  }
  g_hold = nullptr;
}

// One leading plus is accepted, but a sign alone is no number. The two long values sit on either
// side of the 64-bit limit: 18446744073709551615 is still read, and one more must give no value
// rather than wrap round to 0.
TEST(HttpPipelineRules, DeclaredLengthCountsOnlyPlainDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"5", 5}, {"+7", 7}, {"+", std::nullopt}, {"-", std::nullopt}, {"5x", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"", std::nullopt},
  };
  for (const auto &[v, want] : cases) EXPECT_EQ(detail::declared_length(v), want) << v;
}

// A body of two chunks that only knows it has ended once asked again.
class TwoChunks final : public BodySource {
 public:
  // Gives "ab" twice and then an empty optional, which is the end of the body. It has a frame or
  // the end ready on every call, so it never needs to register for a wake-up.
  FramePoll poll_frame(rt::Context &) override {
    if (sent_ == 2) return std::optional<Result<Frame, FaultPtr>>();
    ++sent_;
    return std::optional<Result<Frame, FaultPtr>>(Result<Frame, FaultPtr>(Frame(Bytes::copy_from("ab"))));
  }
  // Stays false even after the second frame, so whoever reads the body can't notice the end early:
  // it takes a third poll to find it.
  bool is_end_stream() const override { return false; }
  SizeHint size_hint() const override { return {}; }

 private:
  int sent_ = 0;
};

rt::Task<Response> two_chunks(Request) {
  Response r;
  r.body = Body(std::make_unique<TwoChunks>());
  co_return r;
}

// The trace reports the end of each response body once, inside the request's
// span, after the response record; a body never read to its end gets none.
TEST(HttpPipelineRules, TraceRecordsTheEndOfTheResponseBody) {
  struct Record {
    log::Level level;
    std::string message;
    std::string span;
  };
  // The capture may be called from runtime threads while the test looks through the records, so
  // both sides take this lock.
  std::mutex m;
  std::vector<Record> records;
  log::set_event_capture([&](log::Level l, std::string_view, std::string_view msg, const std::string &span) {
    std::lock_guard g(m);
    records.push_back({l, std::string(msg), span});
  });
  // The pipeline is driven directly, without a listener or TLS, so the test controls how far the
  // response body is read.
  auto pipeline = std::make_shared<detail::Pipeline>();
  pipeline->exact.emplace("/two", two_chunks);
  auto request = [] {
    Request r;
    r.method = "GET";
    r.target = r.path = "/two";
    return r;
  };
  // Takes the lock itself, so it must not be called while the test already holds it: std::mutex is
  // not recursive. That is why the last call below comes before the guard.
  auto ends = [&] {
    std::lock_guard g(m);
    return std::count_if(records.begin(), records.end(),
                         [](const Record &r) { return r.message.starts_with("Response body ended ("); });
  };
  for (bool read_to_end : {true, false}) {
    SCOPED_TRACE(read_to_end ? "read to its end" : "dropped after one chunk");
    {
      std::lock_guard g(m);
      records.clear();
    }
    Response resp = rt::runtime().block_on(detail::Pipeline::run(pipeline, request()));
    std::string body;
    // A full read needs three polls, two frames and the end; ten is merely a bound, so a body that
    // never ended would fail the test and not hang it. The other pass stops after its first frame.
    for (int frames = 0; frames < (read_to_end ? 10 : 1); ++frames) {
      // The body comes in as a parameter and not as a capture, so the reference lives in the
      // coroutine's frame and doesn't depend on the closure object. poll_fn turns the poll-style
      // call into something that can be awaited.
      auto next = rt::runtime().block_on([](Body &b) -> rt::Task<std::optional<Result<Frame, BodyError>>> {
        auto f = rt::poll_fn([&b](rt::Context &cx) { return b.poll_frame(cx); });
        co_return co_await std::move(f);
      }(resp.body));
      if (!next) break;
      ASSERT_TRUE(next->is_ok());
      auto &b = std::get<Bytes>(next->value());
      body.append(reinterpret_cast<const char *>(b.data()), b.size());
      EXPECT_EQ(ends(), 0) << "recorded before the end";
    }
    // Destroys the body before the last count. For the pass that stopped early this is the moment
    // at which a record could wrongly be written, and it has to leave the count at 0.
    resp = Response();
    EXPECT_EQ(body, read_to_end ? "abab" : "ab");
    EXPECT_EQ(ends(), read_to_end ? 1 : 0);
    std::lock_guard g(m);
    auto response = std::find_if(records.begin(), records.end(),
                                 [](const Record &r) { return r.message.starts_with("Response: 200 OK ("); });
    ASSERT_NE(response, records.end());
    auto end = std::find_if(records.begin(), records.end(),
                            [](const Record &r) { return r.message.starts_with("Response body ended ("); });
    if (read_to_end) {
      ASSERT_NE(end, records.end());
      // Both iterators point into the same vector, filled in order of arrival, so the greater one
      // was logged later.
      EXPECT_GT(end, response);
      EXPECT_EQ(end->level, log::Level::Debug);
      EXPECT_EQ(end->span, "HttpRequest");
      EXPECT_TRUE(end->message.ends_with("ms)")) << end->message;
    }
  }
  // The capture refers to locals of this function, so it is replaced before they go out of scope.
  log::set_event_capture({});
}

// The short sleep makes the coroutine really suspend. The second message is then logged after a
// resume, when the request's span has to be the current one again.
rt::Task<Response> logging_route(Request) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "route before its wait");
  auto s = rt::sleep(1ms);
  co_await std::move(s);
  ZUL_LOG_INFO(wuk::transport::log_target(), "route after its wait");
  co_return Response::empty(200);
}

// What a route logs, before and after it waits, and the warning of a caught
// panic belong to the request's span: the same span, with the same id, as
// the request's own records.
TEST(HttpPipelineRules, RouteRecordsAndThePanicWarningCarryTheRequestSpan) {
  struct Record {
    std::string message;
    std::string span;
    std::optional<std::string> id;
  };
  std::mutex m;
  std::vector<Record> records;
  log::set_event_capture([&](log::Level, std::string_view, std::string_view msg, const std::string &span) {
    std::lock_guard g(m);
    // The id is read inside the callback, while the logging call is still running, because the
    // current span belongs to the code that logs; afterwards the test would get its own.
    records.push_back({std::string(msg), span, log::Span::current().field("id")});
  });
  auto pipeline = std::make_shared<detail::Pipeline>();
  pipeline->exact.emplace("/log", logging_route);
  pipeline->exact.emplace("/panic", panicking);
  pipeline->handler_timeout = 10s;  // the timeout layer runs inside the span too
  struct Case {
    std::string path;
    std::vector<std::string> inside;  // records the request's span must hold
  };
  const std::vector<Case> cases = {
      {"/log", {"route before its wait", "route after its wait"}},
      {"/panic", {"Handler panicked: route failed on purpose"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard g(m);
      records.clear();
    }
    Request req;
    req.method = "GET";
    req.target = req.path = c.path;
    Response resp = rt::runtime().block_on(detail::Pipeline::run(pipeline, std::move(req)));
    // Dropped before the lock is taken: a record written while the response is destroyed would
    // call the capture, which needs the same mutex.
    resp = Response();
    std::lock_guard g(m);
    // The request's own first record serves as the reference; the ids of the route's records are
    // compared with the one found here.
    auto line = std::find_if(records.begin(), records.end(),
                             [&](const Record &r) { return r.message == "GET " + c.path + " HTTP/1.1"; });
    ASSERT_NE(line, records.end());
    ASSERT_EQ(line->span, "HttpRequest");
    ASSERT_TRUE(line->id.has_value());
    for (const auto &text : c.inside) {
      auto r = std::find_if(records.begin(), records.end(), [&](const Record &x) { return x.message == text; });
      ASSERT_NE(r, records.end()) << text;
      EXPECT_EQ(r->span, "HttpRequest") << text;
      // The name is the same for every request, so the id is what shows that this is the very span
      // of this request and not another of that name.
      EXPECT_EQ(r->id, line->id) << text;
    }
  }
  log::set_event_capture({});
}

// header_contains looks for an entry in a comma-separated list, header_eq compares the whole
// value; both ignore case. "keep-alive, Upgrade" therefore contains "upgrade" but does not equal
// it.
TEST(HttpWebSocketRules, HeaderTestsAndNegotiation) {
  HeaderMap h;
  h.append("Connection", "keep-alive, Upgrade");
  h.append("Upgrade", "WebSocket");
  h.append("Sec-WebSocket-Protocol", " , ");
  EXPECT_TRUE(header_contains(h, "connection", "upgrade"));
  EXPECT_TRUE(header_eq(h, "upgrade", "websocket"));
  EXPECT_FALSE(header_eq(h, "connection", "upgrade"));
  // A list of nothing but separators counts as no offer: the result is a success without a
  // protocol, not an error. The second header line added next is then read along with the first.
  EXPECT_FALSE(negotiate_application_protocol(h).value().has_value());
  h.append("Sec-WebSocket-Protocol", "other, zul");
  EXPECT_EQ(negotiate_application_protocol(h).value(), std::optional<std::string>("zul"));
  // The answer is the subprotocol's own header value: exactly "zul".
  EXPECT_EQ(websocket::ApplicationProtocol{}.as_header_value(), "zul");

  HeaderMap two;
  two.append("Upgrade", "h2c");
  two.append("Upgrade", "websocket");
  // A matching second line doesn't help when the first names something else.
  EXPECT_FALSE(header_eq(two, "upgrade", "websocket"));

  struct Origin {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  const std::vector<Origin> origins = {
      {{"198.51.100.7, 203.0.113.9"}, "203.0.113.9"},
      {{"198.51.100.7,\t203.0.113.9"}, "203.0.113.9"},
      {{"203.0.113.9\x7f"}, std::nullopt},
      {{"203.0.113.9,"}, std::nullopt},
      {{"203.0.113.9, proxy-a"}, std::nullopt},
      {{"192.0.2.1", "2001:db8::1"}, "2001:db8::1"},
      {{"192.0.2.1:80"}, std::nullopt},
  };
  for (const auto &o : origins) {
    HeaderMap x;
    for (const auto &v : o.values) x.append("X-Forwarded-For", v);
    auto got = extract_client_origin(x);
    EXPECT_EQ(got ? std::optional<std::string>(got->address.to_string()) : std::nullopt, o.want) << o.values[0];
  }
}

}  // namespace
}  // namespace wuk::http

namespace wuk::http {
namespace {

// The binding's sender is destroyed without having sent, which is how a server that went away
// looks to the acceptor. Creation must then fail with a clear text and not sit out the 30s it may
// wait for a binding.
TEST(HttpWebSocketAcceptor, FailsWhenTheServerWentAwayBeforeBinding) {
  auto [tx, rx] = rt::channel<UpgradedConnection>(4);
  auto [btx, brx] = rt::oneshot<ServerBinding>();
  { auto dropped = std::move(btx); }
  WebSocketAcceptorConfig ac{HttpWebSocketProvider{std::move(rx), nullptr, std::move(brx), 30s}, 10s};
  auto r = rt::runtime().block_on(WebSocketAcceptor::create(std::move(ac)));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().text(), "HTTP server dropped");
  // The failed creation must also have let go of its receiver, so that the route's side can tell
  // nobody will take its connections.
  EXPECT_TRUE(tx.is_closed());
}

TEST(HttpWebSocketAcceptor, CloseTimeoutIsClamped) {
  // The range is 1s to 60s: 0s and 500ms are raised to 1s, 120s is lowered to 60s, and 30s passes
  // unchanged.
  const std::vector<std::pair<Duration, Duration>> cases = {
      {0s, 1s}, {500ms, 1s}, {30s, 30s}, {120s, 60s}};
  for (const auto &[in, want] : cases) {
    WebSocketAcceptorConfig c{HttpWebSocketProvider{rt::channel<UpgradedConnection>(1).second, nullptr,
                                                    rt::oneshot<ServerBinding>().second, 30s},
                              10s};
    c.set_close_timeout(in);
    EXPECT_EQ(c.close_timeout, want) << in.count();
  }
}

}  // namespace
}  // namespace wuk::http

namespace wuk::http {
namespace {

rt::Task<WebSocketDecision> accept_all(WebSocketUpgradeRequest) { co_return WebSocketAccept{}; }

// Builds a valid upgrade request without a connection behind it. The caller receives the sending
// half of the upgrade channel and has to keep it alive while the route runs; if it died here, the
// route would be looking at an upgrade that had already been abandoned.
Request upgrade_request(rt::OneshotSender<Upgraded> *keep) {
  Request r;
  r.method = "GET";
  r.path = "/ws";
  r.headers.append("Connection", "Upgrade");
  r.headers.append("Upgrade", "websocket");
  r.headers.append("Sec-WebSocket-Version", "13");
  r.headers.append("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto [tx, rx] = rt::oneshot<Upgraded>();
  *keep = std::move(tx);
  r.upgrade = std::make_shared<UpgradeSlot>();
  r.upgrade->receiver.emplace(std::move(rx));
  return r;
}

// The two cases tell a busy acceptor from a missing one: a queue that stays full for the 200ms
// wait gives 429, a receiver that no longer exists gives 503.
TEST(HttpWebSocketRoute, FullQueueGives429AndAGoneAcceptor503) {
  auto decide = std::make_shared<const WebSocketDecisionHandler>(accept_all);
  {
    auto [tx, rx] = rt::channel<UpgradedConnection>(1);
    auto held = tx.try_reserve();  // the only slot, for the whole timeout
    ASSERT_TRUE(held.is_ok());
    auto [btx, brx] = rt::oneshot<ServerBinding>();
    auto f = WebSocketRoute("/ws", std::move(tx), std::move(btx), decide).into_method_router({}, 200ms);
    // The binding has to arrive before any request is made: turning the route into a handler is
    // what sends it.
    EXPECT_TRUE(rt::runtime().block_on(std::move(brx)).has_value()) << "the binding is sent";
    rt::OneshotSender<Upgraded> keep;
    EXPECT_EQ(rt::runtime().block_on(f(upgrade_request(&keep))).status, 429);
  }
  {
    auto [tx, rx] = rt::channel<UpgradedConnection>(1);
    { auto gone = std::move(rx); }
    auto [btx, brx] = rt::oneshot<ServerBinding>();
    auto f = WebSocketRoute("/ws", std::move(tx), std::move(btx), decide).into_method_router({}, 200ms);
    rt::OneshotSender<Upgraded> keep;
    EXPECT_EQ(rt::runtime().block_on(f(upgrade_request(&keep))).status, 503);
  }
}

}  // namespace
}  // namespace wuk::http

namespace wuk::http {
namespace {

TEST(HttpServerRegistration, BadOrRepeatedPathsArePanics) {
  auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(tmpdir() + "/cert.pem", tmpdir() + "/key.pem"));
  // Without addresses and without a serve call this server never listens; it exists for its
  // registration checks alone.
  HttpServer s = HttpServerConfigBuilder::with_bind_addrs({})
                     .with_identity_and_limits(std::move(id).value(), std::nullopt, std::nullopt, std::nullopt)
                     .with_no_request_body_deadline()
                     .try_build_server()
                     .value();
  // Makes a route with channels of its own. The other halves are dropped at once, which doesn't
  // matter because no request ever gets to these routes.
  auto ws = [](std::string path) {
    auto decide = std::make_shared<const WebSocketDecisionHandler>(accept_all);
    return WebSocketRoute(std::move(path), rt::channel<UpgradedConnection>(1).first, rt::oneshot<ServerBinding>().first,
                          decide);
  };
  // The cases share one server and their registrations pile up, so each pair uses a path of its
  // own. Recursive /r also takes the bare path, hence the clash with an exact /r, while recursive
  // /e collides with an exact /e/. The message quotes the path with its quotation marks escaped.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { s.handler("", hello); }, "HTTP handler path must start with '/': \"\""},
      {[&] { s.handler("a\"b", hello); }, "HTTP handler path must start with '/': \"a\\\"b\""},
      {[&] { s.handler("/x", hello); s.handler("/x", hello); }, "HTTP handler path already registered: \"/x\""},
      // A recursive handler's first pattern is the path with its slash.
      {[&] { s.recursive_handler("api", hello); }, "HTTP handler path must start with '/': \"api/\""},
      {[&] { s.recursive_handler("/r", hello); s.handler("/r", hello); }, "HTTP handler path already registered: \"/r\""},
      {[&] { s.handler("/e/", hello); s.recursive_handler("/e", hello); },
       "HTTP handler path already registered: \"/e/\""},
      {[&] { s.recursive_handler("/d/", hello); s.recursive_handler("/d", hello); },
       "HTTP handler path already registered: \"/d/\""},
      {[&] { s.add_websocket_route(ws("/w")); s.add_websocket_route(ws("/w")); },
       "WebSocket handler path already registered: \"/w\""},
  };
  for (const auto &[f, text] : cases) {
    try {
      f();
      // Doesn't end the test, so the remaining cases still run when one of them fails to panic.
      ADD_FAILURE() << "no panic for " << text;
    } catch (const Panic &p) {
      EXPECT_EQ(std::string(p.what()), text);
    }
  }
  // Taken without a word: a WebSocket path without its slash (it matches no
  // request) and a recursive handler on the empty path (it answers every path).
  EXPECT_NO_THROW(s.add_websocket_route(ws("ws")));
  EXPECT_NO_THROW(s.add_websocket_route(ws("")));
  // With the slash appended, the empty path becomes "/", which passes the check that "api/" fails.
  EXPECT_NO_THROW(s.recursive_handler("", hello));
}

}  // namespace
}  // namespace wuk::http

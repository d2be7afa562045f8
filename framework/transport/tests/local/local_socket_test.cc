// Local socket streams over real sockets: acceptor and connector round trips,
// the acceptor's outcomes for what may already sit at its path, the
// connector's failures, the recorded peer credentials and names, and a real
// splice between two local socket pairs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "fakes.h"
#include "wuk/local/acceptor.h"
#include "wuk/local/connector.h"
#include "local/splice.h"
#include "support/borrowing_task.hpp"
#include "support/temp_dir.h"

using namespace wuk;
using namespace wuk::local;
using namespace wuk::local::testing;
using namespace std::chrono_literals;

namespace {

template <class F>
auto run(F f) {
  return rt::runtime().block_on(std::move(f));
}

// A task that borrows the test's streams (echoing on one, relaying between
// two), which a failed ASSERT would otherwise leave running on streams that
// are gone: declared after them, the guard ends it before they go.
template <class F>
zul::testing::BorrowingTask<rt::future_output_t<F>> spawn_borrowing(F f) {
  return {rt::runtime(), rt::runtime().spawn(std::move(f))};
}

class LocalSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory only this user can enter: where hosts put their sockets.
    dir_ = zul::test::make_temp_dir("wuk-local", true);
    ASSERT_NE(dir_, "");
  }
  void TearDown() override { zul::test::remove_tree(dir_); }
  std::string path(const std::string &n) const { return dir_ + "/" + n; }
  static bool exists(const std::string &p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // A socket file whose listener has gone.
  static void make_stale(const std::string &p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = net::UnixSocketName::parse(p).to_sock_addr().value();
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a.first), a.second), 0);
    ::close(fd);
  }
  static std::unique_ptr<UnixSocketAcceptor> listen_at(const std::string &p) {
    auto r = run(UnixSocketAcceptor::create(UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(p))));
    if (r.is_err()) ADD_FAILURE() << r.error().text();
    return r.is_ok() ? std::move(r).value() : nullptr;
  }
  std::string dir_;
};

rt::Task<Result<wire::ApplicationMessage, transport::StreamError>> echo_once(const transport::NetworkStream &s) {
  auto reading = s.read_message();
  auto m = co_await std::move(reading);
  if (m.is_err()) co_return m;
  auto copy = message(body_of(m.value()));
  auto writing = s.write_message(std::move(copy));
  auto w = co_await std::move(writing);
  if (w.is_err()) co_return err(std::move(w).error());
  co_return m;
}

rt::Task<std::string> send_and_receive(const transport::NetworkStream &s, std::string body) {
  auto writing = s.write_message(message(body));
  auto w = co_await std::move(writing);
  if (w.is_err()) co_return "write failed: " + w.error().display();
  auto reading = s.read_message();
  auto m = co_await std::move(reading);
  if (m.is_err()) co_return "read failed: " + m.error().display();
  co_return body_of(m.value());
}

TEST_F(LocalSockets, RoundTripsBetweenAcceptorAndConnector) {
  auto acceptor = listen_at(path("s.sock"));
  ASSERT_TRUE(acceptor);
  EXPECT_EQ(acceptor->local_name().path(), path("s.sock"));
  EXPECT_EQ(mode_of(path("s.sock")), 0600);
  UnixSocketConnector connector = UnixSocketConnector::with_name(net::UnixSocketName::parse(path("s.sock")));
  auto client = run(connector.connect());
  ASSERT_TRUE(client.is_ok()) << client.error().text();
  auto server = run(acceptor->accept());
  ASSERT_TRUE(server);
  auto c = std::move(client).value();
  EXPECT_NE(c->stream_id(), server->stream_id());
  for (int i = 0; i < 50; ++i) {
    auto echo = spawn_borrowing(echo_once(*server));
    const std::string body = "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 97, 'x');
    EXPECT_EQ(run(send_and_receive(*c, body)), body);
    EXPECT_TRUE(echo.join().is_ok());
  }
  // Streams handed out outlive their acceptor; its file goes with it.
  acceptor.reset();
  EXPECT_FALSE(exists(path("s.sock")));
  auto echo = spawn_borrowing(echo_once(*server));
  EXPECT_EQ(run(send_and_receive(*c, "after the acceptor")), "after the acceptor");
  EXPECT_TRUE(echo.join().is_ok());
  // The client closes: the server's next read ends with the peer's leaving.
  run(c->close());
  auto last = run(server->read_message());
  ASSERT_TRUE(last.is_err());
}

TEST_F(LocalSockets, StreamsRecordCredentialsAndNames) {
  auto acceptor = listen_at(path("c.sock"));
  ASSERT_TRUE(acceptor);
  auto client = run(UnixSocketConnector::with_name(net::UnixSocketName::parse(path("c.sock"))).connect());
  ASSERT_TRUE(client.is_ok());
  auto server = run(acceptor->accept());
  for (const UnixSocketStream *s : {client.value().get(), server.get()}) {
    auto cred = s->peer_credentials();
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, std::optional<std::uint32_t>(::getgid()));
    EXPECT_EQ(cred->pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())));
  }
  // The accepted end is bound to the path, the connecting end is not.
  ASSERT_TRUE(server->local_name().has_value());
  EXPECT_EQ(server->local_name()->path(), path("c.sock"));
  EXPECT_FALSE(server->peer_name().has_value());
  EXPECT_FALSE(client.value()->local_name().has_value());
  ASSERT_TRUE(client.value()->peer_name().has_value());
  EXPECT_EQ(client.value()->peer_name()->path(), path("c.sock"));
  EXPECT_EQ(server->capabilities().bits(), 0);
  EXPECT_LE(server->write_capacity(), 1024u);
  EXPECT_EQ(server->debug_text(), "UnixSocketStream { stream_id: " + server->stream_id().text() + " }");
}

TEST_F(LocalSockets, DeliveryMetadataGivesUnreliableSupport) {
  auto config = UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(path("m.sock")));
  config.delivery_metadata = true;
  auto acceptor = run(UnixSocketAcceptor::create(std::move(config)));
  ASSERT_TRUE(acceptor.is_ok());
  auto cc = UnixSocketConnectorConfig::with_name(net::UnixSocketName::parse(path("m.sock")));
  cc.delivery_metadata = true;
  auto client = run(UnixSocketConnector(cc).connect());
  ASSERT_TRUE(client.is_ok());
  auto server = run(acceptor.value()->accept());
  EXPECT_TRUE(server->capabilities().contains(transport::Capabilities::UNRELIABLE_SUPPORT));
  EXPECT_TRUE(client.value()->capabilities().contains(transport::Capabilities::UNRELIABLE_SUPPORT));
}

TEST_F(LocalSockets, AcceptorOutcomesForWhatSitsAtThePath) {
  // Stale socket file: removed and bound again.
  {
    make_stale(path("stale.sock"));
    auto a = listen_at(path("stale.sock"));
    EXPECT_TRUE(a);
  }
  // A live listener: address in use, its file left alone.
  {
    auto live = listen_at(path("live.sock"));
    ASSERT_TRUE(live);
    struct stat before {};
    ::lstat(path("live.sock").c_str(), &before);
    Logs logs;
    auto second = run(UnixSocketAcceptor::create(
        UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(path("live.sock")))));
    ASSERT_TRUE(second.is_err());
    EXPECT_EQ(second.error().kind(), net::IoErrorKind::AddrInUse);
    struct stat after {};
    ASSERT_EQ(::lstat(path("live.sock").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The live one still accepts, and the refused one's check of the path
    // never reaches it as a stream: the first stream it hands out is the
    // client's.
    auto client = run(UnixSocketConnector::with_name(net::UnixSocketName::parse(path("live.sock"))).connect());
    ASSERT_TRUE(client.is_ok());
    auto accepted = run(live->accept());
    ASSERT_TRUE(accepted);
    auto c = std::move(client).value();
    ASSERT_TRUE(run(c->write_message(message("the client's"))).is_ok());
    auto first = run(accepted->read_message());
    ASSERT_TRUE(first.is_ok()) << first.error().display();
    EXPECT_EQ(body_of(first.value()), "the client's");
  }
  // A regular file: address in use, the file untouched.
  {
    std::ofstream(path("file")) << "keep me";
    auto r = run(
        UnixSocketAcceptor::create(UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(path("file")))));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), net::IoErrorKind::AddrInUse);
    std::ifstream in(path("file"));
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
  }
  // A path too long for a socket address, and an empty one.
  {
    auto r = run(UnixSocketAcceptor::create(
        UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(dir_ + "/" + std::string(120, 'l')))));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), net::IoErrorKind::InvalidInput);
    auto e = run(UnixSocketAcceptor::create(UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(""))));
    ASSERT_TRUE(e.is_err());
    EXPECT_EQ(e.error().kind(), net::IoErrorKind::InvalidInput);
  }
  // A stale file with stale-file handling off: address in use.
  {
    make_stale(path("kept.sock"));
    auto config = UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(path("kept.sock")));
    config.unlink_stale = false;
    auto r = run(UnixSocketAcceptor::create(std::move(config)));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), net::IoErrorKind::AddrInUse);
  }
}

TEST_F(LocalSockets, ModeAndFileRemoval) {
  auto config = UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(path("m.sock")));
  config.socket_mode = 01777;
  auto a = run(UnixSocketAcceptor::create(std::move(config)));
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(mode_of(path("m.sock")), 0777);
  a.value().reset();
  EXPECT_FALSE(exists(path("m.sock")));

  // A replaced file stays.
  auto b = listen_at(path("r.sock"));
  ASSERT_TRUE(b);
  ASSERT_EQ(::unlink(path("r.sock").c_str()), 0);
  std::ofstream(path("r.sock")) << "someone else's";
  b.reset();
  EXPECT_TRUE(exists(path("r.sock")));
}

// Polls each accept once, in the given order: each then waits for a stream.
void poll_once_each(std::initializer_list<rt::Task<std::unique_ptr<UnixSocketStream>> *> accepts) {
  for (auto *h : accepts) {
    run(rt::poll_fn([h](rt::Context &cx) {
      EXPECT_TRUE(h->poll(cx).is_pending()) << "no client has connected yet";
      return rt::ready();
    }));
  }
}

std::vector<std::unique_ptr<UnixSocketStream>> connect_clients(const std::string &p, int n) {
  UnixSocketConnector connector = UnixSocketConnector::with_name(net::UnixSocketName::parse(p));
  std::vector<std::unique_ptr<UnixSocketStream>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = run(connector.connect());
    EXPECT_TRUE(c.is_ok());
    if (c.is_ok()) clients.push_back(std::move(c).value());
  }
  return clients;
}

TEST_F(LocalSockets, WaitingAcceptsAreAnsweredInCallOrder) {
  auto acceptor = listen_at(path("q.sock"));
  ASSERT_TRUE(acceptor);
  // Two accepts fit the acceptor's request queue: the first poll of each
  // hands its request over, so the second asks after the first.
  auto h1 = acceptor->accept(), h2 = acceptor->accept();
  poll_once_each({&h1, &h2});
  auto clients = connect_clients(path("q.sock"), 2);
  ASSERT_EQ(clients.size(), 2u);
  auto s1 = run(std::move(h1)), s2 = run(std::move(h2));
  EXPECT_LT(s1->stream_id().value, s2->stream_id().value);
}

TEST_F(LocalSockets, AcceptsBeyondTheRequestQueueAreAllAnswered) {
  auto acceptor = listen_at(path("q.sock"));
  ASSERT_TRUE(acceptor);
  // The third accept (and the second too, while the worker has not yet taken
  // the prefetch request) waits for room in the request queue. A waiting
  // accept that is given room hands its request over only when it is polled
  // again, so one that finds room first may get in ahead of it: the order
  // among those is the order in which the worker receives them. What holds:
  // the first call, which never waits for room, gets the first connection,
  // and every accept gets a connection of its own.
  auto h1 = acceptor->accept(), h2 = acceptor->accept(), h3 = acceptor->accept();
  poll_once_each({&h1, &h2, &h3});
  auto clients = connect_clients(path("q.sock"), 3);
  ASSERT_EQ(clients.size(), 3u);
  auto s1 = run(std::move(h1)), s2 = run(std::move(h2)), s3 = run(std::move(h3));
  EXPECT_LT(s1->stream_id().value, s2->stream_id().value);
  EXPECT_LT(s1->stream_id().value, s3->stream_id().value);
  EXPECT_NE(s2->stream_id().value, s3->stream_id().value);
}

TEST_F(LocalSockets, ConnectorFailures) {
  make_stale(path("dead.sock"));
  struct Row {
    std::string target;
    transport::OpenStreamErrorKind kind;
    std::string text;
  } rows[] = {
      {"", transport::OpenStreamErrorKind::InvalidInput, "cannot open stream: cannot make an empty path absolute"},
      {dir_ + "/" + std::string(120, 'l'), transport::OpenStreamErrorKind::InvalidInput,
       "cannot open stream: path must be shorter than SUN_LEN"},
      {path("nothing.sock"), transport::OpenStreamErrorKind::NotFound,
       "cannot open stream: No such file or directory (os error 2)"},
      {path("dead.sock"), transport::OpenStreamErrorKind::ConnectionClosed,
       "cannot open stream: Connection refused (os error 111)"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.target);
    auto c = run(UnixSocketConnector::with_name(net::UnixSocketName::parse(r.target)).connect());
    ASSERT_TRUE(c.is_err());
    EXPECT_EQ(c.error().kind(), r.kind);
    EXPECT_EQ(c.error().text(), r.text);
  }
  // The dead socket's file is left in place.
  EXPECT_TRUE(exists(path("dead.sock")));
}

// A connected pair made by a real acceptor and connector.
struct Connected {
  std::unique_ptr<UnixSocketAcceptor> acceptor;
  std::unique_ptr<UnixSocketStream> client, server;
};

Connected connect_pair(const std::string &p) {
  Connected c;
  auto a = run(UnixSocketAcceptor::create(UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(p))));
  if (a.is_err()) {
    ADD_FAILURE() << a.error().text();
    return c;
  }
  c.acceptor = std::move(a).value();
  auto client = run(UnixSocketConnector::with_name(net::UnixSocketName::parse(p)).connect());
  if (client.is_err()) {
    ADD_FAILURE() << client.error().text();
    return c;
  }
  c.client = std::move(client).value();
  c.server = run(c.acceptor->accept());
  return c;
}

wire::ApplicationMessage sized(std::size_t body, std::size_t payload) {
  return wire::ApplicationMessage(wire::Metadata{}, MemoryChunks::single(Bytes::copy_from(std::string(body, 'b'))),
                                  payload ? MemoryChunks::single(Bytes::copy_from(std::string(payload, 'p')))
                                          : MemoryChunks());
}

TEST_F(LocalSockets, UntrustedLimitsUntilThePeerIsMarkedTrusted) {
  struct Row {
    std::size_t body, payload;
    bool trusted, accepted;
  } rows[] = {
      {65536, 0, false, true},  {65537, 0, false, false}, {10, 1, false, false},
      {65537, 0, true, true},   {10, 1 << 20, true, true},
  };
  int i = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(i);
    Connected c = connect_pair(path("l" + std::to_string(i++) + ".sock"));
    ASSERT_TRUE(c.server);
    if (r.trusted) c.server->mark_peer_as_trusted();
    ASSERT_TRUE(run(c.client->write_message(sized(r.body, r.payload))).is_ok());
    auto got = run(c.server->read_message());
    if (r.accepted) {
      ASSERT_TRUE(got.is_ok()) << got.error().display();
      EXPECT_EQ(got.value().body().total_len(), r.body);
    } else {
      ASSERT_TRUE(got.is_err());
      EXPECT_EQ(got.error().display(), "protocol closed the stream (origin: Local): invalid message");
    }
  }
}

TEST_F(LocalSockets, CreationAcceptAndConnectLogLines) {
  std::mutex m;
  std::vector<std::string> lines;
  log::set_event_capture([&](log::Level, std::string_view, std::string_view msg, const std::string &) {
    std::lock_guard g(m);
    lines.emplace_back(msg);
  });
  Connected c = connect_pair(path("log.sock"));
  log::set_event_capture({});
  ASSERT_TRUE(c.server);
  auto at = [&](const std::string &l) {
    auto it = std::find(lines.begin(), lines.end(), l);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  const std::string p = path("log.sock");
  const int created[] = {at("New"), at("Listening Unix domain socket (bind: " + p + ")"),
                         at("Unix domain socket listener ready"), at("Unix domain socket listener created")};
  for (int i = 0; i < 4; ++i) EXPECT_GE(created[i], 0) << i;
  for (int i = 1; i < 4; ++i) EXPECT_LT(created[i - 1], created[i]) << i;
  EXPECT_GE(at("Connecting Unix domain socket stream (target: " + p + ")"), 0);
  EXPECT_GE(at("Unix domain socket stream connected"), 0);
  EXPECT_GE(at("Application connected a new transport stream (stream_id: " + c.client->stream_id().text() + ")"), 0);
  EXPECT_GE(at("Application accepted a new transport stream (stream_id: " + c.server->stream_id().text() + ")"), 0);
  // The accepting end: named locally, its unbound peer shown as "unnamed".
  EXPECT_GE(at("Peer name: unnamed"), 0);
  EXPECT_GE(at("Local name: " + p), 0);
  EXPECT_GE(at("Delivery metadata: Dropped"), 0);
  // Both ends are this process: who the peer is, named as such.
  const std::string me = "Peer credentials: uid: " + std::to_string(::getuid()) + " (gid: " + std::to_string(::getgid()) +
                         ") (pid: " + std::to_string(::getpid()) + ")";
  EXPECT_GE(at(me), 0) << me;
}

// Every line a stream logs about itself carries its id, so that a reader of
// the log can tell the lines of two streams apart: the accepting end's
// account of its socket (names, peer, then what its workers support), its
// naming and its trust, in that order; its "New stream" line comes just
// before, outside the stream's own span.
TEST_F(LocalSockets, AStreamsLinesCarryItsId) {
  std::mutex m;
  std::vector<transport::LogRecord> records;
  transport::set_log_capture([&](const transport::LogRecord &r) {
    std::lock_guard g(m);
    records.push_back(r);
  });
  Connected c = connect_pair(path("ids.sock"));
  if (c.server) {
    c.server->set_name("main");
    c.server->mark_peer_as_trusted();
  }
  transport::set_log_capture({});
  ASSERT_TRUE(c.server);
  const std::string id = c.server->stream_id().text();
  std::lock_guard g(m);
  std::vector<std::string> own;  // the lines logged inside the accepted stream's span
  std::string all;
  for (const auto &r : records) {
    all += "[" + r.span + "] " + r.message + "\n";
    if (r.span.rfind("UnixSocketStream{id=" + id, 0) == 0) own.push_back(r.message);
    if (r.message == "New stream: " + id) {
      EXPECT_EQ(r.span.rfind("UnixSocketStream", 0), std::string::npos) << all;
    }
  }
  const std::string creds = "Peer credentials: uid: " + std::to_string(::getuid());
  const std::vector<std::string> expected = {creds, "Local name: " + path("ids.sock"), "Peer name: unnamed",
                                             "Delivery metadata: Dropped", "Supported endpoint features: ",
                                             "Supported intermediate features: ", "Capabilities: ", "Name set: 'main'",
                                             "Marked peer as trusted"};
  std::size_t at = 0;
  for (const auto &want : expected) {
    while (at < own.size() && own[at].rfind(want, 0) != 0) ++at;
    EXPECT_LT(at, own.size()) << "\"" << want << "\" in order inside the stream's span\n" << all;
  }
}

TEST_F(LocalSockets, RelativeNameIsBoundAtTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path().string();
  const std::string rel = "wuk-local-" + std::to_string(::getpid()) + ".sock";
  if (cwd.size() + rel.size() > 100) GTEST_SKIP() << "working directory too deep for a socket path";
  auto a = run(UnixSocketAcceptor::create(UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse(rel))));
  ASSERT_TRUE(a.is_ok()) << a.error().text();
  EXPECT_EQ(a.value()->local_name().path(), cwd + "/" + rel);
  EXPECT_TRUE(exists(cwd + "/" + rel));
  auto b = listen_at(path("next.sock"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id(), a.value()->id() + 1);
  a.value().reset();
  EXPECT_FALSE(exists(cwd + "/" + rel));
}

TEST_F(LocalSockets, ConnectGivesUpWhenTheBacklogStaysFull) {
  const std::string p = path("full.sock");
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto a = net::UnixSocketName::parse(p).to_sock_addr().value();
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a.first), a.second), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  // Fill the backlog with connections nobody accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr *>(&a.first), a.second) != 0) {
      ::close(c);
      break;
    }
    fillers.push_back(c);
  }
  auto config = UnixSocketConnectorConfig::with_name(net::UnixSocketName::parse(p));
  config.connect_timeout = std::chrono::milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  auto c = run(UnixSocketConnector(config).connect());
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(c.is_err());
  EXPECT_EQ(c.error().kind(), transport::OpenStreamErrorKind::TimedOut);
  EXPECT_TRUE(c.error().text().starts_with("cannot open stream: no room in the backlog of " + p + " within"))
      << c.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  for (int f : fillers) ::close(f);
  ::close(l);
}

TEST(LocalConfig, DefaultsAndCloseTimeoutClamping) {
  auto a = UnixSocketAcceptorConfig::with_name(net::UnixSocketName::parse("/x"));
  EXPECT_EQ(a.close_timeout, wire::Duration::from_secs(10));
  EXPECT_EQ(a.socket_mode, std::optional<std::uint32_t>(0600));
  EXPECT_TRUE(a.unlink_stale);
  EXPECT_FALSE(a.delivery_metadata);
  EXPECT_EQ(a.accept_error_delay, std::chrono::seconds(1));
  struct Row {
    wire::Duration in, out;
  } rows[] = {
      {wire::Duration::from_secs(0), wire::Duration::from_secs(1)},
      {wire::Duration::from_millis(500), wire::Duration::from_secs(1)},
      {wire::Duration::from_secs(60), wire::Duration::from_secs(60)},
      {wire::Duration::from_millis(60001), wire::Duration::from_secs(60)},
      {wire::Duration::from_secs(90), wire::Duration::from_secs(60)},
      {wire::Duration::from_millis(59999), wire::Duration::from_millis(59999)},
  };
  for (const auto &r : rows) {
    a.set_close_timeout(r.in);
    EXPECT_EQ(a.close_timeout, r.out);
    auto c = UnixSocketConnectorConfig::with_name(net::UnixSocketName::parse("/x"));
    c.set_close_timeout(r.in);
    EXPECT_EQ(c.close_timeout, r.out);
  }
  UnixSocketConnector c = UnixSocketConnector::with_name(net::UnixSocketName::parse("/x"));
  EXPECT_EQ(c.config().close_timeout, wire::Duration::from_secs(10));
  EXPECT_FALSE(c.config().connect_timeout.has_value());
  EXPECT_FALSE(c.config().delivery_metadata);
  UnixSocketConnector d = UnixSocketConnector::with_name(net::UnixSocketName::parse("/x"));
  EXPECT_EQ(d.id(), c.id() + 1);
  EXPECT_EQ(d.debug_text(), "UnixSocketConnector { connector_id: " + std::to_string(d.id()) + " }");
  // The builders clamp like the setters.
  auto built = UnixSocketConnectorConfigBuilder::with_name(net::UnixSocketName::parse("/y"))
                   .with_close_timeout(wire::Duration::from_secs(61))
                   .build_connector();
  EXPECT_EQ(built.config().close_timeout, wire::Duration::from_secs(60));
  EXPECT_EQ(built.config().name.path(), "/y");
  auto ac = UnixSocketAcceptorConfigBuilder::with_name(net::UnixSocketName::parse("/z"))
                .with_close_timeout(wire::Duration::from_millis(30500))
                .build();
  EXPECT_EQ(ac.close_timeout, wire::Duration::from_millis(30500));
}

// Two clients joined through a splice of their accepted ends.
TEST_F(LocalSockets, SpliceRelaysBetweenRealStreams) {
  auto acceptor = listen_at(path("sp.sock"));
  ASSERT_TRUE(acceptor);
  UnixSocketConnector connector = UnixSocketConnector::with_name(net::UnixSocketName::parse(path("sp.sock")));
  auto left = std::move(run(connector.connect())).value();
  auto left_server = run(acceptor->accept());
  auto right = std::move(run(connector.connect())).value();
  auto right_server = run(acceptor->accept());
  left_server->set_name("left");
  auto h = spawn_borrowing(splice(*left_server, *right_server));
  for (int i = 0; i < 100; ++i) {
    auto w = run(left->write_message(message("l" + std::to_string(i))));
    ASSERT_TRUE(w.is_ok());
  }
  for (int i = 0; i < 100; ++i) {
    auto m = run(right->read_message());
    ASSERT_TRUE(m.is_ok());
    EXPECT_EQ(body_of(m.value()), "l" + std::to_string(i));
  }
  auto back = spawn_borrowing(right->write_message(message("r")));
  auto m = run(left->read_message());
  ASSERT_TRUE(m.is_ok());
  EXPECT_EQ(body_of(m.value()), "r");
  (void)back.join();
  run(left->close());
  SpliceEnd end = h.join();
  EXPECT_EQ(end.side, SpliceSide::First);
  EXPECT_EQ(end.stream_name, std::optional<std::string>("left"));
  // Both spliced streams were closed: the right client's reads end.
  auto after = run(right->read_message());
  EXPECT_TRUE(after.is_err());
}

}  // namespace

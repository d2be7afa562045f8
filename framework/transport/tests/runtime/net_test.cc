#include "wuk/runtime/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "helpers.h"
#include "support/temp_dir.h"

using namespace wt;
using namespace wuk::rt::net;

namespace {
std::span<const std::uint8_t> bytes(const std::string &s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}
// Reads until the peer finishes sending.
Task<std::string> read_to_end(Stream s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await s.read(buf);
    EXPECT_TRUE(r.is_ok());
    if (r.is_err() || r.value() == 0) break;
    out.append(reinterpret_cast<char *>(buf), r.value());
  }
  co_return out;
}
}  // namespace

TEST(Sockets, TcpEchoOverLoopbackWithSplitHalves) {
  auto listener = TcpListener::bind({"127.0.0.1", 0});
  ASSERT_TRUE(listener.is_ok());
  auto port = listener.value().local_address().port;
  std::string payload(1 << 20, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  auto echoed = run([](TcpListener l, std::uint16_t port, std::string payload) -> Task<std::string> {
    auto server = spawn([](TcpListener l) -> Task<void> {
      auto c = co_await l.accept();
      auto [rd, wr] = c.value().split();
      // Echo with the two halves in two tasks.
      auto [tx, rx] = channel<std::string>(4);
      auto reader = spawn([](Stream rd, Sender<std::string> tx) -> Task<void> {
        std::uint8_t buf[8192];
        for (;;) {
          auto r = co_await rd.read(buf);
          if (r.is_err() || r.value() == 0) break;
          auto sending = tx.send(std::string(reinterpret_cast<char *>(buf), r.value()));
          (void)co_await std::move(sending);
        }
      }(rd, std::move(tx)));
      while (auto chunk = co_await rx.recv()) (void)co_await wr.write_all(bytes(*chunk));
      (void)wr.shutdown_write();
      co_await std::move(reader);
    }(std::move(l)));
    auto connecting = TcpStream::connect({"127.0.0.1", port});
    auto c = co_await std::move(connecting);
    EXPECT_TRUE(c.is_ok());
    auto s = std::move(c).value();
    auto got = spawn(read_to_end(s));
    EXPECT_TRUE((co_await s.write_all(bytes(payload))).is_ok());
    (void)s.shutdown_write();
    auto out = co_await std::move(got);
    co_await std::move(server);
    co_return out;
  }(std::move(listener).value(), port, payload));
  EXPECT_EQ(echoed, payload);
}

TEST(Sockets, ConnectRefusedAndBadAddress) {
  // A port held by a bound socket that does not listen: refused, and the
  // kernel cannot hand the same port to the connecting side.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  auto port = ntohs(a.sin_port);
  auto r = run(TcpStream::connect({"127.0.0.1", port}));
  ::close(fd);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), std::errc::connection_refused);
  EXPECT_TRUE(run(TcpStream::connect({"not-an-address", 1})).is_err());
}

// Our calls and the reactor's waits rely on non-blocking descriptors: the
// ones the runtime creates are made so at creation, one handed over is set
// so on adoption, and a read on it with nothing to read waits instead of
// blocking the worker.
TEST(Sockets, EveryDescriptorIsNonBlocking) {
  auto non_blocking = [](int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  auto listener = TcpListener::bind({"127.0.0.1", 0});
  ASSERT_TRUE(listener.is_ok());
  EXPECT_TRUE(non_blocking(listener.value().native_handle()));
  auto port = listener.value().local_address().port;
  auto [client_nb, accepted_nb] = run([](TcpListener l, std::uint16_t port) -> Task<std::pair<bool, bool>> {
    auto c = co_await TcpStream::connect({"127.0.0.1", port});
    auto a = co_await l.accept();
    EXPECT_TRUE(c.is_ok() && a.is_ok());
    if (c.is_err() || a.is_err()) co_return std::pair<bool, bool>{false, false};
    co_return std::pair<bool, bool>{(::fcntl(c.value().native_handle(), F_GETFL) & O_NONBLOCK) != 0,
                                     (::fcntl(a.value().native_handle(), F_GETFL) & O_NONBLOCK) != 0};
  }(std::move(listener).value(), port));
  EXPECT_TRUE(client_nb);
  EXPECT_TRUE(accepted_nb);
  auto pair = UnixStream::pair();
  ASSERT_TRUE(pair.is_ok());
  EXPECT_TRUE(non_blocking(pair.value().first.native_handle()));
  auto udp = UdpSocket::bind({"127.0.0.1", 0});
  ASSERT_TRUE(udp.is_ok());
  EXPECT_TRUE(non_blocking(udp.value().native_handle()));

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);  // blocking
  auto adopted = UnixStream::from_fd(fds[0]);
  ASSERT_TRUE(adopted.is_ok());
  EXPECT_TRUE(non_blocking(fds[0]));
  auto got = run([](UnixStream s, int peer) -> Task<std::string> {
    auto reading = spawn([](UnixStream s) -> Task<std::string> {
      std::uint8_t buf[16];
      auto r = co_await s.read(buf);
      co_return r.is_ok() ? std::string(reinterpret_cast<char *>(buf), r.value()) : std::string("error");
    }(s));
    co_await sleep(20ms);  // the read is waiting, not blocked
    EXPECT_EQ(::write(peer, "late", 4), 4);
    co_return co_await std::move(reading);
  }(std::move(adopted).value(), fds[1]));
  EXPECT_EQ(got, "late");
  ::close(fds[1]);
}

TEST(Sockets, UnixListenerAndPair) {
  const zul::test::TempDir dir("wuk-rt", true);
  ASSERT_NE(dir.path(), "");
  std::string path = dir / "sock";
  auto l = UnixListener::bind(path);
  ASSERT_TRUE(l.is_ok());
  auto got = run([](UnixListener l, std::string path) -> Task<std::string> {
    auto server = spawn([](UnixListener l) -> Task<std::string> {
      auto c = co_await l.accept();
      auto reading = read_to_end(c.value());
      co_return co_await std::move(reading);
    }(std::move(l)));
    auto connecting = UnixStream::connect(path);
    auto c = co_await std::move(connecting);
    const std::string text = "over a unix socket";
    auto writing = c.value().write_all(bytes(text));
    (void)co_await std::move(writing);
    (void)c.value().shutdown_write();
    co_return co_await std::move(server);
  }(std::move(l).value(), path));
  EXPECT_EQ(got, "over a unix socket");
  auto p = UnixStream::pair();
  ASSERT_TRUE(p.is_ok());
  auto [a, b] = std::move(p).value();
  auto r = run([](UnixStream a, UnixStream b) -> Task<std::string> {
    const std::string text = "pair";
    auto writing = a.write_all(bytes(text));
    (void)co_await std::move(writing);
    (void)a.shutdown_write();
    auto reading = read_to_end(b);
    co_return co_await std::move(reading);
  }(a, b));
  EXPECT_EQ(r, "pair");
}

TEST(Sockets, UdpDatagramsAndReadCancelledByTimeout) {
  auto a = UdpSocket::bind({"127.0.0.1", 0});
  auto b = UdpSocket::bind({"127.0.0.1", 0});
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  auto got = run([](UdpSocket a, UdpSocket b) -> Task<std::string> {
    std::uint8_t buf[1500];
    // Nothing sent yet: the receive loses against the timer and is dropped.
    auto receiving = timeout(5ms, b.recv_from(buf));
    auto t = co_await std::move(receiving);
    EXPECT_FALSE(t.has_value());
    // The future borrows the bytes: they must outlive it, not just this line.
    const std::string datagram = "datagram";
    auto sending = a.send_to(bytes(datagram), b.local_address());
    auto sent = co_await std::move(sending);
    EXPECT_EQ(sent.value(), 8u);
    auto r = co_await b.recv_from(buf);
    EXPECT_EQ(r.value().second.port, a.local_address().port);
    co_return std::string(reinterpret_cast<char *>(buf), r.value().first);
  }(a.value(), b.value()));
  EXPECT_EQ(got, "datagram");
}

namespace {
// A blocking client socket connected to a listener on loopback (the kernel
// completes it from the backlog, before any accept).
int raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  return fd;
}
}  // namespace

TEST(Sockets, ListenerTakesAWholeBacklogBurst) {
  auto l = TcpListener::bind({"127.0.0.1", 0});
  ASSERT_TRUE(l.is_ok());
  auto port = l.value().local_address().port;
  std::vector<int> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(raw_connect(port));
  auto ports = run([](TcpListener l) -> Task<std::set<std::uint16_t>> {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 32; ++i) {
      auto a = l.accept();
      auto c = co_await std::move(a);
      EXPECT_TRUE(c.is_ok());
      if (c.is_ok()) seen.insert(c.value().peer_address().port);
    }
    co_return seen;
  }(l.value()));
  EXPECT_EQ(ports.size(), 32u);
  for (int fd : clients) ::close(fd);
}

// A poll that comes while the socket's wait is armed (the task was woken by
// something else) does not ask the kernel again; the readiness that comes
// later still wakes the task, whose waker is the latest one. Run as tasks:
// a block_on caller waits on its own socket, without the reactor.
TEST(Sockets, RepollsWhileWaitingLoseNoWake) {
  auto p = UnixStream::pair();
  ASSERT_TRUE(p.is_ok());
  auto [a, b] = std::move(p).value();
  std::uint8_t buf[16];
  int polls = 0;
  auto r = run(runtime().spawn(poll_fn([&](Context &cx) -> Poll<IoResult> {
    auto got = a.poll_read(cx, buf);
    if (got.is_pending() && ++polls <= 3) {
      if (polls < 3) {
        cx.waker().wake();  // polled again at once, with the wait armed
      } else {
        EXPECT_EQ(::send(b.native_handle(), "late", 4, MSG_NOSIGNAL), 4);
      }
    }
    return got;
  })));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "late");
  EXPECT_EQ(polls, 3);

  auto l = TcpListener::bind({"127.0.0.1", 0});
  ASSERT_TRUE(l.is_ok());
  auto port = l.value().local_address().port;
  Listener listener = l.value();
  int client = -1, accept_polls = 0;
  auto accepted = run(runtime().spawn(poll_fn([&](Context &cx) -> Poll<Result<Stream, std::error_code>> {
    auto got = listener.poll_accept(cx);
    if (got.is_pending() && ++accept_polls <= 3) {
      if (accept_polls < 3)
        cx.waker().wake();
      else
        client = raw_connect(port);
    }
    return got;
  })));
  ASSERT_TRUE(accepted.is_ok());
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(client, reinterpret_cast<sockaddr *>(&self), &len);
  EXPECT_EQ(accepted.value().peer_address().port, ntohs(self.sin_port));
  EXPECT_EQ(accept_polls, 3);
  ::close(client);
}

namespace {
// Receives one datagram with its own system call, waiting on the socket's
// readiness poll between attempts, as the QUIC socket tasks do.
Task<std::string> recv_by_readiness(UdpSocket s, std::atomic<int> *waits) {
  auto polling = poll_fn([&](Context &cx) -> Poll<std::string> {
    for (;;) {
      char buf[64];
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(errno, EAGAIN);
      auto r = s.poll_recv_ready(cx);
      if (r.is_pending()) {
        ++*waits;
        return pending;
      }
      EXPECT_TRUE(r.value().is_ok());
    }
  });
  co_return co_await std::move(polling);
}
}  // namespace

// The readiness poll wakes a caller that makes its own receive calls, on a
// runtime worker (through the reactor) and on a block_on caller (through its
// own wait on the descriptor).
TEST(Sockets, UdpReadinessPollForOwnSystemCalls) {
  for (bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "task" : "block_on");
    auto a = UdpSocket::bind({"127.0.0.1", 0});
    auto b = UdpSocket::bind({"127.0.0.1", 0});
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    auto to = b.value().local_address();
    std::atomic<int> waits{0};
    std::string got;
    std::thread sender([&] {
      while (waits.load() == 0) std::this_thread::yield();  // the receiver found nothing first
      const std::string ready = "ready";  // the send borrows it until it runs
      auto sending = a.value().send_to(bytes(ready), to);
      EXPECT_TRUE(runtime().block_on(std::move(sending)).is_ok());
    });
    if (on_worker) {
      got = run(runtime().spawn(recv_by_readiness(b.value(), &waits)));
    } else {
      got = run(recv_by_readiness(b.value(), &waits));
    }
    sender.join();
    EXPECT_EQ(got, "ready");
    EXPECT_GE(waits.load(), 1);
    // Idle again: a send-readiness poll of an empty socket is soon ready.
    auto send_ready = run(poll_fn([&](Context &cx) { return b.value().poll_send_ready(cx); }));
    EXPECT_TRUE(send_ready.is_ok());
  }
}

namespace {
// Sends every byte back until the peer finishes sending; reads with a small
// buffer, so that most reads are shorter than asked for. A read after the
// end must find the end again rather than wait.
Task<std::size_t> echo_back(Stream s) {
  std::uint8_t buf[64];
  std::size_t total = 0;
  for (;;) {
    auto r = co_await s.read(buf);
    if (r.is_err() || r.value() == 0) break;
    total += r.value();
    auto w = s.write_all(std::span<const std::uint8_t>(buf, r.value()));
    if ((co_await std::move(w)).is_err()) co_return 0;
  }
  auto again = co_await s.read(buf);
  EXPECT_TRUE(again.is_ok() && again.value() == 0);
  (void)s.shutdown_write();
  co_return total;
}

// Message after message, each echoed before the next: some in one write,
// some in two with the second sent after the echo side may have read the
// first and found the socket empty, some after a pause.
Task<bool> exchange(Stream s, int messages) {
  for (int i = 0; i < messages; ++i) {
    std::string m(1 + (i * 37) % 60, static_cast<char>('a' + i % 26));
    const std::size_t cut = i % 3 == 0 ? m.size() / 2 : m.size();
    if (!(co_await s.write_all(bytes(m.substr(0, cut)))).is_ok()) co_return false;
    if (cut < m.size()) {
      if (i % 2 == 0) {
        co_await sleep(std::chrono::microseconds(200));
      } else {
        co_await yield_now();
      }
      if (!(co_await s.write_all(bytes(m.substr(cut)))).is_ok()) co_return false;
    }
    std::string got;
    std::uint8_t buf[128];
    while (got.size() < m.size()) {
      auto r = co_await s.read(buf);
      if (r.is_err() || r.value() == 0) co_return false;
      got.append(reinterpret_cast<char *>(buf), r.value());
    }
    if (got != m) co_return false;
  }
  // The last bytes and the end together: the read that takes the bytes
  // also passes the end, whose readiness was reported before it.
  const std::string last = "last";
  if (!(co_await s.write_all(bytes(last))).is_ok()) co_return false;
  (void)s.shutdown_write();
  auto rest = co_await read_to_end(s);
  co_return rest == last;
}
}  // namespace

// Reads that find the socket empty wait on the socket's standing readiness
// wait: bytes that come between such a read and its wait, in the moment
// after it or long after, and an end that comes with the last bytes, must
// each wake the reader, with nothing left unread. TCP and a Unix pair, the
// client as a task and as a block_on caller (its own wait); a TCP client
// connected elsewhere (blocking, as the network layer connects) and adopted.
TEST(Sockets, ReadsLoseNoBytesThatComeAroundTheirWait) {
  enum class Client { Connected, Adopted, Pair };
  struct Case {
    const char *name;
    Client how;
    bool client_task;
  };
  constexpr int kMessages = 1500;
  for (const Case c : {Case{"tcp, client task", Client::Connected, true},
                       Case{"tcp, client on block_on", Client::Connected, false},
                       Case{"tcp adopted, client task", Client::Adopted, true},
                       Case{"tcp adopted, client on block_on", Client::Adopted, false},
                       Case{"unix pair, client task", Client::Pair, true}}) {
    SCOPED_TRACE(c.name);
    Stream client, served;
    std::optional<TcpListener> listener;
    if (c.how != Client::Pair) {
      auto l = TcpListener::bind({"127.0.0.1", 0});
      ASSERT_TRUE(l.is_ok());
      listener = std::move(l).value();
      const auto port = listener->local_address().port;
      if (c.how == Client::Connected) {
        auto connected = run(TcpStream::connect({"127.0.0.1", port}));
        ASSERT_TRUE(connected.is_ok());
        client = std::move(connected).value();
      } else {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        auto adopted = TcpStream::from_fd(fd);
        ASSERT_TRUE(adopted.is_ok());
        client = std::move(adopted).value();
      }
      auto accepted = run(listener->accept());
      ASSERT_TRUE(accepted.is_ok());
      served = std::move(accepted).value();
    } else {
      auto p = UnixStream::pair();
      ASSERT_TRUE(p.is_ok());
      client = std::move(p.value().first);
      served = std::move(p.value().second);
    }
    auto echo = runtime().spawn(echo_back(served));
    std::optional<bool> done;
    if (c.client_task) {
      done = run(timeout(std::chrono::seconds(60), runtime().spawn(exchange(client, kMessages))));
    } else {
      done = run(timeout(std::chrono::seconds(60), exchange(client, kMessages)));
    }
    ASSERT_TRUE(done.has_value()) << "an exchange stalled";
    EXPECT_TRUE(*done);
    auto echoed = run(timeout(std::chrono::seconds(10), std::move(echo)));
    ASSERT_TRUE(echoed.has_value());
    std::size_t expected = 4;  // "last"
    for (int i = 0; i < kMessages; ++i) expected += 1 + (i * 37) % 60;
    EXPECT_EQ(*echoed, expected);
  }
}

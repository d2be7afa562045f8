// A block_on caller that waits on its own sockets: the thread sleeps on the
// descriptors themselves (not through the reactor), other wakes (timers,
// other threads) still end its sleep, and a socket handed on to a task
// waits through the reactor again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "helpers.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/sync.h"

using namespace wt;
using namespace wuk::rt::net;

namespace {

// True when some epoll instance of the process (a runtime's reactor) has
// the descriptor registered.
bool registered_with_a_reactor(int fd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      int tfd = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &tfd) == 1 && tfd == fd) return true;
    }
  }
  return false;
}

// A blocking Unix socket pair: `first` goes to the runtime, `second` stays a
// plain blocking descriptor for a helper thread.
std::pair<UnixStream, int> adopted_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UnixStream::from_fd(fds[0]).value(), fds[1]};
}

std::string text(const std::uint8_t *p, std::size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// Reads once from `s` on block_on; when the first poll finds nothing,
// `later` runs on another thread (joined before returning).
template <class Fn>
IoResult read_while(Stream s, std::uint8_t (&buf)[64], Fn later) {
  std::thread helper;
  auto r = run(poll_fn([&](Context &cx) -> Poll<IoResult> {
    auto got = s.poll_read(cx, buf);
    if (got.is_pending() && !helper.joinable()) helper = std::thread(later);
    return got;
  }));
  if (helper.joinable()) helper.join();
  return r;
}

// Reads exactly buf.size() bytes; false on an error or an early end.
Task<bool> read_exact(Stream s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = s.read(buf.subspan(got));
    auto n = co_await std::move(r);
    if (n.is_err() || n.value() == 0) co_return false;
    got += n.value();
  }
  co_return true;
}

// Sends `rounds` numbered messages and checks each one comes back.
Task<bool> ping(Stream s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::uint8_t msg[8] = {'p', 'i', 'n', 'g', static_cast<std::uint8_t>(i), 0, 0, '.'};
    auto w = s.write_all(msg);
    if ((co_await std::move(w)).is_err()) co_return false;
    std::uint8_t back[8];
    auto r = read_exact(s, back);
    if (!co_await std::move(r)) co_return false;
    if (std::memcmp(msg, back, sizeof msg) != 0) co_return false;
  }
  co_return true;
}

Task<bool> echo_back(Stream s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::uint8_t buf[8];
    auto r = read_exact(s, buf);
    if (!co_await std::move(r)) co_return false;
    auto w = s.write_all(buf);
    if ((co_await std::move(w)).is_err()) co_return false;
  }
  co_return true;
}

// An echo between the two ends of a pair, both driven by one future: each
// round, the pinging end waits for the answer and the echoing end for the
// next message, so both sockets really wait wherever the future runs.
Task<bool> echo_rounds(Stream client, Stream server, int rounds) {
  auto both = join(ping(client, rounds), echo_back(server, rounds));
  auto [pinged, echoed] = co_await std::move(both);
  co_return pinged && echoed;
}

}  // namespace

// Reads on `a` from its block_on caller, then from a task, then from the
// caller again; `peer` is the other end's descriptor.
void read_by_caller_then_task_then_caller(UnixStream a, int peer) {
  std::uint8_t buf[64];
  auto r = read_while(a, buf, [peer] { EXPECT_EQ(::send(peer, "late", 4, MSG_NOSIGNAL), 4); });
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(text(buf, r.value()), "late");
  // Only its caller ever waited on it: the reactor never heard of it.
  EXPECT_FALSE(registered_with_a_reactor(a.native_handle()));

  // Handed on to a task, the socket waits through the reactor.
  auto reading = runtime().spawn([](UnixStream a) -> Task<std::string> {
    std::uint8_t buf[64];
    auto r = co_await a.read(buf);
    co_return r.is_ok() ? text(buf, r.value()) : std::string("error");
  }(a));
  eventually([&] { return registered_with_a_reactor(a.native_handle()); });
  EXPECT_EQ(::send(peer, "again", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(run(std::move(reading)), "again");

  // Back on the caller, registered or not, it still reads.
  r = read_while(a, buf, [peer] { EXPECT_EQ(::send(peer, "third", 5, MSG_NOSIGNAL), 5); });
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(text(buf, r.value()), "third");
}

// The same for a socket the runtime made (a pair) and one made elsewhere
// and adopted.
TEST(OwnWait, BlockOnReadsItsSocketWithoutTheReactorAndATaskThroughIt) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "made by the runtime");
    std::optional<UnixStream> b;
    UnixStream a;
    int peer = -1;
    if (adopted) {
      std::tie(a, peer) = adopted_pair();
    } else {
      auto p = UnixStream::pair();
      ASSERT_TRUE(p.is_ok());
      a = std::move(p.value().first);
      b = std::move(p.value().second);
      peer = b->native_handle();
    }
    read_by_caller_then_task_then_caller(a, peer);
    if (adopted) ::close(peer);
  }
}

// What the peer does ends the caller's wait: data, an orderly close, a reset
// (an error on the descriptor).
TEST(OwnWait, PeerDataCloseAndResetEndTheWait) {
  enum class Peer { kWrite, kClose, kReset };
  struct Case {
    Peer action;
    bool ok;
    std::size_t n;
  };
  for (const Case c : {Case{Peer::kWrite, true, 3}, Case{Peer::kClose, true, 0}, Case{Peer::kReset, false, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.action));
    auto l = TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(l.is_ok());
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(l.value().local_address().port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    auto accepted = run(l.value().accept());
    ASSERT_TRUE(accepted.is_ok());
    std::uint8_t buf[64];
    auto r = read_while(accepted.value(), buf, [&] {
      switch (c.action) {
        case Peer::kWrite:
          EXPECT_EQ(::send(client, "abc", 3, MSG_NOSIGNAL), 3);
          return;
        case Peer::kClose:
          ::shutdown(client, SHUT_WR);
          return;
        case Peer::kReset: {
          linger lg{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ::close(client);
          client = -1;
          return;
        }
      }
    });
    EXPECT_EQ(r.is_ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.n);
    }
    if (client >= 0) ::close(client);
  }
}

TEST(OwnWait, TimersAndWakesFromOtherThreadsEndTheWait) {
  auto [a, peer] = adopted_pair();
  std::uint8_t buf[64];
  // Nothing ever comes on the socket: the timer ends the wait, and the read
  // that lost is dropped while its descriptor was being waited on.
  auto timed = run(select(a.read(buf), sleep(1ms)));
  EXPECT_EQ(timed.index(), 1u);

  auto [tx, rx] = oneshot<int>();
  std::thread sender;
  bool started = false;
  auto reading = a.read(buf);
  auto woken = run(poll_fn([&](Context &cx) -> Poll<int> {
    if (reading.poll(cx).ready()) return -1;
    auto got = rx.poll(cx);
    if (got.ready()) return got.take().value_or(-2);
    if (!started) {
      started = true;
      sender = std::thread([tx = std::move(tx)]() mutable { (void)tx.send(7); });
    }
    return pending;
  }));
  sender.join();
  EXPECT_EQ(woken, 7);

  // The socket still works for the next wait.
  auto r = read_while(a, buf, [peer] { EXPECT_EQ(::write(peer, "x", 1), 1); });
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), 1u);
  ::close(peer);
}

// A socket dropped by the future after its wait was recorded is closed at
// once (not kept open by the sleeping caller): the peer sees the end of the
// stream, and only then wakes the caller.
TEST(OwnWait, SocketDroppedAfterItsWaitWasRecordedIsClosedAtOnce) {
  auto [adopted, peer] = adopted_pair();
  std::optional<UnixStream> a(std::move(adopted));
  auto [tx, rx] = oneshot<bool>();
  std::thread watcher;
  std::uint8_t buf[64];
  auto eof = run(poll_fn([&](Context &cx) -> Poll<bool> {
    auto got = rx.poll(cx);
    if (got.ready()) return got.take().value_or(false);
    if (a) {
      EXPECT_TRUE(a->poll_read(cx, buf).is_pending());
      a.reset();
      watcher = std::thread([peer, tx = std::move(tx)]() mutable {
        char c;
        (void)tx.send(::read(peer, &c, 1) == 0);
      });
    }
    return pending;
  }));
  watcher.join();
  EXPECT_TRUE(eof);
  ::close(peer);
}

TEST(OwnWait, TwoSocketsAndBothDirectionsOfOne) {
  auto [a1, peer1] = adopted_pair();
  auto [a2, peer2] = adopted_pair();
  std::uint8_t buf1[64], buf2[64];
  std::thread helper;
  bool started = false;
  {
    auto reads = select(a1.read(buf1), a2.read(buf2));
    auto which = run(poll_fn([&](Context &cx) -> Poll<std::size_t> {
      auto p = reads.poll(cx);
      if (p.ready()) return p.take().index();
      if (!started) {
        started = true;
        helper = std::thread([peer2] { EXPECT_EQ(::write(peer2, "2", 1), 1); });
      }
      return pending;
    }));
    helper.join();
    EXPECT_EQ(which, 1u);
  }

  // One socket waited on for reading and writing at once: its send buffer
  // is full until the peer drains it.
  std::vector<std::uint8_t> chunk(64 * 1024, 'z');
  std::size_t queued = 0;
  for (;;) {
    ssize_t n = ::send(a1.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_GT(queued, 0u);
  started = false;
  auto wrote = run(poll_fn([&](Context &cx) -> Poll<IoResult> {
    auto w = a1.poll_write(cx, chunk);
    if (w.ready()) return w;
    if (a1.poll_read(cx, buf1).ready()) return IoResult(err(std::make_error_code(std::errc::protocol_error)));
    if (!started) {
      started = true;
      helper = std::thread([peer1, queued] {
        std::vector<char> sink(queued);
        std::size_t got = 0;
        while (got < queued) {
          ssize_t n = ::read(peer1, sink.data(), queued - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      });
    }
    return pending;
  }));
  helper.join();
  ASSERT_TRUE(wrote.is_ok());
  EXPECT_GT(wrote.value(), 0u);
  ::close(peer1);
  ::close(peer2);
}

// A loopback pair used first by a block_on caller (waiting in poll(2) on its
// own descriptors, never registered with the reactor) and then by a task
// (registered at its first wait there), and back; and the reverse. After
// each task, a read on each end is dropped by a task while its wait in the
// reactor is armed, so the next user finds the socket with a stale wait.
TEST(OwnWait, AnEchoMovesBetweenABlockOnCallerAndATaskBothWays) {
  enum class By { kBlockOn, kTask };
  constexpr int kRounds = 20;
  for (const By first : {By::kBlockOn, By::kTask}) {
    const By second = first == By::kBlockOn ? By::kTask : By::kBlockOn;
    SCOPED_TRACE(first == By::kBlockOn ? "block_on first" : "task first");
    auto l = TcpListener::bind({"127.0.0.1", 0});
    ASSERT_TRUE(l.is_ok());
    auto [accepted, connected] =
        run(join(l.value().accept(), TcpStream::connect({"127.0.0.1", l.value().local_address().port})));
    ASSERT_TRUE(accepted.is_ok());
    ASSERT_TRUE(connected.is_ok());
    const Stream server = accepted.value();
    const Stream client = connected.value();

    bool a_task_waited = false;
    for (const By by : {first, second, first}) {
      SCOPED_TRACE(by == By::kBlockOn ? "on block_on" : "in a task");
      if (by == By::kBlockOn) {
        EXPECT_TRUE(run(echo_rounds(client, server, kRounds)));
      } else {
        EXPECT_TRUE(run(runtime().spawn(echo_rounds(client, server, kRounds))));
        a_task_waited = true;
      }
      // Only a task's wait registers a socket with the reactor.
      EXPECT_EQ(registered_with_a_reactor(client.native_handle()), a_task_waited);
      EXPECT_EQ(registered_with_a_reactor(server.native_handle()), a_task_waited);
      if (by == By::kTask) {
        auto stale = runtime().spawn([](Stream c, Stream s) -> Task<std::size_t> {
          std::uint8_t b1[8], b2[8];
          auto reads = select(c.read(b1), s.read(b2), sleep(5ms));
          auto r = co_await std::move(reads);
          co_return r.index();
        }(client, server));
        EXPECT_EQ(run(std::move(stale)), 2u);
      }
    }
  }
}

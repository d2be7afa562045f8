// The transmit task against a socket that stops taking datagrams: a
// connected Unix datagram pair, whose sender gets EAGAIN while its peer's
// queue is full (UDP on loopback never pushes back). Every datagram still
// arrives once and in order, after the task waited for write readiness.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "quic/io.h"

namespace {

using namespace quic;
using namespace quic::io;

TEST(TxTaskBackPressure, EagainKeepsTheEntryForLater) {
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-io-tx-test", 2});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const int reader = fds[1];
  auto [producer, consumer] = ring::pair(16, 1228);
  auto [stats_tx, stats_rx] = stats::channel();
  {
    auto g = rt.enter();
    auto sock = wuk::rt::net::UdpSocket::from_fd(fds[0]);
    ASSERT_TRUE(sock.is_ok());
    rt.spawn(TxTask(std::move(sock).value(), std::move(consumer), Cooldown{}, stats_tx)).detach();
  }
  constexpr uint32_t kCount = 400;
  std::atomic<uint32_t> pushed{0};
  std::atomic<bool> ring_full{false};
  std::atomic<bool> pushed_back{false};
  std::vector<uint32_t> got;
  std::thread read_side([&] {
    // Start reading only once the sender is full and the task holds a full
    // ring it cannot send: it has met EAGAIN.
    for (int i = 0; i < 5'000'000; ++i) {
      if (ring_full.load() && pushed.load() >= 16) {
        pollfd p{fds[0], POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
          pushed_back = true;
          break;
        }
      }
      std::this_thread::yield();
    }
    while (got.size() < kCount) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      uint32_t seq = 0;
      uint8_t buf[1228];
      ssize_t n = ::recv(reader, buf, sizeof buf, 0);
      if (n < 4) break;
      std::memcpy(&seq, buf, 4);
      got.push_back(seq);
    }
  });
  auto produce = wuk::rt::poll_fn([&](wuk::rt::Context &cx) -> wuk::rt::Poll<bool> {
    while (pushed < kCount) {
      if (!producer.poll_acquire(cx)) {
        ring_full = true;
        return wuk::rt::pending;
      }
      ring_full = false;
      uint32_t n = std::min(producer.len(), kCount - pushed.load());
      auto run = producer.data();
      for (uint32_t i = 0; i < n; ++i) {
        msghdr &m = run[i].msg_hdr;
        uint32_t seq = pushed + i;
        std::memcpy(m.msg_iov[0].iov_base, &seq, 4);
        m.msg_iov[0].iov_len = 1000;
        m.msg_namelen = 0;  // the pair is connected
        m.msg_controllen = 0;
      }
      producer.release(n);
      producer.wake();
      pushed += n;
    }
    return true;
  });
  EXPECT_TRUE(rt.block_on(std::move(produce)));
  read_side.join();
  EXPECT_TRUE(pushed_back.load()) << "the sender never filled up";
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  // EAGAIN is no error to publish.
  int errors = 0;
  stats_rx.publish([&](int) { ++errors; }, [&](int) { ++errors; });
  EXPECT_EQ(errors, 0);
  ::close(reader);
  { auto gone = std::move(producer); }  // the task ends once its ring is closed
  auto watch = stats_tx.watch();
  stats_tx = stats::Sender(nullptr);
  stats_rx = stats::Receiver(nullptr);
  for (int i = 0; i < 5000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
  rt.stop();
}

}  // namespace

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ivo/dispatch_source_group.hpp"

namespace {

// A signal source needs its signal blocked in every thread: blocked before
// main, so that every thread of the program inherits the mask.
const bool kGroupSignalBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

using ivo::DispatchSourceGroup;
using Type = DispatchSourceGroup::SourceType;

bool group_eventually(const std::function<bool()> &done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(DispatchSourceGroupTest, CodesOfAddAndResume) {
  DispatchSourceGroup g("test-group");
  EXPECT_EQ(g.label(), "com.belvar.usb-host-daemon.test-group");
  EXPECT_EQ(g.addSource(Type::Timer, 50, {}), EINVAL);
  EXPECT_EQ(g.resumeAll(), ENOENT);
  ASSERT_EQ(g.addSource(Type::Timer, 50, [] {}), 0);
  EXPECT_EQ(g.resumeAll(), 0);
  EXPECT_EQ(g.resumeAll(), EALREADY);
  EXPECT_EQ(g.addSource(Type::Timer, 50, [] {}), EALREADY);
  EXPECT_EQ(g.wait(std::chrono::seconds(5)), 0);
}

TEST(DispatchSourceGroupTest, ReadAndTimerEventsRunOnTheQueue) {
  DispatchSourceGroup g("io");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> reads{0}, ticks{0};
  ASSERT_EQ(g.addSource(Type::Read, static_cast<std::uint64_t>(fds[0]), [&] {
    char buf[16];
    while (read(fds[0], buf, sizeof buf) > 0) ++reads;
  }), 0);
  ASSERT_EQ(g.addSource(Type::Timer, 10, [&] { ++ticks; }), 0);
  ASSERT_EQ(g.resumeAll(), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(group_eventually([&] { return reads.load() >= 1 && ticks.load() >= 2; }));
  EXPECT_EQ(g.wait(std::chrono::seconds(5)), 0);
  int after = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks.load(), after);  // cancelled: no more events
  close(fds[0]);
  close(fds[1]);
}

// A handler may end its own group (the data socket's client source ends
// with its client): the group goes at once, not after the 5 s the
// destructor grants a waiter on another thread.
TEST(DispatchSourceGroupTest, HandlerEndsItsOwnGroup) {
  auto g = std::make_unique<DispatchSourceGroup>("self-end");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::duration took{};
  ASSERT_EQ(g->addSource(Type::Read, static_cast<std::uint64_t>(fds[0]), [&] {
    auto t0 = std::chrono::steady_clock::now();
    g.reset();
    took = std::chrono::steady_clock::now() - t0;
    ended = true;
  }), 0);
  ASSERT_EQ(g->resumeAll(), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  for (int i = 0; i < 10000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(ended.load());
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  close(fds[0]);
  close(fds[1]);
}

TEST(DispatchSourceGroupTest, ThrowingCancelHandlerStillLeavesTheGroup) {
  DispatchSourceGroup g("cancel");
  ASSERT_EQ(g.addSource(Type::Timer, 1000, [] {}, [] { throw std::runtime_error("boom"); }), 0);
  ASSERT_EQ(g.resumeAll(), 0);
  EXPECT_EQ(g.wait(std::chrono::seconds(5)), 0);
}

TEST(DispatchSourceGroupTest, SignalSource) {
  ASSERT_TRUE(kGroupSignalBlocked);
  DispatchSourceGroup g("signal");
  std::atomic<int> got{0};
  ASSERT_EQ(g.addSource(Type::Signal, SIGUSR2, [&] { ++got; }), 0);
  ASSERT_EQ(g.resumeAll(), 0);
  kill(getpid(), SIGUSR2);
  EXPECT_TRUE(group_eventually([&] { return got.load() == 1; }));
  EXPECT_EQ(g.wait(std::chrono::seconds(5)), 0);
}

}  // namespace

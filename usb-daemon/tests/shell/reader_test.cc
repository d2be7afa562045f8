#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ivo/reader.hpp"

namespace {

using ivo::Pipe;
using ivo::Reader;

TEST(DaemonReaderTest, Labels) {
  Reader::resetCounterForTests();
  Reader role_first('s', 0x14100000);
  EXPECT_EQ(role_first.label(), "com.belvar.usb-host-daemon.control-14100000");
  Reader first;
  EXPECT_EQ(first.label(), "com.belvar.usb-host-daemon.control-1");
  Reader second;
  EXPECT_EQ(second.label(), "com.belvar.usb-host-daemon.reader-2");
  Reader server('s', 0x14100000);
  EXPECT_EQ(server.label(), "com.belvar.usb-host-daemon.srv-net-14100000");
  Reader other('x', 5);
  EXPECT_EQ(other.label(), "com.belvar.usb-host-daemon.reader-3");
}

TEST(DaemonReaderTest, PipeOpenTwiceIsRefused) {
  Pipe p;
  ASSERT_EQ(p.open(), 0);
  p.close(Pipe::kWrite);
  int read_end = p.readEnd();
  EXPECT_EQ(p.open(), EALREADY);
  EXPECT_EQ(p.readEnd(), read_end);
}

// waitForData's codes, run inside a started reader's body.
int run_wait(Reader &reader, std::function<int(Reader &)> body) {
  std::promise<int> result;
  auto f = result.get_future();
  EXPECT_EQ(reader.start([&] { result.set_value(body(reader)); }), 0);
  int code = f.get();
  reader.stop();
  return code;
}

TEST(DaemonReaderTest, WaitForDataCodes) {
  Reader reader;
  EXPECT_EQ(run_wait(reader, [](Reader &r) { return r.waitForData(Reader::Watches(1024)); }), E2BIG);
  EXPECT_EQ(run_wait(reader, [](Reader &r) { return r.waitForData({}, {}, {}, -1); }), ENOENT);
  EXPECT_EQ(run_wait(reader, [](Reader &r) { return r.waitForData({}, [] { return false; }); }), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_wait(reader, [](Reader &r) { return r.waitForData({}, {}, {}, 0.2); }), ETIME);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(run_wait(reader, [&](Reader &r) { return r.waitForData({{fds[0], [] { return 42; }}}); }), 42);
  close(fds[0]);
  close(fds[1]);
}

TEST(DaemonReaderTest, StopWinsOverAReadyDescriptor) {
  Reader reader;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::promise<int> result;
  std::promise<void> go;
  auto gof = go.get_future().share();
  ASSERT_EQ(reader.start([&] {
    gof.wait();
    result.set_value(reader.waitForData({{fds[0], [] { return 0; }}}));
  }), 0);
  std::thread stopper([&] { reader.stop(); });
  // The stop pipe closes before the body starts waiting.
  while (reader.isRunning()) std::this_thread::yield();
  go.set_value();
  EXPECT_EQ(result.get_future().get(), ECANCELED);
  stopper.join();
  close(fds[0]);
  close(fds[1]);
}

// stop() gives up on a body that does not return in time; the reader may
// then be destroyed while the body still runs, and the job's steps after the
// body (the stop pipe, its lock, the start pipe) must not reach freed memory
// (AddressSanitizer reports it when they do).
TEST(DaemonReaderTest, ABodyThatOutlastsTheStopWaitOutlivesItsReader) {
  struct RestoreTimeout {
    ~RestoreTimeout() { Reader::setStopTimeoutForTests(std::chrono::seconds(60)); }
  } restore;
  Reader::setStopTimeoutForTests(std::chrono::milliseconds(50));
  // Set when the job drops the body, after its last use of the reader's
  // state.
  struct Ended {
    std::promise<void> promise;
    ~Ended() { promise.set_value(); }
  };
  auto ended = std::make_shared<Ended>();
  auto ended_future = ended->promise.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto reader = std::make_unique<Reader>();
  ASSERT_EQ(reader->start([released, ended = std::move(ended)] { released.wait(); }), 0);
  const auto before = std::chrono::steady_clock::now();
  reader.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(ended_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(DaemonReaderTest, StopOfAReaderNeverStartedReturns) {
  Reader reader;
  reader.stop();
  EXPECT_FALSE(reader.isRunning());
}

}  // namespace

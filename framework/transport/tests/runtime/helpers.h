// In-memory stream halves and a log capture for the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wuk/runtime/bi.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"

namespace wt {

using namespace wuk;
using namespace wuk::rt;
using namespace std::chrono_literals;

struct TestError {
  std::string msg;
  std::string display() const { return msg; }
  static TestError worker_fault(std::string_view text) { return {"worker fault: " + std::string(text)}; }
  friend bool operator==(const TestError &, const TestError &) = default;
};

template <class F>
auto run(F f) {
  return runtime().block_on(std::move(f));
}

// Waits (polling) until cond holds; tests never rely on timing for results.
template <class C>
void eventually(C cond) {
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

// ---- a readable source -------------------------------------------------------
template <class T, class E>
struct SourceState {
  std::mutex m;
  std::deque<Result<T, E>> items;
  Waker waker;
  std::size_t taken = 0;
  std::size_t polls = 0;
  std::optional<std::string> panic_empty;  // a poll with nothing queued panics with it
};

template <class T, class E = TestError>
class MemSource {
 public:
  MemSource() : s_(std::make_shared<SourceState<T, E>>()) {}
  Poll<Result<T, E>> poll_read(Context &cx) {
    std::lock_guard l(s_->m);
    ++s_->polls;
    if (s_->items.empty()) {
      if (s_->panic_empty) wuk::panic(*s_->panic_empty);
      s_->waker = cx.waker();
      return pending;
    }
    auto r = std::move(s_->items.front());
    s_->items.pop_front();
    ++s_->taken;
    return r;
  }
  void push(T v) { add(Result<T, E>(std::move(v))); }
  void fail(E e) { add(Result<T, E>(err(std::move(e)))); }
  // A broken invariant of the stream's own (a panic) once nothing is
  // queued; a reader waiting for an item is woken into it.
  void panic_reads(std::string text) {
    Waker w;
    {
      std::lock_guard l(s_->m);
      s_->panic_empty.emplace(std::move(text));
      w = s_->waker;
    }
    w.wake();
  }
  std::size_t taken() const {
    std::lock_guard l(s_->m);
    return s_->taken;
  }
  std::size_t polls() const {
    std::lock_guard l(s_->m);
    return s_->polls;
  }

 private:
  void add(Result<T, E> r) {
    Waker w;
    {
      std::lock_guard l(s_->m);
      s_->items.push_back(std::move(r));
      w = s_->waker;
    }
    w.wake();
  }
  std::shared_ptr<SourceState<T, E>> s_;
};

// ---- a writable sink ---------------------------------------------------------
template <class T, class E>
struct SinkState {
  std::mutex m;
  std::vector<T> written;
  std::optional<T> in_flight;
  bool stalled = false;
  bool finished = false;
  bool write_started = false;
  std::optional<E> fail_write;
  std::optional<E> fail_finish;
  std::optional<std::string> panic_start;  // start_write panics with it
  std::optional<std::string> panic_write;  // poll_write panics with it
  Waker waker;
};

template <class T, class E = TestError>
class MemSink {
 public:
  MemSink() : s_(std::make_shared<SinkState<T, E>>()) {}
  Poll<Result<Ok, E>> poll_ready(Context &cx) {
    std::lock_guard l(s_->m);
    s_->write_started = true;
    if (s_->stalled) {
      s_->waker = cx.waker();
      return pending;
    }
    return Result<Ok, E>(ok);
  }
  Result<Ok, E> start_write(T v) {
    std::lock_guard l(s_->m);
    if (s_->fail_write) return err(E(*s_->fail_write));
    if (s_->panic_start) wuk::panic(*s_->panic_start);
    s_->in_flight.emplace(std::move(v));
    return ok;
  }
  Poll<Result<Ok, E>> poll_write(Context &cx) {
    std::lock_guard l(s_->m);
    if (s_->stalled) {
      s_->waker = cx.waker();
      return pending;
    }
    if (s_->panic_write) wuk::panic(*s_->panic_write);
    s_->written.push_back(std::move(*s_->in_flight));
    s_->in_flight.reset();
    return Result<Ok, E>(ok);
  }
  Poll<Result<Ok, E>> poll_finish(Context &cx) {
    std::lock_guard l(s_->m);
    if (s_->stalled) {
      s_->waker = cx.waker();
      return pending;
    }
    if (s_->fail_finish) return Result<Ok, E>(err(E(*s_->fail_finish)));
    s_->finished = true;
    return Result<Ok, E>(ok);
  }
  void set_stalled(bool v) {
    Waker w;
    {
      std::lock_guard l(s_->m);
      s_->stalled = v;
      w = s_->waker;
    }
    w.wake();
  }
  void fail_writes(E e) {
    std::lock_guard l(s_->m);
    s_->fail_write.emplace(std::move(e));
  }
  // A broken invariant of the sink's own (a panic) on the next hand-over
  // (`in_start`) or the next write.
  void panic_writes(std::string text, bool in_start = false) {
    std::lock_guard l(s_->m);
    (in_start ? s_->panic_start : s_->panic_write).emplace(std::move(text));
  }
  std::vector<T> written() const {
    std::lock_guard l(s_->m);
    return s_->written;
  }
  bool finished() const {
    std::lock_guard l(s_->m);
    return s_->finished;
  }
  bool write_started() const {
    std::lock_guard l(s_->m);
    return s_->write_started;
  }

 private:
  std::shared_ptr<SinkState<T, E>> s_;
};

// ---- the reading half of a bidirectional stream ------------------------------
template <class I, class E>
struct BiSourceState {
  std::mutex m;
  std::deque<worker::BiRead<I, E>> items;
  std::vector<I> forward_dropped;
  Waker waker;
};

template <class I, class E = TestError>
class MemBiSource {
 public:
  MemBiSource() : s_(std::make_shared<BiSourceState<I, E>>()) {}
  Poll<worker::BiRead<I, E>> poll_read(Context &cx) {
    std::lock_guard l(s_->m);
    if (s_->items.empty()) {
      s_->waker = cx.waker();
      return pending;
    }
    auto r = std::move(s_->items.front());
    s_->items.pop_front();
    return r;
  }
  void on_forward_dropped(I item) {
    std::lock_guard l(s_->m);
    s_->forward_dropped.push_back(std::move(item));
  }
  void add(worker::BiRead<I, E> r) {
    Waker w;
    {
      std::lock_guard l(s_->m);
      s_->items.push_back(std::move(r));
      w = s_->waker;
    }
    w.wake();
  }
  std::vector<I> forward_dropped() const {
    std::lock_guard l(s_->m);
    return s_->forward_dropped;
  }

 private:
  std::shared_ptr<BiSourceState<I, E>> s_;
};

// ---- log capture ---------------------------------------------------------------
struct Captured {
  log::Level level;
  std::string target;
  std::string text;
};

class CaptureSink final : public log::Sink {
 public:
  void on_event(const log::Metadata &m, std::string_view text) override {
    std::lock_guard l(mu);
    lines.push_back(Captured{m.level, std::string(m.target), std::string(text)});
  }
  std::vector<Captured> snapshot() {
    std::lock_guard l(mu);
    return lines;
  }
  // Number of captured lines whose text ends with `suffix`.
  std::size_t count(std::string_view suffix) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (auto &c : lines)
      if (c.text.size() >= suffix.size() && c.text.compare(c.text.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    return n;
  }
  // Position of the first line ending with `suffix`, or -1.
  long index_of(std::string_view suffix) {
    std::lock_guard l(mu);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto &t = lines[i].text;
      if (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0)
        return static_cast<long>(i);
    }
    return -1;
  }
  // Forgets the lines of another test.
  void start_test(const void *test) {
    std::lock_guard l(mu);
    if (test == test_) return;
    test_ = test;
    lines.clear();
  }
  std::mutex mu;
  std::vector<Captured> lines;

 private:
  const void *test_ = nullptr;
};

// Runs `body` in a process of its own: this program started again for this
// test alone (GoogleTest's "threadsafe" death-test style), so that nothing
// another test did is there. For tests of what a process sets once and for
// good (the global log subscriber, the framework's logger, GLib's log
// writer, which GLib refuses to replace): when the whole program runs in
// one process, the tests before them have set it already. The child's
// failures are printed by the child and make it exit with 1.
template <class F>
void in_own_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the test failed in its own process (its output is above)";
}

// Installs a capturing subscriber at TRACE for this test process. The
// subscriber is the process's for good; its lines start afresh with each
// test that asks for them, as they do when each test runs in a process of
// its own (ctest), so that counts never include an earlier test's records.
inline std::shared_ptr<CaptureSink> capture_logs() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto r = log::try_global_install_with_sink(s, log::LevelFilter::Trace);
    EXPECT_TRUE(r.is_ok());
    return s;
  }();
  sink->start_test(::testing::UnitTest::GetInstance()->current_test_info());
  return sink;
}

// The running test's name, which the spawning helpers give their workers'
// span: a worker's records read "<test>:Worker...: ...", told apart from
// those of an earlier test's worker that is still ending.
inline std::string test_name() {
  auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
  return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string();
}
inline log::Span test_span() { return log::Span(log::Level::Info, "t", test_name()); }
// A record of a worker spawned in test_span() (worker: "WorkerReader" or
// "WorkerWriter"), as the log capture holds it.
inline std::string worker_line(std::string_view worker, std::string_view text) {
  return test_name() + ":" + std::string(worker) + ": " + std::string(text);
}

}  // namespace wt

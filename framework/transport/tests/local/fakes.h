// Scripted transport streams and a hand-driven clock for the splice tests:
// the test pushes what a stream delivers, ends its reading, limits or fails
// its writes, and moves time forward.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/splice.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/features.h"
#include "wuk/transport/log.h"
#include "wuk/wire/message.h"

namespace wuk::local::testing {

using transport::StreamError;

// Lets a test steer code that awaits streams, timers and log lines. A fake operation that cannot
// finish stores its waker and stays pending; a script call then changes the state under the mutex
// and wakes the stored wakers, and the next poll looks at the state afresh. Wakers run after the
// mutex is released, because a woken poll locks it again. Log lines are gathered as they arrive,
// and a polling helper waits for conditions that another thread brings about.
inline wire::ApplicationMessage message(const std::string &body,
                                        wire::DeliveryStatus status = wire::DeliveryStatus::Complete) {
  wire::Metadata md;
  md.delivery_status = status;
  if (status != wire::DeliveryStatus::Complete) md.delivery_strategy = wire::DeliveryStrategy::Unreliable;
  return wire::ApplicationMessage(md, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
}

// Joins the body's chunks in order, so a body split over several chunks compares equal to one sent
// whole. The payload is left out.
inline std::string body_of(const wire::ApplicationMessage &m) {
  std::string out;
  for (const auto &c : m.body().chunks()) out.append(reinterpret_cast<const char *>(c.data()), c.size());
  return out;
}

// Reads drain incoming_, while each successful write uses up one slot and leaves its body text in
// written_. Slots come back only through release: with a capacity of 2, two writes pass and a
// third waits for release(1) or fail_writes.
class FakeStream final : public transport::NetworkStream {
 public:
  explicit FakeStream(std::optional<std::string> name = std::nullopt, std::size_t capacity = 1024)
      : name_(std::move(name)), slots_(capacity), features_(transport::Span::disabled(), {}, {}) {}

  // ---- script ----
  void push(wire::ApplicationMessage m) { deliver(Result<wire::ApplicationMessage, StreamError>(std::move(m))); }
  // The end queues behind messages already pushed, so a reader gets those first.
  void end_reading(StreamError e) { deliver(Result<wire::ApplicationMessage, StreamError>(err(std::move(e)))); }
  // The error stays set: it fails waiting and later writes, and it is also what completes
  // closed().
  void fail_writes(StreamError e) {
    std::vector<rt::Waker> w;
    {
      std::lock_guard g(m_);
      write_error_ = std::move(e);
      w.swap(write_waiters_);
    }
    for (auto &x : w) x.wake();
  }
  // Wakes every waiter, not just n of them. Those that find no slot, and any closed() still
  // waiting, register again on their next poll.
  void release(std::size_t n) {
    std::vector<rt::Waker> w;
    {
      std::lock_guard g(m_);
      slots_ += n;
      w.swap(write_waiters_);
    }
    for (auto &x : w) x.wake();
  }
  void set_capabilities(transport::Capabilities c) { caps_ = c; }
  std::vector<std::string> written() {
    std::lock_guard g(m_);
    return written_;
  }
  // A queued end counts as one entry and is not removed by reading it.
  std::size_t unread() {
    std::lock_guard g(m_);
    return incoming_.size();
  }
  int closes() {
    std::lock_guard g(m_);
    return closes_;
  }

  // ---- stream ----
  rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const override {
    auto *self = const_cast<FakeStream *>(this);
    auto f = rt::poll_fn([self](rt::Context &cx) -> rt::Poll<Result<wire::ApplicationMessage, StreamError>> {
      std::lock_guard g(self->m_);
      if (self->incoming_.empty()) {
        // Holds one waker only, so a stream supports one pending read at a time.
        self->read_waiter_ = cx.waker();
        return rt::pending;
      }
      auto r = std::move(self->incoming_.front());
      // An end is sticky: every later read reports it again.
      if (r.is_err()) return Result<wire::ApplicationMessage, StreamError>(err(StreamError(r.error())));
      self->incoming_.pop_front();
      return r;
    });
    co_return co_await f;
  }
  rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage m) const override {
    auto *self = const_cast<FakeStream *>(this);
    // Kept in the coroutine frame, so the message survives however many polls return pending
    // before a slot is free.
    std::optional<wire::ApplicationMessage> held(std::move(m));
    auto f = rt::poll_fn([self, &held](rt::Context &cx) -> rt::Poll<Result<Ok, StreamError>> {
      std::lock_guard g(self->m_);
      // Checked before the slots, so a failed stream refuses writes even with room left and
      // records nothing.
      if (self->write_error_) return Result<Ok, StreamError>(err(StreamError(*self->write_error_)));
      if (self->slots_ == 0) {
        self->write_waiters_.push_back(cx.waker());
        return rt::pending;
      }
      --self->slots_;
      self->written_.push_back(body_of(*held));
      return Result<Ok, StreamError>(ok);
    });
    co_return co_await f;
  }
  Result<Ok, transport::TryWriteStreamError> try_write_message(wire::ApplicationMessage m) const override {
    auto *self = const_cast<FakeStream *>(this);
    std::lock_guard g(self->m_);
    if (self->write_error_) return err(transport::TryWriteStreamError(transport::TryWriteStreamError::Ended{}));
    // A full stream hands the message back inside the error, so the caller can try it again.
    if (self->slots_ == 0)
      return err(transport::TryWriteStreamError(transport::TryWriteStreamError::Full{std::move(m)}));
    --self->slots_;
    self->written_.push_back(body_of(m));
    return ok;
  }
  std::size_t write_capacity() const override {
    std::lock_guard g(m_);
    // Reports at most 1024 although more slots may be usable: 3 slots give 3, 5000 give 1024.
    return std::min<std::size_t>(slots_, 1024);
  }
  // Only counts the call. Pending reads and writes are not ended by it, and closed() does not
  // complete.
  rt::Task<void> close() const override {
    auto *self = const_cast<FakeStream *>(this);
    std::lock_guard g(self->m_);
    ++self->closes_;
    co_return;
  }
  // Completes through fail_writes alone; neither end_reading nor close() resolves it.
  rt::Task<StreamError> closed() const override {
    auto *self = const_cast<FakeStream *>(this);
    auto f = rt::poll_fn([self](rt::Context &cx) -> rt::Poll<StreamError> {
      std::lock_guard g(self->m_);
      if (self->write_error_) return StreamError(*self->write_error_);
      self->write_waiters_.push_back(cx.waker());
      return rt::pending;
    });
    co_return co_await f;
  }
  std::optional<std::string> name() const override { return name_; }
  void set_name(std::string_view n) override { name_ = std::string(n); }
  void mark_peer_as_trusted() const override {}
  transport::Capabilities capabilities() const override { return caps_; }
  std::optional<transport::CertificateChain> peer_certificates() const override { return std::nullopt; }
  void set_num_intermediate_hops(std::uint16_t) const override {}
  transport::EndToEndRtt end_to_end_rtt() const override { return {}; }
  std::string debug_text() const override { return "FakeStream"; }
  transport::Features &features() const override { return features_; }

 private:
  void deliver(Result<wire::ApplicationMessage, StreamError> r) {
    std::optional<rt::Waker> w;
    {
      std::lock_guard g(m_);
      incoming_.push_back(std::move(r));
      // Read under the same lock as the push: a reader that found the queue empty has already
      // registered, so its wakeup cannot be missed. The waker is copied and not cleared, so a
      // later delivery may cause a spare poll.
      w = read_waiter_;
    }
    if (w) w->wake();
  }

  mutable std::mutex m_;
  std::optional<std::string> name_;
  transport::Capabilities caps_;
  std::deque<Result<wire::ApplicationMessage, StreamError>> incoming_;
  std::optional<rt::Waker> read_waiter_;
  std::size_t slots_;
  std::optional<StreamError> write_error_;
  std::vector<rt::Waker> write_waiters_;
  std::vector<std::string> written_;
  int closes_ = 0;
  mutable transport::Features features_;
};

// Time moves only when the test says so.
class FakeClock final : public SpliceClock {
 public:
  rt::Instant now() const override {
    std::lock_guard g(m_);
    return now_;
  }
  // The deadline is taken here, when the sleep is asked for, not at its first
  // poll: the test may move time on in between.
  rt::Task<void> sleep(rt::Duration d) const override {
    // Asked for 5 s at time 10 s, the deadline is 15 s even if the clock moves before the first
    // poll. now() locks the mutex itself, so it must run before the block below.
    const rt::Instant deadline = now() + d;
    {
      std::lock_guard g(m_);
      // Counted after the deadline is fixed, so a test that sees the count rise can advance the
      // clock without shifting that deadline.
      ++sleeps_;
    }
    return wait_until(deadline);
  }
  // Wakes all sleepers; those whose deadline is still ahead register again when polled.
  void advance(rt::Duration d) {
    std::vector<rt::Waker> w;
    {
      std::lock_guard g(m_);
      now_ += d;
      w.swap(waiters_);
    }
    for (auto &x : w) x.wake();
  }
  // How many sleeps have been asked for so far.
  int sleeps() const {
    std::lock_guard g(m_);
    return sleeps_;
  }

 private:
  // Kept apart from sleep so that sleep is a plain function whose body runs at the call, while
  // only the waiting is a coroutine.
  rt::Task<void> wait_until(rt::Instant deadline) const {
    auto f = rt::poll_fn([this, deadline](rt::Context &cx) -> rt::Poll<void> {
      std::lock_guard g(m_);
      // Reaching the deadline exactly is enough, so a zero-length sleep is ready at its first
      // poll.
      if (now_ >= deadline) return rt::Poll<void>::ready_now();
      waiters_.push_back(cx.waker());
      return rt::pending;
    });
    co_await f;
  }

  mutable std::mutex m_;
  rt::Instant now_{};
  mutable int sleeps_ = 0;
  mutable std::vector<rt::Waker> waiters_;
};

// Captures the transport's log events while it lives.
class Logs {
 public:
  Logs() {
    transport::set_log_capture([this](const transport::LogRecord &r) {
      std::lock_guard g(m_);
      lines_.push_back({r.level, r.message});
    });
  }
  // The capture lambda points at this object, so it has to be replaced before the members are
  // destroyed.
  ~Logs() { transport::set_log_capture({}); }
  std::vector<std::pair<transport::LogLevel, std::string>> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // Counts whole-message matches; has_prefix is the one to use when a message ends in varying
  // text.
  int count(std::string_view m) {
    int n = 0;
    for (auto &l : lines()) n += l.second == m;
    return n;
  }
  bool has(std::string_view m) { return count(m) > 0; }
  bool has_prefix(std::string_view p) {
    for (auto &l : lines())
      if (l.second.starts_with(p)) return true;
    return false;
  }
  // Index of the first line equal to m, or -1.
  int index(std::string_view m) {
    // Takes one snapshot, so the size and the entries agree even if more lines arrive during the
    // search.
    auto ls = lines();
    for (std::size_t i = 0; i < ls.size(); ++i)
      if (ls[i].second == m) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<transport::LogLevel, std::string>> lines_;
};

// Waits (on the test's thread) until the condition holds, at most 5 s.
template <class P>
bool eventually(P p) {
  // Makes up to 5000 checks with a 1 ms sleep after each failed one. The condition runs without
  // any lock held here, so it must guard what it reads.
  for (int i = 0; i < 5000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check, for a condition that came true during the final sleep.
  return p();
}

}  // namespace wuk::local::testing

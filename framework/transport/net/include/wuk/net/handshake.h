// The handshake listener: accepts connections whose TLS handshake or
// WebSocket upgrade must complete before they are handed out. Every accepted
// connection's handshake runs as a task of its own on the shared runtime
// under a time limit; at most `max_concurrent_handshakes` run at once (more
// connections wait in the inner listener, for TCP in the system's backlog);
// failed, timed-out and panicking handshakes are logged and dropped; and
// completed connections are handed out in completion order. It is itself a
// listener, so handshake listeners stack (TLS, then WebSocket).
//
// Peers that connect and send nothing cannot hold the slots: a handshake
// whose peer has not sent its first byte within `first_byte_timeout` ends
// there (one that has heard from its peer keeps the whole handshake time
// limit), and while every slot is taken a new connection is still accepted
// when a handshake's peer has been silent for kSilentGiveWayAfter: the
// oldest such handshake gives way. A younger silent one keeps its slot, and
// the new connection waits in the backlog meanwhile.
// A peer whose bytes wait unread in its socket is not silent (its task has
// not run yet, as in a burst of connections): with every slot taken by such
// peers, new connections wait in the inner listener (for TCP in the
// system's backlog) until a handshake ends.
//
// An acceptor type A offers:
//   using Input = <accepted connection>; using Output = <connection after
//   the handshake>; using Error = <error with display()>;
//   static std::pair<log::Span, rt::Task<Result<Output, Error>>>
//       start_handshake(std::shared_ptr<A> acceptor, Input connection);
// and, to have silent peers cut short, the same with a third argument,
// std::shared_ptr<HandshakeActivity>, on which the handshake reports its
// peer's first byte. Handshakes of an acceptor without it keep their slot
// for the whole time limit. `start_handshake` does no I/O: the work happens
// when the task runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wuk/net/detail/wake_set.h"
#include "wuk/net/handshake_activity.h"
#include "wuk/net/listener.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

template <class A>
concept HandshakeAcceptor = requires(std::shared_ptr<A> a, typename A::Input in) {
  typename A::Output;
  typename A::Error;
  { A::start_handshake(a, std::move(in)) };
};

// An acceptor whose handshakes report their peer's first byte.
template <class A>
concept ReportsHandshakeActivity =
    requires(std::shared_ptr<A> a, typename A::Input in, std::shared_ptr<HandshakeActivity> activity) {
      { A::start_handshake(a, std::move(in), activity) };
    };

// The text of a panic's value: a standard exception's text, a string, or a
// string literal; nothing otherwise.
std::optional<std::string> panic_payload_as_str(const std::exception_ptr &e);

namespace detail {
void log_handshake_start(std::chrono::nanoseconds timeout);
void log_handshake_timed_out();
void log_handshake_silent(std::chrono::nanoseconds first_byte_timeout);
void log_handshake_given_up();
void log_handshake_failed(const std::string &error);
void log_handshake_panicked(const std::optional<std::string> &payload);
void log_handshake_completed();
void log_handshake_join_failure(const std::string &what);
void log_handshake_throttled(std::size_t ongoing);
}  // namespace detail

// How long a handshake's peer may have said nothing before its slot may go
// to a new connection: a client sends its first flight right after its connect
// completes, but on a busy machine, or from a client that opens hundreds of
// connections before its event loop writes the first hello, that comes a
// while after the listener accepted the connection. Half a second gave up
// 44 of 300 such clients whose hellos came a few hundred milliseconds late.
inline constexpr std::chrono::milliseconds kSilentGiveWayAfter{1000};

// A limit too far away for a deadline means none.
inline constexpr std::chrono::nanoseconds kNoHandshakeDeadline = std::chrono::hours(24 * 365 * 100);

// Runs one handshake under its deadline (counted from its first run) with
// faults captured; yields the connection or nothing. With an activity, a
// peer that has sent nothing by `first_byte_timeout` ends it there.
template <class T, class E, class F>
rt::Task<std::optional<T>> handshake_task(F operation, std::chrono::nanoseconds timeout,
                                          std::shared_ptr<HandshakeActivity> activity,
                                          std::chrono::nanoseconds first_byte_timeout) {
  detail::log_handshake_start(timeout);
  try {
    const rt::Instant start = rt::Clock::now();
    std::optional<rt::Sleep> deadline;
    if (timeout <= kNoHandshakeDeadline) deadline.emplace(start + timeout);
    std::optional<rt::Sleep> first_byte;
    if (activity && first_byte_timeout < timeout) first_byte.emplace(start + first_byte_timeout);
    enum class End { Done, TimedOut, Silent };
    std::optional<Result<T, E>> r;
    auto bounded = rt::poll_fn([&](rt::Context &cx) -> rt::Poll<End> {
      auto p = operation.poll(cx);
      if (p.ready()) {
        r.emplace(p.take());
        return End::Done;
      }
      // The operation reports the first byte while it is polled, so what
      // it has read by now is known here.
      if (first_byte) {
        if (activity->has_heard())
          first_byte.reset();
        else if (first_byte->poll(cx).ready())
          return End::Silent;
      }
      if (deadline && deadline->poll(cx).ready()) return End::TimedOut;
      return rt::pending;
    });
    const End end = co_await std::move(bounded);
    if (end == End::Silent) {
      detail::log_handshake_silent(first_byte_timeout);
      co_return std::nullopt;
    }
    if (end == End::TimedOut) {
      detail::log_handshake_timed_out();
      co_return std::nullopt;
    }
    if (r->is_err()) {
      detail::log_handshake_failed(r->error().display());
      co_return std::nullopt;
    }
    detail::log_handshake_completed();
    co_return std::move(*r).value();
  } catch (...) {
    detail::log_handshake_panicked(panic_payload_as_str(std::current_exception()));
    co_return std::nullopt;
  }
}

template <class T, class E, class F>
rt::Task<std::optional<T>> handshake_task(F operation, std::chrono::nanoseconds timeout) {
  return handshake_task<T, E, F>(std::move(operation), timeout, nullptr, timeout);
}

template <class L, class A>
  requires HandshakeAcceptor<A>
class HandshakeListener {
 public:
  using Output = typename A::Output;
  using Input = typename A::Input;

  HandshakeListener(L inner, std::shared_ptr<A> acceptor, std::chrono::nanoseconds handshake_timeout,
                    std::size_t max_concurrent_handshakes,
                    std::chrono::nanoseconds first_byte_timeout = kDefaultFirstByteTimeout)
      : timeout_(handshake_timeout),
        first_byte_timeout_(first_byte_timeout),
        inner_(std::move(inner)),
        acceptor_(std::move(acceptor)),
        max_(max_concurrent_handshakes == 0 ? 1 : max_concurrent_handshakes) {}
  HandshakeListener(HandshakeListener &&) = default;
  HandshakeListener &operator=(HandshakeListener &&) = delete;
  // Running handshakes are not cancelled: each ends on its own (completed,
  // failed or timed out) and its connection closes with its discarded result.
  ~HandshakeListener() {
    for (auto &entry : set_) (void)entry.second.handle.detach();
  }

  rt::Poll<Output> poll_accept(rt::Context &cx) {
    for (;;) {
      bool accept_first = accept_first_;
      accept_first_ = !accept_first_;
      std::optional<std::optional<Output>> done;
      if (accept_first) {
        if (poll_accept_and_spawn(cx).ready()) continue;
        auto h = poll_handshakes(cx);
        if (h.is_pending()) return rt::pending;
        done.emplace(h.take());
      } else {
        auto h = poll_handshakes(cx);
        if (h.is_pending()) {
          if (poll_accept_and_spawn(cx).is_pending()) return rt::pending;
          continue;
        }
        done.emplace(h.take());
      }
      if (*done) return std::move(**done);
    }
  }

  // Ready when one connection was accepted and its handshake task started.
  // With every slot taken, the inner listener is polled only while some
  // handshake's peer is still silent: the oldest of those gives way to the
  // new connection. If its peer speaks up first, the connection waits here
  // for the next slot (the handshake set wakes the task).
  rt::Poll<void> poll_accept_and_spawn(rt::Context &cx) {
    if (!waiting_) {
      if (full()) {
        detail::log_handshake_throttled(set_.size());
        if (!silent_may_give_way(cx)) return rt::pending;
      }
      auto p = inner_.poll_accept(cx);
      if (p.is_pending()) return rt::pending;
      waiting_.emplace(p.take());
    }
    if (full() && !(silent_may_give_way(cx) && give_up_oldest_silent())) return rt::pending;
    Input connection = std::move(*waiting_);
    waiting_.reset();
    spawn(std::move(connection));
    return rt::ready();
  }

  // Pending, or ready with a connection or with nothing (a handshake that
  // ended without one).
  rt::Poll<std::optional<Output>> poll_handshakes(rt::Context &cx) {
    q_.register_parent(cx.waker());
    std::uint64_t key;
    while (q_.pop(key)) {
      auto it = set_.find(key);
      if (it == set_.end()) continue;
      rt::Context child(wakers_.at(key));
      std::optional<std::optional<Output>> out;
      try {
        auto p = it->second.handle.poll(child);
        if (p.is_pending()) continue;
        out.emplace(p.take());
      } catch (const rt::JoinError &e) {
        detail::log_handshake_join_failure(e.what());
        out.emplace(std::nullopt);
      }
      set_.erase(it);
      wakers_.erase(key);
      return std::move(*out);
    }
    return rt::pending;
  }

  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  std::size_t handshakes_in_progress() const noexcept { return set_.size(); }
  L &inner() noexcept { return inner_; }

 private:
  struct Running {
    rt::JoinHandle<std::optional<Output>> handle;
    // None for an acceptor that does not report its peer's first byte.
    std::shared_ptr<HandshakeActivity> activity;
    rt::Instant started;
  };

  bool full() const noexcept { return !set_.empty() && set_.size() >= max_; }

  // True when some handshake's peer is silent and has been so for
  // kSilentGiveWayAfter; when the silent ones are all younger, the task is
  // woken once the oldest of them has waited that long.
  bool silent_may_give_way(rt::Context &cx) {
    const rt::Instant now = rt::Clock::now();
    for (auto &entry : set_) {
      if (!entry.second.activity || !entry.second.activity->is_silent()) continue;
      // The set is in the order of acceptance: the first silent one is the oldest.
      const rt::Instant due = entry.second.started + kSilentGiveWayAfter;
      if (due <= now) return true;
      if (!give_way_ || give_way_->deadline() != due) give_way_.emplace(due);
      return give_way_->poll(cx).ready();
    }
    return false;
  }

  // Ends the oldest handshake whose peer has sent nothing, nor has bytes
  // waiting, for kSilentGiveWayAfter (its task is aborted, which closes its
  // connection); false when there is none.
  bool give_up_oldest_silent() {
    const rt::Instant now = rt::Clock::now();
    for (auto it = set_.begin(); it != set_.end(); ++it) {
      if (now - it->second.started < kSilentGiveWayAfter) break;  // the younger ones follow
      if (!it->second.activity || !it->second.activity->try_give_up()) continue;
      detail::log_handshake_given_up();
      q_.forget(it->first);
      wakers_.erase(it->first);
      set_.erase(it);
      return true;
    }
    return false;
  }

  void spawn(Input connection) {
    std::shared_ptr<HandshakeActivity> activity;
    auto started = [&] {
      if constexpr (ReportsHandshakeActivity<A>) {
        activity = std::make_shared<HandshakeActivity>();
        return A::start_handshake(acceptor_, std::move(connection), activity);
      } else {
        return A::start_handshake(acceptor_, std::move(connection));
      }
    }();
    auto [span, operation] = std::move(started);
    using Op = decltype(operation);
    auto task =
        handshake_task<Output, typename A::Error, Op>(std::move(operation), timeout_, activity, first_byte_timeout_);
    auto handle = rt::spawn(worker::Instrumented(std::move(task), std::move(span)));
    std::uint64_t key = next_key_++;
    set_.emplace(key, Running{std::move(handle), std::move(activity), rt::Clock::now()});
    wakers_.emplace(key, q_.waker_for(key));
    // Polled (and so given its waker) by this same poll_accept: every path
    // that follows a spawn polls the handshakes before it returns pending,
    // and one that returns a connection is polled afresh by its caller.
    q_.enqueue_polled(key);
  }

  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds first_byte_timeout_;
  L inner_;
  std::shared_ptr<A> acceptor_;
  std::size_t max_;
  // Keyed in the order of acceptance, so the oldest comes first.
  std::map<std::uint64_t, Running> set_;
  std::unordered_map<std::uint64_t, rt::Waker> wakers_;
  detail::WakeQueue q_;
  // Accepted while every slot was taken, for the first slot that frees.
  std::optional<Input> waiting_;
  // Wakes the task when the oldest silent handshake may give way.
  std::optional<rt::Sleep> give_way_;
  std::uint64_t next_key_ = 0;
  bool accept_first_ = false;
};

}  // namespace wuk::net

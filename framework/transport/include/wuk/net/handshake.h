// The handshake listener: accepts connections whose TLS handshake or
// WebSocket upgrade must complete before they are handed out. Every accepted
// connection's handshake runs as a task of its own on the shared runtime
// under a time limit; at most `max_concurrent_handshakes` run at once (more
// connections wait in the inner listener, for TCP in the system's backlog);
// failed, timed-out and panicking handshakes are logged and dropped; and
// completed connections are handed out in completion order. It is itself a
// listener, so handshake listeners stack (TLS, then WebSocket).
//
// An acceptor type A offers:
//   using Input = <accepted connection>; using Output = <connection after
//   the handshake>; using Error = <error with display()>;
//   static std::pair<log::Span, rt::Task<Result<Output, Error>>>
//       start_handshake(std::shared_ptr<A> acceptor, Input connection);
// `start_handshake` does no I/O: the work happens when the task runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wuk/net/detail/wake_set.h"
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

// The text of a panic's value: a standard exception's text, a string, or a
// string literal; nothing otherwise.
std::optional<std::string> panic_payload_as_str(const std::exception_ptr &e);

namespace detail {
void log_handshake_start(std::chrono::nanoseconds timeout);
void log_handshake_timed_out();
void log_handshake_failed(const std::string &error);
void log_handshake_panicked(const std::optional<std::string> &payload);
void log_handshake_completed();
void log_handshake_join_failure(const std::string &what);
void log_handshake_throttled(std::size_t ongoing);
}  // namespace detail

// Runs one handshake under its deadline (counted from its first run) with
// faults captured; yields the connection or nothing.
template <class T, class E, class F>
rt::Task<std::optional<T>> handshake_task(F operation, std::chrono::nanoseconds timeout) {
  detail::log_handshake_start(timeout);
  try {
    std::optional<Result<T, E>> r;
    // A limit too far away for a deadline means none.
    if (timeout > std::chrono::hours(24 * 365 * 100)) {
      r.emplace(co_await std::move(operation));
    } else {
      auto bounded = rt::timeout(timeout, std::move(operation));
      r = co_await std::move(bounded);
    }
    if (!r) {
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

template <class L, class A>
  requires HandshakeAcceptor<A>
class HandshakeListener {
 public:
  using Output = typename A::Output;

  HandshakeListener(L inner, std::shared_ptr<A> acceptor, std::chrono::nanoseconds handshake_timeout,
                    std::size_t max_concurrent_handshakes)
      : timeout_(handshake_timeout),
        inner_(std::move(inner)),
        acceptor_(std::move(acceptor)),
        max_(max_concurrent_handshakes == 0 ? 1 : max_concurrent_handshakes) {}
  HandshakeListener(HandshakeListener &&) = default;
  HandshakeListener &operator=(HandshakeListener &&) = delete;
  // Running handshakes are not cancelled: each ends on its own (completed,
  // failed or timed out) and its connection closes with its discarded result.
  ~HandshakeListener() {
    for (auto &entry : set_) (void)entry.second.detach();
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
  rt::Poll<void> poll_accept_and_spawn(rt::Context &cx) {
    if (!set_.empty() && set_.size() >= max_) {
      detail::log_handshake_throttled(set_.size());
      return rt::pending;
    }
    auto p = inner_.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    auto [span, operation] = A::start_handshake(acceptor_, p.take());
    using Op = decltype(operation);
    auto task = handshake_task<Output, typename A::Error, Op>(std::move(operation), timeout_);
    auto handle = rt::spawn(worker::Instrumented(std::move(task), std::move(span)));
    std::uint64_t key = next_key_++;
    set_.emplace(key, std::move(handle));
    wakers_.emplace(key, q_.waker_for(key));
    // Polled (and so given its waker) by this same poll_accept: every path
    // that follows a spawn polls the handshakes before it returns pending,
    // and one that returns a connection is polled afresh by its caller.
    q_.enqueue_polled(key);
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
        auto p = it->second.poll(child);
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
  std::chrono::nanoseconds timeout_;
  L inner_;
  std::shared_ptr<A> acceptor_;
  std::size_t max_;
  std::unordered_map<std::uint64_t, rt::JoinHandle<std::optional<Output>>> set_;
  std::unordered_map<std::uint64_t, rt::Waker> wakers_;
  detail::WakeQueue q_;
  std::uint64_t next_key_ = 0;
  bool accept_first_ = false;
};

}  // namespace wuk::net

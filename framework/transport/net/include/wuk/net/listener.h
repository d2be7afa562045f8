// Server-side listeners: every listener offers `poll_accept` (ready with the
// next item, or pending) and `local_addresses`. The TCP listener is built
// from small layers composed at compile time, each wrapping the one below:
// instrumented → skip errors → inspect errors → delay after an error →
// count → one listening socket. It listens on several sockets at once, can
// be throttled, and never reports an accept error to its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wuk/net/detail/wake_set.h"
#include "wuk/net/io_error.h"
#include "wuk/net/socket.h"
#include "wuk/net/tcp.h"
#include "wuk/net/throttle.h"
#include "wuk/runtime/log.h"
#include "wuk/runtime/task_util.h"

namespace wuk::net {

template <class L>
concept NetworkListener = requires(L &l, rt::Context &cx) {
  l.poll_accept(cx);
  { l.local_addresses() } -> std::convertible_to<const std::vector<SocketAddr> &>;
};

// A future that waits for the listener's next item (the listener must
// outlive it).
template <class L>
auto accept(L &listener) {
  return rt::poll_fn([&listener](rt::Context &cx) { return listener.poll_accept(cx); });
}

using AcceptResult = Result<TcpStream, IoError>;

// One listening TCP socket on the runtime.
class AsyncTcpListener {
 public:
  // Reads the local address once; on failure the socket is closed.
  static Result<AsyncTcpListener, IoError> try_from(rt::net::TcpListener l);
  rt::Poll<AcceptResult> poll_accept(rt::Context &cx);
  const std::vector<SocketAddr> &local_addresses() const noexcept { return local_; }
  // Test hook: the next accepts fail.
  void inject_accept_errors_for_testing(int n) { injected_ = n; }

 private:
  AsyncTcpListener(rt::net::TcpListener l, SocketAddr a) : l_(std::move(l)), local_{a} {}
  rt::net::TcpListener l_;
  std::vector<SocketAddr> local_;
  int injected_ = 0;
};

struct AcceptCounters {
  std::atomic<std::uint64_t> count{0};
  std::uint64_t accepts() const noexcept { return count.load(std::memory_order_relaxed); }
};

// Counts every accept result, connection or error.
template <class L>
class CounterListener {
 public:
  CounterListener(L inner, std::shared_ptr<AcceptCounters> c) : inner_(std::move(inner)), c_(std::move(c)) {}
  auto poll_accept(rt::Context &cx) {
    auto p = inner_.poll_accept(cx);
    if (p.ready()) c_->count.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  L &inner() noexcept { return inner_; }

 private:
  L inner_;
  std::shared_ptr<AcceptCounters> c_;
};

// Reports an error at once, then accepts nothing on this socket for `delay`.
template <class L>
class DelayOnErrorListener {
 public:
  DelayOnErrorListener(L inner, std::chrono::nanoseconds delay)
      : inner_(std::move(inner)), delay_(delay), sleep_(std::make_unique<ReusableFuture<void>>()) {}
  auto poll_accept(rt::Context &cx) -> decltype(std::declval<L &>().poll_accept(cx)) {
    if (armed_ && !sleep_->is_terminated()) {
      if (sleep_->poll(cx).is_pending()) return rt::pending;
    }
    auto p = inner_.poll_accept(cx);
    if (p.ready() && p.value().is_err()) {
      sleep_->set(rt::sleep(delay_));
      armed_ = true;
    }
    return p;
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  L &inner() noexcept { return inner_; }

 private:
  L inner_;
  std::chrono::nanoseconds delay_;
  std::unique_ptr<ReusableFuture<void>> sleep_;
  bool armed_ = false;
};

// Shows every error to a callback and passes it on.
template <class L, class F>
class InspectErrorListener {
 public:
  InspectErrorListener(L inner, F callback) : inner_(std::move(inner)), f_(std::move(callback)) {}
  auto poll_accept(rt::Context &cx) {
    auto p = inner_.poll_accept(cx);
    if (p.ready() && p.value().is_err()) f_(p.value().error());
    return p;
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  L &inner() noexcept { return inner_; }

 private:
  L inner_;
  F f_;
};

// Drops errors; yields connections only.
template <class L>
class SkipErrorListener {
 public:
  explicit SkipErrorListener(L inner) : inner_(std::move(inner)) {}
  rt::Poll<TcpStream> poll_accept(rt::Context &cx) {
    for (;;) {
      auto p = inner_.poll_accept(cx);
      if (p.is_pending()) return rt::pending;
      auto r = p.take();
      if (r.is_ok()) return std::move(r).value();
    }
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  L &inner() noexcept { return inner_; }

 private:
  L inner_;
};

// Polls the inner listener inside a span.
template <class L>
class InstrumentedListener {
 public:
  InstrumentedListener(L inner, log::Span span) : inner_(std::move(inner)), span_(std::move(span)) {}
  auto poll_accept(rt::Context &cx) {
    auto e = span_.enter();
    return inner_.poll_accept(cx);
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return inner_.local_addresses(); }
  L &inner() noexcept { return inner_; }
  const log::Span &span() const noexcept { return span_; }

 private:
  L inner_;
  log::Span span_;
};

// Several listeners of one type polled together: only the ones woken since
// their last poll are polled again, in wake-up order, so a busy socket
// cannot starve the others. Its local addresses list the last listener's
// first.
template <class L>
class MultipleListener {
 public:
  // Precondition (checked by the callers' builders): at least one listener.
  explicit MultipleListener(std::vector<L> listeners) : ls_(std::move(listeners)) {
    if (ls_.empty()) panic("MultipleListener requires at least one listener");
    for (std::size_t i = 0; i < ls_.size(); ++i) {
      wakers_.push_back(q_.waker_for(i));
      q_.enqueue(i);
    }
    for (std::size_t i = ls_.size(); i-- > 0;)
      for (const auto &a : ls_[i].local_addresses()) addrs_.push_back(a);
  }
  MultipleListener(MultipleListener &&) = default;

  auto poll_accept(rt::Context &cx) -> decltype(std::declval<L &>().poll_accept(cx)) {
    q_.register_parent(cx.waker());
    std::uint64_t key;
    std::size_t budget = 2 * ls_.size() + 2;
    while (q_.pop(key)) {
      rt::Context child(wakers_[key]);
      auto p = ls_[key].poll_accept(child);
      if (p.ready()) {
        q_.enqueue(key);  // behind the others
        return p;
      }
      if (--budget == 0) {
        cx.waker().wake();
        break;
      }
    }
    return rt::pending;
  }
  const std::vector<SocketAddr> &local_addresses() const noexcept { return addrs_; }
  std::vector<L> &listeners() noexcept { return ls_; }

 private:
  std::vector<L> ls_;
  std::vector<rt::Waker> wakers_;
  detail::WakeQueue q_;
  std::vector<SocketAddr> addrs_;
};

struct TcpNetworkListenerId {
  std::uint64_t value;
  static TcpNetworkListenerId next_id();
};

namespace detail {
void log_accept_error(const IoError &e);
}

class TcpNetworkListener {
 public:
  using Stack = InstrumentedListener<SkipErrorListener<
      InspectErrorListener<DelayOnErrorListener<CounterListener<AsyncTcpListener>>, void (*)(const IoError &)>>>;

  // Listening sockets (bound, listening, on the runtime). No socket at all
  // is refused with InvalidInput.
  static Result<TcpNetworkListener, IoError> create(std::vector<rt::net::TcpListener> sockets,
                                                    std::chrono::nanoseconds accept_error_delay,
                                                    std::optional<Throttler> throttler);
  TcpNetworkListener(TcpNetworkListener &&) = default;

  // One throttler token per returned connection, taken before the sockets
  // are polled and kept across a pending poll.
  rt::Poll<TcpStream> poll_accept(rt::Context &cx);
  const std::vector<SocketAddr> &local_addresses() const noexcept { return multi_.local_addresses(); }
  std::uint64_t accepts() const noexcept { return counters_->accepts(); }
  // The shared counters, for owners that report accepts after handing the
  // listener on (the HTTP server's handle).
  const std::shared_ptr<AcceptCounters> &counters() const noexcept { return counters_; }
  std::string debug() const { return "TcpNetworkListener"; }
  MultipleListener<Stack> &multiple() noexcept { return multi_; }

 private:
  TcpNetworkListener(MultipleListener<Stack> m, std::shared_ptr<AcceptCounters> c, std::optional<Throttler> t)
      : multi_(std::move(m)), counters_(std::move(c)), throttler_(std::move(t)) {}
  MultipleListener<Stack> multi_;
  std::shared_ptr<AcceptCounters> counters_;
  std::optional<Throttler> throttler_;
  bool token_reserved_ = false;
};

struct EmptyBindListError {
  std::string display() const { return "a TCP listener needs at least one bind address"; }
};

class TcpNetworkListenerBuilder {
 public:
  class Ready {
   public:
    // A throttler set before is dropped.
    Ready with_throttler(Throttler t) && {
      throttler_.emplace(std::move(t));
      return std::move(*this);
    }
    Ready with_accept_error_delay(std::chrono::nanoseconds d) && {
      delay_ = d;
      return std::move(*this);
    }
    const std::vector<BindSocketAddr> &bind_addrs() const noexcept { return addrs_; }
    std::chrono::nanoseconds accept_error_delay() const noexcept { return delay_; }
    bool has_throttler() const noexcept { return throttler_.has_value(); }
    // One listening socket per address (`server_tcp_listener`), in order.
    rt::Task<Result<TcpNetworkListener, IoError>> build() &&;

   private:
    friend class TcpNetworkListenerBuilder;
    explicit Ready(std::vector<BindSocketAddr> a) : addrs_(std::move(a)) {}
    std::vector<BindSocketAddr> addrs_;
    std::optional<Throttler> throttler_;
    std::chrono::nanoseconds delay_ = std::chrono::seconds(1);
  };
  static Ready with_bind_addr(BindSocketAddr a) { return Ready({a}); }
  static Result<Ready, EmptyBindListError> with_bind_addrs(std::vector<BindSocketAddr> addrs) {
    if (addrs.empty()) return err(EmptyBindListError{});
    return Ready(std::move(addrs));
  }
  static Ready with_ip_bind_config(IpBindConfig c, std::uint16_t port) { return Ready({bind_socket_addr(c, port)}); }
};

}  // namespace wuk::net

/*
 * Turns listening sockets into one source of accepted TCP streams. The builder's task opens the
 * addresses one after another and hands the sockets to create, which wraps each in its own stack
 * of layers and joins the stacks in one multi-listener with shared counters. A poll first obtains
 * a throttler token, where a throttler is set, and then polls the joined listeners. What comes out
 * is a plain stream: accept errors end in the layers below.
 */
#include "wuk/net/listener.h"

#include <cerrno>

#include "wuk/net/net_log.h"

namespace wuk::net {

namespace {
std::atomic<std::uint64_t> g_tcp_listener_ids{0};
}

TcpNetworkListenerId TcpNetworkListenerId::next_id() {
  // Relaxed order is enough, since callers need only distinct numbers and no other memory depends
  // on the counter.
  return {g_tcp_listener_ids.fetch_add(1, std::memory_order_relaxed)};
}

Result<AsyncTcpListener, IoError> AsyncTcpListener::try_from(rt::net::TcpListener l) {
  // The address is read while l still owns the socket and is kept for the log line in poll_accept.
  // On failure l is dropped with its descriptor.
  auto a = local_address_of(l.native_handle());
  if (a.is_err()) return err(a.error());
  return AsyncTcpListener(std::move(l), a.value());
}

rt::Poll<AcceptResult> AsyncTcpListener::poll_accept(rt::Context &cx) {
  // Injected failures come first and leave the socket untouched: with injected_ at 2, two polls
  // give EMFILE and the third reaches the real listener.
  if (injected_ > 0) {
    --injected_;
    return AcceptResult(err(IoError::from_os(EMFILE)));
  }
  auto p = l_.poll_accept(cx);
  if (p.is_pending()) return rt::pending;
  auto r = p.take();
  // A failed accept is a ready result that holds an error, not a pending one, so the outer layers
  // get to see it.
  if (r.is_err()) return AcceptResult(err(IoError::from_code(r.error())));
  TcpStream s(rt::net::TcpStream(std::move(r).value()));
  // The peer lookup costs a system call, so it runs only when the line will be logged. It can fail
  // if the peer has already gone, hence "N/A".
  if (log::enabled(log::Level::Info)) {
    auto peer = s.peer_address();
    ZUL_LOG_INFO(wuk::transport::log_target(), "Incoming connection (local: {}, peer: {})", local_[0].to_string(),
                peer.is_ok() ? peer.value().to_string() : std::string("N/A"));
  }
  return AcceptResult(std::move(s));
}

void detail::log_accept_error(const IoError &e) { ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot accept TCP connection: {}", e.text()); }

Result<TcpNetworkListener, IoError> TcpNetworkListener::create(std::vector<rt::net::TcpListener> sockets,
                                                               std::chrono::nanoseconds accept_error_delay,
                                                               std::optional<Throttler> throttler) {
  if (sockets.empty()) return err(IoError(IoErrorKind::InvalidInput, "MultipleListener requires at least one listener"));
  auto counters = std::make_shared<AcceptCounters>();
  std::vector<Stack> stacks;
  for (auto &s : sockets) {
    auto a = AsyncTcpListener::try_from(std::move(s));
    if (a.is_err()) return err(a.error());
    auto id = TcpNetworkListenerId::next_id();
    auto span = detail::info_span("TCP Listener", {log::num("id", id.value)}, "plov_zul_transport::net::tcp::listener");
    // Nesting sets the order in which a result travels: the counter sees it first, then the delay,
    // then the logging callback, and the skipping layer last. Moving the skipping layer inward
    // would hide errors from the others.
    stacks.emplace_back(
        SkipErrorListener(InspectErrorListener<DelayOnErrorListener<CounterListener<AsyncTcpListener>>,
                                               void (*)(const IoError &)>(
            DelayOnErrorListener(CounterListener(std::move(a).value(), counters), accept_error_delay),
            &detail::log_accept_error)),
        std::move(span));
  }
  return TcpNetworkListener(MultipleListener<Stack>(std::move(stacks)), std::move(counters), std::move(throttler));
}

rt::Poll<TcpStream> TcpNetworkListener::poll_accept(rt::Context &cx) {
  // A token taken while no connection is waiting stays reserved across polls. Three pending polls
  // followed by a stream thus use one token, not four.
  if (throttler_ && !token_reserved_) {
    if (throttler_->poll_accept(cx).is_pending()) return rt::pending;
    token_reserved_ = true;
  }
  auto p = multi_.poll_accept(cx);
  if (p.is_pending()) return rt::pending;
  // Cleared only once a stream leaves, so the next accept has to take a new token.
  token_reserved_ = false;
  return p;
}

namespace {
// Takes the builder's parts by value: the task starts after the builder is gone.
rt::Task<Result<TcpNetworkListener, IoError>> build_tcp_listener(std::vector<BindSocketAddr> addrs,
                                                                 std::optional<Throttler> throttler,
                                                                 std::chrono::nanoseconds delay) {
  std::vector<rt::net::TcpListener> sockets;
  // Addresses are opened in order and the first failure ends the task; the sockets opened so far
  // close as the vector is destroyed.
  for (const auto &a : addrs) {
    auto listening = server_tcp_listener(a);
    auto r = co_await std::move(listening);
    if (r.is_err()) co_return err(std::move(r).error());
    sockets.push_back(std::move(r).value());
  }
  co_return TcpNetworkListener::create(std::move(sockets), delay, std::move(throttler));
}
}  // namespace

rt::Task<Result<TcpNetworkListener, IoError>> TcpNetworkListenerBuilder::Ready::build() && {
  // Moves the addresses and throttler out, so a Ready builder can be used for one build only.
  return build_tcp_listener(std::move(addrs_), std::move(throttler_), delay_);
}

}  // namespace wuk::net

// Probing and endpoint lookup with the default resolver, polled from a
// thread that does not belong to the runtime.
#include "wuk/capi/probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace wuk;
using namespace std::chrono_literals;

namespace {

// Lets a plain thread sleep until a future asks to be polled again. The wake may come from a
// runtime thread, so woken is read and written under the mutex.
class Flag final : public rt::WakeTarget {
 public:
  // Records the wake as well as signalling it: a notification sent while drive() is still polling,
  // and not yet waiting, would otherwise be lost.
  void wake() noexcept override {
    std::lock_guard l(m);
    woken = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
};

// Polls on this (non-runtime) thread until ready.
template <class F>
auto drive(F &f) {
  // Shared with the waker, so the flag is not tied to this stack frame alone while a waker still
  // refers to it.
  auto flag = std::make_shared<Flag>();
  rt::Waker w(flag);
  rt::Context cx(w);
  for (;;) {
    // Polled without holding the mutex, since the future may call wake() from inside poll and
    // wake() takes that same mutex.
    auto p = f.poll(cx);
    if (p.ready()) return p.take();
    std::unique_lock l(flag->m);
    // Returns at once if the wake came during the poll. After ten seconds without a wake the test
    // is marked failed, but the loop goes on and polls again.
    EXPECT_TRUE(flag->cv.wait_for(l, 10s, [&] { return flag->woken; }));
    // Cleared under the lock and before the next poll, so a wake caused by that poll is kept for
    // the next wait.
    flag->woken = false;
  }
}

// A WebSocket prober whose probes take longer the lower the port, so that
// they finish in the reverse of their input order.
rt::Task<net::ProbeEndpointResult> slow_by_port(net::ProbeEndpoint endpoint, const net::DnsResolver &,
                                                net::ProbeConfig) {
  // Port 1 sleeps 20 * (4 - 1) = 60 ms, port 2 sleeps 40 ms and port 3 sleeps 20 ms, so the last
  // of the three finishes first.
  auto nap = rt::sleep(std::chrono::milliseconds(20 * (4 - endpoint.endpoint.port())));
  co_await std::move(nap);
  std::optional<net::IoError> error;
  // Port 2 alone reports an error, which marks one known position as unreachable in the results.
  if (endpoint.endpoint.port() == 2) error.emplace(net::IoErrorKind::ConnectionRefused, "refused");
  co_return net::ProbeEndpointResult(net::ProbeEndpointResult::Parsed{std::move(endpoint), std::move(error), 0ns});
}

TEST(DefaultResolverProbe, ResultsComeInInputOrderWhateverOrderProbesFinish) {
  net::Probers probers;
  // Replaces the real WebSocket probe, so nothing has to listen on these ports. The ftp entry does
  // not get as far as a prober and comes back as unparsed.
  probers.websocket = slow_by_port;
  auto f = capi::probe_endpoints_default_resolver(
      {"wss://127.0.0.1:1", "wss://127.0.0.1:2", "wss://127.0.0.1:3", "ftp://127.0.0.1:4"}, net::ProbeConfig{2s},
      probers);
  auto results = drive(f);
  ASSERT_EQ(results.size(), 4u);
  // Index i must hold port i + 1, although port 3 finished before port 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(results[i].parsed(), nullptr);
    EXPECT_EQ(results[i].parsed()->endpoint.endpoint.port(), i + 1);
  }
  EXPECT_TRUE(results[0].is_reachable());
  EXPECT_FALSE(results[1].is_reachable());
  EXPECT_TRUE(results[2].is_reachable());
  EXPECT_NE(results[3].unparsed(), nullptr);  // an unsupported scheme
}

TEST(DefaultResolverProbe, EmptyListCompletesAtOnce) {
  auto f = capi::probe_endpoints_default_resolver({}, net::ProbeConfig{1s});
  EXPECT_TRUE(drive(f).empty());
}

TEST(DefaultResolverProbe, DroppingBeforeTheEndCancels) {
  net::Probers probers;
  probers.websocket = slow_by_port;
  {
    auto f = capi::probe_endpoints_default_resolver({"wss://127.0.0.1:1"}, net::ProbeConfig{2s}, probers);
    // A default waker is enough because the future is polled just once, to start it. The probe
    // sleeps 60 ms, so this poll finds it pending, and the end of the block drops it in that
    // state.
    rt::Waker noop;
    rt::Context cx(noop);
    EXPECT_TRUE(f.poll(cx).is_pending());
  }  // dropped inside the runtime's context, on this thread
  SUCCEED();
}

TEST(DefaultResolverLookup, AddressesAndNames) {
  // A literal address needs no name lookup and yields exactly itself, port included.
  auto literal = capi::lookup_socket_address_by_endpoint_default_resolver(
      net::Endpoint::parse("127.0.0.1:8080").value());
  auto r = drive(literal);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].to_string(), "127.0.0.1:8080");

  auto named = capi::lookup_socket_address_by_endpoint_default_resolver(net::Endpoint::parse("localhost:80").value());
  auto n = drive(named);
  ASSERT_TRUE(n.is_ok());
  ASSERT_FALSE(n.value().empty());
  // The name localhost may resolve to one or more addresses of either family, so only the port
  // carried over from the endpoint is checked.
  for (const auto &a : n.value()) EXPECT_EQ(a.port(), 80);
}

}  // namespace

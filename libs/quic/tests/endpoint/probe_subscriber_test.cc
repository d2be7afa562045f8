// The event subscriber that feeds the metric probes: what a real client
// and server on loopback record, the application's own subscriber still
// seeing every event, and the default sink calling each metric's probe.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../connection_harness.h"
#include "../interop/udp_driver.h"
#include "endpoint_ends.h"
#include "quic/endpoint.h"
#include "quic/metrics_subscriber.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace quic::test {
namespace {

using namespace std::chrono_literals;
namespace em = event::metrics;

// Counts every recording by metric name (and variant).
struct ProbeTestSink final : em::Sink {
  // Guards the map, because the endpoint records from the runtime's threads while the test's own
  // thread reads through count().
  std::mutex m;
  std::map<std::string, uint64_t> seen;
  // Builds the key from the registry name plus "=" and the variant when there is one, so a nominal
  // recording of "packet_sent.kind" with "Initial" lands under "packet_sent.kind=Initial". An
  // empty variant leaves the bare name.
  void note(size_t id, std::string_view variant = {}) {
    std::string k(em::registry()[id].name.view());
    if (!variant.empty()) k += "=" + std::string(variant);
    std::lock_guard l(m);
    ++seen[k];
  }
  // The overrides drop the recorded amount, bool or duration, so a count says how often a metric
  // was recorded, not what it added up to.
  void counter(size_t id, uint64_t) override { note(id); }
  void nominal_counter(size_t id, std::string_view v, uint64_t) override { note(id, v); }
  void bool_counter(size_t id, bool) override { note(id); }
  void measure(size_t id, uint64_t) override { note(id); }
  void timer(size_t id, Duration) override { note(id); }
  void nominal_timer(size_t id, std::string_view v, Duration) override { note(id, v); }
  // Looks up with find rather than operator[], so asking for a metric that was never recorded
  // gives 0 without adding an entry.
  uint64_t count(const std::string &k) {
    std::lock_guard l(m);
    auto it = seen.find(k);
    return it == seen.end() ? 0 : it->second;
  }
};

// The application's subscriber behind the probes.
struct ProbeTestInner final : event::Subscriber {
  // Atomic since the callbacks run while the runtime is driving the endpoint, and the test body
  // polls closed in the meantime.
  std::atomic<int> started{0}, closed{0};
  std::any create_connection_context(const event::ConnectionMeta &) override {
    ++started;
    return std::string("inner context");
  }
  void on_connection_closed(std::any &c, const event::ConnectionMeta &, const connection::Error &) override {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing. A close
    // therefore counts only if the context handed back holds the string type made in
    // create_connection_context, not some context of the probes' own.
    if (std::any_cast<std::string>(&c)) ++closed;
  }
};

TEST(ProbeSubscriber, LoopbackTrafficFeedsTheMetrics) {
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-ep-probes", 4});
  auto sink = std::make_shared<ProbeTestSink>();
  auto inner = std::make_shared<ProbeTestInner>();
  // Only the server gets the probe subscriber, so the counts below describe its side alone. Port 0
  // lets the system pick a free port, which the client later reads from local_addr().
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .with_event(std::make_shared<em::ProbeSubscriber>(inner, sink))
               .start();
  ASSERT_TRUE(s.is_ok());
  auto c = Client::builder()
               .with_tls(make_test_client())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  ASSERT_TRUE(c.is_ok());
  Server server = std::move(s).value();
  Client client = std::move(c).value();
  // The coroutine reaches its captures through this closure, so the lambda must stay a named local
  // that outlives block_on.
  auto body = [&]() -> wuk::rt::Task<bool> {
    // Connecting and accepting are awaited together, as both ends must make progress for the
    // handshake to finish.
    auto [conn, accepted] = co_await wuk::rt::join(
        client.connect(endpoint::Connect(server.local_addr()).with_server_name("localhost")), server.accept());
    if (conn.is_err() || !accepted) co_return false;
    api::Connection cc = std::move(conn).value();
    cc.close(application::Error{VarInt::unchecked(1)});
    api::Connection sc = std::move(*accepted);
    // The client opens no stream, so this wait ends through the close, and its result is of no
    // interest.
    auto a = co_await sc.accept_stream();
    (void)a;
    // The close reaches the server's subscriber once the connection drains.
    for (int i = 0; i < 200 && inner->closed.load() == 0; ++i) co_await wuk::rt::sleep(wuk::rt::Duration(5ms));
    co_return true;
  };
  // The polling above gives up after about 200 * 5 ms = 1 s, well inside this limit. An empty
  // result means the timeout fired.
  auto r = rt.block_on(wuk::rt::timeout(wuk::rt::Duration(10s), body()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(sink->count("connection_started"), 1u);
  // The client's parameters reached the server, after some time of its
  // connection's life.
  EXPECT_EQ(sink->count("transport_parameters_received"), 1u);
  EXPECT_EQ(sink->count("transport_parameters_received.latency"), 1u);
  // Lower bounds, since packing, acknowledgements and retransmissions can change how many
  // datagrams and packets are exchanged. Once-per-connection events are checked for exactly 1.
  EXPECT_GE(sink->count("endpoint_datagram_received"), 2u);
  EXPECT_GE(sink->count("endpoint_datagram_sent"), 2u);
  EXPECT_GE(sink->count("packet_sent.kind=Initial"), 1u);
  EXPECT_GE(sink->count("packet_sent.kind=Handshake"), 1u);
  EXPECT_GE(sink->count("packet_received.kind=OneRtt"), 1u);
  EXPECT_GE(sink->count("frame_received.frame=Crypto"), 1u);
  EXPECT_EQ(sink->count("handshake_status_updated.status=Complete"), 1u);
  EXPECT_GE(sink->count("key_update.key_type=Handshake"), 1u);
  EXPECT_GE(sink->count("connection_close_frame_received"), 1u);
  EXPECT_EQ(sink->count("connection_closed.error=Application"), 1u);
  EXPECT_EQ(sink->count("connection_closed.latency"), 1u);
  EXPECT_EQ(inner->started.load(), 1);
  EXPECT_EQ(inner->closed.load(), 1);
  end_endpoints(rt, server, client);
}

TEST(ProbeSubscriber, StrangersAreCountedAsDropped) {
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{2, "quic-ep-probes", 4});
  auto sink = std::make_shared<ProbeTestSink>();
  auto s = Server::builder()
               .with_tls(make_test_server())
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(v4_addr(127, 0, 0, 1, 0)).build())
               .with_event(std::make_shared<em::ProbeSubscriber>(nullptr, sink))
               .start();
  ASSERT_TRUE(s.is_ok());
  Server server = std::move(s).value();
  UdpSocket sock;
  // 0x41 is 0100 0001 in binary: the top bit is clear, which marks a short header, and the fixed
  // bit below it is set.
  const std::vector<uint8_t> junk(40, 0x41);  // a short header for no connection
  sock.send_to(server.local_addr().port(), junk.data(), junk.size());
  // Nothing signals the arrival of a datagram, so the test polls for up to about a second and
  // leaves the verdict to the checks below.
  for (int i = 0; i < 200 && sink->count("endpoint_datagram_dropped") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sink->count("endpoint_datagram_received"), 1u);
  EXPECT_EQ(sink->count("endpoint_datagram_dropped.reason=UnknownDestinationConnectionId"), 1u);
  end_endpoints(rt, server);
}

TEST(ProbeSink, EveryMetricReachesItsProbeAndKindsMustMatch) {
  em::ProbeSink sink;
  for (const auto &i : em::registry()) {
    // Each metric has to be recorded through the method of its own kind, because the sink panics
    // on any other.
    switch (em::kind_of(i.id)) {
      case em::Kind::Counter: sink.counter(i.id, 1); break;
      case em::Kind::NominalCounter: sink.nominal_counter(i.id, "Variant", 1); break;
      case em::Kind::BoolCounter: sink.bool_counter(i.id, true); break;
      case em::Kind::Measure: sink.measure(i.id, 1); break;
      case em::Kind::Timer: sink.timer(i.id, Duration::from_millis(1)); break;
      case em::Kind::NominalTimer: sink.nominal_timer(i.id, "Variant", Duration::from_millis(1)); break;
      case em::Kind::Gauge: ADD_FAILURE() << "no metric is a gauge"; break;
    }
  }
  // Pins two ids by number, so reordering the registry shows up here.
  EXPECT_EQ(em::metric_id("congestion"), 40u);
  EXPECT_EQ(em::metric_id("packet_sent.kind"), 7u);
  // This metric takes a variant, so the plain counter call is a kind mismatch.
  EXPECT_THROW(sink.counter(em::metric_id("packet_sent.kind"), 1), wuk::Panic);
  // METRIC_COUNT serves as an id that belongs to no metric.
  EXPECT_THROW(sink.measure(em::METRIC_COUNT, 1), wuk::Panic);
  EXPECT_THROW(em::metric_id("no_such_metric"), wuk::Panic);
}

}  // namespace
}  // namespace quic::test

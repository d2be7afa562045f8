// The per-connection context, its gauges and snapshot, the metrics text,
// and the subscriber's records and certificate extraction, fed with the
// library's event records directly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/localhost_cert.h"
#include "support/log_capture.hpp"
#include "quic/context.h"
#include "quic/quic_subscriber.h"
#include "wuk/runtime/runtime.h"

namespace wuk::quic {
namespace {

using ::quic::Duration;

QuicPathGauges ctx_complete_gauges(std::uint64_t rtt_ms) {
  QuicPathGauges g;
  g.set_rtt(Duration::from_millis(rtt_ms));
  g.set_smoothed_rtt(Duration::from_millis(rtt_ms));
  g.set_cwnd(12000);
  g.set_mtu(1200);
  return g;
}

TEST(QuicContext, ConnectionIdsComeFromOneCounter) {
  const QuicConnectionId a = QuicConnectionId::next_id();
  const QuicConnectionId b = QuicConnectionId::next_id();
  EXPECT_EQ(b.value, a.value + 1);
}

TEST(QuicContext, GaugesCompleteOnceAllFourArePresent) {
  QuicPathGauges g;
  g.set_rtt(Duration::from_millis(10));
  g.set_smoothed_rtt(Duration::from_millis(12));
  g.set_cwnd(0);  // a zero window is stored, not counted as present
  g.set_mtu(1200);
  EXPECT_FALSE(g.complete);
  // A zero window stored last still completes them: the gauge just
  // stored is not itself tested.
  g.set_cwnd(0);
  EXPECT_TRUE(g.complete);
  // Complete stays complete when later values are zero.
  g.set_mtu(0);
  g.set_cwnd(0);
  EXPECT_TRUE(g.complete);

  QuicPathGauges no_mtu;
  no_mtu.set_rtt(Duration::from_millis(1));
  no_mtu.set_smoothed_rtt(Duration::from_millis(1));
  no_mtu.set_cwnd(100);
  EXPECT_FALSE(no_mtu.complete);
  no_mtu.set_mtu(1);  // whatever MTU it carries
  EXPECT_TRUE(no_mtu.complete);
}

TEST(QuicContext, SnapshotFallsBackToTheRetiredPath) {
  ConnectionContext c(QuicConnectionId{7});
  c.set_active_path_id(0);
  c.path_gauges_or_default(0) = ctx_complete_gauges(20);
  c.counters().packets_sent = 5;
  EXPECT_DOUBLE_EQ(c.metrics_of_active_path().rtt, 20.0);

  // The connection moves to path 1, which has no RTT yet: path 0's gauges
  // (now retired) serve, with the current counters.
  c.set_active_path_id(1);
  c.retire_path(0);
  c.path_gauges_or_default(1).set_cwnd(5000);
  c.counters().packets_sent = 9;
  QuicConnectionMetrics m = c.metrics_of_active_path();
  EXPECT_DOUBLE_EQ(m.rtt, 20.0);
  EXPECT_EQ(m.cwnd, 12000u);
  EXPECT_EQ(m.packets_sent, 9u);

  // Retiring a path with incomplete gauges keeps the earlier retired ones;
  // retiring an unknown path changes nothing.
  c.retire_path(1);
  c.retire_path(42);
  ASSERT_TRUE(c.retired_path_gauges().has_value());
  EXPECT_EQ(c.retired_path_gauges()->cwnd, 12000u);
  EXPECT_TRUE(c.path_gauges().empty());
}

TEST(QuicContext, SnapshotWithoutAnyGaugesHasTheCountersAlone) {
  ConnectionContext c(QuicConnectionId{1});
  c.counters().bytes_received = 77;
  const QuicConnectionMetrics m = c.metrics_of_active_path();
  EXPECT_EQ(m.rtt, 0.0);
  EXPECT_EQ(m.mtu, 0u);
  EXPECT_EQ(m.bytes_received, 77u);
}

TEST(QuicContext, MetricsTextAndDurations) {
  QuicConnectionMetrics m;
  m.rtt = 12.7;
  m.smoothed_rtt = 3.2;
  m.cwnd = 14720;
  m.mtu = 1228;
  m.packets_sent = 1;
  m.packets_received = 2;
  m.packets_lost = 3;
  m.bytes_sent = 4;
  m.bytes_received = 5;
  m.bytes_lost = 6;
  m.congestion_events = 7;
  EXPECT_EQ(m.display(),
            "QuicConnectionMetrics { RTT [ms]: 12, Smoothed RTT [ms]: 3, CWND [bytes]: 14720, MTU [bytes]: 1228, "
            "Packets Sent [#]: 1, Packets Recv [#]: 2, Packets Lost [#]: 3, Bytes Sent [bytes]: 4, "
            "Bytes Recv [bytes]: 5, Bytes Lost [bytes]: 6, Congestion Events [#]: 7 }");
  EXPECT_EQ(m.rtt_duration(), std::chrono::microseconds(12700));
  transport::MetricsTracker t;
  m.feed_into(t);
  EXPECT_EQ(t.num_aggregators(), 11u);
}

TEST(QuicContext, SlotsAreSetOnceAndOutliveTheContext) {
  ConnectionCloseError close;
  HandshakeConfirmed hs;
  {
    ConnectionContext c(QuicConnectionId{3});
    close = c.close_error();
    hs = c.handshake_confirmed();
    EXPECT_FALSE(close.is_closed());
    c.set_connection_close_error(::quic::connection::Error::of(::quic::connection::Error::Kind::IdleTimerExpired));
    c.set_connection_close_error(::quic::connection::Error::closed(::quic::endpoint::Location::Remote));
    c.set_handshake_confirmed();
  }
  EXPECT_TRUE(close.is_closed());
  EXPECT_TRUE(hs.is_confirmed());
  rt::runtime().block_on([](ConnectionCloseError c, HandshakeConfirmed h) -> rt::Task<void> {
    auto aw42 = h.wait();
    co_await std::move(aw42);
    auto aw43 = c.get();
    const ::quic::connection::Error e = co_await std::move(aw43);
    EXPECT_EQ(e.kind, ::quic::connection::Error::Kind::IdleTimerExpired);
  }(close, hs));
}

// ---- subscriber -----------------------------------------------------------------

struct CtxFakeTls final : TlsSessionView {
  std::optional<std::vector<std::vector<std::uint8_t>>> chain;
  Result<std::vector<std::vector<std::uint8_t>>, std::string> peer_cert_chain_der() const override {
    if (!chain) return err(std::string("peer certificate chain not available"));
    return *chain;
  }
};

std::vector<std::uint8_t> ctx_localhost_der() {
  std::ifstream f(wuk::test::localhost_cert_dir() + "/cert.pem");
  std::stringstream s;
  s << f.rdbuf();
  auto chain = tls::CertificateChain::with_pem(s.str());
  EXPECT_TRUE(chain.is_ok());
  auto der = chain.value().end_entity().der();
  return std::vector<std::uint8_t>(der.begin(), der.end());
}

TEST(QuicSubscriber, CertificateExtraction) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  const auto der = ctx_localhost_der();
  CtxFakeTls tls;
  EXPECT_FALSE(Subscriber::extract_peer_certificate_chain(tls).has_value());  // not available
  tls.chain.emplace();
  EXPECT_FALSE(Subscriber::extract_peer_certificate_chain(tls).has_value());  // empty
  tls.chain = std::vector<std::vector<std::uint8_t>>{der};
  auto one = Subscriber::extract_peer_certificate_chain(tls);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->intermediates().empty());
  tls.chain = std::vector<std::vector<std::uint8_t>>{der, {1, 2, 3}};
  EXPECT_FALSE(Subscriber::extract_peer_certificate_chain(tls).has_value());
  std::vector<std::string> messages;
  for (auto &r : logs.records()) messages.push_back(r.message);
  auto has_prefix = [&](const std::string &p) {
    for (auto &m : messages)
      if (m.rfind(p, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has_prefix("Cannot extract certificates: peer certificate chain not available"));
  EXPECT_TRUE(has_prefix("Cannot extract intermediates certificate: "));
}

TEST(QuicSubscriber, RecordsAndCounters) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  auto counters = std::make_shared<QuicAcceptorMetrics>();
  Subscriber server(transport::Span::disabled(), counters);
  Subscriber client(transport::Span::disabled(), nullptr);
  ::quic::event::ConnectionMeta meta;
  std::any sctx = server.create_connection_context(meta);
  std::any cctx = client.create_connection_context(meta);
  // A connection counts as started at its connection-started event, which
  // also names its first path; only the server's counts for the acceptor.
  EXPECT_EQ(counters->snapshot().started_connections, 0u);
  ::quic::recovery::event::PathInfo first;
  first.id = 2;
  first.local_connection_id = ::quic::LocalId::try_from(std::vector<std::uint8_t>{0x0a, 0xff}).value();
  first.peer_connection_id = ::quic::PeerId::try_from(std::vector<std::uint8_t>{0x01}).value();
  server.on_connection_started(sctx, meta, first);
  client.on_connection_started(cctx, meta, first);
  EXPECT_EQ(counters->snapshot().started_connections, 1u);
  EXPECT_EQ(Subscriber::context_of(sctx)->active_path_id(), 2u);
  ConnectionContext *held = Subscriber::context_of(sctx);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(Subscriber::context_of(cctx), nullptr);
  EXPECT_NE(held->id(), Subscriber::context_of(cctx)->id());
  // Copies of a context share one state.
  ConnectionContext copy = *held;
  copy.counters().packets_sent = 40;
  EXPECT_EQ(held->counters().packets_sent, 40u);
  copy.counters().packets_sent = 0;

  server.on_packet_sent(sctx, meta, {::quic::recovery::event::PacketType::OneRtt, 1, 1200});
  server.on_packet_received(sctx, meta, {::quic::recovery::event::PacketType::OneRtt, 1, 50});
  server.on_packet_lost(sctx, meta, {{}, 0, 1100, false});
  server.on_congestion(sctx, meta, 0, ::quic::recovery::event::CongestionSource::PacketLoss);
  EXPECT_EQ(held->counters().bytes_sent, 1200u);
  EXPECT_EQ(held->counters().bytes_received, 50u);
  EXPECT_EQ(held->counters().bytes_lost, 1100u);
  EXPECT_EQ(held->counters().congestion_events, 1u);

  // A gauge event for a path without gauges creates them.
  ::quic::recovery::event::RecoveryMetrics rm;
  rm.path_id = 3;
  rm.latest_rtt = Duration::from_millis(9);
  rm.smoothed_rtt = Duration::from_millis(8);
  rm.congestion_window = 10000;
  server.on_recovery_metrics(sctx, meta, rm);
  server.on_mtu_updated(sctx, meta, {3, 1228, ::quic::recovery::event::MtuUpdatedCause::NewPath, false});
  EXPECT_TRUE(held->path_gauges().at(3).complete);
  // Moving to path 4 keeps path 3's complete gauges as the retired ones.
  ::quic::recovery::event::ActivePathUpdated up;
  up.previous.id = 3;
  up.active.id = 4;
  server.on_active_path_updated(sctx, meta, up);
  EXPECT_EQ(held->active_path_id(), 4u);
  EXPECT_TRUE(held->retired_path_gauges().has_value());

  // Complete does not confirm; Confirmed does.
  server.on_handshake_status_updated(sctx, meta, ::quic::event::HandshakeStatus::Complete);
  EXPECT_FALSE(held->handshake_confirmed().is_confirmed());
  server.on_handshake_status_updated(sctx, meta, ::quic::event::HandshakeStatus::Confirmed);
  EXPECT_TRUE(held->handshake_confirmed().is_confirmed());

  const std::uint8_t bad[] = {'f', 0xff, 'x'};
  server.on_application_protocol(sctx, meta, {});
  server.on_application_protocol(sctx, meta, bad);
  server.on_connection_closed(sctx, meta, ::quic::connection::Error::of(::quic::connection::Error::Kind::IdleTimerExpired));
  EXPECT_TRUE(held->close_error().is_closed());

  std::vector<std::string> messages;
  for (auto &r : logs.records()) messages.push_back(r.message);
  // Records inside a span carry its context in front ("QuicConnection{id=0}: ").
  auto has = [&](const std::string &m) {
    for (auto &x : messages)
      if (x == m || (x.size() > m.size() + 2 && x.compare(x.size() - m.size() - 2, m.size() + 2, ": " + m) == 0))
        return true;
    return false;
  };
  EXPECT_TRUE(has("Creating new QUIC connection"));
  EXPECT_TRUE(has("Local CID: 0x0aff"));
  EXPECT_TRUE(has("Peer CID: 0x01"));
  EXPECT_TRUE(has("Empty ALPN"));
  EXPECT_TRUE(has("ALPN chosen: f\xEF\xBF\xBDx"));
  EXPECT_TRUE(has("Handshake status: Complete"));
  EXPECT_TRUE(has("Handshake status: Confirmed"));
}

TEST(QuicSubscriber, FailedHandshakeStillStoresTheChain) {
  Subscriber s(transport::Span::disabled(), nullptr);
  std::any ctx = s.create_connection_context({});
  ConnectionContext &c = *Subscriber::context_of(ctx);
  CtxFakeTls tls;
  tls.chain = std::vector<std::vector<std::uint8_t>>{ctx_localhost_der()};
  Subscriber::tls_handshake_failed(c, tls, "bad certificate");
  EXPECT_TRUE(c.peer_certificate_chain().has_value());
  tls.chain.reset();
  Subscriber::tls_handshake_failed(c, tls, "again");
  EXPECT_FALSE(c.peer_certificate_chain().has_value());
}

}  // namespace
}  // namespace wuk::quic

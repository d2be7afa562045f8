// The path manager: migration accepted and refused (blocked ports, port
// classes, scopes, a sixth path), NAT rebinding against real migration,
// validation and the fall back to the last validated path, NoValidPath, and
// the client's address checks.
#include <gtest/gtest.h>

#include <memory>

#include "quic/path_manager.h"
#include "recovery_harness.h"

namespace quic::path {
namespace {

using test::v4_addr;

// Builds a path manager around one existing path, feeds it datagrams from chosen addresses and
// connection IDs, and asserts which path each lands on or why it is dropped. A new address gets a
// path in on_datagram_received but stays pending until on_processed_packet reports a packet from
// it; that second call starts the challenges and may switch the active path. on_path_response or
// on_timeout then settles a challenge, so the tests keep to that order. Connection IDs are one
// byte repeated eight times, so a small number names an ID.
template <class Id>
Id pm_id(uint8_t b) {
  const uint8_t bytes[8] = {b, b, b, b, b, b, b, b};
  return Id::try_from(Bytes(bytes, 8)).value();
}

// text must hold four dotted numbers of 0 to 255, since the parse result is not looked at and each
// number is cut to eight bits.
SocketAddress pm_v4(const char *text, uint16_t port) {
  unsigned a, b, c, d;
  sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return v4_addr(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d),
                 port);
}

struct ServerRig {
  connection::id::SharedMaps maps;
  test::SeededRng rng;
  test::RecordingPublisher pub;
  std::unique_ptr<Manager> m;
  NewPathConfig config;
  explicit ServerRig(SocketAddress client = pm_v4("192.168.1.2", 50000)) {
    auto registry = std::make_unique<connection::id::PeerIdRegistry>(1, maps, pm_id<PeerId>(1), false);
    Path p(Handle{client, pm_v4("192.168.1.1", 443)}, pm_id<PeerId>(1), pm_id<LocalId>(100),
           recovery::RttEstimator(), recovery::CubicCongestionController(1200), true, mtu::Config{}, 3, true);
    p.on_validated();  // a server path after its handshake
    m = std::make_unique<Manager>(std::move(p), std::move(registry), true);
  }
  // Delivers 1200 bytes to the server's fixed address without a source connection ID. The default
  // dcid, 100, is path 0's local ID, so a datagram from a new address looks like a peer that kept
  // its ID; passing 101 looks like one that changed it on purpose.
  Result<std::pair<uint8_t, AmplificationOutcome>, DropReason> datagram(SocketAddress from, uint8_t dcid = 100,
                                                                        bool confirmed = true) {
    DatagramInfo d{from, pm_v4("192.168.1.1", 443), std::nullopt, pm_id<LocalId>(dcid), 1200};
    return m->on_datagram_received(d, confirmed, config, rng, pub);
  }
  // Registers ID 1 + i under sequence i, as ID 1 already holds sequence 0: n = 2 adds IDs 2 and 3.
  // Retire-prior-to stays 0, so path 0 keeps its ID, and the reset tokens differ in their first
  // byte.
  void give_peer_ids(int n) {
    for (int i = 1; i <= n; ++i) {
      connection::id::ResetToken t{};
      t[0] = static_cast<uint8_t>(i);
      ASSERT_TRUE(m->on_new_connection_id(pm_id<PeerId>(static_cast<uint8_t>(1 + i)), static_cast<uint32_t>(i), 0,
                                          t, pub)
                      .is_ok());
    }
  }
};

TEST(PathMigration, CheckTable) {
  struct Row {
    const char *name;
    const char *from;
    uint16_t from_port;
    const char *to;
    uint16_t to_port;
    std::optional<MigrationRejection> verdict;
  };
  using R = MigrationRejection;
  // Each row gives the old remote address, the new one and the verdict, where nullopt means
  // allowed. The class boundary lies between 1023 and 1024: 443 to 444 stays on one side and
  // passes, 443 to 1024 crosses it. The scope must match as well, so private to global is refused
  // even with the port unchanged.
  const Row rows[] = {
      {"private to private", "192.168.1.2", 50000, "10.0.0.2", 50001, std::nullopt},
      {"private to global", "192.168.1.2", 50000, "8.8.8.8", 50000, R::AddressScope},
      {"to a documentation address", "8.8.8.8", 50000, "203.0.113.5", 50000, R::AddressScope},
      {"global to global", "8.8.8.8", 50000, "1.1.1.1", 40000, std::nullopt},
      {"source port 53", "192.168.1.2", 50000, "192.168.1.3", 53, R::BlockedPort},
      {"source port 0", "192.168.1.2", 50000, "192.168.1.3", 0, R::BlockedPort},
      {"port 1024 against 443", "192.168.1.2", 443, "192.168.1.2", 1024, R::PortClassChanged},
      {"both below 1024", "192.168.1.2", 443, "192.168.1.2", 444, std::nullopt},
      {"loopback to private", "127.0.0.1", 50000, "10.0.0.1", 50000, R::AddressScope},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(check_migration(pm_v4(r.from, r.from_port), pm_v4(r.to, r.to_port)), r.verdict);
  }
}

TEST(PathMigration, ServerAcceptsAndRefuses) {
  ServerRig rig;
  auto refused = rig.datagram(pm_v4("192.168.1.3", 53));
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error(), (DropReason{DropReason::Kind::RejectedMigration, MigrationRejection::BlockedPort}));
  EXPECT_STREQ(drop_reason_name(refused.error()), "RejectedMigration(BlockedPort)");
  auto accepted = rig.datagram(pm_v4("10.0.0.2", 50000));
  ASSERT_TRUE(accepted.is_ok());
  // Index 1 also shows that the refused datagram before it took no slot.
  EXPECT_EQ(accepted.value().first, 1);
  const Path &p = (*rig.m)[1];
  EXPECT_TRUE(p.amplification_limited);
  // Three times the 1200 bytes received: an unvalidated address may be sent at most that much.
  EXPECT_EQ(p.tx_allowance, 3600u);
  EXPECT_EQ(rig.m->pending_unauthenticated_path(), 1);
  ASSERT_EQ(rig.pub.mtu.size(), 1u);
  EXPECT_EQ(rig.pub.mtu[0].cause, recovery::event::MtuUpdatedCause::NewPath);
  // A second unauthenticated address replaces the first new path.
  auto again = rig.datagram(pm_v4("10.0.0.3", 50000));
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(again.value().first, 1);
  EXPECT_EQ(rig.m->size(), 2u);
  EXPECT_EQ((*rig.m)[1].handle.remote, pm_v4("10.0.0.3", 50000));
  // Before confirmation everything belongs to the active path.
  auto early = rig.datagram(pm_v4("10.0.0.9", 50000), 100, false);
  ASSERT_TRUE(early.is_ok());
  EXPECT_EQ(early.value().first, 0);
}

TEST(PathMigration, SixthPathIsRefused) {
  ServerRig rig;
  for (uint8_t i = 0; i < 4; ++i) {
    auto r = rig.datagram(pm_v4("10.0.0.2", static_cast<uint16_t>(50001 + i)));
    ASSERT_TRUE(r.is_ok());
    // Processing a packet ends the pending state. Without this call the next port would replace
    // the pending path and the size would stay at 2 instead of reaching 5. The packet counts as
    // probing (true), so the active path does not move.
    ASSERT_TRUE(rig.m->on_processed_packet(r.value().first, std::nullopt, true, rig.rng, rig.pub).is_ok());
  }
  EXPECT_EQ(rig.m->size(), 5u);
  auto sixth = rig.datagram(pm_v4("10.0.0.2", 50010));
  ASSERT_FALSE(sixth.is_ok());
  EXPECT_EQ(sixth.error().kind, DropReason::Kind::PathLimitExceeded);
  // Paths 0 to 4 are in use; the pending index reads 5, one past the last of them, even though the
  // datagram was refused.
  EXPECT_EQ(rig.m->pending_unauthenticated_path(), 5);
}

TEST(PathMigration, NatRebindingKeepsThePeerIdAMigrationTakesANewOne) {
  ServerRig rig;
  rig.give_peer_ids(2);
  // Only the port differs and the local ID is still 100, which reads as a NAT rebinding: the peer
  // did not choose to move, so its ID stays although two unused ones are at hand.
  auto rebind = rig.datagram(pm_v4("192.168.1.2", 50002), 100);
  ASSERT_TRUE(rebind.is_ok());
  EXPECT_EQ((*rig.m)[1].peer_id, pm_id<PeerId>(1));
  ServerRig other;
  other.give_peer_ids(2);
  // A new address together with a new local ID is a deliberate move, which takes an unused peer ID
  // so that the two paths cannot be linked by it.
  auto moved = other.datagram(pm_v4("10.0.0.2", 50000), 101);
  ASSERT_TRUE(moved.is_ok());
  EXPECT_FALSE((*other.m)[1].peer_id == pm_id<PeerId>(1));
  EXPECT_EQ((*other.m)[1].local_id, pm_id<LocalId>(101));
}

TEST(PathMigration, MigrationActivatesValidatesAndFallsBack) {
  ServerRig rig;
  rig.give_peer_ids(1);
  auto r = rig.datagram(pm_v4("10.0.0.2", 50000), 101);
  ASSERT_TRUE(r.is_ok());
  const uint8_t id = r.value().first;
  // Authenticated: challenged; a non-probing packet moves the connection.
  ASSERT_TRUE(rig.m->on_processed_packet(id, std::nullopt, false, rig.rng, rig.pub).is_ok());
  EXPECT_EQ(rig.m->active_path_id(), id);
  // Path 0 was validated and active before the switch, so it is remembered as the place to return
  // to.
  EXPECT_EQ(rig.m->last_known_validated_path(), 0);
  ASSERT_EQ(rig.pub.metrics.size(), 0u);
  EXPECT_TRUE((*rig.m)[id].challenge.is_pending_or_sent());
  // The old path is challenged too, to learn whether the peer can still be reached there.
  EXPECT_TRUE((*rig.m)[0].challenge.is_pending_or_sent());
  // Abandon duration: 3 x the larger PTO period (333 ms default RTT).
  const Duration pto = (*rig.m)[0].pto_period();
  EXPECT_EQ((*rig.m)[id].challenge.abandon_duration(), pto.saturating_mul(3));
  // The challenge is never answered: back to the validated path.
  (*rig.m)[id].challenge.on_transmit(Timestamp::from_micros(1'000'000));
  (*rig.m)[id].tx_allowance = 0;
  // The timer runs from on_transmit, so the challenge expires exactly at one second plus three PTO
  // periods.
  auto t = rig.m->on_timeout(Timestamp::from_micros(1'000'000) + pto.saturating_mul(3), rig.rng, rig.pub);
  ASSERT_TRUE(t.is_ok());
  EXPECT_EQ(rig.m->active_path_id(), 0);
  // The remembered path is used up by the fall back, as path 0 is active again.
  EXPECT_FALSE(rig.m->last_known_validated_path());
}

TEST(PathMigration, AnsweredChallengeValidatesThePath) {
  ServerRig rig;
  rig.give_peer_ids(1);
  auto r = rig.datagram(pm_v4("10.0.0.2", 50000), 101);
  ASSERT_TRUE(r.is_ok());
  const uint8_t id = r.value().first;
  ASSERT_TRUE(rig.m->on_processed_packet(id, std::nullopt, false, rig.rng, rig.pub).is_ok());
  auto data = (*rig.m)[id].challenge.data();
  auto wrong = data;
  // One flipped bit in a copy of the challenge data must be refused without spending the
  // challenge: the right answer still validates the path on the next call.
  wrong[0] ^= 1;
  EXPECT_FALSE(rig.m->on_path_response(id, wrong));
  EXPECT_TRUE(rig.m->on_path_response(id, data));
  EXPECT_FALSE((*rig.m)[id].amplification_limited);
  EXPECT_EQ(rig.m->last_known_validated_path(), id);
}

TEST(PathMigration, NoValidPath) {
  ServerRig rig;
  // The only path is still unvalidated and its challenge was abandoned.
  Path &p = rig.m->active_path();
  // The rig validates path 0 at construction, so the limit is set again by hand to make the path
  // count as unvalidated.
  p.amplification_limited = true;
  rig.m->set_challenge(0, rig.rng);
  p.challenge.on_transmit(Timestamp::from_micros(1'000'000));
  // Sixty seconds is far past the abandon time, and with a single path there is nothing to fall
  // back to, so the timeout becomes a connection error.
  auto t = rig.m->on_timeout(Timestamp::from_micros(1'000'000) + Duration::from_secs(60), rig.rng, rig.pub);
  ASSERT_FALSE(t.is_ok());
  EXPECT_EQ(t.error().kind, connection::Error::Kind::NoValidPath);
  EXPECT_EQ(t.error().display(), "The connection was closed because there are no valid paths");
}

TEST(PathMigration, RetiringTheActivePeerIdMovesToAnUnusedOne) {
  ServerRig rig;
  connection::id::ResetToken t{};
  t[0] = 9;
  // Sequence 1 with retire-prior-to 1 retires the active ID (sequence 0).
  ASSERT_TRUE(rig.m->on_new_connection_id(pm_id<PeerId>(2), 1, 1, t, rig.pub).is_ok());
  EXPECT_EQ(rig.m->active_path().peer_id, pm_id<PeerId>(2));
  t[0] = 10;
  // The same again one step on: retire-prior-to 2 covers sequence 1, which the path took a moment
  // ago, so it moves on to sequence 2, ID 3.
  ASSERT_TRUE(rig.m->on_new_connection_id(pm_id<PeerId>(3), 2, 2, t, rig.pub).is_ok());
  EXPECT_EQ(rig.m->active_path().peer_id, pm_id<PeerId>(3));
}

TEST(PathClient, DatagramsFromUnknownServersAreDropped) {
  connection::id::SharedMaps maps;
  test::SeededRng rng;
  test::RecordingPublisher pub;
  // Unlike the server's, this registry starts without a peer ID, because a client learns the
  // server's ID only from its first packet. The 7 given to the path below is a placeholder until
  // then.
  auto registry = std::make_unique<connection::id::PeerIdRegistry>(2, maps, false);
  Path p(Handle{pm_v4("8.8.8.8", 443), pm_v4("0.0.0.0", 0)}, pm_id<PeerId>(7), pm_id<LocalId>(8),
         recovery::RttEstimator(), recovery::CubicCongestionController(1200), false, mtu::Config{}, 3, false);
  Manager m(std::move(p), std::move(registry), false);
  NewPathConfig cfg;
  DatagramInfo other{pm_v4("8.8.4.4", 443), pm_v4("10.0.0.1", 5000), std::nullopt, pm_id<LocalId>(8), 1200};
  auto r = m.on_datagram_received(other, false, cfg, rng, pub);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().kind, DropReason::Kind::UnrecognizedServerAddress);
  DatagramInfo ok_d{pm_v4("8.8.8.8", 443), pm_v4("10.0.0.1", 5000), pm_id<PeerId>(9), pm_id<LocalId>(8), 1200};
  auto good = m.on_datagram_received(ok_d, false, cfg, rng, pub);
  ASSERT_TRUE(good.is_ok());
  EXPECT_EQ(good.value().second, AmplificationOutcome::Unchanged);
  EXPECT_EQ(m.active_path().handle.local, pm_v4("10.0.0.1", 5000));
  // The server's first source ID becomes the path's peer ID.
  ASSERT_TRUE(m.on_processed_packet(0, pm_id<PeerId>(9), false, rng, pub).is_ok());
  EXPECT_EQ(m.active_path().peer_id, pm_id<PeerId>(9));
  // From now on source ID 10 contradicts the adopted 9, so the datagram is dropped although its
  // addresses match.
  DatagramInfo mismatch{pm_v4("8.8.8.8", 443), pm_v4("10.0.0.1", 5000), pm_id<PeerId>(10), pm_id<LocalId>(8), 1200};
  auto bad = m.on_datagram_received(mismatch, false, cfg, rng, pub);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error().kind, DropReason::Kind::SourceConnectionIdMismatch);
  EXPECT_EQ(m.active_path().tx_allowance, 0u);
}

}  // namespace
}  // namespace quic::path

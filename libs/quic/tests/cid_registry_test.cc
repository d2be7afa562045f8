/*
 * Checks how a connection's peer-issued and self-issued IDs move through their states, using
 * registries that share one table per test. A test feeds a registry new IDs, then transmit, ack,
 * loss, timeout or retirement calls, and reads back entry states and transmission interest. The
 * shared table is read alongside, because registering, retiring or destroying a registry also adds
 * or removes its IDs and reset tokens there. Calls that report a transmission name an entry by its
 * index, so removing an entry changes the index to use for those after it.
 */
#include <gtest/gtest.h>

#include "quic/cid_registry.h"

namespace quic::connection::id {
namespace {

// Repeats one byte to the given length, so equal arguments give equal IDs and a test can name an
// ID by a small number. The unchecked value() requires a length that try_from accepts.
template <class Id>
Id make_id(uint8_t b, size_t len = 8) {
  std::vector<uint8_t> v(len, b);
  return Id::try_from(v).value();
}
ResetToken tok(uint8_t b) {
  ResetToken t;
  t.fill(b);
  return t;
}
using PS = PeerIdRegistry::Status;
using LS = LocalIdRegistry::Status;
using PE = PeerIdRegistry::Error;

// Keeps the registry's entry order, so comparing the result with a literal list checks the number
// of entries and their positions as well as their states.
std::vector<PS> peer_states(const PeerIdRegistry &r) {
  std::vector<PS> v;
  for (const auto &e : r.entries()) v.push_back(e.status);
  return v;
}

TEST(PeerIdRegistry, ErrorsAndTexts) {
  EXPECT_STREQ(PeerIdRegistry::reason(PE::InvalidId),
               "The new connection ID had an invalid sequence_number or stateless_reset_token");
  auto t = PeerIdRegistry::to_transport(PE::ActiveLimitExceeded);
  EXPECT_EQ(t.code.value.value(), 0x09u);
  EXPECT_EQ(t.frame_type.value(), 0x18u);
  EXPECT_STREQ(t.reason, "The active_connection_id_limit has been exceeded");
  // Both limit errors map to code 0x09, so the reason text is what tells them apart; an invalid ID
  // maps to 0x0a.
  EXPECT_EQ(PeerIdRegistry::to_transport(PE::TooManyRetired).code.value.value(), 0x09u);
  EXPECT_EQ(PeerIdRegistry::to_transport(PE::InvalidId).code.value.value(), 0x0au);
  EXPECT_STREQ(PeerIdRegistry::reason(PE::TooManyRetired),
               "Too many connection IDs have been retired without acknowledgement from the peer");

  auto l = LocalIdRegistry::Error{"Invalid sequence number"}.to_transport();
  EXPECT_EQ(l.code.value.value(), 0x0au);
  EXPECT_EQ(l.frame_type.value(), 0x19u);
}

TEST(PeerIdRegistry, RepeatsAndConflicts) {
  SharedMaps maps;
  PeerIdRegistry r(1, maps, make_id<PeerId>(0), false);
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());
  // An exact repeat succeeds without adding an entry, since a retransmitted frame may arrive
  // twice: the size stays at 2, the initial ID and ID 1.
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());  // repeat
  EXPECT_EQ(r.entries().size(), 2u);
  struct Case {
    uint8_t id, seq, token;
  };
  // Each case clashes with initial ID 0 at sequence 0 or with ID 1 at sequence 1 and token 1. In
  // order: a changed token for a known ID, a known ID under a new sequence, sequence 1 given to
  // another ID, token 1 given to another ID, the initial ID under a new sequence, and sequence 0
  // given to another ID.
  for (Case c : {Case{1, 1, 9}, {1, 2, 1}, {2, 1, 2}, {2, 2, 1}, {0, 2, 2}, {2, 0, 2}}) {
    // A fresh table and registry per case keep one rejected frame from influencing the next.
    SharedMaps m;
    PeerIdRegistry x(1, m, make_id<PeerId>(0), false);
    ASSERT_TRUE(x.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());
    auto res = x.on_new_connection_id(make_id<PeerId>(c.id), c.seq, 0, tok(c.token));
    ASSERT_TRUE(res.is_err()) << int(c.id) << " " << int(c.seq) << " " << int(c.token);
    EXPECT_EQ(res.error(), PE::InvalidId);
  }
}

TEST(PeerIdRegistry, ActiveLimitAndHandshakeReplacement) {
  SharedMaps maps;
  PeerIdRegistry r(1, maps, make_id<PeerId>(0), false);
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(2), 2, 0, tok(2)).is_ok());
  // The initial ID stays active without rotation, so IDs 0, 1 and 2 already fill the limit of
  // three and this one is refused.
  auto fourth = r.on_new_connection_id(make_id<PeerId>(3), 3, 0, tok(3));
  ASSERT_TRUE(fourth.is_err());
  EXPECT_EQ(fourth.error(), PE::ActiveLimitExceeded);

  // With rotation the first new ID replaces the handshake ID.
  SharedMaps m2;
  PeerIdRegistry rot(1, m2, make_id<PeerId>(0), true);
  EXPECT_EQ(peer_states(rot), std::vector<PS>{PS::InUseUntilReplaced});
  // ID 1 moves the handshake ID to RetirePending, which no longer counts as active. IDs 1 to 3
  // therefore fit the same limit that refused the third new ID above.
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(rot.on_new_connection_id(make_id<PeerId>(i), i, 0, tok(i)).is_ok());
  EXPECT_EQ(peer_states(rot), (std::vector<PS>{PS::RetirePending, PS::Unused, PS::Unused, PS::Unused}));
  EXPECT_EQ(rot.transmission_interest(), Interest::NewData);
  EXPECT_FALSE(rot.is_active(make_id<PeerId>(0)));
  EXPECT_TRUE(rot.is_active(make_id<PeerId>(3)));
}

TEST(PeerIdRegistry, RetirePriorToAndRetirementLifecycle) {
  SharedMaps maps;
  PeerIdRegistry r(7, maps, make_id<PeerId>(0), false);
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());
  // Retire-prior-to 5 covers sequences 0 and 1 but not 5 itself, which stays Unused.
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(5), 5, 5, tok(5)).is_ok());
  EXPECT_EQ(peer_states(r), (std::vector<PS>{PS::RetirePending, PS::RetirePending, PS::Unused}));
  EXPECT_EQ(r.retire_prior_to(), 5u);

  // A new ID below retire-prior-to arrives retired.
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(4), 4, 0, tok(4)).is_ok());
  EXPECT_EQ(r.entries().back().status, PS::RetirePending);

  // Skips the entries awaiting retirement and takes ID 5, the one Unused entry. Taking it also
  // puts its token in the shared table under this registry's number, 7; a second call finds
  // nothing left.
  EXPECT_EQ(r.consume_new_id_for_new_path(), make_id<PeerId>(5));
  EXPECT_EQ(maps.lookup_reset_token(tok(5)), std::optional<uint64_t>(7));
  EXPECT_FALSE(r.consume_new_id_for_new_path().has_value());

  // The arguments are an entry index and a packet number. Index 2 is left out because it is ID 5,
  // now in use; index 3 is ID 4, which arrived already retired.
  r.on_transmit(0, 10);
  r.on_transmit(1, 11);
  r.on_transmit(3, 12);
  EXPECT_EQ(r.transmission_interest(), Interest::None);
  r.on_packet_loss(11, 11);
  EXPECT_EQ(r.transmission_interest(), Interest::LostData);
  r.on_packet_ack(10, 12);  // 11 was lost: it stays until sent again
  EXPECT_EQ(peer_states(r), (std::vector<PS>{PS::RetireLost, PS::InUse}));
  // The ack removed the entries sent in packets 10 and 12, so the lost one is now at index 0.
  // Sending it in packet 20 lets the next ack remove it too.
  r.on_transmit(0, 20);
  r.on_packet_ack(20, 20);
  EXPECT_EQ(peer_states(r), std::vector<PS>{PS::InUse});
}

TEST(PeerIdRegistry, TooManyRetiredAndTokenOwnership) {
  SharedMaps maps;
  PeerIdRegistry r(1, maps, make_id<PeerId>(0), false);
  // Each frame retires everything before it: retirements pile up unacknowledged.
  Result<Ok, PE> last = ok;
  uint8_t i = 1;
  // Frame i retires sequence i - 1, leaving one active ID, so the active limit is not what stops
  // the loop. Frame 7 brings the retired entries to seven and fails; the loop increment then makes
  // i 8, hence the i - 1 below. The bound of 20 ends the loop if no error comes.
  for (; i < 20 && last.is_ok(); ++i) last = r.on_new_connection_id(make_id<PeerId>(i), i, i, tok(i));
  ASSERT_TRUE(last.is_err());
  EXPECT_EQ(last.error(), PE::TooManyRetired);
  EXPECT_EQ(i - 1, 7);  // the seventh retired entry ends it

  // A peer repeating another connection's token cannot unhook it.
  SharedMaps shared;
  shared.insert_reset_token(tok(9), 100);
  {
    PeerIdRegistry other(2, shared, make_id<PeerId>(0), false);
    // The frame is accepted although the table already maps this token to 100. Destroying the
    // registry at the end of the scope must leave that mapping alone.
    ASSERT_TRUE(other.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(9)).is_ok());
  }
  EXPECT_EQ(shared.lookup_reset_token(tok(9)), std::optional<uint64_t>(100));
}

// The endpoint's table holds a peer token exactly while its ID is in use:
// not before the ID is taken for a path, not once it is retired, and not
// after the connection has ended, though its registry lives on.
TEST(PeerIdRegistry, TokensAreInTheTableWhileTheirIdsAreInUse) {
  SharedMaps maps;
  PeerIdRegistry r(3, maps, false);
  r.register_initial_connection_id(make_id<PeerId>(0));
  r.register_initial_stateless_reset_token(tok(0));
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(1), 1, 0, tok(1)).is_ok());
  EXPECT_EQ(maps.lookup_reset_token(tok(0)), std::optional<uint64_t>(3));
  EXPECT_FALSE(maps.lookup_reset_token(tok(1)).has_value()) << "unused";

  // Retire-prior-to 1 retires the initial ID, and its token leaves the table at once, before any
  // retirement has been sent or acknowledged.
  ASSERT_TRUE(r.on_new_connection_id(make_id<PeerId>(2), 2, 1, tok(2)).is_ok());
  EXPECT_EQ(peer_states(r), (std::vector<PS>{PS::RetirePending, PS::Unused, PS::Unused}));
  EXPECT_FALSE(maps.lookup_reset_token(tok(0)).has_value()) << "retired";
  EXPECT_EQ(r.consume_new_id_for_new_path(), make_id<PeerId>(1));
  EXPECT_EQ(maps.lookup_reset_token(tok(1)), std::optional<uint64_t>(3));

  r.forget_reset_tokens();
  EXPECT_EQ(maps.reset_token_count(), 0u);
  EXPECT_EQ(r.entries().size(), 3u);
}

// The table finds a token by its whole value: tokens one bit apart, in its
// first or its last byte, are different entries.
TEST(SharedMaps, ResetTokensOneBitApart) {
  SharedMaps maps(hash::SipKey{1, 2}, hash::SipKey{3, 4});
  ResetToken a = tok(0x55), first = a, last = a;
  // The first byte goes from 0x55 to 0x54 and the last from 0x55 to 0xd5. The token differing in
  // its last byte is never inserted, so finding it would mean the lookup had matched on part of
  // the value.
  first[0] ^= 1;
  last[15] ^= 0x80;
  maps.insert_reset_token(a, 1);
  maps.insert_reset_token(first, 2);
  EXPECT_EQ(maps.lookup_reset_token(a), std::optional<uint64_t>(1));
  EXPECT_EQ(maps.lookup_reset_token(first), std::optional<uint64_t>(2));
  EXPECT_FALSE(maps.lookup_reset_token(last).has_value());
  // Taking returns the owner and removes the entry; the near-identical token must still be found
  // afterwards.
  EXPECT_EQ(maps.take_reset_token(a), std::optional<uint64_t>(1));
  EXPECT_FALSE(maps.lookup_reset_token(a).has_value());
  EXPECT_EQ(maps.lookup_reset_token(first), std::optional<uint64_t>(2));
}

TEST(PeerIdRegistry, ClientRegistersTheServersIdAndToken) {
  SharedMaps maps;
  {
    // This constructor takes no initial ID, so the registry starts empty until one is registered.
    // With rotation on, that ID becomes InUseUntilReplaced, and its token is removed from the
    // table when the registry is destroyed.
    PeerIdRegistry r(3, maps, true);
    EXPECT_TRUE(r.is_empty());
    r.register_initial_connection_id(make_id<PeerId>(4));
    r.register_initial_stateless_reset_token(tok(4));
    EXPECT_EQ(maps.lookup_reset_token(tok(4)), std::optional<uint64_t>(3));
    EXPECT_EQ(peer_states(r), std::vector<PS>{PS::InUseUntilReplaced});
  }
  EXPECT_EQ(maps.reset_token_count(), 0u);
}

// GoogleTest builds a new fixture for each test, so the table starts empty. As a member it also
// outlives the registries local to a test body, which still use it while being destroyed.
struct LocalFixture : ::testing::Test {
  SharedMaps maps;
  Timestamp t0 = Timestamp::from_micros(1'000'000);
};

TEST_F(LocalFixture, RegistrationAckAndLoss) {
  LocalIdRegistry r(5, maps, make_id<LocalId>(0), std::nullopt, tok(0), true);
  EXPECT_EQ(r.entries()[0].status, LS::Active);
  EXPECT_EQ(r.unretired_count(), 1u);
  EXPECT_EQ(maps.lookup_local_id(make_id<LocalId>(0)), std::optional<uint64_t>(5));

  ASSERT_TRUE(r.register_connection_id(make_id<LocalId>(1), std::nullopt, tok(1)).is_ok());
  auto dup = r.register_connection_id(make_id<LocalId>(1), std::nullopt, tok(1));
  ASSERT_TRUE(dup.is_err());
  EXPECT_STREQ(dup.error().reason, "Connection ID already in use");
  // An ID that another connection, here 77, holds in the shared table is refused too, so
  // uniqueness reaches beyond this registry's own entries.
  maps.insert_local_id(make_id<LocalId>(9), 77);
  EXPECT_TRUE(r.register_connection_id(make_id<LocalId>(9), std::nullopt, tok(9)).is_err());

  EXPECT_EQ(r.transmission_interest(), Interest::NewData);
  r.on_transmit(1, 40);
  EXPECT_EQ(r.transmission_interest(), Interest::None);
  r.on_packet_loss(40, 40);
  EXPECT_EQ(r.entries()[1].status, LS::LostInFlight);
  EXPECT_EQ(r.transmission_interest(), Interest::LostData);
  r.on_packet_ack(40, 40);  // acknowledged after the loss: it waits to be sent again
  EXPECT_EQ(r.entries()[1].status, LS::LostInFlight);
  r.on_transmit(1, 41);
  r.on_packet_ack(41, 41);
  EXPECT_EQ(r.entries()[1].status, LS::Active);
  // The acknowledgement also resets the stored token to its default value. The loss report for
  // packet 41 that follows comes too late to change the Active state.
  EXPECT_EQ(r.entries()[1].token, ResetToken{});
  r.on_packet_loss(41, 41);
  EXPECT_EQ(r.entries()[1].status, LS::Active);
}

TEST_F(LocalFixture, PeerRetirementRules) {
  LocalIdRegistry r(5, maps, make_id<LocalId>(0), std::nullopt, tok(0), true);
  ASSERT_TRUE(r.register_connection_id(make_id<LocalId>(1), std::nullopt, tok(1)).is_ok());
  const Duration rtt = Duration::from_millis(100);
  // Sequences 0 and 1 are the ones issued so far, so retiring 2 is an error.
  auto bad = r.on_retire_connection_id(2, make_id<LocalId>(0), rtt, t0);
  ASSERT_TRUE(bad.is_err());
  EXPECT_STREQ(bad.error().reason, "Invalid sequence number");
  // The packet carrying the frame was sent to the ID it retires.
  EXPECT_TRUE(r.on_retire_connection_id(1, make_id<LocalId>(1), rtt, t0).is_err());
  ASSERT_TRUE(r.on_retire_connection_id(1, make_id<LocalId>(0), rtt, t0).is_ok());
  EXPECT_EQ(r.entries()[1].status, LS::RetiredByPeer);
  ASSERT_TRUE(r.on_retire_connection_id(1, make_id<LocalId>(0), rtt, t0).is_ok());  // repeated
  EXPECT_EQ(r.unretired_count(), 1u);
  // Removal is due three round trips after the retirement: 3 x 100 ms = 300 ms. The repeated frame
  // has not moved it.
  EXPECT_EQ(r.earliest_pending_time(), t0 + Duration::from_millis(300));
  // Still routed until 3 RTTs have passed (less the 1 ms granularity).
  r.on_timeout(t0 + Duration::from_millis(298));
  EXPECT_EQ(r.entries().size(), 2u);
  r.on_timeout(t0 + Duration::from_millis(300));
  EXPECT_EQ(r.entries().size(), 1u);
  EXPECT_FALSE(maps.lookup_local_id(make_id<LocalId>(1)).has_value());
}

TEST_F(LocalFixture, LifetimeExpiryAndHandshakeRotation) {
  LocalIdRegistry r(5, maps, make_id<LocalId>(0), std::nullopt, tok(0), true);
  const Duration lifetime = Duration::from_secs(60);
  ASSERT_TRUE(r.register_connection_id(make_id<LocalId>(1), t0 + lifetime, tok(1)).is_ok());
  // The first timer is not the expiry at 60 s but 30 s before it, when the ID starts Retiring
  // while still registered.
  EXPECT_EQ(r.earliest_pending_time(), t0 + Duration::from_secs(30));
  r.on_timeout(t0 + Duration::from_secs(29));
  EXPECT_EQ(r.entries()[1].status, LS::Unsent);
  r.on_timeout(t0 + Duration::from_secs(30));
  EXPECT_EQ(r.entries()[1].status, LS::Retiring);
  // One past the expiring sequence 1. The handshake ID is still the one counted as unretired, and
  // turns Retiring when the handshake is confirmed below.
  EXPECT_EQ(r.retire_prior_to(), 2u);
  EXPECT_EQ(r.unretired_count(), 1u);
  // At its full lifetime the ID leaves both the registry and the shared table; the one ID
  // remaining there is the handshake ID.
  r.on_timeout(t0 + Duration::from_secs(60));
  EXPECT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(maps.local_id_count(), 1u);

  r.on_handshake_confirmed();
  EXPECT_EQ(r.entries()[0].status, LS::Retiring);
  EXPECT_FALSE(r.entries()[0].deadline.has_value());
  EXPECT_GE(r.retire_prior_to(), 1u);
  r.set_active_id_limit(8);
  // The requested limit of 8 is capped at 3.
  EXPECT_EQ(r.active_id_limit(), 3);
}

TEST_F(LocalFixture, DropUnhooksEveryId) {
  {
    LocalIdRegistry r(5, maps, make_id<LocalId>(0), std::nullopt, tok(0), false);
    ASSERT_TRUE(r.register_connection_id(make_id<LocalId>(1), std::nullopt, tok(1)).is_ok());
    r.on_handshake_confirmed();  // no rotation: nothing retires
    EXPECT_EQ(r.entries()[0].status, LS::Active);
    EXPECT_EQ(maps.local_id_count(), 2u);
  }
  // Destroying the registry removed both its IDs, including ID 1, which was never sent.
  EXPECT_EQ(maps.local_id_count(), 0u);
}

}  // namespace
}  // namespace quic::connection::id

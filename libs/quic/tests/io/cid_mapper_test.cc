// The endpoint's connection-ID mapper.
#include <gtest/gtest.h>

#include <vector>

#include "quic/cid_mapper.h"

namespace {

using namespace quic;
using namespace quic::connection;
using Found = ConnectionIdMapper::Found;

// Counts what the mapper draws; the bytes are a running counter.
struct CountingRandom final : random::Generator {
  // One entry per private fill, holding its size, so a test can check both how many draws were
  // made and how large each was.
  std::vector<size_t> private_draws;
  // Shared by both fills, so no two bytes are equal until the counter wraps after 255.
  uint8_t next = 1;
  void public_random_fill(std::span<uint8_t> d) override {
    for (auto &b : d) b = next++;
  }
  void private_random_fill(std::span<uint8_t> d) override {
    private_draws.push_back(d.size());
    for (auto &b : d) b = next++;
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
InitialId initial(size_t n, uint8_t v) { return InitialId::try_from(bytes(n, v)).value(); }
LocalId local(size_t n, uint8_t v) { return LocalId::try_from(bytes(n, v)).value(); }

TEST(ConnectionIdMapper, DrawsEightBlocksForItsKeys) {
  CountingRandom rng;
  ConnectionIdMapper m(rng, event::EndpointType::Server);
  // The parentheses make this a vector of eight elements, each 8. A single 64-byte draw would
  // yield the same key material but fail here.
  EXPECT_EQ(rng.private_draws, std::vector<size_t>(8, 8));
}

TEST(ConnectionIdMapper, ServerLookupOfInitialIds) {
  CountingRandom rng;
  ConnectionIdMapper m(rng, event::EndpointType::Server);
  ASSERT_TRUE(m.try_insert_initial_id(initial(8, 0xa), 7));
  // Inserting does not enforce the 8-byte minimum. The 7-byte ID is stored, so the miss further
  // down comes from the lookup's own length check.
  ASSERT_TRUE(m.try_insert_initial_id(initial(7, 0xb), 8));
  auto hit = m.lookup_internal_connection_id(bytes(8, 0xa));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 7u);
  EXPECT_EQ(hit->second, Found::InitialId);
  // Shorter than any client's first ID: never matched.
  EXPECT_FALSE(m.lookup_internal_connection_id(bytes(7, 0xb)));
  // A local ID is found first.
  ASSERT_TRUE(m.maps().insert_local_id(local(8, 0xa), 9));
  // The same eight bytes are now in both maps, as initial ID for 7 and as local ID for 9. Getting
  // 9 proves the order of the two lookups.
  hit = m.lookup_internal_connection_id(bytes(8, 0xa));
  EXPECT_EQ(hit->first, 9u);
  EXPECT_EQ(hit->second, Found::LocalId);
  // One byte over the 20 that QUIC version 1 allows: the lookup must report a miss, not fail.
  EXPECT_FALSE(m.lookup_internal_connection_id(bytes(21, 1)));
}

TEST(ConnectionIdMapper, ClientNeverConsultsInitialIds) {
  CountingRandom rng;
  ConnectionIdMapper m(rng, event::EndpointType::Client);
  // The insert succeeds on a client too, so the miss that follows is due to the endpoint type and
  // not to an empty map.
  ASSERT_TRUE(m.try_insert_initial_id(initial(8, 0xa), 1));
  EXPECT_FALSE(m.lookup_internal_connection_id(bytes(8, 0xa)));
  ASSERT_TRUE(m.maps().insert_local_id(local(16, 3), 2));
  EXPECT_EQ(m.lookup_internal_connection_id(bytes(16, 3))->first, 2u);
}

TEST(ConnectionIdMapper, InitialIdInsertAndRemove) {
  CountingRandom rng;
  ConnectionIdMapper m(rng, event::EndpointType::Server);
  ASSERT_TRUE(m.try_insert_initial_id(initial(8, 1), 1));
  EXPECT_FALSE(m.try_insert_initial_id(initial(8, 1), 2));  // the ID is taken
  EXPECT_FALSE(m.try_insert_initial_id(initial(9, 2), 1));  // the connection has one
  EXPECT_EQ(m.initial_id_count(), 1u);
  // A refused insert must leave nothing behind in either direction, neither a count nor an entry
  // under the new ID.
  EXPECT_FALSE(m.lookup_internal_connection_id(bytes(9, 2)));
  m.remove_initial_id(5);  // none: nothing happens
  m.remove_initial_id(1);
  EXPECT_EQ(m.initial_id_count(), 0u);
  EXPECT_FALSE(m.lookup_internal_connection_id(bytes(8, 1)));
  // Connection 1 can register again only if the removal also cleared its own record, not just the
  // entry under the old ID.
  EXPECT_TRUE(m.try_insert_initial_id(initial(9, 2), 1));
}

TEST(ConnectionIdMapper, StatelessResetTokens) {
  CountingRandom rng;
  ConnectionIdMapper m(rng, event::EndpointType::Client);
  id::ResetToken t{};
  t[0] = 1;
  EXPECT_FALSE(m.remove_internal_connection_id_by_stateless_reset_token(t));
  m.maps().insert_reset_token(t, 4);
  m.maps().insert_reset_token(t, 5);  // an equal token overwrites
  // Returns 5, the later insert, and takes the entry out. The count of 0 below shows that the two
  // inserts shared one entry.
  EXPECT_EQ(m.remove_internal_connection_id_by_stateless_reset_token(t), std::optional<uint64_t>(5));
  EXPECT_EQ(m.maps().reset_token_count(), 0u);
}

TEST(InternalConnectionIds, IncreasingUntilExhausted) {
  InternalConnectionIdGenerator g;
  EXPECT_EQ(g.generate_id(), 0u);
  EXPECT_EQ(g.generate_id(), 1u);
  InternalConnectionIdGenerator last(UINT64_MAX - 1);
  EXPECT_EQ(last.generate_id(), UINT64_MAX - 1);
  // UINT64_MAX itself is never handed out. The generator panics instead of wrapping to 0, which
  // would repeat an ID already in use.
  EXPECT_THROW(last.generate_id(), wuk::Panic);
}

}  // namespace
